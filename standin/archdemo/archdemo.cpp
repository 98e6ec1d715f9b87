// archdemo: prints the archive appended to its own file. It reads its own
// marker value from memory (0 as built: nothing appended), then opens its
// own file with the archive reader, which finds the marker in the file, and
// lists the directory. Exit status 0 when it listed an archive or found
// none attached, 1 when its file holds a marker value but no readable
// archive; a missing volume ends it with 255 as the reader does.
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "archive/archive.h"

// The record is large (the entry table is part of it); one per process.
static ArchDirectory gArchive;

int main(void)
{
    char self[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0 || (size_t)n >= sizeof self - 1) {
        fprintf(stderr, "archdemo: cannot find my own file\n");
        return 1;
    }
    self[n] = '\0';

    long value = ArchDirectory_GetMarkerValue();
    printf("archdemo: %s\n", self);
    if (value == 0) {
        printf("archdemo: no archive attached (marker holds the placeholder)\n");
        return 0;
    }
    printf("archdemo: marker value in memory: directory at %ld\n", value);

    ArchDirectory_Init(&gArchive);
    if (!ArchDirectory_SetArchFile(&gArchive, self)) {
        fprintf(stderr, "archdemo: cannot read the archive in %s\n", self);
        return 1;
    }
    uint32_t count = ArchDirectory_GetCount(&gArchive);
    ArchFile **entries = ArchDirectory_GetRawList(&gArchive);
    printf("%5s  %-32s %10s %10s\n", "index", "name", "size", "offset");
    for (uint32_t i = 0; i < count; i++)
        printf("%5u  %-32s %10u %10u\n", (unsigned)i, entries[i]->pName,
               (unsigned)entries[i]->nSize, (unsigned)entries[i]->nOffset);
    printf("archdemo: %u members, directory at %u, data at %u, %u volume(s)\n", (unsigned)count,
           (unsigned)gArchive.nDirOffset, (unsigned)gArchive.nDataStart,
           ArchDirectory_GetVolumeCount(&gArchive));
    return 0;
}
