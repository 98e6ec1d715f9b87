// The stand-in setup program "setup.bin", started by the start script
// "setup" that the launcher runs from the staging directory. It reports what
// it received, one fact per line, to the file named by SETUP_REPORT (else
// to standard output):
//
//   arg <i> <text>              the argument vector
//   cwd <dir>                   the working directory
//   env <NAME> <value>          LD_LIBRARY_PATH, KIV_FONTPATH_PRIVATE,
//                               QVSETUP_USER_PWD, QVSETUP_LAUNCHER
//   env <NAME> (unset)
//   staging <dir>               its own directory
//   file <name> <line>          each line of setup.ini and zimrc
//   file <name> (missing)
//   final-lf <name> <0|1>       whether the file ends with a line feed
//   entry <name> <type> <mode> [<target>]   the staging directory, by name
//   product <archive> <member> <size>       product archives (setup.ini)
//   product-error <archive|-> <reason>
//   product-error <archive|setup.ins> damaged (checksum mismatch)
//   disposition <SIGNAME> <default|ignored|caught>   as the program started
//   sigmask <empty|numbers blocked>
//   signal <number>             the signal that SETUP_WAIT_SIGNAL waited for
//
// With SETUP_MKDIR set it then makes that subdirectory in the staging
// directory. SETUP_WAIT_SIGNAL (set only by the tests) names a file: the
// program writes its pid into it once the report is out and then waits for
// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
// SIGPWR, SIGTRAP or SIGRTMIN, which it reports (with any
// that follow within 300 ms). It exits with the status in SETUP_EXIT (default 0; "signal"
// makes it kill itself with SIGKILL). "-install DIR -product NAME" is handed to the
// install capability instead.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "standin/setup/install.h"
#include "standin/setup/source.h"
#include "unzip/unzip.h"

// Where the report goes: the file named by SETUP_REPORT, else standard
// output; opened by main() before the first line is written.
static FILE *gReport;

static void ReportEnv(const char *name)
{
    const char *value = getenv(name);
    if (value != NULL)
        fprintf(gReport, "env %s %s\n", name, value);
    else
        fprintf(gReport, "env %s (unset)\n", name);
}

static void ReportFile(const char *dir, const char *name)
{
    char path[SOURCE_PATH_SIZE];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        fprintf(gReport, "file %s (missing)\n", name);
        return;
    }
    char line[SOURCE_PATH_SIZE];
    int last = '\n';
    int bAny = 0;
    while (fgets(line, sizeof(line), fp) != NULL) {
        size_t len = strlen(line);
        last = len > 0 ? (unsigned char)line[len - 1] : last;
        line[strcspn(line, "\n")] = '\0';
        fprintf(gReport, "file %s %s\n", name, line);
        bAny = 1;
    }
    fclose(fp);
    fprintf(gReport, "final-lf %s %d\n", name, bAny && last == '\n');
}

static int CompareNames(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static void ReportEntries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == NULL)
        return;
    char *names[4096];
    size_t count = 0;
    struct dirent *entry;
    while ((entry = readdir(d)) != NULL && count < sizeof(names) / sizeof(names[0])) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char *name = strdup(entry->d_name);
        if (name != NULL)
            names[count++] = name;
    }
    closedir(d);
    qsort(names, count, sizeof(names[0]), CompareNames);
    for (size_t i = 0; i < count; i++) {
        char path[SOURCE_PATH_SIZE];
        struct stat st;
        int n = snprintf(path, sizeof(path), "%s/%s", dir, names[i]);
        if (n < 0 || n >= (int)sizeof(path) || lstat(path, &st) != 0) {
            free(names[i]);
            continue;
        }
        const char *type = S_ISREG(st.st_mode)   ? "file"
                           : S_ISDIR(st.st_mode) ? "dir"
                           : S_ISLNK(st.st_mode) ? "link"
                                                 : "other";
        fprintf(gReport, "entry %s %s %04o", names[i], type, (unsigned)(st.st_mode & 07777));
        if (S_ISLNK(st.st_mode)) {
            char target[SOURCE_PATH_SIZE];
            ssize_t len = readlink(path, target, sizeof(target) - 1);
            target[len > 0 ? len : 0] = '\0';
            fprintf(gReport, " %s", target);
        }
        fprintf(gReport, "\n");
        free(names[i]);
    }
}

// The signals whose disposition is reported, as the launcher leaves them.
static const struct {
    int number;
    const char *name;
} kReportedSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"},  {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGPIPE, "SIGPIPE"}, {SIGCHLD, "SIGCHLD"},  {SIGXFSZ, "SIGXFSZ"}, {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},  {SIGXCPU, "SIGXCPU"}, {SIGTRAP, "SIGTRAP"},
    {SIGPWR, "SIGPWR"},   {SIGRTMIN, "SIGRTMIN"}};

static void ReportSignals(void)
{
    for (size_t i = 0; i < sizeof(kReportedSignals) / sizeof(kReportedSignals[0]); i++) {
        struct sigaction sa;
        sigaction(kReportedSignals[i].number, NULL, &sa);
        const char *how = sa.sa_handler == SIG_DFL   ? "default"
                          : sa.sa_handler == SIG_IGN ? "ignored"
                                                     : "caught";
        fprintf(gReport, "disposition %s %s\n", kReportedSignals[i].name, how);
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, NULL, &mask);
    fprintf(gReport, "sigmask");
    int bAny = 0;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(&mask, sig) == 1) {
            fprintf(gReport, " %d", sig);
            bAny = 1;
        }
    }
    fprintf(gReport, bAny ? "\n" : " empty\n");
}

// The signals caught while SETUP_WAIT_SIGNAL waits, in order; set by the
// handler. A few are enough to show a signal that came twice.
static volatile sig_atomic_t gaCaught[8];
static volatile sig_atomic_t gnCaught = 0;

static void CatchSignal(int sig)
{
    if (gnCaught < (sig_atomic_t)(sizeof(gaCaught) / sizeof(gaCaught[0])))
        gaCaught[gnCaught++] = sig;
}

// Writes the pid into readyPath, then waits for one of the signals above;
// blocked first, so none is missed between the file and the
// wait. Signals that follow within 300 ms are caught too; each is reported.
static void WaitForSignal(const char *readyPath)
{
    const int waited[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                          SIGALRM, SIGXCPU, SIGPWR, SIGTRAP, SIGRTMIN};
    sigset_t set, old;
    sigemptyset(&set);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = CatchSignal;
    for (int sig : waited) {
        sigaddset(&set, sig);
        sigaction(sig, &sa, NULL);
    }
    sigprocmask(SIG_BLOCK, &set, &old);
    FILE *ready = fopen(readyPath, "w");
    if (ready != NULL) {
        fprintf(ready, "%d\n", (int)getpid());
        fclose(ready);
    }
    while (gnCaught == 0)
        sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, NULL);
    struct timespec rest = {0, 300 * 1000 * 1000};
    while (nanosleep(&rest, &rest) != 0) {
        // woken by a further signal: sleep out the rest
    }
    for (sig_atomic_t i = 0; i < gnCaught; i++)
        fprintf(gReport, "signal %d\n", (int)gaCaught[i]);
}

// The product archive being enumerated, for the member callback.
static const char *gpProduct;

static int ReportMember(const char *name, uint64_t size, int32_t extra)
{
    (void)extra;
    fprintf(gReport, "product %s %s %llu\n", gpProduct, name, (unsigned long long)size);
    return 0;
}

static void ReportProduct(const char *name, const char *zipPath, int err, void *extra)
{
    (void)extra;
    if (zipPath == NULL) {
        if (err == EBADMSG)
            fprintf(gReport, "product-error %s damaged (checksum mismatch)\n", name);
        else
            fprintf(gReport, "product-error %s cannot copy the member out\n", name);
        return;
    }
    gpProduct = name;
    int r = VEZurorEnumFiles64(zipPath, "*", ReportMember, 0);
    if (r != UZ_OK && r != UZ_NOMATCH)
        fprintf(gReport, "product-error %s engine result %d\n", name, r);
}

int main(int argc, char **argv)
{
    int installed = standin_install(argc, argv);
    if (installed >= 0)
        return installed;

    const char *reportPath = getenv("SETUP_REPORT");
    gReport = reportPath != NULL && reportPath[0] != '\0' ? fopen(reportPath, "w") : stdout;
    if (gReport == NULL) {
        fprintf(stderr, "setup.bin: cannot write the report %s\n", reportPath);
        return 2;
    }

    for (int i = 0; i < argc; i++)
        fprintf(gReport, "arg %d %s\n", i, argv[i]);
    char cwd[PATH_MAX];
    fprintf(gReport, "cwd %s\n", getcwd(cwd, sizeof(cwd)) != NULL ? cwd : "(unknown)");
    ReportEnv("LD_LIBRARY_PATH");
    ReportEnv("KIV_FONTPATH_PRIVATE");
    ReportEnv("QVSETUP_USER_PWD");
    ReportEnv("QVSETUP_LAUNCHER");

    char staging[PATH_MAX];
    if (!OwnDirectory(staging, sizeof(staging)))
        staging[0] = '\0';
    fprintf(gReport, "staging %s\n", staging);
    ReportFile(staging, "setup.ini");
    ReportFile(staging, "zimrc");
    ReportEntries(staging);

    struct SetupSource source;
    char err[256];
    if (!ReadSetupSource(staging, &source))
        fprintf(gReport, "product-error - setup.ini names no source\n");
    else if (!ForEachProduct(&source, staging, ReportProduct, NULL, err, sizeof(err)))
        fprintf(gReport, "product-error - %s\n", err);

    // Nothing above changes them: still as the program started.
    ReportSignals();

    // A subdirectory left behind, which goes with the staging directory.
    const char *subdir = getenv("SETUP_MKDIR");
    if (subdir != NULL && subdir[0] != '\0') {
        char path[SOURCE_PATH_SIZE];
        int n = snprintf(path, sizeof(path), "%s/%s", staging, subdir);
        if (n > 0 && n < (int)sizeof(path))
            mkdir(path, 0700);
    }

    const char *readyPath = getenv("SETUP_WAIT_SIGNAL");
    if (readyPath != NULL && readyPath[0] != '\0') {
        fflush(gReport);
        WaitForSignal(readyPath);
    }

    fflush(gReport);
    if (gReport != stdout)
        fclose(gReport);

    const char *exitText = getenv("SETUP_EXIT");
    if (exitText != NULL && strcmp(exitText, "signal") == 0)
        kill(getpid(), SIGKILL);
    return exitText != NULL ? atoi(exitText) : 0;
}
