// The CRC-32 of ZIP (ISO 3309, ITU-T V.42; reflected polynomial
// 0xEDB88320), computed with tables.
//
// crc_32_tab is the classic one-table form: one look-up per byte. To go
// faster, UpdateCRC takes eight bytes per step with eight tables (table j
// gives the CRC of a byte followed by j zero bytes), which yields exactly
// the same register as eight single-byte steps. A chain of such steps is
// bound by the latency of its look-ups, so longer runs go four lanes at a
// time: four consecutive pieces of CRC_LANE bytes are run side by side,
// the first from the register, the others from zero, and joined
// afterwards. Joining uses the fact that the register after A then B is the
// register after A advanced over |B| zero bytes, XOR the register after B
// from zero; advancing over CRC_LANE zero bytes is a linear map, done with
// four more tables. All tables (12 KiB) are computed by the compiler.
#include "unzip/unzip_internal.h"

#include <string.h>

enum {
    CRC_SLICES = 8,             // bytes per table-driven step
    CRC_LANES = 4,              // pieces run side by side
    CRC_LANE = 128              // bytes per piece
};

// t[j][b]: register contribution of byte b followed by j zero bytes.
// lane[j][b]: register (b << 8j) advanced over CRC_LANE zero bytes.
struct CrcTables {
    uint32_t t[CRC_SLICES][256];
    uint32_t lane[4][256];
};

static constexpr CrcTables make_crc_tables()
{
    CrcTables r{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b;
        for (int i = 0; i < 8; i++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        r.t[0][b] = c;
    }
    for (int j = 1; j < CRC_SLICES; j++)
        for (uint32_t b = 0; b < 256; b++)
            r.t[j][b] = (r.t[j - 1][b] >> 8) ^ r.t[0][r.t[j - 1][b] & 0xFF];
    uint32_t basis[32] = {};
    for (int i = 0; i < 32; i++) {
        uint32_t c = 1u << i;
        for (int k = 0; k < CRC_LANE; k++)
            c = r.t[0][c & 0xFF] ^ (c >> 8);
        basis[i] = c;
    }
    for (int j = 0; j < 4; j++)
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t c = 0;
            for (int i = 0; i < 8; i++)
                if (b & (1u << i))
                    c ^= basis[8 * j + i];
            r.lane[j][b] = c;
        }
    return r;
}

static constexpr CrcTables crc_tables = make_crc_tables();

// The eight-byte step reads the bytes as one little-endian word.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

// The one-byte table of the ZIP CRC-32 (first of the eight).
const uint32_t crc_32_tab[256] = {
#define CRC_ROW(i)                                                            \
    crc_tables.t[0][i], crc_tables.t[0][i + 1], crc_tables.t[0][i + 2],       \
        crc_tables.t[0][i + 3], crc_tables.t[0][i + 4],                       \
        crc_tables.t[0][i + 5], crc_tables.t[0][i + 6], crc_tables.t[0][i + 7]
#define CRC_ROWS(i)                                                           \
    CRC_ROW(i), CRC_ROW(i + 8), CRC_ROW(i + 16), CRC_ROW(i + 24)
    CRC_ROWS(0), CRC_ROWS(32), CRC_ROWS(64), CRC_ROWS(96),
    CRC_ROWS(128), CRC_ROWS(160), CRC_ROWS(192), CRC_ROWS(224)
#undef CRC_ROWS
#undef CRC_ROW
};

// Running CRC-32 register of the current member's output; set to
// 0xFFFFFFFF before each member (extract_one_member, decode_session_begin)
// and complemented after its last byte.
uint32_t crc32val;

// One step of eight bytes at s from register c.
static inline uint32_t crc_step8(uint32_t c, const uint8_t *s)
{
    const uint32_t(*t)[256] = crc_tables.t;
    uint64_t w;

    memcpy(&w, s, 8);
    w ^= c;
    return t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^
           t[4][(w >> 24) & 0xFF] ^ t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^
           t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
}

// Register c advanced over CRC_LANE zero bytes.
static inline uint32_t crc_skip_lane(uint32_t c)
{
    const uint32_t(*l)[256] = crc_tables.lane;
    return l[0][c & 0xFF] ^ l[1][(c >> 8) & 0xFF] ^ l[2][(c >> 16) & 0xFF] ^ l[3][c >> 24];
}

uint32_t UpdateCRC(const uint8_t *s, uint32_t n)
{
    uint32_t c = crc32val;

    while (n >= CRC_LANES * CRC_LANE) {
        uint32_t r0 = c, r1 = 0, r2 = 0, r3 = 0;
        for (int i = 0; i < CRC_LANE; i += CRC_SLICES) {
            r0 = crc_step8(r0, s + i);
            r1 = crc_step8(r1, s + CRC_LANE + i);
            r2 = crc_step8(r2, s + 2 * CRC_LANE + i);
            r3 = crc_step8(r3, s + 3 * CRC_LANE + i);
        }
        c = crc_skip_lane(crc_skip_lane(crc_skip_lane(r0) ^ r1) ^ r2) ^ r3;
        s += CRC_LANES * CRC_LANE;
        n -= CRC_LANES * CRC_LANE;
    }
    while (n >= CRC_SLICES) {
        c = crc_step8(c, s);
        s += CRC_SLICES;
        n -= CRC_SLICES;
    }
    while (n > 0) {
        c = crc_32_tab[(c ^ *s++) & 0xFF] ^ (c >> 8);
        n--;
    }
    crc32val = c;
    return c;
}
