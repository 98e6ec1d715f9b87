// Setup staging in-process: the staging directory's name and its removal,
// the two passes over setup archives (which archive goes to which pass, the
// recorded library name, the totals), the progress callback's percentages,
// the free-space computation, the library links and the file copier; the
// main pass in worker processes (the same tree, totals, progress values and
// dots as one process; which runs stay in one process; no worker started
// after a failure; the signal hook and KillWorkers; the worker count).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <grp.h>
#include <limits.h>
#include <pwd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/events.h"
#include "launcher/launcher.h"
#include "archive/archive.h"
#include "patch/patch.h"
#include "progress/progress.h"
#include "staging/staging_internal.h"
#include "support/archive_writer.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/tree.h"
#include "support/zipwriter.h"
#include "unzip/unzip.h"

namespace {

class Staging : public testing::Test {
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
        staging_ = root_ + "/staging";
        ASSERT_EQ(mkdir(staging_.c_str(), 0700), 0);
        strcpy(gStagingDir.szPath, staging_.c_str());
        ASSERT_EQ(OpenStagingDir(), 1);
        strcpy(gszProgramDir, root_.c_str());
        ASSERT_EQ(chdir(staging_.c_str()), 0);
    }
    void TearDown() override
    {
        if (chdir("/") == 0)
            qvtest::RemoveTree(root_);
    }

    std::string LinkTarget(const std::string &name)
    {
        char buf[PATH_MAX];
        ssize_t n = readlink((staging_ + "/" + name).c_str(), buf, sizeof(buf) - 1);
        // readlink does not end its result with a null byte, so the string is built from the
        // returned length. A missing name and an entry that is not a link both give "(none)".
        return n < 0 ? "(none)" : std::string(buf, (size_t)n);
    }

    std::string root_, staging_;
};

// --- the staging directory ------------------------------------------------

// The staging directory's name is "qv", eight random characters and
// ".tmp", made in the temporary directory given with or without its final
// "/"; every run draws another.
TEST_F(Staging, StagingDirNameIsDrawnAtRandom)
{
    std::string tmp = root_ + "/t";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++) {
        setenv("TMP", (tmp + (i % 2 ? "/" : "")).c_str(), 1);
        CreateStagingDir();
        std::string made = gStagingDir.szPath;
        SCOPED_TRACE(made);
        ASSERT_EQ(made.compare(0, tmp.size() + 1, tmp + "/"), 0);
        std::string name = made.substr(tmp.size() + 1);
        EXPECT_TRUE(qvtest::IsStagingName(name));
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0);
        names.push_back(name);
        struct stat st;
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(KillSetupDir(), 0);
    }
    EXPECT_TRUE(qvtest::ListDir(tmp).empty());
}

// Entries planted under every name the launcher ever numbered (qv001.tmp
// to qv17575.tmp, and beyond): files, a directory and dangling links, which
// are never followed. The run still gets its directory.
TEST_F(Staging, TempDirectoryFullOfPlantedNamesDoesNotBlockTheRun)
{
    std::string tmp = root_ + "/t";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (int i = 1; i <= 20000; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/qv%03d.tmp", i);
        std::string path = tmp + name;
        if (i == 2)
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else if (i % 1000 == 1)
            ASSERT_EQ(symlink((root_ + "/gone" + name).c_str(), path.c_str()), 0);
        else
            ASSERT_TRUE(qvtest::WriteFile(path, "")) << name;
    }
    setenv("TMP", tmp.c_str(), 1);
    EXPECT_EXIT(
        {
            CreateStagingDir();
            std::string made = gStagingDir.szPath;
            struct stat st;
            bool isDir = lstat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            fprintf(stderr, "made %s\n", made.c_str());
            _exit(isDir && qvtest::IsStagingName(made.substr(tmp.size() + 1)) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^made " + tmp + "/qv[a-z0-9]{8}\\.tmp\n$");
    EXPECT_FALSE(qvtest::Exists(root_ + "/gone"));
    EXPECT_EQ(qvtest::ListDir(tmp).size(), 20001u);
}

TEST_F(Staging, TempPathComesFromTmpThenTempThenTheDefault)
{
    char out[QV_PATH_SIZE];
    unsetenv("TMP");
    unsetenv("TEMP");
    EXPECT_STREQ(GetTempPath(out), "/var/tmp");
    setenv("TEMP", "/usr/tmp", 1);
    EXPECT_STREQ(GetTempPath(out), "/usr/tmp");
    setenv("TMP", "/tmp/", 1);
    EXPECT_STREQ(GetTempPath(out), "/tmp/");

    // Relative and empty values are made absolute against the current
    // directory (the staging directory here).
    setenv("TMP", "rel", 1);
    EXPECT_EQ(std::string(GetTempPath(out)), staging_ + "/rel");
    setenv("TMP", "", 1);
    EXPECT_EQ(std::string(GetTempPath(out)), staging_);

    setenv("TMP", ("/" + std::string(QV_PATH_SIZE, 'x')).c_str(), 1);
    EXPECT_STREQ(GetTempPath(out), "");
}

// text with every character that a regular expression treats specially
// escaped.
std::string RegexQuote(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

// Every way the staging directory cannot be made ends the run with a
// message that says why, paths escaped (a line feed as \n, ESC as \x1b).
TEST_F(Staging, TempDirectoryFailuresSayTheCause)
{
    ASSERT_TRUE(qvtest::WriteFile(root_ + "/file", "not a directory"));
    // An existing directory of 1,016 bytes: no room left for the name.
    std::string deep = root_;
    while (deep.size() < 1016) {
        deep += "/" + std::string(std::min<size_t>(200, 1016 - deep.size() - 1), 'l');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
    }
    ASSERT_EQ(deep.size(), 1016u);
    std::string odd = root_ + "/open\n\x1b[1m";
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    ASSERT_EQ(chmod(odd.c_str(), 0777), 0);
    const std::string oddShown = root_ + "/open\\n\\x1b[1m";
    const std::string name = "/qv[a-z0-9]{8}\\.tmp";
    const std::string tooLong =
        "cannot find temppath! \\(the temporary directory's path is too long\\)";
    const struct {
        const char *what;
        std::string tmp;
        std::string message;   // a regular expression: the whole of standard error
    } cases[] = {
        {"missing", root_ + "/missing",
         "could not create temporary directory \\(" + RegexQuote(root_ + "/missing") + name +
             "\\): No such file or directory"},
        {"a regular file", root_ + "/file",
         "could not create temporary directory \\(" + RegexQuote(root_ + "/file") + name +
             "\\): Not a directory"},
        {"relative and missing", "rel/missing",
         "could not create temporary directory \\(" + RegexQuote(staging_ + "/rel/missing") + name +
             "\\): No such file or directory"},
        {"missing, with a line feed and ESC", root_ + "/gone\n\x1b",
         "could not create temporary directory \\(" + RegexQuote(root_ + "/gone\\n\\x1b") + name +
             "\\): No such file or directory"},
        {"1,016 bytes", deep, tooLong},
        {"longer than a path", "/" + std::string(2000, 'x'), tooLong},
        {"unsafe, with a line feed and ESC", odd,
         RegexQuote("refusing the temporary directory " + oddShown + ": " + oddShown +
                    " is writable by group or others and not sticky")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("TMP", c.tmp.c_str(), 1);
        EXPECT_EXIT(CreateStagingDir(), testing::ExitedWithCode(255),
                    "^setup: " + c.message + "\n$");
    }
    EXPECT_TRUE(qvtest::ListDir(odd).empty());
    EXPECT_TRUE(qvtest::ListDir(deep).empty());
}

TEST_F(Staging, KillSetupDirRemovesTheWholeTree)
{
    // Files, a dangling link, nested directories, and links to a directory
    // and a file outside, which go themselves while what they point to
    // stays.
    std::string outside = root_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::WriteFile(outside + "/keep", "keep"));
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/setup", "x"));
    ASSERT_EQ(symlink("/nonexistent", (staging_ + "/dangling").c_str()), 0);
    ASSERT_TRUE(qvtest::MakeDirs(staging_ + "/a/b/c/d"));
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/a/b/c/d/file", "deep"));
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/a/file", "x"));
    ASSERT_EQ(symlink(outside.c_str(), (staging_ + "/a/b/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (staging_ + "/a/keep").c_str()), 0);
    EXPECT_EQ(KillSetupDir(), 0);
    EXPECT_FALSE(qvtest::Exists(staging_));
    EXPECT_EQ(qvtest::ListDir(outside), std::vector<std::string>{"keep"});
    EXPECT_EQ(qvtest::ReadFile(outside + "/keep"), "keep");

    // Made anew and kept again: it goes as well, subdirectories and all.
    ASSERT_EQ(mkdir(staging_.c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::MakeDirs(staging_ + "/x/y"));
    // The path is the old one but the directory behind it is new, so it has to be opened again
    // before KillSetupDir can work on it.
    ASSERT_EQ(OpenStagingDir(), 1);
    ASSERT_EQ(chdir(staging_.c_str()), 0);
    EXPECT_EQ(KillSetupDir(), 0);
    EXPECT_FALSE(qvtest::Exists(staging_));
}

TEST_F(Staging, KillSetupDirStaysOnItsFileSystem)
{
    // A file system mounted inside the staging directory is not entered:
    // the mount point and the staging directory stay, its files too, and
    // the mount point is named.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system needs root";
    std::string mnt = staging_ + "/mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("qvtest", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    ASSERT_TRUE(qvtest::WriteFile(mnt + "/other", "not ours"));
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/file", "x"));
    testing::internal::CaptureStderr();
    EXPECT_NE(KillSetupDir(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "setup: cannot remove " + mnt + " (another file system is mounted on it)\n");
    EXPECT_EQ(qvtest::ReadFile(mnt + "/other"), "not ours");
    EXPECT_EQ(qvtest::ListDir(staging_), std::vector<std::string>{"mnt"});
    EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0);
}

// A tree of any depth goes completely, with the number of descriptors
// held to a few dozen: it is made and checked level by level, through
// descriptors, as its paths are longer than any path the system takes.
TEST_F(Staging, TreesOfAnyDepthGoCompletely)
{
    for (int levels : {300, 3000}) {
        SCOPED_TRACE(levels);
        int fd = open(staging_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < levels; i++) {
            ASSERT_EQ(mkdirat(fd, "d", 0700), 0) << i;
            int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
            close(fd);
            ASSERT_GE(next, 0) << i;
            fd = next;
            if (i % 7 == 0) {
                int file = openat(fd, "file", O_WRONLY | O_CREAT, 0600);
                ASSERT_GE(file, 0);
                close(file);
            }
        }
        close(fd);
        struct rlimit saved, few;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        few = saved;
        few.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        testing::internal::CaptureStderr();
        int r = KillSetupDir();
        std::string err = testing::internal::GetCapturedStderr();
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(err, "");
        EXPECT_FALSE(qvtest::Exists(staging_));
        if (qvtest::Exists(staging_))
            qvtest::Run({"/bin/rm", "-rf", staging_});
        ASSERT_EQ(mkdir(staging_.c_str(), 0700), 0);
        ASSERT_EQ(OpenStagingDir(), 1);
    }
}

// Run as a user (not root, whose permission bypass would hide it): the
// directories that the setup program made read-only, unreadable or not
// searchable, the staging directory among them, go; what the user cannot
// remove stays and is named on standard error, once.
TEST_F(Staging, KillSetupDirAsAUserEmptiesReadOnlyDirectoriesAndNamesWhatStays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the removal as user nobody";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "there is no user nobody";
    char base[] = "/tmp/qvnobody-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    ASSERT_EQ(chown(base, nobody->pw_uid, nobody->pw_gid), 0);
    const std::string staging = std::string(base) + "/staging";
    const std::string errPath = root_ + "/err";
    for (bool rootsDirectory : {false, true}) {
        SCOPED_TRACE(rootsDirectory ? "with a directory of root's inside" : "all the user's");
        ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
        ASSERT_EQ(chown(staging.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        if (rootsDirectory) {
            ASSERT_EQ(mkdir((staging + "/root").c_str(), 0755), 0);
            ASSERT_TRUE(qvtest::WriteFile(staging + "/root/file", "root's"));
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || dup2(err, 2) < 0 || setgroups(0, nullptr) != 0 ||
                setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(120);
            // What a setup program may leave: a read-only tree, directories
            // that cannot be read or searched, a read-only staging directory.
            const char *made[] = {"ro", "ro/sub", "closed", "closed/inner", "wx", "rw"};
            for (const char *d : made) {
                if (mkdir((staging + "/" + d).c_str(), 0700) != 0 ||
                    !qvtest::WriteFile(staging + "/" + d + "/f", "x"))
                    _exit(121);
            }
            const std::pair<const char *, mode_t> modes[] = {
                {"ro/sub", 0555}, {"ro", 0555}, {"closed/inner", 0}, {"closed", 0},
                {"wx", 0300},     {"rw", 0600}, {"", 0500}};
            for (const auto &m : modes) {
                if (chmod((staging + "/" + m.first).c_str(), m.second) != 0)
                    _exit(122);
            }
            strcpy(gStagingDir.szPath, staging.c_str());
            strcpy(gszProgramDir, base);
            if (OpenStagingDir() != 1)
                _exit(123);
            _exit(KillSetupDir() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        std::string err = qvtest::ReadFile(errPath);
        if (rootsDirectory) {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_EQ(err, "setup: cannot remove " + staging + "/root/file (Permission denied)\n");
            EXPECT_EQ(qvtest::ListDir(staging), std::vector<std::string>{"root"});
            EXPECT_EQ(qvtest::ReadFile(staging + "/root/file"), "root's");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(err, "");
            EXPECT_FALSE(qvtest::Exists(staging));
        }
        ASSERT_TRUE(qvtest::RemoveTree(staging) || !qvtest::Exists(staging));
    }
    EXPECT_TRUE(qvtest::RemoveTree(base));
}

TEST_F(Staging, FatalExitAfterTheStagingDirectoryWasMadeRemovesIt)
{
    std::string tmp = root_ + "/t";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    setenv("TMP", tmp.c_str(), 1);
    EXPECT_EXIT(
        {
            CreateStagingDir();
            ASSERT_TRUE(qvtest::MakeDirs(std::string(gStagingDir.szPath) + "/sub/dir"));
            FatalExit("%s: stopped\n", gpProgramName);
        },
        testing::ExitedWithCode(255), "setup: stopped");
    EXPECT_TRUE(qvtest::ListDir(tmp).empty());

    // Only the process that made it removes it: a child forked later (the
    // setup program before its exec) leaves it to the launcher.
    EXPECT_EXIT(
        {
            CreateStagingDir();
            pid_t pid = fork();
            if (pid == 0)
                FatalExit("child\n");
            int status;
            waitpid(pid, &status, 0);
            _exit(qvtest::Exists(gStagingDir.szPath) ? 7 : 8);
        },
        testing::ExitedWithCode(7), "child");
    std::vector<std::string> left = qvtest::ListDir(tmp);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(qvtest::IsStagingName(left[0])) << left[0];
}

TEST_F(Staging, KillSetupDirNeverDeletesOutsideTheStagingDirectory)
{
    // The current directory is the launcher's, which holds files of the
    // same names as the staging directory's entries.
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/setup", "staged"));
    ASSERT_TRUE(qvtest::WriteFile(root_ + "/setup", "the loose launcher"));
    ASSERT_EQ(chdir(root_.c_str()), 0);
    EXPECT_EQ(KillSetupDir(), 0);
    EXPECT_FALSE(qvtest::Exists(staging_));
    EXPECT_EQ(qvtest::ReadFile(root_ + "/setup"), "the loose launcher");
}

// Only a directory of the effective user, reached without a link, is kept
// as the staging directory: anything else leaves none kept.
TEST_F(Staging, OpenStagingDirKeepsOnlyADirectoryOfTheUserReachedWithoutALink)
{
    std::string others = root_ + "/others", link = root_ + "/link", file = root_ + "/file";
    ASSERT_EQ(mkdir(others.c_str(), 0700), 0);
    bool given = geteuid() == 0 && chown(others.c_str(), 54321, 54321) == 0;
    ASSERT_EQ(symlink(staging_.c_str(), link.c_str()), 0);
    ASSERT_TRUE(qvtest::WriteFile(file, "x"));
    const std::pair<const char *, std::string> refused[] = {
        {"another user's directory", others},
        {"a link to the user's own", link},
        {"a file", file},
        {"nothing", root_ + "/none"}};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.first);
        if (c.second == others && !given) {
            printf("skipped \"%s\": only root can give a directory to another user\n", c.first);
            continue;
        }
        ResetStagingState();
        strcpy(gStagingDir.szPath, c.second.c_str());
        EXPECT_EQ(OpenStagingDir(), 0);
        DIR *listing = ListStagingDir();
        EXPECT_EQ(listing, nullptr);
        if (listing != nullptr)
            closedir(listing);
        EXPECT_EQ(StagingDirIsIntact(), 0);
    }
    ResetStagingState();
    strcpy(gStagingDir.szPath, staging_.c_str());
    EXPECT_EQ(OpenStagingDir(), 1);
    EXPECT_EQ(StagingDirIsIntact(), 1);
}

// --- signals that end the run -----------------------------------------------

// Stands for the helpers that must end before the staging directory goes.
static void MarkHookRan(void)
{
    // The hook runs in a death test's child, where a variable would be lost to the test. The file
    // lies beside the staging directory, not in it, and so outlasts its removal.
    qvtest::WriteFile(std::string(gszProgramDir) + "/hook-ran", "");
}

TEST_F(Staging, RecordedSignalRemovesTheStagingDirectoryAndEndsByIt)
{
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/setup.bin", "x"));
    // The child has to die by SIGTERM itself and not exit with a code, so that whoever waits for
    // the launcher can see which signal ended the run.
    EXPECT_EXIT(
        {
            InstallSignalHandlers();
            gpSignalEndHook = MarkHookRan;
            kill(getpid(), SIGTERM);   // only recorded
            EndIfSignalled();
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(qvtest::Exists(staging_));
    EXPECT_TRUE(qvtest::Exists(root_ + "/hook-ran"));
}

TEST_F(Staging, ProcessForkedFromTheLauncherEndsByTheSignalWithoutCleaningUp)
{
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/setup.bin", "x"));
    EXPECT_EXIT(
        {
            InstallSignalHandlers();
            gpSignalEndHook = MarkHookRan;
            pid_t helper = fork();
            if (helper == 0) {
                // The helper has inherited both the handlers and the hook from its parent. If
                // EndIfSignalled returned, the helper would exit with 0, and the parent would then
                // exit with 4 instead of 3.
                kill(getpid(), SIGINT);
                EndIfSignalled();
                _exit(0);
            }
            int status = 0;
            waitpid(helper, &status, 0);
            exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_TRUE(qvtest::Exists(staging_ + "/setup.bin"));
    EXPECT_FALSE(qvtest::Exists(root_ + "/hook-ran"));
}

// --- the two passes -------------------------------------------------------

class Passes : public Staging {
protected:
    // Writes the setup archive name beside the "launcher" (gszProgramDir).
    void Archive(const std::string &name, const std::vector<zipw::Entry> &entries)
    {
        zipw::Archive a;
        a.entries = entries;
        ASSERT_TRUE(qvtest::WriteFile(root_ + "/" + name, zipw::Build(a)));
    }
    bool Staged(const std::string &name) { return qvtest::Exists(staging_ + "/" + name); }
};

// The library pass takes f0_001, whose one member is a libkiv library, and f0_004 with the exact
// name libstlport_sunpro.so. A libkiv member next to another file (f0_002) or a longer libstlport
// name (f0_003) leaves the archive to the main pass. f_0001 and g0_001 do not have the name of a
// setup archive and go to neither.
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
    // f0_001 and f0_002 both hold a libkiv name, and which one is recorded depends on the order in
    // which they are enumerated. So just the 14 characters they share are compared.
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
    // The main pass enumerates every setup archive again and adds to the same total without a
    // reset: 15 bytes from the library pass and 15 more make 30.
    EXPECT_EQ(nMinTempSize, 30u);
    // The loose setup archives stay where they are.
    EXPECT_TRUE(qvtest::Exists(root_ + "/f0_001"));
}

TEST_F(Passes, EnumerationRecordsTheLibraryName)
{
    // A libkiv name is recognised by how it begins, so libkiv.so.3 counts while libkiv.s is too
    // short. The libstlport name has to match in full. A directory in front, as in lib/libkiv.so,
    // rules a name out.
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
    // The last case left 10 after its reset, and this call adds 5.
    EXPECT_EQ(nMinTempSize, 15u);
    EXPECT_EQ(bIsKivLib, 0);
}

TEST_F(Passes, TotalsDoNotWrap)
{
    for (int i = 0; i < 3; i++)
        __EnumFilesCallBack("big", 0xFFFFFFFFu, 0);
    // Three times 4294967295 is 12884901885, which needs the 64-bit total. The 32-bit gnTotalSize
    // stops at its maximum instead of turning negative.
    EXPECT_EQ(nMinTempSize, 3 * (uint64_t)0xFFFFFFFFu);
    EXPECT_EQ(gnTotalSize, INT32_MAX);
}

// --- progress and free space ----------------------------------------------

TEST_F(Staging, ProgressAddsTheLastReportWhenANewMemberBegins)
{
    gnTotalSize = 1000;
    // Text mode records twentieths: 10 % -> 2, 30 % -> 6, 35 % -> 7.
    const struct {
        // Bytes written so far of the current member, not of the whole run; the value starts again
        // with the next member.
        int bytes;
        // The sum over the members already finished, as gnTotalBytesWritten holds it after the
        // report.
        int32_t completed;
        int twentieths;
    } steps[] = {{100, 0, 2}, {300, 0, 6}, {50, 300, 7}};
    testing::internal::CaptureStdout();
    // 100 and then 300 belong to one member, so the sum of finished members stays 0. 50 is below
    // 300, so a new member has begun: 300 moves into the sum, and 300 + 50 of 1000 is 35 %, or 7
    // twentieths.
    for (const auto &s : steps) {
        __UnzipCallback(s.bytes);
        EXPECT_EQ(gnTotalBytesWritten, s.completed);
        EXPECT_EQ(gnLastBytesWritten, s.bytes);
        EXPECT_EQ(gnLastPercent, s.twentieths);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ProgressPercent(350, 1000), 35);

    // No total: nothing happens.
    ResetStagingState();
    __UnzipCallback(100);
    EXPECT_EQ(gnLastBytesWritten, 0);
}

TEST(ProgressPercentage, DividesByNothingThatCanBeZero)
{
    // The result is cut, not rounded: 98 of 99 is 98.98 % and gives 98, so 100 is not shown too
    // early. A total of 0 gives 0, and more than the total gives 100. The last case needs a 64-bit
    // count, as twice INT32_MAX is 4294967294.
    const struct {
        int64_t done;
        int32_t total;
        int percent;
    } cases[] = {{100, 1000, 10}, {350, 1000, 35},   {25, 50, 50},
                 {1, 1, 100},     {0, 99, 0},        {98, 99, 98},
                 {5, 0, 0},       {2000, 1000, 100}, {(int64_t)INT32_MAX * 2, INT32_MAX, 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        EXPECT_EQ(ProgressPercent(c.done, c.total), c.percent);
    }
}

TEST(FreeSpace, ComputesAvailableKiBFromTheUnit)
{
    const struct {
        const char *name;
        // The fragment size is the unit when it is set, otherwise the block size: 2000 x 512 bytes
        // are 1000 KiB, and 10 x 8192 bytes are 80 KiB. Two cases guard against 32-bit arithmetic.
        // 2^31 units of 4096 bytes are 2^33 KiB, which would shrink to 0 and fail, and a need of
        // 2^33 KiB would shrink to 0 and pass.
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
    // 3071 bytes become 2 KiB, as the rest below one KiB is dropped.
    nMinTempSize = 2048 + 1023;
    EXPECT_EQ(CheckFreeSpace(staging_.c_str()), 1);
    EXPECT_EQ(nMinTempSize, 2u);
    // The check replaces the byte count with KiB in the same variable, so the count has to be set
    // again before each call; a second call on the old value would divide it once more.
    nMinTempSize = (uint64_t)1 << 62;
    EXPECT_EQ(CheckFreeSpace(staging_.c_str()), 0);
    nMinTempSize = (uint64_t)1 << 62;
    // A failed query counts as enough space, although the same need was just refused for an
    // existing directory.
    EXPECT_EQ(CheckFreeSpace((root_ + "/missing").c_str()), 1);   // query failed
}

// --- configuration files ----------------------------------------------------

TEST_F(Staging, ConfigurationFilesHaveTheirLines)
{
    strcpy(gszProgramPath, "/opt/q/setup");
    strcpy(gszProgramDir, "/opt/q");
    // With argument 1 the source is the launcher file itself, and this size becomes the offset
    // line. With argument 0 the source is the launcher's directory and no offset is written.
    nSetupSize = 98872;
    ASSERT_EQ(WriteSetupIni(1), 1);
    EXPECT_EQ(qvtest::ReadFile(staging_ + "/setup.ini"),
              "[source]\npath=/opt/q/setup\nbig=1\noffset=98872\n");
    // The second text is shorter than the first. Nothing of the longer one may remain behind it.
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
        // The mask belongs to the whole process. It is put back before the first ASSERT, because a
        // failing ASSERT leaves the test at once and would pass the changed mask on to later
        // tests.
        umask(old);
        ASSERT_EQ(ini, 1);
        ASSERT_EQ(zim, 1);
        for (const char *name : {"setup.ini", "zimrc"}) {
            struct stat st;
            ASSERT_EQ(stat((staging_ + "/" + name).c_str(), &st), 0) << name;
            // The masks give 0666, 0644 and 0600. From the second round on, both files exist from
            // the round before, and opening an existing file keeps its mode, so these values come
            // out only if each file is created anew.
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
    // Each of the three files was made executable, but the path kept for starting the program is
    // that of setup.
    EXPECT_EQ(std::string(gszSetupPath), staging_ + "/setup");
    // A file that was not staged is passed over and not created.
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
    // chmod follows links, so changing qlrev by its name would have turned the outside file's mode
    // into 0700.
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

// --- links ------------------------------------------------------------------

TEST_F(Staging, SymLinksFollowTheVersionedNames)
{
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;   // name -> target
    } cases[] = {
        {"libkiv.so.3.0.1", {{"libkiv.so.3", "libkiv.so.3.0.1"}}},
        {"libq.so.1.2.3.4", {{"libq.so.1.2", "libq.so.1.2.3.4"}}},
        {"libq.so.3.0.1.old", {{"libq.so.3", "libq.so.3.0.1.old"}}},
        {"libq.so.1.2", {}},
        {"libq.so", {}},
        {"setup.ini", {}},
        {"setup", {}},
        {"libcppzhelperC52.so.3.0.1",
         {{"libcppzhelperC52.so.3", "libcppzhelperC52.so.3.0.1"},
          {"libcppzhelper3C52.so", "libcppzhelperC52.so.3"}}},
        {"libkivhelperC52.so.3.0.1",
         {{"libkivhelperC52.so.3", "libkivhelperC52.so.3.0.1"},
          {"libkivhelper3C52.so", "libkivhelperC52.so.3"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The old staging directory is the current one, so it is left before it is removed. Then
        // the new one is made, opened and entered in the same order as in SetUp.
        ASSERT_EQ(chdir("/"), 0);
        qvtest::RemoveTree(staging_);
        ASSERT_EQ(mkdir(staging_.c_str(), 0700), 0);
        ASSERT_EQ(OpenStagingDir(), 1);
        ASSERT_EQ(chdir(staging_.c_str()), 0);
        ASSERT_TRUE(qvtest::WriteFile(staging_ + "/" + c.name, "lib"));
        // The result is the number of links made by this call, so 0 is a normal answer for an
        // unversioned name or when the links already exist.
        EXPECT_EQ(makeSymLink(c.name), (int)c.links.size());
        EXPECT_EQ(qvtest::ListDir(staging_).size(), c.links.size() + 1);
        for (const auto &l : c.links)
            EXPECT_EQ(LinkTarget(l.first), staging_ + "/" + l.second) << l.first;
        // A second call makes nothing new.
        EXPECT_EQ(makeSymLink(c.name), 0);
        EXPECT_EQ(qvtest::ListDir(staging_).size(), c.links.size() + 1);
    }
}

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
    EXPECT_EQ(gnTotalSize, INT32_MAX);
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
    // Both kinds of slash separate components, and only a component that is exactly two dots
    // counts. Names that merely contain dots, such as a..b, ... or lib..x.so, must stay usable.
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
    // The separator is at index 8, so the result 9 is where a.res begins. A separator gives at
    // least 1, which leaves 0 free to mean that there is none.
    EXPECT_EQ(CheckForSlash("resource/a.res"), 9);
    EXPECT_EQ(CheckForSlash("a\\b"), 2);
    EXPECT_EQ(CheckForSlash("setup"), 0);
    EXPECT_EQ(CheckForSlash("/x"), 1);
    EXPECT_EQ(CheckForSlash(""), 0);
}

// --- the main pass in workers ---------------------------------------------

// What the progress display is handed, one line per progress report: the
// report, the total and the percentage passed on to DrawProgress.
std::vector<std::string> *gpSeen;

void ObserveProgress(int bytesWritten)
{
    // The real callback has to run first, because it may move the previous report into
    // gnTotalBytesWritten. After reports of 300 and 50 with a total of 1000, the recorded line is
    // "50 1000 35".
    __UnzipCallback(bytesWritten);
    int64_t done = (int64_t)bytesWritten + gnTotalBytesWritten;
    gpSeen->push_back(std::to_string(bytesWritten) + " " + std::to_string(gnTotalSize) + " " +
                      std::to_string(ProgressPercent(done, gnTotalSize)));
}

using zipw::Lines;

// A launcher file of the members after a stand-in program, opened as the
// archive of archive mode; its entries are given back at the end.
class LauncherFile {
public:
    ~LauncherFile()
    {
        for (uint32_t i = 0; i < dir_->nCount; i++)
            free(dir_->aEntries[i]);
    }
    // Writes the file at path and opens it. Returns whether it opened.
    bool Open(const std::string &path, const std::vector<archw::Member> &members)
    {
        std::string image = archw::LauncherImage(archw::FakeProgram(300, 40), 40, members);
        ArchDirectory_ResetState();
        ArchDirectory_Init(dir_.get());
        return qvtest::WriteFile(path, image) &&
               ArchDirectory_SetArchFile(dir_.get(), path.c_str()) == 1;
    }
    ArchDirectory *get() { return dir_.get(); }

private:
    std::unique_ptr<ArchDirectory> dir_{new ArchDirectory()};
};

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

class Workers : public Staging {
protected:
    void SetUp() override
    {
        Staging::SetUp();
        // A fixed limit keeps the tests independent of the number of processors; tests that need
        // another one set it themselves.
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
    }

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
        int32_t totalSize = 0;
        int32_t totalBytesWritten = 0;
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
        Archive(name, {zipw::Dir(d + "/", 0750),
                       zipw::File(d + "/sub/data.bin", Lines(5000 * (size_t)i, (unsigned)i),
                                  i % 2 ? 8 : 0, i % 3 ? 0644 : 0600),
                       zipw::Symlink(d + "/link", "sub/data.bin"),
                       zipw::File(d + ".txt", std::string((size_t)i * 100, 'a' + (char)i), 8)});
    }

    Outcome one = Stage("one", false);
    Outcome four = Stage("four", true);

    EXPECT_EQ(one.workers, 0u);
    EXPECT_EQ(four.workers, 9u); // every archive but the library's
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
        std::vector<std::string> staged; // already there ("x/": a directory)
        bool archiveMode;
        int lastEnumResult;
        int expected;
    };
    const Case cases[] = {
        {"distinct files and directories", {{"a", "d/x"}, {"b", "e/x"}}, {}, false, UZ_NOMATCH, 1},
        {"a name twice in one archive", {{"a", "a"}, {"b"}}, {}, false, UZ_NOMATCH, 1},
        {"the same file in two", {{"a", "c"}, {"b", "c"}}, {}, false, UZ_NOMATCH, 0},
        {"a directory on the way in two", {{"d/x"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"a directory entry and a path through it", {{"d/"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"a file and a directory of one name", {{"d"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"the same path spelt with ./ and //", {{"./a"}, {"b", ".//a"}}, {}, false, UZ_NOMATCH, 0},
        {"a path the library pass left",
         {{"a"}, {"libkiv.so.3"}},
         {"libkiv.so.3"},
         false,
         UZ_NOMATCH,
         0},
        {"a directory already staged", {{"a"}, {"lib/x"}}, {"lib/"}, false, UZ_NOMATCH, 0},
        {"a member named like a copy (archive mode)", {{"f0_002"}, {"b"}}, {}, true, UZ_NOMATCH, 0},
        {"the same names beside the launcher", {{"f0_002"}, {"b"}}, {}, false, UZ_NOMATCH, 1},
        {"a backslash", {{"d\\x"}, {"d/y"}}, {}, false, UZ_NOMATCH, 0},
        {"a version suffix", {{"a;1"}, {"b"}}, {}, false, UZ_NOMATCH, 0},
        {"a bracketed part", {{"a<x>"}, {"b[1]"}}, {}, false, UZ_NOMATCH, 0},
        {"a control character", {{"a\x16/b"}, {"c"}}, {}, false, UZ_NOMATCH, 0},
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
            if (s.back() == '/')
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

// A signal handler may do very little, so it sets a flag and nothing more. The killing and waiting
// happen in the hook, which runs as ordinary code.
void RecordSignal(int)
{
    gbSignalled = 1;
}

// The signal clean-up's way in: once a signal is recorded, it ends the
// workers from the hook.
void EndWorkersAndExit(void)
{
    // A wait can be interrupted without a recorded signal; returning lets the pass go on.
    if (!gbSignalled)
        return;
    KillWorkers();
    errno = 0;
    // waitpid fails with ECHILD only when no child is left at all; it gives 0 for a child still
    // running and a process id for one that has ended. So 42 shows that KillWorkers has both ended
    // its workers and waited for them.
    bool bNoChild = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    _exit(bNoChild ? 42 : 43);
}

// The main pass with a handler without SA_RESTART (as the signal clean-up
// installs it) and a timer that keeps interrupting the wait for the workers.
void InterruptedMainPass(void)
{
    // The cleared structure leaves sa_flags at 0, so the signal interrupts a blocking wait with
    // EINTR instead of restarting it.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = RecordSignal;
    sigaction(SIGALRM, &sa, nullptr);
    gpWorkerWaitHook = EndWorkersAndExit;
    struct itimerval every2ms = {{0, 2000}, {0, 2000}};
    // The handler and the hook have to be in place before this, as SIGALRM ends a process by
    // default. The timer repeats every 2000 microseconds, so a signal that comes before the wait
    // begins is followed by others during it.
    setitimer(ITIMER_REAL, &every2ms, nullptr);
    UnpackMainPassInWorkers(nullptr);
    // Reached only if the pass returns without the hook having ended the process, which fails the
    // test.
    _exit(7);
}

TEST_F(Workers, ASignalDuringTheWaitReachesTheHookAndKillWorkersLeavesNoWorker)
{
    // Eight archives of 4 MiB each, with at most four workers, keep the pass busy well beyond the
    // first tick of the timer.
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
    const uint32_t copies[] = {4 << 20, 3 << 20, 2 << 20, 1 << 20};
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
