// Unpacking the setup files: archive mode and "-extract", the fixed order of
// one staging run, the two passes over the setup archives ("f0_" ZIP files)
// with the engine's callbacks, the free-space check, setup.ini, zimrc and
// the executable bits.
//
// Every setup archive is enumerated in both passes (the sizes feed the
// space and progress totals) and extracted in exactly one of them: in the
// library pass when its last member is one of the runtime libraries, else
// in the main pass with progress. In archive mode the library pass copies
// of an archive that it does not extract only the end that the enumeration
// reads (ziptail.cpp); the main pass in one process replays the library
// pass's record of each enumeration that wrote nothing (the same callbacks
// with the same values) and copies only the archives it extracts.
//
// The setup program must never start on incomplete files: a setup archive
// that cannot be copied out, enumerated or extracted without an error, one
// with a member that the engine cannot extract (screened in the library
// pass), a member that the library pass listed and that is not staged
// after the main pass, a missing "setup" and a configuration file that
// cannot be written stop the run with a message naming the file and the
// cause (FatalExit, which also removes the staging directory).
#include "staging/staging_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "archive/archive.h"
#include "patch/patch.h"
#include "progress/progress.h"
#include "unzip/unzip.h"

// Prefix of the setup archives, in the launcher file and beside it.
static const char kSetupPrefix[] = "f0_";
// What the messages call a setup archive.
static const char kSetupKind[] = "setup archive";
// Loose-file mode builds ZIP paths in a buffer of this size.
enum { LOOSE_PATH_SIZE = 16384 };

// Files made executable at the end, in this order; "setup" comes last so
// that gszSetupPath is left naming it.
static const char *const kExecutables[] = {"/setup.bin", "/qlpatchlevel.sh", "/qlrev", "/setup"};

int IsSetupArchive(const char *name)
{
    return strncmp(name, kSetupPrefix, sizeof(kSetupPrefix) - 1) == 0;
}

// The cause of a failed call for a message: errno's text, or fallback when
// the failure set no errno.
static const char *CauseText(const char *fallback)
{
    return errno != 0 ? strerror(errno) : fallback;
}

int EngineResultUsable(int r)
{
    return r == UZ_OK || r == UZ_WARN || r == UZ_NOMATCH;
}

void FailArchiveCopy(const char *kind, const char *name, int err)
{
    if (err == EBADMSG)
        FatalExit(ARCH_DAMAGED_MEMBER_FMT, gpProgramName, printable_name(name),
                  printable_name(gszProgramPath));
    FatalExit("%s: cannot copy the %s %s out of %s (%s)\n", gpProgramName, kind,
              printable_name(name), printable_name(gszProgramPath),
              err != 0 ? strerror(err) : "the launcher file is damaged");
}

void FailSetupArchiveCopy(const char *name, int err)
{
    FailArchiveCopy(kSetupKind, name, err);
}

void CheckEnumeration(const char *kind, const char *zipPath, int r)
{
    if (!EngineResultUsable(r))
        FatalExit("\n%s: cannot read the %s %s (result %d)\n", gpProgramName, kind,
                  printable_name(zipPath), r);
}

// What every enumeration ends with: an archive that cannot be enumerated
// stops the run. Returns whether the archive goes to the library pass (its
// last member is a runtime library).
static int EndEnumeration(const char *zipPath, int r)
{
    CheckEnumeration(kSetupKind, zipPath, r);
    return bIsKivLib || bUnpackLib;
}

void ScreenArchive(const char *kind, const char *zipPath)
{
    static struct VEZurorRefusal refusal;   // large: off the stack
    VEZurorScreen(zipPath, &refusal);
    if (refusal.why[0] != '\0')
        FatalExit("\n%s: the %s %s cannot be unpacked completely: %s: %s\n", gpProgramName, kind,
                  printable_name(zipPath), printable_name(refusal.name),
                  printable_name(refusal.why));
}

// Enumerates the setup archive zipPath through the engine. A damaged
// archive reports nothing, so it must not inherit the flags of the archive
// before it. The library pass records what it enumerates for the main pass
// (its replay and its workers) and screens it: a member that the engine
// would pass over stops the run before the main pass. Returns as
// EndEnumeration.
static int EnumerateSetupArchive(const char *zipPath, unsigned char libraryPass)
{
    bIsKivLib = 0;
    bUnpackLib = 0;
    if (libraryPass)
        RecordSetupArchiveBegin(zipPath);
    int r = VEZurorEnumFiles64(zipPath, "*",
                               libraryPass ? RecordingEnumCallBack : __EnumFilesCallBack, 0);
    int isLibrary = EndEnumeration(zipPath, r);
    if (libraryPass) {
        RecordSetupArchiveEnd(r, isLibrary, ZipEnumerationIsSilent(zipPath, r));
        ScreenArchive(kSetupKind, zipPath);
    }
    return isLibrary;
}

// The main pass's enumeration of zipPath from the library pass's record:
// the same callbacks with the same values as the engine's (see
// ReplayRecordedEnumeration). Returns 1 with *pIsLibrary set, or 0 when
// there is no record of it (the engine must enumerate it).
static int ReplayEnumeration(const char *zipPath, int *pIsLibrary)
{
    int r;
    if (!ReplayRecordedEnumeration(zipPath, &r))
        return 0;
    *pIsLibrary = EndEnumeration(zipPath, r);
    return 1;
}

void ExtractArchive(const char *kind, const char *zipPath, const char *shown,
                    VEZurorProgressCallBack64 progress)
{
    int r = VEZuror64(zipPath, "*", "qq", progress);
    if (!EngineResultUsable(r))
        FatalExit("\n%s: cannot unpack the %s %s (result %d)\n", gpProgramName, kind,
                  printable_name(shown), r);
}

// Extracts the setup archive zipPath, with progress in the main pass; an
// extraction that ends with an error stops the run.
static void ExtractSetupArchive(const char *zipPath, unsigned char libraryPass)
{
    ExtractArchive(kSetupKind, zipPath, zipPath, libraryPass ? NULL : gpMainPassProgress);
}

// The rule for one setup archive: enumerate it, then extract it in the pass
// its last member chooses. Failures stop the run; the messages name the
// archive by zipPath.
static void UnpackOneArchive(const char *zipPath, unsigned char libraryPass)
{
    int isLibrary;
    if (libraryPass || !ReplayEnumeration(zipPath, &isLibrary))
        isLibrary = EnumerateSetupArchive(zipPath, libraryPass);
    if (isLibrary == libraryPass)
        ExtractSetupArchive(zipPath, libraryPass);
}

// Copies the setup archive name out of the launcher file into the current
// directory (the staging directory, entered through its descriptor), so
// that the plain member name names the copy: whole, or only from position
// from on (ArchDirectory_GetFileFrom). A copy that fails ends the run.
static void CopySetupArchive(struct ArchDirectory *archive, const char *name, uint64_t from)
{
    errno = 0;
    if (!ArchDirectory_GetFileFrom(archive, name, ".", from))
        FailSetupArchiveCopy(name, errno);
}

int CopyArchiveEnd(struct ArchDirectory *archive, const char *name, uint64_t *pStart)
{
    const struct ArchFile *e = ArchDirectory_ExistsFile(archive, name);
    uint64_t from = e != NULL ? ZipTailWindowStart(e->nSize) : 0;
    *pStart = from;
    errno = 0;
    if (!ArchDirectory_GetFileFrom(archive, name, ".", from))
        return 0;
    if (from == 0)
        return 1;
    uint64_t start = 0;
    size_t n = (size_t)(e->nSize - from);   // the window: a few hundred KiB
    unsigned char *tail = (unsigned char *)malloc(n);
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (tail != NULL && fd >= 0 && pread(fd, tail, n, (off_t)from) == (ssize_t)n)
        start = ZipEnumerationStart(tail, from, e->nSize);
    if (fd >= 0)
        close(fd);
    free(tail);
    *pStart = start;
    errno = 0;
    return start >= from || ArchDirectory_GetFileFrom(archive, name, ".", start);
}

// Copies as much of the setup archive name as its enumeration reads (see
// CopyArchiveEnd); a copy that fails ends the run. Returns the position the
// copy starts at, 0 when it is whole.
static uint64_t CopySetupArchiveEnd(struct ArchDirectory *archive, const char *name)
{
    uint64_t start;
    if (!CopyArchiveEnd(archive, name, &start))
        FailSetupArchiveCopy(name, errno);
    return start;
}

void UnpackBIG2Temp(struct ArchDirectory *archive, unsigned char libraryPass)
{
    for (uint32_t i = 0; i < archive->nCount; i++) {
        EndIfSignalled();
        const char *name = archive->aEntries[i]->pName;
        if (!IsSetupArchive(name))
            continue;
        int isLibrary;
        if (!libraryPass && ReplayEnumeration(name, &isLibrary)) {
            // Enumerated from the record, so only an archive that is
            // extracted now needs its copy; and one that is not, when an
            // entry of its name is in the way, which the copy replaces and
            // the deletion then takes away (or which stops the run).
            struct stat st;
            if (isLibrary && lstat(name, &st) != 0)
                continue;
            CopySetupArchive(archive, name, 0);
            EndIfSignalled();
            if (!isLibrary)
                ExtractSetupArchive(name, PASS_MAIN);
            unlink(name);
            continue;
        }
        // The library pass extracts only a few setup archives: for the
        // others the end of the copy is all that is read.
        uint64_t start = 0;
        if (libraryPass)
            start = CopySetupArchiveEnd(archive, name);
        else
            CopySetupArchive(archive, name, 0);
        EndIfSignalled();
        if (EnumerateSetupArchive(name, libraryPass) == libraryPass) {
            if (start > 0)
                CopySetupArchive(archive, name, 0);
            ExtractSetupArchive(name, libraryPass);
        }
        unlink(name);
    }
}

void Unpack2Temp(unsigned char libraryPass)
{
    DIR *dir = opendir(gszProgramDir);
    if (dir == NULL)
        return;   // no setup archives to be seen: "setup" is found missing
    char *zipPath = (char *)malloc(LOOSE_PATH_SIZE);
    if (zipPath == NULL)
        FatalExit("%s: cannot allocate memory for the setup archives\n", gpProgramName);
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        EndIfSignalled();
        if (!IsSetupArchive(entry->d_name))
            continue;
        int n = snprintf(zipPath, LOOSE_PATH_SIZE, "%s/%s", gszProgramDir, entry->d_name);
        if (n < 0 || n >= LOOSE_PATH_SIZE)
            FatalExit("%s: path of the setup archive %s too long\n", gpProgramName,
                      printable_name(entry->d_name));
        UnpackOneArchive(zipPath, libraryPass);
    }
    free(zipPath);
    closedir(dir);
}

// The largest setup archive of the launcher file: archive mode copies each
// one into the staging directory before it is extracted, so that much lies
// there besides the members while the main pass runs.
static uint64_t LargestSetupArchive(const struct ArchDirectory *archive)
{
    uint64_t largest = 0;
    for (uint32_t i = 0; i < archive->nCount; i++) {
        const struct ArchFile *e = archive->aEntries[i];
        if (IsSetupArchive(e->pName) && e->nSize > largest)
            largest = e->nSize;
    }
    return largest;
}

int SpaceSuffices(uint64_t neededKiB, uint64_t frsize, uint64_t bsize, uint64_t bavail)
{
    uint64_t unit = frsize != 0 ? frsize : bsize;
    if (unit == 0)
        return 1;   // nothing to compute with: the check is skipped
    uint64_t availKiB;
    if (unit < 1024) {
        availKiB = bavail / (1024 / unit);
    } else if (unit == 1024) {
        availKiB = bavail;
    } else {
        uint64_t factor = unit / 1024;
        availKiB = bavail > UINT64_MAX / factor ? UINT64_MAX : factor * bavail;
    }
    return availKiB >= neededKiB;
}

int CheckFreeSpace(const char *dir)
{
    nMinTempSize >>= 10;   // bytes to KiB, the remainder dropped
    struct statvfs st;
    if (statvfs(dir, &st) != 0)
        return 1;
    return SpaceSuffices(nMinTempSize, st.f_frsize, st.f_bsize, st.f_bavail);
}

// Creates name anew in the staging directory (through gStagingDir.nFd) for
// writing and returns it, or null. A setup archive may have left an entry
// of that name, a symbolic link among them: it is removed first, and the
// file is then created exclusively without following a link, so nothing
// outside the staging directory is ever written.
static FILE *CreateStagedFile(const char *name)
{
    unlinkat(gStagingDir.nFd, name, 0);   // a missing entry is fine; a directory makes open fail
    int fd = openat(gStagingDir.nFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    if (fd < 0)
        return NULL;
    FILE *fp = fdopen(fd, "w");
    if (fp == NULL)
        close(fd);
    return fp;
}

// Closes fp; returns 1 when everything written reached the file.
static int CloseStagedFile(FILE *fp, int bWritten)
{
    int bClosed = fclose(fp) == 0;
    return bWritten && bClosed;
}

int WriteSetupIni(int bArchiveMode)
{
    FILE *fp = CreateStagedFile("setup.ini");
    if (fp == NULL)
        return 0;
    int n;
    if (bArchiveMode)
        n = fprintf(fp, "[source]\npath=%s\nbig=1\noffset=%llu\n", gszProgramPath,
                    (unsigned long long)nSetupSize);
    else
        n = fprintf(fp, "[source]\npath=%s\n", gszProgramDir);
    return CloseStagedFile(fp, n >= 0);
}

int WriteZimrc(int bPatch)
{
    FILE *fp = CreateStagedFile("zimrc");
    if (fp == NULL)
        return 0;
    int n = fprintf(fp, "[bootstrap]\nZIM_TYPES = applicat.rdb\n%s",
                    bPatch ? "ZIM_SERVICES = applicat.rdb" : "ZIM_SERVICES = setup_services.rdb");
    return CloseStagedFile(fp, n >= 0);
}

void MakeSetupExecutable(void)
{
    for (size_t i = 0; i < sizeof(kExecutables) / sizeof(kExecutables[0]); i++) {
        int n = snprintf(gszSetupPath, sizeof(gszSetupPath), "%s%s", gStagingDir.szPath,
                         kExecutables[i]);
        if (n < 0 || n >= (int)sizeof(gszSetupPath)) {
            gszSetupPath[0] = '\0';
            continue;
        }
        // Only a regular file is made executable: a link left by a setup
        // archive is not followed to a file outside the staging directory.
        // A missing file is skipped silently. Through the kept descriptor,
        // whatever the name of the directory leads to by now.
        const char *name = kExecutables[i] + 1;
        struct stat st;
        if (fstatat(gStagingDir.nFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            fchmodat(gStagingDir.nFd, name, 0700, 0) != 0) {
            // Left as it is: a "setup" that cannot be executed is reported
            // when it is started.
        }
    }
    if (gszSetupPath[0] == '\0')
        FatalExit("%s: path of the setup program too long (%s)\n", gpProgramName,
                  printable_name(gStagingDir.szPath));
}

void LinkStagedLibraries(void)
{
    DIR *dir = ListStagingDir();
    if (dir == NULL)
        return;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        makeSymLink(entry->d_name);
    }
    closedir(dir);
}

void AddSpaceAllowance(const struct ArchDirectory *archive)
{
    if (archive != NULL) {
        AddSaturated(&nMinTempSize, STAGING_ALLOWANCE_ARCHIVE);
        AddSaturated(&nMinTempSize, LargestSetupArchive(archive));
    } else {
        AddSaturated(&nMinTempSize, STAGING_ALLOWANCE_LOOSE);
    }
}

void RunLibraryPass(struct ArchDirectory *archive)
{
    if (archive != NULL)
        UnpackBIG2Temp(archive, PASS_LIBRARY);
    else
        Unpack2Temp(PASS_LIBRARY);
    AddSpaceAllowance(archive);
}

void RunMainPass(struct ArchDirectory *archive)
{
    if (!UnpackMainPassInWorkers(archive)) {
        if (archive != NULL)
            UnpackBIG2Temp(archive, PASS_MAIN);
        else
            Unpack2Temp(PASS_MAIN);
    }
    CheckSetupArchivesUnpacked();
}

// Writes setup.ini and zimrc and makes the programs executable; a file that
// cannot be written, or no setup program, ends the run.
static void FinishStagedSetup(int bArchiveMode, unsigned char bPatch)
{
    errno = 0;
    if (!WriteSetupIni(bArchiveMode))
        FatalExit("%s: cannot write %s/setup.ini (%s)\n", gpProgramName,
                  printable_name(gStagingDir.szPath), CauseText("path too long"));
    errno = 0;
    if (!WriteZimrc(bPatch))
        FatalExit("%s: cannot write %s/zimrc (%s)\n", gpProgramName,
                  printable_name(gStagingDir.szPath), CauseText("path too long"));
    MakeSetupExecutable();
    // Looked up in the directory the launcher made (its descriptor): a name
    // that now leads elsewhere is refused as such before the setup program
    // starts, not reported as a missing file.
    struct stat st;
    if (fstatat(gStagingDir.nFd, "setup", &st, AT_SYMLINK_NOFOLLOW) != 0)
        FatalExit("%s: the setup program %s is missing after unpacking\n", gpProgramName,
                  printable_name(gszSetupPath));
}

int InstallSetupFile(struct ArchDirectory *archive)
{
    unsigned char bPatch = 0;

    // From here on a signal that ends the run removes the staging directory,
    // after the unpacking workers (if any run) have been ended and reaped
    // (EndBySignal); the launcher's wait for its workers is a polling point
    // too.
    InstallSignalHandlers();
    gpWorkerWaitHook = EndIfSignalled;
    // Patch mode's copies count into the totals and show progress.
    gpCopyProgress = __UnzipCallback;
    gpCopyCount = __EnumFilesCallBack;
    if (archive == NULL)
        CheckTrustedSignature(NULL); // archive mode checked when it opened the file
    CreateStagingDir();

    RunLibraryPass(archive);
    LinkStagedLibraries();

    // Patch mode has written its own message when it fails.
    if (!HandlePatch(archive, gStagingDir.szPath, gStagingDir.nFd, &bPatch, PATCH_COUNT_PASS) &&
        bPatch)
        FatalExit("%s", "");

    if (!CheckFreeSpace(gStagingDir.szPath))
        FatalExit("%s: The temporary directory is full. (%s)\n", gpProgramName,
                  printable_name(gStagingDir.szPath));

    RunMainPass(archive);

    if (!HandlePatch(archive, gStagingDir.szPath, gStagingDir.nFd, &bPatch, PATCH_COPY_PASS))
        FatalExit("%s", "");

    DrawProgress(100);
    FinishStagedSetup(archive != NULL, bPatch);
    LinkStagedLibraries();
    return 1;
}

void InstallBigSetupFile(uint64_t nDirOffset, int bExtract)
{
    nSetupSize = nDirOffset;
    // Kept for the rest of the run with the entries it owns (and off the
    // stack: the entry table is large). Emptied by ArchDirectory_Init at
    // each call.
    static struct ArchDirectory archive;
    ArchDirectory_Init(&archive);
    if (!ArchDirectory_SetArchFile(&archive, gszProgramPath))
        FatalExit("%s: cannot open archivefile %s\n", gpProgramName,
                  printable_name(gszProgramPath));
    // Before anything is written: -extract as much as a run.
    CheckTrustedSignature(&archive);

    if (bExtract) {
        if (gszExtractDir[0] != '\0') {
            if (chdir(gszExtractDir) != 0)
                FatalExit("%s: could not change directory (%s)\n", gpProgramName,
                          printable_name(gszExtractDir));
        } else {
            strcpy(gszExtractDir, ".");
        }
        fprintf(stderr, " extracting files please wait...\n");
        int nFailed = ArchDirectory_ExtractAll(&archive);
        fflush(stdout);
        exit(nFailed == 0 ? 0 : QV_EXIT_FATAL);
    }

    InstallSetupFile(&archive);
}
