// The launcher file's own options ("--qvsetup-..."), end to end: what each
// prints and its status, that none of them reaches the setup program
// (the stand-in's report), and that nothing stays in the temporary
// directory but the staging directory that "--qvsetup-keep" keeps; what
// info and list print, the trees that extract and unpack write (hostile
// names refused, nothing outside the target), the README's shell setup
// script installing the product from a single file and from volumes, and
// "--qvsetup-check" checking the launcher file as qvpack verify does.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "launcher_kit.h"
#include "support/archive_writer.h"
#include "support/standin_report.h"
#include "support/tempdir.h"

namespace {

TEST(LauncherOwnOptions, AreConsumedAndNeverReachTheSetupProgram)
{
    kit::RunDirs d;
    ASSERT_EQ(kit::MakeRunDirs(&d), "");
    ASSERT_EQ(kit::Pack(d.pack, d.launcher, {{"f0_001", kit::StandinArchive()}}), "");
    const std::string usage =
        "usage: " + d.launcher +
        " [--qvsetup-OPTION]... [ARGUMENT]...\n"
        "Stages the setup program of this launcher file in a directory below the\n"
        "temporary directory (TMP, TEMP, TMPDIR, else /var/tmp), runs it with the\n"
        "arguments and removes the directory again.\n"
        "The options that begin with --qvsetup- are the launcher file's own, wherever\n"
        "they stand; they are never passed on to the setup program:\n"
        "  --qvsetup-help     print this text and exit\n"
        "  --qvsetup-version  print the program name and version and exit\n"
        "  --qvsetup-keep     run as usual, but keep the staging directory and print\n"
        "                     its path on standard error at the end\n"
        "  --qvsetup-info     print what the file holds (layout, members, volumes,\n"
        "                     checksum record, signature key id) and exit\n"
        "  --qvsetup-list     print the files of its setup and product archives and exit\n"
        "  --qvsetup-extract DIR\n"
        "                     unpack the setup archives' files into DIR (made, or an\n"
        "                     empty directory) without running anything, and exit\n"
        "  --qvsetup-unpack MEMBER DIR\n"
        "                     unpack the product archive MEMBER, named exactly as the\n"
        "                     file's directory does (e.g. f_0001), into DIR, and exit\n"
        "  --qvsetup-check    check this launcher file as qvpack verify does, without\n"
        "                     running it, and exit (0 when it is sound)\n";
    auto unknown = [&](const std::string &option) {
        return d.launcher + ": unknown option " + option + " (see --qvsetup-help)\n";
    };
    auto lacking = [&](const std::string &option, const std::string &values) {
        return d.launcher + ": " + option + " needs " + values + " (see --qvsetup-help)\n";
    };
    const std::string kept = d.launcher + ": the staging directory is kept: ";
    // What "--qvsetup-check" prints of the sound file (qvpack verify's summary).
    const std::string sound = d.launcher + ": sound: 3 members, 1 ZIP archive tested, 1 volume\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;   // err: its beginning for keep, else the whole
        bool runs;              // the setup program runs (and reports)
    } cases[] = {
        {{"--qvsetup-help"}, 0, usage, "", false},
        {{"a", "--qvsetup-help", "b"}, 0, usage, "", false},
        {{"--qvsetup-version"}, 0, "qvsetup " QV_PROJECT_VERSION "\n", "", false},
        {{"--qvsetup-bogus"}, 2, "", unknown("--qvsetup-bogus"), false},
        {{"--qvsetup-"}, 2, "", unknown("--qvsetup-"), false},
        {{"--qvsetup-help=1"}, 2, "", unknown("--qvsetup-help=1"), false},
        {{"--qvsetup-info=1"}, 2, "", unknown("--qvsetup-info=1"), false},
        // Values missing, or an own option in their place: a usage error.
        {{"--qvsetup-extract"}, 2, "", lacking("--qvsetup-extract", "DIR"), false},
        {{"--qvsetup-extract", "--qvsetup-keep"},
         2,
         "",
         lacking("--qvsetup-extract", "DIR"),
         false},
        {{"--qvsetup-unpack"}, 2, "", lacking("--qvsetup-unpack", "MEMBER DIR"), false},
        {{"--qvsetup-unpack", "f_0001"}, 2, "", lacking("--qvsetup-unpack", "MEMBER DIR"), false},
        {{"a", "--qvsetup-unpack", "f_0001", "--qvsetup-help"},
         2,
         "",
         lacking("--qvsetup-unpack", "MEMBER DIR"),
         false},
        // A reading option ends the scan: what follows is not looked at.
        {{"--qvsetup-unpack", "f_9", "dir", "--qvsetup-bogus"},
         1,
         "",
         d.launcher + ": " + d.launcher + " holds no product archive f_9 (see --qvsetup-info)\n",
         false},
        // In the order given: the first of help, version and an unknown one
        // decides.
        {{"--qvsetup-bogus", "--qvsetup-help"}, 2, "", unknown("--qvsetup-bogus"), false},
        {{"--qvsetup-version", "--qvsetup-bogus"},
         0,
         "qvsetup " QV_PROJECT_VERSION "\n",
         "",
         false},
        // The check runs at its place among the options and ends the run.
        {{"--qvsetup-check"}, 0, sound, "", false},
        {{"a", "--qvsetup-check", "--qvsetup-help"}, 0, sound, "", false},
        {{"--qvsetup-keep", "--qvsetup-check", "b"}, 0, sound, "", false},
        {{"--qvsetup-bogus", "--qvsetup-check"}, 2, "", unknown("--qvsetup-bogus"), false},
        {{"a", "--qvsetup-keep", "b"}, 0, "", kept, true},
        {{"--qvsetup-keep", "-patch", "--qvsetup-keep"}, 0, "", kept, true},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        qvtest::ProcOptions l;
        l.argv = {d.launcher, "-r:test"};
        l.argv.insert(l.argv.end(), c.args.begin(), c.args.end());
        l.cwd = d.root;
        l.env = {{"TMP", d.tmp}, {"SETUP_REPORT", d.report}};
        unlink(d.report.c_str());
        qvtest::ProcResult p = kit::Start(l, d.scratch);
        EXPECT_EQ(p.status, c.status) << p.err;
        qvtest::Report r;
        EXPECT_EQ(r.Load(d.report), c.runs);
        if (!c.runs) {
            EXPECT_EQ(p.out, c.out);
            EXPECT_EQ(p.err, c.err);
            EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
            continue;
        }
        // None of the launcher file's own options among the arguments (the
        // start script gives its program another argv[0]).
        std::vector<std::string> args = {"1 -r:test"};
        for (const auto &a : c.args) {
            if (a.compare(0, 10, "--qvsetup-") != 0)
                args.push_back(std::to_string(args.size() + 1) + " " + a);
        }
        std::vector<std::string> got = r.All("arg");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
        // The one line names the directory the setup program ran from; it
        // is still there, and the test removes it.
        std::string staging = r.First("staging");
        EXPECT_EQ(p.err, kept + staging + "\n");
        EXPECT_EQ(qvtest::MaskStagingNames(staging), d.tmp + "/qvXXXXXXXX.tmp");
        EXPECT_TRUE(qvtest::Exists(staging + "/setup.bin"));
        qvtest::RemoveTree(staging);
        EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
    }
    qvtest::RemoveTree(d.root);
}

// "--qvsetup-check" of a launcher file with one byte of its setup archive
// changed: the problem line names the member, status 1; the setup program
// does not run, and the scratch directory of the check is gone from TMP.
TEST(LauncherOwnOptions, CheckNamesADamagedMemberAndRunsNothing)
{
    kit::RunDirs d;
    ASSERT_EQ(kit::MakeRunDirs(&d), "");
    ASSERT_EQ(kit::Pack(d.pack, d.launcher, {{"f0_001", kit::StandinArchive()}}), "");
    uint64_t at = 0;
    {
        std::unique_ptr<ArchDirectory> a(new ArchDirectory());
        ArchDirectory_Init(a.get());
        ASSERT_EQ(1, ArchDirectory_ReadArchFile(a.get(), d.launcher.c_str()));
        ArchFile *e = ArchDirectory_ExistsFile(a.get(), "f0_001");
        ASSERT_NE(e, nullptr);
        at = a->nDataStart + e->nOffset + e->nSize / 2;
        for (uint32_t i = 0; i < a->nCount; i++)
            free(a->aEntries[i]);
    }
    std::string image = qvtest::ReadFile(d.launcher);
    ASSERT_LT(at, image.size());
    image[at] = (char)(image[at] ^ 0x40);
    ASSERT_TRUE(qvtest::WriteFile(d.launcher, image));
    ASSERT_EQ(0, chmod(d.launcher.c_str(), 0755));
    qvtest::ProcOptions l;
    l.argv = {d.launcher, "--qvsetup-check"};
    l.cwd = d.root;
    l.env = {{"TMP", d.tmp}, {"SETUP_REPORT", d.report}};
    qvtest::ProcResult p = kit::Start(l, d.scratch);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_EQ(p.out, d.launcher +
                         ": member 1 f0_001: checksum mismatch (its data, or its CRC-32 in the "
                         "checksum record, are damaged)\n" +
                         d.launcher + ": 1 problem\n");
    EXPECT_EQ(p.err, "");
    qvtest::Report r;
    EXPECT_FALSE(r.Load(d.report));
    EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
    qvtest::RemoveTree(d.root);
}

// Help and version that standard output cannot take (a full disk) are a
// failure, not status 0.
TEST(LauncherOwnOptions, HelpOrVersionThatCannotBeWrittenFails)
{
    kit::RunDirs d;
    ASSERT_EQ(kit::MakeRunDirs(&d), "");
    ASSERT_EQ(kit::Pack(d.pack, d.launcher, {{"f0_001", kit::StandinArchive()}}), "");
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    for (const char *option : {"--qvsetup-help", "--qvsetup-version"}) {
        SCOPED_TRACE(option);
        qvtest::ProcOptions l;
        l.argv = {d.launcher, option};
        l.cwd = d.root;
        l.env = {{"TMP", d.tmp}};
        l.stdoutFd = full;
        qvtest::ProcResult p = kit::Start(l, d.scratch);
        EXPECT_EQ(p.status, 255);
        EXPECT_EQ(p.err,
                  d.launcher + ": cannot write to standard output (No space left on device)\n");
        EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
    }
    close(full);
    qvtest::RemoveTree(d.root);
}

// The entries below root/rel, each a line: "PATH/" for a directory, "PATH
// -> TARGET" for a symbolic link, "PATH SIZE" for anything else.
void AddTree(const std::string &root, const std::string &rel, std::vector<std::string> *lines)
{
    for (const std::string &name : qvtest::ListDir(rel.empty() ? root : root + "/" + rel)) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            lines->push_back(r + "/");
            AddTree(root, r, lines);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink((root + "/" + r).c_str(), target, sizeof target);
            lines->push_back(r + " -> " + std::string(target, n > 0 ? (size_t)n : 0));
        } else {
            lines->push_back(r + " " + std::to_string(st.st_size));
        }
    }
}

std::vector<std::string> TreeOf(const std::string &dir)
{
    std::vector<std::string> lines;
    AddTree(dir, "", &lines);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What a successful extract or unpack writes on standard error: the dots
// of a run without a display, nothing else.
const std::regex kProgressOnly("\nInitializing installation program\\.+\n");

// The launcher files of the reading options: a setup archive (the stand-in,
// a directory, a file in it and a link to it), a product archive (a file
// with an escape in its name among them) and one more member, packed as a
// single file and as a volume set.
class OwnReading : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kit::MakeRunDirs(&d_), "");
        setupZip_ =
            kit::StandinArchive({zipw::Dir("docs/"), zipw::File("docs/readme.txt", "read me\n"),
                                 zipw::Symlink("readme", "docs/readme.txt")});
        productZip_ =
            kit::ZipOf({zipw::File("a.txt", "alpha\n"), zipw::Dir("sub/"),
                        zipw::File("sub/b.txt", "beta\n"), zipw::File("odd\x1bname", "x")});
        members_ = {{"f0_001", setupZip_}, {"f_0001", productZip_}, {"setup.ins", "[setup]\n"}};
        // SOURCE_DATE_EPOCH dates the files (their builder block).
        setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
        std::string packed = kit::Pack(d_.pack, d_.launcher, members_);
        program_ = (uint64_t)qvtest::ReadFile(kit::BinPath("setup")).size();
        // The directory: 8 bytes, then per entry 8 bytes, the name and a NUL.
        dataStart_ = program_ + 8;
        for (const char *name : {"setup", "f0_001", "f_0001", "setup.ins", "qvsetup.sums"})
            dataStart_ += 8 + strlen(name) + 1;
        volumes_ = d_.work + "/vol-000.bin";
        volumeSize_ = dataStart_ + 4096;
        if (packed.empty())
            packed = kit::Pack(d_.pack, volumes_, members_,
                               {"--volume-size", std::to_string(volumeSize_)});
        unsetenv("SOURCE_DATE_EPOCH");
        ASSERT_EQ(packed, "");
        standinSize_ = qvtest::ReadFile(kit::StandinPath("setup")).size();
        standinBinSize_ = qvtest::ReadFile(kit::StandinPath("setup.bin")).size();
    }
    void TearDown() override { qvtest::RemoveTree(d_.root); }

    // Runs launcher with args from d_.root, TMP and the stand-in's report
    // set (and QVSETUP_TRUSTED_KEYS when trustDir is not empty); checks that
    // the setup program did not run and that TMP is empty.
    qvtest::ProcResult Run(const std::string &launcher, const std::vector<std::string> &args,
                           const std::string &trustDir = "")
    {
        qvtest::ProcOptions l;
        l.argv = {launcher};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.cwd = d_.root;
        l.env = {{"TMP", d_.tmp}, {"SETUP_REPORT", d_.report}};
        if (!trustDir.empty())
            l.env.push_back({"QVSETUP_TRUSTED_KEYS", trustDir});
        qvtest::ProcResult p = kit::Start(l, d_.scratch);
        qvtest::Report r;
        EXPECT_FALSE(r.Load(d_.report)) << "the setup program ran";
        EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());
        return p;
    }

    kit::RunDirs d_;
    std::string setupZip_, productZip_, volumes_;
    std::vector<std::pair<std::string, std::string>> members_;
    uint64_t program_ = 0, dataStart_ = 0, volumeSize_ = 0, standinSize_ = 0, standinBinSize_ = 0;
};

std::string Line(const char *kind, uint64_t size, const std::string &name)
{
    char line[512];
    snprintf(line, sizeof line, "  %-16s %12llu  %s\n", kind, (unsigned long long)size,
             name.c_str());
    return line;
}

TEST_F(OwnReading, InfoAndListShowWhatTheFileHolds)
{
    // The single file signed, so that info shows the key id.
    kit::KeyPair key = kit::MakeKeyPair();
    std::string image = qvtest::ReadFile(d_.launcher);
    ASSERT_TRUE(archw::SignImage(&image, key.sec));
    ASSERT_TRUE(qvtest::WriteFile(d_.launcher, image));
    char id[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(key.pub.aKeyId, id);

    const uint64_t sums = 24 + 4 * 4 + 32 + 80;
    const uint64_t end = dataStart_ + program_ + setupZip_.size() + productZip_.size() + 8 + sums;
    std::string members = "members: 5\n" + Line("template", program_, "setup") +
                          Line("setup-archive", setupZip_.size(), "f0_001") +
                          Line("product-archive", productZip_.size(), "f_0001") +
                          Line("other", 8, "setup.ins") + Line("checksums", sums, "qvsetup.sums");
    std::string head =
        "launcher: qvsetup " QV_PROJECT_VERSION
        "\n"
        "built by: qvpack " QV_PROJECT_VERSION
        ", 2023-11-14 22:13:20 UTC (SOURCE_DATE_EPOCH)\n"
        "layout: classic, directory at " +
        std::to_string(program_) + ", data at " + std::to_string(dataStart_) + "\n" + members;
    std::string volumeLines;
    unsigned nVolumes = (unsigned)((end + volumeSize_ - 1) / volumeSize_);
    ASSERT_GE(nVolumes, 2u);
    for (unsigned k = 0; k < nVolumes; k++) {
        char name[32];
        snprintf(name, sizeof name, "/vol-%03u.bin", k);
        volumeLines += Line("volume", k + 1 < nVolumes ? volumeSize_ : end - k * volumeSize_,
                            d_.work + name);
    }
    const std::string list =
        "f0_001 " + std::to_string(standinSize_) + " setup\n" + "f0_001 " +
        std::to_string(standinBinSize_) +
        " setup.bin\n"
        "f0_001 0 docs/\n"
        "f0_001 8 docs/readme.txt\n"
        "f0_001 15 readme\n"
        "f_0001 6 a.txt\n"
        "f_0001 0 sub/\n"
        "f_0001 5 sub/b.txt\n"
        "f_0001 1 odd\\x1bname\n";
    const struct {
        std::string launcher, option, out;
    } cases[] = {
        {d_.launcher, "--qvsetup-info",
         "file: " + d_.launcher + "\n" + head + "volumes: 1\n" + Line("volume", end, d_.launcher) +
             "checksum record: yes\nsignature: key id " + id +
             ", not checked here (only a key the machine already trusts can show whose it "
             "is)\n"},
        {volumes_, "--qvsetup-info",
         "file: " + volumes_ + "\n" + head + "volumes: " + std::to_string(nVolumes) + "\n" +
             volumeLines + "checksum record: yes\nsignature: none\n"},
        {d_.launcher, "--qvsetup-list", list},
        {volumes_, "--qvsetup-list", list},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.launcher + " " + c.option);
        qvtest::ProcResult p = Run(c.launcher, {"a", c.option, "b"});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, "");
    }
}

// An archive that cannot be read: list says so and ends with status 1.
TEST_F(OwnReading, ListOfAnArchiveThatCannotBeReadFails)
{
    ASSERT_EQ(kit::Pack(d_.pack, d_.launcher, {{"f0_001", setupZip_}, {"f_0001", "not a zip"}}),
              "");
    qvtest::ProcResult p = Run(d_.launcher, {"--qvsetup-list"});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find(d_.launcher + ": cannot read the product archive f_0001 (result "),
              std::string::npos)
        << p.err;
}

TEST_F(OwnReading, ExtractAndUnpackWriteTheFilesIntoDir)
{
    const std::vector<std::string> setupTree = {
        "docs/", "docs/readme.txt 8", "readme -> docs/readme.txt",
        "setup " + std::to_string(standinSize_), "setup.bin " + std::to_string(standinBinSize_)};
    // The engine leaves the control characters out of a name it writes, as
    // in a run.
    const std::vector<std::string> productTree = {"a.txt 6", "oddname 1", "sub/", "sub/b.txt 5"};
    // A setup archive and a product archive with names that lead out of
    // the target: refused, and nothing written outside it.
    const std::string hostile = d_.work + "/hostile";
    const std::string abs = d_.root + "/x-abs";
    ASSERT_EQ(kit::Pack(d_.pack, hostile,
                        {{"f0_001", kit::StandinArchive({zipw::File("../x-setup", "bad")})},
                         {"f_0001",
                          kit::ZipOf({zipw::File("ok.txt", "ok"), zipw::File("../x-product", "bad"),
                                      zipw::File(abs, "bad")})}}),
              "");
    const std::string full = d_.root + "/full", file = d_.root + "/file", empty = d_.root + "/e";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    ASSERT_TRUE(qvtest::WriteFile(full + "/keep", "k"));
    ASSERT_TRUE(qvtest::WriteFile(file, "f"));
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    const std::string L = d_.launcher + ": ";
    const struct {
        std::string launcher;
        std::vector<std::string> args;
        std::string dir;   // where the tree is looked at
        int status;
        std::vector<std::string> tree;
        std::string err;   // a failure's message (a part of standard error)
    } cases[] = {
        {d_.launcher, {"--qvsetup-extract", d_.root + "/x"}, d_.root + "/x", 0, setupTree, ""},
        {d_.launcher, {"--qvsetup-extract", "rel"}, d_.root + "/rel", 0, setupTree, ""},
        {d_.launcher, {"--qvsetup-extract", empty}, empty, 0, setupTree, ""},
        {volumes_, {"--qvsetup-extract", d_.root + "/v"}, d_.root + "/v", 0, setupTree, ""},
        {d_.launcher, {"--qvsetup-unpack", "f_0001", "p"}, d_.root + "/p", 0, productTree, ""},
        {volumes_, {"--qvsetup-unpack", "f_0001", "pv"}, d_.root + "/pv", 0, productTree, ""},
        // Exactly the directory's name.
        {d_.launcher,
         {"--qvsetup-unpack", "F_0001", "u"},
         d_.root + "/u",
         1,
         {},
         L + d_.launcher + " holds no product archive F_0001 (see --qvsetup-info)\n"},
        {d_.launcher,
         {"--qvsetup-unpack", "f0_001", "u"},
         d_.root + "/u",
         1,
         {},
         L + d_.launcher + " holds no product archive f0_001 (see --qvsetup-info)\n"},
        {d_.launcher,
         {"--qvsetup-extract", full},
         full,
         1,
         {"keep 1"},
         L + full + " is not empty: name a new or an empty directory\n"},
        {d_.launcher,
         {"--qvsetup-unpack", "f_0001", file},
         d_.root + "/none",
         1,
         {},
         L + "cannot open the directory " + file + " (Not a directory)\n"},
        {d_.launcher,
         {"--qvsetup-extract", d_.root + "/no/dir"},
         d_.root + "/no",
         1,
         {},
         L + "cannot create the directory " + d_.root + "/no/dir (No such file or directory)\n"},
        // A launcher without an archive has nothing to read.
        {kit::BinPath("setup"),
         {"--qvsetup-extract", d_.root + "/loose"},
         d_.root + "/loose",
         1,
         {},
         " has no archive attached\n"},
        // The half-written directory stays, without the setup archive's
        // copy.
        {hostile,
         {"--qvsetup-extract", d_.work + "/h"},
         d_.work + "/h",
         1,
         {"setup " + std::to_string(standinSize_), "setup.bin " + std::to_string(standinBinSize_)},
         hostile + ": cannot unpack the setup archive f0_001 (result 2)\n"},
        {hostile,
         {"--qvsetup-unpack", "f_0001", d_.work + "/hp"},
         d_.work + "/hp",
         1,
         {"ok.txt 2"},
         hostile + ": cannot unpack the product archive f_0001 (result 2)\n"},
    };
    for (const auto &c : cases) {
        std::string shown = c.launcher;
        for (const auto &a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        qvtest::ProcResult p = Run(c.launcher, c.args);
        EXPECT_EQ(p.status, c.status) << p.err;
        EXPECT_EQ(p.out, "");
        if (c.status == 0)
            EXPECT_TRUE(std::regex_match(p.err, kProgressOnly)) << p.err;
        else
            EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
        EXPECT_EQ(TreeOf(c.dir), c.tree);
    }
    for (const char *outside : {"/x-setup", "/x-product"})
        EXPECT_FALSE(qvtest::Exists(d_.work + outside)) << outside;
    EXPECT_FALSE(qvtest::Exists(abs));
    // Where the machine trusts only signed files, both refuse an unsigned
    // one before anything is written.
    const std::string keys = d_.root + "/keys";
    ASSERT_EQ(mkdir(keys.c_str(), 0755), 0);
    ASSERT_TRUE(qvtest::WriteFile(keys + "/release.pub", kit::MakeKeyPair().pubText));
    for (const char *option : {"--qvsetup-extract", "--qvsetup-unpack"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args = {option, d_.root + "/t"};
        if (args[0] == "--qvsetup-unpack")
            args.insert(args.begin() + 1, "f_0001");
        qvtest::ProcResult p = Run(d_.launcher, args, keys);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err,
                  L + d_.launcher + " is not signed by a trusted key (it carries no signature)\n");
        EXPECT_FALSE(qvtest::Exists(d_.root + "/t"));
    }
}

// The setup script that README shows (docs/examples/setup, quoted there
// exactly) installs the product through "--qvsetup-unpack", from a single
// launcher file and from a volume set, into an absolute or a relative
// prefix.
TEST(LauncherOwnOptions, ReadmeSetupScriptInstallsTheProduct)
{
    const std::string script = qvtest::ReadFile(QV_SOURCE_DIR "/docs/examples/setup");
    const std::string readme = qvtest::ReadFile(QV_SOURCE_DIR "/README.md");
    ASSERT_NE(script.find("\"$QVSETUP_LAUNCHER\" --qvsetup-unpack f_0001 \"$prefix\"\n"),
              std::string::npos);
    std::string quoted;
    size_t from = 0;
    for (size_t at; (at = script.find('\n', from)) != std::string::npos; from = at + 1)
        quoted += (at > from ? "    " : "") + script.substr(from, at + 1 - from);
    EXPECT_NE(readme.find("\n\n" + quoted + "\n"), std::string::npos)
        << "README does not quote docs/examples/setup exactly";
    EXPECT_NE(readme.find("\n    build/bin/qvpack create -o my-setup --setup-dir setup/ "
                          "--product-dir product/\n"),
              std::string::npos);

    kit::RunDirs d;
    ASSERT_EQ(kit::MakeRunDirs(&d), "");
    const std::string setupDir = d.pack + "/setup", productDir = d.pack + "/product";
    ASSERT_TRUE(qvtest::MakeDirs(setupDir));
    ASSERT_TRUE(qvtest::MakeDirs(productDir + "/share/doc"));
    ASSERT_TRUE(qvtest::WriteFile(setupDir + "/setup", script));
    ASSERT_TRUE(qvtest::WriteFile(productDir + "/bin-tool", "tool\n"));
    ASSERT_TRUE(qvtest::WriteFile(productDir + "/share/doc/notes", "notes\n"));
    const std::vector<std::string> productTree = {
        "bin-tool 5", "share/", "share/doc/", "share/doc/notes 6"};
    const std::string program = kit::BinPath("setup");
    const uint64_t volumeSize = qvtest::ReadFile(program).size() + 4096;
    const struct {
        std::string launcher;
        std::vector<std::string> options;
        std::string prefix, installed;
    } cases[] = {
        {d.work + "/my-setup", {}, d.root + "/opt", d.root + "/opt"},
        {d.work + "/my-setup", {}, "rel", d.root + "/rel"},
        {d.work + "/vol-000.bin",
         {"--volume-size", std::to_string(volumeSize)},
         d.root + "/vol",
         d.root + "/vol"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.launcher + " " + c.prefix);
        std::vector<std::string> argv = {
            kit::BinPath("qvpack"), "create", "-o", c.launcher, "--launcher", program};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--setup-dir", setupDir + "/", "--product-dir", productDir + "/"});
        qvtest::ProcResult made = qvtest::Run(argv);
        ASSERT_EQ(made.status, 0) << made.err;
        qvtest::ProcOptions l;
        l.argv = {c.launcher, c.prefix};
        l.cwd = d.root;
        l.env = {{"TMP", d.tmp}};
        qvtest::ProcResult p = kit::Start(l, d.scratch);
        EXPECT_EQ(p.status, 0) << p.err;
        const std::string done = "installed into " + c.installed + "\n";
        EXPECT_TRUE(p.out.size() >= done.size() &&
                    p.out.compare(p.out.size() - done.size(), done.size(), done) == 0)
            << p.out;
        EXPECT_EQ(TreeOf(c.installed), productTree);
        EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
    }
    qvtest::RemoveTree(d.root);
}

}  // namespace
