// qvpack keygen, sign and verify-signature (sign.cpp): key pairs and
// detached signatures in minisign's formats, on the module minisign.h.
#ifndef QV_TOOLS_QVPACK_SIGN_H
#define QV_TOOLS_QVPACK_SIGN_H

#include <stdint.h>

#include "archive/archive.h"
#include "signature/minisign.h"

// The signature block that ends every checksum record qvpack create writes,
// and so the logical stream (its last SIG_BLOCK_SIZE bytes, positions T-80
// to T-1): magic "QVSG", the algorithm (two zero bytes: not signed; "ED":
// Ed25519 over the BLAKE2b-512 of every byte of the stream before the
// signature field, positions 0 to T-65), two zero bytes, the key id, the
// signature. Signing fills it in place; nothing else moves.
enum {
    SIG_BLOCK_SIZE = 80,  // the whole block
    SIG_BLOCK_ALG = 4,    // position of the algorithm
    SIG_BLOCK_KEYID = 8,  // position of the key id (MINISIGN_KEYID_LEN bytes)
    SIG_BLOCK_HEAD = 16,  // the signed part before the signature field
    SIG_BLOCK_SIG = 16    // position of the signature (MINISIGN_SIG_LEN bytes)
};
#define SIG_BLOCK_MAGIC "QVSG"
#define SIG_BLOCK_ED "ED"

// What a launcher file's signature block says (SigBlock_State).
enum {
    SIG_STATE_NONE = 0,     // no block: no record, a record without room
                            // for one (an older qvpack) or without its magic
    SIG_STATE_UNSIGNED = 1, // the block, not signed
    SIG_STATE_ED = 2,       // signed: Ed25519, the key id in the block
    SIG_STATE_UNKNOWN = 3   // an algorithm not known here, or damaged
};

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

// Puts the block's first SIG_BLOCK_HEAD bytes into pHead: the magic, then
// "ED", two zero bytes and pKeyId, or with pKeyId NULL zeros (not signed).
void SigBlock_PutHead(unsigned char *pHead, const unsigned char *pKeyId);

// The end T of the logical stream of the launcher file read into d (the end
// of its last member) into *pEnd. Returns 1 when the last member is the
// checksum record with room for the block after its CRC-32s (at least
// ARCH_SUMS_HEAD + 4N + SIG_BLOCK_SIZE bytes), else 0: no block.
int SigBlock_Locate(const ArchDirectory *d, uint64_t *pEnd);

// The SIG_STATE_ of the block read at the end of the stream (the 80 bytes).
int SigBlock_State(const unsigned char *pBlock);

// Passes the bytes of positions from to to - 1 of d's logical stream, read
// from its volumes, to fn (ArchDirectory_FeedStream). Returns 1, or 0 after
// a message when a volume cannot be read (none when fn stopped it).
int ReadStreamRange(const ArchDirectory *d, uint64_t from, uint64_t to, SignedPieceFn fn,
                    void *pContext);

// Reads the block of d's file (its stream ending at end) into pBlock, as
// SigBlock_Locate found it. Returns 1, or 0 after a message.
int SigBlock_Read(const ArchDirectory *d, uint64_t end, unsigned char *pBlock);

// Finds and reads the block of d's file: SigBlock_Locate, SigBlock_Read and
// SigBlock_State in one. Returns the state (pBlock all zeros for
// SIG_STATE_NONE), or -1 after a message when the block cannot be read.
int SigBlock_Find(const ArchDirectory *d, uint64_t *pEnd, unsigned char *pBlock);

// Checks the signed block pBlock (SIG_STATE_ED) of d's stream, ending at
// end, against the public key: the key id, then the signature over the
// BLAKE2b-512 of positions 0 to end - 65. Returns MINISIGN_OK,
// MINISIGN_ERR_KEYID, MINISIGN_ERR_SIGNATURE, or MINISIGN_ERR_READ after a
// message.
int SigBlock_Check(const ArchDirectory *d, uint64_t end, const unsigned char *pBlock,
                   const MinisignPublicKey *pPub);

// Signing a stream as it is made: every byte goes into hash; Seal signs
// what came so far for the block, Detached what came in all for FILE.minisig.
struct StreamSigner {
    MinisignSecretKey key;                    // wiped by StreamSigner_End
    MinisignHash hash;                        // of the stream so far
    char szTrusted[MINISIGN_COMMENT_MAX + 1]; // the .minisig's trusted comment
};

// Reads the secret key at keyPath (asking for its password when it is
// encrypted) and starts the hash; the trusted comment is trusted, or with
// NULL the default one for file's name. Returns 1, or 0 after a message.
int StreamSigner_Start(StreamSigner *s, const char *keyPath, const char *file, const char *trusted);

// Passes len bytes at p into the hash.
void StreamSigner_Update(StreamSigner *s, const void *p, size_t len);

// Writes into aSig the Ed25519 signature of the BLAKE2b-512 of the bytes
// given so far (the hash goes on). Returns 1, or 0 after a message.
int StreamSigner_Seal(StreamSigner *s, unsigned char aSig[MINISIGN_SIG_LEN]);

// Writes the text of the .minisig of all the bytes given into out (size
// bytes) and its length into *pLen. Returns 1, or 0 after a message.
int StreamSigner_Detached(StreamSigner *s, char *out, size_t size, size_t *pLen);

// Wipes the secret key.
void StreamSigner_End(StreamSigner *s);

// The commands; argv holds the arguments after the command's name. Each
// returns a qvpack exit status (packfile.h).
int CmdKeygen(int argc, char **argv);
int CmdSign(int argc, char **argv);
int CmdVerifySignature(int argc, char **argv);

#endif
