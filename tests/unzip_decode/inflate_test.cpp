// Proves that inflate decodes every kind of raw DEFLATE stream that zlib
// writes (all levels and strategies, many kinds and sizes of input) to the
// exact bytes and CRC, that it handles the corner cases of the format as
// the engine requires (hand-made streams), and that truncated or damaged
// streams fail quickly instead of running on.
#include "decode_fixture.h"
#include "support/zipwriter.h"

#include <zlib.h>

#include <random>

namespace {

std::string ZlibDeflate(const std::string &data, int level, int strategy)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = (uInt)data.size();
    zs.next_out = (Bytef *)&out[0];
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string TextInput(size_t n, uint32_t seed)
{
    static const char *words[] = {
        "the ", "setup ",      "archive ", "member ",   "window ", "of ",       "and ",
        "a ",   "compressed ", "data\n",   "launcher ", "files, ", "progress ", "bar. "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += words[rng() % (sizeof(words) / sizeof(words[0]))];
    s.resize(n);
    return s;
}

std::string BinaryInput(size_t n)
{
    std::string exe = qvtest::ReadFile("/proc/self/exe"), s;
    if (exe.empty())
        exe =
            "\x7f"
            "ELF";
    while (s.size() < n)
        s += exe;
    s.resize(n);
    return s;
}

std::string RandomInput(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(rng() & 0xff);
    return s;
}

std::string RepetitiveInput(size_t n)
{
    std::string s;
    while (s.size() < n) {
        s += "abcabcabcabc";
        s += std::string(300, '\0');
        s += "x";
    }
    s.resize(n);
    return s;
}

struct Input {
    const char *name;
    std::string data;
};

std::vector<Input> Inputs(size_t n)
{
    return {{"text", TextInput(n, 1)},
            {"binary", BinaryInput(n)},
            {"random", RandomInput(n, 2)},
            {"repetitive", RepetitiveInput(n)}};
}

struct Strategy {
    const char *name;
    int value;
};
const Strategy kStrategies[] = {
    {"default", Z_DEFAULT_STRATEGY},
    {"filtered", Z_FILTERED},
    {"huffman", Z_HUFFMAN_ONLY},
    {"rle", Z_RLE},
    {"fixed", Z_FIXED}};

}  // namespace

class Inflate : public DecodePathTest {
protected:
    void ExpectRoundTrip(const std::string &data, int level, int strategy)
    {
        std::string packed = ZlibDeflate(data, level, strategy);
        DecodeResult r = Run(inflate, packed);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.out.size(), data.size());
        ASSERT_TRUE(r.out == data);
        ASSERT_EQ(r.crc, zipw::Crc32(data));
    }
};

// Every test below on the fast and on the plain processor path.
INSTANTIATE_CPU_PATHS(Inflate);

TEST_P(Inflate, DecodesZlibStreamsOfEveryLevelAndStrategy)
{
    for (size_t n : {(size_t)0, (size_t)1, (size_t)32767, (size_t)32768, (size_t)32769}) {
        for (const Input &in : Inputs(n)) {
            for (int level = 0; level <= 9; level++) {
                for (const Strategy &st : kStrategies) {
                    SCOPED_TRACE(::testing::Message() << in.name << " size " << n << " level "
                                                      << level << " " << st.name);
                    ExpectRoundTrip(in.data, level, st.value);
                    if (HasFatalFailure())
                        return;
                }
            }
        }
    }
}

TEST_P(Inflate, DecodesStreamsOfSeveralMebibytes)
{
    const size_t n = 3 * 1024 * 1024 + 123;
    for (const Input &in : Inputs(n)) {
        for (int level : {1, 6, 9}) {
            for (const Strategy &st : {kStrategies[0], kStrategies[3]}) {
                SCOPED_TRACE(::testing::Message()
                             << in.name << " level " << level << " " << st.name);
                ExpectRoundTrip(in.data, level, st.value);
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

TEST_P(Inflate, WritesEveryFullOutputBufferOnceThenTheRest)
{
    std::vector<int> calls;
    static std::vector<int> *seen;
    seen = &calls;
    pCallBack = [](int n) { seen->push_back(n); };
    std::string data = TextInput(70000, 3);
    DecodeResult r = Run(inflate, ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY));
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == data);
    // Every full output buffer is written once, then the rest.
    ASSERT_EQ(calls.size(), (70000 + OUTBUFSIZ - 1) / OUTBUFSIZ);
    for (size_t i = 0; i + 1 < calls.size(); i++)
        EXPECT_EQ(calls[i], (int)((i + 1) * OUTBUFSIZ));
    EXPECT_EQ(calls.back(), 70000);
}

TEST_P(Inflate, StopsAtTheMembersCompressedSize)
{
    // Bytes after the member in the file are never taken as its data.
    std::string data = TextInput(5000, 4);
    std::string packed = ZlibDeflate(data, 9, Z_DEFAULT_STRATEGY);
    DecodeResult ok = Run(inflate, packed, -1, std::string(64, '\xff'));
    EXPECT_EQ(ok.rc, 0);
    EXPECT_TRUE(ok.out == data);
    DecodeResult cut = Run(inflate, packed, (int32_t)packed.size() - 1,
                           packed.substr(packed.size() - 1));
    EXPECT_EQ(cut.rc, DECODE_BAD);
}

TEST_P(Inflate, FailsOnTruncationQuickly)
{
    // No proper prefix of a stream holds all the bits the decoder needs:
    // cut everywhere near both ends and at points spread over the middle.
    for (const Input &in : Inputs(3000)) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
            for (int level : {0, 6}) {
                std::string packed = ZlibDeflate(in.data, level, strategy);
                std::vector<size_t> cuts;
                for (size_t c = 0; c < packed.size(); c++)
                    if (c < 16 || c + 16 >= packed.size() || c % (packed.size() / 40 + 1) == 0)
                        cuts.push_back(c);
                for (size_t cut : cuts) {
                    SCOPED_TRACE(::testing::Message()
                                 << in.name << " level " << level << " strategy " << strategy
                                 << " cut at " << cut << " of " << packed.size());
                    testing::internal::CaptureStderr();
                    DecodeResult r = Run(inflate, packed.substr(0, cut));
                    testing::internal::GetCapturedStderr();
                    ASSERT_NE(r.rc, 0);
                    ASSERT_LE(r.out.size(), in.data.size());
                }
            }
        }
    }
}

TEST_P(Inflate, DamagedStreamsNeverRunOn)
{
    // Flipped bytes: any result is allowed except running without bound.
    std::string data = TextInput(20000, 5);
    std::string packed = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
    std::mt19937 rng(6);
    for (int round = 0; round < 200; round++) {
        std::string bad = packed;
        for (int j = 0; j < 3; j++)
            bad[rng() % bad.size()] ^= (char)(1 + rng() % 255);
        SCOPED_TRACE(round);
        testing::internal::CaptureStderr();
        DecodeResult r = Run(inflate, bad);
        testing::internal::GetCapturedStderr();
        // Every 1 bit can make at most one match of 258 bytes.
        ASSERT_LE(r.out.size(), bad.size() * 8 * 258);
    }
}

// --- Hand-made streams ----------------------------------------------------

namespace {

// Fixed literal/length code of symbol sym (RFC 1951, 3.2.6).
void FixedLitLen(BitStream &bs, unsigned sym)
{
    if (sym < 144)
        bs.code(0x30 + sym, 8);
    else if (sym < 256)
        bs.code(0x190 + sym - 144, 9);
    else if (sym < 280)
        bs.code(sym - 256, 7);
    else
        bs.code(0xc0 + sym - 280, 8);
}

// A stored block with the given bytes.
void Stored(BitStream &bs, bool last, const std::string &data)
{
    bs.bits(last, 1).bits(0, 2).align();
    bs.bits((uint32_t)data.size(), 16).bits((uint32_t)~data.size() & 0xffff, 16);
    for (char c : data)
        bs.byte((uint8_t)c);
}

}  // namespace

struct HandCase {
    const char *name;
    std::string stream;
    int expected;
    std::string output;         // checked when expected is 0
    const char *message;        // expected on standard error, or ""
};

static std::vector<HandCase> HandCases()
{
    std::vector<HandCase> cases;
    {
        BitStream bs;
        Stored(bs, true, "");
        cases.push_back({"empty stored block", bs.done(), 0, "", ""});
    }
    {
        BitStream bs;
        bs.bits(1, 1).bits(0, 2).align().bits(5, 16).bits(0xfffb, 16);  // NLEN not ~LEN
        for (char c : std::string("abcde"))
            bs.byte((uint8_t)c);
        cases.push_back({"stored block with bad complement", bs.done(), DECODE_BAD, "", ""});
    }
    {
        BitStream bs;
        bs.bits(1, 1).bits(3, 2);
        cases.push_back({"block type 3", bs.done(), DECODE_BADTREE, "", ""});
    }
    {
        BitStream bs;
        bs.bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(15, 4);  // HLIT 287
        for (int i = 0; i < 19; i++)
            bs.bits(4, 3);
        cases.push_back({"287 literal/length codes", bs.done(), DECODE_BAD, "", ""});
    }
    {
        BitStream bs;
        bs.bits(1, 1).bits(2, 2).bits(0, 5).bits(30, 5).bits(0, 4);  // HDIST 31
        for (int i = 0; i < 4; i++)
            bs.bits(2, 3);
        cases.push_back({"31 distance codes", bs.done(), DECODE_BAD, "", ""});
    }
    {
        // Code-length code: 19 lengths of 1 are over-subscribed.
        BitStream bs;
        bs.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(15, 4);
        for (int i = 0; i < 19; i++)
            bs.bits(1, 3);
        cases.push_back({"over-subscribed code-length code", bs.done(), DECODE_BADTREE, "", ""});
    }
    {
        // Code-length code with one code of 2 bits: incomplete.
        BitStream bs;
        bs.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4);
        bs.bits(0, 3).bits(0, 3).bits(0, 3).bits(2, 3);  // only symbol 0 has a length
        bs.bits(0, 16);
        cases.push_back({"incomplete code-length code", bs.done(), DECODE_BAD, "", ""});
    }
    // The remaining dynamic blocks share a code-length code that has the
    // lengths 0 (code 00), 1 (01), 2 (10) and the zero run 18 (11), all of
    // 2 bits.
    auto header = [](BitStream &bs, unsigned hlit, unsigned hdist) {
        bs.bits(1, 1).bits(2, 2).bits(hlit - 257, 5).bits(hdist - 1, 5).bits(14, 4);
        // order: 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
        const unsigned lens[18] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
        for (unsigned l : lens)
            bs.bits(l, 3);
    };
    // Canonical codes of that code: 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11.
    auto len0 = [](BitStream &bs, unsigned count) {
        while (count >= 11) {
            unsigned r = count > 138 ? 138 : count;
            bs.code(3, 2).bits(r - 11, 7);
            count -= r;
        }
        while (count--)
            bs.code(0, 2);
    };
    // A whole dynamic header: the literal/length symbols listed (ascending,
    // the last one ends the code) get their lengths of 1 or 2 bits, every
    // other symbol 0; the distance code likewise (an empty list: one unused
    // distance code).
    using Lengths = std::vector<std::pair<unsigned, unsigned>>;
    auto dynamic = [&](BitStream &bs, const Lengths &lits, const Lengths &dists) {
        unsigned hlit = lits.back().first + 1, hdist = dists.empty() ? 1 : dists.back().first + 1;
        header(bs, hlit, hdist);
        for (const auto &[list, count] :
             {std::make_pair(&lits, hlit), std::make_pair(&dists, hdist)}) {
            unsigned next = 0;
            for (const auto &[sym, len] : *list) {
                len0(bs, sym - next);
                bs.code(len, 2);
                next = sym + 1;
            }
            len0(bs, count - next);
        }
    };
    {
        // Literal/length code: 'A' and 256 of 2 bits each leave half the
        // patterns free: incomplete.
        BitStream bs;
        dynamic(bs, {{'A', 2}, {256, 2}}, {{0, 1}});    // one distance code of 1 bit
        bs.code(0, 2).code(1, 2);
        cases.push_back({"incomplete literal tree", bs.done(), DECODE_BAD, "",
                         " incomplete literal tree"});
    }
    {
        // 'A' (1 bit: 0), 256 (2 bits: 10), 257 (2 bits: 11); the distance
        // code is a single 1-bit code.
        BitStream bs;
        dynamic(bs, {{'A', 1}, {256, 2}, {257, 2}}, {{0, 1}});
        // 'A', then length 3 at distance 1 (symbol 257, distance 0 = "0"),
        // then end of block.
        bs.code(0, 1).code(3, 2).code(0, 1).code(2, 2);
        cases.push_back({"single 1-bit distance code", bs.done(), 0, "AAAA", ""});
    }
    {
        // Over-subscribed literal/length lengths: three codes of 1 bit.
        BitStream bs;
        dynamic(bs, {{'A', 1}, {'B', 1}, {256, 1}}, {{0, 1}});
        cases.push_back({"over-subscribed literal tree", bs.done(), DECODE_BADTREE, "", ""});
    }
    {
        // A repeat of zeros that runs past the announced lengths.
        BitStream bs;
        header(bs, 257, 1);
        len0(bs, 250);
        bs.code(3, 2).bits(127, 7);     // 138 more zeros
        cases.push_back({"repeat past the last length", bs.done(), DECODE_BAD, "", ""});
    }
    // Distance codes at their limits. These blocks have a code-length code
    // of their own: the lengths 1 and 5 and the repeat 16 get 2 bits (00,
    // 01, 10), the length 4 and the zero run 18 get 3 bits (110, 111). The
    // literal/length code is 'A' (0) and end of block (1), of 1 bit each;
    // the distance lengths are given as steps: a length (4 or 5), or -n
    // for the repeat 16 of the previous length n times (3..6).
    auto limits = [](BitStream &bs, unsigned hdist, const std::vector<int> &steps) {
        bs.bits(1, 1)                   // BFINAL: the last block
            .bits(2, 2)                 // BTYPE: dynamic codes
            .bits(0, 5)                 // HLIT: 257 literal/length codes
            .bits(hdist - 1, 5)         // HDIST: hdist distance codes
            .bits(14, 4);               // HCLEN: 18 code-length lengths
        // Their order: 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
        const unsigned lens[18] = {2, 0, 3, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 2};
        for (unsigned l : lens)
            bs.bits(l, 3);
        bs.code(7, 3).bits(65 - 11, 7);                        // 18: symbols 0..64 unused
        bs.code(0, 2);                                         // 'A' (65): 1 bit
        bs.code(7, 3).bits(138 - 11, 7).code(7, 3).bits(52 - 11, 7);  // 18, 18: 66..255 unused
        bs.code(0, 2);                                         // 256: 1 bit
        for (int step : steps) {
            if (step == 4)
                bs.code(6, 3);                                 // length 4
            else if (step == 5)
                bs.code(1, 2);                                 // length 5
            else
                bs.code(2, 2).bits((unsigned)(-step - 3), 2);  // 16: repeat -step times
        }
        bs.code(0, 1).code(1, 1);                              // 'A', end of block
    };
    {
        // HDIST 31: 32 distance codes of 5 bits, a complete code, but
        // there are only 30 distances.
        BitStream bs;
        limits(bs, 32, {5, -6, -6, -6, -6, -6, 5});
        cases.push_back({"32 distance codes", bs.done(), DECODE_BAD, "", ""});
    }
    {
        // HDIST 29: 30 distance codes, two of 4 bits and 28 of 5 (a
        // complete code), the last repeat ending exactly at the last length.
        BitStream bs;
        limits(bs, 30, {4, 4, 5, -6, -6, -6, -6, -3});
        cases.push_back({"30 distance codes, a repeat to the last length", bs.done(), 0, "A", ""});
    }
    {
        // The same with a last repeat of 6: 3 lengths past the 287 announced.
        BitStream bs;
        limits(bs, 30, {4, 4, 5, -6, -6, -6, -6, -6});
        cases.push_back({"repeat 3 past the last distance length", bs.done(), DECODE_BAD, "", ""});
    }
    {
        // A block with an empty distance code may hold literals only.
        BitStream bs;
        dynamic(bs, {{'A', 1}, {256, 1}}, {});          // no distance code at all
        bs.code(0, 1).code(0, 1).code(1, 1);
        cases.push_back({"literals with an empty distance code", bs.done(), 0, "AA", ""});
    }
    {
        // The same block with a match: nothing to decode the distance from.
        BitStream bs;
        dynamic(bs, {{'A', 1}, {256, 2}, {257, 2}}, {});
        bs.code(0, 1).code(3, 2).bits(0, 8);
        cases.push_back({"match with an empty distance code", bs.done(), DECODE_BAD, "", ""});
    }
    for (unsigned sym : {286u, 287u}) {
        BitStream bs;
        bs.bits(1, 1).bits(1, 2);
        FixedLitLen(bs, 'z');
        FixedLitLen(bs, sym);
        bs.bits(0, 5);
        FixedLitLen(bs, 256);
        cases.push_back({sym == 286 ? "fixed block with symbol 286" : "fixed block with symbol 287",
                         bs.done(), DECODE_BAD, "", ""});
    }
    {
        // Fixed block, distance code 30 (there are only 30 distances).
        BitStream bs;
        bs.bits(1, 1).bits(1, 2);
        FixedLitLen(bs, 'z');
        FixedLitLen(bs, 257);
        bs.code(30, 5);
        FixedLitLen(bs, 256);
        cases.push_back({"fixed block with distance code 30", bs.done(), DECODE_BAD, "", ""});
    }
    {
        BitStream bs;
        bs.bits(1, 1).bits(1, 2);
        FixedLitLen(bs, 'x');
        FixedLitLen(bs, 285);           // length 258
        bs.code(0, 5);                  // distance 1
        FixedLitLen(bs, 256);
        cases.push_back({"length 258 at distance 1", bs.done(), 0, std::string(259, 'x'), ""});
    }
    {
        // 32768 bytes stored, then a fixed block with a match of 3 at
        // distance 32768 (code 29, 13 extra bits 8191).
        std::string first = RandomInput(32768, 7);
        BitStream bs;
        Stored(bs, false, first.substr(0, 30000));
        Stored(bs, false, first.substr(30000));
        bs.bits(1, 1).bits(1, 2);
        FixedLitLen(bs, 257);
        bs.code(29, 5).bits(8191, 13);
        FixedLitLen(bs, 256);
        cases.push_back({"distance 32768", bs.done(), 0, first + first.substr(0, 3), ""});
    }
    {
        // A stored block, then a fixed one, then a stored one again.
        BitStream bs;
        Stored(bs, false, "abc");
        bs.bits(0, 1).bits(1, 2);
        FixedLitLen(bs, 'd');
        FixedLitLen(bs, 256);
        Stored(bs, true, "ef");
        cases.push_back({"blocks of every type in a row", bs.done(), 0, "abcdef", ""});
    }
    return cases;
}

TEST_P(Inflate, HandMadeStreams)
{
    for (const HandCase &c : HandCases()) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        DecodeResult r = Run(inflate, c.stream);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.rc, c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(r.out == c.output) << r.out.size() << " bytes";
            EXPECT_EQ(r.crc, zipw::Crc32(c.output));
        }
        EXPECT_EQ(err, c.message);
    }
}

TEST_P(Inflate, DistanceBeforeTheFirstByteReadsThePreviousWindow)
{
    // The window is kept between members: a second member may copy what the
    // first one left in it. The first fills the window and 10 bytes more,
    // so window positions 32763.. hold its bytes 32763.. .
    std::string first = RandomInput(WSIZE + 10, 8);
    ASSERT_EQ(Run(inflate, ZlibDeflate(first, 6, Z_DEFAULT_STRATEGY)).rc, 0);
    BitStream bs;
    bs.bits(1, 1).bits(1, 2);
    FixedLitLen(bs, 258);               // length 4
    bs.code(4, 5).bits(0, 1);           // distance 5
    FixedLitLen(bs, 256);
    DecodeResult r = Run(inflate, bs.done());
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out == first.substr(WSIZE - 5, 4));
}

namespace {

struct Token {
    int literal;                // -1 for a match
    unsigned length, distance;
};

// Fixed-code bits of a length (257..285 with extra bits) or distance.
void FixedLength(BitStream &bs, unsigned len)
{
    static const unsigned base[29] = {
        3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const unsigned extra[29] = {
        0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    unsigned i = 28;
    while (base[i] > len)
        i--;
    FixedLitLen(bs, 257 + i);
    bs.bits(len - base[i], extra[i]);
}

void FixedDistance(BitStream &bs, unsigned dist)
{
    static const unsigned base[30] = {
        1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    unsigned i = 29;
    while (base[i] > dist)
        i--;
    bs.code(i, 5).bits(dist - base[i], i < 4 ? 0 : i / 2 - 1);
}

}  // namespace

TEST_P(Inflate, TheWindowAfterAMemberIsThatOfTheCircularWindow)
{
    // After a member the window holds its byte t in slot t mod 32768 and,
    // where the member is shorter, what the slot held before; a member
    // that reaches before its first byte reads those slots. Members
    // shorter than the window, just longer, and long enough for the
    // decoder to move its work along once or many times.
    std::string window = RandomInput(WSIZE, 20);
    ASSERT_EQ(Run(inflate, ZlibDeflate(window, 6, Z_DEFAULT_STRATEGY)).rc, 0);
    for (size_t size : {(size_t)100, (size_t)WSIZE + 10, (size_t)240000, (size_t)600000}) {
        SCOPED_TRACE(size);
        std::string first = size < 100000 ? RandomInput(size, 21) : TextInput(size, 21);
        ASSERT_EQ(Run(inflate, ZlibDeflate(first, 6, Z_DEFAULT_STRATEGY)).rc, 0);
        for (size_t t = 0; t < first.size(); t++)
            window[t % WSIZE] = first[t];
        for (unsigned d : {1u, 4u, 300u, 32768u}) {
            BitStream bs;
            bs.bits(1, 1).bits(1, 2);
            FixedLength(bs, 3);
            FixedDistance(bs, d);
            FixedLitLen(bs, 256);
            DecodeResult r = Run(inflate, bs.done());
            ASSERT_EQ(r.rc, 0);
            std::string want;
            for (unsigned j = 0; j < 3; j++)
                want += j < d ? window[(WSIZE - d + j) % WSIZE] : want[j - d];
            EXPECT_TRUE(r.out == want) << "distance " << d;
            window.replace(0, 3, want);
        }
    }
}

TEST_P(Inflate, FarDistancesSeeTheOldWindowRightAfterShortMatches)
{
    // The window holds 32768 + 1000 bytes of stored data, so positions
    // 1000.. still hold old bytes. Short matches followed at once by matches
    // that reach across the whole window must read those old bytes, not
    // anything a copy left behind ahead of the write position.
    std::string prefix = RandomInput(WSIZE + 1000, 9);
    BitStream bs;
    for (size_t pos = 0; pos < prefix.size(); pos += 30000)
        Stored(bs, false, prefix.substr(pos, 30000));
    bs.bits(1, 1).bits(1, 2);
    std::vector<Token> tokens;
    for (unsigned d : {32768u, 32767u, 32761u, 32000u}) {
        tokens.push_back({-1, 3, 100});
        tokens.push_back({-1, 5, d});
        tokens.push_back({-1, 9, 8});
        tokens.push_back({-1, 10, 1});
        tokens.push_back({-1, 4, d});
    }
    for (int i = 0; i < 64; i++)
        tokens.push_back({'a' + i % 26, 0, 0});
    std::string want = prefix;
    for (const Token &t : tokens) {
        if (t.literal >= 0) {
            FixedLitLen(bs, (unsigned)t.literal);
            want += (char)t.literal;
            continue;
        }
        FixedLength(bs, t.length);
        FixedDistance(bs, t.distance);
        for (unsigned i = 0; i < t.length; i++)
            want += want[want.size() - t.distance];
    }
    FixedLitLen(bs, 256);
    DecodeResult r = Run(inflate, bs.done());
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want);
}
