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
// what the engine reads. An end record with a Zip64 placeholder sends the
// engine to the Zip64 locator just before it and from there to the Zip64
// end record (at the locator's offset, or just before the locator when
// nothing is there), whose 64-bit size and offset place the central
// directory: all of that is taken in too, each candidate the engine may
// settle on. A record that the file cuts short, a directory larger than
// what lies before its end record, or a Zip64 end record that may lie
// below the window (the locator points there) gives 0: the whole file.
// Every position is 64 bits wide, so a setup archive of 4 GiB or more, or
// one whose central directory lies beyond 4 GiB, is copied in part too.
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

static uint64_t AlignDown(uint64_t v)
{
    return v - v % ZIP_TAIL_ALIGN;
}

uint64_t ZipTailWindowStart(uint64_t zipLen)
{
    // The search's lowest block starts less than one block below its reach.
    uint64_t reach = UZ_END_SEARCH + ZIP_TAIL_ALIGN;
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

static uint64_t Le64(const unsigned char *b)
{
    return (uint64_t)Le32(b) | ((uint64_t)Le32(b + 4) << 32);
}

enum {
    END_RECORD_SIZE = 22,       // the end record without its comment
    ZIP64_LOCATOR_SIZE = 20,    // the Zip64 locator
    ZIP64_END_SIZE = 56         // the Zip64 end record without its extensible data
};

// Lowers *pLow to pos when pos is below it.
static void Lower(uint64_t *pLow, uint64_t pos)
{
    if (pos < *pLow)
        *pLow = pos;
}

// Takes in the Zip64 end record that the engine may read at file position
// rec: when the window (tail, from from to zipLen) holds one there, the
// record itself and the central directory it places (at its offset, or its
// size before the record) lower *pLow. Returns 1, or 0 when the record's
// directory would start before the file (the whole file is needed). A
// position without the record's signature is nothing the engine uses.
static int TakeZip64End(const unsigned char *tail, uint64_t from, uint64_t zipLen, uint64_t rec,
                        uint64_t *pLow)
{
    if (rec < from || rec > zipLen || zipLen - rec < ZIP64_END_SIZE)
        return 1;
    const unsigned char *r = tail + (rec - from);
    if (memcmp(r, "PK\x06\x06", 4) != 0)
        return 1;
    uint64_t size = Le64(r + 40);
    if (size > rec)
        return 0;
    Lower(pLow, rec);
    Lower(pLow, rec - size);
    Lower(pLow, Le64(r + 48));
    return 1;
}

// Takes in what the end record at file position pos (in the window) sends
// the engine to when it holds a Zip64 placeholder: the locator before it
// and the Zip64 end record(s) it leads to. Returns ZIP64_TAKEN, ZIP64_NONE
// when there is no locator (the engine takes the placeholders as values),
// or ZIP64_WHOLE when the whole file is needed (a locator or record that
// may lie below the window, or a directory before the file).
enum { ZIP64_WHOLE = 0, ZIP64_TAKEN = 1, ZIP64_NONE = 2 };
static int TakeZip64(const unsigned char *tail, uint64_t from, uint64_t zipLen, uint64_t pos,
                     uint64_t *pLow)
{
    if (pos < ZIP64_LOCATOR_SIZE)
        return ZIP64_NONE;
    if (pos - ZIP64_LOCATOR_SIZE < from)
        return ZIP64_WHOLE;   // the locator lies below the window
    uint64_t loc = pos - ZIP64_LOCATOR_SIZE;
    const unsigned char *l = tail + (loc - from);
    if (memcmp(l, "PK\x06\x07", 4) != 0)
        return ZIP64_NONE;
    Lower(pLow, loc);
    uint64_t rec = Le64(l + 8);
    if (rec < from)
        return ZIP64_WHOLE;   // the record the engine reads first may lie below
    if (!TakeZip64End(tail, from, zipLen, rec, pLow))
        return ZIP64_WHOLE;
    // Where the engine looks when the locator's offset leads nowhere.
    if (loc < ZIP64_END_SIZE)
        return ZIP64_TAKEN;
    if (loc - ZIP64_END_SIZE < from ||
        !TakeZip64End(tail, from, zipLen, loc - ZIP64_END_SIZE, pLow))
        return ZIP64_WHOLE;
    return ZIP64_TAKEN;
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

uint64_t ZipEnumerationStart(const unsigned char *tail, uint64_t from, uint64_t zipLen)
{
    if (from == 0 || from >= zipLen)
        return 0;
    uint64_t low = from;
    const unsigned char *end = tail + (size_t)(zipLen - from);
    for (const unsigned char *p = tail; (p = NextEndSignature(p, end)) != NULL; p++) {
        uint64_t pos = from + (uint64_t)(p - tail);
        if (end - p < END_RECORD_SIZE)
            return 0;   // a record cut short by the end of the file
        int zip64 = ZIP64_NONE;
        if (Le16(p + 4) == 0xFFFF || Le16(p + 6) == 0xFFFF || Le16(p + 8) == 0xFFFF ||
            Le16(p + 10) == 0xFFFF || Le32(p + 12) == 0xFFFFFFFFu || Le32(p + 16) == 0xFFFFFFFFu)
            zip64 = TakeZip64(tail, from, zipLen, pos, &low);
        if (zip64 == ZIP64_WHOLE)
            return 0;
        // The 32-bit values too (a size placeholder that the Zip64 record
        // replaced aside): the engine keeps those that are no placeholders,
        // and a lower start is never wrong.
        uint32_t size = Le32(p + 12);
        uint32_t offset = Le32(p + 16);
        if (zip64 == ZIP64_TAKEN && size == 0xFFFFFFFFu)
            size = 0;
        if (size > pos)
            return 0;   // the directory would start before the file
        Lower(&low, pos - size);
        if (zip64 != ZIP64_TAKEN || offset != 0xFFFFFFFFu)
            Lower(&low, offset);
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
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        uint64_t len = (uint64_t)st.st_size;
        uint64_t from = ZipTailWindowStart(len);
        size_t n = (size_t)(len - from);   // the window: a few hundred KiB at most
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
