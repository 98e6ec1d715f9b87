// qvpack create makes setup and product archives from directories: the tree
// that the launcher stages (and that qvunzip extracts) equals the source in
// content, file and directory modes, file times and links, names with
// spaces and "[", "]", "<", ">", ";", "\" included, which are stored as
// they are (Python's zipfile reads the source's names); the archives pass
// Python's zipfile and 7-Zip's test; deflate is used only where it makes a
// member smaller. Inputs that cannot be packed (a name with a control
// character among them, ready-made archives with a member that the engine
// cannot unpack) are refused with their path and leave nothing behind;
// links that point outside the
// tree are packed with a warning that names them. With SOURCE_DATE_EPOCH
// the bytes do not depend on the files' times after it, the umask, the
// order the files were made in or where the tree lies.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/proc.h"
#include "support/tempdir.h"
#include "support/zipwriter.h"
#include "tree_kit.h"

namespace {

using testing::HasSubstr;
using treekit::Node;

const time_t kTime = 1700000000;        // an even second: DOS times keep it

// The path that the open system call the tracee is entering (stopped, at
// syscall info) names, read out of its memory.
std::string OpenedPath(pid_t pid, const struct __ptrace_syscall_info &info)
{
    char buf[4096];
    struct iovec local = {buf, sizeof buf - 1};
    struct iovec remote = {(void *)(uintptr_t)info.entry.args[1], sizeof buf - 1};
    ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    return buf;
}

// Runs qvpack with args under ptrace and, when it is about to open a path
// whose last component is name for the first time, stops it there and
// calls swap before the open goes on: a deterministic moment between the
// walk, which only looks at the entry, and the open. Returns the exit
// status (-1 when it did not end normally) and standard error in *err.
int QvpackSwappingAtOpen(const std::vector<std::string> &args, const std::string &name,
                         const std::function<void()> &swap, const std::string &errFile,
                         std::string *err)
{
    std::vector<std::string> argv = {treekit::Bin("qvpack")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || e < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        // The leak check at exit traces the process itself, which a traced
        // process cannot.
        const char *asan = getenv("ASAN_OPTIONS");
        std::string opts = std::string(asan ? asan : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
        std::vector<char *> v;
        for (const std::string &a : argv)
            v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execv(v[0], v.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return -1;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           (void *)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC));
    int sig = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, (void *)(long)sig) != 0)
            break;
        sig = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
            break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            if (status >> 16 == 0)          // a signal for the tracee, not an event
                sig = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_openat)
            continue;
        std::string path = OpenedPath(pid, info);
        size_t slash = path.rfind('/');
        if ((slash == std::string::npos ? path : path.substr(slash + 1)) != name)
            continue;
        swap();
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        waitpid(pid, &status, 0);
        break;
    }
    *err = qvtest::ReadFile(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prints "ok"/"bad" per archive, then each member's name, method, mode and
// host, as Python's zipfile reads them.
const char kPythonCheck[] =
    "import sys, zipfile\n"
    "for p in sys.argv[1:]:\n"
    "    z = zipfile.ZipFile(p)\n"
    "    print('bad' if z.testzip() else 'ok')\n"
    "    for i in z.infolist():\n"
    "        print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.create_system)\n";

std::string Text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        s += "line " + std::to_string(i * 7 % 1000) + " of the product's readme\n";
    return s.substr(0, n);
}

std::string Noise(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        s[i] = (char)(x >> 23);
    }
    return s;
}

// The setup tree: the stand-in (0700, as staging leaves its programs),
// subdirectories (an empty one, a read-only one, a sticky one), the three
// file modes, names with the characters that other hosts' names take as
// syntax, links.
std::vector<Node> SetupTree()
{
    std::vector<Node> t = treekit::StandinNodes();
    for (Node &n : t)
        n.mode = 0700;
    std::vector<Node> more = {
        {"lib", 'd', 0755, ""},
        {"lib/sub", 'd', 0750, ""},
        {"lib/sub/deep.txt", 'f', 0600, "deep\n"},
        {"lib/big.txt", 'f', 0644, Text(60000)},
        {"empty", 'd', 0755, ""},
        {"tool.sh", 'f', 0755, "#!/bin/sh\necho tool\n"},
        {"with space.txt", 'f', 0644, "spaces\n"},
        {"x[1].txt", 'f', 0644, "bracket\n"},
        {"ro", 'd', 0555, ""},
        {"ro/inside.txt", 'f', 0644, "in a read-only directory\n"},
        {"shared", 'd', 01777, ""},
        {"shared/x\\y", 'f', 0644, "in a sticky directory\n"},
        {"odd;1 <a> b\\c", 'f', 0600, "mapped characters\n"},
        {"noise.bin", 'f', 0644, Noise(5000)},
        {"lnk", 'l', 0, "lib/sub/deep.txt"},
        {"lib/sub/up", 'l', 0, "../big.txt"},
    };
    t.insert(t.end(), more.begin(), more.end());
    return t;
}

std::vector<Node> ProductTree()
{
    return {{"program", 'd', 0755, ""},
            {"program/readme.txt", 'f', 0644, Text(3000)},
            {"program/run", 'f', 0755, "#!/bin/sh\n"},
            {"share", 'd', 0700, ""},
            {"share/private", 'f', 0600, "secret\n"}};
}

class FromDirectories : public testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = qvtest::MakeTempDir("qvtools");
        ASSERT_FALSE(tmp_.empty());
        out_ = tmp_ + "/out";
        ASSERT_TRUE(qvtest::MakeDirs(out_));
        ASSERT_EQ(0, access(treekit::Bin("qvpack").c_str(), X_OK)) << "qvpack is not built";
    }
    void TearDown() override { qvtest::RemoveTree(tmp_); }

    // Makes tree at tmp_/name and returns its path.
    std::string Tree(const std::string &name, const std::vector<Node> &nodes, bool reversed = false,
                     time_t t = kTime)
    {
        std::string root = tmp_ + "/" + name;
        EXPECT_TRUE(qvtest::MakeDirs(root));
        EXPECT_TRUE(treekit::MakeTree(root, nodes, reversed, t));
        return root;
    }

    // Extracts archive with qvunzip into a new directory tmp_/name.
    std::string Unzip(const std::string &archive, const std::string &name)
    {
        std::string dir = tmp_ + "/" + name;
        EXPECT_TRUE(qvtest::MakeDirs(dir));
        qvtest::ProcOptions o;
        o.argv = {treekit::Bin("qvunzip"), "-qq", archive};
        o.cwd = dir;
        qvtest::ProcResult r = qvtest::RunProcess(o);
        EXPECT_EQ(0, r.status) << r.err;
        return dir;
    }

    // The arguments of a create of out_/set.bin around the stand-in, then extra.
    std::vector<std::string> CreateSet(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {
            "create", "-o", out_ + "/set.bin", "--launcher", treekit::Bin("setup")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string tmp_, out_;
};

TEST_F(FromDirectories, StagedAndExtractedTreesEqualTheSource)
{
    std::string s = Tree("s", SetupTree());
    std::string p = Tree("p", ProductTree());
    std::string ins = tmp_ + "/setup.ins";
    ASSERT_TRUE(qvtest::WriteFile(ins, "script\n"));
    std::string file = out_ + "/set.bin";
    qvtest::ProcResult r =
        treekit::Qvpack({"create", "-o", file, "--launcher", treekit::Bin("setup"), "--setup-dir",
                         s, "--product-dir", p, ins});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);               // no link leaves the tree
    // The archives live only inside the launcher file.
    EXPECT_EQ(std::vector<std::string>{"set.bin"}, qvtest::ListDir(out_));

    // Staged by the launcher: the stand-in copies its staging directory.
    std::string copy = tmp_ + "/staged";
    const std::vector<std::pair<std::string, std::string>> copyEnv = {{"SETUP_COPY", copy}};
    qvtest::ProcResult staged =
        treekit::RunLauncher({file, "-r:test"}, tmp_, tmp_ + "/report", copyEnv);
    ASSERT_EQ(0, staged.status) << staged.err;
    EXPECT_EQ(treekit::Snapshot(s, true), treekit::Snapshot(copy, true, {"setup.ini", "zimrc"}));
    struct stat a, b;
    for (const char *f : {"lib/big.txt", "x[1].txt", "lib/sub/deep.txt"}) {
        SCOPED_TRACE(f);
        ASSERT_EQ(0, lstat((copy + "/" + f).c_str(), &a));
        EXPECT_EQ(kTime, a.st_mtime);
    }

    // Extracted by qvunzip from the launcher's own -extract.
    std::string ex = tmp_ + "/ex";
    ASSERT_TRUE(qvtest::MakeDirs(ex));
    ASSERT_EQ(0,
              treekit::RunLauncher({file, "-r:x", "-extract", ex}, tmp_, tmp_ + "/report", copyEnv)
                  .status);
    EXPECT_EQ(treekit::Snapshot(s, true), treekit::Snapshot(Unzip(ex + "/f0_001", "u0"), true));
    std::string u1 = Unzip(ex + "/f_0001", "u1");
    EXPECT_EQ(treekit::Snapshot(p, true), treekit::Snapshot(u1, true));
    ASSERT_EQ(0, lstat((u1 + "/share/private").c_str(), &a));
    ASSERT_EQ(0, lstat((p + "/share/private").c_str(), &b));
    EXPECT_EQ(b.st_mtime, a.st_mtime);

    // Others accept the archives: Python's zipfile and 7-Zip test them.
    qvtest::ProcOptions py;
    py.argv = {"python3", "-c", kPythonCheck, ex + "/f0_001", ex + "/f_0001"};
    py.searchPath = true;
    qvtest::ProcResult pr = qvtest::RunProcess(py);
    ASSERT_EQ(0, pr.status) << pr.err;
    EXPECT_THAT(pr.out, testing::StartsWith("ok\n"));
    EXPECT_THAT(pr.out, HasSubstr("\nok\n"));
    EXPECT_THAT(pr.out, HasSubstr("lnk 0 0o120777 3\n"));
    EXPECT_THAT(pr.out, HasSubstr("empty/ 0 0o40755 3\n"));
    EXPECT_THAT(pr.out, HasSubstr("lib/sub/deep.txt 0 0o100600 3\n"));
    EXPECT_THAT(pr.out, HasSubstr("lib/big.txt 8 0o100644 3\n"));
    EXPECT_THAT(pr.out, HasSubstr("noise.bin 0 0o100644 3\n"));   // deflate would grow it
    for (const char *zip : {"/f0_001", "/f_0001"}) {
        qvtest::ProcOptions sz;
        sz.argv = {"7z", "t", "-bd", ex + zip};
        sz.searchPath = true;
        qvtest::ProcResult t = qvtest::RunProcess(sz);
        EXPECT_EQ(0, t.status) << zip << t.out << t.err;
        EXPECT_THAT(t.out, HasSubstr("Everything is Ok"));
    }
}

TEST_F(FromDirectories, ReadOnlyDirectoriesAreStagedAndRemovedByAnOrdinaryUser)
{
    // Run by an ordinary user, the launcher stages read-only directories
    // with their modes and still removes them with the staging directory.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    std::vector<Node> t = treekit::StandinNodes();
    t.push_back({"ro", 'd', 0555, ""});
    t.push_back({"ro/sub", 'd', 0500, ""});
    t.push_back({"ro/sub/f", 'f', 0644, "x\n"});
    std::string s = Tree("s", t);
    std::string file = out_ + "/set.bin";
    qvtest::ProcResult packed = treekit::Qvpack({"create", "-o", file, "--launcher",
                                                 treekit::Bin("setup"), "--setup-dir", s});
    ASSERT_EQ(0, packed.status) << packed.err;
    std::string tmp = tmp_ + "/shared", rep = tmp_ + "/rep";
    ASSERT_TRUE(qvtest::MakeDirs(tmp));
    ASSERT_TRUE(qvtest::MakeDirs(rep));
    for (const std::string &d : {tmp_, out_, file})
        ASSERT_EQ(0, chmod(d.c_str(), 0755));
    ASSERT_EQ(0, chmod(tmp.c_str(), 01777));
    ASSERT_EQ(0, chmod(rep.c_str(), 0777));
    qvtest::ProcResult r = treekit::RunLauncher(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", file, "-r:x"}, tmp,
        rep + "/report");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_THAT(qvtest::ReadFile(rep + "/report"), HasSubstr("entry ro dir 0555\n"));
    EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(tmp)) << "nothing left in TMP";
}

TEST_F(FromDirectories, MembersInByteOrderAndLevelZeroStoresAll)
{
    std::string s = Tree("s", SetupTree(), true);
    std::string file = out_ + "/set.bin";
    qvtest::ProcResult r =
        treekit::Qvpack({"create", "-o", file, "--launcher", treekit::Bin("setup"), "--no-template",
                         "--level", "0", "--setup-dir", s});
    ASSERT_EQ(0, r.status) << r.err;
    std::string ex = tmp_ + "/ex";
    ASSERT_TRUE(qvtest::MakeDirs(ex));
    qvtest::ProcOptions run;
    run.argv = {file, "-r:x", "-extract", ex};
    ASSERT_EQ(0, qvtest::RunProcess(run).status);
    qvtest::ProcOptions py;
    py.argv = {"python3", "-c", kPythonCheck, ex + "/f0_001"};
    py.searchPath = true;
    qvtest::ProcResult pr = qvtest::RunProcess(py);
    ASSERT_EQ(0, pr.status) << pr.err;
    EXPECT_EQ(
        "ok\n"
        "empty/ 0 0o40755 3\n"
        "lib/ 0 0o40755 3\n"
        "lib/big.txt 0 0o100644 3\n"
        "lib/sub/ 0 0o40750 3\n"
        "lib/sub/deep.txt 0 0o100600 3\n"
        "lib/sub/up 0 0o120777 3\n"
        "lnk 0 0o120777 3\n"
        "noise.bin 0 0o100644 3\n"
        "odd;1 <a> b\\c 0 0o100600 3\n"
        "ro/ 0 0o40555 3\n"
        "ro/inside.txt 0 0o100644 3\n"
        "setup 0 0o100700 3\n"
        "setup.bin 0 0o100700 3\n"
        "shared/ 0 0o41777 3\n"
        "shared/x\\y 0 0o100644 3\n"
        "tool.sh 0 0o100755 3\n"
        "with space.txt 0 0o100644 3\n"
        "x[1].txt 0 0o100644 3\n",
        pr.out);
}

TEST_F(FromDirectories, LinksLeavingTheTreeArePackedWithAWarning)
{
    std::vector<Node> t = treekit::StandinNodes();
    t.push_back({"abs", 'l', 0, "/etc/passwd"});
    t.push_back({"d", 'd', 0755, ""});
    t.push_back({"d/out", 'l', 0, "../../elsewhere"});
    t.push_back({"d/in", 'l', 0, "../d/./../setup"});
    std::string s = Tree("s", t);
    // Many of one kind (over two directories): one line with the count.
    std::vector<Node> many = treekit::StandinNodes();
    for (const char *name : {"a1", "a2", "a3", "a4"})
        many.push_back({name, 'l', 0, "/etc/passwd"});
    many.push_back({"o1", 'l', 0, "../x"});
    many.push_back({"o2", 'l', 0, "../y"});
    std::string m = Tree("m", many);
    std::vector<Node> other = {{"z", 'l', 0, "/z"}};
    std::string o = Tree("o", other);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"one of each kind",
         {"--setup-dir", s},
         "qvpack: " + s + "/abs: warning: symbolic link to the absolute path /etc/passwd\n" +
             "qvpack: " + s +
             "/d/out: warning: symbolic link to ../../elsewhere leaves the packed directory\n"},
        {"many",
         {"--setup-dir", m, "--product-dir", o},
         "qvpack: warning: 5 symbolic links point to absolute paths (first: " + m + "/a1, " + m +
             "/a2, " + m + "/a3, ...); they are packed as they are\n" +
             "qvpack: warning: 2 symbolic links point outside the packed directory (first: " + m +
             "/o1, " + m + "/o2); they are packed as they are\n"},
        {"quiet", {"--quiet", "--setup-dir", m, "--product-dir", o}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {
            "create", "-o", out_ + "/set.bin", "--launcher", treekit::Bin("setup")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        qvtest::ProcResult r = treekit::Qvpack(args);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.err, r.err);
    }
}

// A file, directory or link that the walk found and that is replaced by a
// link before it is read is refused, naming it, instead of being packed
// from where the new link leads.
TEST_F(FromDirectories, RefusesWhatWasSwappedForALinkAfterTheWalk)
{
    std::string outside = Tree("outside", {{"a", 'f', 0600, "secret\n"}});
    std::string secret = outside + "/a";
    struct Case {
        const char *what;
        std::string entry;                  // in the tree, swapped for a link to target
        std::string target;
    };
    const std::vector<Case> cases = {
        {"a file", "victim", secret},
        {"a directory", "sub", outside},
        {"a link", "lnk", secret},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Node> nodes = treekit::StandinNodes();
        nodes.push_back({"victim", 'f', 0644, "plain\n"});
        nodes.push_back({"sub", 'd', 0755, ""});
        nodes.push_back({"sub/a", 'f', 0644, "plain\n"});
        nodes.push_back({"lnk", 'l', 0, "victim"});
        std::string s = Tree(std::string("s-") + c.entry, nodes);
        std::string link = tmp_ + "/link";
        ASSERT_EQ(0, symlink(c.target.c_str(), link.c_str()));
        std::string entry = s + "/" + c.entry;
        int swaps = 0;
        auto swap = [&]() {
            swaps++;
            std::string away = tmp_ + "/away-" + c.entry;
            EXPECT_EQ(0, rename(entry.c_str(), away.c_str()));
            EXPECT_EQ(0, rename(link.c_str(), entry.c_str()));
        };
        std::string err;
        int status = QvpackSwappingAtOpen({"create", "-o", out_ + "/set.bin", "--launcher",
                                           treekit::Bin("setup"), "--setup-dir", s},
                                          c.entry, swap, tmp_ + "/err", &err);
        EXPECT_EQ(1, swaps);
        EXPECT_EQ(1, status) << err;
        EXPECT_THAT(err, HasSubstr("qvpack: " + entry + ": changed while being packed"));
        EXPECT_TRUE(qvtest::ListDir(out_).empty());
    }
}

// Source names and link targets holding a line feed or an escape sequence
// reach create's messages escaped, as qvpack list shows names.
TEST_F(FromDirectories, MessagesShowControlCharactersEscaped)
{
    const std::string raw = "x\n\x1b[2J", shown = "x\\n\\x1b[2J";
    std::vector<Node> nodes = treekit::StandinNodes();
    nodes.push_back({"abs", 'l', 0, "/etc/" + raw});
    nodes.push_back({"out", 'l', 0, "../" + raw});
    std::string links = Tree("links" + raw, nodes);
    std::string fifo = Tree("fifo" + raw, treekit::StandinNodes());
    ASSERT_EQ(0, mkfifo((fifo + "/p" + raw).c_str(), 0644));
    std::string plain = tmp_ + "/plain" + raw;
    ASSERT_TRUE(qvtest::WriteFile(plain, "x"));
    // A ready-made archive with a member of a method the engine does not know.
    zipw::Entry m99 = zipw::File("big.bin", "hello");
    m99.method = 99;
    m99.packed = "hello";
    zipw::Archive a;
    a.entries = {m99};
    ASSERT_TRUE(qvtest::MakeDirs(tmp_ + "/ready" + raw));
    ASSERT_TRUE(qvtest::WriteFile(tmp_ + "/ready" + raw + "/f_0001", zipw::Build(a)));
    // A member name longer than the engine takes, below a name to escape.
    std::string rel;
    for (int i = 0; i < 5; i++)
        rel += std::string(210, 'a' + i) + "/";
    std::string deep = Tree("deep" + raw, treekit::StandinNodes());
    ASSERT_TRUE(qvtest::MakeDirs(deep + "/" + rel));
    const std::string at = tmp_ + "/";

    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"absolute link",
         {"--setup-dir", links},
         0,
         "qvpack: " + at + "links" + shown +
             "/abs: warning: symbolic link to the absolute path /etc/" + shown + "\n"},
        {"link leaving the tree",
         {"--setup-dir", links},
         0,
         "qvpack: " + at + "links" + shown + "/out: warning: symbolic link to ../" + shown +
             " leaves the packed directory\n"},
        {"a FIFO",
         {"--setup-dir", fifo},
         1,
         "qvpack: " + at + "fifo" + shown + "/p" + shown + ": not a regular file, directory"},
        {"not a directory",
         {"--product-dir", plain},
         1,
         "qvpack: " + at + "plain" + shown + ": not a directory\n"},
        {"missing member",
         {at + "none" + raw},
         1,
         "qvpack: " + at + "none" + shown + ": cannot read: "},
        {"ready-made archive refused",
         {at + "ready" + raw + "/f_0001"},
         1,
         "qvpack: " + at + "ready" + shown + "/f_0001: member big.bin cannot be unpacked"},
        {"member name too long",
         {"--setup-dir", deep},
         1,
         "qvpack: " + at + "deep" + shown + "/" + rel.substr(0, rel.size() - 1) +
             ": member name longer than"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ProcResult r = treekit::Qvpack(CreateSet(c.args));
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_EQ(std::string::npos, r.err.find('\x1b'));
        EXPECT_EQ(c.status, (int)qvtest::ListDir(out_).empty());
        unlink((out_ + "/set.bin").c_str());
    }
}

TEST_F(FromDirectories, RefusesWhatCannotBePackedAndLeavesNothing)
{
    std::string good = Tree("good", treekit::StandinNodes());
    std::string nosetup = Tree("nosetup", {{"setup.bin", 'f', 0755, "x"}});
    std::string linksetup = Tree("linksetup",
                                 {{"setup.bin", 'f', 0755, "x"}, {"setup", 'l', 0, "setup.bin"}});
    std::string empty = Tree("empty", {});
    std::string fifo = Tree("fifo", treekit::StandinNodes());
    ASSERT_EQ(0, mkfifo((fifo + "/pipe").c_str(), 0644));
    // A name of 1025 bytes: four directories of 200 with their "/" and a file
    // of 225.
    std::string longname = tmp_ + "/long";
    std::string rel;
    for (int i = 0; i < 4; i++)
        rel += std::string(199, 'a' + i) + "/";
    rel += std::string(225, 'z');
    ASSERT_TRUE(qvtest::MakeDirs(longname + "/" + rel.substr(0, rel.rfind('/'))));
    ASSERT_TRUE(qvtest::WriteFile(longname + "/" + rel, "x"));
    std::vector<Node> tabbed = treekit::StandinNodes();
    tabbed.push_back({"tab\there", 'f', 0644, "x"});
    std::string control = Tree("control", tabbed);
    std::string plain = tmp_ + "/plain";
    ASSERT_TRUE(qvtest::WriteFile(plain, "x"));
    std::string f0 = tmp_ + "/f0_001";
    ASSERT_TRUE(qvtest::WriteFile(f0, "x"));
    // Ready-made archives with a member the engine cannot unpack: BZip2 by
    // 7z (version 4.6 needed), a method it does not know, a shrunk member
    // (no decoder).
    std::string ready = tmp_ + "/ready";
    ASSERT_TRUE(qvtest::MakeDirs(ready + "/7z"));
    ASSERT_TRUE(qvtest::WriteFile(ready + "/7z/big.bin", Text(20000)));
    qvtest::ProcResult z = qvtest::Run(
        {"/bin/sh", "-c",
         "cd " + ready + "/7z && 7z a -tzip -mm=BZip2 -bd out.zip big.bin && mv out.zip f0_002"});
    ASSERT_EQ(0, z.status) << z.out << z.err;
    zipw::Entry m99 = zipw::File("big.bin", "hello");
    m99.method = 99;
    m99.packed = "hello";
    zipw::Entry shrunk = m99;
    shrunk.method = 1;
    for (const auto &e : {std::make_pair("m99", m99), std::make_pair("m1", shrunk)}) {
        zipw::Archive a;
        a.entries = {e.second};
        ASSERT_TRUE(qvtest::MakeDirs(ready + "/" + e.first));
        ASSERT_TRUE(qvtest::WriteFile(ready + "/" + e.first + "/f_0001", zipw::Build(a)));
    }
    const std::string refused = ": member big.bin cannot be unpacked by the launcher (";

    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no start script",
         {"--setup-dir", nosetup},
         {},
         1,
         "qvpack: " + nosetup + ": no regular file \"setup\" at its top"},
        {"start script is a link",
         {"--setup-dir", linksetup},
         {},
         1,
         "qvpack: " + linksetup + ": no regular file \"setup\" at its top"},
        {"second setup dir needs none",
         {"--setup-dir", good, "--setup-dir", nosetup, "--product-dir", empty},
         {},
         1,
         "qvpack: " + empty + ": an empty directory; nothing to pack"},
        {"a FIFO",
         {"--setup-dir", fifo},
         {},
         1,
         "qvpack: " + fifo + "/pipe: not a regular file, directory or symbolic link"},
        {"name too long",
         {"--setup-dir", good, "--product-dir", longname},
         {},
         1,
         "qvpack: " + longname + "/" + rel + ": member name longer than 1024 bytes"},
        {"a control character in a name",
         {"--setup-dir", control},
         {},
         1,
         "qvpack: " + control +
             "/tab\\there: member name holds a control character or 0xff, which the engine "
             "drops\n"},
        {"not a directory",
         {"--product-dir", plain},
         {},
         1,
         "qvpack: " + plain + ": not a directory"},
        {"missing",
         {"--product-dir", tmp_ + "/none"},
         {},
         1,
         "qvpack: " + tmp_ + "/none: cannot read: No such file or directory"},
        {"clash with a ready-made member",
         {"--setup-dir", good, f0},
         {},
         1,
         "member names \"f0_001\" and \"f0_001\" are equal"},
        {"ready-made archive with a BZip2 member",
         {"--setup-dir", good, ready + "/7z/f0_002"},
         {},
         1,
         "qvpack: " + ready + "/7z/f0_002" + refused + "need PK compat. v4.6 (can do v2.0))\n"},
        {"ready-made archive with a member of method 99",
         {"--setup-dir", good, ready + "/m99/f_0001"},
         {},
         1,
         "qvpack: " + ready + "/m99/f_0001" + refused + "compression method 99)\n"},
        {"ready-made archive with a shrunk member",
         {"--setup-dir", good, ready + "/m1/f_0001"},
         {},
         1,
         "qvpack: " + ready + "/m1/f_0001" + refused + "compression method 1)\n"},
        {"level too high",
         {"--level", "13", "--setup-dir", good},
         {},
         2,
         "qvpack: --level 13: not a level from 0 to 12"},
        {"level not a number",
         {"--level", "6x", "--setup-dir", good},
         {},
         2,
         "qvpack: --level 6x: not a level from 0 to 12"},
        {"bad SOURCE_DATE_EPOCH",
         {"--setup-dir", good},
         {{"SOURCE_DATE_EPOCH", "-5"}},
         1,
         "qvpack: SOURCE_DATE_EPOCH=-5: not a number of seconds since 1970"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::ProcResult r = treekit::Qvpack(CreateSet(c.args), c.env);
        EXPECT_EQ(c.status, r.status);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_TRUE(qvtest::ListDir(out_).empty());
    }
}

TEST_F(FromDirectories, SameBytesWhateverTimesUmaskOrderAndPlace)
{
    std::vector<Node> t = SetupTree();
    t.push_back({"old.txt", 'f', 0644, "older than the epoch\n"});
    // Copy A made in the given order under umask 022, copy B reversed under
    // umask 077 an hour later; both after SOURCE_DATE_EPOCH.
    mode_t old = umask(022);
    std::string a = Tree("a", t, false, kTime + 3600);
    umask(077);
    std::string b = Tree("place/b", t, true, kTime + 7200);
    umask(old);
    // One file older than the epoch keeps its own time.
    struct timespec times[2] = {{kTime - 86400, 0}, {kTime - 86400, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (a + "/old.txt").c_str(), times, AT_SYMLINK_NOFOLLOW));
    ASSERT_EQ(0, utimensat(AT_FDCWD, (b + "/old.txt").c_str(), times, AT_SYMLINK_NOFOLLOW));
    std::string p = Tree("p", ProductTree());
    std::vector<std::pair<std::string, std::string>> env = {
        {"SOURCE_DATE_EPOCH", std::to_string(kTime)}};

    std::string outA = out_ + "/a.bin", outB = tmp_ + "/b.bin";
    old = umask(002);
    qvtest::ProcResult ra =
        treekit::Qvpack({"create", "-o", outA, "--launcher", treekit::Bin("setup"), "--setup-dir",
                         a, "--product-dir", p},
                        env);
    umask(077);
    qvtest::ProcResult rb =
        treekit::Qvpack({"create", "-o", outB, "--launcher", treekit::Bin("setup"), "--setup-dir",
                         b + "/", "--product-dir", p},
                        env);
    umask(old);
    ASSERT_EQ(0, ra.status) << ra.err;
    ASSERT_EQ(0, rb.status) << rb.err;
    std::string bytes = qvtest::ReadFile(outA);
    EXPECT_TRUE(bytes == qvtest::ReadFile(outB)) << "the two launcher files differ";

    // The clamp, not a fixed time: a later file gets the epoch, an earlier
    // one keeps its time (the engine restores both).
    std::string ex = tmp_ + "/ex";
    ASSERT_TRUE(qvtest::MakeDirs(ex));
    qvtest::ProcOptions run;
    run.argv = {outA, "-r:x", "-extract", ex};
    ASSERT_EQ(0, qvtest::RunProcess(run).status);
    std::string u = Unzip(ex + "/f0_001", "u");
    struct stat st;
    ASSERT_EQ(0, stat((u + "/tool.sh").c_str(), &st));
    EXPECT_EQ(kTime, st.st_mtime);
    ASSERT_EQ(0, stat((u + "/old.txt").c_str(), &st));
    EXPECT_EQ(kTime - 86400, st.st_mtime);
}

}  // namespace
