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
// codes inverted); the fast stretch uses one-level tables of its own made
// from them (fast_build). Output goes through the circular 32 KiB window
// at the start of `area` and flush (inflate decodes into a flat span
// instead).
//
// Matches are copied in one of four ways. A fast stretch copies a match
// whose source lies before it in the window with match_copy (whole words,
// up to 31 bytes past the match's end), and one whose source lies in the
// older part of the window, after the write position, with copy_pieces32
// (the same pieces), each only where the member goes on past those 31
// bytes. The byte loop copies a match that neither wraps nor reaches
// before position 0 with window_copy_flat, which writes nothing past the
// match. Every other match (one whose source or copy runs to the end of
// the window or wraps it, one near the member's end, one that reaches
// before the member's first byte and gives zero bytes) goes through
// window_copy, a piece at a time.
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
#include "base/cpu.h"
#include "unzip/decoders.h"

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

// Copies a match of len bytes from distance dist back to window position
// w, in pieces that stop at the end of the window on either side;
// overlapping pieces go forward byte by byte so that a short distance
// repeats the data. Each time the window fills it is flushed and position 0
// follows. With *unwritten non-zero (the window has not been flushed yet
// in this member), a piece whose source lies at or after w, before the
// member's first byte, becomes zero bytes; a flush clears *unwritten.
// Returns the new write position.
static unsigned window_copy(unsigned w, unsigned dist, unsigned len, int *unwritten)
{
    unsigned src = (w - dist) & (WSIZE - 1);

    while (len > 0) {
        unsigned far = src > w ? src : w;
        unsigned piece = WSIZE - far;
        if (piece > len)
            piece = len;
        if (*unwritten && src >= w) {
            memset(area + w, 0, piece);     // before the member's first byte
        } else if (src < w && w - src < piece) {
            for (unsigned i = 0; i < piece; i++)
                area[w + i] = area[src + i];
        } else {
            memmove(area + w, area + src, piece);
        }
        w += piece;
        src = (src + piece) & (WSIZE - 1);
        len -= piece;
        if (w == WSIZE) {
            flush(WSIZE);
            w = 0;
            *unwritten = 0;
        }
    }
    return w;
}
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
    // The fast loop's window limit: two literals or the longest match (321
    // bytes) must fit, with the up to 31 bytes a match copy may write past
    // its end.
    FAST_W_MAX = WSIZE - 321 - 32,
    // The widths of the fast tables (see fast_build): at least the widths
    // of the packed tables, which for a complete code never exceed the
    // wanted ones.
    FAST_LIT_BITS = 10,
    FAST_LEN_BITS = 9,
    FAST_DIST_BITS = 9,
    FAST_LIT_MASK = (1u << FAST_LIT_BITS) - 1,
    FAST_LEN_MASK = (1u << FAST_LEN_BITS) - 1,
    FAST_DIST_MASK = (1u << FAST_DIST_BITS) - 1
};
static_assert(FAST_LIT_BITS >= LIT_BITS && FAST_LEN_BITS >= LEN_BITS &&
                  FAST_DIST_BITS >= DIST_BITS_BIG,
              "fast tables at least as wide as the packed ones");

// The three trees of the member being exploded.
static uint32_t lit_table[LIT_ENTRIES];
static uint32_t len_table[LEN_ENTRIES];
static uint32_t dist_table[DIST_ENTRIES];

// 1 while explode may use its fast stretches; 0 makes it decode byte by
// byte only (set by the tests that compare the two).
int explode_fast_stretch = 1;

// The fast stretch's tables of the three trees, one level each, indexed by
// the input bits as they come (not complemented). One entry:
//   bits 0..4    the code's bits (the step drops them)
//   bits 8..12   the bits the byte loop's look-up of this code asks for,
//                from the code's first bit: the packed table's width, plus
//                the sub-table's width for a code in a sub-table
//   bit 13       FE_EXTRA: 8 raw bits follow (length symbol 63)
//   bit 14       FE_SLOW: no entry here (a code longer than the fast width,
//                or no code); the packed table decides
//   bits 16..31  the value: literal byte, base length or base distance
enum : uint32_t { FE_EXTRA = 0x2000, FE_SLOW = 0x4000 };
static uint32_t lit_fast[1u << FAST_LIT_BITS];
static uint32_t len_fast[1u << FAST_LEN_BITS];
static uint32_t dist_fast[1u << FAST_DIST_BITS];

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
        avail = member_bytes_buffered();                                                           \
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

// The bit steps of a fast stretch (see explode_fast), on b, pos and top:
// FAST_NEED counts a look-up of n bits from pos in top, FAST_DROP drops n
// bits.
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
// the mask of wd bits. Returns DECODE_BAD from the function for a pattern
// without a code.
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
            return DECODE_BAD;                                                                     \
        FAST_DROP((ent >> 8) & 0xf);                                                               \
    } while (0)

// Decodes one symbol whose fast table entry is fe into its value val and
// ext (non-zero: 8 raw bits follow), or, where the entry says so, with the
// packed table tab of width wd (mask m), and drops the code's bits. The
// bits the byte loop would ask for are counted in top.
#define FAST_SYM(fe, tab, wd, m, val, ext)                                                         \
    do {                                                                                           \
        if (__builtin_expect(((fe) & FE_SLOW) != 0, 0)) {                                          \
            FAST_DECODE(tab, wd, m);                                                               \
            val = ent >> 16;                                                                       \
            ext = (ent & 0xff) != ((ent >> 8) & 0xf);                                              \
        } else {                                                                                   \
            size_t t_ = pos + (((fe) >> 8) & 31);                                                  \
            top = top > t_ ? top : t_;                                                             \
            val = (fe) >> 16;                                                                      \
            ext = (fe) & FE_EXTRA;                                                                 \
            FAST_DROP((fe) & 31);                                                                  \
        }                                                                                          \
    } while (0)

// A fast stretch's state, counted in bits from base (see explode_fast).
struct FastStretch {
    const uint8_t *base;        // where the stretch began, at a byte boundary
    uint64_t b;                 // the bits from pos up to fill; more may follow
                                // above them, equal to the input's
    size_t pos;                 // the next bit to decode
    size_t top;                 // the furthest bit a look-up asked for
    size_t fill;                // where the bits in b end (a byte boundary)
    size_t fill_end;            // a step may start while fill is below it (8
                                // bytes can be loaded at fill)
    unsigned w;                 // window position
    unsigned w_end;             // a step may start while w is below it
    uint64_t w_member_end;      // where the member's last byte goes, counted
                                // on from w
};

// The steps of a fast stretch (arguments as for explode_loop; s its state,
// *unflushed as for window_copy), while s->w is below s->w_end and s->fill
// below s->fill_end. Matches are copied with match_copy, which may write
// up to 31 bytes past a match's end: those window bytes are written again
// before anything reads them, since a match reaches at most 8192 bytes
// back and the window is written in order (the zero fill before the
// member's first byte never reads them either). The steps copy so only
// where the member goes on for those 31 bytes, so the window a later
// member sees is that of the byte-by-byte loop. Returns 0, or DECODE_BAD
// for a pattern without a code (s then as far as the steps read).
static inline __attribute__((always_inline)) int
explode_fast_steps(const uint32_t *tb, const uint32_t *tl, const uint32_t *td, int wb, int wl,
                   int wd, int lit_tree, unsigned low_bits, FastStretch *s, int *unflushed)
{
    // Masks kept here: the window's byte stores could alias mask_bits.
    const uint64_t mb = ((uint64_t)1 << wb) - 1;
    const uint64_t ml = ((uint64_t)1 << wl) - 1;
    const uint64_t md = ((uint64_t)1 << wd) - 1;
    uint64_t &b = s->b;
    size_t &pos = s->pos, &top = s->top, &fill = s->fill;
    unsigned &w = s->w;
    uint32_t ent;

    while (w < s->w_end && fill < s->fill_end) {
        // Refill to at least 56 bits. The address of the load follows from
        // the previous refill, not from this step's codes.
        uint64_t x;
        memcpy(&x, s->base + fill / 8, 8);
        unsigned have = (unsigned)(fill - pos);
        b |= x << have;
        fill += (63 - have) & ~7u;
        unsigned v, ext;
        // The first look-ups of a literal and of a match's distance go out
        // before the choice between them.
        uint32_t fe = lit_tree ? lit_fast[(b >> 1) & FAST_LIT_MASK] : 0;
        uint32_t fe_dist = dist_fast[(b >> (1 + low_bits)) & FAST_DIST_MASK];

        if (b & 1) {
            // One or two literals from this refill (at most 34 bits).
            FAST_DROP(1);
            if (lit_tree) {
                FAST_SYM(fe, tb, wb, mb, v, ext);
                area[w++] = (uint8_t)v;
            } else {
                area[w++] = (uint8_t)b;
                FAST_DROP(8);
            }
            if ((b & 1) && w < s->w_end) {
                FAST_DROP(1);
                if (lit_tree) {
                    fe = lit_fast[b & FAST_LIT_MASK];
                    FAST_SYM(fe, tb, wb, mb, v, ext);
                    area[w++] = (uint8_t)v;
                } else {
                    area[w++] = (uint8_t)b;
                    FAST_DROP(8);
                }
            }
            continue;
        }
        FAST_DROP(1);
        unsigned dist = b & ((1u << low_bits) - 1);
        FAST_DROP(low_bits);
        FAST_SYM(fe_dist, td, wd, md, v, ext);
        dist += v;
        fe = len_fast[b & FAST_LEN_MASK];
        FAST_SYM(fe, tl, wl, ml, v, ext);
        unsigned n = v;
        if (ext) {
            n += b & 0xff;              // symbol 63: 8 raw bits follow
            FAST_DROP(8);
        }
        if ((uint64_t)w + n + 31 > s->w_member_end) {
            // Near the member's end the bytes past the match stay as they
            // are: they are the window a later member sees.
            w = window_copy(w, dist, n, unflushed);
        } else if (w >= dist) {
            match_copy(area + w, dist, n);
            w += n;
        } else if (!*unflushed && w - dist + WSIZE + n + 31 < WSIZE) {
            // From the older part of the window, more than 24 KiB after w,
            // up to 31 bytes before its end.
            copy_pieces32(area + w, area + (w - dist + WSIZE), n);
            w += n;
        } else {
            w = window_copy(w, dist, n, unflushed);
        }
    }
    return 0;
}

// A fast stretch of explode_loop (arguments as for it), for where the
// input buffer holds enough of the member beyond the current bit: from the
// byte loop's state (*pb and *pk its bit buffer and count of bits, *pin
// and *pavail its input position and the member's bytes left there, *pw
// the window position, *ptodo the bytes still to produce, *unflushed as
// for window_copy) back to it. Bits are counted by their position pos from
// base (where the stretch began; base is at a byte boundary, k bits
// before in): each step refills the bit buffer to at least 56 bits, and a
// step needs at most 48 (1 + 7 + 16 + 16 + 8). The input is still counted
// as read exactly as the byte loop reads it, a byte at a time when a
// look-up or raw field asks for more bits than it holds: top is the
// furthest bit any look-up asked for (a raw field asks for just the bits
// it takes, so pos covers those), and the byte loop would have read up to
// the next byte boundary after the furthest of the two. So csize ends as
// it always did, and with it the result. Returns 0, or DECODE_BAD for a
// pattern without a code.
static inline __attribute__((always_inline)) int
explode_fast(const uint32_t *tb, const uint32_t *tl, const uint32_t *td, int wb, int wl, int wd,
             int lit_tree, unsigned low_bits, uint64_t *pb, unsigned *pk, const uint8_t **pin,
             int32_t *pavail, unsigned *pw, uint64_t *ptodo, int *unflushed)
{
    const unsigned k = *pk;
    const uint64_t todo = *ptodo;
    const unsigned w_start = *pw;
    FastStretch s;

    s.base = *pin - k / 8 - (k % 8 != 0);
    const uint8_t *const lim = *pin + *pavail;
    s.b = *pb;
    s.pos = (size_t)(*pin - s.base) * 8 - k;
    s.top = (size_t)(*pin - s.base) * 8;
    s.fill = s.top;
    s.fill_end = (size_t)(lim - s.base - 7) * 8;
    s.w = w_start;
    // A copy that may write past its match must end 31 bytes before the
    // member's last byte, so that what it writes past is written again by
    // the member.
    s.w_member_end = (uint64_t)w_start + todo;
    s.w_end = todo < (uint64_t)(FAST_W_MAX - w_start) ? w_start + (unsigned)todo
                                                      : (unsigned)FAST_W_MAX;
    int r = explode_fast_steps(tb, tl, td, wb, wl, wd, lit_tree, low_bits, &s, unflushed);

    // Raw fields ask for exactly the bits they take.
    size_t top = s.top > s.pos ? s.top : s.pos;
    *ptodo = todo > s.w - w_start ? todo - (s.w - w_start) : 0;
    *pw = s.w;
    // Back to the byte loop's state: the bytes it has read, and its k bits
    // from pos in b.
    const uint8_t *in = s.base + (top + 7) / 8;
    *pin = in;
    *pavail = (int32_t)(lim - in);
    *pk = (unsigned)((size_t)(in - s.base) * 8 - s.pos);
    uint64_t b = 0;
    for (unsigned i = 0; i * 8 < *pk + s.pos % 8; i++)
        b |= (uint64_t)s.base[s.pos / 8 + i] << (8 * i);
    *pb = b >> s.pos % 8;
    return r;
}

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
        if (avail >= 16 && w < FAST_W_MAX && k <= (unsigned)(in - inbuf) * 8 &&
            explode_fast_stretch) {
            if (explode_fast(tb, tl, td, wb, wl, wd, lit_tree, low_bits, &b, &k, &in, &avail, &w,
                             &todo, &unflushed))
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

// The decoding loop of each variant compiled twice: for every processor,
// and for one with BMI2 (shifts by a register and masks without extra
// moves). Arguments as for explode_loop.
#define EXPLODE_ARGS                                                                               \
    const uint32_t *tb, const uint32_t *tl, const uint32_t *td, int wb, int wl, int wd
#define VARIANT(name, lit_tree, low_bits)                                                          \
    __attribute__((noinline)) static int name##_plain(EXPLODE_ARGS)                                \
    {                                                                                              \
        return explode_loop(tb, tl, td, wb, wl, wd, lit_tree, low_bits);                           \
    }                                                                                              \
    VARIANT_BMI2(name, lit_tree, low_bits)

#if defined(__x86_64__)
#define VARIANT_BMI2(name, lit_tree, low_bits)                                                     \
    __attribute__((noinline, target("bmi2"))) static int name##_bmi2(EXPLODE_ARGS)                 \
    {                                                                                              \
        return explode_loop(tb, tl, td, wb, wl, wd, lit_tree, low_bits);                           \
    }
#else
#define VARIANT_BMI2(name, lit_tree, low_bits)
#define lit8_bmi2 lit8_plain
#define lit4_bmi2 lit4_plain
#define nolit8_bmi2 nolit8_plain
#define nolit4_bmi2 nolit4_plain
#endif

VARIANT(lit8, 1, 7)
VARIANT(lit4, 1, 6)
VARIANT(nolit8, 0, 7)
VARIANT(nolit4, 0, 6)

// The four variants: bmi2 selects the build (unzip/cpu.h); the literal,
// length and distance tables (tb, tl, td) with the widths of their first
// levels (wb, wl, wd). Each returns 0, DECODE_LEFTOVER or DECODE_BAD.
static int explode_lit8(int bmi2, EXPLODE_ARGS)
{
    return bmi2 ? lit8_bmi2(tb, tl, td, wb, wl, wd) : lit8_plain(tb, tl, td, wb, wl, wd);
}

static int explode_lit4(int bmi2, EXPLODE_ARGS)
{
    return bmi2 ? lit4_bmi2(tb, tl, td, wb, wl, wd) : lit4_plain(tb, tl, td, wb, wl, wd);
}

static int explode_nolit8(int bmi2, const uint32_t *tl, const uint32_t *td, int wl, int wd)
{
    return bmi2 ? nolit8_bmi2(NULL, tl, td, 0, wl, wd) : nolit8_plain(NULL, tl, td, 0, wl, wd);
}

static int explode_nolit4(int bmi2, const uint32_t *tl, const uint32_t *td, int wl, int wd)
{
    return bmi2 ? nolit4_bmi2(NULL, tl, td, 0, wl, wd) : nolit4_plain(NULL, tl, td, 0, wl, wd);
}
#undef VARIANT
#undef VARIANT_BMI2
#undef EXPLODE_ARGS

// The first-level width a look-up of the code with lengths l[0..n-1] uses:
// the wanted width w, raised to the shortest and lowered to the longest
// length present (the widths explode has always read ahead by). *longest
// receives the longest length.
static int fit_width(const unsigned *l, unsigned n, int w, unsigned *longest)
{
    unsigned lo = 16, hi = 0;
    for (unsigned i = 0; i < n; i++) {
        if (l[i] < lo)
            lo = l[i];
        if (l[i] > hi)
            hi = l[i];
    }
    *longest = hi;
    if (w < (int)lo)
        w = (int)lo;
    if (w > (int)hi)
        w = (int)hi;
    return w;
}

// The fast table's entry for the packed entry e of a code of len bits
// whose look-up asks for need bits.
static uint32_t fast_entry(uint32_t e, unsigned len, unsigned need)
{
    uint32_t ext = (e & 0xff) != ((e >> 8) & 0xf) ? (uint32_t)FE_EXTRA : 0u;
    return (e & 0x7fff0000u) | ext | need << 8 | len;
}

// Builds the fast table ft of width fw from the packed table tab of width
// wd (has_sub: it has sub-tables, codes longer than wd): every code of at
// most fw bits gets the entries its bits select, every other pattern
// FE_SLOW. An entry's index is the input bits, the packed table's the
// complemented bits: the first wd bits of index j select
// tab[j ^ (2^wd - 1)] at the first level.
static void fast_build(const uint32_t *tab, unsigned wd, unsigned fw, int has_sub, uint32_t *ft)
{
    if (wd > fw) {
        // Not for a complete code (see FAST_LIT_BITS); the packed table
        // decides everything.
        for (unsigned j = 0; j < (1u << fw); j++)
            ft[j] = FE_SLOW;
        return;
    }
    const unsigned n1 = 1u << wd, m1 = n1 - 1, mu = (1u << (fw - wd)) - 1;

    // The first level (a link, or no code, FE_SLOW), repeated for every
    // value of the bits above it.
    const uint32_t *__restrict last = tab + m1;
    uint32_t *__restrict out = ft;
    for (int i = 0; i < (int)n1; i++) {
        uint32_t e = last[-i];
        out[i] = (e & TE_SPECIAL) ? (uint32_t)FE_SLOW : fast_entry(e, (e >> 8) & 0xf, wd);
    }
    for (unsigned j = n1; j < (1u << fw); j += n1)
        memcpy(ft + j, ft, n1 * sizeof(*ft));
    if (!has_sub)
        return;
    // The codes of the sub-tables, where they fit.
    for (unsigned i = 0; i < n1; i++) {
        uint32_t e = tab[i];
        if (!(e & TE_SUBTABLE))
            continue;
        unsigned sb = (e >> 8) & 0xf;
        const uint32_t *sub = tab + (e >> 16);
        for (unsigned u = 0; u <= mu; u++) {
            uint32_t se = sub[u & ((1u << sb) - 1)];
            unsigned len = wd + ((se >> 8) & 0xf);
            ft[(m1 ^ i) | (mu ^ u) << wd] =
                (se & TE_SPECIAL) || len > fw ? (uint32_t)FE_SLOW : fast_entry(se, len, wd + sb);
        }
    }
}

// Reads and builds one tree of n symbols into table (size entries) with
// the wanted width *w (the width used on return), and its fast table ft of
// width fw. Returns 0 or a DECODE_ code.
static int read_tree(unsigned *l, unsigned n, unsigned s, const uint16_t *d, const uint16_t *e,
                     uint32_t *table, unsigned size, int *w, uint32_t *ft, unsigned fw)
{
    int r = get_tree(l, n);
    if (r)
        return r;
    unsigned hi;
    *w = fit_width(l, n, *w, &hi);
    r = table_build(l, n, s, d, e, (unsigned)*w, table, size);
    if (r)
        return r;
    fast_build(table, (unsigned)*w, fw, hi > (unsigned)*w, ft);
    return 0;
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
        r = read_tree(l, LIT_SYMBOLS, LIT_SYMBOLS, NULL, NULL, lit_table, LIT_ENTRIES, &wb,
                      lit_fast, FAST_LIT_BITS);
        if (r)
            return r;
    }
    r = read_tree(l, LEN_SYMBOLS, 0, lit_tree ? cplen3 : cplen2, extra, len_table, LEN_ENTRIES, &wl,
                  len_fast, FAST_LEN_BITS);
    if (r)
        return r;
    r = read_tree(l, DIST_SYMBOLS, 0, big_window ? cpdist8 : cpdist4, NULL, dist_table,
                  DIST_ENTRIES, &wd, dist_fast, FAST_DIST_BITS);
    if (r)
        return r;

    const int bmi2 = (cpu_features() & CPU_BMI2) != 0;
    if (lit_tree)
        return big_window ? explode_lit8(bmi2, lit_table, len_table, dist_table, wb, wl, wd)
                          : explode_lit4(bmi2, lit_table, len_table, dist_table, wb, wl, wd);
    return big_window ? explode_nolit8(bmi2, len_table, dist_table, wl, wd)
                      : explode_nolit4(bmi2, len_table, dist_table, wl, wd);
}
