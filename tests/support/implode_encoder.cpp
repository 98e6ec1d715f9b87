// The tests' implode encoder (see implode_encoder.h).
#include "support/implode_encoder.h"

#include <algorithm>
#include <queue>
#include <stdexcept>
#include <utility>

namespace {

// Turns bytes into an imploded stream in two stages: tokenize splits them into literals and
// matches, and implode_tokens codes these. The second stage goes over the tokens twice, first to
// check them and count the symbols, then to write them with the codes made from those counts. The
// tree descriptions precede the bit stream, in the order literal (if used), length, distance. Both
// the descriptions and the codes derive from the same lengths, which must stay within this limit.
constexpr unsigned kMaxBits = 16;

// Bits least significant first.
struct BitWriter {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    unsigned n = 0;

    void put(uint32_t value, unsigned bits)
    {
        // At most 7 bits are left over between calls, so 32 more always fit in acc. A width of 32
        // has its own mask because shifting a 32-bit value by 32 is undefined.
        acc |= (uint64_t)(value & ((bits == 32) ? 0xffffffffu : ((1u << bits) - 1))) << n;
        n += bits;
        while (n >= 8) {
            out.push_back((uint8_t)acc);
            acc >>= 8;
            n -= 8;
        }
    }
    void finish()
    {
        // The unused high bits of the last byte go out as zeros.
        if (n > 0)
            out.push_back((uint8_t)acc);
        acc = 0;
        n = 0;
    }
};

// Canonical codes for lengths: symbols sorted by length, then value, get
// increasing codes, the shortest first (the order explode's tables use).
struct Code {
    std::vector<uint32_t> code;
    std::vector<unsigned> len;
};

// Lengths 2, 1, 2 give symbol 1 the code 0, after which next is 1 and doubles to 2, so symbols 0
// and 2 get 10 and 11 in binary. A symbol of length 0 takes no code.
Code canonical(const std::vector<unsigned> &lengths)
{
    Code c;
    c.len = lengths;
    c.code.assign(lengths.size(), 0);
    uint32_t next = 0;
    for (unsigned l = 1; l <= kMaxBits; l++) {
        for (size_t s = 0; s < lengths.size(); s++)
            if (lengths[s] == l)
                c.code[s] = next++;
        next <<= 1;
    }
    return c;
}

// Sends a code: its bits from the most significant one, each inverted.
void put_code(BitWriter &bw, const Code &c, unsigned sym)
{
    unsigned len = c.len.at(sym);
    uint32_t code = c.code[sym];
    // BitWriter puts low bits first, so the code has to go out one bit at a time to start with its
    // top bit: 10 in binary is sent as 0, then 1.
    for (unsigned i = len; i-- > 0;)
        bw.put(((code >> i) & 1) ^ 1, 1);
}

struct Match {
    unsigned length;
    unsigned distance;
};

std::vector<ImplodeToken> tokenize(const uint8_t *data, size_t n, unsigned min_len,
                                   unsigned max_len, unsigned max_dist)
{
    std::vector<ImplodeToken> tokens;
    const size_t kHash = 1 << 15;
    // head holds the latest position for each hash and prev links each position to the one before
    // it with the same hash; -1 ends a chain.
    std::vector<int64_t> head(kHash, -1), prev(n, -1);
    auto hash = [&](size_t i) {
        // Needs i + 1 < n, which both users check. The third byte counts where there is one, so
        // places that share just two bytes usually fall in different chains and a possible match
        // of length 2 may go out as literals.
        uint32_t h = data[i] | (data[i + 1] << 8) | (i + 2 < n ? data[i + 2] << 16 : 0);
        return (size_t)((h * 2654435761u) >> 17) & (kHash - 1);
    };
    auto insert = [&](size_t i) {
        if (i + 1 >= n)
            return;
        size_t h = hash(i);
        prev[i] = head[h];
        head[h] = (int64_t)i;
    };
    size_t i = 0;
    while (i < n) {
        Match best{0, 0};
        if (i + 1 < n) {
            int64_t cand = head[hash(i)];
            int chain = 32;
            // Positions get older along a chain, so the first one beyond max_dist ends the search.
            // The limit of 32 candidates bounds the time spent on repetitive data.
            while (cand >= 0 && chain-- > 0 && i - (size_t)cand <= max_dist) {
                unsigned l = 0;
                // The match may run past i into the bytes it is itself producing: "aaaa" becomes
                // one literal and a match of length 3 at distance 1.
                while (l < max_len && i + l < n && data[cand + l] == data[i + l])
                    l++;
                // Only a longer match replaces the best one, so among equal lengths the nearest
                // wins.
                if (l > best.length) {
                    best.length = l;
                    best.distance = (unsigned)(i - (size_t)cand);
                }
                cand = prev[cand];
            }
        }
        if (best.length >= min_len) {
            ImplodeToken t;
            t.literal = false;
            t.length = best.length;
            t.distance = best.distance;
            tokens.push_back(t);
            // Positions inside the match are entered too, so that later matches can begin there.
            for (unsigned k = 0; k < best.length; k++)
                insert(i + k);
            i += best.length;
        } else {
            ImplodeToken t;
            t.byte = data[i];
            tokens.push_back(t);
            insert(i);
            i++;
        }
    }
    return tokens;
}

}  // namespace

// Joins the two lightest nodes until one is left; a symbol's length is its depth below that root.
// Counts 0, 0, 0, 5 become 1, 1, 1, 6 and give the lengths 3, 3, 2, 1. There must be at least two
// counts: a single one gets length 0, which implode_tree_description rejects.
std::vector<unsigned> implode_code_lengths(const std::vector<uint32_t> &counts_in)
{
    std::vector<uint64_t> counts(counts_in.begin(), counts_in.end());
    for (auto &c : counts)
        c += 1;                         // every symbol gets a code
    for (;;) {
        // Huffman: nodes 0..n-1 leaves, then inner nodes.
        size_t n = counts.size();
        // n leaves need n - 1 inner nodes, so 2n entries suffice. The root alone keeps -1, which
        // ends the climb that measures the depth.
        std::vector<int> parent(2 * n, -1);
        using Item = std::pair<uint64_t, int>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
        for (size_t s = 0; s < n; s++)
            q.push({counts[s], (int)s});
        int next = (int)n;
        while (q.size() > 1) {
            Item a = q.top();
            q.pop();
            Item b = q.top();
            q.pop();
            parent[a.second] = next;
            parent[b.second] = next;
            q.push({a.first + b.first, next});
            next++;
        }
        std::vector<unsigned> len(n, 0);
        unsigned maxlen = 0;
        for (size_t s = 0; s < n; s++) {
            unsigned d = 0;
            for (int p = parent[s]; p >= 0; p = parent[p])
                d++;
            len[s] = d;
            maxlen = std::max(maxlen, d);
        }
        if (maxlen <= kMaxBits)
            return len;
        // Halving draws the counts together while none falls below 1: 1000 and 1 become 501 and 1.
        // Repeated, this leaves only counts of 1 and 2, whose tree is nearly balanced.
        for (auto &c : counts)
            c = (c >> 1) + 1;           // flatten and try again
    }
}

std::vector<uint8_t> implode_tree_description(const std::vector<unsigned> &lengths)
{
    std::vector<uint8_t> runs;
    size_t i = 0;
    while (i < lengths.size()) {
        unsigned l = lengths[i];
        if (l < 1 || l > kMaxBits)
            throw std::invalid_argument("implode code length out of range");
        unsigned rep = 1;
        // The repeat count has 4 bits, so a run stops at 16. Twenty symbols of length 5 give two
        // bytes, 0xF4 for sixteen and 0x34 for the other four.
        while (rep < 16 && i + rep < lengths.size() && lengths[i + rep] == l)
            rep++;
        runs.push_back((uint8_t)(((rep - 1) << 4) | (l - 1)));
        i += rep;
    }
    // The first byte holds the number of runs minus 1, so it can express 1 to 256 runs.
    if (runs.empty() || runs.size() > 256)
        throw std::invalid_argument("implode tree description too long");
    std::vector<uint8_t> out;
    out.push_back((uint8_t)(runs.size() - 1));
    out.insert(out.end(), runs.begin(), runs.end());
    return out;
}

ImplodeResult implode_tokens(const std::vector<ImplodeToken> &tokens, bool literal_tree,
                             bool window8k)
{
    const unsigned min_len = literal_tree ? 3 : 2;
    const unsigned low_bits = window8k ? 7 : 6;
    std::vector<uint32_t> lit_counts(256, 0), len_counts(64, 0), dist_counts(64, 0);

    for (const auto &t : tokens) {
        if (t.literal) {
            lit_counts[t.byte]++;
            continue;
        }
        // Length symbols 0 to 62 stand for themselves; 63 adds a raw byte of 0 to 255, which sets
        // the upper bound.
        if (t.length < min_len || t.length > min_len + 63 + 255)
            throw std::invalid_argument("implode match length out of range");
        if (t.distance < 1 || t.distance > (1u << (low_bits + 6)))
            throw std::invalid_argument("implode match distance out of range");
        len_counts[std::min(t.length - min_len, 63u)]++;
        // Must split the distance exactly as the writing loop does, or a symbol would be counted
        // that is not the one sent.
        dist_counts[(t.distance - 1) >> low_bits]++;
    }

    ImplodeResult r;
    r.flags = (literal_tree ? IMPLODE_FLAG_LITERAL_TREE : 0) | (window8k ? IMPLODE_FLAG_8K : 0);
    std::vector<unsigned> lit_len,
        len_len = implode_code_lengths(len_counts), dist_len = implode_code_lengths(dist_counts);
    if (literal_tree) {
        lit_len = implode_code_lengths(lit_counts);
        auto d = implode_tree_description(lit_len);
        r.data.insert(r.data.end(), d.begin(), d.end());
    }
    auto dl = implode_tree_description(len_len);
    r.data.insert(r.data.end(), dl.begin(), dl.end());
    auto dd = implode_tree_description(dist_len);
    r.data.insert(r.data.end(), dd.begin(), dd.end());

    Code lit_code, len_code = canonical(len_len), dist_code = canonical(dist_len);
    if (literal_tree)
        lit_code = canonical(lit_len);
    BitWriter bw;
    for (const auto &t : tokens) {
        if (t.literal) {
            bw.put(1, 1);
            if (literal_tree)
                put_code(bw, lit_code, t.byte);
            else
                bw.put(t.byte, 8);
            continue;
        }
        bw.put(0, 1);
        unsigned d = t.distance - 1;
        // The low bits go raw and the upper 6 through the tree. With the 4 KiB window, distance
        // 1000 gives d = 999, sent as raw 39 and symbol 15.
        bw.put(d & ((1u << low_bits) - 1), low_bits);
        put_code(bw, dist_code, d >> low_bits);
        unsigned l = t.length - min_len;
        // With a literal tree, length 100 gives l = 97, sent as symbol 63 and the raw byte 34.
        if (l >= 63) {
            put_code(bw, len_code, 63);
            bw.put(l - 63, 8);
        } else {
            put_code(bw, len_code, l);
        }
    }
    bw.finish();
    r.data.insert(r.data.end(), bw.out.begin(), bw.out.end());
    return r;
}

ImplodeResult implode_encode(const uint8_t *data, size_t n, bool literal_tree, bool window8k)
{
    const unsigned min_len = literal_tree ? 3 : 2;
    const unsigned max_dist = window8k ? 8192 : 4096;
    // The limits given to tokenize are those that implode_tokens checks, so its tokens pass
    // without an exception.
    return implode_tokens(tokenize(data, n, min_len, min_len + 63 + 255, max_dist), literal_tree,
                          window8k);
}
