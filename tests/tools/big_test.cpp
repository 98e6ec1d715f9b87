// Payloads beyond the classic ZIP and launcher-file limits, end to end: a
// member of 4.5 GiB (a sparse file: a hole and a few bytes of data, so it
// takes little disk) and a tree of 100,000 entries, each packed by qvpack,
// verified, tested by qvunzip, Python's zipfile and 7-Zip, and staged by the
// launcher around a setup script that reports what it finds.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/proc.h"
#include "support/tempdir.h"
#include "tree_kit.h"

namespace {

using testing::HasSubstr;

// The setup script: reports what the staging directory (where it lies; it
// starts in the launcher's directory) holds into $RESULT.
const char kReportingSetup[] =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\" || exit 9\n"
    "{ stat -c '%s' big.bin 2>/dev/null; tail -c 9 big.bin 2>/dev/null; echo;\n"
    "  find tree -type f 2>/dev/null | wc -l; } > \"$RESULT\"\n"
    "exit 3\n";

const char kPythonCheck[] =
    "import sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "print('bad' if z.testzip() else 'ok', len(z.infolist()),\n"
    "      max(i.file_size for i in z.infolist()))\n";

const uint64_t kBigSize = 4608ull << 20;   // 4.5 GiB

class RoundTripBig : public testing::Test {
protected:
    void SetUp() override
    {
        std::string dir = qvtest::MakeTempDir("qvbig");
        ASSERT_FALSE(dir.empty());
        tmp_ = dir;
        setup_ = tmp_ + "/setup-dir";
        work_ = tmp_ + "/work";
        stage_ = tmp_ + "/tmp";
        for (const std::string &d : {setup_, work_, stage_})
            ASSERT_TRUE(qvtest::MakeDirs(d)) << d;
        std::string script = setup_ + "/setup";
        ASSERT_TRUE(qvtest::WriteFile(script, kReportingSetup));
        ASSERT_EQ(0, chmod(script.c_str(), 0755));
        launcher_ = work_ + "/big-setup";
    }
    void TearDown() override { qvtest::RemoveTree(tmp_); }

    // Packs setup_ into launcher_, verifies it and takes its members out
    // with the launcher's -extract into ex_.
    void PackVerifyExtract()
    {
        qvtest::ProcResult c = treekit::Qvpack({"create", "-o", launcher_, "--launcher",
                                                treekit::Bin("setup"), "--setup-dir", setup_});
        ASSERT_EQ(0, c.status) << c.err;
        qvtest::ProcResult v = treekit::Qvpack({"verify", launcher_});
        ASSERT_EQ(0, v.status) << v.out << v.err;
        ex_ = tmp_ + "/ex";
        ASSERT_TRUE(qvtest::MakeDirs(ex_));
        qvtest::ProcResult x =
            treekit::RunLauncher({launcher_, "-r:x", "-extract", ex_}, stage_, tmp_ + "/report");
        ASSERT_EQ(0, x.status) << x.err;
    }

    // The setup archive tested by qvunzip, Python's zipfile and 7-Zip;
    // Python's line ("ok COUNT LARGEST") is returned.
    std::string TestEverywhere()
    {
        std::string zip = ex_ + "/f0_001";
        qvtest::ProcResult q = qvtest::Run({treekit::Bin("qvunzip"), "-tqq", zip});
        EXPECT_EQ(0, q.status) << q.out << q.err;
        qvtest::ProcOptions py;
        py.argv = {"python3", "-c", kPythonCheck, zip};
        py.searchPath = true;
        qvtest::ProcResult p = qvtest::RunProcess(py);
        EXPECT_EQ(0, p.status) << p.err;
        qvtest::ProcOptions sz;
        sz.argv = {"7z", "t", "-bd", zip};
        sz.searchPath = true;
        qvtest::ProcResult s = qvtest::RunProcess(sz);
        EXPECT_EQ(0, s.status) << s.out << s.err;
        return p.out;
    }

    // Runs the launcher file; returns what the setup script reported.
    std::string Stage()
    {
        std::string result = tmp_ + "/result";
        qvtest::ProcResult r = treekit::RunLauncher({launcher_, "-r:x"}, stage_, tmp_ + "/report",
                                                    {{"RESULT", result}});
        EXPECT_EQ(3, r.status) << r.err;
        EXPECT_TRUE(qvtest::ListDir(stage_).empty()) << "the staging directory is left";
        return qvtest::ReadFile(result);
    }

    std::string tmp_, setup_, work_, stage_, launcher_, ex_;
};

TEST_F(RoundTripBig, AMemberOfFourAndAHalfGiB)
{
    // A hole, then data at its end: the CRC and the copy must reach it.
    std::string big = setup_ + "/big.bin";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(9, pwrite(fd, "last-byte", 9, (off_t)(kBigSize - 9)));
    ASSERT_EQ(0, close(fd));

    ASSERT_NO_FATAL_FAILURE(PackVerifyExtract());
    EXPECT_EQ(TestEverywhere(), "ok 2 " + std::to_string(kBigSize) + "\n");
    EXPECT_EQ(Stage(), std::to_string(kBigSize) + "\nlast-byte\n0\n");
}

TEST_F(RoundTripBig, ATreeOfAHundredThousandEntries)
{
    // 100 directories of 1,000 files, with the script and the directories
    // themselves 100,102 entries: beyond the 65,535 of the classic end record.
    for (int d = 0; d < 100; d++) {
        std::string sub = setup_ + "/tree/d" + std::to_string(d);
        ASSERT_TRUE(qvtest::MakeDirs(sub));
        for (int f = 0; f < 1000; f++)
            ASSERT_TRUE(qvtest::WriteFile(sub + "/f" + std::to_string(f), std::to_string(f)));
    }
    ASSERT_NO_FATAL_FAILURE(PackVerifyExtract());
    EXPECT_THAT(TestEverywhere(), testing::StartsWith("ok 100102 "));
    EXPECT_EQ(Stage(), "\n100000\n");
}

}  // namespace
