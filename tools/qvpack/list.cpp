// qvpack list: reads a launcher file through the archive reader, exactly
// as the launcher reads its own file, and prints member names with control
// characters escaped, the volumes each member lies in and a summary.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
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

// What a member is, by its name.
static const char *MemberKind(uint32_t i, const char *name)
{
    if (strcmp(name, "qvsetup.sums") == 0)
        return "checksums";
    if (i == 0 && strcmp(name, "setup") == 0)
        return "template";
    if (strncmp(name, "f0_", 3) == 0)
        return "setup-archive";
    if (strncmp(name, "f_", 2) == 0)
        return "product-archive";
    return "file";
}

// Writes d's archive as one JSON object (its shape: README, qvpack(1)),
// sig the signature state, id the key id when signed.
static void PutListJson(ArchDirectory *d, const char *file, int sig, const char *id)
{
    uint32_t count = ArchDirectory_GetCount(d);
    ArchFile **entries = ArchDirectory_GetRawList(d);
    unsigned nVolumes = ArchDirectory_GetVolumeCount(d);
    fputs("{\"file\": ", stdout);
    PutJsonString(stdout, file);
    printf(
        ", \"layout\": \"%s\", \"directory_offset\": %llu, \"data_start\": %llu, "
        "\"volumes\": %u, \"members\": [",
        d->nFormat == ARCH_FORMAT_WIDE ? "wide" : "classic", (unsigned long long)d->nDirOffset,
        (unsigned long long)d->nDataStart, nVolumes);
    for (uint32_t i = 0; i < count; i++) {
        const ArchFile *e = entries[i];
        uint64_t p = d->nDataStart + e->nOffset, v = d->nVolumeSize;
        uint64_t first = p / v;
        if (e->nSize == 0 && nVolumes > 0 && first >= nVolumes)
            first = nVolumes - 1;
        uint64_t last = e->nSize ? (p + e->nSize - 1) / v : first;
        fputs(i ? ", {\"name\": " : "{\"name\": ", stdout);
        if (!PutJsonString(stdout, e->pName)) {
            fputs(", \"name_hex\": ", stdout);
            PutJsonHex(stdout, e->pName);
        }
        printf(
            ", \"kind\": \"%s\", \"offset\": %llu, \"size\": %llu, \"volumes\": [%llu, "
            "%llu]",
            MemberKind(i, e->pName), (unsigned long long)e->nOffset, (unsigned long long)e->nSize,
            (unsigned long long)first, (unsigned long long)last);
        if (d->bSums && i + 1 < count)
            printf(", \"crc32\": \"%08x\"", (unsigned)d->aSums[i]);
        putchar('}');
    }
    printf("], \"signature\": {\"state\": \"%s\"",
           sig == SIG_STATE_ED        ? "signed"
           : sig == SIG_STATE_UNKNOWN ? "unknown"
                                      : "unsigned");
    if (sig == SIG_STATE_ED)
        printf(", \"key_id\": \"%s\"", id);
    fputs("}}\n", stdout);
}

// The record is large (the entry table is part of it); one per process.
// Emptied by ArchDirectory_Init at the start of each list.
static ArchDirectory gListArchive;

int ListLauncherFile(const char *file, int bJson)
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
    // Whether it is signed, and by which key id: not checked here.
    unsigned char block[SIG_BLOCK_SIZE];
    uint64_t end = 0;
    int state = SigBlock_Find(d, &end, block);
    if (state < 0)
        return QVPACK_FAILED;
    char id[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(block + SIG_BLOCK_KEYID, id);
    if (bJson) {
        PutListJson(d, file, state, id);
        return fflush(stdout) == 0 ? QVPACK_OK : QVPACK_FAILED;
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
    if (state == SIG_STATE_ED)
        printf("signed by key %s\n", id);
    else
        printf("not signed%s\n", state == SIG_STATE_UNKNOWN ? " (an unknown algorithm)" : "");
    if (fflush(stdout) != 0)
        return QVPACK_FAILED;
    return QVPACK_OK;
}
