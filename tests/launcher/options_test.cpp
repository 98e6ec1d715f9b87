// The option scan and its neighbours in start-up: which arguments set
// "-extract", its directory and the patch path, that the display switch sees
// the same vector, that over-long values are refused before anything is
// made, the program directory, and the library-path rule's decisions.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/events.h"
#include "launcher/launcher.h"
#include "staging/staging.h"

namespace {

// Calls the launcher's start-up functions directly in the test process and checks their return
// values and the globals they leave behind. The fixture turns a list of words into an argument
// vector and hands it first to ScanOptions, then to MayUseX. Since the globals outlive a call,
// tests that depend on them reset them before each table row.
class OptionScan : public testing::Test {
protected:
    void SetUp() override
    {
        ResetLauncherState();
        ResetStagingState();
        ResetEvents();
    }

    // Runs the scan over "setup" + args; returns MayUseX's verdict.
    int Scan(std::vector<std::string> args)
    {
        args.insert(args.begin(), "setup");
        std::vector<char *> argv;
        // The pointers lead into the strings of args, so they are collected only after the insert
        // above, which may move those strings.
        for (auto &a : args)
            argv.push_back(&a[0]);
        // The vector ends in a null pointer as main's does, and the count passed below leaves it
        // out.
        argv.push_back(nullptr);
        ScanOptions((int)args.size(), argv.data());
        return MayUseX((int)args.size(), argv.data());
    }
};

TEST_F(OptionScan, SetsExtractAndPatchAsTheRulesSay)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool extract;
        const char *extractDir;
        const char *patchPath;
        int useX;
    } cases[] = {
        {"no arguments", {}, false, "", "", 1},
        {"extract last", {"-extract"}, true, "", "", 1},
        {"extract with dir", {"-extract", "/x"}, true, "/x", "", 1},
        {"extract prefix", {"-extractall", "/x"}, true, "/x", "", 1},
        {"extract then patch", {"-extract", "-patch", "/opt/q"}, true, "", "/opt/q", 1},
        {"patch colon", {"-patch:/opt/q"}, false, "", "/opt/q", 1},
        {"patch colon empty", {"-patch:"}, false, "", "", 1},
        {"upper case colon", {"-PATCH:/opt/q", "/opt/r"}, false, "", "/opt/r", 1},
        {"patchdir any case", {"-Patchdir", "/p"}, false, "", "/p", 1},
        {"patch last", {"-patch"}, false, "", "", 1},
        {"patch takes a dash value", {"-patch", "-r:answers"}, false, "", "-r:answers", 0},
        {"later wins", {"-patch:/a", "-patch:/b"}, false, "", "/b", 1},
        {"rsp1 prefix", {"-rsp1x"}, false, "", "", 0},
        {"bare -r:", {"-r:"}, false, "", "", 0},
        {"rsp3", {"-rsp3"}, false, "", "", 1},
        {"upper -R:", {"-R:"}, false, "", "", 1},
        {"extract dir is -r:", {"-extract", "x", "-rsp2"}, true, "x", "", 0},
        // The launcher file's own options are never a value of "-patch".
        {"patch before keep", {"-patch", "--qvsetup-keep", "/p"}, false, "", "", 1},
        {"keep between", {"-patch", "/p", "--qvsetup-keep"}, false, "", "/p", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetLauncherState();
        ResetStagingState();
        int useX = Scan(c.args);
        EXPECT_EQ(bExtractBIG != 0, c.extract);
        EXPECT_STREQ(gszExtractDir, c.extractDir);
        EXPECT_STREQ(gszPatchPath, c.patchPath);
        EXPECT_EQ(useX, c.useX);
    }
}

// "--qvsetup-keep" sets its flag wherever it stands, a reading option is
// recorded with its values and ends the scan, and the launcher file's own
// options (with the values of extract and unpack) leave the vector in the
// order of the rest, null-terminated.
TEST_F(OptionScan, OwnOptionsAreTakenOutOfTheVector)
{
    Scan({"a", "--qvsetup-keep"});
    EXPECT_EQ(gbKeepStagingDir, 1);
    EXPECT_EQ(gnOwnAction, OWN_ACTION_NONE);
    // The scan ends at unpack: the unknown option after it is not seen.
    // (The values point into the vector, which must outlive them.)
    std::vector<std::string> scanned = {
        "setup", "a", "--qvsetup-unpack", "f_1", "D", "--qvsetup-bogus"};
    std::vector<char *> scannedArgv;
    for (auto &a : scanned)
        scannedArgv.push_back(&a[0]);
    scannedArgv.push_back(nullptr);
    ScanOptions((int)scanned.size(), scannedArgv.data());
    EXPECT_EQ(gnOwnAction, OWN_ACTION_UNPACK);
    EXPECT_STREQ(gapOwnValues[0], "f_1");
    EXPECT_STREQ(gapOwnValues[1], "D");
    const struct {
        std::vector<std::string> args, left;
    } cases[] = {
        {{"setup", "--qvsetup-keep", "a", "--qvsetup-", "-patch", "b"},
         {"setup", "a", "-patch", "b"}},
        {{"setup", "x", "--qvsetup-extract", "DIR", "y"}, {"setup", "x", "y"}},
        {{"setup", "--qvsetup-unpack", "f_1", "DIR", "z"}, {"setup", "z"}},
        {{"setup", "--qvsetup-unpack", "f_1", "--qvsetup-keep", "z"}, {"setup", "z"}},
        {{"setup", "--qvsetup-extract"}, {"setup"}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.args.size());
        std::vector<char *> argv;
        for (auto &a : c.args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int argc = DropOwnOptions((int)c.args.size(), argv.data());
        std::vector<std::string> left(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(argv[argc], nullptr);
    }
}

TEST_F(OptionScan, RefusesValuesThatDoNotFitAPathBuffer)
{
    // The longest value that fits: the terminating null takes the last byte of the buffer.
    std::string fits(QV_PATH_SIZE - 1, 'p');
    Scan({"-patch", fits});
    EXPECT_EQ(strlen(gszPatchPath), (size_t)QV_PATH_SIZE - 1);

    std::string tooLong(QV_PATH_SIZE, 'p');
    // EXPECT_EXIT runs the scan in a child process, so the exit does not end the test program; the
    // text is matched against the child's standard error.
    EXPECT_EXIT(Scan({"-patch", tooLong}), testing::ExitedWithCode(255), "too long");
    EXPECT_EXIT(Scan({"-patch:" + tooLong}), testing::ExitedWithCode(255), "too long");
    EXPECT_EXIT(Scan({"-extract", tooLong}), testing::ExitedWithCode(255), "too long");
}

TEST(ProgramDir, IsThePartBeforeTheLastSlash)
{
    const struct {
        const char *path;
        // A program directly below the root gives an empty directory, not "/".
        const char *dir;
    } cases[] = {{"/opt/patch/setup", "/opt/patch"}, {"/setup", ""}, {"/a/b/", "/a/b"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ResetLauncherState();
        strcpy(gszProgramPath, c.path);
        SetProgramDir();
        EXPECT_STREQ(gszProgramDir, c.dir);
    }
}

TEST(LibraryPath, RestartsUnlessTheCurrentDirectoryComesFirst)
{
    const struct {
        const char *value;   // null: unset
        bool isSet;
        // Unset and empty differ: unset gives "." while empty gives ".:", keeping the empty entry.
        // "./lib" begins with a dot, but its first entry is not ".", so it is prefixed too.
        const char *entry;
    } cases[] = {{nullptr, false, "LD_LIBRARY_PATH=."},
                 {"", false, "LD_LIBRARY_PATH=.:"},
                 {".", true, nullptr},
                 {".:/usr/lib", true, nullptr},
                 {"/usr/lib:.", false, "LD_LIBRARY_PATH=.:/usr/lib:."},
                 {"./lib", false, "LD_LIBRARY_PATH=.:./lib"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(LibraryPathIsSet(c.value) != 0, c.isSet);
        if (c.entry != nullptr) {
            char *entry = MakeLibraryPathEntry(c.value);
            ASSERT_NE(entry, nullptr);
            EXPECT_STREQ(entry, c.entry);
            // The entry belongs to the caller and is released with free.
            free(entry);
        }
    }
}

TEST(ExitStatusRule, PassesTheChildsStatusOrOne)
{
    ResetLauncherState();
    // With no child recorded yet, the status is already 1.
    EXPECT_EQ(ExitStatus(), 1);
    gExitRecord = {1, 0};
    EXPECT_EQ(ExitStatus(), 0);
    gExitRecord = {1, 255};
    EXPECT_EQ(ExitStatus(), 255);
    // A first field of 0 makes the rule ignore the 7 and give 1.
    gExitRecord = {0, 7};
    EXPECT_EQ(ExitStatus(), 1);
}

}  // namespace
