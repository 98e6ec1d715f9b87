// Implementation of the tree listing (see tree.h).
#include "support/tree.h"

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/tempdir.h"
#include "support/zipwriter.h"

namespace qvtest {

// Walks a directory depth first and turns each entry into one line of text. The recursion passes
// the same root and output vector down while rel grows by a name per level, so lines hold relative
// paths and trees in different places can compare equal.
static void ListInto(const std::string &root, const std::string &rel, std::vector<std::string> *out)
{
    std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const std::string &name : ListDir(dir)) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + path;
        struct stat st;
        // lstat describes a link itself, so a link to a directory is listed but not entered.
        if (lstat(full.c_str(), &st) != 0)
            continue;
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
        std::string line = path;
        if (S_ISREG(st.st_mode)) {
            std::string data = ReadFile(full);
            line += " file " + std::string(mode) + " " + std::to_string(data.size()) + " " +
                    std::to_string(zipw::Crc32(data));
        } else if (S_ISDIR(st.st_mode)) {
            line += " dir " + std::string(mode);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(full.c_str(), target, sizeof(target) - 1);
            // readlink adds no terminator, so n bounds the string; a failed call gives an empty
            // target.
            line += " link " + std::string(mode) + " " + std::string(target, n > 0 ? (size_t)n : 0);
        } else {
            line += " other " + std::string(mode);
        }
        out->push_back(line);
        if (S_ISDIR(st.st_mode))
            ListInto(root, path, out);
    }
}

std::vector<std::string> TreeListing(const std::string &dir)
{
    std::vector<std::string> out;
    ListInto(dir, "", &out);
    // Whole lines are compared, so "a.txt ..." sorts before "a/b ...", unlike the walk's order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qvtest
