// Proves the member-pattern matcher: the outcome codes of the core matcher
// and of the star tail for literals, "?", "*", character sets and ranges,
// malformed sets, backslashes, and the lowercase rule (pattern letters are
// lowered for lowercased members, except the character right after a star).
#include <gtest/gtest.h>

#include "unzip/unzip_internal.h"

namespace {

struct MatchCase {
    const char *pattern;
    const char *name;
    bool lowercase;
    int core;       // match_pattern_core outcome
};

const MatchCase kCases[] = {
    {"*", "anything", false, 1},
    {"*", "", false, 1},
    {"", "", false, 1},
    {"", "a", false, 2},
    {"abc", "abc", false, 1},
    {"abc", "abd", false, 5},
    {"ab", "abc", false, 2},
    {"abc", "ab", false, 3},
    {"abc*", "abc", false, 1},
    {"abc**", "abc", false, 3},
    {"a?c", "abc", false, 1},
    {"a?c", "ac", false, 3},
    {"a*c", "abxc", false, 1},
    {"a*c", "abxd", false, 3},
    {"*x", "abc", false, 3},
    {"*?", "", false, 3},       // at the name's end only a single star is left over
    {"x*?", "x", false, 3},
    {"*.txt", "docs/a.txt", false, 1},
    {"dir/*", "dir/a.txt", false, 1},
    {"[a-c]x", "bx", false, 1},
    {"[c-a]x", "bx", false, 1},
    {"[!a-c]x", "bx", false, 4},
    {"[^a-c]x", "dx", false, 1},
    {"[abc]x", "dx", false, 4},
    {"[]x", "]x", false, 6},
    {"[a-", "a", false, 6},
    {"[a-]", "a", false, 6},
    {"[a", "a", false, 6},
    {"[b", "a", false, 6},
    {"[!]", "a", false, 6},
    {"[\\]]x", "]x", false, 1},
    {"[a-\\]]", "_", false, 1},   // a range from "]" to "a"
    {"a\\b", "a\\b", false, 1},   // outside a set a backslash is literal
    {"a\\*", "a*", false, 5},
    {"*[", "x", false, 6},
    {"*[b]c", "abc", false, 1},
    {"README", "readme", true, 1},
    {"README", "README", true, 5},
    {"README", "readme", false, 5},
    {"*README", "readme", true, 3},
    {"*README", "README", true, 3},
    {"*EADME", "readme", true, 3},
    {"R*", "readme", true, 1},
};

class MatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_Init_extract();
        QV_Init_file_io();
        QV_Init_unzip();
    }
};

TEST_F(MatchTest, OutcomeTable)
{
    for (const MatchCase &c : kCases) {
        SCOPED_TRACE(std::string("pattern [") + c.pattern + "] name [" + c.name + "]");
        pInfo->lowercase = c.lowercase;
        EXPECT_EQ(match_pattern_core(c.pattern, c.name), c.core);
        EXPECT_EQ(match(c.name, c.pattern), c.core == 1 ? 1 : 0);
    }
}

TEST_F(MatchTest, StarTailOutcomes)
{
    struct {
        const char *pattern;    // at the star
        const char *name;
        int expected;
    } cases[] = {
        {"*", "", 1},      {"**", "abc", 1},   {"*?", "", 3},
        {"*??", "a", 3},   {"*c", "abc", 1},   {"*c", "abd", 3},
        {"*[z", "abc", 6}, {"*b?", "abba", 1}, {"*b?", "abab", 3},
    };
    pInfo->lowercase = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.name);
        EXPECT_EQ(match_star_tail(c.pattern, c.name), c.expected);
    }
}

TEST_F(MatchTest, CharactersCompareAsSignedBytesInRanges)
{
    pInfo->lowercase = 0;
    // 0xE9 is negative as a signed byte: it lies below "a".
    EXPECT_EQ(match("\xE9", "[\x80-a]"), 1);
    EXPECT_EQ(match("\xE9", "[a-\x7F]"), 0);
}

}  // namespace
