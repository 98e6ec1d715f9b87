// The launcher file's own options that read it instead of running it
// ("--qvsetup-info", "-list", "-extract DIR", "-unpack MEMBER DIR"): the
// option scan records the first of them, and the launcher does its work
// here once it knows its own path, before the library-path restart and
// before anything else of a run. The work itself is staging's
// (staging/own.cpp); this file gives it the status and the streams.
//
// A failure of any of them ends with status 1 (the run's own failures end
// with 255, which a shell setup script would take for the launcher's). The
// progress of extract and unpack, dots as a run shows them without a
// display, goes to standard error: standard output is made a second
// standard error for them, so that a script that reads their standard
// output reads nothing but what it asked for.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "launcher/launcher.h"
#include "qv_version.h"
#include "staging/staging.h"

void RunOwnAction(void)
{
    gnFatalExitStatus = 1;
    m_bUseX = 0;   // progress as text, never a window
    if (gnOwnAction == OWN_ACTION_EXTRACT || gnOwnAction == OWN_ACTION_UNPACK) {
        fflush(stdout);
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            // Left as it is: the dots go to standard output then.
        }
    }
    switch (gnOwnAction) {
    case OWN_ACTION_INFO:
        ShowLauncherFileInfo(QV_VERSION);
        break;
    case OWN_ACTION_LIST:
        ListLauncherFileArchives();
        break;
    case OWN_ACTION_EXTRACT:
        ExtractSetupArchivesTo(gapOwnValues[0]);
        break;
    case OWN_ACTION_UNPACK:
        UnpackProductArchiveTo(gapOwnValues[0], gapOwnValues[1]);
        break;
    default:
        break;
    }
    // The line of dots ends with the work.
    if (gbProgressLineOpen)
        putchar('\n');
    gbProgressLineOpen = 0;
    fflush(stdout);
    exit(0);
}
