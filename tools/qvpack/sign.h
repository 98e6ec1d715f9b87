// qvpack keygen, sign and verify-signature (sign.cpp): key pairs and
// detached signatures in minisign's formats, on the module minisign.h.
#ifndef QV_TOOLS_QVPACK_SIGN_H
#define QV_TOOLS_QVPACK_SIGN_H

#include "signature/minisign.h"

// The environment variable that gives the password of an encrypted secret
// key to qvpack sign, for scripts and tests; without it the password is
// read from the terminal without echo.
#define QVPACK_PASSWORD_ENV "QVPACK_KEY_PASSWORD"

// Called with each piece of a signed stream in order (len > 0). Returns 1
// to go on, or 0 after a message to stop the reading.
typedef int (*SignedPieceFn)(const unsigned char *p, size_t len, void *pContext);

// Passes the bytes that a signature of file covers to fn: the file itself,
// or for volume 0 of a launcher file split into volumes ("BASE-000.bin"
// with the others beside it) every volume in order, the logical stream the
// launcher reads. Returns 1, or 0 after a message.
int ReadSignedStream(const char *file, SignedPieceFn fn, void *pContext);

// The prehash of that stream: starts *pHash and feeds the stream into it
// (Minisign_HashFinish gives the hash). Returns 1, or 0 after a message.
int HashSignedStream(const char *file, MinisignHash *pHash);

// The commands; argv holds the arguments after the command's name. Each
// returns a qvpack exit status (packfile.h).
int CmdKeygen(int argc, char **argv);
int CmdSign(int argc, char **argv);
int CmdVerifySignature(int argc, char **argv);

#endif
