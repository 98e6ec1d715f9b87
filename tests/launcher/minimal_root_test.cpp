// Runs of the launcher program in a chroot that holds nothing but the
// dynamic loader, the C library (libc.so.6, libdl.so.2) and /bin/sh. Proves
// that the launcher loads without the X library: with DISPLAY unset or empty
// it shows text progress and loads no X library; with DISPLAY set and
// libX11.so.6 not loadable it says so in one line on standard error and goes
// on the same way. Either way the setup program runs with its files staged,
// its exit status becomes the launcher's and TMP is empty afterwards. The
// second test does the same in a root made from Debian 11's C library
// (glibc 2.31, dlopen still in libdl.so.2), to show that the launcher starts
// on a C library older than 2.34. Both also check a signed launcher file
// against a trust directory in the root. Both need root (chroot); the second needs
// the network once, to fetch the two Debian packages into the build tree.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_kit.h"
#include "support/archive_writer.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace {

// The files of this machine that the minimal root holds: the loader the
// launcher program names, the C library and the shell (Debian's x86-64
// layout; a link among them is copied as a link, with what it points to).
const char *const kHostFiles[] = {"/lib64/ld-linux-x86-64.so.2", "/lib/x86_64-linux-gnu/libc.so.6",
                                  "/lib/x86_64-linux-gnu/libdl.so.2", "/bin/sh"};

// The setup program inside the root, where only the shell's builtins exist:
// it reads the payload staged beside it, writes what it found into
// /work/result and exits 7.
const char kSetupScript[] =
    "#!/bin/sh\n"
    "here=${0%/*}\n"
    "if [ -f \"$here/payload.txt\" ]; then\n"
    "    read -r line <\"$here/payload.txt\"\n"
    "    echo \"staged: $line\" >/work/result\n"
    "else\n"
    "    echo \"no payload in $here\" >/work/result\n"
    "fi\n"
    "exit 7\n";
const char kPayload[] = "payload of the minimal root\n";
const int kSetupExit = 7;

// Copies the file at path (on this machine) to the same path below root,
// making the directories above it. A symbolic link is made again as it is
// and its target copied too, a few levels deep. Returns "" or what failed.
std::string CopyHostFile(const std::string &root, const std::string &path)
{
    std::string at = path;
    for (int depth = 0; depth < 8; depth++) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0)
            return "this machine has no " + at +
                   " (the test knows the Debian x86-64 layout of the loader, the C library "
                   "and /bin/sh)";
        std::string dest = root + at;
        std::string dir = dest.substr(0, dest.rfind('/'));
        if (!qvtest::MakeDirs(dir))
            return "cannot make " + dir;
        if (S_ISREG(st.st_mode)) {
            std::string data;
            if (!qvtest::ReadFile(at, &data) || !qvtest::WriteFile(dest, data) ||
                chmod(dest.c_str(), st.st_mode & 07777) != 0)
                return "cannot copy " + at + " to " + dest;
            return "";
        }
        if (!S_ISLNK(st.st_mode))
            return at + " is neither a regular file nor a symbolic link";
        char target[PATH_MAX];
        ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return "cannot read the link " + at;
        target[n] = '\0';
        if (!qvtest::Exists(dest) && symlink(target, dest.c_str()) != 0)
            return "cannot make the link " + dest;
        at = target[0] == '/' ? std::string(target) : at.substr(0, at.rfind('/') + 1) + target;
    }
    return path + ": too many links";
}

// The chroot program: looked up in this process's PATH and the system's
// directories, since the launcher's own PATH (/bin) may not hold it.
std::string ChrootProgram()
{
    const char *env = getenv("PATH");
    std::string dirs = std::string(env != nullptr ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/chroot";
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Whether out is the text progress: the line "Initializing installation
// program" after an empty one, then only dots (at least one) and the end of
// the line.
bool IsTextProgress(const std::string &out)
{
    const std::string head = "\nInitializing installation program";
    if (out.compare(0, head.size(), head) != 0 || out.size() < head.size() + 2 ||
        out.back() != '\n')
        return false;
    for (size_t i = head.size(); i + 1 < out.size(); i++)
        if (out[i] != '.')
            return false;
    return true;
}

// Whether a line of text holds both a and b.
bool LineHolds(const std::string &text, const std::string &a, const std::string &b)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
            return true;
        start = end + 1;
    }
    return false;
}

// How a run sets DISPLAY and what it must write on standard error.
enum ErrorOutput {
    NOTHING,      // standard error stays empty
    NO_X_LINE,    // one line naming libX11.so.6 and the loader's reason
    LOADER_TRACE, // LD_DEBUG=files: the loader names the C library, never X
};
struct DisplayCase {
    const char *name;
    bool set;
    const char *display;
    ErrorOutput err;
};
const DisplayCase kDisplayCases[] = {
    {"DISPLAY unset", false, "", NOTHING},
    {"DISPLAY=:0 without an X library", true, ":0", NO_X_LINE},
    {"DISPLAY empty", true, "", NOTHING},
    {"DISPLAY unset, the loader tracing what it loads", false, "", LOADER_TRACE},
};

class MinimalRoot : public testing::Test {
protected:
    void SetUp() override
    {
#ifdef QV_SANITIZED
        GTEST_SKIP() << "sanitizer builds link their runtimes into the launcher program, which "
                        "the minimal root does not hold";
#endif
        if (geteuid() != 0)
            GTEST_SKIP() << "chroot needs root: run the tests as root to see the launcher start "
                            "in a root holding only the C library";
        for (const std::string &p : {kit::BinPath("setup"), kit::BinPath("qvpack")})
            ASSERT_TRUE(qvtest::Exists(p)) << p << " missing: build everything first (make build)";
        chroot_ = ChrootProgram();
        ASSERT_NE(chroot_, "") << "no chroot program in PATH, /usr/sbin or /sbin";
        std::string dir = qvtest::MakeTempDir("qvroot");
        char real[PATH_MAX];
        ASSERT_TRUE(!dir.empty() && realpath(dir.c_str(), real) != nullptr)
            << "cannot make a temporary directory";
        dir_ = real;
        root_ = dir_ + "/root";
        setupDir_ = dir_ + "/setup-dir";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0) << root_;
        ASSERT_EQ(mkdir(setupDir_.c_str(), 0755), 0) << setupDir_;
    }
    void TearDown() override { qvtest::RemoveTree(dir_); }

    // Adds an empty sticky /tmp and /work to the root and packs the setup
    // program with its payload into the launcher file /work/my-setup.
    void FinishRootAndPack()
    {
        std::string tmp = root_ + "/tmp", work = root_ + "/work";
        for (const std::string &d : {tmp, work})
            ASSERT_TRUE(qvtest::MakeDirs(d)) << d;
        ASSERT_EQ(chmod(tmp.c_str(), 01777), 0) << tmp;
        ASSERT_TRUE(qvtest::ListDir(tmp).empty()) << tmp;
        std::string script = setupDir_ + "/setup";
        ASSERT_TRUE(qvtest::WriteFile(script, kSetupScript));
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        ASSERT_TRUE(qvtest::WriteFile(setupDir_ + "/payload.txt", kPayload));
        // The text progress starts with its line only when the first write
        // is below one percent of the whole: the small payload is the first
        // member (names go in byte order), this larger one makes the rest.
        std::string bulk;
        while (bulk.size() < 16384)
            bulk += "bulk of the setup archive, to be unpacked after the payload\n";
        ASSERT_TRUE(qvtest::WriteFile(setupDir_ + "/readme.txt", bulk));
        qvtest::ProcResult p =
            qvtest::Run({kit::BinPath("qvpack"), "create", "-o", work + "/my-setup", "--launcher",
                         kit::BinPath("setup"), "--setup-dir", setupDir_});
        ASSERT_EQ(p.status, 0) << "qvpack: " << p.err;
    }

    // Runs chroot ROOT /work/my-setup in a clean environment, DISPLAY as c
    // says.
    qvtest::ProcResult RunInRoot(const DisplayCase &c, const std::string &trustDir = "")
    {
        unlink((root_ + "/work/result").c_str());
        qvtest::ProcOptions o;
        o.argv = {chroot_, root_, "/work/my-setup"};
        o.inheritEnv = false;
        // GCOV_PREFIX: a coverage build writes its counts inside the root,
        // where they cannot land in the build tree, and says nothing.
        o.env = {{"PATH", "/bin"}, {"TMP", "/tmp"}, {"HOME", "/work"}, {"GCOV_PREFIX", "/work"}};
        if (c.set)
            o.env.push_back({"DISPLAY", c.display});
        if (c.err == LOADER_TRACE)
            o.env.push_back({"LD_DEBUG", "files"});
        if (!trustDir.empty())
            o.env.push_back({"QVSETUP_TRUSTED_KEYS", trustDir});
        return qvtest::RunProcess(o);
    }

    // The trust check in the root (the launcher's own libsodium, nothing
    // else loaded): the file unsigned is refused, signed with the key in
    // /work/keys it runs.
    void ExpectTrustCheck()
    {
        kit::KeyPair key = kit::MakeKeyPair();
        ASSERT_TRUE(qvtest::MakeDirs(root_ + "/work/keys"));
        ASSERT_TRUE(qvtest::WriteFile(root_ + "/work/keys/release.pub", key.pubText));
        std::string file = root_ + "/work/my-setup";
        std::string image = qvtest::ReadFile(file);
        ASSERT_TRUE(archw::AddSignBlock(&image));
        ASSERT_TRUE(qvtest::WriteFile(file, image));
        qvtest::ProcResult p = RunInRoot(kDisplayCases[0], "/work/keys");
        EXPECT_EQ(p.status, 255);
        EXPECT_NE(p.err.find("is not signed by a trusted key (it carries no signature)"),
                  std::string::npos)
            << p.err;
        ASSERT_TRUE(archw::SignImage(&image, key.sec));
        ASSERT_TRUE(qvtest::WriteFile(file, image));
        p = RunInRoot(kDisplayCases[0], "/work/keys");
        EXPECT_EQ(p.status, kSetupExit) << p.err;
        EXPECT_EQ(qvtest::ReadFile(root_ + "/work/result"), "staged: " + std::string(kPayload));
        EXPECT_TRUE(qvtest::ListDir(root_ + "/tmp").empty());
    }

    // Runs the launcher file in the root once per case of kDisplayCases.
    void ExpectEveryDisplayCase()
    {
        for (const DisplayCase &c : kDisplayCases) {
            SCOPED_TRACE(c.name);
            qvtest::ProcResult p = RunInRoot(c);
            EXPECT_EQ(p.status, kSetupExit) << p.err;
            EXPECT_TRUE(IsTextProgress(p.out)) << "standard output: " << p.out;
            EXPECT_EQ(qvtest::ReadFile(root_ + "/work/result"), "staged: " + std::string(kPayload));
            EXPECT_TRUE(qvtest::ListDir(root_ + "/tmp").empty());
            switch (c.err) {
            case NOTHING:
                EXPECT_EQ(p.err, "");
                break;
            case NO_X_LINE:
                EXPECT_FALSE(p.err.empty());
                EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << p.err;
                EXPECT_NE(p.err.find("libX11.so.6"), std::string::npos) << p.err;
                EXPECT_NE(p.err.find("cannot open shared object file"), std::string::npos) << p.err;
                break;
            case LOADER_TRACE:
                EXPECT_TRUE(LineHolds(p.err, "file=libc.so.6", "needed by /work/my-setup"))
                    << p.err;
                EXPECT_EQ(p.err.find("libX11"), std::string::npos) << p.err;
                break;
            }
        }
    }

    std::string chroot_, dir_, root_, setupDir_;
};

TEST_F(MinimalRoot, LauncherRunsWithOnlyTheCLibraryAndShowsDotsWithoutX)
{
    for (const char *path : kHostFiles)
        ASSERT_EQ(CopyHostFile(root_, path), "");
    ASSERT_NO_FATAL_FAILURE(FinishRootAndPack());
    ExpectEveryDisplayCase();
    ExpectTrustCheck();
}

TEST_F(MinimalRoot, LauncherStartsOnTheCLibraryOfDebian11)
{
    qvtest::ProcOptions fetch;
    fetch.argv = {"sh", std::string(QV_SOURCE_DIR) + "/scripts/old-libc-root.sh", root_,
                  std::string(QV_BUILD_DIR) + "/oldlibc"};
    fetch.searchPath = true;
    fetch.timeoutSeconds = 90;   // the script gives up on apt by itself first
    qvtest::ProcResult f = qvtest::RunProcess(fetch);
    if (f.status == 3)
        GTEST_SKIP() << "cannot fetch Debian 11's libc6 and dash (no network?): " << f.err;
    ASSERT_EQ(f.status, 0) << f.err;

    // The root's C library is really older than 2.34.
    char target[PATH_MAX];
    std::string libc = root_ + "/lib/x86_64-linux-gnu/libc.so.6";
    ssize_t n = readlink(libc.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << libc;
    target[n] = '\0';
    unsigned minor = 0;
    ASSERT_EQ(sscanf(target, "libc-2.%u.so", &minor), 1) << target;
    EXPECT_LT(minor, 34u) << target;

    ASSERT_NO_FATAL_FAILURE(FinishRootAndPack());
    ExpectEveryDisplayCase();
    ExpectTrustCheck();
}

}  // namespace
