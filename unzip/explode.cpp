// Explode: the decoder for members stored with method 6 ("imploded"): a
// sliding dictionary of 4 KiB or 8 KiB and two or three Shannon-Fano trees
// sent at the start of the member's data in a compact form. The variant
// comes from the general purpose bit flag of the local header: bit 2 (4)
// adds a literal tree (else literals are 8 raw bits and the shortest match
// is 2 instead of 3), bit 1 (2) selects the 8 KiB dictionary (7 raw low
// distance bits instead of 6).
//
// The trees are built with huft_build and looked up with the bits of the
// input complemented (implode sends its codes inverted). Output goes
// through the window `area` and flush, as for inflate.
//
// Bounds on damaged input: decoding stops once ucsize bytes have been
// produced (the last match may pass it by at most one match length), and
// it fails with DECODE_BAD as soon as it needs more than
// EXPLODE_LOOKAHEAD_MAX bytes beyond the member's compressed data, which
// only a table look-up's look-ahead may use. Every tree is released on
// every path.
#include "unzip/unzip_internal.h"

#include <stddef.h>

// Value tables of the three trees: base lengths (two-tree and three-tree
// variants), base distances (4 KiB and 8 KiB), extra bits of a length
// symbol (given to the distance trees too, where no symbol uses them).
#define ROW8(f, i) f(i), f(i + 1), f(i + 2), f(i + 3), f(i + 4), f(i + 5), f(i + 6), f(i + 7)
#define ROW64(f)                                                              \
    ROW8(f, 0), ROW8(f, 8), ROW8(f, 16), ROW8(f, 24), ROW8(f, 32), ROW8(f, 40), \
        ROW8(f, 48), ROW8(f, 56)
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
    EXPLODE_LOOKAHEAD_MAX = 4
};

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
#define INPUT_SYNC()                                                          \
    do {                                                                      \
        int32_t used_ = (int32_t)(in - inptr);                                \
        if (used_ > 0) {                                                      \
            bytebuf = in[-1];                                                 \
            inptr += used_;                                                   \
            incnt -= used_;                                                   \
            csize -= used_;                                                   \
        }                                                                     \
    } while (0)

#define INPUT_LOAD()                                                          \
    do {                                                                      \
        in = inptr;                                                           \
        avail = incnt < csize ? incnt : csize;                                \
    } while (0)

#define NEEDBITS(n)                                                           \
    do {                                                                      \
        while (k < (unsigned)(n)) {                                           \
            if (avail > 0) {                                                  \
                b |= (uint32_t)*in++ << k;                                    \
                avail--;                                                      \
            } else {                                                          \
                INPUT_SYNC();                                                 \
                if (!ReadByte(&bytebuf) && csize < -EXPLODE_LOOKAHEAD_MAX)    \
                    goto bad;           /* the data ended long ago */         \
                b |= (uint32_t)(bytebuf & 0xff) << k;                         \
                INPUT_LOAD();                                                 \
            }                                                                 \
            k += 8;                                                           \
        }                                                                     \
    } while (0)

#define DUMPBITS(n)                                                           \
    do {                                                                      \
        b >>= (n);                                                            \
        k -= (n);                                                             \
    } while (0)

// Decodes one symbol from table tab of first-level width wd into t,
// complementing the input bits. Jumps to bad for a pattern without a code.
#define DECODE(tab, wd)                                                       \
    do {                                                                      \
        NEEDBITS(wd);                                                         \
        t = (tab) + ((~b) & mask_bits[wd]);                                   \
        if (t->op > HUFT_OP_LITERAL) {                                        \
            if (t->op == HUFT_OP_INVALID)                                     \
                goto bad;                                                     \
            unsigned sb_ = t->op - 16u;                                       \
            DUMPBITS(t->bits);                                                \
            NEEDBITS(sb_);                                                    \
            t = t->v.t + ((~b) & mask_bits[sb_]);                             \
            if (t->op > HUFT_OP_LITERAL)                                      \
                goto bad;                                                     \
        }                                                                     \
        DUMPBITS(t->bits);                                                    \
    } while (0)

// The decoding loop of all four variants. lit_tree: literals come from tb
// (else 8 raw bits); low_bits: raw low distance bits (7 or 6). The four
// named routines below call it with constants, so each gets its own copy
// without variant tests per symbol. Returns 0, DECODE_LEFTOVER or
// DECODE_BAD.
static inline __attribute__((always_inline)) int
explode_loop(const HuftEntry *tb, const HuftEntry *tl, const HuftEntry *td,
             int wb, int wl, int wd, int lit_tree, unsigned low_bits)
{
    uint32_t b = 0;                     // bit buffer, starts empty after the trees
    unsigned k = 0;
    unsigned w = 0;                     // window position
    int unflushed = 1;                  // the window has not been written yet
    uint64_t todo = ucsize;             // bytes still to produce
    const HuftEntry *t;
    const uint8_t *in;
    int32_t avail;

    INPUT_LOAD();
    while (todo > 0) {
        NEEDBITS(1);
        unsigned lit = b & 1;
        DUMPBITS(1);
        if (lit) {
            if (lit_tree) {
                DECODE(tb, wb);
                area[w++] = (uint8_t)t->v.n;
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
        dist += t->v.n;
        DECODE(tl, wl);
        unsigned n = t->v.n;
        if (t->op) {
            NEEDBITS(8);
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

static int explode_lit8(const HuftEntry *tb, const HuftEntry *tl, const HuftEntry *td,
                        int wb, int wl, int wd)
{
    return explode_loop(tb, tl, td, wb, wl, wd, 1, 7);
}

static int explode_lit4(const HuftEntry *tb, const HuftEntry *tl, const HuftEntry *td,
                        int wb, int wl, int wd)
{
    return explode_loop(tb, tl, td, wb, wl, wd, 1, 6);
}

static int explode_nolit8(const HuftEntry *tl, const HuftEntry *td, int wl, int wd)
{
    return explode_loop(NULL, tl, td, 0, wl, wd, 0, 7);
}

static int explode_nolit4(const HuftEntry *tl, const HuftEntry *td, int wl, int wd)
{
    return explode_loop(NULL, tl, td, 0, wl, wd, 0, 6);
}

int explode(void)
{
    unsigned l[LIT_SYMBOLS];
    HuftEntry *tb = NULL, *tl = NULL, *td = NULL;
    int wb = LIT_BITS, wl = LEN_BITS;
    int wd = csize > BIG_MEMBER ? DIST_BITS_BIG : DIST_BITS;
    int lit_tree = (lrec.general_purpose_bit_flag & 4) != 0;
    int big_window = (lrec.general_purpose_bit_flag & 2) != 0;
    int r;

    if (lit_tree) {
        r = get_tree(l, LIT_SYMBOLS);
        if (r)
            goto done;
        r = huft_build(l, LIT_SYMBOLS, LIT_SYMBOLS, NULL, NULL, &tb, &wb);
        if (r)
            goto done;
    }
    r = get_tree(l, LEN_SYMBOLS);
    if (r)
        goto done;
    r = huft_build(l, LEN_SYMBOLS, 0, lit_tree ? cplen3 : cplen2, extra, &tl, &wl);
    if (r)
        goto done;
    r = get_tree(l, DIST_SYMBOLS);
    if (r)
        goto done;
    r = huft_build(l, DIST_SYMBOLS, 0, big_window ? cpdist8 : cpdist4, extra, &td, &wd);
    if (r)
        goto done;

    if (lit_tree)
        r = big_window ? explode_lit8(tb, tl, td, wb, wl, wd)
                       : explode_lit4(tb, tl, td, wb, wl, wd);
    else
        r = big_window ? explode_nolit8(tl, td, wl, wd)
                       : explode_nolit4(tl, td, wl, wd);

done:
    // huft_build's results 1 to 3 are the decoder's (incomplete tree,
    // over-subscribed, no memory). Every tree built so far goes, whatever
    // the result (huft_build has already released the tables of a code it
    // could not finish).
    huft_free(tb);
    huft_free(tl);
    huft_free(td);
    return r;
}
