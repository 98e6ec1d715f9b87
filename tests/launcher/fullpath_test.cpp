// __getFullPath: the launcher's absolute path from the name it was started
// under, through the file system alone: from its own directory, a bare name
// as PATH passes it, "../q/setup", a link to the launcher, a directory
// reached through a link, directory names, the root, and the failures (a
// start directory that is missing or no directory, and a path too long for
// the buffer however deep it lies, without overflowing anything).
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "support/tempdir.h"

namespace {

class FullPath : public testing::Test {
protected:
    void SetUp() override
    {
        char buf[PATH_MAX];
        std::string dir = qvtest::MakeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_NE(realpath(dir.c_str(), buf), nullptr);
        root_ = buf;
        ASSERT_EQ(mkdir((root_ + "/opt").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/opt/q").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/opt/p").c_str(), 0700), 0);
        ASSERT_TRUE(qvtest::WriteFile(root_ + "/opt/q/setup", "launcher"));
        ASSERT_EQ(symlink((root_ + "/opt/q").c_str(), (root_ + "/linkdir").c_str()), 0);
        ASSERT_EQ(symlink((root_ + "/opt/q/setup").c_str(), (root_ + "/opt/qsetup").c_str()), 0);
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }
    void TearDown() override
    {
        if (chdir("/") == 0)
            qvtest::RemoveTree(root_);
    }

    // __getFullPath(name) from the directory cwd; "FAIL" when it fails.
    std::string Resolve(const std::string &cwd, const std::string &name)
    {
        EXPECT_EQ(chdir(cwd.c_str()), 0) << cwd;
        char out[QV_PATH_SIZE];
        strcpy(out, "unchanged");
        if (!__getFullPath(name.c_str(), out, sizeof(out))) {
            EXPECT_STREQ(out, "unchanged");
            return "FAIL";
        }
        return out;
    }

    std::string root_;
};

TEST_F(FullPath, ResolvesTheDirectoriesAndKeepsTheLastComponent)
{
    const struct {
        const char *cwd;    // below root
        const char *name;
        const char *expected;   // below root, or "FAIL"
    } cases[] = {
        {"/opt/q", "setup", "/opt/q/setup"},
        {"/opt/q", "./setup", "/opt/q/setup"},
        {"/opt", "q/setup", "/opt/q/setup"},
        {"/opt/p", "../q/setup", "/opt/q/setup"},
        // As PATH passes it: the current directory, whether or not the file
        // is there.
        {"/opt/p", "setup", "/opt/p/setup"},
        // A link to the launcher keeps its own name and directory.
        {"/opt", "qsetup", "/opt/qsetup"},
        // A directory reached through a link is resolved physically.
        {"", "linkdir/setup", "/opt/q/setup"},
        {"/linkdir", "setup", "/opt/q/setup"},
        // A name that is a directory gives that directory.
        {"", "opt/q", "/opt/q"},
        {"/opt/q", "..", "/opt"},
        {"", "missing/setup", "FAIL"},
        {"", "opt/q/setup/x", "FAIL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cwd) + " " + c.name);
        std::string expected = c.expected;
        if (expected != "FAIL")
            expected = root_ + expected;
        EXPECT_EQ(Resolve(root_ + c.cwd, c.name), expected);
    }
}

TEST_F(FullPath, HandlesTheRootDirectory)
{
    EXPECT_EQ(Resolve(root_, "/setup"), "/setup");
    EXPECT_EQ(Resolve("/", "setup"), "/setup");
    EXPECT_EQ(Resolve(root_, "/"), "/");
    EXPECT_EQ(Resolve(root_, ""), "FAIL");
}

TEST_F(FullPath, RefusesAPathThatDoesNotFitHoweverDeepItLies)
{
    // Deeper than the buffer: 200 levels of 9-character names.
    std::string dir = root_;
    for (int i = 0; i < 200; i++) {
        dir += "/level";
        dir += std::to_string(100 + i);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << i;
        if (i == 90) {
            EXPECT_EQ(Resolve(dir, "setup"), dir + "/setup");   // still fits
        }
    }
    EXPECT_EQ(Resolve(dir, "setup"), "FAIL");
    EXPECT_EQ(Resolve(dir, "."), "FAIL");

    // A small buffer: the result must fit it.
    ASSERT_EQ(chdir((root_ + "/opt/q").c_str()), 0);
    std::string expected = root_ + "/opt/q/setup";
    char out[QV_PATH_SIZE];
    EXPECT_EQ(__getFullPath("setup", out, (int)expected.size()), 0);
    EXPECT_EQ(__getFullPath("setup", out, (int)expected.size() + 1), 1);
    EXPECT_EQ(out, expected);
}

}  // namespace
