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
        "  --qvsetup-check    check this launcher file as qvpack verify does, without\n"
        "                     running it, and exit (0 when it is sound)\n",
        gpProgramName);
    EndAfterPrinting(written);
}

// Handles the launcher file's own option arg: help, version and check end
// the process here, keep sets its flag, any other is a usage error (status 2),
// all before anything has been created.
static void HandleOwnOption(const char *arg)
{
    const char *name = arg + OWN_PREFIX_LEN;
    if (strcmp(name, "help") == 0)
        PrintUsage();
    if (strcmp(name, "version") == 0)
        EndAfterPrinting(printf("qvsetup %s\n", QV_VERSION));
    if (strcmp(name, "keep") == 0) {
        gbKeepStagingDir = 1;
        return;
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
            HandleOwnOption(arg);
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
        if (!IsOwnOption(argv[i]))
            argv[kept++] = argv[i];
    }
    argv[kept] = NULL;
    return kept;
}
