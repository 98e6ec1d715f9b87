// The file copier of patch mode, and its path helpers.
//
// CopyFile copies one file of an installation into the staging directory,
// never over an existing file, keeping the source's times; in counting mode
// it only reports the source's size. What it reports goes to the hooks that
// staging sets to its progress accounting.
//
// Only regular files are copied, links followed to them: an installation
// may hold links (libfoo.so -> libfoo.so.1), but a FIFO would stop the run
// for good and a device could fill the temporary directory. A copy never
// takes more than its file's size when it was opened, nor more than the
// size a counting pass reported for it, which is all the free-space check
// made room for.
#include "patch/patch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

// Told of each chunk written and, in counting mode, of the size; set by
// staging (ResetStagingState, InstallSetupFile), null before.
CopyProgressHook gpCopyProgress = NULL;
CopyCountHook gpCopyCount = NULL;

int CheckForSlash(const char *path)
{
    for (int i = 0; path[i] != '\0'; i++) {
        if (path[i] == '/' || path[i] == '\\')
            return i + 1;
    }
    return 0;
}

int HasParentComponent(const char *path)
{
    const char *part = path;
    for (const char *p = path;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - part == 2 && part[0] == '.' && part[1] == '.')
                return 1;
            if (*p == '\0')
                return 0;
            part = p + 1;
        }
    }
}

// Copies exactly size bytes of src to dst chunk by chunk, reporting each
// chunk's size, and then makes sure that src ends there: a source that ends
// early or holds more than size bytes (it changed while it was copied, or
// reads give more than its status says) is reported, naming srcPath.
// Returns 1 when the copy is complete, 0 on a read error, a failed write, a
// changed source or no memory.
static int CopyChunks(int src, int dst, int64_t size, const char *srcPath)
{
    size_t chunk = size > (int64_t)COPY_CHUNK_SIZE ? (size_t)COPY_CHUNK_SIZE : (size_t)size;
    if (chunk == 0)
        chunk = 1;   // an empty source still needs a buffer to see its end
    char *buf = (char *)malloc(chunk);
    if (buf == NULL)
        return 0;
    int bOk = 1;
    int bChanged = 0;
    int64_t rest = size;
    for (;;) {
        // The last read asks for one byte past the size: it must see the end.
        size_t want = rest > (int64_t)chunk ? chunk : rest > 0 ? (size_t)rest : 1;
        ssize_t n = read(src, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            bOk = 0;
            break;
        }
        if (n == 0 || rest == 0) {
            bChanged = n != 0 || rest != 0;
            break;
        }
        if (!WriteAll(dst, buf, (size_t)n)) {
            bOk = 0;
            break;
        }
        rest -= n;
        if (gpCopyProgress != NULL)
            gpCopyProgress((uint64_t)n);
    }
    free(buf);
    if (bChanged) {
        fprintf(stderr, "\nfile changed while it was copied: '%s'", printable_name(srcPath));
        bOk = 0;
    }
    return bOk;
}

// Opens path for reading when it is a regular file, a link being followed
// to one, and fills *st. The type is checked before the open, so that a
// device is not opened at all, and again on the open descriptor, in case
// the name was replaced in between; the open never waits (a FIFO without a
// writer, a device). Anything else is reported, naming path. Returns the
// descriptor (blocking again), or -1 (silently when path cannot be opened
// or its status read).
static int OpenRegularFile(const char *path, struct stat *st)
{
    if (stat(path, st) != 0)
        return -1;
    int fd = -1;
    if (S_ISREG(st->st_mode)) {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return -1;
        if (fstat(fd, st) != 0) {
            close(fd);
            return -1;
        }
    }
    if (!S_ISREG(st->st_mode)) {
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "\nnot a regular file: '%s'", printable_name(path));
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reports size to gpCopyCount, whose size is 64 bits wide: a file of 4 GiB
// or more is counted whole in one report.
static void ReportCount(int64_t size)
{
    if (gpCopyCount != NULL)
        gpCopyCount(NULL, (uint64_t)size, 0);
}

int CopyFile(const char *srcDir, const char *dstDir, const char *relName, int bCountOnly,
             int64_t *pnCounted)
{
    char srcPath[QV_PATH_SIZE];
    char dstPath[QV_PATH_SIZE];
    int n = snprintf(srcPath, sizeof(srcPath), "%s/%s", srcDir, relName);
    if (n < 0 || n >= (int)sizeof(srcPath))
        return 0;
    // The first directory level of relName is dropped. What is left must
    // not climb out of dstDir.
    const char *dstName = relName + CheckForSlash(relName);
    if (HasParentComponent(dstName))
        return 0;
    n = snprintf(dstPath, sizeof(dstPath), "%s/%s", dstDir, dstName);
    if (n < 0 || n >= (int)sizeof(dstPath))
        return 0;

    struct stat st;
    int src = OpenRegularFile(srcPath, &st);
    if (src < 0)
        return 0;
    int64_t size = (int64_t)st.st_size;

    if (bCountOnly) {
        ReportCount(size);
        if (pnCounted != NULL)
            *pnCounted = size;
        close(src);
        return 1;
    }

    // Never over an existing entry, and never through a link planted there.
    int dst = open(dstPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
    if (dst < 0) {
        close(src);
        return errno == EEXIST ? 1 : 0;
    }

    int bOk;
    if (pnCounted != NULL && size > *pnCounted) {
        // The space check made room for the counted size only.
        fprintf(stderr, "\nfile changed since its size was counted: '%s'", printable_name(srcPath));
        bOk = 0;
    } else {
        bOk = CopyChunks(src, dst, size, srcPath);
    }
    if (close(dst) != 0)
        bOk = 0;
    close(src);
    if (!bOk) {
        unlink(dstPath);   // a cut copy must not pass for the file
        return 0;
    }

    struct utimbuf times;
    times.actime = st.st_atime;
    times.modtime = st.st_mtime;
    utime(dstPath, &times);
    chmod(dstPath, 0700);
    return 1;
}
