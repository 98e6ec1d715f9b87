// The launcher file's own options that read it instead of running it:
// "--qvsetup-info" (what the file holds), "--qvsetup-list" (the files in
// its setup and product archives), "--qvsetup-extract DIR" (the setup
// archives' files, as staging unpacks them) and "--qvsetup-unpack MEMBER
// DIR" (the files of one product archive: how a setup program that is a
// shell script reaches the product).
//
// They read the launcher file through the same reader as a run (every
// volume checked, the checksum record loaded and its program and directory
// checked), and the two that write run the trust check first and unpack
// with staging's own machinery: the same engine options, screening, path
// safety, checks, progress and messages. What needs a private place for a
// copy (the list's archive ends, the product archive) gets a staging
// directory below the checked temporary directory, which the end of the
// work, a failure and a signal all remove; the target directory of extract
// and unpack is the user's and stays as far as it was written.
#include "staging/staging_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "archive/archive.h"
#include "progress/progress.h"
#include "signature/minisign.h"
#include "unzip/unzip.h"

// What the messages call the two kinds of archive.
static const char kSetupKind[] = "setup archive";
static const char kProductKind[] = "product archive";

// The launcher file as the options read it: one per process (the entry
// table makes it large), filled by OpenOwnArchive.
static struct ArchDirectory gOwnArchive;
// The archive "--qvsetup-list" is enumerating (its member name), for the
// listing callback; set by ListLauncherFileArchives around each
// enumeration.
static const char *gpListedArchive = NULL;

static int IsProductArchiveName(const char *name)
{
    return strncmp(name, "f_", 2) == 0;
}

// What member i of archive is: a setup archive ("f0_"), a product archive
// ("f_"), the checksum record, the launcher program's copy that "-extract"
// starts from (a first member "setup") or another member.
static const char *MemberKind(const struct ArchDirectory *archive, uint32_t i)
{
    const char *name = archive->aEntries[i]->pName;
    if (IsSetupArchive(name))
        return "setup-archive";
    if (IsProductArchiveName(name))
        return "product-archive";
    if (archive->bSums && i + 1 == archive->nCount)
        return "checksums";
    if (i == 0 && strcmp(name, "setup") == 0)
        return "template";
    return "other";
}

// Opens the launcher file as its archive (every volume checked; a damaged
// program or directory ends the process in the reader). A launcher without
// an archive has nothing to read. Returns the archive.
static struct ArchDirectory *OpenOwnArchive(void)
{
    if (ArchDirectory_GetMarkerValue() == 0)
        FatalExit("%s: %s has no archive attached\n", gpProgramName,
                  printable_name(gszProgramPath));
    ArchDirectory_Init(&gOwnArchive);
    if (!ArchDirectory_SetArchFile(&gOwnArchive, gszProgramPath))
        FatalExit("%s: cannot open archivefile %s\n", gpProgramName,
                  printable_name(gszProgramPath));
    nSetupSize = gOwnArchive.nDirOffset;
    return &gOwnArchive;
}

// The signature line of "--qvsetup-info": what the signature block says,
// without checking it.
static void PrintSignatureState(const struct ArchDirectory *archive)
{
    unsigned char block[ARCH_SIGN_BLOCK_SIZE];
    uint64_t pos = 0;
    int found = ArchDirectory_GetSignBlock(archive, block, &pos);
    if (found < 0)
        FatalExit("%s: cannot read the signature of %s (%s)\n", gpProgramName,
                  printable_name(gszProgramPath),
                  errno != 0 ? strerror(errno) : "the launcher file is cut short");
    if (found == 0 ||
        (memcmp(block, ARCH_SIGN_MAGIC, 4) == 0 && memcmp(block + 4, "\0\0", 2) == 0)) {
        printf("signature: none\n");
        return;
    }
    if (memcmp(block, ARCH_SIGN_MAGIC, 4) != 0) {
        printf("signature: a damaged signature block\n");
        return;
    }
    char id[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(block + 8, id);
    if (memcmp(block + 4, "ED\0\0", 4) != 0) {
        printf("signature: of an unknown kind, key id %s\n", id);
        return;
    }
    printf(
        "signature: key id %s, not checked here (only a key the machine already trusts "
        "can show whose it is)\n",
        id);
}

// Prints the builder line of archive: the packer's name and version and
// the file's date (UTC) with where the date came from, or that the file
// records neither.
static void PrintBuilder(const struct ArchDirectory *archive)
{
    char name[ARCH_BUILD_NAME_SIZE];
    uint64_t when = 0;
    uint32_t source = 0;
    int found = ArchDirectory_GetBuildInfo(archive, name, &when, &source);
    if (found < 0)
        FatalExit("%s: cannot read the checksum record of %s (%s)\n", gpProgramName,
                  printable_name(gszProgramPath),
                  errno != 0 ? strerror(errno) : "the launcher file is cut short");
    if (found == 0) {
        printf("built by: not recorded (an older packer)\n");
        return;
    }
    char date[40] = "an unreadable date";
    time_t t = (time_t)when;
    struct tm tm;
    if ((uint64_t)t == when && gmtime_r(&t, &tm))
        strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
    const char *from = source == ARCH_BUILD_TIME_EPOCH    ? "SOURCE_DATE_EPOCH"
                       : source == ARCH_BUILD_TIME_INPUTS ? "the newest packed file's time"
                                                          : "of an unknown kind";
    printf("built by: %s, %s (%s)\n", printable_name(name), date, from);
}

void ShowLauncherFileInfo(const char *launcherVersion)
{
    struct ArchDirectory *archive = OpenOwnArchive();
    printf("file: %s\n", printable_name(gszProgramPath));
    printf("launcher: qvsetup %s\n", launcherVersion);
    PrintBuilder(archive);
    printf("layout: %s, directory at %llu, data at %llu\n",
           archive->nFormat == ARCH_FORMAT_WIDE ? "wide" : "classic",
           (unsigned long long)archive->nDirOffset, (unsigned long long)archive->nDataStart);
    printf("members: %u\n", (unsigned)archive->nCount);
    for (uint32_t i = 0; i < archive->nCount; i++)
        printf("  %-16s %12llu  %s\n", MemberKind(archive, i),
               (unsigned long long)archive->aEntries[i]->nSize,
               printable_name(archive->aEntries[i]->pName));
    unsigned nVolumes = ArchDirectory_GetVolumeCount(archive);
    const struct ArchFile *last = archive->aEntries[archive->nCount - 1];
    uint64_t end = archive->nDataStart + last->nOffset + last->nSize;
    printf("volumes: %u\n", nVolumes);
    for (unsigned k = 0; k < nVolumes; k++) {
        char path[ARCH_PATH_SIZE];
        // Checked by the reader: every volume's path fits (else path is empty).
        ArchDirectory_GetArchFileName(archive, (uint16_t)k, path);
        uint64_t size = k + 1 < nVolumes ? archive->nVolumeSize
                                         : end - (uint64_t)k * archive->nVolumeSize;
        printf("  %-16s %12llu  %s\n", "volume", (unsigned long long)size, printable_name(path));
    }
    printf("checksum record: %s\n", archive->bSums ? "yes" : "no");
    PrintSignatureState(archive);
    CheckStandardOutput();
}

// The listing callback: one line, the archive, the member's size and its
// name (a line that cannot be written marks standard output's error).
// Returns 0; the result is not used.
static int PrintListedMember(const char *name, uint64_t size, int32_t extra)
{
    (void)extra;
    printf("%s %llu %s\n", printable_name(gpListedArchive), (unsigned long long)size,
           printable_name(name));
    return 0;
}

void ListLauncherFileArchives(void)
{
    struct ArchDirectory *archive = OpenOwnArchive();
    InstallSignalHandlers();
    CreateStagingDir();
    for (uint32_t i = 0; i < archive->nCount; i++) {
        EndIfSignalled();
        const char *name = archive->aEntries[i]->pName;
        if (!IsSetupArchive(name) && !IsProductArchiveName(name))
            continue;
        uint64_t start;
        const char *kind = IsSetupArchive(name) ? kSetupKind : kProductKind;
        if (!CopyArchiveEnd(archive, name, &start))
            FailArchiveCopy(kind, name, errno);
        gpListedArchive = name;
        int r = VEZurorEnumFiles64(name, "*", PrintListedMember, 0);
        gpListedArchive = NULL;
        unlink(name);
        CheckEnumeration(kind, name, r);
        if (ferror(stdout))
            break;   // CheckStandardOutput ends the process
    }
    KillSetupDir();
    CheckStandardOutput();
}

// Whether the directory fd holds nothing but "." and "..". Returns 1 or 0
// (also when it cannot be read).
static int DirIsEmpty(int fd)
{
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = own >= 0 ? fdopendir(own) : NULL;
    if (d == NULL) {
        if (own >= 0)
            close(own);
        return 0;
    }
    int bEmpty = 1;
    struct dirent *entry;
    while (bEmpty && (entry = readdir(d)) != NULL)
        bEmpty = strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0;
    closedir(d);
    return bEmpty;
}

// The target directory of extract and unpack: dir is made (mode 0777 less
// the umask; only its last component, as the directory above must exist),
// or taken when it is an empty directory (a link to one too, as the user
// named it). Anything else ends the process before anything is written.
// Makes it the current directory, writes its absolute, physical path into
// absPath (QV_PATH_SIZE bytes) and returns its descriptor.
static int OpenTargetDir(const char *dir, char *absPath)
{
    if (mkdir(dir, 0777) != 0 && errno != EEXIST)
        FatalExit("%s: cannot create the directory %s (%s)\n", gpProgramName, printable_name(dir),
                  strerror(errno));
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        FatalExit("%s: cannot open the directory %s (%s)\n", gpProgramName, printable_name(dir),
                  strerror(errno));
    if (!DirIsEmpty(fd))
        FatalExit("%s: %s is not empty: name a new or an empty directory\n", gpProgramName,
                  printable_name(dir));
    if (fchdir(fd) != 0 || getcwd(absPath, QV_PATH_SIZE) == NULL)
        FatalExit("%s: cannot change to the directory %s (%s)\n", gpProgramName,
                  printable_name(dir), strerror(errno));
    return fd;
}

// The end of an extraction that fails or is ended by a signal: the workers
// are ended, and the copies of the setup archives that lie in the target
// directory while they are unpacked (regular files of their member names
// at its top) are removed; what was unpacked stays for the user to see.
static void EndFailedExtraction(void)
{
    KillWorkers();
    for (uint32_t i = 0; gStagingDir.nFd >= 0 && i < gOwnArchive.nCount; i++) {
        const char *name = gOwnArchive.aEntries[i]->pName;
        struct stat st;
        if (IsSetupArchive(name) && fstatat(gStagingDir.nFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            unlinkat(gStagingDir.nFd, name, 0);
    }
}

// Forgets the target directory that extract keeps as the staging directory's
// record, so that nothing removes what was written there.
static void ForgetTargetDir(void)
{
    if (gStagingDir.nFd >= 0)
        close(gStagingDir.nFd);
    gStagingDir.nFd = -1;
    gStagingDir.szPath[0] = '\0';
}

// EndBySignal's hook during an extraction: its end (EndFailedExtraction),
// then the target directory forgotten, so that the clean-up that follows
// leaves it.
static void EndExtractionBySignal(void)
{
    EndFailedExtraction();
    ForgetTargetDir();
}

void ExtractSetupArchivesTo(const char *dir)
{
    struct ArchDirectory *archive = OpenOwnArchive();
    CheckTrustedSignature(archive);
    // The staging passes write into the directory of the record, which
    // this run did not make as its staging directory (no owner): a failure
    // ends the workers and leaves the directory as far as it was unpacked
    // (FatalExit's hook), and so does a signal (its hook forgets the
    // directory before the clean-up).
    int fd = OpenTargetDir(dir, gStagingDir.szPath);
    struct stat st;
    if (fstat(fd, &st) != 0)
        FatalExit("%s: cannot examine the directory %s (%s)\n", gpProgramName, printable_name(dir),
                  strerror(errno));
    gStagingDir.nFd = fd;
    gStagingDir.nDev = st.st_dev;
    gStagingDir.nIno = st.st_ino;
    gpFatalExitHook = EndFailedExtraction;
    gpSignalEndHook = EndExtractionBySignal;
    InstallSignalHandlers();
    gpWorkerWaitHook = EndIfSignalled;

    RunLibraryPass(archive);
    LinkStagedLibraries();
    if (!CheckFreeSpace(gStagingDir.szPath))
        FatalExit("%s: %s has not enough free space for the setup files\n", gpProgramName,
                  printable_name(gStagingDir.szPath));
    RunMainPass(archive);
    DrawProgress(100);
    LinkStagedLibraries();
    ForgetTargetDir();
}

// The product archive called exactly member (the directory's own name, case
// and all), or NULL when the archive holds none.
static const struct ArchFile *
FindProductArchive(const struct ArchDirectory *archive, const char *member)
{
    if (!IsProductArchiveName(member))
        return NULL;
    for (uint32_t i = 0; i < archive->nCount; i++)
        if (strcmp(archive->aEntries[i]->pName, member) == 0)
            return archive->aEntries[i];
    return NULL;
}

void UnpackProductArchiveTo(const char *member, const char *dir)
{
    struct ArchDirectory *archive = OpenOwnArchive();
    const struct ArchFile *e = FindProductArchive(archive, member);
    if (e == NULL)
        FatalExit("%s: %s holds no product archive %s (see --qvsetup-info)\n", gpProgramName,
                  printable_name(gszProgramPath), printable_name(member));
    CheckTrustedSignature(archive);
    static char szTargetPath[QV_PATH_SIZE];   // the target's absolute path
    int targetFd = OpenTargetDir(dir, szTargetPath);
    InstallSignalHandlers();
    // The copy goes into a staging directory of its own, which the fatal
    // exit and a signal remove (never the target directory).
    CreateStagingDir();
    const char *name = e->pName;
    errno = 0;
    if (!ArchDirectory_GetFile(archive, name, "."))
        FailArchiveCopy(kProductKind, name, errno);
    int r = VEZurorEnumFiles64(name, "*", __EnumFilesCallBack, 0);
    CheckEnumeration(kProductKind, name, r);
    ScreenArchive(kProductKind, name);
    if (!CheckFreeSpace(szTargetPath))
        FatalExit("%s: %s has not enough free space for the product archive %s\n", gpProgramName,
                  printable_name(szTargetPath), printable_name(name));

    char zipPath[QV_PATH_SIZE];
    int n = snprintf(zipPath, sizeof zipPath, "%s/%s", gStagingDir.szPath, name);
    if (n < 0 || n >= (int)sizeof zipPath)
        FatalExit("%s: path of the product archive %s too long\n", gpProgramName,
                  printable_name(name));
    if (fchdir(targetFd) != 0)
        FatalExit("%s: cannot change to the directory %s (%s)\n", gpProgramName,
                  printable_name(szTargetPath), strerror(errno));
    DrawProgress(0);
    ExtractArchive(kProductKind, zipPath, name, __UnzipCallback);
    DrawProgress(100);
    close(targetFd);
    KillSetupDir();
}
