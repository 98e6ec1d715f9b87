// printable_name, the form in which every name and path is printed:
// control characters escaped (\n, \r, \t by name, the others as \xHH, DEL
// included), every other byte as it is, an over-long text cut with "...",
// and enough buffers for four names in one message.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "unzip/unzip.h"

namespace {

TEST(PrintableName, EscapesControlCharactersOnly)
{
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"plain/name.txt", "plain/name.txt"},
        {"a\nb", "a\\nb"},
        {"\r\t", "\\r\\t"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
        {" ~", " ~"},
        {"back\\slash", "back\\slash"},
        {"\xc3\xa9\x80\xff", "\xc3\xa9\x80\xff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, printable_name(c.name.c_str()));
    }
    EXPECT_STREQ("", printable_name(nullptr));
}

TEST(PrintableName, FitsEveryEngineNameAndCutsLongerTexts)
{
    // 1,024 control characters, the longest name the engine reads: whole.
    std::string name(1024, '\x01');
    std::string shown = printable_name(name.c_str());
    EXPECT_EQ(4u * 1024, shown.size());
    EXPECT_EQ("\\x01", shown.substr(shown.size() - 4));

    std::string longer(QV_PRINTABLE_SIZE * 2, '\x02');
    shown = printable_name(longer.c_str());
    EXPECT_LT(shown.size(), (size_t)QV_PRINTABLE_SIZE);
    EXPECT_EQ("...", shown.substr(shown.size() - 3));
    std::string plain(QV_PRINTABLE_SIZE * 2, 'p');
    shown = printable_name(plain.c_str());
    EXPECT_LT(shown.size(), (size_t)QV_PRINTABLE_SIZE);
    EXPECT_EQ("pp...", shown.substr(shown.size() - 5));
}

TEST(PrintableName, FourResultsStayValidTogether)
{
    const char *a = printable_name("a\n");
    const char *b = printable_name("b\n");
    const char *c = printable_name("c\n");
    const char *d = printable_name("d\n");
    EXPECT_STREQ("a\\n", a);
    EXPECT_STREQ("b\\n", b);
    EXPECT_STREQ("c\\n", c);
    EXPECT_STREQ("d\\n", d);
}

}  // namespace
