// The CRC-32 of ZIP (ISO 3309, ITU-T V.42): reflected polynomial
// 0xEDB88320, shared by the engine (each member's check value) and the
// archive reader (the checksum record of a launcher file). The processor
// path (tables, or carry-less multiplication) is chosen in base/cpu.h.
#ifndef QV_BASE_CRC32_H
#define QV_BASE_CRC32_H

#include <stddef.h>
#include <stdint.h>

// The CRC-32 of n bytes at data, carried on from crc: 0 to start, the
// result of the previous piece to go on (the register starts at 0xFFFFFFFF
// and is complemented at the end, inside). qv_crc32(0, data, n) is the
// value a ZIP entry records for those bytes.
uint32_t qv_crc32(uint32_t crc, const void *data, size_t n);

// The register form: runs n bytes at s through the register c (no
// complement on either side) and returns the new register, on the path
// cpu_features chooses.
uint32_t crc32_update(uint32_t c, const uint8_t *s, size_t n);

// The one-byte table (the first of the eight the table path uses).
extern const uint32_t crc_32_tab[256];

// The two ways crc32_update computes, as it does: crc32_tables is the
// portable path; crc32_clmul folds with carry-less multiplication and may
// be called only when crc32_have_clmul returns 1 (elsewhere it is the
// portable path).
uint32_t crc32_tables(uint32_t c, const uint8_t *s, size_t n);
uint32_t crc32_clmul(uint32_t c, const uint8_t *s, size_t n);
int crc32_have_clmul(void);
// 1 where the processor also multiplies carry-less in 256-bit registers:
// crc32_clmul then takes long runs through a loop that uses them.
int crc32_have_wide(void);
// Whether crc32_clmul takes that loop: -1 until its first long run asks
// crc32_have_wide; the tests set it to run either loop.
extern int crc32_wide;

#endif
