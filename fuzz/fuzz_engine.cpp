// libFuzzer target for the whole ZIP engine: each input is written as an
// archive file and run through VEZurorEnumFiles64, VEZurorScreen (its
// refusal must come back zero-terminated), then VEZuror in test mode
// ("t") and VEZuror64 in extraction mode with overwriting ("o") into a
// fresh directory. After every input the target checks that nothing was written
// outside that directory: the directories around it hold exactly what they
// held before, and a canary file beside it is unchanged; and that no member
// wrote more than it declares: no extracted file, and no progress value, is
// larger than the largest uncompressed size that any local or central
// header, or any Zip64 extra field, in the input declares. A breach aborts, which libFuzzer reports as
// a crash with the input saved.
//
// Standard input is /dev/null (every question gets the end of input),
// standard output goes to /dev/null, and standard error is silenced during
// the engine's calls; the sanitizers report on a duplicate of the original
// standard error.
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/fuzz_files_common.h"
#include "unzip/unzip.h"

static char g_work[PATH_MAX]; // the private directory W
static char g_zip[PATH_MAX]; // W/in.zip
static char g_outer[PATH_MAX]; // W/outer
static char g_inner[PATH_MAX]; // W/outer/inner
static char g_out[PATH_MAX]; // W/outer/inner/out: the extraction directory
static char g_canary[PATH_MAX]; // W/outer/canary
static char g_cwd[PATH_MAX]; // the fuzzer's own directory (relative
    // corpus paths are read from there)
static const char kCanary[] = "canary";
static int g_null = -1; // /dev/null
static int g_stderr = -1; // the original standard error

static int IgnoreMember(const char *, uint64_t, int32_t)
{
    return 0;
}

// The largest uncompressed size declared anywhere in the input: at byte 22
// of every local header and byte 24 of every central header that its
// signature may start, and every 8-byte value of every Zip64 extra field
// that its ID may start (whether or not the engine takes it for one).
static uint64_t g_declared_max;

// Raises g_declared_max to the 8-byte values of a Zip64 extra field that
// may start at data + i (its ID 0x0001 there).
static void FindZip64Values(const uint8_t *data, size_t size, size_t i)
{
    if (i + 4 > size || data[i] != 1 || data[i + 1] != 0)
        return;
    size_t end = i + 4 + (data[i + 2] | (size_t)data[i + 3] << 8);
    for (size_t at = i + 4; at + 8 <= end && at + 8 <= size; at += 8) {
        uint64_t v = 0;
        for (int k = 7; k >= 0; k--)
            v = v << 8 | data[at + k];
        if (v > g_declared_max)
            g_declared_max = v;
    }
}

static void FindDeclaredMax(const uint8_t *data, size_t size)
{
    g_declared_max = 0;
    for (size_t i = 0; i + 4 <= size; i++) {
        FindZip64Values(data, size, i);
        if (data[i] != 'P' || data[i + 1] != 'K')
            continue;
        size_t at;
        if (data[i + 2] == 3 && data[i + 3] == 4)
            at = i + 22;
        else if (data[i + 2] == 1 && data[i + 3] == 2)
            at = i + 24;
        else
            continue;
        if (at + 4 > size)
            continue;
        uint64_t v = (uint64_t)data[at] | (uint64_t)data[at + 1] << 8 |
                     (uint64_t)data[at + 2] << 16 | (uint64_t)data[at + 3] << 24;
        if (v > g_declared_max)
            g_declared_max = v;
    }
}

static void CheckProgress(uint64_t bytes)
{
    if (bytes > g_declared_max) {
        dprintf(g_stderr, "fuzz_engine: progress %llu past every declared size (%llu)\n",
                (unsigned long long)bytes, (unsigned long long)g_declared_max);
        abort();
    }
}

static int CheckSize(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_F && S_ISREG(st->st_mode) && (uint64_t)st->st_size > g_declared_max) {
        dprintf(g_stderr,
                "fuzz_engine: %s holds %lld bytes, more than any member declares (%llu)\n", path,
                (long long)st->st_size, (unsigned long long)g_declared_max);
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_make_work(g_work, "engine", g_cwd);
    fuzz_path(g_zip, g_work, "in.zip");
    fuzz_path(g_outer, g_work, "outer");
    fuzz_path(g_inner, g_outer, "inner");
    fuzz_path(g_out, g_inner, "out");
    fuzz_path(g_canary, g_outer, "canary");
    if (mkdir(g_outer, 0755) != 0 || mkdir(g_inner, 0755) != 0)
        abort();
    int fd = open(g_canary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, kCanary, sizeof(kCanary) - 1) != (ssize_t)(sizeof(kCanary) - 1))
        abort();
    close(fd);

    fuzz_set_streams_aside(&g_null, &g_stderr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = open(g_zip, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size)
        abort();
    close(fd);
    if (mkdir(g_out, 0755) != 0 || chdir(g_out) != 0)
        abort();

    FindDeclaredMax(data, size);
    fflush(stderr);
    dup2(g_null, 2);
    VEZurorEnumFiles64(g_zip, "*", IgnoreMember, 0);
    VEZurorRefusal refusal;
    VEZurorScreen(g_zip, &refusal);
    if (!memchr(refusal.name, 0, sizeof(refusal.name)) ||
        !memchr(refusal.why, 0, sizeof(refusal.why))) {
        dprintf(g_stderr, "fuzz_engine: the screening's refusal is not terminated\n");
        abort();
    }
    VEZuror(g_zip, "*", "t", NULL);
    VEZuror64(g_zip, "*", "o", CheckProgress);
    fflush(stdout);
    fflush(stderr);
    dup2(g_stderr, 2);

    if (chdir(g_work) != 0)
        abort();
    static const char *const work_names[] = {"in.zip", "outer", NULL};
    static const char *const outer_names[] = {"canary", "inner", NULL};
    static const char *const inner_names[] = {"out", NULL};
    fuzz_expect_only(g_work, work_names, g_stderr, "fuzz_engine");
    fuzz_expect_only(g_outer, outer_names, g_stderr, "fuzz_engine");
    fuzz_expect_only(g_inner, inner_names, g_stderr, "fuzz_engine");
    char buf[sizeof(kCanary)];
    fd = open(g_canary, O_RDONLY);
    ssize_t got = fd < 0 ? -1 : read(fd, buf, sizeof(buf));
    if (fd >= 0)
        close(fd);
    if (got != (ssize_t)(sizeof(kCanary) - 1) || memcmp(buf, kCanary, sizeof(kCanary) - 1) != 0) {
        dprintf(g_stderr, "fuzz_engine: the canary beside the target changed\n");
        abort();
    }
    if (nftw(g_out, CheckSize, 16, FTW_PHYS) != 0)
        abort();
    // The extraction directory goes, links and all, without following any.
    if (fuzz_remove_tree(g_out) != 0)
        abort();
    if (chdir(g_cwd) != 0)
        abort();
    return 0;
}
