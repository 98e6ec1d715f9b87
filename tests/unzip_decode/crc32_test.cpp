// Proves that UpdateCRC computes the CRC-32 of ZIP exactly as zlib's crc32
// does, for many lengths and alignments and when fed in pieces, and that
// crc_32_tab is the standard one-byte table.
#include "decode_fixture.h"

#include <zlib.h>

#include <random>

TEST(Crc32, MatchesZlibOnRandomDataOfManyLengths)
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

TEST(Crc32, PiecesGiveTheSameRegisterAsOneCall)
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
