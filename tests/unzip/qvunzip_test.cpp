// Proves the command-line front end qvunzip: option letters joined into
// one option string, the default pattern, the listing lines of "v" (names
// with control characters escaped, also in the engine's texts), the exit
// status and the "qvunzip: result N" line, usage and help. Runs the
// built program; fails when the full build has not made it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "support/proc.h"

namespace {

using enginetest::EngineFixture;
using zipw::File;

class QvunzipTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        tool_ = std::string(QV_BIN_DIR) + "/qvunzip";
        ASSERT_EQ(0, access(tool_.c_str(), X_OK)) << tool_ << " is not built";
    }

    // Runs qvunzip with args in the extraction folder, standard input at
    // its end. Returns the exit status; the streams go to *out and *err.
    int Run(const std::vector<std::string> &args, std::string *out, std::string *err)
    {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::ProcResult r = qvtest::Run(argv);
        *out = r.out;
        *err = r.err;
        return r.status;
    }

    // The last line of text.
    static std::string LastLine(const std::string &text)
    {
        std::string t = text;
        if (!t.empty() && t.back() == '\n')
            t.pop_back();
        size_t p = t.rfind('\n');
        return p == std::string::npos ? t : t.substr(p + 1);
    }

    std::string tool_;
};

TEST_F(QvunzipTest, ExtractsBelowTheCurrentDirectory)
{
    std::string zip = Put({File("d/m.txt", "hello", 8), File("n", "x")});
    std::string out, err;
    EXPECT_EQ(Run({"-o", "-qq", zip}, &out, &err), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(Contents("d/m.txt"), "hello");

    // Letters of several arguments are joined: "t" and "q" give the summary.
    EXPECT_EQ(Run({"-t", "-q", zip, "d/*"}, &out, &err), 0);
    EXPECT_EQ(out, "No errors detected in " + zip + " for the 1 file tested.");
}

TEST_F(QvunzipTest, ListsSizesAndNames)
{
    std::string zip = Put({File("d/m.txt", "hello", 8), zipw::Dir("e"), File("n", "xy")});
    std::string out, err;
    EXPECT_EQ(Run({"-v", zip}, &out, &err), 255);
    EXPECT_EQ(out, "5 d/m.txt\n0 e/\n2 n\n");
    EXPECT_EQ(LastLine(err), "qvunzip: result 1111");
    EXPECT_FALSE(Exists("n"));

    EXPECT_EQ(Run({"-v", zip, "d/*"}, &out, &err), 0);
    EXPECT_EQ(out, "5 m.txt\n");
}

// Names with a line feed or an escape sequence cannot forge a listing line
// or reach the terminal raw: the listing, the progress texts and the
// messages show them escaped; non-ASCII bytes stay as they are.
TEST_F(QvunzipTest, ShowsControlCharactersInNamesEscaped)
{
    std::string zip = Put({File("a\nb", "x"), File("e\x1b[2Jc", "yz"),
                           File("t\xc3\xbc\x7f", "w")});
    std::string out, err, all;
    EXPECT_EQ(Run({"-v", zip}, &out, &err), 255);
    all += out + err;
    EXPECT_EQ(out, "1 a\\nb\n2 e\\x1b[2Jc\n1 t\xc3\xbc\\x7f\n");

    EXPECT_EQ(Run({"-t", zip}, &out, &err), 0);
    all += out + err;
    EXPECT_NE(out.find("  Testing: a\\nb "), std::string::npos) << out;
    EXPECT_NE(out.find("  Testing: e\\x1b[2Jc "), std::string::npos) << out;

    // The engine's messages to standard error: a member it skips.
    zip = Put({File("m\x1b]0;t\a", "q", 7)}, "b.zip");
    EXPECT_EQ(Run({"-t", zip}, &out, &err), 1);
    all += out + err;
    EXPECT_NE(err.find(" skipping: m\\x1b]0;t\\x07 "), std::string::npos) << err;
    for (unsigned char c : all)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << (int)c;
}

TEST_F(QvunzipTest, ExitStatusCarriesTheResult)
{
    std::string bad = zips_ + "/bad.zip";
    ASSERT_TRUE(qvtest::WriteFile(bad, std::string(100, 'x')));
    std::string out, err;
    EXPECT_EQ(Run({bad}, &out, &err), 2);
    EXPECT_EQ(LastLine(err), "qvunzip: result 2");
    EXPECT_EQ(Run({zips_ + "/missing"}, &out, &err), 255);
    EXPECT_EQ(LastLine(err), "qvunzip: result 1001");
}

TEST_F(QvunzipTest, UsageAndHelp)
{
    std::string out, err;
    EXPECT_EQ(Run({"--help"}, &out, &err), 0);
    EXPECT_NE(out.find("qvunzip [-LETTERS]... ZIPFILE [PATTERN]"), std::string::npos);
    for (const char *letter : {"  c ", "  d ", "  f ", "  j ", "  n ", "  o ", "  q ", "  t ",
                               "  u ", "  v ", "  y "})
        EXPECT_NE(out.find(letter), std::string::npos) << letter;
    EXPECT_EQ(Run({}, &out, &err), 2);
    EXPECT_NE(err.find("usage:"), std::string::npos);
    EXPECT_EQ(Run({"-o", "a.zip", "b", "c"}, &out, &err), 2);
}

}  // namespace
