// qvpack verify: checks a launcher file the way the launcher reads it,
// without running it.
//
// The file is read through the launcher's own archive reader (marker,
// directory, volume layout); then every volume is looked at (present, a
// regular file that opens, exactly as long as the layout says), every
// member must lie inside the archive and have a name that no earlier one
// has without regard to case (the launcher finds only the first), and
// every setup archive ("f0_") and product archive ("f_") is copied out by
// the reader and decoded in full by the launcher's ZIP engine in test mode,
// which checks every member's data against its CRC.
//
// A file with a checksum record (qvsetup.sums, which qvpack create always
// writes) has every byte checked against it besides: the launcher program
// and the directory once the volumes are sound, every member as the reader
// reads it (the archives as they are copied out, the others through the
// reader's read-only check). The record holds no checksum of itself: a
// damaged CRC-32 in it shows as a mismatch of the part it covers, a damaged
// head (magic, version, count) as a damaged record. Such a file must also
// hold a setup archive with the setup program "setup", unless the record
// says it was made without one on purpose. A file without the record is
// checked as before.
//
// With --key PUB the embedded signature (the block at the end of the
// record, sign.h) is checked too: the key id, then the Ed25519 signature of
// the BLAKE2b-512 of every byte before the signature field; a file that is
// not signed, or signed by another key, is a problem then. Without --key
// verify only says whether the file is signed and by which key id: a key id
// anybody can write proves nothing.
//
// Each problem is one line on standard output, "FILE: what"; a summary
// line follows unless --quiet. What the engine says about a failing
// archive is caught and put on that archive's line.
#include "tools/qvpack/verify.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "tools/qvpack/packfile.h"
#include "tools/qvpack/sign.h"
#include "unzip/unzip.h"

enum {
    VERIFY_OK = 0,
    VERIFY_PROBLEMS = 1,
    VERIFY_USAGE = 2,
    ENGINE_TEXT_MAX = 300       // engine output kept for an archive's line
};

static const char kVerifyUsage[] = "usage: qvpack verify [--quiet] [--key PUB] FILE\n";

static const char kVerifyHelp[] =
    "usage: qvpack verify [--quiet] [--key PUB] FILE\n"
    "\n"
    "Checks the launcher file FILE as the launcher reads it, without running\n"
    "it: the marker, the directory, every volume (present, a regular file,\n"
    "the right length), every byte against the checksum record qvsetup.sums\n"
    "(the launcher program, the directory, every member), a setup program in\n"
    "a setup archive, and every setup and product archive, decoded in full\n"
    "by the launcher's ZIP engine in test mode (every CRC). Prints one line\n"
    "per problem and a summary; exits 0 when all is sound, 1 otherwise.\n"
    "With --key, not signed, signed by another key or a bad signature is a\n"
    "problem; without it verify only says whether FILE is signed and by\n"
    "which key id, which proves nothing by itself.\n";

const char kVerifyOptions[] =
    "  --quiet              print the problems only\n"
    "  --key PUB            check the embedded signature against the public key PUB\n"
    "  --help               print this help\n";

// The archive being verified (the record is large; one per process).
// Emptied by ArchDirectory_Init at the start of each verify.
static ArchDirectory gVerifyArchive;
// The launcher file's path as given, the head of every line; set by
// CmdVerify.
static const char *gpVerifyFile;
// Problems found so far; set to 0 by CmdVerify at its start.
static unsigned gnProblems;
// The scratch directory while it exists, for its removal also by the
// signal handler: its path, and a descriptor of it (-1 when there is none),
// which is set only once the path is. Set by MakeScratch, emptied by
// RemoveScratch.
static char gaScratchPath[ARCH_PATH_SIZE];
static volatile sig_atomic_t gnScratchFd = -1;

// A member name as it may go on a line, with control characters (which a
// damaged or forged directory may hold) escaped as everywhere else; cut to
// size, which only shortens what is shown. Returns out.
static const char *Shown(const char *name, char *out, size_t size)
{
    snprintf(out, size, "%s", printable_name(name));
    return out;
}

// Prints one problem line: the file, ": ", the formatted text.
static void Problem(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void Problem(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("%s: ", printable_name(gpVerifyFile));
    vprintf(fmt, ap);
    putchar('\n');
    va_end(ap);
    gnProblems++;
}

// The length of volume k of d when it is a regular file, else -1.
static int64_t VolumeLength(const ArchDirectory *d, unsigned k)
{
    char path[ARCH_PATH_SIZE];
    struct stat st;
    if (!ArchDirectory_GetArchFileName(d, (uint16_t)k, path) || stat(path, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return -1;
    return (int64_t)st.st_size;
}

// The layout is read from volume 0, the file itself: its length is taken as
// every volume's. So when volume 0 is cut short, the later volumes look too
// long, or the wrong ones missing, and volume 0 would go unnamed. This finds
// that case and names volume 0: volume 1 is longer than volume 0 (which no
// sound set has) and every later volume fits the layout of volume 1's
// length, or (with no volume 2) of two volumes, volume 0 holding what
// volume 1 does not. *pV and *pN become that layout then. A file that is
// not volume 0 of a set (no volume 0 of its name beside it) and holds less
// than its directory needs was cut short itself (*pN becomes 1: there are
// no volumes beside it to look at). Returns 1 when volume 0 is sound.
static int CheckVolumeZero(const ArchDirectory *d, const char *file, uint64_t total, uint64_t *pV,
                           unsigned *pN)
{
    uint64_t v = *pV;
    if (*pN < 2)
        return 1;
    char path[ARCH_PATH_SIZE];
    struct stat st;
    ArchDirectory_GetArchFileName(d, 0, path);
    if (strcmp(path, file) != 0 && lstat(path, &st) != 0) {
        Problem("The file '%s' is truncated (%llu bytes, %llu expected)!", printable_name(file),
                (unsigned long long)v, (unsigned long long)total);
        *pN = 1;
        return 0;
    }
    int64_t one = VolumeLength(d, 1);
    if (one < 0 || (uint64_t)one <= v)
        return 1;
    uint64_t want = VolumeLength(d, 2) < 0 ? total - (uint64_t)one : (uint64_t)one;
    if (want <= v)
        return 1;
    uint64_t n = (total + want - 1) / want;
    for (uint64_t k = 1; k < n; k++) {
        uint64_t length = k + 1 < n ? want : total - (n - 1) * want;
        if (k > 0xFFFF || VolumeLength(d, (unsigned)k) != (int64_t)length)
            return 1;
    }
    Problem("volume 0: %s: %llu bytes, cut short of %llu", printable_name(path),
            (unsigned long long)v, (unsigned long long)want);
    *pV = want;
    *pN = (unsigned)n;
    return 0;
}

// Checks every volume (volume 0 is the file itself) and, with one volume,
// that no bytes follow the last member. Returns 1 when all are sound.
static int CheckVolumes(const ArchDirectory *d, const char *file, unsigned n, uint64_t total)
{
    uint64_t v = d->nVolumeSize;
    int ok = CheckVolumeZero(d, file, total, &v, &n);
    if (n == 1 && total < v) {
        Problem("%llu byte%s after the end of the last member", (unsigned long long)(v - total),
                PluralEnding(v - total));
        ok = 0;
    }
    for (unsigned k = 1; k < n; k++) {
        char path[ARCH_PATH_SIZE];
        ArchDirectory_GetArchFileName(d, (uint16_t)k, path);
        uint64_t want = k + 1 < n ? v : total - (uint64_t)k * v;
        struct stat st;
        if (stat(path, &st) != 0) {
            if (errno == ENOENT)
                Problem("volume %u: %s: missing", k, printable_name(path));
            else
                Problem("volume %u: %s: cannot read: %s", k, printable_name(path), strerror(errno));
            ok = 0;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            Problem("volume %u: %s: not a regular file", k, printable_name(path));
            ok = 0;
            continue;
        }
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Problem("volume %u: %s: cannot read: %s", k, printable_name(path), strerror(errno));
            ok = 0;
            continue;
        }
        close(fd);
        if ((uint64_t)st.st_size != want) {
            Problem("volume %u: %s: %llu bytes, %s %llu", k, printable_name(path),
                    (unsigned long long)st.st_size,
                    (uint64_t)st.st_size < want ? "cut short of" : "longer than",
                    (unsigned long long)want);
            ok = 0;
        }
    }
    return ok;
}

// Checks that every member lies inside the archive data and that no two
// names are equal without regard to case. Fills inside[i] with 1 for the
// members that lie inside.
static void CheckEntries(ArchDirectory *d, uint64_t total, char *inside)
{
    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **e = ArchDirectory_GetRawList(d);
    uint64_t dataLen = total - d->nDataStart;
    char shown[ARCH_NAME_SIZE];
    for (uint32_t i = 0; i < count; i++) {
        inside[i] = e[i]->nOffset <= dataLen && e[i]->nSize <= dataLen - e[i]->nOffset;
        if (!inside[i])
            Problem("member %u %s: offset %llu and size %llu run past the end of the archive",
                    (unsigned)i, Shown(e[i]->pName, shown, sizeof shown),
                    (unsigned long long)e[i]->nOffset, (unsigned long long)e[i]->nSize);
        for (uint32_t j = 0; j < i; j++) {
            if (strcasecmp(e[i]->pName, e[j]->pName) == 0) {
                Problem(
                    "member %u %s: the name of member %u without regard to case; the "
                    "launcher reads only the first",
                    (unsigned)i, Shown(e[i]->pName, shown, sizeof shown), (unsigned)j);
                break;
            }
        }
    }
}

// Runs the engine in test mode on the archive at path with its messages
// caught in the file capture (standard output and standard error both go
// there meanwhile); the text caught is put into text, control characters
// and runs of blanks made single spaces. With pSetup, *pSetup becomes 1
// when the archive holds a member "setup" (the setup program), else 0.
// Returns the engine's result, or -1 when the descriptors could not be
// redirected.
static int TestArchive(const char *path, int capture, char *text, size_t size, int *pSetup)
{
    fflush(stdout);
    fflush(stderr);
    int out = dup(1), err = dup(2);
    if (out < 0 || err < 0 || ftruncate(capture, 0) != 0 || dup2(capture, 1) < 0 ||
        dup2(capture, 2) < 0) {
        if (out >= 0) {
            dup2(out, 1);
            close(out);
        }
        if (err >= 0) {
            dup2(err, 2);
            close(err);
        }
        return -1;
    }
    int r = VEZuror64(path, "*", "tqq", NULL);
    if (pSetup)
        *pSetup = ArchiveHoldsSetup(path);
    fflush(stdout);
    fflush(stderr);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);

    char raw[ENGINE_TEXT_MAX];
    ssize_t n = pread(capture, raw, sizeof raw - 1, 0);
    size_t at = 0;
    for (ssize_t i = 0; i < n && at + 1 < size; i++) {
        unsigned char c = (unsigned char)raw[i];
        if (c < 0x20 || c == 0x7F || c == ' ') {
            if (at > 0 && text[at - 1] != ' ')
                text[at++] = ' ';
        } else {
            text[at++] = (char)c;
        }
    }
    while (at > 0 && text[at - 1] == ' ')
        at--;
    text[at] = '\0';
    return r;
}

// Removes the scratch directory and whatever lies in it (the archive being
// copied out or tested, the reader's temporary file). Safe in the signal
// handler: only system calls, into a fixed buffer.
static void RemoveScratch(void)
{
    int fd = gnScratchFd;
    if (fd < 0)
        return;
    gnScratchFd = -1;
    // Records of the kernel's layout (struct dirent64), 8-byte aligned.
    static char entries[4096] __attribute__((aligned(8)));
    ssize_t n;
    while ((n = getdents64(fd, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *de = (const struct dirent64 *)(entries + at);
            at += de->d_reclen;
            const char *name = de->d_name;
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
                unlinkat(fd, name, 0);
        }
    }
    close(fd);
    rmdir(gaScratchPath);
}

// Removes the scratch directory at the end of the tests, with the signals
// whose handler removes it too held back meanwhile.
static void EndScratch(void)
{
    BlockCleanupSignals(1);
    RemoveScratch();
    BlockCleanupSignals(0);
}

// On SIGINT, SIGTERM, SIGHUP or SIGPIPE: remove the scratch directory, then
// die of the same signal.
static void OnVerifySignal(int sig)
{
    RemoveScratch();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Makes the scratch directory in TMPDIR, or in /tmp when TMPDIR cannot be
// used (or is too long), its path in gaScratchPath, and installs the
// handlers that remove it. Returns 1, or 0 after a message.
static int MakeScratch(void)
{
    const char *base = getenv("TMPDIR");
    if (!base || base[0] == '\0')
        base = "/tmp";
    char *scratch = gaScratchPath;
    InstallCleanupHandler(OnVerifySignal);
    // No signal between the creation and the descriptor: nothing may keep it.
    BlockCleanupSignals(1);
    int n = snprintf(scratch, ARCH_PATH_SIZE, "%s/qvverify-XXXXXX", base);
    int made = n >= 0 && n < ARCH_PATH_SIZE && mkdtemp(scratch);
    if (!made) {
        snprintf(scratch, ARCH_PATH_SIZE, "/tmp/qvverify-XXXXXX");
        made = mkdtemp(scratch) != NULL;
    }
    int err = errno;
    if (made) {
        gnScratchFd = open(scratch, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        err = errno;
        if (gnScratchFd < 0)
            rmdir(scratch);
    }
    BlockCleanupSignals(0);
    if (made && gnScratchFd >= 0)
        return 1;
    fprintf(stderr, "qvpack: cannot make a scratch directory: %s\n", strerror(err));
    return 0;
}

// Creates the file that catches the engine's messages in scratch, already
// unlinked. Returns its descriptor, or -1 after a message.
static int OpenCapture(const char *scratch)
{
    char capturePath[ARCH_PATH_SIZE + 16];
    snprintf(capturePath, sizeof capturePath, "%s/.engine", scratch);
    int capture = open(capturePath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (capture < 0) {
        fprintf(stderr, "qvpack: %s: cannot create: %s\n", printable_name(capturePath),
                strerror(errno));
        return -1;
    }
    unlink(capturePath);
    return capture;
}

// Names member i on a problem line of a member that failed its copy or
// its check: a checksum mismatch as such, anything else as unreadable.
static void MemberReadProblem(uint32_t i, const char *shown, int err)
{
    if (err == EBADMSG)
        Problem(
            "member %u %s: checksum mismatch (its data, or its CRC-32 in the checksum record, "
            "are damaged)",
            (unsigned)i, shown);
    else
        Problem("member %u %s: cannot be read out of the volumes", (unsigned)i, shown);
}

// 1 once a setup archive ("f0_") that holds "setup" has been tested; set
// to 0 by CmdVerify at its start. (Its absence is a problem only in a file
// found sound otherwise: a damaged setup archive may be the one.)
static int gbHasSetupProgram;

// Copies member i (a setup or product archive lying inside the volumes)
// into scratch (the reader checks it against the checksum record as it
// copies) and runs the engine's test on it, the engine's messages caught
// in capture; each failure is a problem. Returns 1 when it was tested, 0
// when it could not be read out.
static int TestMember(ArchDirectory *d, uint32_t i, const char *scratch, int capture)
{
    const char *name = ArchDirectory_GetRawList(d)[i]->pName;
    char shown[ARCH_NAME_SIZE];
    Shown(name, shown, sizeof shown);
    // Longer paths than the reader's buffer are refused by it.
    char path[ARCH_PATH_SIZE + ARCH_NAME_SIZE];
    snprintf(path, sizeof path, "%s/%s", scratch, name);
    errno = 0;
    if (!ArchDirectory_GetFile(d, name, scratch)) {
        MemberReadProblem(i, shown, errno);
        return 0;
    }
    char text[ENGINE_TEXT_MAX];
    int setup = 0;
    int r = TestArchive(path, capture, text, sizeof text,
                        strncmp(name, "f0_", 3) == 0 ? &setup : NULL);
    gbHasSetupProgram |= setup;
    unlink(path);
    if (r < 0)
        Problem("member %u %s: cannot catch the engine's messages to run its test", (unsigned)i,
                shown);
    else if (r != UZ_OK)
        Problem("member %u %s: the ZIP archive fails the engine's test (result %d)%s%s",
                (unsigned)i, shown, r, text[0] ? ": " : "", text);
    return 1;
}

// Copies every setup and product archive out and tests it, and reads every
// other member through the reader's check. Returns the number of archives
// tested, or -1 after a message when no scratch space could be made.
static int TestArchives(ArchDirectory *d, const char *inside)
{
    if (!MakeScratch())
        return -1;
    const char *scratch = gaScratchPath;
    int capture = OpenCapture(scratch);
    if (capture < 0) {
        EndScratch();
        return -1;
    }

    int tested = 0;
    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **e = ArchDirectory_GetRawList(d);
    for (uint32_t i = 0; i < count; i++) {
        const char *name = e[i]->pName;
        if (!inside[i])
            continue;                   // already reported
        if (IsZipMemberName(name)) {
            tested += TestMember(d, i, scratch, capture);
            continue;
        }
        // Every other member is read and checked against its checksum.
        if (!ArchDirectory_CheckFile(d, name)) {
            char shown[ARCH_NAME_SIZE];
            MemberReadProblem(i, Shown(name, shown, sizeof shown), errno);
        }
    }
    close(capture);
    EndScratch();
    return tested;
}

// Reads verify's arguments: [--quiet] [--key PUB] FILE, or --help alone
// (*pHelp). Returns VERIFY_OK, or VERIFY_USAGE after the usage.
static int ParseVerifyArgs(int argc, char **argv, int *pQuiet, const char **pKey,
                           const char **pFile, int *pHelp)
{
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 && argc == 1) {
            *pHelp = 1;
            return VERIFY_OK;
        }
        if (strcmp(argv[i], "--quiet") == 0 && !*pFile) {
            *pQuiet = 1;
        } else if (strcmp(argv[i], "--key") == 0 && !*pFile && i + 1 < argc && argv[i + 1][0]) {
            *pKey = argv[++i];
        } else if (!*pFile && argv[i][0] != '\0' && (argv[i][0] != '-' || argv[i][1] == '\0')) {
            *pFile = argv[i];
        } else {
            fputs(kVerifyUsage, stderr);
            return VERIFY_USAGE;
        }
    }
    if (!*pFile) {
        fputs(kVerifyUsage, stderr);
        return VERIFY_USAGE;
    }
    return VERIFY_OK;
}

// Reads the archive directory of file into d. A file that cannot be read,
// is not a regular file (refused before it is opened for good, so a FIFO
// never blocks) or holds no sound directory is a problem.
static void ReadVerifiedFile(ArchDirectory *d, const char *file)
{
    struct stat st;
    int fd = -1;
    if (stat(file, &st) != 0 ||
        (S_ISREG(st.st_mode) && (fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0)) {
        Problem("cannot read: %s", strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        Problem("not a regular file");
        return;
    }
    close(fd);
    if (ArchDirectory_ReadArchFile(d, file))
        return;
    if (d->nDirOffset == 0)
        Problem(
            "no archive: no marker with a directory offset (a launcher program "
            "without archive, or not a launcher file)");
    else
        Problem("the archive directory at offset %llu is damaged",
                (unsigned long long)d->nDirOffset);
}

// Loads the checksum record, when the file has one, and checks the
// launcher program and the directory against it (the members follow as
// they are read). Returns 1 when the members can be checked, 0 after a
// problem with the record itself or with the directory (whose positions
// and sizes cannot be trusted then).
static int CheckSums(ArchDirectory *d)
{
    if (!ArchDirectory_LoadSums(d)) {
        Problem(
            "the checksum record: damaged (not magic QVSM, version 1, the count of the other "
            "members and a CRC-32 for each)");
        return 0;
    }
    int bad = ArchDirectory_CheckHead(d);
    if (bad & ARCH_BAD_UNREADABLE)
        Problem("the launcher program and the archive directory cannot be read back");
    if (bad & ARCH_BAD_PROGRAM)
        Problem("the launcher program: checksum mismatch");
    if (bad & ARCH_BAD_DIRECTORY)
        Problem("the archive directory: checksum mismatch");
    return (bad & (ARCH_BAD_DIRECTORY | ARCH_BAD_UNREADABLE)) == 0;
}

// Checks the embedded signature of d's file against pPub, or with pPub NULL
// only says (unless quiet) whether it is signed and by which key id, when
// its volumes are sound. A check that fails, or finds no signature, is a
// problem.
static void CheckSignature(const ArchDirectory *d, const MinisignPublicKey *pPub, int quiet,
                           int bSound)
{
    if (!pPub && !bSound)
        return; // nothing to say that the volume's problem does not say
    unsigned char block[SIG_BLOCK_SIZE];
    uint64_t end = 0;
    int state = SigBlock_Find(d, &end, block);
    if (state < 0) {
        Problem("the embedded signature: cannot be read (a volume cut short or missing)");
        return;
    }
    char id[2 * MINISIGN_KEYID_LEN + 1], want[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(block + SIG_BLOCK_KEYID, id);
    if (state == SIG_STATE_UNKNOWN) {
        Problem("the embedded signature: damaged signature block (an unknown algorithm)");
        return;
    }
    if (!pPub) {
        if (!quiet && state == SIG_STATE_ED)
            printf("%s: signed by key %s (not checked: give --key PUB)\n",
                   printable_name(gpVerifyFile), id);
        else if (!quiet)
            printf("%s: not signed\n", printable_name(gpVerifyFile));
        return;
    }
    if (state != SIG_STATE_ED) {
        Problem("the embedded signature: not signed");
        return;
    }
    fflush(stdout);
    int rc = SigBlock_Check(d, end, block, pPub);
    Minisign_KeyIdText(pPub->aKeyId, want);
    if (rc == MINISIGN_ERR_KEYID)
        Problem("the embedded signature: signed by another key (key id %s, not %s)", id, want);
    else if (rc == MINISIGN_ERR_SIGNATURE)
        Problem("the embedded signature: bad signature (the file is not what was signed)");
    else if (rc != MINISIGN_OK)
        Problem("the embedded signature: cannot be checked (%s)", Minisign_ErrorText(rc));
    else if (!quiet)
        printf("%s: signature verified, key id %s\n", printable_name(gpVerifyFile), id);
}

int CmdVerify(int argc, char **argv)
{
    int quiet = 0;
    int help = 0;
    const char *file = NULL, *key = NULL;
    int status = ParseVerifyArgs(argc, argv, &quiet, &key, &file, &help);
    if (help) {
        PutHelp(stdout, kVerifyHelp, kVerifyOptions);
        return VERIFY_OK;
    }
    if (status != VERIFY_OK)
        return status;
    MinisignPublicKey pub;
    if (key) {
        int rc = Minisign_ReadPublicKeyFile(key, &pub);
        if (rc != MINISIGN_OK) {
            fprintf(stderr, "qvpack: %s: %s\n", printable_name(key),
                    rc == MINISIGN_ERR_READ ? strerror(errno) : Minisign_ErrorText(rc));
            return VERIFY_PROBLEMS;
        }
    }
    gpVerifyFile = file;
    gnProblems = 0;

    ArchDirectory *d = &gVerifyArchive;
    ArchDirectory_Init(d);
    ReadVerifiedFile(d, file);
    if (gnProblems > 0) {
        if (!quiet)
            printf("%s: 1 problem\n", printable_name(file));
        fflush(stdout);
        return VERIFY_PROBLEMS;
    }

    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **e = ArchDirectory_GetRawList(d);
    unsigned volumes = ArchDirectory_GetVolumeCount(d);
    uint64_t total = d->nDataStart + e[count - 1]->nOffset + e[count - 1]->nSize;
    char *inside = (char *)calloc(count, 1);
    if (!inside) {
        fprintf(stderr, "qvpack: out of memory\n");
        return VERIFY_PROBLEMS;
    }
    int tested = 0;
    gbHasSetupProgram = 0;
    CheckEntries(d, total, inside);
    int sound = CheckVolumes(d, file, volumes, total);
    if (sound && CheckSums(d))
        tested = TestArchives(d, inside);
    CheckSignature(d, key ? &pub : NULL, quiet, sound);
    if (d->bSums && tested >= 0 && gnProblems == 0 && !gbHasSetupProgram &&
        !(d->nSumsFlags & ARCH_SUMS_NO_SETUP))
        Problem(
            "no setup archive (f0_) holds a setup program \"setup\", and the checksum record "
            "does not say it was made without one (--no-setup-program)");
    free(inside);
    if (tested < 0)
        gnProblems++;

    if (!quiet) {
        if (gnProblems == 0)
            printf("%s: sound: %u member%s, %d ZIP archive%s tested, %u volume%s\n",
                   printable_name(file), (unsigned)count, PluralEnding(count), tested,
                   PluralEnding((uint64_t)tested), volumes, PluralEnding(volumes));
        else
            printf("%s: %u problem%s\n", printable_name(file), gnProblems,
                   PluralEnding(gnProblems));
    }
    if (fflush(stdout) != 0)
        return VERIFY_PROBLEMS;
    return gnProblems == 0 ? VERIFY_OK : VERIFY_PROBLEMS;
}
