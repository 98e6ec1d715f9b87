// Shared by the decoder fuzz targets: puts each input into an in-memory
// file that the engine's byte layer opens as the archive, and sets the
// layer up for one member with the given compressed size, writing to
// /dev/null (or in test mode).
#ifndef QV_FUZZ_FUZZ_DECODE_COMMON_H
#define QV_FUZZ_FUZZ_DECODE_COMMON_H

#include "unzip/unzip_internal.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// Returns 0 with the layer set up on data[0..n), or 1.
static int fuzz_session_begin(const uint8_t *data, size_t n, int32_t compressed_size,
                              int test_mode)
{
    static int memfd = -1;
    static int devnull = -1;
    static char path[64];

    if (memfd < 0) {
        memfd = memfd_create("fuzz_member", 0);
        devnull = open("/dev/null", O_WRONLY);
        if (memfd < 0 || devnull < 0)
            abort();
        snprintf(path, sizeof(path), "/proc/self/fd/%d", memfd);
    }
    if (ftruncate(memfd, 0) != 0 || pwrite(memfd, data, n, 0) != (ssize_t)n)
        abort();
    QV_Init_extract();
    QV_Init_file_io();
    QV_Init_unzip();
    tflag = test_mode;
    if (decode_session_begin(path, compressed_size, devnull) != 0)
        return 1;
    return 0;
}

// Flushes the last buffer as the member writer does and releases the layer.
static void fuzz_session_end(void)
{
    if (disk_full == 0)
        FlushOutput();
    decode_session_end();
}

#endif
