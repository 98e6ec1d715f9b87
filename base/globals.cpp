// The process-wide variables every subsystem shares, and the fatal-error
// exit. The launcher's reset (ResetLauncherState) clears the program name,
// its two paths and the option values; staging's (ResetStagingState) the
// setup program's path and the library name; the events' (ResetEvents) the
// display flag.
#include "base/base.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Name the launcher was started under; set by LauncherMain() from argv[0],
// read by every message. "setup" until then so that early messages still
// read well.
const char *gpProgramName = "setup";
// Absolute path of the launcher file; set once by FindProgramPath() at
// start-up.
char gszProgramPath[QV_PATH_SIZE];
// Directory part of gszProgramPath; set by SetProgramDir() at start-up.
char gszProgramDir[QV_PATH_SIZE];
// Target directory of "-extract"; set by the option scan, empty otherwise
// (archive mode's "-extract" writes "." into it when it was left empty).
char gszExtractDir[QV_PATH_SIZE];
// Installation path given with "-patch"/"-patch:"; set by the option scan.
char gszPatchPath[QV_PATH_SIZE];
// The program the launcher runs; set by MakeSetupExecutable.
char gszSetupPath[QV_PATH_SIZE];
// Name of the in-house runtime library member, as last enumerated by
// staging's __EnumFilesCallBack; patch mode loads it from the staging
// directory.
char gszKivLibName[QV_PATH_SIZE];
// 1 when the display is used; main() sets it from MayUseX(). Read by the
// event transport, the window code and DrawProgress.
unsigned char m_bUseX = 1;

// Run by FatalExit before the exit; set by CreateStagingDir, null before.
FatalExitHook gpFatalExitHook = NULL;
// FatalExit's status; set to 1 by the launcher's own reading options
// (RunOwnAction), never set back: the process ends with their work.
int gnFatalExitStatus = QV_EXIT_FATAL;
// Whether a line of progress dots is open on standard output; set by
// DrawProgress in text mode, cleared by StartMessageLine (and the progress
// reset).
unsigned char gbProgressLineOpen = 0;

void StartMessageLine(void)
{
    if (!gbProgressLineOpen)
        return;
    gbProgressLineOpen = 0;
    fflush(stdout);   // the line's start before the line feed that ends it
    fputc('\n', stderr);
}

void FatalExit(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list measure;
    va_copy(measure, ap);
    int length = vsnprintf(NULL, 0, fmt, measure);
    va_end(measure);
    // An empty message writes nothing (patch mode has written its own). A
    // message that starts with a line feed ends an open line of dots itself.
    if (length > 0) {
        if (fmt[0] == '\n') {
            fflush(stdout);
            gbProgressLineOpen = 0;
        } else {
            StartMessageLine();
        }
        vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
    // A run that stops once its staging directory exists takes it away:
    // the setup program never sees half-staged files, and TMP keeps nothing.
    if (gpFatalExitHook != NULL)
        gpFatalExitHook();
    fflush(stdout);
    exit(gnFatalExitStatus);
}

void CheckStandardOutput(void)
{
    if (fflush(stdout) != 0 || ferror(stdout))
        FatalExit("%s: cannot write to standard output (%s)\n", gpProgramName, strerror(errno));
}
