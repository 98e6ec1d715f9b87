// The file copier that patch mode and staging share, and its path helpers.
//
// CopyFile copies one file of an installation into the staging directory,
// never over an existing file, keeping the source's times; in counting mode
// it only reports the source's size. What it reports goes to the hooks that
// staging sets to its progress accounting.
#include "base/base.h"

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

const char *NextPathComponent(const char **pos, size_t *len)
{
    const char *p = *pos;
    for (;;) {
        const char *start = p;
        while (*p != '\0' && *p != '/')
            p++;
        size_t n = (size_t)(p - start);
        if (*p == '/')
            p++;
        if (n == 0 && *start == '\0') {
            *pos = p;
            return NULL;
        }
        if (n == 0 || (n == 1 && start[0] == '.'))
            continue;
        *pos = p;
        *len = n;
        return start;
    }
}

int WriteAll(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        buf += n;
        len -= (size_t)n;
    }
    return 1;
}

// Copies src to dst chunk by chunk, reporting each chunk's size. Returns 1
// at the end of the source, 0 on a read error, a failed write or no memory.
static int CopyChunks(int src, int dst, off_t size)
{
    size_t chunk = size > (off_t)COPY_CHUNK_SIZE ? (size_t)COPY_CHUNK_SIZE : (size_t)size;
    if (chunk == 0)
        chunk = 1;   // an empty source still needs a buffer to see its end
    char *buf = (char *)malloc(chunk);
    if (buf == NULL)
        return 0;
    int bOk = 1;
    for (;;) {
        ssize_t n = read(src, buf, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        if (n < 0 || !WriteAll(dst, buf, (size_t)n)) {
            bOk = 0;
            break;
        }
        if (gpCopyProgress != NULL)
            gpCopyProgress((int)n);
    }
    free(buf);
    return bOk;
}

int CopyFile(const char *srcDir, const char *dstDir, const char *relName, int bCountOnly)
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

    int src = open(srcPath, O_RDONLY);
    if (src < 0)
        return 0;
    struct stat st;
    if (fstat(src, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(src);
        return 0;
    }
    off_t size = lseek(src, 0, SEEK_END);
    if (size < 0 || lseek(src, 0, SEEK_SET) != 0) {
        close(src);
        return 0;
    }

    if (bCountOnly) {
        if (gpCopyCount != NULL)
            gpCopyCount(NULL, size > (off_t)UINT32_MAX ? UINT32_MAX : (uint32_t)size, 0);
        close(src);
        return 1;
    }

    // Never over an existing entry, and never through a link planted there.
    int dst = open(dstPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
    if (dst < 0) {
        close(src);
        return errno == EEXIST ? 1 : 0;
    }

    int bOk = CopyChunks(src, dst, size);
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
