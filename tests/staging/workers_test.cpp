// The main pass in worker processes (staging/workers.cpp): the same tree,
// totals, progress values and dots as one process; the replayed
// enumerations; which runs stay in one process; no worker started after a
// failure; a signal during or just before the wait for the workers, and
// KillWorkers; the workers that fit the free space; the worker count.
#include "staging_fixture.h"

#include <algorithm>
#include <map>

namespace {

using zipw::Lines;

// --- the main pass in workers ---------------------------------------------

// The archives (file names) whose workers were started, in the order of the
// starts.
std::vector<std::string> gStarts;

void NoteStart(const char *zipPath)
{
    const char *slash = strrchr(zipPath, '/');
    gStarts.push_back(slash != nullptr ? slash + 1 : zipPath);
}

class Workers : public Staging {
protected:
    void SetUp() override
    {
        Staging::SetUp();
        setenv("QVSETUP_JOBS", "4", 1);
    }
    void TearDown() override
    {
        unsetenv("QVSETUP_JOBS");
        ResetStagingState();
        Staging::TearDown();
    }

    // A setup archive beside the "launcher" (loose-file mode).
    void Archive(const std::string &name, const std::vector<zipw::Entry> &entries)
    {
        zipw::Archive a;
        a.entries = entries;
        ASSERT_TRUE(qvtest::WriteFile(root_ + "/" + name, zipw::Build(a)));
        for (const zipw::Entry &e : entries)
            sizes_[name] += e.data.size();
    }

    std::map<std::string, uint64_t> sizes_; // the members' bytes of each archive

    // Makes root/name the staging directory and enters it.
    void EnterStaging(const std::string &name)
    {
        std::string dir = root_ + "/" + name;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        strcpy(gStagingDir.szPath, dir.c_str());
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }

    struct Outcome {
        std::vector<std::string> tree;
        std::vector<std::string> seen;
        std::string dots;
        uint64_t minTempSize = 0;
        uint64_t totalSize = 0;
        uint64_t totalBytesWritten = 0;
        std::string kivLibName;
        unsigned workers = 0;
        unsigned replayed = 0;
    };

    // Both passes into a fresh staging directory, the main pass in workers
    // or in this process; dropRecord forgets the library pass's record
    // before the main pass, which then enumerates every archive itself.
    Outcome Stage(const std::string &name, bool inWorkers, bool dropRecord = false)
    {
        Outcome o;
        ResetStagingState();
        ResetProgressState();
        m_bUseX = 0;
        EnterStaging(name);
        testing::internal::CaptureStdout();
        Unpack2Temp(1);
        if (dropRecord)
            ResetWorkerState();
        gpSeen = &o.seen;
        gpMainPassProgress = ObserveProgress;
        gStarts.clear();
        gpWorkerStarted = NoteStart;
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
        o.replayed = gnEnumerationsReplayed;
        return o;
    }
};

TEST_F(Workers, FourWorkersStageTheSameTreeWithTheSameProgressAsOneProcess)
{
    Archive("f0_001", {zipw::File("setup", "#!/bin/sh\n", 0, 0755),
                       zipw::File("top.txt", Lines(40000, 1), 8)});
    // A library archive between them: its sizes are counted again in the
    // main pass, at its place.
    Archive("f0_002", {zipw::File("libkiv.so.3.0.1", Lines(30000, 2))});
    for (int i = 3; i <= 10; i++) {
        std::string d = "d" + std::to_string(i);
        char name[16];
        snprintf(name, sizeof(name), "f0_%03d", i);
        // Sizes out of the pass's order, so that the largest first is
        // another order; a name that other systems' archives map otherwise
        // ("[", the shell's test program) does not keep the pass in one
        // process.
        size_t lines = 5000 * (size_t)(i * 7 % 11);
        Archive(name, {zipw::Dir(d + "/", 0750),
                       zipw::File(d + "/sub/data.bin", Lines(lines, (unsigned)i), i % 2 ? 8 : 0,
                                  i % 3 ? 0644 : 0600),
                       zipw::Symlink(d + "/link", "sub/data.bin"),
                       zipw::File(d + "/[", "#!/bin/sh\n", 0, 0755),
                       zipw::File(d + ".txt", std::string((size_t)i * 100, 'a' + (char)i), 8)});
    }
    // Archives that share deep directories on the way, which each of them
    // makes when it comes first, but no path that one of them writes.
    for (int i = 11; i <= 14; i++) {
        std::string n = std::to_string(i);
        Archive("f0_0" + n,
                {zipw::File("usr/share/doc/pkg/n" + n + "/data",
                            Lines(4000 * (size_t)(i % 5), (unsigned)i), 8),
                 zipw::Dir("usr/share/doc/pkg/n" + n + "/sub/", 0700),
                 zipw::File("usr/share/man/man1/t" + n + ".1", "page " + n),
                 zipw::Symlink("usr/lib/x86_64/l" + n, "../../share/man/man1/t" + n + ".1")});
    }

    Outcome one = Stage("one", false);
    Outcome four = Stage("four", true);

    EXPECT_EQ(one.workers, 0u);
    EXPECT_EQ(four.workers, 13u); // every archive but the library's
    // Started the largest first (the sizes differ; the pass takes the
    // archives in the order the directory lists them).
    std::vector<std::string> largestFirst;
    for (const auto &a : sizes_)
        if (a.first != "f0_002")
            largestFirst.push_back(a.first);
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [this](const std::string &a, const std::string &b) {
                         return sizes_[a] > sizes_[b];
                     });
    EXPECT_EQ(gStarts, largestFirst);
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

// An extraction that first reports the progress of a member beyond 2 and
// 4 GiB (which the engine cannot produce yet), then extracts for real.
int ExtractReportingBeyondFourGiB(const char *zip, const char *pattern, const char *options,
                                  VEZurorProgressCallBack64 progress)
{
    for (uint64_t v : {(uint64_t)0x80000001u, ((uint64_t)5 << 30) + 7, (uint64_t)0x1FFFFFFFFu})
        progress(v);
    return VEZuror64(zip, pattern, options, progress);
}

TEST_F(Workers, ProgressBeyondFourGiBArrivesWholeThroughThePipe)
{
    Archive("f0_001", {zipw::File("setup", "#!/bin/sh\n", 0, 0755)});
    for (const char *name : {"f0_002", "f0_003"})
        Archive(name, {zipw::File(std::string(name) + ".txt", Lines(3000, 5), 8)});
    ResetStagingState();
    ResetProgressState();
    m_bUseX = 0;
    EnterStaging("four");
    testing::internal::CaptureStdout();
    Unpack2Temp(1);
    std::vector<std::string> seen;
    gpSeen = &seen;
    gpMainPassProgress = ObserveProgress;
    gpWorkerExtract = ExtractReportingBeyondFourGiB;
    EXPECT_EQ(UnpackMainPassInWorkers(nullptr), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gnWorkersStarted, 3u);
    EXPECT_TRUE(qvtest::Exists(root_ + "/four/f0_003.txt"));
    // Each archive's three reports, whole and in order: 2 GiB + 1, 5 GiB
    // + 7, 8 GiB - 1; each raises the bytes done past the last one.
    std::vector<std::string> big;
    for (const std::string &line : seen)
        if (line.size() >= 10 && line.find(' ') >= 10)
            big.push_back(line.substr(0, line.find(' ')));
    const std::vector<std::string> triple = {"2147483649", "5368709127", "8589934591"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; i++)
        expected.insert(expected.end(), triple.begin(), triple.end());
    EXPECT_EQ(big, expected);
    EXPECT_GE(gnTotalBytesWritten, 3 * (uint64_t)0x1FFFFFFFFu);
}

TEST_F(Workers, OneProcessReplaysTheRecordedEnumerationsWithTheSameTotalsAndProgress)
{
    Archive("f0_001", {zipw::File("setup", "#!/bin/sh\n", 0, 0755),
                       zipw::File("top.txt", Lines(40000, 1), 8)});
    Archive("f0_002", {zipw::File("libkiv.so.3.0.1", Lines(30000, 2))});
    // Its enumeration shows the comment: not replayed, so shown in both
    // passes as before.
    zipw::Archive commented;
    commented.entries = {zipw::File("c.txt", Lines(20000, 3), 8)};
    commented.comment = "a comment";
    ASSERT_TRUE(qvtest::WriteFile(root_ + "/f0_003", zipw::Build(commented)));
    for (int i = 4; i <= 6; i++)
        Archive("f0_00" + std::to_string(i),
                {zipw::File("d" + std::to_string(i) + "/x", Lines(9000 * (size_t)i, (unsigned)i),
                            8),
                 zipw::File("libstlport_sunpro.so." + std::to_string(i), "stl")});

    Outcome enumerated = Stage("enumerated", false, true);
    Outcome replayed = Stage("replayed", false);

    EXPECT_EQ(enumerated.replayed, 0u);
    EXPECT_EQ(replayed.replayed, 5u); // all but the commented one
    ASSERT_GT(enumerated.tree.size(), 6u);
    EXPECT_EQ(replayed.tree, enumerated.tree);
    ASSERT_GT(enumerated.seen.size(), 20u);
    EXPECT_EQ(replayed.seen, enumerated.seen);
    EXPECT_EQ(replayed.dots, enumerated.dots);
    EXPECT_EQ(archw::CountOf(enumerated.dots, "a comment"), 2u) << enumerated.dots;
    EXPECT_EQ(replayed.minTempSize, enumerated.minTempSize);
    EXPECT_EQ(replayed.totalSize, enumerated.totalSize);
    EXPECT_EQ(replayed.totalBytesWritten, enumerated.totalBytesWritten);
    EXPECT_EQ(replayed.kivLibName, enumerated.kivLibName);
}

TEST_F(Workers, ASharedNameOrOneWorkerKeepsThePassInOneProcess)
{
    Archive("f0_001",
            {zipw::File("setup", "#!/bin/sh\n", 0, 0755), zipw::File("common.txt", "first")});
    Archive("f0_002", {zipw::File("common.txt", "second")});
    Archive("f0_003", {zipw::File("other.txt", "third")});
    Unpack2Temp(1);
    EXPECT_EQ(UnpackMainPassInWorkers(nullptr), 0);
    EXPECT_EQ(gnWorkersStarted, 0u);
    EXPECT_TRUE(qvtest::ListDir(gStagingDir.szPath).empty()); // nothing done yet

    ASSERT_EQ(unlink((root_ + "/f0_002").c_str()), 0);
    ResetStagingState();
    EnterStaging("s2");
    Unpack2Temp(1);
    setenv("QVSETUP_JOBS", "1", 1);
    EXPECT_EQ(UnpackMainPassInWorkers(nullptr), 0);
    EXPECT_EQ(gnWorkersStarted, 0u);
    setenv("QVSETUP_JOBS", "2", 1);
    EXPECT_EQ(UnpackMainPassInWorkers(nullptr), 1);
    EXPECT_EQ(gnWorkersStarted, 2u);
    std::vector<std::string> staged = {"common.txt", "other.txt", "setup"};
    EXPECT_EQ(qvtest::ListDir(gStagingDir.szPath), staged);
}

// Forks of this process since MainPassWithTheSecondWorkerHeld, counted
// before each fork, so that a child knows which one it is.
int gnForks;
// The second worker waits for a byte on gaGate before it goes on; the first
// sends its process id through gaFirstPid.
int gaGate[2] = {-1, -1};
int gaFirstPid[2] = {-1, -1};
pid_t gnFirstPid;
bool gbGateOpen;

void CountFork(void)
{
    gnForks++;
}

void HoldTheSecondWorker(void)
{
    if (gnForks == 1) {
        pid_t self = getpid();
        if (write(gaFirstPid[1], &self, sizeof(self)) != (ssize_t)sizeof(self))
            _exit(120);
    } else if (gnForks == 2) {
        struct pollfd p = {gaGate[0], POLLIN, 0};
        poll(&p, 1, 60000);   // only a guard against a hang
    }
}

// The launcher's wait hook: opens the gate once the first worker has been
// reaped, when the launcher has taken its result.
void OpenTheGateOnceTheFirstIsReaped(void)
{
    if (gnFirstPid == 0 && gnWorkersStarted > 0 &&
        read(gaFirstPid[0], &gnFirstPid, sizeof(gnFirstPid)) != (ssize_t)sizeof(gnFirstPid))
        _exit(121);
    if (!gbGateOpen && gnFirstPid > 0 && kill(gnFirstPid, 0) != 0 && errno == ESRCH)
        gbGateOpen = write(gaGate[1], "g", 1) == 1;
}

void ReportWorkersStarted(void)
{
    fprintf(stderr, "workers started: %u, c.txt %s\n", gnWorkersStarted,
            qvtest::Exists("c.txt") ? "written" : "not written");
}

// The main pass with the second worker held until the first one, which
// fails, has been reaped: so the failure is known before a slot is free.
void MainPassWithTheSecondWorkerHeld(ArchDirectory *archive)
{
    int devnull = open("/dev/null", O_WRONLY);
    if (pipe(gaGate) != 0 || pipe(gaFirstPid) != 0 || devnull < 0 || dup2(devnull, 1) < 0)
        _exit(122);   // standard output: what the engine says of the bad CRC
    pthread_atfork(CountFork, nullptr, HoldTheSecondWorker);
    gpWorkerWaitHook = OpenTheGateOnceTheFirstIsReaped;
    gpFatalExitHook = ReportWorkersStarted;
    UnpackMainPassInWorkers(archive);
    _exit(7);
}

// Two workers for three archives, the first of which fails at once: the
// third archive is never handed out, its member never written, and the
// first one is named once the second worker has ended.
TEST_F(Workers, NoWorkerStartsAfterAnArchiveFailed)
{
    std::string data(4000, 'm');
    zipw::Entry bad = zipw::File("a.txt", data, 8);
    bad.crc = zipw::Crc32(data) ^ 1;
    bad.localCrc = bad.crc;
    zipw::Archive a1, a2, a3;
    a1.entries = {bad};
    a2.entries = {zipw::File("b.txt", "second")};
    a3.entries = {zipw::File("c.txt", "third")};
    LauncherFile archive;
    ASSERT_TRUE(archive.Open(root_ + "/launcher", {{"setup", "launcher"},
                                                   {"f0_001", zipw::Build(a1)},
                                                   {"f0_002", zipw::Build(a2)},
                                                   {"f0_003", zipw::Build(a3)}}));
    setenv("QVSETUP_JOBS", "2", 1);
    UnpackBIG2Temp(archive.get(), PASS_LIBRARY);
    EXPECT_EXIT(MainPassWithTheSecondWorkerHeld(archive.get()), testing::ExitedWithCode(255),
                "cannot unpack the setup archive f0_001 \\(result 103\\)\n"
                "workers started: 2, c.txt not written\n");
}

TEST_F(Workers, OnlyArchivesThatWriteDistinctPlainPathsGoToWorkers)
{
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> archives; // member names
        std::vector<std::string> staged; // already there ("x/": a directory,
                                         // "x>t": a link to t)
        bool archiveMode;
        int lastEnumResult;
        int expected;
    };
    const Case cases[] = {
        {"distinct files and directories", {{"a", "d/x"}, {"b", "e/x"}}, {}, false, UZ_NOMATCH, 1},
        {"a name twice in one archive", {{"a", "a"}, {"b"}}, {}, false, UZ_NOMATCH, 1},
        {"the same file in two", {{"a", "c"}, {"b", "c"}}, {}, false, UZ_NOMATCH, 0},
        // Directories that both only pass through are made the same by
        // whichever comes first.
        {"a directory on the way in two", {{"d/x"}, {"d/y"}}, {}, false, UZ_NOMATCH, 1},
        {"two archives under a shared parent",
         {{"share/a/x", "share/doc/a/r", "share/doc/b/s"}, {"share/b", "share/doc/c/t"}},
         {},
         false,
         UZ_NOMATCH,
         1},
        {"the same file below a shared parent",
         {{"share/a/x", "share/b"}, {"share/c", "share/a/x"}},
         {},
         false,
         UZ_NOMATCH,
         0},
        {"a directory entry and a path through it", {{"d/"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"a directory entry below a shared parent",
         {{"share/a/x"}, {"share/", "share/a/"}},
         {},
         false,
         UZ_NOMATCH,
         0},
        {"a directory entry in both", {{"s/d/", "s/d/x"}, {"s/d/"}}, {}, false, UZ_NOMATCH, 0},
        {"directory entries of their own", {{"s/d/", "s/d/x"}, {"s/e/"}}, {}, false, UZ_NOMATCH, 1},
        {"a file and a directory of one name", {{"d"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"a file and a directory on the way below a shared parent",
         {{"s/t/u/x", "s/v"}, {"s/t/u/x/y"}},
         {},
         false,
         UZ_NOMATCH,
         0},
        // Paths after others that share only part of a component, or that
        // come back to a directory of the archive left before.
        {"a directory after one with a longer name",
         {{"d/ef/x", "d/e/y"}, {"d/e"}},
         {},
         false,
         UZ_NOMATCH,
         0},
        {"a directory met again", {{"d/x", "e/y", "d/z/w"}, {"d/z"}}, {}, false, UZ_NOMATCH, 0},
        {"the same path spelt with ./ and //", {{"./a"}, {"b", ".//a"}}, {}, false, UZ_NOMATCH, 0},
        {"a path the library pass left",
         {{"a"}, {"libkiv.so.3"}},
         {"libkiv.so.3"},
         false,
         UZ_NOMATCH,
         0},
        // A staged directory where the archives expect one is as good;
        // anything else is not.
        {"a directory already staged", {{"a"}, {"lib/x"}}, {"lib/"}, false, UZ_NOMATCH, 1},
        {"a path below a staged directory",
         {{"a"}, {"lib/x"}},
         {"lib/", "lib/x"},
         false,
         UZ_NOMATCH,
         0},
        {"a directory entry already staged", {{"a"}, {"lib/"}}, {"lib/"}, false, UZ_NOMATCH, 0},
        {"a file staged where a directory is expected",
         {{"a"}, {"lib/x"}},
         {"lib"},
         false,
         UZ_NOMATCH,
         0},
        {"a link staged where a directory is expected",
         {{"a"}, {"lib/x"}},
         {"lib>."},
         false,
         UZ_NOMATCH,
         0},
        {"a link staged below a staged directory",
         {{"a"}, {"lib/sub/x"}},
         {"lib/", "lib/sub>.."},
         false,
         UZ_NOMATCH,
         0},
        {"a staged directory beside the paths below it",
         {{"a"}, {"lib/sub/x", "lib-x"}},
         {"lib/", "lib/other/"},
         false,
         UZ_NOMATCH,
         1},
        {"a member named like a copy (archive mode)", {{"f0_002"}, {"b"}}, {}, true, UZ_NOMATCH, 0},
        {"the same names beside the launcher", {{"f0_002"}, {"b"}}, {}, false, UZ_NOMATCH, 1},
        // Names that the engine maps otherwise for other systems' archives:
        // both paths count, as the record does not say which system made it.
        {"a backslash", {{"d\\x"}, {"e/y"}}, {}, false, UZ_NOMATCH, 1},
        {"a backslash, a separator elsewhere", {{"d\\x"}, {"d/y"}}, {}, false, UZ_NOMATCH, 1},
        {"a backslash, the same path elsewhere", {{"d\\x"}, {"d/x"}}, {}, false, UZ_NOMATCH, 0},
        {"a version suffix", {{"a;1"}, {"b"}}, {}, false, UZ_NOMATCH, 1},
        {"a version suffix dropped elsewhere", {{"a;1"}, {"a"}}, {}, false, UZ_NOMATCH, 0},
        {"a bracketed part", {{"a<x>"}, {"b[1]"}}, {}, false, UZ_NOMATCH, 1},
        {"a bracketed part dropped elsewhere", {{"b[1]"}, {"a", "b"}}, {}, false, UZ_NOMATCH, 0},
        {"the shell's test program", {{"bin/["}, {"lib/x"}}, {}, false, UZ_NOMATCH, 1},
        // Elsewhere "bin/[" names no file (the engine refuses it), only the
        // directory on the way.
        {"the shell's test program beside others",
         {{"bin/["}, {"bin/ls"}},
         {},
         false,
         UZ_NOMATCH,
         1},
        {"the shell's test program and a file bin", {{"bin/["}, {"bin"}}, {}, false, UZ_NOMATCH, 0},
        {"a name that only Unix keeps", {{"["}, {"b"}}, {}, false, UZ_NOMATCH, 1},
        {"a control character", {{"a\x16/b"}, {"c"}}, {}, false, UZ_NOMATCH, 1},
        {"a control character dropped",
         {{"a\x01"
           "b"},
          {"ab"}},
         {},
         false,
         UZ_NOMATCH,
         0},
        {"a quoted character kept",
         {{"a\x16\x01"
           "b"},
          {"ab"}},
         {},
         false,
         UZ_NOMATCH,
         1},
        {"a slash not quoted", {{"a\x16/b"}, {"a"}}, {}, false, UZ_NOMATCH, 0},
        {"a parent component", {{"../a"}, {"b"}}, {}, false, UZ_NOMATCH, 0},
        {"a name of more than 1000 bytes",
         {{std::string(1001, 'n')}, {"b"}},
         {},
         false,
         UZ_NOMATCH,
         0},
        {"one archive only", {{"a"}}, {}, false, UZ_NOMATCH, 0},
        {"a warning in an enumeration", {{"a"}, {"b"}}, {}, false, UZ_WARN, 1},
        {"a damaged enumeration", {{"a"}, {"b"}}, {}, false, UZ_BADZIP, 0},
    };
    EnterStaging("s0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetWorkerState();
        for (const std::string &name : qvtest::ListDir("."))
            qvtest::RemoveTree(std::string(gStagingDir.szPath) + "/" + name);
        for (const std::string &s : c.staged) {
            size_t arrow = s.find('>');
            if (arrow != std::string::npos)
                ASSERT_EQ(symlink(s.substr(arrow + 1).c_str(), s.substr(0, arrow).c_str()), 0);
            else if (s.back() == '/')
                ASSERT_EQ(mkdir(s.c_str(), 0700), 0);
            else
                ASSERT_TRUE(qvtest::WriteFile(s, "staged"));
        }
        for (size_t i = 0; i < c.archives.size(); i++) {
            RecordSetupArchiveBegin(("f0_00" + std::to_string(i + 1)).c_str());
            for (const std::string &m : c.archives[i])
                RecordingEnumCallBack(m.c_str(), 1, 0);
            RecordSetupArchiveEnd(i + 1 == c.archives.size() ? c.lastEnumResult : UZ_NOMATCH, 0, 1);
        }
        EXPECT_EQ(MainPassMayRunInWorkers(c.archiveMode), c.expected);
    }

    // Library archives are not the main pass's: their names do not count,
    // and they leave too few archives here.
    ResetWorkerState();
    const char *lib[] = {"f0_001", "f0_002", "f0_003"};
    for (int i = 0; i < 3; i++) {
        RecordSetupArchiveBegin(lib[i]);
        RecordingEnumCallBack("same", 1, 0);
        RecordSetupArchiveEnd(UZ_NOMATCH, i == 1, 1);
    }
    EXPECT_EQ(MainPassMayRunInWorkers(0), 0); // f0_001 and f0_003 share "same"
    ResetWorkerState();
    for (int i = 0; i < 2; i++) {
        RecordSetupArchiveBegin(lib[i]);
        RecordingEnumCallBack(i ? "same" : "other", 1, 0);
        RecordSetupArchiveEnd(UZ_NOMATCH, 0, 1);
    }
    RecordSetupArchiveBegin(lib[2]);
    RecordingEnumCallBack("same", 1, 0);
    RecordSetupArchiveEnd(UZ_NOMATCH, 1, 1);
    EXPECT_EQ(MainPassMayRunInWorkers(0), 1);
}

// Set by the handler, as the signal clean-up records a signal.
volatile sig_atomic_t gbSignalled;

void RecordSignal(int)
{
    gbSignalled = 1;
}

// The signal clean-up's way in: once a signal is recorded, it ends the
// workers from the hook.
void EndWorkersAndExit(void)
{
    if (!gbSignalled)
        return;
    KillWorkers();
    errno = 0;
    bool bNoChild = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    _exit(bNoChild ? 42 : 43);
}

// Holds a worker (in the child, right after the fork) so that the launcher
// is surely waiting when the timer fires; killed by KillWorkers long before
// the guard against a hang ends.
void HoldTheWorkerAWhile(void)
{
    struct pollfd none = {-1, 0, 0};
    poll(&none, 1, 5000);
}

// The main pass with a handler without SA_RESTART (as the signal clean-up
// installs it) and a timer that keeps interrupting the wait for the
// workers, which are held so that the pass cannot end before a signal.
void InterruptedMainPass(void)
{
    pthread_atfork(nullptr, nullptr, HoldTheWorkerAWhile);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = RecordSignal;
    sigaction(SIGALRM, &sa, nullptr);
    gpWorkerWaitHook = EndWorkersAndExit;
    struct itimerval every2ms = {{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &every2ms, nullptr);
    UnpackMainPassInWorkers(nullptr);
    _exit(7);
}

TEST_F(Workers, ASignalDuringTheWaitReachesTheHookAndKillWorkersLeavesNoWorker)
{
    for (int i = 1; i <= 8; i++)
        Archive("f0_00" + std::to_string(i),
                {zipw::File("big" + std::to_string(i), std::string(4u << 20, (char)('a' + i)), 8)});
    Unpack2Temp(1);
    EXPECT_EXIT(InterruptedMainPass(), testing::ExitedWithCode(42), "");
}

// Where a held worker notes that it was let go by its guard: the launcher
// did not end it first.
std::string gsGuardMark;

// Holds every worker (in the child, right after the fork) for a while: only
// the end of the run by a signal lets none of them go on.
void HoldTheWorker(void)
{
    struct pollfd none = {-1, 0, 0};
    poll(&none, 1, 5000);   // only a guard against a hang
    qvtest::WriteFile(gsGuardMark, "");
}

// In the launcher, right after it started the second worker: a signal that
// comes after the wait hook's check of this turn, just before the wait.
void SignalOnceBothWorkersRun(void)
{
    static int nForks;
    if (++nForks == 2)
        kill(getpid(), SIGTERM);
}

void MainPassSignalledBeforeTheWait(void)
{
    InstallSignalHandlers();
    pthread_atfork(nullptr, SignalOnceBothWorkersRun, HoldTheWorker);
    gpWorkerWaitHook = EndIfSignalled;   // as staging sets it
    UnpackMainPassInWorkers(nullptr);
    _exit(7);
}

// A signal that comes between the wait hook's check and the wait itself
// ends the run at once: the wait takes it, not the workers' next message.
TEST_F(Workers, ASignalJustBeforeTheWaitEndsTheRunWithoutWaitingForAWorker)
{
    setenv("QVSETUP_JOBS", "2", 1);
    Archive("f0_001", {zipw::File("one", "1")});
    Archive("f0_002", {zipw::File("two", "2")});
    Unpack2Temp(1);
    gsGuardMark = root_ + "/guard-let-a-worker-go";
    EXPECT_EXIT(MainPassSignalledBeforeTheWait(), testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(qvtest::Exists(gsGuardMark));
    EXPECT_FALSE(qvtest::Exists(staging_));
}

TEST(WorkersThatFit, LowersTheWorkersUntilTheirCopiesFitTheFreeSpace)
{
    const uint64_t MiB = 1 << 20;
    // Members of 10 MiB; the four largest copies 4, 3, 2 and 1 MiB.
    const uint64_t copies[] = {4 << 20, 3 << 20, 2 << 20, 1 << 20};
    const struct {
        uint64_t freeKiB;
        uint64_t frsize;
        int expected;
    } cases[] = {{20 * 1024, 1024, 4}, // 10 + 4 + 3 + 2 + 1
                 {20 * 1024 - 1, 1024, 3},
                 {19 * 1024, 1024, 3}, // 10 + 4 + 3 + 2
                 {17 * 1024, 1024, 2},
                 {17 * 1024 - 1, 1024, 1},
                 {20 * 1024, 512, 4}, // the unit as in the free-space check
                 {0, 0, 4}}; // no unit: nothing to check
    for (const auto &c : cases) {
        SCOPED_TRACE(c.freeKiB);
        uint64_t blocks = c.frsize ? c.freeKiB * 1024 / c.frsize : 0;
        EXPECT_EQ(WorkersThatFit(4, 10 * MiB, copies, c.frsize, 0, blocks), c.expected);
    }
}

TEST(WorkerCount, ComesFromQvsetupJobsOrTheProcessorsAndIsAtMostEight)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int fallback = online < 1 ? 1 : online > WORKERS_MAX ? WORKERS_MAX : (int)online;
    const struct {
        const char *value; // null: unset
        int expected;
    } cases[] = {{"1", 1},         {"4", 4},        {"8", 8},
                 {"99", 8},        {"0", fallback}, {"-2", fallback},
                 {"3x", fallback}, {"", fallback},  {nullptr, fallback}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("QVSETUP_JOBS", c.value, 1);
        else
            unsetenv("QVSETUP_JOBS");
        EXPECT_EQ(WorkerCount(), c.expected);
    }
    unsetenv("QVSETUP_JOBS");
}

} // namespace
