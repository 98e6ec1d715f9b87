// Fuzzes patch mode's readers of outside text: ReadLine with small buffers,
// the version file lookup, the SourcePath of "instdb.ins", the plain URL
// decoding and the wildcard matcher. The first byte picks the reader and a
// buffer size; the rest is the text. Every reader must stay inside its
// buffers and terminate it, whatever the bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "patch/patch.h"

// A private directory holding the text as ".qversionrc" and "instdb.ins".
static char gszDir[256];

static int WriteText(const char *name, const uint8_t *data, size_t size)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s", gszDir, name);
    FILE *fp = fopen(path, "wb");
    if (!fp)
        return 0;
    fwrite(data, 1, size, fp);
    fclose(fp);
    return 1;
}

// Removes the directory again when the fuzzer ends.
static void RemoveDir(void)
{
    static const char *const names[] = {".qversionrc", "instdb.ins"};
    char path[512];
    for (const char *name : names) {
        snprintf(path, sizeof path, "%s/%s", gszDir, name);
        unlink(path);
    }
    rmdir(gszDir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (gszDir[0] == '\0') {
        const char *tmp = getenv("TMPDIR");
        snprintf(gszDir, sizeof gszDir, "%s/qvfuzzpatchXXXXXX", tmp && tmp[0] ? tmp : "/tmp");
        if (!mkdtemp(gszDir))
            abort();
        atexit(RemoveDir);
    }
    if (size < 1)
        return 0;
    unsigned mode = data[0] % 5;
    int bufSize = 1 + data[0] / 5;   // 1 .. 52 for ReadLine
    data++;
    size--;

    // A NUL-terminated copy for the string readers.
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';

    char out[QV_PATH_SIZE];
    switch (mode) {
    case 0: {
        // An empty stream cannot be opened: then the stream is the copy's
        // terminator alone, which lies inside the copy (size + 1 bytes).
        FILE *fp = fmemopen(text, size ? size : 1, "r");
        if (fp) {
            char *buf = (char *)malloc((size_t)bufSize);
            int bCut;
            for (int i = 0; i < 4096; i++) {
                int n = (i & 1) ? ReadLine(fp, buf, bufSize)
                                : ReadWholeLine(fp, buf, bufSize, &bCut);
                if (n < 0 || n >= bufSize || buf[n] != '\0')
                    abort();
                if (n == 0 && feof(fp))
                    break;
            }
            free(buf);
            fclose(fp);
        }
        break;
    }
    case 1: {
        char path[512];
        snprintf(path, sizeof path, "%s/.qversionrc", gszDir);
        if (WriteText(".qversionrc", data, size) &&
            ReadStringFromProfile(path, "Versions", "Quillon 6.0", out) &&
            strlen(out) >= sizeof out)
            abort();
        break;
    }
    case 2:
        if (WriteText("instdb.ins", data, size) && ReadInstDBInf(gszDir, out) &&
            strlen(out) >= sizeof out)
            abort();
        break;
    case 3:
        if (unEscapeStr(text, out) && strlen(out) >= sizeof out)
            abort();
        break;
    default: {
        // Pattern and text, split at the first NUL (or in the middle).
        size_t split = strlen(text) < size ? strlen(text) : size / 2;
        char *pattern = (char *)malloc(split + 1);
        memcpy(pattern, text, split);
        pattern[split] = '\0';
        const char *subject = strlen(text) < size ? text + split + 1 : text + split;
        int r = WildcardMatch(pattern, subject);
        if (r != 0 && r != 1)
            abort();
        free(pattern);
        break;
    }
    }
    free(text);
    return 0;
}
