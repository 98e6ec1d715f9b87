// The decoders' own interface, shared by inflate (unzip/inflate.cpp) and
// explode (unzip/explode.cpp) and by their tests: the decoding tables and
// how they are built, the sliding window and the bit buffer, and the
// inline copies of matches. The rest of the engine calls the decoders
// through their entry points in unzip/unzip_internal.h and does not
// include this header, so that a change here recompiles only the decoders.
#ifndef QV_UNZIP_DECODERS_H
#define QV_UNZIP_DECODERS_H

#include <stdint.h>

#include "unzip/unzip_internal.h"

// Results of the table builders (table_build, and huft_build of the tests).
enum {
    HUFT_COMPLETE = 0,
    HUFT_INCOMPLETE = 1,        // some bit patterns have no code (tables built)
    HUFT_BADLENGTHS = 2,        // over-subscribed code lengths (no tables)
    HUFT_NOMEM = 3              // no memory (what was built is released)
};

// inflate hands the builders' failures on as its own results: an incomplete
// code is invalid data, over-subscribed lengths a bad tree.
static_assert((int)HUFT_INCOMPLETE == (int)DECODE_BAD, "incomplete code: invalid data");
static_assert((int)HUFT_BADLENGTHS == (int)DECODE_BADTREE, "over-subscribed: bad tree");
static_assert((int)HUFT_NOMEM == (int)DECODE_NOMEM, "no memory: no memory");

// --- Decoders (unzip/inflate.cpp, unzip/explode.cpp) ---

extern uint8_t area[AREA_SIZE];
extern unsigned wp;
extern uint64_t bb;
extern unsigned bk;
extern uint16_t bytebuf;
extern const uint16_t mask_bits[17];

// Packed decoding tables, the form the decoding loops use: one 32-bit word
// per entry carries everything one step needs, in one flat array per code
// (the first-level table of 2^width entries, then its sub-tables).
//   bits 0..7    bits this entry consumes: the code's own bits plus the
//                extra bits of its value (a link: the first-level width)
//   bits 8..11   the code's own bits (a link: the sub-table's width)
//   bits 12..14  TE_ kind flags below (none for a length or distance)
//   bits 16..30  the value: literal byte, base length or distance, or the
//                sub-table's offset in the array
//   bit 31       TE_LITERAL
// A length or distance is base + ((bits & (2^consumed - 1)) >> own bits).
enum : uint32_t {
    TE_INVALID = 0x1000,        // no valid code has this bit pattern
    TE_END = 0x2000,            // end of block
    TE_SUBTABLE = 0x4000,       // continue in the sub-table
    TE_SPECIAL = 0x7000,        // any of the three
    TE_LITERAL = 0x80000000u    // a literal byte
};

// Entries a packed table can need, for a complete code of n symbols, codes
// of at most maxlen bits and a first-level width: the first level, and at
// most n / (d + 1) sub-tables of 2^d entries, d = maxlen - width (a
// sub-table of depth d holds at least d + 1 codes, and deeper sub-tables
// hold more entries per code).
constexpr unsigned table_entries(unsigned n, unsigned maxlen, unsigned width)
{
    return (1u << width) + (n / (maxlen - width + 1) + 1) * (1u << (maxlen - width));
}

// Builds the packed table of the code given by the code lengths b[0..n-1]
// (symbols below s are simple: literals below 256, 256 end of block; symbol
// s + i takes its value from d[i] and its extra bits from e[i], e null: no
// extra bits), with the first-level width `width` as given, into
// table[0..size). Every bit pattern without a code gets TE_INVALID; an
// empty code is a table of TE_INVALID. Returns HUFT_COMPLETE,
// HUFT_INCOMPLETE (the table is built only when no code is longer than
// width and the first level fits) or HUFT_BADLENGTHS (over-subscribed, or
// a complete code that needs more entries than size).
int table_build(const unsigned *b, unsigned n, unsigned s, const uint16_t *d, const uint16_t *e,
                unsigned width, uint32_t *table, unsigned size);
// The steps of building a table from code lengths (unzip/inflate.cpp,
// where each is described), shared by table_build and the linked-table
// builder of the tests.
enum {
    BMAX = 16,                  // longest code: 15 in DEFLATE, 16 in implode
    N_MAX = 288                 // most symbols of a code (fixed literal/length)
};
int count_lengths(const unsigned *b, unsigned n, unsigned count[BMAX + 1], unsigned lower[BMAX + 1],
                  unsigned *minlen, unsigned *maxlen, int32_t *left, int *incomplete);
unsigned prefix_group(const unsigned *b, const uint16_t *sorted, const unsigned *code, unsigned i,
                      unsigned ncodes, unsigned width, unsigned *prefix, unsigned *sb);
unsigned bit_reverse(unsigned code, unsigned len);

// Copies the first n bytes of the window to the output buffer, writing it
// with FlushOutput each time it fills.
void flush(unsigned n);

// Copies len (at least 16) bytes from src to dst in pieces of 16 bytes, the
// last one ending exactly at len, where src and dst are at least 16 bytes
// apart: each piece is read before the copy overwrites any byte of it.
static inline void copy_pieces16(uint8_t *dst, const uint8_t *src, unsigned len)
{
    uint64_t x, z;

    for (unsigned i = 0; i + 16 < len; i += 16) {
        __builtin_memcpy(&x, src + i, 8);
        __builtin_memcpy(&z, src + i + 8, 8);
        __builtin_memcpy(dst + i, &x, 8);
        __builtin_memcpy(dst + i + 8, &z, 8);
    }
    __builtin_memcpy(&x, src + len - 16, 8);
    __builtin_memcpy(&z, src + len - 8, 8);
    __builtin_memcpy(dst + len - 16, &x, 8);
    __builtin_memcpy(dst + len - 8, &z, 8);
}

// The common case of window_copy, for the decoders' symbol-by-symbol steps
// (the fast loops use match_copy below): a match whose source and
// destination do not wrap (dist at most the write position, write position
// + len below WSIZE), copied at dst = area + write position. Nothing past
// the match is written: a later match may still reach those bytes across
// the whole window. A match of 3 bytes is copied without a loop; otherwise,
// where the distance allows, the copy goes in pieces of 16 or 8 bytes, the
// last one ending exactly at the match's end (it rewrites a few bytes of
// the piece before with the same values), or, for 4 to 8 bytes, as two
// pieces of 4; a distance of 1 repeats one byte the same way, and anything
// else goes byte by byte.
static inline void window_copy_flat(uint8_t *dst, unsigned dist, unsigned len)
{
    const uint8_t *src = dst - dist;
    uint64_t x;
    uint32_t y;

    if (len == 3 && dist >= 3) {
        // The shortest and most common match of DEFLATE, without a loop.
        uint16_t h;
        __builtin_memcpy(&h, src, 2);
        __builtin_memcpy(dst, &h, 2);
        dst[2] = src[2];
    } else if (dist >= 16 && len >= 16) {
        // Pieces of 16 bytes: each one's source is complete before it.
        copy_pieces16(dst, src, len);
    } else if (dist >= 8 && len >= 8) {
        for (unsigned i = 0; i + 8 < len; i += 8) {
            __builtin_memcpy(&x, src + i, 8);
            __builtin_memcpy(dst + i, &x, 8);
        }
        __builtin_memcpy(&x, src + len - 8, 8);
        __builtin_memcpy(dst + len - 8, &x, 8);
    } else if (dist >= 4 && len >= 4 && len <= 8) {
        __builtin_memcpy(&y, src, 4);
        __builtin_memcpy(dst, &y, 4);
        __builtin_memcpy(&y, src + len - 4, 4);
        __builtin_memcpy(dst + len - 4, &y, 4);
    } else if (dist == 1 && len >= 8) {
        x = dst[-1] * 0x0101010101010101ull;
        for (unsigned i = 0; i + 8 < len; i += 8)
            __builtin_memcpy(dst + i, &x, 8);
        __builtin_memcpy(dst + len - 8, &x, 8);
    } else {
        for (unsigned i = 0; i < len; i++)
            dst[i] = src[i];            // repeats the bytes just written
    }
}

// The copies of the decoders' fast loops. They may write past a match's
// end; the decoders write those bytes again before anything reads them.

// Copies 8 bytes from src to dst as one load and one store.
static inline __attribute__((always_inline)) void copy8(uint8_t *dst, const uint8_t *src)
{
    uint64_t x;
    __builtin_memcpy(&x, src, 8);
    __builtin_memcpy(dst, &x, 8);
}

// Copies 16 bytes from src to dst as one load and one store.
static inline __attribute__((always_inline)) void copy16(uint8_t *dst, const uint8_t *src)
{
    uint8_t x[16];
    __builtin_memcpy(x, src, 16);
    __builtin_memcpy(dst, x, 16);
}

// Copies n (at least 1) bytes from src to dst in pieces of 32 bytes, up to
// 31 bytes past the end, where src is at least 16 bytes before dst or
// anywhere after it: each piece's first 16 bytes are read before the piece
// is written, its second 16 after the first were written.
static inline __attribute__((always_inline)) void
copy_pieces32(uint8_t *dst, const uint8_t *src, unsigned n)
{
    uint8_t *const end = dst + n;

    copy16(dst, src);
    copy16(dst + 16, src + 16);
    while ((dst += 32) < end) {
        src += 32;
        copy16(dst, src);
        copy16(dst + 16, src + 16);
    }
}

// Copies a match of n (at least 1) bytes from dist (at least 1) bytes back
// to dst in whole words, which may write up to 31 bytes past its end. A
// distance below 16 repeats the match's own bytes: every 8-byte word is
// read after the words before it were written, and below 8 each word
// starts dist bytes after the one before, whose first dist bytes are
// complete, so the pattern repeats; a distance of 1 is one byte repeated.
static inline __attribute__((always_inline)) void
match_copy(uint8_t *dst, unsigned dist, unsigned n)
{
    const uint8_t *src = dst - dist;
    uint8_t *const end = dst + n;

    if (dist >= 16) {
        copy_pieces32(dst, src, n);
    } else if (dist >= 8) {
        copy8(dst, src);
        copy8(dst + 8, src + 8);
        while ((dst += 16) < end) {
            src += 16;
            copy8(dst, src);
            copy8(dst + 8, src + 8);
        }
    } else if (dist == 1) {
        uint64_t x = src[0] * 0x0101010101010101ull;
        do {
            __builtin_memcpy(dst, &x, 8);
            __builtin_memcpy(dst + 8, &x, 8);
        } while ((dst += 16) < end);
    } else {
        do {
            copy8(dst, src);
            dst += dist;
            src += dist;
        } while (dst < end);
    }
}

extern int explode_fast_stretch;

#endif
