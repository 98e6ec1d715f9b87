// Setup staging's process-wide state: the space and progress totals, the
// library flags, the staging directory's record; and their reset for tests,
// which also clears the staging paths of the base layer and points the
// copier's hooks at the totals.
#include "staging/staging_internal.h"

#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "patch/patch.h"

// Space needed in the temporary file system. Summed in bytes by
// __EnumFilesCallBack (both passes, and patch mode's count pass) plus the
// allowance; shifted to KiB by the free-space check (bytes while it is
// summed, KiB after). 64 bits wide, so that setup archives that declare
// 4 GiB or more do not wrap to a small need.
uint64_t nMinTempSize = 0;
// Progress total in bytes, summed by __EnumFilesCallBack alongside
// nMinTempSize (64 bits, saturating); read by __UnzipCallback.
uint64_t gnTotalSize = 0;
// Bytes of members (or copy chunks) completed; raised by __UnzipCallback
// whenever a new member begins.
uint64_t gnTotalBytesWritten = 0;
// Last byte count reported to __UnzipCallback.
uint64_t gnLastBytesWritten = 0;
// Set by __EnumFilesCallBack when the member just reported is "libkiv.so*".
unsigned char bIsKivLib = 0;
// Set by __EnumFilesCallBack when the member is the STLport runtime,
// "libstlport_sunpro.so".
unsigned char bUnpackLib = 0;
// Directory offset after the archive marker; set by InstallBigSetupFile
// from what the EVENT_INSTALL handler read, written into setup.ini. 0 means
// loose-file mode.
uint64_t nSetupSize = 0;
// The staging directory's identity (see struct StagingDirRecord for each
// field, who sets it and who clears it).
struct StagingDirRecord gStagingDir = {"", -1, 0, 0, 0};

const struct StagingDirRecord *GetStagingDir(void)
{
    return &gStagingDir;
}

void ResetStagingState(void)
{
    nMinTempSize = 0;
    gnTotalSize = 0;
    gnTotalBytesWritten = 0;
    gnLastBytesWritten = 0;
    bIsKivLib = 0;
    bUnpackLib = 0;
    nSetupSize = 0;
    gStagingDir.nOwner = 0;
    memset(gszKivLibName, 0, sizeof(gszKivLibName));
    memset(gszSetupPath, 0, sizeof(gszSetupPath));
    memset(gStagingDir.szPath, 0, sizeof(gStagingDir.szPath));
    if (gStagingDir.nFd >= 0)
        close(gStagingDir.nFd);
    gStagingDir.nFd = -1;
    gStagingDir.nDev = 0;
    gStagingDir.nIno = 0;
    gpCopyProgress = __UnzipCallback;
    gpCopyCount = __EnumFilesCallBack;
    gpSignalEndHook = NULL;
    ResetWorkerState();
}
