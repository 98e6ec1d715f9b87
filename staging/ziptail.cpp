// The part of a setup archive that the engine's enumeration reads. The
// library pass enumerates every setup archive but extracts only the few
// that hold a runtime library; for the others a copy of the end of the ZIP
// file (its end record and central directory, the rest a hole of the same
// length) gives the engine exactly the bytes it reads, and so the same
// callbacks and the same result as the whole copy, for a fraction of the
// copying. The main pass copies such an archive whole when it extracts it.
//
// What the enumeration reads: the end-record search looks at the last
// UZ_END_SEARCH bytes at most, in blocks of UZ_READ_BLOCK bytes; the end
// record it finds sends it to the start of the central directory, at the
// end record's position less the directory's size or at the stored offset
// (the second try without the offset correction), and from there it only
// reads forward. Every end signature in the searched area is taken into account
// (whichever one the search settles on), so the start found is never above
// what the engine reads. A record that the file cuts short, a directory
// larger than what lies before its end record, or a Zip64 placeholder
// (whose record may lie anywhere) gives 0: the whole file.
//
// The same end records tell whether an enumeration wrote anything: with a
// result of 0 from the engine it writes only an archive comment.
#include "staging/staging_internal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unzip/unzip.h"

// The engine reads whole input blocks from positions that are multiples of
// their size; the starts handed out are multiples of ZIP_TAIL_ALIGN.
static_assert(ZIP_TAIL_ALIGN % UZ_READ_BLOCK == 0,
              "input blocks must not straddle the tail's start");

static uint32_t AlignDown(uint32_t v)
{
    return v - v % ZIP_TAIL_ALIGN;
}

uint32_t ZipTailWindowStart(uint32_t zipLen)
{
    // The search's lowest block starts less than one block below its reach.
    uint32_t reach = UZ_END_SEARCH + ZIP_TAIL_ALIGN;
    return zipLen > reach ? AlignDown(zipLen - reach) : 0;
}

static uint32_t Le16(const unsigned char *b)
{
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8);
}

static uint32_t Le32(const unsigned char *b)
{
    return Le16(b) | (Le16(b + 2) << 16);
}

// The next end signature in [p, end), or null.
static const unsigned char *NextEndSignature(const unsigned char *p, const unsigned char *end)
{
    while (end - p >= 4) {
        p = (const unsigned char *)memchr(p, 'P', (size_t)(end - p) - 3);
        if (p == NULL)
            return NULL;
        if (p[1] == 'K' && p[2] == 5 && p[3] == 6)
            return p;
        p++;
    }
    return NULL;
}

uint32_t ZipEnumerationStart(const unsigned char *tail, uint32_t from, uint32_t zipLen)
{
    if (from == 0 || from >= zipLen)
        return 0;
    uint32_t low = from;
    uint32_t n = zipLen - from;
    const unsigned char *end = tail + n;
    for (const unsigned char *p = tail; (p = NextEndSignature(p, end)) != NULL; p++) {
        uint32_t pos = from + (uint32_t)(p - tail);
        if (end - p < 22)
            return 0;   // a record cut short by the end of the file
        if (Le16(p + 4) == 0xFFFF || Le16(p + 6) == 0xFFFF || Le16(p + 8) == 0xFFFF ||
            Le16(p + 10) == 0xFFFF || Le32(p + 12) == 0xFFFFFFFFu || Le32(p + 16) == 0xFFFFFFFFu)
            return 0;   // Zip64: the record that holds the real values may lie anywhere
        uint32_t size = Le32(p + 12);
        uint32_t offset = Le32(p + 16);
        if (size > pos)
            return 0;   // the directory would start before the file
        if (pos - size < low)
            low = pos - size;
        if (offset < low)
            low = offset;
    }
    return AlignDown(low);
}

int ZipEnumerationIsSilent(const char *zipPath, int r)
{
    if (r != UZ_OK && r != UZ_NOMATCH)
        return 0;
    int fd = open(zipPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    int bSilent = 0;
    unsigned char *tail = NULL;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= INT32_MAX) {
        uint32_t len = (uint32_t)st.st_size;
        uint32_t from = ZipTailWindowStart(len);
        uint32_t n = len - from;
        tail = (unsigned char *)malloc(n > 0 ? n : 1);
        if (tail != NULL && pread(fd, tail, n, (off_t)from) == (ssize_t)n) {
            bSilent = 1;
            const unsigned char *end = tail + n;
            for (const unsigned char *p = tail; (p = NextEndSignature(p, end)) != NULL; p++)
                if (end - p < 22 || p[20] != 0 || p[21] != 0)
                    bSilent = 0;   // cut short, or a comment to show
        }
    }
    free(tail);
    close(fd);
    return bSilent;
}
