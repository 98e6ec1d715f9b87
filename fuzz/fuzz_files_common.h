// Shared by the fuzz targets that run readers on real files in a private
// directory: the standard streams set aside, path joining, a walk over a
// directory's entries, removal of a tree without following links, the
// private directory itself, and the check that a directory holds exactly
// the names expected (the proof that nothing was written outside the
// target directory).
#ifndef QV_FUZZ_FUZZ_FILES_COMMON_H
#define QV_FUZZ_FUZZ_FILES_COMMON_H

#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

// Puts /dev/null on standard input and output (every question the code
// asks gets the end of input) and keeps a duplicate of standard error,
// where the sanitizers report from now on. Sets *null_fd and *stderr_fd.
static void fuzz_set_streams_aside(int *null_fd, int *stderr_fd)
{
    *null_fd = open("/dev/null", O_RDWR);
    *stderr_fd = dup(2);
    if (*null_fd < 0 || *stderr_fd < 0)
        abort();
    __sanitizer_set_report_fd((void *)(intptr_t)*stderr_fd);
    dup2(*null_fd, 0);
    dup2(*null_fd, 1);
}

// Calls each(name, ctx) for every entry of dir but "." and "..". Returns
// the number of entries.
static int fuzz_each_entry(const char *dir, void (*each)(const char *name, void *ctx), void *ctx)
{
    DIR *d = opendir(dir);
    if (!d)
        abort();
    int count = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (each)
            each(e->d_name, ctx);
        count++;
    }
    closedir(d);
    return count;
}

// Formats "a/b" into buf (PATH_MAX bytes); aborts when it does not fit.
static void fuzz_path(char *buf, const char *a, const char *b)
{
    int n = snprintf(buf, PATH_MAX, "%s/%s", a, b);
    if (n < 0 || n >= PATH_MAX)
        abort();
}

static int fuzz_remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Removes path and everything below it, links themselves and not what they
// point to. Returns 0, or -1 when something could not be removed.
static int fuzz_remove_tree(const char *path)
{
    return nftw(path, fuzz_remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// The private directory that fuzz_make_work made; removed at exit.
static const char *fuzz_work_dir;

static void fuzz_remove_work(void)
{
    if (fuzz_work_dir && fuzz_work_dir[0])
        fuzz_remove_tree(fuzz_work_dir);
}

// Makes the target's private directory TMPDIR/qvfuzz-NAME.XXXXXX (/tmp
// without TMPDIR) in work (PATH_MAX bytes), has it removed at exit and
// puts the fuzzer's own directory in cwd (PATH_MAX bytes). Aborts when
// either fails.
static void fuzz_make_work(char *work, const char *name, char *cwd)
{
    const char *tmp = getenv("TMPDIR");
    int n = snprintf(work, PATH_MAX, "%s/qvfuzz-%s.XXXXXX", tmp && *tmp ? tmp : "/tmp", name);
    if (n < 0 || n >= PATH_MAX || !mkdtemp(work))
        abort();
    fuzz_work_dir = work;
    atexit(fuzz_remove_work);
    if (!getcwd(cwd, PATH_MAX))
        abort();
}

// What fuzz_expect_only checks each entry against.
struct FuzzExpected {
    const char *dir;
    const char *const *names;
    int report_fd;
    const char *who;
};

static void fuzz_expect_one(const char *name, void *ctx)
{
    const FuzzExpected *x = (const FuzzExpected *)ctx;
    for (const char *const *n = x->names; *n; n++)
        if (strcmp(name, *n) == 0)
            return;
    dprintf(x->report_fd, "%s: written outside the target: %s/%s\n", x->who, x->dir, name);
    abort();
}

// Aborts, after a line on report_fd that starts with who, unless dir holds
// exactly the names given (a null-terminated list).
static void fuzz_expect_only(const char *dir, const char *const *names, int report_fd,
                             const char *who)
{
    FuzzExpected x = {dir, names, report_fd, who};
    int count = fuzz_each_entry(dir, fuzz_expect_one, &x);
    int expected = 0;
    for (const char *const *n = names; *n; n++)
        expected++;
    if (count != expected) {
        dprintf(report_fd, "%s: something vanished from %s\n", who, dir);
        abort();
    }
}

#endif
