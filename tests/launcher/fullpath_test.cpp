// __getFullPath: the launcher's absolute path from the name it was started
// under, through the file system alone: from its own directory, a bare name
// as PATH passes it, "../q/setup", a link to the launcher, a directory
// reached through a link, directory names, the root, and the failures (a
// start directory that is missing or no directory, and a path too long for
// the buffer however deep it lies, without overflowing anything).
// FindProgramPath: a bare name whose file in the current directory is not
// the running program is looked up in PATH instead, so that a planted file
// of the same name is never taken for the launcher.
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

    // A bare name that fills the trailing buffer but for its "/" fails
    // instead of coming back one character short (from the root, where no
    // climb would notice the full buffer).
    EXPECT_EQ(Resolve("/", std::string(QV_PATH_SIZE - 1, 'n')), "FAIL");

    // A small buffer: the result must fit it.
    ASSERT_EQ(chdir((root_ + "/opt/q").c_str()), 0);
    std::string expected = root_ + "/opt/q/setup";
    char out[QV_PATH_SIZE];
    EXPECT_EQ(__getFullPath("setup", out, (int)expected.size()), 0);
    EXPECT_EQ(__getFullPath("setup", out, (int)expected.size() + 1), 1);
    EXPECT_EQ(out, expected);
}

// The running program is root/opt/q/setup here (passed as self); PATH is
// set for each case and restored afterwards.
class ProgramPath : public FullPath {
protected:
    void SetUp() override
    {
        FullPath::SetUp();
        const char *path = getenv("PATH");
        hadPath_ = path != nullptr;
        if (hadPath_)
            savedPath_ = path;
        ASSERT_TRUE(qvtest::WriteFile(root_ + "/opt/p/setup", "planted"));
    }
    void TearDown() override
    {
        if (hadPath_)
            setenv("PATH", savedPath_.c_str(), 1);
        else
            unsetenv("PATH");
        FullPath::TearDown();
    }

    bool hadPath_ = false;
    std::string savedPath_;
};

TEST_F(ProgramPath, BareNameIsTheRunningFileFromPath)
{
    const struct {
        const char *what;
        const char *name;
        const char *cwd;      // below root
        const char *path;     // PATH, "@" standing for root; null: unset
        const char *self;     // below root
        const char *expected; // below root, or "FAIL"
    } cases[] = {
        {"the current directory holds it", "setup", "/opt/q", nullptr, "/opt/q/setup",
         "/opt/q/setup"},
        {"a planted file of the same name", "setup", "/opt/p", "@/opt:@/opt/q", "/opt/q/setup",
         "/opt/q/setup"},
        {"none of that name here", "setup", "", "@/opt:@/opt/q", "/opt/q/setup", "/opt/q/setup"},
        {"a link on PATH keeps its name", "qsetup", "/opt/p", "@/opt/p:@/opt", "/opt/q/setup",
         "/opt/qsetup"},
        {"relative PATH entries", "setup", "/opt", "p:q", "/opt/q/setup", "/opt/q/setup"},
        {"empty PATH entries are passed over", "setup", "/opt/p", "::@/opt/q", "/opt/q/setup",
         "/opt/q/setup"},
        {"not on PATH", "setup", "/opt/p", "@/opt:@/opt/p", "/opt/q/setup", "FAIL"},
        {"PATH unset", "setup", "/opt/p", nullptr, "/opt/q/setup", "FAIL"},
        {"self unknown keeps the current directory", "setup", "/opt/p", "@/opt/q", "/missing",
         "/opt/p/setup"},
        {"a name with a slash is kept", "./setup", "/opt/p", "@/opt/q", "/opt/q/setup",
         "/opt/p/setup"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.path == nullptr) {
            unsetenv("PATH");
        } else {
            std::string path;
            for (const char *p = c.path; *p != '\0'; p++)
                path += *p == '@' ? root_ : std::string(1, *p);
            setenv("PATH", path.c_str(), 1);
        }
        ASSERT_EQ(chdir((root_ + c.cwd).c_str()), 0);
        char out[QV_PATH_SIZE];
        strcpy(out, "unchanged");
        int ok = FindProgramPath(c.name, (root_ + c.self).c_str(), out, sizeof(out));
        std::string expected = c.expected;
        if (expected == "FAIL") {
            EXPECT_EQ(ok, 0);
            EXPECT_STREQ(out, "unchanged");
        } else {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(std::string(out), root_ + expected);
        }
    }
}

}  // namespace
