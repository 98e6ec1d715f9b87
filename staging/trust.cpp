// The trust check: where the machine has a trust directory, a launcher file
// runs (or is extracted) only when it carries a signature of one of the
// keys in it, checked before the staging directory is made.
//
// The trust directory is the one that QVSETUP_TRUSTED_KEYS names (set and
// not empty), else TRUST_DIR_DEFAULT. When it does not exist, nothing is
// checked and nothing is said: the run is what it always was. When it
// exists, each of its entries that is (or leads to) a regular file whose
// text is a minisign public key is a trusted key; every other entry is
// passed over without a word, so notes or a key's secret half lying there
// change nothing. A trust directory without a single key refuses every
// file: it is configured, and trusts nobody.
//
// The check: the signature block (archive/archive.h) must carry the
// algorithm "ED" and the key id of a trusted key, and the Ed25519
// signature must match the BLAKE2b-512 of every byte of the logical stream
// before the signature field, all volumes read in order: one read of the
// whole launcher file. Loose-file mode has no archive and so no signature:
// with a trust directory it is refused too. Every refusal is one line
// ("PROGRAM: PATH is not signed by a trusted key (WHY)") and status 255.
#include "staging/staging_internal.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "archive/archive.h"
#include "signature/minisign.h"

enum {
    TRUST_MATCH_MAX = 8,     // keys of one key id tried at most
    TRUST_PATH_SIZE = 4096   // a key file's path
};

static const char kTrustDirDefault[] = TRUST_DIR_DEFAULT;

// The keys of the trust directory: how many parsed, and those of the key
// id asked for.
struct TrustedKeys {
    unsigned nKeys;
    unsigned nMatches;
    MinisignPublicKey aMatches[TRUST_MATCH_MAX];
};

const char *TrustDirectory(void)
{
    const char *env = getenv(TRUST_DIR_ENV);
    return env != NULL && env[0] != '\0' ? env : kTrustDirDefault;
}

[[noreturn]] static void RefuseUntrusted(const char *why)
{
    FatalExit("%s: %s is not signed by a trusted key (%s)\n", gpProgramName,
              printable_name(gszProgramPath), why);
}

// Reads the keys of dir into *pKeys, keeping those whose key id is keyId
// (NULL: none kept). Ends the run when dir cannot be read.
static void ReadTrustedKeys(const char *dir, const unsigned char *keyId, TrustedKeys *pKeys)
{
    pKeys->nKeys = 0;
    pKeys->nMatches = 0;
    DIR *d = opendir(dir);
    if (d == NULL)
        FatalExit("%s: cannot read the trusted keys in %s (%s)\n", gpProgramName,
                  printable_name(dir), strerror(errno));
    struct dirent *entry;
    while ((entry = readdir(d)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char path[TRUST_PATH_SIZE];
        int n = snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        MinisignPublicKey key;
        if (n < 0 || n >= (int)sizeof path || Minisign_ReadPublicKeyFile(path, &key) != MINISIGN_OK)
            continue; // not a key: passed over
        pKeys->nKeys++;
        if (keyId != NULL && memcmp(key.aKeyId, keyId, MINISIGN_KEYID_LEN) == 0 &&
            pKeys->nMatches < TRUST_MATCH_MAX)
            pKeys->aMatches[pKeys->nMatches++] = key;
    }
    closedir(d);
}

static int HashPiece(const unsigned char *p, size_t len, void *pContext)
{
    Minisign_HashUpdate((MinisignHash *)pContext, p, len);
    return 1;
}

void CheckTrustedSignature(struct ArchDirectory *archive)
{
    const char *dir = TrustDirectory();
    struct stat st;
    if (stat(dir, &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return; // no trust directory: no check
    unsigned char block[ARCH_SIGN_BLOCK_SIZE];
    uint64_t blockPos = 0;
    int found = archive != NULL ? ArchDirectory_GetSignBlock(archive, block, &blockPos) : 0;
    if (found < 0)
        FatalExit("%s: cannot read the signature of %s (%s)\n", gpProgramName,
                  printable_name(gszProgramPath),
                  errno != 0 ? strerror(errno) : "the launcher file is cut short");
    int signedEd = found == 1 && memcmp(block, ARCH_SIGN_MAGIC, 4) == 0 &&
                   memcmp(block + 4, "ED\0\0", 4) == 0;
    char why[QV_PRINTABLE_SIZE + 64];
    TrustedKeys keys;
    ReadTrustedKeys(dir, signedEd ? block + 8 : NULL, &keys);
    if (keys.nKeys == 0) {
        snprintf(why, sizeof why, "no trusted key in %s", printable_name(dir));
        RefuseUntrusted(why);
    }
    if (archive == NULL)
        RefuseUntrusted("no archive attached: loose setup files carry no signature");
    if (found == 1 && memcmp(block, ARCH_SIGN_MAGIC, 4) != 0)
        RefuseUntrusted("its signature block is damaged");
    if (found == 0 || memcmp(block + 4, "\0\0", 2) == 0)
        RefuseUntrusted("it carries no signature");
    char id[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(block + 8, id);
    if (!signedEd)
        RefuseUntrusted("a signature of an unknown kind");
    if (keys.nMatches == 0) {
        snprintf(why, sizeof why, "signed with key %s, which is not a trusted one", id);
        RefuseUntrusted(why);
    }

    MinisignHash hash;
    unsigned char digest[MINISIGN_HASH_LEN];
    Minisign_HashStart(&hash);
    if (ArchDirectory_FeedStream(archive, 0, blockPos + ARCH_SIGN_SIG_AT, HashPiece, &hash) != 1)
        FatalExit("%s: cannot read %s to check its signature (%s)\n", gpProgramName,
                  printable_name(gszProgramPath),
                  errno != 0 ? strerror(errno) : "the launcher file is cut short");
    Minisign_HashFinish(&hash, digest);
    for (unsigned i = 0; i < keys.nMatches; i++)
        if (Minisign_VerifyPrehash(&keys.aMatches[i], block + 8, block + ARCH_SIGN_SIG_AT,
                                   digest) == MINISIGN_OK)
            return;
    snprintf(why, sizeof why, "the signature of key %s does not match the file", id);
    RefuseUntrusted(why);
}
