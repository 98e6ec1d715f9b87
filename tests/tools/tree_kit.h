// Helpers for the tests of qvpack's archives from directories: small trees
// made on disk with chosen modes, times and creation order, snapshots of a
// tree to compare two of them, and runs of the tools in bin/.
#ifndef QV_TESTS_TOOLS_TREE_KIT_H
#define QV_TESTS_TOOLS_TREE_KIT_H

#include <sys/types.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/proc.h"

namespace treekit {

// One thing in a tree: a regular file ('f'), a directory ('d') or a
// symbolic link ('l', data is its target).
struct Node {
    std::string path;                   // relative, "/" separators
    char type;
    mode_t mode;                        // permission bits (files, directories)
    std::string data;
};

// Makes the nodes below root (which must exist), in the order given or
// reversed, sets each mode explicitly and every time to mtime.
bool MakeTree(const std::string &root, const std::vector<Node> &nodes, bool reversed, time_t mtime);

// Everything below root, by relative name: the type, the mode bits (with
// withModes) of directories and regular files, the files' size and a hash
// of their content, or the link target. Names in skip are left out.
std::map<std::string, std::string>
Snapshot(const std::string &root, bool withModes, const std::set<std::string> &skip = {});

// The stand-in setup program's start script and program as tree nodes.
std::vector<Node> StandinNodes();

// bin/<name>, the stand-in's files in the build tree.
std::string Bin(const std::string &name);
std::string Standin(const std::string &name);

// Runs bin/qvpack with args in this process's environment plus env.
qvtest::ProcResult Qvpack(const std::vector<std::string> &args,
                          const std::vector<std::pair<std::string, std::string>> &env = {});

// Runs a launcher file (argv[0]) in an environment of its own: PATH
// /usr/bin:/bin, HOME and TMP set to tmp, SETUP_REPORT to report (where the
// stand-in setup program writes what it got), then env.
qvtest::ProcResult RunLauncher(const std::vector<std::string> &argv, const std::string &tmp,
                               const std::string &report,
                               const std::vector<std::pair<std::string, std::string>> &env = {});

}  // namespace treekit

#endif
