// The launcher's option scan: "-extract" [DIR], "-patch:PATH" and
// "-patch" PATH, which stay in argv for the setup program, and the launcher
// file's own options, which begin with "--qvsetup-" wherever they stand and
// are taken out of argv before the setup program starts.
#include "launcher/launcher.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qv_version.h"

// The prefix of the launcher file's own options.
static const char kOwnPrefix[] = "--qvsetup-";
enum { OWN_PREFIX_LEN = sizeof(kOwnPrefix) - 1 };

// The status of a usage error (an option of the prefix that is not known).
enum { EXIT_USAGE = 2 };

// The launcher file's own options that read it instead of running it: the
// name after the prefix, the action the scan records and the values it
// consumes (how many, and their names for the usage error).
static const struct {
    const char *name;
    int action;
    int nValues;
    const char *values;
} kOwnActions[] = {
    {"info", OWN_ACTION_INFO, 0, ""},
    {"list", OWN_ACTION_LIST, 0, ""},
    {"extract", OWN_ACTION_EXTRACT, 1, "DIR"},
    {"unpack", OWN_ACTION_UNPACK, 2, "MEMBER DIR"},
};
enum { OWN_ACTIONS = sizeof(kOwnActions) / sizeof(kOwnActions[0]) };

// The name the launcher was started under (argv[0], may be NULL), for the
// options that look at the launcher file; set by ScanOptions.
static const char *gpStartName;

// Whether arg is one of the launcher file's own options.
static int IsOwnOption(const char *arg)
{
    return strncmp(arg, kOwnPrefix, OWN_PREFIX_LEN) == 0;
}

// Ends the process after help or version, whose printf returned written:
// status 0 once standard output has taken the text, else a message and
// status 255 (a full disk).
[[noreturn]] static void EndAfterPrinting(int written)
{
    if (written < 0 || fflush(stdout) != 0 || ferror(stdout))
        FatalExit("%s: cannot write to standard output (%s)\n", gpProgramName, strerror(errno));
    exit(0);
}

// "--qvsetup-help": the usage text on standard output, status 0.
[[noreturn]] static void PrintUsage(void)
{
    int written = printf(
        "usage: %s [--qvsetup-OPTION]... [ARGUMENT]...\n"
        "Stages the setup program of this launcher file in a directory below the\n"
        "temporary directory (TMP, TEMP, TMPDIR, else /var/tmp), runs it with the\n"
        "arguments and removes the directory again.\n"
        "The options that begin with --qvsetup- are the launcher file's own, wherever\n"
        "they stand; they are never passed on to the setup program:\n"
        "  --qvsetup-help     print this text and exit\n"
        "  --qvsetup-version  print the program name and version and exit\n"
        "  --qvsetup-keep     run as usual, but keep the staging directory and print\n"
        "                     its path on standard error at the end\n"
        "  --qvsetup-info     print what the file holds (layout, members, volumes,\n"
        "                     checksum record, signature key id) and exit\n"
        "  --qvsetup-list     print the files of its setup and product archives and exit\n"
        "  --qvsetup-extract DIR\n"
        "                     unpack the setup archives' files into DIR (made, or an\n"
        "                     empty directory) without running anything, and exit\n"
        "  --qvsetup-unpack MEMBER DIR\n"
        "                     unpack the product archive MEMBER, named exactly as the\n"
        "                     file's directory does (e.g. f_0001), into DIR, and exit\n"
        "  --qvsetup-check    check this launcher file as qvpack verify does, without\n"
        "                     running it, and exit (0 when it is sound)\n",
        gpProgramName);
    EndAfterPrinting(written);
}

// The entry of kOwnActions for the own option arg, or -1.
static int FindOwnAction(const char *arg)
{
    for (int k = 0; k < OWN_ACTIONS; k++)
        if (strcmp(arg + OWN_PREFIX_LEN, kOwnActions[k].name) == 0)
            return k;
    return -1;
}

// Records the own action k of argv[*pI] with its values, which must follow
// it and be no own options; *pI moves past them. A value missing is a usage
// error (status 2).
static void RecordOwnAction(int k, int argc, char **argv, int *pI)
{
    for (int v = 0; v < kOwnActions[k].nValues; v++) {
        if (*pI + 1 >= argc || IsOwnOption(argv[*pI + 1])) {
            fprintf(stderr, "%s: --qvsetup-%s needs %s (see --qvsetup-help)\n", gpProgramName,
                    kOwnActions[k].name, kOwnActions[k].values);
            exit(EXIT_USAGE);
        }
        gapOwnValues[v] = argv[++*pI];
    }
    gnOwnAction = kOwnActions[k].action;
}

// Handles the launcher file's own option argv[*pI]: help, version and check end
// the process here, keep sets its flag, an action is recorded with its
// values (RecordOwnAction), any other is a usage error (status 2), all
// before anything has been created. Returns 1 for an action (the scan ends
// there), else 0.
static int HandleOwnOption(int argc, char **argv, int *pI)
{
    const char *arg = argv[*pI];
    const char *name = arg + OWN_PREFIX_LEN;
    if (strcmp(name, "help") == 0)
        PrintUsage();
    if (strcmp(name, "version") == 0)
        EndAfterPrinting(printf("qvsetup %s\n", QV_VERSION));
    if (strcmp(name, "keep") == 0) {
        gbKeepStagingDir = 1;
        return 0;
    }
    int k = FindOwnAction(arg);
    if (k >= 0) {
        RecordOwnAction(k, argc, argv, pI);
        return 1;
    }
    if (strcmp(name, "check") == 0)
        CheckOwnFile(gpStartName);
    fprintf(stderr, "%s: unknown option %s (see --qvsetup-help)\n", gpProgramName,
            printable_name(arg));
    exit(EXIT_USAGE);
}

// Copies an option value into one of the path buffers (QV_PATH_SIZE). A
// value that does not fit is refused before anything has been created.
static void StoreOptionValue(char *out, const char *option, const char *value)
{
    size_t len = strlen(value);
    if (len + 1 > QV_PATH_SIZE)
        FatalExit("%s: the value of %s is too long (%zu characters, at most %d)\n", gpProgramName,
                  option, len, QV_PATH_SIZE - 1);
    memcpy(out, value, len + 1);
}

void ScanOptions(int argc, char **argv)
{
    gpStartName = argc > 0 ? argv[0] : NULL;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (IsOwnOption(arg)) {
            if (HandleOwnOption(argc, argv, &i))
                return;
        } else if (strncmp(arg, "-extract", 8) == 0) {
            bExtractBIG = 1;
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                StoreOptionValue(gszExtractDir, "-extract", argv[i + 1]);
                i++;
            }
        } else if (strncmp(arg, "-patch:", 7) == 0) {
            StoreOptionValue(gszPatchPath, "-patch:", arg + 7);
        } else if (strncasecmp(arg, "-patch", 6) == 0) {
            // An option of the launcher file's own is never a value.
            if (i + 1 < argc && !IsOwnOption(argv[i + 1])) {
                StoreOptionValue(gszPatchPath, "-patch", argv[i + 1]);
                i++;
            }
        }
    }
}

int DropOwnOptions(int argc, char **argv)
{
    int kept = argc > 0 ? 1 : 0;
    for (int i = 1; i < argc; i++) {
        if (!IsOwnOption(argv[i])) {
            argv[kept++] = argv[i];
            continue;
        }
        // The values of extract and unpack go with them.
        int k = FindOwnAction(argv[i]);
        for (int v = 0; k >= 0 && v < kOwnActions[k].nValues; v++)
            if (i + 1 < argc && !IsOwnOption(argv[i + 1]))
                i++;
    }
    argv[kept] = NULL;
    return kept;
}
