// The stand-in setup program's view of the product (see source.h): it
// finds its own directory, reads setup.ini there and walks the archive directory of the launcher file (it
// must lie at the offset given there), or lists the loose files.
#include "standin/setup/source.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "archive/archive.h"

static const char kProductPrefix[] = "f_";

int OwnDirectory(char *out, size_t size)
{
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n <= 0)
        return 0;
    out[n] = '\0';
    char *slash = strrchr(out, '/');
    if (!slash)
        return 0;
    if (slash == out)
        slash[1] = '\0';
    else
        *slash = '\0';
    return 1;
}

int ReadSetupSource(const char *stagingDir, struct SetupSource *source)
{
    memset(source, 0, sizeof(*source));
    char path[SOURCE_PATH_SIZE];
    if (snprintf(path, sizeof(path), "%s/setup.ini", stagingDir) >= (int)sizeof(path))
        return 0;
    FILE *fp = fopen(path, "r");
    if (fp == NULL)
        return 0;
    char line[SOURCE_PATH_SIZE + 16];
    while (fgets(line, sizeof(line), fp) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strncmp(line, "path=", 5) == 0 && strlen(line + 5) < sizeof(source->path))
            strcpy(source->path, line + 5);
        else if (strcmp(line, "big=1") == 0)
            source->bBig = 1;
        else if (strncmp(line, "offset=", 7) == 0)
            source->offset = strtoull(line + 7, NULL, 10);
    }
    fclose(fp);
    return source->path[0] != '\0';
}

// The launcher file's members, read through the launcher's own archive
// reader (which also follows the volumes); the directory it finds must be
// the one at setup.ini's offset.
static int ForEachMember(const struct SetupSource *source, const char *workDir, ProductCallBack fn,
                         void *extra, char *err, int errSize)
{
    static struct ArchDirectory archive;
    ArchDirectory_Init(&archive);
    if (!ArchDirectory_SetArchFile(&archive, source->path)) {
        snprintf(err, errSize, "cannot read the archive of %s", source->path);
        return 0;
    }
    if (archive.nDirOffset != source->offset) {
        snprintf(err, errSize, "archive directory at %llu, setup.ini says %llu",
                 (unsigned long long)archive.nDirOffset, (unsigned long long)source->offset);
        return 0;
    }
    for (uint32_t i = 0; i < archive.nCount; i++) {
        const char *name = archive.aEntries[i]->pName;
        if (strcasecmp(name, "setup.ins") == 0 && !ArchDirectory_CheckFile(&archive, name))
            fn(name, NULL, errno, extra);
        if (strncmp(name, kProductPrefix, sizeof(kProductPrefix) - 1) != 0)
            continue;
        char copy[SOURCE_PATH_SIZE];
        int n = snprintf(copy, sizeof(copy), "%s/%s", workDir, name);
        // A copy that failed leaves nothing behind; only a made one is removed.
        errno = 0;
        if (n > 0 && n < (int)sizeof(copy) && ArchDirectory_GetFile(&archive, name, workDir)) {
            fn(name, copy, 0, extra);
            unlink(copy);
        } else {
            fn(name, NULL, errno, extra);
        }
    }
    return 1;
}

static int ForEachLooseFile(const struct SetupSource *source, ProductCallBack fn, void *extra,
                            char *err, int errSize)
{
    DIR *dir = opendir(source->path);
    if (dir == NULL) {
        snprintf(err, errSize, "cannot list %s", source->path);
        return 0;
    }
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strncmp(entry->d_name, kProductPrefix, sizeof(kProductPrefix) - 1) != 0)
            continue;
        char path[SOURCE_PATH_SIZE];
        if (snprintf(path, sizeof(path), "%s/%s", source->path, entry->d_name) < (int)sizeof(path))
            fn(entry->d_name, path, 0, extra);
    }
    closedir(dir);
    return 1;
}

int ForEachProduct(const struct SetupSource *source, const char *workDir, ProductCallBack fn,
                   void *extra, char *err, int errSize)
{
    if (source->bBig)
        return ForEachMember(source, workDir, fn, extra, err, errSize);
    return ForEachLooseFile(source, fn, extra, err, errSize);
}
