// qvpack: builds launcher files, lists and verifies them.
//
//   qvpack create -o OUT [--launcher PROGRAM] [--volume-size BYTES]
//                 [--no-template] [--level N] [--setup-dir DIR]...
//                 [--product-dir DIR]... [MEMBER]...
//   qvpack list FILE
//   qvpack verify [--quiet] FILE
//
// create writes PROGRAM (by default the "setup" program beside qvpack) with
// the directory offset written into its archive marker, then the archive
// directory, then the members' data contiguously in directory order. Unless
// --no-template, the first member is "setup": PROGRAM itself with its
// placeholder intact, so that an extracted archive holds a launcher that
// works in loose-file mode. Every input is checked before anything is
// written; the output goes to temporary files beside OUT that are renamed
// only when all of it has been written, so nothing half-written ever
// carries OUT's name (or a volume's), also when qvpack is interrupted.
//
// list reads FILE through the archive reader, exactly as the launcher
// reads its own file, and prints member names with control characters
// escaped. create makes the archives of --setup-dir and --product-dir
// itself (zipdir.cpp) into temporary files that are unlinked at once, so
// that they never outlive the run; verify is in verify.cpp.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "archive/archive.h"
#include "base/base.h"
#include "unzip/unzip.h"
#include "tools/qvpack/packfile.h"
#include "tools/qvpack/verify.h"
#include "tools/qvpack/zipdir.h"
#include "qv_version.h"

enum {
    QVPACK_OK = 0,
    QVPACK_FAILED = 1,  // refused or failed; nothing was left behind
    QVPACK_USAGE = 2,   // wrong usage
    COPY_BUFFER_SIZE = 65536,
    MAX_VOLUMES = 0xFFFF, // volume numbers are 16-bit in the format
    MAX_SETUP_DIRS = 999,   // f0_001 .. f0_999
    MAX_PRODUCT_DIRS = 9999 // f_0001 .. f_9999
};

// What a member argument of create names.
enum { MEMBER_FILE, MEMBER_SETUP_DIR, MEMBER_PRODUCT_DIR };

static const char kUsage[] =
    "usage: qvpack create -o OUT [--launcher PROGRAM] [--volume-size BYTES]\n"
    "                     [--no-template] [--level N] [--setup-dir DIR]...\n"
    "                     [--product-dir DIR]... [MEMBER]...\n"
    "       qvpack list FILE\n"
    "       qvpack verify [--quiet] FILE\n"
    "       qvpack [create|list|verify] --help\n"
    "       qvpack --version\n";

static const char kCreateHelp[] =
    "usage: qvpack create -o OUT [--launcher PROGRAM] [--volume-size BYTES]\n"
    "                     [--no-template] [--level N] [--setup-dir DIR]...\n"
    "                     [--product-dir DIR]... [MEMBER]...\n"
    "\n"
    "Builds the launcher file OUT: PROGRAM with the archive directory offset\n"
    "written into its marker, then the directory, then the members' data.\n"
    "\n"
    "  -o OUT               the launcher file to write (made executable)\n"
    "  --setup-dir DIR      a setup archive f0_NNN (001, 002, ... in the order\n"
    "                       given) made of everything below DIR; the first one\n"
    "                       must hold the start script \"setup\" at its top\n"
    "  --product-dir DIR    a product archive f_NNNN (0001, 0002, ...) made of\n"
    "                       everything below DIR\n"
    "  --level N            deflate level of those archives, 0 (store only) to\n"
    "                       12 (default 6); members that deflate does not make\n"
    "                       smaller are stored\n"
    "  --launcher PROGRAM   the launcher program (default: the setup program\n"
    "                       in ../libexec/qvsetup/ or in the same directory as\n"
    "                       qvpack); it must hold exactly one archive marker\n"
    "                       with its placeholder\n"
    "  --volume-size BYTES  split the output into volumes of BYTES bytes;\n"
    "                       OUT must then be named BASE-000.bin, the others\n"
    "                       become BASE-001.bin, ...; BYTES must be at least\n"
    "                       the data start (the directory lies in volume 0)\n"
    "  --no-template        do not store PROGRAM itself as the first member\n"
    "                       \"setup\"\n"
    "\n"
    "Each MEMBER file (setup.ins, patch.inf, ready-made archives) is stored\n"
    "under its base name; members and directories go in the order given. The\n"
    "archives hold files, directories and symbolic links in byte order of\n"
    "their names, with modes and times; with SOURCE_DATE_EPOCH set no time is\n"
    "later than it.\n";

static const char kListHelp[] =
    "usage: qvpack list FILE\n"
    "\n"
    "Lists the archive of the launcher file FILE, read as the launcher reads\n"
    "it: one line per member (index, name, size, offset, the volume or\n"
    "volumes it lies in), then a summary (members, directory offset, data\n"
    "start, volumes).\n";

// One member to be stored.
struct PackMember {
    const char *pSource;          // file to read (or the directory an archive
                                  // was made of); NULL: the launcher program
    int nFd;                      // the archive made of pSource, -1: read pSource
    char aName[ARCH_NAME_SIZE];   // name in the directory
    uint64_t nSize;               // data length
};

// Temporary output files that exist right now, for the cleanup on failure
// and in the signal handler. gnTempCount is raised once a path is stored,
// just before its file is created, and lowered again when the creation
// fails; the handler reads both, so the count is volatile and the paths are
// never freed while they are listed. Made anew by each create and freed at
// its end; RemoveTemps sets the count back to 0.
static char **gpTempPaths;
static volatile sig_atomic_t gnTempCount;

// Removes every temporary file still listed. Safe in the signal handler:
// it only calls unlink and stores the count.
static void RemoveTemps(void)
{
    for (sig_atomic_t i = 0; i < gnTempCount; i++)
        if (gpTempPaths[i])
            unlink(gpTempPaths[i]);
    gnTempCount = 0;
}

// On SIGINT, SIGTERM, SIGHUP or SIGPIPE: remove the temporary files, then
// die of the same signal.
static void OnSignal(int sig)
{
    RemoveTemps();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The signals after which the temporary files are removed.
static const int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Fills set with kHandledSignals.
static void HandledSignalSet(sigset_t *set)
{
    sigemptyset(set);
    for (size_t i = 0; i < sizeof kHandledSignals / sizeof kHandledSignals[0]; i++)
        sigaddset(set, kHandledSignals[i]);
}

void InstallCleanupHandler(void (*onSignal)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    HandledSignalSet(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kHandledSignals / sizeof kHandledSignals[0]; i++)
        sigaction(kHandledSignals[i], &sa, NULL);
}

void BlockCleanupSignals(int bBlock)
{
    static sigset_t old;                // the mask before the block, while it lasts
    if (bBlock) {
        sigset_t block;
        HandledSignalSet(&block);
        sigprocmask(SIG_BLOCK, &block, &old);
    } else {
        sigprocmask(SIG_SETMASK, &old, NULL);
    }
}

static void InstallTempFileHandlers(void)
{
    InstallCleanupHandler(OnSignal);
}

// Opens the regular file at path for reading and fills *pStat. Anything
// else is refused before it is opened: opening a FIFO or a device could
// block or have effects of its own. The open itself does not block either
// (the file may have been replaced in between), and what was opened is
// checked again. Returns the descriptor, or -1 after a message naming the
// file.
static int OpenRegularFile(const char *path, struct stat *pStat)
{
    if (stat(path, pStat) != 0) {
        fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path), strerror(errno));
        return -1;
    }
    if (!S_ISREG(pStat->st_mode)) {
        fprintf(stderr, "qvpack: %s: cannot read: not a regular file\n", printable_name(path));
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path), strerror(errno));
        return -1;
    }
    if (fstat(fd, pStat) != 0 || !S_ISREG(pStat->st_mode)) {
        fprintf(stderr, "qvpack: %s: cannot read: not a regular file\n", printable_name(path));
        close(fd);
        return -1;
    }
    return fd;
}

int ReadOpenFile(int fd, const char *path, uint64_t nMax, const char *what, char **pData,
                 size_t *pLen)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "qvpack: %s: cannot read: not a regular file\n", printable_name(path));
        return 0;
    }
    if ((uint64_t)st.st_size > nMax) {
        fprintf(stderr, "qvpack: %s: too large for %s\n", printable_name(path), what);
        return 0;
    }
    size_t len = (size_t)st.st_size;
    char *data = (char *)malloc(len + 1);
    if (!data) {
        fprintf(stderr, "qvpack: %s: out of memory\n", printable_name(path));
        return 0;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, data + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path),
                    n < 0 ? strerror(errno) : "file shrank while reading");
            free(data);
            return 0;
        }
        got += (size_t)n;
    }
    *pData = data;
    *pLen = len;
    return 1;
}

int ReadWholeFile(const char *path, uint64_t nMax, const char *what, char **pData, size_t *pLen)
{
    struct stat st;
    int fd = OpenRegularFile(path, &st);
    if (fd < 0)
        return 0;
    int ok = ReadOpenFile(fd, path, nMax, what, pData, pLen);
    close(fd);
    return ok;
}

// Finds the launcher program's single archive marker. Returns 1 and its
// position, or 0 after a message naming the program.
static int FindProgramMarker(const char *path, const char *data, size_t len, size_t *pPos)
{
    char pattern[ARCH_MARKER_PREFIX_LEN + 1];
    ArchDirectory_GetMarkerPattern(pattern);
    unsigned found = 0;
    size_t pos = 0;
    for (size_t i = 0; i + ARCH_MARKER_PREFIX_LEN <= len; i++) {
        if (data[i] == pattern[0] && memcmp(data + i, pattern, ARCH_MARKER_PREFIX_LEN) == 0) {
            if (found == 0)
                pos = i;
            found++;
        }
    }
    if (found == 0) {
        fprintf(stderr, "qvpack: %s: no archive marker field; not a launcher program\n",
                printable_name(path));
        return 0;
    }
    if (found > 1) {
        fprintf(stderr,
                "qvpack: %s: holds %u archive marker fields; a launcher program holds "
                "exactly one\n",
                printable_name(path), found);
        return 0;
    }
    if (pos + ARCH_MARKER_SIZE > len ||
        memcmp(data + pos + ARCH_MARKER_PREFIX_LEN, ARCH_MARKER_PLACEHOLDER,
               ARCH_MARKER_VALUE_LEN) != 0 ||
        data[pos + ARCH_MARKER_SIZE - 1] != '\0') {
        fprintf(stderr,
                "qvpack: %s: the archive marker does not hold its placeholder "
                "(a launcher file already?)\n",
                printable_name(path));
        return 0;
    }
    *pPos = pos;
    return 1;
}

// Sort key for the case check: member indices ordered by name, ignoring
// case, ties in the given order.
static const PackMember *gpSortMembers;
static int CompareNames(const void *a, const void *b)
{
    unsigned i = *(const unsigned *)a, j = *(const unsigned *)b;
    int c = strcasecmp(gpSortMembers[i].aName, gpSortMembers[j].aName);
    if (c != 0)
        return c;
    return i < j ? -1 : i > j;
}

// Refuses two names equal without regard to case. Returns 1 when all
// differ, 0 after a message naming both files.
static int CheckDistinctNames(const PackMember *members, unsigned count, const char *program)
{
    unsigned *order = (unsigned *)malloc((count ? count : 1) * sizeof *order);
    if (!order) {
        fprintf(stderr, "qvpack: out of memory\n");
        return 0;
    }
    for (unsigned i = 0; i < count; i++)
        order[i] = i;
    gpSortMembers = members;
    qsort(order, count, sizeof *order, CompareNames);
    int ok = 1;
    for (unsigned i = 1; i < count && ok; i++) {
        const PackMember *a = &members[order[i - 1]];
        const PackMember *b = &members[order[i]];
        if (strcasecmp(a->aName, b->aName) == 0) {
            fprintf(stderr,
                    "qvpack: %s and %s: member names \"%s\" and \"%s\" are equal without "
                    "regard to case\n",
                    printable_name(a->pSource ? a->pSource : program),
                    printable_name(b->pSource ? b->pSource : program), printable_name(a->aName),
                    printable_name(b->aName));
            ok = 0;
        }
    }
    free(order);
    return ok;
}

// Whether a member of this name is a setup or product archive that the
// launcher unpacks (or verify tests).
static int IsZipMemberName(const char *name)
{
    return strncmp(name, "f0_", 3) == 0 || strncmp(name, "f_", 2) == 0;
}

// Screens the ready-made archive at path with the launcher's engine: a
// member it cannot extract (its method, version, encryption, a size of 2
// GiB or more) would stop every run of the launcher file. What else the
// engine meets (no ZIP archive, damage) is verify's to report: its
// messages go to /dev/null meanwhile. Returns 1, or 0 after a message
// naming the archive and the first member refused.
static int ScreenReadyMadeArchive(const char *path)
{
    fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int quiet = saved >= 0 && null >= 0 && dup2(null, 2) >= 0;
    if (null >= 0)
        close(null);
    static struct VEZurorRefusal refusal;   // large: off the stack
    VEZurorScreen(path, &refusal);
    fflush(stderr);
    if (quiet)
        dup2(saved, 2);
    if (saved >= 0)
        close(saved);
    if (refusal.why[0] == '\0')
        return 1;
    fprintf(stderr, "qvpack: %s: member %s cannot be unpacked by the launcher (%s)\n", path,
            printable_name(refusal.name), refusal.why);
    return 0;
}

// Fills in a member from the file at source: its base name, checked, and
// its size; a ready-made setup or product archive is screened. Returns 1,
// or 0 after a message naming the file.
static int ProbeMember(PackMember *m, const char *source)
{
    const char *slash = strrchr(source, '/');
    const char *base = slash ? slash + 1 : source;
    size_t len = strlen(base);
    m->pSource = source;
    if (len > ARCH_NAME_MAX) {
        fprintf(stderr, "qvpack: %s: member name longer than %d bytes\n", printable_name(source),
                ARCH_NAME_MAX);
        return 0;
    }
    if (len == 0 || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        fprintf(stderr, "qvpack: %s: not a plain file name\n", printable_name(source));
        return 0;
    }
    memcpy(m->aName, base, len + 1);

    struct stat st;
    int fd = OpenRegularFile(source, &st);
    if (fd < 0)
        return 0;
    close(fd);
    m->nSize = (uint64_t)st.st_size;
    return !IsZipMemberName(m->aName) || ScreenReadyMadeArchive(source);
}

// The output being written: volumes of nVolumeSize bytes (or one file).
struct PackOutput {
    char aDir[PATH_MAX];        // OUT's directory, with its trailing '/'
    char aName[PATH_MAX];       // OUT's file name
    size_t nBaseLen;            // length of BASE in "BASE-000.bin"
    int bSplit;                 // 1: volumes named BASE-%03u.bin
    uint64_t nVolumeSize;       // bytes per volume (the whole file: T)
    unsigned nVolumes;          // how many files
    unsigned nCurrent;          // volume being written
    uint64_t nFill;             // bytes in the current volume
    int fd;                     // current temporary file, -1 when none
    mode_t nMode0;              // mode of volume 0 (executable)
    mode_t nModeRest;           // mode of the other volumes
};

// Writes the final path of volume k into out. Returns 1, or 0 when it does
// not fit.
static int FinalPath(const PackOutput *o, unsigned k, char *out, size_t size)
{
    int n;
    if (o->bSplit)
        n = snprintf(out, size, "%s%.*s-%03u.bin", o->aDir, (int)o->nBaseLen, o->aName, k);
    else
        n = snprintf(out, size, "%s%s", o->aDir, o->aName);
    return n >= 0 && (size_t)n < size;
}

// Creates the temporary file for the next volume. Returns 1, or 0 after a
// message.
static int OpenNextVolume(PackOutput *o)
{
    if (o->nCurrent >= o->nVolumes) {
        // The stream is exactly as long as planned; more means a bug.
        fprintf(stderr, "qvpack: internal error: more than %u volumes\n", o->nVolumes);
        return 0;
    }
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s.qvpack-XXXXXX", o->aDir);
    if (n < 0 || (size_t)n >= sizeof path) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(o->aDir));
        return 0;
    }
    char *copy = strdup(path);
    if (!copy) {
        fprintf(stderr, "qvpack: out of memory\n");
        return 0;
    }
    // Listed before it exists, so that an interruption right after the
    // creation still finds it (removing a name not yet created is harmless).
    gpTempPaths[o->nCurrent] = copy;
    gnTempCount = (sig_atomic_t)(o->nCurrent + 1);
    int fd = mkstemp(copy);
    if (fd < 0) {
        // Nothing was created: the name mkstemp tried last may be another
        // file's, which the cleanup must not remove.
        gnTempCount = (sig_atomic_t)o->nCurrent;
        fprintf(stderr, "qvpack: %s: cannot create a file there: %s\n",
                printable_name(o->aDir[0] ? o->aDir : "./"), strerror(errno));
        return 0;
    }
    mode_t mode = o->nCurrent == 0 ? o->nMode0 : o->nModeRest;
    if (fchmod(fd, mode) != 0) {
        fprintf(stderr, "qvpack: %s: cannot set its mode: %s\n", printable_name(copy),
                strerror(errno));
        close(fd);
        return 0;
    }
    o->fd = fd;
    o->nFill = 0;
    return 1;
}

// Closes the current temporary file. Returns 1, or 0 after a message.
static int CloseVolume(PackOutput *o)
{
    if (o->fd < 0)
        return 1;
    int rc = close(o->fd);
    o->fd = -1;
    if (rc != 0) {
        fprintf(stderr, "qvpack: %s: write failed: %s\n", printable_name(gpTempPaths[o->nCurrent]),
                strerror(errno));
        return 0;
    }
    return 1;
}

// Appends len bytes to the logical stream, going on to the next volume
// whenever one is full. Returns 1, or 0 after a message.
static int PackWrite(PackOutput *o, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        if (o->nFill == o->nVolumeSize) {
            if (!CloseVolume(o))
                return 0;
            o->nCurrent++;
            if (!OpenNextVolume(o))
                return 0;
        }
        size_t n = len;
        if (n > o->nVolumeSize - o->nFill)
            n = (size_t)(o->nVolumeSize - o->nFill);
        if (!WriteAll(o->fd, p, n)) {
            fprintf(stderr, "qvpack: %s: write failed: %s\n",
                    printable_name(gpTempPaths[o->nCurrent]), strerror(errno));
            return 0;
        }
        o->nFill += n;
        p += n;
        len -= n;
    }
    return 1;
}

// Appends exactly nSize bytes read from fd, from its current position, on
// behalf of path. Returns 1, or 0 after a message naming path.
static int PackCopyFd(PackOutput *o, int fd, const char *path, uint64_t nSize, char *buf)
{
    uint64_t left = nSize;
    while (left > 0) {
        size_t want = left < COPY_BUFFER_SIZE ? (size_t)left : (size_t)COPY_BUFFER_SIZE;
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path),
                    n < 0 ? strerror(errno) : "file shrank while packing");
            return 0;
        }
        if (!PackWrite(o, buf, (size_t)n))
            return 0;
        left -= (uint64_t)n;
    }
    return 1;
}

// Appends exactly nSize bytes of the file at path. Returns 1, or 0 after a
// message naming the file.
static int PackCopyFile(PackOutput *o, const char *path, uint64_t nSize, char *buf)
{
    struct stat st;
    int fd = OpenRegularFile(path, &st);
    if (fd < 0)
        return 0;
    int ok = PackCopyFd(o, fd, path, nSize, buf);
    close(fd);
    return ok;
}

const char *PluralEnding(uint64_t n)
{
    return n == 1 ? "" : "s";
}

void PutU32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Splits OUT into directory and name; with volumes the name must end in
// "-000.bin", which is cut off. Returns 1, or 0 after a message.
static int SetOutputName(PackOutput *o, const char *out, int split)
{
    const char *slash = strrchr(out, '/');
    const char *name = slash ? slash + 1 : out;
    size_t dirLen = (size_t)(name - out);
    size_t nameLen = strlen(name);
    if (dirLen + 1 > sizeof o->aDir || nameLen + 1 > sizeof o->aName) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(out));
        return 0;
    }
    if (nameLen == 0) {
        fprintf(stderr, "qvpack: %s: not a file name\n", printable_name(out));
        return 0;
    }
    memcpy(o->aDir, out, dirLen);
    o->aDir[dirLen] = '\0';
    memcpy(o->aName, name, nameLen + 1);
    o->nBaseLen = nameLen;
    o->bSplit = split;
    if (split) {
        static const char kSuffix[] = "-000.bin";
        size_t suffixLen = sizeof kSuffix - 1;
        if (nameLen <= suffixLen || strcmp(name + nameLen - suffixLen, kSuffix) != 0) {
            fprintf(stderr,
                    "qvpack: %s: with --volume-size the output must be named "
                    "BASE-000.bin\n",
                    printable_name(out));
            return 0;
        }
        o->nBaseLen = nameLen - suffixLen;
    }
    return 1;
}

// Parses a positive decimal byte count. Returns 1, or 0 when it is not one.
static int ParseSize(const char *text, uint64_t *pValue)
{
    if (text[0] < '0' || text[0] > '9')
        return 0;
    errno = 0;
    char *end = NULL;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0)
        return 0;
    *pValue = v;
    return 1;
}

static int Usage(void)
{
    fputs(kUsage, stderr);
    return QVPACK_USAGE;
}

// Everything create needs, gathered from its arguments.
struct CreateArgs {
    const char *pOut;
    const char *pProgram;
    uint64_t nVolumeSize;       // 0: one file
    int bTemplate;
    ZipDirOptions zip;          // how the archives of directories are made
    const char **pMembers;      // member arguments, in the order given
    int *pKinds;                // MEMBER_FILE or what directory pMembers[i] is
    unsigned nMembers;
};

// Puts the finished temporary files in place under the volumes' names,
// volume 0 last, so that OUT appears only when every other volume is in
// place. Either all volumes get their names or none of the new ones keeps
// its name: the handled signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) are
// held back until the renames are over, and when a rename fails the names
// already given are removed again (the temporary files not yet renamed are
// removed by the caller). Not guaranteed: a file that had a volume's name
// before and was replaced by a rename that succeeded is not brought back,
// and SIGKILL or a crash during the renames can still leave some volumes
// renamed (each one whole: rename replaces a name in one step). Returns 1,
// or 0 after a message.
static int RenameVolumes(PackOutput *o)
{
    sigset_t block, old;
    HandledSignalSet(&block);
    sigprocmask(SIG_BLOCK, &block, &old);

    int ok = 1;
    unsigned k = o->nVolumes;   // volumes k .. nVolumes-1 carry their names
    while (k > 0) {
        char final[PATH_MAX];
        if (!FinalPath(o, k - 1, final, sizeof final)) {
            fprintf(stderr, "qvpack: %s%s: path too long\n", printable_name(o->aDir),
                    printable_name(o->aName));
            ok = 0;
            break;
        }
        if (rename(gpTempPaths[k - 1], final) != 0) {
            fprintf(stderr, "qvpack: %s: cannot write: %s\n", printable_name(final),
                    strerror(errno));
            ok = 0;
            break;
        }
        k--;
        // Renamed: no longer a temporary file to remove.
        free(gpTempPaths[k]);
        gpTempPaths[k] = NULL;
    }
    if (!ok) {
        for (unsigned j = k; j < o->nVolumes; j++) {
            char final[PATH_MAX];
            if (FinalPath(o, j, final, sizeof final))
                unlink(final);
        }
    }
    // A signal that came in meanwhile is handled now: the set of volumes is
    // whole or gone by then.
    sigprocmask(SIG_SETMASK, &old, NULL);
    return ok;
}

// Writes the archive directory of the count members into dir (format
// word, N, then each entry's offset, size and name with its NUL), which
// holds exactly that many bytes.
static void PutDirectory(unsigned char *dir, const PackMember *members, unsigned count)
{
    PutU32(dir, ARCH_FORMAT);
    PutU32(dir + 4, count);
    size_t at = 8;
    uint64_t offset = 0;
    for (unsigned i = 0; i < count; i++) {
        size_t len = strlen(members[i].aName);
        PutU32(dir + at, (uint32_t)offset);
        PutU32(dir + at + 4, (uint32_t)members[i].nSize);
        memcpy(dir + at + 8, members[i].aName, len + 1);
        at += 8 + len + 1;
        offset += members[i].nSize;
    }
}

// Appends the data of member m: the launcher program itself for the
// template "setup", the archive made of a directory from its descriptor,
// or the file it names; buf is the copy buffer. Returns 1, or 0 after a
// message (none when a directory's archive cannot be rewound).
static int PackMemberData(PackOutput *o, const PackMember *m, const char *prog, size_t progLen,
                          char *buf)
{
    if (m->pSource == NULL)
        return PackWrite(o, prog, progLen);
    if (m->nFd >= 0)
        return lseek(m->nFd, 0, SEEK_SET) == 0 && PackCopyFd(o, m->nFd, m->pSource, m->nSize, buf);
    return PackCopyFile(o, m->pSource, m->nSize, buf);
}

// Writes the whole launcher file into temporary files and renames them
// into place. Returns 1, or 0 after a message (the temporary files are
// removed by the caller).
static int WriteLauncherFile(PackOutput *o, const char *prog, size_t progLen, size_t markerPos,
                             const PackMember *members, unsigned count, uint64_t dataStart)
{
    // The launcher program with D written over the start of the value
    // field; the rest of the placeholder stays as it was.
    char field[ARCH_MARKER_VALUE_LEN];
    memcpy(field, prog + markerPos + ARCH_MARKER_PREFIX_LEN, sizeof field);
    // snprintf writes the digits and one NUL, and nothing past them.
    int n = snprintf(field, sizeof field, "%u", (unsigned)progLen);
    if (n < 0 || (size_t)n + 1 > sizeof field)
        return 0;               // cannot happen: D has at most 10 digits

    size_t dirSize = (size_t)(dataStart - progLen);
    unsigned char *dir = (unsigned char *)malloc(dirSize);
    char *buf = (char *)malloc(COPY_BUFFER_SIZE);
    int ok = 0;
    if (!dir || !buf) {
        fprintf(stderr, "qvpack: out of memory\n");
        goto done;
    }
    PutDirectory(dir, members, count);

    if (!OpenNextVolume(o))
        goto done;
    if (!PackWrite(o, prog, markerPos + ARCH_MARKER_PREFIX_LEN) ||
        !PackWrite(o, field, sizeof field) ||
        !PackWrite(o, prog + markerPos + ARCH_MARKER_PREFIX_LEN + sizeof field,
                   progLen - markerPos - ARCH_MARKER_PREFIX_LEN - sizeof field) ||
        !PackWrite(o, dir, dirSize))
        goto done;
    for (unsigned i = 0; i < count; i++)
        if (!PackMemberData(o, &members[i], prog, progLen, buf))
            goto done;
    if (!CloseVolume(o))
        goto done;
    if (o->nCurrent + 1 != o->nVolumes) {
        fprintf(stderr, "qvpack: internal error: %u volumes written, %u planned\n", o->nCurrent + 1,
                o->nVolumes);
        goto done;
    }

    if (!RenameVolumes(o))
        goto done;
    ok = 1;

done:
    if (o->fd >= 0) {
        close(o->fd);
        o->fd = -1;
    }
    free(dir);
    free(buf);
    return ok;
}

// Makes the archive of the directory dir for member m (named already) in a
// temporary file beside the output, unlinked as soon as it is created: it
// lives only as long as its descriptor, also when qvpack is interrupted.
// Returns 1, or 0 after a message.
static int PackDirectory(PackMember *m, const PackOutput *o, const char *dir, int bFirst,
                         const ZipDirOptions *pOpt)
{
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s.qvpack-XXXXXX", o->aDir);
    if (n < 0 || (size_t)n >= sizeof path) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(o->aDir));
        return 0;
    }
    m->pSource = dir;
    // No signal between the creation and the unlink: nothing may keep the
    // name.
    sigset_t block, old;
    HandledSignalSet(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    int fd = mkstemp(path);
    int err = errno;
    if (fd >= 0)
        unlink(path);
    sigprocmask(SIG_SETMASK, &old, NULL);
    if (fd < 0) {
        fprintf(stderr, "qvpack: %s: cannot create a file there: %s\n",
                printable_name(o->aDir[0] ? o->aDir : "./"), strerror(err));
        return 0;
    }
    m->nFd = fd;
    if (!ZipDir_Write(dir, bFirst, pOpt, fd))
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "qvpack: %s: cannot read its archive back: %s\n", printable_name(dir),
                strerror(errno));
        return 0;
    }
    m->nSize = (uint64_t)st.st_size;
    return 1;
}

// Checks the number of members count of the launcher file OUT. Returns 1,
// or 0 after a message.
static int CheckMemberCount(const char *pOut, unsigned count)
{
    if (count == 0) {
        fprintf(stderr, "qvpack: %s: nothing to pack (no members)\n", printable_name(pOut));
        return 0;
    }
    if (count > ARCH_MAX_ENTRIES) {
        fprintf(stderr, "qvpack: %s: %u members; an archive holds at most %d\n",
                printable_name(pOut), count, ARCH_MAX_ENTRIES);
        return 0;
    }
    return 1;
}

// Fills members (count entries, every nFd -1) from the arguments: "setup"
// first unless --no-template, then each member argument in order, files
// probed and directories packed into archives named f0_NNN (setup
// directories) or f_NNNN (product directories). Returns 1, or 0 after a
// message.
static int MakeMembers(const CreateArgs *a, PackMember *members, const PackOutput *out,
                       size_t progLen)
{
    unsigned i = 0;
    unsigned setupDirs = 0, productDirs = 0;
    if (a->bTemplate) {
        members[0].pSource = NULL;
        memcpy(members[0].aName, "setup", sizeof "setup");
        members[0].nSize = progLen;
        i = 1;
    }
    for (unsigned j = 0; j < a->nMembers; j++, i++) {
        int kind = a->pKinds[j];
        if (kind == MEMBER_FILE) {
            if (!ProbeMember(&members[i], a->pMembers[j]))
                return 0;
            continue;
        }
        if (kind == MEMBER_SETUP_DIR)
            snprintf(members[i].aName, sizeof members[i].aName, "f0_%03u", ++setupDirs);
        else
            snprintf(members[i].aName, sizeof members[i].aName, "f_%04u", ++productDirs);
        if (!PackDirectory(&members[i], out, a->pMembers[j],
                           kind == MEMBER_SETUP_DIR && setupDirs == 1, &a->zip))
            return 0;
    }
    return 1;
}

// Works out the data start S (*pDataStart) and the whole length T
// (*pTotal) of the launcher file; every absolute position must fit the
// format's 32-bit numbers. Returns 1, or 0 after a message naming the
// member that crosses the limit.
static int MeasureLauncherFile(const CreateArgs *a, const PackMember *members, unsigned count,
                               size_t progLen, uint64_t *pDataStart, uint64_t *pTotal)
{
    uint64_t dataStart = (uint64_t)progLen + 8;
    for (unsigned i = 0; i < count; i++)
        dataStart += 8 + strlen(members[i].aName) + 1;
    uint64_t total = dataStart;
    for (unsigned i = 0; i <= count; i++) {
        if (i > 0)
            total += members[i - 1].nSize;
        if (total > UINT32_MAX) {
            const PackMember *m = &members[i > 0 ? i - 1 : 0];
            fprintf(stderr,
                    "qvpack: %s: the launcher file would exceed %lu bytes, the limit "
                    "of its 32-bit offsets\n",
                    printable_name(m->pSource ? m->pSource : a->pProgram),
                    (unsigned long)UINT32_MAX);
            return 0;
        }
    }
    *pDataStart = dataStart;
    *pTotal = total;
    return 1;
}

// Plans the volumes of a launcher file of total bytes whose directory ends
// at dataStart: their size, how many, whether they are numbered, and that
// every volume's name fits. Returns 1, or 0 after a message.
static int PlanVolumes(const CreateArgs *a, PackOutput *out, uint64_t dataStart, uint64_t total)
{
    if (a->nVolumeSize != 0) {
        if (a->nVolumeSize < dataStart) {
            fprintf(stderr,
                    "qvpack: %s: --volume-size %llu is smaller than the data start %llu "
                    "(the directory must lie in volume 0)\n",
                    printable_name(a->pOut), (unsigned long long)a->nVolumeSize,
                    (unsigned long long)dataStart);
            return 0;
        }
        out->nVolumeSize = a->nVolumeSize < total ? a->nVolumeSize : total;
    } else {
        out->nVolumeSize = total;
    }
    uint64_t volumes = (total + out->nVolumeSize - 1) / out->nVolumeSize;
    if (volumes > MAX_VOLUMES) {
        fprintf(stderr, "qvpack: %s: %llu volumes; at most %d\n", printable_name(a->pOut),
                (unsigned long long)volumes, MAX_VOLUMES);
        return 0;
    }
    out->nVolumes = (unsigned)volumes;
    if (out->nVolumes == 1)
        out->bSplit = 0;        // one volume: the reader uses OUT's own name
    char final[PATH_MAX];
    if (!FinalPath(out, out->nVolumes - 1, final, sizeof final)) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(a->pOut));
        return 0;
    }
    return 1;
}

// Sets the volumes' modes from the umask (volume 0 executable), makes the
// list of temporary files for out's volumes and installs the handlers that
// remove them. Returns 1, or 0 after a message.
static int PrepareTemps(PackOutput *out)
{
    mode_t mask = umask(0);
    umask(mask);
    out->nMode0 = 0777 & ~mask;
    out->nModeRest = 0666 & ~mask;
    gpTempPaths = (char **)calloc(out->nVolumes, sizeof *gpTempPaths);
    if (!gpTempPaths) {
        fprintf(stderr, "qvpack: out of memory\n");
        return 0;
    }
    InstallTempFileHandlers();
    return 1;
}

// qvpack create. Returns the exit status.
static int Create(const CreateArgs *a)
{
    char *prog = NULL;
    size_t progLen = 0;
    size_t markerPos = 0;
    PackMember *members = NULL;
    PackOutput out;
    int status = QVPACK_FAILED;
    unsigned count = a->nMembers + (a->bTemplate ? 1 : 0);
    uint64_t dataStart = 0, total = 0;

    memset(&out, 0, sizeof out);
    out.fd = -1;
    if (!SetOutputName(&out, a->pOut, a->nVolumeSize != 0))
        return QVPACK_FAILED;
    if (!CheckMemberCount(a->pOut, count))
        return QVPACK_FAILED;
    if (!ReadWholeFile(a->pProgram, UINT32_MAX, "a launcher program", &prog, &progLen))
        return QVPACK_FAILED;
    if (!FindProgramMarker(a->pProgram, prog, progLen, &markerPos))
        goto done;

    members = (PackMember *)calloc(count, sizeof *members);
    if (!members) {
        fprintf(stderr, "qvpack: out of memory\n");
        goto done;
    }
    for (unsigned i = 0; i < count; i++)
        members[i].nFd = -1;
    if (!MakeMembers(a, members, &out, progLen))
        goto done;
    if (!CheckDistinctNames(members, count, a->pProgram))
        goto done;
    if (!MeasureLauncherFile(a, members, count, progLen, &dataStart, &total))
        goto done;
    if (!PlanVolumes(a, &out, dataStart, total))
        goto done;

    if (!PrepareTemps(&out))
        goto done;
    if (WriteLauncherFile(&out, prog, progLen, markerPos, members, count, dataStart))
        status = QVPACK_OK;

done:
    if (gpTempPaths) {
        RemoveTemps();
        // No longer listed (the count is 0): the paths may go.
        for (unsigned k = 0; k < out.nVolumes; k++)
            free(gpTempPaths[k]);
        free(gpTempPaths);
        gpTempPaths = NULL;
    }
    for (unsigned i = 0; members && i < count; i++)
        if (members[i].nFd >= 0)
            close(members[i].nFd);
    free(members);
    free(prog);
    return status;
}

// The default launcher program: where an installation puts it
// (<prefix>/libexec/qvsetup/setup for <prefix>/bin/qvpack), else the setup
// program beside qvpack's own file, as in the build tree. Returns 1, or 0
// after a message.
static int DefaultLauncher(char *out, size_t size)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0 || (size_t)n >= sizeof self - 1) {
        fprintf(stderr, "qvpack: cannot find my own file; give --launcher\n");
        return 0;
    }
    self[n] = '\0';
    char *slash = strrchr(self, '/');
    if (slash)
        slash[1] = '\0';
    else
        self[0] = '\0';
    int m = snprintf(out, size, "%s../libexec/qvsetup/setup", self);
    if (m >= 0 && (size_t)m < size && access(out, F_OK) == 0)
        return 1;
    m = snprintf(out, size, "%ssetup", self);
    if (m < 0 || (size_t)m >= size) {
        fprintf(stderr, "qvpack: %s: path too long; give --launcher\n", printable_name(self));
        return 0;
    }
    return 1;
}

// Reads create's arguments into a (whose member arrays hold argc entries);
// *pDirs counts the directory members. On --help sets *pHelp and stops
// reading. Returns QVPACK_OK, QVPACK_USAGE for a bad option or value
// (after a message; the caller prints the usage) or QVPACK_FAILED after a
// message.
static int ParseCreateArgs(int argc, char **argv, CreateArgs *a, unsigned *pDirs, int *pHelp)
{
    unsigned setupDirs = 0, productDirs = 0;
    int options = 1;
    for (int i = 0; i < argc; i++) {
        const char *arg = argv[i];
        if (options && strcmp(arg, "--") == 0) {
            options = 0;
        } else if (options && strcmp(arg, "--help") == 0) {
            *pHelp = 1;
            return QVPACK_OK;
        } else if (options && strcmp(arg, "-o") == 0 && i + 1 < argc) {
            a->pOut = argv[++i];
        } else if (options && strcmp(arg, "--launcher") == 0 && i + 1 < argc) {
            a->pProgram = argv[++i];
        } else if (options && strcmp(arg, "--volume-size") == 0 && i + 1 < argc) {
            if (!ParseSize(argv[++i], &a->nVolumeSize)) {
                fprintf(stderr, "qvpack: --volume-size %s: not a positive number of bytes\n",
                        printable_name(argv[i]));
                return QVPACK_USAGE;
            }
        } else if (options && strcmp(arg, "--no-template") == 0) {
            a->bTemplate = 0;
        } else if (options && strcmp(arg, "--level") == 0 && i + 1 < argc) {
            const char *v = argv[++i];
            char *end = NULL;
            long level = v[0] >= '0' && v[0] <= '9' ? strtol(v, &end, 10) : -1;
            if (!end || *end != '\0' || level < ZIPDIR_LEVEL_MIN || level > ZIPDIR_LEVEL_MAX) {
                fprintf(stderr, "qvpack: --level %s: not a level from %d to %d\n",
                        printable_name(v), ZIPDIR_LEVEL_MIN, ZIPDIR_LEVEL_MAX);
                return QVPACK_USAGE;
            }
            a->zip.nLevel = (int)level;
        } else if (options &&
                   (strcmp(arg, "--setup-dir") == 0 || strcmp(arg, "--product-dir") == 0) &&
                   i + 1 < argc) {
            int setup = arg[2] == 's';
            if (setup ? ++setupDirs > MAX_SETUP_DIRS : ++productDirs > MAX_PRODUCT_DIRS) {
                fprintf(stderr, "qvpack: %s %s: more than %d of them\n", printable_name(arg),
                        printable_name(argv[i + 1]), setup ? MAX_SETUP_DIRS : MAX_PRODUCT_DIRS);
                return QVPACK_FAILED;
            }
            a->pKinds[a->nMembers] = setup ? MEMBER_SETUP_DIR : MEMBER_PRODUCT_DIR;
            a->pMembers[a->nMembers++] = argv[++i];
        } else if (options && arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "qvpack: create: unknown option or missing value: %s\n",
                    printable_name(arg));
            return QVPACK_USAGE;
        } else {
            a->pKinds[a->nMembers] = MEMBER_FILE;
            a->pMembers[a->nMembers++] = argv[i];
        }
    }
    *pDirs = setupDirs + productDirs;
    return QVPACK_OK;
}

static int CmdCreate(int argc, char **argv)
{
    CreateArgs a;
    char program[PATH_MAX];
    unsigned dirs = 0;
    int help = 0;
    int status = QVPACK_FAILED;

    memset(&a, 0, sizeof a);
    a.bTemplate = 1;
    a.zip.nLevel = ZIPDIR_LEVEL_DEFAULT;
    a.pMembers = (const char **)malloc((size_t)(argc > 0 ? argc : 1) * sizeof *a.pMembers);
    a.pKinds = (int *)malloc((size_t)(argc > 0 ? argc : 1) * sizeof *a.pKinds);
    if (!a.pMembers || !a.pKinds) {
        fprintf(stderr, "qvpack: out of memory\n");
        goto done;
    }
    status = ParseCreateArgs(argc, argv, &a, &dirs, &help);
    if (help) {
        fputs(kCreateHelp, stdout);
        goto done;
    }
    // Only archives made here carry times of their own.
    if (status == QVPACK_OK && dirs > 0 && !ZipDir_ReadSourceDateEpoch(&a.zip))
        status = QVPACK_FAILED;
    if (status != QVPACK_OK) {
        if (status == QVPACK_USAGE)
            status = Usage();
        goto done;
    }
    if (!a.pOut || a.pOut[0] == '\0') {
        fprintf(stderr, "qvpack: create: -o OUT is required\n");
        status = Usage();
        goto done;
    }
    if (!a.pProgram) {
        if (!DefaultLauncher(program, sizeof program)) {
            status = QVPACK_FAILED;
            goto done;
        }
        a.pProgram = program;
    }
    status = Create(&a);

done:
    free(a.pMembers);
    free(a.pKinds);
    return status;
}

// The volumes that bytes [p, p + size) of the logical stream lie in. An
// empty member just past the last byte counts as lying in the last volume.
static void PrintVolumes(uint64_t p, uint64_t size, uint64_t v, unsigned nVolumes)
{
    uint64_t first = p / v;
    if (size == 0 && nVolumes > 0 && first >= nVolumes)
        first = nVolumes - 1;
    uint64_t last = size ? (p + size - 1) / v : first;
    if (first == last)
        printf("%llu\n", (unsigned long long)first);
    else
        printf("%llu-%llu\n", (unsigned long long)first, (unsigned long long)last);
}

// The record is large (the entry table is part of it); one per process.
// Emptied by ArchDirectory_Init at the start of each list.
static ArchDirectory gListArchive;

static int CmdList(int argc, char **argv)
{
    if (argc == 1 && strcmp(argv[0], "--help") == 0) {
        fputs(kListHelp, stdout);
        return QVPACK_OK;
    }
    if (argc != 1 || argv[0][0] == '\0' || (argv[0][0] == '-' && argv[0][1] != '\0'))
        return Usage();
    const char *file = argv[0];
    // A FIFO, device or directory is named here, never waited on.
    struct stat st;
    int fd = OpenRegularFile(file, &st);
    if (fd < 0)
        return QVPACK_FAILED;
    close(fd);
    ArchDirectory *d = &gListArchive;
    ArchDirectory_Init(d);
    // Ends the process, as the launcher does, when a volume is missing.
    if (!ArchDirectory_SetArchFile(d, file)) {
        fprintf(stderr,
                "qvpack: %s: no archive found (cannot open it, no marker with a "
                "directory offset, a damaged directory or a path too long)\n",
                printable_name(file));
        return QVPACK_FAILED;
    }
    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **entries = ArchDirectory_GetRawList(d);
    unsigned nVolumes = ArchDirectory_GetVolumeCount(d);
    for (uint32_t i = 0; i < count; i++) {
        printf("%5u  %-32s %10u %10u  ", (unsigned)i, printable_name(entries[i]->pName),
               (unsigned)entries[i]->nSize, (unsigned)entries[i]->nOffset);
        PrintVolumes((uint64_t)d->nDataStart + entries[i]->nOffset, entries[i]->nSize,
                     d->nVolumeSize, nVolumes);
    }
    printf("%u member%s, directory offset %u, data start %u, %u volume%s\n", (unsigned)count,
           PluralEnding(count), (unsigned)d->nDirOffset, (unsigned)d->nDataStart, nVolumes,
           PluralEnding(nVolumes));
    if (fflush(stdout) != 0)
        return QVPACK_FAILED;
    return QVPACK_OK;
}

int main(int argc, char **argv)
{
    // Before anything is opened, so that no input or output file can
    // become a standard stream.
    if (!OpenStandardStreams())
        return QVPACK_FAILED;
    if (argc < 2)
        return Usage();
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(kUsage, stdout);
        return QVPACK_OK;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("qvpack %s\n", QV_VERSION);
        return fflush(stdout) == 0 ? QVPACK_OK : QVPACK_FAILED;
    }
    if (strcmp(argv[1], "create") == 0)
        return CmdCreate(argc - 2, argv + 2);
    if (strcmp(argv[1], "list") == 0)
        return CmdList(argc - 2, argv + 2);
    if (strcmp(argv[1], "verify") == 0)
        return CmdVerify(argc - 2, argv + 2);
    fprintf(stderr, "qvpack: unknown command: %s\n", printable_name(argv[1]));
    return Usage();
}
