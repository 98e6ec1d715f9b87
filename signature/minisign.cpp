// Keys and signatures in minisign's formats (the layouts are in
// minisign.h). Parsing is strict: each file is two lines (four for a
// signature) of a fixed form, each base64 line decodes to exactly the
// length its kind has, and nothing but an optional final line break (or a
// carriage return before each line break) may follow. Uses libsodium and
// the C library only.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signature/minisign.h"

enum {
    PUB_BIN_LEN = 2 + MINISIGN_KEYID_LEN + MINISIGN_PK_LEN,
    SIG_BIN_LEN = 2 + MINISIGN_KEYID_LEN + MINISIGN_SIG_LEN,
    KDF_SALT_LEN = 32,
    KEY_CHECKSUM_LEN = 32, // BLAKE2b-256
    // The part of a secret key that scrypt's output covers.
    SEC_SECRET_LEN = MINISIGN_KEYID_LEN + MINISIGN_SK_LEN + KEY_CHECKSUM_LEN,
    SEC_HEAD_LEN = 2 + 2 + 2 + KDF_SALT_LEN + 8 + 8,
    SEC_BIN_LEN = SEC_HEAD_LEN + SEC_SECRET_LEN,
    LINE_MAX_BIN = SEC_BIN_LEN // the longest base64 line, decoded
};

// Bounds on a key file's scrypt parameters, so that a made-up key cannot
// ask for unbounded memory or time: four times minisign's own.
static const uint64_t kMaxOpsLimit = (uint64_t)1 << 27;
static const uint64_t kMaxMemLimit = (uint64_t)1 << 32;

static const char kUntrusted[] = "untrusted comment: ";
static const char kTrusted[] = "trusted comment: ";

int Minisign_Init(void)
{
    return sodium_init() < 0 ? MINISIGN_ERR_SYSTEM : MINISIGN_OK;
}

const char *Minisign_ErrorText(int code)
{
    switch (code) {
    case MINISIGN_OK:
        return "no error";
    case MINISIGN_ERR_SYSTEM:
        return "the cryptographic library failed (no randomness or out of memory)";
    case MINISIGN_ERR_READ:
        return "cannot read it";
    case MINISIGN_ERR_FORMAT:
        return "malformed or truncated";
    case MINISIGN_ERR_ALGORITHM:
        return "an algorithm that is not supported";
    case MINISIGN_ERR_LEGACY:
        return "a legacy signature of the file itself (not prehashed), which this check "
               "cannot take; sign it again";
    case MINISIGN_ERR_PASSWORD:
        return "wrong password, or no password given";
    case MINISIGN_ERR_DAMAGED:
        return "damaged secret key (its checksum does not match)";
    case MINISIGN_ERR_KEYID:
        return "signed with another key (the key ids differ)";
    case MINISIGN_ERR_SIGNATURE:
        return "bad signature: the data is not what was signed";
    case MINISIGN_ERR_COMMENT:
        return "bad global signature: the trusted comment was changed";
    case MINISIGN_ERR_TOOLONG:
        return "a comment too long or holding a line break";
    default:
        return "unknown error";
    }
}

void Minisign_KeyIdText(const unsigned char *pKeyId, char out[2 * MINISIGN_KEYID_LEN + 1])
{
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < MINISIGN_KEYID_LEN; i++) {
        unsigned char b = pKeyId[MINISIGN_KEYID_LEN - 1 - i];
        out[2 * i] = kHex[b >> 4];
        out[2 * i + 1] = kHex[b & 15];
    }
    out[2 * MINISIGN_KEYID_LEN] = '\0';
}

void Minisign_Wipe(void *p, size_t len)
{
    sodium_memzero(p, len);
}

int Minisign_GenerateKeyPair(MinisignPublicKey *pPub, MinisignSecretKey *pSec)
{
    if (Minisign_Init() != MINISIGN_OK)
        return MINISIGN_ERR_SYSTEM;
    randombytes_buf(pSec->aKeyId, sizeof pSec->aKeyId);
    if (crypto_sign_keypair(pPub->aKey, pSec->aKey) != 0)
        return MINISIGN_ERR_SYSTEM;
    memcpy(pPub->aKeyId, pSec->aKeyId, sizeof pPub->aKeyId);
    return MINISIGN_OK;
}

// BLAKE2b-256 of "Ed" + key id + secret key: the secret key's checksum.
static void KeyChecksum(const unsigned char *pKeyId, const unsigned char *pKey,
                        unsigned char out[KEY_CHECKSUM_LEN])
{
    crypto_generichash_state st;
    crypto_generichash_init(&st, NULL, 0, KEY_CHECKSUM_LEN);
    crypto_generichash_update(&st, (const unsigned char *)"Ed", 2);
    crypto_generichash_update(&st, pKeyId, MINISIGN_KEYID_LEN);
    crypto_generichash_update(&st, pKey, MINISIGN_SK_LEN);
    crypto_generichash_final(&st, out, KEY_CHECKSUM_LEN);
    sodium_memzero(&st, sizeof st);
}

// 1 when text may be a comment: at most MINISIGN_COMMENT_MAX bytes, no line
// break.
static int CommentFits(const char *text)
{
    size_t n = strnlen(text, MINISIGN_COMMENT_MAX + 1);
    return n <= MINISIGN_COMMENT_MAX && !memchr(text, '\n', n) && !memchr(text, '\r', n);
}

// Appends a NUL-terminated text at out + *pAt, bounded by size. Returns 1, or
// 0 when it does not fit.
static int Append(char *out, size_t size, size_t *pAt, const char *text)
{
    size_t n = strlen(text);
    if (n >= size - *pAt)
        return 0;
    memcpy(out + *pAt, text, n + 1);
    *pAt += n;
    return 1;
}

// Appends "PREFIX" "TEXT" "\n" base64(bin) "\n".
static int AppendBlock(char *out, size_t size, size_t *pAt, const char *prefix, const char *text,
                       const unsigned char *bin, size_t len)
{
    if (!Append(out, size, pAt, prefix) || !Append(out, size, pAt, text) ||
        !Append(out, size, pAt, "\n"))
        return 0;
    size_t need = sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL);
    if (need >= size - *pAt)
        return 0;
    sodium_bin2base64(out + *pAt, need, bin, len, sodium_base64_VARIANT_ORIGINAL);
    *pAt += need - 1;
    return Append(out, size, pAt, "\n");
}

int Minisign_FormatPublicKey(const MinisignPublicKey *pPub, const char *pUntrusted, char *out,
                             size_t size, size_t *pLen)
{
    unsigned char bin[PUB_BIN_LEN];
    memcpy(bin, "Ed", 2);
    memcpy(bin + 2, pPub->aKeyId, MINISIGN_KEYID_LEN);
    memcpy(bin + 2 + MINISIGN_KEYID_LEN, pPub->aKey, MINISIGN_PK_LEN);
    size_t at = 0;
    if (size == 0 || !CommentFits(pUntrusted))
        return MINISIGN_ERR_TOOLONG;
    out[0] = '\0';
    if (!AppendBlock(out, size, &at, kUntrusted, pUntrusted, bin, sizeof bin))
        return MINISIGN_ERR_TOOLONG;
    *pLen = at;
    return MINISIGN_OK;
}

int Minisign_FormatSecretKey(const MinisignSecretKey *pSec, const char *pUntrusted, char *out,
                             size_t size, size_t *pLen)
{
    // Unencrypted: kdf algorithm two zero bytes, salt and limits zero.
    unsigned char bin[SEC_BIN_LEN];
    memset(bin, 0, sizeof bin);
    memcpy(bin, "Ed", 2);
    memcpy(bin + 4, "B2", 2);
    unsigned char *p = bin + SEC_HEAD_LEN;
    memcpy(p, pSec->aKeyId, MINISIGN_KEYID_LEN);
    memcpy(p + MINISIGN_KEYID_LEN, pSec->aKey, MINISIGN_SK_LEN);
    KeyChecksum(pSec->aKeyId, pSec->aKey, p + MINISIGN_KEYID_LEN + MINISIGN_SK_LEN);
    size_t at = 0;
    int rc = MINISIGN_OK;
    if (size == 0 || !CommentFits(pUntrusted)) {
        rc = MINISIGN_ERR_TOOLONG;
    } else {
        out[0] = '\0';
        if (!AppendBlock(out, size, &at, kUntrusted, pUntrusted, bin, sizeof bin))
            rc = MINISIGN_ERR_TOOLONG;
    }
    sodium_memzero(bin, sizeof bin);
    *pLen = at;
    return rc;
}

int Minisign_FormatSignature(const MinisignSignature *pSig, const char *pUntrusted, char *out,
                             size_t size, size_t *pLen)
{
    unsigned char bin[SIG_BIN_LEN];
    memcpy(bin, "ED", 2);
    memcpy(bin + 2, pSig->aKeyId, MINISIGN_KEYID_LEN);
    memcpy(bin + 2 + MINISIGN_KEYID_LEN, pSig->aSig, MINISIGN_SIG_LEN);
    size_t at = 0;
    if (size == 0 || !CommentFits(pUntrusted) || !CommentFits(pSig->szTrusted))
        return MINISIGN_ERR_TOOLONG;
    out[0] = '\0';
    if (!AppendBlock(out, size, &at, kUntrusted, pUntrusted, bin, sizeof bin) ||
        !AppendBlock(out, size, &at, kTrusted, pSig->szTrusted, pSig->aGlobal, MINISIGN_SIG_LEN))
        return MINISIGN_ERR_TOOLONG;
    *pLen = at;
    return MINISIGN_OK;
}

// A cursor over a file's text.
struct TextCursor {
    const char *p;
    const char *end;
};

// Takes the next line (without its "\n" and a "\r" before it) into
// *pLine, *pLen. Returns 1, or 0 when the text has ended.
static int NextLine(TextCursor *c, const char **pLine, size_t *pLen)
{
    if (c->p >= c->end)
        return 0;
    const char *nl = (const char *)memchr(c->p, '\n', (size_t)(c->end - c->p));
    const char *stop = nl ? nl : c->end;
    *pLine = c->p;
    *pLen = (size_t)(stop - c->p);
    if (*pLen > 0 && (*pLine)[*pLen - 1] == '\r')
        (*pLen)--;
    c->p = nl ? nl + 1 : c->end;
    return 1;
}

// Reads a comment line with the given prefix; its text (at most
// MINISIGN_COMMENT_MAX bytes, no NUL) goes to out when out is not NULL.
// Returns 1, or 0 when the line is missing or not of that form.
static int CommentLine(TextCursor *c, const char *prefix, char *out)
{
    const char *line;
    size_t len, n = strlen(prefix);
    if (!NextLine(c, &line, &len) || len < n || memcmp(line, prefix, n) != 0)
        return 0;
    if (len - n > MINISIGN_COMMENT_MAX || memchr(line, '\0', len))
        return 0;
    if (out) {
        memcpy(out, line + n, len - n);
        out[len - n] = '\0';
    }
    return 1;
}

// Reads a base64 line that must decode to exactly len bytes into out.
// Returns 1, or 0.
static int Base64Line(TextCursor *c, unsigned char *out, size_t len)
{
    const char *line;
    size_t n, got = 0;
    if (!NextLine(c, &line, &n))
        return 0;
    if (n != sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL) - 1)
        return 0;
    const char *last = NULL;
    if (sodium_base642bin(out, len, line, n, NULL, &got, &last, sodium_base64_VARIANT_ORIGINAL) !=
            0 ||
        got != len || last != line + n)
        return 0;
    return 1;
}

// 1 when only line breaks are left.
static int AtEnd(const TextCursor *c)
{
    for (const char *p = c->p; p < c->end; p++)
        if (*p != '\n' && *p != '\r')
            return 0;
    return 1;
}

int Minisign_ParsePublicKey(const char *text, size_t len, MinisignPublicKey *pPub)
{
    TextCursor c = {text, text + len};
    unsigned char bin[PUB_BIN_LEN];
    if (!CommentLine(&c, kUntrusted, NULL) || !Base64Line(&c, bin, sizeof bin) || !AtEnd(&c))
        return MINISIGN_ERR_FORMAT;
    if (memcmp(bin, "Ed", 2) != 0)
        return MINISIGN_ERR_ALGORITHM;
    memcpy(pPub->aKeyId, bin + 2, MINISIGN_KEYID_LEN);
    memcpy(pPub->aKey, bin + 2 + MINISIGN_KEYID_LEN, MINISIGN_PK_LEN);
    return MINISIGN_OK;
}

static uint64_t GetU64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// Decrypts the secret part of an "Sc" key in place: XORs it with scrypt's
// output for the password. Returns MINISIGN_OK, MINISIGN_ERR_PASSWORD,
// MINISIGN_ERR_ALGORITHM (limits out of bounds) or MINISIGN_ERR_SYSTEM.
static int Decrypt(unsigned char *bin, MinisignPasswordFn getPassword, void *pContext)
{
    uint64_t ops = GetU64(bin + 6 + KDF_SALT_LEN);
    uint64_t mem = GetU64(bin + 6 + KDF_SALT_LEN + 8);
    if (ops > kMaxOpsLimit || mem > kMaxMemLimit)
        return MINISIGN_ERR_ALGORITHM;
    char password[MINISIGN_PASSWORD_MAX];
    unsigned char stream[SEC_SECRET_LEN];
    int rc = MINISIGN_OK;
    password[0] = '\0';
    if (!getPassword || !getPassword(password, sizeof password, pContext)) {
        rc = MINISIGN_ERR_PASSWORD;
    } else {
        password[sizeof password - 1] = '\0';
        if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password, strlen(password),
                                               bin + 6, (unsigned long long)ops, (size_t)mem) != 0)
            rc = MINISIGN_ERR_SYSTEM;
        else
            for (size_t i = 0; i < sizeof stream; i++)
                bin[SEC_HEAD_LEN + i] ^= stream[i];
    }
    sodium_memzero(password, sizeof password);
    sodium_memzero(stream, sizeof stream);
    return rc;
}

// Checks the decrypted secret part of a key: its checksum (none when it is
// all zeros and the key is not encrypted) and that the public half of the
// secret key is what its seed gives. Returns MINISIGN_OK, or bad (the
// result for a mismatch).
static int CheckSecret(const unsigned char *secret, int bEncrypted, int bad)
{
    const unsigned char *id = secret;
    const unsigned char *key = secret + MINISIGN_KEYID_LEN;
    const unsigned char *sum = key + MINISIGN_SK_LEN;
    unsigned char want[KEY_CHECKSUM_LEN];
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    int rc = MINISIGN_OK;
    KeyChecksum(id, key, want);
    if ((bEncrypted || !sodium_is_zero(sum, KEY_CHECKSUM_LEN)) &&
        sodium_memcmp(want, sum, KEY_CHECKSUM_LEN) != 0)
        rc = bad;
    else if (crypto_sign_seed_keypair(pk, sk, key) != 0 ||
             sodium_memcmp(sk, key, MINISIGN_SK_LEN) != 0)
        rc = MINISIGN_ERR_DAMAGED;
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(want, sizeof want);
    return rc;
}

int Minisign_ParseSecretKey(const char *text, size_t len, MinisignPasswordFn getPassword,
                            void *pContext, MinisignSecretKey *pSec)
{
    if (Minisign_Init() != MINISIGN_OK)
        return MINISIGN_ERR_SYSTEM;
    TextCursor c = {text, text + len};
    unsigned char bin[SEC_BIN_LEN];
    int rc = MINISIGN_OK;
    int encrypted = 0;
    if (!CommentLine(&c, kUntrusted, NULL) || !Base64Line(&c, bin, sizeof bin) || !AtEnd(&c)) {
        rc = MINISIGN_ERR_FORMAT;
        goto done;
    }
    encrypted = memcmp(bin + 2, "Sc", 2) == 0;
    if (memcmp(bin, "Ed", 2) != 0 || memcmp(bin + 4, "B2", 2) != 0 ||
        (!encrypted && memcmp(bin + 2, "\0\0", 2) != 0)) {
        rc = MINISIGN_ERR_ALGORITHM;
        goto done;
    }
    if (encrypted)
        rc = Decrypt(bin, getPassword, pContext);
    if (rc == MINISIGN_OK)
        rc = CheckSecret(bin + SEC_HEAD_LEN, encrypted,
                         encrypted ? MINISIGN_ERR_PASSWORD : MINISIGN_ERR_DAMAGED);
    if (rc == MINISIGN_OK) {
        memcpy(pSec->aKeyId, bin + SEC_HEAD_LEN, MINISIGN_KEYID_LEN);
        memcpy(pSec->aKey, bin + SEC_HEAD_LEN + MINISIGN_KEYID_LEN, MINISIGN_SK_LEN);
    }
done:
    sodium_memzero(bin, sizeof bin);
    return rc;
}

int Minisign_ParseSignature(const char *text, size_t len, MinisignSignature *pSig)
{
    TextCursor c = {text, text + len};
    unsigned char bin[SIG_BIN_LEN];
    if (!CommentLine(&c, kUntrusted, NULL) || !Base64Line(&c, bin, sizeof bin) ||
        !CommentLine(&c, kTrusted, pSig->szTrusted) ||
        !Base64Line(&c, pSig->aGlobal, MINISIGN_SIG_LEN) || !AtEnd(&c))
        return MINISIGN_ERR_FORMAT;
    if (memcmp(bin, "ED", 2) != 0 && memcmp(bin, "Ed", 2) != 0)
        return MINISIGN_ERR_ALGORITHM;
    pSig->bLegacy = bin[1] == 'd';
    memcpy(pSig->aKeyId, bin + 2, MINISIGN_KEYID_LEN);
    memcpy(pSig->aSig, bin + 2 + MINISIGN_KEYID_LEN, MINISIGN_SIG_LEN);
    return MINISIGN_OK;
}

// Reads the regular file at path (at most MINISIGN_FILE_MAX bytes) into
// buf, which holds MINISIGN_FILE_MAX + 1 bytes. Returns 1, or 0 with errno
// set.
static int ReadSmallFile(const char *path, char *buf, size_t *pLen)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    struct stat st;
    size_t got = 0;
    int ok = 0;
    if (fstat(fd, &st) != 0)
        goto done;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        goto done;
    }
    for (;;) {
        ssize_t n = read(fd, buf + got, MINISIGN_FILE_MAX + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            goto done;
        if (n == 0)
            break;
        got += (size_t)n;
        if (got > MINISIGN_FILE_MAX) {
            errno = EFBIG;
            goto done;
        }
    }
    *pLen = got;
    ok = 1;
done:
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

int Minisign_ReadPublicKeyFile(const char *path, MinisignPublicKey *pPub)
{
    char buf[MINISIGN_FILE_MAX + 1];
    size_t len = 0;
    if (!ReadSmallFile(path, buf, &len))
        return MINISIGN_ERR_READ;
    return Minisign_ParsePublicKey(buf, len, pPub);
}

int Minisign_ReadSecretKeyFile(const char *path, MinisignPasswordFn getPassword, void *pContext,
                               MinisignSecretKey *pSec)
{
    char buf[MINISIGN_FILE_MAX + 1];
    size_t len = 0;
    int rc = MINISIGN_ERR_READ;
    if (ReadSmallFile(path, buf, &len))
        rc = Minisign_ParseSecretKey(buf, len, getPassword, pContext, pSec);
    sodium_memzero(buf, sizeof buf);
    return rc;
}

int Minisign_ReadSignatureFile(const char *path, MinisignSignature *pSig)
{
    char buf[MINISIGN_FILE_MAX + 1];
    size_t len = 0;
    if (!ReadSmallFile(path, buf, &len))
        return MINISIGN_ERR_READ;
    return Minisign_ParseSignature(buf, len, pSig);
}

void Minisign_HashStart(MinisignHash *pHash)
{
    crypto_generichash_init(&pHash->state, NULL, 0, MINISIGN_HASH_LEN);
}

void Minisign_HashUpdate(MinisignHash *pHash, const void *p, size_t len)
{
    crypto_generichash_update(&pHash->state, (const unsigned char *)p, len);
}

void Minisign_HashFinish(MinisignHash *pHash, unsigned char aOut[MINISIGN_HASH_LEN])
{
    crypto_generichash_final(&pHash->state, aOut, MINISIGN_HASH_LEN);
}

// The message of the global signature: the signature, then the comment.
static size_t GlobalMessage(const MinisignSignature *pSig, unsigned char *out)
{
    size_t n = strnlen(pSig->szTrusted, MINISIGN_COMMENT_MAX);
    memcpy(out, pSig->aSig, MINISIGN_SIG_LEN);
    memcpy(out + MINISIGN_SIG_LEN, pSig->szTrusted, n);
    return MINISIGN_SIG_LEN + n;
}

int Minisign_Sign(const MinisignSecretKey *pSec, const unsigned char aHash[MINISIGN_HASH_LEN],
                  const char *pTrusted, MinisignSignature *pSig)
{
    if (!CommentFits(pTrusted))
        return MINISIGN_ERR_TOOLONG;
    if (Minisign_Init() != MINISIGN_OK)
        return MINISIGN_ERR_SYSTEM;
    pSig->bLegacy = 0;
    memcpy(pSig->aKeyId, pSec->aKeyId, MINISIGN_KEYID_LEN);
    snprintf(pSig->szTrusted, sizeof pSig->szTrusted, "%s", pTrusted); // fits: CommentFits
    unsigned char global[MINISIGN_SIG_LEN + MINISIGN_COMMENT_MAX];
    if (crypto_sign_detached(pSig->aSig, NULL, aHash, MINISIGN_HASH_LEN, pSec->aKey) != 0)
        return MINISIGN_ERR_SYSTEM;
    size_t n = GlobalMessage(pSig, global);
    if (crypto_sign_detached(pSig->aGlobal, NULL, global, n, pSec->aKey) != 0)
        return MINISIGN_ERR_SYSTEM;
    return MINISIGN_OK;
}

// Checks the key id and sig over the len bytes at p (no library start:
// see Minisign_Init).
static int CheckBare(const MinisignPublicKey *pPub, const unsigned char *pKeyId,
                     const unsigned char *sig, const unsigned char *p, size_t len)
{
    if (memcmp(pPub->aKeyId, pKeyId, MINISIGN_KEYID_LEN) != 0)
        return MINISIGN_ERR_KEYID;
    if (crypto_sign_verify_detached(sig, p, len, pPub->aKey) != 0)
        return MINISIGN_ERR_SIGNATURE;
    return MINISIGN_OK;
}

int Minisign_VerifyPrehash(const MinisignPublicKey *pPub,
                           const unsigned char aKeyId[MINISIGN_KEYID_LEN],
                           const unsigned char aSig[MINISIGN_SIG_LEN],
                           const unsigned char aHash[MINISIGN_HASH_LEN])
{
    return CheckBare(pPub, aKeyId, aSig, aHash, MINISIGN_HASH_LEN);
}

// Checks the key id, aSig over the len bytes at p and the global signature.
static int VerifySigned(const MinisignPublicKey *pPub, const MinisignSignature *pSig,
                        const unsigned char *p, size_t len)
{
    int rc = CheckBare(pPub, pSig->aKeyId, pSig->aSig, p, len);
    if (rc != MINISIGN_OK)
        return rc;
    unsigned char global[MINISIGN_SIG_LEN + MINISIGN_COMMENT_MAX];
    size_t n = GlobalMessage(pSig, global);
    if (crypto_sign_verify_detached(pSig->aGlobal, global, n, pPub->aKey) != 0)
        return MINISIGN_ERR_COMMENT;
    return MINISIGN_OK;
}

int Minisign_Verify(const MinisignPublicKey *pPub, const MinisignSignature *pSig,
                    const unsigned char aHash[MINISIGN_HASH_LEN])
{
    if (pSig->bLegacy)
        return MINISIGN_ERR_LEGACY;
    return VerifySigned(pPub, pSig, aHash, MINISIGN_HASH_LEN);
}

int Minisign_VerifyMessage(const MinisignPublicKey *pPub, const MinisignSignature *pSig,
                           const void *p, size_t len)
{
    if (pSig->bLegacy)
        return VerifySigned(pPub, pSig, (const unsigned char *)p, len);
    MinisignHash hash;
    unsigned char digest[MINISIGN_HASH_LEN];
    Minisign_HashStart(&hash);
    Minisign_HashUpdate(&hash, p, len);
    Minisign_HashFinish(&hash, digest);
    return VerifySigned(pPub, pSig, digest, sizeof digest);
}
