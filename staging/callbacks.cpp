// The staging totals' two callbacks: the enumeration callback that sums
// the members' sizes and recognises the runtime libraries, and the progress
// callback that turns bytes written into a percentage for DrawProgress.
//
// Every total is 64 bits wide, fed by the engine's 64-bit callbacks, so
// that neither the space needed nor the progress stops short of the sizes
// of large setup archives.
#include "staging/staging_internal.h"

#include <string.h>

#include "patch/patch.h"
#include "progress/progress.h"

void AddSaturated(uint64_t *pTotal, uint64_t size)
{
    *pTotal = size > UINT64_MAX - *pTotal ? UINT64_MAX : *pTotal + size;
}

int __EnumFilesCallBack(const char *name, uint64_t size, int32_t extra)
{
    (void)extra;
    AddSaturated(&nMinTempSize, size);
    AddSaturated(&gnTotalSize, size);

    bIsKivLib = 0;
    bUnpackLib = 0;
    if (name == NULL)
        return 0;
    if (WildcardMatch("libkiv.so*", name)) {
        // A name that does not fit is not recorded (it could not be loaded
        // under a cut name either).
        if (strlen(name) + 1 <= sizeof(gszKivLibName))
            strcpy(gszKivLibName, name);
        bIsKivLib = 1;
        return 0;
    }
    if (WildcardMatch("libstlport_sunpro.so", name))
        bUnpackLib = 1;
    return 0;
}

int ProgressPercent(uint64_t done, uint64_t total)
{
    if (total == 0 || done == 0)
        return 0;
    if (done >= total)
        return 100;                     // also keeps done * 100 below from wrapping
    uint64_t percent;
    if (total / 100 == 0)
        percent = done * 100 / total;   // 1 to 99 bytes: no divisor of 0
    else
        percent = done / (total / 100);
    return percent > 100 ? 100 : (int)percent;
}

void __UnzipCallback(uint64_t bytesWritten)
{
    // Called after every write of the main pass and the patch copy: where
    // a signal that ends the run is seen while a large member unpacks.
    EndIfSignalled();
    if (gnTotalSize == 0)
        return;
    if (bytesWritten <= gnLastBytesWritten) {
        // A new member (or chunk) has begun.
        AddSaturated(&gnTotalBytesWritten, gnLastBytesWritten);
    }
    gnLastBytesWritten = bytesWritten;
    uint64_t done = gnTotalBytesWritten;
    AddSaturated(&done, bytesWritten);
    DrawProgress(ProgressPercent(done, gnTotalSize));
}
