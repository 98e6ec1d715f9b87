// The two passes over setup archives and what staging writes
// (staging/unpack.cpp, staging/callbacks.cpp): which archive goes to which
// pass, the recorded library name, the totals, archive mode's copies; the
// progress callback's percentages and the free-space computation; the
// configuration files and the executable bits.
#include "staging_fixture.h"

namespace {

using zipw::Lines;

// --- the two passes -------------------------------------------------------

TEST_F(Passes, LibraryArchivesGoToTheLibraryPassAndOnlyThere)
{
    Archive("f0_001", {zipw::File("libkiv.so.3.0.1", "kiv")});
    Archive("f0_002", {zipw::File("libkiv.so.3.0.2", "kiv2"), zipw::File("other.txt", "o")});
    Archive("f0_003", {zipw::File("libstlport_sunpro.so.1", "stl1")});
    Archive("f0_004", {zipw::File("libstlport_sunpro.so", "stl")});
    Archive("f_0001", {zipw::File("product.txt", "p")});
    Archive("g0_001", {zipw::File("ignored.txt", "i")});

    Unpack2Temp(1);
    EXPECT_TRUE(Staged("libkiv.so.3.0.1"));
    EXPECT_TRUE(Staged("libstlport_sunpro.so"));
    EXPECT_FALSE(Staged("libkiv.so.3.0.2"));
    EXPECT_FALSE(Staged("other.txt"));
    EXPECT_FALSE(Staged("libstlport_sunpro.so.1"));
    // Every setup archive was enumerated: 3 + (4 + 1) + 4 + 3 bytes.
    EXPECT_EQ(nMinTempSize, 15u);
    EXPECT_EQ(gnTotalSize, 15);
    EXPECT_EQ(strncmp(gszKivLibName, "libkiv.so.3.0.", 14), 0) << gszKivLibName;

    // The main pass does not unpack the library archives again.
    ASSERT_EQ(unlink((staging_ + "/libkiv.so.3.0.1").c_str()), 0);
    Unpack2Temp(0);
    EXPECT_FALSE(Staged("libkiv.so.3.0.1"));
    EXPECT_TRUE(Staged("libkiv.so.3.0.2"));
    EXPECT_TRUE(Staged("other.txt"));
    EXPECT_TRUE(Staged("libstlport_sunpro.so.1"));
    EXPECT_FALSE(Staged("product.txt"));
    EXPECT_FALSE(Staged("ignored.txt"));
    EXPECT_EQ(nMinTempSize, 30u);
    // The loose setup archives stay where they are.
    EXPECT_TRUE(qvtest::Exists(root_ + "/f0_001"));
}

TEST_F(Passes, EnumerationRecordsTheLibraryName)
{
    const struct {
        const char *name;
        bool kiv;
        bool stl;
    } cases[] = {{"libkiv.so", true, false},
                 {"libkiv.so.3", true, false},
                 {"libkiv.s", false, false},
                 {"libstlport_sunpro.so", false, true},
                 {"libstlport_sunpro.so.1", false, false},
                 {"lib/libkiv.so", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResetStagingState();
        __EnumFilesCallBack(c.name, 10, 0);
        EXPECT_EQ(bIsKivLib != 0, c.kiv);
        EXPECT_EQ(bUnpackLib != 0, c.stl);
        EXPECT_STREQ(gszKivLibName, c.kiv ? c.name : "");
    }
    // A null name (the copier's counting mode) only adds its size.
    __EnumFilesCallBack(nullptr, 5, 0);
    EXPECT_EQ(nMinTempSize, 15u);
    EXPECT_EQ(bIsKivLib, 0);
}

TEST_F(Passes, TotalsDoNotWrap)
{
    // Sizes of 4 GiB and more are summed whole (no clamp at INT32_MAX);
    // crafted sizes near 2^64 stay at the largest value.
    for (int i = 0; i < 3; i++)
        __EnumFilesCallBack("big", 0xFFFFFFFFu, 0);
    __EnumFilesCallBack("huge", (uint64_t)5 << 30, 0);
    const uint64_t sum = 3 * (uint64_t)0xFFFFFFFFu + ((uint64_t)5 << 30);
    EXPECT_EQ(nMinTempSize, sum);
    EXPECT_EQ(gnTotalSize, sum);
    __EnumFilesCallBack("crafted", UINT64_MAX - 10, 0);
    EXPECT_EQ(nMinTempSize, UINT64_MAX);
    EXPECT_EQ(gnTotalSize, UINT64_MAX);
}

// --- progress and free space ----------------------------------------------

TEST_F(Staging, ProgressAddsTheLastReportWhenANewMemberBegins)
{
    gnTotalSize = 1000;
    // Text mode records twentieths: 10 % -> 2, 30 % -> 6, 35 % -> 7.
    const struct {
        int bytes;
        int32_t completed;
        int twentieths;
    } steps[] = {{100, 0, 2}, {300, 0, 6}, {50, 300, 7}};
    testing::internal::CaptureStdout();
    for (const auto &s : steps) {
        __UnzipCallback(s.bytes);
        EXPECT_EQ(gnTotalBytesWritten, s.completed);
        EXPECT_EQ(gnLastBytesWritten, s.bytes);
        EXPECT_EQ(gnLastPercent, s.twentieths);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ProgressPercent(350, 1000), 35);

    // Past 2 GiB and 4 GiB: a total of 10 GiB, members of 3 GiB, reports
    // of 64 bits (the percentage no longer stops at INT32_MAX bytes).
    ResetStagingState();
    ResetProgressState();
    gnTotalSize = (uint64_t)10 << 30;
    const uint64_t GiB = (uint64_t)1 << 30;
    const struct {
        uint64_t bytes;
        uint64_t completed;
        int twentieths;
    } big[] = {{3 * GiB, 0, 6},    {GiB, 3 * GiB, 8},      {3 * GiB, 3 * GiB, 12},
               {GiB, 6 * GiB, 14}, {3 * GiB, 6 * GiB, 18}, {GiB, 9 * GiB, 20}};
    testing::internal::CaptureStdout();
    for (const auto &s : big) {
        SCOPED_TRACE(s.completed + s.bytes);
        __UnzipCallback(s.bytes);
        EXPECT_EQ(gnTotalBytesWritten, s.completed);
        EXPECT_EQ(gnLastBytesWritten, s.bytes);
        EXPECT_EQ(gnLastPercent, s.twentieths);
    }
    testing::internal::GetCapturedStdout();

    // No total: nothing happens.
    ResetStagingState();
    __UnzipCallback(100);
    EXPECT_EQ(gnLastBytesWritten, 0);
}

TEST(ProgressPercentage, DividesByNothingThatCanBeZero)
{
    const struct {
        uint64_t done;
        uint64_t total;
        int percent;
    } cases[] = {
        {100, 1000, 10},
        {350, 1000, 35},
        {25, 50, 50},
        {1, 1, 100},
        {0, 99, 0},
        {98, 99, 98},
        {5, 0, 0},
        {2000, 1000, 100},
        {(uint64_t)INT32_MAX * 2, INT32_MAX, 100},
                 // Totals past 2 GiB and 4 GiB go on counting.
        {(uint64_t)3 << 30, (uint64_t)4 << 30, 75},
        {(uint64_t)9 << 30, (uint64_t)10 << 30, 90},
        {UINT64_MAX - 1, 50, 100},
        {UINT64_MAX / 2, UINT64_MAX, 50}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        EXPECT_EQ(ProgressPercent(c.done, c.total), c.percent);
    }
}

TEST(FreeSpace, ComputesAvailableKiBFromTheUnit)
{
    const struct {
        const char *name;
        uint64_t needKiB, frsize, bsize, bavail;
        int ok;
    } cases[] = {
        {"512 fragments: 2000 give 1000 KiB", 1000, 512, 4096, 2000, 1},
        {"512 fragments: one KiB more fails", 1001, 512, 4096, 2000, 0},
        {"8192 blocks: 10 give 80 KiB", 80, 0, 8192, 10, 1},
        {"8192 blocks: one KiB more fails", 81, 0, 8192, 10, 0},
        {"1024 unit", 7, 1024, 0, 7, 1},
        {"1024 unit short", 8, 1024, 0, 7, 0},
        {"more than 4 TiB free", 1000, 4096, 4096, (uint64_t)1 << 31, 1},
        {"need beyond 32 bits", (uint64_t)1 << 33, 4096, 4096, (uint64_t)1 << 30, 0},
        {"unit 0 skips the check", 1u << 30, 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpaceSuffices(c.needKiB, c.frsize, c.bsize, c.bavail), c.ok);
    }
}

TEST_F(Staging, FreeSpaceCheckShiftsToKiBAndAsksTheFileSystem)
{
    nMinTempSize = 2048 + 1023;
    EXPECT_EQ(CheckFreeSpace(staging_.c_str()), 1);
    EXPECT_EQ(nMinTempSize, 2u);
    nMinTempSize = (uint64_t)1 << 62;
    EXPECT_EQ(CheckFreeSpace(staging_.c_str()), 0);
    nMinTempSize = (uint64_t)1 << 62;
    EXPECT_EQ(CheckFreeSpace((root_ + "/missing").c_str()), 1);   // query failed
}

TEST_F(Staging, FreeSpaceSumTakesSizesBeyondFourGiBWhole)
{
    // Members of 5 GiB, the allowance of 8000 KiB and the copy of the
    // largest setup archive, one of 4 GiB + 8 KiB in the directory (the old
    // 32-bit sum took it as 8 KiB): more than a file system of 9 GiB holds.
    const uint64_t GiB = (uint64_t)1 << 30;
    ArchFile small = {0, 100, "f0_001"}, product = {100, 6 * GiB, "f_0001"},
             setup = {100 + 6 * GiB, 4 * GiB + 8192, "f0_002"};
    std::unique_ptr<ArchDirectory> dir(new ArchDirectory());
    ArchDirectory_Init(dir.get());
    dir->nCount = 3;
    dir->aEntries[0] = &small;
    dir->aEntries[1] = &product;
    dir->aEntries[2] = &setup;
    __EnumFilesCallBack("big.dat", 5 * GiB, 0);
    AddSpaceAllowance(dir.get());
    EXPECT_EQ(nMinTempSize, 5 * GiB + 8192000 + 4 * GiB + 8192);
    nMinTempSize >>= 10;
    const uint64_t freeBlocks = 9 * GiB / 4096;
    EXPECT_EQ(SpaceSuffices(nMinTempSize, 4096, 4096, freeBlocks), 0);
    EXPECT_EQ(SpaceSuffices(nMinTempSize, 4096, 4096, 2 * freeBlocks), 1);
    // Loose-file mode: the smaller allowance only.
    nMinTempSize = 5 * GiB;
    AddSpaceAllowance(nullptr);
    EXPECT_EQ(nMinTempSize, 5 * GiB + 512000);
}

// --- configuration files ----------------------------------------------------

TEST_F(Staging, ConfigurationFilesHaveTheirLines)
{
    strcpy(gszProgramPath, "/opt/q/setup");
    strcpy(gszProgramDir, "/opt/q");
    nSetupSize = 98872;
    ASSERT_EQ(WriteSetupIni(1), 1);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/setup.ini"),
              "[source]\npath=/opt/q/setup\nbig=1\noffset=98872\n");
    // The offset is written whole, in 64 bits.
    nSetupSize = ((uint64_t)5 << 30) + 1;
    ASSERT_EQ(WriteSetupIni(1), 1);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/setup.ini"),
              "[source]\npath=/opt/q/setup\nbig=1\noffset=5368709121\n");
    ASSERT_EQ(WriteSetupIni(0), 1);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/setup.ini"), "[source]\npath=/opt/q\n");
    ASSERT_EQ(WriteZimrc(0), 1);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/zimrc"),
              "[bootstrap]\nZIM_TYPES = applicat.rdb\nZIM_SERVICES = setup_services.rdb");
    ASSERT_EQ(WriteZimrc(1), 1);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/zimrc"),
              "[bootstrap]\nZIM_TYPES = applicat.rdb\nZIM_SERVICES = applicat.rdb");
}

TEST_F(Staging, ConfigurationFilesTakeTheirModeFromTheMask)
{
    // Created like any new file: 0666 less the file-creation mask.
    strcpy(gszProgramDir, "/opt/q");
    for (mode_t mask : {(mode_t)0, (mode_t)022, (mode_t)077}) {
        SCOPED_TRACE(mask);
        mode_t old = umask(mask);
        int ini = WriteSetupIni(0);
        int zim = WriteZimrc(0);
        umask(old);
        ASSERT_EQ(ini, 1);
        ASSERT_EQ(zim, 1);
        for (const char *name : {"setup.ini", "zimrc"}) {
            struct stat st;
            ASSERT_EQ(stat((staging_ + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << name;
        }
    }
}

TEST_F(Staging, SetupFilesBecomeOwnerExecutableAndSetupIsLast)
{
    for (const char *name : {"setup.bin", "qlrev", "setup"})
        ASSERT_TRUE(qvtest::WriteFile(staging_ + "/" + name, "x"));
    MakeSetupExecutable();
    for (const char *name : {"setup.bin", "qlrev", "setup"}) {
        struct stat st;
        ASSERT_EQ(stat((staging_ + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
    }
    EXPECT_EQ(std::string(gszSetupPath), staging_ + "/setup");
    EXPECT_FALSE(qvtest::Exists(staging_ + "/qlpatchlevel.sh"));
}

TEST_F(Staging, PlantedLinksAreReplacedNotWrittenThrough)
{
    // Entries a setup archive may leave: links to files outside the
    // staging directory (one of them dangling) under the names the
    // launcher writes and makes executable.
    std::string outside = root_ + "/outside";
    ASSERT_TRUE(qvtest::WriteFile(outside, "keep"));
    ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
    ASSERT_EQ(symlink(outside.c_str(), (staging_ + "/setup.ini").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/created").c_str(), (staging_ + "/zimrc").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (staging_ + "/qlrev").c_str()), 0);
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/setup", "x"));
    strcpy(gszProgramDir, "/opt/q");

    ASSERT_EQ(WriteSetupIni(0), 1);
    ASSERT_EQ(WriteZimrc(0), 1);
    MakeSetupExecutable();

    EXPECT_EQ(qvtest::ReadFile(outside), "keep");
    EXPECT_FALSE(qvtest::Exists(root_ + "/created"));
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const char *name : {"setup.ini", "zimrc"}) {
        ASSERT_EQ(lstat((staging_ + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/setup.ini"), "[source]\npath=/opt/q\n");
    EXPECT_EQ(LinkTarget("qlrev"), outside);   // left as it is
    ASSERT_EQ(stat((staging_ + "/setup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // An entry that cannot be removed (a directory) fails the file.
    ASSERT_EQ(unlink((staging_ + "/setup.ini").c_str()), 0);
    ASSERT_EQ(mkdir((staging_ + "/setup.ini").c_str(), 0700), 0);
    EXPECT_EQ(WriteSetupIni(0), 0);
}

// --- archive mode ---------------------------------------------------------

TEST_F(Passes, ArchiveModeCopiesWhatEachPassReadsAndLeavesNoCopy)
{
    // Large enough that the library pass copies only their ends for the
    // enumeration; the library archive is then copied whole to be
    // extracted, the others in the main pass.
    const std::string lib = Lines(300000, 1), big = Lines(250000, 2), small = "small";
    zipw::Archive a1, a2, a3;
    a1.entries = {zipw::File("libkiv.so.3.0.1", lib)};
    a2.entries = {zipw::File("big.txt", big), zipw::File("setup", "#!/bin/sh\n", 8, 0755)};
    a3.entries = {zipw::File("small.txt", small)};
    LauncherFile archive;
    ASSERT_TRUE(archive.Open(root_ + "/launcher", {{"setup", "launcher"},
                                                   {"f0_001", zipw::Build(a1)},
                                                   {"f_0001", "product"},
                                                   {"f0_002", zipw::Build(a2)},
                                                   {"f0_003", zipw::Build(a3)}}));

    UnpackBIG2Temp(archive.get(), PASS_LIBRARY);
    EXPECT_EQ(qvtest::ListDir("."), std::vector<std::string>{"libkiv.so.3.0.1"});
    EXPECT_EQ(qvtest::ReadFile("libkiv.so.3.0.1"), lib);
    uint64_t sizes = lib.size() + big.size() + 10 + small.size();
    EXPECT_EQ(nMinTempSize, sizes);
    EXPECT_STREQ(gszKivLibName, "libkiv.so.3.0.1");

    // An entry named like the library archive is replaced by its copy and
    // deleted with it, as when every archive was copied in both passes.
    ASSERT_TRUE(qvtest::WriteFile("f0_001", "a member of that name"));
    UnpackBIG2Temp(archive.get(), PASS_MAIN);
    std::vector<std::string> staged = {"big.txt", "libkiv.so.3.0.1", "setup", "small.txt"};
    EXPECT_EQ(qvtest::ListDir("."), staged);
    EXPECT_EQ(qvtest::ReadFile("big.txt"), big);
    EXPECT_EQ(qvtest::ReadFile("small.txt"), small);
    EXPECT_EQ(gnEnumerationsReplayed, 3u);
    EXPECT_EQ(nMinTempSize, 2 * sizes);
    EXPECT_EQ(gnTotalSize, (int32_t)(2 * sizes));
}

} // namespace
