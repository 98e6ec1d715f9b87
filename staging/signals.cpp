// The signals of the run.
//
// Signals that end the run: every signal whose default action ends the
// process and that comes from outside the launcher (kill, the terminal, a
// timer, the CPU time limit): SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR, SIGTRAP, SIGIO,
// SIGSTKFLT and the real-time signals, each unless the launcher was started
// with it ignored (under nohup, in the background): such a signal stays
// ignored, neither ends the run nor is passed on, and the setup program
// inherits it ignored. The faults that a failing instruction raises
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS) and SIGABRT keep their default
// action: recording such a signal and going on would run the instruction
// that failed again.
//
// The handler does nothing but record the signal; everything else happens
// in normal code. Staging polls the record between setup archives and in
// the progress callback and ends the run through EndBySignal: the staging
// directory goes, and the process ends by the signal it got, so that its
// caller sees the usual status. While the setup program runs, the launcher
// takes the signals synchronously instead (see RunSetupProgram).
//
// SIGPIPE and SIGXFSZ, which a write past a closed pipe or the file size
// limit raises, are ignored in the launcher and its workers: the write
// fails and is reported as the write error it is. The setup program gets
// them as the launcher was started with them.
#include "staging/staging_internal.h"

#include <stddef.h>
#include <unistd.h>

static const int kEndSignals[] = {
    SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGTRAP, SIGIO,   SIGSTKFLT};
static const int kWriteSignals[] = {SIGPIPE, SIGXFSZ};

// The last signal that ends the run; 0 while none came. Set by
// RecordSignal only; never cleared: the run ends by it.
volatile sig_atomic_t gnPendingSignal = 0;
// Run first by EndBySignal, before its clean-up; null in the launcher (tests
// set it); set back to NULL by ResetStagingState.
SignalEndHook gpSignalEndHook = NULL;
// The launcher's own process, noted anew by each InstallSignalHandlers; a
// process forked from it sees another pid and leaves the clean-up to the
// launcher.
static pid_t gnLauncherPid = 0;
// Which of kWriteSignals the launcher was started with ignored, noted by
// the first IgnoreWriteSignals (gbWriteSignalsNoted 1 from then on); read
// by ResetChildSignals.
static unsigned char gabWriteSignalIgnored[sizeof(kWriteSignals) / sizeof(kWriteSignals[0])];
static unsigned char gbWriteSignalsNoted = 0;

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

// Whether sig is one of the signals that end the run.
static int IsEndSignal(int sig)
{
    if (sig >= SIGRTMIN && sig <= SIGRTMAX)
        return 1;
    for (size_t i = 0; i < sizeof(kEndSignals) / sizeof(kEndSignals[0]); i++)
        if (kEndSignals[i] == sig)
            return 1;
    return 0;
}

void EndSignalSet(sigset_t *set)
{
    sigemptyset(set);
    for (int sig = 1; sig < NSIG; sig++)
        if (IsEndSignal(sig) && !IsIgnored(sig))
            sigaddset(set, sig);
}

void IgnoreWriteSignals(void)
{
    for (size_t i = 0; i < sizeof(kWriteSignals) / sizeof(kWriteSignals[0]); i++) {
        if (!gbWriteSignalsNoted)
            gabWriteSignalIgnored[i] = (unsigned char)IsIgnored(kWriteSignals[i]);
        signal(kWriteSignals[i], SIG_IGN);
    }
    gbWriteSignalsNoted = 1;
}

void InstallSignalHandlers(void)
{
    gnLauncherPid = getpid();
    IgnoreWriteSignals();
    struct sigaction sa;
    sa.sa_handler = RecordSignal;
    sa.sa_flags = 0;   // no SA_RESTART: a blocked read or write returns
    EndSignalSet(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&sa.sa_mask, sig) == 1)
            sigaction(sig, &sa, NULL);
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
        EndWorkersAndRemoveStagingDir();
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

void DefaultEndSignals(void)
{
    for (int sig = 1; sig < NSIG; sig++)
        if (IsEndSignal(sig) && !IsIgnored(sig))
            signal(sig, SIG_DFL);
}

void ResetChildSignals(void)
{
    DefaultEndSignals();
    for (size_t i = 0; i < sizeof(kWriteSignals) / sizeof(kWriteSignals[0]); i++) {
        int bIgnored = gbWriteSignalsNoted ? gabWriteSignalIgnored[i] : IsIgnored(kWriteSignals[i]);
        signal(kWriteSignals[i], bIgnored ? SIG_IGN : SIG_DFL);
    }
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}
