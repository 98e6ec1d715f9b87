// The X side of the progress window: the connection, the window and its
// logo, the XPM converter, the font path check. Only the progress library
// and its tests include this header; the layers above use progress.h.
#ifndef QV_PROGRESS_XWINDOW_H
#define QV_PROGRESS_XWINDOW_H

#include "progress/progress.h"
#include "progress/xlib.h"

extern Display *gpDisplay;   // the X connection; opened by ShowProgressWindow()
extern int screen_num;       // default screen of gpDisplay (window set-up)
extern Window gaWin;         // the progress window
extern GC gaGC;              // the screen's default GC: frame lines and bar
extern int gnWindowWidth;    // window size in pixels, set by the set-up
extern int gnWindowHeight;
extern int b_xerror;                    // set by NewErrorHandler
extern XErrorHandler OldErrorHandler;   // handler in force before the check

extern const char *const gLogoXpm[];    // the built-in logo (logo.cpp)

// What the window set-up makes (the launcher's record is kept by
// ShowProgressWindow); released by CloseProgressWindow().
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
int ConvertXpm(Display *display, const char *const *xpm, Pixmap *pixmapOut, Pixmap *maskOut,
               int *widthOut, int *heightOut);

// Loads the font "9x15" into *fontOut. When the server has no such font it
// writes "%s: Cannot open 9x15 font\n" and ends the process with 255.
void load_font(XFontStruct **fontOut);

// The window set-up on gpDisplay (already open): converts xpm (the
// launcher's window gets gLogoXpm), computes the geometry (centred, clamped
// at 0 on a screen smaller than the window), creates the override-redirect
// window gaWin with a "lightgrey" background, the logo GC, loads the font,
// maps the window and flushes. Fills *pWindow. Completes or ends the
// process with status 255.
void OpenProgressWindow(const char *const *xpm, struct ProgressWindow *pWindow);

// The repaint of EVENT_REDRAW: frame lines, the logo, DrawProgress(gnLastPercent).
void RedrawProgressWindow(const struct ProgressWindow *pWindow);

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

#endif
