// Writing a launcher file (launcherfile.cpp): the launcher program with
// the directory offset written into its archive marker, the archive
// directory, then the members' data, in one file or in volumes, through
// temporary files that are renamed only when all of it has been written.
#ifndef QV_TOOLS_QVPACK_LAUNCHERFILE_H
#define QV_TOOLS_QVPACK_LAUNCHERFILE_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "archive/archive.h"
#include "tools/qvpack/sign.h"

// One member to be stored.
struct PackMember {
    const char *pSource;          // file to read (or the directory an archive
                                  // was made of); NULL: the launcher program,
                                  // or the checksum record when bSums
    int bSums;                    // 1: the checksum record qvsetup.sums, the
                                  // last member, made as the others are written
    int nFd;                      // the archive made of pSource, -1: read pSource
    char aName[ARCH_NAME_SIZE];   // name in the directory
    uint64_t nSize;               // data length
};

enum {
    PACK_CLASSIC_FIELDS = 8,    // offset and size of a classic directory entry
    PACK_WIDE_FIELDS = 16       // and of a wide one
};

// The output being written: volumes of nVolumeSize bytes (or one file).
struct PackOutput {
    char aDir[PATH_MAX];        // OUT's directory, with its trailing '/'
    char aName[PATH_MAX];       // OUT's file name
    size_t nBaseLen;            // length of BASE in "BASE-000.bin"
    int bSplit;                 // 1: volumes named BASE-%03u.bin
    uint32_t nFormat;           // the directory's layout: ARCH_FORMAT or ARCH_FORMAT_WIDE
    uint64_t nVolumeSize;       // bytes per volume (the whole file: T)
    unsigned nVolumes;          // how many files
    unsigned nCurrent;          // volume being written
    uint64_t nFill;             // bytes in the current volume
    int fd;                     // current temporary file, -1 when none
    uint32_t nCrc;              // CRC-32 of what was written since it was last set to 0
    mode_t nMode0;              // mode of volume 0 (executable)
    mode_t nModeRest;           // mode of the other volumes
    StreamSigner *pSigner;      // signs the stream as it is written; NULL:
                                // the signature block stays unsigned
    uint64_t nBuildTime;        // the builder block's time (seconds since 1970)
    uint32_t nBuildSource;      // and where it came from: ARCH_BUILD_TIME_...
};

// The size of the checksum record of a launcher file of count members (the
// record included): ARCH_SUMS_HEAD, a CRC-32 for each other member, the
// builder block and the signature block.
uint64_t SumsRecordSize(unsigned count);

// Finds the launcher program's single archive marker. Returns 1 and its
// position, or 0 after a message naming the program.
int FindProgramMarker(const char *path, const char *data, size_t len, size_t *pPos);

// Splits OUT into directory and name; with volumes the name must end in
// "-000.bin", which is cut off. Returns 1, or 0 after a message.
int SetOutputName(PackOutput *o, const char *out, int split);

// Writes the final path of volume k into out; k = nVolumes names OUT.minisig.
// Returns 1, or 0 when it does not fit.
int FinalPath(const PackOutput *o, unsigned k, char *out, size_t size);

// Sets the volumes' modes from the umask (volume 0 executable), makes the
// list of temporary files for out's volumes (and OUT.minisig) and installs the handlers that
// remove them. Returns 1, or 0 after a message.
int PrepareTemps(PackOutput *out);

// Writes the whole launcher file into temporary files and renames them
// into place: the program, the directory and every member, the CRC-32 of
// each taken as it is written, and last the checksum record (the member
// with bSums, which must be the last one) with flags, ending in the
// signature block. With o->pSigner every byte is hashed as it is written,
// the block signed and OUT.minisig written beside the volumes, put in place
// before them. Returns 1, or 0 after a message (the temporary files are
// removed by ReleaseTemps).
int WriteLauncherFile(PackOutput *o, const char *prog, size_t progLen, size_t markerPos,
                      const PackMember *members, unsigned count, uint64_t dataStart,
                      uint32_t flags);

// Removes the temporary files still listed for out's volumes and frees the
// list made by PrepareTemps; nothing happens when there is none.
void ReleaseTemps(const PackOutput *out);

#endif
