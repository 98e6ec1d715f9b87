// Building a ZIP archive from a directory tree: the setup and product
// archives that qvpack create makes from --setup-dir and --product-dir.
//
// The tree is walked without following symbolic links and every entry is
// collected first; the members are then written in byte order of their
// names, so that the archive does not depend on the order in which the file
// system lists a directory. Nothing else of the machine goes into it: no
// owner, no access time, no extra fields, and member times are the files'
// modification times, or SOURCE_DATE_EPOCH when that is earlier. The times
// are DOS times in local time, as the engine reads them back.
//
// Every member is written with its sizes and CRC in the local header (no
// data descriptors), "version made by" Unix (host 3) and the Unix mode in
// the upper half of the external attributes. Regular files are deflated at
// the chosen level and stored where deflate does not make them smaller;
// directories are entries whose names end in "/"; symbolic links are
// stored members holding the link target, which is how the engine makes
// links (it ignores compressed ones).
//
// Sizes and offsets of 0xFFFFFFFF and more go into the Zip64 extra field,
// and an archive of more than 65535 entries, or whose central directory
// starts or is that far, gets the Zip64 end records; nothing else carries
// them (no extra field otherwise), so every archive that the classic format
// holds is written as it always was (see PutZip64Extra and WriteCentral).
//
// Files up to SMALL_FILE_MAX bytes are read into memory and deflated there;
// a larger one is mapped and deflated in the same single call straight into
// a mapping of the archive file, while a helper thread hands the pages of
// both mappings back every few milliseconds (see WriteLargeMember): the
// bytes are the same, the memory stays bounded whatever the file's size.
//
// Names are stored as they are. The engine takes the names of members made
// on Unix as they are too ("[", "]", "<", ">", ";" and "\" are ordinary
// characters of them), so the file is unpacked under its own name and every
// other ZIP reader shows that name. Only control characters (and 0x7f,
// 0xff) are dropped by the engine from every name: a name that holds one
// is refused, as are names longer than the engine takes.
#include "tools/qvpack/progressline.h"
#include "tools/qvpack/zipdir.h"
#include "tools/qvpack/packfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <libdeflate.h>

#include "base/base.h"
#include "unzip/unzip.h"
#include "unzip/zipformat.h"

enum {
    ZIP_MAX_ENTRIES = 0xFFFF, // the end record counts entries in 16 bits
    LOCAL_HEADER_SIZE = 30,
    CENTRAL_HEADER_SIZE = 46,
    END_RECORD_SIZE = 22,
    ZIP64_EXTRA_ID = 0x0001, // the Zip64 extended information extra field
    ZIP64_EXTRA_MAX = 4 + 3 * 8, // its header and at most three 8-byte fields
    ZIP64_END_RECORD_SIZE = 56,
    ZIP64_LOCATOR_SIZE = 20,
    VERSION_STORED = 10, // 1.0: stored members, links
    VERSION_DEFLATED = 20, // 2.0: deflate and directories
    VERSION_ZIP64 = 45, // 4.5: Zip64 sizes and offsets
    WRITE_BUFFER_SIZE = 65536,
    SMALL_FILE_MAX = 8 << 20, // larger files are mapped, not read
    COPY_PIECE_SIZE = 1 << 20, // a mapped file is summed and stored in these
    RELEASE_INTERVAL_NS = 5000000 // how often the helper hands pages back
};

// What a 32-bit field of a header holds for a number that goes into the
// Zip64 extra field instead.
static const uint64_t ZIP64_MARK = 0xFFFFFFFFu;

// One member: what the walk found, and what writing it decided.
struct ZipEntry {
    char *pRel; // name relative to the top, "/" after a directory
    char *pName; // the name as stored
    mode_t nMode; // type and permission bits, as the walk found them
    time_t tMtime; // modification time, as the walk found it
    dev_t nDev; // device and inode that the walk found: what is
    ino_t nIno; // read later must be the same file
    uint64_t nWalked; // a regular file's size as the walk found it (progress)
    uint64_t nOffset; // local header's offset
    uint32_t nCrc;
    uint64_t nCompressed;
    uint64_t nSize;
    uint16_t nMethod;
    uint16_t nDosTime;
    uint16_t nDosDate;
};

// The entries collected by one walk (ZipDir_Write is not re-entrant);
// emptied by FreeEntries at the end of each ZipDir_Write.
static ZipEntry *gpEntries;
static size_t gnEntries, gnEntriesAlloc;

// The newest modification time of any entry walked since the process
// started (0 before the first); read by ZipDir_NewestTime.
static time_t gtNewestEntry;

// The archive being written: a buffer in front of the descriptor; set up
// by ZipDir_Write for each archive.
struct ZipOut {
    int fd;
    size_t nFill;
    uint64_t nTotal; // bytes written so far, buffered ones included
    unsigned char aBuf[WRITE_BUFFER_SIZE];
};

static ZipOut gOut;

// The directories on the way to the member being written, each opened
// without following a link and checked against what the walk found:
// gaDirFds[0] is the top, gaDirFds[k] the directory k levels below it;
// gnDirFds of them are open. Set up and closed again by ZipDir_Write.
static int gaDirFds[PATH_MAX / 2 + 1];
static size_t gnDirFds;

time_t ZipDir_NewestTime(void)
{
    return gtNewestEntry;
}

int ZipDir_ReadSourceDateEpoch(ZipDirOptions *pOpt)
{
    const char *text = getenv("SOURCE_DATE_EPOCH");
    pOpt->bClamp = 0;
    if (!text || text[0] == '\0')
        return 1;
    const char *p = text;
    while (*p >= '0' && *p <= '9')
        p++;
    errno = 0;
    long long v = strtoll(text, NULL, 10);
    if (*p != '\0' || errno != 0 || (long long)(time_t)v != v) {
        fprintf(stderr, "qvpack: SOURCE_DATE_EPOCH=%s: not a number of seconds since 1970\n", text);
        return 0;
    }
    pOpt->bClamp = 1;
    pOpt->tClamp = (time_t)v;
    return 1;
}

// 1 when the engine drops the byte c from every member name (see the file
// comment).
static int DroppedByEngine(unsigned char c)
{
    return c < 0x20 || c == 0x7F || c == 0xFF;
}

// Makes the stored form of rel: rel itself. Returns a malloc'd text, or
// NULL after a message naming path when it is too long, holds a byte that
// the engine would drop, or memory runs out.
static char *StoredName(const char *rel, const char *path)
{
    size_t len = strlen(rel);
    if (len > UZ_NAME_MAX) {
        fprintf(stderr, "qvpack: %s: member name longer than %d bytes, the most the engine takes\n",
                printable_name(path), (int)UZ_NAME_MAX);
        return NULL;
    }
    for (const char *p = rel; *p; p++) {
        if (DroppedByEngine((unsigned char)*p)) {
            fprintf(stderr,
                    "qvpack: %s: member name holds a control character or 0xff, which the "
                    "engine drops\n",
                    printable_name(path));
            return NULL;
        }
    }
    char *name = (char *)malloc(len + 1);
    if (!name) {
        fprintf(stderr, "qvpack: out of memory\n");
        return NULL;
    }
    memcpy(name, rel, len + 1);
    return name;
}

static void FreeEntries(void)
{
    for (size_t i = 0; i < gnEntries; i++) {
        free(gpEntries[i].pRel);
        free(gpEntries[i].pName);
    }
    free(gpEntries);
    gpEntries = NULL;
    gnEntries = gnEntriesAlloc = 0;
}

// Adds the entry rel (with its "/" when a directory) found at path.
// Returns 1, or 0 after a message.
static int AddEntry(const char *rel, const char *path, const struct stat *st)
{
    if (gnEntries == gnEntriesAlloc) {
        size_t n = gnEntriesAlloc ? gnEntriesAlloc * 2 : 64;
        ZipEntry *p = (ZipEntry *)realloc(gpEntries, n * sizeof *p);
        if (!p) {
            fprintf(stderr, "qvpack: out of memory\n");
            return 0;
        }
        gpEntries = p;
        gnEntriesAlloc = n;
    }
    ZipEntry *e = &gpEntries[gnEntries];
    memset(e, 0, sizeof *e);
    e->pName = StoredName(rel, path);
    if (!e->pName)
        return 0;
    e->pRel = strdup(rel);
    if (!e->pRel) {
        free(e->pName);
        fprintf(stderr, "qvpack: out of memory\n");
        return 0;
    }
    e->nMode = st->st_mode & (S_IFMT | 07777);
    e->tMtime = st->st_mtime;
    if (st->st_mtime > gtNewestEntry)
        gtNewestEntry = st->st_mtime;
    e->nDev = st->st_dev;
    e->nIno = st->st_ino;
    e->nWalked = S_ISREG(st->st_mode) ? (uint64_t)st->st_size : 0;
    gnEntries++;
    return 1;
}

// 1 when st is of the type nMode and the device and inode that the walk
// found.
static int SameAsWalked(const struct stat *st, mode_t nMode, dev_t nDev, ino_t nIno)
{
    return (st->st_mode & S_IFMT) == (nMode & S_IFMT) && st->st_dev == nDev && st->st_ino == nIno;
}

// Opens name in the directory dirFd without following a link (O_PATH for a
// link, which gives the link itself) and checks that it is still what the
// walk found there: the same type, device and inode. It is looked at before
// it is opened too, so that a device or FIFO put in its place is not even
// opened (short of a race with the open). Returns the descriptor, or -1
// after a message naming path.
static int OpenAsWalked(int dirFd, const char *name, const char *path, mode_t nMode, dev_t nDev,
                        ino_t nIno)
{
    struct stat st;
    int same = fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               SameAsWalked(&st, nMode, nDev, nIno);
    int how = S_ISLNK(nMode) ? O_PATH : S_ISDIR(nMode) ? O_RDONLY | O_DIRECTORY : O_RDONLY;
    int fd = same ? openat(dirFd, name, how | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (same && fd < 0 && errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
        fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path), strerror(errno));
        return -1;
    }
    if (fd < 0 || fstat(fd, &st) != 0 || !SameAsWalked(&st, nMode, nDev, nIno)) {
        fprintf(stderr, "qvpack: %s: changed while being packed; refusing to pack it\n",
                printable_name(path));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

static int Walk(int dirFd, const char *path, const char *rel);

// Collects the entry name of the directory dirFd (path: that directory as
// named in messages, rel: relative to the top) and, when it is a
// directory, everything below it. Returns 1, or 0 after a message.
static int WalkEntry(int dirFd, const char *path, const char *rel, const char *name)
{
    // The entry's name relative to the top, with room for a "/".
    char sub[PATH_MAX];
    char full[PATH_MAX];
    int a = snprintf(sub, sizeof sub - 1, "%s%s%s", rel, rel[0] ? "/" : "", name);
    int b = snprintf(full, sizeof full, "%s/%s", path, name);
    if (a < 0 || (size_t)a >= sizeof sub - 1 || b < 0 || (size_t)b >= sizeof full) {
        fprintf(stderr, "qvpack: %s/%s: path too long\n", printable_name(path),
                printable_name(name));
        return 0;
    }
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(full), strerror(errno));
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        memcpy(sub + a, "/", 2);
        if (!AddEntry(sub, full, &st))
            return 0;
        sub[a] = '\0';
        int fd = OpenAsWalked(dirFd, name, full, st.st_mode, st.st_dev, st.st_ino);
        return fd >= 0 && Walk(fd, full, sub);
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        return AddEntry(sub, full, &st);
    fprintf(stderr, "qvpack: %s: not a regular file, directory or symbolic link; cannot pack it\n",
            printable_name(full));
    return 0;
}

// Collects everything below the directory dirFd, which it takes over and
// closes (path: the directory as named in messages, rel: relative to the
// top, "" for the top itself). Returns 1, or 0 after a message.
static int Walk(int dirFd, const char *path, const char *rel)
{
    DIR *d = fdopendir(dirFd);
    if (!d) {
        fprintf(stderr, "qvpack: %s: cannot read the directory: %s\n",
                printable_name(path[0] ? path : "/"), strerror(errno));
        close(dirFd);
        return 0;
    }
    int ok = 1;
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(d);
        if (!de) {
            if (errno != 0) {
                fprintf(stderr, "qvpack: %s: cannot read the directory: %s\n",
                        printable_name(path[0] ? path : "/"), strerror(errno));
                ok = 0;
            }
            break;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        if (!WalkEntry(dirfd(d), path, rel, de->d_name)) {
            ok = 0;
            break;
        }
    }
    closedir(d);
    return ok;
}

static int CompareEntries(const void *a, const void *b)
{
    return strcmp(((const ZipEntry *)a)->pRel, ((const ZipEntry *)b)->pRel);
}

// The DOS time and date of t, no later than the clamp, within the years
// that DOS dates hold (1980 to 2107).
static void DosTime(time_t t, const ZipDirOptions *pOpt, uint16_t *pTime, uint16_t *pDate)
{
    if (pOpt->bClamp && t > pOpt->tClamp)
        t = pOpt->tClamp;
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
        *pDate = (uint16_t)(1 << 5 | 1); // 1980-01-01 00:00:00
        *pTime = 0;
        return;
    }
    if (tm.tm_year > 207) {
        *pDate = (uint16_t)(127 << 9 | 12 << 5 | 31); // 2107-12-31 23:59:58
        *pTime = (uint16_t)(23 << 11 | 59 << 5 | 29);
        return;
    }
    *pDate = (uint16_t)((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    *pTime = (uint16_t)(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

// The kinds of warning about symbolic links, and how many links a summary
// names.
enum { LINK_ABSOLUTE, LINK_OUTSIDE, LINK_KINDS, LINK_NAMED = 3 };

// The link warnings of one create, summed up by ZipDir_PutWarnings: per
// kind the count, the full warning about the first link and the paths of
// the first LINK_NAMED ones. Emptied by ZipDir_PutWarnings.
static unsigned ganLinkWarnings[LINK_KINDS];
static char gaszFirstLinkWarning[LINK_KINDS][2 * PATH_MAX + 100];
static char gaszLinkNamed[LINK_KINDS][LINK_NAMED][PATH_MAX];

// Notes a warning of kind about the link path to target.
static void NoteLinkWarning(int kind, const char *path, const char *target)
{
    unsigned n = ganLinkWarnings[kind]++;
    if (n == 0)
        snprintf(gaszFirstLinkWarning[kind], sizeof gaszFirstLinkWarning[kind],
                 kind == LINK_ABSOLUTE
                     ? "qvpack: %s: warning: symbolic link to the absolute path %s\n"
                     : "qvpack: %s: warning: symbolic link to %s leaves the packed directory\n",
                 printable_name(path), printable_name(target));
    if (n < LINK_NAMED)
        snprintf(gaszLinkNamed[kind][n], sizeof gaszLinkNamed[kind][n], "%s", printable_name(path));
}

void ZipDir_PutWarnings(const ZipDirOptions *pOpt)
{
    static const char *const kWhat[LINK_KINDS] = {
        "point to absolute paths", "point outside the packed directory"};
    for (int k = 0; k < LINK_KINDS; k++) {
        unsigned n = ganLinkWarnings[k];
        ganLinkWarnings[k] = 0;
        if (n == 0 || pOpt->bQuiet)
            continue;
        if (n == 1) {
            fputs(gaszFirstLinkWarning[k], stderr);
            continue;
        }
        fprintf(stderr,
                "qvpack: warning: %u symbolic links %s (first: %s, %s%s%s%s); they are "
                "packed as they are\n",
                n, kWhat[k], gaszLinkNamed[k][0], gaszLinkNamed[k][1], n > 2 ? ", " : "",
                n > 2 ? gaszLinkNamed[k][2] : "", n > LINK_NAMED ? ", ..." : "");
    }
}

// Notes a warning when the link at path (member rel) points to an absolute
// path or, read as a path relative to the link's directory, leaves the tree.
static void CheckLinkTarget(const char *path, const char *rel, const char *target)
{
    if (target[0] == '/') {
        NoteLinkWarning(LINK_ABSOLUTE, path, target);
        return;
    }
    long depth = 0; // directories below the top
    for (const char *p = rel; *p; p++)
        if (*p == '/')
            depth++;
    const char *p = target;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) {
                NoteLinkWarning(LINK_OUTSIDE, path, target);
                return;
            }
        } else if (len > 0 && !(len == 1 && p[0] == '.')) {
            depth++;
        }
        p += len;
        if (*p == '/')
            p++;
    }
}

// Writes out the buffered bytes. Returns 1, or 0 after a message.
static int OutFlush(void)
{
    errno = 0; // stays 0 when a write puts nothing out
    if (!WriteAll(gOut.fd, (const char *)gOut.aBuf, gOut.nFill)) {
        fprintf(stderr, "qvpack: cannot write a temporary archive: %s\n",
                errno != 0 ? strerror(errno) : "no progress");
        return 0;
    }
    gOut.nFill = 0;
    return 1;
}

// Appends len bytes to the archive. Returns 1, or 0 after a message.
static int OutWrite(const void *data, size_t len)
{
    const unsigned char *p = (const unsigned char *)data;
    gOut.nTotal += len;
    while (len > 0) {
        if (gOut.nFill == sizeof gOut.aBuf && !OutFlush())
            return 0;
        size_t n = sizeof gOut.aBuf - gOut.nFill;
        if (n > len)
            n = len;
        memcpy(gOut.aBuf + gOut.nFill, p, n);
        gOut.nFill += n;
        p += n;
        len -= n;
    }
    return 1;
}

static void Put16(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

// 1 when the local header of e carries its sizes in the Zip64 extra field:
// both of them as soon as either does not fit 32 bits.
static int LocalZip64(const ZipEntry *e)
{
    return e->nSize >= ZIP64_MARK || e->nCompressed >= ZIP64_MARK;
}

// 1 when e needs Zip64 anywhere: a size or its offset of 0xFFFFFFFF or more.
static int NeedsZip64(const ZipEntry *e)
{
    return LocalZip64(e) || e->nOffset >= ZIP64_MARK;
}

// v in a 32-bit header field: v itself, or the mark that sends the reader
// to the Zip64 extra field when bExtra.
static uint32_t Field32(uint64_t v, int bExtra)
{
    return bExtra ? (uint32_t)ZIP64_MARK : (uint32_t)v;
}

// Writes the Zip64 extra field of e for the central header (bCentral) or
// the local one into p (ZIP64_EXTRA_MAX bytes): in the central header
// exactly the numbers whose field holds 0xFFFFFFFF, in the local header
// both sizes or nothing; in the order original size, compressed size,
// offset. Returns its length, 0 when e needs none there.
static size_t PutZip64Extra(unsigned char *p, const ZipEntry *e, int bCentral)
{
    size_t at = 4;
    int local = !bCentral && LocalZip64(e);
    if (local || (bCentral && e->nSize >= ZIP64_MARK)) {
        PutU64(p + at, e->nSize);
        at += 8;
    }
    if (local || (bCentral && e->nCompressed >= ZIP64_MARK)) {
        PutU64(p + at, e->nCompressed);
        at += 8;
    }
    if (bCentral && e->nOffset >= ZIP64_MARK) {
        PutU64(p + at, e->nOffset);
        at += 8;
    }
    if (at == 4)
        return 0;
    Put16(p, ZIP64_EXTRA_ID);
    Put16(p + 2, (uint32_t)(at - 4));
    return at;
}

// Writes the 26 bytes that the local and the central header (bCentral) of
// e share, from "version needed to extract" to the extra field's length
// extraLen.
static void PutSharedFields(unsigned char *p, const ZipEntry *e, int bCentral, size_t extraLen)
{
    int isDir = S_ISDIR(e->nMode);
    int local = !bCentral && LocalZip64(e);
    if (NeedsZip64(e))
        p[0] = VERSION_ZIP64;
    else
        p[0] = e->nMethod == COMPRESSION_STORED && !isDir ? VERSION_STORED : VERSION_DEFLATED;
    p[1] = 0; // needed: no particular host
    Put16(p + 2, 0); // flags: sizes and CRC are in the header
    Put16(p + 4, e->nMethod);
    Put16(p + 6, e->nDosTime);
    Put16(p + 8, e->nDosDate);
    PutU32(p + 10, e->nCrc);
    PutU32(p + 14, Field32(e->nCompressed, local || (bCentral && e->nCompressed >= ZIP64_MARK)));
    PutU32(p + 18, Field32(e->nSize, local || (bCentral && e->nSize >= ZIP64_MARK)));
    Put16(p + 22, (uint32_t)strlen(e->pName));
    Put16(p + 24, (uint32_t)extraLen);
}

// The local header of e with its name and extra field, as written in front
// of its data: filled by PutLocalHeader.
static unsigned char gaLocalHeader[LOCAL_HEADER_SIZE + UZ_NAME_MAX + ZIP64_EXTRA_MAX];

// Fills gaLocalHeader for e. Returns its length.
static size_t PutLocalHeader(const ZipEntry *e)
{
    unsigned char *h = gaLocalHeader;
    size_t nameLen = strlen(e->pName);
    unsigned char extra[ZIP64_EXTRA_MAX];
    size_t extraLen = PutZip64Extra(extra, e, 0);
    PutU32(h, 0x04034B50);
    PutSharedFields(h + 4, e, 0, extraLen);
    memcpy(h + LOCAL_HEADER_SIZE, e->pName, nameLen);
    memcpy(h + LOCAL_HEADER_SIZE + nameLen, extra, extraLen);
    return LOCAL_HEADER_SIZE + nameLen + extraLen;
}

// The bytes of one member: a file's contents (and their deflated form when
// that is smaller) or a link's target; or, for a file of more than
// SMALL_FILE_MAX bytes, the file itself, still to be mapped.
struct MemberBytes {
    char *pData; // a file's bytes, NULL for a link or a large file
    size_t nLen; // the member's length
    unsigned char *pPacked; // deflated, when smaller
    size_t nPackedLen; // 0: stored
    int nFd; // a large file, open; -1 otherwise
    char aTarget[PATH_MAX]; // a link's target
};

// Reads the bytes of entry e, named name in the directory dirFd, into b
// (emptied first), deflating a file through c unless c is NULL; a file of
// more than SMALL_FILE_MAX bytes is left open in b->nFd instead; a
// directory is opened and becomes the innermost of gaDirFds. Nothing is
// read that is not the file the walk found (path: e as named in
// messages). Returns 1, or 0 after a message (what b holds then is still to
// be freed).
static int ReadMemberBytes(const ZipEntry *e, int dirFd, const char *name, const char *path,
                           struct libdeflate_compressor *c, MemberBytes *b)
{
    b->pData = NULL;
    b->nLen = 0;
    b->pPacked = NULL;
    b->nPackedLen = 0;
    b->nFd = -1;
    int fd = OpenAsWalked(dirFd, name, path, e->nMode, e->nDev, e->nIno);
    if (fd < 0)
        return 0;
    if (S_ISDIR(e->nMode)) {
        if (gnDirFds == sizeof gaDirFds / sizeof gaDirFds[0]) {
            fprintf(stderr, "qvpack: %s: path too long\n", printable_name(path));
            close(fd);
            return 0;
        }
        gaDirFds[gnDirFds++] = fd;
        return 1;
    }
    if (S_ISLNK(e->nMode)) {
        // An empty name reads the link that fd itself is.
        ssize_t t = readlinkat(fd, "", b->aTarget, sizeof b->aTarget - 1);
        int err = errno;
        close(fd);
        if (t < 0) {
            fprintf(stderr, "qvpack: %s: cannot read the link: %s\n", printable_name(path),
                    strerror(err));
            return 0;
        }
        b->aTarget[t] = '\0';
        CheckLinkTarget(path, e->pRel, b->aTarget);
        b->nLen = (size_t)t;
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > SMALL_FILE_MAX) {
        b->nFd = fd;
        return 1;
    }
    int ok = ReadOpenFile(fd, path, UINT64_MAX, "a setup or product archive", &b->pData, &b->nLen);
    close(fd);
    if (!ok)
        return 0;
    if (c && b->nLen > 1) {
        b->pPacked = (unsigned char *)malloc(b->nLen - 1);
        if (!b->pPacked) {
            fprintf(stderr, "qvpack: %s: out of memory\n", printable_name(path));
            return 0;
        }
        // Room for one byte less than the file: 0 means not smaller.
        b->nPackedLen = libdeflate_deflate_compress(c, b->pData, b->nLen, b->pPacked, b->nLen - 1);
    }
    return 1;
}

// A large file being packed from a mapping (WriteLargeMember): the file's
// mapping, the mapping of the archive file that deflate writes into, the
// helper thread that hands their pages back, and what a SIGBUS in either
// mapping was. Set up and emptied again by WriteLargeMember.
enum { FAULT_NONE, FAULT_INPUT, FAULT_OUTPUT };
struct MappedMember {
    unsigned char *pIn; // the file, nInLen bytes; NULL when not mapped
    size_t nInLen;
    unsigned char *pOut; // the archive from a page boundary, nOutLen bytes
    size_t nOutLen;
    int bStop; // 1: the helper ends (read and written atomically)
    volatile sig_atomic_t nFault;
    int nMapErr; // errno of a mapping of the archive that failed
};
static MappedMember gMapped;
// Where OnMappedFault resumes WriteLargeMember after a SIGBUS in a mapping.
static sigjmp_buf gMappedJump;

// Every few milliseconds gives the pages of both mappings back to the page
// cache: the file's are read-only and come back from the cache on the next
// touch, the archive's are shared with its file, so their data stay in the
// cache and reach the file. The mappings stay in place until the helper is
// joined.
static void *ReleasePages(void *unused)
{
    (void)unused;
    struct timespec ts = {0, RELEASE_INTERVAL_NS};
    while (!__atomic_load_n(&gMapped.bStop, __ATOMIC_ACQUIRE)) {
        nanosleep(&ts, NULL);
        madvise(gMapped.pIn, gMapped.nInLen, MADV_DONTNEED);
        if (gMapped.pOut)
            madvise(gMapped.pOut, gMapped.nOutLen, MADV_DONTNEED);
    }
    return NULL;
}

// SIGBUS while a large file is packed: a page of the file that is no longer
// there (the file was cut short) or of the archive that the file system
// cannot give room to. Anything else is not ours: the default action is
// restored and the fault repeats.
static void OnMappedFault(int sig, siginfo_t *si, void *unused)
{
    (void)unused;
    uintptr_t a = (uintptr_t)si->si_addr;
    if (gMapped.pIn && a - (uintptr_t)gMapped.pIn < gMapped.nInLen) {
        gMapped.nFault = FAULT_INPUT;
    } else if (gMapped.pOut && a - (uintptr_t)gMapped.pOut < gMapped.nOutLen) {
        gMapped.nFault = FAULT_OUTPUT;
    } else {
        signal(sig, SIG_DFL);
        return;
    }
    siglongjmp(gMappedJump, 1);
}

// Hands the pages wholly inside the len bytes of the file's mapping at p
// back, as the helper does.
static void ReleasePiece(const unsigned char *p, size_t len)
{
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t from = ((uintptr_t)p + page - 1) / page * page;
    uintptr_t to = ((uintptr_t)p + len) / page * page;
    if (to > from)
        madvise((void *)from, to - from, MADV_DONTNEED);
}

// Maps the archive file from the page boundary at or before position at
// for len bytes from at on, the file made long enough first. Returns the
// address of position at, or NULL.
static unsigned char *MapArchive(uint64_t at, size_t len)
{
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    uint64_t from = at / page * page;
    if (ftruncate(gOut.fd, (off_t)(at + len)) != 0)
        return NULL;
    size_t mapLen = (size_t)(at - from) + len;
    void *p = mmap(NULL, mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, gOut.fd, (off_t)from);
    if (p == MAP_FAILED)
        return NULL;
    gMapped.pOut = (unsigned char *)p;
    gMapped.nOutLen = mapLen;
    return (unsigned char *)p + (at - from);
}

// Packs the mapped file of gMapped.pIn into the archive for e, whose data
// start at dataAt: deflated through c straight into a mapping of the
// archive when that makes it smaller, else stored in COPY_PIECE_SIZE
// pieces through the write buffer; the CRC is taken over the mapping. The
// archive's write position ends up just after the data. Returns 1, or 0
// with gMapped.nMapErr the errno of a mapping that failed (0 when a write
// failed, after a message).
static int PackMapped(ZipEntry *e, uint64_t dataAt, struct libdeflate_compressor *c)
{
    const unsigned char *in = gMapped.pIn;
    size_t len = gMapped.nInLen;
    size_t packed = 0;
    if (c) {
        unsigned char *out = MapArchive(dataAt, len - 1);
        if (!out) {
            gMapped.nMapErr = errno;
            return 0;
        }
        // Room for one byte less than the file: 0 means not smaller.
        packed = libdeflate_deflate_compress(c, in, len, out, len - 1);
    }
    // The CRC runs far faster than deflate: its pieces are handed back as
    // soon as they are summed, not only by the helper.
    uint32_t crc = 0;
    for (size_t at = 0; at < len; at += COPY_PIECE_SIZE) {
        size_t n = len - at < COPY_PIECE_SIZE ? len - at : (size_t)COPY_PIECE_SIZE;
        crc = libdeflate_crc32(crc, in + at, n);
        ReleasePiece(in + at, n);
    }
    e->nCrc = crc;
    e->nSize = len;
    e->nCompressed = packed ? packed : len;
    e->nMethod = packed ? COMPRESSION_DEFLATED : COMPRESSION_STORED;
    if ((c && ftruncate(gOut.fd, (off_t)(dataAt + packed)) != 0) ||
        lseek(gOut.fd, (off_t)(dataAt + packed), SEEK_SET) < 0) {
        fprintf(stderr, "qvpack: cannot write a temporary archive: %s\n", strerror(errno));
        return 0;
    }
    gOut.nTotal = dataAt + packed;
    for (size_t at = 0; !packed && at < len; at += COPY_PIECE_SIZE) {
        size_t n = len - at < COPY_PIECE_SIZE ? len - at : (size_t)COPY_PIECE_SIZE;
        if (!OutWrite(in + at, n))
            return 0;
        ReleasePiece(in + at, n);
    }
    return OutFlush();
}

// Writes the local header and data of the large file e open at fd (path:
// e as named in messages). The header's length follows from the file's
// size alone (deflated data are smaller), so the data go in place first
// and the header is written in front of them afterwards. Returns 1, or 0
// after a message.
static int WriteLargeMember(ZipEntry *e, int fd, const char *path, struct libdeflate_compressor *c)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || (uint64_t)st.st_size > SIZE_MAX) {
        fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path), strerror(errno));
        return 0;
    }
    size_t len = (size_t)st.st_size;
    e->nSize = e->nCompressed = len;
    e->nOffset = gOut.nTotal;
    if (!OutFlush())
        return 0;
    uint64_t dataAt = e->nOffset + PutLocalHeader(e);

    void *in = mmap(NULL, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (in == MAP_FAILED) {
        fprintf(stderr, "qvpack: %s: cannot map it to read it: %s\n", printable_name(path),
                strerror(errno));
        return 0;
    }
    memset(&gMapped, 0, sizeof gMapped);
    gMapped.pIn = (unsigned char *)in;
    gMapped.nInLen = len;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnMappedFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &old);
    // Without the helper the pages stay mapped until the end: the same
    // bytes, only more memory.
    pthread_t helper;
    int helping = pthread_create(&helper, NULL, ReleasePages, NULL) == 0;
    int ok = sigsetjmp(gMappedJump, 1) == 0 && PackMapped(e, dataAt, c);
    __atomic_store_n(&gMapped.bStop, 1, __ATOMIC_RELEASE);
    if (helping)
        pthread_join(helper, NULL);
    sigaction(SIGBUS, &old, NULL);
    if (gMapped.pOut)
        munmap(gMapped.pOut, gMapped.nOutLen);
    munmap(in, len);
    int fault = gMapped.nFault, mapErr = gMapped.nMapErr;
    memset(&gMapped, 0, sizeof gMapped);

    if (fault == FAULT_INPUT || (ok && (fstat(fd, &st) != 0 || (uint64_t)st.st_size < len))) {
        fprintf(stderr, "qvpack: %s: cannot read: file shrank while reading\n",
                printable_name(path));
        return 0;
    }
    if (fault == FAULT_OUTPUT) {
        fprintf(stderr,
                "qvpack: cannot write a temporary archive: the file system has no room for "
                "its data\n");
        return 0;
    }
    if (mapErr != 0) {
        fprintf(stderr, "qvpack: cannot map a temporary archive to write it: %s\n",
                strerror(mapErr));
        return 0;
    }
    if (!ok)
        return 0;
    size_t headerLen = PutLocalHeader(e);
    if (pwrite(gOut.fd, gaLocalHeader, headerLen, (off_t)e->nOffset) != (ssize_t)headerLen) {
        fprintf(stderr, "qvpack: cannot write a temporary archive: %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

// Writes the local header and data of entry e (found below top). The
// entries come in byte order of their names, so every directory comes
// before what lies in it, and gaDirFds holds the directories on the way to
// e once those of the entry before are left. Returns 1, or 0 after a
// message.
static int WriteMember(ZipEntry *e, const char *top, const ZipDirOptions *pOpt,
                       struct libdeflate_compressor *c)
{
    char path[PATH_MAX];
    size_t relLen = strlen(e->pRel);
    int isDir = S_ISDIR(e->nMode);
    int n = snprintf(path, sizeof path, "%s/%.*s", top, (int)(isDir ? relLen - 1 : relLen),
                     e->pRel);
    if (n < 0 || (size_t)n >= sizeof path) {
        fprintf(stderr, "qvpack: %s/%s: path too long\n", printable_name(top),
                printable_name(e->pRel));
        return 0;
    }
    // The entry's own name, and how deep it lies below the top.
    const char *name = path + n - (isDir ? relLen - 1 : relLen);
    size_t depth = 0;
    for (const char *p = name; *p; p++)
        if (*p == '/') {
            depth++;
            name = p + 1;
        }
    if (depth >= gnDirFds) {
        fprintf(stderr, "qvpack: internal error: %s packed before its directory\n",
                printable_name(path));
        return 0;
    }
    while (gnDirFds > depth + 1)
        close(gaDirFds[--gnDirFds]);

    MemberBytes b;
    int ok = 0;
    DosTime(e->tMtime, pOpt, &e->nDosTime, &e->nDosDate);
    if (!ReadMemberBytes(e, gaDirFds[depth], name, path, c, &b))
        goto done;
    if (b.nFd >= 0) {
        ok = WriteLargeMember(e, b.nFd, path, c);
        close(b.nFd);
        goto done;
    }
    {
        const char *bytes = S_ISLNK(e->nMode) ? b.aTarget : b.pData;
        const void *stored = b.nPackedLen ? (const void *)b.pPacked : bytes;
        size_t len = b.nLen;
        e->nSize = len;
        e->nCompressed = b.nPackedLen ? b.nPackedLen : len;
        e->nMethod = b.nPackedLen ? COMPRESSION_DEFLATED : COMPRESSION_STORED;
        e->nCrc = len ? (uint32_t)libdeflate_crc32(0, bytes, len) : 0;
        e->nOffset = gOut.nTotal;
        size_t headerLen = PutLocalHeader(e);
        if (!OutWrite(gaLocalHeader, headerLen) ||
            (e->nCompressed && !OutWrite(stored, (size_t)e->nCompressed)))
            goto done;
    }
    ok = 1;

done:
    free(b.pData);
    free(b.pPacked);
    return ok;
}

// Writes the central directory and the end record, with the Zip64 end
// record and its locator in front of it when the entries are more than the
// end record counts or the directory's offset or size does not fit 32 bits.
// Returns 1, or 0 after a message.
static int WriteCentral(void)
{
    uint64_t start = gOut.nTotal;
    for (size_t i = 0; i < gnEntries; i++) {
        const ZipEntry *e = &gpEntries[i];
        size_t nameLen = strlen(e->pName);
        unsigned char h[CENTRAL_HEADER_SIZE];
        unsigned char extra[ZIP64_EXTRA_MAX];
        size_t extraLen = PutZip64Extra(extra, e, 1);
        int isDir = S_ISDIR(e->nMode);
        PutU32(h, 0x02014B50);
        h[4] = NeedsZip64(e) ? VERSION_ZIP64 : VERSION_DEFLATED; // made by, on Unix
        h[5] = HOST_SYSTEM_UNIX;
        PutSharedFields(h + 6, e, 1, extraLen);
        Put16(h + 32, 0); // comment
        Put16(h + 34, 0); // disk
        Put16(h + 36, 0); // internal attributes
        // The Unix mode above, the MS-DOS directory bit below.
        PutU32(h + 38, (uint32_t)e->nMode << 16 | (isDir ? 0x10u : 0u));
        PutU32(h + 42, Field32(e->nOffset, e->nOffset >= ZIP64_MARK));
        if (!OutWrite(h, sizeof h) || !OutWrite(e->pName, nameLen) || !OutWrite(extra, extraLen))
            return 0;
    }
    uint64_t size = gOut.nTotal - start;
    int wide = gnEntries > ZIP_MAX_ENTRIES || start >= ZIP64_MARK || size >= ZIP64_MARK;
    if (wide) {
        uint64_t at = gOut.nTotal;
        unsigned char r[ZIP64_END_RECORD_SIZE + ZIP64_LOCATOR_SIZE];
        PutU32(r, 0x06064B50);
        PutU64(r + 4, ZIP64_END_RECORD_SIZE - 12); // the record's size after this field
        r[12] = VERSION_ZIP64; // made by, on Unix
        r[13] = HOST_SYSTEM_UNIX;
        Put16(r + 14, VERSION_ZIP64);
        PutU32(r + 16, 0); // this disk
        PutU32(r + 20, 0); // the central directory's disk
        PutU64(r + 24, gnEntries);
        PutU64(r + 32, gnEntries);
        PutU64(r + 40, size);
        PutU64(r + 48, start);
        unsigned char *l = r + ZIP64_END_RECORD_SIZE;
        PutU32(l, 0x07064B50);
        PutU32(l + 4, 0); // the Zip64 end record's disk
        PutU64(l + 8, at);
        PutU32(l + 16, 1); // one disk
        if (!OutWrite(r, sizeof r))
            return 0;
    }
    uint32_t entries = gnEntries > ZIP_MAX_ENTRIES ? (uint32_t)ZIP_MAX_ENTRIES
                                                   : (uint32_t)gnEntries;
    unsigned char end[END_RECORD_SIZE];
    PutU32(end, 0x06054B50);
    Put16(end + 4, 0); // this disk
    Put16(end + 6, 0); // the central directory's disk
    Put16(end + 8, entries);
    Put16(end + 10, entries);
    PutU32(end + 12, Field32(size, size >= ZIP64_MARK));
    PutU32(end + 16, Field32(start, start >= ZIP64_MARK));
    Put16(end + 20, 0); // no comment
    return OutWrite(end, sizeof end) && OutFlush();
}

// Opens the directory dir (following a link there: it is the one given)
// and writes dir without its trailing '/'s into top (PATH_MAX bytes); "/"
// itself becomes "", so that names below it start with one '/'. Returns
// the directory's descriptor, or -1 after a message when dir is no
// directory or its path is too long.
static int OpenTop(const char *dir, char *top)
{
    // Names are relative to dir: a trailing "/" adds nothing to them.
    size_t topLen = strlen(dir);
    while (topLen > 1 && dir[topLen - 1] == '/')
        topLen--;
    if (topLen + 1 > PATH_MAX) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(dir));
        return -1;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR)
            fprintf(stderr, "qvpack: %s: not a directory\n", printable_name(dir));
        else
            fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(dir), strerror(errno));
        return -1;
    }
    memcpy(top, dir, topLen);
    top[topLen] = '\0';
    if (strcmp(top, "/") == 0)
        top[0] = '\0'; // "/" + name, not "//" + name
    return fd;
}

// Whether the collected entries (sorted) hold a regular file "setup" at
// the top, which the first setup directory must. Returns 1, or 0 after a
// message naming dir.
static int HoldsSetup(const char *dir)
{
    size_t i = 0;
    while (i < gnEntries && strcmp(gpEntries[i].pRel, "setup") != 0)
        i++;
    if (i < gnEntries && S_ISREG(gpEntries[i].nMode))
        return 1;
    fprintf(stderr,
            "qvpack: %s: no regular file \"setup\" at its top; the first setup "
            "directory holds the start script\n",
            printable_name(dir));
    return 0;
}

int ZipDir_Write(const char *dir, int bNeedSetup, const ZipDirOptions *pOpt, int fd)
{
    char top[PATH_MAX];
    struct libdeflate_compressor *c = NULL;
    int ok = 0;
    uint64_t total = 0, packed = 0; // the files' bytes, for the progress line

    int topFd = OpenTop(dir, top);
    if (topFd < 0)
        return 0;
    gaDirFds[0] = topFd;
    gnDirFds = 1;
    // The walk reads the top through a descriptor of its own, which it
    // closes.
    int walkFd = fcntl(topFd, F_DUPFD_CLOEXEC, 0);
    if (walkFd < 0) {
        fprintf(stderr, "qvpack: %s: cannot read the directory: %s\n", printable_name(dir),
                strerror(errno));
        goto done;
    }
    if (!Walk(walkFd, top, ""))
        goto done;
    if (gnEntries == 0) {
        fprintf(stderr, "qvpack: %s: an empty directory; nothing to pack\n", printable_name(dir));
        goto done;
    }
    qsort(gpEntries, gnEntries, sizeof *gpEntries, CompareEntries);
    if (bNeedSetup && !HoldsSetup(dir))
        goto done;
    if (pOpt->nLevel > 0) {
        c = libdeflate_alloc_compressor(pOpt->nLevel);
        if (!c) {
            fprintf(stderr, "qvpack: out of memory\n");
            goto done;
        }
    }
    gOut.fd = fd;
    gOut.nFill = 0;
    gOut.nTotal = 0;
    for (size_t i = 0; i < gnEntries; i++)
        total += gpEntries[i].nWalked;
    for (size_t i = 0; i < gnEntries; i++) {
        ProgressLine_Show("packing", i, gnEntries, "files", packed, total);
        if (!WriteMember(&gpEntries[i], top, pOpt, c))
            goto done;
        packed += gpEntries[i].nWalked;
    }
    ProgressLine_Clear();
    if (!WriteCentral())
        goto done;
    ok = 1;

done:
    ProgressLine_Clear();
    if (c)
        libdeflate_free_compressor(c);
    while (gnDirFds > 0)
        close(gaDirFds[--gnDirFds]);
    FreeEntries();
    return ok;
}
