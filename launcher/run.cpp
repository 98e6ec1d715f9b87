// The launcher's run: start-up in its fixed order, the library-path
// restart, the display and the progress window, the event loop with its six
// handlers, running the staged setup program, and the exit-status rule.
//
// A run is the chain EVENT_START -> EVENT_INSTALL -> (staging) ->
// EVENT_UNPACKED -> EVENT_RUN_SETUP -> EVENT_FINISH; each handler posts the
// next event, so the loop only waits and dispatches.
#include "launcher/launcher.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "archive/archive.h"
#include "launcher/events.h"
#include "progress/progress.h"
#include "staging/staging.h"
#include "unzip/unzip.h"

// The display to connect to: never set, so Xlib takes DISPLAY.
static const char *display_name = NULL;
// What the window set-up made; released on EVENT_FINISH.
static struct ProgressWindow gProgressWindow;

static const char kLibraryPathName[] = "LD_LIBRARY_PATH";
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

void SetProgramDir(void)
{
    size_t pos = strlen(gszProgramPath);
    while (pos > 0 && gszProgramPath[pos] != '/')
        pos--;
    memcpy(gszProgramDir, gszProgramPath, pos);
    gszProgramDir[pos] = '\0';
}

void RunSetupProgram(char **argv)
{
    if (chdir(gszProgramDir) != 0) {
        // The launcher lies in the root (empty gszProgramDir): the child
        // starts in the staging directory, the current one.
    }
    fflush(NULL);   // nothing buffered may reach the streams twice
    pid_t pid = fork();
    if (pid < 0)
        FatalExit("fork error.\n");
    if (pid == 0) {
        execv(gszSetupPath, argv);
        fprintf(stderr, "execv failed with file:%s with %d.\n", printable_name(gszSetupPath),
                errno);
        _exit(255);
    }
    int status;
    if (waitpid(pid, &status, 0) < 0)
        FatalExit("wait failed.\n");
    if ((status & 0xff) == 0) {
        gExitRecord.bExited = 1;
        gExitRecord.nStatus = (status >> 8) & 0xff;
    }
    // Back into the staging directory for the removal. Should that fail
    // (the setup program took it away), KillSetupDir still only touches
    // what lies in it.
    if (chdir(gszStagingDir) != 0)
        return;
}

int ExitStatus(void)
{
    return gExitRecord.bExited ? gExitRecord.nStatus : 1;
}

// EVENT_INSTALL: archive mode when the marker carries the directory offset,
// loose-file mode when it reads 0.
static void HandleInstall(void)
{
    nSetupSize = (int32_t)ArchDirectory_GetMarkerValue();
    if (nSetupSize != 0)
        InstallBigSetupFile();
    else
        InstallSetupFile(NULL);
}

// EVENT_FINISH: removes the staging directory, releases the X resources and
// exits by the exit-status rule.
[[noreturn]] static void HandleFinish(void)
{
    KillSetupDir();
    if (m_bUseX)
        CloseProgressWindow(&gProgressWindow);
    fflush(stdout);
    exit(ExitStatus());
}

void LauncherMain(int argc, char **argv)
{
    gpProgramName = argv[0] != NULL ? argv[0] : "setup";
    gszPatchPath[0] = '\0';
    gExitRecord.bExited = 0;
    gExitRecord.nStatus = 1;

    ScanOptions(argc, argv);
    if (argv[0] == NULL ||
        !FindProgramPath(argv[0], kSelfExe, gszProgramPath, sizeof(gszProgramPath)))
        FatalExit("%s: absolute programpath cannot be found.\n", gpProgramName);
    ApplyLibraryPath(argv);
    m_bUseX = (unsigned char)MayUseX(argc, argv);
    SetProgramDir();

    if (m_bUseX) {
        gpDisplay = XOpenDisplay(display_name);
        if (gpDisplay == NULL) {
            const char *shown = XDisplayName(display_name);
            FatalExit("%s: cannot connect to X server %s\n", gpProgramName,
                      shown != NULL ? shown : "");
        }
        check_fontpath(gpDisplay);
        OpenProgressWindow(gLogoXpm, &gProgressWindow);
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
                XUnmapWindow(gpDisplay, gaWin);
            SendEvent(EVENT_RUN_SETUP);
            break;
        case EVENT_RUN_SETUP:
            RunSetupProgram(argv);
            SendEvent(EVENT_FINISH);
            break;
        case EVENT_FINISH:
            HandleFinish();
        case EVENT_REDRAW:
            RedrawProgressWindow(&gProgressWindow);
            break;
        default:
            break;   // no launcher event
        }
    }
}
