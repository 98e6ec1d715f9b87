// libFuzzer target for the appended-archive reader: a launcher file's
// marker, directory and volumes as ArchDirectory_SetArchFile,
// ArchDirectory_GetFile, ArchDirectory_ExtractAll and "qvpack list" read
// them.
//
// The first byte of an input picks what happens to the volumes; the rest is
// the launcher file, written as W/vol/set-000.bin in a private directory W.
// When its directory describes a split archive, the target writes the
// further volumes set-001.bin, ... itself, each V bytes long (V being the
// launcher file's length) and the last one as long as the directory says;
// byte p of the logical stream beyond volume 0 is StreamByte(p), so every
// member copied out can be checked byte for byte:
//   - a member reported as written lies in W/out under its stored name,
//     alone, with exactly its bytes of the stream;
//   - a member reported as failed leaves nothing in W/out;
//   - a member fails exactly when its path does not fit or one of its
//     bytes is not in the volumes (past the end of the stream, or in the
//     missing part of a damaged volume).
// After every input W holds exactly vol, out and a canary whose content is
// unchanged, and vol holds exactly the volumes written: nothing is written
// outside the output directory.
//
// With a first byte of 60 or more (mod 64), one volume (picked by the top
// two bits) is damaged: missing, one byte short, one byte long, or a
// directory. The reader may end the process with its message on a damaged
// split archive (it does so for a missing volume), and does on one too
// large for the target to write (more than MAX_VOLUMES volumes or
// MAX_STREAM bytes: the volumes are missing), so those inputs run in a
// child process that must end by returning or by that exit (seen through
// a handler the child installs), within CHILD_SECONDS; a crash, a
// sanitizer report or a hang there aborts here. Their coverage is not fed
// back, and a child costs a fork, so they are kept rare: a too large
// archive with an intact-volume first byte only has its directory read.
//
// "qvpack list" is qvpack's own code (qvpack.cpp and list.cpp), compiled
// in here with its main() renamed; its archive record is freed after each
// call, as the process would at its end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/archive.h"
#include "fuzz/fuzz_files_common.h"

#define main QvpackMain
#include "tools/qvpack/qvpack.cpp"
#undef main
#include "tools/qvpack/list.cpp"

// Everything of the target's own lives in this namespace, so that no name
// of qvpack's, compiled into the same file, can clash with it.
namespace fuzzarchive {

enum {
    MAX_VOLUMES = 64,           // most volumes the target writes
    MAX_STREAM = 256 * 1024,    // most bytes in all volumes together
    MAX_COPIED = 64,            // members copied one by one per input
    MAX_EXTRACT_ALL = 16,       // ExtractAll only for archives this small
    CHILD_SECONDS = 5,          // a damaged-volume run longer than this hangs
    CHILD_EXITED = 42           // status of a child that ended through exit()
};

// What happens to the volumes (the first byte of an input, mod 64).
enum {
    DAMAGE_FIRST = 60,          // below: all volumes intact
    DAMAGE_MISSING = 60,
    DAMAGE_SHORT = 61,
    DAMAGE_LONG = 62,
    DAMAGE_DIRECTORY = 63
};

static char gszWork[PATH_MAX];      // the private directory W
static char gszVolDir[PATH_MAX];    // W/vol: the volumes
static char gszOutDir[PATH_MAX];    // W/out: where members are copied to
static char gszCanary[PATH_MAX];    // W/canary
static char gszLauncher[PATH_MAX];  // W/vol/set-000.bin: the launcher file
static char gszCwd[PATH_MAX];       // the fuzzer's own directory
static const char kCanary[] = "canary";
static int gnNull = -1;             // /dev/null
static int gnStderr = -1;           // the original standard error

// The input being run: the launcher file's bytes and the stream it implies.
static const uint8_t *gpFile;       // volume 0
static size_t gnFile;               // V
static uint64_t gnStreamEnd;        // the end of the stream the directory implies
static unsigned gnDamaged;          // the damaged volume, 0 when all are intact
static unsigned gnDamage;           // how it is damaged (DAMAGE_)

// The record the target opens (large: the entry table is part of it).
static ArchDirectory gArchive;

// Reports a broken expectation with the sanitizers' stream and aborts, so
// that libFuzzer keeps the input.
static void Fail(const char *what, const char *name)
{
    dprintf(gnStderr, "fuzz_archive: %s%s%s\n", what, name ? ": " : "",
            name ? printable_name(name) : "");
    abort();
}

static void RemoveEntry(const char *name, void *dir)
{
    char path[PATH_MAX];
    fuzz_path(path, (const char *)dir, name);
    if (fuzz_remove_tree(path) != 0)
        abort();
}

// Empties dir without following links; the directory itself stays.
static void EmptyDir(const char *dir)
{
    fuzz_each_entry(dir, RemoveEntry, (void *)dir);
}

static void KeepFirst(const char *name, void *first)
{
    if (((char *)first)[0] == '\0')
        memcpy(first, name, strlen(name) + 1);
}

// Number of entries in dir other than "." and "..", and the first one's
// name in first (NAME_MAX + 1 bytes) when there is one.
static int CountEntries(const char *dir, char *first)
{
    first[0] = '\0';
    return fuzz_each_entry(dir, KeepFirst, first);
}

// Aborts unless name is the name of a member (ExtractAll writes no other).
static void ExpectMemberName(const char *name, void *)
{
    for (uint32_t i = 0; i < gArchive.nCount; i++)
        if (strcmp(name, gArchive.aEntries[i]->pName) == 0)
            return;
    Fail("ExtractAll wrote a file no member names", name);
}

// Byte p of the logical stream: volume 0 is the input itself; the volumes
// after it are made from it, different in each volume.
static uint8_t StreamByte(uint64_t p)
{
    return (uint8_t)(gpFile[p % gnFile] + 31 * (p / gnFile));
}

// 1 when byte p of the stream is there to be read: before the end, and
// not in the part of a damaged volume that is missing.
static int Available(uint64_t p)
{
    if (p >= gnStreamEnd)
        return 0;
    if (gnDamaged == 0 || p / gnFile != gnDamaged)
        return 1;
    switch (gnDamage) {
    case DAMAGE_SHORT:
        return p % gnFile + 1 < gnFile && p + 1 < gnStreamEnd;
    case DAMAGE_LONG:
        return 1;
    default:
        return 0;
    }
}

static void WriteFile(const char *path, const uint8_t *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size)
        abort();
    close(fd);
}

// Writes volume k of the stream, [k*V, k*V + len), into path.
static void WriteVolume(const char *path, unsigned k, uint64_t len)
{
    uint8_t *buf = (uint8_t *)malloc(len + 1);
    if (!buf)
        abort();
    for (uint64_t i = 0; i < len; i++)
        buf[i] = StreamByte((uint64_t)k * gnFile + i);
    WriteFile(path, buf, (size_t)len);
    free(buf);
}

static void FreeEntries(ArchDirectory *pDir)
{
    for (uint32_t i = 0; i < pDir->nCount; i++)
        free(pDir->aEntries[i]);
    pDir->nCount = 0;
}

// The volume count and stream length that the launcher file's directory
// implies, read as the reader reads it: its first marker, the value after
// it, the directory there. 0 when it has no readable archive.
static unsigned PlannedVolumes(uint64_t *pEnd)
{
    char pattern[ARCH_MARKER_PREFIX_LEN + 1];
    ArchDirectory_GetMarkerPattern(pattern);
    size_t at = gnFile;
    for (size_t i = 0; i + ARCH_MARKER_PREFIX_LEN <= gnFile; i++) {
        if (memcmp(gpFile + i, pattern, ARCH_MARKER_PREFIX_LEN) == 0) {
            at = i;
            break;
        }
    }
    if (at == gnFile)
        return 0;
    char text[33];
    size_t n = gnFile - at - ARCH_MARKER_PREFIX_LEN;
    if (n > sizeof text - 1)
        n = sizeof text - 1;
    memcpy(text, gpFile + at + ARCH_MARKER_PREFIX_LEN, n);
    text[n] = '\0';
    long value = strtol(text, NULL, 10);
    if (value <= 0 || (unsigned long)value > UINT32_MAX)
        return 0;

    static ArchDirectory probe;
    ArchDirectory_Init(&probe);
    probe.pFile = fopen(gszLauncher, "rb");
    if (!probe.pFile)
        abort();
    probe.nDirOffset = (uint64_t)value;
    probe.nVolumeSize = gnFile;
    unsigned count = 0;
    if (ArchDirectory_ReadDirectory(&probe)) {
        count = ArchDirectory_GetVolumeCount(&probe);
        const ArchFile *last = probe.aEntries[probe.nCount - 1];
        *pEnd = (uint64_t)probe.nDataStart + last->nOffset + last->nSize;
    }
    fclose(probe.pFile);
    FreeEntries(&probe);
    return count;
}

// Checks the result of copying member name into the current directory
// (W/out) and empties it again.
static void CheckCopy(const char *name, int ok)
{
    const ArchFile *e = ArchDirectory_ExistsFile(&gArchive, name);
    if (!e)
        Fail("a name the directory holds is not found", name);
    char first[NAME_MAX + 1];
    int count = CountEntries(".", first);
    uint64_t p = (uint64_t)gArchive.nDataStart + e->nOffset;
    int readable = 1;
    for (uint64_t i = 0; i < e->nSize && readable; i++)
        readable = Available(p + i);
    if (!ok) {
        if (count != 0)
            Fail("a failed copy left a file behind", first);
        if (readable && 2 + strlen(e->pName) < ARCH_PATH_SIZE)
            Fail("a member that lies in the volumes was not copied", name);
        return;
    }
    if (count != 1 || strcmp(first, e->pName) != 0)
        Fail("the copy is not the one file of the member's name", e->pName);
    if (!readable)
        Fail("a member with bytes missing from the volumes was copied", name);
    FILE *f = fopen(e->pName, "rb");
    if (!f)
        abort();
    for (uint64_t i = 0; i < e->nSize; i++)
        if (getc(f) != StreamByte(p + i))
            Fail("the copy differs from the member's bytes", name);
    if (getc(f) != EOF)
        Fail("the copy is longer than the member", name);
    fclose(f);
    EmptyDir(".");
}

// Runs the readers on the volumes as written. Ends in W/out.
static void RunReaders(void)
{
    if (chdir(gszOutDir) != 0)
        abort();
    ArchDirectory_Init(&gArchive);
    if (ArchDirectory_SetArchFile(&gArchive, gszLauncher)) {
        uint32_t n = gArchive.nCount < MAX_COPIED ? gArchive.nCount : MAX_COPIED;
        for (uint32_t i = 0; i < n; i++) {
            const char *name = gArchive.aEntries[i]->pName;
            CheckCopy(name, ArchDirectory_GetFile(&gArchive, name, "."));
        }
        if (gArchive.nCount <= MAX_EXTRACT_ALL) {
            int failed = ArchDirectory_ExtractAll(&gArchive);
            if (failed < 0 || (uint32_t)failed > gArchive.nCount)
                Fail("ExtractAll counted more failures than members", NULL);
            fuzz_each_entry(".", ExpectMemberName, NULL);
            EmptyDir(".");
        }
        FreeEntries(&gArchive);
    }
    char progName[] = "qvpack", command[] = "list";
    char *argv[] = {progName, command, gszLauncher, NULL};
    QvpackMain(3, argv);
    fflush(stdout);
    FreeEntries(&gListArchive);
}

// Runs the readers in a child that may end through the reader's fatal
// exit. Anything else than a return or that exit aborts.
static void RunReadersInChild(void)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        // The fuzzer's own SIGALRM handler is inherited: a hang must end
        // the child instead.
        signal(SIGALRM, SIG_DFL);
        alarm(CHILD_SECONDS);
        // Runs before libFuzzer's own handler, which would call the exit a
        // failure of the target.
        atexit([] { _exit(CHILD_EXITED); });
        RunReaders();
        _exit(0);
    }
    // The fuzzer's timer interrupts the wait now and then.
    int status;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        continue;
    if (got != pid)
        abort();
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == CHILD_EXITED))
        return;
    dprintf(gnStderr, "fuzz_archive: the child run ended with status 0x%x%s\n", status,
            WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? " (hang)" : "");
    abort();
}

static void Initialize(void)
{
    fuzz_make_work(gszWork, "archive", gszCwd);
    fuzz_path(gszVolDir, gszWork, "vol");
    fuzz_path(gszOutDir, gszWork, "out");
    fuzz_path(gszCanary, gszWork, "canary");
    fuzz_path(gszLauncher, gszVolDir, "set-000.bin");
    if (mkdir(gszVolDir, 0755) != 0 || mkdir(gszOutDir, 0755) != 0)
        abort();
    WriteFile(gszCanary, (const uint8_t *)kCanary, sizeof kCanary - 1);

    fuzz_set_streams_aside(&gnNull, &gnStderr);
}

static void TestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    unsigned mode = data[0] % 64;
    unsigned pick = data[0] / 64;
    gpFile = data + 1;
    gnFile = size - 1;
    EmptyDir(gszVolDir);
    WriteFile(gszLauncher, gpFile, gnFile);

    // The volumes the directory asks for, when there are a few.
    static char names[MAX_VOLUMES][32];
    static const char *list[MAX_VOLUMES + 1];
    int nNames = 1;
    snprintf(names[0], sizeof names[0], "set-000.bin");
    list[0] = names[0];
    uint64_t end = 0;
    unsigned planned = gnFile ? PlannedVolumes(&end) : 0;
    int child = 0;
    gnStreamEnd = planned > 1 ? end : gnFile;
    gnDamaged = 0;
    gnDamage = mode;
    if (planned > MAX_VOLUMES || (planned > 1 && end > MAX_STREAM)) {
        // Reported as missing: the process ends.
        if (mode < DAMAGE_FIRST)
            return;
        child = 1;
    } else if (planned > 1) {
        gnDamaged = mode >= DAMAGE_FIRST ? 1 + pick % (planned - 1) : 0;
        child = gnDamaged != 0;
        for (unsigned k = 1; k < planned; k++) {
            char path[PATH_MAX];
            snprintf(names[k], sizeof names[k], "set-%03u.bin", k);
            fuzz_path(path, gszVolDir, names[k]);
            uint64_t len = k + 1 < planned ? gnFile : end - (uint64_t)k * gnFile;
            if (k != gnDamaged)
                WriteVolume(path, k, len);
            else if (mode == DAMAGE_MISSING)
                continue;
            else if (mode == DAMAGE_DIRECTORY && mkdir(path, 0755) != 0)
                abort();
            else if (mode == DAMAGE_SHORT || mode == DAMAGE_LONG)
                WriteVolume(path, k, mode == DAMAGE_SHORT ? len - 1 : len + 1);
            list[nNames++] = names[k];
        }
    }

    fflush(stderr);
    dup2(gnNull, 2);
    if (child)
        RunReadersInChild();
    else
        RunReaders();
    fflush(stderr);
    dup2(gnStderr, 2);

    if (chdir(gszWork) != 0)
        abort();
    static const char *const work_names[] = {"vol", "out", "canary", NULL};
    static const char *const none[] = {NULL};
    list[nNames] = NULL;
    fuzz_expect_only(gszWork, work_names, gnStderr, "fuzz_archive");
    fuzz_expect_only(gszVolDir, list, gnStderr, "fuzz_archive");
    fuzz_expect_only(gszOutDir, none, gnStderr, "fuzz_archive");
    char buf[sizeof kCanary];
    int fd = open(gszCanary, O_RDONLY);
    ssize_t got = fd < 0 ? -1 : read(fd, buf, sizeof buf);
    if (fd >= 0)
        close(fd);
    if (got != (ssize_t)(sizeof kCanary - 1) || memcmp(buf, kCanary, sizeof kCanary - 1) != 0)
        Fail("the canary beside the output directory changed", NULL);
    if (chdir(gszCwd) != 0)
        abort();
}

} // namespace fuzzarchive

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzarchive::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzarchive::TestOneInput(data, size);
    return 0;
}
