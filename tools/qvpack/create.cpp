// qvpack create: every input is checked before anything is written. The
// members are probed (a ready-made setup or product archive is screened
// with the launcher's engine), the archives of --setup-dir and
// --product-dir are made here (zipdir.cpp) into temporary files that are
// unlinked at once, so that they never outlive the run, the launcher file
// is measured and its volumes planned; launcherfile.cpp then writes it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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
#include "tools/qvpack/create.h"
#include "tools/qvpack/launcherfile.h"
#include "tools/qvpack/packfile.h"
#include "tools/qvpack/progressline.h"
#include "tools/qvpack/zipdir.h"
#include "verify/verify.h"

enum {
    MAX_VOLUMES = 0xFFFF // volume numbers are 16-bit in the format
};

// The newest modification time of the member files probed so far (0
// before the first); with the walked trees' it dates the launcher file
// when SOURCE_DATE_EPOCH is not set. Set by ProbeMember.
static time_t gtNewestMember;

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

// Sends standard error to /dev/null while the engine looks at a ready-made
// archive. Returns the saved descriptor for RestoreEngine, or -1 when it
// could not be saved (nothing was redirected then).
static int QuietEngine(void)
{
    fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && (null < 0 || dup2(null, 2) < 0)) {
        close(saved);
        saved = -1;
    }
    if (null >= 0)
        close(null);
    return saved;
}

// Puts standard error back after QuietEngine.
static void RestoreEngine(int saved)
{
    fflush(stderr);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
}

// Screens the ready-made archive at path with the launcher's engine: a
// member it cannot extract (its method, version, encryption, a size of 2
// GiB or more) would stop every run of the launcher file. What else the
// engine meets (no ZIP archive, damage) is verify's to report: its
// messages go to /dev/null meanwhile. Returns 1, or 0 after a message
// naming the archive and the first member refused.
static int ScreenReadyMadeArchive(const char *path)
{
    int saved = QuietEngine();
    static struct VEZurorRefusal refusal;   // large: off the stack
    VEZurorScreen(path, &refusal);
    RestoreEngine(saved);
    if (refusal.why[0] == '\0')
        return 1;
    fprintf(stderr, "qvpack: %s: member %s cannot be unpacked by the launcher (%s)\n",
            printable_name(path), printable_name(refusal.name), refusal.why);
    return 0;
}

// Fills in a member from the file at source: its base name, checked, and
// its size and time; a ready-made setup or product archive is screened. Returns 1,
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
    if (st.st_mtime > gtNewestMember)
        gtNewestMember = st.st_mtime;
    return !Verify_IsZipMemberName(m->aName) || ScreenReadyMadeArchive(source);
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
    BlockCleanupSignals(1);
    int fd = mkstemp(path);
    int err = errno;
    if (fd >= 0)
        unlink(path);
    BlockCleanupSignals(0);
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

// Checks the number of members count of the launcher file OUT (the
// template and the checksum record included); nMembers is the number of
// members given, without which there is nothing to pack. Returns 1, or 0
// after a message.
static int CheckMemberCount(const char *pOut, unsigned nMembers, unsigned count)
{
    if (nMembers == 0) {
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

// Whether the launcher file's members hold a setup program: a setup
// archive ("f0_") made of a setup directory (the first one must hold
// "setup", which ZipDir_Write checks), or a ready-made one whose ZIP holds
// a member "setup". The engine's messages about a ready-made archive go to
// /dev/null (verify reports its damage); it lists through the callback
// only, on nothing else.
static int HoldsSetupProgram(const CreateArgs *a, const PackMember *members, unsigned count)
{
    for (unsigned j = 0; j < a->nMembers; j++)
        if (a->pKinds[j] == MEMBER_SETUP_DIR)
            return 1;
    for (unsigned i = 0; i < count; i++) {
        const PackMember *m = &members[i];
        if (!m->pSource || m->nFd >= 0 || strncmp(m->aName, "f0_", 3) != 0)
            continue;
        int saved = QuietEngine();
        int holds = Verify_ArchiveHoldsSetup(m->pSource);
        RestoreEngine(saved);
        if (holds)
            return 1;
    }
    return 0;
}

// Refuses a launcher file without a setup program unless
// --no-setup-program asks for one (loose-file or patch use). Returns 1, or
// 0 after a message.
static int CheckSetupProgram(const CreateArgs *a, const PackMember *members, unsigned count)
{
    if (a->bNoSetupProgram || HoldsSetupProgram(a, members, count))
        return 1;
    fprintf(stderr,
            "qvpack: %s: no setup archive holds a setup program (a --setup-dir, or an f0_ "
            "member whose ZIP holds \"setup\"); give --no-setup-program for a launcher file "
            "without one\n",
            printable_name(a->pOut));
    return 0;
}

// Fills members (count entries, every nFd -1) from the arguments: "setup"
// first unless --no-template, then each member argument in order, files
// probed and directories packed into archives named f0_NNN (setup
// directories) or f_NNNN (product directories), and last the checksum
// record, whose size follows from the count. Returns 1, or 0 after a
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
    members[i].bSums = 1;
    memcpy(members[i].aName, ARCH_SUMS_NAME, sizeof ARCH_SUMS_NAME);
    members[i].nSize = SumsRecordSize(i + 1);
    return 1;
}

// Dates the launcher file for its builder block: SOURCE_DATE_EPOCH when it
// is set, else the newest modification time of what was packed (so that
// the same inputs still give the same bytes). The launcher program's own
// time does not count: it changes with every build of the same bytes.
static void DateLauncherFile(const CreateArgs *a, PackOutput *out)
{
    if (a->zip.bClamp) {
        out->nBuildTime = a->zip.tClamp < 0 ? 0 : (uint64_t)a->zip.tClamp;
        out->nBuildSource = ARCH_BUILD_TIME_EPOCH;
        return;
    }
    time_t t = ZipDir_NewestTime();
    if (gtNewestMember > t)
        t = gtNewestMember;
    out->nBuildTime = t < 0 ? 0 : (uint64_t)t;
    out->nBuildSource = ARCH_BUILD_TIME_INPUTS;
}

// The data start S of a directory of count members whose entries take
// fields bytes each besides their names, after a program of progLen bytes.
static uint64_t DataStart(const PackMember *members, unsigned count, size_t progLen,
                          unsigned fields)
{
    uint64_t dataStart = (uint64_t)progLen + 8;
    for (unsigned i = 0; i < count; i++)
        dataStart += fields + strlen(members[i].aName) + 1;
    return dataStart;
}

// Works out the directory's layout (out->nFormat), the data start S
// (*pDataStart) and the whole length T (*pTotal) of the launcher file: the
// classic layout when T fits its 32-bit numbers, else the wide one.
// Returns 1, or 0 after a message naming the member that takes T beyond
// the positions of a file (2^63 - 1).
static int MeasureLauncherFile(const CreateArgs *a, const PackMember *members, unsigned count,
                               size_t progLen, PackOutput *out, uint64_t *pDataStart,
                               uint64_t *pTotal)
{
    // The wide directory is the longer one: with it every position must be
    // one of a file.
    uint64_t sizes = 0, wideStart = DataStart(members, count, progLen, PACK_WIDE_FIELDS);
    for (unsigned i = 0; i < count; i++) {
        if (members[i].nSize > (uint64_t)INT64_MAX - wideStart - sizes) {
            const PackMember *m = &members[i];
            fprintf(stderr, "qvpack: %s: the launcher file would exceed %lld bytes\n",
                    printable_name(m->pSource ? m->pSource : a->pProgram), (long long)INT64_MAX);
            return 0;
        }
        sizes += members[i].nSize;
    }
    uint64_t dataStart = DataStart(members, count, progLen, PACK_CLASSIC_FIELDS);
    out->nFormat = ARCH_FORMAT;
    if (dataStart + sizes > UINT32_MAX) {
        dataStart = wideStart;
        out->nFormat = ARCH_FORMAT_WIDE;
    }
    *pDataStart = dataStart;
    *pTotal = dataStart + sizes;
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

int Create(const CreateArgs *a)
{
    char *prog = NULL;
    size_t progLen = 0;
    size_t markerPos = 0;
    PackMember *members = NULL;
    PackOutput out;
    int status = QVPACK_FAILED;
    unsigned count = a->nMembers + (a->bTemplate ? 1 : 0) + 1;    // + qvsetup.sums
    uint64_t dataStart = 0, total = 0;
    StreamSigner signer;
    int made;

    memset(&out, 0, sizeof out);
    out.fd = -1;
    ProgressLine_Start(a->zip.bQuiet);
    if (!SetOutputName(&out, a->pOut, a->nVolumeSize != 0))
        return QVPACK_FAILED;
    if (!CheckMemberCount(a->pOut, a->nMembers, count))
        return QVPACK_FAILED;
    // The key (and its password) first: nothing is packed for a key that
    // does not read.
    if (a->pSignKey) {
        if (!StreamSigner_Start(&signer, a->pSignKey, a->pOut, NULL))
            return QVPACK_FAILED;
        out.pSigner = &signer;
    }
    if (!ReadWholeFile(a->pProgram, UINT32_MAX, "a launcher program", &prog, &progLen))
        goto done;
    if (!FindProgramMarker(a->pProgram, prog, progLen, &markerPos))
        goto done;

    members = (PackMember *)calloc(count, sizeof *members);
    if (!members) {
        fprintf(stderr, "qvpack: out of memory\n");
        goto done;
    }
    for (unsigned i = 0; i < count; i++)
        members[i].nFd = -1;
    made = MakeMembers(a, members, &out, progLen);
    ZipDir_PutWarnings(&a->zip);
    if (!made)
        goto done;
    if (!CheckDistinctNames(members, count, a->pProgram))
        goto done;
    if (!CheckSetupProgram(a, members, count))
        goto done;
    if (!MeasureLauncherFile(a, members, count, progLen, &out, &dataStart, &total))
        goto done;
    DateLauncherFile(a, &out);
    if (!PlanVolumes(a, &out, dataStart, total))
        goto done;

    if (!PrepareTemps(&out))
        goto done;
    if (WriteLauncherFile(&out, prog, progLen, markerPos, members, count, dataStart,
                          a->bNoSetupProgram ? ARCH_SUMS_NO_SETUP : 0))
        status = QVPACK_OK;

done:
    ReleaseTemps(&out);
    for (unsigned i = 0; members && i < count; i++)
        if (members[i].nFd >= 0)
            close(members[i].nFd);
    free(members);
    free(prog);
    if (out.pSigner)
        StreamSigner_End(&signer);
    return status;
}
