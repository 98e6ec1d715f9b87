// Applying a patch list. "patch.inf" is a text file: its first line names
// the products the patch set applies to, separated by ';'; every further
// line is a file of the installation's program directory, either a plain
// name or one directory level and a name, which may hold '*' and '?'.
//
// HandlePatch runs twice from setup staging. The count pass adds the sizes
// of the listed files to the space and progress totals; the copy pass copies
// them into the staging directory (never over a file the patch set itself
// brought) and points KIV_FONTPATH_PRIVATE at the installation. Both passes
// stop at the first line that cannot be handled and name it, so that a
// missing file ends the run before the main unpacking with a message.
//
// The count pass keeps the size it counted for each file, and the copy pass
// copies no file beyond that size: the free-space check made room for these
// sizes only, and a file of the installation that grew in between (or one
// that appeared and matches a wildcard) fails its line instead.
#include "patch/patch.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "archive/archive.h"
#include "base/base.h"

// The assignment "KIV_FONTPATH_PRIVATE=<installation root>/share/fonts/truetype"
// of the last successful copy pass, put into the environment with putenv(),
// which keeps the pointer: it lives for the rest of the process, so that
// the setup program, started later, inherits it. Written only by
// HandlePatch (SetFontPath); never reset: the environment points at it.
char gszFontPathEnv[QV_PATH_SIZE];

static const char kPatchList[] = "patch.inf";
static const char kFontPathName[] = "KIV_FONTPATH_PRIVATE";
static const char kFontPathTail[] = "/share/fonts/truetype";
// The tail ProgramDirOf gives the program directory.
static const char kProgramSuffix[] = "/program";

// One file the count pass counted: its source path, as CopyFile builds it
// from the directory and the name, and the size counted.
struct CountedFile {
    char *pszPath;
    int64_t nSize;
};

// What the last count pass counted, in the order it met the files; emptied
// at the start of each count pass (ForgetCounted), filled by it
// (RememberCounted) and read by the copy pass (CountedSize). The records
// and their paths are on the heap.
static struct CountedFile *gaCounted = NULL;
static size_t gnCounted = 0;       // records in use
static size_t gnCountedRoom = 0;   // records allocated
// Where the next look-up starts: just past the last record found, since the
// copy pass meets the files in the order the count pass did.
static size_t gnCountedNext = 0;

static void ForgetCounted(void)
{
    for (size_t i = 0; i < gnCounted; i++)
        free(gaCounted[i].pszPath);
    gnCounted = 0;
    gnCountedNext = 0;
}

// Adds a record of path and size. Returns 1, or 0 when there is no memory.
static int RememberCounted(const char *path, int64_t size)
{
    if (gnCounted == gnCountedRoom) {
        size_t room = gnCountedRoom ? gnCountedRoom * 2 : 64;
        if (room > SIZE_MAX / sizeof *gaCounted)
            return 0;
        struct CountedFile *grown =
            (struct CountedFile *)realloc(gaCounted, room * sizeof *gaCounted);
        if (grown == NULL)
            return 0;
        gaCounted = grown;
        gnCountedRoom = room;
    }
    char *copy = strdup(path);
    if (copy == NULL)
        return 0;
    gaCounted[gnCounted].pszPath = copy;
    gaCounted[gnCounted].nSize = size;
    gnCounted++;
    return 1;
}

// The size the count pass counted for path; 0 when it did not meet it.
static int64_t CountedSize(const char *path)
{
    for (size_t i = 0; i < gnCounted; i++) {
        size_t k = (gnCountedNext + i) % gnCounted;
        if (strcmp(gaCounted[k].pszPath, path) == 0) {
            gnCountedNext = k + 1;
            return gaCounted[k].nSize;
        }
    }
    return 0;
}

// Counts or copies dir/name into dstDir with CopyFile. The count pass
// records the size counted; the copy pass holds the copy to that size, or
// to 0 for a file the count pass did not meet, so that such a file fails
// unless it is empty. Returns CopyFile's result; 0 also when the path does
// not fit or there is no memory for the record.
static int PatchFile(const char *dir, const char *dstDir, const char *name, int bCountOnly)
{
    char path[QV_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= sizeof path)
        return 0;
    int64_t size = bCountOnly ? 0 : CountedSize(path);
    if (!CopyFile(dir, dstDir, name, bCountOnly, &size))
        return 0;
    return !bCountOnly || RememberCounted(path, size);
}

// Returns 1 when dir/name is a directory (not followed as a file to copy).
static int IsSubdirectory(const char *dir, const char *name)
{
    char path[QV_PATH_SIZE];
    struct stat st;
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= sizeof path)
        return 0;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int CopyFilesWithWildcard(const char *srcDir, const char *dstDir, const char *entry, int bCountOnly)
{
    char listDir[QV_PATH_SIZE];
    int k = CheckForSlash(entry);
    int n;
    if (k != 0)
        n = snprintf(listDir, sizeof listDir, "%s/%.*s", srcDir, k - 1, entry);
    else
        n = snprintf(listDir, sizeof listDir, "%s", srcDir);
    if (n < 0 || (size_t)n >= sizeof listDir)
        return 0;
    const char *pattern = entry + k;

    DIR *d = opendir(listDir);
    if (!d)
        return 0;

    int bMatched = 0;
    int bFailed = 0;
    struct dirent *de;
    while ((de = readdir(d)) != 0) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        if (!WildcardMatch(pattern, de->d_name))
            continue;
        // Only files are copied; a matching subdirectory is none of them.
        if (IsSubdirectory(listDir, de->d_name))
            continue;
        bMatched = 1;
        if (!PatchFile(listDir, dstDir, de->d_name, bCountOnly)) {
            bFailed = 1;
            break;
        }
    }
    closedir(d);
    return bMatched && !bFailed;
}

// Returns 1 when a patch-list entry names something inside the program
// directory: not an absolute path and no ".." component. Anything else
// could reach files outside the installation, and its copy could land
// outside the staging directory.
static int IsInstallationEntry(const char *entry)
{
    return entry[0] != '/' && !HasParentComponent(entry);
}

// Returns 1 when the launcher carries a patch list: the member "patch.inf"
// of archive, or in loose-file mode the file beside the launcher.
static int CarriesPatchList(struct ArchDirectory *archive)
{
    if (archive)
        return ArchDirectory_ExistsFile(archive, kPatchList) != 0;
    char path[QV_PATH_SIZE];
    struct stat st;
    int n = snprintf(path, sizeof path, "%s/%s", gszProgramDir, kPatchList);
    return n >= 0 && (size_t)n < sizeof path && stat(path, &st) == 0;
}

// Finds the program directory for the product names of the first line
// (separated by ';', blanks belong to the names). Returns 1 with the path
// in progDir (QV_PATH_SIZE bytes), 0 when no product is installed. The
// runtime library is loaded from stagingDir (stagingDirFd).
static int FindProgramDir(const char *stagingDir, int stagingDirFd, const char *products,
                          char *progDir)
{
    char name[QV_PATH_SIZE];
    const char *p = products;
    for (;;) {
        const char *end = strchr(p, ';');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // Part of the first line, which fits a QV_PATH_SIZE buffer.
        memcpy(name, p, len);
        name[len] = '\0';
        if (FindInstallPath(stagingDir, stagingDirFd, name, progDir))
            return 1;
        if (!end)
            return 0;
        p = end + 1;
    }
}

// Puts KIV_FONTPATH_PRIVATE = installation root + "/share/fonts/truetype"
// into the environment; the root is progDir without its "/program".
static int SetFontPath(const char *progDir)
{
    char assignment[QV_PATH_SIZE];
    size_t len = strlen(progDir);
    size_t suffixLen = strlen(kProgramSuffix);
    size_t rootLen = len >= suffixLen ? len - suffixLen : 0;
    int n = snprintf(assignment, sizeof assignment, "%s=%.*s%s", kFontPathName, (int)rootLen,
                     progDir, kFontPathTail);
    if (n < 0 || (size_t)n >= sizeof assignment) {
        fprintf(stderr, "\ncould not set fontpath: '%s'", assignment);
        return 0;
    }
    memcpy(gszFontPathEnv, assignment, (size_t)n + 1);
    if (putenv(gszFontPathEnv) != 0) {
        fprintf(stderr, "\ncould not set fontpath: '%s'", gszFontPathEnv);
        return 0;
    }
    return 1;
}

// How the patch list turned out.
enum PatchListState {
    PATCH_LIST_NONE,    // the launcher carries none: no patch set
    PATCH_LIST_BAD,     // it carries one that could not be staged or opened
    PATCH_LIST_OPEN     // staged and opened for reading
};

// Stages the patch list and opens it. Sets *pbIsPatch to whether this is a
// patch set and writes the list's absolute path (for the messages) into
// listPath (QV_PATH_SIZE bytes). Returns PATCH_LIST_OPEN with the stream
// in *pFp, PATCH_LIST_NONE, or PATCH_LIST_BAD after a message.
static PatchListState OpenPatchList(struct ArchDirectory *archive, const char *stagingDir,
                                    unsigned char *pbIsPatch, char *listPath, FILE **pFp)
{
    int got;
    // In both passes the current directory is the staging directory; the
    // archive reader's output path is short, so the member goes to "." (as
    // the setup archives do) and is read back through the same short path,
    // whatever the length of the temporary directory.
    const char *stageDir = archive ? "." : stagingDir;
    if (archive) {
        got = ArchDirectory_GetFile(archive, kPatchList, stageDir);
        // A list whose bytes do not match the launcher file's checksum
        // record ends the run before anything of it is used.
        if (!got && errno == EBADMSG)
            FatalExit(ARCH_DAMAGED_MEMBER_FMT, gpProgramName, kPatchList,
                      printable_name(gszProgramPath));
    } else
        got = CopyFile(gszProgramDir, stageDir, kPatchList, 0, NULL);
    *pbIsPatch = got ? 1 : 0;
    int n = snprintf(listPath, QV_PATH_SIZE, "%s/%s", stagingDir, kPatchList);
    if (!got) {
        if (!CarriesPatchList(archive))
            return PATCH_LIST_NONE;
        // A patch set whose list could not be staged (no room, a path too
        // long) must not run as a full setup.
        *pbIsPatch = 1;
        fprintf(stderr, "\nerror in patch file '%s'", printable_name(listPath));
        return PATCH_LIST_BAD;
    }

    char stagedList[QV_PATH_SIZE];
    int nStaged = snprintf(stagedList, sizeof stagedList, "%s/%s", stageDir, kPatchList);
    int bFits = n >= 0 && n < QV_PATH_SIZE && nStaged >= 0 && (size_t)nStaged < sizeof stagedList;
    FILE *fp = bFits ? fopen(stagedList, "r") : 0;
    if (!fp) {
        fprintf(stderr, "\nerror in patch file '%s'", printable_name(listPath));
        return PATCH_LIST_BAD;
    }
    *pFp = fp;
    return PATCH_LIST_OPEN;
}

// Reads the product line of the list fp and finds the installation's
// program directory (the one given with -patch, else the first installed
// product's, the runtime library loaded from stagingDir) into progDir
// (QV_PATH_SIZE bytes). Returns 1, or 0 after a message.
static int FindPatchTarget(FILE *fp, const char *listPath, const char *stagingDir, int stagingDirFd,
                           char *progDir)
{
    char line[QV_PATH_SIZE];
    int bCut;
    // The product line; a cut one could name a product that is not meant.
    if (ReadWholeLine(fp, line, sizeof line, &bCut) == 0 || bCut) {
        fprintf(stderr, "\nerror in patch file '%s'", printable_name(listPath));
        return 0;
    }
    if (gszPatchPath[0] != '\0') {
        if (!ProgramDirOf(gszPatchPath, progDir)) {
            fprintf(stderr, "\nPath to office installation is invalid '%s'!\n",
                    printable_name(gszPatchPath));
            return 0;
        }
    } else if (!FindProgramDir(stagingDir, stagingDirFd, line, progDir)) {
        fprintf(stderr, "\nQuillon 6.0 / Quillmark 6.0 was not found on your system.");
        fprintf(stderr, "\nTo specify the folder manually use:\n");
        fprintf(stderr, "\n%s -patch <path to installation>\n", gpProgramName);
        return 0;
    }
    return 1;
}

// Counts or copies every entry of the rest of the list fp from progDir
// into the staging directory stagingDir, up to the first one that fails. A
// line that was cut names no file of the installation. Returns 1, or 0
// after a message.
static int CopyPatchEntries(FILE *fp, const char *listPath, const char *progDir,
                            const char *stagingDir, int bCountOnly)
{
    char line[QV_PATH_SIZE];
    int bCut;
    do {
        if (ReadWholeLine(fp, line, sizeof line, &bCut) == 0)
            continue;
        int ok;
        if (bCut || !IsInstallationEntry(line))
            ok = 0;
        else if (strpbrk(line, "*?"))
            ok = CopyFilesWithWildcard(progDir, stagingDir, line, bCountOnly);
        else
            ok = PatchFile(progDir, stagingDir, line, bCountOnly);
        if (!ok) {
            fprintf(stderr, "\nerror copying file '%s'\nfrom: %s\nto: %s\n", printable_name(line),
                    printable_name(progDir), printable_name(stagingDir));
            return 0;
        }
    } while (!feof(fp) && !ferror(fp));
    if (ferror(fp)) {
        // The rest of the list is unknown: the pass cannot be complete.
        fprintf(stderr, "\nerror in patch file '%s'", printable_name(listPath));
        return 0;
    }
    return 1;
}

int HandlePatch(struct ArchDirectory *archive, const char *stagingDir, int stagingDirFd,
                unsigned char *pbIsPatch, int bCountOnly)
{
    char listPath[QV_PATH_SIZE];
    char progDir[QV_PATH_SIZE];
    FILE *fp = NULL;
    int ok = 0;

    if (bCountOnly)
        ForgetCounted();
    // Without a patch list this is no patch set.
    PatchListState state = OpenPatchList(archive, stagingDir, pbIsPatch, listPath, &fp);
    if (state != PATCH_LIST_OPEN)
        return state == PATCH_LIST_NONE;
    if (!FindPatchTarget(fp, listPath, stagingDir, stagingDirFd, progDir))
        goto done;
    if (!CopyPatchEntries(fp, listPath, progDir, stagingDir, bCountOnly))
        goto done;
    ok = 1;

done:
    fclose(fp);
    if (ok && !bCountOnly && !SetFontPath(progDir))
        ok = 0;
    return ok;
}
