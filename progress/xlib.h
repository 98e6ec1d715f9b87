// The X library as the progress window reaches it: opened at run time.
//
// A launcher file must start on machines without any X library (servers,
// containers), so the launcher program does not name libX11 among the
// libraries it needs at load time. When the display is to be used,
// LoadXlib opens libX11.so.6 with dlopen and resolves every X function the
// progress library calls into gXlib; the progress code calls them only
// through it (gXlib.XOpenDisplay(...)). The display macros of <X11/Xlib.h>
// (DefaultScreen, RootWindow, BlackPixel, ...) read the connection's own
// record and need no function.
//
// Only the progress library and its tests include this header.
#ifndef QV_PROGRESS_XLIB_H
#define QV_PROGRESS_XLIB_H

#include <stddef.h>

#include <X11/Xlib.h>

// Every X function the progress library calls: the connection and its error
// handlers, the font path check, the window, the drawing, the events.
#define QV_XLIB_FUNCTIONS(F)                                                                       \
    F(XOpenDisplay)                                                                                \
    F(XDisplayName)                                                                                \
    F(XCloseDisplay)                                                                               \
    F(XSetErrorHandler)                                                                            \
    F(XSetIOErrorHandler)                                                                          \
    F(XSync)                                                                                       \
    F(XFlush)                                                                                      \
    F(XGetFontPath)                                                                                \
    F(XSetFontPath)                                                                                \
    F(XFreeFontPath)                                                                               \
    F(XLoadQueryFont)                                                                              \
    F(XFreeFont)                                                                                   \
    F(XAllocNamedColor)                                                                            \
    F(XCreateWindow)                                                                               \
    F(XMapWindow)                                                                                  \
    F(XUnmapWindow)                                                                                \
    F(XCreatePixmap)                                                                               \
    F(XFreePixmap)                                                                                 \
    F(XCreateGC)                                                                                   \
    F(XChangeGC)                                                                                   \
    F(XFreeGC)                                                                                     \
    F(XSetForeground)                                                                              \
    F(XDrawPoint)                                                                                  \
    F(XDrawLine)                                                                                   \
    F(XDrawRectangle)                                                                              \
    F(XFillRectangle)                                                                              \
    F(XCopyArea)                                                                                   \
    F(XSendEvent)                                                                                  \
    F(XNextEvent)

// One pointer per function of QV_XLIB_FUNCTIONS, of the type its
// declaration in <X11/Xlib.h> gives it, under the function's own name.
struct XlibTable {
#define QV_XLIB_POINTER(name) decltype(&::name) name;
    QV_XLIB_FUNCTIONS(QV_XLIB_POINTER)
#undef QV_XLIB_POINTER
};

extern struct XlibTable gXlib;

// The file LoadXlib opens ("libX11.so.6").
extern const char kXlibFile[];

// Opens kXlibFile and resolves every function of QV_XLIB_FUNCTIONS into
// gXlib; once that has worked, later calls do nothing. Returns 1 on
// success. Returns 0 when the library cannot be opened or a function is
// missing, with the loader's reason in why (whySize bytes; cut to fit);
// gXlib and the library are then left as they were.
int LoadXlib(char *why, size_t whySize);

#endif
