// The staging directory: choosing its name under the temporary directory,
// creating and entering it, and removing it at the end of the run.
//
// The temporary directory is made absolute before the name is chosen: the
// launcher changes into the staging directory, so a relative name would no
// longer reach it when the run ends and the directory is removed.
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
        n = snprintf(out, QV_PATH_SIZE, "%s%s%s", cwd,
                     strcmp(cwd, "/") == 0 ? "" : "/", value);
    if (n < 0 || n >= QV_PATH_SIZE)
        out[0] = '\0';
    return out;
}

// Writes into out (QV_PATH_SIZE bytes) the first name from number first on
// (up to TEMP_NAME_LAST) that is free. A name counts as taken when any entry
// has it, a dangling symbolic link included: lstat, not stat, so that such a
// link is passed over rather than chosen and then refused by mkdir. Returns
// the number chosen, or 0 (out unchanged) when no name is free, the
// temporary directory is unknown or memory is short.
static unsigned FindFreeName(unsigned first, char *out)
{
    char tempDir[QV_PATH_SIZE];
    GetTempPath(tempDir);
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
    FindFreeName(1, out);
}

void CreateStagingDir(void)
{
    unsigned number = FindFreeName(1, gszStagingDir);
    if (number == 0)
        FatalExit("%s: cannot find temppath!\n", gpProgramName);
    // Another process may take a name between the probe and mkdir: then the
    // next free number is tried, up to the last one.
    while (mkdir(gszStagingDir, 0700) != 0) {
        char next[QV_PATH_SIZE];
        unsigned nextNumber = 0;
        if (errno == EEXIST && number < TEMP_NAME_LAST)
            nextNumber = FindFreeName(number + 1, next);
        if (nextNumber == 0)
            FatalExit("%s: could not create temporary directory (%s)\n", gpProgramName,
                      printable_name(gszStagingDir));
        memcpy(gszStagingDir, next, strlen(next) + 1);
        number = nextNumber;
    }
    gnStagingOwner = getpid();
    if (chdir(gszStagingDir) != 0)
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

int KillSetupDirAt(int stagingFd)
{
    // A descriptor of its own: the listing must not move stagingFd's
    // position, and closing it must leave stagingFd open.
    int fd = openat(stagingFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        EmptyOpenedDir(fd, 0);
    gnStagingOwner = 0;
    if (chdir(gszProgramDir) != 0) {
        // The launcher lies in the root directory (empty gszProgramDir) or
        // its directory went away; the staging path is absolute anyway.
    }
    return rmdir(gszStagingDir);
}

int KillSetupDir(void)
{
    int fd = open(gszStagingDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        gnStagingOwner = 0;
        return 0;
    }
    int r = KillSetupDirAt(fd);
    close(fd);
    return r;
}

void RemoveStagingDirOnFailure(void)
{
    if (gnStagingOwner == 0 || gnStagingOwner != getpid())
        return;
    KillSetupDir();
}
