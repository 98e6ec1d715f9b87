// Library links in the staging directory.
//
// makeSymLink gives a versioned library its shorter load name
// (libkiv.so.3.0.1 -> libkiv.so.3) and adds two fixed compatibility names.
#include "staging/staging_internal.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The two compatibility names: a name containing `part` gets the link
// `link` pointing to the staging directory's `target`.
static const struct {
    const char *part;
    const char *link;
    const char *target;
} kCompatLinks[] = {
    {"cppzhelper", "libcppzhelper3C52.so", "libcppzhelperC52.so.3"},
    {"kivhelper", "libkivhelper3C52.so", "libkivhelperC52.so.3"},
};

// Creates the link linkName -> gStagingDir.szPath/targetName in the staging
// directory (through gStagingDir.nFd). Returns 1 when it was made; 0 when it
// exists, cannot be made or a path does not fit.
static int MakeStagedLink(const char *linkName, const char *targetName)
{
    char targetPath[QV_PATH_SIZE];
    int n = snprintf(targetPath, sizeof(targetPath), "%s/%s", gStagingDir.szPath, targetName);
    if (n < 0 || n >= (int)sizeof(targetPath))
        return 0;
    if (strlen(gStagingDir.szPath) + 1 + strlen(linkName) + 1 > QV_PATH_SIZE)
        return 0;   // the link's path would not fit, as its target's does not
    return symlinkat(targetPath, gStagingDir.nFd, linkName) == 0;
}

int makeSymLink(const char *name)
{
    char copy[QV_PATH_SIZE];
    if (strlen(name) + 1 > sizeof(copy))
        return 0;
    strcpy(copy, name);

    // From the right: a dot followed by a digit counts; at the third such
    // dot the scan stops, every other dot cuts the copy.
    int nDigitDots = 0;
    for (;;) {
        char *dot = strrchr(copy, '.');
        if (dot == NULL)
            break;
        if (isdigit((unsigned char)dot[1]) && ++nDigitDots == 3)
            break;
        *dot = '\0';
    }

    int nMade = 0;
    if (nDigitDots == 3)
        nMade += MakeStagedLink(copy, name);
    for (size_t i = 0; i < sizeof(kCompatLinks) / sizeof(kCompatLinks[0]); i++) {
        if (strstr(copy, kCompatLinks[i].part) != NULL)
            nMade += MakeStagedLink(kCompatLinks[i].link, kCompatLinks[i].target);
    }
    return nMade;
}
