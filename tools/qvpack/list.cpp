// qvpack list: reads a launcher file through the archive reader, exactly
// as the launcher reads its own file, and prints member names with control
// characters escaped, the volumes each member lies in and a summary.
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "base/base.h"
#include "tools/qvpack/list.h"
#include "tools/qvpack/packfile.h"
#include "tools/qvpack/sign.h"

// The volumes that bytes [p, p + size) of the logical stream lie in. An
// empty member just past the last byte counts as lying in the last volume.
static void PrintVolumes(uint64_t p, uint64_t size, uint64_t v, unsigned nVolumes)
{
    uint64_t first = p / v;
    if (size == 0 && nVolumes > 0 && first >= nVolumes)
        first = nVolumes - 1;
    uint64_t last = size ? (p + size - 1) / v : first;
    if (first == last)
        printf("%llu\n", (unsigned long long)first);
    else
        printf("%llu-%llu\n", (unsigned long long)first, (unsigned long long)last);
}

// The record is large (the entry table is part of it); one per process.
// Emptied by ArchDirectory_Init at the start of each list.
static ArchDirectory gListArchive;

int ListLauncherFile(const char *file)
{
    // A FIFO, device or directory is named here, never waited on.
    struct stat st;
    int fd = OpenRegularFile(file, &st);
    if (fd < 0)
        return QVPACK_FAILED;
    close(fd);
    ArchDirectory *d = &gListArchive;
    ArchDirectory_Init(d);
    // Ends the process, as the launcher does, when a volume is missing.
    if (!ArchDirectory_SetArchFile(d, file)) {
        fprintf(stderr,
                "qvpack: %s: no archive found (cannot open it, no marker with a "
                "directory offset, a damaged directory or a path too long)\n",
                printable_name(file));
        return QVPACK_FAILED;
    }
    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **entries = ArchDirectory_GetRawList(d);
    unsigned nVolumes = ArchDirectory_GetVolumeCount(d);
    for (uint32_t i = 0; i < count; i++) {
        printf("%5u  %-32s %10llu %10llu  ", (unsigned)i, printable_name(entries[i]->pName),
               (unsigned long long)entries[i]->nSize, (unsigned long long)entries[i]->nOffset);
        PrintVolumes(d->nDataStart + entries[i]->nOffset, entries[i]->nSize, d->nVolumeSize,
                     nVolumes);
    }
    printf("%u member%s, directory offset %llu, data start %llu, %u volume%s\n", (unsigned)count,
           PluralEnding(count), (unsigned long long)d->nDirOffset,
           (unsigned long long)d->nDataStart, nVolumes, PluralEnding(nVolumes));
    // Whether it is signed, and by which key id: not checked here.
    unsigned char block[SIG_BLOCK_SIZE];
    uint64_t end = 0;
    int state = SigBlock_Find(d, &end, block);
    if (state < 0)
        return QVPACK_FAILED;
    char id[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(block + SIG_BLOCK_KEYID, id);
    if (state == SIG_STATE_ED)
        printf("signed by key %s\n", id);
    else
        printf("not signed%s\n", state == SIG_STATE_UNKNOWN ? " (an unknown algorithm)" : "");
    if (fflush(stdout) != 0)
        return QVPACK_FAILED;
    return QVPACK_OK;
}
