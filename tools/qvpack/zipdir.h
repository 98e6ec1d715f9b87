// Building a ZIP archive from a directory tree, for qvpack create.
#ifndef QV_TOOLS_QVPACK_ZIPDIR_H
#define QV_TOOLS_QVPACK_ZIPDIR_H

#include <stdint.h>
#include <time.h>

enum {
    ZIPDIR_LEVEL_MIN = 0,       // 0: every member stored
    ZIPDIR_LEVEL_MAX = 12,      // libdeflate's highest level
    ZIPDIR_LEVEL_DEFAULT = 6
};

// How the archives of one qvpack run are built.
struct ZipDirOptions {
    int nLevel;                 // deflate level, ZIPDIR_LEVEL_MIN..MAX
    int bClamp;                 // 1: no member time later than tClamp
    time_t tClamp;              // SOURCE_DATE_EPOCH when bClamp
    int bQuiet;                 // 1 (--quiet): no warnings, errors only
};

// Reads SOURCE_DATE_EPOCH into pOpt (bClamp 0 when it is unset or empty).
// Returns 1, or 0 after a message when it is not a number of seconds.
int ZipDir_ReadSourceDateEpoch(ZipDirOptions *pOpt);

// Writes a ZIP archive of everything below the directory dir to fd, which
// must be an empty file open for writing at offset 0: every regular file,
// directory and symbolic link (stored as a link), named relative to dir
// with "/" separators and in byte order of the names, with their Unix modes
// and times. With bNeedSetup the tree must hold a regular file "setup" at
// its top. Names are stored so that the engine gives them back unchanged
// (see zipdir.cpp). Returns 1, or 0 after a message naming the path at
// fault; fd then holds an incomplete archive.
int ZipDir_Write(const char *dir, int bNeedSetup, const ZipDirOptions *pOpt, int fd);

// The newest modification time of any file, directory or link that the
// ZipDir_Write calls so far walked (as the file system gives it, before
// SOURCE_DATE_EPOCH's clamp), 0 before the first.
time_t ZipDir_NewestTime(void);

// Prints the warnings noted by the ZipDir_Write calls since the last call
// (unless pOpt->bQuiet): per kind the warning itself when there is one,
// else one line with the count and the first few paths.
void ZipDir_PutWarnings(const ZipDirOptions *pOpt);

#endif
