// huft_build: decoding tables in the linked form (every table allocated with
// one hidden entry in front that links to the next table of the same
// code), from code lengths as table_build takes them. The decoders build
// their tables with table_build (unzip/inflate.cpp), in the packed form;
// this builder is linked into the decoder tests only, which check it
// against canonical codes. It shares the steps of counting the lengths and
// grouping the long codes with table_build (unzip/decoders.h).
#include "unzip_decode/huft_build.h"

#include <stdlib.h>
#include <string.h>

// Allocates a table of 2^bits entries, all "no code", with the hidden link
// entry in front, and appends it to the chain that ends at *last. Returns
// the table, or null when memory fails.
static HuftEntry *huft_alloc(unsigned bits, HuftEntry **last)
{
    size_t size = (size_t)1 << bits;
    HuftEntry *p = (HuftEntry *)malloc((size + 1) * sizeof(HuftEntry));
    if (!p)
        return NULL;
    p[0].op = 0;
    p[0].bits = 0;
    p[0].v.t = NULL;
    for (size_t i = 1; i <= size; i++) {
        p[i].op = HUFT_OP_INVALID;
        p[i].bits = (uint8_t)bits;
        p[i].v.n = 0;
    }
    if (*last)
        (*last)[-1].v.t = p + 1;
    *last = p + 1;
    return p + 1;
}

// The table entry of symbol sym, consuming len bits (see huft_build).
static inline HuftEntry huft_entry(unsigned sym, unsigned len, unsigned s, const uint16_t *d,
                                   const uint16_t *e)
{
    HuftEntry ent;
    if (sym < s) {
        ent.op = sym < 256 ? HUFT_OP_LITERAL : HUFT_OP_END;
        ent.v.n = (uint16_t)sym;
    } else {
        ent.op = (uint8_t)e[sym - s];
        ent.v.n = d[sym - s];
    }
    ent.bits = (uint8_t)len;
    return ent;
}

// Sorts the symbols with a code by length, then by value, into sorted[]
// and gives each its canonical code (code[k] for sorted[k]). Returns the
// number of codes.
static unsigned sort_codes(const unsigned *b, unsigned n, const unsigned count[BMAX + 1],
                           uint16_t *sorted, unsigned *code)
{
    unsigned offs[BMAX + 2];

    offs[1] = 0;
    for (unsigned len = 1; len <= BMAX; len++)
        offs[len + 1] = offs[len] + count[len];
    for (unsigned i = 0; i < n; i++)
        if (b[i])
            sorted[offs[b[i]]++] = (uint16_t)i;
    unsigned c = 0, k = 0;
    for (unsigned len = 1; len <= BMAX; len++) {
        for (unsigned j = 0; j < count[len]; j++)
            code[k++] = c++;
        c <<= 1;
    }
    return k;
}

int huft_build(const unsigned *b, unsigned n, unsigned s, const uint16_t *d, const uint16_t *e,
               HuftEntry **t, int *m)
{
    unsigned count[BMAX + 1], lower[BMAX + 1];
    uint16_t sorted[N_MAX];
    unsigned code[N_MAX];
    unsigned minlen, maxlen;
    int32_t left;
    int incomplete;

    *t = NULL;
    int r = count_lengths(b, n, count, lower, &minlen, &maxlen, &left, &incomplete);
    if (r != HUFT_COMPLETE)
        return r;
    if (count[0] == n) {
        *m = 0;                         // an empty code: valid, no table
        return HUFT_COMPLETE;
    }

    unsigned l = (unsigned)*m;
    if (l < minlen)
        l = minlen;
    if (l > maxlen)
        l = maxlen;
    *m = (int)l;

    unsigned ncodes = sort_codes(b, n, count, sorted, code);

    HuftEntry *last = NULL;
    HuftEntry *root = huft_alloc(l, &last);
    if (!root)
        return HUFT_NOMEM;

    unsigned i = 0;
    // Codes that fit the first level fill every entry their bits select.
    for (; i < ncodes && b[sorted[i]] <= l; i++) {
        unsigned len = b[sorted[i]];
        HuftEntry ent = huft_entry(sorted[i], len, s, d, e);
        for (unsigned x = bit_reverse(code[i], len); x < (1u << l); x += 1u << len)
            root[x] = ent;
    }
    // Longer codes: one sub-table per first-level prefix, as wide as the
    // longest code under it. Codes sharing a prefix are consecutive here.
    while (i < ncodes) {
        unsigned prefix, sb;
        unsigned j = prefix_group(b, sorted, code, i, ncodes, l, &prefix, &sb);
        HuftEntry *sub = huft_alloc(sb, &last);
        if (!sub) {
            huft_free(root);
            return HUFT_NOMEM;
        }
        HuftEntry *link = &root[bit_reverse(prefix, l)];
        link->op = (uint8_t)(16 + sb);
        link->bits = (uint8_t)l;
        link->v.t = sub;
        for (; i < j; i++) {
            unsigned len = b[sorted[i]] - l;
            HuftEntry ent = huft_entry(sorted[i], len, s, d, e);
            unsigned low = code[i] & ((1u << len) - 1);
            for (unsigned x = bit_reverse(low, len); x < (1u << sb); x += 1u << len)
                sub[x] = ent;
        }
    }
    *t = root;
    return incomplete ? HUFT_INCOMPLETE : HUFT_COMPLETE;
}

int huft_free(HuftEntry *t)
{
    while (t) {
        HuftEntry *next = t[-1].v.t;
        free(t - 1);
        t = next;
    }
    return 0;
}
