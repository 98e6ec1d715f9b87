// Proves that explode decodes what the tests' implode encoder writes, in all
// four variants (literal tree or raw literals, 4 KiB or 8 KiB dictionary),
// including the longest matches, distances that reach before the first
// byte, output that wraps the window and members big enough for the wide
// distance look-up; that it reports the leftover-input result 5, with the
// bytes it read counted alike wherever the data start in the input
// buffer; that its fast stretches decode as its byte-by-byte loop does;
// and that bad tree descriptions, over-subscribed and incomplete trees and damaged
// data give their results without running on.
#include "decode_fixture.h"

#include "support/implode_encoder.h"
#include "support/zipwriter.h"

#include <random>

namespace {

struct Variant {
    const char *name;
    bool literal_tree;
    bool window8k;
};
const Variant kVariants[] = {
    {"lit8", true, true}, {"lit4", true, false}, {"nolit8", false, true}, {"nolit4", false, false}};

std::string Mixed(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        switch (rng() % 4) {
        case 0:
            s += "imploded member data, ";
            break;
        case 1:
            s += std::string(1 + rng() % 400, (char)('a' + rng() % 3));
            break;
        case 2:
            for (int i = 0; i < 50; i++)
                s += (char)(rng() & 0xff);
            break;
        default:
            if (s.size() > 100)
                s += s.substr(rng() % (s.size() - 100), 100);
            break;
        }
    }
    s.resize(n);
    return s;
}

std::string Str(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

}  // namespace

class Explode : public DecodePathTest {
protected:
    // Explodes packed (with flags, producing n bytes).
    DecodeResult RunExplode(const std::string &packed, uint16_t flags, uint32_t n,
                            int32_t csize_or_all = -1)
    {
        lrec.general_purpose_bit_flag = flags;
        ucsize = n;
        return Run(explode, packed, csize_or_all);
    }

    DecodeResult RoundTrip(const std::string &data, const Variant &v)
    {
        ImplodeResult ir =
            implode_encode((const uint8_t *)data.data(), data.size(), v.literal_tree, v.window8k);
        return RunExplode(Str(ir.data), ir.flags, (uint32_t)data.size());
    }
};

// Every test below on the fast and on the plain processor path.
INSTANTIATE_CPU_PATHS(Explode);

TEST_P(Explode, DecodesAllFourVariants)
{
    for (const Variant &v : kVariants) {
        for (size_t n : {(size_t)1, (size_t)1000, (size_t)WSIZE, (size_t)100000}) {
            SCOPED_TRACE(::testing::Message() << v.name << " size " << n);
            std::string data = Mixed(n, (uint32_t)n);
            DecodeResult r = RoundTrip(data, v);
            // The final look-up may read one byte beyond the data (5).
            EXPECT_TRUE(r.rc == 0 || r.rc == DECODE_LEFTOVER) << r.rc;
            EXPECT_TRUE(r.out == data);
            EXPECT_EQ(r.crc, zipw::Crc32(data));
        }
    }
}

TEST_P(Explode, UsesTheVariantsOwnLiteralsMinimumMatchAndDistanceBits)
{
    // The same tokens mean the same bytes in every variant: a literal, a
    // match of the variant's shortest length at distance 1, and a match at
    // the longest distance the dictionary allows.
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        unsigned min_len = v.literal_tree ? 3 : 2;
        unsigned far = v.window8k ? 8192 : 4096;
        std::string data = Mixed(far, 9);
        std::vector<ImplodeToken> tokens;
        for (char c : data) {
            ImplodeToken t;
            t.byte = (uint8_t)c;
            tokens.push_back(t);
        }
        ImplodeToken m;
        m.literal = false;
        m.length = min_len;
        m.distance = 1;
        tokens.push_back(m);
        m.distance = far;
        tokens.push_back(m);
        std::string want = data + std::string(min_len, data.back());
        want += want.substr(want.size() - far, min_len);
        ImplodeResult ir = implode_tokens(tokens, v.literal_tree, v.window8k);
        DecodeResult r = RunExplode(Str(ir.data), ir.flags, (uint32_t)want.size());
        EXPECT_TRUE(r.rc == 0 || r.rc == DECODE_LEFTOVER) << r.rc;
        EXPECT_TRUE(r.out == want);
    }
}

TEST_P(Explode, LongestMatchIs320BytesWithTwoTreesAnd321WithThree)
{
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        unsigned longest = v.literal_tree ? 321 : 320;
        ImplodeToken lit;
        lit.byte = 'q';
        ImplodeToken m;
        m.literal = false;
        m.length = longest;             // symbol 63 and the extra byte 255
        m.distance = 1;
        ImplodeResult ir = implode_tokens({lit, m, lit}, v.literal_tree, v.window8k);
        DecodeResult r = RunExplode(Str(ir.data), ir.flags, longest + 2);
        EXPECT_TRUE(r.rc == 0 || r.rc == DECODE_LEFTOVER) << r.rc;
        EXPECT_EQ(r.out, std::string(longest + 2, 'q'));
    }
}

TEST_P(Explode, DistanceBeforeTheFirstByteGivesZeroBytes)
{
    // Fill the window with something else first: the zeros must not come
    // from what an earlier member left there.
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        memset(area, 0x55, sizeof(area));
        ImplodeToken a;
        a.byte = 'a';
        ImplodeToken m;
        m.literal = false;
        m.length = 5;
        m.distance = 3;
        ImplodeResult ir = implode_tokens({m, a, m}, v.literal_tree, v.window8k);
        DecodeResult r = RunExplode(Str(ir.data), ir.flags, 11);
        EXPECT_TRUE(r.rc == 0 || r.rc == DECODE_LEFTOVER) << r.rc;
        // 5 zeros, "a", then 2 zeros and "a" repeated from distance 3.
        EXPECT_EQ(r.out, std::string(5, '\0') + "a" + std::string("\0\0a\0\0", 5));
    }
}

TEST_P(Explode, WideDistanceLookupForMembersOver200000Bytes)
{
    // Random data hardly compresses: with a literal tree the member is
    // bigger than 200000 bytes, so the distance tree is looked up 8 bits
    // wide; the output also wraps the window many times.
    std::string data = Mixed(20000, 11);
    std::mt19937 rng(12);
    while (data.size() < 260000)
        data += (char)(rng() & 0xff);
    for (const Variant &v : {kVariants[0], kVariants[1]}) {
        SCOPED_TRACE(v.name);
        ImplodeResult ir =
            implode_encode((const uint8_t *)data.data(), data.size(), v.literal_tree, v.window8k);
        ASSERT_GT(ir.data.size(), 200000u);
        DecodeResult r = RunExplode(Str(ir.data), ir.flags, (uint32_t)data.size());
        EXPECT_TRUE(r.rc == 0 || r.rc == DECODE_LEFTOVER) << r.rc;
        EXPECT_TRUE(r.out == data);
    }
}

TEST_P(Explode, ResultFiveWhenTheCompressedSizeIsNotUsedUpExactly)
{
    std::string data = Mixed(3000, 13);
    ImplodeResult ir = implode_encode((const uint8_t *)data.data(), data.size(), true, true);
    std::string packed = Str(ir.data);
    // Bytes left over after the last code.
    DecodeResult extra = RunExplode(packed + "\x01\x02", ir.flags, (uint32_t)data.size());
    EXPECT_EQ(extra.rc, DECODE_LEFTOVER);
    EXPECT_TRUE(extra.out == data);
    EXPECT_EQ(extra.csize_left, 2);
    // An uncompressed size of 0: the trees are read, nothing is produced,
    // the rest of the data is left over.
    DecodeResult empty = RunExplode(packed, ir.flags, 0);
    EXPECT_EQ(empty.rc, DECODE_LEFTOVER);
    EXPECT_EQ(empty.out, "");
    // Just the trees and an uncompressed size of 0: nothing left, result 0.
    ImplodeResult trees = implode_tokens({}, false, false);
    DecodeResult exact = RunExplode(Str(trees.data), trees.flags, 0);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.out, "");
}

TEST_P(Explode, BadTreesGiveTheirResults)
{
    std::vector<unsigned> len64(64, 6);               // a complete code of 64
    std::vector<unsigned> lit256(256, 8);             // a complete code of 256
    auto desc = [](const std::vector<unsigned> &l) { return Str(implode_tree_description(l)); };
    std::vector<unsigned> len65(65, 6), len63(63, 6);
    std::vector<unsigned> over(64, 1);                // 64 codes of 1 bit
    // 62 codes of 6 bits and one of 5 make a complete code; one more of 16
    // bits is a pattern too many, the smallest excess there can be.
    std::vector<unsigned> over16(62, 6);
    over16.push_back(5);
    over16.push_back(16);
    std::vector<unsigned> incomplete(64, 7);          // fill half of 7 bits
    std::vector<unsigned> lit_incomplete(256, 9);
    std::string some_data(16, '\x5a');
    struct Case {
        const char *name;
        uint16_t flags;
        std::string packed;
        int expected;
    } cases[] = {
        {"length tree with one length too many", 0, desc(len65) + desc(len64) + some_data,
         DECODE_BADDESC},
        {"length tree with one length too few", 0, desc(len63) + desc(len64) + some_data,
         DECODE_BADDESC},
        {"distance tree with one length too many", 0, desc(len64) + desc(len65) + some_data,
         DECODE_BADDESC},
        {"literal tree with one length too few", 4,
         desc(std::vector<unsigned>(255, 8)) + desc(len64) + desc(len64) + some_data,
         DECODE_BADDESC},
        {"bad distance tree after good ones", 6,
         desc(lit256) + desc(len64) + desc(len63) + some_data, DECODE_BADDESC},
        {"over-subscribed length tree", 0, desc(over) + desc(len64) + some_data, DECODE_BADTREE},
        {"length tree over-subscribed by one code of 16 bits", 0,
         desc(over16) + desc(len64) + some_data, DECODE_BADTREE},
        {"over-subscribed distance tree", 4, desc(lit256) + desc(len64) + desc(over) + some_data,
         DECODE_BADTREE},
        {"incomplete length tree", 0, desc(incomplete) + desc(len64) + some_data, DECODE_BAD},
        {"incomplete literal tree", 4, desc(lit_incomplete) + desc(len64) + desc(len64) + some_data,
         DECODE_BAD},
        {"incomplete distance tree", 2, desc(len64) + desc(incomplete) + some_data, DECODE_BAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeResult r = RunExplode(c.packed, c.flags, 100);
        EXPECT_EQ(r.rc, c.expected);
        EXPECT_EQ(r.out, "");
    }
}

TEST_P(Explode, TruncatedOrDamagedDataStopsWithBoundedOutput)
{
    std::string data = Mixed(40000, 14);
    std::mt19937 rng(15);
    for (const Variant &v : kVariants) {
        ImplodeResult ir =
            implode_encode((const uint8_t *)data.data(), data.size(), v.literal_tree, v.window8k);
        std::string packed = Str(ir.data);
        for (int round = 0; round < 40; round++) {
            std::string bad = packed;
            if (round % 2)
                bad.resize(rng() % bad.size());
            else
                for (int j = 0; j < 4; j++)
                    bad[rng() % bad.size()] ^= (char)(1 + rng() % 255);
            SCOPED_TRACE(::testing::Message() << v.name << " round " << round);
            DecodeResult r = RunExplode(bad, ir.flags, (uint32_t)data.size());
            // At most the uncompressed size plus one longest match.
            EXPECT_LE(r.out.size(), data.size() + 321);
            if (round % 2) {
                EXPECT_NE(r.rc, 0) << "truncated data cannot decode cleanly";
            }
        }
    }
}

TEST_P(Explode, HugeDeclaredSizeWithLittleDataFailsEarly)
{
    // A member claiming 1 GiB of output from a few bytes must not make
    // explode produce it from invented input.
    std::string data = Mixed(2000, 16);
    ImplodeResult ir = implode_encode((const uint8_t *)data.data(), data.size(), false, false);
    DecodeResult r = RunExplode(Str(ir.data), ir.flags, 1u << 30);
    EXPECT_EQ(r.rc, DECODE_BAD);
    EXPECT_LT(r.out.size(), (size_t)1 << 20);
}

// Where a member's data start within the input buffer decides where the
// decoder changes between loading whole words and reading byte by byte;
// the count of bytes read (csize after the member), the result and the
// output must not depend on it. The encoder's members end with their last
// code, so the byte-by-byte count reads exactly their bytes: an exact
// member gives 0 with nothing left, one with 3 or 20 bytes more (the
// latter lets the word loads reach the last code) gives the result 5 with
// those bytes left. Members of a few input buffers, in every variant, at every
// start offset 0..40 within the buffer.
TEST_P(Explode, BytesReadAndResultDoNotDependOnWhereTheDataStart)
{
    std::string data = Mixed(12000, 31);
    for (const Variant &v : kVariants) {
        ImplodeResult ir =
            implode_encode((const uint8_t *)data.data(), data.size(), v.literal_tree, v.window8k);
        std::string packed = Str(ir.data);
        for (int32_t over : {0, 3, 20}) {
            int32_t cs = (int32_t)packed.size() + over;
            for (int32_t offset = 0; offset <= 40; offset++) {
                SCOPED_TRACE(::testing::Message()
                             << v.name << " over " << over << " offset " << offset);
                std::string in = Path("shifted.bin");
                WriteFile(in,
                          std::string((size_t)offset, '\x55') + packed + std::string(24, '\x01'));
                ASSERT_EQ(decode_session_begin(in.c_str(), cs, -1), 0);
                tflag = 1;
                ASSERT_EQ(seek_input_block(offset), 0);
                csize = cs;
                lrec.general_purpose_bit_flag = ir.flags;
                ucsize = (uint32_t)data.size();
                int rc = explode();
                FlushOutput();
                uint32_t crc = crc32val ^ 0xFFFFFFFFu;
                int32_t left = csize;
                decode_session_end();
                tflag = 0;
                EXPECT_EQ(crc, zipw::Crc32(data));
                EXPECT_EQ(rc, over ? DECODE_LEFTOVER : DECODE_OK);
                EXPECT_EQ(left, over);
            }
        }
    }
}

// The fast stretches (word loads, one-level tables, copies that may write
// past a match's end) against the byte-by-byte loop: on sound members of
// every variant, short and long (the wide tables, the window wrapping,
// copies from its older part), with long literal codes from random bytes,
// and on truncated or damaged copies whose compressed size may also reach
// into the bytes after them, both ways give the same result, output and
// count of bytes read.
TEST_P(Explode, FastStretchesDecodeAsTheByteLoopDoes)
{
    std::mt19937 rng(41);
    for (const Variant &v : kVariants) {
        for (uint32_t n : {3000u, 70000u}) {
            std::string data = Mixed(n, n + v.window8k);
            ImplodeResult ir = implode_encode((const uint8_t *)data.data(), data.size(),
                                              v.literal_tree, v.window8k);
            std::string packed = Str(ir.data);
            for (int round = 0; round < 30; round++) {
                std::string bad = packed;
                if (round % 3 == 1) {
                    bad.resize(200 + rng() % (bad.size() - 200));
                } else if (round % 3 == 2) {
                    for (int j = 0; j < 3; j++)
                        bad[200 + rng() % (bad.size() - 200)] ^= (char)(1 + rng() % 255);
                }
                std::string tail;
                for (int j = 0; j < 64; j++)
                    tail += (char)(rng() & 0xff);
                int32_t cs = (int32_t)bad.size() + (round % 2 ? (int32_t)(rng() % 40) : 0);
                SCOPED_TRACE(::testing::Message() << v.name << " size " << n << " round " << round);
                lrec.general_purpose_bit_flag = ir.flags;
                ucsize = n;
                // The window as each leaves it, from the same start: a later
                // deflated member may read it.
                memset(area, 0x5a, WSIZE);
                DecodeResult fast = Run(explode, bad, cs, tail);
                std::string fast_window((const char *)area, WSIZE);
                explode_fast_stretch = 0;
                memset(area, 0x5a, WSIZE);
                DecodeResult slow = Run(explode, bad, cs, tail);
                explode_fast_stretch = 1;
                EXPECT_TRUE(fast_window == std::string((const char *)area, WSIZE));
                if (round == 0) {
                    EXPECT_EQ(fast.rc, DECODE_OK);
                }
                EXPECT_EQ(fast.rc, slow.rc);
                EXPECT_EQ(fast.csize_left, slow.csize_left);
                EXPECT_EQ(fast.out.size(), slow.out.size());
                EXPECT_TRUE(fast.out == slow.out);
            }
        }
    }
}
