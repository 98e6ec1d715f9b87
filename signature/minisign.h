// Ed25519 keys and signatures in minisign's file formats, on libsodium and
// the C library alone (no other part of this tree), so that the launcher
// links the same code as qvpack to check a launcher file against a trusted
// key (the launcher links libsodium statically).
//
// Public key file:  "untrusted comment: TEXT\n" base64("Ed" id[8] pk[32]) "\n"
// Secret key file:  "untrusted comment: TEXT\n" base64("Ed" kdf[2] "B2" salt[32]
//                   opslimit[8] memlimit[8] id[8] sk[64] checksum[32]) "\n"
//                   kdf is two zero bytes (not encrypted) or "Sc" (scrypt: the
//                   last 104 bytes are XORed with the scrypt output of the
//                   password); checksum = BLAKE2b-256("Ed" id sk).
// Signature file:   "untrusted comment: TEXT\n" base64("ED" id[8] sig[64]) "\n"
//                   "trusted comment: TEXT\n" base64(global[64]) "\n"
//                   sig signs BLAKE2b-512 of the message ("ED", prehashed; the
//                   legacy "Ed" signs the message itself, which only
//                   Minisign_VerifyMessage can check), global signs sig
//                   followed by the trusted comment's text.
//
// The message is hashed piece by piece (MinisignHash), so a launcher file
// and its volumes can be fed in order as one stream. Every function returns
// MINISIGN_OK (0) or one of the graded MINISIGN_ERR_ codes below;
// Minisign_ErrorText names each. Nothing here prints.
#ifndef QV_SIGNATURE_MINISIGN_H
#define QV_SIGNATURE_MINISIGN_H

#include <stddef.h>
#include <stdint.h>

#include <sodium.h>

enum {
    MINISIGN_KEYID_LEN = 8,
    MINISIGN_PK_LEN = 32,      // crypto_sign_PUBLICKEYBYTES
    MINISIGN_SK_LEN = 64,      // crypto_sign_SECRETKEYBYTES: seed + public key
    MINISIGN_SIG_LEN = 64,     // crypto_sign_BYTES
    MINISIGN_HASH_LEN = 64,    // BLAKE2b-512 prehash
    // The longest comment text, without its NUL: what fits minisign's line
    // of 4096 bytes with "trusted comment: ", the line break and a NUL.
    MINISIGN_COMMENT_MAX = 4096 - 17 - 2,
    MINISIGN_FILE_MAX = 16384, // longest key or signature file read
    MINISIGN_PASSWORD_MAX = 1024 // password buffer, its NUL included
};

// Result codes, from the least to the most specific refusal.
enum {
    MINISIGN_OK = 0,
    MINISIGN_ERR_SYSTEM = 1,    // libsodium would not start, or no randomness
    MINISIGN_ERR_READ = 2,      // the file cannot be read (errno says why)
    MINISIGN_ERR_FORMAT = 3,    // not a well-formed key or signature file
    MINISIGN_ERR_ALGORITHM = 4, // an algorithm not handled here
    MINISIGN_ERR_LEGACY = 5,    // a legacy signature (not prehashed) given
                                // a prehash, or a message too long for one
    MINISIGN_ERR_PASSWORD = 6,  // no password given, or a wrong one
    MINISIGN_ERR_DAMAGED = 7,   // a secret key whose checksum or halves disagree
    MINISIGN_ERR_KEYID = 8,     // the signature was made with another key
    MINISIGN_ERR_SIGNATURE = 9, // the signature does not match the data
    MINISIGN_ERR_COMMENT = 10,  // the global signature does not match the
                                // trusted comment
    MINISIGN_ERR_TOOLONG = 11   // a comment too long or holding a line break,
                                // or an output buffer too small
};

struct MinisignPublicKey {
    unsigned char aKeyId[MINISIGN_KEYID_LEN];
    unsigned char aKey[MINISIGN_PK_LEN];
};

// Holds the secret key in the clear: wipe it with Minisign_Wipe after use.
struct MinisignSecretKey {
    unsigned char aKeyId[MINISIGN_KEYID_LEN];
    unsigned char aKey[MINISIGN_SK_LEN];
};

struct MinisignSignature {
    int bLegacy;                               // "Ed": aSig signs the message itself
    unsigned char aKeyId[MINISIGN_KEYID_LEN];
    unsigned char aSig[MINISIGN_SIG_LEN];      // over the message's prehash
    char szTrusted[MINISIGN_COMMENT_MAX + 1];  // the trusted comment's text
    unsigned char aGlobal[MINISIGN_SIG_LEN];   // over aSig + szTrusted
};

// The prehash of a message given piece by piece.
struct MinisignHash {
    crypto_generichash_state state;
};

// Asked for the password of an encrypted secret key: writes it, NUL
// terminated, into buf (size bytes). Returns 1, or 0 when there is none
// (reading the key then fails with MINISIGN_ERR_PASSWORD). Called once per
// encrypted key read, never for an unencrypted one.
typedef int (*MinisignPasswordFn)(char *buf, size_t size, void *pContext);

// Starts libsodium (its processor detection and its random source). The
// functions that make keys, read secret keys and sign start it themselves;
// reading public keys and signatures, hashing and verifying need neither
// randomness nor the detection and never start it, so that the launcher,
// which only verifies, draws no random bytes (its portable BLAKE2b is used
// then). Returns MINISIGN_OK or MINISIGN_ERR_SYSTEM. Calling it again is
// harmless.
int Minisign_Init(void);

// A short text for a result code ("a wrong password or a damaged key", ...).
const char *Minisign_ErrorText(int code);

// Writes the key id as minisign shows it (16 upper-case hex digits, the
// little-endian number read from the 8 bytes) into out, NUL terminated.
void Minisign_KeyIdText(const unsigned char *pKeyId, char out[2 * MINISIGN_KEYID_LEN + 1]);

// Makes a new key pair with a random key id. Returns MINISIGN_OK or
// MINISIGN_ERR_SYSTEM.
int Minisign_GenerateKeyPair(MinisignPublicKey *pPub, MinisignSecretKey *pSec);

// Clears len bytes at p in a way the compiler cannot drop.
void Minisign_Wipe(void *p, size_t len);

// Writes the text of a public key file, an unencrypted secret key file or
// a signature file into out (size bytes), NUL terminated, and its length
// (without the NUL) into *pLen. pUntrusted is the untrusted comment's text.
// Returns MINISIGN_OK, or MINISIGN_ERR_TOOLONG when a comment is too long or
// holds a line break, or out is too small. The secret key text must be
// wiped after use.
int Minisign_FormatPublicKey(const MinisignPublicKey *pPub, const char *pUntrusted, char *out,
                             size_t size, size_t *pLen);
int Minisign_FormatSecretKey(const MinisignSecretKey *pSec, const char *pUntrusted, char *out,
                             size_t size, size_t *pLen);
int Minisign_FormatSignature(const MinisignSignature *pSig, const char *pUntrusted, char *out,
                             size_t size, size_t *pLen);

// Read the text of a file of that kind (len bytes, not NUL terminated).
// A secret key encrypted with scrypt asks getPassword (which may be NULL:
// then MINISIGN_ERR_PASSWORD) and is decrypted; every secret key is checked:
// its checksum (a wrong password shows there; an unencrypted key whose
// checksum is all zeros, as minisign writes them, carries none) and that its
// public half is the one its seed gives. Return MINISIGN_OK,
// MINISIGN_ERR_FORMAT, MINISIGN_ERR_ALGORITHM, MINISIGN_ERR_PASSWORD, MINISIGN_ERR_DAMAGED or
// MINISIGN_ERR_SYSTEM (scrypt failed, e.g. out of memory).
int Minisign_ParsePublicKey(const char *text, size_t len, MinisignPublicKey *pPub);
int Minisign_ParseSecretKey(const char *text, size_t len, MinisignPasswordFn getPassword,
                            void *pContext, MinisignSecretKey *pSec);
int Minisign_ParseSignature(const char *text, size_t len, MinisignSignature *pSig);

// Read the whole regular file at path (at most MINISIGN_FILE_MAX bytes;
// anything but a regular file is refused without blocking) and parse it as
// above. MINISIGN_ERR_READ leaves errno set (EFBIG: too long, EINVAL: not a
// regular file).
int Minisign_ReadPublicKeyFile(const char *path, MinisignPublicKey *pPub);
int Minisign_ReadSecretKeyFile(const char *path, MinisignPasswordFn getPassword, void *pContext,
                               MinisignSecretKey *pSec);
int Minisign_ReadSignatureFile(const char *path, MinisignSignature *pSig);

// The prehash: Start, then Update with each piece of the message in order
// (any lengths, 0 included), then Finish, which writes the 64-byte hash.
void Minisign_HashStart(MinisignHash *pHash);
void Minisign_HashUpdate(MinisignHash *pHash, const void *p, size_t len);
void Minisign_HashFinish(MinisignHash *pHash, unsigned char aOut[MINISIGN_HASH_LEN]);

// Signs the prehash aHash with the secret key, with pTrusted as the trusted
// comment, into *pSig. Returns MINISIGN_OK, MINISIGN_ERR_TOOLONG (comment)
// or MINISIGN_ERR_SYSTEM.
int Minisign_Sign(const MinisignSecretKey *pSec, const unsigned char aHash[MINISIGN_HASH_LEN],
                  const char *pTrusted, MinisignSignature *pSig);

// Checks *pSig against the public key for the message whose prehash is
// aHash, in this order: the key id, the signature, the global signature.
// Returns MINISIGN_OK (only then is the trusted comment trustworthy),
// MINISIGN_ERR_KEYID, MINISIGN_ERR_SIGNATURE, MINISIGN_ERR_COMMENT or, for a
// legacy signature, MINISIGN_ERR_LEGACY.
int Minisign_Verify(const MinisignPublicKey *pPub, const MinisignSignature *pSig,
                    const unsigned char aHash[MINISIGN_HASH_LEN]);

// Checks a bare signature sig (64 bytes) made with the key id aKeyId over
// the prehash aHash, as an embedded signature block carries it (no trusted
// comment, no global signature): the key id, then the signature. Returns
// MINISIGN_OK, MINISIGN_ERR_KEYID or MINISIGN_ERR_SIGNATURE.
int Minisign_VerifyPrehash(const MinisignPublicKey *pPub,
                           const unsigned char aKeyId[MINISIGN_KEYID_LEN],
                           const unsigned char aSig[MINISIGN_SIG_LEN],
                           const unsigned char aHash[MINISIGN_HASH_LEN]);

// Minisign_Verify for the whole message in memory (len bytes at p), which
// checks a legacy signature too. Same results, besides MINISIGN_ERR_LEGACY.
int Minisign_VerifyMessage(const MinisignPublicKey *pPub, const MinisignSignature *pSig,
                           const void *p, size_t len);

#endif
