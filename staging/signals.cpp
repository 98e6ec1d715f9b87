// Signals that end the run: SIGINT, SIGTERM, SIGHUP and SIGQUIT, each
// unless the launcher was started with it ignored (under nohup, in the
// background): such a signal stays ignored, neither ends the run nor is
// passed on, and the setup program inherits it ignored.
//
// The handler does nothing but record the signal; everything else happens
// in normal code. Staging polls the record between setup archives and in
// the progress callback and ends the run through EndBySignal: the staging
// directory goes, and the process ends by the signal it got, so that its
// caller sees the usual status. While the setup program runs, the launcher
// takes the signals synchronously instead (see RunSetupProgram).
#include "staging/staging.h"

#include <stddef.h>
#include <unistd.h>

static const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The last signal that ends the run; 0 while none came. Set by
// RecordSignal only; never cleared: the run ends by it.
volatile sig_atomic_t gnPendingSignal = 0;
// Run first by EndBySignal; set by whoever forks helper processes (staging,
// for its unpacking workers); set back to NULL by ResetStagingState.
SignalEndHook gpSignalEndHook = NULL;
// The launcher's own process, noted anew by each InstallSignalHandlers; a
// process forked from it sees another pid and leaves the clean-up to the
// launcher.
static pid_t gnLauncherPid = 0;

static void RecordSignal(int sig)
{
    gnPendingSignal = sig;
}

// Whether sig is ignored. The launcher never sets an end signal to be
// ignored itself, so an ignored one came ignored from its parent (nohup, a
// job started in the background).
static int IsIgnored(int sig)
{
    struct sigaction sa;
    return sigaction(sig, NULL, &sa) == 0 && (sa.sa_flags & SA_SIGINFO) == 0 &&
           sa.sa_handler == SIG_IGN;
}

void EndSignalSet(sigset_t *set)
{
    sigemptyset(set);
    for (size_t i = 0; i < sizeof(kEndSignals) / sizeof(kEndSignals[0]); i++)
        if (!IsIgnored(kEndSignals[i]))
            sigaddset(set, kEndSignals[i]);
}

void InstallSignalHandlers(void)
{
    gnLauncherPid = getpid();
    struct sigaction sa;
    sa.sa_handler = RecordSignal;
    sa.sa_flags = 0;   // no SA_RESTART: a blocked read or write returns
    EndSignalSet(&sa.sa_mask);
    for (size_t i = 0; i < sizeof(kEndSignals) / sizeof(kEndSignals[0]); i++)
        if (sigismember(&sa.sa_mask, kEndSignals[i]))
            sigaction(kEndSignals[i], &sa, NULL);
}

void EndIfSignalled(void)
{
    int sig = gnPendingSignal;
    if (sig != 0)
        EndBySignal(sig);
}

void EndBySignal(int sig)
{
    if (getpid() == gnLauncherPid) {
        if (gpSignalEndHook != NULL)
            gpSignalEndHook();
        KillSetupDir();
    }
    // Standard output is left unflushed: a full pipe there must not hold
    // the end up.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    raise(sig);
    _exit(128 + sig);   // not reached: the default action ends the process
}

void ResetChildSignals(void)
{
    for (size_t i = 0; i < sizeof(kEndSignals) / sizeof(kEndSignals[0]); i++)
        if (!IsIgnored(kEndSignals[i]))
            signal(kEndSignals[i], SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}
