// The staging directory (staging/tempdir.cpp): its name drawn at random in
// the temporary directory, the temporary directory's failures and their
// causes, the removal of the whole tree (on its file system only, never
// outside it, as a user too), the removal at a fatal exit, and
// OpenStagingDir's check of what it keeps.
#include "staging_fixture.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

namespace {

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

// Puts TMPDIR back as it was when the scope ends: the fixture's own
// directories are made below it.
class KeepTmpdir {
public:
    KeepTmpdir() : set_(getenv("TMPDIR") != nullptr), value_(set_ ? getenv("TMPDIR") : "") {}
    ~KeepTmpdir()
    {
        if (set_)
            setenv("TMPDIR", value_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool set_;
    std::string value_;
};

TEST_F(Staging, TempPathComesFromTmpThenTempThenTmpdirThenTheDefault)
{
    KeepTmpdir keep;
    // Each case sets the three variables (null: unset); the first one set
    // names the directory, an empty one included.
    const std::string tooLong = "/" + std::string(QV_PATH_SIZE, 'x');
    const struct {
        const char *tmp, *temp, *tmpdir;
        std::string expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, "/var/tmp"},
        {nullptr, "/usr/tmp", nullptr, "/usr/tmp"},
        {"/tmp/", "/usr/tmp", nullptr, "/tmp/"},
        {nullptr, nullptr, "/srv/tmp", "/srv/tmp"},
        {nullptr, "/usr/tmp", "/srv/tmp", "/usr/tmp"},
        {"/tmp", nullptr, "/srv/tmp", "/tmp"},
        // Relative and empty values are made absolute against the current
        // directory (the staging directory here), from TMPDIR too.
        {"rel", nullptr, nullptr, staging_ + "/rel"},
        {"", nullptr, "/srv/tmp", staging_},
        {nullptr, nullptr, "rel", staging_ + "/rel"},
        {nullptr, nullptr, "", staging_},
        {tooLong.c_str(), nullptr, nullptr, ""},
        {nullptr, nullptr, tooLong.c_str(), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tmp ? c.tmp : "-") + " " + (c.temp ? c.temp : "-") + " " +
                     (c.tmpdir ? c.tmpdir : "-"));
        const char *names[] = {"TMP", "TEMP", "TMPDIR"};
        const char *values[] = {c.tmp, c.temp, c.tmpdir};
        for (int i = 0; i < 3; i++) {
            if (values[i] != nullptr)
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        char out[QV_PATH_SIZE];
        EXPECT_EQ(std::string(GetTempPath(out)), c.expected);
    }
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
    KeepTmpdir keep;
    for (const auto &c : cases) {
        // Named by TMP, and by TMPDIR alone: the same checks either way.
        for (const char *variable : {"TMP", "TMPDIR"}) {
            SCOPED_TRACE(std::string(c.what) + " in " + variable);
            unsetenv("TMP");
            unsetenv("TEMP");
            unsetenv("TMPDIR");
            setenv(variable, c.tmp.c_str(), 1);
            EXPECT_EXIT(CreateStagingDir(), testing::ExitedWithCode(255),
                        "^setup: " + c.message + "\n$");
        }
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

// Makes a chain of levels directories "d" below dir, through descriptors
// (its paths are longer than any path the system takes), with a file
// every seventh level. Returns true when it is all there.
bool MakeDeepTree(const std::string &dir, int levels)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; fd >= 0 && i < levels; i++) {
        int next = mkdirat(fd, "d", 0700) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = next;
        if (fd >= 0 && i % 7 == 0) {
            int file = openat(fd, "file", O_WRONLY | O_CREAT, 0600);
            if (file < 0)
                return false;
            close(file);
        }
    }
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Sets or clears the immutable flag of path. Returns true when it could.
bool SetImmutable(const std::string &path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    bool bDone = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    bDone = bDone && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return bDone;
}

// What happens at the first fork of a removal while gbAtFirstFork is set
// (the forks since then counted before each fork): the worker ends at once
// by SIGKILL (gbKillFirstWorker), or, once the tree has been dealt out,
// the directory gReplaced is moved away and a link to gReplacement put in
// its place (gbReplaceADirectory; gbReplaced tells that it was).
bool gbAtFirstFork, gbKillFirstWorker, gbReplaceADirectory, gbReplaced;
int gnForks;
std::string gReplaced, gReplacement;

void BeforeTheFirstFork(void)
{
    if (!gbAtFirstFork || ++gnForks != 1 || !gbReplaceADirectory)
        return;
    gbReplaced = rename(gReplaced.c_str(), (gReplaced + "-moved").c_str()) == 0 &&
                 symlink(gReplacement.c_str(), gReplaced.c_str()) == 0;
}

void InTheFirstWorker(void)
{
    if (gbAtFirstFork && gnForks == 1 && gbKillFirstWorker)
        raise(SIGKILL);
}

void NoteAlarm(int) {}

// A hostile tree, removed by one worker, by four, by four of which one is
// killed at its start, and by four with a directory replaced by a link to
// the outside once the tree has been dealt out: links to what lies outside
// (which stays),
// read-only and unreadable directories, a tree 2,000 levels deep, enough
// directories to deal out; as root also a file made immutable and a file
// system mounted two levels down, which stay and are named once each, with
// nothing above them named. Everything else goes, while a timer keeps
// interrupting the launcher (a handler without SA_RESTART, as the
// launcher's).
TEST_F(Staging, RemovalWorkersRemoveAHostileTreeAsOneProcessDoes)
{
    const std::string outside = root_ + "/outside";
    pthread_atfork(BeforeTheFirstFork, nullptr, InTheFirstWorker);
    struct Case {
        const char *what;
        const char *jobs;
        bool killOne;
        bool replaceOne;
    };
    const Case cases[] = {{"one worker", "1", false, false},
                          {"four workers", "4", false, false},
                          {"four, the first killed", "4", true, false},
                          {"four, a directory replaced by a link", "4", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("QVSETUP_JOBS", c.jobs, 1);
        ASSERT_TRUE(qvtest::MakeDirs(outside + "/dir"));
        ASSERT_TRUE(qvtest::WriteFile(outside + "/keep", "keep"));
        ASSERT_TRUE(qvtest::WriteFile(outside + "/dir/inner", "inner"));
        const std::string s = staging_;
        for (int i = 0; i < 12; i++) {
            std::string u = s + "/u" + std::to_string(i);
            ASSERT_TRUE(qvtest::MakeDirs(u + "/sub/deeper"));
            for (int f = 0; f < 5; f++)
                ASSERT_TRUE(qvtest::WriteFile(u + "/sub/f" + std::to_string(f), "x"));
            ASSERT_EQ(symlink(outside.c_str(), (u + "/sub/out").c_str()), 0);
        }
        ASSERT_EQ(symlink(outside.c_str(), (s + "/out").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/keep").c_str(), (s + "/u1/keep").c_str()), 0);
        ASSERT_EQ(symlink("/nonexistent", (s + "/dangling").c_str()), 0);
        ASSERT_TRUE(qvtest::MakeDirs(s + "/ro/sub"));
        ASSERT_TRUE(qvtest::WriteFile(s + "/ro/sub/f", "x"));
        ASSERT_EQ(chmod((s + "/ro/sub").c_str(), 0), 0);
        ASSERT_EQ(chmod((s + "/ro").c_str(), 0555), 0);
        ASSERT_TRUE(qvtest::MakeDirs(s + "/deep"));
        ASSERT_TRUE(MakeDeepTree(s + "/deep", 2000));
        std::vector<std::string> expectedErr;
        std::vector<std::string> left;
        bool bImmutable = false, bMounted = false;
        if (geteuid() == 0) {
            ASSERT_TRUE(qvtest::MakeDirs(s + "/imm"));
            ASSERT_TRUE(qvtest::WriteFile(s + "/imm/locked", "x"));
            bImmutable = SetImmutable(s + "/imm/locked", true);
            if (bImmutable) {
                expectedErr.push_back("setup: cannot remove " + s +
                                      "/imm/locked (Operation not permitted)");
                left.push_back("imm");
            }
            ASSERT_TRUE(qvtest::MakeDirs(s + "/u3/mnt"));
            bMounted = mount("qvtest", (s + "/u3/mnt").c_str(), "tmpfs", 0, "size=64k") == 0;
            if (bMounted) {
                ASSERT_TRUE(qvtest::WriteFile(s + "/u3/mnt/other", "not ours"));
                expectedErr.push_back("setup: cannot remove " + s +
                                      "/u3/mnt (another file system is mounted on it)");
                left.push_back("u3");
            }
        }
        std::sort(left.begin(), left.end());
        unsigned before = gnRemovalWorkersStarted;

        struct sigaction sa, saved;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = NoteAlarm;
        sigaction(SIGALRM, &sa, &saved);
        struct itimerval every1ms = {{0, 1000}, {0, 1000}}, off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &every1ms, nullptr);
        gbAtFirstFork = true;
        gbKillFirstWorker = c.killOne;
        gbReplaceADirectory = c.replaceOne;
        gbReplaced = false;
        gnForks = 0;
        gReplaced = s + "/u5";
        gReplacement = outside;
        testing::internal::CaptureStderr();
        int r = KillSetupDir();
        std::string err = testing::internal::GetCapturedStderr();
        gbAtFirstFork = false;
        EXPECT_EQ(gbReplaced, c.replaceOne);
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved, nullptr);

        EXPECT_EQ(gnRemovalWorkersStarted - before, c.jobs[0] == '1' ? 0u : 3u);
        std::vector<std::string> errLines;
        for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
            errLines.push_back(err.substr(at, nl - at));
        std::sort(errLines.begin(), errLines.end());
        EXPECT_EQ(errLines, expectedErr) << err;
        EXPECT_EQ(r, left.empty() ? 0 : -1);
        EXPECT_EQ(qvtest::ListDir(s), left);
        if (bImmutable) {
            EXPECT_EQ(qvtest::ListDir(s + "/imm"), std::vector<std::string>{"locked"});
        }
        if (bMounted) {
            EXPECT_EQ(qvtest::ListDir(s + "/u3"), std::vector<std::string>{"mnt"});
            EXPECT_EQ(qvtest::ReadFile(s + "/u3/mnt/other"), "not ours");
        }
        EXPECT_EQ(qvtest::ListDir(outside), (std::vector<std::string>{"dir", "keep"}));
        EXPECT_EQ(qvtest::ReadFile(outside + "/keep"), "keep");
        EXPECT_EQ(qvtest::ReadFile(outside + "/dir/inner"), "inner");

        if (bImmutable) {
            EXPECT_TRUE(SetImmutable(s + "/imm/locked", false));
        }
        if (bMounted) {
            EXPECT_EQ(umount2((s + "/u3/mnt").c_str(), MNT_DETACH), 0);
        }
        ASSERT_TRUE(!qvtest::Exists(s) || qvtest::RemoveTree(s));
        ASSERT_TRUE(qvtest::RemoveTree(outside));
        ASSERT_EQ(mkdir(s.c_str(), 0700), 0);
        ASSERT_EQ(OpenStagingDir(), 1);
        ASSERT_EQ(chdir(s.c_str()), 0);
    }
    unsetenv("QVSETUP_JOBS");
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

} // namespace
