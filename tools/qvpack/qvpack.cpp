// qvpack: builds launcher files, lists and verifies them.
//
//   qvpack create -o OUT [--launcher PROGRAM] [--volume-size BYTES]
//                 [--no-template] [--level N] [--setup-dir DIR]...
//                 [--product-dir DIR]... [--no-setup-program] [--sign SEC]
//                 [MEMBER]...
//   qvpack list FILE
//   qvpack verify [--quiet] [--json] [--key PUB] FILE
//   qvpack keygen -p PUB -s SEC [-f]
//   qvpack sign FILE --key SEC [--trusted-comment TEXT]
//   qvpack verify-signature FILE --key PUB [-x SIG]
//
// create writes PROGRAM (by default the "setup" program beside qvpack) with
// the directory offset written into its archive marker, then the archive
// directory, then the members' data contiguously in directory order. Unless
// --no-template, the first member is "setup": PROGRAM itself with its
// placeholder intact, so that an extracted archive holds a launcher that
// works in loose-file mode. Every input is checked before anything is
// written; the output goes to temporary files beside OUT that are renamed
// only when all of it has been written, so nothing half-written ever
// carries OUT's name (or a volume's), also when qvpack is interrupted.
//
// The commands live in files of their own: create.cpp (with
// launcherfile.cpp, which writes the launcher file, and zipdir.cpp, which
// makes the archives of directories), list.cpp, verify.cpp and sign.cpp
// (keys and signatures, on minisign.cpp); this file reads the command line
// and the options. What they share is in packfile.cpp.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/base.h"
#include "tools/qvpack/create.h"
#include "tools/qvpack/list.h"
#include "tools/qvpack/packfile.h"
#include "tools/qvpack/sign.h"
#include "tools/qvpack/verify.h"
#include "tools/qvpack/zipdir.h"
#include "qv_version.h"

enum {
    MAX_SETUP_DIRS = 999,   // f0_001 .. f0_999
    MAX_PRODUCT_DIRS = 9999 // f_0001 .. f_9999
};

static const char kUsage[] =
    "usage: qvpack create -o OUT [--launcher PROGRAM] [--volume-size BYTES]\n"
    "                     [--no-template] [--level N] [--setup-dir DIR]...\n"
    "                     [--product-dir DIR]... [--no-setup-program] [--sign SEC]\n"
    "                     [--quiet] [MEMBER]...\n"
    "       qvpack list [--json] FILE\n"
    "       qvpack verify [--quiet] [--json] [--key PUB] FILE\n"
    "       qvpack keygen -p PUB -s SEC [-f]\n"
    "       qvpack sign FILE --key SEC [--trusted-comment TEXT]\n"
    "       qvpack verify-signature FILE --key PUB [-x SIG]\n"
    "       qvpack [create|list|verify|keygen|sign|verify-signature] --help\n"
    "       qvpack --version\n";

static const char kCreateHelp[] =
    "usage: qvpack create -o OUT [--launcher PROGRAM] [--volume-size BYTES]\n"
    "                     [--no-template] [--level N] [--setup-dir DIR]...\n"
    "                     [--product-dir DIR]... [--no-setup-program] [--sign SEC]\n"
    "                     [--quiet] [MEMBER]...\n"
    "\n"
    "Builds the launcher file OUT: PROGRAM with the archive directory offset\n"
    "written into its marker, then the directory, then the members' data, the\n"
    "last member qvsetup.sums holding the checksum of every part and the\n"
    "signature block. The first --setup-dir must hold the start script \"setup\"\n"
    "at its top; the default launcher program is the setup program in\n"
    "../libexec/qvsetup/ or beside qvpack. With --volume-size, OUT must be\n"
    "named BASE-000.bin (the others become BASE-001.bin, ...) and the size\n"
    "must be at least the data start (the directory lies in volume 0).\n"
    "\n"
    "Each MEMBER file (setup.ins, patch.inf, ready-made archives) is stored\n"
    "under its base name; members and directories go in the order given. The\n"
    "archives hold files, directories and symbolic links in byte order of\n"
    "their names, with modes and times; with SOURCE_DATE_EPOCH set no time is\n"
    "later than it.\n";

const char kCreateOptions[] =
    "  -o OUT               the launcher file to write (made executable)\n"
    "  --setup-dir DIR      add a setup archive f0_NNN made of everything below DIR\n"
    "  --product-dir DIR    add a product archive f_NNNN made of everything below DIR\n"
    "  --level N            deflate level of those archives, 0 (store) to 12 (6)\n"
    "  --launcher PROGRAM   the launcher program with one archive marker\n"
    "  --volume-size BYTES  split into volumes of BYTES (a number, or with K, M, G, T)\n"
    "  --no-template        do not store PROGRAM itself as the first member \"setup\"\n"
    "  --no-setup-program   accept a launcher file without a setup program\n"
    "  --sign SEC           sign it with the secret key SEC, as qvpack sign does\n"
    "  --quiet              print no warnings, only errors\n"
    "  --help               print this help\n";

const char kListOptions[] =
    "  --json               print one JSON object (README: its shape)\n"
    "  --help               print this help\n";

static const char kListHelp[] =
    "usage: qvpack list [--json] FILE\n"
    "\n"
    "Lists the archive of the launcher file FILE, read as the launcher reads\n"
    "it: one line per member (index, name, size, offset, the volume or\n"
    "volumes it lies in), then a summary (members, directory offset, data\n"
    "start, volumes) and whether it is signed, by which key id (not checked:\n"
    "qvpack verify --key checks it).\n";

// Parses a positive byte count: decimal digits, then optionally one of the
// suffixes K, M, G, T (or k, m, g, t) for 1024, 1024^2, 1024^3, 1024^4.
// Returns 1, 0 when it is not one, -1 when it exceeds 64 bits.
static int ParseSize(const char *text, uint64_t *pValue)
{
    static const char kSuffixes[] = "KMGT";
    uint64_t v = 0;
    const char *p = text;
    if (*p < '0' || *p > '9')
        return 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = (unsigned)(*p - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return -1;
        v = v * 10 + digit;
    }
    if (*p != '\0') {
        const char *at = strchr(kSuffixes, toupper((unsigned char)*p));
        if (!at || p[1] != '\0')
            return 0;
        for (long k = at - kSuffixes; k >= 0; k--) {
            if (v > UINT64_MAX / 1024)
                return -1;
            v *= 1024;
        }
    }
    if (v == 0)
        return 0;
    *pValue = v;
    return 1;
}

static int Usage(void)
{
    fputs(kUsage, stderr);
    return QVPACK_USAGE;
}

// The default launcher program: where an installation puts it
// (<prefix>/libexec/qvsetup/setup for <prefix>/bin/qvpack), else the setup
// program beside qvpack's own file, as in the build tree. Returns 1, or 0
// after a message.
static int DefaultLauncher(char *out, size_t size)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0 || (size_t)n >= sizeof self - 1) {
        fprintf(stderr, "qvpack: cannot find my own file; give --launcher\n");
        return 0;
    }
    self[n] = '\0';
    char *slash = strrchr(self, '/');
    if (slash)
        slash[1] = '\0';
    else
        self[0] = '\0';
    int m = snprintf(out, size, "%s../libexec/qvsetup/setup", self);
    if (m >= 0 && (size_t)m < size && access(out, F_OK) == 0)
        return 1;
    m = snprintf(out, size, "%ssetup", self);
    if (m < 0 || (size_t)m >= size) {
        fprintf(stderr, "qvpack: %s: path too long; give --launcher\n", printable_name(self));
        return 0;
    }
    return 1;
}

// Reads create's arguments into a (whose member arrays hold argc entries);
// *pDirs counts the directory members. On --help sets *pHelp and stops
// reading. Returns QVPACK_OK, QVPACK_USAGE for a bad option or value
// (after a message; the caller prints the usage) or QVPACK_FAILED after a
// message.
static int ParseCreateArgs(int argc, char **argv, CreateArgs *a, unsigned *pDirs, int *pHelp)
{
    unsigned setupDirs = 0, productDirs = 0;
    int options = 1;
    for (int i = 0; i < argc; i++) {
        const char *arg = argv[i];
        if (options && strcmp(arg, "--") == 0) {
            options = 0;
        } else if (options && strcmp(arg, "--help") == 0) {
            *pHelp = 1;
            return QVPACK_OK;
        } else if (options && strcmp(arg, "-o") == 0 && i + 1 < argc) {
            a->pOut = argv[++i];
        } else if (options && strcmp(arg, "--launcher") == 0 && i + 1 < argc) {
            a->pProgram = argv[++i];
        } else if (options && strcmp(arg, "--volume-size") == 0 && i + 1 < argc) {
            int parsed = ParseSize(argv[++i], &a->nVolumeSize);
            if (parsed != 1) {
                fprintf(stderr,
                        parsed < 0 ? "qvpack: --volume-size %s: too large (at most 2^64 - 1 "
                                     "bytes)\n"
                                   : "qvpack: --volume-size %s: not a positive number of bytes, "
                                     "optionally with K, M, G or T (powers of 1024)\n",
                        printable_name(argv[i]));
                return QVPACK_USAGE;
            }
        } else if (options && strcmp(arg, "--quiet") == 0) {
            a->zip.bQuiet = 1;
        } else if (options && strcmp(arg, "--no-template") == 0) {
            a->bTemplate = 0;
        } else if (options && strcmp(arg, "--sign") == 0 && i + 1 < argc) {
            a->pSignKey = argv[++i];
        } else if (options && strcmp(arg, "--no-setup-program") == 0) {
            a->bNoSetupProgram = 1;
        } else if (options && strcmp(arg, "--level") == 0 && i + 1 < argc) {
            const char *v = argv[++i];
            char *end = NULL;
            long level = v[0] >= '0' && v[0] <= '9' ? strtol(v, &end, 10) : -1;
            if (!end || *end != '\0' || level < ZIPDIR_LEVEL_MIN || level > ZIPDIR_LEVEL_MAX) {
                fprintf(stderr, "qvpack: --level %s: not a level from %d to %d\n",
                        printable_name(v), ZIPDIR_LEVEL_MIN, ZIPDIR_LEVEL_MAX);
                return QVPACK_USAGE;
            }
            a->zip.nLevel = (int)level;
        } else if (options &&
                   (strcmp(arg, "--setup-dir") == 0 || strcmp(arg, "--product-dir") == 0) &&
                   i + 1 < argc) {
            int setup = arg[2] == 's';
            if (setup ? ++setupDirs > MAX_SETUP_DIRS : ++productDirs > MAX_PRODUCT_DIRS) {
                fprintf(stderr, "qvpack: %s %s: more than %d of them\n", printable_name(arg),
                        printable_name(argv[i + 1]), setup ? MAX_SETUP_DIRS : MAX_PRODUCT_DIRS);
                return QVPACK_FAILED;
            }
            a->pKinds[a->nMembers] = setup ? MEMBER_SETUP_DIR : MEMBER_PRODUCT_DIR;
            a->pMembers[a->nMembers++] = argv[++i];
        } else if (options && arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "qvpack: create: unknown option or missing value: %s\n",
                    printable_name(arg));
            return QVPACK_USAGE;
        } else {
            a->pKinds[a->nMembers] = MEMBER_FILE;
            a->pMembers[a->nMembers++] = argv[i];
        }
    }
    *pDirs = setupDirs + productDirs;
    return QVPACK_OK;
}

static int CmdCreate(int argc, char **argv)
{
    CreateArgs a;
    char program[PATH_MAX];
    unsigned dirs = 0;
    int help = 0;
    int status = QVPACK_FAILED;

    memset(&a, 0, sizeof a);
    a.bTemplate = 1;
    a.zip.nLevel = ZIPDIR_LEVEL_DEFAULT;
    a.pMembers = (const char **)malloc((size_t)(argc > 0 ? argc : 1) * sizeof *a.pMembers);
    a.pKinds = (int *)malloc((size_t)(argc > 0 ? argc : 1) * sizeof *a.pKinds);
    if (!a.pMembers || !a.pKinds) {
        fprintf(stderr, "qvpack: out of memory\n");
        goto done;
    }
    status = ParseCreateArgs(argc, argv, &a, &dirs, &help);
    if (help) {
        PutHelp(stdout, kCreateHelp, kCreateOptions);
        goto done;
    }
    // SOURCE_DATE_EPOCH dates the launcher file and clamps the times of the
    // archives made here.
    if (status == QVPACK_OK && !ZipDir_ReadSourceDateEpoch(&a.zip))
        status = QVPACK_FAILED;
    if (status != QVPACK_OK) {
        if (status == QVPACK_USAGE)
            status = Usage();
        goto done;
    }
    if (!a.pOut || a.pOut[0] == '\0') {
        fprintf(stderr, "qvpack: create: -o OUT is required\n");
        status = Usage();
        goto done;
    }
    if (!a.pProgram) {
        if (!DefaultLauncher(program, sizeof program)) {
            status = QVPACK_FAILED;
            goto done;
        }
        a.pProgram = program;
    }
    status = Create(&a);

done:
    free(a.pMembers);
    free(a.pKinds);
    return status;
}

static int CmdList(int argc, char **argv)
{
    if (argc == 1 && strcmp(argv[0], "--help") == 0) {
        PutHelp(stdout, kListHelp, kListOptions);
        return QVPACK_OK;
    }
    int json = argc == 2 && strcmp(argv[0], "--json") == 0;
    if (json) {
        argc--;
        argv++;
    }
    if (argc != 1 || argv[0][0] == '\0' || (argv[0][0] == '-' && argv[0][1] != '\0'))
        return Usage();
    return ListLauncherFile(argv[0], json);
}

int main(int argc, char **argv)
{
    // Before anything is opened, so that no input or output file can
    // become a standard stream.
    if (!OpenStandardStreams())
        return QVPACK_FAILED;
    if (argc < 2)
        return Usage();
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        static const struct {
            const char *pName;
            const char *pOptions;
        } kCommands[] = {
            {"create", kCreateOptions}, {"list", kListOptions},
            {"verify", kVerifyOptions}, {"keygen", kKeygenOptions},
            {"sign", kSignOptions},     {"verify-signature", kVerifySignatureOptions},
        };
        fputs(kUsage, stdout);
        for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; i++)
            printf("\nqvpack %s:\n%s", kCommands[i].pName, kCommands[i].pOptions);
        return fflush(stdout) == 0 ? QVPACK_OK : QVPACK_FAILED;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("qvpack %s\n", QV_VERSION);
        return fflush(stdout) == 0 ? QVPACK_OK : QVPACK_FAILED;
    }
    if (strcmp(argv[1], "create") == 0)
        return CmdCreate(argc - 2, argv + 2);
    if (strcmp(argv[1], "list") == 0)
        return CmdList(argc - 2, argv + 2);
    if (strcmp(argv[1], "verify") == 0)
        return CmdVerify(argc - 2, argv + 2);
    if (strcmp(argv[1], "keygen") == 0)
        return CmdKeygen(argc - 2, argv + 2);
    if (strcmp(argv[1], "sign") == 0)
        return CmdSign(argc - 2, argv + 2);
    if (strcmp(argv[1], "verify-signature") == 0)
        return CmdVerifySignature(argc - 2, argv + 2);
    fprintf(stderr, "qvpack: unknown command: %s\n", printable_name(argv[1]));
    return Usage();
}
