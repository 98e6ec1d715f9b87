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
// Its name is drawn at random, so that nobody can take it beforehand: a
// name that could be told in advance would let any user block every run by
// making entries of all the names first.
//
// The removal empties the whole tree through directory descriptors: each
// subdirectory is opened relative to its parent with O_NOFOLLOW and emptied
// through that descriptor, so a symbolic link (left by a setup archive or
// by the setup program) is only ever removed itself, and a directory that
// is renamed or replaced while the removal runs cannot lead it elsewhere.
// It walks any depth without recursion and with a bounded number of
// descriptors, and names on standard error whatever stays.
#include "staging/staging_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "unzip/unzip.h"

// Used when none of TMP, TEMP and TMPDIR is set ("/var/tmp/" without its
// "/").
static const char kDefaultTempDir[] = "/var/tmp";
// The characters of a staging directory name's random part: lower-case
// letters and digits, so that two names differ also where the file system
// folds case.
static const char kNameChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
enum {
    NAME_CHAR_COUNT = sizeof(kNameChars) - 1,
    // Random bytes below this are used (each character equally likely);
    // the rest are drawn again.
    NAME_BYTE_LIMIT = 256 / NAME_CHAR_COUNT * NAME_CHAR_COUNT
};
// Why no staging directory can be named below a temporary directory whose
// path leaves no room for the name.
static const char kPathTooLong[] = "the temporary directory's path is too long";

char *GetTempPath(char *out)
{
    const char *value = getenv("TMP");
    if (value == NULL)
        value = getenv("TEMP");
    if (value == NULL)
        value = getenv("TMPDIR");
    if (value == NULL)
        value = kDefaultTempDir;

    out[0] = '\0';
    if (value[0] == '/') {
        size_t len = strlen(value);
        if (len + 1 > QV_PATH_SIZE) {
            errno = ENAMETOOLONG;
            return out;   // does not fit: no temporary directory
        }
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
    if (n < 0 || n >= QV_PATH_SIZE) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
    }
    return out;
}

// Fills buf with len random bytes from the kernel: its random-number system
// call, made directly (the C library's wrapper is younger than the oldest C
// library the launcher runs on), else /dev/urandom (a kernel without the
// call, or one that refuses it). Returns 1, or 0 with errno set.
static int RandomBytes(unsigned char *buf, size_t len)
{
    size_t done = 0;
#ifdef SYS_getrandom
    while (done < len) {
        long n = syscall(SYS_getrandom, buf + done, len - done, 0);
        if (n > 0)
            done += (size_t)n;
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (done == len)
        return 1;
#endif
    int fd = open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n == 0 || errno != EINTR) {
            int err = n == 0 ? EIO : errno;
            close(fd);
            errno = err;
            return 0;
        }
    }
    close(fd);
    return 1;
}

// Writes a fresh name for the staging directory into out (STAGING_NAME_SIZE
// bytes): "qv", STAGING_NAME_RANDOM random characters of kNameChars, ".tmp".
// Nobody can tell the name in advance, so nobody can take it beforehand.
// When no random bytes can be had, the run ends.
static void NewStagingName(char *out)
{
    static const char kPrefix[] = "qv";
    static const char kSuffix[] = ".tmp";
    static_assert(sizeof(kPrefix) - 1 + STAGING_NAME_RANDOM + sizeof(kSuffix) == STAGING_NAME_SIZE,
                  "the name fills its buffer");
    char *random = out + sizeof(kPrefix) - 1;
    memcpy(out, kPrefix, sizeof(kPrefix) - 1);
    int filled = 0;
    while (filled < STAGING_NAME_RANDOM) {
        unsigned char pool[32];
        if (!RandomBytes(pool, sizeof(pool)))
            FatalExit("%s: cannot find temppath! (no random name can be drawn: %s)\n",
                      gpProgramName, strerror(errno));
        for (size_t i = 0; i < sizeof(pool) && filled < STAGING_NAME_RANDOM; i++) {
            if (pool[i] < NAME_BYTE_LIMIT)
                random[filled++] = kNameChars[pool[i] % NAME_CHAR_COUNT];
        }
    }
    memcpy(random + STAGING_NAME_RANDOM, kSuffix, sizeof(kSuffix));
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
    if (realpath(dir, resolved) == NULL)
        return TEMPDIR_MISSING;
    if (strlen(resolved) + 1 > QV_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return TEMPDIR_MISSING;
    }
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
        int err = errno;
        close(fd);
        if (next < 0) {
            errno = err;
            return TEMPDIR_MISSING;
        }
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

// Keeps fd as the staging directory when it is a directory of the effective
// user. Returns 1; 0 (fd closed) otherwise.
static int KeepStagingDir(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return 0;
    }
    if (gStagingDir.nFd >= 0)
        close(gStagingDir.nFd);
    gStagingDir.nFd = fd;
    gStagingDir.nDev = st.st_dev;
    gStagingDir.nIno = st.st_ino;
    return 1;
}

int OpenStagingDir(void)
{
    int fd = open(gStagingDir.szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && KeepStagingDir(fd);
}

DIR *ListStagingDir(void)
{
    if (gStagingDir.nFd < 0)
        return NULL;
    int fd = openat(gStagingDir.nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    DIR *dir = fdopendir(fd);
    if (dir == NULL)
        close(fd);
    return dir;
}

int StagingDirIsIntact(void)
{
    if (gStagingDir.nFd < 0)
        return 0;
    struct stat st;
    return lstat(gStagingDir.szPath, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == gStagingDir.nDev && st.st_ino == gStagingDir.nIno;
}

// Ends the run: no staging directory can be named; why says what stands in
// the way.
[[noreturn]] static void NoTempPath(const char *why)
{
    FatalExit("%s: cannot find temppath! (%s)\n", gpProgramName, why);
}

// Writes dir, a "/" unless dir ends with one, and a fresh name into
// gStagingDir.szPath. Returns the name's place in it; a path that leaves no
// room for the name and a missing random source end the run.
static char *NameStagingDir(const char *dir)
{
    size_t len = strlen(dir);
    size_t slash = len > 0 && dir[len - 1] == '/' ? 0 : 1;
    if (len + slash + STAGING_NAME_SIZE > QV_PATH_SIZE)
        NoTempPath(kPathTooLong);
    memcpy(gStagingDir.szPath, dir, len);
    memcpy(gStagingDir.szPath + len, "/", slash);
    char *name = gStagingDir.szPath + len + slash;
    NewStagingName(name);
    return name;
}

// Opens the temporary directory (GetTempPath) after its checks and names
// the staging directory below its physical path in gStagingDir.szPath. Returns
// the descriptor; an unsafe directory, one that is not there and a path too
// long end the run, with the cause.
static int OpenCheckedTempDir(void)
{
    // From here on a fatal exit takes away what this process made.
    gpFatalExitHook = RemoveStagingDirOnFailure;
    char tempDir[QV_PATH_SIZE];
    char physical[QV_PATH_SIZE];
    char why[QV_PATH_SIZE + 64];
    if (GetTempPath(tempDir)[0] == '\0') {
        if (errno == ENAMETOOLONG || errno == ERANGE)
            NoTempPath(kPathTooLong);
        FatalExit("%s: cannot find temppath! (the current directory cannot be had: %s)\n",
                  gpProgramName, strerror(errno));
    }
    int tempFd = OpenTempDir(tempDir, physical, why, sizeof(why));
    if (tempFd == TEMPDIR_UNSAFE)
        FatalExit("%s: refusing the temporary directory %s: %s\n", gpProgramName,
                  printable_name(tempDir), printable_name(why));
    if (tempFd < 0) {
        // Not there (or not reachable): the creation below it fails, and
        // says why, as it would by its name.
        int err = errno;
        if (err == ENAMETOOLONG)
            NoTempPath(kPathTooLong);
        NameStagingDir(tempDir);
        FatalExit("%s: could not create temporary directory (%s): %s\n", gpProgramName,
                  printable_name(gStagingDir.szPath), strerror(err));
    }
    // Named below the physical path, so that no link on the way can lead
    // the name elsewhere later.
    NameStagingDir(physical);
    return tempFd;
}

// Makes the staging directory named in gStagingDir.szPath (its last component
// at name) in the directory open at tempFd. A name that is taken already
// (by chance, or by whoever made an entry of that name) is drawn afresh, up
// to STAGING_NAME_TRIES names; then, and on any other failure, the run
// ends.
static void MakeStagingDirIn(int tempFd, char *name)
{
    for (int tries = 1; mkdirat(tempFd, name, 0700) != 0; tries++) {
        if (errno != EEXIST)
            FatalExit("%s: could not create temporary directory (%s): %s\n", gpProgramName,
                      printable_name(gStagingDir.szPath), strerror(errno));
        if (tries == STAGING_NAME_TRIES)
            FatalExit("%s: cannot find temppath! (%d names drawn, each one taken)\n", gpProgramName,
                      (int)STAGING_NAME_TRIES);
        // The same length: the new name takes the old one's place.
        NewStagingName(name);
    }
}

void CreateStagingDir(void)
{
    // Created and opened through the checked directory's descriptor.
    int tempFd = OpenCheckedTempDir();
    char *name = strrchr(gStagingDir.szPath, '/') + 1;
    MakeStagingDirIn(tempFd, name);
    int fd = openat(tempFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Made but not opened: taken away again while it is still empty.
        unlinkat(tempFd, name, AT_REMOVEDIR);
    }
    close(tempFd);
    if (fd >= 0 && KeepStagingDir(fd))
        gStagingDir.nOwner = getpid();
    if (gStagingDir.nOwner == 0 || fchdir(gStagingDir.nFd) != 0)
        FatalExit("%s: could not change to temporary directory (%s)\n", gpProgramName,
                  printable_name(gStagingDir.szPath));
}

// --- the removal ---------------------------------------------------------
//
// The tree is walked without recursion, one directory at a time, so that
// no depth can exhaust the stack: the directories from the staging
// directory down to the one being emptied are kept as levels in an array
// that grows as needed. Only the lowest REMOVE_OPEN_LEVELS levels keep their
// listing (and descriptor) open; a level above them is closed and, on the
// way back up, opened again through ".." of the level below it, which must
// then be the directory recorded (device and inode), or the removal stops
// there. An entry that cannot be removed is named on standard error once,
// with the cause, and recorded, so that reading its directory again passes
// it over; the directories above it then stay without a line of their own.

// One directory on the way down from the staging directory.
struct RemoveLevel {
    DIR *dir;          // its listing; null while closed (far above the lowest level)
    dev_t dev;         // its device and inode, to know it again on the way up
    ino_t ino;
    ino_t entryIno;    // its entry's inode number in the level above (d_ino)
    size_t pathLen;    // the length of its path in Removal.path
    int bLeft;         // something in it stays
    int bRemoved;      // the current reading of its listing removed something
};

// An entry that stays: the device of its directory and its inode number.
struct StayingEntry {
    dev_t dev;
    ino_t ino;
    int bNamed;   // named by a removal worker already: its directory stays
                  // without a line of its own, as if it had been named here
};

// The state of one removal (EmptyTree); the arrays are on the heap.
struct Removal {
    const char *root;               // the path of the directory emptied
    struct RemoveLevel *levels;
    size_t nLevels, levelsCap;
    char *path;                     // the lowest level's path, for messages
    size_t pathCap;
    struct StayingEntry *staying;   // every entry that stays
    size_t nStaying, stayingCap;
};

// Makes room for need elements of elemSize bytes in array, of *cap
// elements, doubling it. Returns the array (moved, perhaps, and *cap
// updated), or null (array and *cap unchanged) when memory is short.
static void *GrowArray(void *array, size_t *cap, size_t need, size_t elemSize)
{
    if (need <= *cap)
        return array;
    size_t newCap = *cap < 16 ? 16 : *cap;
    while (newCap < need)
        newCap *= 2;
    if (newCap > SIZE_MAX / elemSize)
        return NULL;
    void *grown = realloc(array, newCap * elemSize);
    if (grown != NULL)
        *cap = newCap;
    return grown;
}

// Names on standard error the entry name of path (null: path itself),
// which stays, with the cause err (EXDEV: another file system is mounted
// on it; ESTALE: it was moved while it was being emptied).
static void ReportStaying(const char *path, const char *name, int err)
{
    const char *why = err == EXDEV    ? "another file system is mounted on it"
                      : err == ESTALE ? "it was moved while it was being emptied"
                                      : strerror(err);
    fprintf(stderr, "%s: cannot remove %s%s%s (%s)\n", gpProgramName, printable_name(path),
            name != NULL ? "/" : "", name != NULL ? printable_name(name) : "", why);
}

// The record of the entry ino of a directory on dev when it was recorded
// as staying; null otherwise.
static const struct StayingEntry *FindStaying(const struct Removal *r, dev_t dev, ino_t ino)
{
    for (size_t i = 0; i < r->nStaying; i++) {
        if (r->staying[i].dev == dev && r->staying[i].ino == ino)
            return &r->staying[i];
    }
    return NULL;
}

// Records that the entry ino of the lowest level stays, which therefore
// stays too. Returns 1, or 0 when memory is short.
static int RecordStaying(struct Removal *r, ino_t ino)
{
    struct RemoveLevel *level = &r->levels[r->nLevels - 1];
    level->bLeft = 1;
    void *grown = GrowArray(r->staying, &r->stayingCap, r->nStaying + 1, sizeof(*r->staying));
    if (grown == NULL)
        return 0;
    r->staying = (struct StayingEntry *)grown;
    r->staying[r->nStaying].dev = level->dev;
    r->staying[r->nStaying].ino = ino;
    r->staying[r->nStaying].bNamed = 0;
    r->nStaying++;
    return 1;
}

// Gives a directory of the effective user, open at fd with the status st,
// the owner's read, write and search bits, which emptying it needs: a setup
// program may leave a read-only tree, and its owner may always change its
// modes. Others' directories are left as they are.
static void MakeOwnDirUsable(int fd, const struct stat *st)
{
    if (st->st_uid == geteuid() && (st->st_mode & S_IRWXU) != S_IRWXU)
        fchmod(fd, (st->st_mode & 07777) | S_IRWXU);
}

// Opens the directory name of the directory open at dirFd (which lies on
// dev) for emptying, never through a link, and makes it usable
// (MakeOwnDirUsable); one the user may not read is opened and changed
// through a path descriptor. Returns the descriptor with its status in st,
// or -1 with errno set: EXDEV for a mount point, which is not entered.
static int OpenToEmpty(int dirFd, const char *name, dev_t dev, struct stat *st)
{
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        int pathFd = openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (pathFd < 0)
            return -1;
        char self[64];
        int err = EACCES;
        if (fstat(pathFd, st) != 0) {
            err = errno;
        } else if (st->st_dev != dev) {
            err = EXDEV;
        } else if (st->st_uid == geteuid() &&
                   snprintf(self, sizeof(self), "/proc/self/fd/%d", pathFd) < (int)sizeof(self) &&
                   chmod(self, (st->st_mode & 07777) | S_IRWXU) == 0) {
            // The same directory again, now readable: not by its name.
            fd = open(self, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            err = errno;
        }
        close(pathFd);
        if (fd < 0) {
            errno = err;
            return -1;
        }
    }
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || st->st_dev != dev) {
        int err = st->st_dev != dev ? EXDEV : errno;
        close(fd);
        errno = err;
        return -1;   // a mount point: what lies in it is not ours to remove
    }
    MakeOwnDirUsable(fd, st);
    return fd;
}

// Makes the directory open at fd, with the status st and the entry inode
// number entryIno (0 for the top), named name below the lowest level (null
// for the top), the new lowest level; the level REMOVE_OPEN_LEVELS above
// it is closed. Returns 1, or 0 (fd closed) when memory is short.
static int PushLevel(struct Removal *r, int fd, const struct stat *st, const char *name,
                     ino_t entryIno)
{
    size_t len = r->nLevels > 0 ? r->levels[r->nLevels - 1].pathLen : strlen(r->root);
    size_t need = name != NULL ? len + 1 + strlen(name) + 1 : len + 1;
    void *levels = GrowArray(r->levels, &r->levelsCap, r->nLevels + 1, sizeof(*r->levels));
    if (levels != NULL)
        r->levels = (struct RemoveLevel *)levels;
    void *path = levels != NULL ? GrowArray(r->path, &r->pathCap, need, 1) : NULL;
    if (path != NULL)
        r->path = (char *)path;
    DIR *dir = path != NULL ? fdopendir(fd) : NULL;
    if (dir == NULL) {
        close(fd);
        return 0;
    }
    if (name != NULL)
        snprintf(r->path + len, r->pathCap - len, "/%s", name);
    else
        memcpy(r->path, r->root, len + 1);
    if (r->nLevels >= REMOVE_OPEN_LEVELS) {
        struct RemoveLevel *far = &r->levels[r->nLevels - REMOVE_OPEN_LEVELS];
        if (far->dir != NULL)
            closedir(far->dir);
        far->dir = NULL;
    }
    struct RemoveLevel *level = &r->levels[r->nLevels++];
    level->dir = dir;
    level->dev = st->st_dev;
    level->ino = st->st_ino;
    level->entryIno = entryIno;
    level->pathLen = strlen(r->path);
    level->bLeft = 0;
    level->bRemoved = 0;
    return 1;
}

// Removes the entry name of the directory open at dirFd (which lies on
// dev): a file, link or other entry is unlinked, an empty directory
// removed. Returns 1 when it is gone; otherwise 0 with *pSub the directory
// opened for emptying (OpenToEmpty, its status in st) when it is one that
// holds something, else -1 and the cause to name in *pErr.
static int UnlinkOrOpen(int dirFd, const char *name, dev_t dev, int *pSub, struct stat *st,
                        int *pErr)
{
    *pSub = -1;
    if (unlinkat(dirFd, name, 0) == 0)
        return 1;
    int err = errno;
    // Linux reports a directory with EISDIR, POSIX allows EPERM (which also
    // means a sticky directory's entry of another user, or an immutable
    // file).
    if (err == EISDIR || err == EPERM) {
        if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0)
            return 1;
        if (errno != ENOTDIR) {
            // Not empty, or a mount point (OpenToEmpty tells); a file that
            // may not go (rmdir says EPERM before it looks at the type)
            // keeps its own cause.
            *pSub = OpenToEmpty(dirFd, name, dev, st);
            if (*pSub < 0 && errno != ENOTDIR)
                err = errno;
        }
    }
    *pErr = err;
    return 0;
}

// Removes the entry e of the lowest level (UnlinkOrOpen); a directory that
// holds something is entered (it becomes the lowest level). An entry that
// stays is named and recorded. Returns 1, or 0 when memory is short (the
// removal stops).
static int RemoveEntry(struct Removal *r, const struct dirent *e)
{
    struct RemoveLevel *level = &r->levels[r->nLevels - 1];
    int sub, err;
    struct stat st;
    if (UnlinkOrOpen(dirfd(level->dir), e->d_name, level->dev, &sub, &st, &err)) {
        level->bRemoved = 1;
        return 1;
    }
    if (sub >= 0 && PushLevel(r, sub, &st, e->d_name, e->d_ino))
        return 1;
    if (sub >= 0)
        err = ENOMEM;
    ReportStaying(r->path, e->d_name, err);
    return err != ENOMEM && RecordStaying(r, e->d_ino);
}

// The lowest level is empty but for what stays: goes up to the level above
// it (opened again through ".." when it was closed) and removes it there;
// one that stays is named unless something in it was. Returns 1, or 0 when
// memory is short or the level above cannot be opened again or is no
// longer the directory it was (the removal stops).
static int PopLevel(struct Removal *r)
{
    struct RemoveLevel *low = &r->levels[r->nLevels - 1];
    if (r->nLevels == 1) {
        closedir(low->dir);
        r->nLevels = 0;
        return 1;
    }
    struct RemoveLevel *up = low - 1;
    if (up->dir == NULL) {
        int fd = openat(dirfd(low->dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        int err = fd < 0 ? errno : ESTALE;   // another directory is there now
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == up->dev && st.st_ino == up->ino)
            up->dir = fdopendir(fd);
        if (up->dir == NULL) {
            if (fd >= 0)
                close(fd);
            r->path[up->pathLen] = '\0';
            ReportStaying(r->path, NULL, err);
            return 0;
        }
        up->bRemoved = 0;
    }
    closedir(low->dir);
    low->dir = NULL;
    int bRemoved = unlinkat(dirfd(up->dir), r->path + up->pathLen + 1, AT_REMOVEDIR) == 0;
    if (!bRemoved && !low->bLeft)
        ReportStaying(r->path, NULL, errno);
    ino_t entryIno = low->entryIno;
    r->nLevels--;
    r->path[up->pathLen] = '\0';
    if (!bRemoved)
        return RecordStaying(r, entryIno);
    up->bRemoved = 1;
    return 1;
}

// Removes everything below the directory open at fd (closed here), named
// root in the messages; the nStaying entries of staying (a heap array, taken
// over and freed here; null when none: entries that removal workers named
// and left) are passed over. Returns 1 when it is empty afterwards, 0 when
// something stays (named on standard error).
static int EmptyTree(int fd, const char *root, struct StayingEntry *staying, size_t nStaying)
{
    struct Removal r;
    memset(&r, 0, sizeof(r));
    r.root = root;
    r.staying = staying;
    r.nStaying = nStaying;
    r.stayingCap = nStaying;
    struct stat st;
    int bEmpty = 0;
    if (fstat(fd, &st) != 0) {
        ReportStaying(root, NULL, errno);
        close(fd);
        free(r.staying);
        return 0;
    }
    if (!PushLevel(&r, fd, &st, NULL, 0)) {
        ReportStaying(root, NULL, ENOMEM);
        free(r.levels);
        free(r.path);
        free(r.staying);
        return 0;
    }
    int bGoOn = 1;
    while (bGoOn && r.nLevels > 0) {
        struct RemoveLevel *level = &r.levels[r.nLevels - 1];
        struct dirent *e = readdir(level->dir);
        if (e != NULL) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            const struct StayingEntry *stays = FindStaying(&r, level->dev, e->d_ino);
            if (stays == NULL)
                bGoOn = RemoveEntry(&r, e);
            else if (stays->bNamed)
                level->bLeft = 1;
            continue;
        }
        if (level->bRemoved) {
            // A listing may pass over entries that are removed while it is
            // read: once more, until a reading removes nothing.
            level->bRemoved = 0;
            rewinddir(level->dir);
            continue;
        }
        if (r.nLevels == 1)
            bEmpty = !level->bLeft;
        bGoOn = PopLevel(&r);
    }
    for (size_t i = 0; i < r.nLevels; i++) {
        if (r.levels[i].dir != NULL)
            closedir(r.levels[i].dir);
    }
    free(r.levels);
    free(r.path);
    free(r.staying);
    return bEmpty;
}

// --- the removal in workers ----------------------------------------------
//
// With more than one worker (WorkerCount) the tree is first dealt out: the
// entries of the staging directory, and those of its directories further
// down (REMOVE_SPLIT_DEPTH levels at most, REMOVE_SPLIT_DIRS directories at
// most), the directory with the most subdirectories split first, until
// there are REMOVE_UNITS_PER_WORKER entries for each worker and none of
// them has more than a few subdirectories; each of them is then removed as
// a whole with everything below it, as the walk above removes an entry.
// The directories dealt out are opened as the walk opens them
// (OpenToEmpty: never through a link, never onto another file system, made
// usable) and stay open: the workers inherit the descriptors and remove the
// entries relative to them, so that no name on the way is followed again;
// fewer are split where the limit of open descriptors is low. The workers
// and the launcher take the entries one at a time from a queue in memory
// shared between them, directories first (those with the most
// subdirectories first), and mark each one there removed or staying; what
// stays is named by whoever took it. Then the
// launcher walks the whole tree once more as one process does: the entries
// named already are passed over (their directories stay without a line of
// their own), the directories dealt out go now, and whatever a worker did
// not finish (one that ended early) is removed here.
//
// A worker blocks the signals that end the run: such a signal leads to this
// clean-up anyway, which the launcher, which only records it meanwhile,
// finishes in any case.

enum {
    // Entries dealt out for each worker that the launcher looks for, the
    // link count above which a directory is split even when there are
    // enough (more than 14 subdirectories), the most directories it splits
    // into their entries (each kept open meanwhile) and the deepest level
    // of those directories.
    REMOVE_UNITS_PER_WORKER = 8,
    REMOVE_SPLIT_LINKS = 16,
    REMOVE_SPLIT_DIRS = 32,
    REMOVE_SPLIT_DEPTH = 4,
    // The most entries dealt out, so that a huge directory costs little
    // memory: the launcher's own walk removes the rest.
    REMOVE_UNITS_MAX = 65536,
    // A queued entry's state in the shared queue: UNIT_WAITING also for
    // one that a worker took but did not finish (the launcher's walk
    // removes it).
    UNIT_WAITING = 0,
    UNIT_REMOVED = 1,
    UNIT_STAYS = 2,
    // Where the states begin in the shared queue, after its counter.
    QUEUE_STATES = 8
};

// A directory whose entries are dealt out.
struct SplitDir {
    // Its descriptor: gStagingDir.nFd for the staging directory itself.
    int fd;
    // Its path, for the messages: gStagingDir.szPath (not owned) for the
    // staging directory.
    char *path;
    dev_t dev;
    // Its level: 0 for the staging directory.
    int depth;
};

// An entry dealt out, with everything below it.
struct RemoveUnit {
    char *name;
    // The index of its directory among the SplitDirs.
    uint32_t dir;
    // Its inode number, as its directory's listing gave it.
    ino_t ino;
    // Dealt out through its own entries instead; seen by SplitUnit.
    unsigned char bSplit;
    unsigned char bTried;
    // For a directory its link count (2 and one for each subdirectory), at
    // least 1; 0 for anything else.
    nlink_t weight;
};

// What the launcher deals out (PlanRemoval); the arrays are on the heap.
// nLive counts the units not split, which order holds in the order they
// are taken.
struct RemovalPlan {
    struct SplitDir *dirs;
    size_t nDirs, dirsCap;
    struct RemoveUnit *units;
    size_t nUnits, unitsCap;
    size_t nLive;
    uint32_t *order;
};

// Removal workers started by this process (tests read it); never cleared.
unsigned gnRemovalWorkersStarted = 0;

// Adds the entries of the directory open at fd (a descriptor for its
// listing, closed here) as units of dirs[dir], up to REMOVE_UNITS_MAX
// units in all. Returns 1, or 0 when memory is short or it cannot be read.
static int ListUnits(struct RemovalPlan *p, int fd, uint32_t dir)
{
    DIR *listing = fdopendir(fd);
    if (listing == NULL) {
        close(fd);
        return 0;
    }
    int bOk = 1;
    for (struct dirent *e; p->nUnits < REMOVE_UNITS_MAX && (e = readdir(listing)) != NULL;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        void *grown = GrowArray(p->units, &p->unitsCap, p->nUnits + 1, sizeof(*p->units));
        char *name = grown != NULL ? strdup(e->d_name) : NULL;
        if (grown != NULL)
            p->units = (struct RemoveUnit *)grown;
        if (name == NULL) {
            bOk = 0;
            break;
        }
        struct RemoveUnit *u = &p->units[p->nUnits++];
        u->name = name;
        u->dir = dir;
        u->ino = e->d_ino;
        u->bSplit = 0;
        u->bTried = 0;
        u->weight = 0;
        struct stat st;
        if ((e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) &&
            fstatat(p->dirs[dir].fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            u->weight = st.st_nlink > 0 ? st.st_nlink : 1;
        p->nLive++;
    }
    closedir(listing);
    return bOk;
}

// Deals the unit u out through its own entries when it is a directory that
// the walk would enter. Returns 1 when it was split, or when it stays whole
// (it is no such directory, or cannot be opened: its worker says why); 0
// when memory is short.
static int SplitUnit(struct RemovalPlan *p, size_t u)
{
    struct RemoveUnit *unit = &p->units[u];
    const struct SplitDir *parent = &p->dirs[unit->dir];
    unit->bTried = 1;
    if (unit->weight == 0 || parent->depth >= REMOVE_SPLIT_DEPTH)
        return 1;
    struct stat st;
    int fd = OpenToEmpty(parent->fd, unit->name, parent->dev, &st);
    if (fd < 0)
        return 1;
    int listing = st.st_ino == unit->ino ? openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    size_t len = strlen(parent->path) + 1 + strlen(unit->name) + 1;
    void *grown = GrowArray(p->dirs, &p->dirsCap, p->nDirs + 1, sizeof(*p->dirs));
    char *path = grown != NULL && listing >= 0 ? (char *)malloc(len) : NULL;
    if (grown != NULL)
        p->dirs = (struct SplitDir *)grown;
    if (path == NULL) {
        if (listing >= 0)
            close(listing);
        close(fd);
        return listing < 0; // another entry of that name now: it stays whole
    }
    snprintf(path, len, "%s/%s", p->dirs[unit->dir].path, unit->name);
    struct SplitDir *dir = &p->dirs[p->nDirs];
    dir->fd = fd;
    dir->path = path;
    dir->dev = st.st_dev;
    dir->depth = p->dirs[unit->dir].depth + 1;
    p->nDirs++;
    p->units[u].bSplit = 1;
    p->nLive--;
    return ListUnits(p, listing, (uint32_t)(p->nDirs - 1));
}

static int CompareUnitOrder(const void *a, const void *b, void *units)
{
    const struct RemoveUnit *all = (const struct RemoveUnit *)units;
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    if (all[x].weight != all[y].weight)
        return all[x].weight > all[y].weight ? -1 : 1;
    return x < y ? -1 : x > y;
}

// Frees what plan holds and closes the directories dealt out (not the
// staging directory's descriptor, nor its path).
static void FreePlan(struct RemovalPlan *p)
{
    for (size_t i = 1; i < p->nDirs; i++) {
        close(p->dirs[i].fd);
        free(p->dirs[i].path);
    }
    for (size_t i = 0; i < p->nUnits; i++)
        free(p->units[i].name);
    free(p->dirs);
    free(p->units);
    free(p->order);
    memset(p, 0, sizeof(*p));
}

// Deals the tree out for nWorkers (the staging directory made usable
// already). Returns 1 with at least two units in p->order, or 0 (p freed)
// when there are fewer, memory is short or the directory cannot be read.
static int PlanRemoval(struct RemovalPlan *p, int nWorkers)
{
    memset(p, 0, sizeof(*p));
    struct stat st;
    void *grown = GrowArray(NULL, &p->dirsCap, 1, sizeof(*p->dirs));
    if (grown == NULL || fstat(gStagingDir.nFd, &st) != 0) {
        free(grown);
        return 0;
    }
    p->dirs = (struct SplitDir *)grown;
    p->dirs[0].fd = gStagingDir.nFd;
    p->dirs[0].path = gStagingDir.szPath;
    p->dirs[0].dev = st.st_dev;
    p->dirs[0].depth = 0;
    p->nDirs = 1;
    int listing = openat(gStagingDir.nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int bOk = listing >= 0 && ListUnits(p, listing, 0);
    // The directory with the most subdirectories first, until there are
    // enough entries and none of them has many subdirectories. Each one
    // split stays open, beside the walk's REMOVE_OPEN_LEVELS in every
    // process: no more than a quarter of what the limit leaves.
    size_t want = (size_t)nWorkers * REMOVE_UNITS_PER_WORKER;
    size_t maxDirs = REMOVE_SPLIT_DIRS;
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        rlim_t spare =
            lim.rlim_cur > 3 * REMOVE_OPEN_LEVELS ? lim.rlim_cur - 3 * REMOVE_OPEN_LEVELS : 0;
        if (spare / 4 < maxDirs)
            maxDirs = (size_t)(spare / 4);
    }
    while (bOk && p->nDirs <= maxDirs) {
        size_t best = p->nUnits;
        for (size_t u = 0; u < p->nUnits; u++) {
            const struct RemoveUnit *unit = &p->units[u];
            if (!unit->bTried && unit->weight > 0 &&
                (best == p->nUnits || unit->weight > p->units[best].weight))
                best = u;
        }
        if (best == p->nUnits || (p->nLive >= want && p->units[best].weight <= REMOVE_SPLIT_LINKS))
            break;
        bOk = SplitUnit(p, best);
    }
    p->order = bOk && p->nLive >= 2 ? (uint32_t *)malloc(p->nLive * sizeof(*p->order)) : NULL;
    if (p->order == NULL) {
        FreePlan(p);
        return 0;
    }
    size_t n = 0;
    for (size_t u = 0; u < p->nUnits; u++)
        if (!p->units[u].bSplit)
            p->order[n++] = (uint32_t)u;
    qsort_r(p->order, n, sizeof(*p->order), CompareUnitOrder, p->units);
    return 1;
}

// Removes the unit u with everything below it, as the walk removes an entry
// (RemoveEntry, then PopLevel for a directory that had to be emptied).
// Returns UNIT_REMOVED, or UNIT_STAYS when it stays (named on standard
// error).
static int RemoveUnitEntry(const struct RemovalPlan *p, const struct RemoveUnit *u)
{
    const struct SplitDir *dir = &p->dirs[u->dir];
    int sub, err;
    struct stat st;
    if (UnlinkOrOpen(dir->fd, u->name, dir->dev, &sub, &st, &err))
        return UNIT_REMOVED;
    if (sub >= 0) {
        size_t len = strlen(dir->path) + 1 + strlen(u->name) + 1;
        char *path = (char *)malloc(len);
        if (path != NULL) {
            snprintf(path, len, "%s/%s", dir->path, u->name);
            int bEmpty = EmptyTree(sub, path, NULL, 0);
            free(path);
            if (unlinkat(dir->fd, u->name, AT_REMOVEDIR) == 0)
                return UNIT_REMOVED;
            if (bEmpty)
                ReportStaying(dir->path, u->name, errno);
            return UNIT_STAYS;
        }
        close(sub);
        err = ENOMEM;
    }
    ReportStaying(dir->path, u->name, err);
    return UNIT_STAYS;
}

// Takes units from the shared queue (its counter, then a state for each
// place of p->order) until none is left.
static void TakeUnits(const struct RemovalPlan *p, unsigned char *queue)
{
    uint32_t *next = (uint32_t *)queue;
    unsigned char *state = queue + QUEUE_STATES;
    for (;;) {
        uint32_t i = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);
        if (i >= p->nLive)
            return;
        int result = RemoveUnitEntry(p, &p->units[p->order[i]]);
        __atomic_store_n(&state[i], (unsigned char)result, __ATOMIC_RELAXED);
    }
}

// Removes the staging directory's tree in up to nWorkers processes, this
// one among them (the directory itself stays for KillSetupDir). Returns the
// entries that stay, named already, for the launcher's own walk (*pNamed,
// *pnNamed; null and 0 when none). When the tree cannot be dealt out (too
// few entries, memory short, no shared queue) nothing is done: the walk
// removes it all.
static void RemoveInWorkers(int nWorkers, struct StayingEntry **pNamed, size_t *pnNamed)
{
    *pNamed = NULL;
    *pnNamed = 0;
    struct RemovalPlan p;
    if (!PlanRemoval(&p, nWorkers))
        return;
    size_t queueSize = QUEUE_STATES + p.nLive;
    void *map = mmap(NULL, queueSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        FreePlan(&p);
        return;
    }
    unsigned char *queue = (unsigned char *)map; // zeroed: counter 0, UNIT_WAITING
    if ((size_t)nWorkers > p.nLive)
        nWorkers = (int)p.nLive;
    pid_t pids[WORKERS_MAX];
    int nStarted = 0;
    fflush(stdout);
    fflush(stderr);
    for (int i = 1; i < nWorkers && i < WORKERS_MAX; i++) {
        pid_t pid = fork();
        if (pid < 0)
            break; // the others (the launcher at least) take its share
        if (pid == 0) {
            sigset_t endSet;
            EndSignalSet(&endSet);
            sigprocmask(SIG_BLOCK, &endSet, NULL);
            TakeUnits(&p, queue);
            fflush(stderr);
            _exit(0);
        }
        pids[nStarted++] = pid;
        gnRemovalWorkersStarted++;
    }
    TakeUnits(&p, queue);
    for (int i = 0; i < nStarted; i++) {
        while (waitpid(pids[i], NULL, 0) < 0 && errno == EINTR) {
        }
    }
    const unsigned char *state = queue + QUEUE_STATES;
    size_t nStays = 0;
    for (size_t i = 0; i < p.nLive; i++)
        nStays += state[i] == UNIT_STAYS;
    struct StayingEntry *named = nStays > 0 ? (struct StayingEntry *)malloc(nStays * sizeof(*named))
                                            : NULL;
    for (size_t i = 0; named != NULL && i < p.nLive; i++) {
        if (state[i] != UNIT_STAYS)
            continue;
        const struct RemoveUnit *u = &p.units[p.order[i]];
        named[*pnNamed].dev = p.dirs[u->dir].dev;
        named[*pnNamed].ino = u->ino;
        named[*pnNamed].bNamed = 1;
        (*pnNamed)++;
    }
    *pNamed = named;
    munmap(map, queueSize);
    FreePlan(&p);
}

int KillSetupDir(void)
{
    gStagingDir.nOwner = 0;
    if (gStagingDir.nFd < 0)
        return 0;
    // A descriptor of its own for the listing, so that emptying the tree
    // does not move gStagingDir.nFd's position; the directory made usable
    // first, should the setup program have taken the owner's bits away.
    struct stat st;
    if (fstat(gStagingDir.nFd, &st) == 0)
        MakeOwnDirUsable(gStagingDir.nFd, &st);
    struct StayingEntry *named = NULL;
    size_t nNamed = 0;
    int nWorkers = WorkerCount();
    if (nWorkers > 1)
        RemoveInWorkers(nWorkers, &named, &nNamed);
    int bEmpty = 0;
    int fd = openat(gStagingDir.nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        bEmpty = EmptyTree(fd, gStagingDir.szPath, named, nNamed);
    } else {
        ReportStaying(gStagingDir.szPath, NULL, errno);
        free(named);
    }
    int bIntact = StagingDirIsIntact();
    close(gStagingDir.nFd);
    gStagingDir.nFd = -1;
    if (chdir(gszProgramDir) != 0) {
        // The launcher lies in the root directory (empty gszProgramDir) or
        // its directory went away; the staging path is absolute anyway.
    }
    if (!bIntact)
        return -1; // the name leads elsewhere now: left alone
    int r = rmdir(gStagingDir.szPath);
    if (r != 0 && bEmpty)
        ReportStaying(gStagingDir.szPath, NULL, errno);
    return r;
}

void EndWorkersAndRemoveStagingDir(void)
{
    // A fatal exit or a signal can come while workers unpack (the X
    // connection lost during the main pass): none may write into the
    // directory while it goes.
    KillWorkers();
    KillSetupDir();
}

void RemoveStagingDirOnFailure(void)
{
    if (gStagingDir.nOwner == 0 || gStagingDir.nOwner != getpid())
        return;
    EndWorkersAndRemoveStagingDir();
}
