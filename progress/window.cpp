// The progress window: set-up, repaint, the progress bar and its text-mode
// counterpart, and the release of the window's X resources.
//
// The window is a light grey, override-redirect box in the middle of the
// screen with a raised edge, the logo at (11, 11) and a 200 x 12 bar on the
// right. It shows no text; the font "9x15" is loaded only to make sure the
// server can serve it. The bar is repainted from its left end on each
// increase and never erased.
#include "progress/xwindow.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/base.h"

enum {
    LOGO_X = 11,          // logo position in the window
    LOGO_Y = 11,
    BAR_WIDTH = 200,      // bar outline size
    BAR_HEIGHT = 12,
    BAR_RIGHT = 211,      // bar x = window width - BAR_RIGHT
    WIDTH_EXTRA = 230,    // base width = logo width + WIDTH_EXTRA
    HEIGHT_EXTRA = 20,    // base height = logo height + HEIGHT_EXTRA ...
    HEIGHT_MIN = 32       // ... but at least HEIGHT_MIN
};

void load_font(XFontStruct **fontOut)
{
    *fontOut = gXlib.XLoadQueryFont(gpDisplay, "9x15");
    if (*fontOut == NULL)
        FatalExit("%s: Cannot open 9x15 font\n", gpProgramName);
}

// Centres a window of base size `base` on a screen side of `screen`
// pixels, one pixel up or left for the frame; never off the screen's
// top or left edge when the screen is smaller than the window.
static int CentreOn(int screen, int base)
{
    int position = (screen - base) / 2 - 1;
    return position < 0 ? 0 : position;
}

// Creates the light grey, override-redirect window of gnWindowWidth x
// gnWindowHeight at (x, y), listening for exposures, as gaWin.
static void CreateWindowAt(int x, int y)
{
    Colormap colormap = DefaultColormap(gpDisplay, screen_num);
    // The allocation's result is not used: a failed one leaves pixel 0.
    XColor lightgrey, exact;
    memset(&lightgrey, 0, sizeof(lightgrey));
    memset(&exact, 0, sizeof(exact));
    gXlib.XAllocNamedColor(gpDisplay, colormap, "lightgrey", &lightgrey, &exact);

    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.background_pixel = lightgrey.pixel;
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask;
    gaWin = gXlib.XCreateWindow(gpDisplay, RootWindow(gpDisplay, screen_num), x, y,
                                (unsigned int)gnWindowWidth, (unsigned int)gnWindowHeight, 0,
                                DefaultDepth(gpDisplay, screen_num), InputOutput,
                                DefaultVisual(gpDisplay, screen_num),
                                CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
}

// Creates the GC that copies the logo into the window: through its mask,
// when it has one, so that only its opaque pixels are copied.
static void CreateLogoGC(struct ProgressWindow *pWindow)
{
    XGCValues values;
    memset(&values, 0, sizeof(values));
    unsigned long valueMask = GCFunction | GCForeground;
    values.function = GXcopy;
    values.foreground = 0xFFFFFFFF;
    if (pWindow->mask != None) {
        values.clip_mask = pWindow->mask;
        values.clip_x_origin = LOGO_X;
        values.clip_y_origin = LOGO_Y;
        valueMask |= GCClipMask | GCClipXOrigin | GCClipYOrigin;
    }
    pWindow->logoGC = gXlib.XCreateGC(gpDisplay, gaWin, valueMask, &values);
}

void OpenProgressWindow(const char *const *xpm, struct ProgressWindow *pWindow)
{
    memset(pWindow, 0, sizeof(*pWindow));

    screen_num = DefaultScreen(gpDisplay);
    int screenWidth = DisplayWidth(gpDisplay, screen_num);
    int screenHeight = DisplayHeight(gpDisplay, screen_num);

    if (!ConvertXpm(gpDisplay, xpm, &pWindow->logo, &pWindow->mask, &pWindow->logoWidth,
                    &pWindow->logoHeight))
        FatalExit("%s: cannot convert the logo image\n", gpProgramName);

    int baseWidth = pWindow->logoWidth + WIDTH_EXTRA;
    int baseHeight = pWindow->logoHeight + HEIGHT_EXTRA;
    if (baseHeight < HEIGHT_MIN)
        baseHeight = HEIGHT_MIN;
    int x = CentreOn(screenWidth, baseWidth);
    int y = CentreOn(screenHeight, baseHeight);
    gnWindowWidth = baseWidth + 2;
    gnWindowHeight = baseHeight + 2;

    CreateWindowAt(x, y);
    CreateLogoGC(pWindow);
    gaGC = DefaultGC(gpDisplay, screen_num);

    load_font(&pWindow->font);

    gXlib.XMapWindow(gpDisplay, gaWin);
    gXlib.XFlush(gpDisplay);
}

void RedrawProgressWindow(const struct ProgressWindow *pWindow)
{
    int w = gnWindowWidth;
    int h = gnWindowHeight;

    gXlib.XSetForeground(gpDisplay, gaGC, WhitePixel(gpDisplay, screen_num));
    gXlib.XDrawLine(gpDisplay, gaWin, gaGC, 0, 0, w - 1, 0);
    gXlib.XDrawLine(gpDisplay, gaWin, gaGC, 0, 0, 0, h - 1);
    gXlib.XSetForeground(gpDisplay, gaGC, BlackPixel(gpDisplay, screen_num));
    gXlib.XDrawLine(gpDisplay, gaWin, gaGC, w - 1, h - 1, 0, h - 1);
    gXlib.XDrawLine(gpDisplay, gaWin, gaGC, w - 1, h - 1, w - 1, 0);

    gXlib.XCopyArea(gpDisplay, pWindow->logo, gaWin, pWindow->logoGC, 0, 0,
                    (unsigned int)pWindow->logoWidth, (unsigned int)pWindow->logoHeight, LOGO_X,
                    LOGO_Y);

    DrawProgress(gnLastPercent);
}

// Sets the foreground of gaGC to a colour allocated by name; a failed
// allocation leaves pixel 0, the result is not used.
static void SetNamedForeground(const char *pName)
{
    XColor color, exact;
    memset(&color, 0, sizeof(color));
    memset(&exact, 0, sizeof(exact));
    gXlib.XAllocNamedColor(gpDisplay, DefaultColormap(gpDisplay, screen_num), pName, &color,
                           &exact);
    gXlib.XSetForeground(gpDisplay, gaGC, color.pixel);
}

// Writes text of the text progress to standard output at once, and notes
// whether it leaves the line open. Output that cannot be written (a closed
// pipe, a full disk) ends the text progress with one line on standard
// error; the installation goes on. A write cut short by a signal is left
// alone: the signal ends the run at the next polling point.
static void WriteProgressText(const char *text)
{
    if (gbProgressOutputLost)
        return;
    gbProgressLineOpen = text[strlen(text) - 1] != '\n';
    if (fputs(text, stdout) != EOF && fflush(stdout) == 0)
        return;
    int err = errno;
    clearerr(stdout);
    if (err == EINTR)
        return;
    gbProgressOutputLost = 1;
    gbProgressLineOpen = 0;
    fprintf(stderr, "%s: cannot write the progress to standard output (%s); going on without it\n",
            gpProgramName, strerror(err));
}

void DrawProgress(int percent)
{
    if (percent > 100)
        percent = 100;
    if (percent < 0)
        percent = 0;

    if (m_bUseX) {
        if (percent <= gnLastPercent)
            return;
        if (gpDisplay == NULL)
            return;   // no connection (yet): nothing to draw on
        gnLastPercent = percent;

        int x = gnWindowWidth - BAR_RIGHT;
        int y = (gnWindowHeight - 10) / 2 - 1;
        unsigned int fillWidth = (unsigned int)(percent * BAR_WIDTH / 100);
        SetNamedForeground("#000080");
        gXlib.XFillRectangle(gpDisplay, gaWin, gaGC, x, y, fillWidth, BAR_HEIGHT);
        SetNamedForeground("black");
        gXlib.XDrawRectangle(gpDisplay, gaWin, gaGC, x, y, BAR_WIDTH, BAR_HEIGHT);
        gXlib.XFlush(gpDisplay);
        return;
    }

    const char *text = ".";
    if (percent == 0 && gnLastPercent == PROGRESS_NOTHING_SHOWN) {
        gnLastPercent = 0;
        text = "\nInitializing installation program";
    } else {
        int twentieths = percent / 5;
        if (twentieths <= gnLastPercent)
            return;
        gnLastPercent = twentieths;
        if (twentieths == 20)
            text = ".\n";
    }
    WriteProgressText(text);
}

void CloseProgressWindow(struct ProgressWindow *pWindow)
{
    // XFreeFont closes the font by its identifier, as XUnloadFont does, and
    // also frees the font record the library allocated.
    if (pWindow->font != NULL)
        gXlib.XFreeFont(gpDisplay, pWindow->font);
    gXlib.XFreePixmap(gpDisplay, pWindow->logo);
    if (pWindow->mask != None)
        gXlib.XFreePixmap(gpDisplay, pWindow->mask);
    gXlib.XFreeGC(gpDisplay, pWindow->logoGC);
    gXlib.XCloseDisplay(gpDisplay);

    memset(pWindow, 0, sizeof(*pWindow));
    gpDisplay = NULL;
    gaWin = 0;
    gaGC = NULL;
}
