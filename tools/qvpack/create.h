// qvpack create (create.cpp): checks every input, makes the archives of
// the directories given and writes the launcher file.
#ifndef QV_TOOLS_QVPACK_CREATE_H
#define QV_TOOLS_QVPACK_CREATE_H

#include <stdint.h>

#include "tools/qvpack/zipdir.h"

// What a member argument of create names.
enum { MEMBER_FILE, MEMBER_SETUP_DIR, MEMBER_PRODUCT_DIR };

// Everything create needs, gathered from its arguments.
struct CreateArgs {
    const char *pOut;
    const char *pProgram;
    uint64_t nVolumeSize;       // 0: one file
    int bTemplate;
    int bNoSetupProgram;        // --no-setup-program: no setup archive with "setup" needed
    const char *pSignKey;       // --sign SEC: the secret key to sign with, or NULL
    ZipDirOptions zip;          // how the archives of directories are made
    const char **pMembers;      // member arguments, in the order given
    int *pKinds;                // MEMBER_FILE or what directory pMembers[i] is
    unsigned nMembers;
};

// qvpack create with the arguments gathered in a. Returns the exit status.
int Create(const CreateArgs *a);

#endif
