// The progress window: the built-in logo and its XPM converter, the window
// set-up, the repaint, the progress bar (or dots on standard output without
// a display), the release of the window's X resources, and the check that
// repairs the X server's font path.
//
// main() calls, in this order: check_fontpath(gpDisplay) right after
// XOpenDisplay, then OpenProgressWindow(gLogoXpm, &state); on EVENT_REDRAW
// RedrawProgressWindow(&state); on EVENT_UNPACKED it unmaps gaWin itself;
// on EVENT_FINISH CloseProgressWindow(&state). Staging calls DrawProgress.
#ifndef QV_PROGRESS_PROGRESS_H
#define QV_PROGRESS_PROGRESS_H

#include <X11/Xlib.h>

// gnLastPercent before anything has been shown.
enum { PROGRESS_NOTHING_SHOWN = -1 };

// The progress window's process-wide state, each variable documented where
// progress/state.cpp defines it (the logo in progress/logo.cpp);
// ResetProgressState sets it back.
extern Display *gpDisplay;
extern int screen_num;
extern Window gaWin;
extern GC gaGC;
extern int gnWindowWidth;
extern int gnWindowHeight;
extern int gnLastPercent;
extern int b_xerror;
extern XErrorHandler OldErrorHandler;
extern const char *const gLogoXpm[];

// What main() keeps once the window is set up; released by
// CloseProgressWindow().
struct ProgressWindow {
    Pixmap logo;          // the logo at the screen's depth
    Pixmap mask;          // one-bit mask of its opaque pixels, or None
    int logoWidth;
    int logoHeight;
    GC logoGC;            // created for gaWin, clipped by the mask
    XFontStruct *font;    // "9x15", from load_font()
};

// Converts an XPM image (a list of text lines ended by a null pointer) into
// a pixmap of the default screen's depth and a one-bit mask (None when no
// pixel is transparent). Returns 1 on success. Returns 0, creates nothing
// and sets all four outputs to 0 when the image is malformed: a missing or
// short line, a bad values line, or a colour name longer than 255 characters.
int ConvertXpm(Display *display, const char *const *xpm, Pixmap *pixmapOut,
               Pixmap *maskOut, int *widthOut, int *heightOut);

// Loads the font "9x15" into *fontOut. When the server has no such font it
// writes "%s: Cannot open 9x15 font\n" and ends the process with 255.
void load_font(XFontStruct **fontOut);

// The window set-up on gpDisplay (already open): converts xpm (main passes
// gLogoXpm), computes the geometry (centred, clamped at 0 on a screen smaller
// than the window), creates the override-redirect window gaWin with a
// "lightgrey" background, the logo GC, loads the font, maps the window and
// flushes. Fills *pWindow. Completes or ends the process with status 255.
void OpenProgressWindow(const char *const *xpm, struct ProgressWindow *pWindow);

// The repaint of EVENT_REDRAW: frame lines, the logo, DrawProgress(gnLastPercent).
void RedrawProgressWindow(const struct ProgressWindow *pWindow);

// Shows percent (clamped to 0..100): the bar with the display (only when it
// grew), otherwise a line of dots on standard output.
void DrawProgress(int percent);

// Releases the window's X resources in this order: the font, the logo
// pixmap, the mask (when there is one), the logo GC, then closes gpDisplay
// (the window goes with it). gpDisplay is null afterwards.
void CloseProgressWindow(struct ProgressWindow *pWindow);

// Makes the X server accept its own font path: when the server rejects the
// current path, it is rebuilt from the entries the server accepts, in their
// order. Returns 1 when an entry was dropped, 0 otherwise (also for a null
// display, which does nothing). The previous error handler is put back.
int check_fontpath(Display *display);

// Error handler installed during check_fontpath: sets b_xerror, returns 0.
int NewErrorHandler(Display *display, XErrorEvent *event);

// Sets the progress state back to its start values (test reset): no
// display, no window, gnLastPercent -1, b_xerror 0, no old handler.
void ResetProgressState(void);

#endif
