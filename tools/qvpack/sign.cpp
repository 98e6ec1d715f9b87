// qvpack keygen, sign and verify-signature: a key pair and detached
// signatures (FILE.minisig) in minisign's formats, so that either program
// checks what the other signed.
//
// keygen writes the secret key unencrypted (mode 0600 from its creation:
// mkstemp makes it so) and the public key (0644). sign signs the prehash of
// the signed stream (HashSignedStream): a launcher file split into volumes
// is signed as the one logical stream of all its volumes, so the signature
// covers every byte the launcher reads. Every file is written to a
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

static const char kSignHelp[] =
    "usage: qvpack sign FILE --key SEC [--trusted-comment TEXT]\n"
    "\n"
    "Writes FILE.minisig, a prehashed signature in minisign's format made\n"
    "with the secret key SEC. For volume 0 of a launcher file split into\n"
    "volumes (BASE-000.bin) it signs all volumes in order as one stream. The\n"
    "trusted comment defaults to \"timestamp:SECONDS<tab>file:NAME<tab>hashed\".\n"
    "The password of an encrypted key comes from " QVPACK_PASSWORD_ENV
    "\n"
    "when it is set, else from the terminal.\n";

static const char kVerifyHelp[] =
    "usage: qvpack verify-signature FILE --key PUB [-x SIG]\n"
    "\n"
    "Checks the signature SIG (default FILE.minisig) of FILE against the\n"
    "public key PUB, over the same bytes as sign (all volumes of a split\n"
    "launcher file), and prints its trusted comment.\n";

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
            fputs(kKeygenHelp, stdout);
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
            fputs(kKeygenHelp, stderr);
            return QVPACK_USAGE;
        }
    }
    if (!pub || !sec || !pub[0] || !sec[0] || strcmp(pub, sec) == 0) {
        fprintf(stderr, "qvpack: keygen: -p PUB and -s SEC, two different files, are required\n");
        fputs(kKeygenHelp, stderr);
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

int CmdSign(int argc, char **argv)
{
    const char *file = NULL, *key = NULL, *trusted = NULL;
    int status = ParseFileAndKey(argc, argv, "--trusted-comment", &file, &key, &trusted);
    if (status != QVPACK_OK) {
        fputs(kSignHelp, status < 0 ? stdout : stderr);
        return status < 0 ? QVPACK_OK : status;
    }
    MinisignSecretKey sk;
    MinisignHash hash;
    MinisignSignature sig;
    unsigned char digest[MINISIGN_HASH_LEN];
    char comment[MINISIGN_COMMENT_MAX + 1], sigPath[PATH_MAX], text[MINISIGN_FILE_MAX];
    const char *targets[1] = {sigPath};
    size_t len = 0;
    status = QVPACK_FAILED;
    int rc = Minisign_ReadSecretKeyFile(key, GetPassword, NULL, &sk);
    if (rc != MINISIGN_OK) {
        ReportFile(key, rc);
        return QVPACK_FAILED;
    }
    if (!trusted) {
        if (!DefaultTrusted(file, comment, sizeof comment))
            goto done;
        trusted = comment;
    }
    if (!SignaturePath(file, sigPath) || !HashSignedStream(file, &hash))
        goto done;
    Minisign_HashFinish(&hash, digest);
    rc = Minisign_Sign(&sk, digest, trusted, &sig);
    if (rc == MINISIGN_OK)
        rc = Minisign_FormatSignature(&sig, "signature from minisign secret key", text, sizeof text,
                                      &len);
    if (rc != MINISIGN_OK) {
        fprintf(stderr, "qvpack: %s: %s\n", printable_name(file), Minisign_ErrorText(rc));
        goto done;
    }
    if (WriteTemp(sigPath, text, len, 0644) && PlaceTemps(targets, 1))
        status = QVPACK_OK;
done:
    Minisign_Wipe(&sk, sizeof sk);
    return status;
}

int CmdVerifySignature(int argc, char **argv)
{
    const char *file = NULL, *key = NULL, *sigFile = NULL;
    int status = ParseFileAndKey(argc, argv, "-x", &file, &key, &sigFile);
    if (status != QVPACK_OK) {
        fputs(kVerifyHelp, status < 0 ? stdout : stderr);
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
