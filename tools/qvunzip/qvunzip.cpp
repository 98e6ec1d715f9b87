// qvunzip: the ZIP engine's command-line front end, for checking setup
// archives by hand and for the tests.
//
//   qvunzip [-j N | --jobs N] [-LETTERS]... ZIPFILE [PATTERN]
//
// The letters of every option argument are joined, in order, into the
// option string handed to VEZuror unchanged; PATTERN defaults to "*";
// members are extracted below the current directory. With "v" every member
// that the listing pass reports is printed as one line: its uncompressed
// size (whole, also of 4 GiB and more) and its name. The exit status is 0
// for the result 0; otherwise the last line on standard error is
// "qvunzip: result N" and the status is N, or 255 when N does not fit. A
// listing of every member is a success, although the engine reports that
// no pattern matched (the pattern was not applied). An option letter the
// engine does not know is a usage error (status 2); output that cannot be
// written to standard output is reported and ends with status 255 when the
// engine saw no failure.
//
// -j N (N only digits, as the next argument or glued: -j4) and --jobs N,
// --jobs=N run the members in N worker processes (tools/qvunzip/jobs.cpp)
// with the same output and result; "j" in any other form is the engine's
// letter (junk paths), so that -j 4 can never be read as junking paths of
// an archive named 4: that is written -j ./4.
#include "base/base.h"
#include "unzip/unzip.h"
#include "qv_version.h"
#include "tools/qvunzip/jobs.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

enum {
    OPTIONS_MAX = 64, // letters accepted in all
    QVUNZIP_USAGE = 2, // exit status of a usage error
    // highest exit status: a result above it, or standard output that
    // cannot be written
    QVUNZIP_STATUS_MAX = 255
};

// The engine's option letters.
static const char known_letters[] = "cdfjnoqtuvy";

static const char usage_text[] =
    "usage: qvunzip [-j N | --jobs N] [-LETTERS]... ZIPFILE [PATTERN]\n"
    "       qvunzip --help | --version\n"
    "Extracts the members of ZIPFILE that match PATTERN (default \"*\") below\n"
    "the current directory.\n"
    "  -j N, -jN, --jobs N, --jobs=N\n"
    "     extract or test with N worker processes (1 to 64; default 1), with\n"
    "     the same output and exit status as one; N is only digits. \"j\" in\n"
    "     any other form is the letter below: to junk the paths of a ZIP file\n"
    "     named only by digits, write -j ./4\n"
    "Option letters:\n"
    "  c  write members to standard output\n"
    "  d  the same as j\n"
    "  f  freshen: replace only existing files, and only with newer members\n"
    "  j  junk paths: keep only the last name component, create no directories\n"
    "  n  never overwrite an existing file\n"
    "  o  overwrite without asking\n"
    "  q  quiet; qq quieter\n"
    "  t  test: decode and check every member, write nothing\n"
    "  u  update: do not replace files that are as new or newer\n"
    "  v  list: print the size and name of every member\n"
    "  y  open output files in append mode\n"
    "Exit status: 0, or the engine's result (255 when above 255); 2 for a\n"
    "usage error; 255 when standard output cannot be written.\n";

// Prints one member of the listing, its name with control characters
// escaped.
static int print_member(const char *name, uint64_t size, int32_t extra)
{
    (void)extra;
    printf("%llu %s\n", (unsigned long long)size, printable_name(name));
    return 0;
}

// ReadArguments' result when the run goes on.
enum { ARGS_RUN = -1 };

// Whether s is a job count: one or more digits and nothing else.
static int IsCount(const char *s)
{
    return s[0] != '\0' && strspn(s, "0123456789") == strlen(s);
}

// Reads the job count s into *pJobs. Returns 1, or 0 after the usage
// message when it is not 1 to JOBS_MAX.
static int ReadJobs(const char *s, int *pJobs)
{
    // Leading zeros and long counts are read without overflow.
    long n = 0;
    for (const char *p = s; *p >= '0' && *p <= '9' && n <= JOBS_MAX; p++)
        n = n * 10 + (*p - '0');
    if (!IsCount(s) || n < 1 || n > JOBS_MAX) {
        fprintf(stderr, "qvunzip: the number of jobs must be 1 to %d, not '%s'\n", JOBS_MAX,
                printable_name(s));
        fputs(usage_text, stderr);
        return 0;
    }
    *pJobs = (int)n;
    return 1;
}

// Reads the job options at argv[*pi] (-j N, -jN, --jobs N, --jobs=N)
// into *pJobs, advancing *pi past their arguments. Returns 1 when there was
// one, 0 when argv[*pi] is none, -1 after a usage error.
static int ReadJobsOption(int argc, char **argv, int *pi, int *pJobs)
{
    const char *a = argv[*pi];
    const char *count = NULL;
    if (strcmp(a, "-j") == 0 && *pi + 1 < argc && IsCount(argv[*pi + 1])) {
        count = argv[++*pi];
    } else if (strncmp(a, "-j", 2) == 0 && IsCount(a + 2)) {
        count = a + 2;
    } else if (strncmp(a, "--jobs=", 7) == 0) {
        count = a + 7;
    } else if (strcmp(a, "--jobs") == 0) {
        if (*pi + 1 >= argc) {
            fputs(usage_text, stderr);
            return -1;
        }
        count = argv[++*pi];
    } else {
        return 0;
    }
    return ReadJobs(count, pJobs) ? 1 : -1;
}

// Reads the option arguments into options (OPTIONS_MAX + 1 bytes, their
// letters joined) and the job count into *pJobs, then ZIPFILE and PATTERN.
// Returns ARGS_RUN, or the exit status for --help, --version and a usage
// error (after its message).
static int ReadArguments(int argc, char **argv, char *options, int *pJobs, const char **pZipfile,
                         const char **pPattern)
{
    size_t optlen = 0;
    int i;
    options[0] = '\0';
    for (i = 1; i < argc && argv[i][0] == '-'; i++) {
        int j = ReadJobsOption(argc, argv, &i, pJobs);
        if (j < 0)
            return QVUNZIP_USAGE;
        if (j > 0)
            continue;
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("qvunzip %s\n", QV_VERSION);
            return fflush(stdout) == 0 ? 0 : QVUNZIP_USAGE;
        }
        size_t n = strlen(argv[i] + 1);
        size_t known = strspn(argv[i] + 1, known_letters);
        if (known < n) {
            fprintf(stderr, "qvunzip: unknown option letter '%c'\n", argv[i][1 + known]);
            fputs(usage_text, stderr);
            return QVUNZIP_USAGE;
        }
        if (optlen + n > OPTIONS_MAX) {
            fprintf(stderr, "qvunzip: too many option letters\n");
            return QVUNZIP_USAGE;
        }
        memcpy(options + optlen, argv[i] + 1, n + 1);
        optlen += n;
    }
    if (i < argc)
        *pZipfile = argv[i++];
    if (i < argc)
        *pPattern = argv[i++];
    if (!*pZipfile || i < argc) {
        fputs(usage_text, stderr);
        return QVUNZIP_USAGE;
    }
    return ARGS_RUN;
}

int main(int argc, char **argv)
{
    char options[OPTIONS_MAX + 1];
    const char *zipfile = NULL;
    const char *pattern = "*";
    int jobs = 1;

    // Before anything is opened: the archive must never become standard
    // input and answer the engine's questions.
    if (!OpenStandardStreams())
        return QVUNZIP_USAGE;
    int status = ReadArguments(argc, argv, options, &jobs, &zipfile, &pattern);
    if (status != ARGS_RUN)
        return status;

    // The listing pass reports members only through the enumeration
    // callback; installing it here keeps the option string as given.
    if (strchr(options, 'v'))
        VEZurorSetEnumCallBack64(print_member, 0);
    int r = jobs > 1 ? RunJobs(zipfile, pattern, options, jobs)
                     : VEZuror64(zipfile, pattern, options, NULL);
    if (r == JOBS_WORKER_FAILED) {
        fflush(stdout);
        return QVUNZIP_STATUS_MAX;
    }
    // Without a star after its first character the pattern selects nothing
    // in a listing: every member was listed, which is what was asked.
    const char *star = strrchr(pattern, '*');
    if (r == UZ_NOMATCH && strchr(options, 'v') && (!star || star == pattern))
        r = UZ_OK;
    int written = fflush(stdout) == 0 && !ferror(stdout);
    if (!written)
        fprintf(stderr, "\nqvunzip: cannot write to standard output: %s\n",
                strerror(errno != 0 ? errno : EIO));
    if (r == 0)
        return written ? 0 : QVUNZIP_STATUS_MAX;
    fprintf(stderr, "\nqvunzip: result %d\n", r);
    return r <= QVUNZIP_STATUS_MAX ? r : QVUNZIP_STATUS_MAX;
}
