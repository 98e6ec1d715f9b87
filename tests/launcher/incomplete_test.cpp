// A launcher file that is damaged or incomplete never starts the setup
// program: every fault is built for real, through launcher files made with
// qvpack (damaged setup archives, members the engine cannot unpack, volumes
// cut short, replaced or missing, a launcher file cut short, a file size
// limit, a file system too small, loose files that cannot be read; the
// setup archives and the loose files with one process and with workers),
// and each run must end
// with its message and status 255, without the stand-in's report, and with
// nothing left in TMP. Also: a launcher started with its standard
// descriptors closed runs normally.
#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_kit.h"
#include "support/archive_writer.h"
#include "support/standin_report.h"
#include "support/tempdir.h"
#include "support/zipwriter.h"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// n bytes that do not compress, the same for the same seed.
std::string Noise(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)(gen() & 0xFF);
    return s;
}

off_t SizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class Incomplete : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(kit::MakeRunDirs(&d_), ""); }
    void TearDown() override
    {
        if (!mounted_.empty())
            umount2(mounted_.c_str(), MNT_DETACH);
        qvtest::RemoveTree(d_.root);
    }

    // Packs members into out (default: the launcher file), with qvpack's
    // further options.
    void Build(const Members &members, const std::vector<std::string> &options = {},
               const std::string &out = "")
    {
        ASSERT_EQ(kit::Pack(d_.pack, out.empty() ? d_.launcher : out, members, options), "");
    }

    // Runs program (the launcher file by default) with "-r:test", TMP and
    // SETUP_REPORT set. A wrapper is a shell command line that ends by
    // starting "$@" (the program and its arguments) in its own way.
    qvtest::ProcResult Launch(const std::string &wrapper = "", const std::string &program = "",
                              const std::string &jobs = "")
    {
        qvtest::ProcOptions l;
        std::string file = program.empty() ? d_.launcher : program;
        if (wrapper.empty())
            l.argv = {file, "-r:test"};
        else
            l.argv = {"/bin/sh", "-c", wrapper, "sh", file, "-r:test"};
        l.cwd = d_.root;
        l.env = {{"TMP", d_.tmp}, {"SETUP_REPORT", d_.report}};
        if (!jobs.empty())
            l.env.push_back({"QVSETUP_JOBS", jobs});
        unlink(d_.report.c_str());
        return kit::Start(l, d_.scratch);
    }

    // The run stopped before the setup program with the expected text (the
    // staging directory's name in it as MaskStagingNames writes it).
    void ExpectStopped(const qvtest::ProcResult &p, const std::string &expected)
    {
        EXPECT_EQ(p.status, 255) << p.err;
        EXPECT_NE(qvtest::MaskStagingNames(p.err).find(expected), std::string::npos)
            << "expected: " << expected << "\nstandard error: " << p.err;
        EXPECT_FALSE(qvtest::Exists(d_.report)) << "the setup program ran";
        EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty())
            << "left in TMP: " << qvtest::ListDir(d_.tmp)[0];
    }

    // A ZIP whose one member's CRC (in both headers) does not match its data.
    // A member named like a runtime library sends the archive to the library
    // pass.
    static std::string BadCrcArchive(const std::string &member = "data.txt")
    {
        std::string data(4000, 'm');
        zipw::Entry e = zipw::File(member, data, 8);
        e.crc = zipw::Crc32(data) ^ 1;
        e.localCrc = e.crc;
        return kit::ZipOf({e});
    }

    // A ZIP that makes the file size limit bite: bigger than the limit when
    // stored, a small archive of a large member when deflated.
    static std::string BigArchive(size_t size, int method)
    {
        std::string data = method == 0 ? Noise(size, 1) : std::string(size, 'z');
        return kit::ZipOf({zipw::File("big.dat", data, method)});
    }

    // Packs members as Build does, then writes raw into the launcher file
    // in place of member rawName's bytes: qvpack refuses to pack an archive
    // that the launcher cannot unpack, so the launcher file is made with a
    // placeholder of raw's length that is no ZIP archive (and its checksum
    // record written anew, so that the engine gets to see raw).
    void BuildWithRaw(Members members, const std::string &rawName, const std::string &raw)
    {
        const std::string placeholder(raw.size(), 'Q');
        for (auto &m : members)
            if (m.first == rawName)
                m.second = placeholder;
        Build(members);
        std::string file = qvtest::ReadFile(d_.launcher);
        size_t at = file.find(placeholder);
        ASSERT_NE(at, std::string::npos);
        file.replace(at, raw.size(), raw);
        ASSERT_TRUE(archw::ResealSums(&file));
        ASSERT_TRUE(qvtest::WriteFile(d_.launcher, file));
        ASSERT_EQ(chmod(d_.launcher.c_str(), 0755), 0);
    }

    // A ZIP made by 7z whose one member big.bin is compressed with BZip2
    // (method 12, version needed 4.6), which the engine cannot decode.
    std::string Bzip2Archive()
    {
        std::string dir = d_.root + "/7z";
        EXPECT_TRUE(qvtest::MakeDirs(dir));
        EXPECT_TRUE(qvtest::WriteFile(dir + "/big.bin", zipw::Lines(20000, 5)));
        qvtest::ProcResult r = qvtest::Run(
            {"/bin/sh", "-c", "cd " + dir + " && 7z a -tzip -mm=BZip2 -bd out.zip big.bin"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return qvtest::ReadFile(dir + "/out.zip");
    }

    // A ZIP whose one member big.bin has a method the engine does not know.
    static std::string Method99Archive()
    {
        zipw::Entry e = zipw::File("big.bin", "hello");
        e.method = 99;
        e.packed = "hello";
        return kit::ZipOf({e});
    }

    // A limit well above the stand-in setup program, which must still be
    // unpacked (a sanitizer build makes it larger).
    static size_t FileSizeLimit() { return (size_t)SizeOf(kit::StandinPath("setup.bin")) + 65536; }

    static std::string LimitWrapper(size_t limit)
    {
        return "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " \"$@\"";
    }

    kit::RunDirs d_;
    std::string mounted_;   // a file system mounted for the test, or ""
};

TEST_F(Incomplete, DamagedSetupArchivesStopTheRun)
{
    std::string staging = d_.tmp + "/qvXXXXXXXX.tmp";   // as MaskStagingNames shows it
    std::string member(4000, 'm');
    zipw::Entry declaresFewer = zipw::File("data.txt", member);
    declaresFewer.uncompressedSize = 1000;
    declaresFewer.localUncompressedSize = 1000;
    zipw::Entry declaresMore = zipw::File("data.txt", member);
    declaresMore.uncompressedSize = 8000;
    declaresMore.localUncompressedSize = 8000;
    size_t limit = FileSizeLimit();

    const struct {
        const char *name;
        std::string archive;      // f0_002, beside the stand-in in f0_001
        std::string wrapper;
        std::string expected;
        bool raw = false;         // packed around qvpack, which refuses it
    } cases[] = {
        {"bad CRC", BadCrcArchive(), "", "cannot unpack the setup archive f0_002 (result 103)\n"},
        {"bad CRC in the library pass", BadCrcArchive("libkiv.so.3.0.1"), "",
         "cannot unpack the setup archive f0_002 (result 103)\n"},
        {"not a ZIP file", "no central directory here", "",
         "cannot read the setup archive f0_002 (result "},
        {"setup.ini is a directory", kit::ZipOf({zipw::Dir("setup.ini")}), "",
         "cannot write " + staging + "/setup.ini ("},
        {"zimrc is a directory", kit::ZipOf({zipw::Dir("zimrc")}), "",
         "cannot write " + staging + "/zimrc ("},
        {"copy beyond the file size limit", BigArchive(limit + 65536, 0), LimitWrapper(limit),
         "cannot copy the setup archive f0_002 out of " + d_.launcher + " (File too large)\n"},
        {"member beyond the file size limit", BigArchive(limit + 65536, 8), LimitWrapper(limit),
         "cannot unpack the setup archive f0_002 (result 50"},
        {"member declares fewer bytes than it holds", kit::ZipOf({declaresFewer}), "",
         "cannot unpack the setup archive f0_002 (result 2)\n"},
        {"member declares more bytes than it holds", kit::ZipOf({declaresMore}), "",
         "cannot unpack the setup archive f0_002 (result 2)\n"},
        {"BZip2 member made by 7z", Bzip2Archive(), "",
         "the setup archive f0_002 cannot be unpacked completely: big.bin: need PK compat. v4.6 "
         "(can do v2.0)\n",
         true},
        {"member of method 99", Method99Archive(), "",
         "the setup archive f0_002 cannot be unpacked completely: big.bin: compression method 99\n",
         true},
        {"deflated symbolic link, which the engine passes over",
         kit::ZipOf({zipw::Symlink("lnk", "data.txt", 8), zipw::File("data.txt", "d")}), "",
         "the setup archive f0_002 was not unpacked completely: lnk is missing\n"},
    };
    for (const auto &c : cases) {
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", QVSETUP_JOBS=" + jobs);
            Members members = {{"f0_001", kit::StandinArchive()}, {"f0_002", c.archive}};
            if (c.raw)
                BuildWithRaw(members, "f0_002", c.archive);
            else
                Build(members);
            ExpectStopped(Launch(c.wrapper, "", jobs), c.expected);
        }
    }
}

// Flips one bit of the launcher file at pos, or of member name's data at
// pos when name is given.
void FlipIn(const std::string &file, const std::string &name, uint64_t pos)
{
    std::string image = qvtest::ReadFile(file);
    archw::Layout l = archw::LayoutOf(image);
    for (const archw::RawEntry &e : l.entries)
        if (e.name == name)
            pos += l.s + e.offset;
    ASSERT_LT(pos, image.size());
    image[pos] = (char)(image[pos] ^ 0x01);
    ASSERT_TRUE(qvtest::WriteFile(file, image));
}

// Every member the launcher reads out of its file (the setup archives, in
// both passes and by workers or by the launcher itself; patch.inf in patch
// mode) and the program and directory it opens are checked against the
// checksum record: one flipped bit ends the run naming it, before the setup
// program starts and with nothing left in TMP.
TEST_F(Incomplete, AFlippedMemberStopsTheRunBeforeTheSetupProgram)
{
    const std::string damaged = " is damaged (checksum mismatch)\n";
    const std::string of = " of " + d_.launcher;
    const struct {
        const char *what;
        Members members;
        std::string name;     // the member flipped, "": a position in the file
        uint64_t pos;
        std::string expected;
    } cases[] = {
        {"the stand-in's setup archive",
         {{"f0_001", kit::StandinArchive()}},
         "f0_001",
         200,
         ": the member f0_001" + of + damaged},
        {"a second setup archive",
         {{"f0_001", kit::StandinArchive()}, {"f0_002", kit::ZipOf({zipw::File("d", "data")})}},
         "f0_002",
         31,
         ": the member f0_002" + of + damaged},
        {"a large setup archive, flipped before the end its first copy reads",
         {{"f0_001", kit::StandinArchive()},
          {"f0_002", kit::ZipOf({zipw::File("big.bin", Noise(300000, 5))})}},
         "f0_002",
         1000,
         ": the member f0_002" + of + damaged},
        {"a setup archive of the library pass",
         {{"f0_001", kit::StandinArchive()},
          {"f0_002", kit::ZipOf({zipw::File("libkiv.so.3.0.1", "lib")})}},
         "f0_002",
         31,
         ": the member f0_002" + of + damaged},
        {"patch.inf in patch mode",
         {{"patch.inf", "Quillon 6.0\r\nlibfoo.so\r\n"}, {"f0_001", kit::StandinArchive()}},
         "patch.inf",
         2,
         ": the member patch.inf" + of + damaged},
        {"the launcher program (the rest of its marker's placeholder, which runs the same)",
         {{"f0_001", kit::StandinArchive()}},
         "",
         22,
         ": the launcher program" + of + damaged},
        {"the archive directory",
         {{"f0_001", kit::StandinArchive()}},
         "",
         0,
         ": the archive directory" + of + damaged},
    };
    for (const auto &c : cases) {
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.what) + ", QVSETUP_JOBS=" + jobs);
            Build(c.members);
            uint64_t pos = c.pos;
            std::string file = qvtest::ReadFile(d_.launcher);
            if (std::string(c.what) == "the archive directory")
                pos += archw::LayoutOf(file).d + 8 + 8 + 2;
            else if (c.name.empty())
                pos += file.find(archw::Pattern());
            FlipIn(d_.launcher, c.name, pos);
            ExpectStopped(Launch("", "", jobs), c.expected);
        }
    }
}

// -extract names a damaged member, writes no file of it, writes the others
// and ends with a failure status.
TEST_F(Incomplete, ExtractReportsADamagedMemberAndFails)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f_0001", kit::ZipOf({zipw::File("a.txt", "hello", 8)})},
           {"setup.ins", "script\n"}});
    FlipIn(d_.launcher, "f_0001", 40);
    std::string dir = d_.root + "/extracted";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    qvtest::ProcOptions l;
    l.argv = {d_.launcher, "-extract", dir};
    l.cwd = d_.root;
    l.env = {{"TMP", d_.tmp}};
    qvtest::ProcResult p = kit::Start(l, d_.scratch);
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.err.find(d_.launcher + ": the member f_0001 of " + d_.launcher +
                         " is damaged (checksum mismatch)\n"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(qvtest::ListDir(dir),
              (std::vector<std::string>{"f0_001", "qvsetup.sums", "setup", "setup.ins"}));
    EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());
}

// The stand-in setup program reads the product archives and setup.ins
// through the reader: a damaged one is in its report as such. A file
// without the checksum record runs as before.
TEST_F(Incomplete, TheSetupProgramReportsADamagedProductArchiveOrSetupIns)
{
    const Members members = {{"f0_001", kit::StandinArchive()},
                             {"f_0001", kit::ZipOf({zipw::File("a.txt", "hello", 8)})},
                             {"setup.ins", "script\n"}};
    const struct {
        const char *what;
        std::string name;     // flipped, "": none
        bool strip;           // the checksum record taken out first
        std::string line;     // in the report
    } cases[] = {
        {"a damaged product archive", "f_0001", false,
         "product-error f_0001 damaged (checksum mismatch)"},
        {"a damaged setup.ins", "setup.ins", false,
         "product-error setup.ins damaged (checksum mismatch)"},
        {"no checksum record", "", true, "product f_0001 a.txt 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Build(members);
        if (c.strip) {
            std::string image = qvtest::ReadFile(d_.launcher);
            ASSERT_TRUE(archw::StripSums(&image));
            ASSERT_TRUE(qvtest::WriteFile(d_.launcher, image));
        }
        if (!c.name.empty())
            FlipIn(d_.launcher, c.name, 2);
        qvtest::ProcResult p = Launch();
        EXPECT_EQ(p.status, 0) << p.err;
        qvtest::Report r;
        ASSERT_TRUE(r.Load(d_.report));
        EXPECT_TRUE(r.Has(c.line)) << c.line;
        EXPECT_EQ(r.Has("product f_0001 a.txt 5"), c.name != "f_0001");
        EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());
    }
}

// What the engine legitimately writes otherwise than one file per member
// still counts as unpacked completely: a directory entry (a directory), a
// stored link (a link, even to nothing), a name given twice in one archive
// and a name that a later archive writes again.
TEST_F(Incomplete, DirectoriesLinksAndRepeatedNamesAreUnpackedCompletely)
{
    Build({{"f0_001",
            kit::StandinArchive({zipw::Dir("docs"), zipw::File("docs/a.txt", "a"),
                                 zipw::Symlink("dangling", "nowhere"), zipw::File("twice", "first"),
                                 zipw::File("twice", "second")})},
           {"f0_002", kit::ZipOf({zipw::File("docs/a.txt", "again"), zipw::Dir("docs/")})}});
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("QVSETUP_JOBS=") + jobs);
        qvtest::ProcResult p = Launch("", "", jobs);
        EXPECT_EQ(p.status, 0) << p.err;
        qvtest::Report r;
        ASSERT_TRUE(r.Load(d_.report));
        EXPECT_TRUE(r.Has("entry docs dir 0755")) << r.First("entry docs");
        EXPECT_TRUE(r.Has("entry dangling link 0777 nowhere")) << r.First("entry dangling");
        EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());
    }
}

// A launcher split into volumes of the program's size and a little more:
// the program and the directory in volume 0, then the template launcher,
// the stand-in and incompressible data in two volumes' worth, so that
// volume 2 and those after it hold setup archive bytes.
class Volumes : public Incomplete {
protected:
    void SetUp() override
    {
        Incomplete::SetUp();
        if (HasFatalFailure())
            return;
        v_ = (size_t)SizeOf(kit::BinPath("setup")) + 4096;
        first_ = d_.work + "/qsetup-000.bin";
    }
    void BuildSplit(const std::string &out, unsigned seed)
    {
        Build({{"f0_001", kit::StandinArchive()},
               {"f0_002", kit::ZipOf({zipw::File("data.bin", Noise(2 * v_, seed))})}},
              {"--volume-size", std::to_string(v_)}, out);
        std::string dir = out.substr(0, out.rfind('/'));
        for (last_ = 0; qvtest::Exists(Volume(last_ + 1, dir)); last_++) {
        }
    }
    std::string Volume(int k, const std::string &dir = "")
    {
        char name[32];
        snprintf(name, sizeof name, "/qsetup-%03d.bin", k);
        return (dir.empty() ? d_.work : dir) + name;
    }

    size_t v_ = 0;
    int last_ = 0;   // number of the last volume
    std::string first_;
};

TEST_F(Volumes, DamagedOrMissingVolumesAreNamed)
{
    const std::string damaged =
        "\n\nerror: One or more files are damaged! Please ensure that "
        "all files are complete and come from the same release.\n\n";
    const std::string missing =
        "\n\nerror: One or more files are missing! Please ensure that "
        "all necessary files are present.\n\n";
    const struct {
        const char *name;
        std::function<void()> damage;
        std::function<std::string()> expected;
    } cases[] = {
        {"middle volume cut short", [&] { ASSERT_EQ(truncate(Volume(2).c_str(), 1000), 0); },
         [&] {
             return "\nfile damaged '" + Volume(2) + "' (1000 bytes, " + std::to_string(v_) +
                    " expected)" + damaged;
         }},
        {"last volume one byte longer",
         [&] {
             std::string last = Volume(last_);
             ASSERT_TRUE(qvtest::WriteFile(last, qvtest::ReadFile(last) + "x"));
         },
         [&] {
             off_t n = SizeOf(Volume(last_));
             return "\nfile damaged '" + Volume(last_) + "' (" + std::to_string(n) + " bytes, " +
                    std::to_string(n - 1) + " expected)" + damaged;
         }},
        {"volume is a directory",
         [&] {
             ASSERT_EQ(unlink(Volume(1).c_str()), 0);
             ASSERT_EQ(mkdir(Volume(1).c_str(), 0700), 0);
         },
         [&] { return "\nfile damaged '" + Volume(1) + "' (not a regular file)" + damaged; }},
        {"volume is a FIFO",
         [&] {
             ASSERT_EQ(unlink(Volume(1).c_str()), 0);
             ASSERT_EQ(mkfifo(Volume(1).c_str(), 0600), 0);
         },
         [&] { return "\nfile damaged '" + Volume(1) + "' (not a regular file)" + damaged; }},
        {"volume missing", [&] { ASSERT_EQ(unlink(Volume(2).c_str()), 0); },
         [&] { return "\nfile not found '" + Volume(2) + "'" + missing; }},
        {"volume of another build of the same name",
         [&] {
             std::string other = d_.root + "/other";
             ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
             BuildSplit(other + "/qsetup-000.bin", 2);
             ASSERT_EQ(SizeOf(other + "/qsetup-002.bin"), SizeOf(Volume(2)));
             ASSERT_EQ(rename(Volume(2, other).c_str(), Volume(2).c_str()), 0);
         },
         [&] { return ": the member f0_002 of " + first_ + " is damaged (checksum mismatch)\n"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::RemoveTree(d_.work);
        ASSERT_EQ(mkdir(d_.work.c_str(), 0700), 0);
        BuildSplit(first_, 1);
        ASSERT_GE(last_, 3);
        c.damage();
        ExpectStopped(Launch("", first_), c.expected());
    }

    // The sound set runs.
    qvtest::RemoveTree(d_.work);
    ASSERT_EQ(mkdir(d_.work.c_str(), 0700), 0);
    BuildSplit(first_, 1);
    qvtest::ProcResult p = Launch("", first_);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(qvtest::Exists(d_.report));
}

TEST_F(Incomplete, TruncatedLauncherFileIsNamedWithBothLengths)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("data.bin", Noise(100000, 3))})}});
    off_t full = SizeOf(d_.launcher);
    off_t cut = full - 50000;
    ASSERT_EQ(truncate(d_.launcher.c_str(), cut), 0);
    qvtest::ProcResult p = Launch();
    ExpectStopped(p, "\n\nerror: The file '" + d_.launcher + "' is truncated (" +
                         std::to_string(cut) + " bytes, " + std::to_string(full) +
                         " expected)! Please obtain a complete copy.\n\n");
    EXPECT_EQ(p.err.find("-000.bin"), std::string::npos) << p.err;
}

TEST_F(Incomplete, DamagedLooseFilesStopTheRun)
{
    std::string dir = d_.root + "/loose";
    const struct {
        const char *name;
        std::function<void(const std::string &)> damage;   // given f0_002's path
        std::string expected;
    } cases[] = {
        {"bad CRC",
         [](const std::string &f) { ASSERT_TRUE(qvtest::WriteFile(f, BadCrcArchive())); },
         "cannot unpack the setup archive " + dir + "/f0_002 (result 103)\n"},
        {"directory",
         [](const std::string &f) {
             ASSERT_EQ(unlink(f.c_str()), 0);
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         },
         "error:  zipfile [ " + dir + "/f0_002 ] is not a regular file\n" + dir +
             "/setup: cannot read the setup archive " + dir + "/f0_002 (result 9)\n"},
        {"FIFO",
         [](const std::string &f) {
             ASSERT_EQ(unlink(f.c_str()), 0);
             ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
         },
         "cannot read the setup archive " + dir + "/f0_002 (result 9)\n"},
        {"dangling link",
         [&](const std::string &f) {
             ASSERT_EQ(unlink(f.c_str()), 0);
             ASSERT_EQ(symlink((d_.root + "/gone").c_str(), f.c_str()), 0);
         },
         "cannot read the setup archive " + dir + "/f0_002 (result 1001)\n"},
    };
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("data.txt", "sound", 8)})}});
    for (const auto &c : cases) {
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", QVSETUP_JOBS=" + jobs);
            qvtest::RemoveTree(dir);
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            qvtest::ProcOptions x;
            x.argv = {d_.launcher, "-r:test", "-extract", dir};
            x.env = {{"TMP", d_.tmp}};
            ASSERT_EQ(kit::Start(x, d_.scratch).status, 0);
            c.damage(dir + "/f0_002");
            ExpectStopped(Launch("", dir + "/setup", jobs), c.expected);
        }
    }
}

TEST_F(Incomplete, FileSystemTooSmallForTheCopyAndTheMembersIsRefusedUpFront)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    // Room for the members and the allowance, not also for the copy of the
    // setup archive that lies beside them while it is extracted.
    const size_t member = 10 << 20;
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("big.dat", Noise(member, 4))})}});
    size_t members = member + (size_t)SizeOf(kit::StandinPath("setup.bin")) +
                     (size_t)SizeOf(kit::StandinPath("setup"));
    size_t size = members + 8192000 + member / 2;
    std::string options = "size=" + std::to_string(size / 4096 * 4096);
    if (mount("qvtest", d_.tmp.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    mounted_ = d_.tmp;
    ExpectStopped(Launch(), ": The temporary directory is full. (" + d_.tmp + "/qvXXXXXXXX.tmp)\n");
}

TEST_F(Incomplete, LauncherWithClosedStandardDescriptorsRunsNormally)
{
    Build({{"f0_001", kit::StandinArchive()},
           {"f0_002", kit::ZipOf({zipw::File("data.txt", std::string(100000, 'd'), 8)})}});
    qvtest::ProcResult p = Launch("exec \"$@\" 0<&- 1>&- 2>&-");
    EXPECT_EQ(p.status, 0);
    qvtest::Report r;
    ASSERT_TRUE(r.Load(d_.report));
    EXPECT_TRUE(r.Has("entry data.txt file 0644")) << r.First("entry data.txt");
    EXPECT_TRUE(r.Has("entry setup file 0700"));
    EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());
}

}  // namespace
