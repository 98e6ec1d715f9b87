// The progress window's process-wide state, and its reset to start values.
#include "progress/xwindow.h"

#include <stddef.h>

#include "base/base.h"

// The X connection; opened by ShowProgressWindow() when the display is
// used, closed by CloseProgressWindow(). Null without the display.
Display *gpDisplay = NULL;
// Default screen of gpDisplay; stored by OpenProgressWindow(). Every screen
// value (size, colormap, pixels, default GC) is taken from it.
int screen_num = 0;
// The progress window; created by OpenProgressWindow(), goes with the
// connection. Also the target of the launcher's client-message events.
Window gaWin = 0;
// The screen's default graphics context (not ours to free); used for the
// frame lines and the bar. Every user sets its own foreground first.
GC gaGC = NULL;
// Final window size in pixels; set by OpenProgressWindow().
int gnWindowWidth = 0;
int gnWindowHeight = 0;
// Last value DrawProgress() showed: a percentage with the display, a count
// of twentieths in text mode; PROGRESS_NOTHING_SHOWN (-1) while nothing has
// been shown. Only rises.
int gnLastPercent = PROGRESS_NOTHING_SHOWN;
// 1 once standard output refused the text progress (WriteProgressText):
// nothing more is written there.
unsigned char gbProgressOutputLost = 0;
// Set to 1 by NewErrorHandler() when an X protocol error is reported;
// cleared by check_fontpath() before each request it judges.
int b_xerror = 0;
// The X error handler that was in force before check_fontpath(); put back
// at its end.
XErrorHandler OldErrorHandler = NULL;
// What ends the run when the X connection is lost; set by the launcher
// before it connects, null otherwise (the fatal exit then).
XConnectionLostHook gpXConnectionLostHook = NULL;

void ResetProgressState(void)
{
    gpDisplay = NULL;
    screen_num = 0;
    gaWin = 0;
    gaGC = NULL;
    gnWindowWidth = 0;
    gnWindowHeight = 0;
    gnLastPercent = PROGRESS_NOTHING_SHOWN;
    gbProgressOutputLost = 0;
    gbProgressLineOpen = 0;
    b_xerror = 0;
    OldErrorHandler = NULL;
    gpXConnectionLostHook = NULL;
}
