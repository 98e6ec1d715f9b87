// The appended archive reader: finds the archive marker in a launcher file,
// reads the archive directory that follows the launcher program, checks
// that every volume is there and copies members out into files. With a
// checksum record (the last member qvsetup.sums) it checks as it reads:
// the program and the directory when the archive is opened, each member's
// CRC-32 over the very bytes it copies, so no byte is read twice.
//
// The marker field lives here, so every program that links the reader
// carries exactly one. Its value is read from memory at run time through a
// volatile access: the packer rewrites the field in the program's file, so
// the compiler must never fold the compiled-in placeholder. The search
// pattern is assembled at run time from two halves for the same reason the
// field exists only once: the first match in a launcher file must be its own
// marker.
//
// Unlike a plain chunk-by-chunk scan, the marker search carries the last
// bytes of each 32000-byte chunk over into the next one, and the value is
// read from the file after the pattern, so a marker that the linker happens
// to place across a chunk boundary is found like any other.
#include "archive/archive.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "base/base.h"
#include "base/crc32.h"

// 1 when the archive opened last has exactly one volume, so that volume
// paths are the launcher path itself, with no numbered suffix; 0 at start.
// Set by ArchDirectory_ReadArchFile (to 0 again for a split archive), which
// ArchDirectory_SetArchFile calls; set back to 0 by ArchDirectory_ResetState.
bool m_bNoJunk = 0;

// The archive marker field, in constant data: prefix, value field, NUL; as
// compiled the value field holds the placeholder. The packer writes the
// directory offset over the start of the value field in the program's file,
// so the compiler must not fold its contents: it is never read directly,
// only through ArchDirectory_GetMarkerValue / ArchDirectory_GetMarkerText.
// "used" keeps it in the program even though code reads it only through a
// volatile pointer.
__attribute__((used))
const char gszArchMarker[ARCH_MARKER_SIZE] = "BIGFILE:" ARCH_MARKER_PLACEHOLDER;

static_assert(sizeof(gszArchMarker) == ARCH_MARKER_PREFIX_LEN + ARCH_MARKER_VALUE_LEN + 1,
              "marker field: prefix, value field and NUL");
static_assert(sizeof(ARCH_MARKER_PLACEHOLDER) == ARCH_MARKER_VALUE_LEN + 1,
              "the placeholder fills the value field");

// Bytes read after a found pattern for its value: more than the value field,
// so that leading blanks and a sign still leave room for every digit that a
// 32-bit offset can have.
enum { MARKER_VALUE_READ = 32 };

void ArchDirectory_GetMarkerText(char *out)
{
    const volatile char *p = gszArchMarker + ARCH_MARKER_PREFIX_LEN;
    for (int i = 0; i < ARCH_MARKER_VALUE_LEN; i++)
        out[i] = p[i];
    out[ARCH_MARKER_VALUE_LEN] = '\0';
}

long ArchDirectory_GetMarkerValue(void)
{
    char text[ARCH_MARKER_VALUE_LEN + 1];
    ArchDirectory_GetMarkerText(text);
    return strtol(text, NULL, 10);
}

void ArchDirectory_GetMarkerPattern(char *out)
{
    // Two separate halves, each read through a volatile pointer, so that the
    // compiler can neither merge them into one 8-byte constant nor store the
    // whole pattern anywhere in the program.
    static const char aFirst[] = "BIGF";
    static const char aSecond[] = "ILE:";
    const volatile char *p = aFirst;
    const volatile char *q = aSecond;
    for (int i = 0; i < 4; i++) {
        out[i] = p[i];
        out[4 + i] = q[i];
    }
    out[ARCH_MARKER_PREFIX_LEN] = '\0';
}

void ArchDirectory_Init(ArchDirectory *pDir)
{
    pDir->pFile = NULL;
    pDir->nVolumeSize = 0;
    pDir->nDirOffset = 0;
    pDir->nDataStart = 0;
    pDir->nCount = 0;
    pDir->cSeparator = '/';
    pDir->aPath[0] = '\0';
    pDir->bSums = 0;
}

// Reads one little-endian 32-bit number. Returns 1, or 0 at the end of the
// file or on a read error.
static int ReadU32(FILE *f, uint32_t *pValue)
{
    unsigned char b[4];
    if (fread(b, 1, sizeof b, f) != sizeof b)
        return 0;
    *pValue = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return 1;
}

// Reads one little-endian 64-bit number, as ReadU32.
static int ReadU64(FILE *f, uint64_t *pValue)
{
    uint32_t lo, hi;
    if (!ReadU32(f, &lo) || !ReadU32(f, &hi))
        return 0;
    *pValue = (uint64_t)hi << 32 | lo;
    return 1;
}

// How a file opened as part of the archive turned out.
enum {
    OPEN_REGULAR = 0,   // a regular file, opened
    OPEN_MISSING = 1,   // it does not open
    OPEN_IRREGULAR = 2  // a directory, FIFO, device or socket: refused
};

// Opens path for reading ("rb") when it is a regular file, writing the
// stream into *pFile and the file's length into *pSize. The file is opened
// non-blocking and examined through its descriptor before anything is
// read, so a FIFO or a device never blocks the open or a read. Returns one
// of the OPEN_ codes; *pFile is NULL unless OPEN_REGULAR.
static int OpenRegular(const char *path, FILE **pFile, uint64_t *pSize)
{
    *pFile = NULL;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return OPEN_MISSING;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return OPEN_IRREGULAR;
    }
    // Back to blocking reads: they never wait on a regular file, and a
    // stream over a non-blocking descriptor is not what stdio expects.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close(fd);
        return OPEN_MISSING;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return OPEN_MISSING;
    }
    *pFile = f;
    *pSize = (uint64_t)st.st_size;
    return OPEN_REGULAR;
}

// Scans f from its start for the first marker pattern. Returns 1 and the
// file position of the pattern in *pPos, or 0 when there is none (or the
// file cannot be read).
static int FindMarker(FILE *f, uint64_t *pPos)
{
    const size_t CARRY = ARCH_MARKER_PREFIX_LEN - 1;
    char pattern[ARCH_MARKER_PREFIX_LEN + 1];
    ArchDirectory_GetMarkerPattern(pattern);

    char *buf = (char *)malloc(ARCH_CHUNK_SIZE + CARRY);
    if (!buf)
        return 0;
    int found = 0;
    size_t have = 0;   // bytes carried over from the previous chunk
    uint64_t base = 0; // file position of buf[0]
    for (;;) {
        size_t n = fread(buf + have, 1, ARCH_CHUNK_SIZE, f);
        if (n == 0)
            break;
        size_t total = have + n;
        for (size_t i = 0; i + ARCH_MARKER_PREFIX_LEN <= total; i++) {
            if (buf[i] == 'B' && memcmp(buf + i, pattern, ARCH_MARKER_PREFIX_LEN) == 0) {
                *pPos = base + i;
                found = 1;
                break;
            }
        }
        if (found)
            break;
        // The last CARRY bytes cannot hold a whole pattern yet: keep them
        // in front of the next chunk.
        size_t keep = total < CARRY ? total : CARRY;
        memmove(buf, buf + total - keep, keep);
        base += total - keep;
        have = keep;
    }
    free(buf);
    return found;
}

// Reads the value written after the pattern at file position pos as a
// signed long, as the launcher reads its own. Returns 1 and the value, or 0
// when the bytes cannot be read.
static int ReadMarkerValue(FILE *f, uint64_t pos, long *pValue)
{
    char text[MARKER_VALUE_READ + 1];
    if (fseeko(f, (off_t)(pos + ARCH_MARKER_PREFIX_LEN), SEEK_SET) != 0)
        return 0;
    size_t n = fread(text, 1, MARKER_VALUE_READ, f);
    if (ferror(f))
        return 0;
    text[n] = '\0';
    *pValue = strtol(text, NULL, 10);
    return 1;
}

// A member name must be a plain file name: anything else would let
// -extract and staging write outside their directory.
static int IsPlainName(const char *name)
{
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    return strchr(name, '/') == NULL;
}

// Frees the entries read so far and empties the table.
static void FreeEntries(ArchDirectory *pDir)
{
    for (uint32_t i = 0; i < pDir->nCount; i++) {
        free(pDir->aEntries[i]);
        pDir->aEntries[i] = NULL;
    }
    pDir->nCount = 0;
}

// Reads one directory entry from f into e: offset, size (32 bits each in
// the classic directory, 64 in the wide one), then the name up to its NUL.
// Returns 1, or 0 when the directory is cut short, the name is longer than
// ARCH_NAME_MAX or not a plain file name.
static int ReadEntry(FILE *f, int wide, ArchFile *e)
{
    if (wide) {
        if (!ReadU64(f, &e->nOffset) || !ReadU64(f, &e->nSize))
            return 0;
    } else {
        uint32_t offset, size;
        if (!ReadU32(f, &offset) || !ReadU32(f, &size))
            return 0;
        e->nOffset = offset;
        e->nSize = size;
    }
    size_t len = 0;
    for (;;) {
        int c = getc(f);
        if (c == EOF)
            return 0;           // cut short: no NUL before the end
        if (c == '\0')
            break;
        if (len == ARCH_NAME_MAX)
            return 0;           // longer than a name may be
        e->pName[len++] = (char)c;
    }
    e->pName[len] = '\0';
    return IsPlainName(e->pName);
}

int ArchDirectory_ReadDirectory(ArchDirectory *pDir)
{
    FILE *f = pDir->pFile;
    uint32_t count = 0;
    int wide;
    off_t end;

    pDir->nCount = 0;
    if (!f)
        return 0;
    if (fseeko(f, (off_t)pDir->nDirOffset, SEEK_SET) != 0)
        return 0;
    if (!ReadU32(f, &pDir->nFormat))
        return 0;
    if (!ReadU32(f, &count))
        return 0;
    if (count == 0 || count > ARCH_MAX_ENTRIES)
        return 0;
    wide = pDir->nFormat == ARCH_FORMAT_WIDE;

    for (uint32_t i = 0; i < count; i++) {
        ArchFile *e = (ArchFile *)malloc(sizeof *e);
        if (!e)
            goto fail;
        pDir->aEntries[i] = e;
        pDir->nCount = i + 1;
        if (!ReadEntry(f, wide, e))
            goto fail;
    }

    // Every position of the logical stream must be a file offset: S +
    // offset + size of each entry below 2^63, so no sum of them wraps.
    end = ftello(f);
    if (end < 0 || (!wide && (uint64_t)end > UINT32_MAX))
        goto fail;
    for (uint32_t i = 0; i < count; i++) {
        const ArchFile *e = pDir->aEntries[i];
        if (e->nOffset > (uint64_t)INT64_MAX - (uint64_t)end ||
            e->nSize > (uint64_t)INT64_MAX - (uint64_t)end - e->nOffset)
            goto fail;
    }
    pDir->nDataStart = (uint64_t)end;
    return 1;

fail:
    FreeEntries(pDir);
    return 0;
}

// T, the end of the last entry's data (S + offset + size); the directory
// holds at least one entry.
static uint64_t LastMemberEnd(const ArchDirectory *pDir)
{
    const ArchFile *last = pDir->aEntries[pDir->nCount - 1];
    return (uint64_t)pDir->nDataStart + last->nOffset + last->nSize;
}

unsigned ArchDirectory_GetVolumeCount(const ArchDirectory *pDir)
{
    if (pDir->nCount == 0 || pDir->nVolumeSize == 0)
        return 0;
    uint64_t t = LastMemberEnd(pDir);
    uint64_t v = pDir->nVolumeSize;
    uint64_t count = (t + v - 1) / v;
    return count > UINT32_MAX ? UINT32_MAX : (unsigned)count;
}

int ArchDirectory_GetArchFileName(const ArchDirectory *pDir, uint16_t nVolume, char *out)
{
    size_t dirLen = strlen(pDir->aDirPart);
    char sep[2] = {pDir->cSeparator, '\0'};
    // A launcher path without a directory part names a file in the current
    // directory; no separator goes in front of its name then.
    if (dirLen == 0 || pDir->aDirPart[dirLen - 1] == pDir->cSeparator)
        sep[0] = '\0';
    int n;
    if (m_bNoJunk)
        n = snprintf(out, ARCH_PATH_SIZE, "%s%s%s", pDir->aDirPart, sep, pDir->aBaseName);
    else
        n = snprintf(out, ARCH_PATH_SIZE, "%s%s%s-%03u.bin", pDir->aDirPart, sep, pDir->aBaseName,
                     (unsigned)nVolume);
    if (n < 0 || n >= ARCH_PATH_SIZE) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

// Splits path into aDirPart (up to and including the last separator) and
// aBaseName (the rest). Returns 0 when either part does not fit.
static int SplitLauncherPath(ArchDirectory *pDir, const char *path)
{
    memset(pDir->aDirPart, 0, sizeof pDir->aDirPart);
    memset(pDir->aBaseName, 0, sizeof pDir->aBaseName);
    const char *slash = strrchr(path, pDir->cSeparator);
    size_t dirLen = slash ? (size_t)(slash - path) + 1 : 0;
    size_t baseLen = strlen(path + dirLen);
    if (dirLen + 1 > sizeof pDir->aDirPart || baseLen + 1 > sizeof pDir->aBaseName)
        return 0;
    memcpy(pDir->aDirPart, path, dirLen);
    memcpy(pDir->aBaseName, path + dirLen, baseLen);
    return 1;
}

// With several volumes the launcher file is volume 0 of a split set, named
// <base>-000.bin, or has such a volume 0 beside it. When neither holds, the
// directory merely points past the end of a launcher file that was cut
// short: it is reported as such, with both lengths, and not as volumes that
// are missing.
[[noreturn]] static void ReportTruncated(const char *path, uint64_t have, uint64_t need)
{
    FatalExit(
        "\n\nerror: The file '%s' is truncated (%llu bytes, %llu expected)! "
        "Please obtain a complete copy.\n\n",
        printable_name(path), (unsigned long long)have, (unsigned long long)need);
}

// Checks every volume of a split archive: each must be a regular file,
// volume k < nVolumes - 1 exactly V bytes long, the last one what the
// directory implies (t, the end of the last member, less the volumes
// before it). Each volume that is missing or damaged gets its line; then
// the process ends with status 255. Returns only when all are sound.
static void CheckVolumes(const ArchDirectory *pDir, unsigned nVolumes, uint64_t t)
{
    int missing = 0;
    int damaged = 0;
    char volPath[ARCH_PATH_SIZE];
    uint64_t v = pDir->nVolumeSize;
    for (unsigned k = 0; k < nVolumes; k++) {
        ArchDirectory_GetArchFileName(pDir, (uint16_t)k, volPath);
        uint64_t expected = k + 1 < nVolumes ? v : t - (uint64_t)(nVolumes - 1) * v;
        FILE *f;
        uint64_t size = 0;
        int how = OpenRegular(volPath, &f, &size);
        if (f)
            fclose(f);
        if (how == OPEN_MISSING) {
            fprintf(stderr, "\nfile not found '%s'", printable_name(volPath));
            missing = 1;
        } else if (how == OPEN_IRREGULAR) {
            fprintf(stderr, "\nfile damaged '%s' (not a regular file)", printable_name(volPath));
            damaged = 1;
        } else if (size != expected) {
            fprintf(stderr, "\nfile damaged '%s' (%llu bytes, %llu expected)",
                    printable_name(volPath), (unsigned long long)size,
                    (unsigned long long)expected);
            damaged = 1;
        }
    }
    if (missing)
        FatalExit(
            "\n\nerror: One or more files are missing! Please ensure that all "
            "necessary files are present.\n\n");
    if (damaged)
        FatalExit(
            "\n\nerror: One or more files are damaged! Please ensure that all "
            "files are complete and come from the same release.\n\n");
}

// Opens the launcher file at path, finds its first marker and reads the
// directory it points at; sets nVolumeSize, nDirOffset, the entries and
// nDataStart. The file is closed again before it returns. Returns 1, or 0
// when the file does not open, is empty or too long for the format, has
// no marker, its first marker does not read as a usable offset, or the
// directory there does not read.
static int ReadLauncherFile(ArchDirectory *pDir, const char *path)
{
    uint64_t markerPos = 0;
    long value = 0;
    uint64_t len = 0;
    int ok = 0;

    FILE *f;
    if (OpenRegular(path, &f, &len) != OPEN_REGULAR)
        return 0;
    pDir->pFile = f;
    if (len == 0)
        goto done;
    pDir->nVolumeSize = len;

    // The first marker decides: one reading 0 (the placeholder) means no
    // archive, whatever follows in the file.
    if (!FindMarker(f, &markerPos))
        goto done;
    if (!ReadMarkerValue(f, markerPos, &value))
        goto done;
    if (value <= 0 || (unsigned long)value > UINT32_MAX)
        goto done;
    pDir->nDirOffset = (uint32_t)value;
    ok = ArchDirectory_ReadDirectory(pDir);
    // The classic directory's positions are 32-bit: a volume longer than
    // that is not one it describes.
    if (ok && pDir->nFormat != ARCH_FORMAT_WIDE && len > UINT32_MAX) {
        FreeEntries(pDir);
        ok = 0;
    }

done:
    fclose(f);
    pDir->pFile = NULL;
    return ok;
}

// Works out the volume layout of the directory just read: m_bNoJunk, and
// with several volumes the base name cut at its last '-'. Returns 1, or 0
// (the entries freed) when the volume count does not fit the format's
// 16-bit volume numbers or the last volume's name does not fit.
static int SetVolumeLayout(ArchDirectory *pDir)
{
    unsigned nVolumes = ArchDirectory_GetVolumeCount(pDir);
    if (nVolumes == 0 || nVolumes > 0xFFFF) {
        FreeEntries(pDir);
        return 0;
    }
    if (nVolumes == 1) {
        m_bNoJunk = 1;
        return 1;
    }
    m_bNoJunk = 0;
    char *dash = strrchr(pDir->aBaseName, '-');
    if (dash)
        *dash = '\0';
    char volPath[ARCH_PATH_SIZE];
    // The last volume has the longest name: when it fits, all do.
    if (!ArchDirectory_GetArchFileName(pDir, (uint16_t)(nVolumes - 1), volPath)) {
        FreeEntries(pDir);
        return 0;
    }
    return 1;
}

int ArchDirectory_ReadArchFile(ArchDirectory *pDir, const char *path)
{
    pDir->nVolumeSize = 0;
    pDir->nDataStart = 0;
    pDir->bSums = 0;
    if (!SplitLauncherPath(pDir, path))
        return 0;
    snprintf(pDir->aPath, sizeof pDir->aPath, "%s", path);   // fits: both parts did
    if (!ReadLauncherFile(pDir, path))
        return 0;
    return SetVolumeLayout(pDir);
}

// Ends the process with the launcher's message for the part what (the
// launcher program, the archive directory) of the launcher file.
[[noreturn]] static void ReportDamagedHead(const ArchDirectory *pDir, const char *what)
{
    FatalExit("%s: %s of %s is damaged (checksum mismatch)\n", gpProgramName, what,
              printable_name(pDir->aPath));
}

int ArchDirectory_SetArchFile(ArchDirectory *pDir, const char *path)
{
    if (!ArchDirectory_ReadArchFile(pDir, path))
        return 0;
    unsigned nVolumes = ArchDirectory_GetVolumeCount(pDir);
    if (nVolumes > 1) {
        uint64_t t = LastMemberEnd(pDir);
        char volPath[ARCH_PATH_SIZE];
        ArchDirectory_GetArchFileName(pDir, 0, volPath);
        struct stat st;
        if (strcmp(volPath, path) != 0 && stat(volPath, &st) != 0)
            ReportTruncated(path, pDir->nVolumeSize, t);
        CheckVolumes(pDir, nVolumes, t);
    }
    if (!ArchDirectory_LoadSums(pDir)) {
        FreeEntries(pDir);
        return 0;
    }
    int bad = ArchDirectory_CheckHead(pDir);
    if (bad & (ARCH_BAD_PROGRAM | ARCH_BAD_UNREADABLE))
        ReportDamagedHead(pDir, "the launcher program");
    if (bad & ARCH_BAD_DIRECTORY)
        ReportDamagedHead(pDir, "the archive directory");
    return 1;
}

// Reads n bytes of the logical stream from position pos into buf, volume
// after volume. Returns 1, or 0 when a volume does not open or ends early.
static int ReadStream(const ArchDirectory *pDir, uint64_t pos, unsigned char *buf, size_t n)
{
    uint64_t v = pDir->nVolumeSize;
    while (n > 0) {
        if (v == 0)
            return 0;
        uint64_t k = pos / v;
        uint64_t inVol = pos - k * v;
        size_t want = n;
        if (want > v - inVol)
            want = (size_t)(v - inVol);
        if (k > 0xFFFF)
            return 0;
        char volPath[ARCH_PATH_SIZE];
        FILE *f;
        uint64_t size;
        if (!ArchDirectory_GetArchFileName(pDir, (uint16_t)k, volPath) ||
            OpenRegular(volPath, &f, &size) != OPEN_REGULAR)
            return 0;
        size_t got = 0;
        while (got < want) {
            ssize_t r = pread(fileno(f), buf + got, want - got, (off_t)(inVol + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        fclose(f);
        if (got < want)
            return 0;
        buf += want;
        pos += want;
        n -= want;
    }
    return 1;
}

static uint32_t GetU32(const unsigned char *b)
{
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

int ArchDirectory_LoadSums(ArchDirectory *pDir)
{
    pDir->bSums = 0;
    if (pDir->nCount == 0)
        return 1;
    const ArchFile *e = pDir->aEntries[pDir->nCount - 1];
    if (strcasecmp(e->pName, ARCH_SUMS_NAME) != 0)
        return 1;
    uint32_t n = pDir->nCount - 1;
    size_t need = ARCH_SUMS_HEAD + 4 * (size_t)n;
    if (e->nSize < need)
        return 0;
    unsigned char *rec = (unsigned char *)malloc(need);
    if (!rec)
        return 0;
    int ok = ReadStream(pDir, pDir->nDataStart + e->nOffset, rec, need) &&
             memcmp(rec, ARCH_SUMS_MAGIC, 4) == 0 && GetU32(rec + 4) == ARCH_SUMS_VERSION &&
             (GetU32(rec + 8) & ~(uint32_t)ARCH_SUMS_NO_SETUP) == 0 && GetU32(rec + 12) == n;
    if (ok) {
        pDir->nSumsFlags = GetU32(rec + 8);
        pDir->nSumsProgram = GetU32(rec + 16);
        pDir->nSumsDirectory = GetU32(rec + 20);
        for (uint32_t i = 0; i < n; i++)
            pDir->aSums[i] = GetU32(rec + ARCH_SUMS_HEAD + 4 * (size_t)i);
        pDir->bSums = 1;
    }
    free(rec);
    return ok;
}

// The bytes of the loaded checksum record after its CRC-32s: their position
// in the logical stream into *pPos, and how many there are (0 without a
// record).
static uint64_t SumsTail(const ArchDirectory *pDir, uint64_t *pPos)
{
    if (!pDir->bSums)
        return 0;
    const ArchFile *e = pDir->aEntries[pDir->nCount - 1];
    uint64_t bare = ARCH_SUMS_HEAD + 4 * (uint64_t)(pDir->nCount - 1);
    if (e->nSize < bare)
        return 0;
    *pPos = pDir->nDataStart + e->nOffset + bare;
    return e->nSize - bare;
}

int ArchDirectory_GetSignBlock(const ArchDirectory *pDir,
                               unsigned char aBlock[ARCH_SIGN_BLOCK_SIZE], uint64_t *pPos)
{
    uint64_t at = 0;
    uint64_t tail = SumsTail(pDir, &at);
    if (tail < ARCH_SIGN_BLOCK_SIZE)
        return 0;
    uint64_t pos = at + tail - ARCH_SIGN_BLOCK_SIZE;
    if (!ReadStream(pDir, pos, aBlock, ARCH_SIGN_BLOCK_SIZE))
        return -1;
    *pPos = pos;
    return 1;
}

int ArchDirectory_GetBuildInfo(const ArchDirectory *pDir, char aName[ARCH_BUILD_NAME_SIZE],
                               uint64_t *pTime, uint32_t *pSource)
{
    uint64_t at = 0;
    if (SumsTail(pDir, &at) < ARCH_BUILD_SIZE + ARCH_SIGN_BLOCK_SIZE)
        return 0;
    unsigned char b[ARCH_BUILD_SIZE];
    if (!ReadStream(pDir, at, b, sizeof b))
        return -1;
    if (memcmp(b, ARCH_BUILD_MAGIC, 4) != 0)
        return 0;
    *pSource = GetU32(b + 4);
    *pTime = (uint64_t)GetU32(b + 8) | (uint64_t)GetU32(b + 12) << 32;
    memcpy(aName, b + 16, ARCH_BUILD_NAME_SIZE - 1);
    aName[ARCH_BUILD_NAME_SIZE - 1] = '\0';
    return 1;
}

int ArchDirectory_FeedStream(const ArchDirectory *pDir, uint64_t from, uint64_t to, ArchStreamFn fn,
                             void *pContext)
{
    uint64_t v = pDir->nVolumeSize;
    if (from >= to)
        return 1;
    errno = 0;
    if (v == 0)
        return 0;
    unsigned char *buf = (unsigned char *)malloc(ARCH_COPY_SIZE);
    if (!buf)
        return 0;
    int rc = 1;
    while (rc == 1 && from < to) {
        uint64_t k = from / v;
        uint64_t at = from - k * v;
        uint64_t end = to - from < v - at ? at + (to - from) : v; // within volume k
        char volPath[ARCH_PATH_SIZE];
        FILE *f = NULL;
        uint64_t size;
        if (k > 0xFFFF || !ArchDirectory_GetArchFileName(pDir, (uint16_t)k, volPath) ||
            OpenRegular(volPath, &f, &size) != OPEN_REGULAR) {
            rc = 0;
            break;
        }
        while (rc == 1 && at < end) {
            size_t want = end - at < ARCH_COPY_SIZE ? (size_t)(end - at) : (size_t)ARCH_COPY_SIZE;
            ssize_t r = pread(fileno(f), buf, want, (off_t)at);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                if (r == 0)
                    errno = 0; // a volume shorter than the stream says
                rc = 0;
                break;
            }
            if (!fn(buf, (size_t)r, pContext))
                rc = -1;
            at += (uint64_t)r;
            from += (uint64_t)r;
        }
        int saved = errno;
        fclose(f);
        errno = saved;
    }
    free(buf);
    return rc;
}

// The CRC-32 of bytes pos to pos + n - 1 of the logical stream into *pCrc.
// Returns 1, or 0 when they cannot be read.
static int StreamCrc(const ArchDirectory *pDir, uint64_t pos, uint64_t n, uint32_t *pCrc)
{
    unsigned char *buf = (unsigned char *)malloc(ARCH_COPY_SIZE);
    if (!buf)
        return 0;
    uint32_t crc = 0;
    int ok = 1;
    while (ok && n > 0) {
        size_t want = n < ARCH_COPY_SIZE ? (size_t)n : (size_t)ARCH_COPY_SIZE;
        ok = ReadStream(pDir, pos, buf, want);
        crc = qv_crc32(crc, buf, want);
        pos += want;
        n -= want;
    }
    free(buf);
    *pCrc = crc;
    return ok;
}

int ArchDirectory_CheckHead(const ArchDirectory *pDir)
{
    if (!pDir->bSums)
        return 0;
    uint32_t crc;
    int bad = 0;
    if (!StreamCrc(pDir, 0, pDir->nDirOffset, &crc))
        return ARCH_BAD_UNREADABLE;
    if (crc != pDir->nSumsProgram)
        bad |= ARCH_BAD_PROGRAM;
    if (!StreamCrc(pDir, pDir->nDirOffset, pDir->nDataStart - pDir->nDirOffset, &crc))
        return bad | ARCH_BAD_UNREADABLE;
    if (crc != pDir->nSumsDirectory)
        bad |= ARCH_BAD_DIRECTORY;
    return bad;
}

// The index of the first entry whose name equals name without regard to
// case, or -1.
static int32_t FindEntry(const ArchDirectory *pDir, const char *name)
{
    for (uint32_t i = 0; i < pDir->nCount; i++)
        if (strcasecmp(pDir->aEntries[i]->pName, name) == 0)
            return (int32_t)i;
    return -1;
}

ArchFile *ArchDirectory_ExistsFile(const ArchDirectory *pDir, const char *name)
{
    int32_t i = FindEntry(pDir, name);
    return i >= 0 ? pDir->aEntries[i] : NULL;
}

// Whether entry i has a checksum in the loaded record (every entry before
// the record's own).
static int HasSum(const ArchDirectory *pDir, int32_t i)
{
    return pDir->bSums && i >= 0 && (uint32_t)i + 1 < pDir->nCount;
}

// Opens volume k for reading at position pos. Returns the stream or NULL.
static FILE *OpenVolume(const ArchDirectory *pDir, unsigned k, uint64_t pos)
{
    char volPath[ARCH_PATH_SIZE];
    if (!ArchDirectory_GetArchFileName(pDir, (uint16_t)k, volPath))
        return NULL;
    FILE *v;
    uint64_t size;
    if (OpenRegular(volPath, &v, &size) != OPEN_REGULAR)
        return NULL;
    if (fseeko(v, (off_t)pos, SEEK_SET) != 0) {
        fclose(v);
        return NULL;
    }
    return v;
}

// Tells apart the temporary output names made in one process: raised by
// CreateTempFile for every name it tries; set back to 0 by
// ArchDirectory_ResetState.
static unsigned s_nSerial = 0;

void ArchDirectory_ResetState(void)
{
    m_bNoJunk = 0;
    s_nSerial = 0;
}

// Characters of the temporary output names.
static const char kTempChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

enum {
    TEMP_RANDOM_LEN = 6,    // random characters in a temporary name
    TEMP_TRIES = 100        // names tried before giving up
};

// Creates a new, empty file in dir for writing, under a name of its own
// (".~" and TEMP_RANDOM_LEN random characters): exclusively, so that
// neither an existing file nor a symbolic link at that name is ever
// followed, with mode 0666 less the umask, as a file made by fopen gets.
// Writes the path into tempPath (ARCH_PATH_SIZE bytes). Returns the file
// descriptor, or -1 when the path does not fit or no file could be made.
static int CreateTempFile(const char *dir, char *tempPath)
{
    int n = snprintf(tempPath, ARCH_PATH_SIZE, "%s/.~%0*d", dir, TEMP_RANDOM_LEN, 0);
    if (n < 0 || n >= ARCH_PATH_SIZE)
        return -1;
    char *tail = tempPath + n - TEMP_RANDOM_LEN;
    for (int tries = 0; tries < TEMP_TRIES; tries++) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t r = (uint64_t)ts.tv_nsec * 2654435761u ^ (uint64_t)ts.tv_sec << 20 ^
                     (uint64_t)getpid() << 32 ^ (uint64_t)++s_nSerial * 40503u;
        for (int i = 0; i < TEMP_RANDOM_LEN; i++) {
            tail[i] = kTempChars[r % (sizeof kTempChars - 1)];
            r /= sizeof kTempChars - 1;
        }
        int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Where the copy of a member stands.
struct MemberCursor {
    uint64_t nVolumeSize;       // V
    unsigned nVolumes;          // volumes of the archive
    uint64_t k;                 // volume being read
    uint64_t inVol;             // position in volume k
    uint64_t remaining;         // bytes of the member still to copy
};

// Sets the cursor to byte from (at most the size) of member e and opens the
// volume it lies in as pDir->pFile. Nothing to copy (a member of size 0, or
// from at its end) needs no volume at all (it may sit just past the last
// byte): pDir->pFile stays NULL then. Returns 1, or 0 when the archive has
// no volume size, the position lies past the last volume or its volume does
// not open.
static int StartMember(ArchDirectory *pDir, const ArchFile *e, uint64_t from, MemberCursor *c)
{
    c->nVolumeSize = pDir->nVolumeSize;
    if (c->nVolumeSize == 0)
        return 0;
    if (from > e->nSize)
        from = e->nSize;
    c->nVolumes = ArchDirectory_GetVolumeCount(pDir);
    uint64_t p = (uint64_t)pDir->nDataStart + e->nOffset + from;
    c->k = p / c->nVolumeSize;
    c->inVol = p - c->k * c->nVolumeSize;
    c->remaining = e->nSize - from;
    pDir->pFile = NULL;
    if (c->remaining == 0)
        return 1;
    if (c->k >= c->nVolumes)
        return 0;
    pDir->pFile = OpenVolume(pDir, (unsigned)c->k, c->inVol);
    return pDir->pFile != NULL;
}

// Creates the temporary output file in destDir, its path in tempPath.
// Returns the stream, or NULL (nothing is left behind then).
static FILE *CreateTempOutput(const char *destDir, char *tempPath)
{
    int fd = CreateTempFile(destDir, tempPath);
    if (fd < 0)
        return NULL;
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        close(fd);
        unlink(tempPath);
    }
    return out;
}

// Copies up to want bytes from position pos of src to the end of dst:
// inside the kernel while *pKernelCopy (copy_file_range), else through
// the buffer *pBuf of ARCH_COPY_SIZE bytes, made at its first use. An
// interrupted call is made again; where the kernel cannot copy between the
// two files (another kind of file system, an old kernel) *pKernelCopy
// becomes 0 and the piece goes through the buffer. With pCrc the bytes
// always go through the buffer and *pCrc is carried on over them; dst -1
// writes nothing (a read-only check). Returns the bytes copied, 0 when src
// ends before pos, or -1 with errno set when a read, a write or the buffer
// fails (a write that puts nothing out leaves errno as it is).
static ssize_t CopyPiece(int src, off_t pos, int dst, size_t want, int *pKernelCopy, char **pBuf,
                         uint32_t *pCrc)
{
    if (pCrc)
        *pKernelCopy = 0;
    for (;;) {
        if (*pKernelCopy) {
            off_t from = pos;
            ssize_t got = copy_file_range(src, &from, dst, NULL, want, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                            errno == EOPNOTSUPP || errno == EBADF)) {
                *pKernelCopy = 0;       // not between these two files
                continue;
            }
            return got;
        }
        if (!*pBuf)
            *pBuf = (char *)malloc(ARCH_COPY_SIZE);
        if (!*pBuf)
            return -1;
        ssize_t got = pread(src, *pBuf, want, pos);
        if (got < 0 && errno == EINTR)
            continue;
        if (got > 0 && pCrc)
            *pCrc = qv_crc32(*pCrc, *pBuf, (size_t)got);
        if (got > 0 && dst >= 0 && !WriteAll(dst, *pBuf, (size_t)got))
            return -1;          // the output is full or failing
        return got;
    }
}

// Copies the rest of the member from the cursor's position to dst, volume
// after volume, in pieces of up to ARCH_COPY_SIZE bytes; the volume stream
// (pDir->pFile) and dst are used through their descriptors only, nothing
// is buffered in them. *pBuf is the copy buffer, made when it is needed.
// With pCrc the CRC-32 of the bytes is carried on in *pCrc (see CopyPiece,
// also for dst -1). Returns 1 when every byte was copied, or 0 with errno
// holding the error of the call that failed, 0 when a volume ended too
// early or the member runs past the last volume.
static int CopyMember(ArchDirectory *pDir, MemberCursor *c, int dst, char **pBuf, uint32_t *pCrc)
{
    uint64_t v = c->nVolumeSize;
    int kernelCopy = 1;
    while (c->remaining > 0) {
        if (c->inVol == v) {
            // This volume is used up: the member goes on at the start of
            // the next one; there is none past the last.
            fclose(pDir->pFile);
            pDir->pFile = NULL;
            c->k++;
            if (c->k >= c->nVolumes) {
                errno = 0;      // the member runs past the last volume
                return 0;
            }
            pDir->pFile = OpenVolume(pDir, (unsigned)c->k, 0);
            if (!pDir->pFile)
                return 0;
            c->inVol = 0;
        }
        size_t want = ARCH_COPY_SIZE;
        if (want > c->remaining)
            want = (size_t)c->remaining;
        if (want > v - c->inVol)
            want = (size_t)(v - c->inVol);
        ssize_t got = CopyPiece(fileno(pDir->pFile), (off_t)c->inVol, dst, want, &kernelCopy, pBuf,
                                pCrc);
        if (got == 0)
            errno = 0;          // the volume ends too early
        if (got <= 0)
            return 0;           // a read or write error (errno tells which)
        c->remaining -= (uint64_t)got;
        c->inVol += (uint64_t)got;
    }
    return 1;
}

// The member is copied into a new temporary file beside the output, which
// is renamed to the output name only when every byte has been written. So a
// failed copy leaves an existing file of that name as it was, and a
// symbolic link at the output name is replaced itself, never written
// through.
int ArchDirectory_GetFile(ArchDirectory *pDir, const char *name, const char *destDir)
{
    return ArchDirectory_GetFileFrom(pDir, name, destDir, 0);
}

// Makes the output file out (empty, just created) the size of member e and
// moves its position to from, so that the copy fills the rest and what lies
// before stays a hole. Returns 1, or 0 with errno set.
static int SkipToPosition(int out, const ArchFile *e, uint64_t from)
{
    if (from == 0)
        return 1;
    if (ftruncate(out, (off_t)e->nSize) != 0)
        return 0;
    off_t to = from < e->nSize ? (off_t)from : (off_t)e->nSize;
    return lseek(out, to, SEEK_SET) == to;
}

int ArchDirectory_GetFileFrom(ArchDirectory *pDir, const char *name, const char *destDir,
                              uint64_t from)
{
    char outPath[ARCH_PATH_SIZE];
    char tempPath[ARCH_PATH_SIZE];
    FILE *out = NULL;
    char *buf = NULL;
    int ok = 0;
    int err;                    // errno of the failure, for the caller
    MemberCursor cursor;

    errno = 0;
    int32_t index = FindEntry(pDir, name);
    if (index < 0)
        return 0;
    ArchFile *e = pDir->aEntries[index];
    // Only a whole copy can be checked against the member's CRC-32.
    int checked = from == 0 && HasSum(pDir, index);
    uint32_t crc = 0;
    int n = snprintf(outPath, sizeof outPath, "%s/%s", destDir, e->pName);
    if (n < 0 || (size_t)n >= sizeof outPath)
        return 0;
    // The source is opened before anything is created, so that a member
    // that cannot be read leaves no trace.
    if (!StartMember(pDir, e, from, &cursor))
        return 0;
    out = CreateTempOutput(destDir, tempPath);
    if (!out)
        goto done;
    if (!SkipToPosition(fileno(out), e, from) ||
        !CopyMember(pDir, &cursor, fileno(out), &buf, checked ? &crc : NULL))
        goto done;
    if (checked && crc != pDir->aSums[index]) {
        errno = EBADMSG;        // the data are not those the record was made of
        goto done;
    }
    ok = 1;

done:
    err = ok ? 0 : errno;
    if (pDir->pFile) {
        fclose(pDir->pFile);
        pDir->pFile = NULL;
    }
    if (out) {
        if (fclose(out) != 0 && ok) {
            ok = 0;             // the last buffered bytes did not go out
            err = errno;
        }
        // rename replaces whatever has the output name, a symbolic link
        // included, and fails on a directory.
        if (ok && rename(tempPath, outPath) != 0) {
            ok = 0;
            err = errno;
        }
        if (!ok)
            unlink(tempPath);
    }
    free(buf);
    errno = err;
    return ok;
}

int ArchDirectory_CheckFile(ArchDirectory *pDir, const char *name)
{
    MemberCursor cursor;
    char *buf = NULL;
    uint32_t crc = 0;
    errno = 0;
    int32_t index = FindEntry(pDir, name);
    if (index < 0)
        return 0;
    int ok = StartMember(pDir, pDir->aEntries[index], 0, &cursor) &&
             CopyMember(pDir, &cursor, -1, &buf, &crc);
    int err = errno;
    if (ok && HasSum(pDir, index) && crc != pDir->aSums[index]) {
        ok = 0;
        err = EBADMSG;
    }
    if (pDir->pFile) {
        fclose(pDir->pFile);
        pDir->pFile = NULL;
    }
    free(buf);
    errno = ok ? 0 : err;
    return ok;
}

uint32_t ArchDirectory_GetCount(const ArchDirectory *pDir)
{
    return pDir->nCount;
}

ArchFile **ArchDirectory_GetRawList(ArchDirectory *pDir)
{
    return pDir->aEntries;
}

int ArchDirectory_ExtractAll(ArchDirectory *pDir)
{
    int failed = 0;
    for (uint32_t i = 0; i < pDir->nCount; i++) {
        const char *name = pDir->aEntries[i]->pName;
        if (!ArchDirectory_GetFile(pDir, name, ".")) {
            if (errno == EBADMSG)
                fprintf(stderr, ARCH_DAMAGED_MEMBER_FMT, gpProgramName, printable_name(name),
                        printable_name(pDir->aPath));
            else
                fprintf(stderr, "%s: could not write %s\n", gpProgramName, printable_name(name));
            failed++;
        }
    }
    ArchDirectory_SetTemplateMode();
    return failed;
}

void ArchDirectory_SetTemplateMode(void)
{
    // Without a member "setup" the open fails, which is no error. A link
    // named "setup" (left there when the copy failed) is not opened.
    int fd = open("setup", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        fchmod(fd, 0775);
    close(fd);
}
