// The file copier of patch mode and its path helpers (patch/copy.cpp):
// chunks and progress, times and mode, no overwrite, counting, regular files
// only, no more than the counted size, a destination that climbs out, a
// short write; HasParentComponent and CheckForSlash. The copier reports to
// staging's accounting, so the staging fixture serves here too.
#include "../staging/staging_fixture.h"

namespace {

// --- the copier -------------------------------------------------------------

class Copier : public Staging {
protected:
    void SetUp() override
    {
        Staging::SetUp();
        src_ = root_ + "/src";
        ASSERT_EQ(mkdir(src_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((src_ + "/resource").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        alarm(0);   // a test's guard against a wait ends with it
        Staging::TearDown();
    }
    std::string src_;
};

TEST_F(Copier, CopiesInChunksWithAProgressCallAfterEach)
{
    std::string data(2621440, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    ASSERT_TRUE(qvtest::WriteFile(src_ + "/big.bin", data));
    gnTotalSize = (int32_t)data.size();
    testing::internal::CaptureStdout();
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "big.bin", 0, nullptr), 1);
    testing::internal::GetCapturedStdout();
    // Chunks of 1048576, 1048576 and 524288: two completed, the last reported.
    EXPECT_EQ(gnTotalBytesWritten, 2 * 1048576);
    EXPECT_EQ(gnLastBytesWritten, 524288);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/big.bin"), data);
}

TEST_F(Copier, KeepsTimesSetsMode0700AndDropsTheFirstDirectoryLevel)
{
    ASSERT_TRUE(qvtest::WriteFile(src_ + "/resource/set.res", ""));
    struct utimbuf times = {1000000000, 1200000000};
    ASSERT_EQ(utime((src_ + "/resource/set.res").c_str(), &times), 0);
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "resource/set.res", 0, nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat((staging_ + "/set.res").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_atime, 1000000000);
}

TEST_F(Copier, NeverOverwritesAndCountsWithoutCopying)
{
    ASSERT_TRUE(qvtest::WriteFile(src_ + "/libfoo.so", "installation's copy"));
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/libfoo.so", "patch set's"));
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "libfoo.so", 0, nullptr), 1);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/libfoo.so"), "patch set's");
    EXPECT_EQ(nMinTempSize, 0u);

    // Not even through a link planted in the destination.
    ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (staging_ + "/link.so").c_str()), 0);
    ASSERT_TRUE(qvtest::WriteFile(src_ + "/link.so", "x"));
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "link.so", 0, nullptr), 1);
    EXPECT_FALSE(qvtest::Exists(root_ + "/elsewhere"));

    ASSERT_TRUE(qvtest::WriteFile(src_ + "/counted", std::string(1234, 'c')));
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "counted", 1, nullptr), 1);
    EXPECT_EQ(nMinTempSize, 1234u);
    EXPECT_EQ(gnTotalSize, 1234);
    EXPECT_FALSE(qvtest::Exists(staging_ + "/counted"));

    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "missing", 1, nullptr), 0);
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "missing", 0, nullptr), 0);
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "resource", 0, nullptr), 0); // a directory
    EXPECT_EQ(CopyFile(src_.c_str(), (root_ + "/nodir").c_str(), "counted", 0, nullptr), 0);
    EXPECT_EQ(nMinTempSize, 1234u);
}

TEST_F(Copier, CopiesRegularFilesOnlyAndNeverWaits)
{
    // A wait (a FIFO without a writer) or an endless source (/dev/zero)
    // would never end the copy: the alarm ends the test instead.
    alarm(20);
    ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (src_ + "/zero.so").c_str()), 0);
    ASSERT_EQ(symlink("fifo", (src_ + "/fifo.so").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sockPath = src_ + "/sock";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, (struct sockaddr *)&addr, sizeof addr), 0);
    for (const char *name : {"fifo", "zero.so", "fifo.so", "resource", "sock"}) {
        for (int bCountOnly : {1, 0}) {
            SCOPED_TRACE(std::string(name) + (bCountOnly ? ", counting" : ", copying"));
            int64_t counted = 1000;
            testing::internal::CaptureStderr();
            EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), name, bCountOnly, &counted), 0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "\nnot a regular file: '" + src_ + "/" + name + "'");
            EXPECT_EQ(counted, 1000);
            EXPECT_EQ(nMinTempSize, 0u);
            EXPECT_TRUE(qvtest::ListDir(staging_).empty());
        }
    }
    close(sock);

    // A link to a regular file is followed, as installations use them.
    ASSERT_TRUE(qvtest::WriteFile(src_ + "/libfoo.so.1", "library"));
    ASSERT_EQ(symlink("libfoo.so.1", (src_ + "/libfoo.so").c_str()), 0);
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "libfoo.so", 0, nullptr), 1);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/libfoo.so"), "library");
}

TEST_F(Copier, CopiesNoMoreThanTheCountedSize)
{
    std::string path = src_ + "/lib.so";
    ASSERT_TRUE(qvtest::WriteFile(path, std::string(1000, 'l')));
    int64_t counted = 0;
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "lib.so", 1, &counted), 1);
    EXPECT_EQ(counted, 1000);

    const struct {
        int64_t counted;
        int expected;
    } cases[] = {{999, 0}, {0, 0}, {1000, 1}, {5000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.counted);
        unlink((staging_ + "/lib.so").c_str());
        counted = c.counted;
        testing::internal::CaptureStderr();
        EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "lib.so", 0, &counted), c.expected);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.expected) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(qvtest::ReadFile(staging_ + "/lib.so"), std::string(1000, 'l'));
        } else {
            EXPECT_EQ(err, "\nfile changed since its size was counted: '" + path + "'");
            EXPECT_FALSE(qvtest::Exists(staging_ + "/lib.so"));
        }
    }

    // A file whose reads give more than its size says (the kernel's status
    // files have the size 0) is held to that size as well.
    ASSERT_EQ(symlink("/proc/self/status", (src_ + "/status").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "status", 0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nfile changed while it was copied: '" + src_ + "/status'");
    EXPECT_FALSE(qvtest::Exists(staging_ + "/status"));
}

TEST_F(Copier, CountsAFileOf4GiBOrMoreWhole)
{
    // A sparse file: nothing of it is written.
    const int64_t size = ((int64_t)5 << 30) + 7;
    ASSERT_TRUE(qvtest::WriteFile(src_ + "/huge.bin", ""));
    ASSERT_EQ(truncate((src_ + "/huge.bin").c_str(), (off_t)size), 0);
    int64_t counted = 0;
    EXPECT_EQ(CopyFile(src_.c_str(), staging_.c_str(), "huge.bin", 1, &counted), 1);
    EXPECT_EQ(counted, size);
    EXPECT_EQ(nMinTempSize, (uint64_t)size);
    EXPECT_EQ(gnTotalSize, (uint64_t)size);
}

TEST_F(Copier, RefusesADestinationThatClimbsOutOfTheTarget)
{
    // "x/../../out" from src_ is root_/out; its destination below
    // staging_/a/b would be staging_/out, outside the target directory.
    std::string target = staging_ + "/a/b";
    ASSERT_EQ(mkdir((staging_ + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src_ + "/x").c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::WriteFile(root_ + "/out", "outside"));
    for (int bCountOnly : {1, 0}) {
        SCOPED_TRACE(bCountOnly);
        EXPECT_EQ(CopyFile(src_.c_str(), target.c_str(), "x/../../out", bCountOnly, nullptr), 0);
    }
    EXPECT_FALSE(qvtest::Exists(staging_ + "/out"));
    EXPECT_EQ(nMinTempSize, 0u);
}

TEST(HasParentComponent, FindsDotDotBetweenSeparatorsOnly)
{
    const struct {
        const char *path;
        int expected;
    } cases[] = {
        {"..", 1},  {"../a", 1}, {"a/..", 1},      {"a/../b", 1}, {"a\\..\\b", 1},
        {"/..", 1}, {"a..b", 0}, {"..a/b", 0},     {"a/b..", 0},  {"./a", 0},
        {"...", 0}, {"", 0},     {"lib..x.so", 0}, {"a//b", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(HasParentComponent(c.path), c.expected);
    }
}

TEST_F(Copier, AShortWriteFailsAndLeavesNoCutCopy)
{
    ASSERT_TRUE(qvtest::WriteFile(src_ + "/big.bin", std::string(300000, 'b')));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Files may not grow past 100000 bytes in this child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        int r = CopyFile(src_.c_str(), staging_.c_str(), "big.bin", 0, nullptr);
        _exit(r == 0 && !qvtest::Exists(staging_ + "/big.bin") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CheckForSlash, GivesThePositionAfterTheFirstSeparator)
{
    EXPECT_EQ(CheckForSlash("resource/a.res"), 9);
    EXPECT_EQ(CheckForSlash("a\\b"), 2);
    EXPECT_EQ(CheckForSlash("setup"), 0);
    EXPECT_EQ(CheckForSlash("/x"), 1);
    EXPECT_EQ(CheckForSlash(""), 0);
}

} // namespace
