// The staging directory: choosing its name under the temporary directory,
// creating and entering it, and removing it at the end of the run.
//
// The temporary directory is made absolute before the name is chosen: the
// launcher changes into the staging directory, so a relative name would no
// longer reach it when the run ends and the directory is removed.
#include "staging/staging.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unzip/unzip.h"

// Used when neither TMP nor TEMP is set ("/var/tmp/" without its "/").
static const char kDefaultTempDir[] = "/var/tmp";
// Sequence numbers tried for "qv%03u.tmp": 1 to 17575.
enum { TEMP_NAME_LAST = 17575 };

char *GetTempPath(char *out)
{
    const char *value = getenv("TMP");
    if (value == NULL)
        value = getenv("TEMP");
    if (value == NULL)
        value = kDefaultTempDir;

    out[0] = '\0';
    if (value[0] == '/') {
        size_t len = strlen(value);
        if (len + 1 > QV_PATH_SIZE)
            return out;   // does not fit: no temporary directory
        memcpy(out, value, len + 1);
        return out;
    }

    // Relative or empty: below the current directory.
    char cwd[QV_PATH_SIZE];
    if (getcwd(cwd, sizeof(cwd)) == NULL)
        return out;
    int n;
    if (value[0] == '\0')
        n = snprintf(out, QV_PATH_SIZE, "%s", cwd);
    else
        n = snprintf(out, QV_PATH_SIZE, "%s%s%s", cwd,
                     strcmp(cwd, "/") == 0 ? "" : "/", value);
    if (n < 0 || n >= QV_PATH_SIZE)
        out[0] = '\0';
    return out;
}

// Writes into out (QV_PATH_SIZE bytes) the first name from number first on
// (up to TEMP_NAME_LAST) that is free. A name counts as taken when any entry
// has it, a dangling symbolic link included: lstat, not stat, so that such a
// link is passed over rather than chosen and then refused by mkdir. Returns
// the number chosen, or 0 (out unchanged) when no name is free, the
// temporary directory is unknown or memory is short.
static unsigned FindFreeName(unsigned first, char *out)
{
    char tempDir[QV_PATH_SIZE];
    GetTempPath(tempDir);
    if (tempDir[0] == '\0')
        return 0;

    size_t dirLen = strlen(tempDir);
    // Directory, "/", "qv", up to 5 digits, ".tmp", NUL: 13 more at most.
    size_t candidateSize = dirLen + 14;
    char *candidate = (char *)malloc(candidateSize);
    if (candidate == NULL)
        return 0;

    memcpy(candidate, tempDir, dirLen + 1);
    char last = tempDir[dirLen - 1];
    if (last != '\\' && last != '/' && last != ':')
        strcat(candidate, "/");
    strncat(candidate, "qv", 5);
    size_t prefixLen = strlen(candidate);

    unsigned found = 0;
    for (unsigned n = first; n <= TEMP_NAME_LAST; n++) {
        snprintf(candidate + prefixLen, candidateSize - prefixLen, "%03u.tmp", n);
        struct stat st;
        if (lstat(candidate, &st) != 0) {
            if (strlen(candidate) + 1 <= QV_PATH_SIZE) {
                strcpy(out, candidate);
                found = n;
            }
            break;
        }
    }
    free(candidate);
    return found;
}

void GetTempFile(char *out)
{
    FindFreeName(1, out);
}

void CreateStagingDir(void)
{
    unsigned number = FindFreeName(1, gszStagingDir);
    if (number == 0)
        FatalExit("%s: cannot find temppath!\n", gpProgramName);
    // Another process may take a name between the probe and mkdir: then the
    // next free number is tried, up to the last one.
    while (mkdir(gszStagingDir, 0700) != 0) {
        char next[QV_PATH_SIZE];
        unsigned nextNumber = 0;
        if (errno == EEXIST && number < TEMP_NAME_LAST)
            nextNumber = FindFreeName(number + 1, next);
        if (nextNumber == 0)
            FatalExit("%s: could not create temporary directory (%s)\n", gpProgramName,
                      printable_name(gszStagingDir));
        memcpy(gszStagingDir, next, strlen(next) + 1);
        number = nextNumber;
    }
    if (chdir(gszStagingDir) != 0)
        FatalExit("%s: could not change to temporary directory (%s)\n", gpProgramName,
                  printable_name(gszStagingDir));
}

int KillSetupDir(void)
{
    DIR *dir = opendir(gszStagingDir);
    if (dir == NULL)
        return 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        // Relative to the opened directory, not to the current one: should
        // the change back into the staging directory have failed, the
        // launcher's own directory must not lose files of the same names.
        // A subdirectory is not descended into; it keeps the directory.
        unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
    if (chdir(gszProgramDir) != 0) {
        // The launcher lies in the root directory (empty gszProgramDir) or
        // its directory went away; the staging path is absolute anyway.
    }
    return rmdir(gszStagingDir);
}
