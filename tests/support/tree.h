// A directory tree as one comparable listing: every entry below a directory
// with its type, mode bits and contents (size and CRC-32 for files, the
// target for links), so that two staged trees can be compared for equality
// in one expression.
#ifndef QV_TESTS_SUPPORT_TREE_H
#define QV_TESTS_SUPPORT_TREE_H

#include <string>
#include <vector>

namespace qvtest {

// One line per entry below dir, sorted by relative path: "path file MODE
// size crc", "path dir MODE", "path link MODE target" or "path other MODE".
// Links are not followed. Empty when dir cannot be read.
std::vector<std::string> TreeListing(const std::string &dir);

}  // namespace qvtest

#endif
