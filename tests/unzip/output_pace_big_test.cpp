// Proves the pacing of a call's large output: a deflated member of
// PACE_FROM + 256 MiB bytes (a pattern whose period is no divisor of a
// page, so that a page read back from the wrong place shows) is extracted
// whole and byte for byte, and what it wrote beyond the first PACE_FROM
// bytes, short of its last PACE_LAG and a few chunks, is no longer in the
// page cache: its write-back was waited for and its pages dropped as it
// went. The file is removed at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineRun;

constexpr uint64_t SIZE = (uint64_t)PACE_FROM + (256u << 20);
constexpr size_t PERIOD = 4093;

// The member's bytes from offset `at` on, n of them, into buf.
void Pattern(uint64_t at, uint8_t *buf, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        uint32_t k = (uint32_t)((at + i) % PERIOD);
        buf[i] = (uint8_t)((k * 2654435761u) >> 24);
    }
}

// The raw deflate stream of the member, made piece by piece, and its CRC.
bool PackPattern(std::string *packed, uint32_t *crc)
{
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    std::vector<uint8_t> in((size_t)PERIOD * 256), out(1 << 20);
    uLong c = crc32(0, Z_NULL, 0);
    int r = Z_OK;
    for (uint64_t at = 0; r == Z_OK;) {
        size_t n = SIZE - at < in.size() ? (size_t)(SIZE - at) : in.size();
        Pattern(at, in.data(), n);
        c = crc32(c, in.data(), (uInt)n);
        at += n;
        z.next_in = in.data();
        z.avail_in = (uInt)n;
        int flush = at == SIZE ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = (uInt)out.size();
            r = deflate(&z, flush);
            packed->append((const char *)out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0 && r == Z_OK);
    }
    deflateEnd(&z);
    *crc = (uint32_t)c;
    return r == Z_STREAM_END;
}

class OutputPaceBig : public EngineFixture {};

TEST_F(OutputPaceBig, WrittenPagesBeyondTheFirstGiBLeaveTheCache)
{
    struct statfs fs;
    ASSERT_EQ(statfs(".", &fs), 0);
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
        GTEST_SKIP() << "a file system in memory keeps every page";

    zipw::Entry e = zipw::File("big.bin", "", 8);
    uint32_t crc = 0;
    ASSERT_TRUE(PackPattern(&e.packed, &crc));
    e.usePacked = true;
    e.crc = e.localCrc = crc;
    e.uncompressedSize = e.localUncompressedSize = (int64_t)SIZE;
    std::string zip = Put(std::vector<zipw::Entry>{e});

    EngineRun r = Unzip(zip, "*", "qq");
    ASSERT_EQ(r.result, UZ_OK) << r.err;

    int fd = open("big.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, SIZE);

    // Pages of the paced part: from just past PACE_FROM to well before the
    // end (the last PACE_LAG and the chunk in flight stay).
    const uint64_t from = (uint64_t)PACE_FROM + (1u << 20);
    const uint64_t to = SIZE - PACE_LAG - 4 * (uint64_t)PACE_CHUNK;
    void *map = mmap(NULL, (size_t)(to - from), PROT_READ, MAP_SHARED, fd, (off_t)from);
    ASSERT_NE(map, MAP_FAILED);
    std::vector<unsigned char> vec((size_t)((to - from) / 4096));
    ASSERT_EQ(mincore(map, (size_t)(to - from), vec.data()), 0);
    size_t resident = 0;
    for (unsigned char v : vec)
        resident += v & 1;
    munmap(map, (size_t)(to - from));
    EXPECT_EQ(resident, 0u) << "of " << vec.size() << " pages";

    // Every byte as the member holds it, the dropped pages read back.
    std::vector<uint8_t> got(1 << 20), want(1 << 20);
    bool same = true;
    for (uint64_t at = 0; at < SIZE && same; at += got.size()) {
        ssize_t n = pread(fd, got.data(), got.size(), (off_t)at);
        ASSERT_EQ(n, (ssize_t)got.size()) << at;
        Pattern(at, want.data(), want.size());
        same = memcmp(got.data(), want.data(), got.size()) == 0;
        EXPECT_TRUE(same) << "at " << at;
    }
    close(fd);
    EXPECT_EQ(unlink("big.bin"), 0);
}

}  // namespace
