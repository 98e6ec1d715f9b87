// The progress window as the launcher drives it: the connection to the X
// server, the launcher's one window record from the set-up to the release,
// and the launcher's events as client messages through the window. The
// launcher itself makes no X call; it sees these functions only.
#include "progress/xwindow.h"

#include <string.h>

#include "base/base.h"

// The display to connect to: never set, so Xlib takes DISPLAY.
static const char *display_name = NULL;
// What the window set-up made; released by ReleaseProgressWindow.
static struct ProgressWindow gProgressWindow;

void ShowProgressWindow(void)
{
    gpDisplay = XOpenDisplay(display_name);
    if (gpDisplay == NULL) {
        const char *shown = XDisplayName(display_name);
        FatalExit("%s: cannot connect to X server %s\n", gpProgramName, shown != NULL ? shown : "");
    }
    check_fontpath(gpDisplay);
    OpenProgressWindow(gLogoXpm, &gProgressWindow);
}

void HideProgressWindow(void)
{
    XUnmapWindow(gpDisplay, gaWin);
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
    XSendEvent(gpDisplay, gaWin, False, NoEventMask, &message);
}

int NextWindowEvent(int redrawCode)
{
    XEvent event;
    XNextEvent(gpDisplay, &event);
    switch (event.type) {
    case Expose:
        return event.xexpose.count == 0 ? redrawCode : 0;
    case ClientMessage:
        return (int)event.xclient.message_type;
    default:
        return 0;
    }
}
