// Proves that the engine reads members and archives beyond 4 GiB whole:
// a stored member of 4.5 GiB (a hole of the archive file, so it costs no
// disk) extracted, tested and listed with its size, the member after it
// at a local header offset beyond 4 GiB, the central directory beyond
// 4 GiB; a deflated member of over 4 GiB of zeros and a stored one, both
// with Zip64 data descriptors; the 64-bit progress reporting every offset
// whole and the int progress clamped at INT32_MAX; the 32-bit enumeration
// given UINT32_MAX. Every big file is removed at the end of its test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineRun;
using enginetest::g_members;
using enginetest::g_progress;
using enginetest::g_progress64;
using zipw::Entry;
using zipw::File;

constexpr unsigned long long BIG = 4608ull << 20;        // 4.5 GiB

// A stored member of n zero bytes, left as a hole of the archive, written
// as a streaming writer writes Zip64 members.
Entry Hole(const std::string &name, uint64_t n, bool descriptor)
{
    Entry e = File(name, "");
    e.zeros = n;
    e.zip64 = true;
    e.flags = descriptor ? 8 : 0;
    return e;
}

std::vector<uint32_t> g_sizes32;
int RecordSize32(const char *, uint32_t size, int32_t)
{
    g_sizes32.push_back(size);
    return 0;
}

// The archives go with the test's directory at its end; an extracted big
// member is removed by its test.
class Zip64Big : public EngineFixture {
protected:
    // Writes a to the archive folder; returns its path.
    std::string PutBig(const zipw::Archive &a)
    {
        std::string path = zips_ + "/big.zip";
        EXPECT_TRUE(zipw::BuildToFile(a, path));
        return path;
    }

    // Runs VEZuror with the int progress callback, the member to standard
    // output going to /dev/null (nothing is written to disk).
    int ToDevNull(const std::string &zip, const char *pattern)
    {
        fflush(stdout);
        int saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        g_progress.clear();
        int r = VEZuror(zip.c_str(), pattern, "cqq", enginetest::RecordProgress);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        return r;
    }
};

TEST_F(Zip64Big, StoredMemberOverFourGiBAndAnOffsetBeyondIt)
{
    zipw::Archive a;
    a.entries = {Hole("big.bin", BIG, false), File("after.txt", "after the hole")};
    a.entries[1].zip64 = true;                  // its offset needs 64 bits
    a.zip64End = true;
    std::string zip = PutBig(a);

    EngineRun r = Enum(zip);
    EXPECT_EQ(r.result, UZ_NOMATCH) << r.err;
    ASSERT_EQ(g_members.size(), 2u);
    EXPECT_EQ(g_members[0].second, BIG);
    g_sizes32.clear();
    EXPECT_EQ(VEZurorEnumFiles(zip.c_str(), "*", RecordSize32, 0), UZ_NOMATCH);
    EXPECT_EQ(g_sizes32, (std::vector<uint32_t>{UINT32_MAX, 14}));

    r = Unzip(zip, "after.txt", "qq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;
    EXPECT_EQ(Contents("after.txt"), "after the hole");

    r = Unzip(zip, "*", "tqq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;

    // Extracted whole: every offset reported, the last the member's size.
    r = Unzip64(zip, "big.bin", "qq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;
    ASSERT_EQ(g_progress64.size(), BIG / 2048);
    EXPECT_EQ(g_progress64[0], 2048u);
    EXPECT_EQ(g_progress64[(1u << 21) + 7], ((1ull << 21) + 8) * 2048);
    EXPECT_EQ(g_progress64.back(), BIG);
    struct stat st;
    ASSERT_EQ(stat("big.bin", &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, BIG);
    int fd = open("big.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    for (uint64_t at :
         {0ull, (unsigned long long)INT32_MAX, 1ull << 32, (unsigned long long)BIG - 1}) {
        char c = 'x';
        EXPECT_EQ(pread(fd, &c, 1, (off_t)at), 1);
        EXPECT_EQ(c, '\0') << at;
    }
    close(fd);
    EXPECT_EQ(unlink("big.bin"), 0);

    // The int callback: offsets up to INT32_MAX, the write that passes it
    // reports INT32_MAX, then nothing for the member.
    EXPECT_EQ(ToDevNull(zip, "big.bin"), UZ_OK);
    ASSERT_EQ(g_progress.size(), (size_t)(1u << 20));
    EXPECT_EQ(g_progress[(1u << 20) - 2], INT32_MAX - 2047);
    EXPECT_EQ(g_progress.back(), INT32_MAX);
}

TEST_F(Zip64Big, MembersOverFourGiBWithZip64DataDescriptors)
{
    // Deflated zeros (13 bits per 258 bytes) and a stored hole, each
    // followed by a descriptor with 8-byte sizes, the second member's
    // header beyond 4 GiB.
    const size_t matches = (size_t)(BIG / 258);
    const uint64_t inflated = 1 + 258ull * matches;
    Entry z = File("zeros.bin", "", 8);
    z.zeros = inflated;
    z.packed = zipw::ZeroRuns(matches);
    z.usePacked = true;
    z.zip64 = true;
    z.flags = 8;
    zipw::Archive a;
    a.entries = {z, Hole("stored.bin", BIG, true)};
    a.zip64End = true;
    std::string zip = PutBig(a);

    EngineRun r = Enum(zip);
    ASSERT_EQ(g_members.size(), 2u);
    EXPECT_EQ(g_members[0].second, inflated);
    EXPECT_EQ(g_members[1].second, BIG);

    r = Unzip(zip, "*", "tq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;
    EXPECT_EQ(r.out, "No errors detected in " + zip + " for the 2 files tested.");
}

}  // namespace
