// The engine's running CRC-32 of a member's output, on the CRC-32 of the
// base layer (base/crc32.h).
#include "unzip/unzip_internal.h"

// Running CRC-32 register of the current member's output; set to
// 0xFFFFFFFF before each member (extract_one_member, decode_session_begin)
// and complemented after its last byte.
uint32_t crc32val;

uint32_t UpdateCRC(const uint8_t *s, uint32_t n)
{
    crc32val = crc32_update(crc32val, s, n);
    return crc32val;
}
