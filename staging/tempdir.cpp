// The staging directory: choosing its name under the temporary directory,
// creating and entering it, and removing it at the end of the run.
//
// The temporary directory is made absolute before the name is chosen: the
// launcher changes into the staging directory, so a relative name would no
// longer reach it when the run ends and the directory is removed.
//
// The launcher usually runs as root in a temporary directory that others
// share, so the temporary directory is trusted only after the safe-path
// check (OpenTempDir), and the staging directory is worked on through the
// descriptor kept from its creation: whoever renames it or puts something
// else under its name cannot make the launcher write, run or delete there.
//
// The removal empties the whole tree through directory descriptors: each
// subdirectory is opened relative to its parent with O_NOFOLLOW and emptied
// through that descriptor, so a symbolic link (left by a setup archive or
// by the setup program) is only ever removed itself, and a directory that
// is renamed or replaced while the removal runs cannot lead it elsewhere.
#include "staging/staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unzip/unzip.h"

// Used when neither TMP nor TEMP is set ("/var/tmp/" without its "/").
static const char kDefaultTempDir[] = "/var/tmp";
// Sequence numbers tried for "qv%03u.tmp": 1 to 17575.
enum { TEMP_NAME_LAST = 17575 };

char *GetTempPath(char *out)
{
    const char *value = getenv("TMP");
    if (value == NULL)
        value = getenv("TEMP");
    if (value == NULL)
        value = kDefaultTempDir;

    out[0] = '\0';
    if (value[0] == '/') {
        size_t len = strlen(value);
        if (len + 1 > QV_PATH_SIZE)
            return out;   // does not fit: no temporary directory
        memcpy(out, value, len + 1);
        return out;
    }

    // Relative or empty: below the current directory.
    char cwd[QV_PATH_SIZE];
    if (getcwd(cwd, sizeof(cwd)) == NULL)
        return out;
    int n;
    if (value[0] == '\0')
        n = snprintf(out, QV_PATH_SIZE, "%s", cwd);
    else
        n = snprintf(out, QV_PATH_SIZE, "%s%s%s", cwd, strcmp(cwd, "/") == 0 ? "" : "/", value);
    if (n < 0 || n >= QV_PATH_SIZE)
        out[0] = '\0';
    return out;
}

// Writes into out (QV_PATH_SIZE bytes) the first name below tempDir from
// number first on (up to TEMP_NAME_LAST) that is free. A name counts as
// taken when any entry has it, a dangling symbolic link included: lstat, not
// stat, so that such a link is passed over rather than chosen and then
// refused by mkdir. Returns the number chosen, or 0 (out unchanged) when no
// name is free, the temporary directory is unknown or memory is short.
static unsigned FindFreeName(const char *tempDir, unsigned first, char *out)
{
    if (tempDir[0] == '\0')
        return 0;

    size_t dirLen = strlen(tempDir);
    // Directory, "/", "qv", up to 5 digits, ".tmp", NUL: 13 more at most.
    size_t candidateSize = dirLen + 14;
    char *candidate = (char *)malloc(candidateSize);
    if (candidate == NULL)
        return 0;

    memcpy(candidate, tempDir, dirLen + 1);
    char last = tempDir[dirLen - 1];
    if (last != '\\' && last != '/' && last != ':')
        strcat(candidate, "/");
    strncat(candidate, "qv", 5);
    size_t prefixLen = strlen(candidate);

    unsigned found = 0;
    for (unsigned n = first; n <= TEMP_NAME_LAST; n++) {
        snprintf(candidate + prefixLen, candidateSize - prefixLen, "%03u.tmp", n);
        struct stat st;
        if (lstat(candidate, &st) != 0) {
            if (strlen(candidate) + 1 <= QV_PATH_SIZE) {
                strcpy(out, candidate);
                found = n;
            }
            break;
        }
    }
    free(candidate);
    return found;
}

void GetTempFile(char *out)
{
    char tempDir[QV_PATH_SIZE];
    FindFreeName(GetTempPath(tempDir), 1, out);
}

// The safe-path rule for one directory of the temporary path: owned by root
// or the effective user, and not writable by group or others unless sticky.
// Returns 1 when it passes; otherwise 0 with the reason in why.
static int DirectoryIsSafe(const struct stat *st, const char *path, char *why, size_t whySize)
{
    if (!S_ISDIR(st->st_mode)) {
        snprintf(why, whySize, "%s is not a directory", path);
        return 0;
    }
    if (st->st_uid != 0 && st->st_uid != geteuid()) {
        snprintf(why, whySize, "%s is owned by another user (uid %u)", path, (unsigned)st->st_uid);
        return 0;
    }
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st->st_mode & S_ISVTX) == 0) {
        snprintf(why, whySize, "%s is writable by group or others and not sticky", path);
        return 0;
    }
    return 1;
}

// Checks the directory open as fd, named path in messages. Returns 1 when
// it passes, 0 with the reason in why.
static int CheckDirectory(int fd, const char *path, char *why, size_t whySize)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        snprintf(why, whySize, "%s cannot be examined", path);
        return 0;
    }
    return DirectoryIsSafe(&st, path, why, whySize);
}

int OpenTempDir(const char *dir, char *physical, char *why, size_t whySize)
{
    why[0] = '\0';
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == NULL || strlen(resolved) + 1 > QV_PATH_SIZE)
        return TEMPDIR_MISSING;
    memcpy(physical, resolved, strlen(resolved) + 1);

    // Down from the root, each component opened relative to the one above
    // it and never through a link: what is checked is what is used, even
    // should a name on the way be changed meanwhile.
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return TEMPDIR_MISSING;
    if (!CheckDirectory(fd, "/", why, whySize)) {
        close(fd);
        return TEMPDIR_UNSAFE;
    }
    // resolved is absolute and physical: "/" followed by components that
    // are neither empty, "." nor "..". Each '/' is cut in turn, so that
    // resolved reads as the path checked so far.
    char *part = resolved + 1;
    while (*part != '\0') {
        char *slash = strchr(part, '/');
        if (slash != NULL)
            *slash = '\0';
        int next = openat(fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0)
            return TEMPDIR_MISSING;
        fd = next;
        if (!CheckDirectory(fd, resolved, why, whySize)) {
            close(fd);
            return TEMPDIR_UNSAFE;
        }
        if (slash == NULL)
            break;
        *slash = '/';
        part = slash + 1;
    }
    return fd;
}

// The device and inode of the kept staging directory, recorded by
// KeepStagingDir together with gnStagingDirFd; meaningful only while that
// is open, so the resets that close it (ResetStagingState, KillSetupDir)
// cover them too.
static dev_t gStagingDev;
static ino_t gStagingIno;

// Keeps fd as the staging directory when it is a directory of the effective
// user. Returns 1; 0 (fd closed) otherwise.
static int KeepStagingDir(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return 0;
    }
    if (gnStagingDirFd >= 0)
        close(gnStagingDirFd);
    gnStagingDirFd = fd;
    gStagingDev = st.st_dev;
    gStagingIno = st.st_ino;
    return 1;
}

int OpenStagingDir(void)
{
    int fd = open(gszStagingDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && KeepStagingDir(fd);
}

DIR *ListStagingDir(void)
{
    if (gnStagingDirFd < 0)
        return NULL;
    int fd = openat(gnStagingDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    DIR *dir = fdopendir(fd);
    if (dir == NULL)
        close(fd);
    return dir;
}

int StagingDirIsIntact(void)
{
    if (gnStagingDirFd < 0)
        return 0;
    struct stat st;
    return lstat(gszStagingDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == gStagingDev &&
           st.st_ino == gStagingIno;
}

// Opens the temporary directory (GetTempPath) after its checks, its
// physical path in physical (QV_PATH_SIZE bytes) with a trailing '/'.
// Returns the descriptor; an unsafe directory, one that is not there and a
// path too long end the run.
static int OpenCheckedTempDir(char *physical)
{
    // From here on a fatal exit takes away what this process made.
    gpFatalExitHook = RemoveStagingDirOnFailure;
    char tempDir[QV_PATH_SIZE];
    char why[QV_PATH_SIZE + 64];
    GetTempPath(tempDir);
    int tempFd = OpenTempDir(tempDir, physical, why, sizeof(why));
    if (tempFd == TEMPDIR_UNSAFE)
        FatalExit("%s: refusing the temporary directory %s: %s\n", gpProgramName, tempDir, why);
    if (tempFd < 0) {
        // Not there (or not reachable): the creation below it fails, as it
        // would by its name.
        if (FindFreeName(tempDir, 1, gszStagingDir) == 0)
            FatalExit("%s: cannot find temppath!\n", gpProgramName);
        FatalExit("%s: could not create temporary directory (%s)\n", gpProgramName, gszStagingDir);
    }
    // The "/" is written here, so that the name's last component is the
    // one made in that directory whatever character the path ends with.
    size_t len = strlen(physical);
    if (physical[len - 1] != '/') {
        if (len + 2 > QV_PATH_SIZE)
            FatalExit("%s: cannot find temppath!\n", gpProgramName);
        memcpy(physical + len, "/", 2);
    }
    return tempFd;
}

// Makes the staging directory under the first free name below physical,
// in the directory open at tempFd, its path in gszStagingDir. Another
// process may take a name between the probe and mkdir: then the next free
// number is tried, up to the last one. No free name ends the run.
static void MakeStagingDirIn(int tempFd, const char *physical)
{
    unsigned number = FindFreeName(physical, 1, gszStagingDir);
    if (number == 0)
        FatalExit("%s: cannot find temppath!\n", gpProgramName);
    while (mkdirat(tempFd, strrchr(gszStagingDir, '/') + 1, 0700) != 0) {
        char next[QV_PATH_SIZE];
        unsigned nextNumber = 0;
        if (errno == EEXIST && number < TEMP_NAME_LAST)
            nextNumber = FindFreeName(physical, number + 1, next);
        if (nextNumber == 0)
            FatalExit("%s: could not create temporary directory (%s)\n", gpProgramName,
                      printable_name(gszStagingDir));
        memcpy(gszStagingDir, next, strlen(next) + 1);
        number = nextNumber;
    }
}

void CreateStagingDir(void)
{
    char physical[QV_PATH_SIZE];
    // Named below the physical path, so that no link on the way can lead
    // the name elsewhere later; created and opened through the checked
    // directory's descriptor.
    int tempFd = OpenCheckedTempDir(physical);
    MakeStagingDirIn(tempFd, physical);
    const char *base = strrchr(gszStagingDir, '/') + 1;
    int fd = openat(tempFd, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Made but not opened: taken away again while it is still empty.
        unlinkat(tempFd, base, AT_REMOVEDIR);
    }
    close(tempFd);
    if (fd >= 0 && KeepStagingDir(fd))
        gnStagingOwner = getpid();
    if (gnStagingOwner == 0 || fchdir(gnStagingDirFd) != 0)
        FatalExit("%s: could not change to temporary directory (%s)\n", gpProgramName,
                  printable_name(gszStagingDir));
}

static int EmptyOpenedDir(int fd, int depth);

// Removes the entry name of the directory open at dirFd, whose file system
// is dev: a file, link or other entry is unlinked; a directory is opened
// without following a link, emptied (when it lies on the same file system
// and no deeper than REMOVE_DEPTH_MAX) and removed. depth is the level of
// dirFd. Returns 1 when the entry is gone, 0 when it stays.
static int RemoveEntryAt(int dirFd, const char *name, dev_t dev, int depth)
{
    if (unlinkat(dirFd, name, 0) == 0)
        return 1;
    // Linux reports a directory with EISDIR, POSIX allows EPERM.
    if ((errno != EISDIR && errno != EPERM) || depth >= REMOVE_DEPTH_MAX)
        return 0;
    int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return 0;
    struct stat st;
    if (fstat(sub, &st) != 0 || st.st_dev != dev) {
        close(sub);
        return 0;   // a mount point: what lies in it is not ours to remove
    }
    if (!EmptyOpenedDir(sub, depth + 1))
        return 0;
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

// Removes every entry of the directory open at fd (at level depth below the
// staging directory) and closes fd. A listing may pass over entries that
// are removed while it runs, so it is read again as long as a pass removed
// something and something stayed. Returns 1 when the directory is empty
// afterwards, 0 when something stays.
static int EmptyOpenedDir(int fd, int depth)
{
    struct stat self;
    if (fstat(fd, &self) != 0) {
        close(fd);
        return 0;
    }
    // A directory staged with its archive's read-only mode (0555) must be
    // writable for its entries to go, when the launcher is not root: made
    // so through its descriptor, never through a link.
    if ((self.st_mode & S_IRWXU) != S_IRWXU && fchmod(fd, S_IRWXU) != 0) {
        // What stays is found below.
    }
    DIR *dir = fdopendir(fd);
    if (dir == NULL) {
        close(fd);
        return 0;
    }
    int bLeft;
    int bRemoved;
    do {
        bLeft = 0;
        bRemoved = 0;
        rewinddir(dir);
        struct dirent *entry;
        while ((entry = readdir(dir)) != NULL) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            if (RemoveEntryAt(fd, entry->d_name, self.st_dev, depth))
                bRemoved = 1;
            else
                bLeft = 1;
        }
    } while (bLeft && bRemoved);
    closedir(dir);
    return !bLeft;
}

int KillSetupDir(void)
{
    gnStagingOwner = 0;
    if (gnStagingDirFd < 0)
        return 0;
    // A descriptor of its own for the listing, so that emptying the tree
    // does not move gnStagingDirFd's position.
    int fd = openat(gnStagingDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        EmptyOpenedDir(fd, 0);
    int bIntact = StagingDirIsIntact();
    close(gnStagingDirFd);
    gnStagingDirFd = -1;
    if (chdir(gszProgramDir) != 0) {
        // The launcher lies in the root directory (empty gszProgramDir) or
        // its directory went away; the staging path is absolute anyway.
    }
    if (!bIntact)
        return -1;   // the name leads elsewhere now: left alone
    return rmdir(gszStagingDir);
}

void RemoveStagingDirOnFailure(void)
{
    if (gnStagingOwner == 0 || gnStagingOwner != getpid())
        return;
    // A fatal exit can come while workers unpack (the X connection lost
    // during the main pass): none may write into the directory while it
    // goes.
    KillWorkers();
    KillSetupDir();
}
