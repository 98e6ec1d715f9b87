// Proves name mapping: member names become paths below the current
// directory, with directories created on the way (or not, without
// create_dirs), components split at slashes (and at backslashes, but not
// in the names of Unix and macOS members, which keep them), version
// suffixes, bracketed and angle-bracketed parts and control characters
// dropped (kept as they are for Unix and macOS members), control-V quoting,
// junked paths; and that no name leaves the current directory: "..", a
// leading "/", a quoted slash and a symbolic link on the way are all
// refused.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace {

using enginetest::EngineFixture;

class MapnameTest : public EngineFixture {
protected:
    // Runs mapname on name; returns its result, the new filename in *path
    // and standard error in *err.
    int Map(const std::string &name, int create_dirs, std::string *path, std::string *err)
    {
        EXPECT_LT(name.size(), sizeof(filename));
        memcpy(filename, name.c_str(), name.size() + 1);
        testing::internal::CaptureStderr();
        int r = mapname(create_dirs);
        *err = testing::internal::GetCapturedStderr();
        *path = filename;
        return r;
    }
    bool IsDir(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

struct MapCase {
    const char *label;
    std::string name;
    int jflag;
    int create_dirs;
    int result;
    std::string path;                   // filename afterwards
    std::vector<std::string> dirs;      // directories that must exist
    std::string err;                    // standard error, exactly
    int host = 0;                       // host of the member (3 Unix, 19 macOS)
};

TEST_F(MapnameTest, CaseTable)
{
    const MapCase cases[] = {
        {"nested path", "dir/sub/file.txt", 0, 1, 0, "dir/sub/file.txt", {"dir", "dir/sub"}, ""},
        {"directory entry", "dir/", 0, 1, 2, "dir/", {"dir"}, ""},
        {"missing dir, no create", "nodir/file", 0, 0, 2, "nodir/file", {}, ""},
        {"backslash separates", "a\\b", 0, 1, 0, "a/b", {"a"}, ""},
        {"version suffix", "file;1", 0, 1, 0, "file", {}, ""},
        {"only a version", ";1", 0, 1, 3, ";1", {}, "mapname:  conversion of [;1] failed"},
        {"brackets dropped", "[000000]file", 0, 1, 0, "file", {}, ""},
        {"angles dropped", "<dir>file", 0, 1, 0, "file", {}, ""},
        {"control-V quotes", "\x16<dir>file", 0, 1, 0, "<dir>file", {}, ""},
        {"control characters dropped",
         "a\tb\x7f\xff"
         "c",
         0,
         1,
         0,
         "abc",
         {},
         ""},
        {"high characters kept", "caf\xe9", 0, 1, 0, "caf\xe9", {}, ""},
        {"spaces dots colons kept", "a b.c:d", 0, 1, 0, "a b.c:d", {}, ""},
        {"dot-dot first", "../x", 0, 1, 3, "../x", {}, "mapname:  conversion of [../x] failed"},
        {"dot-dot later",
         "a/../../x",
         0,
         1,
         3,
         "a/../../x",
         {"a"},
         "mapname:  conversion of [a/../../x] failed"},
        {"dot-dot last", "a/..", 0, 1, 3, "a/..", {"a"}, "mapname:  conversion of [a/..] failed"},
        {"quoted slash is still a separator",
         "a\x16/../x",
         0,
         1,
         3,
         "a\x16/../x",
         {"a"},
         "mapname:  conversion of [a\\x16/../x] failed"},   // shown escaped
        {"leading slash, no create", "/x", 0, 0, 2, "/x", {}, ""},
        {"junk paths", "a/b/c", 1, 1, 0, "c", {}, ""},
        {"junk paths dir entry", "a/b/", 1, 1, 2, "a/b/", {}, ""},
        {"junk paths dot-dot", "../x", 1, 1, 0, "x", {}, ""},
        {"empty last component", "a//", 0, 1, 2, "a//", {"a"}, ""},
        // Unix and macOS names keep every one of these characters.
        {"unix [", "bin/[", 0, 1, 0, "bin/[", {"bin"}, "", 3},
        {"unix brackets", "a[1].txt", 0, 1, 0, "a[1].txt", {}, "", 3},
        {"unix semicolon", "x;y", 0, 1, 0, "x;y", {}, "", 3},
        {"unix angles", "<x>", 0, 1, 0, "<x>", {}, "", 3},
        {"macos brackets and version", "d[2]/f;1", 0, 1, 0, "d[2]/f;1", {"d[2]"}, "", 19},
        {"unix backslash kept", "a\\b", 0, 1, 0, "a\\b", {}, "", 3},
        {"macos backslash kept", "d\\e/f", 0, 1, 0, "d\\e/f", {"d\\e"}, "", 19},
        {"unix backslash dot-dot is a name", "..\\x", 0, 1, 0, "..\\x", {}, "", 3},
        {"dos backslash dot-dot refused",
         "..\\x",
         0,
         1,
         3,
         "..\\x",
         {},
         "mapname:  conversion of [..\\x] failed",
         0},
        {"unix dot-dot still refused",
         "[/../x",
         0,
         1,
         3,
         "[/../x",
         {"["},
         "mapname:  conversion of [[/../x] failed",
         3},
        {"dos version suffix cut", "file;1", 0, 1, 0, "file", {}, "", 0},
        {"dos brackets dropped", "a[1].txt", 0, 1, 0, "a.txt", {}, "", 0},
        {"macintosh classic keeps the table", "x;y", 0, 1, 0, "x", {}, "", 7},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        jflag = c.jflag;
        pInfo->unix_names = c.host == 3 || c.host == 19;
        std::string path, err;
        EXPECT_EQ(Map(c.name, c.create_dirs, &path, &err), c.result);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(err, c.err);
        for (const std::string &d : c.dirs)
            EXPECT_TRUE(IsDir(d)) << d;
        if (c.jflag || c.result == 2) {
            EXPECT_FALSE(IsDir("a/b")) << "no directory beyond what the name allows";
        }
        // The name mapping on its own gives the path that extraction made.
        if (!c.jflag && c.result != 3) {
            char mapped[UZ_NAME_MAX + 1];
            EXPECT_EQ(1, VEZurorMapName(c.name.c_str(), pInfo->unix_names, mapped, sizeof mapped));
            EXPECT_EQ(c.path, mapped);
        }
    }
    char small[4];
    EXPECT_EQ(0, VEZurorMapName("dir/x", 1, small, sizeof small)) << "too small for the path";
}

TEST_F(MapnameTest, RegularFileOnTheWayIsRefused)
{
    ASSERT_TRUE(qvtest::WriteFile("x", "data"));
    std::string path, err;
    EXPECT_EQ(Map("x/y", 1, &path, &err), 3);
    EXPECT_EQ(err,
              "mapname:  x exists but is not a directory"
              "mapame:  unable to process [x/y]");
    EXPECT_EQ(path, "x/y");
}

TEST_F(MapnameTest, SymbolicLinkOnTheWayIsRefused)
{
    // A link to a real directory outside: following it would write there.
    ASSERT_EQ(symlink(zips_.c_str(), "d"), 0);
    std::string path, err;
    EXPECT_EQ(Map("d/x", 1, &path, &err), 3);
    EXPECT_EQ(err,
              "mapname:  d exists but is not a directory"
              "mapame:  unable to process [d/x]");
    EXPECT_EQ(Map("d/sub/x", 1, &path, &err), 3);
    struct stat st;
    EXPECT_NE(lstat((zips_ + "/sub").c_str(), &st), 0) << "nothing created through the link";
}

TEST_F(MapnameTest, LeadingSlashNeverReachesTheRoot)
{
    std::string path, err;
    EXPECT_EQ(Map("/x", 1, &path, &err), 3);
    EXPECT_EQ(path, "/x");
    EXPECT_EQ(err, std::string(": ") + strerror(ENOENT) + "mapame:  unable to process [/x]");
}

TEST_F(MapnameTest, LongestNameMapsWhole)
{
    std::string name(FILNAMSIZ, 'n');
    std::string path, err;
    EXPECT_EQ(Map(name, 1, &path, &err), 0);
    EXPECT_EQ(path, name);
}

}  // namespace
