// The launcher's absolute path, found from the name it was started under
// and the file system alone: the start directory is climbed to the root
// through "/.." probes, and at each level the parent's entry that is the
// current directory gives that level's name. The directories come out
// physical (links, "." and ".." resolved); the last component stays as
// typed, so a link to the launcher keeps its own name.
//
// The probe grows by "/.." per level. It is bounded by the file system's
// path-length limit: a start directory nested deeper than that fails
// instead of running past the buffer.
//
// A bare name came through PATH; taken against the current directory it
// may name some other file there. FindProgramPath checks the result
// against the running program and otherwise walks PATH for it, so that the
// restart never runs a file that merely shares the launcher's name.
#include "launcher/launcher.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Probe size when the file system names no path-length limit.
enum { DEFAULT_PROBE_SIZE = 1026 };

static int SameFile(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Appends text to buf (cap bytes, holding len). Returns 0 when it does not
// fit (buf unchanged).
static int Append(char *buf, size_t cap, size_t *len, const char *text)
{
    size_t n = strlen(text);
    if (*len + n + 1 > cap)
        return 0;
    memcpy(buf + *len, text, n + 1);
    *len += n;
    return 1;
}

// Finds in the open parent dir (reached as probe) the entry that is the
// directory cur, comparing by status of probe + "/" + entry name. Returns
// 1 with its name in name (NAME_MAX + 1 bytes).
static int FindByStat(DIR *dir, const char *probe, const struct stat *cur, char *name)
{
    size_t probeLen = strlen(probe);
    size_t cap = probeLen + 1 + NAME_MAX + 1;
    char *path = (char *)malloc(cap);
    if (path == NULL)
        return 0;
    memcpy(path, probe, probeLen);
    path[probeLen] = '/';

    int bFound = 0;
    rewinddir(dir);
    struct dirent *entry;
    while (!bFound && (entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        size_t n = strlen(entry->d_name);
        if (n > NAME_MAX)
            continue;
        memcpy(path + probeLen + 1, entry->d_name, n + 1);
        struct stat st;
        if (stat(path, &st) == 0 && SameFile(&st, cur)) {
            memcpy(name, entry->d_name, n + 1);
            bFound = 1;
        }
    }
    free(path);
    return bFound;
}

// The name of directory cur in its parent dir (reached as probe, status
// parent). On the same device the entries' inode numbers decide; below a
// mount point (or where a file system reports other numbers in its
// listing) each entry's status is compared.
static int FindName(DIR *dir, const char *probe, const struct stat *parent, const struct stat *cur,
                    char *name)
{
    if (parent->st_dev == cur->st_dev) {
        struct dirent *entry;
        while ((entry = readdir(dir)) != NULL) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            if (entry->d_ino == cur->st_ino && strlen(entry->d_name) <= NAME_MAX) {
                strcpy(name, entry->d_name);
                return 1;
            }
        }
    }
    return FindByStat(dir, probe, cur, name);
}

// Climbs from start to the root, appending each level's name and "/" to
// trail (QV_PATH_SIZE bytes, holding *trailLen). Returns 1 at the root.
static int ClimbToRoot(const char *start, char *trail, size_t *trailLen)
{
    struct stat root;
    if (stat("/", &root) != 0)
        return 0;

    long limit = pathconf(start[0] != '\0' ? start : "/", _PC_PATH_MAX);
    size_t probeCap = limit > 0 ? (size_t)limit + 1 : (size_t)DEFAULT_PROBE_SIZE;
    char *probe = (char *)malloc(probeCap);
    if (probe == NULL)
        return 0;
    size_t probeLen = 0;
    probe[0] = '\0';

    int bOk = Append(probe, probeCap, &probeLen, start) && Append(probe, probeCap, &probeLen, "/.");
    struct stat cur;
    if (bOk && stat(probe, &cur) != 0)
        bOk = 0;
    if (bOk) {
        probe[--probeLen] = '\0';   // "/." becomes "/.."
        bOk = Append(probe, probeCap, &probeLen, "..");
    }

    char name[NAME_MAX + 1];
    while (bOk && !SameFile(&cur, &root)) {
        DIR *dir = opendir(probe);
        if (dir == NULL) {
            bOk = 0;
            break;
        }
        struct stat parent;
        bOk = fstat(dirfd(dir), &parent) == 0 && FindName(dir, probe, &parent, &cur, name) &&
              Append(trail, QV_PATH_SIZE, trailLen, name) &&
              Append(trail, QV_PATH_SIZE, trailLen, "/");
        closedir(dir);
        if (!bOk)
            break;
        cur = parent;
        bOk = Append(probe, probeCap, &probeLen, "/..");
    }
    free(probe);
    return bOk;
}

int __getFullPath(const char *name, char *out, int size)
{
    if (name == NULL || name[0] == '\0' || size <= 0)
        return 0;
    size_t nameLen = strlen(name);
    if (nameLen + 1 > QV_PATH_SIZE)
        return 0;

    char *copy = strdup(name);
    if (copy == NULL)
        return 0;
    char trail[QV_PATH_SIZE];   // components found so far, innermost first
    size_t trailLen = 0;
    trail[0] = '\0';
    const char *start;
    int bOk = 1;

    // The last component and its "/" must fit the trailing buffer: a name
    // that fills it would otherwise come back cut by one character.
    struct stat st;
    char *slash = strrchr(copy, '/');
    if (name[nameLen - 1] != '/' && stat(name, &st) == 0 && S_ISDIR(st.st_mode)) {
        start = copy;
    } else if (slash != NULL) {
        *slash = '\0';
        start = copy;
        if (slash[1] != '\0')
            bOk = Append(trail, sizeof(trail), &trailLen, slash + 1) &&
                  Append(trail, sizeof(trail), &trailLen, "/");
    } else {
        start = ".";
        bOk = Append(trail, sizeof(trail), &trailLen, name) &&
              Append(trail, sizeof(trail), &trailLen, "/");
    }

    if (bOk && start[0] != '\0' && (stat(start, &st) != 0 || !S_ISDIR(st.st_mode)))
        bOk = 0;
    if (bOk)
        bOk = ClimbToRoot(start, trail, &trailLen);
    free(copy);
    if (!bOk || trailLen >= (size_t)size || (trailLen == 0 && size < 2))
        return 0;

    // trail holds "setup/bin/opt/": the fields in reverse order give
    // "/opt/bin/setup".
    size_t pos = 0;
    char *field = trail + trailLen;   // just past the last field's '/'
    while (field > trail) {
        char *end = field - 1;        // the '/' that closes this field
        char *begin = end;
        while (begin > trail && begin[-1] != '/')
            begin--;
        out[pos++] = '/';
        memcpy(out + pos, begin, (size_t)(end - begin));
        pos += (size_t)(end - begin);
        field = begin;
    }
    if (pos == 0)
        out[pos++] = '/';   // the root itself
    out[pos] = '\0';
    return 1;
}

// Whether path, followed through links, is the file self describes.
static int IsFile(const char *path, const struct stat *self)
{
    struct stat st;
    return stat(path, &st) == 0 && SameFile(&st, self);
}

// Copies path into out (size bytes). Returns 0 when it does not fit.
static int CopyOut(const char *path, char *out, int size)
{
    size_t len = strlen(path);
    if (size <= 0 || len + 1 > (size_t)size)
        return 0;
    memcpy(out, path, len + 1);
    return 1;
}

int FindProgramPath(const char *name, const char *self, char *out, int size)
{
    char found[QV_PATH_SIZE];
    if (!__getFullPath(name, found, sizeof(found)))
        return 0;
    struct stat selfSt;
    if (strchr(name, '/') != NULL || stat(self, &selfSt) != 0 || IsFile(found, &selfSt))
        return CopyOut(found, out, size);

    // Started through PATH from another directory: the PATH entries in
    // order, the first one holding the running file wins.
    const char *entry = getenv("PATH");
    while (entry != NULL) {
        const char *end = strchr(entry, ':');
        size_t len = end != NULL ? (size_t)(end - entry) : strlen(entry);
        char candidate[QV_PATH_SIZE];
        int n;
        if (len == 0)
            n = snprintf(candidate, sizeof(candidate), "./%s", name);   // the current directory
        else
            n = snprintf(candidate, sizeof(candidate), "%.*s/%s", (int)len, entry, name);
        if (n >= 0 && n < (int)sizeof(candidate) &&
            __getFullPath(candidate, found, sizeof(found)) && IsFile(found, &selfSt))
            return CopyOut(found, out, size);
        entry = end != NULL ? end + 1 : NULL;
    }
    return 0;
}
