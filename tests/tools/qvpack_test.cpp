// qvpack builds launcher files that the reader reads back exactly: the marker
// holds the program's length with the rest of the placeholder kept, "setup" is
// the program unchanged, members keep their order, names and bytes, volumes
// split at the requested size (a member crossing a boundary, one starting
// exactly on one, an empty one). Every refusal names its cause, exits non-zero
// and leaves nothing in the output directory, also when qvpack is interrupted
// or a volume cannot be renamed into place; a FIFO given as input or to list is
// refused without being opened. "qvpack list" reports what the reader sees,
// including missing volumes as the launcher reports them, with control
// characters in names escaped. Every program linking the reader carries the
// marker text exactly once.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/archive_fixture.h"
#include "support/archive_writer.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/zipwriter.h"

namespace {

using testing::HasSubstr;

const std::string kBin = QV_BIN_DIR;
const std::string kQvpack = kBin + "/qvpack";
const std::string kArchdemo = kBin + "/archdemo";

class QvPack : public ArchiveFixture {
protected:
    void SetUp() override
    {
        ArchiveFixture::SetUp();
        ASSERT_FALSE(tmp_.empty());
        in_ = tmp_ + "/in";
        out_ = tmp_ + "/out";
        ASSERT_EQ(0, mkdir(in_.c_str(), 0755));
        ASSERT_EQ(0, mkdir(out_.c_str(), 0755));
        // A tiny launcher program: small volumes keep the tests fast.
        launcher_ = in_ + "/launcher";
        program_ = archw::FakeProgram(500, 100);
        ASSERT_TRUE(qvtest::WriteFile(launcher_, program_));
        ASSERT_EQ(0, access(kQvpack.c_str(), X_OK)) << kQvpack << " is not built";
    }
    std::string In(const std::string &name, const std::string &data)
    {
        std::string path = in_ + "/" + name;
        EXPECT_TRUE(qvtest::WriteFile(path, data));
        return path;
    }

    // Runs qvpack with args; create is given --no-setup-program, as these
    // files hold no setup program (the refusal without it: its own test).
    qvtest::ProcResult Pack(std::vector<std::string> args)
    {
        if (!args.empty() && args[0] == "create")
            args.insert(args.begin() + 1, "--no-setup-program");
        args.insert(args.begin(), kQvpack);
        return qvtest::Run(args);
    }

    // Copies member name out of the opened archive and returns its bytes.
    std::string Member(const std::string &name)
    {
        std::string dest = tmp_ + "/x";
        mkdir(dest.c_str(), 0755);
        EXPECT_EQ(1, ArchDirectory_GetFile(dir_.get(), name.c_str(), dest.c_str())) << name;
        std::string data = qvtest::ReadFile(dest + "/" + name);
        unlink((dest + "/" + name).c_str());
        return data;
    }

    std::string in_, out_, launcher_, program_;
};

TEST_F(QvPack, BuildsOneVolumeLauncherFileThatReadsBack)
{
    ASSERT_EQ(0, access(kArchdemo.c_str(), X_OK)) << kArchdemo << " is not built";
    std::string demo = qvtest::ReadFile(kArchdemo);
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 251);
    std::vector<archw::Member> members = {
        {"patch.inf", "[patch]\n"}, {"f0_001", big}, {"empty", ""}, {"setup.ins", "script"}};
    std::vector<std::string> args = {"create", "-o", out_ + "/set.bin", "--launcher", kArchdemo};
    for (const archw::Member &m : members)
        args.push_back(In(m.name, m.data));
    qvtest::ProcResult r = Pack(args);
    ASSERT_EQ(0, r.status) << r.err;
    std::string path = out_ + "/set.bin";
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(std::vector<std::string>{"set.bin"}, qvtest::ListDir(out_));

    // The program with D and a NUL over the start of the value field.
    std::string file = qvtest::ReadFile(path);
    size_t marker = demo.find(archw::Pattern());
    ASSERT_NE(std::string::npos, marker);
    std::string expected = demo;
    std::string text = archw::OffsetText((uint32_t)demo.size());
    expected.replace(marker + 8, text.size(), text);
    EXPECT_TRUE(file.compare(0, demo.size(), expected) == 0);
    EXPECT_EQ(demo.substr(marker + 8 + text.size(), 24 - 8 - text.size()),
              file.substr(marker + 8 + text.size(), 24 - 8 - text.size()));

    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), path.c_str()));
    EXPECT_TRUE(m_bNoJunk);
    EXPECT_EQ(demo.size(), dir_->nDirOffset);
    char vol[ARCH_PATH_SIZE];
    ArchDirectory_GetArchFileName(dir_.get(), 0, vol);
    EXPECT_EQ(path, vol);
    ASSERT_EQ(members.size() + 2, ArchDirectory_GetCount(dir_.get()));
    ArchFile **list = ArchDirectory_GetRawList(dir_.get());
    EXPECT_STREQ("setup", list[0]->pName);
    EXPECT_EQ(demo, Member("setup"));
    for (size_t i = 0; i < members.size(); i++) {
        EXPECT_STREQ(members[i].name.c_str(), list[i + 1]->pName);
        EXPECT_EQ(members[i].data, Member(members[i].name));
    }
    // The last member, the checksum record, ends the file: magic, version,
    // flags (made with --no-setup-program), N, the CRC-32s of the program
    // and of the directory, one per member, then the builder block (its
    // time the newest member file's, as SOURCE_DATE_EPOCH is not set) and
    // the signature block, not signed; the reader loaded it, the blocks
    // after the CRC-32s ignored by the checks.
    ASSERT_STREQ("qvsetup.sums", list[5]->pName);
    EXPECT_EQ(file.size(), dir_->nDataStart + list[5]->nOffset + list[5]->nSize);
    std::string sums = "QVSM" + archw::U32(1) + archw::U32(1) + archw::U32(5) +
                       archw::U32((uint32_t)crc32(0, (const Bytef *)file.data(), demo.size())) +
                       archw::U32((uint32_t)crc32(0, (const Bytef *)file.data() + demo.size(),
                                                  (uInt)(dir_->nDataStart - demo.size())));
    sums += archw::U32((uint32_t)crc32(0, (const Bytef *)demo.data(), demo.size()));
    for (const archw::Member &m : members)
        sums += archw::U32((uint32_t)crc32(0, (const Bytef *)m.data.data(), m.data.size()));
    time_t newest = 0;
    for (const archw::Member &m : members) {
        struct stat ms;
        ASSERT_EQ(0, stat((in_ + "/" + m.name).c_str(), &ms));
        newest = std::max(newest, ms.st_mtime);
    }
    std::string builder = qvtest::Run({kQvpack, "--version"}).out;
    ASSERT_EQ("qvpack ", builder.substr(0, 7));
    builder.pop_back(); // its newline
    sums += "QVBD" + archw::U32(2) + archw::U32((uint32_t)newest) +
            archw::U32((uint32_t)((uint64_t)newest >> 32)) + builder +
            std::string(16 - builder.size(), '\0');
    sums += "QVSG" + std::string(76, '\0');
    EXPECT_EQ(sums, Member("qvsetup.sums"));
    EXPECT_TRUE(dir_->bSums);
    char name[ARCH_BUILD_NAME_SIZE];
    uint64_t when = 0;
    uint32_t source = 0;
    EXPECT_EQ(1, ArchDirectory_GetBuildInfo(dir_.get(), name, &when, &source));
    EXPECT_EQ(builder, name);
    EXPECT_EQ((uint64_t)newest, when);
    EXPECT_EQ((uint32_t)ARCH_BUILD_TIME_INPUTS, source);

    // Started, the launcher file finds its own directory through its marker.
    qvtest::ProcResult run = qvtest::Run({path});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_THAT(run.out, HasSubstr("directory at " + std::to_string(demo.size())));
    EXPECT_THAT(run.out, HasSubstr("f0_001"));
    EXPECT_THAT(run.out, HasSubstr("6 members"));
}

TEST_F(QvPack, SplitsIntoVolumesOfTheGivenSize)
{
    // Volume 0: program, directory, "setup" and "a" exactly; "b" starts on
    // the first boundary and crosses the second; the last volume is short.
    std::vector<archw::Member> names = {
        {"setup", ""}, {"a", ""}, {"b", ""}, {"c", ""}, {"empty", ""}, {"qvsetup.sums", ""}};
    size_t s = program_.size() + archw::Directory(names).size();
    size_t v = s + program_.size() + 300;
    std::string b(v + 100, '\0');
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (char)(i % 253);
    std::vector<std::string> args = {
        "create",
        "-o",
        out_ + "/set-000.bin",
        "--launcher",
        launcher_,
        "--volume-size",
        std::to_string(v),
        In("a", std::string(300, 'a')),
        In("b", b),
        In("c", std::string(50, 'c')),
        In("empty", "")};
    qvtest::ProcResult r = Pack(args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ((std::vector<std::string>{"set-000.bin", "set-001.bin", "set-002.bin"}),
              qvtest::ListDir(out_));
    EXPECT_EQ(v, qvtest::ReadFile(out_ + "/set-000.bin").size());
    EXPECT_EQ(v, qvtest::ReadFile(out_ + "/set-001.bin").size());
    EXPECT_EQ(150u + 24 + 4 * 5 + 32 + 80, qvtest::ReadFile(out_ + "/set-002.bin").size());
    struct stat st;
    ASSERT_EQ(0, stat((out_ + "/set-000.bin").c_str(), &st));
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), (out_ + "/set-000.bin").c_str()));
    EXPECT_FALSE(m_bNoJunk);
    EXPECT_EQ(3u, ArchDirectory_GetVolumeCount(dir_.get()));
    EXPECT_EQ(s, dir_->nDataStart);
    EXPECT_EQ(v, dir_->nDataStart + ArchDirectory_ExistsFile(dir_.get(), "b")->nOffset);
    EXPECT_EQ(program_, Member("setup"));
    EXPECT_EQ(std::string(300, 'a'), Member("a"));
    EXPECT_EQ(b, Member("b"));
    EXPECT_EQ(std::string(50, 'c'), Member("c"));
    EXPECT_EQ("", Member("empty"));

    qvtest::ProcResult list = Pack({"list", out_ + "/set-000.bin"});
    ASSERT_EQ(0, list.status) << list.err;
    EXPECT_THAT(list.out,
                testing::ContainsRegex("\n +2 +b +" + std::to_string(b.size()) + " +800 +1-2\n"));
    EXPECT_THAT(list.out, testing::ContainsRegex("\n +3 +c +50 +[0-9]+ +2\n"));
    EXPECT_THAT(list.out, testing::EndsWith("6 members, directory offset 500, data start " +
                                            std::to_string(s) + ", 3 volumes\nnot signed\n"));

    // The launcher's own report of a missing volume, and its exit status.
    ASSERT_EQ(0, unlink((out_ + "/set-001.bin").c_str()));
    list = Pack({"list", out_ + "/set-000.bin"});
    EXPECT_EQ(255, list.status);
    EXPECT_EQ("\nfile not found '" + out_ + "/set-001.bin'" +
                  "\n\nerror: One or more files are missing! Please ensure that all necessary "
                  "files are present.\n\n",
              list.err);
}

TEST_F(QvPack, VolumeSizeAtTheLimitsGivesValidArchives)
{
    std::string a = In("a", std::string(1000, 'a'));
    size_t s = program_.size() +
               archw::Directory({{"setup", ""}, {"a", ""}, {"qvsetup.sums", ""}}).size();
    size_t t = s + program_.size() + 1000 + 24 + 4 * 2 + 32 + 80;
    struct Case {
        std::string v;
        size_t volumes;
    } cases[] = {
        {std::to_string(s), (t + s - 1) / s}, // volume 0: program and directory only
        {std::to_string(t - 1), 2}, // one byte in the last volume
        {std::to_string(t), 1}, // all of it fits in one
        {"1000000", 1},
        {"1K", (t + 1023) / 1024}, // suffixes: powers of 1024
        {"1k", (t + 1023) / 1024},
        {"2M", 1},
        {"1g", 1},
        {"16777215T", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.v);
        std::vector<std::string> files;
        for (size_t k = 0; k < c.volumes; k++)
            files.push_back("set-00" + std::to_string(k) + ".bin");
        qvtest::RemoveTree(out_);
        mkdir(out_.c_str(), 0755);
        qvtest::ProcResult r = Pack({"create", "-o", out_ + "/set-000.bin", "--launcher", launcher_,
                                     "--volume-size", c.v, a});
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(files, qvtest::ListDir(out_));
        ResetRecord();
        ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), (out_ + "/set-000.bin").c_str()));
        EXPECT_EQ(c.volumes == 1, m_bNoJunk);
        EXPECT_EQ(std::string(1000, 'a'), Member("a"));
        EXPECT_EQ(program_, Member("setup"));
    }
}

TEST_F(QvPack, NoTemplateStoresOnlyTheMembers)
{
    qvtest::ProcResult r = Pack({"create", "-o", out_ + "/x.bin", "--launcher", launcher_,
                                 "--no-template", In("setup.ins", "s"), In("f_0001", "zip")});
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), (out_ + "/x.bin").c_str()));
    ASSERT_EQ(3u, ArchDirectory_GetCount(dir_.get()));
    EXPECT_STREQ("setup.ins", ArchDirectory_GetRawList(dir_.get())[0]->pName);
    EXPECT_EQ(nullptr, ArchDirectory_ExistsFile(dir_.get(), "setup"));
}

TEST_F(QvPack, DefaultsToTheSetupProgramBesideIt)
{
    std::string bin = tmp_ + "/bin";
    ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
    std::string qvpack = bin + "/qvpack";
    ASSERT_TRUE(qvtest::WriteFile(qvpack, qvtest::ReadFile(kQvpack)));
    ASSERT_EQ(0, chmod(qvpack.c_str(), 0755));
    std::string member = In("f0_001", "zip");
    qvtest::ProcResult r =
        qvtest::Run({qvpack, "create", "-o", out_ + "/x.bin", "--no-setup-program", member});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("qvpack: " + bin + "/setup: cannot read"));

    ASSERT_TRUE(qvtest::WriteFile(bin + "/setup", program_));
    r = qvtest::Run({qvpack, "create", "-o", out_ + "/x.bin", "--no-setup-program", member});
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), (out_ + "/x.bin").c_str()));
    EXPECT_EQ(program_, Member("setup"));
}

TEST_F(QvPack, RefusesBadInputAndLeavesNothingBehind)
{
    // Inputs the cases refer to.
    std::string longName = In(std::string(255, 'n'), "x");
    ASSERT_EQ(0, mkdir((in_ + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((in_ + "/b").c_str(), 0755));
    std::string upper = In("a/Readme.TXT", "1"), lower = In("b/readme.txt", "2");
    std::string setupClash = In("SETUP", "s");
    std::string small = In("small", "s");
    std::string missing = in_ + "/missing";
    std::string noMarker = In("nomarker", std::string(600, 'x'));
    std::string twoMarkers = In("two", program_ + program_);
    std::string packed = out_ + "/../packed.bin";
    // Without the template: a launcher file that holds one marker, set.
    ASSERT_EQ(
        0, Pack({"create", "-o", packed, "--launcher", launcher_, "--no-template", small}).status);

    std::vector<std::string> tooMany = {"create", "-o", out_ + "/x.bin", "--launcher", launcher_};
    for (int i = 0; i < ARCH_MAX_ENTRIES; i++) // with "setup": one too many
        tooMany.push_back(in_ + "/m" + std::to_string(i));
    size_t s = program_.size() +
               archw::Directory({{"setup", ""}, {"small", ""}, {"qvsetup.sums", ""}}).size();

    auto createWith = [&](const std::string &launcher, std::vector<std::string> extra) {
        std::vector<std::string> a = {"create", "-o", out_ + "/x.bin", "--launcher", launcher};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    auto create = [&](std::vector<std::string> extra) { return createWith(launcher_, extra); };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string file; // named in the message
        std::string phrase;
    } cases[] = {
        {"name too long", create({small, longName}), longName, "longer than 254"},
        {"names equal but for case", create({upper, lower}), upper + " and " + lower,
         "without regard to case"},
        {"a member named like the template", create({setupClash}), launcher_ + " and " + setupClash,
         "without regard to case"},
        {"too many members", tooMany, out_ + "/x.bin", "at most 10000"},
        {"unreadable member", create({small, missing}), missing, "cannot read"},
        {"member is a directory", create({in_ + "/a"}), in_ + "/a", "not a regular file"},
        {"member name empty", create({in_ + "/a/"}), in_ + "/a/", "not a plain file name"},
        {"launcher without marker", createWith(noMarker, {small}), noMarker, "no archive marker"},
        {"launcher with two markers", createWith(twoMarkers, {small}), twoMarkers,
         "2 archive marker fields"},
        {"launcher already packed", createWith(packed, {small}), packed, "placeholder"},
        {"missing launcher", createWith(missing, {small}), missing, "cannot read"},
        {"volumes without -000.bin",
         {"create", "-o", out_ + "/x.bin", "--launcher", launcher_, "--volume-size", "100000",
          small},
         out_ + "/x.bin",
         "BASE-000.bin"},
        {"volume smaller than the data start",
         {"create", "-o", out_ + "/x-000.bin", "--launcher", launcher_, "--volume-size",
          std::to_string(s - 1), small},
         out_ + "/x-000.bin",
         "smaller than the data start " + std::to_string(s)},
        {"nothing to pack",
         {"create", "-o", out_ + "/x.bin", "--launcher", launcher_, "--no-template"},
         out_ + "/x.bin",
         "nothing to pack"},
        {"nothing but the template",
         {"create", "-o", out_ + "/x.bin", "--launcher", launcher_},
         out_ + "/x.bin",
         "nothing to pack"},
        {"output directory missing", create({small}), "", "cannot create"},
    };
    cases[15].args[2] = out_ + "/none/x.bin";
    cases[15].file = out_ + "/none/";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ProcResult r = Pack(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("qvpack: " + c.file));
        EXPECT_THAT(r.err, HasSubstr(c.phrase));
        EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(out_));
    }
}

// A launcher file must hold a setup archive with the setup program
// "setup": without one qvpack refuses it (status 1, nothing written) unless
// --no-setup-program asks for it, which the checksum record's flags keep.
TEST_F(QvPack, RefusesALauncherFileWithoutASetupProgramUnlessAsked)
{
    zipw::Archive with, without;
    with.entries = {zipw::File("setup", "#!/bin/sh\n"), zipw::File("setup.bin", "x")};
    without.entries = {zipw::File("readme", "no setup here")};
    std::string ins = In("setup.ins", "[setup]\n");
    const struct {
        const char *what;
        std::string setupArchive;   // f0_001's bytes, "": none
        bool option;
        int status;
        uint32_t flags;
    } cases[] = {
        {"no setup archive", "", false, 1, 0},
        {"a setup archive without setup", zipw::Build(without), false, 1, 0},
        {"a setup archive with setup", zipw::Build(with), false, 0, 0},
        {"no setup archive, on purpose", "", true, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::RemoveTree(out_);
        ASSERT_EQ(0, mkdir(out_.c_str(), 0755));
        std::vector<std::string> args = {
            kQvpack, "create", "-o", out_ + "/x.bin", "--launcher", launcher_};
        if (c.option)
            args.push_back("--no-setup-program");
        if (!c.setupArchive.empty())
            args.push_back(In("f0_001", c.setupArchive));
        args.push_back(ins);
        qvtest::ProcResult r = qvtest::Run(args);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (c.status != 0) {
            EXPECT_THAT(r.err, HasSubstr("qvpack: " + out_ +
                                         "/x.bin: no setup archive holds a "
                                         "setup program"));
            EXPECT_THAT(r.err, HasSubstr("--no-setup-program"));
            EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(out_));
            continue;
        }
        ResetRecord();
        ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), (out_ + "/x.bin").c_str()));
        EXPECT_EQ(c.flags, dir_->nSumsFlags);
        EXPECT_EQ(archw::U32(c.flags), Member("qvsetup.sums").substr(8, 4));
        unlink((in_ + "/f0_001").c_str());
    }
}

TEST_F(QvPack, KeepsAnEarlierOutputWhenRefusing)
{
    std::string out = out_ + "/x.bin";
    ASSERT_TRUE(qvtest::WriteFile(out, "earlier"));
    qvtest::ProcResult r = Pack({"create", "-o", out, "--launcher", launcher_, in_ + "/none"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("earlier", qvtest::ReadFile(out));
    EXPECT_EQ(std::vector<std::string>{"x.bin"}, qvtest::ListDir(out_));
}

TEST_F(QvPack, RefusesFifosWithoutOpeningThem)
{
    // Opening a FIFO for reading blocks until a writer comes: qvpack must
    // refuse it before that (the timeout only keeps a fault from hanging).
    std::string fifo = in_ + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    std::string small = In("small", "s");
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"member", {"create", "-o", out_ + "/x.bin", "--launcher", launcher_, small, fifo}},
        {"launcher", {"create", "-o", out_ + "/x.bin", "--launcher", fifo, small}},
        {"list", {"list", fifo}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ProcOptions o;
        o.argv = c.args;
        o.argv.insert(o.argv.begin(), kQvpack);
        o.timeoutSeconds = 10;
        qvtest::ProcResult r = qvtest::RunProcess(o);
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("qvpack: " + fifo + ": cannot read: not a regular file"));
        EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(out_));
    }
}

TEST_F(QvPack, FailedRenameLeavesNoNewVolume)
{
    // Volumes are renamed from the last to the first; a directory in the
    // way of volume 1 makes its rename fail after volume 2 got its name.
    std::string big = In("big", std::string(3000, 'b'));
    std::string out = out_ + "/x-000.bin";
    ASSERT_EQ(0, mkdir((out_ + "/x-001.bin").c_str(), 0755));
    ASSERT_TRUE(qvtest::WriteFile(out_ + "/x-001.bin/keep", "k"));
    qvtest::ProcResult r = Pack({"create", "-o", out, "--launcher", launcher_, "--no-template",
                                 "--volume-size", "1200", big});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("qvpack: " + out_ + "/x-001.bin: cannot write"));
    EXPECT_EQ(std::vector<std::string>{"x-001.bin"}, qvtest::ListDir(out_));
    EXPECT_EQ("k", qvtest::ReadFile(out_ + "/x-001.bin/keep"));
}

TEST_F(QvPack, InterruptedLeavesNothingBehind)
{
    // A large sparse member keeps qvpack writing long enough to be stopped
    // while its temporary file exists.
    std::string huge = in_ + "/huge";
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, (off_t)3 << 30));
    close(fd);
    std::string out = out_ + "/x.bin";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(kQvpack.c_str(), kQvpack.c_str(), "create", "-o", out.c_str(), "--launcher",
              launcher_.c_str(), "--no-setup-program", huge.c_str(), (char *)nullptr);
        _exit(127);
    }
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; i++) {
        seen = !qvtest::ListDir(out_).empty();
        if (!seen) {
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(out_));
}

// qvpack --help and each command's --help list every option of the command
// on one line of its own, its argument and what it does.
TEST_F(QvPack, HelpListsEveryOptionOnOneLine)
{
    struct Case {
        std::string command;
        std::vector<std::string> options;
    } cases[] = {
        {"create",
         {"-o OUT", "--setup-dir DIR", "--product-dir DIR", "--level N", "--launcher PROGRAM",
          "--volume-size BYTES", "--no-template", "--no-setup-program", "--sign SEC", "--help"}},
        {"list", {"--help"}},
        {"verify", {"--quiet", "--key PUB", "--help"}},
        {"keygen", {"-p PUB", "-s SEC", "-f", "--help"}},
        {"sign", {"--key SEC", "--trusted-comment TEXT", "--help"}},
        {"verify-signature", {"--key PUB", "-x SIG", "--help"}},
    };
    qvtest::ProcResult all = Pack({"--help"});
    ASSERT_EQ(0, all.status);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        qvtest::ProcResult r = Pack({c.command, "--help"});
        ASSERT_EQ(0, r.status) << r.err;
        std::string group =
            all.out.substr(std::min(all.out.size(), all.out.find("\nqvpack " + c.command + ":\n")));
        group = group.substr(0, group.find("\n\n", 1));
        for (const std::string &text : {r.out, group}) {
            for (const std::string &o : c.options) {
                SCOPED_TRACE(o);
                size_t at = text.find("\n  " + o + "  ");
                ASSERT_NE(std::string::npos, at) << text;
                size_t end = std::min(text.size(), text.find('\n', at + 1));
                // Its text ends on its own line: the next one is no continuation.
                EXPECT_NE(0u, text.compare(end, 8, "\n       "));
                EXPECT_GT(end - at, o.size() + 8);
            }
        }
    }
}

TEST_F(QvPack, WrongUsageExitsTwoAndHelpZero)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text; // in standard output (0) or standard error (2)
    } cases[] = {
        {{}, 2, "usage: qvpack create"},
        {{"frobnicate"}, 2, "usage: qvpack create"},
        {{"create", "a"}, 2, "-o OUT is required"},
        {{"create", "-o", "x", "--bogus", "a"}, 2, "unknown option"},
        {{"create", "-o", "x", "--volume-size", "0", "a"}, 2, "not a positive number"},
        {{"create", "-o", "x", "--volume-size", "12x", "a"}, 2, "not a positive number"},
        {{"create", "-o", "x", "--volume-size", "K", "a"}, 2, "not a positive number"},
        {{"create", "-o", "x", "--volume-size", "1KK", "a"}, 2, "not a positive number"},
        {{"create", "-o", "x", "--volume-size", "1.5M", "a"}, 2, "not a positive number"},
        {{"create", "-o", "x", "--volume-size", "-1", "a"}, 2, "not a positive number"},
        {{"create", "-o", "x", "--volume-size", "0K", "a"}, 2, "not a positive number"},
        {{"create", "-o", "x", "--volume-size", "", "a"}, 2, "not a positive number"},
        {{"create", "-o", "x", "--volume-size", "16777216T", "a"}, 2, "too large"},
        {{"create", "-o", "x", "--volume-size", "18446744073709551616", "a"}, 2, "too large"},
        {{"create", "-o", "x", "--volume-size", "18446744073709551615", "a"}, 1, "BASE-000.bin"},
        {{"create", "-o"}, 2, "usage:"},
        {{"list"}, 2, "usage:"},
        {{"list", "a", "b"}, 2, "usage:"},
        {{"--help"}, 0, "usage: qvpack create"},
        {{"create", "--help"}, 0, "--volume-size BYTES"},
        {{"list", "--help"}, 0, "one line per member"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        qvtest::ProcResult r = Pack(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_THAT(c.status == 0 ? r.out : r.err, HasSubstr(c.text));
    }
}

TEST_F(QvPack, ListRefusesFilesWithoutArchive)
{
    qvtest::ProcResult r = Pack({"list", launcher_});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("qvpack: " + launcher_ + ": no archive found"));
    r = Pack({"list", in_ + "/none"});
    EXPECT_EQ(1, r.status);
}

// A member name holding a line feed, an escape sequence or DEL cannot
// forge a line of the listing or reach the terminal raw; non-ASCII bytes
// and backslashes are printed as they are.
TEST_F(QvPack, ListShowsControlCharactersInNamesEscaped)
{
    std::string file = out_ + "/set.bin";
    qvtest::ProcResult r =
        Pack({"create", "-o", file, "--launcher", launcher_, In("ok\n    9  forged", "a"),
              In("red\x1b[31m", "bc"), In("t\ab\tc\x7f\xc3\xa9\\", "")});
    ASSERT_EQ(0, r.status) << r.err;
    r = Pack({"list", file});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("ok\\n    9  forged"));
    EXPECT_THAT(r.out, HasSubstr("red\\x1b[31m"));
    EXPECT_THAT(r.out, HasSubstr("t\\x07b\\tc\\x7f\xc3\xa9\\ "));
    // One line per member (the template "setup", three and the checksum
    // record), the summary and whether it is signed.
    EXPECT_EQ(7u, archw::CountOf(r.out, "\n"));
    EXPECT_THAT(r.out, testing::EndsWith("\nnot signed\n"));
    for (unsigned char c : r.out)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << (int)c;
}

// Launcher files that move gigabytes: left out of the sanitizer run.
class QvPackBig : public QvPack {
protected:
    // Makes the sparse file in_/name of size bytes ending in tail; returns
    // its path.
    std::string Sparse(const std::string &name, uint64_t size, const std::string &tail)
    {
        std::string path = in_ + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, ftruncate(fd, (off_t)size));
        EXPECT_EQ((ssize_t)tail.size(),
                  pwrite(fd, tail.data(), tail.size(), (off_t)(size - tail.size())));
        close(fd);
        return path;
    }
};

// The wide directory only when the classic one cannot hold the payload: a
// payload that ends at 0xFFFFFFFF keeps the classic layout, one byte more
// takes the wide one, in one volume (longer than 4 GiB) or in volumes; the
// reader finds every member and the big one's last bytes, and list shows
// its 64-bit size.
TEST_F(QvPackBig, WideDirectoryOnlyWhenThePayloadPassesFourGiB)
{
    const std::string tail = "the big member's last bytes";
    std::string a = In("a", "head");
    size_t classicStart = program_.size() +
                          archw::Directory({{"a", ""}, {"big", ""}, {"qvsetup.sums", ""}}).size();
    uint64_t atLimit = 0xFFFFFFFFull - classicStart - 4 - (24 + 4 * 2 + 32 + 80);
    struct Case {
        const char *what;
        uint64_t bigSize;
        uint64_t volumeSize;            // 0: one file
        uint32_t format;
        unsigned volumes;
    } cases[] = {
        {"payload ending at 0xFFFFFFFF", atLimit, 0, ARCH_FORMAT, 1},
        {"one byte more, one volume", atLimit + 1, 0, ARCH_FORMAT_WIDE, 1},
        {"one byte more, in volumes of 3 GiB", atLimit + 1, 3ull << 30, ARCH_FORMAT_WIDE, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string big = Sparse("big", c.bigSize, tail);
        std::string out = out_ + (c.volumeSize ? "/set-000.bin" : "/set.bin");
        std::vector<std::string> args = {
            "create", "-o", out, "--launcher", launcher_, "--no-template"};
        if (c.volumeSize)
            args.insert(args.end(), {"--volume-size", std::to_string(c.volumeSize)});
        args.insert(args.end(), {a, big});
        qvtest::ProcResult r = Pack(args);
        unlink(big.c_str());
        EXPECT_EQ(0, r.status) << r.err;
        if (r.status != 0)
            continue;                   // the next case still runs
        EXPECT_EQ(c.volumes, qvtest::ListDir(out_).size());

        ResetRecord();
        ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), out.c_str()));
        EXPECT_EQ(c.format, dir_->nFormat);
        EXPECT_EQ(c.volumes, ArchDirectory_GetVolumeCount(dir_.get()));
        ASSERT_EQ(3u, ArchDirectory_GetCount(dir_.get()));
        EXPECT_EQ("head", Member("a"));
        ArchFile *f = ArchDirectory_ExistsFile(dir_.get(), "big");
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(4u, f->nOffset);
        EXPECT_EQ(c.bigSize, f->nSize);
        std::string dest = tmp_ + "/x";
        mkdir(dest.c_str(), 0755);
        ASSERT_EQ(1, ArchDirectory_GetFileFrom(dir_.get(), "big", dest.c_str(),
                                               c.bigSize - tail.size()));
        int fd = open((dest + "/big").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string got(tail.size(), '\0');
        EXPECT_EQ((ssize_t)tail.size(),
                  pread(fd, &got[0], got.size(), (off_t)(c.bigSize - tail.size())));
        close(fd);
        unlink((dest + "/big").c_str());
        EXPECT_EQ(tail, got);

        qvtest::ProcResult list = Pack({"list", out});
        EXPECT_EQ(0, list.status) << list.err;
        EXPECT_THAT(list.out, testing::ContainsRegex(" big +" + std::to_string(c.bigSize) + " "));
        qvtest::RemoveTree(out_);
        ASSERT_EQ(0, mkdir(out_.c_str(), 0755));
    }
}

TEST(LinkedPrograms, CarryTheMarkerTextExactlyOnce)
{
    for (const char *prog : {"archdemo", "qvpack", "setup"}) {
        SCOPED_TRACE(prog);
        std::string path = kBin + "/" + prog;
        ASSERT_EQ(0, access(path.c_str(), X_OK)) << path << " is not built";
        EXPECT_EQ(1u, archw::CountOf(qvtest::ReadFile(path), archw::Pattern()));
    }
}

} // namespace

// list --json: one JSON object that Python's json module reads, the names
// escaped (quote, backslash, control characters; bytes that are not UTF-8
// replaced, the exact bytes in name_hex), with the layout, the offsets, the
// volumes, each member's kind, offset, size, volumes and CRC-32.
TEST_F(QvPack, ListJsonParsesWithEscapedNames)
{
    std::string file = out_ + "/j.bin";
    ASSERT_TRUE(qvtest::WriteFile(
        file, archw::LauncherImage(program_, 100,
                                   {{"a\"b\\c\x01\xc3\xa9\xff", "xyz"}, {"f_0001", "zz"}})));
    const char *script =
        "import json, subprocess, sys\n"
        "o = json.loads(subprocess.run([sys.argv[1], 'list', '--json', sys.argv[2]],\n"
        "               capture_output=True, check=True).stdout)\n"
        "m = o['members']\n"
        "print(o['layout'], o['volumes'], o['data_start'] > o['directory_offset'],\n"
        "      o['signature']['state'])\n"
        "print(ascii(m[0]['name']), m[0]['name_hex'], m[0]['kind'], m[0]['size'], "
        "m[0]['volumes'])\n"
        "print(m[1]['name'], 'name_hex' in m[1], m[1]['kind'], m[1]['offset'], m[1]['size'])\n";
    qvtest::ProcResult r = qvtest::Run({"/usr/bin/env", "python3", "-c", script, kQvpack, file});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "classic 1 True unsigned\n"
        "'a\"b\\\\c\\x01\\xe9\\ufffd' 6122625c6301c3a9ff file 3 [0, 0]\n"
        "f_0001 False product-archive 3 2\n",
        r.out);
}
