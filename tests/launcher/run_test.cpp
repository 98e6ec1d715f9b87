// End-to-end runs of the launcher program: launcher files built with qvpack
// around the stand-in setup program, started in a clean environment with a
// private TMP, the display switched off with "-r:test" (a few runs use a
// private Xvfb). Proves the whole road: staging, setup.ini and zimrc, links
// and modes, the child's arguments, directory and library path, the exit
// status rule, cleaning up, "-extract" and loose-file mode, and the fatal
// exits of the start-up and staging; the main pass in workers (the same tree
// and dots as one process, failures that end the run).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_kit.h"
#include "support/archive_writer.h"
#include "support/standin_report.h"
#include "support/tempdir.h"
#include "support/tree.h"
#include "support/xvfb.h"
#include "support/zipwriter.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

unsigned ModeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}

class LauncherRun : public testing::Test {
protected:
    void SetUp() override
    {
        kit::RunDirs d;
        ASSERT_EQ(kit::MakeRunDirs(&d), "");
        root_ = d.root;
        tmp_ = d.tmp;
        work_ = d.work;
        pack_ = d.pack;
        scratch_ = d.scratch;
        report_ = d.report;
        launcher_ = d.launcher;
    }
    void TearDown() override { qvtest::RemoveTree(root_); }

    void Build(const Members &members) { ASSERT_EQ(kit::Pack(pack_, launcher_, members), ""); }

    // Runs the launcher file as work/qsetup with args, TMP and SETUP_REPORT
    // set, LD_LIBRARY_PATH unset, and the extra environment (which replaces
    // a variable of the same name).
    qvtest::ProcResult RunLauncher(const std::vector<std::string> &args,
                                   const std::vector<std::pair<std::string, std::string>> &env = {},
                                   const std::string &cwd = "")
    {
        return qvtest::RunProcess(LauncherOptions(args, env, cwd));
    }

    // How RunLauncher starts the launcher file (the stale report removed).
    qvtest::ProcOptions
    LauncherOptions(const std::vector<std::string> &args,
                    const std::vector<std::pair<std::string, std::string>> &env = {},
                    const std::string &cwd = "")
    {
        qvtest::ProcOptions l;
        l.argv = {launcher_};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.cwd = cwd.empty() ? root_ : cwd;
        l.env = {{"TMP", tmp_}, {"SETUP_REPORT", report_}};
        for (const auto &e : env) {
            bool replaced = false;
            for (auto &have : l.env) {
                if (have.first == e.first) {
                    have.second = e.second;
                    replaced = true;
                }
            }
            if (!replaced)
                l.env.push_back(e);
        }
        unlink(report_.c_str());
        return kit::CleanOptions(l, scratch_);
    }

    std::string root_, tmp_, work_, pack_, scratch_, report_, launcher_;
};

TEST_F(LauncherRun, ArchiveModeStagesRunsTheSetupProgramAndCleansUp)
{
    std::vector<zipw::Entry> extra = {zipw::File("qlrev", "rev 1\n", 0, 0644),
                                      zipw::File("qlpatchlevel.sh", "echo 0\n", 0, 0644)};
    Build({{"f0_001", kit::StandinArchive(extra)},
           {"f0_002", kit::ZipOf({zipw::File("libkiv.so.3.0.1", "kiv library")})},
           {"f0_003", kit::ZipOf({zipw::File("libcppzhelperC52.so.3.0.1", "cppz", 8),
                                  zipw::File("libkivhelperC52.so.3.0.1", "kivh", 8)})},
           {"f_0001",
            kit::ZipOf({zipw::File("a.txt", "hello", 8), zipw::File("b/c.txt", "nested file")})},
           {"setup.ins", "installation script\n"}});
    // Two names of the old numbering taken: they stay, the staging
    // directory has a name of its own.
    ASSERT_TRUE(qvtest::WriteFile(tmp_ + "/qv001.tmp", "taken"));
    ASSERT_EQ(mkdir((tmp_ + "/qv002.tmp").c_str(), 0700), 0);

    std::vector<std::string> args = {"-r:test", "-patch:/opt/q", "two words", "--flag=1"};
    qvtest::ProcResult p = RunLauncher(args, {{"LD_LIBRARY_PATH", "/usr/lib"}});
    ASSERT_EQ(p.status, 0) << p.err;

    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_)) << p.err;
    for (size_t i = 0; i < args.size(); i++)
        EXPECT_TRUE(r.Has("arg " + std::to_string(i + 1) + " " + args[i])) << args[i];
    EXPECT_EQ(r.All("arg").size(), args.size() + 1);
    EXPECT_EQ(r.First("cwd"), work_);
    EXPECT_EQ(r.First("env LD_LIBRARY_PATH"), ".:/usr/lib");
    std::string staging = r.First("staging");
    EXPECT_EQ(qvtest::MaskStagingNames(staging), tmp_ + "/qvXXXXXXXX.tmp");

    struct stat program;
    ASSERT_EQ(stat(kit::BinPath("setup").c_str(), &program), 0);
    std::vector<std::string> ini = {
        "[source]", "path=" + launcher_, "big=1", "offset=" + std::to_string(program.st_size)};
    EXPECT_EQ(r.All("file setup.ini"), ini);
    EXPECT_EQ(r.First("final-lf setup.ini"), "1");
    std::vector<std::string> zimrc = {
        "[bootstrap]", "ZIM_TYPES = applicat.rdb", "ZIM_SERVICES = setup_services.rdb"};
    EXPECT_EQ(r.All("file zimrc"), zimrc);
    EXPECT_EQ(r.First("final-lf zimrc"), "0");

    for (const char *name : {"setup", "setup.bin", "qlrev", "qlpatchlevel.sh"})
        EXPECT_TRUE(r.Has(std::string("entry ") + name + " file 0700")) << name;
    const std::vector<std::pair<std::string, std::string>> links = {
        {"libkiv.so.3", "libkiv.so.3.0.1"},
        {"libcppzhelperC52.so.3", "libcppzhelperC52.so.3.0.1"},
        {"libcppzhelper3C52.so", "libcppzhelperC52.so.3"},
        {"libkivhelperC52.so.3", "libkivhelperC52.so.3.0.1"},
        {"libkivhelper3C52.so", "libkivhelperC52.so.3"}};
    for (const auto &l : links) {
        std::string prefix = "entry " + l.first + " link ";
        bool found = false;
        for (const auto &line : r.lines) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                found = true;
                EXPECT_EQ(line.substr(line.rfind(' ') + 1), staging + "/" + l.second);
            }
        }
        EXPECT_TRUE(found) << l.first;
    }
    // The copies of the setup archives are gone; the product archives stayed
    // in the launcher file, where the setup program reads them.
    for (const auto &line : r.lines)
        EXPECT_NE(line.compare(0, 9, "entry f0_"), 0) << line;
    EXPECT_TRUE(r.Has("product f_0001 a.txt 5"));
    EXPECT_TRUE(r.Has("product f_0001 b/c.txt 11"));

    // Progress dots on standard output, ending the line.
    EXPECT_GE(archw::CountOf(p.out, "."), 1u) << p.out;
    EXPECT_LE(archw::CountOf(p.out, "."), 21u) << p.out;
    EXPECT_EQ(p.out.back(), '\n');

    std::vector<std::string> left = {"qv001.tmp", "qv002.tmp"};
    EXPECT_EQ(qvtest::ListDir(tmp_), left);
}

TEST_F(LauncherRun, SetupProgramGetsTheLaunchersArgumentVectorUnchanged)
{
    // "setup" is the program itself here, not the start script, so that
    // argv[0] reaches it as the launcher received it.
    std::string program = qvtest::ReadFile(kit::StandinPath("setup.bin"));
    Build({{"f0_001", kit::ZipOf({zipw::File("setup", program, 8, 0755)})}});
    // argv[0] is relative: the launcher resolves its own path from it.
    qvtest::ProcOptions l;
    l.program = launcher_;
    l.argv = {"work/qsetup", "-r:x", "--x", "-"};
    l.cwd = root_;
    l.env = {{"TMP", tmp_}, {"SETUP_REPORT", report_}};
    qvtest::ProcResult p = kit::Start(l, scratch_);
    ASSERT_EQ(p.status, 0) << p.err;
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    std::vector<std::string> expected = {"0 work/qsetup", "1 -r:x", "2 --x", "3 -"};
    EXPECT_EQ(r.All("arg"), expected);
    EXPECT_EQ(r.First("env LD_LIBRARY_PATH"), ".");
}

TEST_F(LauncherRun, ExitStatusIsTheSetupProgramsAndStagingIsAlwaysRemoved)
{
    Build({{"f0_001", kit::StandinArchive()}});
    const struct {
        const char *setupExit;
        int expected;
    } cases[] = {{"0", 0}, {"3", 3}, {"255", 255}, {"signal", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setupExit);
        qvtest::ProcResult p = RunLauncher({"-r:test"}, {{"SETUP_EXIT", c.setupExit}});
        EXPECT_EQ(p.status, c.expected) << p.err;
        qvtest::Report r;
        EXPECT_TRUE(r.Load(report_));
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    }
}

TEST_F(LauncherRun, StagingWithoutSetupStopsBeforeTheSetupProgram)
{
    Build({{"f0_001", kit::ZipOf({zipw::File("readme", "no setup here")})}});
    qvtest::ProcResult p = RunLauncher({"-r:test"});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(qvtest::MaskStagingNames(p.err).find(": the setup program " + tmp_ +
                                                   "/qvXXXXXXXX.tmp/setup is missing after "
                                                   "unpacking\n"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(p.err.find("execv failed"), std::string::npos) << p.err;
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

TEST_F(LauncherRun, WholeStagingTreeGoesAfterTheRun)
{
    // A setup archive with subdirectories, a link to a directory outside
    // (which must not be followed), and a subdirectory the setup program
    // makes itself.
    std::string outside = root_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::WriteFile(outside + "/keep", "keep"));
    Build({{"f0_001", kit::StandinArchive({zipw::File("share/a/b/c.txt", "deep", 8),
                                           zipw::File("share/d.txt", "d"),
                                           zipw::Symlink("share/out", outside)})}});
    qvtest::ProcResult p = RunLauncher({"-r:test"}, {{"SETUP_MKDIR", "left"}});
    EXPECT_EQ(p.status, 0) << p.err;
    qvtest::Report r;
    EXPECT_TRUE(r.Load(report_));
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    EXPECT_EQ(qvtest::ReadFile(outside + "/keep"), "keep");
}

// Run by a user (root's permission bypass would hide it): the read-only,
// unreadable and unsearchable directories that the setup program leaves,
// the staging directory's own mode included, go after the run, silently,
// and the run ends with the setup program's status.
TEST_F(LauncherRun, ReadOnlyDirectoriesLeftByTheSetupProgramGoInAUsersRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the launcher as user nobody";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr || !qvtest::Exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs the user nobody and setpriv";
    Build({{"f0_001",
            kit::ZipOf({zipw::File("setup",
                                   "#!/bin/sh\n"
                                   "d=$(dirname \"$0\")\n"
                                   "mkdir -p \"$d/ro/sub\" \"$d/closed/inner\" &&\n"
                                   "echo x > \"$d/ro/sub/f\" && echo y > \"$d/closed/inner/f\" &&\n"
                                   "chmod 0555 \"$d/ro/sub\" \"$d/ro\" &&\n"
                                   "chmod 0 \"$d/closed/inner\" \"$d/closed\" &&\n"
                                   "chmod 0500 \"$d\" || exit 99\n"
                                   "exit 4\n",
                                   0, 0755)})}});
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(launcher_.c_str(), 0755), 0);
    ASSERT_EQ(chown(tmp_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    qvtest::ProcOptions l;
    l.argv = {"/usr/bin/setpriv",
              "--reuid=" + std::to_string(nobody->pw_uid),
              "--regid=" + std::to_string(nobody->pw_gid),
              "--clear-groups",
              launcher_,
              "-r:test"};
    l.cwd = root_;
    l.env = {{"TMP", tmp_}};
    qvtest::ProcResult p = kit::Start(l, scratch_);
    EXPECT_EQ(p.status, 4) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

TEST_F(LauncherRun, ExtractWritesEveryMemberAndTheLooseLauncherStagesFromThem)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f_0001", kit::ZipOf({zipw::File("a.txt", "hello", 8)})},
           {"setup.ins", "script\n"}});
    std::string dir = root_ + "/extracted";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    qvtest::ProcResult p = RunLauncher({"-r:test", "-extract", dir});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, " extracting files please wait...\n");
    std::vector<std::string> files = {"f0_001", "f_0001", "qvsetup.sums", "setup", "setup.ins"};
    EXPECT_EQ(qvtest::ListDir(dir), files);
    EXPECT_EQ(ModeOf(dir + "/setup") & 0777, 0775u);
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    EXPECT_FALSE(qvtest::Exists(report_));

    // The loose launcher, started among the files, stages from them.
    qvtest::ProcOptions l;
    l.argv = {dir + "/setup", "-r:test"};
    l.cwd = root_;
    l.env = {{"TMP", tmp_}, {"SETUP_REPORT", report_}};
    p = kit::Start(l, scratch_);
    ASSERT_EQ(p.status, 0) << p.err;
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    std::vector<std::string> ini = {"[source]", "path=" + dir};
    EXPECT_EQ(r.All("file setup.ini"), ini);
    EXPECT_EQ(r.First("cwd"), dir);
    EXPECT_TRUE(r.Has("product f_0001 a.txt 5"));
    EXPECT_TRUE(r.Has("entry setup file 0700"));
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

// The setup program learns where the user started the launcher and which
// file the launcher is, in archive and in loose-file mode, started under a
// relative name; values inherited under those names are replaced.
TEST_F(LauncherRun, SetupProgramGetsTheUsersDirectoryAndTheLaunchersPath)
{
    Build({{"f0_001", kit::StandinArchive()}});
    std::string dir = root_ + "/extracted";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(RunLauncher({"-r:test", "-extract", dir}).status, 0);
    const struct {
        const char *what;
        std::string program, argv0, cwd;
    } cases[] = {
        {"archive mode", launcher_, "work/qsetup", root_},
        {"archive mode, from its own directory", launcher_, "./qsetup", work_},
        {"loose-file mode", dir + "/setup", "../extracted/setup", work_},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ProcOptions l;
        l.program = c.program;
        l.argv = {c.argv0, "-r:test"};
        l.cwd = c.cwd;
        l.env = {{"TMP", tmp_},
                 {"SETUP_REPORT", report_},
                 {"QVSETUP_USER_PWD", "/inherited"},
                 {"QVSETUP_LAUNCHER", "/inherited"}};
        unlink(report_.c_str());
        qvtest::ProcResult p = kit::Start(l, scratch_);
        ASSERT_EQ(p.status, 0) << p.err;
        qvtest::Report r;
        ASSERT_TRUE(r.Load(report_));
        EXPECT_EQ(r.First("env QVSETUP_USER_PWD"), c.cwd);
        EXPECT_EQ(r.First("env QVSETUP_LAUNCHER"), c.program);
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    }
}

TEST_F(LauncherRun, ExtractWithoutDirectoryWritesIntoTheCurrentDirectory)
{
    Build({{"f0_001", kit::StandinArchive()}});
    std::string dir = root_ + "/here";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    qvtest::ProcResult p = RunLauncher({"-r:test", "-extract"}, {}, dir);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(qvtest::ListDir(dir), (std::vector<std::string>{"f0_001", "qvsetup.sums", "setup"}));
}

TEST_F(LauncherRun, ExtractNamesAMemberThatCannotBeWrittenAndFails)
{
    Build({{"f0_001", kit::StandinArchive()}, {"f_0001", kit::ZipOf({})}});
    std::string dir = root_ + "/extracted";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/f_0001").c_str(), 0700), 0);   // blocks the member
    qvtest::ProcResult p = RunLauncher({"-r:test", "-extract", dir});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.err.find("could not write f_0001\n"), std::string::npos) << p.err;
    EXPECT_TRUE(qvtest::Exists(dir + "/f0_001"));

    p = RunLauncher({"-r:test", "-extract", root_ + "/missing"});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.err.find(": could not change directory (" + root_ + "/missing)\n"),
              std::string::npos)
        << p.err;
}

TEST_F(LauncherRun, LibraryPathPutsTheCurrentDirectoryFirst)
{
    Build({{"f0_001", kit::StandinArchive()}});
    const struct {
        const char *name;
        bool set;
        const char *value;
        const char *expected;
    } cases[] = {{"unset", false, "", "."},
                 {"empty", true, "", ".:"},
                 {"dot", true, ".", "."},
                 {"dot first", true, ".:/usr/lib", ".:/usr/lib"},
                 {"dot last", true, "/usr/lib:.", ".:/usr/lib:."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> env;
        if (c.set)
            env.push_back({"LD_LIBRARY_PATH", c.value});
        qvtest::ProcResult p = RunLauncher({"-r:test"}, env);
        ASSERT_EQ(p.status, 0) << p.err;
        qvtest::Report r;
        ASSERT_TRUE(r.Load(report_));
        EXPECT_EQ(r.First("env LD_LIBRARY_PATH"), c.expected);
    }
}

TEST_F(LauncherRun, LinksInASetupArchiveAreNotWrittenThrough)
{
    // The setup archive leaves links to files outside the staging directory
    // under the names of the configuration files and an executable.
    std::string outside = root_ + "/outside";
    ASSERT_TRUE(qvtest::WriteFile(outside, "keep"));
    ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
    Build({{"f0_001", kit::StandinArchive({zipw::Symlink("setup.ini", outside),
                                           zipw::Symlink("zimrc", root_ + "/created"),
                                           zipw::Symlink("qlrev", outside)})}});
    qvtest::ProcResult p = RunLauncher({"-r:test"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(qvtest::ReadFile(outside), "keep");
    EXPECT_EQ(ModeOf(outside), 0644u);
    EXPECT_FALSE(qvtest::Exists(root_ + "/created"));

    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(r.First("file setup.ini"), "[source]");
    EXPECT_EQ(r.All("file zimrc").size(), 3u);
    EXPECT_EQ(r.First("entry setup.ini").substr(0, 5), "file ");
    EXPECT_EQ(r.First("entry qlrev"), "link 0777 " + outside);
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

TEST_F(LauncherRun, StartedThroughPathFindsItsOwnFile)
{
    Build({{"f0_001", kit::StandinArchive()}});
    qvtest::ProcOptions l;
    l.argv = {"qsetup", "-r:test"};
    l.searchPath = true;
    l.cwd = root_;   // holds no qsetup
    l.env = {{"PATH", work_ + ":/usr/bin:/bin"}, {"TMP", tmp_}, {"SETUP_REPORT", report_}};
    struct stat program;
    ASSERT_EQ(stat(kit::BinPath("setup").c_str(), &program), 0);
    std::vector<std::string> ini = {
        "[source]", "path=" + launcher_, "big=1", "offset=" + std::to_string(program.st_size)};

    // From another directory the launcher still gets its real directory.
    qvtest::ProcResult p = kit::Start(l, scratch_);
    ASSERT_EQ(p.status, 0) << p.err;
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(r.All("file setup.ini"), ini);
    EXPECT_EQ(r.First("cwd"), work_);
    EXPECT_EQ(r.First("env LD_LIBRARY_PATH"), ".");

    // A file of the launcher's name in the current directory is not the
    // launcher: neither the restart nor the staging takes it.
    std::string planted = root_ + "/qsetup";
    ASSERT_TRUE(qvtest::WriteFile(planted, "#!/bin/sh\necho ran > \"" + root_ + "/ran\"\n"));
    ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
    unlink(report_.c_str());
    p = kit::Start(l, scratch_);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_FALSE(qvtest::Exists(root_ + "/ran"));
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(r.All("file setup.ini"), ini);

    // Started under a name that no PATH entry holds as this file.
    l.program = launcher_;
    l.searchPath = false;
    l.env[0].second = "/usr/bin:/bin";
    p = kit::Start(l, scratch_);
    EXPECT_EQ(p.status, 255);   // nothing was done: a failure like any other
    EXPECT_EQ(p.err, "qsetup: absolute programpath cannot be found.\n");
    EXPECT_FALSE(qvtest::Exists(root_ + "/ran"));
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

TEST_F(LauncherRun, RelativeTempDirectoryIsMadeAbsoluteAndStillRemoved)
{
    Build({{"f0_001", kit::StandinArchive()}});
    qvtest::ProcOptions l;
    l.argv = {launcher_, "-r:test"};
    l.cwd = root_;
    l.env = {{"TMP", "tmp"}, {"SETUP_REPORT", report_}};
    qvtest::ProcResult p = kit::Start(l, scratch_);
    ASSERT_EQ(p.status, 0) << p.err;
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(qvtest::MaskStagingNames(r.First("staging")), tmp_ + "/qvXXXXXXXX.tmp");
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

TEST_F(LauncherRun, FatalStartAndStagingFailuresExit255)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("libkiv.so.3.0.1", "kiv")})}});

    qvtest::ProcResult p = RunLauncher({"-r:test"}, {{"TMP", root_ + "/nonexistent"}});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(qvtest::MaskStagingNames(p.err).find(
                  ": could not create temporary directory (" + root_ +
                  "/nonexistent/qvXXXXXXXX.tmp): No such file or directory\n"),
              std::string::npos)
        << p.err;

    std::string longValue(1100, 'a');
    p = RunLauncher({"-r:test", "-patch", longValue});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.err.find("too long"), std::string::npos) << p.err;
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());

    // Started under a name holding a line feed and an escape sequence: the
    // name that starts each message is escaped like every other.
    std::string odd = work_ + "/q\n\x1b[2Jsetup";
    ASSERT_EQ(symlink(launcher_.c_str(), odd.c_str()), 0);
    qvtest::ProcOptions o = LauncherOptions({"-r:test"}, {{"TMP", root_ + "/nonexistent"}});
    o.argv[0] = odd;
    p = qvtest::RunProcess(o);
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.err.rfind(work_ + "/q\\n\\x1b[2Jsetup: could not create temporary directory (", 0),
              0u)
        << p.err;
    EXPECT_EQ(p.err.find('\x1b'), std::string::npos) << p.err;

    // A display asked for that cannot be reached: the connection fails
    // before anything is made.
    p = RunLauncher({}, {{"DISPLAY", ":59999"}});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.err.find(": cannot connect to X server :59999\n"), std::string::npos) << p.err;
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    EXPECT_FALSE(qvtest::Exists(report_));
}

TEST_F(LauncherRun, SetupArchiveDeclaringMoreThanTheDiskHoldsIsRefused)
{
    // 1100 members that declare 4 GiB - 1 each: over 4 TiB in all.
    std::vector<zipw::Entry> huge;
    for (int i = 0; i < 1100; i++) {
        zipw::Entry e = zipw::File("big" + std::to_string(i), "x");
        e.uncompressedSize = 0xFFFFFFFF;
        huge.push_back(e);
    }
    Build({{"f0_001", kit::StandinArchive()}, {"f0_002", kit::ZipOf(huge)}});
    qvtest::ProcResult p = RunLauncher({"-r:test"});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(qvtest::MaskStagingNames(p.err).find(": The temporary directory is full. (" + tmp_ +
                                                   "/qvXXXXXXXX.tmp)\n"),
              std::string::npos)
        << p.err;
    EXPECT_FALSE(qvtest::Exists(report_));
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

TEST_F(LauncherRun, PatchSetWithoutAnInstallationEndsBeforeTheMainPass)
{
    Build({{"patch.inf", "Quillon 6.0\r\nlibfoo.so\r\n"}, {"f0_001", kit::StandinArchive()}});
    qvtest::ProcResult p = RunLauncher({"-r:test"});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.err.find("was not found on your system."), std::string::npos) << p.err;
    EXPECT_FALSE(qvtest::Exists(report_));
    // The staging directory went with what the library pass had unpacked.
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

TEST_F(LauncherRun, PatchSetTakesFilesFromTheInstallationNamedWithPatch)
{
    std::string inst = root_ + "/office";
    ASSERT_EQ(mkdir(inst.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((inst + "/program").c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::WriteFile(inst + "/program/libfoo.so.1.0.0", "installed library"));
    ASSERT_TRUE(qvtest::WriteFile(inst + "/program/setup.bin", "installed, not used"));
    Build({{"patch.inf", "Quillon 6.0\r\nlibfoo.so.1.0.0\r\nsetup.bin\r\n"},
           {"f0_001", kit::StandinArchive()}});
    qvtest::ProcResult p = RunLauncher({"-r:test", "-patch", inst});
    ASSERT_EQ(p.status, 0) << p.err;
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(r.All("file zimrc").back(), "ZIM_SERVICES = applicat.rdb");
    EXPECT_EQ(r.First("env KIV_FONTPATH_PRIVATE"), inst + "/share/fonts/truetype");
    EXPECT_TRUE(r.Has("entry libfoo.so.1.0.0 file 0700"));
    EXPECT_EQ(r.First("entry libfoo.so.1").substr(0, 5), "link ");
    // The patch set's own setup.bin ran, not the installation's.
    EXPECT_EQ(qvtest::MaskStagingNames(r.First("staging")), tmp_ + "/qvXXXXXXXX.tmp");
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

TEST_F(LauncherRun, RunsWithTheProgressWindowOnAPrivateDisplay)
{
    XvfbServer server;
    std::string display = server.Start();
    ASSERT_FALSE(display.empty()) << server.error();
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("data.bin", std::string(300000, 'd'), 8)})}});
    // Four workers unpack while the launcher draws the bar.
    qvtest::ProcResult p = RunLauncher({"plain"}, {{"DISPLAY", display}, {"QVSETUP_JOBS", "4"}});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.find('.'), std::string::npos) << p.out;   // the bar, not dots
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(r.All("entry data.bin").size(), 1u);
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());

    // A display option switches the window off even with DISPLAY set.
    p = RunLauncher({"-rsp1"}, {{"DISPLAY", display}});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find('.'), std::string::npos) << p.out;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(r.First("arg 1"), "-rsp1");
}

// --- a hostile environment: shared temporary directories and signals -----

// Waits up to 30 s for ready() to hold. Returns whether it did.
template <class Ready> bool WaitFor(Ready ready)
{
    for (int i = 0; i < 6000; i++) {
        if (ready())
            return true;
        usleep(5000);
    }
    return false;
}

// Whether the launcher has made its staging directory in tmp and put
// something in it.
bool StagingIsFilled(const std::string &tmp)
{
    std::string staging = qvtest::StagingDirIn(tmp);
    return !staging.empty() && !qvtest::ListDir(staging).empty();
}

// A pipe for the launcher's standard output that is full before it starts:
// its first flush of the progress dots, in the middle of the main pass,
// blocks until the test drains the pipe. So whatever the test does before
// Drain() happens while the launcher unpacks.
class FullPipe {
public:
    FullPipe()
    {
        if (pipe(fds_) != 0)
            return;
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        std::string block(4096, 'x');
        while (write(fds_[1], block.data(), block.size()) > 0) {
        }
        for (ssize_t n = 1; n > 0;)
            n = write(fds_[1], "x", 1);
        fcntl(fds_[1], F_SETFL, 0);
    }
    ~FullPipe()
    {
        CloseWriteEnd();
        if (fds_[0] >= 0)
            close(fds_[0]);
    }
    int WriteEnd() const { return fds_[1]; }
    void CloseWriteEnd()
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        fds_[1] = -1;
    }
    // Reads what the pipe holds now, without waiting.
    void ReadSome()
    {
        char buf[65536];
        struct pollfd p = {fds_[0], POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && read(fds_[0], buf, sizeof(buf)) > 0) {
        }
    }
    // Reads until every writer has closed the pipe (or 60 s have passed).
    // Returns whether they all did.
    bool Drain()
    {
        char buf[65536];
        for (int i = 0; i < 600; i++) {
            struct pollfd p = {fds_[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && read(fds_[0], buf, sizeof(buf)) == 0)
                return true;
        }
        return false;
    }

private:
    int fds_[2] = {-1, -1};
};

// The window is shown only where a display was asked for (DISPLAY set and
// not empty) and the X library loads; otherwise the run shows dots and the
// setup program gets exactly the arguments given. A library that does not
// load (not a library, or one that lacks the functions) is named in one
// line. Display options, "-extract" and loose-file runs never load it.
TEST_F(LauncherRun, WithoutADisplayOrAnXLibraryTheRunShowsDots)
{
    Build({{"f0_001", kit::StandinArchive()}});
    std::string notALibrary = root_ + "/notx";
    ASSERT_EQ(mkdir(notALibrary.c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::WriteFile(notALibrary + "/libX11.so.6", ""));
    std::string lacking = std::string(QV_BUILD_DIR) + "/fakex11";
    ASSERT_TRUE(qvtest::Exists(lacking + "/libX11.so.6")) << "build everything first";

    const struct {
        const char *name;
        const char *display;   // null: unset
        std::string libraryPath;
        const char *reason;    // in the one line, null: no line
    } cases[] = {
        {"DISPLAY unset", nullptr, "", nullptr},
        {"DISPLAY empty", "", "", nullptr},
        {"not a library", ":59999", notALibrary, "file too short"},
        {"no X functions", ":59999", lacking, "undefined symbol: X"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> env;
        if (c.display != nullptr)
            env.push_back({"DISPLAY", c.display});
        if (!c.libraryPath.empty())
            env.push_back({"LD_LIBRARY_PATH", c.libraryPath});
        qvtest::ProcResult p = RunLauncher({"plain"}, env);
        ASSERT_EQ(p.status, 0) << p.err;
        // Workers may write the engine's word on a bad CRC anywhere among
        // the dots, right after the first line too.
        EXPECT_NE(p.out.find("\nInitializing installation program"), std::string::npos) << p.out;
        EXPECT_EQ(p.out.back(), '\n');
        if (c.reason == nullptr) {
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
            EXPECT_EQ(p.err.rfind(launcher_ + ": cannot load the X library libX11.so.6 (", 0), 0u)
                << p.err;
            EXPECT_NE(p.err.find(c.reason), std::string::npos) << p.err;
            EXPECT_NE(p.err.find("); showing progress as text\n"), std::string::npos) << p.err;
        }
        qvtest::Report r;
        ASSERT_TRUE(r.Load(report_));
        EXPECT_EQ(r.All("arg 1"), std::vector<std::string>{"plain"});
        EXPECT_FALSE(r.Has("arg 2"));
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    }

    // With a display asked for and a library that would not load, runs that
    // show no window stay silent about it.
    std::vector<std::pair<std::string, std::string>> env = {
        {"DISPLAY", ":59999"}, {"LD_LIBRARY_PATH", notALibrary}};
    for (const char *option : {"-r:test", "-rsp1", "-rsp2"}) {
        SCOPED_TRACE(option);
        qvtest::ProcResult p = RunLauncher({option}, env);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
    }
    std::string dir = root_ + "/extracted";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    qvtest::ProcResult p = RunLauncher({"-extract", dir}, env);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, " extracting files please wait...\n");
    qvtest::ProcOptions l;
    l.argv = {dir + "/setup"};
    l.cwd = root_;
    l.env = {{"TMP", tmp_}, {"SETUP_REPORT", report_}};
    l.env.insert(l.env.end(), env.begin(), env.end());
    p = kit::Start(l, scratch_);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_NE(p.out.find('.'), std::string::npos) << p.out;
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

// The X server ends while the launcher unpacks (its next request fails):
// the run ends with a message, status 255 and nothing in TMP, and the setup
// program never starts. The server ends while the setup program runs: the
// launcher waits for it, cleans up and exits with its status.
TEST_F(LauncherRun, LostXConnectionEndsTheRunWithNothingLeft)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("big.bin", std::string(24 << 20, 'b'), 8)})},
           {"f0_003", kit::ZipOf({zipw::File("big2.bin", std::string(24 << 20, 'c'), 8)})}});
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string(jobs) + " worker(s), while unpacking");
        XvfbServer server;
        std::string display = server.Start();
        ASSERT_FALSE(display.empty()) << server.error();
        qvtest::RunningProc proc = qvtest::StartProcess(
            LauncherOptions({}, {{"DISPLAY", display}, {"QVSETUP_JOBS", jobs}}));
        // Stopped, the server answers no request: the launcher waits in its
        // next drawing of the bar (each allocates its colours) until the
        // server is gone, long before the setup program could start.
        ASSERT_TRUE(WaitFor([&] { return !qvtest::StagingDirIn(tmp_).empty(); }));
        ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
        usleep(100 * 1000);
        ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
        server.Stop();
        qvtest::ProcResult p = qvtest::FinishProcess(&proc);
        EXPECT_EQ(p.status, 255) << p.err;
        EXPECT_NE(p.err.find(": lost the connection to the X server " + display + "\n"),
                  std::string::npos)
            << p.err;
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
        EXPECT_FALSE(qvtest::Exists(report_));
    }

    SCOPED_TRACE("while the setup program runs");
    XvfbServer server;
    std::string display = server.Start();
    ASSERT_FALSE(display.empty()) << server.error();
    std::string ready = root_ + "/ready";
    qvtest::RunningProc proc = qvtest::StartProcess(LauncherOptions(
        {}, {{"DISPLAY", display}, {"SETUP_WAIT_SIGNAL", ready}, {"SETUP_EXIT", "5"}}));
    ASSERT_TRUE(WaitFor([&] { return !qvtest::ReadFile(ready).empty(); }));
    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
    server.Stop();
    ASSERT_EQ(kill(atoi(qvtest::ReadFile(ready).c_str()), SIGUSR1), 0);
    qvtest::ProcResult p = qvtest::FinishProcess(&proc);
    EXPECT_EQ(p.status, 5) << p.err;
    EXPECT_NE(p.err.find(": lost the connection to the X server " + display + "\n"),
              std::string::npos)
        << p.err;
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(r.All("signal"), std::vector<std::string>{std::to_string(SIGUSR1)});
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

// The temporary directory and its ancestors must be owned by root or the
// user and not writable by group or others unless sticky; a refusal names
// the directory at fault and creates nothing.
TEST_F(LauncherRun, TempDirectoryIsTrustedOnlyAfterTheSafePathCheck)
{
    Build({{"f0_001", kit::StandinArchive()}});
    const struct {
        const char *name;
        mode_t mode;
        bool otherOwner;   // chown to an unused uid (root only)
        bool below;        // TMP is a 0700 directory inside the one made
        const char *refusal;   // "" when accepted
    } cases[] = {
        {"writable by others", 0777, false, false, "is writable by group or others and not sticky"},
        {"writable by others only", 0757, false, false,
         "is writable by group or others and not sticky"},
        {"writable by group", 0770, false, false, "is writable by group or others and not sticky"},
        {"unsafe ancestor", 0777, false, true, "is writable by group or others and not sticky"},
        {"other user's", 0755, true, false, "is owned by another user (uid 54321)"},
        {"other user's ancestor", 0755, true, true, "is owned by another user (uid 54321)"},
        {"sticky", 01777, false, false, ""},
        {"own private", 0700, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && geteuid() != 0) {
            printf("skipped \"%s\": only root can give a directory to another user\n", c.name);
            continue;
        }
        std::string dir = root_ + "/shared";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::string tmp = dir;
        if (c.below) {
            tmp = dir + "/inner";
            ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(chown(dir.c_str(), 54321, 54321), 0);
        }

        qvtest::ProcResult p = RunLauncher({"-r:test"}, {{"TMP", tmp}});
        if (c.refusal[0] != '\0') {
            EXPECT_EQ(p.status, 255);
            EXPECT_EQ(p.err, launcher_ + ": refusing the temporary directory " + tmp + ": " + dir +
                                 " " + c.refusal + "\n");
            EXPECT_FALSE(qvtest::Exists(report_));
        } else {
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_TRUE(qvtest::Exists(report_));
        }
        EXPECT_TRUE(qvtest::ListDir(tmp).empty());
        ASSERT_TRUE(qvtest::RemoveTree(dir));
    }

    // A link on the way is resolved first: the physical path is what is
    // checked and used, so whoever may change the link cannot redirect the
    // run later.
    std::string shared = root_ + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(symlink(tmp_.c_str(), (shared + "/link").c_str()), 0);
    qvtest::ProcResult p = RunLauncher({"-r:test"}, {{"TMP", shared + "/link"}});
    EXPECT_EQ(p.status, 0) << p.err;
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(qvtest::MaskStagingNames(r.First("staging")), tmp_ + "/qvXXXXXXXX.tmp");
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

// Whoever renames the staging directory during unpacking and puts a
// directory of their own under its name gets nothing written into theirs
// and nothing of theirs run, and theirs stays, even when it is empty; the
// launcher's own directory is emptied.
TEST_F(LauncherRun, StagingDirectoryReplacedDuringUnpackingIsRefused)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("big.bin", std::string(8 << 20, 'b'), 8)})}});
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "an empty directory planted" : "a setup program planted");
        FullPipe out;
        qvtest::ProcOptions l = LauncherOptions({"-r:test"});
        l.stdoutFd = out.WriteEnd();
        qvtest::RunningProc proc = qvtest::StartProcess(l);
        out.CloseWriteEnd();
        ASSERT_TRUE(WaitFor([&] { return StagingIsFilled(tmp_); }));
        std::string staging = qvtest::StagingDirIn(tmp_);

        std::string moved = tmp_ + "/moved";
        ASSERT_EQ(rename(staging.c_str(), moved.c_str()), 0);
        ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
        std::string planted = staging + "/setup";
        if (!empty) {
            ASSERT_TRUE(qvtest::WriteFile(planted, "#!/bin/sh\necho ran > " + root_ + "/ran\n"));
            ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
        }
        out.Drain();
        qvtest::ProcResult p = qvtest::FinishProcess(&proc);

        // Either way the name is refused as leading elsewhere: the staged
        // setup program is looked up in the directory the launcher made.
        EXPECT_EQ(p.status, 255);
        EXPECT_NE(p.err.find(": " + staging +
                             " no longer leads to the staging directory; "
                             "the setup program is not started.\n"),
                  std::string::npos)
            << p.err;
        EXPECT_FALSE(qvtest::Exists(root_ + "/ran"));
        EXPECT_FALSE(qvtest::Exists(report_));
        ASSERT_TRUE(qvtest::Exists(staging)) << "the planted directory was removed";
        EXPECT_EQ(qvtest::ListDir(staging),
                  empty ? std::vector<std::string>{} : std::vector<std::string>{"setup"});
        EXPECT_TRUE(qvtest::ListDir(moved).empty());
        qvtest::RemoveTree(staging);
        qvtest::RemoveTree(moved);
    }
}

// A signal that ends the run, in the middle of the main pass: the
// staging directory goes, no unpacking worker is left (none holds the
// launcher's standard output any more), and the launcher ends by the same
// signal. Every signal whose default action ends a process and that comes
// from outside, with one process and with unpacking workers, which end
// before the staging directory goes.
TEST_F(LauncherRun, SignalDuringUnpackingRemovesStagingAndEndsByThatSignal)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("big.bin", std::string(8 << 20, 'b'), 8)})},
           {"f0_003", kit::ZipOf({zipw::File("big2.bin", std::string(8 << 20, 'c'), 8)})}});
    const int signals[] = {SIGINT,  SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGPWR,  SIGTRAP, SIGIO,   SIGRTMIN, SIGRTMAX};
    for (const char *jobs : {"1", "4"})
        for (int sig : signals) {
            SCOPED_TRACE(std::string(jobs) + " worker(s), signal " + std::to_string(sig));
            FullPipe out;
            qvtest::ProcOptions l = LauncherOptions({"-r:test"}, {{"QVSETUP_JOBS", jobs}});
            l.stdoutFd = out.WriteEnd();
            l.limits = {{RLIMIT_CORE, 0}};   // SIGQUIT, SIGTRAP, SIGXCPU dump no core
            qvtest::RunningProc proc = qvtest::StartProcess(l);
            out.CloseWriteEnd();
            ASSERT_TRUE(WaitFor([&] { return StagingIsFilled(tmp_); }));
            ASSERT_EQ(kill(proc.pid, sig), 0);
            EXPECT_TRUE(out.Drain());
            qvtest::ProcResult p = qvtest::FinishProcess(&proc);
            EXPECT_EQ(p.status, 128 + sig) << p.err;
            EXPECT_EQ(p.err, "");
            EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
            EXPECT_FALSE(qvtest::Exists(report_));
        }
}

// While the setup program runs, a signal to the launcher is passed on to
// it; the launcher waits for it, cleans up and exits by the status rule.
TEST_F(LauncherRun, SignalWhileTheSetupProgramRunsIsPassedOnToIt)
{
    Build({{"f0_001", kit::StandinArchive()}});
    std::string ready = root_ + "/ready";
    const struct {
        int sig;
        const char *setupExit;
        int expected;
    } cases[] = {{SIGINT, "signal", 1}, {SIGTERM, "4", 4}, {SIGHUP, "0", 0},  {SIGUSR1, "0", 0},
                 {SIGUSR2, "7", 7},     {SIGALRM, "0", 0}, {SIGXCPU, "0", 0}, {SIGPWR, "0", 0},
                 {SIGTRAP, "0", 0},     {SIGRTMIN, "0", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sig);
        unlink(ready.c_str());
        qvtest::RunningProc proc = qvtest::StartProcess(LauncherOptions(
            {"-r:test"}, {{"SETUP_WAIT_SIGNAL", ready}, {"SETUP_EXIT", c.setupExit}}));
        ASSERT_TRUE(WaitFor([&] { return !qvtest::ReadFile(ready).empty(); }));
        ASSERT_EQ(kill(proc.pid, c.sig), 0);
        qvtest::ProcResult p = qvtest::FinishProcess(&proc);
        EXPECT_EQ(p.status, c.expected) << p.err;
        qvtest::Report r;
        ASSERT_TRUE(r.Load(report_));
        EXPECT_EQ(r.All("signal"), std::vector<std::string>{std::to_string(c.sig)});
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    }
}

// ^C typed at the terminal reaches the whole foreground group, the setup
// program included: the launcher does not pass it on a second time.
TEST_F(LauncherRun, InterruptTypedAtTheTerminalReachesTheSetupProgramOnce)
{
    Build({{"f0_001", kit::StandinArchive()}});
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string ready = root_ + "/ready";
    qvtest::ProcOptions l = LauncherOptions({"-r:test"}, {{"SETUP_WAIT_SIGNAL", ready}});
    l.controllingTerminal = ptsname(master);
    qvtest::RunningProc proc = qvtest::StartProcess(l);
    ASSERT_TRUE(WaitFor([&] { return !qvtest::ReadFile(ready).empty(); }));
    ASSERT_EQ(write(master, "\003", 1), 1);
    qvtest::ProcResult p = qvtest::FinishProcess(&proc);
    close(master);

    EXPECT_EQ(p.status, 0) << p.err;
    qvtest::Report r;
    ASSERT_TRUE(r.Load(report_));
    EXPECT_EQ(r.All("signal"), std::vector<std::string>{std::to_string(SIGINT)});
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

// The staging directory's name swapped for a link to another directory
// while the setup program runs: the clean-up refuses and deletes nothing
// there; what the launcher made is emptied through its descriptor. The
// message shows the path escaped (TMP holds a line feed and ESC).
TEST_F(LauncherRun, StagingDirectorySwappedForALinkIsNotCleanedThroughIt)
{
    Build({{"f0_001", kit::StandinArchive()}});
    std::string victim = root_ + "/victim";
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    ASSERT_TRUE(qvtest::WriteFile(victim + "/setup", "keep"));
    std::string tmp = root_ + "/t\n\x1b[1m";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::string ready = root_ + "/ready";
    qvtest::RunningProc proc = qvtest::StartProcess(
        LauncherOptions({"-r:test"}, {{"SETUP_WAIT_SIGNAL", ready}, {"TMP", tmp}}));
    ASSERT_TRUE(WaitFor([&] { return !qvtest::ReadFile(ready).empty(); }));
    std::string staging = qvtest::StagingDirIn(tmp);
    ASSERT_FALSE(staging.empty());
    std::string moved = tmp + "/moved";
    ASSERT_EQ(rename(staging.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), staging.c_str()), 0);
    ASSERT_EQ(kill(atoi(qvtest::ReadFile(ready).c_str()), SIGUSR1), 0);
    qvtest::ProcResult p = qvtest::FinishProcess(&proc);

    EXPECT_EQ(p.status, 255);
    std::string shown = root_ + "/t\\n\\x1b[1m" + staging.substr(tmp.size());
    EXPECT_NE(p.err.find(": " + shown +
                         " no longer leads to the staging directory; "
                         "it is not removed.\n"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(qvtest::ReadFile(victim + "/setup"), "keep");
    EXPECT_TRUE(qvtest::Exists(staging));
    EXPECT_TRUE(qvtest::ListDir(moved).empty());
}

// Started by a parent that ignores SIGCHLD (and others) and blocks signals:
// the setup program's status still comes back, and it starts with an empty
// mask and the dispositions the launcher was started with: default, or
// ignored for a signal that came ignored (nohup, a job in the background,
// a pipeline that ignores SIGPIPE), although the launcher itself ignores
// SIGPIPE and SIGXFSZ and handles the others. An ignored SIGCHLD is not
// passed on.
TEST_F(LauncherRun, InheritedDispositionsAndMaskDoNotReachTheSetupProgram)
{
    Build({{"f0_001", kit::StandinArchive()}});
    const char *const all[] = {
        "SIGINT",  "SIGTERM", "SIGHUP",  "SIGQUIT", "SIGPIPE", "SIGCHLD", "SIGXFSZ",
        "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGXCPU", "SIGTRAP", "SIGPWR",  "SIGRTMIN"};
    const struct {
        const char *name;
        std::vector<int> ignored;
        std::vector<std::string> stayIgnored;
    } cases[] = {
        {"none ignored", {SIGCHLD}, {}},
        {"some ignored",
         {SIGCHLD, SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGUSR2, SIGALRM},
         {"SIGPIPE", "SIGXFSZ", "SIGHUP", "SIGINT", "SIGUSR2", "SIGALRM"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ProcOptions l = LauncherOptions({"-r:test"}, {{"SETUP_EXIT", "3"}});
        l.ignoredSignals = c.ignored;
        l.blockedSignals = {SIGTERM, SIGUSR1};
        qvtest::ProcResult p = qvtest::RunProcess(l);
        EXPECT_EQ(p.status, 3) << p.err;
        qvtest::Report r;
        ASSERT_TRUE(r.Load(report_));
        for (const char *name : all) {
            bool ignored = std::find(c.stayIgnored.begin(), c.stayIgnored.end(), name) !=
                           c.stayIgnored.end();
            EXPECT_EQ(r.First(std::string("disposition ") + name), ignored ? "ignored" : "default")
                << name;
        }
        EXPECT_EQ(r.First("sigmask"), "empty");
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    }
}

// Standard output is a pipe that nobody reads any more (the launcher's
// output piped into a program that has ended): the progress is given up
// with one line, and the installation goes on, with SIGPIPE at its default
// for the setup program. The staging directory goes as always.
TEST_F(LauncherRun, ProgressToAClosedPipeIsGivenUpAndTheRunGoesOn)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("big.bin", std::string(4 << 20, 'b'), 8)})},
           {"f0_003", kit::ZipOf({zipw::File("big2.bin", std::string(4 << 20, 'c'), 8)})}});
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string(jobs) + " worker(s)");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        qvtest::ProcOptions l =
            LauncherOptions({"-r:test"}, {{"QVSETUP_JOBS", jobs}, {"SETUP_EXIT", "4"}});
        l.stdoutFd = fds[1];
        qvtest::ProcResult p = qvtest::RunProcess(l);
        close(fds[1]);
        EXPECT_EQ(p.status, 4) << p.err;
        EXPECT_EQ(p.err, launcher_ +
                             ": cannot write the progress to standard output (Broken pipe); "
                             "going on without it\n");
        qvtest::Report r;
        ASSERT_TRUE(r.Load(report_));
        EXPECT_EQ(r.First("disposition SIGPIPE"), "default");
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    }
}

// Started with SIGHUP ignored (under nohup), the launcher lives through a
// hangup while it unpacks and while the setup program runs: the run
// completes, and the hangup is not passed on to the setup program.
TEST_F(LauncherRun, HangupIgnoredAtStartNeitherEndsTheRunNorIsPassedOn)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("big.bin", std::string(8 << 20, 'b'), 8)})}});
    std::string ready = root_ + "/ready";
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string(jobs) + " worker(s)");
        unlink(ready.c_str());
        FullPipe out;
        qvtest::ProcOptions l = LauncherOptions(
            {"-r:test"},
            {{"QVSETUP_JOBS", jobs}, {"SETUP_WAIT_SIGNAL", ready}, {"SETUP_EXIT", "6"}});
        l.ignoredSignals = {SIGHUP};
        l.stdoutFd = out.WriteEnd();
        qvtest::RunningProc proc = qvtest::StartProcess(l);
        out.CloseWriteEnd();
        // In the main pass: the launcher waits to write its first dot.
        ASSERT_TRUE(WaitFor([&] { return StagingIsFilled(tmp_); }));
        ASSERT_EQ(kill(proc.pid, SIGHUP), 0);
        ASSERT_TRUE(WaitFor([&] {
            out.ReadSome();
            return !qvtest::ReadFile(ready).empty();
        }));
        ASSERT_EQ(kill(proc.pid, SIGHUP), 0);
        usleep(200 * 1000);   // a hangup passed on would be caught by now
        ASSERT_EQ(kill(atoi(qvtest::ReadFile(ready).c_str()), SIGUSR1), 0);
        out.Drain();
        qvtest::ProcResult p = qvtest::FinishProcess(&proc);
        EXPECT_EQ(p.status, 6) << p.err;
        qvtest::Report r;
        ASSERT_TRUE(r.Load(report_));
        EXPECT_EQ(r.All("signal"), std::vector<std::string>{std::to_string(SIGUSR1)});
        EXPECT_EQ(r.First("disposition SIGHUP"), "ignored");
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    }
}

// Under a limit on the user's processes the setup program cannot be
// started: the message names it and why, and the staging directory goes.
// Workers that cannot be started leave the pass to the launcher itself.
// Root is not held to the limit: the launcher runs as nobody.
TEST_F(LauncherRun, SetupProgramThatCannotBeForkedIsNamedWithTheCause)
{
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "running the launcher as nobody needs root and the user nobody";
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("a.txt", std::string(30000, 'a'), 8)})},
           {"f0_003", kit::ZipOf({zipw::File("b.txt", std::string(30000, 'b'), 8)})}});
    std::string tmp = root_ + "/nobody-tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(chown(tmp.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string(jobs) + " worker(s)");
        // The leak check at the exit of a sanitizer build would need a
        // process of its own.
        const char *asan = getenv("ASAN_OPTIONS");
        std::string noLeakCheck = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        qvtest::ProcOptions l = LauncherOptions(
            {"-r:test"}, {{"TMP", tmp}, {"QVSETUP_JOBS", jobs}, {"ASAN_OPTIONS", noLeakCheck}});
        l.uid = (int)nobody->pw_uid;
        l.gid = (int)nobody->pw_gid;
        l.limits = {{RLIMIT_NPROC, 1}};
        qvtest::ProcResult p = qvtest::RunProcess(l);
        EXPECT_EQ(p.status, 255) << p.err;
        EXPECT_EQ(qvtest::MaskStagingNames(p.err),
                  launcher_ + ": cannot start the setup program " + tmp +
                      "/qvXXXXXXXX.tmp/setup (fork: Resource temporarily unavailable)\n");
        EXPECT_EQ(p.out.back(), '\n') << p.out;   // the dots of the whole pass
        EXPECT_FALSE(qvtest::Exists(report_));
        EXPECT_TRUE(qvtest::ListDir(tmp).empty());
    }
}

// The disk fills up while the progress dots are on their line: the message
// starts on a line of its own (standard error starts with a line feed), and
// the staging directory goes.
TEST_F(LauncherRun, DiskFullAfterTheFirstDotIsReportedOnALineOfItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::string mnt = root_ + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    // The first archive's only member is written in one go: the progress
    // call after it writes the first dot, on which the launcher waits. The
    // second archive (stored) takes more room than the first one's copy
    // leaves when it goes.
    Build({{"f0_001", kit::ZipOf({zipw::File("a.txt", std::string(1500, 'a'))})},
           {"f0_002", kit::ZipOf({zipw::File("b.txt", std::string(20000, 'b'))})}});
    FullPipe out;
    qvtest::ProcOptions l = LauncherOptions({"-r:test"}, {{"TMP", mnt}, {"QVSETUP_JOBS", "1"}});
    l.stdoutFd = out.WriteEnd();
    qvtest::RunningProc proc = qvtest::StartProcess(l);
    out.CloseWriteEnd();
    bool written = WaitFor([&] {
        std::string staging = qvtest::StagingDirIn(mnt);
        return !staging.empty() && qvtest::Exists(staging + "/a.txt");
    });
    // Fill the file system: the copy of the next archive finds no room.
    int fd = open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
    std::string block(1 << 16, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    for (ssize_t n = 1; fd >= 0 && n > 0;)
        n = write(fd, "f", 1);
    if (fd >= 0)
        close(fd);
    out.Drain();
    qvtest::ProcResult p = qvtest::FinishProcess(&proc);
    std::vector<std::string> left = qvtest::ListDir(mnt);
    umount(mnt.c_str());

    ASSERT_TRUE(written);
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.err, "\n" + launcher_ + ": cannot copy the setup archive f0_002 out of " +
                         launcher_ + " (No space left on device)\n");
    EXPECT_EQ(left, std::vector<std::string>{"fill"});
}

// A temporary directory on a file system mounted noexec: the execv message
// with its errno, then a line that says why and that TMP chooses another;
// both show the path escaped (the mount point's name holds a line feed and
// ESC).
TEST_F(LauncherRun, NoexecTempDirectoryIsExplained)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a noexec tmpfs needs root";
    std::string mnt = root_ + "/noexec\n\x1b[1m";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOEXEC, "size=64m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    Build({{"f0_001", kit::StandinArchive()}});
    qvtest::ProcResult p = RunLauncher({"-r:test"}, {{"TMP", mnt}});
    std::vector<std::string> left = qvtest::ListDir(mnt);
    umount(mnt.c_str());

    EXPECT_EQ(p.status, 255);
    std::string staging = root_ + "/noexec\\n\\x1b[1m/qvXXXXXXXX.tmp";
    EXPECT_NE(qvtest::MaskStagingNames(p.err).find(
                  "execv failed with file:" + staging + "/setup with 13.\n" + launcher_ + ": " +
                  staging +
                  " lies on a file system mounted noexec, from which "
                  "no program can run; choose another temporary directory with TMP.\n"),
              std::string::npos)
        << p.err;
    EXPECT_TRUE(left.empty());
}

// --- the main pass in workers ---------------------------------------------

// A payload of many setup archives: the setup program, a library archive
// (library pass) and ten more, each with its own directory, a nested file
// (stored or deflated, modes 0644 or 0600), a link and a file at the top,
// and four below shared directories.
Members ManySetupArchives(const std::string &setupScript)
{
    Members m = {{"f0_001", kit::ZipOf({zipw::File("setup", setupScript, 0, 0755),
                                        zipw::File("top.txt", std::string(30000, 't'), 8)})},
                 {"f0_002", kit::ZipOf({zipw::File("libkiv.so.3.0.1", "kiv library")})}};
    for (int i = 3; i <= 12; i++) {
        std::string d = "d" + std::to_string(i);
        std::string data;
        for (int k = 0; data.size() < 20000u * (size_t)i; k++)
            data += std::to_string(i) + "." + std::to_string(k * 40503) + "\n";
        char name[16];
        snprintf(name, sizeof(name), "f0_%03d", i);
        m.push_back({name, kit::ZipOf({zipw::Dir(d + "/", 0750),
                                       zipw::File(d + "/sub/data.bin", data, i % 2 ? 8 : 0,
                                                  i % 3 ? 0644 : 0600),
                                       zipw::Symlink(d + "/link", "sub/data.bin"),
                                       zipw::File(d + ".txt", std::string(100u * i, 'x'), 8)})});
    }
    // Four more that share deep directories on the way but write no path
    // of another's.
    for (int i = 13; i <= 16; i++) {
        std::string n = std::to_string(i);
        m.push_back({"f0_0" + n,
                     kit::ZipOf({zipw::File("usr/share/doc/pkg/n" + n + "/data",
                                            std::string(30000 * (size_t)(i - 12), 'n'), 8),
                                 zipw::File("usr/share/man/man1/t" + n + ".1", n)})});
    }
    m.push_back({"f_0001", kit::ZipOf({zipw::File("a.txt", "product")})});
    return m;
}

TEST_F(LauncherRun, OneAndFourWorkersStageTheSameTreeAndPrintTheSameDots)
{
    // The setup program copies the staging directory, modes and links
    // included, before the launcher removes it.
    Build(ManySetupArchives("#!/bin/sh\nexec cp -a \"$(dirname \"$0\")\" \"$SETUP_TREE\"\n"));
    std::vector<std::string> trees[2];
    std::string dots[2];
    const char *jobs[2] = {"1", "4"};
    for (int j = 0; j < 2; j++) {
        SCOPED_TRACE(jobs[j]);
        // The links point into the staging directory, whose name each run
        // draws: compared with the name masked.
        ASSERT_TRUE(qvtest::RemoveTree(tmp_));
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
        std::string tree = root_ + "/tree" + jobs[j];
        qvtest::ProcResult p =
            RunLauncher({"-r:test"}, {{"QVSETUP_JOBS", jobs[j]}, {"SETUP_TREE", tree}});
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
        trees[j] = qvtest::TreeListing(tree);
        for (std::string &line : trees[j])
            line = qvtest::MaskStagingNames(line);
        dots[j] = p.out;
    }
    ASSERT_GT(trees[0].size(), 50u);
    EXPECT_EQ(trees[1], trees[0]);
    EXPECT_EQ(dots[1], dots[0]);
    EXPECT_GE(archw::CountOf(dots[0], "."), 5u) << dots[0];
    for (const std::string &line : trees[0])
        EXPECT_NE(line.compare(0, 3, "f0_"), 0) << line;   // the copies are gone
    EXPECT_TRUE(std::find(trees[0].begin(), trees[0].end(), "d12/link link 0777 sub/data.bin") !=
                trees[0].end());
}

// A damaged archive, or a member that a file size limit cuts short (the
// write fails: SIGXFSZ is ignored), in one process or in workers: the run
// ends with the message naming the archive, nothing left and the setup
// program never run. The message comes after the progress dots on a line of
// its own: standard output ends with the open line of dots (or the engine's
// word on the archive), standard error starts with one line feed (but for
// the engine's question about the failed write).
TEST_F(LauncherRun, ADamagedArchiveOrAFailedWriteEndsTheRunWithNothingLeft)
{
    // A file size limit above every file of the run but one member (of a
    // small archive).
    const size_t step = 4u << 20;
    size_t limit = (2 * qvtest::ReadFile(kit::StandinPath("setup.bin")).size() / step + 1) * step;
    const struct {
        const char *what;
        const char *jobs;
        size_t fileSizeLimit;   // 0: none
        const char *message;
    } cases[] = {
        {"bad CRC", "4", 0, ": cannot unpack the setup archive f0_005 (result "},
        {"bad CRC", "1", 0, ": cannot unpack the setup archive f0_005 (result "},
        {"file size limit", "4", limit, ": cannot unpack the setup archive f0_004 (result "},
        {"file size limit", "1", limit, ": cannot unpack the setup archive f0_004 (result "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + c.jobs + " worker(s)");
        Members m = {{"f0_001", kit::StandinArchive()}};
        for (int i = 2; i <= 7; i++) {
            // In directories of their own: the whole tree goes.
            zipw::Entry e = zipw::File("d" + std::to_string(i) + "/file",
                                       std::string(5000, 'a' + i), 8);
            if (i == 4 && c.fileSizeLimit != 0)
                e = zipw::File("big", std::string(2 * limit, 'b'), 8);
            if (i == 5 && c.fileSizeLimit == 0)
                e.crc = e.localCrc = 12345;
            m.push_back({"f0_00" + std::to_string(i), kit::ZipOf({e})});
        }
        Build(m);
        qvtest::ProcOptions l = LauncherOptions({"-r:test"}, {{"QVSETUP_JOBS", c.jobs}});
        if (c.fileSizeLimit != 0)
            l.limits = {{RLIMIT_FSIZE, c.fileSizeLimit}};
        qvtest::ProcResult p = qvtest::RunProcess(l);
        EXPECT_EQ(p.status, 255) << p.err;
        size_t at = p.err.find("\n" + launcher_ + c.message);
        EXPECT_NE(at, std::string::npos) << p.err;
        if (c.fileSizeLimit == 0) {
            EXPECT_EQ(at, 0u) << p.err;   // else the engine's word on the failed write is first
        }
        // Workers may write the engine's word on a bad CRC anywhere among
        // the dots, right after the first line too.
        EXPECT_NE(p.out.find("\nInitializing installation program"), std::string::npos) << p.out;
        EXPECT_NE(p.out.back(), '\n') << p.out;
        EXPECT_FALSE(qvtest::Exists(report_));   // the setup program never ran
        EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
    }
}

// An unpacking worker killed by a signal from outside: the run ends with
// the archive named and the signal, nothing left, the setup program never
// run. The launcher waits on its first dot while the workers wait for it to
// read their many progress reports, so both are still there to be killed.
TEST_F(LauncherRun, AWorkerKilledByASignalIsNamed)
{
    std::vector<zipw::Entry> many[2];
    for (int i = 0; i < 20000; i++)
        for (int k = 0; k < 2; k++)
            many[k].push_back(zipw::File("m" + std::to_string(k) + "/" + std::to_string(i), "x"));
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf(many[0])},
           {"f0_003", kit::ZipOf(many[1])}});
    FullPipe out;
    qvtest::ProcOptions l = LauncherOptions({"-r:test"}, {{"QVSETUP_JOBS", "4"}});
    l.stdoutFd = out.WriteEnd();
    qvtest::RunningProc proc = qvtest::StartProcess(l);
    out.CloseWriteEnd();
    std::string children = "/proc/" + std::to_string(proc.pid) + "/task/" +
                           std::to_string(proc.pid) + "/children";
    std::vector<int> workers;
    bool started = WaitFor([&] {
        workers.clear();
        std::string list = qvtest::ReadFile(children);
        for (const char *p = list.c_str(); *p != '\0';) {
            char *end;
            long pid = strtol(p, &end, 10);
            if (end == p)
                break;
            workers.push_back((int)pid);
            p = end;
        }
        std::string staging = qvtest::StagingDirIn(tmp_);
        return workers.size() == 3 && !staging.empty() && qvtest::Exists(staging + "/m0") &&
               qvtest::Exists(staging + "/m1");
    });
    for (int pid : workers)
        kill(pid, SIGKILL);
    out.Drain();
    qvtest::ProcResult p = qvtest::FinishProcess(&proc);
    ASSERT_TRUE(started) << "no three workers seen in " << children;
    EXPECT_EQ(p.status, 255) << p.err;
    EXPECT_NE(p.err.find(launcher_ + ": cannot unpack the setup archive f0_00"), std::string::npos)
        << p.err;
    EXPECT_NE(p.err.find(" (killed by signal 9)\n"), std::string::npos) << p.err;
    EXPECT_FALSE(qvtest::Exists(report_));
    EXPECT_TRUE(qvtest::ListDir(tmp_).empty());
}

}  // namespace
