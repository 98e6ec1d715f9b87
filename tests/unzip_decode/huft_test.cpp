// Proves huft_build, the linked-table builder kept for the tests
// (huft_build.cpp), and through it the steps it shares with the decoders'
// table_build (counting the lengths, grouping long codes, reversing bit
// patterns): every code of a complete code decodes to its symbol through
// the first-level table and, for codes longer than the look-up width, one
// sub-table; the width is fitted to the code lengths present; and the
// results for empty, complete, incomplete and over-subscribed codes are the
// ones the decoders rely on.
#include "decode_fixture.h"
#include "unzip_decode/huft_build.h"

namespace {

// Canonical codes: sorted by length then symbol, shortest first.
std::vector<uint32_t> CanonicalCodes(const std::vector<unsigned> &len)
{
    std::vector<uint32_t> code(len.size(), 0);
    uint32_t next = 0;
    for (unsigned l = 1; l <= 16; l++) {
        for (size_t s = 0; s < len.size(); s++)
            if (len[s] == l)
                code[s] = next++;
        next <<= 1;
    }
    return code;
}

uint32_t Reverse(uint32_t code, unsigned len)
{
    uint32_t r = 0;
    for (unsigned i = 0; i < len; i++)
        r = (r << 1) | ((code >> i) & 1);
    return r;
}

}  // namespace

TEST(HuftBuild, EveryCodeDecodesToItsSymbolIncludingSubTables)
{
    // 64 symbols: lengths 1..9, then 20 of 14, 13 of 15 and 22 of 16 bits,
    // a complete code (the Kraft sum is exactly 1).
    std::vector<unsigned> len;
    for (unsigned l = 1; l <= 9; l++)
        len.push_back(l);
    len.insert(len.end(), 20, 14);
    len.insert(len.end(), 13, 15);
    len.insert(len.end(), 22, 16);
    ASSERT_EQ(len.size(), 64u);
    uint16_t base[64], ext[64];
    for (unsigned i = 0; i < 64; i++) {
        base[i] = (uint16_t)(1000 + i);
        ext[i] = (uint16_t)(i % 9);
    }
    HuftEntry *t = nullptr;
    int m = 7;
    ASSERT_EQ(huft_build(len.data(), 64, 0, base, ext, &t, &m), HUFT_COMPLETE);
    ASSERT_EQ(m, 7);
    std::vector<uint32_t> code = CanonicalCodes(len);
    for (unsigned sym = 0; sym < 64; sym++) {
        SCOPED_TRACE(sym);
        uint32_t bits = Reverse(code[sym], len[sym]);   // first bit lowest
        const HuftEntry *e = t + (bits & mask_bits[m]);
        unsigned used = 0;
        if (e->op > HUFT_OP_LITERAL && e->op != HUFT_OP_INVALID) {
            used = e->bits;
            e = e->v.t + ((bits >> used) & mask_bits[e->op - 16]);
        }
        ASSERT_NE(e->op, HUFT_OP_INVALID);
        EXPECT_EQ(used + e->bits, len[sym]);
        EXPECT_EQ(e->v.n, 1000 + sym);
        EXPECT_EQ(e->op, sym % 9);
    }
    huft_free(t);
}

TEST(HuftBuild, ResultsAndWidths)
{
    struct Case {
        const char *name;
        std::vector<unsigned> len;
        int width_in;
        int expected;
        int width_out;
    } cases[] = {
        {"all lengths zero", {0, 0, 0, 0}, 9, HUFT_COMPLETE, 0},
        {"single code of 1 bit", {0, 1, 0}, 9, HUFT_COMPLETE, 1},
        {"single code of 2 bits", {0, 2, 0}, 9, HUFT_INCOMPLETE, 2},
        {"two codes of 1 bit", {1, 1}, 9, HUFT_COMPLETE, 1},
        {"three codes of 1 bit", {1, 1, 1}, 9, HUFT_BADLENGTHS, 9},
        {"width raised to the shortest code",
         {12, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         0,
         HUFT_COMPLETE,
         1},
        {"width raised to the shortest, long codes", {7, 7}, 5, HUFT_INCOMPLETE, 7},
        {"width lowered to the longest code", {2, 2, 2, 2}, 9, HUFT_COMPLETE, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HuftEntry *t = nullptr;
        int m = c.width_in;
        int r = huft_build(c.len.data(), (unsigned)c.len.size(), (unsigned)c.len.size(), nullptr,
                           nullptr, &t, &m);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(m, c.width_out);
        EXPECT_EQ(t == nullptr, r == HUFT_BADLENGTHS || c.width_out == 0);
        huft_free(t);
    }
}

TEST(HuftBuild, SimpleSymbolsAreLiteralsAndEndOfBlock)
{
    // 257 simple symbols: bytes become literals, 256 the end of block; the
    // next symbols take their op and value from the tables.
    std::vector<unsigned> len(259, 9);
    len[0] = len[1] = len[2] = len[3] = 7;   // keeps the code within 9 bits
    const uint16_t base[2] = {3, 4}, ext[2] = {0, 2};
    HuftEntry *t = nullptr;
    int m = 9;
    int r = huft_build(len.data(), 259, 257, base, ext, &t, &m);
    ASSERT_NE(r, HUFT_BADLENGTHS);
    std::vector<uint32_t> code = CanonicalCodes(len);
    auto lookup = [&](unsigned sym) { return t[Reverse(code[sym], len[sym]) & mask_bits[m]]; };
    EXPECT_EQ(lookup('A').op, HUFT_OP_LITERAL);
    EXPECT_EQ(lookup('A').v.n, 'A');
    EXPECT_EQ(lookup(256).op, HUFT_OP_END);
    EXPECT_EQ(lookup(258).op, 2);
    EXPECT_EQ(lookup(258).v.n, 4);
    huft_free(t);
}
