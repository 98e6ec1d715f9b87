// The staging totals' two callbacks: the enumeration callback that sums
// the members' sizes and recognises the runtime libraries, and the progress
// callback that turns bytes written into a percentage for DrawProgress.
//
// Totals are kept from wrapping: the space needed is 64 bits wide, the
// progress counters saturate at INT32_MAX, and percentages are computed in
// 64 bits.
#include "staging/staging_internal.h"

#include <string.h>

#include "patch/patch.h"
#include "progress/progress.h"

int __EnumFilesCallBack(const char *name, uint32_t size, int32_t extra)
{
    (void)extra;
    nMinTempSize += size;
    int64_t total = (int64_t)gnTotalSize + size;
    gnTotalSize = total > INT32_MAX ? INT32_MAX : (int32_t)total;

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

int ProgressPercent(int64_t done, int32_t total)
{
    if (total <= 0 || done <= 0)
        return 0;
    int64_t percent;
    if (total / 100 == 0)
        percent = done * 100 / total;   // 1 to 99 bytes: no divisor of 0
    else
        percent = done / (total / 100);
    return percent > 100 ? 100 : (int)percent;
}

void __UnzipCallback(int bytesWritten)
{
    // Called after every write of the main pass and the patch copy: where
    // a signal that ends the run is seen while a large member unpacks.
    EndIfSignalled();
    if (gnTotalSize == 0)
        return;
    if (bytesWritten <= gnLastBytesWritten) {
        // A new member (or chunk) has begun.
        int64_t done = (int64_t)gnTotalBytesWritten + gnLastBytesWritten;
        gnTotalBytesWritten = done > INT32_MAX ? INT32_MAX : (int32_t)done;
    }
    gnLastBytesWritten = bytesWritten;
    DrawProgress(ProgressPercent((int64_t)bytesWritten + gnTotalBytesWritten, gnTotalSize));
}
