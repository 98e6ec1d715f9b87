// The shared fixture of the engine's and qvunzip's tests (see
// engine_fixture.h).
#include "support/engine_fixture.h"

#include <limits.h>
#include <string.h>

namespace enginetest {

// Resets the engine, runs its entry points on archives in a private directory, and catches what
// they return, print and report. SetUp builds the directories and enters the extraction folder,
// Put stores archives beside it, a run method calls the engine, and Contents and Exists look at
// what was written. The engine takes plain function pointers, so the callbacks record into these
// globals, which SetUp clears and a run method clears again just before the call that fills its
// own.
std::vector<int> g_progress;
std::vector<uint64_t> g_progress64;
std::vector<std::pair<std::string, uint64_t>> g_members;

void RecordProgress(int bytes)
{
    g_progress.push_back(bytes);
}

void RecordProgress64(uint64_t bytes)
{
    g_progress64.push_back(bytes);
}

int RecordMember(const char *name, uint64_t size, int32_t extra)
{
    (void)extra;
    g_members.emplace_back(name, size);
    return 0;
}

void EngineFixture::SetUp()
{
    QV_Init_extract();
    QV_Init_file_io();
    QV_Init_unzip();
    pEnumFilesCallBack = nullptr;
    pEnumFilesCallBack64 = nullptr;
    pEnumFilesExtraData = 0;
    g_progress.clear();
    g_progress64.clear();
    g_members.clear();

    root_ = qvtest::MakeTempDir("qvunzip-test");
    ASSERT_FALSE(root_.empty());
    zips_ = root_ + "/zips";
    out_ = root_ + "/out";
    ASSERT_EQ(mkdir(zips_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    char cwd[PATH_MAX + 1];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    oldcwd_ = cwd;
    ASSERT_EQ(chdir(out_.c_str()), 0);
}

void EngineFixture::TearDown()
{
    // oldcwd_ is still empty when an assertion ended SetUp early, since TearDown runs even then.
    // The way back comes before the removal, or the process would be left in a deleted directory.
    if (!oldcwd_.empty()) {
        EXPECT_EQ(chdir(oldcwd_.c_str()), 0);
    }
    if (!root_.empty())
        qvtest::RemoveTree(root_);
}

std::string EngineFixture::Put(const zipw::Archive &a, const std::string &name)
{
    std::string path = zips_ + "/" + name;
    EXPECT_TRUE(qvtest::WriteFile(path, zipw::Build(a)));
    return path;
}

std::string EngineFixture::Put(const std::vector<zipw::Entry> &entries, const std::string &name)
{
    zipw::Archive a;
    a.entries = entries;
    return Put(a, name);
}

// Runs call, an engine entry, with standard output and standard error
// caught; its result and both texts.
template <typename Call> static EngineRun Captured(Call call)
{
    EngineRun r;
    // Text buffered earlier would otherwise land in this run's capture.
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.result = call();
    fflush(stdout);
    fflush(stderr);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

EngineRun EngineFixture::Unzip(const std::string &zip, const char *pattern, const char *options,
                               const std::string &answers, bool progress)
{
    std::string in = root_ + "/answers";
    EXPECT_TRUE(qvtest::WriteFile(in, answers));
    // Empty answers leave an empty file, so the first read meets end of input. The redirection
    // outlasts the call.
    EXPECT_NE(freopen(in.c_str(), "r", stdin), nullptr);
    g_progress.clear();
    return Captured([&] {
        return VEZuror(zip.c_str(), pattern, options, progress ? RecordProgress : nullptr);
    });
}

EngineRun EngineFixture::Unzip64(const std::string &zip, const char *pattern, const char *options)
{
    EXPECT_NE(freopen("/dev/null", "r", stdin), nullptr);
    g_progress64.clear();
    return Captured([&] { return VEZuror64(zip.c_str(), pattern, options, RecordProgress64); });
}

EngineRun EngineFixture::Enum(const std::string &zip, const char *pattern)
{
    EXPECT_NE(freopen("/dev/null", "r", stdin), nullptr);
    g_members.clear();
    return Captured([&] { return VEZurorEnumFiles64(zip.c_str(), pattern, RecordMember, 0); });
}

void EngineFixture::Fresh()
{
    // This removes the current directory itself; the new one at the same path is a different
    // directory, hence the second chdir.
    qvtest::RemoveTree(out_);
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    ASSERT_EQ(chdir(out_.c_str()), 0);
}

std::string EngineFixture::Contents(const std::string &path)
{
    std::string data;
    if (!qvtest::ReadFile(out_ + "/" + path, &data))
        return "";
    return data;
}

bool EngineFixture::Exists(const std::string &path)
{
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    struct stat st;
    return lstat((out_ + "/" + path).c_str(), &st) == 0;
}

}  // namespace enginetest
