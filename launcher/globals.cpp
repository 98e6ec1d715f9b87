// The launcher's process-wide path buffers and its fatal-error exit.
#include "launcher/launcher.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "staging/staging.h"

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

// How the setup program ended: (not exited by itself, status 1) until
// RunSetupProgram() has waited for it; read by the exit-status rule.
struct ExitRecord gExitRecord = {0, 1};

void ResetLauncherState(void)
{
    gpProgramName = "setup";
    memset(gszProgramPath, 0, sizeof(gszProgramPath));
    memset(gszProgramDir, 0, sizeof(gszProgramDir));
    memset(gszExtractDir, 0, sizeof(gszExtractDir));
    memset(gszPatchPath, 0, sizeof(gszPatchPath));
    gExitRecord.bExited = 0;
    gExitRecord.nStatus = 1;
    gpSignalEndHook = NULL;
}

void FatalExit(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    // A run that stops once its staging directory exists takes it away:
    // the setup program never sees half-staged files, and TMP keeps nothing.
    RemoveStagingDirOnFailure();
    fflush(stdout);
    exit(QV_EXIT_FATAL);
}
