// The base layer: what every subsystem of the launcher shares, at the
// bottom of the build. The run's path buffers and their size, the program
// name of its messages, the display flag, the fatal-error exit with the
// clean-up hook that staging installs, a complete write and a path walk
// that several layers share, the printable form of names, and the standard
// streams of the programs.
//
// Nothing here calls up into a subsystem: what must run at a fatal exit is
// reached through a hook by address that the subsystem above sets.
//
// Every path buffer is a fixed process-wide buffer of QV_PATH_SIZE
// characters, empty at start, holding one zero-terminated path. Writers
// bound every copy; a value that does not fit is refused, never cut.
#ifndef QV_BASE_BASE_H
#define QV_BASE_BASE_H

#include <stddef.h>
#include <stdint.h>

#include "base/printable.h"

enum { QV_PATH_SIZE = 1024 };

extern const char *gpProgramName;
extern char gszProgramPath[QV_PATH_SIZE];
extern char gszProgramDir[QV_PATH_SIZE];
extern char gszExtractDir[QV_PATH_SIZE];
extern char gszPatchPath[QV_PATH_SIZE];
extern char gszSetupPath[QV_PATH_SIZE];
extern char gszKivLibName[QV_PATH_SIZE];
extern unsigned char m_bUseX;

// Called by FatalExit after the message and before the exit; null when
// nothing has to be cleaned up. Staging sets it once it creates the staging
// directory (RemoveStagingDirOnFailure). It must return.
typedef void (*FatalExitHook)(void);
extern FatalExitHook gpFatalExitHook;

// The exit status of a run that ends on an error: FatalExit, a staging
// directory that was replaced, a setup program that does not start (in the
// child), "-extract" with a member it could not write.
enum { QV_EXIT_FATAL = 255 };

// The status FatalExit ends the process with: QV_EXIT_FATAL, or 1 while the
// launcher file's own options that read or unpack it (--qvsetup-info,
// -list, -extract, -unpack) do their work, whose failures end with 1.
extern int gnFatalExitStatus;

// 1 while a line of text progress is open on standard output: the last
// thing DrawProgress wrote there was not the line's end. A message on
// standard error then starts with a line feed (StartMessageLine), so that
// a terminal, which shows both streams, shows it on a line of its own.
extern unsigned char gbProgressLineOpen;

// Before a message on standard error: when a line of progress is open,
// writes what standard output holds and a line feed to standard error, and
// takes the line as ended.
void StartMessageLine(void);

// Writes the printf-style message to standard error (on a line of its own:
// unless it starts with a line feed, StartMessageLine first; an empty
// message writes nothing), runs gpFatalExitHook
// (staging: removes the staging directory with everything in it when this
// run made one), and ends the process with gnFatalExitStatus (255). Nothing else is
// unwound. Used for every fatal launcher error, and the way to stop a run
// whose staging cannot be completed: the setup program is then never
// started.
[[noreturn]] void FatalExit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the process (FatalExit: "PROGRAM: cannot write to standard output
// (WHY)") when standard output has not taken everything written to it;
// returns otherwise. For the launcher's commands whose output is the result.
void CheckStandardOutput(void);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later can become a standard stream. The launcher, qvunzip
// and qvpack call it first thing. Returns 1, or 0 when /dev/null cannot be
// opened (the program then ends).
int OpenStandardStreams(void);

// --- small helpers (paths.cpp) -------------------------------------------

// Writes all len bytes of buf to fd, again after an interrupted write.
// Returns 1, or 0 on a failed write.
int WriteAll(int fd, const char *buf, size_t len);

// The next component of the '/'-separated path at *pos that is neither
// empty nor ".": returns its start, sets *len to its length and moves *pos
// past it and its '/'. Returns NULL at the end of the path.
const char *NextPathComponent(const char **pos, size_t *len);

#endif
