// An implode encoder for the tests: turns data into the compressed form of
// ZIP method 6 that explode reads, for all four variants (with or without a
// literal tree, 4 KiB or 8 KiB dictionary).
//
// It need not compress well: matches are found greedily with a hash chain,
// the trees are Huffman codes of the symbol counts limited to 16 bits, and
// every symbol of every tree gets a code. What matters is that the output
// is valid: tree descriptions in the compact form (a count byte, then one
// byte per run: repeat count - 1 in the high 4 bits, code length - 1 in the
// low 4 bits), codes sent with their bits inverted, raw bits least
// significant first.
#ifndef QV_TESTS_SUPPORT_IMPLODE_ENCODER_H
#define QV_TESTS_SUPPORT_IMPLODE_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// General purpose flag bits of an imploded member.
constexpr uint16_t IMPLODE_FLAG_8K = 2;           // 8 KiB dictionary
constexpr uint16_t IMPLODE_FLAG_LITERAL_TREE = 4; // literals coded by a tree

struct ImplodeResult {
    std::vector<uint8_t> data;  // the compressed bytes
    uint16_t flags = 0;         // general purpose bits for the member's header
};

// One step of an imploded stream: a literal byte, or a match of length
// bytes at distance (1 up to 4096 or 8192; lengths 2..320 without, 3..321
// with a literal tree).
struct ImplodeToken {
    bool literal = true;
    uint8_t byte = 0;
    unsigned length = 0;
    unsigned distance = 0;
};

// Compresses n bytes at data.
ImplodeResult implode_encode(const uint8_t *data, size_t n, bool literal_tree, bool window8k);

// Writes the given tokens as they are (no checks that the matches make sense
// for any data: a distance may reach before the first byte).
ImplodeResult implode_tokens(const std::vector<ImplodeToken> &tokens, bool literal_tree,
                             bool window8k);

// The compact description of a tree with the given code lengths (1..16).
std::vector<uint8_t> implode_tree_description(const std::vector<unsigned> &lengths);

// Code lengths (1..16, every symbol coded, a complete code) for symbol
// counts, Huffman-style.
std::vector<unsigned> implode_code_lengths(const std::vector<uint32_t> &counts);

#endif
