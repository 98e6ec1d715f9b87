// The stand-in setup program's view of the product (see source.h): it
// reads setup.ini and walks the archive directory of the launcher file at
// the offset given there, as the real setup program does, or lists the
// loose files.
#include "standin/setup/source.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Most entries and longest member name of an archive directory.
enum { MAX_ENTRIES = 10000, MAX_NAME = 254, COPY_SIZE = 65536 };

static const char kProductPrefix[] = "f_";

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
            source->offset = strtol(line + 7, NULL, 10);
    }
    fclose(fp);
    return source->path[0] != '\0';
}

static int ReadU32(FILE *fp, uint32_t *value)
{
    unsigned char b[4];
    if (fread(b, 1, 4, fp) != 4)
        return 0;
    *value = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return 1;
}

// Copies size bytes at position pos of fp into the file out. Returns 1.
static int CopyOut(FILE *fp, long pos, uint32_t size, const char *out)
{
    if (fseek(fp, pos, SEEK_SET) != 0)
        return 0;
    FILE *dst = fopen(out, "wb");
    if (dst == NULL)
        return 0;
    char *buf = (char *)malloc(COPY_SIZE);
    int bOk = buf != NULL;
    while (bOk && size > 0) {
        size_t want = size < (uint32_t)COPY_SIZE ? size : (size_t)COPY_SIZE;
        size_t got = fread(buf, 1, want, fp);
        if (got != want || fwrite(buf, 1, got, dst) != got)
            bOk = 0;
        size -= (uint32_t)got;
    }
    free(buf);
    if (fclose(dst) != 0)
        bOk = 0;
    return bOk;
}

struct Entry {
    uint32_t offset;
    uint32_t size;
    char name[MAX_NAME + 1];
};

static int ForEachMember(const struct SetupSource *source, const char *workDir,
                         ProductCallBack fn, void *extra, char *err, int errSize)
{
    FILE *fp = fopen(source->path, "rb");
    if (fp == NULL) {
        snprintf(err, errSize, "cannot open %s", source->path);
        return 0;
    }
    uint32_t format, count;
    if (fseek(fp, source->offset, SEEK_SET) != 0 || !ReadU32(fp, &format) ||
        !ReadU32(fp, &count) || count > MAX_ENTRIES) {
        snprintf(err, errSize, "no archive directory at offset %ld", source->offset);
        fclose(fp);
        return 0;
    }
    struct Entry *entries = (struct Entry *)calloc(count ? count : 1, sizeof(struct Entry));
    int bOk = entries != NULL;
    for (uint32_t i = 0; bOk && i < count; i++) {
        bOk = ReadU32(fp, &entries[i].offset) && ReadU32(fp, &entries[i].size);
        int len = 0;
        for (;;) {
            int c = bOk ? fgetc(fp) : EOF;
            if (c == EOF || len > MAX_NAME) {
                bOk = 0;
                break;
            }
            entries[i].name[len++] = (char)c;
            if (c == 0)
                break;
        }
    }
    if (!bOk) {
        snprintf(err, errSize, "damaged archive directory at offset %ld", source->offset);
        free(entries);
        fclose(fp);
        return 0;
    }
    long dataStart = ftell(fp);
    char tmp[SOURCE_PATH_SIZE];
    snprintf(tmp, sizeof(tmp), "%s/.standin-product.zip", workDir);
    for (uint32_t i = 0; i < count; i++) {
        if (strncmp(entries[i].name, kProductPrefix, sizeof(kProductPrefix) - 1) != 0)
            continue;
        if (CopyOut(fp, dataStart + (long)entries[i].offset, entries[i].size, tmp))
            fn(entries[i].name, tmp, extra);
        else
            fn(entries[i].name, NULL, extra);
        unlink(tmp);
    }
    free(entries);
    fclose(fp);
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
        if (snprintf(path, sizeof(path), "%s/%s", source->path, entry->d_name) <
            (int)sizeof(path))
            fn(entry->d_name, path, extra);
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
