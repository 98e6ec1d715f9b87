// Proves that UpdateCRC computes the CRC-32 of ZIP exactly as zlib's crc32
// does, for many lengths and alignments and when fed in pieces, on the
// fast and on the plain processor path, and that crc_32_tab is the
// standard one-byte table.
#include "decode_fixture.h"

#include <zlib.h>

#include <random>

// UpdateCRC on the processor path of the parameter (CpuPathTest).
class Crc32Update : public ::testing::Test, public CpuPathTest {
protected:
    void SetUp() override { qv_cpu_force_plain(GetParam()); }
    void TearDown() override { qv_cpu_force_plain(-1); }
};

INSTANTIATE_CPU_PATHS(Crc32Update);

TEST_P(Crc32Update, MatchesZlibOnRandomDataOfManyLengths)
{
    std::mt19937 rng(21);
    std::vector<uint8_t> buf(70000 + 16);
    for (auto &b : buf)
        b = (uint8_t)rng();
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 80; n++)
        lengths.push_back(n);
    for (size_t n : {255, 256, 257, 1023, 2048, 4095, 32768, 65537, 70000})
        lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t offset = 0; offset < 8; offset++) {
            SCOPED_TRACE(::testing::Message() << "length " << n << " offset " << offset);
            crc32val = 0xFFFFFFFFu;
            uint32_t r = UpdateCRC(buf.data() + offset, (uint32_t)n);
            EXPECT_EQ(r, crc32val);
            EXPECT_EQ(r ^ 0xFFFFFFFFu, (uint32_t)crc32(0, buf.data() + offset, (uInt)n));
        }
    }
}

TEST_P(Crc32Update, PiecesGiveTheSameRegisterAsOneCall)
{
    std::mt19937 rng(22);
    std::vector<uint8_t> buf(10007);
    for (auto &b : buf)
        b = (uint8_t)rng();
    crc32val = 0xFFFFFFFFu;
    size_t pos = 0;
    while (pos < buf.size()) {
        size_t n = std::min(buf.size() - pos, (size_t)(rng() % 37));
        UpdateCRC(buf.data() + pos, (uint32_t)n);
        pos += n;
    }
    EXPECT_EQ(crc32val ^ 0xFFFFFFFFu, (uint32_t)crc32(0, buf.data(), (uInt)buf.size()));
}

TEST(Crc32, TableIsTheStandardOne)
{
    const z_crc_t *z = get_crc_table();
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(crc_32_tab[i], (uint32_t)z[i]) << i;
    EXPECT_EQ(crc_32_tab[1], 0x77073096u);
    EXPECT_EQ(crc_32_tab[255], 0x2D02EF8Du);
}

// The folding path and the portable path against each other and against
// zlib: every length from 0 to 4096 at every start offset 0..15, from the
// initial register and from a register left by earlier data.
TEST(Crc32, BothPathsAgreeWithZlibOnEveryLengthAndStart)
{
    if (!crc32_have_clmul())
        GTEST_SKIP() << "no carry-less multiplication on this processor";
    std::mt19937 rng(23);
    std::vector<uint8_t> buf(4096 + 16);
    for (auto &b : buf)
        b = (uint8_t)rng();
    // The folding path with its 128-bit loop and, where the processor has
    // it, with its 256-bit loop.
    for (int wide = 0; wide <= crc32_have_wide(); wide++) {
        crc32_wide = wide;
        for (uint32_t start : {0xFFFFFFFFu, 0x12345678u}) {
            for (size_t offset = 0; offset < 16; offset++) {
                for (size_t n = 0; n <= 4096; n++) {
                    const uint8_t *p = buf.data() + offset;
                    uint32_t t = crc32_tables(start, p, n);
                    uint32_t c = crc32_clmul(start, p, n);
                    uint32_t z = (uint32_t)crc32(start ^ 0xFFFFFFFFu, p, (uInt)n) ^ 0xFFFFFFFFu;
                    if (t != z || c != z) {
                        ADD_FAILURE() << "length " << n << " offset " << offset << " start "
                                      << std::hex << start << " wide " << wide << ": tables " << t
                                      << " folding " << c << " zlib " << z;
                        crc32_wide = -1;
                        return;
                    }
                }
            }
        }
    }
    crc32_wide = -1;
}

// Data of all ones and all zeros: folding products that reach the top
// bits of the 128-bit accumulators.
TEST(Crc32, BothPathsAgreeOnConstantData)
{
    if (!crc32_have_clmul())
        GTEST_SKIP() << "no carry-less multiplication on this processor";
    for (int wide = 0; wide <= crc32_have_wide(); wide++) {
        crc32_wide = wide;
        for (uint8_t fill : {0x00, 0xFF, 0x80}) {
            std::vector<uint8_t> buf(3000, fill);
            for (size_t n : {64, 65, 127, 128, 1000, 3000}) {
                SCOPED_TRACE(::testing::Message()
                             << "fill " << (int)fill << " length " << n << " wide " << wide);
                uint32_t z = (uint32_t)crc32(0, buf.data(), (uInt)n) ^ 0xFFFFFFFFu;
                EXPECT_EQ(crc32_clmul(0xFFFFFFFFu, buf.data(), n), z);
                EXPECT_EQ(crc32_tables(0xFFFFFFFFu, buf.data(), n), z);
            }
        }
    }
    crc32_wide = -1;
}
