// The launcher's run: start-up in its fixed order, the library-path
// restart, the display and the progress window, the event loop with its six
// handlers, running the staged setup program, and the exit-status rule.
//
// The setup program runs only from the directory the launcher made: before
// it starts and before the clean-up, the staging directory's name must
// still lead there (same device and inode).
//
// A run is the chain EVENT_START -> EVENT_INSTALL -> (staging) ->
// EVENT_UNPACKED -> EVENT_RUN_SETUP -> EVENT_FINISH; each handler posts the
// next event, so the loop only waits and dispatches.
#include "launcher/launcher.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/archive.h"
#include "launcher/events.h"
#include "progress/progress.h"
#include "staging/staging.h"

static const char kLibraryPathName[] = "LD_LIBRARY_PATH";
// 1 once RunSetupProgram has waited for the setup program (gExitRecord then
// holds how it ended); read when the X connection is lost afterwards.
static int gbSetupProgramEnded = 0;
// The running program's own file, to tell it from a file of the same name.
static const char kSelfExe[] = "/proc/self/exe";

int LibraryPathIsSet(const char *value)
{
    return value != NULL && (strcmp(value, ".") == 0 || strncmp(value, ".:", 2) == 0);
}

char *MakeLibraryPathEntry(const char *value)
{
    const char *prefix = value != NULL ? "LD_LIBRARY_PATH=.:" : "LD_LIBRARY_PATH=.";
    if (value == NULL)
        value = "";
    size_t size = strlen(prefix) + strlen(value) + 1;
    char *entry = (char *)malloc(size);
    if (entry == NULL)
        return NULL;
    snprintf(entry, size, "%s%s", prefix, value);
    return entry;
}

void ApplyLibraryPath(char **argv)
{
    const char *value = getenv(kLibraryPathName);
    if (LibraryPathIsSet(value))
        return;
    // Handed to the environment for the rest of the process: never freed.
    char *entry = MakeLibraryPathEntry(value);
    if (entry == NULL || putenv(entry) != 0)
        FatalExit("%s: cannot set %s\n", gpProgramName, kLibraryPathName);
    execv(gszProgramPath, argv);
    FatalExit("execv failed with file:%s with %d.\n", printable_name(gszProgramPath), errno);
}

void ExportSetupEnvironment(void)
{
    static const char kUserPwdName[] = "QVSETUP_USER_PWD";
    static const char kLauncherName[] = "QVSETUP_LAUNCHER";
    char cwd[QV_PATH_SIZE];
    int bSet = getcwd(cwd, sizeof(cwd)) != NULL ? setenv(kUserPwdName, cwd, 1) == 0
                                                : unsetenv(kUserPwdName) == 0;
    if (!bSet || setenv(kLauncherName, gszProgramPath, 1) != 0)
        FatalExit("%s: cannot set the setup program's environment (%s)\n", gpProgramName,
                  strerror(errno));
}

void SetProgramDir(void)
{
    size_t pos = strlen(gszProgramPath);
    while (pos > 0 && gszProgramPath[pos] != '/')
        pos--;
    memcpy(gszProgramDir, gszProgramPath, pos);
    gszProgramDir[pos] = '\0';
}

// The staging directory's name no longer leads to the directory the
// launcher made (someone renamed it and put something else there): what lies
// in the launcher's own directory is deleted through its descriptor (the
// fatal-exit hook, KillSetupDir), the name is left alone, and the run ends
// with status 255.
[[noreturn]] static void RefuseReplacedStagingDir(const char *what)
{
    FatalExit("%s: %s no longer leads to the staging directory; %s.\n", gpProgramName,
              printable_name(GetStagingDir()->szPath), what);
}

// The child's second line when execv failed with err: when the staging
// directory lies on a file system mounted noexec, nothing can be run from
// it, whatever its modes say.
static void ExplainExecFailure(int err)
{
    struct statvfs st;
    if (err != EACCES && err != EPERM)
        return;
    if (fstatvfs(GetStagingDir()->nFd, &st) != 0 || (st.f_flag & ST_NOEXEC) == 0)
        return;
    fprintf(stderr,
            "%s: %s lies on a file system mounted noexec, from which no program can run; "
            "choose another temporary directory with TMP.\n",
            gpProgramName, printable_name(GetStagingDir()->szPath));
}

// Whether the signal sig, as info describes it, has reached the setup
// program as well: SIGINT and SIGQUIT typed at the terminal (sent by the
// kernel, si_code SI_KERNEL) go to the whole foreground process group, the
// child included. A hangup may go to the session leader alone, so it is
// always passed on.
static int ReachedTheChildToo(int sig, const siginfo_t *info)
{
    return info->si_code == SI_KERNEL && (sig == SIGINT || sig == SIGQUIT);
}

// Waits for the child pid with the end signals (and SIGCHLD) blocked: each
// end signal (SIGUSR1, SIGALRM and the like as much as SIGTERM: whoever
// sends one means the installation) is taken here and passed on to the
// child, which decides what it means, unless it has reached the child
// already; the launcher keeps waiting. Returns 1 with *pStatus filled, 0
// when the wait fails.
static int WaitForSetupProgram(pid_t pid, const sigset_t *waitSet, int *pStatus)
{
    for (;;) {
        pid_t r = waitpid(pid, pStatus, WNOHANG);
        if (r == pid)
            return 1;
        if (r < 0 && errno != EINTR)
            return 0;
        // SIGCHLD ends the wait at once; the time-out only guards a system
        // that discards a blocked SIGCHLD at its default disposition.
        siginfo_t info;
        struct timespec limit = {1, 0};
        int sig = sigtimedwait(waitSet, &info, &limit);
        if (sig > 0 && sig != SIGCHLD && !ReachedTheChildToo(sig, &info))
            kill(pid, sig);
    }
}

// The child's side of the start: no handler of the launcher's reaches the
// setup program (default dispositions and an empty mask from here to the
// execv); a program that does not start is named, with the likely cause,
// and the child ends with status 255.
[[noreturn]] static void ExecSetupProgram(char **argv)
{
    ResetChildSignals();
    execv(gszSetupPath, argv);
    int err = errno;
    fprintf(stderr, "execv failed with file:%s with %d.\n", printable_name(gszSetupPath), err);
    ExplainExecFailure(err);
    _exit(QV_EXIT_FATAL);
}

void RunSetupProgram(char **argv)
{
    // Inherited as ignored, SIGCHLD would let the child's status vanish.
    signal(SIGCHLD, SIG_DFL);
    sigset_t waitSet, saved;
    EndSignalSet(&waitSet);
    sigaddset(&waitSet, SIGCHLD);
    sigprocmask(SIG_BLOCK, &waitSet, &saved);
    // A signal of the unpacking that no loop has seen yet ends the run here.
    EndIfSignalled();
    if (!StagingDirIsIntact())
        RefuseReplacedStagingDir("the setup program is not started");

    if (chdir(gszProgramDir) != 0) {
        // The launcher lies in the root (empty gszProgramDir): the child
        // starts in the staging directory, the current one.
    }
    fflush(NULL);   // nothing buffered may reach the streams twice
    pid_t pid = fork();
    if (pid < 0)
        FatalExit("%s: cannot start the setup program %s (fork: %s)\n", gpProgramName,
                  printable_name(gszSetupPath), strerror(errno));
    if (pid == 0)
        ExecSetupProgram(argv);
    int status;
    if (!WaitForSetupProgram(pid, &waitSet, &status))
        FatalExit("wait failed.\n");
    sigprocmask(SIG_SETMASK, &saved, NULL);
    gbSetupProgramEnded = 1;
    if (WIFEXITED(status)) {
        gExitRecord.bExited = 1;
        gExitRecord.nStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        gExitRecord.bExited = 0;        // ended by a signal: the run ends with 1
    }
    // Back into the staging directory, the one the launcher made, for the
    // removal. Should that fail, KillSetupDir still only touches what lies
    // in it.
    if (fchdir(GetStagingDir()->nFd) != 0)
        return;
}

int ExitStatus(void)
{
    return gExitRecord.bExited ? gExitRecord.nStatus : 1;
}

// EVENT_INSTALL: archive mode when the marker carries the directory offset,
// loose-file mode when it reads 0. Staging returns only when everything is
// staged (every failure ends the process): the window can go.
static void HandleInstall(void)
{
    // A negative value is refused by the reader, which reads the marker the
    // same way, before anything is staged.
    long nDirOffset = ArchDirectory_GetMarkerValue();
    if (nDirOffset != 0)
        InstallBigSetupFile((uint64_t)nDirOffset, bExtractBIG);
    else
        InstallSetupFile(NULL);
    SendEvent(EVENT_UNPACKED);
}

// EVENT_FINISH: removes the staging directory, releases the X resources and
// exits by the exit-status rule.
[[noreturn]] static void HandleFinish(void)
{
    if (!StagingDirIsIntact())
        RefuseReplacedStagingDir("it is not removed");
    if (gbKeepStagingDir)
        fprintf(stderr, "%s: the staging directory is kept: %s\n", gpProgramName,
                printable_name(GetStagingDir()->szPath));
    else
        KillSetupDir();
    if (m_bUseX)
        ReleaseProgressWindow();
    fflush(stdout);
    exit(ExitStatus());
}

// Whether the run would show the progress window at all (the display
// options aside): only a run that unpacks from its own archive shows one,
// not "-extract" and not a loose-file run, and only where a display was
// asked for. Without DISPLAY, or with it empty, there is none to connect
// to: the run shows text progress instead of failing to connect.
static int WindowIsWanted(void)
{
    const char *display = getenv("DISPLAY");
    return display != NULL && display[0] != '\0' && !bExtractBIG &&
           ArchDirectory_GetMarkerValue() != 0;
}

// The X connection was lost (gpXConnectionLostHook): once the setup program
// has ended, the run ends as it would have, with the clean-up and the
// setup program's status (m_bUseX is 0 by now, so nothing is released
// through the lost connection). Before that, returning lets the run end
// through the fatal exit.
static void EndAfterLostConnection(void)
{
    if (gbSetupProgramEnded)
        HandleFinish();
}

void LauncherMain(int argc, char **argv)
{
    // The name every message starts with, escaped like every other name
    // the launcher prints: a launcher file started under a name holding a
    // line feed or an escape sequence can neither forge a line nor steer
    // the terminal. (Cut to fit, as printable_name cuts; only shown.)
    static char szShownName[QV_PRINTABLE_SIZE];
    snprintf(szShownName, sizeof(szShownName), "%s",
             printable_name(argv[0] != NULL ? argv[0] : "setup"));
    gpProgramName = szShownName;
    gszPatchPath[0] = '\0';
    gExitRecord.bExited = 0;
    gExitRecord.nStatus = 1;

    ScanOptions(argc, argv);
    if (argv[0] == NULL ||
        !FindProgramPath(argv[0], kSelfExe, gszProgramPath, sizeof(gszProgramPath)))
        FatalExit("%s: absolute programpath cannot be found.\n", gpProgramName);
    if (gnOwnAction != OWN_ACTION_NONE) {
        SetProgramDir();
        RunOwnAction();
    }
    // Before anything changes directory; the restart sets the same values.
    ExportSetupEnvironment();
    ApplyLibraryPath(argv);
    // The restart is behind, which needed them: the launcher file's own
    // options never reach the setup program.
    argc = DropOwnOptions(argc, argv);
    // From here on (the restart is behind): a write to a closed pipe or past
    // the file size limit fails and is reported instead of ending the run.
    IgnoreWriteSignals();
    m_bUseX = (unsigned char)(MayUseX(argc, argv) && WindowIsWanted());
    SetProgramDir();

    if (m_bUseX && !LoadProgressWindowLibrary())
        m_bUseX = 0;
    if (m_bUseX) {
        gpXConnectionLostHook = EndAfterLostConnection;
        ShowProgressWindow();
    }

    SendEvent(EVENT_START);
    for (;;) {
        switch (NextEvent()) {
        case EVENT_START:
            SendEvent(EVENT_INSTALL);
            break;
        case EVENT_INSTALL:
            HandleInstall();
            break;
        case EVENT_UNPACKED:
            if (m_bUseX)
                HideProgressWindow();
            SendEvent(EVENT_RUN_SETUP);
            break;
        case EVENT_RUN_SETUP:
            RunSetupProgram(argv);
            SendEvent(EVENT_FINISH);
            break;
        case EVENT_FINISH:
            HandleFinish();
        case EVENT_REDRAW:
            RepaintProgressWindow();
            break;
        default:
            break;   // no launcher event
        }
    }
}
