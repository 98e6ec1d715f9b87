// Explode: the decoder for members stored with method 6 ("imploded"): a
// sliding dictionary of 4 KiB or 8 KiB and two or three Shannon-Fano trees
// sent at the start of the member's data in a compact form. The variant
// comes from the general purpose bit flag of the local header: bit 2 (4)
// adds a literal tree (else literals are 8 raw bits and the shortest match
// is 2 instead of 3), bit 1 (2) selects the 8 KiB dictionary (7 raw low
// distance bits instead of 6).
//
// The trees are built into packed tables with table_build (as inflate's)
// and looked up with the bits of the input complemented (implode sends its
// codes inverted). Output goes through the window `area` and flush, as for
// inflate.
//
// The input is read a byte at a time, only when a look-up or a raw field
// needs more bits than the bit buffer holds, so that csize says exactly
// how far the data were read (a member that leaves bytes over, or reads
// past its end, gives DECODE_LEFTOVER). Where the input buffer holds
// enough of the member, a fast stretch loads 8 bytes per step instead and
// keeps the same count of bytes read (see the fast stretch below).
//
// Bounds on damaged input: decoding stops once ucsize bytes have been
// produced (the last match may pass it by at most one match length), and
// it fails with DECODE_BAD as soon as it needs more than
// EXPLODE_LOOKAHEAD_MAX bytes beyond the member's compressed data, which
// only a table look-up's look-ahead may use.
#include "unzip/unzip_internal.h"

#include <stddef.h>
#include <string.h>

// Value tables of the three trees: base lengths (two-tree and three-tree
// variants), base distances (4 KiB and 8 KiB), extra bits of a length
// symbol (the distance trees have none).
#define ROW8(f, i) f(i), f(i + 1), f(i + 2), f(i + 3), f(i + 4), f(i + 5), f(i + 6), f(i + 7)
#define ROW64(f)                                                                                   \
    ROW8(f, 0), ROW8(f, 8), ROW8(f, 16), ROW8(f, 24), ROW8(f, 32), ROW8(f, 40), ROW8(f, 48),       \
        ROW8(f, 56)
#define CPLEN2(i) (i) + 2
#define CPLEN3(i) (i) + 3
#define CPDIST4(i) 64 * (i) + 1
#define CPDIST8(i) 128 * (i) + 1
#define EXTRA(i) ((i) == 63 ? 8 : 0)
static const uint16_t cplen2[64] = {ROW64(CPLEN2)};
static const uint16_t cplen3[64] = {ROW64(CPLEN3)};
static const uint16_t cpdist4[64] = {ROW64(CPDIST4)};
static const uint16_t cpdist8[64] = {ROW64(CPDIST8)};
static const uint16_t extra[64] = {ROW64(EXTRA)};
#undef ROW8
#undef ROW64
#undef CPLEN2
#undef CPLEN3
#undef CPDIST4
#undef CPDIST8
#undef EXTRA

enum {
    LIT_SYMBOLS = 256,
    LEN_SYMBOLS = 64,
    DIST_SYMBOLS = 64,
    LIT_BITS = 9,               // first-level widths
    LEN_BITS = 7,
    DIST_BITS = 7,
    DIST_BITS_BIG = 8,          // for members of more than BIG_MEMBER bytes
    BIG_MEMBER = 200000,
    // A look-up needs at most 16 bits, so a sound member never needs more
    // than 2 bytes beyond its data; a few more are allowed.
    EXPLODE_LOOKAHEAD_MAX = 4,
    // Packed tables: the widths used are at least the wanted ones wherever
    // a code is longer than them (fit_width), and codes have at most 16
    // bits.
    LIT_ENTRIES = table_entries(LIT_SYMBOLS, 16, LIT_BITS),
    LEN_ENTRIES = table_entries(LEN_SYMBOLS, 16, LEN_BITS),
    DIST_ENTRIES = table_entries(DIST_SYMBOLS, 16, DIST_BITS),
    // The fast loop's window limit: a literal or the longest match (321
    // bytes) must fit.
    FAST_W_MAX = WSIZE - 322
};

// The three trees of the member being exploded.
static uint32_t lit_table[LIT_ENTRIES];
static uint32_t len_table[LEN_ENTRIES];
static uint32_t dist_table[DIST_ENTRIES];

// Reads a tree description: a byte holding the count of bytes that follow
// minus 1, then per byte a repeat count minus 1 (high 4 bits) and a code
// length minus 1 (low 4 bits). Stores the n lengths in l. Returns 0, or
// DECODE_BADDESC when the description gives more or fewer than n.
static int get_tree(unsigned *l, unsigned n)
{
    unsigned i, k = 0;

    ReadByte(&bytebuf);
    i = (unsigned)(bytebuf & 0xff) + 1;
    do {
        ReadByte(&bytebuf);
        unsigned len = (unsigned)(bytebuf & 0xf) + 1;
        unsigned rep = (unsigned)((bytebuf & 0xf0) >> 4) + 1;
        if (k + rep > n)
            return DECODE_BADDESC;
        while (rep--)
            l[k++] = len;
    } while (--i);
    return k != n ? DECODE_BADDESC : 0;
}

// The bit buffer of the decoding loops: bits are fetched a byte at a time,
// only when needed, so csize tells exactly how far the input was read.
// Bytes come straight from the input buffer while the member has some
// there (in, with avail of them), counted as ReadByte would count them;
// otherwise through ReadByte, which repeats the last byte once the data
// are used up.
#define INPUT_SYNC()                                                                               \
    do {                                                                                           \
        int32_t used_ = (int32_t)(in - inptr);                                                     \
        if (used_ > 0) {                                                                           \
            bytebuf = in[-1];                                                                      \
            inptr += used_;                                                                        \
            incnt -= used_;                                                                        \
            csize -= used_;                                                                        \
        }                                                                                          \
    } while (0)

#define INPUT_LOAD()                                                                               \
    do {                                                                                           \
        in = inptr;                                                                                \
        avail = incnt < csize ? incnt : csize;                                                     \
    } while (0)

#define NEEDBITS(n)                                                                                \
    do {                                                                                           \
        while (k < (unsigned)(n)) {                                                                \
            if (avail > 0) {                                                                       \
                b |= (uint64_t)*in++ << k;                                                         \
                avail--;                                                                           \
            } else {                                                                               \
                INPUT_SYNC();                                                                      \
                if (!ReadByte(&bytebuf) && csize < -EXPLODE_LOOKAHEAD_MAX)                         \
                    goto bad;           /* the data ended long ago */                                        \
                b |= (uint64_t)(bytebuf & 0xff) << k;                                              \
                INPUT_LOAD();                                                                      \
            }                                                                                      \
            k += 8;                                                                                \
        }                                                                                          \
    } while (0)

#define DUMPBITS(n)                                                                                \
    do {                                                                                           \
        b >>= (n);                                                                                 \
        k -= (n);                                                                                  \
    } while (0)

// Decodes one symbol from packed table tab of first-level width wd into
// ent, complementing the input bits, and drops the code's own bits (not its
// extra bits). Jumps to bad for a pattern without a code.
#define DECODE(tab, wd)                                                                            \
    do {                                                                                           \
        NEEDBITS(wd);                                                                              \
        ent = (tab)[(~b) & mask_bits[wd]];                                                         \
        if (ent & TE_SUBTABLE) {                                                                   \
            unsigned sb_ = (ent >> 8) & 0xf;                                                       \
            DUMPBITS(ent & 0xff);                                                                  \
            NEEDBITS(sb_);                                                                         \
            ent = (tab)[(ent >> 16) + ((~b) & mask_bits[sb_])];                                    \
        }                                                                                          \
        if (ent & TE_SPECIAL)                                                                      \
            goto bad;                                                                              \
        DUMPBITS((ent >> 8) & 0xf);                                                                \
    } while (0)

// The fast form of the decoding loop, for stretches where the input buffer
// holds at least 8 bytes of the member beyond the current bit and a whole
// step fits in the window. Bits are addressed by their position pos from
// base (where the stretch began; base is at a byte boundary, k bits
// before in): each step loads the 8 bytes at pos / 8, at least 57 bits,
// and a step needs at most 48 (1 + 7 + 16 + 16 + 8). The input is still
// counted as read exactly as the byte loop reads it, a byte at a time when
// a look-up or raw field asks for more bits than it holds: top is the
// furthest bit any such request reached, and the byte loop would have
// read up to the next byte boundary after it. So csize ends as it always
// did, and with it the result.
#define FAST_NEED(n)                                                                               \
    do {                                                                                           \
        size_t t_ = pos + (n);                                                                     \
        top = top > t_ ? top : t_;                                                                 \
    } while (0)

#define FAST_DROP(n)                                                                               \
    do {                                                                                           \
        b >>= (n);                                                                                 \
        pos += (n);                                                                                \
    } while (0)

// Decodes one symbol from packed table tab of first-level width wd into
// ent, complementing the input bits, and drops the code's own bits. m is
// the mask of wd bits. Jumps to bad for a pattern without a code.
#define FAST_DECODE(tab, wd, m)                                                                    \
    do {                                                                                           \
        FAST_NEED(wd);                                                                             \
        ent = (tab)[(~b) & (m)];                                                                   \
        if (ent & TE_SUBTABLE) {                                                                   \
            unsigned sb_ = (ent >> 8) & 0xf;                                                       \
            FAST_DROP(ent & 0xff);                                                                 \
            FAST_NEED(sb_);                                                                        \
            ent = (tab)[(ent >> 16) + ((~b) & ((1u << sb_) - 1))];                                 \
        }                                                                                          \
        if (ent & TE_SPECIAL)                                                                      \
            goto fast_bad;                                                                         \
        FAST_DROP((ent >> 8) & 0xf);                                                               \
    } while (0)

// The decoding loop of all four variants. lit_tree: literals come from tb
// (else 8 raw bits); low_bits: raw low distance bits (7 or 6). The four
// named routines below call it with constants, so each gets its own copy
// without variant tests per symbol. Returns 0, DECODE_LEFTOVER or
// DECODE_BAD.
static inline __attribute__((always_inline)) int
explode_loop(const uint32_t *tb, const uint32_t *tl, const uint32_t *td, int wb, int wl, int wd,
             int lit_tree, unsigned low_bits)
{
    uint64_t b = 0;                     // bit buffer, starts empty after the trees
    unsigned k = 0;
    unsigned w = 0;                     // window position
    int unflushed = 1;                  // the window has not been written yet
    uint64_t todo = ucsize;             // bytes still to produce
    uint32_t ent;
    const uint8_t *in;
    int32_t avail;

    INPUT_LOAD();
    while (todo > 0) {
        // The bits in b must have come from the bytes just before in, in
        // the input buffer (not from an earlier fill, nor repeated).
        if (avail >= 16 && w < FAST_W_MAX && k <= (unsigned)(in - inbuf) * 8) {
            // Fast stretch. Masks kept here: the window's byte stores
            // could alias mask_bits.
            const uint64_t mb = ((uint64_t)1 << wb) - 1;
            const uint64_t ml = ((uint64_t)1 << wl) - 1;
            const uint64_t md = ((uint64_t)1 << wd) - 1;
            const uint8_t *const base = in - k / 8 - (k % 8 != 0);
            const uint8_t *const lim = in + avail;
            size_t pos = (size_t)(in - base) * 8 - k;
            size_t top = (size_t)(in - base) * 8;
            int fast_failed = 0;
            while (todo > 0 && w < FAST_W_MAX && lim - (base + pos / 8) >= 8) {
                uint64_t x;
                memcpy(&x, base + pos / 8, 8);
                b = x >> (pos % 8);

                FAST_NEED(1);
                unsigned lit = b & 1;
                FAST_DROP(1);
                if (lit) {
                    if (lit_tree) {
                        FAST_DECODE(tb, wb, mb);
                        area[w++] = (uint8_t)(ent >> 16);
                    } else {
                        FAST_NEED(8);
                        area[w++] = (uint8_t)b;
                        FAST_DROP(8);
                    }
                    todo--;
                    continue;
                }
                FAST_NEED(low_bits);
                unsigned dist = b & ((1u << low_bits) - 1);
                FAST_DROP(low_bits);
                FAST_DECODE(td, wd, md);
                dist += ent >> 16;
                FAST_DECODE(tl, wl, ml);
                unsigned n = ent >> 16;
                if ((ent & 0xff) != ((ent >> 8) & 0xf)) {
                    FAST_NEED(8);       // symbol 63: 8 raw bits follow
                    n += b & 0xff;
                    FAST_DROP(8);
                }
                todo = todo > n ? todo - n : 0;
                if (w >= dist) {
                    window_copy_flat(area + w, dist, n);
                    w += n;
                } else {
                    w = window_copy(w, dist, n, &unflushed);
                }
            }
            if (0) {
            fast_bad:
                fast_failed = 1;
            }
            // Back to the byte loop's state: the bytes it has read, and
            // its k bits from pos in b.
            in = base + (top + 7) / 8;
            avail = (int32_t)(lim - in);
            k = (unsigned)((size_t)(in - base) * 8 - pos);
            b = 0;
            for (unsigned i = 0; i * 8 < k + pos % 8; i++)
                b |= (uint64_t)base[pos / 8 + i] << (8 * i);
            b >>= pos % 8;
            if (fast_failed)
                goto bad;
            if (todo == 0)
                break;
        }

        NEEDBITS(1);
        unsigned lit = b & 1;
        DUMPBITS(1);
        if (lit) {
            if (lit_tree) {
                DECODE(tb, wb);
                area[w++] = (uint8_t)(ent >> 16);
            } else {
                NEEDBITS(8);
                area[w++] = (uint8_t)b;
                DUMPBITS(8);
            }
            if (w == WSIZE) {
                flush(w);
                w = 0;
                unflushed = 0;
            }
            todo--;
            continue;
        }

        // A match: raw low distance bits, the distance tree, the length.
        NEEDBITS(low_bits);
        unsigned dist = b & mask_bits[low_bits];
        DUMPBITS(low_bits);
        DECODE(td, wd);
        dist += ent >> 16;
        DECODE(tl, wl);
        unsigned n = ent >> 16;
        if ((ent & 0xff) != ((ent >> 8) & 0xf)) {
            NEEDBITS(8);                // symbol 63: 8 raw bits follow
            n += b & 0xff;
            DUMPBITS(8);
        }
        todo = todo > n ? todo - n : 0;
        if (w >= dist && w + n < WSIZE) {
            window_copy_flat(area + w, dist, n);
            w += n;
        } else {
            w = window_copy(w, dist, n, &unflushed);
        }
    }
    INPUT_SYNC();
    flush(w);
    return csize != 0 ? DECODE_LEFTOVER : 0;

bad:
    INPUT_SYNC();
    return DECODE_BAD;
}

static int explode_lit8(const uint32_t *tb, const uint32_t *tl, const uint32_t *td, int wb, int wl,
                        int wd)
{
    return explode_loop(tb, tl, td, wb, wl, wd, 1, 7);
}

static int explode_lit4(const uint32_t *tb, const uint32_t *tl, const uint32_t *td, int wb, int wl,
                        int wd)
{
    return explode_loop(tb, tl, td, wb, wl, wd, 1, 6);
}

static int explode_nolit8(const uint32_t *tl, const uint32_t *td, int wl, int wd)
{
    return explode_loop(NULL, tl, td, 0, wl, wd, 0, 7);
}

static int explode_nolit4(const uint32_t *tl, const uint32_t *td, int wl, int wd)
{
    return explode_loop(NULL, tl, td, 0, wl, wd, 0, 6);
}

// The first-level width a look-up of the code with lengths l[0..n-1] uses:
// the wanted width w, raised to the shortest and lowered to the longest
// length present (the widths explode has always read ahead by).
static int fit_width(const unsigned *l, unsigned n, int w)
{
    unsigned lo = 16, hi = 0;
    for (unsigned i = 0; i < n; i++) {
        if (l[i] < lo)
            lo = l[i];
        if (l[i] > hi)
            hi = l[i];
    }
    if (w < (int)lo)
        w = (int)lo;
    if (w > (int)hi)
        w = (int)hi;
    return w;
}

// Reads and builds one tree of n symbols into table (size entries) with
// the wanted width *w (the width used on return). Returns 0 or a DECODE_
// code.
static int read_tree(unsigned *l, unsigned n, unsigned s, const uint16_t *d, const uint16_t *e,
                     uint32_t *table, unsigned size, int *w)
{
    int r = get_tree(l, n);
    if (r)
        return r;
    *w = fit_width(l, n, *w);
    return table_build(l, n, s, d, e, (unsigned)*w, table, size);
}

int explode(void)
{
    unsigned l[LIT_SYMBOLS];
    int wb = LIT_BITS, wl = LEN_BITS;
    int wd = csize > BIG_MEMBER ? DIST_BITS_BIG : DIST_BITS;
    int lit_tree = (lrec.general_purpose_bit_flag & 4) != 0;
    int big_window = (lrec.general_purpose_bit_flag & 2) != 0;
    int r;

    // table_build's results 1 and 2 are the decoder's (incomplete tree,
    // over-subscribed).
    if (lit_tree) {
        r = read_tree(l, LIT_SYMBOLS, LIT_SYMBOLS, NULL, NULL, lit_table, LIT_ENTRIES, &wb);
        if (r)
            return r;
    }
    r = read_tree(l, LEN_SYMBOLS, 0, lit_tree ? cplen3 : cplen2, extra, len_table, LEN_ENTRIES,
                  &wl);
    if (r)
        return r;
    r = read_tree(l, DIST_SYMBOLS, 0, big_window ? cpdist8 : cpdist4, NULL, dist_table,
                  DIST_ENTRIES, &wd);
    if (r)
        return r;

    if (lit_tree)
        return big_window ? explode_lit8(lit_table, len_table, dist_table, wb, wl, wd)
                          : explode_lit4(lit_table, len_table, dist_table, wb, wl, wd);
    return big_window ? explode_nolit8(len_table, dist_table, wl, wd)
                      : explode_nolit4(len_table, dist_table, wl, wd);
}
