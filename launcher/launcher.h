// Launcher control: the entry point, the option scan, the program path and
// the library-path restart, and the run's shared path buffers.
//
// Every path buffer is a fixed process-wide buffer of QV_PATH_SIZE
// characters, empty at start, holding one zero-terminated path. Writers
// bound every copy; a value that does not fit is refused, never cut.
#ifndef QV_LAUNCHER_LAUNCHER_H
#define QV_LAUNCHER_LAUNCHER_H

#include <signal.h>

enum { QV_PATH_SIZE = 1024 };

extern const char *gpProgramName;           // argv[0]: first "%s" of messages
extern char gszProgramPath[QV_PATH_SIZE];   // absolute path of the launcher file
extern char gszProgramDir[QV_PATH_SIZE];    // its directory part
extern char gszExtractDir[QV_PATH_SIZE];    // "-extract" value
extern char gszPatchPath[QV_PATH_SIZE];     // "-patch" value

// How the setup program ended; kept by main for the whole run.
struct ExitRecord {
    int bExited;   // 1 when the child exited by itself (initially 0)
    int nStatus;   // its exit status (initially 1)
};
extern struct ExitRecord gExitRecord;

// Sets the launcher's state (path buffers, exit record, option flags, the
// signal end hook) back to its start values (tests).
void ResetLauncherState(void);

// The option scan over argv[1..argc-1]: "-extract" [DIR] sets bExtractBIG
// (and gszExtractDir when the next argument does not begin with '-');
// "-patch:PATH" and "-patch" PATH (any case) set gszPatchPath. Nothing is
// removed from argv. A value of QV_PATH_SIZE characters or more ends the
// process with a message and status 255.
void ScanOptions(int argc, char **argv);

// Writes the absolute path of the program started as name into out (size
// bytes): the directories are resolved physically (links and "." / ".."
// gone), the last component stays as typed. Found from the file system
// alone by climbing to the root; the file itself need not exist. Returns 1,
// or 0 (out unchanged) when a directory on the way cannot be read, the
// start directory is not a directory or the path does not fit size.
int __getFullPath(const char *name, char *out, int size);

// The launcher's own path from the name it was started under: __getFullPath
// of name, written to out (size bytes). A name without '/' came through
// PATH or from the current directory; when the current directory's file of
// that name is not the file self (the running program, "/proc/self/exe",
// compared by device and inode through links), the PATH entries are tried
// in order ("entry/name" made absolute with __getFullPath) and the first
// that is self is taken. When self cannot be examined, and for names with
// '/', the result is __getFullPath's. Returns 1, or 0 (out unchanged) when
// __getFullPath fails or no PATH entry holds self.
int FindProgramPath(const char *name, const char *self, char *out, int size);

// Whether LD_LIBRARY_PATH (value, null when unset) already puts the
// current directory first: exactly "." or beginning with ".:".
int LibraryPathIsSet(const char *value);

// The environment entry that puts "." first: "LD_LIBRARY_PATH=.:" + value,
// or "LD_LIBRARY_PATH=." when value is null. Allocated with malloc (the
// environment keeps it); null when memory is short.
char *MakeLibraryPathEntry(const char *value);

// The library-path rule: unless LD_LIBRARY_PATH already puts "." first,
// puts the new entry into the environment and starts gszProgramPath again
// with argv. Returns only when nothing had to be done; a failed restart
// ends the process with status 255.
void ApplyLibraryPath(char **argv);

// gszProgramDir = the part of gszProgramPath before its last '/'.
void SetProgramDir(void);

// Runs gszSetupPath as a child with argv from gszProgramDir and waits for
// it, passing the end signals on to it; fills gExitRecord, then changes
// back into the staging directory (its descriptor). SIGCHLD is set to its
// default first; the child starts with default dispositions and an empty
// mask. A signal recorded during staging ends the run instead; a staging
// directory whose name leads elsewhere, fork and wait failures end the
// process with status 255.
void RunSetupProgram(char **argv);

// The exit-status rule: the child's status when it exited by itself, else 1.
int ExitStatus(void);

// The whole run: start-up, the event loop and its handlers. Never returns.
[[noreturn]] void LauncherMain(int argc, char **argv);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later can become a standard stream. The launcher, qvunzip
// and qvpack call it first thing. Returns 1, or 0 when /dev/null cannot be
// opened (the program then ends).
int OpenStandardStreams(void);

// --- signals that end the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) ---------
//
// The handlers only record the signal. While staging runs, the unpacking
// loops and the progress callback poll it (EndIfSignalled) and end the run
// in normal code: the staging directory is removed, then the process ends
// by the same signal. While the setup program runs, the launcher passes the
// signal on to it and keeps waiting (RunSetupProgram).

// The last signal that ends the run, recorded by the handler; 0 while none
// came. Set only by the handler; never cleared: the run ends by it.
extern volatile sig_atomic_t gnPendingSignal;

// Called by EndBySignal before anything is removed; null when nothing else
// has to end first. Processes that the launcher forks to help with the
// unpacking (not the setup program) set it to a function that ends and
// reaps them, so that none writes into the staging directory while it is
// being removed. Its result is none; it must return.
typedef void (*SignalEndHook)(void);
extern SignalEndHook gpSignalEndHook;

// Installs the recording handlers for the four signals (no SA_RESTART, so
// that a blocking call returns and its loop sees the signal) and notes the
// launcher's own process: only that process cleans up.
void InstallSignalHandlers(void);

// Ends the run by the recorded signal when there is one (EndBySignal);
// returns otherwise. The polling point of every unpacking loop.
void EndIfSignalled(void);

// Ends the run by sig: gpSignalEndHook, KillSetupDir, the default
// disposition back, sig unblocked and raised. In a process forked from the
// launcher (other than the setup program) nothing is removed: it only ends
// by sig. Never returns.
[[noreturn]] void EndBySignal(int sig);

// What a child starts with before its execv: the four signals, SIGPIPE and
// SIGCHLD at their default dispositions, and an empty signal mask.
void ResetChildSignals(void);

// Puts the four signals into set (emptied first).
void EndSignalSet(sigset_t *set);

// The exit status of a run that ends on an error: FatalExit, a staging
// directory that was replaced, a setup program that does not start (in the
// child), "-extract" with a member it could not write.
enum { QV_EXIT_FATAL = 255 };

// Writes the printf-style message to standard error, removes the staging
// directory with everything in it when this run made one
// (RemoveStagingDirOnFailure), and ends the process with status 255.
// Nothing else is unwound. Used for every fatal launcher error, and the way
// to stop a run whose staging cannot be completed: the setup program is
// then never started.
[[noreturn]] void FatalExit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
