// The launcher's own process-wide state: the exit record and the option
// flags; the shared path buffers live in the base layer.
#include "launcher/launcher.h"

#include <string.h>

// How the setup program ended: (not exited by itself, status 1) until
// RunSetupProgram() has waited for it; read by the exit-status rule.
struct ExitRecord gExitRecord = {0, 1};
// "-extract" was given; set by the option scan, read by the EVENT_INSTALL
// handler.
unsigned char bExtractBIG = 0;
// "--qvsetup-keep" was given; set by the option scan, read by the
// EVENT_FINISH handler, which then leaves the staging directory in place.
unsigned char gbKeepStagingDir = 0;
// The launcher file's own option that reads it, and its values; set by the
// option scan, read by RunOwnAction, which LauncherMain then calls.
int gnOwnAction = OWN_ACTION_NONE;
const char *gapOwnValues[OWN_VALUES_MAX] = {NULL, NULL};

void ResetLauncherState(void)
{
    gpProgramName = "setup";
    memset(gszProgramPath, 0, sizeof(gszProgramPath));
    memset(gszProgramDir, 0, sizeof(gszProgramDir));
    memset(gszExtractDir, 0, sizeof(gszExtractDir));
    memset(gszPatchPath, 0, sizeof(gszPatchPath));
    gExitRecord.bExited = 0;
    gExitRecord.nStatus = 1;
    bExtractBIG = 0;
    gbKeepStagingDir = 0;
    gnOwnAction = OWN_ACTION_NONE;
    gapOwnValues[0] = NULL;
    gapOwnValues[1] = NULL;
}
