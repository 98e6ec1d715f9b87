// The progress window: the built-in logo and its XPM converter, the window
// set-up, the repaint, the progress bar (or dots on standard output without
// a display), the release of the window's X resources, and the check that
// repairs the X server's font path.
//
// The launcher calls LoadProgressWindowLibrary and ShowProgressWindow when
// the display is used, then RepaintProgressWindow on EVENT_REDRAW,
// HideProgressWindow on EVENT_UNPACKED and ReleaseProgressWindow on
// EVENT_FINISH; its events travel through the window with
// SendWindowMessage and NextWindowEvent. Staging calls DrawProgress. This
// header declares no X types and nothing here needs the X library to load:
// the X side is in progress/xwindow.h and progress/xlib.h, for the
// progress library and its tests.
#ifndef QV_PROGRESS_PROGRESS_H
#define QV_PROGRESS_PROGRESS_H

extern int gnLastPercent;

// gnLastPercent before anything has been shown.
enum { PROGRESS_NOTHING_SHOWN = -1 };

// Shows percent (clamped to 0..100): the bar with the display (only when it
// grew), otherwise a line of dots on standard output, each written out at
// once; gbProgressLineOpen tells whether that line is open. When standard
// output cannot be written it says so in one line on standard error and
// shows no more text (gbProgressOutputLost).
void DrawProgress(int percent);
extern unsigned char gbProgressOutputLost;

// Opens the X library (libX11.so.6) for the progress window; the launcher
// program needs none to start, so that it runs where no X library is
// installed. Returns 1 when it and every X function the window uses are
// there. Otherwise it writes one line naming the library and the loader's
// reason to standard error and returns 0: the run then shows its progress
// as text. Called before ShowProgressWindow; later calls do nothing.
int LoadProgressWindowLibrary(void);

// Called once the connection to the X server is lost (the server ended,
// the user logged out), after the message "%s: lost the connection to the X
// server %s\n"; m_bUseX is 0 and the connection is gone by then. It ends
// the process itself when the run has got that far (the launcher's: once
// the setup program has ended, the usual clean-up and its status);
// when it returns, or when it is null, the run ends through FatalExit
// (status 255, the staging directory removed). Set by the launcher.
typedef void (*XConnectionLostHook)(void);
extern XConnectionLostHook gpXConnectionLostHook;

// Connects to the X server of DISPLAY (gpDisplay), repairs its font path
// (check_fontpath) and sets up the progress window with the built-in logo
// (OpenProgressWindow with gLogoXpm) into the launcher's window record.
// The X library must be loaded (LoadProgressWindowLibrary). When no
// connection can be made it writes "%s: cannot connect to X server %s\n"
// and ends the process with status 255, as the set-up does. From here on a
// lost connection ends the run as XConnectionLostHook says (the launcher
// ignores SIGPIPE, so that a write to a lost server fails and is seen).
void ShowProgressWindow(void);

// Unmaps the progress window (staging is done).
void HideProgressWindow(void);

// The repaint of EVENT_REDRAW on the launcher's window record
// (RedrawProgressWindow).
void RepaintProgressWindow(void);

// Releases the launcher's window record (CloseProgressWindow); the
// connection is closed afterwards.
void ReleaseProgressWindow(void);

// Sends code to the progress window as a client message on gpDisplay
// (message type and first data item = code), not flushed here.
void SendWindowMessage(int code);

// Blocks in XNextEvent for the next event of the connection: an Expose with
// count 0 gives redrawCode, a ClientMessage gives its message type, anything
// else 0.
int NextWindowEvent(int redrawCode);

// Sets the progress state back to its start values (test reset): no
// display, no window, gnLastPercent -1, b_xerror 0, no old handler, no
// connection-lost hook. The X library stays loaded.
void ResetProgressState(void);

#endif
