// qvpack verify reads a launcher file as the launcher does and tests every
// ZIP archive in it with the engine: a sound file, whole or split into
// volumes, gives 0 and a summary (nothing with --quiet); each kind of
// damage gives 1 and a line that names it: a flipped byte in a deflated
// member, a volume cut short, missing or too long, a damaged directory, no
// archive at all, names that extraction refuses. Wrong usage exits 2.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/archive_writer.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/zipwriter.h"
#include "tree_kit.h"

namespace {

using testing::HasSubstr;

std::string Text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        s += "entry " + std::to_string(i * 13 % 997) + " of the product\n";
    return s.substr(0, n);
}

// Cuts the last 10 bytes off the file at path.
void CutTen(const std::string &path)
{
    struct stat s;
    ASSERT_EQ(0, stat(path.c_str(), &s));
    ASSERT_EQ(0, truncate(path.c_str(), s.st_size - 10));
}

class Verify : public testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = qvtest::MakeTempDir("qvverify");
        ASSERT_FALSE(tmp_.empty());
        std::string s = tmp_ + "/s", p = tmp_ + "/p";
        ASSERT_TRUE(qvtest::MakeDirs(s));
        ASSERT_TRUE(qvtest::MakeDirs(p));
        ASSERT_TRUE(treekit::MakeTree(s, treekit::StandinNodes(), false, 1700000000));
        // One deflated member first in the product archive, then enough
        // noise (stored) to fill three volumes of the split file.
        std::string noise(700000, '\0');
        for (size_t i = 0; i < noise.size(); i++)
            noise[i] = (char)((i * 2654435761u) >> 13);
        ASSERT_TRUE(
            treekit::MakeTree(p, {{"a.txt", 'f', 0644, Text(50000)}, {"b.bin", 'f', 0644, noise}},
                              false, 1700000000));
        dirs_ = {"--setup-dir", s, "--product-dir", p};
    }
    void TearDown() override { qvtest::RemoveTree(tmp_); }

    // Builds the launcher file (split into volumes of size bytes when size
    // is not 0) and returns the path of its first file.
    std::string Build(const std::string &name, size_t size = 0)
    {
        std::string out = tmp_ + "/" + name;
        std::vector<std::string> args = {"create", "-o", out, "--launcher", treekit::Bin("setup")};
        if (size) {
            args.push_back("--volume-size");
            args.push_back(std::to_string(size));
        }
        args.insert(args.end(), dirs_.begin(), dirs_.end());
        qvtest::ProcResult r = treekit::Qvpack(args);
        EXPECT_EQ(0, r.status) << r.err;
        return out;
    }

public:
    qvtest::ProcResult Run(const std::vector<std::string> &args)
    {
        std::vector<std::string> a = {"verify"};
        a.insert(a.end(), args.begin(), args.end());
        return treekit::Qvpack(a);
    }

    // Where the reader finds D and member index's data in the launcher file.
    void Locate(const std::string &file, uint32_t index, uint32_t *dirOffset, uint64_t *data)
    {
        std::unique_ptr<ArchDirectory> d(new ArchDirectory());
        ArchDirectory_Init(d.get());
        ASSERT_EQ(1, ArchDirectory_SetArchFile(d.get(), file.c_str()));
        *dirOffset = d->nDirOffset;
        *data = (uint64_t)d->nDataStart + d->aEntries[index]->nOffset;
        for (uint32_t i = 0; i < d->nCount; i++)
            free(d->aEntries[i]);
    }

    // Writes the checksum record of file anew after a change made on
    // purpose, so that the check that comes after it gets to see it.
    void Reseal(const std::string &file)
    {
        std::string image = qvtest::ReadFile(file);
        ASSERT_TRUE(archw::ResealSums(&image));
        ASSERT_TRUE(qvtest::WriteFile(file, image));
    }

    // Overwrites bytes at pos of file.
    void Poke(const std::string &file, uint64_t pos, const std::string &bytes)
    {
        int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), (off_t)pos));
        close(fd);
    }

protected:
    std::string tmp_;
    std::vector<std::string> dirs_;
};

TEST_F(Verify, SoundFilesPass)
{
    std::string one = Build("one.bin");
    qvtest::ProcResult r = Run({one});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(one + ": not signed\n" + one +
                  ": sound: 4 members, 2 ZIP archives tested, 1 volume\n",
              r.out);
    EXPECT_EQ("", r.err);
    r = Run({"--quiet", one});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);

    struct stat st;
    ASSERT_EQ(0, stat(treekit::Bin("setup").c_str(), &st));
    std::string split = Build("set-000.bin", (size_t)st.st_size + 1000);
    r = Run({split});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(split + ": not signed\n" + split +
                  ": sound: 4 members, 2 ZIP archives tested, 3 volumes\n",
              r.out);
}

// The counts in verify's summary and list's last line take the singular for
// one: "1 member", "1 ZIP archive tested", "1 volume".
TEST_F(Verify, SummariesUseTheSingularForOne)
{
    std::string ins = tmp_ + "/setup.ins";
    ASSERT_TRUE(qvtest::WriteFile(ins, "[setup]\n"));
    struct stat st;
    ASSERT_EQ(0, stat(treekit::Bin("setup").c_str(), &st));
    struct Case {
        const char *what;
        std::vector<std::string> args;      // after create -o FILE --launcher PROGRAM
        std::string verify;                 // the summary after "FILE: sound: "
        std::string list;                   // list's last line before ", directory offset"
        std::string volumes;                // list's summary after the data start
    };
    const std::vector<Case> cases = {
        {"one archive",
         {"--no-template", "--no-setup-program", "--product-dir", tmp_ + "/p"},
         "2 members, 1 ZIP archive tested, 1 volume\n",
         "2 members",
         ", 1 volume\n"},
        {"no archive",
         {"--no-template", "--no-setup-program", ins},
         "2 members, 0 ZIP archives tested, 1 volume\n",
         "2 members",
         ", 1 volume\n"},
        {"several",
         {"--volume-size", std::to_string(st.st_size + 1000), dirs_[0], dirs_[1], dirs_[2],
          dirs_[3]},
         "4 members, 2 ZIP archives tested, 3 volumes\n",
         "4 members",
         ", 3 volumes\n"},
        {"one member, made without qvpack (no checksum record)",
         {},
         "1 member, 0 ZIP archives tested, 1 volume\n",
         "1 member",
         ", 1 volume\n"},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string file = tmp_ + "/n" + std::to_string(i) + "-000.bin";
        std::vector<std::string> args = {"create", "-o", file, "--launcher", treekit::Bin("setup")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        qvtest::ProcResult r;
        r.status = 0;
        if (c.args.empty())
            ASSERT_TRUE(qvtest::WriteFile(file, archw::LauncherImage(archw::FakeProgram(500, 100),
                                                                     100, {{"setup.ins", "s"}})));
        else
            r = treekit::Qvpack(args);
        ASSERT_EQ(0, r.status) << r.err;
        r = Run({file});
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ(file + ": not signed\n" + file + ": sound: " + c.verify, r.out);
        r = treekit::Qvpack({"list", file});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_THAT(r.out, HasSubstr("\n" + c.list + ", directory offset "));
        EXPECT_THAT(r.out, testing::EndsWith(c.volumes + "not signed\n"));
    }
}

TEST_F(Verify, DamageGivesOneWithALinePerProblem)
{
    struct stat st;
    ASSERT_EQ(0, stat(treekit::Bin("setup").c_str(), &st));
    size_t volume = (size_t)st.st_size + 1000;

    struct Case {
        const char *what;
        bool split;
        void (*damage)(Verify *t, const std::string &file, const std::string &vol1,
                       const std::string &vol2);
        std::vector<std::string> lines;    // after "FILE: "; "@0".."@2": volume paths
    };
    const std::vector<Case> cases = {
        {"flipped byte in a deflated member",
         false,
         [](Verify *t, const std::string &file, const std::string &, const std::string &) {
             uint32_t d;
             uint64_t zip;
             t->Locate(file, 2, &d, &zip);
             // Into the middle of a.txt's deflated data (30-byte header, 5-byte
             // name), the checksum record written anew: the engine's test finds it.
             std::string b = qvtest::ReadFile(file).substr(zip + 35 + 400, 1);
             b[0] = (char)(b[0] ^ 0x10);
             t->Poke(file, zip + 35 + 400, b);
             t->Reseal(file);
         },
         {"member 2 f_0001: the ZIP archive fails the engine's test (result "}},
        {"cut volume",
         true,
         [](Verify *, const std::string &, const std::string &, const std::string &v2) {
             CutTen(v2);
         },
         {"volume 2: @2: ", " bytes, cut short of "}},
        {"cut volume 0",
         true,
         [](Verify *, const std::string &file, const std::string &, const std::string &) {
             CutTen(file);
         },
         {"volume 0: @0: ", " bytes, cut short of "}},
        {"cut single file",
         false,
         [](Verify *, const std::string &file, const std::string &, const std::string &) {
             CutTen(file);
         },
         {"The file '@0' is truncated (", " bytes, ", " expected)!\n"}},
        {"missing volume",
         true,
         [](Verify *, const std::string &, const std::string &v1, const std::string &) {
             ASSERT_EQ(0, unlink(v1.c_str()));
         },
         {"volume 1: @1: missing\n"}},
        {"volume too long",
         true,
         [](Verify *, const std::string &, const std::string &v1, const std::string &) {
             std::string data = qvtest::ReadFile(v1);
             ASSERT_TRUE(qvtest::WriteFile(v1, data + "extra"));
         },
         {"volume 1: @1: ", " bytes, longer than "}},
        {"one byte after the last member",
         false,
         [](Verify *, const std::string &file, const std::string &, const std::string &) {
             std::string data = qvtest::ReadFile(file);
             ASSERT_TRUE(qvtest::WriteFile(file, data + "x"));
         },
         {": 1 byte after the end of the last member\n"}},
        {"volume not a regular file",
         true,
         [](Verify *, const std::string &, const std::string &v1, const std::string &) {
             ASSERT_EQ(0, unlink(v1.c_str()));
             ASSERT_EQ(0, mkdir(v1.c_str(), 0755));
         },
         {"volume 1: @1: not a regular file\n"}},
        {"damaged directory",
         false,
         [](Verify *t, const std::string &file, const std::string &, const std::string &) {
             uint32_t d;
             uint64_t zip;
             t->Locate(file, 0, &d, &zip);
             t->Poke(file, d + 4, std::string("\xff\xff\xff\x7f", 4)); // the count
         },
         {"the archive directory at offset ", " is damaged\n"}},
        {"member past the end",
         false,
         [](Verify *t, const std::string &file, const std::string &, const std::string &) {
             uint32_t d;
             uint64_t zip;
             t->Locate(file, 0, &d, &zip);
             // The first entry's size (after the format word, the count and
             // its offset) made huge, the checksum record written anew.
             t->Poke(file, d + 12, std::string("\x00\x00\x00\x7f", 4));
             t->Reseal(file);
         },
         {"member 0 setup: offset 0 and size 2130706432 run past the end of the archive\n"}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string base = "c" + std::to_string(i);
        std::string file = Build(c.split ? base + "-000.bin" : base + ".bin", c.split ? volume : 0);
        std::string v1 = tmp_ + "/" + base + "-001.bin", v2 = tmp_ + "/" + base + "-002.bin";
        c.damage(this, file, v1, v2);
        qvtest::ProcResult r = Run({file});
        EXPECT_EQ(1, r.status) << r.out << r.err;
        for (std::string line : c.lines) {
            for (const char *v : {"@0", "@1", "@2"}) {
                size_t at = line.find(v);
                if (at != std::string::npos)
                    line.replace(at, 2, v[1] == '0' ? file : v[1] == '1' ? v1 : v2);
            }
            EXPECT_THAT(r.out, HasSubstr(line));
        }
        EXPECT_THAT(r.out, HasSubstr(file + ": "));
        EXPECT_THAT(r.out, testing::EndsWith(" problem\n"));
        qvtest::ProcResult q = Run({"--quiet", file});
        EXPECT_EQ(1, q.status);
        EXPECT_THAT(q.out, testing::Not(HasSubstr("problem\n")));
    }
}

// One flipped byte in any region of a launcher file made by qvpack is
// found and named: the launcher program (and the rest of the marker's
// placeholder), the directory, each kind of member (the template, patch.inf,
// setup.ins, a setup and a product archive), the checksum record itself,
// and in a split file each volume (named by the member lying there).
TEST_F(Verify, AFlippedByteIsNamedByItsRegion)
{
    ASSERT_TRUE(qvtest::WriteFile(tmp_ + "/patch.inf", "Quillon 6.0\r\nlib.so\r\n"));
    ASSERT_TRUE(qvtest::WriteFile(tmp_ + "/setup.ins", "[setup]\n"));
    struct stat st;
    ASSERT_EQ(0, stat(treekit::Bin("setup").c_str(), &st));
    const uint64_t v = (uint64_t)st.st_size + 1000;
    const struct {
        const char *what;
        bool split;
        int member;           // -1: the position is given
        uint64_t at;          // in the member's data, or in the file (volume 1 from v on)
        std::string line;     // after "FILE: ", "#": the member's line head
    } cases[] = {
        {"the launcher program", false, -1, 1000, "the launcher program: checksum mismatch\n"},
        {"the archive marker", false, -2, 22, "the launcher program: checksum mismatch\n"},
        {"the directory", false, -3, 8 + 8 + 2, "the archive directory: checksum mismatch\n"},
        {"the template", false, 0, 5000, "#"},
        {"the setup archive", false, 1, 100, "#"},
        {"the product archive", false, 2, 100, "#"},
        {"patch.inf", false, 3, 3, "#"},
        {"setup.ins", false, 4, 1, "#"},
        {"the checksum record", false, 5, 0, "the checksum record: damaged ("},
        {"volume 1", true, -1, v + 10, "#"},
        {"volume 2", true, -1, 2 * v + 10, "#"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string name = "flip" + std::to_string(i) + (c.split ? "-000.bin" : ".bin");
        std::string file = tmp_ + "/" + name;
        std::vector<std::string> args = {"create", "-o", file, "--launcher", treekit::Bin("setup")};
        if (c.split)
            args.insert(args.end(), {"--volume-size", std::to_string(v)});
        args.insert(args.end(), dirs_.begin(), dirs_.end());
        args.insert(args.end(), {tmp_ + "/patch.inf", tmp_ + "/setup.ins"});
        qvtest::ProcResult r = treekit::Qvpack(args);
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_EQ(0, Run({file}).status);

        std::unique_ptr<ArchDirectory> d(new ArchDirectory());
        ArchDirectory_Init(d.get());
        ASSERT_EQ(1, ArchDirectory_SetArchFile(d.get(), file.c_str()));
        ASSERT_EQ(6u, d->nCount); // the template, four members, the record
        uint64_t at = c.at;
        if (c.member >= 0)
            at += d->nDataStart + d->aEntries[c.member]->nOffset;
        else if (c.member == -2)
            at += qvtest::ReadFile(file).find(archw::Pattern());
        else if (c.member == -3)
            at += d->nDirOffset;
        std::string line = c.line;
        if (line == "#") {
            for (uint32_t m = 0; m < d->nCount; m++) {
                uint64_t from = d->nDataStart + d->aEntries[m]->nOffset;
                if (at >= from && at < from + d->aEntries[m]->nSize)
                    line = "member " + std::to_string(m) + " " + d->aEntries[m]->pName +
                           ": checksum mismatch (";
            }
        }
        for (uint32_t m = 0; m < d->nCount; m++)
            free(d->aEntries[m]);
        std::string vol = file;
        if (c.split && at >= v) {
            vol = tmp_ + "/flip" + std::to_string(i) + "-00" + std::to_string(at / v) + ".bin";
            at %= v;
        }
        ASSERT_LT(at, qvtest::ReadFile(vol).size()) << vol;
        std::string b = qvtest::ReadFile(vol).substr(at, 1);
        b[0] = (char)(b[0] ^ 0x01);
        Poke(vol, at, b);
        r = Run({file});
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.out, HasSubstr(file + ": " + line)) << r.out;
    }
}

// A file without a setup archive that holds "setup" is a problem unless
// its checksum record says it was made so on purpose.
TEST_F(Verify, NoSetupProgramIsAProblemUnlessMadeSoOnPurpose)
{
    std::string ins = tmp_ + "/setup.ins";
    ASSERT_TRUE(qvtest::WriteFile(ins, "[setup]\n"));
    std::string file = tmp_ + "/nosetup.bin";
    qvtest::ProcResult r =
        treekit::Qvpack({"create", "-o", file, "--launcher", treekit::Bin("setup"),
                         "--no-setup-program", dirs_[2], dirs_[3], ins});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, Run({file}).status);
    // The flag cleared (and the file resealed): now it is reported.
    std::string image = qvtest::ReadFile(file);
    archw::Layout l = archw::LayoutOf(image);
    image.replace(l.s + l.entries.back().offset + 8, 4, archw::U32(0));
    ASSERT_TRUE(archw::ResealSums(&image));
    ASSERT_TRUE(qvtest::WriteFile(file, image));
    r = Run({file});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr(file + ": no setup archive (f0_) holds a setup program"));
}

// A file without the checksum record (as an older packer wrote it) is
// verified as before.
TEST_F(Verify, AFileWithoutTheRecordVerifiesAsBefore)
{
    std::string file = Build("old.bin");
    std::string image = qvtest::ReadFile(file);
    ASSERT_TRUE(archw::StripSums(&image));
    ASSERT_TRUE(qvtest::WriteFile(file, image));
    qvtest::ProcResult r = Run({file});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(file + ": not signed\n" + file +
                  ": sound: 3 members, 2 ZIP archives tested, 1 volume\n",
              r.out);
}

// Killed while it copies an archive out, verify removes its scratch
// directory in TMPDIR and ends by the same signal.
TEST_F(Verify, KilledLeavesNoScratchDirectory)
{
    // One product archive of 3 GiB, sparse: copying it out takes long
    // enough to kill verify while its copy lies in the scratch directory.
    std::string file = tmp_ + "/huge.bin";
    const uint64_t size = (uint64_t)3 << 30;
    std::string program = archw::FakeProgram(500, 100);
    std::string image =
        archw::WithDirectory(program, 100, archw::RawDirectory({{0, (uint32_t)size, "f_0001"}}));
    ASSERT_TRUE(qvtest::WriteFile(file, image));
    ASSERT_EQ(0, truncate(file.c_str(), (off_t)(image.size() + size)));
    std::string scratch = tmp_ + "/scratch";
    ASSERT_TRUE(qvtest::MakeDirs(scratch));

    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(sig);
        qvtest::ProcOptions o;
        o.argv = {treekit::Bin("qvpack"), "verify", file};
        o.env = {{"TMPDIR", scratch}};
        qvtest::RunningProc p = qvtest::StartProcess(o);
        ASSERT_GT(p.pid, 0);
        bool copying = false;
        for (int i = 0; i < 20000 && !copying; i++) {
            std::vector<std::string> dirs = qvtest::ListDir(scratch);
            copying = dirs.size() == 1 && !qvtest::ListDir(scratch + "/" + dirs[0]).empty();
            if (!copying) {
                struct timespec ts = {0, 1000000};
                nanosleep(&ts, nullptr);
            }
        }
        kill(p.pid, sig);
        qvtest::ProcResult r = qvtest::FinishProcess(&p);
        EXPECT_TRUE(copying);
        EXPECT_EQ(128 + sig, r.status) << r.out << r.err;
        EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(scratch));
        qvtest::RemoveTree(scratch);
        ASSERT_TRUE(qvtest::MakeDirs(scratch));
    }
}

// A ready-made product archive whose local header names another member
// than its central directory (one leading out of the directory, an absolute
// one, or simply another name), or whose one name leads out of the
// directory, fails the engine's test as its extraction would fail: verify
// names it.
TEST_F(Verify, NamesThatExtractionRefusesAreProblems)
{
    const std::string mismatch = "f.txt: mismatching local filename (";
    const struct {
        const char *label;
        std::string central, local; // local "": the central name
        std::string text; // of the problem line, after "(result 2): "
    } cases[] = {
        {"local name with ..", "f.txt", "../../x", mismatch + "../../x)"},
        {"local name with a leading /", "f.txt", "/tmp/x", mismatch + "/tmp/x)"},
        {"local name simply different", "f.txt", "g.txt", mismatch + "g.txt)"},
        {"both names with ..", "../../x", "", "[../../x]"},
        {"both names with a leading /", "/tmp/x", "", "[/tmp/x]"},
    };
    std::string dir = tmp_ + "/names";
    ASSERT_TRUE(qvtest::MakeDirs(dir));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zipw::Entry e = zipw::File(c.central, "data", 8);
        e.localName = c.local;
        zipw::Archive a;
        a.entries = {e};
        ASSERT_TRUE(qvtest::WriteFile(dir + "/f_0001", zipw::Build(a)));
        std::string out = tmp_ + "/names.bin";
        qvtest::ProcResult r =
            treekit::Qvpack({"create", "-o", out, "--launcher", treekit::Bin("setup"), dirs_[0],
                             dirs_[1], dir + "/f_0001"});
        ASSERT_EQ(0, r.status) << r.err;
        r = Run({out});
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(out + ": member 2 f_0001: the ZIP archive fails the engine's "
                                           "test (result 2): "));
        EXPECT_THAT(r.out, HasSubstr(c.text));
    }
}

TEST_F(Verify, NoArchiveAndWrongUsage)
{
    std::string plain = tmp_ + "/plain";
    ASSERT_TRUE(qvtest::WriteFile(plain, "not a launcher file"));
    qvtest::ProcResult r = Run({plain});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr(plain + ": no archive: no marker with a directory offset"));
    // A line feed and ESC in the file's name are escaped on every line.
    std::string odd = tmp_ + "/plain\n\x1b";
    ASSERT_TRUE(qvtest::WriteFile(odd, "not a launcher file"));
    r = Run({odd});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr(tmp_ + "/plain\\n\\x1b: no archive: "));
    EXPECT_THAT(r.out, testing::EndsWith(tmp_ + "/plain\\n\\x1b: 1 problem\n"));
    r = Run({treekit::Bin("setup")}); // the launcher program itself
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr(": no archive: "));
    r = Run({tmp_ + "/none"});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr("/none: cannot read: No such file or directory\n"));

    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{}, {"--bogus", plain}, {plain, plain}}) {
        qvtest::ProcResult u = Run(args);
        EXPECT_EQ(2, u.status);
        EXPECT_THAT(u.err, HasSubstr("usage: qvpack verify [--quiet] [--key PUB] FILE"));
    }
}

// verify --json: one JSON object that Python's json module reads, with the
// volumes, the members and their results, the problems by region and
// "ok", and the status of the text form: a sound file, one with a byte of
// a member changed, one with a volume gone.
TEST_F(Verify, JsonNamesVolumesMembersAndProblems)
{
    struct stat st;
    ASSERT_EQ(0, stat(treekit::Bin("setup").c_str(), &st));
    struct Case {
        const char *what;
        bool split;
        int status;
        std::string expected; // what the script prints
    };
    const std::vector<Case> cases = {
        {"sound", false, 0,
         "True unsigned [(0, True, True)]\n"
         "[('setup', 'other', 'ok'), ('f0_001', 'setup', 'ok'), ('f_0001', 'product', 'ok'), "
         "('qvsetup.sums', 'other', 'ok')]\n"
         "[]\n"},
        {"damaged member", false, 1,
         "False unsigned [(0, True, True)]\n"
         "[('setup', 'other', 'ok'), ('f0_001', 'setup', 'ok'), ('f_0001', 'product', 'bad'), "
         "('qvsetup.sums', 'other', 'ok')]\n"
         "[('member', 'f_0001', None, 'member 2 f_0001: checksum mismatch')]\n"},
        {"missing volume", true, 1,
         "False None [(0, True, True), (1, False, None), (2, True, True)]\n"
         "[('setup', 'other', 'unchecked'), ('f0_001', 'setup', 'unchecked'), "
         "('f_0001', 'product', 'unchecked'), ('qvsetup.sums', 'other', 'unchecked')]\n"
         "[('volume', None, 1, 'volume 1: @1: missing')]\n"},
    };
    const char *script =
        "import json, subprocess, sys\n"
        "r = subprocess.run([sys.argv[1], 'verify', '--json', sys.argv[2]], capture_output=True)\n"
        "o = json.loads(r.stdout)\n"
        "assert o['file'] == sys.argv[2] and r.stderr == b'', r.stderr\n"
        "s = o['signature']\n"
        "print(o['ok'], s and s['state'], [(v['index'], v['ok'], v['actual'] == v['expected'] "
        "if v['actual'] is not None else None) for v in o['volumes']])\n"
        "print([(m['name'], m['kind'], m['result']) for m in o['members']])\n"
        "print([(p['region'], p['member'], p['volume'], p['message'].split(' (')[0]) "
        "for p in o['problems']])\n"
        "sys.exit(r.returncode)\n";
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        std::string base = "j" + std::to_string(i);
        std::string file = Build(c.split ? base + "-000.bin" : base + ".bin",
                                 c.split ? (size_t)st.st_size + 1000 : 0);
        std::string v1 = tmp_ + "/" + base + "-001.bin";
        if (c.status != 0 && !c.split) {
            uint32_t d;
            uint64_t zip;
            Locate(file, 2, &d, &zip);
            std::string b = qvtest::ReadFile(file).substr(zip + 35 + 400, 1);
            b[0] = (char)(b[0] ^ 0x10);
            Poke(file, zip + 35 + 400, b);
        } else if (c.split) {
            ASSERT_EQ(0, unlink(v1.c_str()));
        }
        qvtest::ProcResult r =
            qvtest::Run({"/usr/bin/env", "python3", "-c", script, treekit::Bin("qvpack"), file});
        std::string expected = c.expected;
        size_t at = expected.find("@1");
        if (at != std::string::npos)
            expected.replace(at, 2, v1);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(expected, r.out) << r.err;
    }
}

// On a terminal, create and verify show a progress line on standard error,
// drawn over itself with carriage returns and erased at the end; with
// standard error a pipe (or with --quiet) nothing of it appears.
TEST_F(Verify, ProgressLineOnlyOnATerminal)
{
    std::string file = tmp_ + "/t.bin";
    const char *script =
        "import os, pty, re, subprocess, sys\n"
        "def tty(args):\n"
        "    m, s = pty.openpty()\n"
        "    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=s)\n"
        "    os.close(s)\n"
        "    err = b''\n"
        "    while True:\n"
        "        try:\n"
        "            d = os.read(m, 65536)\n"
        "        except OSError:\n"
        "            break\n"
        "        if not d:\n"
        "            break\n"
        "        err += d\n"
        "    os.close(m)\n"
        "    p.wait()\n"
        "    return p.returncode, err\n"
        "def show(rc, err, what):\n"
        "    line = re.search(rb'\\rqvpack: ' + what + rb' [0-9,]+/[0-9,]+[a-z ]*, [0-9]+ '\n"
        "                     rb'(bytes|kB|MB|GB) of [0-9]+ (bytes|kB|MB|GB) \\([0-9]+%\\)', err)\n"
        "    # Erased at the end: blanks and a carriage return after the last line.\n"
        "    print(rc, line is not None, re.search(rb'\\r +\\r$', err) is not None)\n"
        "q, f = sys.argv[1], sys.argv[2]\n"
        "create = [q, 'create', '-o', f, '--launcher', sys.argv[3]] + sys.argv[4:]\n"
        "show(*tty(create), rb'packing')\n"
        "show(*tty([q, 'verify', f]), rb'checking member')\n"
        "print(tty([q, 'verify', '--quiet', f]))\n"
        "r = subprocess.run([q, 'verify', f], capture_output=True)\n"
        "print(r.returncode, r.stderr)\n"
        "r = subprocess.run(create, capture_output=True)\n"
        "print(r.returncode, r.stderr)\n";
    std::vector<std::string> args = {
        "/usr/bin/env",       "python3", "-c", script, treekit::Bin("qvpack"), file,
        treekit::Bin("setup")};
    args.insert(args.end(), dirs_.begin(), dirs_.end());
    qvtest::ProcResult r = qvtest::Run(args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "0 True True\n"
        "0 True True\n"
        "(0, b'')\n"
        "0 b''\n"
        "0 b''\n",
        r.out);
}

} // namespace
