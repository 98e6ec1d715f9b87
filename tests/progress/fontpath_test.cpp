// check_fontpath against a real X server: an accepted path costs one set
// request; an entry whose directory has gone is dropped and the others keep
// their order; a path of nothing but such entries stays as it was; a null
// display does nothing; the handler in force before the check is back
// afterwards, and the check's own errors never reach it.
#include "support/progress_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int gForeignErrors = 0;
int CountingHandler(Display *, XErrorEvent *)
{
    gForeignErrors++;
    return 0;
}
int OtherHandler(Display *, XErrorEvent *)
{
    return 0;
}

class FontPathTest : public XServerTest {
protected:
    void SetUp() override
    {
        XServerTest::SetUp();
        gForeignErrors = 0;
        root_ = qvtest::MakeTempDir("qv-fontpath");
        ASSERT_FALSE(root_.empty());
        // While the test runs, a stray error must not end it.
        previous_ = XSetErrorHandler(CountingHandler);
    }
    void TearDown() override
    {
        XSetErrorHandler(previous_);
        XServerTest::TearDown();
        EXPECT_TRUE(qvtest::RemoveTree(root_));
    }

    std::vector<std::string> ServerPath()
    {
        int n = 0;
        char **list = XGetFontPath(gpDisplay, &n);
        std::vector<std::string> path(list, list + n);
        XFreeFontPath(list);
        return path;
    }

    // A font directory the server accepts: one with an empty fonts.dir.
    std::string MakeFontDir(const std::string &name)
    {
        std::string dir = root_ + "/" + name;
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        EXPECT_TRUE(qvtest::WriteFile(dir + "/fonts.dir", "0\n"));
        return dir;
    }
    static void RemoveFontDir(const std::string &dir)
    {
        EXPECT_EQ(unlink((dir + "/fonts.dir").c_str()), 0);
        EXPECT_EQ(rmdir(dir.c_str()), 0);
    }

    // Sets the server's path as a client such as "xset fp" would.
    void SetServerPath(const std::vector<std::string> &path)
    {
        std::vector<char *> list;
        for (const auto &p : path)
            list.push_back(const_cast<char *>(p.c_str()));
        XSetFontPath(gpDisplay, list.data(), (int)list.size());
        XSync(gpDisplay, False);
        ASSERT_EQ(gForeignErrors, 0) << "the server refused the test's own path";
    }

    std::string root_;
    XErrorHandler previous_ = nullptr;
};

TEST_F(FontPathTest, AcceptedPathCostsOneSetRequestAndStaysAsItWas)
{
    const std::vector<std::string> before = ServerPath();
    ASSERT_GE(before.size(), 2u);
    unsigned long first = NextRequest(gpDisplay);
    EXPECT_EQ(check_fontpath(gpDisplay), 0);
    // One read, one set, one round trip for the synchronisation.
    EXPECT_EQ(NextRequest(gpDisplay) - first, 3u);
    EXPECT_EQ(ServerPath(), before);
    EXPECT_EQ(gForeignErrors, 0);
}

TEST_F(FontPathTest, EntryWhoseDirectoryWentAwayIsDroppedOthersKeepOrder)
{
    const std::vector<std::string> base = ServerPath();
    const std::string a = MakeFontDir("a"), gone = MakeFontDir("gone"), c = MakeFontDir("c");
    std::vector<std::string> path = base;
    path.insert(path.begin() + 1, {a, gone, c});
    SetServerPath(path);
    RemoveFontDir(gone);

    unsigned long first = NextRequest(gpDisplay);
    EXPECT_EQ(check_fontpath(gpDisplay), 1);
    // The read, the refused full set, then one set and one sync per entry.
    EXPECT_EQ(NextRequest(gpDisplay) - first, 3u + 2u * path.size());

    std::vector<std::string> expected = base;
    expected.insert(expected.begin() + 1, {a, c});
    EXPECT_EQ(ServerPath(), expected);
    EXPECT_EQ(gForeignErrors, 0);   // the check swallowed its errors
}

TEST_F(FontPathTest, PathOfOnlyBadEntriesIsKept)
{
    const std::string x = MakeFontDir("x"), y = MakeFontDir("y");
    SetServerPath({x, y});
    RemoveFontDir(x);
    RemoveFontDir(y);
    EXPECT_EQ(check_fontpath(gpDisplay), 1);
    EXPECT_EQ(ServerPath(), (std::vector<std::string>{x, y}));
    EXPECT_EQ(gForeignErrors, 0);
}

TEST_F(FontPathTest, NullDisplayDoesNothing)
{
    XSetErrorHandler(OtherHandler);
    EXPECT_EQ(check_fontpath(nullptr), 0);
    EXPECT_EQ(XSetErrorHandler(CountingHandler), OtherHandler);
    EXPECT_EQ(OldErrorHandler, nullptr);
}

TEST_F(FontPathTest, LaterErrorsReachThePreviousHandler)
{
    const std::string gone = MakeFontDir("gone");
    std::vector<std::string> path = ServerPath();
    path.push_back(gone);
    SetServerPath(path);
    RemoveFontDir(gone);

    EXPECT_EQ(check_fontpath(gpDisplay), 1);
    EXPECT_EQ(gForeignErrors, 0);
    EXPECT_EQ(OldErrorHandler, CountingHandler);

    // A request that must fail: freeing a pixmap that does not exist.
    b_xerror = 0;
    XFreePixmap(gpDisplay, (Pixmap)0x1fffff0);
    XSync(gpDisplay, False);
    EXPECT_EQ(gForeignErrors, 1);
    EXPECT_EQ(b_xerror, 0);
}

}  // namespace
