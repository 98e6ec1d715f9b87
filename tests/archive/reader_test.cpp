// The appended archive reader on hand-made launcher files: the first marker
// decides (also one across a 32000-byte chunk boundary, with its digits in
// the next chunk; one reading 0 means no archive), damaged directories and
// names that would leave the target directory are refused, volumes are
// named and checked as the launcher expects (at most 65535 of them; a
// missing one ends the process with 255 and one line per missing volume),
// and members are copied whole or not at all: a truncated launcher file,
// a short middle volume, a read error or a write error gives 0, leaves no
// output file and no open file behind, and leaves an existing file of the
// output name as it was; large members arrive whole over volume boundaries,
// within one file system and across two. A symbolic link at the output
// name is replaced, never written through.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/archive_fixture.h"
#include "support/archive_writer.h"
#include "support/tempdir.h"

namespace {

using archw::Member;

class ArchiveReader : public ArchiveFixture {
protected:
    // Writes image as tmp/name and opens it with the reader.
    int Open(const std::string &image, const std::string &name = "launcher")
    {
        path_ = tmp_ + "/" + name;
        EXPECT_TRUE(qvtest::WriteFile(path_, image));
        return ArchDirectory_SetArchFile(dir_.get(), path_.c_str());
    }

    // A small archive: fake program with its marker at 40.
    static std::string SmallImage(const std::vector<Member> &members)
    {
        return archw::LauncherImage(archw::FakeProgram(300, 40), 40, members);
    }

    std::string Out(const std::string &name) { return tmp_ + "/out/" + name; }
    // ArchDirectory_ExtractAll into tmp/out (made when missing); its result.
    int ExtractAllIntoOut()
    {
        mkdir((tmp_ + "/out").c_str(), 0755);
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr || chdir((tmp_ + "/out").c_str()) != 0)
            return -1;
        int failed = ArchDirectory_ExtractAll(dir_.get());
        EXPECT_EQ(0, chdir(cwd));
        return failed;
    }
    int Get(const char *name)
    {
        mkdir((tmp_ + "/out").c_str(), 0755);
        return ArchDirectory_GetFile(dir_.get(), name, (tmp_ + "/out").c_str());
    }

    std::string path_;
};

const std::vector<Member> kThree = {
    {"setup", "launcher program"}, {"patch.inf", "[patch]\n"}, {"f0_001", "zipdata"}};

TEST_F(ArchiveReader, InitEmptiesTheRecord)
{
    dir_->nCount = 7;
    dir_->cSeparator = 'x';
    dir_->nDirOffset = 9;
    dir_->bSums = 1;
    ArchDirectory_Init(dir_.get());
    EXPECT_EQ(0, dir_->bSums);
    EXPECT_EQ(nullptr, dir_->pFile);
    EXPECT_EQ(0u, dir_->nVolumeSize);
    EXPECT_EQ(0u, dir_->nDirOffset);
    EXPECT_EQ(0u, dir_->nDataStart);
    EXPECT_EQ(0u, ArchDirectory_GetCount(dir_.get()));
    EXPECT_EQ('/', dir_->cSeparator);
}

// Both directory layouts, for the reading cases that hold for both.
const uint32_t kFormats[] = {ARCH_FORMAT, ARCH_FORMAT_WIDE};

// A case's name with its layout, for SCOPED_TRACE.
std::string Layout(const char *name, uint32_t format)
{
    return std::string(name) + (format == ARCH_FORMAT_WIDE ? ", wide" : ", classic");
}

TEST_F(ArchiveReader, ReadsTheDirectoryThroughTheFirstMarker)
{
    // Any format word but 2 is read as the classic layout, as older files
    // have it.
    for (uint32_t format : {(uint32_t)ARCH_FORMAT, (uint32_t)ARCH_FORMAT_WIDE, 0u, 3u}) {
        SCOPED_TRACE(format);
        ResetRecord();
        std::string image = archw::WithDirectory(archw::FakeProgram(300, 40), 40,
                                                 archw::Directory(kThree, format) +
                                                     "launcher program[patch]\nzipdata");
        ASSERT_EQ(1, Open(image));
        EXPECT_EQ(300u, dir_->nDirOffset);
        EXPECT_EQ(format, dir_->nFormat);
        EXPECT_EQ(image.size(), dir_->nVolumeSize);
        EXPECT_EQ(300u + archw::Directory(kThree, format).size(), dir_->nDataStart);
        EXPECT_EQ(300u + 8 + 3 * (format == ARCH_FORMAT_WIDE ? 16 : 8) + 6 + 10 + 7,
                  dir_->nDataStart);
        ASSERT_EQ(3u, ArchDirectory_GetCount(dir_.get()));
        ArchFile **list = ArchDirectory_GetRawList(dir_.get());
        EXPECT_STREQ("patch.inf", list[1]->pName);
        EXPECT_EQ(16u, list[1]->nOffset);
        EXPECT_EQ(8u, list[1]->nSize);
        EXPECT_EQ(nullptr, dir_->pFile);
        for (const Member &m : kThree) {
            ASSERT_EQ(1, Get(m.name.c_str()));
            EXPECT_EQ(m.data, qvtest::ReadFile(Out(m.name)));
        }
    }
}

TEST_F(ArchiveReader, PlaceholderMarkerMeansNoArchiveWhateverFollows)
{
    // A program straight from the build, followed by a second, valid
    // launcher image: the first marker decides.
    std::string image = archw::FakeProgram(100, 10) + SmallImage(kThree);
    EXPECT_EQ(0, Open(image));
    EXPECT_EQ(0u, ArchDirectory_GetCount(dir_.get()));
}

TEST_F(ArchiveReader, FirstMarkerReadingZeroDecides)
{
    std::string first = archw::FakeProgram(100, 10);
    first.replace(18, 2, std::string("0\0", 2));
    EXPECT_EQ(0, Open(first + SmallImage(kThree)));
}

TEST_F(ArchiveReader, MarkerValueIsReadAsTheLauncherReadsIt)
{
    // A launcher file whose first bytes happen to read as a directory (of
    // one member lying inside the file): a marker that reads 0 still means
    // no archive, the file is never read from offset 0.
    const std::string dirAtStart = archw::Directory({{"x", "abcd"}});
    struct Case {
        const char *name;
        std::string text;   // written over the start of the value field
        int expected;
        std::string start;  // written over the start of the file
    } cases[] = {
        {"digits and NUL", archw::OffsetText(300), 1, ""},
        {"leading blanks and a plus", std::string(" +300\0", 6), 1, ""},
        {"digits without a NUL", "300", 1, ""},   // "300chpatchpatch" reads as 300
        {"no digits", "xyz", 0, ""},
        {"negative", std::string("-300\0", 5), 0, ""},
        {"past the file", archw::OffsetText(999999), 0, ""},
        {"placeholder, a directory at the start", "", 0, dirAtStart},
        {"zero, a directory at the start", std::string("0\0", 2), 0, dirAtStart},
        {"digits, a directory at the start", archw::OffsetText(300), 1, dirAtStart},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = SmallImage(kThree);
        std::string field = archw::MarkerField(c.text);
        image.replace(40, field.size(), field);
        image.replace(0, c.start.size(), c.start);
        ArchDirectory_Init(dir_.get());
        EXPECT_EQ(c.expected, Open(image));
        TearDown();
        SetUp();
    }
}

TEST_F(ArchiveReader, FindsMarkerAcrossChunkBoundaries)
{
    // The marker's 8 bytes, or its digits, cross a multiple of 32000.
    const size_t positions[] = {
        32000 - 1, 32000 - 4, 32000 - 7, 32000 - 8, 32000 - 10, 32000 - 12, 64000 - 3, 32000};
    for (size_t pos : positions) {
        SCOPED_TRACE(pos);
        std::string program = archw::FakeProgram(70000, pos);
        ASSERT_EQ(1, Open(archw::LauncherImage(program, pos, kThree)));
        EXPECT_EQ(70000u, dir_->nDirOffset);
        ASSERT_EQ(1, Get("F0_001"));
        EXPECT_EQ("zipdata", qvtest::ReadFile(Out("f0_001")));
        TearDown();
        SetUp();
    }
}

TEST_F(ArchiveReader, RefusesDamagedDirectories)
{
    const std::string prog = archw::FakeProgram(300, 40);
    auto withDirectory = [&](const std::string &dir) {
        return archw::WithDirectory(prog, 40, dir);
    };
    for (uint32_t f : kFormats) {
        SCOPED_TRACE(f == ARCH_FORMAT_WIDE ? "wide" : "classic");
        auto head = [&](uint32_t count) { return archw::U32(f) + archw::U32(count); };
        auto one = [&](const std::string &name) {
            return withDirectory(archw::Directory({{name, "x"}}, f));
        };
        std::string entry = archw::Field(0, f) + archw::Field(1, f);
        std::string tooMany = head(ARCH_MAX_ENTRIES + 1);
        for (int i = 0; i < ARCH_MAX_ENTRIES + 1; i++)
            tooMany += archw::Field(0, f) + archw::Field(0, f) + "m" + std::to_string(i) +
                       std::string(1, '\0');
        struct Case {
            const char *name;
            std::string image;
        } cases[] = {
            {"more than 10000 entries", withDirectory(tooMany)},
            {"no entries", withDirectory(head(0))},
            {"name of 255 characters", one(std::string(255, 'n'))},
            {"name without its NUL", withDirectory(head(1) + entry + "abc")},
            {"cut in an entry",
             withDirectory(head(2) + entry + "a" + std::string(1, '\0') + archw::Field(1, f))},
            {"cut in a field", withDirectory(head(1) + archw::Field(0, f).substr(0, 3))},
            {"cut after the fields", withDirectory(head(1) + entry)},
            {"cut in the count", withDirectory(archw::U32(f) + "\1\0")},
            {"cut in the format word", withDirectory("\1\0")},
            {"empty name", one("")},
            {"dot", one(".")},
            {"dot dot", one("..")},
            {"a directory part", one("../etc/passwd")},
            {"a sub-directory", one("sub/file")},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ResetRecord();
            EXPECT_EQ(0, Open(c.image));
            EXPECT_EQ(0u, ArchDirectory_GetCount(dir_.get()));
            EXPECT_EQ(nullptr, dir_->pFile);
        }
        // The longest name and the most entries allowed still read.
        ResetRecord();
        EXPECT_EQ(1, Open(one(std::string(254, 'n')) + "x"));
        std::vector<archw::RawEntry> most;
        for (int i = 0; i < ARCH_MAX_ENTRIES; i++)
            most.push_back({0, 0, "m" + std::to_string(i)});
        ResetRecord();
        EXPECT_EQ(1, Open(withDirectory(archw::RawDirectory(most, f))));
        EXPECT_EQ((uint32_t)ARCH_MAX_ENTRIES, ArchDirectory_GetCount(dir_.get()));
    }
}

TEST_F(ArchiveReader, RefusesValuesThatWouldWrapAround)
{
    // Offsets and sizes whose sums with S (or with each other) pass 2^63
    // or wrap at 2^64, and members ending more than 65535 volumes away:
    // refused as damaged, without a message, in both layouts where the
    // values fit.
    const std::string prog = archw::FakeProgram(300, 40);
    const uint64_t s = prog.size() + archw::RawDirectory({{0, 0, "a"}}, archw::kWide).size();
    const uint64_t top = (uint64_t)INT64_MAX;
    struct Case {
        const char *name;
        uint32_t format;
        archw::RawEntry e;
    } cases[] = {
        {"offset 2^64 - 1", archw::kWide, {UINT64_MAX, 1, "a"}},
        {"size 2^64 - 1", archw::kWide, {1, UINT64_MAX, "a"}},
        {"offset and size wrapping together", archw::kWide, {1ull << 63, 1ull << 63, "a"}},
        {"S + offset at 2^63", archw::kWide, {top - s + 1, 0, "a"}},
        {"S + offset + size at 2^63", archw::kWide, {top - s - 9, 10, "a"}},
        {"just below 2^63: too many volumes", archw::kWide, {top - s - 10, 9, "a"}},
        {"65536 volumes of the file's length", archw::kWide, {0, 0xFFFF * (s + 3) + 1 - s, "a"}},
        {"classic: 8 GiB in a small file", ARCH_FORMAT, {0xFFFFFFFFu, 0xFFFFFFFFu, "a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ResetRecord();
        path_ = tmp_ + "/set-000.bin";
        ASSERT_TRUE(qvtest::WriteFile(
            path_, archw::WithDirectory(prog, 40, archw::RawDirectory({c.e}, c.format)) + "abc"));
        EXPECT_EQ(0, ArchDirectory_ReadArchFile(dir_.get(), path_.c_str()));
        EXPECT_EQ(0u, ArchDirectory_GetCount(dir_.get()));
        EXPECT_EXIT(exit(ArchDirectory_SetArchFile(dir_.get(), path_.c_str())),
                    testing::ExitedWithCode(0), testing::Eq(""));
    }
    // The value of "65536 volumes" less one byte: 65535 volumes, taken.
    ResetRecord();
    ASSERT_TRUE(qvtest::WriteFile(
        path_,
        archw::WithDirectory(prog, 40,
                             archw::RawDirectory({{0, 0xFFFF * (s + 3) - s, "a"}}, archw::kWide)) +
            "abc"));
    EXPECT_EQ(1, ArchDirectory_ReadArchFile(dir_.get(), path_.c_str()));
    EXPECT_EQ(0xFFFFu, ArchDirectory_GetVolumeCount(dir_.get()));
}

TEST_F(ArchiveReader, RefusesMissingFileAndPathsTooLongForItsBuffers)
{
    EXPECT_EQ(0, ArchDirectory_SetArchFile(dir_.get(), (tmp_ + "/none").c_str()));

    // A directory part of more than 254 characters.
    std::string deep = tmp_;
    while (deep.size() < 300)
        deep += "/dddddddddddddddddddddddddddddd";
    ASSERT_TRUE(qvtest::MakeDirs(deep));
    std::string path = deep + "/launcher";
    ASSERT_TRUE(qvtest::WriteFile(path, SmallImage(kThree)));
    EXPECT_EQ(0, ArchDirectory_SetArchFile(dir_.get(), path.c_str()));
}

TEST_F(ArchiveReader, OneVolumeUsesTheLauncherPathForEveryVolume)
{
    ASSERT_EQ(1, Open(SmallImage(kThree), "set-000.bin"));
    EXPECT_TRUE(m_bNoJunk);
    EXPECT_EQ(1u, ArchDirectory_GetVolumeCount(dir_.get()));
    EXPECT_STREQ("set-000.bin", dir_->aBaseName);
    char buf[ARCH_PATH_SIZE];
    for (uint16_t k : {0, 1, 2}) {
        ASSERT_EQ(1, ArchDirectory_GetArchFileName(dir_.get(), k, buf));
        EXPECT_EQ(path_, buf);
    }
}

// Three volumes: "b" starts exactly at the first boundary and crosses the
// second, "d" is empty and lies just past the last byte of volume 2; in the
// layout of format.
class ArchiveVolumes : public ArchiveReader {
protected:
    void Build(const std::string &launcherName, uint32_t format = ARCH_FORMAT)
    {
        program_ = archw::FakeProgram(200, 20);
        std::vector<Member> probe = {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}};
        size_t s = 200 + archw::Directory(probe, format).size();
        v_ = s + 100;                                 // "a" fills volume 0
        members_ = {{"a", std::string(100, 'A')},
                    {"b", std::string(v_ + 50, 'B')},   // all of volume 1 and 50 more
                    {"c", std::string(v_ - 50, 'C')},   // the rest of volume 2
                    {"d", ""}};
        for (size_t i = 0; i < members_[1].data.size(); i++)
            members_[1].data[i] = (char)('a' + i % 23);
        image_ = archw::LauncherImage(program_, 20, members_, format);
        ASSERT_EQ(3 * v_, image_.size());
        base_ = launcherName.substr(0, launcherName.rfind('-') == std::string::npos
                                           ? launcherName.size()
                                           : launcherName.rfind('-'));
        paths_ = archw::WriteVolumes(tmp_, base_, image_, v_);
        if (launcherName != base_ + "-000.bin")
            qvtest::WriteFile(tmp_ + "/" + launcherName, image_.substr(0, v_));
        path_ = tmp_ + "/" + launcherName;
    }

    // Build("set-000.bin", format), then opens it.
    void BuildAndOpen(uint32_t format)
    {
        Build("set-000.bin", format);
        ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), path_.c_str()));
    }

    std::string program_, image_, base_;
    std::vector<Member> members_;
    std::vector<std::string> paths_;
    size_t v_ = 0;
};

TEST_F(ArchiveVolumes, NamesVolumesAfterTheBaseName)
{
    struct Case {
        const char *launcher;
        const char *base;
    } cases[] = {{"set-000.bin", "set"}, {"my-set-000.bin", "my-set"}, {"launcher", "launcher"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.launcher);
        Build(c.launcher);
        ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), path_.c_str()));
        EXPECT_FALSE(m_bNoJunk);
        EXPECT_STREQ(c.base, dir_->aBaseName);
        EXPECT_EQ(tmp_ + "/", dir_->aDirPart);
        EXPECT_EQ(3u, ArchDirectory_GetVolumeCount(dir_.get()));
        char buf[ARCH_PATH_SIZE];
        for (uint16_t k = 0; k < 3; k++) {
            ASSERT_EQ(1, ArchDirectory_GetArchFileName(dir_.get(), k, buf));
            EXPECT_EQ(paths_[k], buf);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(ArchiveVolumes, CopiesMembersAcrossAndFromVolumeBoundaries)
{
    for (uint32_t format : kFormats) {
        SCOPED_TRACE(format);
        BuildAndOpen(format);
        EXPECT_EQ(format, dir_->nFormat);
        for (const Member &m : members_) {
            SCOPED_TRACE(m.name);
            ASSERT_EQ(1, Get(m.name.c_str()));
            EXPECT_EQ(m.data, qvtest::ReadFile(Out(m.name)));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(ArchiveVolumes, CopiesTheEndOfAMemberFromAnyPositionTheRestReadingAsZeros)
{
    Build("set-000.bin");
    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), path_.c_str()));
    mkdir((tmp_ + "/out").c_str(), 0755);
    const std::string &b = members_[1].data;   // from volume 1 into volume 2
    const size_t froms[] = {0, 1, 49, v_ - 1, v_, v_ + 1, b.size() - 1, b.size(), b.size() + 9};
    for (size_t from : froms) {
        SCOPED_TRACE(from);
        ASSERT_EQ(1, ArchDirectory_GetFileFrom(dir_.get(), "b", (tmp_ + "/out").c_str(),
                                               (uint32_t)from));
        size_t kept = from < b.size() ? from : b.size();
        EXPECT_EQ(std::string(kept, '\0') + b.substr(kept), qvtest::ReadFile(Out("b")));
        EXPECT_EQ(nullptr, dir_->pFile);
    }
    // An empty member just past the last byte, from any position.
    ASSERT_EQ(1, ArchDirectory_GetFileFrom(dir_.get(), "d", (tmp_ + "/out").c_str(), 5));
    EXPECT_EQ("", qvtest::ReadFile(Out("d")));
}

TEST_F(ArchiveReader, CopiesLargeMembersWholeInsideOneFileSystemAndAcrossTwo)
{
    // Members of several copy pieces, one of them across two volume
    // boundaries that fall inside a piece, arrive byte for byte, whether
    // the destination lies on the archive's file system (the copy can stay
    // in the kernel) or on another kind (/dev/shm, memory: it cannot, and
    // goes through reads and writes).
    std::vector<Member> members = {{"a", std::string(3 * ARCH_COPY_SIZE + 7, '\0')},
                                   {"b", std::string(ARCH_COPY_SIZE / 2, '\0')}};
    for (Member &m : members)
        for (size_t i = 0; i < m.data.size(); i++)
            m.data[i] = (char)(i * 7 + i / 4099 + m.name[0]);
    std::string program = archw::FakeProgram(200, 20);
    std::string image = archw::LauncherImage(program, 20, members);
    size_t v = image.size() / 3 + 1;        // three volumes: "a" crosses both ends
    std::vector<std::string> paths = archw::WriteVolumes(tmp_, "big", image, v);
    ASSERT_EQ(3u, paths.size());
    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), paths[0].c_str()));

    char shmName[] = "/dev/shm/qvcopy-XXXXXX";
    std::string shm = mkdtemp(shmName) ? shmName : "";
    for (const std::string &dest : {tmp_ + "/out", shm}) {
        if (dest.empty())
            continue;                       // no /dev/shm here
        SCOPED_TRACE(dest);
        mkdir(dest.c_str(), 0755);
        for (const Member &m : members) {
            SCOPED_TRACE(m.name);
            int fds = qvtest::OpenFdCount();
            ASSERT_EQ(1, ArchDirectory_GetFile(dir_.get(), m.name.c_str(), dest.c_str()));
            EXPECT_EQ(fds, qvtest::OpenFdCount());
            EXPECT_TRUE(m.data == qvtest::ReadFile(dest + "/" + m.name));
        }
    }
    if (!shm.empty())
        qvtest::RemoveTree(shm);
}

TEST_F(ArchiveVolumes, RelativeLauncherPathFindsVolumesInTheCurrentDirectory)
{
    Build("set-000.bin");
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(tmp_.c_str()));
    int opened = ArchDirectory_SetArchFile(dir_.get(), "set-000.bin");
    char buf[ARCH_PATH_SIZE];
    ArchDirectory_GetArchFileName(dir_.get(), 2, buf);
    int got = ArchDirectory_GetFile(dir_.get(), "c", ".");
    std::string c = qvtest::ReadFile("c");
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(1, opened);
    EXPECT_STREQ("set-002.bin", buf);
    EXPECT_EQ(1, got);
    EXPECT_EQ(members_[2].data, c);
}

TEST_F(ArchiveVolumes, MissingVolumesEndTheProcessListingEachOne)
{
    const std::string tail =
        "\n\nerror: One or more files are missing! Please ensure that all necessary files "
        "are present.\n\n";
    for (uint32_t format : kFormats) {
        SCOPED_TRACE(format);
        Build("set-000.bin", format);
        ASSERT_EQ(0, unlink(paths_[2].c_str()));
        EXPECT_EXIT(ArchDirectory_SetArchFile(dir_.get(), path_.c_str()),
                    testing::ExitedWithCode(255),
                    testing::Eq("\nfile not found '" + paths_[2] + "'" + tail));
        ASSERT_EQ(0, unlink(paths_[1].c_str()));
        EXPECT_EXIT(ArchDirectory_SetArchFile(dir_.get(), path_.c_str()),
                    testing::ExitedWithCode(255),
                    testing::Eq("\nfile not found '" + paths_[1] + "'" + "\nfile not found '" +
                                paths_[2] + "'" + tail));
        TearDown();
        SetUp();
    }
}

TEST_F(ArchiveReader, VolumeCountMustFitSixteenBits)
{
    // A launcher file "set-000.bin" of nothing but program and directory,
    // whose one member ends 65535 volumes (of the file's length) away, or
    // one byte further: volume numbers are 16 bits wide, so 65535 volumes
    // are taken (and, only volume 0 being there, the other 65534 are
    // reported missing) and 65536 are refused, without a message.
    const std::string prog = archw::FakeProgram(300, 40);
    const uint64_t v = prog.size() + archw::RawDirectory({{0, 0, "big"}}).size();
    const uint64_t most = 0xFFFF * v;
    path_ = tmp_ + "/set-000.bin";
    auto writeEndingAt = [&](uint64_t end) {
        archw::RawEntry big = {0, (uint32_t)(end - v), "big"};
        ASSERT_TRUE(qvtest::WriteFile(path_,
                                      archw::WithDirectory(prog, 40, archw::RawDirectory({big}))));
    };

    writeEndingAt(most);
    ASSERT_EQ(1, ArchDirectory_ReadArchFile(dir_.get(), path_.c_str()));
    EXPECT_EQ(v, dir_->nVolumeSize);
    EXPECT_EQ(0xFFFFu, ArchDirectory_GetVolumeCount(dir_.get()));
    char buf[ARCH_PATH_SIZE];
    ASSERT_EQ(1, ArchDirectory_GetArchFileName(dir_.get(), 0xFFFE, buf));
    EXPECT_EQ(tmp_ + "/set-65534.bin", buf);
    std::string missing;
    for (unsigned k = 1; k < 0xFFFF; k++) {
        snprintf(buf, sizeof buf, "/set-%03u.bin'", k);
        missing += "\nfile not found '" + tmp_ + buf;
    }
    ResetRecord();
    EXPECT_EXIT(ArchDirectory_SetArchFile(dir_.get(), path_.c_str()), testing::ExitedWithCode(255),
                testing::Eq(missing +
                            "\n\nerror: One or more files are missing! Please ensure that all "
                            "necessary files are present.\n\n"));

    writeEndingAt(most + 1);
    ResetRecord();
    EXPECT_EQ(0, ArchDirectory_ReadArchFile(dir_.get(), path_.c_str()));
    EXPECT_EQ(0u, ArchDirectory_GetCount(dir_.get()));
    EXPECT_EXIT(exit(ArchDirectory_SetArchFile(dir_.get(), path_.c_str())),
                testing::ExitedWithCode(0), testing::Eq(""));
}

TEST_F(ArchiveVolumes, FailsWholeOnShortVolumesAndReadErrors)
{
    struct Case {
        const char *name;
        int damage;    // 0: volume 1 cut short, 1: volume 2 cut short, 2: volume 1 unreadable
    } cases[] = {{"middle volume short", 0}, {"last volume short", 1}, {"read error", 2}};
    for (uint32_t format : kFormats)
        for (const Case &c : cases) {
            SCOPED_TRACE(Layout(c.name, format));
            BuildAndOpen(format);
            if (c.damage == 0)
                qvtest::WriteFile(paths_[1], image_.substr(v_, v_ - 10));
            else if (c.damage == 1)
                qvtest::WriteFile(paths_[2], image_.substr(2 * v_, v_ - 60));
            else {
                unlink(paths_[1].c_str());
                mkdir(paths_[1].c_str(), 0755);   // opens, but every read fails
            }
            const char *name = c.damage == 1 ? "c" : "b";
            mkdir((tmp_ + "/out").c_str(), 0755);
            int fds = qvtest::OpenFdCount();
            EXPECT_EQ(0, Get(name));
            EXPECT_FALSE(qvtest::Exists(Out(name)));
            EXPECT_EQ(fds, qvtest::OpenFdCount());
            EXPECT_EQ(nullptr, dir_->pFile);
        // "a" lies wholly in volume 0 and still copies.
            EXPECT_EQ(1, Get("a"));
            TearDown();
            SetUp();
        }
}

TEST_F(ArchiveVolumes, FailedCopyLeavesAnExistingFileAsItWas)
{
    struct Case {
        const char *name;
        const char *member;
        bool readError;    // else the last volume is cut short
    } cases[] = {{"last volume short", "c", false}, {"read error", "b", true}};
    for (uint32_t format : kFormats)
        for (const Case &c : cases) {
            SCOPED_TRACE(Layout(c.name, format));
            BuildAndOpen(format);
            if (c.readError) {
                unlink(paths_[1].c_str());
                mkdir(paths_[1].c_str(), 0755);
            } else {
                qvtest::WriteFile(paths_[2], image_.substr(2 * v_, v_ - 60));
            }
            mkdir((tmp_ + "/out").c_str(), 0755);
            ASSERT_TRUE(qvtest::WriteFile(Out(c.member), "the user's own file"));
            EXPECT_EQ(0, Get(c.member));
            EXPECT_EQ("the user's own file", qvtest::ReadFile(Out(c.member)));
            EXPECT_EQ(std::vector<std::string>{c.member}, qvtest::ListDir(tmp_ + "/out"));
            TearDown();
            SetUp();
        }
}

TEST_F(ArchiveReader, FailsOnMemberDataPastTheEndOfTheFile)
{
    // One volume whose directory places "big" partly or wholly past the
    // file's end: the copy must fail, not wrap around to the file's own
    // start (which is what the name of "volume 1" would be). "small", the
    // last entry, ends at the file's end, so the file is one volume.
    const std::string prog = archw::FakeProgram(300, 40);
    // The file ends 3 bytes into the data ("abc"); these start 100 past it.
    const uint32_t pastEnd = 3 + 100;
    struct Case {
        const char *name;
        archw::RawEntry big;
    } cases[] = {
        {"data run past the end", {0, 100000, "big"}},
        {"data start past the end", {pastEnd, 5, "big"}},
    };
    for (uint32_t format : kFormats)
        for (const Case &c : cases) {
            SCOPED_TRACE(Layout(c.name, format));
            ResetRecord();
            qvtest::RemoveTree(tmp_ + "/out");
            const std::string dir = archw::RawDirectory({c.big, {0, 3, "small"}}, format);
            std::string image = archw::WithDirectory(prog, 40, dir + "abc");
            ASSERT_EQ(prog.size() + dir.size() + 3, image.size());
            ASSERT_EQ(1, Open(image));
            EXPECT_EQ(1u, ArchDirectory_GetVolumeCount(dir_.get()));
            int fds = qvtest::OpenFdCount();
            EXPECT_EQ(0, Get("big"));
            EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(tmp_ + "/out"));
            EXPECT_EQ(fds, qvtest::OpenFdCount());
            EXPECT_EQ(nullptr, dir_->pFile);
            EXPECT_EQ(1, Get("small"));
            EXPECT_EQ("abc", qvtest::ReadFile(Out("small")));
        }
}

TEST_F(ArchiveReader, FindsNamesWithoutRegardToCaseAndWritesTheStoredName)
{
    ASSERT_EQ(1, Open(SmallImage(kThree)));
    ArchFile *f = ArchDirectory_ExistsFile(dir_.get(), "PATCH.INF");
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("patch.inf", f->pName);
    EXPECT_EQ(nullptr, ArchDirectory_ExistsFile(dir_.get(), "patch"));
    ASSERT_EQ(1, Get("PATCH.INF"));
    EXPECT_EQ(std::vector<std::string>{"patch.inf"}, qvtest::ListDir(tmp_ + "/out"));
    EXPECT_EQ("[patch]\n", qvtest::ReadFile(Out("patch.inf")));
    // Not there: nothing is written.
    EXPECT_EQ(0, Get("f_0001"));
    EXPECT_EQ(std::vector<std::string>{"patch.inf"}, qvtest::ListDir(tmp_ + "/out"));
}

TEST_F(ArchiveReader, FirstOfTwoNamesEqualButForCaseWinsEveryTime)
{
    ASSERT_EQ(1, Open(SmallImage({{"Readme", "first"}, {"README", "second"}})));
    EXPECT_EQ(ArchDirectory_GetRawList(dir_.get())[0],
              ArchDirectory_ExistsFile(dir_.get(), "README"));
    ASSERT_EQ(1, Get("README"));
    EXPECT_EQ("first", qvtest::ReadFile(Out("Readme")));
    EXPECT_FALSE(qvtest::Exists(Out("README")));

    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir((tmp_ + "/out").c_str()));
    unlink("Readme");
    int failed = ArchDirectory_ExtractAll(dir_.get());
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, failed);
    EXPECT_EQ(std::vector<std::string>{"Readme"}, qvtest::ListDir(tmp_ + "/out"));
    EXPECT_EQ("first", qvtest::ReadFile(Out("Readme")));
}

TEST_F(ArchiveReader, EmptyMemberGivesEmptyFile)
{
    ASSERT_EQ(1, Open(SmallImage({{"setup", "x"}, {"empty", ""}})));
    ASSERT_EQ(1, Get("empty"));
    EXPECT_TRUE(qvtest::Exists(Out("empty")));
    EXPECT_EQ("", qvtest::ReadFile(Out("empty")));
}

TEST_F(ArchiveReader, RefusesOutputPathTooLongForItsBuffer)
{
    ASSERT_EQ(1, Open(SmallImage(kThree)));
    std::string dest = tmp_;
    while (dest.size() + 1 + strlen("patch.inf") < ARCH_PATH_SIZE)
        dest += "/d";
    ASSERT_TRUE(qvtest::MakeDirs(dest));
    EXPECT_EQ(0, ArchDirectory_GetFile(dir_.get(), "patch.inf", dest.c_str()));
    EXPECT_FALSE(qvtest::Exists(dest + "/patch.inf"));
    // One character less fits.
    std::string shorter = dest.substr(0, dest.size() - 2);
    EXPECT_EQ(1, ArchDirectory_GetFile(dir_.get(), "patch.inf", shorter.c_str()));

    // "setup" is shorter than the name of the temporary file it is first
    // written to (".~" and 6 characters): an output path that fits but a
    // temporary path that does not is refused as well, leaving nothing.
    auto dirOfLength = [&](size_t len) {
        std::string d = tmp_ + "/";
        d += std::string(len - d.size(), 't');
        EXPECT_TRUE(qvtest::MakeDirs(d));
        return d;
    };
    std::string tight = dirOfLength(ARCH_PATH_SIZE - 2 - strlen("/setup"));  // output 254
    EXPECT_EQ(0, ArchDirectory_GetFile(dir_.get(), "setup", tight.c_str()));
    EXPECT_EQ(std::vector<std::string>{}, qvtest::ListDir(tight));
    std::string fits = dirOfLength(ARCH_PATH_SIZE - 1 - strlen("/.~123456"));   // temp 255
    EXPECT_EQ(1, ArchDirectory_GetFile(dir_.get(), "setup", fits.c_str()));
}

TEST_F(ArchiveReader, FailsWhenTheOutputCannotBeWritten)
{
    ASSERT_EQ(1, Open(SmallImage(kThree)));
    mkdir((tmp_ + "/out").c_str(), 0755);
    ASSERT_TRUE(qvtest::WriteFile(Out("f0_001"), "earlier"));
    // In a child: with a file size limit of 3 bytes (and SIGXFSZ ignored)
    // every write past it fails, as on a full disk.
    auto limitedCopy = [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {3, 3};
        setrlimit(RLIMIT_FSIZE, &lim);
        int fds = qvtest::OpenFdCount();
        int got = Get("f0_001");
        return got == 0 && fds == qvtest::OpenFdCount() ? 0 : 1;
    };
    EXPECT_EXIT(exit(limitedCopy()), testing::ExitedWithCode(0), "");
    EXPECT_EQ("earlier", qvtest::ReadFile(Out("f0_001")));
    EXPECT_EQ(std::vector<std::string>{"f0_001"}, qvtest::ListDir(tmp_ + "/out"));
    // A destination that does not exist.
    int fds = qvtest::OpenFdCount();
    EXPECT_EQ(0, ArchDirectory_GetFile(dir_.get(), "setup", (tmp_ + "/none").c_str()));
    EXPECT_EQ(fds, qvtest::OpenFdCount());
    // A directory in the way of the output name.
    ASSERT_EQ(0, mkdir(Out("setup").c_str(), 0755));
    EXPECT_EQ(0, Get("setup"));
    EXPECT_EQ((std::vector<std::string>{"f0_001", "setup"}), qvtest::ListDir(tmp_ + "/out"));
}

TEST_F(ArchiveReader, ReplacesLinksAtTheOutputNameNeverTheirTargets)
{
    ASSERT_EQ(1, Open(SmallImage(kThree)));
    mkdir((tmp_ + "/out").c_str(), 0755);
    std::string outside = tmp_ + "/outside";
    ASSERT_TRUE(qvtest::WriteFile(outside, "keep"));
    ASSERT_EQ(0, chmod(outside.c_str(), 0600));
    ASSERT_EQ(0, symlink(outside.c_str(), Out("f0_001").c_str()));
    ASSERT_EQ(0, symlink((tmp_ + "/nowhere").c_str(), Out("patch.inf").c_str()));
    mode_t old = umask(022);
    int gotZip = Get("f0_001");
    int gotPatch = Get("patch.inf");
    umask(old);
    EXPECT_EQ(1, gotZip);
    EXPECT_EQ(1, gotPatch);
    EXPECT_EQ("keep", qvtest::ReadFile(outside));
    EXPECT_FALSE(qvtest::Exists(tmp_ + "/nowhere"));
    for (const char *name : {"f0_001", "patch.inf"}) {
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(0, lstat(Out(name).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0644u, st.st_mode & 07777);   // 0666 less the umask
    }
    EXPECT_EQ("zipdata", qvtest::ReadFile(Out("f0_001")));
    EXPECT_EQ((std::vector<std::string>{"f0_001", "patch.inf"}), qvtest::ListDir(tmp_ + "/out"));

    // A link named "setup" that ExtractAll could not replace (no such
    // member here) does not make its target executable.
    ResetRecord();
    ASSERT_EQ(1, Open(SmallImage({{"readme", "r"}})));
    ASSERT_EQ(0, symlink(outside.c_str(), Out("setup").c_str()));
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir((tmp_ + "/out").c_str()));
    int failed = ArchDirectory_ExtractAll(dir_.get());
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, failed);
    struct stat st;
    ASSERT_EQ(0, stat(outside.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(ArchiveReader, ExtractAllWritesEveryMemberAndMakesSetupExecutable)
{
    std::vector<Member> members = kThree;
    members.push_back({"f_0001", std::string(70000, 'z')});   // more than one buffer
    ASSERT_EQ(1, Open(SmallImage(members)));
    mkdir((tmp_ + "/out").c_str(), 0755);
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir((tmp_ + "/out").c_str()));
    mode_t old = umask(077);
    int failed = ArchDirectory_ExtractAll(dir_.get());
    umask(old);
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, failed);
    for (const Member &m : members)
        EXPECT_EQ(m.data, qvtest::ReadFile(Out(m.name))) << m.name;
    struct stat st;
    ASSERT_EQ(0, stat(Out("setup").c_str(), &st));
    EXPECT_EQ(0775u, st.st_mode & 07777);
}

TEST_F(ArchiveReader, ExtractAllCountsWhatItCouldNotWrite)
{
    // No "setup" member, and "c" claims more data than there is.
    std::string image = archw::WithDirectory(
        archw::FakeProgram(300, 40), 40,
        archw::RawDirectory({{0, 3, "a"}, {3, 3, "b"}, {3, 5000, "c"}, {6, 0, "d"}}) + "aaabbb");
    ASSERT_EQ(1, Open(image));
    EXPECT_EQ(1, ExtractAllIntoOut());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "d"}), qvtest::ListDir(tmp_ + "/out"));
}

// --- beyond 4 GiB: sparse launcher files -------------------------------
//
// A wide directory whose members lie beyond 4 GiB, in one launcher file of
// just over 4 GiB and split into two volumes of 4 GiB + 4 KiB each (a
// volume longer than the classic layout allows). "c" crosses the volume
// boundary, "b" lies beyond 4 GiB in volume 0, "d" in volume 1; what lies
// between the members is holes, so the files cost no disk.
class ArchiveReaderBig : public ArchiveReader {
protected:
    static constexpr uint64_t kV = ((uint64_t)1 << 32) + 4096;

    void Build()
    {
        program_ = archw::FakeProgram(300, 40);
        std::vector<archw::RawEntry> probe = {{0, 0, "a"}, {0, 0, "b"}, {0, 0, "c"}, {0, 0, "d"}};
        const uint64_t s = program_.size() + archw::RawDirectory(probe, archw::kWide).size();
        entries_ = {{0, 100, "a"},
                    {((uint64_t)1 << 32) + 100 - s, 1000, "b"},
                    {kV - 2000 - s, 6000, "c"},
                    {kV + 5000 - s, 700, "d"}};
        data_.clear();
        for (const archw::RawEntry &e : entries_) {
            std::string d(e.size, '\0');
            for (size_t i = 0; i < d.size(); i++)
                d[i] = (char)(e.name[0] + i * 7 + i / 251);
            data_.push_back(d);
        }
        image_ = archw::SparseLauncher(program_, 40, entries_, data_);
        ASSERT_EQ(kV + 5700, image_.length);
    }

    // Every member copied out by name (and "c" from a position in volume
    // 1), then all of them by ExtractAll.
    void ExpectMembersCopied()
    {
        for (size_t i = 0; i < entries_.size(); i++) {
            SCOPED_TRACE(entries_[i].name);
            ASSERT_EQ(1, Get(entries_[i].name.c_str()));
            EXPECT_TRUE(data_[i] == qvtest::ReadFile(Out(entries_[i].name)));
        }
        ASSERT_EQ(1, ArchDirectory_GetFileFrom(dir_.get(), "c", (tmp_ + "/out").c_str(), 4000));
        EXPECT_TRUE(std::string(4000, '\0') + data_[2].substr(4000) == qvtest::ReadFile(Out("c")));
        qvtest::RemoveTree(tmp_ + "/out");
        EXPECT_EQ(0, ExtractAllIntoOut());
        for (size_t i = 0; i < entries_.size(); i++)
            EXPECT_TRUE(data_[i] == qvtest::ReadFile(Out(entries_[i].name))) << entries_[i].name;
    }

    std::string program_;
    std::vector<archw::RawEntry> entries_;
    std::vector<std::string> data_;
    archw::SparseImage image_;
};

TEST_F(ArchiveReaderBig, MembersBeyondFourGiBInOneFileAndAcrossVolumes)
{
    Build();
    path_ = tmp_ + "/launcher";
    ASSERT_TRUE(archw::WriteSparse(path_, image_, 0, image_.length));
    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), path_.c_str()));
    EXPECT_EQ((uint32_t)ARCH_FORMAT_WIDE, dir_->nFormat);
    EXPECT_EQ(image_.length, dir_->nVolumeSize);
    EXPECT_EQ(1u, ArchDirectory_GetVolumeCount(dir_.get()));
    ExpectMembersCopied();
    unlink(path_.c_str());

    ResetRecord();
    qvtest::RemoveTree(tmp_ + "/out");
    std::vector<std::string> paths = archw::WriteSparseVolumes(tmp_, "set", image_, kV);
    ASSERT_EQ(2u, paths.size());
    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), paths[0].c_str()));
    EXPECT_EQ(kV, dir_->nVolumeSize);
    EXPECT_EQ(2u, ArchDirectory_GetVolumeCount(dir_.get()));
    ExpectMembersCopied();

    // Volume 1 one byte short: checked as damaged with 64-bit lengths.
    ResetRecord();
    ASSERT_EQ(0, truncate(paths[1].c_str(), 5699));
    EXPECT_EXIT(
        ArchDirectory_SetArchFile(dir_.get(), paths[0].c_str()), testing::ExitedWithCode(255),
        testing::StartsWith("\nfile damaged '" + paths[1] + "' (5699 bytes, 5700 expected)"));
    for (const std::string &p : paths)
        unlink(p.c_str());
}

TEST_F(ArchiveReaderBig, LauncherFileCutShortBeyondFourGiBIsReportedTruncated)
{
    Build();
    path_ = tmp_ + "/launcher";
    ASSERT_TRUE(archw::WriteSparse(path_, image_, 0, image_.length - 1));
    EXPECT_EXIT(ArchDirectory_SetArchFile(dir_.get(), path_.c_str()), testing::ExitedWithCode(255),
                testing::HasSubstr("(" + std::to_string(image_.length - 1) + " bytes, " +
                                   std::to_string(image_.length) + " expected)"));
    unlink(path_.c_str());
}

TEST_F(ArchiveReaderBig, ClassicLayoutIsRefusedForAVolumeOverFourGiB)
{
    // The classic directory's positions are 32 bits: a launcher file of
    // 4 GiB or more is no file it describes, whatever its entries say; one
    // of 4 GiB - 1 still is.
    const std::string prog = archw::FakeProgram(300, 40);
    const uint64_t s = prog.size() + archw::RawDirectory({{0, 0, "a"}}).size();
    for (uint64_t length : {(uint64_t)UINT32_MAX, (uint64_t)UINT32_MAX + 1}) {
        SCOPED_TRACE(length);
        ResetRecord();
        archw::SparseImage image =
            archw::SparseLauncher(prog, 40, {{0, length - s, "a"}}, {"data"}, ARCH_FORMAT);
        ASSERT_EQ(length, image.length);
        path_ = tmp_ + "/launcher";
        ASSERT_TRUE(archw::WriteSparse(path_, image, 0, image.length));
        EXPECT_EQ(length <= UINT32_MAX ? 1 : 0,
                  ArchDirectory_SetArchFile(dir_.get(), path_.c_str()));
        unlink(path_.c_str());
    }
}

TEST(ArchiveMarker, ReadsPlaceholderFromMemoryAsZero)
{
    char text[ARCH_MARKER_VALUE_LEN + 1];
    ArchDirectory_GetMarkerText(text);
    EXPECT_STREQ(ARCH_MARKER_PLACEHOLDER, text);
    EXPECT_EQ(0, ArchDirectory_GetMarkerValue());
    char pattern[ARCH_MARKER_PREFIX_LEN + 1];
    ArchDirectory_GetMarkerPattern(pattern);
    EXPECT_EQ(archw::Pattern(), pattern);
    EXPECT_EQ(0, memcmp(gszArchMarker, pattern, ARCH_MARKER_PREFIX_LEN));
}

// With a checksum record every whole copy is checked as it is made: a
// member whose data were changed is refused (0, errno EBADMSG, nothing left
// in the target), the others still copy; the read-only check says the same
// without writing; a partial copy is not checked; ExtractAll counts the
// damaged member as one it could not write. Without the record the same
// file is read as it always was.
TEST_F(ArchiveReader, ChecksumRecordChecksEveryWholeCopy)
{
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 31 + i / 977);
    const std::vector<Member> members = {{"a", "alpha"}, {"b", big}, {"empty", ""}};
    for (uint32_t format : kFormats) {
        for (bool withRecord : {true, false}) {
            SCOPED_TRACE(Layout(withRecord ? "with the record" : "without", format));
            ResetRecord();
            qvtest::RemoveTree(tmp_ + "/out");
            std::string image = archw::SumsImage(archw::FakeProgram(300, 40), 40, members, format);
            if (!withRecord) {
                ASSERT_TRUE(archw::StripSums(&image));
            }
            ASSERT_EQ(1, Open(image));
            EXPECT_EQ(withRecord ? 1 : 0, dir_->bSums);
            for (const Member &m : members) {
                EXPECT_EQ(1, ArchDirectory_CheckFile(dir_.get(), m.name.c_str())) << m.name;
            }

            // One byte of b's data flipped, far from its end.
            const ArchFile *b = ArchDirectory_ExistsFile(dir_.get(), "b");
            image[dir_->nDataStart + b->nOffset + 1000] ^= 0x01;
            ResetRecord();
            ASSERT_EQ(1, Open(image));
            errno = 0;
            EXPECT_EQ(withRecord ? 0 : 1, Get("b"));
            EXPECT_EQ(withRecord ? EBADMSG : 0, errno);
            EXPECT_EQ(withRecord ? std::vector<std::string>{} : std::vector<std::string>{"b"},
                      qvtest::ListDir(tmp_ + "/out"));
            errno = 0;
            EXPECT_EQ(withRecord ? 0 : 1, ArchDirectory_CheckFile(dir_.get(), "b"));
            EXPECT_EQ(withRecord ? EBADMSG : 0, errno);
            EXPECT_EQ(1, Get("a"));
            EXPECT_EQ("alpha", qvtest::ReadFile(Out("a")));
            // The end of b alone: a part, which no whole-member CRC covers.
            EXPECT_EQ(1, ArchDirectory_GetFileFrom(dir_.get(), "b", (tmp_ + "/out").c_str(),
                                                   big.size() - 10));
            qvtest::RemoveTree(tmp_ + "/out");
            EXPECT_EQ(withRecord ? 1 : 0, ExtractAllIntoOut());
            EXPECT_EQ(!withRecord, qvtest::Exists(Out("b")));
            EXPECT_TRUE(qvtest::Exists(Out("a")));
        }
    }
}

// A damaged checksum record makes the archive unreadable, as a damaged
// directory does (0, no message); one longer than its CRC-32s is read (a
// later block goes there) and flag bit 0 is known. The program or the
// directory not matching ends the process with the launcher's message.
TEST_F(ArchiveReader, DamagedChecksumRecordOrHeadIsRefused)
{
    const std::string program = archw::FakeProgram(300, 40);
    const std::string sound = archw::SumsImage(program, 40, kThree);
    const archw::Layout l = archw::LayoutOf(sound);
    const size_t rec = l.s + l.entries.back().offset;
    auto poke = [&](size_t at, const std::string &bytes) {
        std::string image = sound;
        image.replace(at, bytes.size(), bytes);
        return image;
    };
    // The record cut short by one byte: its entry's size and the data.
    std::vector<Member> shortRecord = kThree;
    shortRecord.push_back({"qvsetup.sums", sound.substr(rec, 24 + 4 * 3 - 1)});
    const struct {
        const char *what;
        std::string image;
        int result;
    } cases[] = {
        {"sound", sound, 1},
        {"longer than its CRC-32s", archw::SumsImage(program, 40, kThree, 1, 0, "later"), 1},
        {"made without a setup program", archw::SumsImage(program, 40, kThree, 1, 1), 1},
        {"bad magic", poke(rec, "QVSX"), 0},
        {"version 2", poke(rec + 4, archw::U32(2)), 0},
        {"an unknown flag", poke(rec + 8, archw::U32(2)), 0},
        {"count not that of the other members", poke(rec + 12, archw::U32(2)), 0},
        {"cut short", archw::LauncherImage(program, 40, shortRecord), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ResetRecord();
        EXPECT_EQ(c.result, Open(c.image));
        EXPECT_EQ(c.result ? 4u : 0u, ArchDirectory_GetCount(dir_.get()));
    }

    const struct {
        const char *what;
        size_t at;
        std::string message;
    } heads[] = {
        {"the program", 100, "the launcher program of "},
        {"the marker's placeholder rest", 40 + 22, "the launcher program of "},
        {"the directory", 300 + 8 + 8 + 2, "the archive directory of "},
    };
    for (const auto &h : heads) {
        SCOPED_TRACE(h.what);
        std::string image = sound;
        image[h.at] ^= 0x01;
        EXPECT_EXIT(Open(image), testing::ExitedWithCode(255),
                    h.message + ".* is damaged \\(checksum mismatch\\)");
    }
}

// The signature block is the record's last 80 bytes when the record is at
// least 80 bytes longer than its CRC-32s, else there is none; the builder
// block is the 32 bytes after the CRC-32s when its magic and a signature
// block follow, else there is none (an older record); the logical
// stream from any position to any other is fed in order across the
// volumes, in pieces of at most ARCH_COPY_SIZE; a callback that stops and
// a volume cut short end the feed with their own results.
TEST_F(ArchiveReader, SignatureBlockAndTheStreamAcrossVolumes)
{
    const std::string program = archw::FakeProgram(300, 40);
    std::string block = "QVSGED" + std::string(2, '\0');
    for (int i = 0; i < 72; i++)
        block += (char)(i * 7 + 1);
    // Built by "qvpack 9.8.7" at 2^32 + 5 seconds, from SOURCE_DATE_EPOCH.
    const std::string builder = "QVBD" + archw::U32(1) + archw::U32(5) + archw::U32(1) +
                                "qvpack 9.8.7" + std::string(4, '\0');
    const struct {
        const char *what;
        std::string extra;
        int found, built;
    } blocks[] = {
        {"no bytes after the CRC-32s", "", 0, 0},
        {"79 bytes after them", block.substr(1), 0, 0},
        {"a block", block, 1, 0},
        {"a block after other bytes", "later" + block, 1, 0},
        {"a builder block and a block", builder + block, 1, 1},
        {"a builder block cut short", builder.substr(1) + block, 1, 0},
        {"32 other bytes and a block", std::string(32, 'x') + block, 1, 0},
    };
    for (const auto &b : blocks) {
        SCOPED_TRACE(b.what);
        ResetRecord();
        std::string image = archw::SumsImage(program, 40, kThree, 1, 0, b.extra);
        ASSERT_EQ(1, Open(image));
        unsigned char got[ARCH_SIGN_BLOCK_SIZE];
        uint64_t pos = 0;
        EXPECT_EQ(b.found, ArchDirectory_GetSignBlock(dir_.get(), got, &pos));
        if (b.found) {
            EXPECT_EQ(image.size() - ARCH_SIGN_BLOCK_SIZE, pos);
            EXPECT_EQ(block, std::string((const char *)got, sizeof got));
        }
        char name[ARCH_BUILD_NAME_SIZE];
        uint64_t when = 0;
        uint32_t source = 0;
        EXPECT_EQ(b.built, ArchDirectory_GetBuildInfo(dir_.get(), name, &when, &source));
        if (b.built) {
            EXPECT_STREQ("qvpack 9.8.7", name);
            EXPECT_EQ((1ull << 32) + 5, when);
            EXPECT_EQ((uint32_t)ARCH_BUILD_TIME_EPOCH, source);
        }
    }

    // Volumes: a member larger than two pieces, the block in the last one.
    std::string big(2 * ARCH_COPY_SIZE + 999, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 31 % 251);
    std::string image = archw::SumsImage(program, 40, {{"a", "x"}, {"big", big}}, 1, 0, block);
    const size_t v = archw::LayoutOf(image).s + 5000;
    std::vector<std::string> paths = archw::WriteVolumes(tmp_, "sig", image, v);
    ASSERT_GE(paths.size(), 3u);
    ResetRecord();
    ASSERT_EQ(1, ArchDirectory_SetArchFile(dir_.get(), paths[0].c_str()));
    struct Feed {
        std::string got;
        size_t largest = 0, stopAfter = SIZE_MAX;
    };
    auto collect = [](const unsigned char *p, size_t len, void *ctx) -> int {
        Feed *f = (Feed *)ctx;
        f->got.append((const char *)p, len);
        f->largest = std::max(f->largest, len);
        return f->got.size() < f->stopAfter;
    };
    const struct {
        uint64_t from, to;
    } ranges[] = {
        {0, image.size() - 64}, {v - 3, v + 3}, {7, 7}, {image.size() - 80, image.size()}};
    for (const auto &r : ranges) {
        SCOPED_TRACE(std::to_string(r.from) + " to " + std::to_string(r.to));
        Feed f;
        EXPECT_EQ(1, ArchDirectory_FeedStream(dir_.get(), r.from, r.to, collect, &f));
        EXPECT_TRUE(f.got == image.substr(r.from, r.to - r.from));
        EXPECT_LE(f.largest, (size_t)ARCH_COPY_SIZE);
    }
    Feed stopped;
    stopped.stopAfter = 10;
    EXPECT_EQ(-1, ArchDirectory_FeedStream(dir_.get(), 0, image.size(), collect, &stopped));
    ASSERT_EQ(0, truncate(paths.back().c_str(), 10));
    Feed cut;
    errno = EINVAL;
    EXPECT_EQ(0, ArchDirectory_FeedStream(dir_.get(), 0, image.size(), collect, &cut));
    EXPECT_EQ(0, errno);
}

} // namespace
