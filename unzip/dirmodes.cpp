// Directory modes. A directory entry of a member made with a Unix mode
// (file type directory in the upper half of its external attributes) gets
// that mode, but only at the end of the extraction call: until then every
// directory keeps the mode it was created with, so that the files of a
// read-only directory (0555) can still be written into it. The modes are
// then applied deepest directory first, so that no directory is made
// unusable before the ones below it have been done.
//
// The set-user-ID and set-group-ID bits are dropped, as they are for
// files; the sticky bit (a shared 1777 directory) is kept. The directory
// that a mode goes to is reached component by component from the current
// directory, each opened without following a symbolic link, and the mode
// is set through the descriptor of the last one: a link put in a
// directory's place is never followed, and no mode is set outside the
// current directory (names with ".." never get here, see mapname). The
// current directory itself (a name made only of "." components) keeps its
// mode.
#include "base/base.h"
#include "unzip/unzip_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The bits of a mode that a directory gets: permissions and the sticky
// bit, never set-user-ID or set-group-ID.
enum { DIR_MODE_BITS = 01777 };

// A directory whose mode is set at the end of the call.
struct DirMode {
    char *path;                 // components joined by "/", none empty or "."
    mode_t mode;
    size_t order;               // position in the archive, for equal paths
};

// The directories recorded by mapname during the current call, in archive
// order; dir_mode_count of dir_mode_alloc used. Emptied by apply_dir_modes
// at the end of every call and by forget_dir_modes in the reset.
static DirMode *dir_modes;
static size_t dir_mode_count;
static size_t dir_mode_alloc;

void forget_dir_modes(void)
{
    for (size_t i = 0; i < dir_mode_count; i++)
        free(dir_modes[i].path);
    free(dir_modes);
    dir_modes = NULL;
    dir_mode_count = 0;
    dir_mode_alloc = 0;
}

int record_dir_mode(const char *path, uint32_t mode_bits)
{
    if ((mode_bits & 0170000) != 0040000)
        return 1;                       // no Unix mode of a directory
    size_t len = strlen(path);
    char *copy = (char *)malloc(len + 1);
    if (!copy)
        return 0;
    // Only the components that name a directory below this one.
    size_t n = 0;
    size_t clen;
    const char *p = path;
    for (const char *start; (start = NextPathComponent(&p, &clen)) != NULL;) {
        if (n > 0)
            copy[n++] = '/';
        memcpy(copy + n, start, clen);  // fits: copy never outgrows path
        n += clen;
    }
    copy[n] = '\0';
    if (n == 0) {
        free(copy);                     // the current directory itself
        return 1;
    }
    if (dir_mode_count == dir_mode_alloc) {
        size_t more = dir_mode_alloc ? dir_mode_alloc * 2 : 16;
        DirMode *grown = (DirMode *)realloc(dir_modes, more * sizeof(*grown));
        if (!grown) {
            free(copy);
            return 0;
        }
        dir_modes = grown;
        dir_mode_alloc = more;
    }
    dir_modes[dir_mode_count].path = copy;
    dir_modes[dir_mode_count].mode = (mode_t)(mode_bits & DIR_MODE_BITS);
    dir_modes[dir_mode_count].order = dir_mode_count;
    dir_mode_count++;
    return 1;
}

// qsort order of DirMode: paths in reverse byte order, so that every
// directory comes before the ones above it (a path sorts after each of
// its prefixes); equal paths in archive order, the last entry winning.
static int compare_dir_modes(const void *a, const void *b)
{
    const DirMode *x = (const DirMode *)a;
    const DirMode *y = (const DirMode *)b;
    int c = strcmp(y->path, x->path);
    if (c != 0)
        return c;
    return x->order < y->order ? -1 : x->order > y->order;
}

// Opens the directory path (relative, components joined by "/") without
// following a symbolic link on the way or at its end. Returns the
// descriptor, or -1 with errno set.
static int open_dir_nofollow(const char *path)
{
    char comp[FILNAMSIZ + 1];
    int dirfd = AT_FDCWD;
    const char *p = path;

    for (;;) {
        const char *start = p;
        while (*p && *p != '/')
            p++;
        size_t clen = (size_t)(p - start);
        if (clen >= sizeof(comp)) {
            // Cannot happen: the paths come from member names.
            if (dirfd != AT_FDCWD)
                close(dirfd);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(comp, start, clen);
        comp[clen] = '\0';
        // The directories on the way only need to be passed through; the
        // last one is opened for reading, which fchmod needs.
        int last = *p == '\0';
        int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = openat(dirfd, comp, flags);
        int saved = errno;
        if (dirfd != AT_FDCWD)
            close(dirfd);
        errno = saved;
        if (fd < 0 || last)
            return fd;
        dirfd = fd;
        p++;
    }
}

int apply_dir_modes(void)
{
    int result = UZ_OK;

    if (dir_mode_count > 1)
        qsort(dir_modes, dir_mode_count, sizeof(*dir_modes), compare_dir_modes);
    for (size_t i = 0; i < dir_mode_count; i++) {
        const DirMode *d = &dir_modes[i];
        int fd = open_dir_nofollow(d->path);
        int e = fd < 0 ? errno : 0;
        if (fd >= 0 && fchmod(fd, d->mode) != 0)
            e = errno;
        if (fd >= 0)
            close(fd);
        if (e != 0) {
            fprintf(stderr, "error:  can't set the mode of %s (%s)", printable_name(d->path),
                    strerror(e));
            result = UZ_WARN;
        }
    }
    forget_dir_modes();
    return result;
}
