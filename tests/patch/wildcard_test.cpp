// WildcardMatch: the one-pass matcher gives exactly the results of its
// table, including the cases where the text is never re-scanned and a
// match that a back-tracking matcher would find is refused.
#include <gtest/gtest.h>

#include "patch/patch.h"

namespace {

struct MatchCase {
    const char *pattern;
    const char *text;
    int expected;
};

TEST(WildcardMatch, GivesTheResultsOfTheTable)
{
    static const MatchCase cases[] = {
        {"*", "", 1},
        {"*", "abc", 1},
        {"", "", 1},
        {"", "a", 0},
        {"a?c", "abc", 1},
        {"a?c", "ac", 0},
        {"ABC", "abc", 0},
        {"lib*.so", "libfoo.so", 1},
        {"lib*.so", "libfoo.so.1", 0},
        {"libkiv.so*", "libkiv.so", 1},
        {"libkiv.so*", "libkiv.so.3", 1},
        {"libkiv.so*", "libkiv.so.3.0.1", 1},
        {"libkiv.so*", "libkivhelper.so", 0},
        {"a*?", "a", 0},
        {"a*?", "ab", 1},
        {"\\*x", "*x", 1},
        {"\\*x", "ax", 0},
        {"\\?x", "ax", 0},
        {"\\?x", "?x", 1},
        {"*ab", "aab", 1},
        {"*aab", "aaab", 0},      // the text is never re-scanned
        {"*issip", "mississip", 0},
        {"a*bc", "abcbc", 1},
        {"libstlport_sunpro.so", "libstlport_sunpro.so", 1},
        {"libstlport_sunpro.so", "libstlport_sunpro.so.1", 0},
        {"bar??.res", "bar01.res", 1},
        {"bar??.res", "bar1.res", 0},
        {"bar??.res", "bar012.res", 0},
        {"**", "x", 1},
        {"?", "", 0},
        {"abc", "ab", 0},
        {"ab", "abc", 0},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "' text '" + c.text + "'");
        EXPECT_EQ(c.expected, WildcardMatch(c.pattern, c.text));
    }
}

} // namespace
