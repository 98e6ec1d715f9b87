// Implementation of the tree helpers (see tree_kit.h).
#include "tree_kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/tempdir.h"

namespace treekit {

// Stops at the first failure and returns false, leaving what was made so far on disk. List a
// directory before its contents in nodes: the last loop relies on that order even when reversed is
// set.
bool MakeTree(const std::string &root, const std::vector<Node> &nodes, bool reversed, time_t mtime)
{
    std::vector<Node> order = nodes;
    if (reversed) {
        // Children before their directories would not work: make every
        // directory first, then the rest in reverse.
        std::vector<Node> dirs, rest;
        for (const Node &n : nodes)
            (n.type == 'd' ? dirs : rest).push_back(n);
        // Directories keep their given order and only the rest is turned round: d, d/a, d/b is
        // made as d, d/b, d/a.
        order = dirs;
        order.insert(order.end(), rest.rbegin(), rest.rend());
    }
    for (const Node &n : order) {
        std::string p = root + "/" + n.path;
        // A link's target is stored as given and need not exist. symlink fails if the path is
        // already taken, so a link needs a fresh place.
        bool ok = n.type == 'd'   ? qvtest::MakeDirs(p)
                  : n.type == 'l' ? symlink(n.data.c_str(), p.c_str()) == 0
                                  : qvtest::WriteFile(p, n.data);
        if (!ok)
            return false;
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = mtime;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Modes and times last, deepest first, so that making a child does not
    // touch its directory's time afterwards.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        std::string p = root + "/" + it->path;
        // chmod follows links and would change the target's mode, so links are passed over. Unlike
        // a mode given at creation, this one is not cut by the umask.
        if (it->type != 'l' && chmod(p.c_str(), it->mode) != 0)
            return false;
        // Without AT_SYMLINK_NOFOLLOW a link's target would get the time instead of the link.
        if (utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
    }
    return true;
}

// Recurses with rel as the path so far; the empty rel stands for root itself, which gets no entry
// of its own.
static void Walk(const std::string &root, const std::string &rel, bool withModes,
                 const std::set<std::string> &skip, std::map<std::string, std::string> *out)
{
    std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const std::string &name : qvtest::ListDir(dir)) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        // Matches the whole relative name, not the last part. Skipping a directory drops
        // everything below it too, since the walk never enters it.
        if (skip.count(r))
            continue;
        std::string p = root + "/" + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        char mode[16];
        // The mask keeps the setuid, setgid and sticky bits along with the permissions: rw-r--r--
        // gives "0644".
        snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            (*out)[r] = std::string("dir ") + (withModes ? mode : "");
            Walk(root, r, withModes, skip, out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            // readlink adds no terminating zero, so the string is built from the returned length;
            // a failure gives an empty target.
            ssize_t n = readlink(p.c_str(), target, sizeof target);
            (*out)[r] = "link " + std::string(target, n > 0 ? (size_t)n : 0);
        } else {
            // Size and a hash of the content keep a failure's message short.
            std::string data = qvtest::ReadFile(p);
            (*out)[r] = std::string("file ") + (withModes ? mode : "") + " " +
                        std::to_string(data.size()) + " " +
                        std::to_string(std::hash<std::string>()(data));
        }
    }
}

// The map sorts by name, so creation order does not affect a comparison. Compare snapshots only
// within one run, as std::hash promises equal values no further. Without modes a three-byte file
// reads "file", two blanks, "3" and the hash.
std::map<std::string, std::string>
Snapshot(const std::string &root, bool withModes, const std::set<std::string> &skip)
{
    std::map<std::string, std::string> out;
    Walk(root, "", withModes, skip, &out);
    return out;
}

std::string Bin(const std::string &name)
{
    return std::string(QV_BIN_DIR) + "/" + name;
}

std::string Standin(const std::string &name)
{
    return std::string(QV_BUILD_DIR) + "/standin/setup/" + name;
}

std::vector<Node> StandinNodes()
{
    // The modes are fixed here, so those of the files in the build tree do not matter.
    return {{"setup", 'f', 0755, qvtest::ReadFile(Standin("setup"))},
            {"setup.bin", 'f', 0755, qvtest::ReadFile(Standin("setup.bin"))}};
}

qvtest::ProcResult Qvpack(const std::vector<std::string> &args,
                          const std::vector<std::pair<std::string, std::string>> &env)
{
    qvtest::ProcOptions o;
    o.argv = {Bin("qvpack")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    return qvtest::RunProcess(o);
}

qvtest::ProcResult RunLauncher(const std::vector<std::string> &argv, const std::string &tmp,
                               const std::string &report,
                               const std::vector<std::pair<std::string, std::string>> &env)
{
    qvtest::ProcOptions o;
    o.argv = argv;
    o.inheritEnv = false;
    o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", tmp}, {"TMP", tmp}, {"SETUP_REPORT", report}};
    // Appended after the defaults: a name given again in env does not replace the earlier entry in
    // this list.
    o.env.insert(o.env.end(), env.begin(), env.end());
    return qvtest::RunProcess(o);
}

}  // namespace treekit
