// Proves the command-line front end qvunzip: option letters joined into
// one option string, the default pattern, the listing lines of "v" (names
// with control characters escaped, also in the engine's texts), the exit
// status and the "qvunzip: result N" line, failed writes to standard
// output, no more on standard output than a member declares, usage
// (unknown letters too) and help; that only regular files are read as
// archives, that the append option opens no FIFO or device in a member's
// place, that a closed standard input never lets the archive answer a
// question, and that test mode refuses the names extraction refuses; that
// archives of real writers with a member over 4 GiB (Python's zipfile with
// Zip64 forced, 7-Zip, bsdtar, also written to a pipe, which gives Zip64
// data descriptors) are tested and listed with the member's whole size;
// that -j N (workers) gives the output bytes, exit status and tree of one
// process, also for clashing paths, damaged members and a full disk, and
// that "j" stays the junk-paths letter in every other form.
// Runs the built program; fails when the full build has not made it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sys/mount.h>

#include "support/engine_fixture.h"
#include "support/fsize_limit.h"
#include "support/proc.h"
#include "tree_kit.h"

namespace {

using enginetest::EngineFixture;
using zipw::File;

class QvunzipTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        tool_ = std::string(QV_BIN_DIR) + "/qvunzip";
        ASSERT_EQ(0, access(tool_.c_str(), X_OK)) << tool_ << " is not built";
    }

    // Runs qvunzip with args in the extraction folder, standard input at
    // its end. Returns the exit status; the streams go to *out and *err.
    int Run(const std::vector<std::string> &args, std::string *out, std::string *err)
    {
        std::vector<std::string> argv = {tool_};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::ProcResult r = qvtest::Run(argv);
        *out = r.out;
        *err = r.err;
        return r.status;
    }

    // The last line of text.
    static std::string LastLine(const std::string &text)
    {
        std::string t = text;
        if (!t.empty() && t.back() == '\n')
            t.pop_back();
        size_t p = t.rfind('\n');
        return p == std::string::npos ? t : t.substr(p + 1);
    }

    std::string tool_;
};

// Python writer: SMALL and BIG into OUT ("-" for standard output), both
// deflated at level 1 with Zip64 forced.
const char kPythonZip64Writer[] =
    "import sys, zipfile\n"
    "small, big, out = sys.argv[1:4]\n"
    "f = sys.stdout.buffer if out == '-' else open(out, 'wb')\n"
    "with zipfile.ZipFile(f, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
    "    for path, name in ((small, 'small.txt'), (big, 'big.bin')):\n"
    "        with open(path, 'rb') as r, z.open(name, 'w', force_zip64=True) as w:\n"
    "            while True:\n"
    "                b = r.read(1 << 24)\n"
    "                if not b:\n"
    "                    break\n"
    "                w.write(b)\n";

// Real writers' archives of small.txt and big.bin, a sparse file just over
// 4 GiB, made in the test's directory (removed with it).
class QvunzipBig : public QvunzipTest {
protected:
    static constexpr unsigned long long kBig = (4ull << 30) + 65536;

    void SetUp() override
    {
        QvunzipTest::SetUp();
        src_ = root_ + "/src";
        ASSERT_TRUE(qvtest::MakeDirs(src_));
        ASSERT_TRUE(qvtest::WriteFile(src_ + "/small.txt", "small\n"));
        int fd = open((src_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)kBig), 0);
        close(fd);
    }

    static bool Have(const char *tool)
    {
        return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Makes zip with the shell command (ZIP in it stands for the path),
    // then tests it with qvunzip and lists it. descriptor: the writer
    // streams, so big.bin's local header must have bit 3.
    void WriteTestAndList(const std::string &label, const std::string &command, bool descriptor)
    {
        SCOPED_TRACE(label);
        std::string zip = zips_ + "/" + label + ".zip";
        std::string cmd = command;
        for (size_t p; (p = cmd.find("ZIP")) != std::string::npos;)
            cmd.replace(p, 3, zip);
        qvtest::ProcResult w = qvtest::Run({"/bin/sh", "-c", cmd});
        ASSERT_EQ(w.status, 0) << w.err;
        if (descriptor) {
            std::string head = qvtest::ReadFile(zip).substr(0, 4096);
            size_t h = head.find("big.bin");
            ASSERT_TRUE(h != std::string::npos && h >= 30);
            EXPECT_NE(head[h - 30 + 6] & 8, 0) << "big.bin has a data descriptor";
        }

        std::string out, err;
        EXPECT_EQ(Run({"-t", "-q", zip}, &out, &err), 0) << err;
        EXPECT_EQ(out, "No errors detected in " + zip + " for the 2 files tested.");
        EXPECT_EQ(Run({"-v", zip}, &out, &err), 0) << err;
        // In the writer's order.
        EXPECT_NE(out.find("6 small.txt\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::to_string(kBig) + " big.bin\n"), std::string::npos) << out;
        unlink(zip.c_str());
    }

    std::string src_;
};

TEST_F(QvunzipBig, PythonZipfileWithZip64Forced)
{
    if (!Have("python3"))
        GTEST_SKIP() << "python3 missing";
    std::string writer = root_ + "/writer.py";
    ASSERT_TRUE(qvtest::WriteFile(writer, kPythonZip64Writer));
    std::string args = "python3 " + writer + " " + src_ + "/small.txt " + src_ + "/big.bin ";
    // To a pipe: Zip64 local headers and data descriptors with 8-byte
    // sizes (to a file it writes what 7-Zip and bsdtar write below).
    WriteTestAndList("python-pipe", args + "- | cat > ZIP", true);
}

TEST_F(QvunzipBig, SevenZip)
{
    if (!Have("7z"))
        GTEST_SKIP() << "7z missing";
    WriteTestAndList("7z", "cd " + src_ + " && 7z a -tzip -mx1 -mmt=on -bd ZIP small.txt big.bin",
                     false);
}

TEST_F(QvunzipBig, Bsdtar)
{
    if (!Have("bsdtar"))
        GTEST_SKIP() << "bsdtar missing";
    std::string args = "bsdtar --format zip --options zip:compression-level=1 -C " + src_ + " -cf ";
    WriteTestAndList("bsdtar-file", args + "ZIP small.txt big.bin", false);
    WriteTestAndList("bsdtar-pipe", args + "- small.txt big.bin | cat > ZIP", true);
}

TEST_F(QvunzipTest, ExtractsBelowTheCurrentDirectory)
{
    std::string zip = Put({File("d/m.txt", "hello", 8), File("n", "x")});
    std::string out, err;
    EXPECT_EQ(Run({"-o", "-qq", zip}, &out, &err), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(Contents("d/m.txt"), "hello");

    // Letters of several arguments are joined: "t" and "q" give the summary.
    EXPECT_EQ(Run({"-t", "-q", zip, "d/*"}, &out, &err), 0);
    EXPECT_EQ(out, "No errors detected in " + zip + " for the 1 file tested.");
}

TEST_F(QvunzipTest, ListsSizesAndNames)
{
    std::string zip = Put({File("d/m.txt", "hello", 8), zipw::Dir("e"), File("n", "xy")});
    std::string out, err;
    // A complete listing is a success.
    EXPECT_EQ(Run({"-v", zip}, &out, &err), 0);
    EXPECT_EQ(out, "5 d/m.txt\n0 e/\n2 n\n");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(Exists("n"));

    EXPECT_EQ(Run({"-v", zip, "d/*"}, &out, &err), 0);
    EXPECT_EQ(out, "5 m.txt\n");
    // A pattern that selects nothing still says so.
    EXPECT_EQ(Run({"-v", zip, "x/*"}, &out, &err), 255);
    EXPECT_EQ(out, "");
    EXPECT_EQ(LastLine(err), "qvunzip: result 1111");
}

TEST_F(QvunzipTest, FailedWritesToStandardOutputAreFailures)
{
    std::string zip = Put({File("m.txt", std::string(5000, 'm'), 8), File("n", "x")});
    for (const char *options : {"-v", "-c", "-cqq", "-j 4 -t"}) {
        SCOPED_TRACE(options);
        qvtest::ProcResult r =
            qvtest::Run({"/bin/sh", "-c", tool_ + " " + options + " " + zip + " >/dev/full"});
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(r.err.find("cannot write to standard output") != std::string::npos ||
                    r.err.find("write error") != std::string::npos)
            << r.err;
    }
}

TEST_F(QvunzipTest, StandardOutputGetsNoMoreThanTheDeclaredSize)
{
    // A deflated member that declares 40,000 bytes and decodes to 1 MiB:
    // of the decoder's whole windows only the declared bytes reach standard
    // output (after the progress text, which "qq" leaves out), and the
    // member is an error.
    zipw::Entry e = File("m", std::string(1 << 20, 'w'), 8);
    e.uncompressedSize = e.localUncompressedSize = 40000;
    std::string zip = Put({e});
    const std::string data(40000, 'w');
    const std::string longer = "  error:  data longer than the declared size (40000 bytes)";
    const struct {
        const char *option;
        std::string out;
        std::string err;
    } cases[] = {
        {"-c", "  Inflating: m" + std::string(21, ' ') + " " + data, longer},
        {"-cqq", data, longer + " for m"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        std::string out, err;
        EXPECT_EQ(Run({c.option, zip}, &out, &err), UZ_ERR);
        EXPECT_EQ(out.size(), c.out.size());
        EXPECT_TRUE(out == c.out);
        EXPECT_EQ(err, c.err + "\nqvunzip: result 2\n");
    }
}

// Names with a line feed or an escape sequence cannot forge a listing line
// or reach the terminal raw: the listing, the progress texts and the
// messages show them escaped; non-ASCII bytes stay as they are.
TEST_F(QvunzipTest, ShowsControlCharactersInNamesEscaped)
{
    std::string zip = Put({File("a\nb", "x"), File("e\x1b[2Jc", "yz"), File("t\xc3\xbc\x7f", "w")});
    std::string out, err, all;
    EXPECT_EQ(Run({"-v", zip}, &out, &err), 0);
    all += out + err;
    EXPECT_EQ(out, "1 a\\nb\n2 e\\x1b[2Jc\n1 t\xc3\xbc\\x7f\n");

    EXPECT_EQ(Run({"-t", zip}, &out, &err), 0);
    all += out + err;
    EXPECT_NE(out.find("  Testing: a\\nb "), std::string::npos) << out;
    EXPECT_NE(out.find("  Testing: e\\x1b[2Jc "), std::string::npos) << out;

    // The engine's messages to standard error: a member it skips.
    zip = Put({File("m\x1b]0;t\a", "q", 7)}, "b.zip");
    EXPECT_EQ(Run({"-t", zip}, &out, &err), 2);
    all += out + err;
    EXPECT_NE(err.find(" skipping: m\\x1b]0;t\\x07 "), std::string::npos) << err;
    for (unsigned char c : all)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << (int)c;
}

TEST_F(QvunzipTest, ExitStatusCarriesTheResult)
{
    std::string bad = zips_ + "/bad.zip";
    ASSERT_TRUE(qvtest::WriteFile(bad, std::string(100, 'x')));
    std::string out, err;
    EXPECT_EQ(Run({bad}, &out, &err), 2);
    EXPECT_EQ(LastLine(err), "qvunzip: result 2");
    EXPECT_EQ(Run({zips_ + "/missing"}, &out, &err), 255);
    EXPECT_EQ(LastLine(err), "qvunzip: result 1001");
}

// Test mode takes the names as extraction does: a local header that names
// another member than the central directory, and a name that leads out of
// the current directory, fail both modes with the same result and a message
// naming the member, and test mode never calls such an archive sound.
TEST_F(QvunzipTest, TestModeRefusesTheNamesThatExtractionRefuses)
{
    const std::string abs = root_ + "/abs.txt";
    const struct {
        const char *label;
        std::string central, local; // local "": the central name
        std::string message; // in both modes
    } cases[] = {
        {"local name with ..", "f.txt", "../../x", "f.txt:  mismatching local filename (../../x)"},
        {"local name with a leading /", "f.txt", abs,
         "f.txt:  mismatching local filename (" + abs + ")"},
        {"local name simply different", "f.txt", "g.txt",
         "f.txt:  mismatching local filename (g.txt)"},
        {"both names with ..", "../../x", "", "[../../x]"},
        {"both names with a leading /", abs, "", "[" + abs + "]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        zipw::Entry e = File(c.central, "data", 8);
        e.localName = c.local;
        std::string zip = Put({e, File("ok.txt", "fine")});
        std::string out, err;
        EXPECT_EQ(Run({"-t", zip}, &out, &err), UZ_ERR);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(LastLine(err), "qvunzip: result 2");
        EXPECT_EQ(Run({"-tq", zip}, &out, &err), UZ_ERR);
        EXPECT_EQ(out, "At least one error was detected in " + zip + ".");

        EXPECT_EQ(Run({"-o", "-qq", zip}, &out, &err), UZ_ERR);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(Exists("f.txt"));
        EXPECT_FALSE(Exists("g.txt"));
        EXPECT_FALSE(qvtest::Exists(abs));
        EXPECT_EQ(Contents("ok.txt"), "fine");
    }
}

TEST_F(QvunzipTest, OnlyRegularFilesAreReadAsArchives)
{
    std::string fifo = zips_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string dir = zips_ + "/dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string path;
    } cases[] = {{"FIFO, test mode", {"-t", fifo}, fifo},
                 {"FIFO, listing", {"-v", fifo}, fifo},
                 {"directory without .zip", {dir}, dir},
                 {"device", {"-t", "/dev/zero"}, "/dev/zero"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ProcOptions o;
        o.argv = {tool_};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.timeoutSeconds = 10; // a blocking open fails the test, not the run
        qvtest::ProcResult r = qvtest::RunProcess(o);
        EXPECT_EQ(r.status, UZ_NOOPEN);
        EXPECT_EQ(r.err, "error:  zipfile [ " + c.path +
                             " ] is not a regular file\n"
                             "qvunzip: result 9\n");
    }
}

TEST_F(QvunzipTest, AppendOptionRefusesSpecialFilesInTheTargetsPlace)
{
    // A FIFO (no reader: opening it to write would wait for ever) and a
    // character device (the null device's numbers) stand where the member
    // goes: with the append option neither is opened, the member cannot be
    // created, and what stands there stays as it was.
    std::string zip = Put({File("m", "data")});
    const struct {
        const char *label;
        mode_t type;
    } cases[] = {{"FIFO", S_IFIFO}, {"character device", S_IFCHR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        ASSERT_EQ(mknod("m", c.type | 0600, c.type == S_IFCHR ? makedev(1, 3) : 0), 0)
            << strerror(errno);
        struct stat before;
        ASSERT_EQ(lstat("m", &before), 0);
        qvtest::ProcOptions o;
        o.argv = {tool_, "-oy", zip};
        o.timeoutSeconds = 10; // a blocking open fails the test, not the run
        qvtest::ProcResult r = qvtest::RunProcess(o);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "m:  cannot create\nqvunzip: result 502\n");
        struct stat after;
        ASSERT_EQ(lstat("m", &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
}

TEST_F(QvunzipTest, ClosedStandardInputNeverTakesAnswersFromTheArchive)
{
    // With standard input closed the archive would become descriptor 0:
    // its bytes ("A\n" over and over) would then answer the replace
    // question with "All" and overwrite both files.
    std::string answers;
    for (int i = 0; i < 2000; i++)
        answers += "A\n";
    std::string zip = Put({File("a", answers), File("b", "new")});
    ASSERT_TRUE(qvtest::WriteFile(out_ + "/a", "old a"));
    ASSERT_TRUE(qvtest::WriteFile(out_ + "/b", "old b"));
    qvtest::ProcResult r = qvtest::Run({"/bin/sh", "-c", "exec \"$@\" 0<&-", "sh", tool_, zip});
    EXPECT_EQ(r.status, 0) << r.err;
    // /dev/null in its place can answer nothing: no question is asked.
    EXPECT_EQ(r.err.find("replace a?"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a:  exists, not replaced."), std::string::npos) << r.err;
    EXPECT_EQ(Contents("a"), "old a");
    EXPECT_EQ(Contents("b"), "old b");
}

TEST_F(QvunzipTest, FullDiskWithNobodyToAnswerStopsWithoutAQuestion)
{
    // The file size limit makes the member's writes fail as on a full
    // disk. With standard input at its end (/dev/null, an empty file) no
    // answer can come, and in the launcher's quiet mode "qq" none is
    // needed: the error stands alone, the run stops there (result 504, the
    // later member not written) and ends with the result line. Otherwise
    // an answer on a pipe is asked for.
    std::string zip = Put({File("big", zipw::Lines(300000, 1), 8), File("later", "x")});
    std::string empty = root_ + "/empty";
    ASSERT_TRUE(qvtest::WriteFile(empty, ""));
    struct {
        const char *label;
        std::string input; // a shell redirection or pipe in front
        const char *option;
        bool asked;
    } cases[] = {
        {"/dev/null", "</dev/null", "-q", false},
        {"an empty file", "<" + empty, "-q", false},
        {"an answer on a pipe", "printf 'n\\n' |", "-q", true},
        {"an answer on a pipe, quiet mode qq", "printf 'y\\n' |", "-qq", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        std::string run = std::string("\"$0\" ") + c.option + " \"$1\"";
        std::string cmd = c.input[0] == '<' ? "exec " + run + " " + c.input : c.input + " " + run;
        qvtest::ProcResult r;
        {
            qvtest::FileSizeLimit limit(100000);
            r = qvtest::Run({"/bin/sh", "-c", cmd, tool_, zip});
        }
        EXPECT_EQ(r.status, 255);
        const std::string error = "big:  write error (disk full?).";
        if (c.asked) {
            EXPECT_EQ(r.err, error + "  Continue? (y/n/^C) \nqvunzip: result 504\n");
        } else {
            EXPECT_EQ(r.err, error + "\nqvunzip: result 504\n");
            EXPECT_EQ(r.err.find("Continue?"), std::string::npos);
        }
        EXPECT_FALSE(Exists("later"));
    }
}

// Members spread over many directories: n files of a few lines each in
// groups of directories, with directory entries, made on Unix.
std::vector<zipw::Entry> SpreadMembers(int n, const std::string &top)
{
    std::vector<zipw::Entry> v;
    for (int d = 0; d < 9; d++)
        v.push_back(zipw::Dir(top + "d" + std::to_string(d) + "/", d == 4 ? 0555 : 0750));
    for (int i = 0; i < n; i++) {
        std::string dir = top + "d" + std::to_string(i % 9) + "/s" + std::to_string(i % 4) + "/";
        v.push_back(File(dir + "f" + std::to_string(i), zipw::Lines(100 + 37 * i, i),
                         i % 3 ? 8 : 0));
    }
    return v;
}

std::vector<zipw::Entry> Joined(std::vector<zipw::Entry> a, const std::vector<zipw::Entry> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The same run with -j 4 as with -j 1 (and the default, which is one
// process): the same bytes on standard output and standard error, the same
// exit status and the same tree, for each archive and each mode (the -j 4
// run started with SIGCHLD ignored).
TEST_F(QvunzipTest, JobsGiveTheOutputStatusAndTreeOfOneProcess)
{
    zipw::Entry badCrc = File("c1/bad.txt", zipw::Lines(3000, 7), 8);
    badCrc.crc = badCrc.localCrc = 0x12345678;
    zipw::Entry badMethod = File("c2/bzip.bin", "", 99);
    badMethod.packed = "not data";
    zipw::Entry badOffset = File("c3/far.txt", "far", 0);
    badOffset.headerOffset = 0x7fffff00;
    zipw::Entry shortData = File("c4/short.txt", zipw::Lines(5000, 9), 8);
    shortData.uncompressedSize = 100;
    const std::vector<zipw::Entry> spread = SpreadMembers(150, "");
    const struct {
        const char *label;
        std::vector<zipw::Entry> entries;
        rlim_t limit; // file size limit, 0 none
        bool tmpfs; // extract into a small file system of its own
    } cases[] = {
        {"many small members", spread, 0, false},
        {"one big member",
         {File("big/one.bin", zipw::Lines(3 << 20, 3), 8), File("small/a", "a"), File("b", "b")},
         0,
         false},
        // The same name twice, a file on the way to another member, a
        // directory entry where a file stands; each pair in one order.
        {"clashing paths",
         Joined({File("x", "first x"), File("a", "file a"), zipw::Dir("y/"), File("y", "file y"),
                 File("x", "second x", 8), File("a/b", "under a"), File("l/m", "m")},
                SpreadMembers(30, "t/")),
         0, false},
        // A CRC error (103) before a bad local header offset (set to 3),
        // a method the engine cannot unpack (skipped, 2) among more than
        // one block of members, data longer than declared.
        {"damaged members",
         Joined(Joined(SpreadMembers(40, "p/"), {badCrc, File("c1/ok", "ok")}),
                Joined(SpreadMembers(40, "q/"), {badMethod, badOffset, shortData})),
         0, false},
        {"file size limit", Joined({File("big.bin", zipw::Lines(300000, 1), 8)}, spread), 100000,
         false},
        {"full disk", Joined(spread, {File("z/big.bin", zipw::Lines(3 << 20, 5), 0)}), 0, true},
    };
    // Options, and the pattern after the archive ("" none); "c" and "v"
    // run in one process whatever -j says.
    const struct {
        std::vector<std::string> options;
        std::string pattern;
    } modes[] = {{{"-o"}, ""},  {{"-qq", "-o"}, ""}, {{"-t"}, ""}, {{"-tq"}, ""}, {{"-n"}, ""},
                 {{"-oj"}, ""}, {{"-o"}, "*d[13]*"}, {{"-c"}, ""}, {{"-v"}, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string zip = Put(c.entries);
        std::string mnt = root_ + "/small";
        if (c.tmpfs) {
            ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
            if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
                rmdir(mnt.c_str());
                std::cerr << "no tmpfs here: " << strerror(errno) << "\n";
                continue;
            }
        }
        for (const auto &mode : modes) {
            SCOPED_TRACE(mode.options[0] + (mode.options.size() > 1 ? " " + mode.options[1] : "") +
                         " " + mode.pattern);
            qvtest::ProcResult r[2];
            std::map<std::string, std::string> tree[2];
            for (int k = 0; k < 2; k++) {
                std::string dir = (c.tmpfs ? mnt : root_) + "/j" + std::to_string(k);
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
                qvtest::ProcOptions o;
                o.argv = {tool_, "-j", k ? "4" : "1"};
                o.argv.insert(o.argv.end(), mode.options.begin(), mode.options.end());
                o.argv.push_back(zip);
                if (!mode.pattern.empty())
                    o.argv.push_back(mode.pattern);
                o.cwd = dir;
                // Started with SIGCHLD ignored, as some daemons leave it:
                // the workers' ends are seen all the same.
                if (k == 1)
                    o.ignoredSignals = {SIGCHLD};
                if (c.limit) {
                    qvtest::FileSizeLimit limit(c.limit);
                    r[k] = qvtest::RunProcess(o);
                } else {
                    r[k] = qvtest::RunProcess(o);
                }
                tree[k] = treekit::Snapshot(dir, true);
                qvtest::RemoveTree(dir);
            }
            EXPECT_EQ(r[1].status, r[0].status) << r[1].err;
            EXPECT_TRUE(r[1].out == r[0].out) << r[1].out << "\n----\n" << r[0].out;
            EXPECT_EQ(r[1].err, r[0].err);
            EXPECT_TRUE(tree[1] == tree[0]);
            EXPECT_GT(tree[0].size() + r[0].out.size() + r[0].err.size(), 0u);
        }
        if (c.tmpfs) {
            EXPECT_EQ(umount(mnt.c_str()), 0);
            rmdir(mnt.c_str());
        }
    }
}

// Workers that cannot be started: none at all leaves the whole run to one
// process, with its output; one that cannot be started after others ends
// the run as a failure with a message, never as a success. The limit on the
// processes of an otherwise unused user decides how many start.
TEST_F(QvunzipTest, JobsThatCannotStartAreNeverASuccess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running as another user needs root";
    const int uid = 64999;
    std::string zip = Put(SpreadMembers(40, ""));
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(zips_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(zip.c_str(), 0644), 0);
    qvtest::ProcResult one;
    const struct {
        unsigned long processes; // the user's limit
        const char *jobs;
    } cases[] = {{1, "1"}, {1, "4"}, {2, "4"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-j ") + c.jobs + ", processes " + std::to_string(c.processes));
        std::string dir = root_ + "/as-user";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), uid, uid), 0);
        qvtest::ProcOptions o;
        o.argv = {tool_, "-j", c.jobs, "-o", zip};
        o.cwd = dir;
        o.uid = uid;
        o.gid = uid;
        o.limits = {{RLIMIT_NPROC, c.processes}};
        // The leak check at the exit of a sanitizer build would need a
        // process of its own.
        const char *asan = getenv("ASAN_OPTIONS");
        o.env = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};
        qvtest::ProcResult r = qvtest::RunProcess(o);
        qvtest::RemoveTree(dir);
        if (c.jobs[0] == '1') {
            ASSERT_EQ(r.status, 0) << r.err;
            one = r;
        } else if (c.processes == 1) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == one.out);
            EXPECT_EQ(r.err, one.err);
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(LastLine(r.err),
                      "qvunzip: a worker failed (cannot start a worker: Resource "
                      "temporarily unavailable): the run is incomplete");
            EXPECT_EQ(r.out, one.out.substr(0, r.out.size()));
            EXPECT_LT(r.out.size(), one.out.size());
        }
    }
}

// -j followed by a count, -jN, --jobs N and --jobs=N set the number of
// workers; "j" in any other form is the junk-paths letter, also before an
// archive named only by digits when it is written as a path.
TEST_F(QvunzipTest, JobsOptionAndTheJunkPathsLetter)
{
    std::string zip = Put({File("d/m.txt", "hello", 8), File("e/n", "x")});
    ASSERT_EQ(symlink(zip.c_str(), (out_ + "/4").c_str()), 0);
    const struct {
        std::vector<std::string> args;
        int status;
        bool junked; // m.txt at the top, not d/m.txt
    } cases[] = {
        {{"-j", "4", "-o", zip}, 0, false},
        {{"-j4", "-o", zip}, 0, false},
        {{"--jobs", "2", "-o", zip}, 0, false},
        {{"--jobs=3", "-o", zip}, 0, false},
        {{"-j", "1", "-oqq", zip}, 0, false},
        {{"-j", zip}, 0, true},
        {{"-oj", zip}, 0, true},
        {{"-j", "-o", zip}, 0, true},
        {{"-j", "./4"}, 0, true},
        {{"-j", "4", "-j", "./4"}, 0, true},
        {{"-j", "0", zip}, 2, false},
        {{"--jobs=65", zip}, 2, false},
        {{"--jobs", "x", zip}, 2, false},
        {{"--jobs"}, 2, false},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        unlink((out_ + "/m.txt").c_str());
        unlink((out_ + "/n").c_str());
        qvtest::RemoveTree(out_ + "/d");
        qvtest::RemoveTree(out_ + "/e");
        std::string out, err;
        EXPECT_EQ(Run(c.args, &out, &err), c.status) << err;
        if (c.status == 2) {
            EXPECT_NE(err.find("usage:"), std::string::npos) << err;
            EXPECT_FALSE(Exists("d/m.txt"));
            continue;
        }
        EXPECT_EQ(Contents(c.junked ? "m.txt" : "d/m.txt"), "hello");
        EXPECT_EQ(Contents(c.junked ? "n" : "e/n"), "x");
    }
}

TEST_F(QvunzipTest, UsageAndHelp)
{
    std::string out, err;
    EXPECT_EQ(Run({"--help"}, &out, &err), 0);
    EXPECT_NE(out.find("qvunzip [-j N | --jobs N] [-LETTERS]... ZIPFILE [PATTERN]"),
              std::string::npos);
    EXPECT_NE(out.find("  -j N, -jN, --jobs N, --jobs=N\n"), std::string::npos);
    EXPECT_NE(out.find("-j ./4"), std::string::npos);
    for (const char *letter :
         {"  c ", "  d ", "  f ", "  j ", "  n ", "  o ", "  q ", "  t ", "  u ", "  v ", "  y "})
        EXPECT_NE(out.find(letter), std::string::npos) << letter;
    EXPECT_EQ(Run({}, &out, &err), 2);
    EXPECT_NE(err.find("usage:"), std::string::npos);
    EXPECT_EQ(Run({"-o", "a.zip", "b", "c"}, &out, &err), 2);

    // A letter the engine does not know is a usage error, not ignored.
    std::string zip = Put({File("n", "x")});
    for (const char *bad : {"-x", "-oz", "-T"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Run({bad, zip}, &out, &err), 2);
        EXPECT_EQ(err.find("qvunzip: unknown option letter '"), 0u) << err;
        EXPECT_NE(err.find("usage:"), std::string::npos);
        EXPECT_FALSE(Exists("n"));
    }
}

} // namespace
