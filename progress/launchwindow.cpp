// The progress window as the launcher drives it: the connection to the X
// server, the launcher's one window record from the set-up to the release,
// and the launcher's events as client messages through the window. The
// launcher itself makes no X call; it sees these functions only.
#include "progress/xwindow.h"

#include <stdio.h>
#include <string.h>

#include "base/base.h"

// The display to connect to: never set, so Xlib takes DISPLAY.
static const char *display_name = NULL;
// What the window set-up made; released by ReleaseProgressWindow.
static struct ProgressWindow gProgressWindow;

int LoadProgressWindowLibrary(void)
{
    char why[512];
    if (LoadXlib(why, sizeof(why)))
        return 1;
    fprintf(stderr, "%s: cannot load the X library %s (%s); showing progress as text\n",
            gpProgramName, kXlibFile, printable_name(why));
    return 0;
}

// The X library's handler for a connection that failed (the server ended,
// the user logged out); the library ends the process when it returns, as
// its default handler does with status 1. Here the run ends through the
// launcher's hook or the fatal exit, either of which removes the staging
// directory. The connection is not touched again.
static int ConnectionLost(Display *display)
{
    const char *name = display != NULL ? DisplayString(display) : NULL;
    fprintf(stderr, "%s: lost the connection to the X server %s\n", gpProgramName,
            name != NULL ? printable_name(name) : "");
    gpDisplay = NULL;
    m_bUseX = 0;
    if (gpXConnectionLostHook != NULL)
        gpXConnectionLostHook();
    FatalExit("%s", "");
}

void ShowProgressWindow(void)
{
    // The launcher ignores SIGPIPE (IgnoreWriteSignals): a write to a server
    // that went away fails and reaches ConnectionLost.
    gXlib.XSetIOErrorHandler(ConnectionLost);
    gpDisplay = gXlib.XOpenDisplay(display_name);
    if (gpDisplay == NULL) {
        const char *shown = gXlib.XDisplayName(display_name);
        FatalExit("%s: cannot connect to X server %s\n", gpProgramName,
                  shown != NULL ? printable_name(shown) : "");
    }
    check_fontpath(gpDisplay);
    OpenProgressWindow(gLogoXpm, &gProgressWindow);
}

void HideProgressWindow(void)
{
    gXlib.XUnmapWindow(gpDisplay, gaWin);
}

void RepaintProgressWindow(void)
{
    RedrawProgressWindow(&gProgressWindow);
}

void ReleaseProgressWindow(void)
{
    CloseProgressWindow(&gProgressWindow);
}

void SendWindowMessage(int code)
{
    // The code stands where an atom would; the receiver reads it from
    // the message type. No flush: the next wait for an event flushes.
    XEvent message;
    memset(&message, 0, sizeof(message));
    message.xclient.type = ClientMessage;
    message.xclient.display = gpDisplay;
    message.xclient.window = gaWin;
    message.xclient.message_type = (Atom)code;
    message.xclient.format = 32;
    message.xclient.data.l[0] = code;
    gXlib.XSendEvent(gpDisplay, gaWin, False, NoEventMask, &message);
}

int NextWindowEvent(int redrawCode)
{
    XEvent event;
    gXlib.XNextEvent(gpDisplay, &event);
    switch (event.type) {
    case Expose:
        return event.xexpose.count == 0 ? redrawCode : 0;
    case ClientMessage:
        return (int)event.xclient.message_type;
    default:
        return 0;
    }
}
