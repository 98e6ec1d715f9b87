// The check of a launcher file the way the launcher reads it, without
// running it: qvpack verify and the launcher's "--qvsetup-check".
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
// What the engine says about a failing archive is caught and put into
// that archive's problem. The signature is the caller's step (qvpack
// checks it against a key); this file only calls it at its place.
#include "verify/verify.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/base.h"
#include "unzip/unzip.h"

enum {
    ENGINE_TEXT_MAX = 300,  // engine output kept for an archive's problem
    PROBLEM_TEXT_SIZE = 4096 // one problem's text: a path escaped (at most
                             // QV_PRINTABLE_SIZE), a member name, the
                             // engine's text and the words around them
};

// Bits of a member's flags in the check that runs.
enum {
    MEMBER_INSIDE = 1,  // lies inside the archive data
    MEMBER_BAD = 2,     // a problem names it
    MEMBER_READ = 4     // was read (and tested)
};

// The archive being checked (the record is large; one per process).
// Emptied by ArchDirectory_Init at the start of each check.
static ArchDirectory gVerifyArchive;
// The options of the check that runs; set by VerifyLauncherFile, NULL
// between checks.
static const VerifyOptions *gpVerifyOpt;
// Problems found so far; set to 0 by VerifyLauncherFile at its start.
static int gnProblems;
// The flags (MEMBER_) of each member of the check that runs, or NULL;
// made and freed by VerifyLauncherFile.
static unsigned char *gpMemberFlags;
// 1 once a setup archive ("f0_") that holds "setup" has been tested; set
// to 0 by VerifyLauncherFile at its start. (Its absence is a problem only
// in a file found sound otherwise: a damaged setup archive may be the one.)
static int gbHasSetupProgram;
// The scratch directory while it exists, for its removal also by the
// signal handler: its path, and a descriptor of it (-1 when there is none),
// which is set only once the path is. Set by MakeScratch, emptied by
// RemoveScratch.
static char gaScratchPath[ARCH_PATH_SIZE];
static volatile sig_atomic_t gnScratchFd = -1;

// The signals after which the scratch directory is removed, and their
// dispositions from before the check (restored by EndScratch).
static const int kScratchSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
enum { SCRATCH_SIGNALS = sizeof kScratchSignals / sizeof kScratchSignals[0] };
static struct sigaction gaOldActions[SCRATCH_SIGNALS];
// The signal mask from before BlockScratchSignals(1), while it lasts.
static sigset_t gOldMask;
// The fatal-exit hook from before the scratch directory was made, put back
// by EndScratch; a fatal exit meanwhile removes the directory first.
static FatalExitHook gpOldFatalHook;

// A member name as it may go on a line, with control characters (which a
// damaged or forged directory may hold) escaped as everywhere else; cut to
// size, which only shortens what is shown. Returns out.
static const char *Shown(const char *name, char *out, size_t size)
{
    snprintf(out, size, "%s", printable_name(name));
    return out;
}

// Counts a problem and passes it on; member is its index or -1 (marked
// bad then).
static void Report(const char *region, int member, int volume, const char *fmt, va_list ap)
{
    char text[PROBLEM_TEXT_SIZE];
    // Cut to size, which cannot happen with the texts of this file.
    vsnprintf(text, sizeof text, fmt, ap);
    const char *name = NULL;
    if (member >= 0) {
        name = ArchDirectory_GetRawList(&gVerifyArchive)[member]->pName;
        if (gpMemberFlags)
            gpMemberFlags[member] |= MEMBER_BAD;
    }
    gnProblems++;
    VerifyProblem p = {region, name, volume, text};
    if (gpVerifyOpt && gpVerifyOpt->fnProblem)
        gpVerifyOpt->fnProblem(&p, gpVerifyOpt->pContext);
}

// A problem of the region (no member, no volume).
static void Problem(const char *region, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void Problem(const char *region, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Report(region, -1, -1, fmt, ap);
    va_end(ap);
}

// A problem of volume k.
static void VolumeProblem(unsigned k, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void VolumeProblem(unsigned k, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Report("volume", -1, (int)k, fmt, ap);
    va_end(ap);
}

// A problem of member i.
static void MemberProblem(uint32_t i, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void MemberProblem(uint32_t i, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Report("member", (int)i, -1, fmt, ap);
    va_end(ap);
}

void Verify_Problem(const char *pszRegion, const char *pszMember, int nVolume, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int member = -1;
    uint32_t count = ArchDirectory_GetCount(&gVerifyArchive);
    ArchFile **e = ArchDirectory_GetRawList(&gVerifyArchive);
    for (uint32_t i = 0; pszMember && i < count; i++) {
        if (strcmp(e[i]->pName, pszMember) == 0) {
            member = (int)i;
            break;
        }
    }
    Report(pszRegion, member, nVolume, fmt, ap);
    va_end(ap);
}

// What a member of this name is to the check (VERIFY_KIND_), told by its
// prefix.
static int MemberKind(const char *name)
{
    return strncmp(name, "f0_", 3) == 0  ? VERIFY_KIND_SETUP
           : strncmp(name, "f_", 2) == 0 ? VERIFY_KIND_PRODUCT
                                         : VERIFY_KIND_OTHER;
}

int Verify_IsZipMemberName(const char *name)
{
    return MemberKind(name) != VERIFY_KIND_OTHER;
}

// Set by NoteSetup when the archive enumerated holds a member "setup";
// set to 0 by Verify_ArchiveHoldsSetup before each enumeration.
static int gbSawSetup;

// Enumeration callback: notes a member named "setup".
static int NoteSetup(const char *name, uint64_t size, int32_t extra)
{
    (void)size;
    (void)extra;
    if (strcmp(name, "setup") == 0)
        gbSawSetup = 1;
    return 0;
}

int Verify_ArchiveHoldsSetup(const char *path)
{
    gbSawSetup = 0;
    VEZurorEnumFiles64(path, "*", NoteSetup, 0);
    return gbSawSetup;
}

// The ending of a count's noun: "" for 1, "s" for every other count.
static const char *Plural(uint64_t n)
{
    return n == 1 ? "" : "s";
}

// Passes volume k to the caller.
static void ReportVolume(unsigned k, const char *path, uint64_t want, int64_t got, int ok)
{
    VerifyVolume v = {k, path, want, got, ok};
    if (gpVerifyOpt->fnVolume)
        gpVerifyOpt->fnVolume(&v, gpVerifyOpt->pContext);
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
        VolumeProblem(0, "The file '%s' is truncated (%llu bytes, %llu expected)!",
                      printable_name(file), (unsigned long long)v, (unsigned long long)total);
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
    VolumeProblem(0, "volume 0: %s: %llu bytes, cut short of %llu", printable_name(path),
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
        VolumeProblem(0, "%llu byte%s after the end of the last member",
                      (unsigned long long)(v - total), Plural(v - total));
        ok = 0;
    }
    uint64_t want0 = n == 1 ? total : v;
    ReportVolume(0, file, want0, (int64_t)d->nVolumeSize, d->nVolumeSize == want0);
    for (unsigned k = 1; k < n; k++) {
        char path[ARCH_PATH_SIZE];
        ArchDirectory_GetArchFileName(d, (uint16_t)k, path);
        uint64_t want = k + 1 < n ? v : total - (uint64_t)k * v;
        struct stat st;
        if (stat(path, &st) != 0) {
            if (errno == ENOENT)
                VolumeProblem(k, "volume %u: %s: missing", k, printable_name(path));
            else
                VolumeProblem(k, "volume %u: %s: cannot read: %s", k, printable_name(path),
                              strerror(errno));
            ReportVolume(k, path, want, -1, 0);
            ok = 0;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            VolumeProblem(k, "volume %u: %s: not a regular file", k, printable_name(path));
            ReportVolume(k, path, want, -1, 0);
            ok = 0;
            continue;
        }
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            VolumeProblem(k, "volume %u: %s: cannot read: %s", k, printable_name(path),
                          strerror(errno));
            ReportVolume(k, path, want, (int64_t)st.st_size, 0);
            ok = 0;
            continue;
        }
        close(fd);
        int right = (uint64_t)st.st_size == want;
        if (!right) {
            VolumeProblem(k, "volume %u: %s: %llu bytes, %s %llu", k, printable_name(path),
                          (unsigned long long)st.st_size,
                          (uint64_t)st.st_size < want ? "cut short of" : "longer than",
                          (unsigned long long)want);
            ok = 0;
        }
        ReportVolume(k, path, want, (int64_t)st.st_size, right);
    }
    return ok;
}

// Checks that every member lies inside the archive data (marked
// MEMBER_INSIDE) and that no two names are equal without regard to case.
static void CheckEntries(ArchDirectory *d, uint64_t total)
{
    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **e = ArchDirectory_GetRawList(d);
    uint64_t dataLen = total - d->nDataStart;
    char shown[ARCH_NAME_SIZE];
    for (uint32_t i = 0; i < count; i++) {
        int inside = e[i]->nOffset <= dataLen && e[i]->nSize <= dataLen - e[i]->nOffset;
        if (inside)
            gpMemberFlags[i] |= MEMBER_INSIDE;
        else
            MemberProblem(i,
                          "member %u %s: offset %llu and size %llu run past the end of the "
                          "archive",
                          (unsigned)i, Shown(e[i]->pName, shown, sizeof shown),
                          (unsigned long long)e[i]->nOffset, (unsigned long long)e[i]->nSize);
        for (uint32_t j = 0; j < i; j++) {
            if (strcasecmp(e[i]->pName, e[j]->pName) == 0) {
                MemberProblem(i,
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
        *pSetup = Verify_ArchiveHoldsSetup(path);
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
    // Records of the kernel's layout (struct dirent64), 8-byte aligned. The
    // system call itself: the C library's wrapper is newer than the oldest
    // C library the launcher runs with.
    static char entries[4096] __attribute__((aligned(8)));
    ssize_t n;
    while ((n = (ssize_t)syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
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

// The fatal-exit hook while the scratch directory exists: removes it, then
// runs the hook from before.
static void OnScratchFatalExit(void)
{
    RemoveScratch();
    if (gpOldFatalHook)
        gpOldFatalHook();
}

// With bBlock 1 holds the scratch signals back, with 0 restores the mask
// from before; the calls come in pairs, not nested.
static void BlockScratchSignals(int bBlock)
{
    if (!bBlock) {
        sigprocmask(SIG_SETMASK, &gOldMask, NULL);
        return;
    }
    sigset_t block;
    sigemptyset(&block);
    for (int i = 0; i < SCRATCH_SIGNALS; i++)
        sigaddset(&block, kScratchSignals[i]);
    sigprocmask(SIG_BLOCK, &block, &gOldMask);
}

// On SIGINT, SIGTERM, SIGHUP or SIGPIPE: remove the scratch directory, then
// die of the same signal.
static void OnScratchSignal(int sig)
{
    RemoveScratch();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installs OnScratchSignal for the scratch signals that are not ignored
// (an ignored one ends nothing), all of them blocked while it runs; the
// dispositions from before go into gaOldActions.
static void InstallScratchHandlers(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnScratchSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < SCRATCH_SIGNALS; i++)
        sigaddset(&sa.sa_mask, kScratchSignals[i]);
    for (int i = 0; i < SCRATCH_SIGNALS; i++) {
        sigaction(kScratchSignals[i], NULL, &gaOldActions[i]);
        if (gaOldActions[i].sa_handler != SIG_IGN)
            sigaction(kScratchSignals[i], &sa, NULL);
    }
}

// Removes the scratch directory at the end of the tests, with the signals
// whose handler removes it held back meanwhile, and puts their
// dispositions back.
static void EndScratch(void)
{
    BlockScratchSignals(1);
    RemoveScratch();
    for (int i = 0; i < SCRATCH_SIGNALS; i++)
        sigaction(kScratchSignals[i], &gaOldActions[i], NULL);
    gpFatalExitHook = gpOldFatalHook;
    BlockScratchSignals(0);
}

// Makes the scratch directory "qvverify-XXXXXX" in base (NULL: TMPDIR, or
// /tmp when TMPDIR cannot be used or is too long), its path in
// gaScratchPath, and installs the handlers that remove it. Returns 1, or 0
// after a message.
static int MakeScratch(const char *base)
{
    int fallback = base == NULL;
    if (!base)
        base = getenv("TMPDIR");
    if (!base || base[0] == '\0')
        base = "/tmp";
    char *scratch = gaScratchPath;
    InstallScratchHandlers();
    gpOldFatalHook = gpFatalExitHook;
    gpFatalExitHook = OnScratchFatalExit;
    // No signal between the creation and the descriptor: nothing may keep it.
    BlockScratchSignals(1);
    int n = snprintf(scratch, ARCH_PATH_SIZE, "%s/qvverify-XXXXXX", base);
    int made = n >= 0 && n < ARCH_PATH_SIZE && mkdtemp(scratch);
    if (!made && n >= ARCH_PATH_SIZE)
        errno = ENAMETOOLONG;
    if (!made && fallback) {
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
    BlockScratchSignals(0);
    if (made && gnScratchFd >= 0)
        return 1;
    EndScratch();
    fprintf(stderr, "%s: cannot make a scratch directory: %s\n", gpVerifyOpt->pszProgram,
            strerror(err));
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
        fprintf(stderr, "%s: %s: cannot create: %s\n", gpVerifyOpt->pszProgram,
                printable_name(capturePath), strerror(errno));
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
        MemberProblem(i,
                      "member %u %s: checksum mismatch (its data, or its CRC-32 in the checksum "
                      "record, are damaged)",
                      (unsigned)i, shown);
    else
        MemberProblem(i, "member %u %s: cannot be read out of the volumes", (unsigned)i, shown);
}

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
                        MemberKind(name) == VERIFY_KIND_SETUP ? &setup : NULL);
    gbHasSetupProgram |= setup;
    unlink(path);
    if (r < 0)
        MemberProblem(i, "member %u %s: cannot catch the engine's messages to run its test",
                      (unsigned)i, shown);
    else if (r != UZ_OK)
        MemberProblem(i, "member %u %s: the ZIP archive fails the engine's test (result %d)%s%s",
                      (unsigned)i, shown, r, text[0] ? ": " : "", text);
    return 1;
}

// Tells the caller where the check stands: before member i (counted from
// 0; count for the end), done bytes of total behind.
static void ReportProgress(uint32_t i, uint32_t count, uint64_t done, uint64_t total)
{
    VerifyProgress p = {i < count ? i + 1 : 0, count, done, total};
    if (gpVerifyOpt->fnProgress)
        gpVerifyOpt->fnProgress(&p, gpVerifyOpt->pContext);
}

// Copies every setup and product archive out and tests it, and reads every
// other member through the reader's check. Returns the number of archives
// tested, or -1 after a message when no scratch space could be made.
static int TestArchives(ArchDirectory *d)
{
    if (!MakeScratch(gpVerifyOpt->pszScratchBase))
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
    uint64_t total = 0, done = 0;
    for (uint32_t i = 0; i < count; i++)
        total += gpMemberFlags[i] & MEMBER_INSIDE ? e[i]->nSize : 0;
    for (uint32_t i = 0; i < count; i++) {
        const char *name = e[i]->pName;
        if (!(gpMemberFlags[i] & MEMBER_INSIDE))
            continue;                   // already reported
        ReportProgress(i, count, done, total);
        done += e[i]->nSize;
        gpMemberFlags[i] |= MEMBER_READ;
        if (Verify_IsZipMemberName(name)) {
            tested += TestMember(d, i, scratch, capture);
            continue;
        }
        // Every other member is read and checked against its checksum.
        if (!ArchDirectory_CheckFile(d, name)) {
            char shown[ARCH_NAME_SIZE];
            MemberReadProblem(i, Shown(name, shown, sizeof shown), errno);
        }
    }
    ReportProgress(count, count, done, total);
    close(capture);
    EndScratch();
    return tested;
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
        Problem("file", "cannot read: %s", strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        Problem("file", "not a regular file");
        return;
    }
    close(fd);
    if (ArchDirectory_ReadArchFile(d, file))
        return;
    if (d->nDirOffset == 0)
        Problem("file",
                "no archive: no marker with a directory offset (a launcher program "
                "without archive, or not a launcher file)");
    else
        Problem("directory", "the archive directory at offset %llu is damaged",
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
        Problem("record",
                "the checksum record: damaged (not magic QVSM, version 1, the count of the other "
                "members and a CRC-32 for each)");
        return 0;
    }
    int bad = ArchDirectory_CheckHead(d);
    if (bad & ARCH_BAD_UNREADABLE)
        Problem("program", "the launcher program and the archive directory cannot be read back");
    if (bad & ARCH_BAD_PROGRAM)
        Problem("program", "the launcher program: checksum mismatch");
    if (bad & ARCH_BAD_DIRECTORY)
        Problem("directory", "the archive directory: checksum mismatch");
    return (bad & (ARCH_BAD_DIRECTORY | ARCH_BAD_UNREADABLE)) == 0;
}

// Passes every member to the caller with what the check found of it.
static void ReportMembers(ArchDirectory *d)
{
    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **e = ArchDirectory_GetRawList(d);
    for (uint32_t i = 0; i < count && gpVerifyOpt->fnMember; i++) {
        const char *name = e[i]->pName;
        int result = gpMemberFlags[i] & MEMBER_BAD    ? VERIFY_RESULT_BAD
                     : gpMemberFlags[i] & MEMBER_READ ? VERIFY_RESULT_OK
                                                      : VERIFY_RESULT_UNCHECKED;
        VerifyMember m = {i, name, MemberKind(name), e[i]->nSize, result};
        gpVerifyOpt->fnMember(&m, gpVerifyOpt->pContext);
    }
}

int VerifyLauncherFile(const char *path, const VerifyOptions *pOpt, VerifySummary *pSummary)
{
    memset(pSummary, 0, sizeof *pSummary);
    gpVerifyOpt = pOpt;
    gnProblems = 0;
    gbHasSetupProgram = 0;
    gpMemberFlags = NULL;

    ArchDirectory *d = &gVerifyArchive;
    ArchDirectory_Init(d);
    ReadVerifiedFile(d, path);
    if (gnProblems > 0) {
        gpVerifyOpt = NULL;
        return gnProblems;
    }

    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **e = ArchDirectory_GetRawList(d);
    unsigned volumes = ArchDirectory_GetVolumeCount(d);
    uint64_t total = d->nDataStart + e[count - 1]->nOffset + e[count - 1]->nSize;
    gpMemberFlags = (unsigned char *)calloc(count, 1);
    if (!gpMemberFlags) {
        fprintf(stderr, "%s: out of memory\n", pOpt->pszProgram);
        gpVerifyOpt = NULL;
        return -1;
    }
    pSummary->bRead = 1;
    pSummary->nMembers = count;
    pSummary->nVolumes = volumes;
    int tested = 0;
    CheckEntries(d, total);
    int sound = CheckVolumes(d, path, volumes, total);
    if (sound && CheckSums(d))
        tested = TestArchives(d);
    if (pOpt->fnSignature)
        pOpt->fnSignature(d, sound, pOpt->pContext);
    if (d->bSums && tested >= 0 && gnProblems == 0 && !gbHasSetupProgram &&
        !(d->nSumsFlags & ARCH_SUMS_NO_SETUP))
        Problem("member",
                "no setup archive (f0_) holds a setup program \"setup\", and the checksum record "
                "does not say it was made without one (--no-setup-program)");
    ReportMembers(d);
    free(gpMemberFlags);
    gpMemberFlags = NULL;
    if (tested < 0)
        gnProblems++;
    pSummary->nTested = tested < 0 ? 0 : tested;
    gpVerifyOpt = NULL;
    return gnProblems;
}

void VerifyText_Problem(const char *file, const VerifyProblem *pProblem)
{
    printf("%s: %s\n", printable_name(file), pProblem->pszText);
}

void VerifyText_Summary(const char *file, const VerifySummary *pSummary, int nProblems)
{
    if (nProblems == 0)
        printf("%s: sound: %u member%s, %d ZIP archive%s tested, %u volume%s\n",
               printable_name(file), (unsigned)pSummary->nMembers, Plural(pSummary->nMembers),
               pSummary->nTested, Plural((uint64_t)pSummary->nTested), pSummary->nVolumes,
               Plural(pSummary->nVolumes));
    else
        printf("%s: %u problem%s\n", printable_name(file), (unsigned)nProblems,
               Plural((uint64_t)nProblems));
}
