// Where the stand-in setup program finds the product: setup.ini in the
// staging directory names the launcher file and its archive directory's
// offset ("big=1"), or the directory of the loose files. The product
// archives are the "f_" members (or files) there. The staging directory is
// the one that holds the program itself.
#ifndef QV_STANDIN_SETUP_SOURCE_H
#define QV_STANDIN_SETUP_SOURCE_H

#include <stddef.h>
#include <stdint.h>

enum { SOURCE_PATH_SIZE = 4096 };

struct SetupSource {
    char path[SOURCE_PATH_SIZE];   // "path=": launcher file or loose directory
    int bBig;                      // "big=1": path is a launcher file
    uint64_t offset;               // "offset=": archive directory position
};

// Writes the directory that holds this program (the staging directory,
// where setup.ini is) into out (size bytes), from the running file itself:
// argv[0] is the launcher's own when the program is started as "setup".
// Returns 1 on success, 0 when it cannot be found.
int OwnDirectory(char *out, size_t size);

// Reads stagingDir + "/setup.ini". Returns 1 when it names a path.
int ReadSetupSource(const char *stagingDir, struct SetupSource *source);

// Called once per product archive: name is the member (or file) name,
// zipPath a ZIP file that holds its data (a copy in workDir for a member,
// gone after the call), or null when the member could not be copied out,
// err then the reader's errno (EBADMSG: the member is damaged, its data do
// not match the launcher file's checksum record). Also called for a
// member setup.ins that the reader finds damaged (zipPath null).
typedef void (*ProductCallBack)(const char *name, const char *zipPath, int err, void *extra);

// Calls fn for every "f_" product archive of source. Members are copied
// into workDir one at a time; a member setup.ins is read through the
// reader's check (ArchDirectory_CheckFile). Returns 1, or 0 with the reason in err
// (errSize bytes) when the launcher file's archive cannot be read or its
// directory is not at source->offset.
int ForEachProduct(const struct SetupSource *source, const char *workDir, ProductCallBack fn,
                   void *extra, char *err, int errSize);

#endif
