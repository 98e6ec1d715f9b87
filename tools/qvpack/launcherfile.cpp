// Writing a launcher file for qvpack create: the launcher program with the
// directory offset written into its archive marker, then the archive
// directory, then the members' data contiguously in directory order. The
// output goes to temporary files beside OUT that are renamed only when all
// of it has been written, so nothing half-written ever carries OUT's name
// (or a volume's), also when qvpack is interrupted.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "archive/archive.h"
#include "base/base.h"
#include "base/crc32.h"
#include "tools/qvpack/launcherfile.h"
#include "tools/qvpack/packfile.h"
#include "qv_version.h"

enum { COPY_BUFFER_SIZE = 65536 };

// Temporary output files that exist right now, for the cleanup on failure
// and in the signal handler. gnTempCount is raised once a path is stored,
// just before its file is created, and lowered again when the creation
// fails; the handler reads both, so the count is volatile and the paths are
// never freed while they are listed. Made anew by each create and freed at
// its end; RemoveTemps sets the count back to 0.
static char **gpTempPaths;
static volatile sig_atomic_t gnTempCount;

// Removes every temporary file still listed. Safe in the signal handler:
// it only calls unlink and stores the count.
static void RemoveTemps(void)
{
    for (sig_atomic_t i = 0; i < gnTempCount; i++)
        if (gpTempPaths[i])
            unlink(gpTempPaths[i]);
    gnTempCount = 0;
}

// On SIGINT, SIGTERM, SIGHUP or SIGPIPE: remove the temporary files, then
// die of the same signal.
static void OnSignal(int sig)
{
    RemoveTemps();
    signal(sig, SIG_DFL);
    raise(sig);
}

int FindProgramMarker(const char *path, const char *data, size_t len, size_t *pPos)
{
    char pattern[ARCH_MARKER_PREFIX_LEN + 1];
    ArchDirectory_GetMarkerPattern(pattern);
    unsigned found = 0;
    size_t pos = 0;
    for (size_t i = 0; i + ARCH_MARKER_PREFIX_LEN <= len; i++) {
        if (data[i] == pattern[0] && memcmp(data + i, pattern, ARCH_MARKER_PREFIX_LEN) == 0) {
            if (found == 0)
                pos = i;
            found++;
        }
    }
    if (found == 0) {
        fprintf(stderr, "qvpack: %s: no archive marker field; not a launcher program\n",
                printable_name(path));
        return 0;
    }
    if (found > 1) {
        fprintf(stderr,
                "qvpack: %s: holds %u archive marker fields; a launcher program holds "
                "exactly one\n",
                printable_name(path), found);
        return 0;
    }
    if (pos + ARCH_MARKER_SIZE > len ||
        memcmp(data + pos + ARCH_MARKER_PREFIX_LEN, ARCH_MARKER_PLACEHOLDER,
               ARCH_MARKER_VALUE_LEN) != 0 ||
        data[pos + ARCH_MARKER_SIZE - 1] != '\0') {
        fprintf(stderr,
                "qvpack: %s: the archive marker does not hold its placeholder "
                "(a launcher file already?)\n",
                printable_name(path));
        return 0;
    }
    *pPos = pos;
    return 1;
}

int FinalPath(const PackOutput *o, unsigned k, char *out, size_t size)
{
    int n;
    if (k == o->nVolumes)
        n = snprintf(out, size, "%s%s.minisig", o->aDir, o->aName);
    else if (o->bSplit)
        n = snprintf(out, size, "%s%.*s-%03u.bin", o->aDir, (int)o->nBaseLen, o->aName, k);
    else
        n = snprintf(out, size, "%s%s", o->aDir, o->aName);
    return n >= 0 && (size_t)n < size;
}

// Creates temporary file k (volume k, or OUT.minisig for nVolumes) with
// the given mode. Returns its descriptor, or -1 after a message.
static int OpenTemp(PackOutput *o, unsigned k, mode_t mode)
{
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s.qvpack-XXXXXX", o->aDir);
    if (n < 0 || (size_t)n >= sizeof path) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(o->aDir));
        return 0;
    }
    char *copy = strdup(path);
    if (!copy) {
        fprintf(stderr, "qvpack: out of memory\n");
        return -1;
    }
    // Listed before it exists, so that an interruption right after the
    // creation still finds it (removing a name not yet created is harmless).
    gpTempPaths[k] = copy;
    gnTempCount = (sig_atomic_t)(k + 1);
    int fd = mkstemp(copy);
    if (fd < 0) {
        // Nothing was created: the name mkstemp tried last may be another
        // file's, which the cleanup must not remove.
        gnTempCount = (sig_atomic_t)k;
        fprintf(stderr, "qvpack: %s: cannot create a file there: %s\n",
                printable_name(o->aDir[0] ? o->aDir : "./"), strerror(errno));
        return -1;
    }
    if (fchmod(fd, mode) != 0) {
        fprintf(stderr, "qvpack: %s: cannot set its mode: %s\n", printable_name(copy),
                strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Creates the temporary file for the next volume. Returns 1, or 0 after a
// message.
static int OpenNextVolume(PackOutput *o)
{
    if (o->nCurrent >= o->nVolumes) {
        // The stream is exactly as long as planned; more means a bug.
        fprintf(stderr, "qvpack: internal error: more than %u volumes\n", o->nVolumes);
        return 0;
    }
    o->fd = OpenTemp(o, o->nCurrent, o->nCurrent == 0 ? o->nMode0 : o->nModeRest);
    o->nFill = 0;
    return o->fd >= 0;
}

// Closes the current temporary file. Returns 1, or 0 after a message.
static int CloseVolume(PackOutput *o)
{
    if (o->fd < 0)
        return 1;
    int rc = close(o->fd);
    o->fd = -1;
    if (rc != 0) {
        fprintf(stderr, "qvpack: %s: write failed: %s\n", printable_name(gpTempPaths[o->nCurrent]),
                strerror(errno));
        return 0;
    }
    return 1;
}

// Appends len bytes to the logical stream, going on to the next volume
// whenever one is full, and carries o->nCrc on over them. Returns 1, or 0
// after a message.
static int PackWrite(PackOutput *o, const void *data, size_t len)
{
    const char *p = (const char *)data;
    while (len > 0) {
        if (o->nFill == o->nVolumeSize) {
            if (!CloseVolume(o))
                return 0;
            o->nCurrent++;
            if (!OpenNextVolume(o))
                return 0;
        }
        size_t n = len;
        if (n > o->nVolumeSize - o->nFill)
            n = (size_t)(o->nVolumeSize - o->nFill);
        if (!WriteAll(o->fd, p, n)) {
            fprintf(stderr, "qvpack: %s: write failed: %s\n",
                    printable_name(gpTempPaths[o->nCurrent]), strerror(errno));
            return 0;
        }
        o->nCrc = qv_crc32(o->nCrc, p, n);
        if (o->pSigner)
            StreamSigner_Update(o->pSigner, p, n);
        o->nFill += n;
        p += n;
        len -= n;
    }
    return 1;
}

// Appends exactly nSize bytes read from fd, from its current position, on
// behalf of path. Returns 1, or 0 after a message naming path.
static int PackCopyFd(PackOutput *o, int fd, const char *path, uint64_t nSize, char *buf)
{
    uint64_t left = nSize;
    while (left > 0) {
        size_t want = left < COPY_BUFFER_SIZE ? (size_t)left : (size_t)COPY_BUFFER_SIZE;
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path),
                    n < 0 ? strerror(errno) : "file shrank while packing");
            return 0;
        }
        if (!PackWrite(o, buf, (size_t)n))
            return 0;
        left -= (uint64_t)n;
    }
    return 1;
}

// Appends exactly nSize bytes of the file at path. Returns 1, or 0 after a
// message naming the file.
static int PackCopyFile(PackOutput *o, const char *path, uint64_t nSize, char *buf)
{
    struct stat st;
    int fd = OpenRegularFile(path, &st);
    if (fd < 0)
        return 0;
    int ok = PackCopyFd(o, fd, path, nSize, buf);
    close(fd);
    return ok;
}

int SetOutputName(PackOutput *o, const char *out, int split)
{
    const char *slash = strrchr(out, '/');
    const char *name = slash ? slash + 1 : out;
    size_t dirLen = (size_t)(name - out);
    size_t nameLen = strlen(name);
    if (dirLen + 1 > sizeof o->aDir || nameLen + 1 > sizeof o->aName) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(out));
        return 0;
    }
    if (nameLen == 0) {
        fprintf(stderr, "qvpack: %s: not a file name\n", printable_name(out));
        return 0;
    }
    memcpy(o->aDir, out, dirLen);
    o->aDir[dirLen] = '\0';
    memcpy(o->aName, name, nameLen + 1);
    o->nBaseLen = nameLen;
    o->bSplit = split;
    if (split) {
        static const char kSuffix[] = "-000.bin";
        size_t suffixLen = sizeof kSuffix - 1;
        if (nameLen <= suffixLen || strcmp(name + nameLen - suffixLen, kSuffix) != 0) {
            fprintf(stderr,
                    "qvpack: %s: with --volume-size the output must be named "
                    "BASE-000.bin\n",
                    printable_name(out));
            return 0;
        }
        o->nBaseLen = nameLen - suffixLen;
    }
    return 1;
}

// Puts the finished temporary files in place under the volumes' names,
// OUT.minisig of a signed file first and volume 0 last, so that OUT
// appears only when every other file is in place. Either all volumes (and
// the .minisig) get their names or none of the new ones keeps
// its name: the handled signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) are
// held back until the renames are over, and when a rename fails the names
// already given are removed again (the temporary files not yet renamed are
// removed by the caller). Not guaranteed: a file that had a volume's name
// before and was replaced by a rename that succeeded is not brought back,
// and SIGKILL or a crash during the renames can still leave some volumes
// renamed (each one whole: rename replaces a name in one step). Returns 1,
// or 0 after a message.
static int RenameVolumes(PackOutput *o)
{
    BlockCleanupSignals(1);

    int ok = 1;
    unsigned files = o->nVolumes + (o->pSigner ? 1 : 0);
    unsigned k = files; // files k .. files-1 carry their names
    while (k > 0) {
        char final[PATH_MAX];
        if (!FinalPath(o, k - 1, final, sizeof final)) {
            fprintf(stderr, "qvpack: %s%s: path too long\n", printable_name(o->aDir),
                    printable_name(o->aName));
            ok = 0;
            break;
        }
        if (rename(gpTempPaths[k - 1], final) != 0) {
            fprintf(stderr, "qvpack: %s: cannot write: %s\n", printable_name(final),
                    strerror(errno));
            ok = 0;
            break;
        }
        k--;
        // Renamed: no longer a temporary file to remove.
        free(gpTempPaths[k]);
        gpTempPaths[k] = NULL;
    }
    if (!ok) {
        for (unsigned j = k; j < files; j++) {
            char final[PATH_MAX];
            if (FinalPath(o, j, final, sizeof final))
                unlink(final);
        }
    }
    // A signal that came in meanwhile is handled now: the set of volumes is
    // whole or gone by then.
    BlockCleanupSignals(0);
    return ok;
}

// Writes the archive directory of the count members into dir in the
// layout format (format word, N, then each entry's offset, size and name
// with its NUL; offset and size 32 bits in the classic layout, 64 in the
// wide one), which holds exactly that many bytes.
static void PutDirectory(unsigned char *dir, uint32_t format, const PackMember *members,
                         unsigned count)
{
    int wide = format == ARCH_FORMAT_WIDE;
    PutU32(dir, format);
    PutU32(dir + 4, count);
    size_t at = 8;
    uint64_t offset = 0;
    for (unsigned i = 0; i < count; i++) {
        size_t len = strlen(members[i].aName);
        if (wide) {
            PutU64(dir + at, offset);
            PutU64(dir + at + 8, members[i].nSize);
            at += PACK_WIDE_FIELDS;
        } else {
            PutU32(dir + at, (uint32_t)offset);
            PutU32(dir + at + 4, (uint32_t)members[i].nSize);
            at += PACK_CLASSIC_FIELDS;
        }
        memcpy(dir + at, members[i].aName, len + 1);
        at += len + 1;
        offset += members[i].nSize;
    }
}

// Appends the data of member m: the launcher program itself for the
// template "setup", the archive made of a directory from its descriptor,
// or the file it names; buf is the copy buffer. Returns 1, or 0 after a
// message (none when a directory's archive cannot be rewound).
static int PackMemberData(PackOutput *o, const PackMember *m, const char *prog, size_t progLen,
                          char *buf)
{
    if (m->pSource == NULL)
        return PackWrite(o, prog, progLen);
    if (m->nFd >= 0)
        return lseek(m->nFd, 0, SEEK_SET) == 0 && PackCopyFd(o, m->nFd, m->pSource, m->nSize, buf);
    return PackCopyFile(o, m->pSource, m->nSize, buf);
}

// The size of the checksum record of a launcher file of count members:
// the head, the CRC-32 of each other member, the builder block, the
// signature block.
uint64_t SumsRecordSize(unsigned count)
{
    return ARCH_SUMS_HEAD + 4 * (uint64_t)(count - 1) + ARCH_BUILD_SIZE + SIG_BLOCK_SIZE;
}

// Puts the builder block into b (ARCH_BUILD_SIZE bytes): its magic, where
// the time came from, the time, and this qvpack's name and version.
static void PutBuildBlock(unsigned char *b, const PackOutput *o)
{
    memset(b, 0, ARCH_BUILD_SIZE);
    memcpy(b, ARCH_BUILD_MAGIC, 4);
    PutU32(b + 4, o->nBuildSource);
    PutU32(b + 8, (uint32_t)o->nBuildTime);
    PutU32(b + 12, (uint32_t)(o->nBuildTime >> 32));
    // At most ARCH_BUILD_NAME_SIZE - 1 characters, so a NUL always follows.
    snprintf((char *)b + 16, ARCH_BUILD_NAME_SIZE, "qvpack %s", QV_VERSION);
}

// Puts the checksum record of a launcher file whose other count - 1
// members have the CRC-32s crcs into rec (SumsRecordSize(count) bytes),
// with the builder block of o and the signature block's head for the key
// id pKeyId (NULL: not signed) and its signature field zero.
static void PutSums(unsigned char *rec, const PackOutput *o, uint32_t flags, unsigned count,
                    uint32_t progCrc, uint32_t dirCrc, const uint32_t *crcs,
                    const unsigned char *pKeyId)
{
    memcpy(rec, ARCH_SUMS_MAGIC, 4);
    PutU32(rec + 4, ARCH_SUMS_VERSION);
    PutU32(rec + 8, flags);
    PutU32(rec + 12, count - 1);
    PutU32(rec + 16, progCrc);
    PutU32(rec + 20, dirCrc);
    for (unsigned i = 0; i + 1 < count; i++)
        PutU32(rec + ARCH_SUMS_HEAD + 4 * i, crcs[i]);
    unsigned char *build = rec + ARCH_SUMS_HEAD + 4 * (size_t)(count - 1);
    PutBuildBlock(build, o);
    unsigned char *block = build + ARCH_BUILD_SIZE;
    SigBlock_PutHead(block, pKeyId);
    memset(block + SIG_BLOCK_SIG, 0, MINISIGN_SIG_LEN);
}

// Writes the text of OUT.minisig, the detached signature of the whole
// stream just written, into its temporary file (the last of the list).
// Returns 1, or 0 after a message.
static int WriteDetached(PackOutput *o)
{
    static char text[MINISIGN_FILE_MAX];
    size_t len = 0;
    if (!StreamSigner_Detached(o->pSigner, text, sizeof text, &len))
        return 0;
    int fd = OpenTemp(o, o->nVolumes, o->nModeRest & 0644);
    if (fd < 0)
        return 0;
    int ok = WriteAll(fd, text, len);
    if (close(fd) != 0)
        ok = 0;
    if (!ok)
        fprintf(stderr, "qvpack: %s: write failed: %s\n", printable_name(gpTempPaths[o->nVolumes]),
                strerror(errno));
    return ok;
}

int WriteLauncherFile(PackOutput *o, const char *prog, size_t progLen, size_t markerPos,
                      const PackMember *members, unsigned count, uint64_t dataStart, uint32_t flags)
{
    // The launcher program with D written over the start of the value
    // field; the rest of the placeholder stays as it was.
    char field[ARCH_MARKER_VALUE_LEN];
    memcpy(field, prog + markerPos + ARCH_MARKER_PREFIX_LEN, sizeof field);
    // snprintf writes the digits and one NUL, and nothing past them.
    int n = snprintf(field, sizeof field, "%u", (unsigned)progLen);
    if (n < 0 || (size_t)n + 1 > sizeof field)
        return 0; // cannot happen: D has at most 10 digits

    size_t dirSize = (size_t)(dataStart - progLen);
    size_t sumsSize = (size_t)SumsRecordSize(count);
    unsigned char *dir = (unsigned char *)malloc(dirSize);
    char *buf = (char *)malloc(COPY_BUFFER_SIZE);
    uint32_t *crcs = (uint32_t *)malloc(count * sizeof *crcs);
    unsigned char *sums = (unsigned char *)malloc(sumsSize);
    uint32_t progCrc, dirCrc;
    int ok = 0;
    if (!dir || !buf || !crcs || !sums) {
        fprintf(stderr, "qvpack: out of memory\n");
        goto done;
    }
    if (count == 0 || !members[count - 1].bSums || members[count - 1].nSize != sumsSize) {
        fprintf(stderr, "qvpack: internal error: no checksum record last\n");
        goto done;
    }
    PutDirectory(dir, o->nFormat, members, count);

    if (!OpenNextVolume(o))
        goto done;
    o->nCrc = 0;
    if (!PackWrite(o, prog, markerPos + ARCH_MARKER_PREFIX_LEN) ||
        !PackWrite(o, field, sizeof field) ||
        !PackWrite(o, prog + markerPos + ARCH_MARKER_PREFIX_LEN + sizeof field,
                   progLen - markerPos - ARCH_MARKER_PREFIX_LEN - sizeof field))
        goto done;
    progCrc = o->nCrc;
    o->nCrc = 0;
    if (!PackWrite(o, dir, dirSize))
        goto done;
    dirCrc = o->nCrc;
    for (unsigned i = 0; i + 1 < count; i++) {
        o->nCrc = 0;
        if (!PackMemberData(o, &members[i], prog, progLen, buf))
            goto done;
        crcs[i] = o->nCrc;
    }
    // Every byte before the signature field is written (and hashed) before
    // it is signed.
    PutSums(sums, o, flags, count, progCrc, dirCrc, crcs,
            o->pSigner ? o->pSigner->key.aKeyId : NULL);
    if (!PackWrite(o, sums, sumsSize - MINISIGN_SIG_LEN))
        goto done;
    if (o->pSigner && !StreamSigner_Seal(o->pSigner, sums + sumsSize - MINISIGN_SIG_LEN))
        goto done;
    if (!PackWrite(o, sums + sumsSize - MINISIGN_SIG_LEN, MINISIGN_SIG_LEN))
        goto done;
    if (!CloseVolume(o))
        goto done;
    if (o->pSigner && !WriteDetached(o))
        goto done;
    if (o->nCurrent + 1 != o->nVolumes) {
        fprintf(stderr, "qvpack: internal error: %u volumes written, %u planned\n", o->nCurrent + 1,
                o->nVolumes);
        goto done;
    }

    if (!RenameVolumes(o))
        goto done;
    ok = 1;

done:
    if (o->fd >= 0) {
        close(o->fd);
        o->fd = -1;
    }
    free(dir);
    free(buf);
    free(crcs);
    free(sums);
    return ok;
}

int PrepareTemps(PackOutput *out)
{
    mode_t mask = umask(0);
    umask(mask);
    out->nMode0 = 0777 & ~mask;
    out->nModeRest = 0666 & ~mask;
    gpTempPaths = (char **)calloc(out->nVolumes + 1, sizeof *gpTempPaths); // + OUT.minisig
    if (!gpTempPaths) {
        fprintf(stderr, "qvpack: out of memory\n");
        return 0;
    }
    InstallCleanupHandler(OnSignal);
    return 1;
}

void ReleaseTemps(const PackOutput *out)
{
    if (gpTempPaths) {
        RemoveTemps();
        // No longer listed (the count is 0): the paths may go.
        for (unsigned k = 0; k <= out->nVolumes; k++)
            free(gpTempPaths[k]);
        free(gpTempPaths);
        gpTempPaths = NULL;
    }
}
