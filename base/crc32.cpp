// The CRC-32 of ZIP (ISO 3309, ITU-T V.42; reflected polynomial
// 0xEDB88320), computed with tables.
//
// crc_32_tab is the classic one-table form: one look-up per byte. To go
// faster, crc32_update takes eight bytes per step with eight tables. Table j
// gives the CRC of a byte followed by j zero bytes, so one step yields
// exactly the register of eight single-byte steps. A chain of such steps
// is bound by the latency of its look-ups, so longer runs go four lanes at
// a time: four consecutive pieces of CRC_LANE bytes run side by side, the
// first from the register, the others from zero. They are joined
// afterwards. The register after A then B is the register after A,
// advanced over |B| zero bytes, XOR the register after B from zero.
// Advancing over CRC_LANE zero bytes is a linear map, done with four more
// tables. The compiler computes all tables (12 KiB). This is the portable
// path, and the plain one that QV_CPU_PLAIN forces.
//
// On x86-64 processors with carry-less multiplication (CPU_CLMUL,
// base/cpu.h), long runs take the folding path instead. It views the
// data as one polynomial over GF(2). Eight 128-bit accumulators each
// stand for a 16-byte piece, and together they cover 128 bytes. One step
// carries each accumulator forward over the next 128 bytes (1024 bits):
// its two 64-bit halves are multiplied by x^k mod P for the right k, and
// the next 128 bytes are added. Eight accumulators keep enough
// multiplications in flight to hide their latency. Where the run goes on
// that far, the data 4 KiB ahead are asked for early: a run much longer
// than the caches would otherwise wait for memory. Where the processor
// multiplies in 256-bit registers too (CPU_CLMUL_WIDE), each register
// holds two accumulators.
//
// After the 128-byte steps, the first four accumulators are carried onto
// the last four (512 bits). Those four go on over 64 bytes at a time while
// 64 bytes remain. At the end they are folded into one the same way, over
// 128 bits each. That one is reduced by running its 16 bytes through the
// table path from a zero register: the CRC register of a piece is the
// piece times x^32 mod P. The remaining bytes follow on the table path.
// The compiler works the multipliers out from the polynomial.
#include "base/crc32.h"

#include "base/cpu.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

enum {
    CRC_SLICES = 8, // bytes per table-driven step
    CRC_LANES = 4, // pieces run side by side
    CRC_LANE = 128, // bytes per piece
    CRC_CLMUL_MIN = 64, // shortest run for the folding path
    CRC_PREFETCH = 256 // 16-byte pieces (4 KiB) asked for ahead of
    // the folding, for runs longer than the caches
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
#define CRC_ROW(i)                                                                                 \
    crc_tables.t[0][i], crc_tables.t[0][i + 1], crc_tables.t[0][i + 2], crc_tables.t[0][i + 3],    \
        crc_tables.t[0][i + 4], crc_tables.t[0][i + 5], crc_tables.t[0][i + 6],                    \
        crc_tables.t[0][i + 7]
#define CRC_ROWS(i) CRC_ROW(i), CRC_ROW(i + 8), CRC_ROW(i + 16), CRC_ROW(i + 24)
    CRC_ROWS(0),   CRC_ROWS(32),  CRC_ROWS(64), CRC_ROWS(96), CRC_ROWS(128),
    CRC_ROWS(160), CRC_ROWS(192), CRC_ROWS(224)
#undef CRC_ROWS
#undef CRC_ROW
};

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

uint32_t crc32_tables(uint32_t c, const uint8_t *s, size_t n)
{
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
    return c;
}

#if defined(__x86_64__)

// x^k mod P as a 32-bit register value (bit i holds the coefficient of
// x^(31-i), the reflected order of the CRC register).
static constexpr uint32_t crc_xpow(unsigned k)
{
    uint32_t r = 0x80000000u; // x^0
    for (unsigned i = 0; i < k; i++)
        r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    return r;
}

// Multipliers that carry a 128-bit accumulator forward over d bits: its low
// half (the older 64 bits, coefficients x^127..x^64) by x^(d+64-33), its
// high half by x^(d-33). The 33 makes up for the register order (a 32-bit
// value in the low bits of a half stands for itself times x^32) and for the
// product of two reflected 64-bit halves coming out one place low.
static constexpr uint64_t CRC_FOLD1024_LO = crc_xpow(1024 + 64 - 33);
static constexpr uint64_t CRC_FOLD1024_HI = crc_xpow(1024 - 33);
static constexpr uint64_t CRC_FOLD512_LO = crc_xpow(512 + 64 - 33);
static constexpr uint64_t CRC_FOLD512_HI = crc_xpow(512 - 33);
static constexpr uint64_t CRC_FOLD128_LO = crc_xpow(128 + 64 - 33);
static constexpr uint64_t CRC_FOLD128_HI = crc_xpow(128 - 33);

// acc carried forward over the distance of k (low multiplier in its low
// half, high one in its high half), plus data.
__attribute__((target("pclmul,sse2"))) static inline __m128i
crc_fold(__m128i acc, __m128i k, __m128i data)
{
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), data);
}

// The m pieces at p into x[0..m-1].
__attribute__((target("pclmul,sse2"))) static inline void
crc_load(__m128i *x, int m, const __m128i *p)
{
#pragma GCC unroll 8
    for (int i = 0; i < m; i++)
        x[i] = _mm_loadu_si128(p + i);
}

// Each of x[0..m-1] carried forward by k, plus the next m pieces at p.
__attribute__((target("pclmul,sse2"))) static inline void
crc_fold_pieces(__m128i *x, int m, __m128i k, const __m128i *p)
{
#pragma GCC unroll 8
    for (int i = 0; i < m; i++)
        x[i] = crc_fold(x[i], k, _mm_loadu_si128(p + i));
}

// Whether crc32_clmul takes long runs through its 256-bit loop: -1 until
// its first long run asks crc32_have_wide (CPU_CLMUL_WIDE of the
// processor: crc32_clmul runs only where the paths chose CPU_CLMUL, so
// forcing the plain paths leaves it out altogether); tests set 0 or 1 to
// compare the two loops.
int crc32_wide = -1;

// The 128-byte loop of crc32_clmul with 256-bit registers, each holding two
// of the eight accumulators x[0..7] (x[2i] in the low half of register i):
// half as many multiplications and additions for the same work. Carries
// x forward over the pieces at p while *pn is at least 128, counting *pn
// down; returns the position after them.
__attribute__((target("avx2,vpclmulqdq,pclmul"), noinline)) static const __m128i *
crc_fold1024_wide(__m128i *x, const __m128i *p, size_t *pn)
{
    const __m256i k = _mm256_set_epi64x((long long)CRC_FOLD1024_HI, (long long)CRC_FOLD1024_LO,
                                        (long long)CRC_FOLD1024_HI, (long long)CRC_FOLD1024_LO);
    __m256i y[4];
    size_t n = *pn;

#pragma GCC unroll 4
    for (int i = 0; i < 4; i++)
        y[i] = _mm256_set_m128i(x[2 * i + 1], x[2 * i]);
    while (n >= 128) {
        if (n >= 16 * CRC_PREFETCH + 128) {
            _mm_prefetch((const char *)(p + CRC_PREFETCH), _MM_HINT_T0);
            _mm_prefetch((const char *)(p + CRC_PREFETCH + 4), _MM_HINT_T0);
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++) {
            __m256i d = _mm256_loadu_si256((const __m256i *)(const void *)(p + 2 * i));
            __m256i lo = _mm256_clmulepi64_epi128(y[i], k, 0x00);
            __m256i hi = _mm256_clmulepi64_epi128(y[i], k, 0x11);
            y[i] = _mm256_xor_si256(_mm256_xor_si256(lo, hi), d);
        }
        p += 8;
        n -= 128;
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        x[2 * i] = _mm256_castsi256_si128(y[i]);
        x[2 * i + 1] = _mm256_extracti128_si256(y[i], 1);
    }
    *pn = n;
    return p;
}

int crc32_have_wide(void)
{
    return (cpu_processor_features() & CPU_CLMUL_WIDE) != 0;
}

__attribute__((target("pclmul,sse2"))) uint32_t crc32_clmul(uint32_t c, const uint8_t *s, size_t n)
{
    if (n < CRC_CLMUL_MIN)
        return crc32_tables(c, s, n);

    const __m128i k1024 = _mm_set_epi64x((long long)CRC_FOLD1024_HI, (long long)CRC_FOLD1024_LO);
    const __m128i k512 = _mm_set_epi64x((long long)CRC_FOLD512_HI, (long long)CRC_FOLD512_LO);
    const __m128i k128 = _mm_set_epi64x((long long)CRC_FOLD128_HI, (long long)CRC_FOLD128_LO);
    const __m128i *p = (const __m128i *)(const void *)s;
    // x[i] stands for the i-th 16-byte piece of the bytes folded so far.
    __m128i x[8];
    // The register enters as the first 32 bits of the data.
    crc_load(x, 4, p);
    x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128((int)c));
    p += 4;
    n -= 64;
    if (n >= 128) {
        // Long runs: eight accumulators over 128 bytes at a time, so that
        // twice as many multiplications are in flight; then the first four
        // are carried over 512 bits onto the other four.
        crc_load(x + 4, 4, p);
        p += 4;
        n -= 64;
        if (crc32_wide < 0)
            crc32_wide = crc32_have_wide();
        if (crc32_wide && n >= 128)
            p = crc_fold1024_wide(x, p, &n);
        while (n >= 128) {
            if (n >= 16 * CRC_PREFETCH + 128) {
                // Only within the run: a hint for an address that is not
                // mapped costs a walk of the page tables all the same.
                _mm_prefetch((const char *)(p + CRC_PREFETCH), _MM_HINT_T0);
                _mm_prefetch((const char *)(p + CRC_PREFETCH + 4), _MM_HINT_T0);
            }
            crc_fold_pieces(x, 8, k1024, p);
            p += 8;
            n -= 128;
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++)
            x[i] = crc_fold(x[i], k512, x[i + 4]);
    }
    while (n >= 64) {
        crc_fold_pieces(x, 4, k512, p);
        p += 4;
        n -= 64;
    }
    __m128i acc = x[0];
#pragma GCC unroll 3
    for (int i = 1; i < 4; i++)
        acc = crc_fold(acc, k128, x[i]);
    while (n >= 16) {
        acc = crc_fold(acc, k128, _mm_loadu_si128(p));
        p++;
        n -= 16;
    }
    uint8_t rest[16];
    _mm_storeu_si128((__m128i *)(void *)rest, acc);
    c = crc32_tables(0, rest, sizeof(rest));
    return crc32_tables(c, (const uint8_t *)p, n);
}

int crc32_have_clmul(void)
{
    return (cpu_processor_features() & CPU_CLMUL) != 0;
}

#else

// No 256-bit loop here (see above).
int crc32_wide = 0;

uint32_t crc32_clmul(uint32_t c, const uint8_t *s, size_t n)
{
    return crc32_tables(c, s, n);
}

int crc32_have_wide(void)
{
    return 0;
}

int crc32_have_clmul(void)
{
    return 0;
}

#endif

uint32_t crc32_update(uint32_t c, const uint8_t *s, size_t n)
{
    if (cpu_features() & CPU_CLMUL)
        return crc32_clmul(c, s, n);
    return crc32_tables(c, s, n);
}

uint32_t qv_crc32(uint32_t crc, const void *data, size_t n)
{
    return ~crc32_update(~crc, (const uint8_t *)data, n);
}
