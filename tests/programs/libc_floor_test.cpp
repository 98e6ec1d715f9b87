// The replacements that hold the launcher program and qvunzip to the C
// library floor answer as the C library's own functions do: the same
// status for a file, a link and a descriptor, the same failure and errno
// for a missing path, bytes copied between files, and the loader's
// functions. The shipped programs reach them through the linker's --wrap;
// here they are called by their own names.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/libc_floor.h"
#include "support/tempdir.h"

namespace {

bool SameStatus(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_size == b.st_size && a.st_nlink == b.st_nlink &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

class LibcFloor : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = qvtest::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        file_ = dir_ + "/file";
        link_ = dir_ + "/link";
        ASSERT_TRUE(qvtest::WriteFile(file_, "twelve bytes"));
        ASSERT_EQ(symlink("file", link_.c_str()), 0);
    }
    void TearDown() override { qvtest::RemoveTree(dir_); }

    std::string dir_, file_, link_;
};

TEST_F(LibcFloor, StatusCallsAnswerAsTheCLibraryDoes)
{
    struct stat mine, theirs;
    ASSERT_EQ(QvFloorStat(link_.c_str(), &mine), 0);
    ASSERT_EQ(stat(link_.c_str(), &theirs), 0);
    EXPECT_TRUE(SameStatus(mine, theirs));
    EXPECT_TRUE(S_ISREG(mine.st_mode));
    EXPECT_EQ(mine.st_size, 12);

    ASSERT_EQ(QvFloorLstat(link_.c_str(), &mine), 0);
    ASSERT_EQ(lstat(link_.c_str(), &theirs), 0);
    EXPECT_TRUE(SameStatus(mine, theirs));
    EXPECT_TRUE(S_ISLNK(mine.st_mode));

    int dirFd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    ASSERT_EQ(QvFloorFstatat(dirFd, "link", &mine, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(mine.st_mode));
    ASSERT_EQ(QvFloorFstatat(dirFd, "link", &mine, 0), 0);
    ASSERT_EQ(fstatat(dirFd, "link", &theirs, 0), 0);
    EXPECT_TRUE(SameStatus(mine, theirs));
    ASSERT_EQ(QvFloorFstat(dirFd, &mine), 0);
    ASSERT_EQ(fstat(dirFd, &theirs), 0);
    EXPECT_TRUE(SameStatus(mine, theirs));
    close(dirFd);

    const struct {
        const char *what;
        int result;
    } missing[] = {
        {"stat", QvFloorStat((dir_ + "/none").c_str(), &mine)},
        {"lstat", QvFloorLstat((dir_ + "/none").c_str(), &mine)},
        {"fstatat", QvFloorFstatat(AT_FDCWD, (dir_ + "/none").c_str(), &mine, 0)},
    };
    for (const auto &m : missing) {
        SCOPED_TRACE(m.what);
        EXPECT_EQ(m.result, -1);
    }
    errno = 0;
    EXPECT_EQ(QvFloorStat((dir_ + "/none").c_str(), &mine), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(QvFloorFstat(-1, &mine), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(LibcFloor, CopyFileRangeCopiesFromThePosition)
{
    int in = open(file_.c_str(), O_RDONLY);
    std::string outPath = dir_ + "/out";
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    off_t from = 7;
    ssize_t n = QvFloorCopyFileRange(in, &from, out, NULL, 100, 0);
    if (n < 0 && errno == ENOSYS) {
        close(in);
        close(out);
        GTEST_SKIP() << "this kernel has no copy_file_range (the archive reader copies "
                        "through a buffer then)";
    }
    EXPECT_EQ(n, 5);
    EXPECT_EQ(from, 12);
    close(in);
    close(out);
    EXPECT_EQ(qvtest::ReadFile(outPath), "bytes");
}

// What the launcher's static libsodium asks for: random bytes from the
// kernel, and a clearing that stays within the object's size.
TEST(LibcFloorSodium, GetrandomFillsAndExplicitBzeroClears)
{
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(QvFloorGetrandom(a, sizeof a, 0), (ssize_t)sizeof a);
    ASSERT_EQ(QvFloorGetrandom(b, sizeof b, 0), (ssize_t)sizeof b);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(QvFloorGetrandom(a, sizeof a, 0x7fff0000u), -1); // an unknown flag
    EXPECT_EQ(errno, EINVAL);
    memset(a, 0xff, sizeof a);
    QvFloorExplicitBzeroChk(a, 16, sizeof a);
    EXPECT_EQ(a[15], 0);
    EXPECT_EQ(a[16], 0xff);
    EXPECT_DEATH(QvFloorExplicitBzeroChk(a, sizeof a + 1, sizeof a), "");
}

TEST(LibcFloorLoader, OpensLooksUpAndClosesALibrary)
{
    void *lib = QvFloorDlopen("libc.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << QvFloorDlerror();
    void *fn = QvFloorDlsym(lib, "strlen");
    EXPECT_EQ(fn, dlsym(lib, "strlen"));
    EXPECT_EQ(QvFloorDlsym(lib, "no_such_function_here"), nullptr);
    const char *why = QvFloorDlerror();
    ASSERT_NE(why, nullptr);
    EXPECT_NE(strstr(why, "no_such_function_here"), nullptr) << why;
    EXPECT_EQ(QvFloorDlclose(lib), 0);
    EXPECT_EQ(QvFloorDlopen("libnothing-at-all.so.9", RTLD_NOW), nullptr);
    EXPECT_NE(QvFloorDlerror(), nullptr);
}

}  // namespace
