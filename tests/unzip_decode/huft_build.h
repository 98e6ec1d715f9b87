// The linked form of the decoding tables and its builder, huft_build, kept
// for the tests only (tests/unzip_decode/huft_build.cpp): the decoders
// build their tables with table_build (unzip/decoders.h), in the packed
// form, and neither huft_build nor huft_free is part of the engine.
#ifndef QV_TESTS_UNZIP_DECODE_HUFT_BUILD_H
#define QV_TESTS_UNZIP_DECODE_HUFT_BUILD_H

#include <stdint.h>

#include "unzip/decoders.h"

// One entry of a decoding table.
struct HuftEntry {
    uint8_t op;                 // 0..14 length or distance symbol with this
                                // many extra bits; 15 end of block; 16 literal;
                                // 17..32 sub-table of (op - 16) bits; 99 no code
    uint8_t bits;               // bits this entry consumes
    union {
        uint16_t n;             // literal, base length or base distance
        HuftEntry *t;           // the sub-table
    } v;
};

enum {
    HUFT_OP_END = 15,           // end of block
    HUFT_OP_LITERAL = 16,       // literal byte
    HUFT_OP_INVALID = 99        // no valid code has this bit pattern
};

// Builds the decoding tables for a code given by its code lengths b[0..n-1]:
// symbols below s are simple (literals below 256, 256 end of block), symbol
// s + i takes its value from d[i] and its op from e[i]. *m is the wanted
// first-level width on entry and the width used on return; *t receives the
// first table (null when every length is 0). Returns one of the HUFT_ codes.
int huft_build(const unsigned *b, unsigned n, unsigned s, const uint16_t *d, const uint16_t *e,
               HuftEntry **t, int *m);
// Releases every table of the code whose first table is t (null allowed).
// Returns 0.
int huft_free(HuftEntry *t);

#endif
