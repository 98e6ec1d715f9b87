// Library links in the staging directory and the file copier of patch mode.
//
// makeSymLink gives a versioned library its shorter load name
// (libkiv.so.3.0.1 -> libkiv.so.3) and adds two fixed compatibility names.
// CopyFile copies one file of an installation into the staging directory,
// never over an existing file, keeping the source's times; in counting mode
// it only adds the source's size to the staging totals.
#include "staging/staging.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

// The two compatibility names: a name containing `part` gets the link
// `link` pointing to the staging directory's `target`.
static const struct {
    const char *part;
    const char *link;
    const char *target;
} kCompatLinks[] = {
    {"cppzhelper", "libcppzhelper3C52.so", "libcppzhelperC52.so.3"},
    {"kivhelper", "libkivhelper3C52.so", "libkivhelperC52.so.3"},
};

// Creates the link linkName -> gszStagingDir/targetName in the staging
// directory (through gnStagingDirFd). Returns 1 when it was made; 0 when it
// exists, cannot be made or a path does not fit.
static int MakeStagedLink(const char *linkName, const char *targetName)
{
    char targetPath[QV_PATH_SIZE];
    int n = snprintf(targetPath, sizeof(targetPath), "%s/%s", gszStagingDir, targetName);
    if (n < 0 || n >= (int)sizeof(targetPath))
        return 0;
    if (strlen(gszStagingDir) + 1 + strlen(linkName) + 1 > QV_PATH_SIZE)
        return 0;   // the link's path would not fit, as its target's does not
    return symlinkat(targetPath, gnStagingDirFd, linkName) == 0;
}

int makeSymLink(const char *name)
{
    char copy[QV_PATH_SIZE];
    if (strlen(name) + 1 > sizeof(copy))
        return 0;
    strcpy(copy, name);

    // From the right: a dot followed by a digit counts; at the third such
    // dot the scan stops, every other dot cuts the copy.
    int nDigitDots = 0;
    for (;;) {
        char *dot = strrchr(copy, '.');
        if (dot == NULL)
            break;
        if (isdigit((unsigned char)dot[1]) && ++nDigitDots == 3)
            break;
        *dot = '\0';
    }

    int nMade = 0;
    if (nDigitDots == 3)
        nMade += MakeStagedLink(copy, name);
    for (size_t i = 0; i < sizeof(kCompatLinks) / sizeof(kCompatLinks[0]); i++) {
        if (strstr(copy, kCompatLinks[i].part) != NULL)
            nMade += MakeStagedLink(kCompatLinks[i].link, kCompatLinks[i].target);
    }
    return nMade;
}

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
        __UnzipCallback((int)n);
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
        __EnumFilesCallBack(NULL, size > (off_t)UINT32_MAX ? UINT32_MAX : (uint32_t)size, 0);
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
