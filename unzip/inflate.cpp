// Inflate: the decoder for members stored with method 8, a raw DEFLATE
// stream (no zlib or gzip wrapper), decoded block by block into a flat span
// of `area` that has the previous 32 KiB window below it (see "The flat
// window"), and handed to the output layer in window-sized pieces. Also
// the code-table builders shared with explode.
//
// Codes are decoded through tables: one look-up of the first-level width
// resolves every code up to that length, longer codes take one step into a
// sub-table. The decoders build their tables with table_build (the linked
// form of huft_build is kept for the tests only, in
// tests/unzip_decode/huft_build.cpp), in a packed form: one 32-bit word
// per entry that carries everything a step needs (a literal; a base length
// or distance with the count of its extra bits; or a sub-table link), all
// tables of a code in one fixed array. A dynamic block builds its tables
// once: a counting sort of the symbols by length, then the first level
// grown by doubling from the shortest code, each entry its symbol's
// template plus its length; the fixed codes are built once per process.
//
// Speed: the bit buffer is 64 bits wide. While at least 16 bytes of the
// member are in the input buffer, it is refilled with one unaligned load
// that makes at least 56 bits valid, with no test of how many bytes it
// takes (bytes are counted from the input, and csize counted down, as they
// enter the buffer); where fewer are left and the member goes on, they are
// carried to the front of the next block; only near the end of the member
// does it fall back to ReadByte. The inner loop (inflate_fast) runs while
// the input allows such refills and the write position is before the end
// of the span: it calls nothing, decodes up to three literals per refill
// where they come in a row, looks the next code up before a match is
// copied, and copies matches in whole 16- or 8-byte words that may run a
// little past the match (nothing after the write position is kept). Where
// the processor has them, it runs with its bit-field instructions (chosen
// at run time). Near the limits one symbol at a time is decoded with every
// check.
//
// Damaged input: once the member's compressed data are used up, the bit
// buffer is filled with zero bytes, which may serve only as look-ahead of a
// table look-up. As soon as a bit of that padding would be consumed, the
// stream is truncated and inflate fails with DECODE_BAD, so no input makes
// it run on. Every pattern without a code has an entry that says so, and
// the tables need no memory of their own.
#include "base/cpu.h"
#include "unzip/decoders.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Decoder state, shared with explode and the output layer.

// Work area of both decoders; between members its first WSIZE bytes are
// the sliding window (explode's circular window; inflate decodes after it).
// Never cleared: it holds what the previous member left in it.
uint8_t area[AREA_SIZE];
// Position in the circular window after the last member, 0 to WSIZE - 1:
// where its next byte would go (inflate leaves it so; explode keeps its
// own).
unsigned wp;
// Bit buffer of inflate: the next input bit is its lowest bit. Bits above
// the bk valid ones are either 0 or the bits of the next input bytes.
uint64_t bb;
// Number of valid bits in bb.
unsigned bk;
// The byte most recently delivered by ReadByte.
uint16_t bytebuf;
// mask_bits[n] = 2^n - 1.
const uint16_t mask_bits[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
    0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

// Zero bytes put into bb after the member's data ran out (look-ahead only).
static unsigned pad_bytes;

// ---------------------------------------------------------------------------
// Constant tables of DEFLATE.

enum {
    NLEN_MAX = 286,             // literal/length codes a dynamic block may have
    NDIST_MAX = 30,             // distance codes a dynamic block may have
    NCLEN = 19,                 // code-length code symbols
    FIXED_LBITS = 7,            // look-up widths of the fixed codes
    FIXED_DBITS = 5,
    CLEN_BITS = 7               // look-up width of the code-length code
};
static_assert(NLEN_MAX + NDIST_MAX <= 316, "length array of a dynamic block");

// Base lengths and extra bits of the length symbols 257..287; 286 and 287
// are invalid (extra 99).
static constexpr uint16_t cplens[31] = {
    3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
static constexpr uint16_t cplext[31] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
// Base distances and extra bits of the distance symbols 0..29.
static constexpr uint16_t cpdist[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static constexpr uint16_t cpdext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Transmission order of the code-length code lengths.
static const uint8_t border[NCLEN] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// ---------------------------------------------------------------------------
// Table builder.

// byte_reversed.r[x]: the byte x with its bits in reverse order.
struct ByteReversed {
    uint8_t r[256];
};

static constexpr ByteReversed make_byte_reversed()
{
    ByteReversed t{};
    for (unsigned x = 0; x < 256; x++)
        for (unsigned i = 0; i < 8; i++)
            if (x & (1u << i))
                t.r[x] = (uint8_t)(t.r[x] | (0x80u >> i));
    return t;
}

static constexpr ByteReversed byte_reversed = make_byte_reversed();

// Reverses the low len bits of code (len at most 16).
unsigned bit_reverse(unsigned code, unsigned len)
{
    unsigned r = (unsigned)byte_reversed.r[code & 0xff] << 8 | byte_reversed.r[(code >> 8) & 0xff];
    return r >> (16 - len);
}

// Counts the code lengths b[0..n-1] into count[] (those of the first n / 2
// symbols also into lower[]) and checks them: none longer than BMAX, none
// over-subscribed. Sets *maxlen (0 for an empty code), *left (bit patterns
// of the longest length left without a code) and *incomplete (patterns
// left, unless the code is a single 1-bit code). Returns HUFT_COMPLETE or
// HUFT_BADLENGTHS.
//
// The two halves are counted side by side: a run of equal lengths then
// makes two chains of increments of one counter, each half as long.
int count_lengths(const unsigned *b, unsigned n, unsigned count[BMAX + 1], unsigned lower[BMAX + 1],
                  unsigned *minlen, unsigned *maxlen, int32_t *left, int *incomplete)
{
    unsigned upper[BMAX + 1];
    const unsigned h = n / 2;

    if (n > N_MAX)
        return HUFT_BADLENGTHS;
    memset(lower, 0, (BMAX + 1) * sizeof(lower[0]));
    memset(upper, 0, sizeof(upper));
    for (unsigned i = 0; i < h; i++) {
        unsigned x = b[i], y = b[h + i];
        if (x > BMAX || y > BMAX)
            return HUFT_BADLENGTHS;
        lower[x]++;
        upper[y]++;
    }
    if (n & 1) {
        if (b[n - 1] > BMAX)
            return HUFT_BADLENGTHS;
        upper[b[n - 1]]++;
    }
    for (unsigned len = 0; len <= BMAX; len++)
        count[len] = lower[len] + upper[len];
    *minlen = 0;
    *maxlen = 0;
    for (unsigned len = 1; len <= BMAX; len++) {
        if (count[len]) {
            if (!*minlen)
                *minlen = len;
            *maxlen = len;
        }
    }
    // Over-subscription: the codes of each length must fit the patterns
    // left by the shorter ones.
    int32_t l = 1;
    for (unsigned len = 1; len <= BMAX; len++) {
        l <<= 1;
        l -= (int32_t)count[len];
        if (l < 0)
            return HUFT_BADLENGTHS;
    }
    *left = l;
    // A single code of one bit counts as complete.
    *incomplete = l > 0 && *maxlen > 1;
    return HUFT_COMPLETE;
}

// The codes from sorted position i on that share the first `width` bits of
// code i (consecutive in canonical order): sets *prefix to those bits and
// *sb to the sub-table width they need (longest of them minus width).
// Returns the position after the last of them.
unsigned prefix_group(const unsigned *b, const uint16_t *sorted, const unsigned *code, unsigned i,
                      unsigned ncodes, unsigned width, unsigned *prefix, unsigned *sb)
{
    unsigned p = code[i] >> (b[sorted[i]] - width);
    unsigned j = i + 1;
    while (j < ncodes && (code[j] >> (b[sorted[j]] - width)) == p)
        j++;
    *prefix = p;
    *sb = b[sorted[j - 1]] - width;
    return j;
}

// The packed entry of symbol sym without its length: the entry for a code
// of len bits is the template plus len * ENTRY_LEN (len as the code's own
// bits and as bits consumed; see table_build).
enum { ENTRY_LEN = 0x101 };
static constexpr uint32_t
entry_template(unsigned sym, unsigned s, const uint16_t *d, const uint16_t *e)
{
    if (sym < s)
        return sym < 256 ? (TE_LITERAL | (uint32_t)sym << 16) : (uint32_t)TE_END;
    unsigned extra = e ? e[sym - s] : 0;
    if (extra > 14)
        return TE_INVALID;      // a symbol DEFLATE does not use
    return (uint32_t)d[sym - s] << 16 | extra;
}

// Builds the packed table of the code with lengths b[0..n-1] and the entry
// templates tmpl[0..n-1]; otherwise as table_build.
static int table_fill(const unsigned *b, unsigned n, const uint32_t *tmpl, unsigned width,
                      uint32_t *table, unsigned size)
{
    unsigned count[BMAX + 1], lower[BMAX + 1];
    unsigned offs[BMAX + 1], offs2[BMAX + 1];
    uint16_t sorted[N_MAX];
    unsigned code[N_MAX];
    unsigned minlen, maxlen;
    int32_t left;
    int incomplete;
    const unsigned main_size = 1u << width;

    int r = count_lengths(b, n, count, lower, &minlen, &maxlen, &left, &incomplete);
    if (r != HUFT_COMPLETE)
        return r;
    if (incomplete && (maxlen > width || main_size > size))
        return HUFT_INCOMPLETE;         // no decoder uses it: not built
    if (main_size > size)
        return HUFT_BADLENGTHS;
    if (count[0] == n) {
        for (unsigned x = 0; x < main_size; x++)
            table[x] = TE_INVALID;      // an empty code
        return HUFT_COMPLETE;
    }

    // The symbols with a code by length, then by value. The two halves of
    // the symbols go side by side (offs2: where the second half's symbols
    // of each length start), as they were counted.
    const unsigned h = n / 2;
    unsigned ncodes = 0;
    for (unsigned len = 1; len <= BMAX; len++) {
        offs[len] = ncodes;
        offs2[len] = ncodes + lower[len];
        ncodes += count[len];
    }
    for (unsigned i = 0; i < h; i++) {
        unsigned x = b[i], y = b[h + i];
        if (x)
            sorted[offs[x]++] = (uint16_t)i;
        if (y)
            sorted[offs2[y]++] = (uint16_t)(h + i);
    }
    if ((n & 1) && b[n - 1])
        sorted[offs2[b[n - 1]]++] = (uint16_t)(n - 1);

    // Codes that fit the first level fill every entry their bits select.
    // The level grows from the width of the shortest code: the codes of
    // each length take their entries in a table of 2^length, which is then
    // doubled by a copy of itself, so that each shorter code repeats at its
    // stride. Patterns without a code (an incomplete or single 1-bit code)
    // start as "no code" and are repeated the same way; in a complete code
    // every entry is taken by a code or, below, by a link. c is the
    // canonical code of sorted[i].
    unsigned first = minlen < width ? minlen : width;
    if (left > 0)
        for (unsigned x = 0; x < (1u << first); x++)
            table[x] = TE_INVALID;
    unsigned i = 0, c = 0;
    for (unsigned len = first;; len++) {
        for (unsigned end = i + count[len]; i < end; i++, c++)
            table[bit_reverse(c, len)] = tmpl[sorted[i]] + len * ENTRY_LEN;
        if (len == width)
            break;
        memcpy(table + (1u << len), table, ((size_t)1 << len) * sizeof(table[0]));
        c <<= 1;
    }
    if (i == ncodes)
        return incomplete ? HUFT_INCOMPLETE : HUFT_COMPLETE;

    // Longer codes: their canonical codes, then one sub-table per
    // first-level prefix, as wide as the longest code under it, placed
    // after the first level.
    for (unsigned len = width + 1, k = i; len <= maxlen; len++) {
        c <<= 1;
        for (unsigned j = 0; j < count[len]; j++)
            code[k++] = c++;
    }
    unsigned next = main_size;
    while (i < ncodes) {
        unsigned prefix, sb;
        unsigned j = prefix_group(b, sorted, code, i, ncodes, width, &prefix, &sb);
        if (next + (1u << sb) > size)
            return HUFT_BADLENGTHS;     // not for a complete code (table_entries)
        uint32_t *sub = table + next;   // complete: every entry is written
        table[bit_reverse(prefix, width)] = TE_SUBTABLE | (uint32_t)next << 16 | sb << 8 | width;
        for (; i < j; i++) {
            unsigned len = b[sorted[i]] - width;
            uint32_t ent = tmpl[sorted[i]] + len * ENTRY_LEN;
            unsigned low = code[i] & ((1u << len) - 1);
            for (unsigned x = bit_reverse(low, len); x < (1u << sb); x += 1u << len)
                sub[x] = ent;
        }
        next += 1u << sb;
    }
    return incomplete ? HUFT_INCOMPLETE : HUFT_COMPLETE;
}

int table_build(const unsigned *b, unsigned n, unsigned s, const uint16_t *d, const uint16_t *e,
                unsigned width, uint32_t *table, unsigned size)
{
    uint32_t tmpl[N_MAX];

    if (n > N_MAX)
        return HUFT_BADLENGTHS;
    for (unsigned sym = 0; sym < n; sym++)
        tmpl[sym] = entry_template(sym, s, d, e);
    return table_fill(b, n, tmpl, width, table, size);
}

// Entry templates of DEFLATE's three codes, for table_fill.
struct DeflateTemplates {
    uint32_t litlen[N_MAX];
    uint32_t dist[NDIST_MAX];
    uint32_t clen[NCLEN];
};

static constexpr DeflateTemplates make_deflate_templates()
{
    DeflateTemplates t{};
    for (unsigned sym = 0; sym < N_MAX; sym++)
        t.litlen[sym] = entry_template(sym, 257, cplens, cplext);
    for (unsigned sym = 0; sym < NDIST_MAX; sym++)
        t.dist[sym] = entry_template(sym, 0, cpdist, cpdext);
    for (unsigned sym = 0; sym < NCLEN; sym++)
        t.clen[sym] = entry_template(sym, NCLEN, NULL, NULL);
    return t;
}

static constexpr DeflateTemplates deflate_templates = make_deflate_templates();

// ---------------------------------------------------------------------------
// Output.

// Hands n bytes at p to the output layer: whole buffers straight from p
// where it can take them so, the rest copied into the output buffer, which
// is written with FlushOutput each time it fills (a failure is seen in
// disk_full).
static void flush_bytes(const uint8_t *p, unsigned n)
{
    uint32_t direct = output_direct(p, n);
    p += direct;
    n -= direct;
    while (n > 0) {
        unsigned room = (unsigned)(OUTBUFSIZ - outcnt);
        unsigned k = n < room ? n : room;
        memcpy(outptr, p, k);
        outptr += k;
        outcnt += (int32_t)k;
        p += k;
        n -= k;
        if (outcnt >= OUTBUFSIZ)
            FlushOutput();
    }
}

void flush(unsigned n)
{
    flush_bytes(area, n);
}

// ---------------------------------------------------------------------------
// Bit input.

// Fills the bit buffer byte by byte through ReadByte until it holds more
// than 56 bits, with zero bytes once the member's data are used up.
// Returns 0, or DECODE_BAD when bits of that padding have been consumed.
static int refill_slow(uint64_t *b, unsigned *k)
{
    if (pad_bytes * 8 > *k)
        return DECODE_BAD;
    while (*k <= 56) {
        uint64_t c = 0;
        if (ReadByte(&bytebuf))
            c = bytebuf;
        else
            pad_bytes++;
        *b |= c << *k;
        *k += 8;
    }
    return 0;
}

// Local copies of the bit buffer and the input position for the decoding
// loops. in_end: the last position from which eight bytes of the member can
// be loaded at once (null when there is no such position).
#define BITS_LOAD()                                                                                \
    uint64_t b = bb;                                                                               \
    unsigned k = bk;                                                                               \
    const uint8_t *in = inptr;                                                                     \
    const uint8_t *in_end = fast_end()

#define BITS_SAVE()                                                                                \
    do {                                                                                           \
        int32_t used_ = (int32_t)(in - inptr);                                                     \
        inptr += used_;                                                                            \
        incnt -= used_;                                                                            \
        csize -= used_;                                                                            \
        bb = b;                                                                                    \
        bk = k;                                                                                    \
    } while (0)

// Makes at least n (at most 48) bits valid; when the stream is found
// truncated, runs on_truncated (which leaves the loop or the function).
#define NEEDBITS_OR(n, on_truncated)                                                               \
    do {                                                                                           \
        if (k < (unsigned)(n)) {                                                                   \
            if (in_end && in <= in_end) {                                                          \
                uint64_t w_;                                                                       \
                memcpy(&w_, in, 8);                                                                \
                b |= w_ << k;                                                                      \
                in += (63 - k) >> 3;                                                               \
                k |= 56;                                                                           \
            } else {                                                                               \
                BITS_SAVE();                                                                       \
                int r_ = refill_slow(&bb, &bk);                                                    \
                b = bb;                                                                            \
                k = bk;                                                                            \
                in = inptr;                                                                        \
                in_end = fast_end();                                                               \
                if (r_) {                                                                          \
                    on_truncated;                                                                  \
                }                                                                                  \
            }                                                                                      \
        }                                                                                          \
    } while (0)

// The same, leaving the function with DECODE_BAD (for code that holds no
// tables).
#define NEEDBITS(n) NEEDBITS_OR(n, return DECODE_BAD)

#define DUMPBITS(n)                                                                                \
    do {                                                                                           \
        b >>= (n);                                                                                 \
        k -= (n);                                                                                  \
    } while (0)

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the bit buffer loads little-endian words");

// The last input position from which eight bytes of the current member can
// be loaded, or null.
static inline const uint8_t *fast_end(void)
{
    int32_t avail = member_bytes_buffered();
    if (avail < 8 || !inptr)
        return NULL;
    return inptr + (avail - 8);
}

// ---------------------------------------------------------------------------
// The flat window.
//
// Inflate decodes into area as into one flat span. Below position WSIZE
// lies the window as the previous member left it, in the order of the
// circular 32 KiB window (the byte for window slot i at area[i]); the
// member's bytes follow from WSIZE on. A distance reaching before the
// member's first byte therefore reads what the window held before, as in
// the circular window. Past the write position nothing is kept, so a
// match may be copied in whole machine words that run a little past its
// end. When the write position reaches INFLATE_END, the last WSIZE bytes
// move down to the start of area and decoding goes on after them. At the
// end of the member (also when it fails) the circular window's state is
// put back below WSIZE: the member's byte t in slot t mod WSIZE, the slots
// it never reached as they were.
//
// The output layer gets the member in the same portions as from the
// circular window: each whole WSIZE bytes as soon as the decoding loops
// see them complete (always before a block ends and before a result is
// returned), the rest at the end. So the output offsets, the point where
// the declared size stops the decoder and what reaches the output before
// a failure are those of the circular window.
enum {
    // Room after INFLATE_END: a step of the fast loop starts before it and
    // writes at most STEP_MAX bytes, the last copy running at most 31
    // bytes past the match.
    INFLATE_SLACK = 512,
    INFLATE_END = AREA_SIZE - INFLATE_SLACK,
    // A step of the fast loop writes at most this many bytes: two literals
    // and a longest match.
    STEP_MAX = 2 + 258
};
static_assert(INFLATE_END >= 3 * WSIZE, "the end-of-member rotation needs 3 windows");

// Write position of the member in area (WSIZE and on) between blocks.
static unsigned flat_w;
// Position in area of the first byte not yet handed to the output layer.
static unsigned flat_flushed;
// Bytes of the member moved out below area by the slides so far: byte t of
// the member lies at area[WSIZE + t - flat_slid].
static uint64_t flat_slid;
// Member byte count at which the flush that reaches it finds the declared
// size exceeded (the end of the window holding byte outlimit), or
// UINT64_MAX; the fast loop stops before it.
static uint64_t flat_stop;

// Hands on every whole WSIZE bytes before w not yet handed on.
static inline void flush_whole_windows(unsigned w)
{
    while (w - flat_flushed >= WSIZE) {
        flush_bytes(area + flat_flushed, WSIZE);
        flat_flushed += WSIZE;
    }
}

// At w >= INFLATE_END: hands on the whole windows, then moves the last
// WSIZE bytes to the start of area. Returns the new write position.
static unsigned flat_slide(unsigned w)
{
    flush_whole_windows(w);
    unsigned shift = w - WSIZE;
    memmove(area, area + shift, WSIZE);
    flat_slid += shift;
    flat_flushed -= shift;      // the bytes not handed on are among those moved
    return WSIZE;
}

// Where the fast loop must stop when it starts at w: before INFLATE_END,
// and a whole step before the member byte flat_stop.
static inline unsigned fast_w_end(unsigned w)
{
    unsigned end = INFLATE_END;
    uint64_t here = flat_slid + (w - WSIZE);
    if (flat_stop != UINT64_MAX) {
        if (flat_stop < here + STEP_MAX)
            return 0;
        uint64_t room = flat_stop - here - STEP_MAX;
        if (room < (uint64_t)(end - w))
            end = w + (unsigned)room;
    }
    return end;
}

// Puts the circular window's state after the member back below WSIZE; w
// is the member's final write position.
static void flat_restore(unsigned w)
{
    uint64_t total = flat_slid + (w - WSIZE);
    wp = (unsigned)(total & (WSIZE - 1));
    if (total < WSIZE) {
        // Never slid: the member's bytes go to the slots 0.., the rest stay.
        memcpy(area, area + WSIZE, (size_t)total);
        return;
    }
    unsigned r = wp;
    const uint8_t *last = area + w - WSIZE;     // the member's last WSIZE bytes
    if (w < 2 * WSIZE) {
        memmove(area + w, last, WSIZE);         // out of the way of slot 0..
        last = area + w;
    }
    memcpy(area, last + WSIZE - r, r);
    memcpy(area + r, last, WSIZE - r);
}

// ---------------------------------------------------------------------------
// Blocks.

// Packed tables of the block being decoded: literal/length, distance and
// code-length codes of a dynamic block, and the fixed codes, built once on
// first use. Sized for the longest codes of DEFLATE (15 bits).
enum {
    LITLEN_WIDTH = 11,          // first-level widths of the packed tables
    DIST_WIDTH = 8,
    LITLEN_ENTRIES = table_entries(N_MAX, 15, LITLEN_WIDTH),
    DIST_ENTRIES = table_entries(NDIST_MAX, 15, DIST_WIDTH),
    CLEN_ENTRIES = 1 << CLEN_BITS,     // code-length codes have at most 7 bits
};
// Values (bases up to 24577, sub-table offsets) fit an entry's 15 bits.
static_assert(LITLEN_ENTRIES < (1u << 15) && 24577 < (1u << 15), "entry values");
static uint32_t litlen_table[LITLEN_ENTRIES];
static uint32_t dist_table[DIST_ENTRIES];
static uint32_t clen_table[CLEN_ENTRIES];
static uint32_t fixed_litlen_table[1 << LITLEN_WIDTH];
static uint32_t fixed_dist_table[1 << DIST_WIDTH];
// 1 once the fixed tables are built (they never change).
static int fixed_built;

// 2^n - 1 for n = 0..63.
static inline uint64_t low_mask(unsigned n)
{
    return ((uint64_t)1 << n) - 1;
}

// The length or distance of entry ent for the bits at the bottom of b.
static inline unsigned entry_value(uint32_t ent, uint64_t b)
{
    return (ent >> 16) + (unsigned)((b & low_mask(ent & 0xff)) >> ((ent >> 8) & 0xf));
}

// Drops the bits of entry ent from the bit buffer.
#define DROP(ent) DUMPBITS((ent) & 0xff)

// Looks the code at the bottom of b up in the packed table tab (first-level
// mask m) into ent, taking the step into a sub-table where there is one
// (that link's bits dropped, the code's own bits not yet).
#define TABLE_LOOKUP(tab, m, ent)                                                                  \
    do {                                                                                           \
        (ent) = (tab)[b & (m)];                                                                    \
        if ((ent) & TE_SUBTABLE) {                                                                 \
            DROP(ent);                                                                             \
            (ent) = (tab)[((ent) >> 16) + (b & low_mask(((ent) >> 8) & 0xf))];                     \
        }                                                                                          \
    } while (0)

// The low n bits of b: plain, or with the processor's bit-field
// instruction.
template <int bmi2> static inline uint64_t low_bits(uint64_t b, unsigned n);
template <> inline __attribute__((always_inline)) uint64_t low_bits<0>(uint64_t b, unsigned n)
{
    return b & low_mask(n);
}
#if defined(__x86_64__)
// Used only in code that runs where the processor has the instruction (the
// instruction is written out, so the rest of the file needs no target).
template <> inline __attribute__((always_inline)) uint64_t low_bits<1>(uint64_t b, unsigned n)
{
    uint64_t r;
    __asm__("bzhi %2, %1, %0" : "=r"(r) : "r"(b), "r"((uint64_t)n));
    return r;
}
#endif

// The inner loop for the common case, calling no function: while at least
// 16 bytes of the member are in the input buffer (in at most in_end) and
// the write position is before w_end. A refill is one unaligned 8-byte
// load that makes at least 56 bits valid (the load may reach bytes that
// are not yet counted as read; they stay in the buffer). A step starts
// with at least 28 valid bits and its first literal/length entry looked
// up, and refills at most twice, so it reads no more than 15 bytes. Look-
// ups use bits that are there before the refill they go with, so they do
// not wait for it: a refill follows the look-up after a first literal,
// after which two more literals and the next look-up fit (at
// most 11 bits each at the first level, leaving 23 of 56); for a match it
// follows the distance look-up, as a length and that look-up fit in the
// 28 bits (at most 15 + 5 + 8), and the distance (at most 15 + 13 bits)
// leaves 28 for the next step. The entry after a match is looked up before
// the match is copied. Matches are copied in whole words (match_copy),
// which may write up to 31 bytes past the match's end.
// *pb, *pk, *pin, *pw: bit buffer, valid bits, input and write positions,
// updated. Returns 1 at the end of the block, -1 for a bit pattern without
// a code, 0 when a limit is near (the caller goes on symbol by symbol).
template <int bmi2>
static inline __attribute__((always_inline)) int
inflate_fast_body(const uint32_t *tl, const uint32_t *td, uint64_t *pb, unsigned *pk,
                  const uint8_t **pin, const uint8_t *in_end, unsigned *pw, unsigned w_end)
{
    const uint64_t ml = low_mask(LITLEN_WIDTH);
    const uint64_t md = low_mask(DIST_WIDTH);
    uint64_t b = *pb;
    // Valid bits, in the low 6 bits only: an entry's whole word is
    // subtracted (its low byte is the bits it consumes), which leaves
    // the rest of k meaningless but saves a step on every symbol.
    uint32_t k = *pk;
    const uint8_t *in = *pin;
    uint8_t *out = area + *pw;
    uint8_t *const out_end = area + w_end;
    uint32_t ent;
    int r = 0;

#define FAST_REFILL()                                                                              \
    do {                                                                                           \
        uint64_t x_;                                                                               \
        memcpy(&x_, in, 8);                                                                        \
        b |= x_ << (k & 63);                                                                       \
        in += (~k & 63) >> 3;                                                                      \
        k |= 56;                                                                                   \
    } while (0)

// Drops the bits of entry ent (shifts take the low 6 bits of the count).
#define FAST_DROP(ent)                                                                             \
    do {                                                                                           \
        b >>= (ent) & 63;                                                                          \
        k -= (ent);                                                                                \
    } while (0)
// The length or distance of entry ent (entry_value).
#define FAST_VALUE(ent)                                                                            \
    (((ent) >> 16) + (unsigned)(low_bits<bmi2>(b, (ent) & 63) >> (((ent) >> 8) & 63)))
// The entry in the sub-table that link ent points to (link bits dropped).
#define FAST_SUB(tab, ent) (tab)[((ent) >> 16) + low_bits<bmi2>(b, ((ent) >> 8) & 63)]

    FAST_REFILL();
    ent = tl[b & ml];
    while (out < out_end && in <= in_end) {
        if (ent & TE_LITERAL) {
            FAST_DROP(ent);
            *out++ = (uint8_t)(ent >> 16);
            ent = tl[b & ml];
            FAST_REFILL();
            if (ent & TE_LITERAL) {
                FAST_DROP(ent);
                *out++ = (uint8_t)(ent >> 16);
                ent = tl[b & ml];
                if (ent & TE_LITERAL) {
                    FAST_DROP(ent);
                    *out++ = (uint8_t)(ent >> 16);
                    ent = tl[b & ml];
                    continue;
                }
            }
        }
        if (ent & TE_SPECIAL) {
            if (ent & TE_SUBTABLE) {
                FAST_DROP(ent);
                ent = FAST_SUB(tl, ent);
                if (ent & TE_LITERAL) {
                    FAST_DROP(ent);
                    *out++ = (uint8_t)(ent >> 16);
                    FAST_REFILL();
                    ent = tl[b & ml];
                    continue;
                }
            }
            if (ent & TE_END) {
                FAST_DROP(ent);
                r = 1;
                break;
            }
            if (ent & TE_INVALID) {
                r = -1;
                break;
            }
        }
        unsigned len = FAST_VALUE(ent);
        FAST_DROP(ent);
        ent = td[b & md];
        FAST_REFILL();
        if (ent & TE_SPECIAL) {
            if (ent & TE_SUBTABLE) {
                FAST_DROP(ent);
                ent = FAST_SUB(td, ent);
            }
            if (ent & TE_SPECIAL) {
                r = -1;                 // no code, or an empty distance code
                break;
            }
        }
        unsigned dist = FAST_VALUE(ent);
        FAST_DROP(ent);
        ent = tl[b & ml];
        match_copy(out, dist, len);
        out += len;
    }
#undef FAST_REFILL
#undef FAST_DROP
#undef FAST_VALUE
#undef FAST_SUB
    *pb = b;
    *pk = k & 63;
    *pin = in;
    *pw = (unsigned)(out - area);
    return r;
}

// inflate_fast_body compiled for the processor's bit instructions (shifts
// by a register and masks without extra moves), where it has them.
#if defined(__x86_64__)
__attribute__((noinline, target("bmi2"))) static int
inflate_fast_bmi2(const uint32_t *tl, const uint32_t *td, uint64_t *pb, unsigned *pk,
                  const uint8_t **pin, const uint8_t *in_end, unsigned *pw, unsigned w_end)
{
    return inflate_fast_body<1>(tl, td, pb, pk, pin, in_end, pw, w_end);
}
#endif

// The same for every processor.
__attribute__((noinline)) static int
inflate_fast_plain(const uint32_t *tl, const uint32_t *td, uint64_t *pb, unsigned *pk,
                   const uint8_t **pin, const uint8_t *in_end, unsigned *pw, unsigned w_end)
{
    return inflate_fast_body<0>(tl, td, pb, pk, pin, in_end, pw, w_end);
}

typedef int (*InflateFastFn)(const uint32_t *, const uint32_t *, uint64_t *, unsigned *,
                             const uint8_t **, const uint8_t *, unsigned *, unsigned);

// The inner loop the processor paths choose (unzip/cpu.h).
static InflateFastFn inflate_fast_choice(void)
{
#if defined(__x86_64__)
    if (cpu_features() & CPU_BMI2)
        return inflate_fast_bmi2;
#endif
    return inflate_fast_plain;
}

// Decodes literals and matches with the packed literal/length table tl and
// distance table td up to the end of the block: inflate_fast while it can,
// one symbol at a time with every check near the end of the input buffer,
// of the member or of the flat span, and near the point where the output
// layer stops the member. Returns 0 at the end of the block (or when the
// output layer stopped it), DECODE_BAD for a bit pattern without a code, a
// symbol from an empty code, or truncated input.
static int my_inflate_codes(const uint32_t *tl, const uint32_t *td)
{
    const uint64_t ml = low_mask(LITLEN_WIDTH);
    const uint64_t md = low_mask(DIST_WIDTH);
    unsigned w = flat_w;
    uint32_t ent;
    int r = 0;
    const InflateFastFn inflate_fast = inflate_fast_choice();
    BITS_LOAD();

    for (;;) {
        if (w - flat_flushed >= WSIZE)
            flush_whole_windows(w);
        if (output_overrun)
            break;                      // past the member's declared size: stop
        if (w >= INFLATE_END)
            w = flat_slide(w);
        if (!in_end || in_end - in < 8) {
            // Fewer than 16 bytes left in the input buffer: where the member
            // goes on past them, they are carried to the front of the next
            // block, and the fast loop goes on.
            BITS_SAVE();
            // Where that fails, the steps below meet the end of the buffer
            // one byte at a time, as ReadByte does.
            if (incnt < INBUF_KEEP && csize > incnt)
                fill_input_keeping(incnt);
            in = inptr;
            in_end = fast_end();
        }
        if (in_end && in_end - in >= 8) {
            unsigned w_end = fast_w_end(w);
            if (w < w_end) {
                int f = inflate_fast(tl, td, &b, &k, &in, in_end - 8, &w, w_end);
                if (f > 0)
                    break;
                if (f < 0) {
                    r = DECODE_BAD;
                    break;
                }
                continue;
            }
        }
        NEEDBITS_OR(48, r = DECODE_BAD);
        if (r)
            break;
        TABLE_LOOKUP(tl, ml, ent);
        if (ent & TE_LITERAL) {
            DROP(ent);
            area[w++] = (uint8_t)(ent >> 16);
            continue;
        }
        if (ent & TE_END) {
            DROP(ent);
            break;
        }
        if (ent & TE_INVALID) {
            r = DECODE_BAD;
            break;
        }
        unsigned len = entry_value(ent, b);
        DROP(ent);
        TABLE_LOOKUP(td, md, ent);
        if (ent & TE_SPECIAL) {
            r = DECODE_BAD;
            break;
        }
        unsigned dist = entry_value(ent, b);
        DROP(ent);
        window_copy_flat(area + w, dist, len);
        w += len;
    }
    BITS_SAVE();
    flush_whole_windows(w);
    flat_w = w;
    return r;
}

// Copies the n bytes of a stored block that are not in the bit buffer
// straight from the input to the write position w. Returns 0, or
// DECODE_BAD when the data end early; flat_w is left at the end.
static int copy_stored_bytes(unsigned w, unsigned n)
{
    int r = 0;

    while (n > 0) {
        if (w >= INFLATE_END)
            w = flat_slide(w);
        int32_t avail = member_bytes_buffered();
        if (avail > 0) {
            unsigned piece = (unsigned)avail;
            if (piece > n)
                piece = n;
            if (piece > INFLATE_END - w)
                piece = INFLATE_END - w;
            memcpy(area + w, inptr, piece);
            inptr += piece;
            incnt -= (int32_t)piece;
            csize -= piece;
            w += piece;
            n -= piece;
        } else {
            if (!ReadByte(&bytebuf)) {
                r = DECODE_BAD;         // the stored data end early
                break;
            }
            area[w++] = (uint8_t)bytebuf;
            n--;
        }
    }
    flush_whole_windows(w);
    flat_w = w;
    return r;
}

// A stored block: LEN bytes copied through. Returns 0, or DECODE_BAD when
// NLEN is not the complement of LEN or the data end early.
static int inflate_stored(void)
{
    unsigned w = flat_w;
    unsigned n;
    BITS_LOAD();

    DUMPBITS(k & 7);                    // to the next byte boundary
    NEEDBITS(32);
    n = (unsigned)(b & 0xffff);
    DUMPBITS(16);
    if (n != (unsigned)((~b) & 0xffff)) {
        BITS_SAVE();
        return DECODE_BAD;
    }
    DUMPBITS(16);
    if (pad_bytes * 8 > k) {
        BITS_SAVE();
        return DECODE_BAD;              // the header itself was cut off
    }
    // Whole bytes still in the bit buffer come first.
    while (n > 0 && k >= 8 + pad_bytes * 8) {
        if (w >= INFLATE_END)
            w = flat_slide(w);
        area[w++] = (uint8_t)b;
        DUMPBITS(8);
        n--;
    }
    BITS_SAVE();
    if (n > 0) {
        // The bit buffer holds no real byte now (only padding, if any):
        // the rest comes straight from the input.
        bb = 0;
        bk = 0;
        pad_bytes = 0;
    }
    return copy_stored_bytes(w, n);
}

// Builds the fixed codes' tables once. Returns 0, or the DECODE_ code of a
// failure (which the fixed lengths never give).
static int build_fixed_tables(void)
{
    unsigned l[N_MAX];
    int r;

    if (fixed_built)
        return 0;
    for (unsigned i = 0; i < 144; i++)
        l[i] = 8;
    for (unsigned i = 144; i < 256; i++)
        l[i] = 9;
    for (unsigned i = 256; i < 280; i++)
        l[i] = 7;
    for (unsigned i = 280; i < N_MAX; i++)
        l[i] = 8;
    r = table_fill(l, N_MAX, deflate_templates.litlen, LITLEN_WIDTH, fixed_litlen_table,
                   sizeof(fixed_litlen_table) / sizeof(fixed_litlen_table[0]));
    if (r != HUFT_COMPLETE)
        return r;
    for (unsigned i = 0; i < NDIST_MAX; i++)
        l[i] = 5;
    // 30 codes of 5 bits leave two patterns free: incomplete by nature.
    r = table_fill(l, NDIST_MAX, deflate_templates.dist, DIST_WIDTH, fixed_dist_table,
                   sizeof(fixed_dist_table) / sizeof(fixed_dist_table[0]));
    if (r > HUFT_INCOMPLETE)
        return r;
    fixed_built = 1;
    return 0;
}

// A block with the fixed codes. Returns 0 or a DECODE_ code.
static int inflate_fixed(void)
{
    int r = build_fixed_tables();
    if (r)
        return r;
    return my_inflate_codes(fixed_litlen_table, fixed_dist_table);
}

// The dynamic block's header: the counts of literal/length codes (*nl) and
// distance codes (*nd), then the code-length code's lengths into ll in the
// order border gives (the ones not sent are 0). Returns 0, or DECODE_BAD
// for counts past the format's maxima or truncated input.
static int read_dynamic_header(unsigned *ll, unsigned *nl, unsigned *nd)
{
    unsigned nb;
    BITS_LOAD();
    NEEDBITS(14);
    *nl = 257 + (unsigned)(b & 0x1f);
    DUMPBITS(5);
    *nd = 1 + (unsigned)(b & 0x1f);
    DUMPBITS(5);
    nb = 4 + (unsigned)(b & 0xf);
    DUMPBITS(4);
    if (*nl > NLEN_MAX || *nd > NDIST_MAX) {
        BITS_SAVE();
        return DECODE_BAD;
    }
    for (unsigned j = 0; j < nb; j++) {
        NEEDBITS(3);
        ll[border[j]] = (unsigned)(b & 7);
        DUMPBITS(3);
    }
    BITS_SAVE();
    for (unsigned j = nb; j < NCLEN; j++)
        ll[border[j]] = 0;
    return 0;
}

// Builds clen_table from the code-length code's lengths in ll, which must
// make a complete code and not an empty one. Returns 0, a huft_build result
// other than complete, or DECODE_BAD when all 19 lengths are zero.
static int build_clen_table(const unsigned *ll)
{
    unsigned used = 0;
    for (unsigned j = 0; j < NCLEN; j++)
        used |= ll[j];
    int r = table_fill(ll, NCLEN, deflate_templates.clen, CLEN_BITS, clen_table, CLEN_ENTRIES);
    if (r != HUFT_COMPLETE)
        return r;
    if (!used)
        return DECODE_BAD;              // all 19 lengths zero
    return 0;
}

// Reads the n literal/length and distance code lengths into ll through
// clen_table, with the repeat codes 16 (the previous length 3-6 times), 17
// (zero 3-10 times) and 18 (zero 11-138 times). Returns 0, or DECODE_BAD
// for a pattern without a code, a repeat past the last length or truncated
// input.
static int read_code_lengths(unsigned *ll, unsigned n)
{
    const uint64_t m = low_mask(CLEN_BITS);
    unsigned i = 0, prev = 0;
    BITS_LOAD();
    while (i < n) {
        NEEDBITS(CLEN_BITS + 7);
        uint32_t ent = clen_table[b & m];
        if (!(ent & TE_LITERAL)) {
            BITS_SAVE();
            return DECODE_BAD;          // a pattern without a code
        }
        DROP(ent);
        unsigned j = (ent >> 16) & 0xff, rep;
        if (j < 16) {
            ll[i++] = prev = j;
            continue;
        }
        if (j == 16) {
            rep = 3 + (unsigned)(b & 3);
            DUMPBITS(2);
        } else if (j == 17) {
            rep = 3 + (unsigned)(b & 7);
            DUMPBITS(3);
            prev = 0;
        } else {
            rep = 11 + (unsigned)(b & 0x7f);
            DUMPBITS(7);
            prev = 0;
        }
        if (i + rep > n) {
            BITS_SAVE();
            return DECODE_BAD;          // repeat past the last length
        }
        while (rep--)
            ll[i++] = prev;
    }
    BITS_SAVE();
    return 0;
}

// Builds litlen_table from the nl lengths at ll and dist_table from the nd
// after them; an incomplete code is named on standard error. Returns 0 or
// the huft_build result of the code that is not complete.
static int build_dynamic_tables(const unsigned *ll, unsigned nl, unsigned nd)
{
    int r = table_fill(ll, nl, deflate_templates.litlen, LITLEN_WIDTH, litlen_table,
                       LITLEN_ENTRIES);
    if (r != HUFT_COMPLETE) {
        if (r == HUFT_INCOMPLETE)
            fprintf(stderr, " incomplete literal tree");
        return r;
    }
    r = table_fill(ll + nl, nd, deflate_templates.dist, DIST_WIDTH, dist_table, DIST_ENTRIES);
    if (r != HUFT_COMPLETE) {
        if (r == HUFT_INCOMPLETE)
            fprintf(stderr, " incomplete distance tree");
        return r;
    }
    return 0;
}

// A block with dynamic codes: its header, the code-length code, the code
// lengths, the two tables, then the data. Returns 0 or a DECODE_ code.
static int inflate_dynamic(void)
{
    unsigned ll[NLEN_MAX + NDIST_MAX];
    unsigned nl, nd;
    int r = read_dynamic_header(ll, &nl, &nd);
    if (r == 0)
        r = build_clen_table(ll);
    if (r == 0)
        r = read_code_lengths(ll, nl + nd);
    if (r == 0)
        r = build_dynamic_tables(ll, nl, nd);
    if (r != 0)
        return r;
    return my_inflate_codes(litlen_table, dist_table);
}

// One block: the last-block bit in *last, then the block by its type.
// Returns 0 or a DECODE_ code (DECODE_BADTREE for type 3).
static int inflate_block(int *last)
{
    unsigned type;
    {
        BITS_LOAD();
        NEEDBITS(3);
        *last = (int)(b & 1);
        DUMPBITS(1);
        type = (unsigned)(b & 3);
        DUMPBITS(2);
        BITS_SAVE();
    }
    switch (type) {
    case 0:
        return inflate_stored();
    case 1:
        return inflate_fixed();
    case 2:
        return inflate_dynamic();
    default:
        return DECODE_BADTREE;
    }
}

int inflate(void)
{
    int last, r;

    bk = 0;
    bb = 0;
    pad_bytes = 0;
    flat_w = WSIZE;
    flat_flushed = WSIZE;
    flat_slid = 0;
    // The flush of the window holding byte outlimit finds the size
    // exceeded.
    flat_stop = UINT64_MAX;
    if (outlimit < ((uint64_t)1 << 62))
        flat_stop = (outlimit / WSIZE + 1) * WSIZE;
    do {
        r = inflate_block(&last);
    } while (r == 0 && !last && !output_overrun);
    if (r == 0 && pad_bytes * 8 > bk)
        r = DECODE_BAD;                 // the last block used bits past the end
    if (r == 0)
        flush_bytes(area + flat_flushed, flat_w - flat_flushed);
    flat_restore(flat_w);
    return r;
}
