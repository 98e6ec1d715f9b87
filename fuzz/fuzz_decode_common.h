// Shared by the decoder fuzz targets: puts each input into an in-memory
// file that the engine's byte layer opens as the archive, and sets the
// layer up for one member with the given compressed size and declared
// (uncompressed) size, writing to an in-memory file (or in test mode).
//
// The member's declared size is a bound the engine must keep: when more
// reached the output file than declared, or (in test mode) more passed
// through the output layer, the target aborts, which libFuzzer reports as
// a crash with the input saved.
#ifndef QV_FUZZ_FUZZ_DECODE_COMMON_H
#define QV_FUZZ_FUZZ_DECODE_COMMON_H

#include "unzip/unzip_internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The output file, emptied for every input.
static int g_fuzz_out = -1;

// Returns 0 with the layer set up on data[0..n), or 1.
static int fuzz_session_begin(const uint8_t *data, size_t n, int32_t compressed_size,
                              uint64_t declared, int test_mode)
{
    static int memfd = -1;
    static char path[64];

    if (memfd < 0) {
        memfd = memfd_create("fuzz_member", 0);
        g_fuzz_out = memfd_create("fuzz_output", 0);
        if (memfd < 0 || g_fuzz_out < 0)
            abort();
        snprintf(path, sizeof(path), "/proc/self/fd/%d", memfd);
    }
    if (ftruncate(memfd, 0) != 0 || pwrite(memfd, data, n, 0) != (ssize_t)n)
        abort();
    if (ftruncate(g_fuzz_out, 0) != 0 || lseek(g_fuzz_out, 0, SEEK_SET) != 0)
        abort();
    QV_Init_extract();
    QV_Init_file_io();
    QV_Init_unzip();
    tflag = test_mode;
    if (decode_session_begin(path, compressed_size, g_fuzz_out) != 0)
        return 1;
    outlimit = declared;
    return 0;
}

// Flushes the last buffer as the member writer does, checks the declared
// size against what came out, and releases the layer.
static void fuzz_session_end(void)
{
    if (disk_full == 0)
        FlushOutput();
    struct stat st;
    if (fstat(g_fuzz_out, &st) != 0)
        abort();
    if ((uint64_t)st.st_size > outlimit || outtotal > outlimit) {
        fprintf(stderr, "fuzz: %llu bytes written, %llu passed on, %llu declared\n",
                (unsigned long long)st.st_size, (unsigned long long)outtotal,
                (unsigned long long)outlimit);
        abort();
    }
    decode_session_end();
}

#endif
