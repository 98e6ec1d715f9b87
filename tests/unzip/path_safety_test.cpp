// Proves that no archive writes outside the extraction directory: not
// through a symbolic link that an earlier member created (to a directory
// outside, absolute or relative), not through ".." components, not through
// a name starting with "/", and that a member replacing a link replaces the
// link, not the file it points to.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/engine_fixture.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineRun;
using zipw::Entry;
using zipw::File;
using zipw::Symlink;

// e as a member made on MS-DOS, where a backslash separates directories.
Entry FromDos(Entry e)
{
    e.madeByHost = 0;
    e.externalAttr = 0x20;
    return e;
}

// Tests take a snapshot with Outside() before extraction and compare it with one taken afterwards,
// so a file created, removed or resized beside the extraction folder shows up as a difference.
class PathSafetyTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        // The relative cases spell this folder as "../outside", so its name and its place directly
        // below root_ must stay in step with the table in NothingIsWrittenOutside.
        outside_ = root_ + "/outside";
        ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
        ASSERT_TRUE(qvtest::WriteFile(outside_ + "/victim", "precious"));
    }

    // Every path below root_ outside the extraction folder, with its size.
    std::set<std::string> Outside()
    {
        // The set sorts its entries, so the order in which readdir returns names cannot make two
        // equal trees compare as different.
        std::set<std::string> seen;
        Walk(root_, &seen);
        return seen;
    }
    void Walk(const std::string &dir, std::set<std::string> *seen)
    {
        DIR *d = opendir(dir.c_str());
        if (!d)
            return;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string p = dir + "/" + name;
            // The extraction folder is where members may land, so its changes must not count as a
            // difference.
            if (p == out_ || p == root_ + "/answers")
                continue;
            // lstat describes a link itself, so a link to a directory fails S_ISDIR below and is
            // not entered; the walk cannot loop or leave root_ through one.
            struct stat st;
            if (lstat(p.c_str(), &st) != 0)
                continue;
            // The victim, for example, is recorded as its path followed by " 8", the length of
            // "precious".
            seen->insert(p + " " + std::to_string(st.st_size));
            if (S_ISDIR(st.st_mode))
                Walk(p, seen);
        }
        closedir(d);
    }

    std::string outside_;
};

TEST_F(PathSafetyTest, NothingIsWrittenOutside)
{
    struct {
        const char *label;
        std::vector<Entry> entries;
        std::string err_has;
    } cases[] = {
        {"link to an outside directory, then a member below it",
         {Symlink("d", outside_), File("d/x", "evil")},
         "mapname:  d exists but is not a directory"
         "mapame:  unable to process [d/x]"},
        {"relative link, then a member two levels below it",
         {Symlink("d", "../outside"), File("d/sub/x", "evil")},
         "mapname:  d exists but is not a directory"},
        {"link inside a directory",
         {Symlink("a/d", "../../outside"), File("a/d/x", "evil")},
         "mapname:  a/d exists but is not a directory"},
        {"dot-dot first",
         {File("../outside/x", "evil")},
         "mapname:  conversion of [../outside/x] failed"},
        {"dot-dot later", {File("a/../../outside/x", "evil")}, "conversion of"},
        {"backslash dot-dot from MS-DOS",
         {FromDos(File("..\\outside\\x", "evil"))},
         "conversion of"},
        // On Unix a backslash is part of the name: one file in the current
        // directory.
        {"backslash dot-dot from Unix", {File("..\\outside\\x", "harmless")}, ""},
        {"absolute name", {File(outside_ + "/x", "evil")}, "mapame:  unable to process ["},
        {"member over a link to an outside file",
         {Symlink("v", outside_ + "/victim"), File("v", "evil")},
         ""},
    };
    const std::set<std::string> before = Outside();
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        for (const char *options : {"qq", "oqq", "qqn"}) {
            EngineRun r = Unzip(Put(c.entries, "evil.zip"), "*", options);
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
            std::remove((zips_ + "/evil.zip").c_str());
            EXPECT_EQ(Outside(), before) << options;
            std::string victim;
            ASSERT_TRUE(qvtest::ReadFile(outside_ + "/victim", &victim));
            EXPECT_EQ(victim, "precious");
        }
    }
}

TEST_F(PathSafetyTest, UnixBackslashNamesStayInTheCurrentDirectory)
{
    EngineRun r = Unzip(Put({File("..\\x", "one"), File("a\\..\\..\\y", "two")}), "*", "qq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;
    EXPECT_EQ(Contents("..\\x"), "one");
    EXPECT_EQ(Contents("a\\..\\..\\y"), "two");
    EXPECT_EQ(qvtest::ListDir(out_).size(), 2u) << "nothing but the two files";
}

TEST_F(PathSafetyTest, DirectoryModeIsNeverSetThroughALink)
{
    // A directory whose mode is due at the end of the call is replaced by a
    // link to a directory outside (and one on the way to another by a link
    // too): neither outside directory changes; the modes that cannot be set
    // are reported and make the result a warning.
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("p", 0755), 0);
    ASSERT_EQ(mkdir("p/q", 0755), 0);
    ASSERT_EQ(record_dir_mode("d/", 040700), 1);
    ASSERT_EQ(record_dir_mode("p/q/", 040700), 1);
    ASSERT_EQ(record_dir_mode("./", 040700), 1);   // the current directory: left alone
    ASSERT_EQ(mkdir((outside_ + "/q").c_str(), 0755), 0);
    for (const std::string &dir : {outside_, outside_ + "/q", out_})
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(rename("d", (root_ + "/gone-d").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), "d"), 0);
    ASSERT_EQ(rename("p", (root_ + "/gone-p").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), "p"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply_dir_modes(), UZ_WARN);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error:  can't set the mode of d ("), std::string::npos) << err;
    EXPECT_NE(err.find("error:  can't set the mode of p/q ("), std::string::npos) << err;
    struct stat st;
    ASSERT_EQ(stat(outside_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((outside_ + "/q").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(out_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(apply_dir_modes(), UZ_OK) << "nothing is kept for the next call";
}

TEST_F(PathSafetyTest, MappingErrorsRaiseTheResultAndSpareTheRest)
{
    // "ok" comes after the refused "d/x", so its contents show that extraction went on past the
    // error.
    EngineRun r = Unzip(Put({Symlink("d", outside_), File("d/x", "evil"), File("ok", "fine")}), "*",
                        "qq");
    EXPECT_EQ(r.result, UZ_ERR);
    EXPECT_EQ(Contents("ok"), "fine");
}

}  // namespace
