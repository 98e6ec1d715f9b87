// qvpack keygen, sign and verify-signature: a key pair and detached
// signatures (FILE.minisig) in minisign's formats, so that either program
// checks what the other signed.
//
// keygen writes the secret key unencrypted (mode 0600 from its creation:
// mkstemp makes it so) and the public key (0644). sign fills in the
// signature block at the end of a launcher file's checksum record (the
// Ed25519 signature of the BLAKE2b-512 of every byte before its signature
// field), then writes the detached signature of the prehash of the whole
// signed stream: a launcher file split into volumes is signed as the one
// logical stream of all its volumes, so both cover every byte the launcher
// reads. The block is written last, in place, 80 bytes: all else is done
// before (a copy of a file of gigabytes would cost too much). Every file is written to a
// temporary file beside its target, and only when all of them are written
// are they linked (keygen without -f: an existing file is never replaced)
// or renamed into place, so nothing half-written ever carries a target's
// name.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "archive/archive.h"
#include "base/base.h"
#include "tools/qvpack/packfile.h"
#include "tools/qvpack/sign.h"

static const char kKeygenHelp[] =
    "usage: qvpack keygen -p PUB -s SEC [-f]\n"
    "\n"
    "Makes an Ed25519 key pair in minisign's formats: the public key PUB\n"
    "(mode 0644) and the secret key SEC (mode 0600, not protected by a\n"
    "password). An existing PUB or SEC is refused unless -f is given.\n";

const char kKeygenOptions[] =
    "  -p PUB               the public key file to write\n"
    "  -s SEC               the secret key file to write\n"
    "  -f                   replace an existing PUB or SEC\n"
    "  --help               print this help\n";

static const char kSignHelp[] =
    "usage: qvpack sign FILE --key SEC [--trusted-comment TEXT]\n"
    "\n"
    "Signs FILE with the secret key SEC. A launcher file made by qvpack gets\n"
    "its embedded signature filled in place (the last 80 bytes, replaced\n"
    "when it was signed before); then FILE.minisig is written, a prehashed\n"
    "signature in minisign's format of the finished file. For volume 0 of a\n"
    "launcher file split into volumes (BASE-000.bin) both cover all volumes\n"
    "in order as one stream. The\n"
    "trusted comment defaults to \"timestamp:SECONDS<tab>file:NAME<tab>hashed\".\n"
    "The password of an encrypted key comes from " QVPACK_PASSWORD_ENV
    "\n"
    "when it is set, else from the terminal.\n";

const char kSignOptions[] =
    "  --key SEC            the secret key to sign with\n"
    "  --trusted-comment TEXT  the signature's trusted comment\n"
    "  --help               print this help\n";

static const char kVerifyHelp[] =
    "usage: qvpack verify-signature FILE --key PUB [-x SIG]\n"
    "\n"
    "Checks the signature SIG (default FILE.minisig) of FILE against the\n"
    "public key PUB, over the same bytes as sign (all volumes of a split\n"
    "launcher file), and prints its trusted comment.\n";

const char kVerifySignatureOptions[] =
    "  --key PUB            the public key to check against\n"
    "  -x SIG               the signature file (default FILE.minisig)\n"
    "  --help               print this help\n";

enum { SIGN_MAX_OUTPUTS = 2 }; // keygen writes two files, sign one

// The temporary files the running command has written and not yet put in
// place, removed on a signal or a failure: gnSignTemps paths in
// gaszSignTemps. Set by WriteTemp, cleared by PlaceTemps and RemoveTemps.
static char gaszSignTemps[SIGN_MAX_OUTPUTS][PATH_MAX];
static volatile sig_atomic_t gnSignTemps;

static void RemoveTemps(void)
{
    for (sig_atomic_t i = 0; i < gnSignTemps; i++)
        unlink(gaszSignTemps[i]);
    gnSignTemps = 0;
}

static void OnSignSignal(int sig)
{
    RemoveTemps();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Writes len bytes of data to a new temporary file of this mode beside
// path, the next of gaszSignTemps. It is created with mode 0600 (mkstemp)
// and then given its own, so that a secret key is readable by nobody else
// at any moment. Returns 1, or 0 after a message; the file is removed then.
static int WriteTemp(const char *path, const char *data, size_t len, mode_t mode)
{
    char *temp = gaszSignTemps[gnSignTemps];
    const char *slash = strrchr(path, '/');
    size_t dirLen = slash ? (size_t)(slash - path) + 1 : 0;
    int n = snprintf(temp, PATH_MAX, "%.*s.qvpack-XXXXXX", (int)dirLen, path);
    if (n < 0 || n >= PATH_MAX) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(path));
        return 0;
    }
    InstallCleanupHandler(OnSignSignal);
    // Counted before it exists, so that a signal right after the creation
    // finds it (removing the pattern's name is harmless).
    BlockCleanupSignals(1);
    int fd = mkstemp(temp);
    if (fd >= 0)
        gnSignTemps++;
    BlockCleanupSignals(0);
    if (fd < 0) {
        fprintf(stderr, "qvpack: %s: cannot create a file beside it: %s\n", printable_name(path),
                strerror(errno));
        return 0;
    }
    int ok = fchmod(fd, mode) == 0;
    for (size_t at = 0; ok && at < len;) {
        ssize_t w = write(fd, data + at, len - at);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        at += ok ? (size_t)w : 0;
    }
    ok = ok && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = 0;
    if (!ok) {
        fprintf(stderr, "qvpack: %s: cannot write: %s\n", printable_name(path), strerror(errno));
        RemoveTemps();
    }
    return ok;
}

// Puts the temporary files in place, the k-th as paths[k]: renamed over it
// when bReplace, else linked there (refused when paths[k] exists). Returns 1,
// or 0 after a message; then every temporary file is removed and every one
// already linked in place too (a replaced file stays replaced).
static int PlaceTemps(const char *const *paths, int bReplace)
{
    int placed = 0, ok = 1;
    for (sig_atomic_t i = 0; ok && i < gnSignTemps; i++) {
        if (bReplace ? rename(gaszSignTemps[i], paths[i]) != 0
                     : link(gaszSignTemps[i], paths[i]) != 0) {
            fprintf(stderr, "qvpack: %s: cannot create it: %s%s\n", printable_name(paths[i]),
                    strerror(errno), errno == EEXIST ? " (give -f to replace it)" : "");
            ok = 0;
        } else {
            placed++;
        }
    }
    BlockCleanupSignals(1);
    for (int i = 0; !ok && !bReplace && i < placed; i++)
        unlink(paths[i]);
    if (bReplace)
        for (sig_atomic_t i = 0; i < placed; i++)
            gaszSignTemps[i][0] = '\0'; // renamed: nothing left there
    for (sig_atomic_t i = 0; i < gnSignTemps; i++)
        if (gaszSignTemps[i][0])
            unlink(gaszSignTemps[i]);
    gnSignTemps = 0;
    BlockCleanupSignals(0);
    return ok;
}

// The message for a refused key or signature file.
static void ReportFile(const char *path, int rc)
{
    if (rc == MINISIGN_ERR_READ)
        fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path),
                errno == EINVAL ? "not a regular file" : strerror(errno));
    else
        fprintf(stderr, "qvpack: %s: %s\n", printable_name(path), Minisign_ErrorText(rc));
}

int CmdKeygen(int argc, char **argv)
{
    const char *pub = NULL, *sec = NULL;
    int force = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            PutHelp(stdout, kKeygenHelp, kKeygenOptions);
            return QVPACK_OK;
        } else if (strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            pub = argv[++i];
        } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            sec = argv[++i];
        } else if (strcmp(argv[i], "-f") == 0) {
            force = 1;
        } else {
            fprintf(stderr, "qvpack: keygen: unknown option or missing value: %s\n",
                    printable_name(argv[i]));
            PutHelp(stderr, kKeygenHelp, kKeygenOptions);
            return QVPACK_USAGE;
        }
    }
    if (!pub || !sec || !pub[0] || !sec[0] || strcmp(pub, sec) == 0) {
        fprintf(stderr, "qvpack: keygen: -p PUB and -s SEC, two different files, are required\n");
        PutHelp(stderr, kKeygenHelp, kKeygenOptions);
        return QVPACK_USAGE;
    }
    struct stat st;
    // Both are checked first, so that neither is made when the other exists.
    const char *targets[2] = {sec, pub};
    for (int i = 0; i < 2; i++) {
        if (!force && lstat(targets[i], &st) == 0) {
            fprintf(stderr, "qvpack: %s: already exists (give -f to replace it)\n",
                    printable_name(targets[i]));
            return QVPACK_FAILED;
        }
    }
    MinisignPublicKey pk;
    MinisignSecretKey sk;
    char text[MINISIGN_FILE_MAX], comment[64], id[2 * MINISIGN_KEYID_LEN + 1];
    size_t len = 0;
    int status = QVPACK_FAILED;
    int rc = Minisign_GenerateKeyPair(&pk, &sk);
    if (rc != MINISIGN_OK) {
        fprintf(stderr, "qvpack: keygen: %s\n", Minisign_ErrorText(rc));
        goto done;
    }
    Minisign_KeyIdText(pk.aKeyId, id);
    snprintf(comment, sizeof comment, "minisign public key %s", id); // fits: 36 bytes
    // Both files are written before either is put in place.
    rc = Minisign_FormatSecretKey(&sk, "minisign unencrypted secret key", text, sizeof text, &len);
    if (rc != MINISIGN_OK || !WriteTemp(sec, text, len, 0600))
        goto done;
    rc = Minisign_FormatPublicKey(&pk, comment, text, sizeof text, &len);
    if (rc != MINISIGN_OK || !WriteTemp(pub, text, len, 0644)) {
        RemoveTemps();
        goto done;
    }
    if (!PlaceTemps(targets, force))
        goto done;
    fprintf(stderr,
            "qvpack: warning: the secret key %s is not protected by a password: keep it "
            "private and never give it away\n",
            printable_name(sec));
    printf("key id %s\npublic key: %s\nsecret key: %s\n", id, printable_name(pub),
           printable_name(sec));
    status = fflush(stdout) == 0 ? QVPACK_OK : QVPACK_FAILED;
done:
    Minisign_Wipe(&sk, sizeof sk);
    Minisign_Wipe(text, sizeof text);
    return status;
}

// Passes the whole regular file at path to fn, piece by piece. Returns 1,
// or 0 after a message (fn's own when it returned 0).
static int ReadPieces(const char *path, SignedPieceFn fn, void *pContext)
{
    static unsigned char buf[1 << 18];
    struct stat st;
    int fd = OpenRegularFile(path, &st);
    if (fd < 0)
        return 0;
    int ok = 1;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path), strerror(errno));
            ok = 0;
        }
        if (n <= 0 || !(ok = fn(buf, (size_t)n, pContext)))
            break;
    }
    close(fd);
    return ok;
}

// The archive record of a split launcher file; large, so one per process.
static ArchDirectory gSignArchive;

int ReadSignedStream(const char *file, SignedPieceFn fn, void *pContext)
{
    size_t n = strlen(file);
    unsigned volumes = 1;
    ArchDirectory *d = &gSignArchive;
    if (n >= 8 && strcmp(file + n - 8, "-000.bin") == 0) {
        ArchDirectory_Init(d);
        if (ArchDirectory_ReadArchFile(d, file))
            volumes = ArchDirectory_GetVolumeCount(d);
        if (volumes == 0)
            volumes = 1;
    }
    if (volumes == 1)
        return ReadPieces(file, fn, pContext);
    for (unsigned k = 0; k < volumes; k++) {
        char path[ARCH_PATH_SIZE];
        if (k > UINT16_MAX || !ArchDirectory_GetArchFileName(d, (uint16_t)k, path)) {
            fprintf(stderr, "qvpack: %s: volume %u: path too long\n", printable_name(file), k);
            return 0;
        }
        if (!ReadPieces(path, fn, pContext))
            return 0;
    }
    return 1;
}

static int HashPiece(const unsigned char *p, size_t len, void *pContext)
{
    Minisign_HashUpdate((MinisignHash *)pContext, p, len);
    return 1;
}

int HashSignedStream(const char *file, MinisignHash *pHash)
{
    Minisign_HashStart(pHash);
    return ReadSignedStream(file, HashPiece, pHash);
}

void SigBlock_PutHead(unsigned char *pHead, const unsigned char *pKeyId)
{
    memset(pHead, 0, SIG_BLOCK_HEAD);
    memcpy(pHead, SIG_BLOCK_MAGIC, 4);
    if (pKeyId) {
        memcpy(pHead + SIG_BLOCK_ALG, SIG_BLOCK_ED, 2);
        memcpy(pHead + SIG_BLOCK_KEYID, pKeyId, MINISIGN_KEYID_LEN);
    }
}

int SigBlock_Locate(const ArchDirectory *d, uint64_t *pEnd)
{
    if (d->nCount == 0)
        return 0;
    const ArchFile *e = d->aEntries[d->nCount - 1];
    *pEnd = d->nDataStart + e->nOffset + e->nSize;
    uint64_t need = ARCH_SUMS_HEAD + 4 * (uint64_t)(d->nCount - 1) + SIG_BLOCK_SIZE;
    return strcasecmp(e->pName, ARCH_SUMS_NAME) == 0 && e->nSize >= need;
}

int SigBlock_State(const unsigned char *pBlock)
{
    static const unsigned char kZero[2] = {0, 0};
    if (memcmp(pBlock, SIG_BLOCK_MAGIC, 4) != 0)
        return SIG_STATE_NONE;
    if (memcmp(pBlock + SIG_BLOCK_ALG + 2, kZero, 2) != 0)
        return SIG_STATE_UNKNOWN;
    if (memcmp(pBlock + SIG_BLOCK_ALG, kZero, 2) == 0)
        return SIG_STATE_UNSIGNED;
    if (memcmp(pBlock + SIG_BLOCK_ALG, SIG_BLOCK_ED, 2) == 0)
        return SIG_STATE_ED;
    return SIG_STATE_UNKNOWN;
}

int ReadStreamRange(const ArchDirectory *d, uint64_t from, uint64_t to, SignedPieceFn fn,
                    void *pContext)
{
    errno = 0;
    int rc = ArchDirectory_FeedStream(d, from, to, fn, pContext);
    if (rc == 0)
        fprintf(stderr, "qvpack: %s: cannot read its volumes: %s\n", printable_name(d->aPath),
                errno ? strerror(errno) : "a volume is shorter than its directory says");
    return rc == 1;
}

// The bytes read into a fixed buffer (BlockCopy).
struct BlockCopy {
    unsigned char *p;
    size_t nLen, nSize;
};

static int CopyToBlock(const unsigned char *p, size_t len, void *pContext)
{
    BlockCopy *c = (BlockCopy *)pContext;
    if (len > c->nSize - c->nLen)
        return 0; // cannot happen: the range is the buffer's size
    memcpy(c->p + c->nLen, p, len);
    c->nLen += len;
    return 1;
}

int SigBlock_Read(const ArchDirectory *d, uint64_t end, unsigned char *pBlock)
{
    BlockCopy c = {pBlock, 0, SIG_BLOCK_SIZE};
    return ReadStreamRange(d, end - SIG_BLOCK_SIZE, end, CopyToBlock, &c) &&
           c.nLen == SIG_BLOCK_SIZE;
}

int SigBlock_Find(const ArchDirectory *d, uint64_t *pEnd, unsigned char *pBlock)
{
    memset(pBlock, 0, SIG_BLOCK_SIZE);
    if (!SigBlock_Locate(d, pEnd))
        return SIG_STATE_NONE;
    fflush(stdout); // the messages of a failed read come after what was printed
    if (!SigBlock_Read(d, *pEnd, pBlock))
        return -1;
    int state = SigBlock_State(pBlock);
    if (state == SIG_STATE_NONE)
        memset(pBlock, 0, SIG_BLOCK_SIZE);
    return state;
}

int SigBlock_Check(const ArchDirectory *d, uint64_t end, const unsigned char *pBlock,
                   const MinisignPublicKey *pPub)
{
    if (memcmp(pBlock + SIG_BLOCK_KEYID, pPub->aKeyId, MINISIGN_KEYID_LEN) != 0)
        return MINISIGN_ERR_KEYID;
    MinisignHash hash;
    unsigned char digest[MINISIGN_HASH_LEN];
    if (Minisign_Init() != MINISIGN_OK)
        return MINISIGN_ERR_SYSTEM;
    Minisign_HashStart(&hash);
    if (!ReadStreamRange(d, 0, end - MINISIGN_SIG_LEN, HashPiece, &hash))
        return MINISIGN_ERR_READ;
    Minisign_HashFinish(&hash, digest);
    if (crypto_sign_verify_detached(pBlock + SIG_BLOCK_SIG, digest, sizeof digest, pPub->aKey) != 0)
        return MINISIGN_ERR_SIGNATURE;
    return MINISIGN_OK;
}

// The whole signed stream in memory, for a legacy signature.
struct StreamCopy {
    unsigned char *pData; // malloc'd
    size_t nLen, nSize;
};

enum { LEGACY_MAX = 1 << 30 }; // most bytes held for a legacy signature

static int CopyPiece(const unsigned char *p, size_t len, void *pContext)
{
    StreamCopy *c = (StreamCopy *)pContext;
    if (len > LEGACY_MAX - c->nLen) {
        fprintf(stderr, "qvpack: more than %d bytes: too long to check a legacy signature\n",
                LEGACY_MAX);
        return 0;
    }
    if (c->nLen + len > c->nSize) {
        size_t size = c->nSize ? c->nSize : 1 << 20;
        while (size < c->nLen + len)
            size *= 2;
        unsigned char *q = (unsigned char *)realloc(c->pData, size);
        if (!q) {
            fprintf(stderr, "qvpack: out of memory\n");
            return 0;
        }
        c->pData = q;
        c->nSize = size;
    }
    memcpy(c->pData + c->nLen, p, len);
    c->nLen += len;
    return 1;
}

// The password of an encrypted secret key (MinisignPasswordFn): from the
// environment, else typed at the terminal without echo.
static int GetPassword(char *buf, size_t size, void *pContext)
{
    (void)pContext;
    const char *env = getenv(QVPACK_PASSWORD_ENV);
    if (env) {
        int m = snprintf(buf, size, "%s", env);
        return m >= 0 && (size_t)m < size;
    }
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "qvpack: the secret key is encrypted: set %s or run on a terminal\n",
                QVPACK_PASSWORD_ENV);
        return 0;
    }
    struct termios old, quiet;
    int echoOff = tcgetattr(fd, &old) == 0;
    if (echoOff) {
        quiet = old;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        echoOff = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    static const char kPrompt[] = "Password: ";
    ssize_t ignored = write(fd, kPrompt, sizeof kPrompt - 1);
    size_t got = 0;
    int ok = 0;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (c == '\n' || c == '\r') {
            ok = 1;
            break;
        }
        if (got + 1 < size)
            buf[got++] = c;
    }
    buf[got] = '\0';
    if (echoOff)
        tcsetattr(fd, TCSAFLUSH, &old);
    ignored = write(fd, "\n", 1);
    (void)ignored;
    close(fd);
    return ok;
}

// The default trusted comment, as minisign writes it: the time and the
// file's name. Returns 1, or 0 after a message (a name with a line break).
static int DefaultTrusted(const char *file, char *out, size_t size)
{
    const char *slash = strrchr(file, '/');
    const char *name = slash ? slash + 1 : file;
    if (strchr(name, '\n') || strchr(name, '\r')) {
        fprintf(stderr, "qvpack: %s: a line break in the name; give --trusted-comment\n",
                printable_name(file));
        return 0;
    }
    int m = snprintf(out, size, "timestamp:%lld\tfile:%s\thashed", (long long)time(NULL), name);
    if (m < 0 || (size_t)m >= size) {
        fprintf(stderr, "qvpack: %s: name too long; give --trusted-comment\n",
                printable_name(file));
        return 0;
    }
    return 1;
}

// Reads FILE and --key VALUE (and the option named extra with its value
// into *pExtra when extra is not NULL). Returns QVPACK_OK, QVPACK_USAGE after
// a message or, on --help, -1.
static int ParseFileAndKey(int argc, char **argv, const char *extra, const char **pFile,
                           const char **pKey, const char **pExtra)
{
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0)
            return -1;
        if (strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
            *pKey = argv[++i];
        } else if (extra && strcmp(argv[i], extra) == 0 && i + 1 < argc) {
            *pExtra = argv[++i];
        } else if (argv[i][0] == '-' || *pFile) {
            fprintf(stderr, "qvpack: unknown option, missing value or second file: %s\n",
                    printable_name(argv[i]));
            return QVPACK_USAGE;
        } else {
            *pFile = argv[i];
        }
    }
    if (!*pFile || !*pKey || !(*pFile)[0] || !(*pKey)[0]) {
        fprintf(stderr, "qvpack: FILE and --key are required\n");
        return QVPACK_USAGE;
    }
    return QVPACK_OK;
}

// FILE.minisig into out (PATH_MAX bytes). Returns 1, or 0 after a message.
static int SignaturePath(const char *file, char *out)
{
    int m = snprintf(out, PATH_MAX, "%s.minisig", file);
    if (m < 0 || m >= PATH_MAX) {
        fprintf(stderr, "qvpack: %s: path too long\n", printable_name(file));
        return 0;
    }
    return 1;
}

int StreamSigner_Start(StreamSigner *s, const char *keyPath, const char *file, const char *trusted)
{
    int rc = Minisign_ReadSecretKeyFile(keyPath, GetPassword, NULL, &s->key);
    if (rc != MINISIGN_OK) {
        ReportFile(keyPath, rc);
        return 0;
    }
    if (trusted) {
        int m = snprintf(s->szTrusted, sizeof s->szTrusted, "%s", trusted);
        if (m < 0 || (size_t)m >= sizeof s->szTrusted) {
            fprintf(stderr, "qvpack: %s\n", Minisign_ErrorText(MINISIGN_ERR_TOOLONG));
            StreamSigner_End(s);
            return 0;
        }
    } else if (!DefaultTrusted(file, s->szTrusted, sizeof s->szTrusted)) {
        StreamSigner_End(s);
        return 0;
    }
    Minisign_HashStart(&s->hash);
    return 1;
}

void StreamSigner_Update(StreamSigner *s, const void *p, size_t len)
{
    Minisign_HashUpdate(&s->hash, p, len);
}

int StreamSigner_Seal(StreamSigner *s, unsigned char aSig[MINISIGN_SIG_LEN])
{
    MinisignHash sofar = s->hash; // the hash goes on over the signature
    MinisignSignature sig;
    unsigned char digest[MINISIGN_HASH_LEN];
    Minisign_HashFinish(&sofar, digest);
    int rc = Minisign_Sign(&s->key, digest, "", &sig);
    if (rc != MINISIGN_OK) {
        fprintf(stderr, "qvpack: cannot sign: %s\n", Minisign_ErrorText(rc));
        return 0;
    }
    memcpy(aSig, sig.aSig, MINISIGN_SIG_LEN);
    return 1;
}

int StreamSigner_Detached(StreamSigner *s, char *out, size_t size, size_t *pLen)
{
    MinisignSignature sig;
    unsigned char digest[MINISIGN_HASH_LEN];
    Minisign_HashFinish(&s->hash, digest);
    int rc = Minisign_Sign(&s->key, digest, s->szTrusted, &sig);
    if (rc == MINISIGN_OK)
        rc = Minisign_FormatSignature(&sig, "signature from minisign secret key", out, size, pLen);
    if (rc != MINISIGN_OK) {
        fprintf(stderr, "qvpack: cannot sign: %s\n", Minisign_ErrorText(rc));
        return 0;
    }
    return 1;
}

void StreamSigner_End(StreamSigner *s)
{
    Minisign_Wipe(&s->key, sizeof s->key);
}

static int SignPiece(const unsigned char *p, size_t len, void *pContext)
{
    StreamSigner_Update((StreamSigner *)pContext, p, len);
    return 1;
}

// Writes len bytes at position pos of d's logical stream into its volumes.
// Returns 1, or 0 (errno set) with *pDone the bytes written before the
// failure.
static int WriteStreamAt(const ArchDirectory *d, uint64_t pos, const unsigned char *p, size_t len,
                         size_t *pDone)
{
    uint64_t v = d->nVolumeSize;
    *pDone = 0;
    while (*pDone < len) {
        uint64_t k = (pos + *pDone) / v, at = pos + *pDone - k * v;
        size_t want = len - *pDone < v - at ? len - *pDone : (size_t)(v - at);
        char path[ARCH_PATH_SIZE];
        if (k > UINT16_MAX || !ArchDirectory_GetArchFileName(d, (uint16_t)k, path)) {
            errno = ENAMETOOLONG;
            return 0;
        }
        int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 0;
        struct stat st;
        ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                        ? pwrite(fd, p + *pDone, want, (off_t)at)
                        : (errno = EINVAL, -1);
        int err = errno;
        int closed = close(fd) == 0 || (err = errno, 0);
        if (n != (ssize_t)want || !closed) {
            errno = n >= 0 && closed ? EIO : err;
            return 0;
        }
        *pDone += want;
    }
    return 1;
}

// Whether d's volumes hold exactly the stream that ends at end, as the
// block's place at its end needs. Returns 1, or 0 after a message.
static int StreamEndsAt(const ArchDirectory *d, const char *file, uint64_t end)
{
    uint64_t v = d->nVolumeSize, n = (end + v - 1) / v;
    for (uint64_t k = 0; k < n; k++) {
        char path[ARCH_PATH_SIZE];
        struct stat st;
        uint64_t want = k + 1 < n ? v : end - k * v;
        if (k > UINT16_MAX || !ArchDirectory_GetArchFileName(d, (uint16_t)k, path) ||
            stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size != want) {
            fprintf(stderr,
                    "qvpack: %s: its volumes do not hold what its directory says (run qvpack "
                    "verify)\n",
                    printable_name(file));
            return 0;
        }
    }
    return 1;
}

// The refusal of a launcher file without a signature block.
static void NoRoom(const char *file)
{
    fprintf(stderr,
            "qvpack: %s: has no room for an embedded signature: make it again with this qvpack\n",
            printable_name(file));
}

// The launcher file being signed, read as the launcher reads it.
static ArchDirectory gSignTarget;

// Signs the launcher file file, read into d, whose block ends at end: the
// hash of positions 0 to end - 81, the new head, the signature; then the
// .minisig of the finished stream is written to a temporary file, the 80
// bytes of the block written in place, and the .minisig put in place.
// Returns a qvpack exit status.
static int SignInPlace(StreamSigner *s, const ArchDirectory *d, const char *file, uint64_t end,
                       const char *sigPath)
{
    unsigned char block[SIG_BLOCK_SIZE], old[SIG_BLOCK_SIZE];
    char text[MINISIGN_FILE_MAX];
    size_t len = 0, done = 0;
    const char *targets[1] = {sigPath};
    if (!StreamEndsAt(d, file, end) || !SigBlock_Read(d, end, old))
        return QVPACK_FAILED;
    if (SigBlock_State(old) == SIG_STATE_NONE) {
        NoRoom(file);
        return QVPACK_FAILED;
    }
    if (!ReadStreamRange(d, 0, end - SIG_BLOCK_SIZE, SignPiece, s))
        return QVPACK_FAILED;
    SigBlock_PutHead(block, s->key.aKeyId);
    StreamSigner_Update(s, block, SIG_BLOCK_HEAD);
    if (!StreamSigner_Seal(s, block + SIG_BLOCK_SIG))
        return QVPACK_FAILED;
    StreamSigner_Update(s, block + SIG_BLOCK_SIG, MINISIGN_SIG_LEN);
    if (!StreamSigner_Detached(s, text, sizeof text, &len) || !WriteTemp(sigPath, text, len, 0644))
        return QVPACK_FAILED;
    // Held back meanwhile: the block is written whole, or put back.
    BlockCleanupSignals(1);
    int ok = WriteStreamAt(d, end - SIG_BLOCK_SIZE, block, sizeof block, &done);
    int err = errno;
    size_t back = 0;
    if (!ok && done > 0)
        WriteStreamAt(d, end - SIG_BLOCK_SIZE, old, done, &back);
    BlockCleanupSignals(0);
    if (!ok) {
        RemoveTemps();
        if (done > back)
            fprintf(stderr,
                    "qvpack: %s: cannot write its signature block: %s; the block is now "
                    "damaged: sign it again\n",
                    printable_name(file), strerror(err));
        else
            fprintf(stderr, "qvpack: %s: cannot write its signature block: %s; it is unchanged\n",
                    printable_name(file), strerror(err));
        return QVPACK_FAILED;
    }
    return PlaceTemps(targets, 1) ? QVPACK_OK : QVPACK_FAILED;
}

int CmdSign(int argc, char **argv)
{
    const char *file = NULL, *key = NULL, *trusted = NULL;
    int status = ParseFileAndKey(argc, argv, "--trusted-comment", &file, &key, &trusted);
    if (status != QVPACK_OK) {
        PutHelp(status < 0 ? stdout : stderr, kSignHelp, kSignOptions);
        return status < 0 ? QVPACK_OK : status;
    }
    StreamSigner signer;
    char sigPath[PATH_MAX], text[MINISIGN_FILE_MAX];
    const char *targets[1] = {sigPath};
    size_t len = 0;
    if (!SignaturePath(file, sigPath) || !StreamSigner_Start(&signer, key, file, trusted))
        return QVPACK_FAILED;
    status = QVPACK_FAILED;
    // A launcher file gets its block filled in; any other file only the
    // .minisig, over all its volumes when it is volume 0 of a split file.
    ArchDirectory *d = &gSignTarget;
    ArchDirectory_Init(d);
    uint64_t end = 0;
    struct stat st;
    int launcher = stat(file, &st) == 0 && S_ISREG(st.st_mode) &&
                   ArchDirectory_ReadArchFile(d, file);
    if (launcher) {
        if (SigBlock_Locate(d, &end))
            status = SignInPlace(&signer, d, file, end, sigPath);
        else
            NoRoom(file);
    } else if (d->nDirOffset != 0) {
        // A marker with an offset, and no directory there that reads.
        fprintf(stderr, "qvpack: %s: its archive directory is damaged (run qvpack verify)\n",
                printable_name(file));
    } else if (ReadSignedStream(file, SignPiece, &signer) &&
               StreamSigner_Detached(&signer, text, sizeof text, &len) &&
               WriteTemp(sigPath, text, len, 0644) && PlaceTemps(targets, 1)) {
        status = QVPACK_OK;
    }
    StreamSigner_End(&signer);
    return status;
}

int CmdVerifySignature(int argc, char **argv)
{
    const char *file = NULL, *key = NULL, *sigFile = NULL;
    int status = ParseFileAndKey(argc, argv, "-x", &file, &key, &sigFile);
    if (status != QVPACK_OK) {
        PutHelp(status < 0 ? stdout : stderr, kVerifyHelp, kVerifySignatureOptions);
        return status < 0 ? QVPACK_OK : status;
    }
    char sigPath[PATH_MAX];
    if (!sigFile) {
        if (!SignaturePath(file, sigPath))
            return QVPACK_FAILED;
        sigFile = sigPath;
    }
    MinisignPublicKey pk;
    MinisignSignature sig;
    MinisignHash hash;
    unsigned char digest[MINISIGN_HASH_LEN];
    int rc = Minisign_ReadPublicKeyFile(key, &pk);
    if (rc != MINISIGN_OK) {
        ReportFile(key, rc);
        return QVPACK_FAILED;
    }
    rc = Minisign_ReadSignatureFile(sigFile, &sig);
    if (rc != MINISIGN_OK) {
        ReportFile(sigFile, rc);
        return QVPACK_FAILED;
    }
    if (sig.bLegacy) {
        // Signs the bytes themselves: they are checked in one piece.
        StreamCopy copy = {NULL, 0, 0};
        int ok = ReadSignedStream(file, CopyPiece, &copy);
        if (ok) // an empty stream has no buffer: any address does for 0 bytes
            rc = Minisign_VerifyMessage(&pk, &sig, copy.pData ? copy.pData : digest, copy.nLen);
        free(copy.pData);
        if (!ok)
            return QVPACK_FAILED;
    } else {
        if (!HashSignedStream(file, &hash))
            return QVPACK_FAILED;
        Minisign_HashFinish(&hash, digest);
        rc = Minisign_Verify(&pk, &sig, digest);
    }
    if (rc != MINISIGN_OK) {
        fprintf(stderr, "qvpack: %s: %s\n", printable_name(file), Minisign_ErrorText(rc));
        return QVPACK_FAILED;
    }
    char id[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(pk.aKeyId, id);
    printf("%s: signature verified, key id %s\ntrusted comment: %s\n", printable_name(file), id,
           printable_name(sig.szTrusted));
    return fflush(stdout) == 0 ? QVPACK_OK : QVPACK_FAILED;
}
