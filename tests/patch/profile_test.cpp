// The installation lookup's text readers: ReadLine's line-end, blank and
// 0xFF rules and its bounded buffer; ReadStringFromProfile's section and key
// rules; the plain URL decoding of unEscapeStr; the SourcePath of
// "instdb.ins". Values that do not fit the 1024-byte buffers fail their
// lookup instead of being cut.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "patch/patch.h"
#include "patch_fixture.h"

namespace {

// Every line ReadLine gives for the bytes of input, until it gives 0 at the
// end of the stream.
std::vector<std::string> AllLines(const std::string &input, int size = QV_PATH_SIZE)
{
    std::vector<std::string> lines;
    // Read mode leaves the bytes untouched, which is what makes the const_cast acceptable. Where
    // fmemopen refuses a size of 0, the early return gives the empty list that the "empty stream"
    // case expects.
    FILE *fp = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    if (!fp)
        return lines;
    std::vector<char> buf((size_t)size);
    // The guard ends the loop after 100 calls should ReadLine stop advancing through the stream.
    for (int guard = 0; guard < 100; guard++) {
        int n = ReadLine(fp, buf.data(), size);
        EXPECT_EQ((size_t)n, strlen(buf.data()));
        // Both conditions are needed: an empty line in mid-stream also returns 0, and a last line
        // without line end may already have set the end-of-file flag while still carrying text.
        if (n == 0 && feof(fp))
            break;
        lines.push_back(buf.data());
    }
    fclose(fp);
    return lines;
}

struct LineCase {
    const char *name;
    std::string input;
    std::vector<std::string> lines;
};

TEST(ReadLine, SplitsLinesAsTheRulesSay)
{
    // Two line-end characters in a row, in whatever mix, count as one line end. In "a\n\n\nb" the
    // first two end "a" and the third ends an empty line. The 0xFF input is split into several
    // literals because "\xffa" would be read as one longer hex escape.
    const LineCase cases[] = {
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"LF CR", "a\n\rb", {"a", "b"}},
        {"CR CR", "a\r\rb", {"a", "b"}},
        {"LF LF swallows the empty line", "a\n\nb", {"a", "b"}},
        {"three LF leave one empty line", "a\n\n\nb", {"a", "", "b"}},
        {"0xFF dropped",
         "\xff"
         "a\xff"
         "b\xff\n",
         {"ab"}},
        {"leading blanks and tabs dropped, trailing kept", " \t  x y \t\n", {"x y \t"}},
        {"last line without line end", "one\nlast", {"one", "last"}},
        {"empty stream", "", {}},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.lines, AllLines(c.input));
    }
}

TEST(ReadLine, LongLineComesBackInPieces)
{
    // A 1024-byte buffer holds 1023 characters and the terminator, so 1024 is the shortest length
    // that splits, leaving a second piece of one character; 1500 leaves 477.
    for (size_t len : {1024, 1025, 1500}) {
        SCOPED_TRACE(len);
        std::string line(len, 'x');
        line[0] = 'a';
        // Index 1023 is the first character of the second piece. Marking it shows whether a
        // character is lost or doubled at the cut.
        line[1023] = 'b';
        std::vector<std::string> lines = AllLines(line + "\r\nnext\r\n");
        ASSERT_EQ(3u, lines.size());
        EXPECT_EQ(line.substr(0, 1023), lines[0]);
        EXPECT_EQ(line.substr(1023), lines[1]);
        EXPECT_EQ("next", lines[2]);
    }
}

TEST(ReadLine, LineThatFillsTheBufferExactlyIsOneLine)
{
    // With the buffer just full, the CR LF must still be consumed along with the line; otherwise
    // an empty line would appear before "next".
    std::string line(1023, 'y');
    std::vector<std::string> lines = AllLines(line + "\r\nnext");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(line, lines[0]);
    EXPECT_EQ("next", lines[1]);
}

TEST(ReadWholeLine, ConsumesALineThatDoesNotFit)
{
    std::string input = std::string(20, 'c') + "\nshort\n";
    FILE *fp = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    ASSERT_TRUE(fp);
    char buf[8];
    // Starts at a value that is neither result, so the checks below prove that both 1 and 0 are
    // really written.
    int bCut = -1;
    EXPECT_EQ(7, ReadWholeLine(fp, buf, sizeof buf, &bCut));
    EXPECT_EQ(1, bCut);
    EXPECT_STREQ("ccccccc", buf);
    // The 13 characters that did not fit are gone, so this call starts at the next line. ReadLine
    // would have handed them out as further pieces.
    EXPECT_EQ(5, ReadWholeLine(fp, buf, sizeof buf, &bCut));
    EXPECT_EQ(0, bCut);
    EXPECT_STREQ("short", buf);
    fclose(fp);
}

// Regression: a full buffer used to take one more character before its end.
TEST(ReadWholeLine, TinyBuffersStayInside)
{
    std::string input = "ab\ncd\n";
    for (int size : {1, 2}) {
        SCOPED_TRACE(size);
        FILE *fp = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
        ASSERT_TRUE(fp);
        // Allocated at exactly the tested size: 1 leaves room for the terminator alone, 2 for one
        // character.
        std::vector<char> buf((size_t)size);
        int bCut;
        EXPECT_EQ(size - 1, ReadWholeLine(fp, buf.data(), size, &bCut));
        EXPECT_EQ(1, bCut);
        EXPECT_EQ(size == 2 ? "a" : "", std::string(buf.data()));
        EXPECT_EQ(size - 1, ReadWholeLine(fp, buf.data(), size, &bCut));
        EXPECT_EQ(size == 2 ? "c" : "", std::string(buf.data()));
        // With size 1 each call returns 0, even for a line that has text, so the return value
        // alone cannot tell the end of the stream; feof has to.
        EXPECT_EQ(0, ReadWholeLine(fp, buf.data(), size, &bCut));
        EXPECT_TRUE(feof(fp));
        fclose(fp);
    }
}

TEST(ReadLine, MissingStreamGivesAnEmptyLine)
{
    // The old content shows that the terminator is written even when there is no stream to read.
    char buf[16] = "junk";
    EXPECT_EQ(0, ReadLine(nullptr, buf, sizeof buf));
    EXPECT_STREQ("", buf);
}

// A file's content and what the lookup finds in it.
struct LookupCase {
    const char *name;
    std::string content;
    int found;
    // Null where found is 0; the output buffer is not compared then.
    const char *value;
};

class ProfileTest : public PatchFixture {
protected:
    // Writes each case's content to file and checks what lookup (given the
    // file's path and an output buffer) finds.
    template <size_t N, typename Lookup>
    void ExpectLookups(const LookupCase (&cases)[N], const char *file, Lookup lookup)
    {
        for (const LookupCase &c : cases) {
            SCOPED_TRACE(c.name);
            std::string path = WriteFile(file, c.content);
            char out[QV_PATH_SIZE] = "";
            // A failed ASSERT leaves this helper at once, so the remaining cases of the table are
            // not run.
            ASSERT_EQ(c.found, lookup(path, out));
            if (c.found) {
                EXPECT_STREQ(c.value, out);
            }
        }
    }
};

TEST_F(ProfileTest, FindsTheKeyOnlyInsideItsSection)
{
    const std::string key = "Quillon 6.0";
    const std::string longValue(1100, 'v');
    // Blanks before '=' are dropped but those after it belong to the value; unEscapeStr skips them
    // later when it decodes a URL. In the last case 1023 '#' fill the buffer, so a reader that
    // continued in pieces would take the rest, "Quillon 6.0=cut", for a line of its own.
    const LookupCase cases[] = {
        {"white space around '='", "[Versions]\nQuillon 6.0 = file:///opt/q\n", 1,
         " file:///opt/q"},
        {"value kept with its blanks", "[Versions]\r\nQuillon 6.0=  v  \r\n", 1, "  v  "},
        {"last line without line end", "[Versions]\nQuillon 6.0=file:///x", 1, "file:///x"},
        {"longer key does not match", "[Versions]\nQuillon 6.01=file:///x\n", 0, nullptr},
        {"other section", "[Other]\nQuillon 6.0=file:///x\n", 0, nullptr},
        {"second header ends the section", "[Versions]\n[Other]\nQuillon 6.0=file:///x\n", 0,
         nullptr},
        {"section after another", "[Other]\nQuillon 6.0=no\n[Versions]\nQuillon 6.0=yes\n", 1,
         "yes"},
        {"text after the header", "[Versions]x\nQuillon 6.0=file:///x\n", 1, "file:///x"},
        {"header compared with case", "[versions]\nQuillon 6.0=file:///x\n", 0, nullptr},
        {"indented header", " \t[Versions]\nQuillon 6.0=file:///x\n", 1, "file:///x"},
        {"key without '='", "[Versions]\nQuillon 6.0 file:///x\n", 0, nullptr},
        {"first line of the key wins", "[Versions]\nQuillon 6.0=a\nQuillon 6.0=b\n", 1, "a"},
        {"value too long fails", "[Versions]\nQuillon 6.0=" + longValue + "\n", 0, nullptr},
        {"rest of a cut line is no line",
         "[Versions]\n#" + std::string(1022, '#') + "Quillon 6.0=cut\n", 0, nullptr},
    };
    ExpectLookups(cases, "profile", [&](const std::string &path, char *out) {
        return ReadStringFromProfile(path.c_str(), "Versions", key.c_str(), out);
    });
}

TEST_F(ProfileTest, MissingFileIsNotFound)
{
    char out[QV_PATH_SIZE];
    EXPECT_EQ(0, ReadStringFromProfile((Dir() + "/none").c_str(), "Versions", "Q", out));
}

struct EscapeCase {
    const char *name;
    std::string text;
    int ok;
    // Null means the output must equal text, which spares the table a second 1023-character
    // string.
    const char *path;
};

TEST(UnEscapeStr, DecodesFileUrlsAndPlainPaths)
{
    const EscapeCase cases[] = {
        {"escaped blank", "file:///opt/quillon%206", 1, "/opt/quillon 6"},
        {"escaped slash", "file:///opt/q%2Fx", 1, "/opt/q/x"},
        {"plain path", "/opt/plain", 1, "/opt/plain"},
        {"leading blanks skipped", "  file:///opt/q", 1, "/opt/q"},
        {"prefix compared with case", "FILE:///a", 1, "FILE:///a"},
        {"CR and LF dropped", "file:///a\r\nb", 1, "/ab"},
        {"bad escape copied", "file:///a%zzb", 1, "/a%zzb"},
        {"one digit copied", "file:///a%4", 1, "/a%4"},
        {"'%' at the end copied", "file:///a%", 1, "/a%"},
        {"lower-case hex", "file:///%c3%bc", 1, "/\xc3\xbc"},
        {"exactly fills the buffer", std::string(1023, 'p'), 1, nullptr},
        {"one more fails", std::string(1024, 'p'), 0, ""},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        char out[QV_PATH_SIZE];
        EXPECT_EQ(c.ok, unEscapeStr(c.text.c_str(), out));
        EXPECT_STREQ(c.path ? c.path : c.text.c_str(), out);
    }
}

TEST_F(ProfileTest, ReadsSourcePathOfTheFirstBlock)
{
    // The path runs from the first quote to the last one on the line, so "/a"b"c" keeps its inner
    // quotes, and a lone quote encloses nothing and fails. The search stops at a line that is
    // exactly "End".
    const LookupCase cases[] = {
        {"quoted path", "Installation\nSourcePath = \"/net/q\"\nEnd\n", 1, "/net/q"},
        {"inner quotes kept", "SourcePath=\"/a\"b\"c\"\n", 1, "/a\"b\"c"},
        {"last line without line end", "x\nSourcePath=\"/net/last\"", 1, "/net/last"},
        {"after End not seen", "Installation\nEnd\nSourcePath=\"/net/q\"\n", 0, nullptr},
        {"single quote", "SourcePath=\"/net/q\n", 0, nullptr},
        {"no quote", "SourcePath=/net/q\n", 0, nullptr},
        {"End must be the whole line", "Ending\nSourcePath=\"/n\"\n", 1, "/n"},
        {"path too long", "SourcePath=\"" + std::string(1100, 's') + "\"\n", 0, nullptr},
    };
    // The path argument goes unused because ReadInstDBInf takes the directory and finds the file
    // in it by itself; the name given here must therefore stay "instdb.ins".
    ExpectLookups(cases, "instdb.ins", [&](const std::string &, char *out) {
        return ReadInstDBInf(Dir().c_str(), out);
    });
}

TEST_F(ProfileTest, MissingInstDbHasNoSourcePath)
{
    char out[QV_PATH_SIZE];
    EXPECT_EQ(0, ReadInstDBInf(Dir().c_str(), out));
}

TEST(GetHomeDir, GivesHomeOrFails)
{
    char out[QV_PATH_SIZE];
    // The environment belongs to the whole process, and this test ends with HOME unset, so a test
    // that runs after it must set its own.
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(1, GetHomeDir(out));
    EXPECT_STREQ("/home/someone", out);
    // 1024 characters leave no room for the terminator in the buffer, so the call fails just as it
    // does with HOME unset.
    setenv("HOME", std::string(1024, 'h').c_str(), 1);
    EXPECT_EQ(0, GetHomeDir(out));
    unsetenv("HOME");
    EXPECT_EQ(0, GetHomeDir(out));
}

} // namespace
