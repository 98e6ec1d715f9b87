// Implementation of the tests' file helpers (see tempdir.h).
#include "support/tempdir.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace qvtest {

// The path is "" when mkdtemp fails, for instance because the base directory does not exist.
std::string MakeTempDir(const char *prefix)
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the template would start at the root directory.
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix +
                       "-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "";
    return buf.data();
}

// A nonzero result stops the walk in RemoveTree, which then returns false with the remaining
// entries still in place.
static int RemoveOne(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

bool RemoveTree(const std::string &path)
{
    if (path.empty())
        return true;
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS hands
    // over a link itself, not its target.
    return nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool MakeDirs(const std::string &path)
{
    // Starting at 1 keeps a leading "/" from giving an empty part: "/a/b" makes "/a", then "/a/b".
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    struct stat st;
    // EEXIST is accepted above even when a plain file has the name, so the final check asks for a
    // directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteFile(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first so that the file is closed even after a short write, and an error while
    // flushing counts too.
    return fclose(f) == 0 && ok;
}

bool ReadFile(const std::string &path, std::string *data)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    data->clear();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data->append(buf, n);
    fclose(f);
    return true;
}

std::string ReadFile(const std::string &path)
{
    std::string data;
    ReadFile(path, &data);
    return data;
}

bool Exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the link itself, so a dangling link also exists.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The length of a staging directory name: "qv", eight characters, ".tmp".
static const size_t kStagingNameLength = 14;

bool IsStagingName(const std::string &name)
{
    // The length test comes first and makes the fixed positions below valid: 2 + 8 + 4 = 14.
    if (name.size() != kStagingNameLength || name.compare(0, 2, "qv") != 0 ||
        name.compare(10, 4, ".tmp") != 0)
        return false;
    for (size_t i = 2; i < 10; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

std::string StagingDirIn(const std::string &tmp)
{
    std::string found;
    for (const std::string &name : ListDir(tmp)) {
        // Looser than IsStagingName: the middle may be anything. Six characters keep "qv" and
        // ".tmp" from overlapping and size() - 4 from wrapping.
        if (name.size() < 6 || name.compare(0, 2, "qv") != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        if (!found.empty())
            return "";
        found = tmp + "/" + name;
    }
    return found;
}

std::string MaskStagingNames(const std::string &text)
{
    std::string out = text;
    for (size_t at = out.find("qv"); at != std::string::npos; at = out.find("qv", at + 1)) {
        // Near the end of the text substr returns fewer than 14 characters, which IsStagingName
        // rejects. The mask has the same length as what it replaces, so positions stay valid.
        if (IsStagingName(out.substr(at, kStagingNameLength)))
            out.replace(at + 2, 8, "XXXXXXXX");
    }
    return out;
}

int OpenFdCount()
{
    return (int)ListDir("/proc/self/fd").size() - 1;   // the listing's own fd
}

}  // namespace qvtest
