// The main pass in worker processes, in-process: with four workers the
// staged tree, the totals, every value the progress display is handed and
// the dots are those of the single-process pass; the rule that keeps a run
// in one process (names that two archives or the staging directory share,
// names the engine would rewrite, damaged enumerations); the worker count.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/events.h"
#include "launcher/launcher.h"
#include "progress/progress.h"
#include "staging/staging.h"
#include "support/tempdir.h"
#include "support/tree.h"
#include "support/zipwriter.h"
#include "unzip/unzip.h"

namespace {

// What the progress display is handed, one line per progress report: the
// report, the total and the percentage passed on to DrawProgress.
std::vector<std::string> *gpSeen;

// Stands in for the progress callback during the main pass. gpSeen must point at a live vector
// before the first report; Stage sets it.
void ObserveProgress(int bytesWritten)
{
    // The real callback still runs, and runs first, so the dots are drawn as usual and the globals
    // read below hold what it left in them.
    __UnzipCallback(bytesWritten);
    // Widened before the addition, so the sum of two 32-bit counts cannot overflow.
    int64_t done = (int64_t)bytesWritten + gnTotalBytesWritten;
    gpSeen->push_back(std::to_string(bytesWritten) + " " + std::to_string(gnTotalSize) + " " +
                      std::to_string(ProgressPercent(done, gnTotalSize)));
}

// Bytes that do not repeat quickly, so that deflate leaves them long.
std::string Noise(size_t n, unsigned seed)
{
    // A linear congruential generator: the same seed gives the same bytes, so both runs unpack
    // identical data. Unsigned arithmetic wraps without undefined behaviour.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after a few
        // steps. With seed 1 the first state is 1103527590, which shifted gives 16838 (0x41C6), so
        // the byte is 0xC6.
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// The code under test keeps its state in globals, so each test starts by resetting them and gets a
// temporary directory of its own as the program directory.
class Workers : public testing::Test {
protected:
    void SetUp() override
    {
        ResetLauncherState();
        ResetStagingState();
        ResetEvents();
        ResetProgressState();
        m_bUseX = 0;
        char buf[PATH_MAX];
        std::string dir = qvtest::MakeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_NE(realpath(dir.c_str(), buf), nullptr);
        root_ = buf;
        strcpy(gszProgramDir, root_.c_str());
        setenv("QVSETUP_JOBS", "4", 1);
    }
    void TearDown() override
    {
        // The environment outlives the test, so the variable is removed here whatever value the
        // test last gave it.
        unsetenv("QVSETUP_JOBS");
        ResetStagingState();
        // The process may still stand in a staging directory below root_, so it steps out before
        // the tree is removed. If that fails, the tree is left in place.
        if (chdir("/") == 0)
            qvtest::RemoveTree(root_);
    }

    // A setup archive beside the "launcher" (loose-file mode).
    void Archive(const std::string &name, const std::vector<zipw::Entry> &entries)
    {
        zipw::Archive a;
        a.entries = entries;
        // A failed ASSERT leaves only this helper, not the calling test, which goes on with the
        // failure recorded.
        ASSERT_TRUE(qvtest::WriteFile(root_ + "/" + name, zipw::Build(a)));
    }

    // Makes root/name the staging directory and enters it.
    void EnterStaging(const std::string &name)
    {
        std::string dir = root_ + "/" + name;
        // mkdir fails on an existing directory, so each name can be used once per test.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        strcpy(gszStagingDir, dir.c_str());
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }

    // Copies of the globals and of the output of one run, taken before the next Stage call resets
    // those globals.
    struct Outcome {
        std::vector<std::string> tree;
        std::vector<std::string> seen;
        std::string dots;
        uint64_t minTempSize = 0;
        int32_t totalSize = 0;
        int32_t totalBytesWritten = 0;
        std::string kivLibName;
        unsigned workers = 0;
    };

    // Both passes into a fresh staging directory, the main pass in workers
    // or in this process.
    Outcome Stage(const std::string &name, bool inWorkers)
    {
        Outcome o;
        ResetStagingState();
        ResetProgressState();
        m_bUseX = 0;
        EnterStaging(name);
        // Capture begins before the first pass, so the compared output covers both passes. It must
        // be paired with GetCapturedStdout below before another capture starts.
        testing::internal::CaptureStdout();
        Unpack2Temp(1);
        // Installed after the first pass, so the recording starts with the main pass.
        gpSeen = &o.seen;
        gpMainPassProgress = ObserveProgress;
        if (inWorkers)
            EXPECT_EQ(UnpackMainPassInWorkers(nullptr), 1);
        else
            Unpack2Temp(0);
        o.dots = testing::internal::GetCapturedStdout();
        o.tree = qvtest::TreeListing(root_ + "/" + name);
        o.minTempSize = nMinTempSize;
        o.totalSize = gnTotalSize;
        o.totalBytesWritten = gnTotalBytesWritten;
        o.kivLibName = gszKivLibName;
        o.workers = gnWorkersStarted;
        return o;
    }

    std::string root_;
};

TEST_F(Workers, FourWorkersStageTheSameTreeWithTheSameProgressAsOneProcess)
{
    Archive("f0_001", {zipw::File("setup", "#!/bin/sh\n", 0, 0755),
                       zipw::File("top.txt", Noise(40000, 1), 8)});
    // A library archive between them: its sizes are counted again in the
    // main pass, at its place.
    Archive("f0_002", {zipw::File("libkiv.so.3.0.1", Noise(30000, 2))});
    // Eight archives, f0_003 to f0_010, each with its own directory and text file so that no path
    // is shared. Odd ones deflate data.bin (method 8), even ones store it (method 0), and
    // multiples of 3 give it mode 0600.
    for (int i = 3; i <= 10; i++) {
        std::string d = "d" + std::to_string(i);
        char name[16];
        snprintf(name, sizeof(name), "f0_%03d", i);
        Archive(name,
                {zipw::Dir(d + "/", 0750),
                 zipw::File(d + "/sub/data.bin", Noise(5000 * (size_t)i, (unsigned)i), i % 2 ? 8 : 0,
                            i % 3 ? 0644 : 0600),
                 zipw::Symlink(d + "/link", "sub/data.bin"),
                 zipw::File(d + ".txt", std::string((size_t)i * 100, 'a' + (char)i), 8)});
    }

    // This run calls the main pass directly, so it starts no workers although QVSETUP_JOBS is 4.
    // It is the reference for the second.
    Outcome one = Stage("one", false);
    Outcome four = Stage("four", true);

    EXPECT_EQ(one.workers, 0u);
    // Ten archives less one library give 9, above the limit of 4, so this counts all workers
    // started and not those running at once.
    EXPECT_EQ(four.workers, 9u);   // every archive but the library's
    // The lower bounds here and below keep the equality checks from passing on two runs that both
    // did next to nothing.
    ASSERT_GT(one.tree.size(), 30u);
    EXPECT_EQ(four.tree, one.tree);
    // Every report, with the total and the percentage it gave, in order.
    ASSERT_GT(one.seen.size(), 50u);
    EXPECT_EQ(four.seen, one.seen);
    EXPECT_EQ(four.dots, one.dots);
    EXPECT_GE(one.dots.size(), 30u) << one.dots;
    EXPECT_EQ(four.minTempSize, one.minTempSize);
    EXPECT_EQ(four.totalSize, one.totalSize);
    EXPECT_EQ(four.totalBytesWritten, one.totalBytesWritten);
    EXPECT_EQ(four.kivLibName, one.kivLibName);
}

TEST_F(Workers, ASharedNameOrOneWorkerKeepsThePassInOneProcess)
{
    Archive("f0_001", {zipw::File("setup", "#!/bin/sh\n", 0, 0755),
                       zipw::File("common.txt", "first")});
    Archive("f0_002", {zipw::File("common.txt", "second")});
    Archive("f0_003", {zipw::File("other.txt", "third")});
    EnterStaging("s1");
    Unpack2Temp(1);
    EXPECT_EQ(UnpackMainPassInWorkers(nullptr), 0);
    EXPECT_EQ(gnWorkersStarted, 0u);
    // A refusal must come before anything is written, so that the pass can still run in one
    // process.
    EXPECT_TRUE(qvtest::ListDir(gszStagingDir).empty());   // nothing done yet

    // Without f0_002 no name is shared any more, and the gap in the numbering does not matter:
    // f0_001 and f0_003 are both staged below.
    ASSERT_EQ(unlink((root_ + "/f0_002").c_str()), 0);
    ResetStagingState();
    EnterStaging("s2");
    Unpack2Temp(1);
    // The archives are now fit for workers, so the 0 that follows comes from the worker count
    // alone.
    setenv("QVSETUP_JOBS", "1", 1);
    EXPECT_EQ(UnpackMainPassInWorkers(nullptr), 0);
    EXPECT_EQ(gnWorkersStarted, 0u);
    setenv("QVSETUP_JOBS", "2", 1);
    // Succeeds without another first pass, so the refusal just above left the recorded names
    // usable.
    EXPECT_EQ(UnpackMainPassInWorkers(nullptr), 1);
    EXPECT_EQ(gnWorkersStarted, 2u);
    std::vector<std::string> staged = {"common.txt", "other.txt", "setup"};
    EXPECT_EQ(qvtest::ListDir(gszStagingDir), staged);
}

TEST_F(Workers, OnlyArchivesThatWriteDistinctPlainPathsGoToWorkers)
{
    // One recorded set of archives and the answer expected for it. lastEnumResult is given to the
    // last archive only; the others end with UZ_NOMATCH.
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> archives;   // member names
        std::vector<std::string> staged;   // already there ("x/": a directory)
        bool archiveMode;
        int lastEnumResult;
        int expected;
    };
    // Several rows work in pairs: f0_002 as a member name is refused in archive mode and accepted
    // beside the launcher, and UZ_WARN is accepted where UZ_BADZIP is not. A name twice in one
    // archive is no clash; only sharing between archives counts. In "a\x16/b" the slash ends the
    // hex escape.
    const Case cases[] = {
        {"distinct files and directories", {{"a", "d/x"}, {"b", "e/x"}}, {}, false, UZ_NOMATCH, 1},
        {"a name twice in one archive", {{"a", "a"}, {"b"}}, {}, false, UZ_NOMATCH, 1},
        {"the same file in two", {{"a", "c"}, {"b", "c"}}, {}, false, UZ_NOMATCH, 0},
        {"a directory on the way in two", {{"d/x"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"a directory entry and a path through it", {{"d/"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"a file and a directory of one name", {{"d"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"the same path spelt with ./ and //", {{"./a"}, {"b", ".//a"}}, {}, false, UZ_NOMATCH, 0},
        {"a path the library pass left", {{"a"}, {"libkiv.so.3"}}, {"libkiv.so.3"}, false,
         UZ_NOMATCH, 0},
        {"a directory already staged", {{"a"}, {"lib/x"}}, {"lib/"}, false, UZ_NOMATCH, 0},
        {"a member named like a copy (archive mode)", {{"f0_002"}, {"b"}}, {}, true,
         UZ_NOMATCH, 0},
        {"the same names beside the launcher", {{"f0_002"}, {"b"}}, {}, false, UZ_NOMATCH, 1},
        {"a backslash", {{"d\\x"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"a version suffix", {{"a;1"}, {"b"}}, {}, false, UZ_NOMATCH, 0},
        {"a bracketed part", {{"a<x>"}, {"b[1]"}}, {}, false, UZ_NOMATCH, 0},
        {"a control character", {{"a\x16/b"}, {"c"}}, {}, false, UZ_NOMATCH, 0},
        {"a parent component", {{"../a"}, {"b"}}, {}, false, UZ_NOMATCH, 0},
        {"a name of more than 1000 bytes", {{std::string(1001, 'n')}, {"b"}}, {}, false,
         UZ_NOMATCH, 0},
        {"one archive only", {{"a"}}, {}, false, UZ_NOMATCH, 0},
        {"a warning in an enumeration", {{"a"}, {"b"}}, {}, false, UZ_WARN, 1},
        {"a damaged enumeration", {{"a"}, {"b"}}, {}, false, UZ_BADZIP, 0},
    };
    // Entered once for all rows; the relative paths below therefore land in gszStagingDir.
    EnterStaging("s");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the names recorded for the previous row, which would otherwise clash with this
        // one's.
        ResetWorkerState();
        for (const std::string &name : qvtest::ListDir("."))
            qvtest::RemoveTree(std::string(gszStagingDir) + "/" + name);
        for (const std::string &s : c.staged) {
            if (s.back() == '/')
                ASSERT_EQ(mkdir(s.c_str(), 0700), 0);
            else
                ASSERT_TRUE(qvtest::WriteFile(s, "staged"));
        }
        // No archive files are written. The names are recorded directly, in the order begin,
        // members, end for each archive, and the archives are called f0_001, f0_002 and so on,
        // which the copy-name rows rely on.
        for (size_t i = 0; i < c.archives.size(); i++) {
            RecordSetupArchiveBegin(("f0_00" + std::to_string(i + 1)).c_str());
            for (const std::string &m : c.archives[i])
                RecordingEnumCallBack(m.c_str(), 1, 0);
            RecordSetupArchiveEnd(i + 1 == c.archives.size() ? c.lastEnumResult : UZ_NOMATCH, 0);
        }
        EXPECT_EQ(MainPassMayRunInWorkers(c.archiveMode), c.expected);
    }

    // Library archives are not the main pass's: their names do not count,
    // and they leave too few archives here.
    ResetWorkerState();
    const char *lib[] = {"f0_001", "f0_002", "f0_003"};
    // Only f0_002 is marked as a library. Leaving it out must not hide the clash between the two
    // archives around it.
    for (int i = 0; i < 3; i++) {
        RecordSetupArchiveBegin(lib[i]);
        RecordingEnumCallBack("same", 1, 0);
        RecordSetupArchiveEnd(UZ_NOMATCH, i == 1);
    }
    EXPECT_EQ(MainPassMayRunInWorkers(0), 0);   // f0_001 and f0_003 share "same"
    ResetWorkerState();
    for (int i = 0; i < 2; i++) {
        RecordSetupArchiveBegin(lib[i]);
        RecordingEnumCallBack(i ? "same" : "other", 1, 0);
        RecordSetupArchiveEnd(UZ_NOMATCH, 0);
    }
    // The library repeats the name "same" from f0_002, yet the answer stays 1, since the two other
    // archives differ.
    RecordSetupArchiveBegin(lib[2]);
    RecordingEnumCallBack("same", 1, 0);
    RecordSetupArchiveEnd(UZ_NOMATCH, 1);
    EXPECT_EQ(MainPassMayRunInWorkers(0), 1);
}

TEST(WorkerCount, ComesFromQvsetupJobsOrTheProcessorsAndIsAtMostEight)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when the number is unknown, which becomes 1; a machine with 16 processors
    // gives WORKERS_MAX.
    int fallback = online < 1 ? 1 : online > WORKERS_MAX ? WORKERS_MAX : (int)online;
    // A value counts only if the whole string is a positive number: "3x" is not read as 3. Large
    // values are cut to 8, and an empty value acts like an unset one.
    const struct {
        const char *value;   // null: unset
        int expected;
    } cases[] = {{"1", 1}, {"4", 4}, {"8", 8}, {"99", 8}, {"0", fallback}, {"-2", fallback},
                 {"3x", fallback}, {"", fallback}, {nullptr, fallback}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("QVSETUP_JOBS", c.value, 1);
        else
            unsetenv("QVSETUP_JOBS");
        EXPECT_EQ(WorkerCount(), c.expected);
    }
    // This test has no fixture to clean up after it, so it removes the variable itself.
    unsetenv("QVSETUP_JOBS");
}

}  // namespace
