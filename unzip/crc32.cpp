// The CRC-32 of ZIP (ISO 3309, ITU-T V.42; reflected polynomial
// 0xEDB88320), computed with tables.
//
// crc_32_tab is the classic one-table form: one look-up per byte. To go
// faster, UpdateCRC takes eight bytes per step with eight tables (table j
// gives the CRC of a byte followed by j zero bytes), which yields exactly
// the same register as eight single-byte steps. The tables are computed by
// the compiler.
#include "unzip/unzip_internal.h"

#include <string.h>

// CRC_TABLES[j][b]: register contribution of byte b followed by j zero bytes.
struct CrcTables {
    uint32_t t[8][256];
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
    for (int j = 1; j < 8; j++)
        for (uint32_t b = 0; b < 256; b++)
            r.t[j][b] = (r.t[j - 1][b] >> 8) ^ r.t[0][r.t[j - 1][b] & 0xFF];
    return r;
}

static constexpr CrcTables crc_tables = make_crc_tables();

// The eight-byte step reads the bytes as two little-endian words.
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

uint32_t UpdateCRC(const uint8_t *s, uint32_t n)
{
    const uint32_t(*t)[256] = crc_tables.t;
    uint32_t c = crc32val;

    while (n >= 8) {
        uint32_t lo, hi;
        memcpy(&lo, s, 4);
        memcpy(&hi, s + 4, 4);
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^
            t[4][lo >> 24] ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^
            t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        s += 8;
        n -= 8;
    }
    while (n > 0) {
        c = crc_32_tab[(c ^ *s++) & 0xFF] ^ (c >> 8);
        n--;
    }
    crc32val = c;
    return c;
}
