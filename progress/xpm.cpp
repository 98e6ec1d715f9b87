// ConvertXpm: turns an XPM image held as text lines into an X pixmap of the
// screen's depth and a one-bit mask of its opaque pixels.
//
// The image is a values line "width height colours chars-per-pixel", one
// line per colour (key, then entries such as "c <colour>"; only the "c"
// entry is read, and "None" there makes the key transparent), then one line
// per pixel row. The list ends with a null pointer. Every line is checked
// against the declared sizes before anything is created, so a short or
// missing line, or a colour name longer than 255 characters, is refused
// without reading past the text.
#include "progress/xwindow.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

enum {
    XPM_MAX_COLOR_NAME = 255,   // longest colour name accepted
    XPM_MAX_SIDE = 32767        // largest width or height (X's signed 16 bits)
};

// Finds the colour word of a colour line: the word after the first "c"
// that follows the key and is itself followed by white space (so the "c"
// of "m black" does not count). Sets *ppWord and *pLength; returns 1, or 0
// when the line has no such entry (the line is then passed over).
static int FindColorWord(const char *pLine, int cpp, const char **ppWord, size_t *pLength)
{
    const char *p = pLine + cpp;
    while (*p != '\0' && !(p[0] == 'c' && isspace((unsigned char)p[1])))
        p++;
    if (*p == '\0')
        return 0;
    p++;
    while (isspace((unsigned char)*p))
        p++;
    const char *pEnd = p;
    while (*pEnd != '\0' && !isspace((unsigned char)*pEnd))
        pEnd++;
    if (pEnd == p)
        return 0;
    *ppWord = p;
    *pLength = (size_t)(pEnd - p);
    return 1;
}

// Checks every line against the declared sizes. Returns 1 when the image
// can be converted without reading past any line, 0 otherwise.
static int CheckXpm(const char *const *xpm, int width, int height, int nColors, int cpp)
{
    if (width <= 0 || height <= 0 || width > XPM_MAX_SIDE || height > XPM_MAX_SIDE)
        return 0;
    if (nColors < 0 || cpp <= 0)
        return 0;

    int i = 1;
    for (; i <= nColors; i++) {
        const char *pLine = xpm[i];
        if (pLine == NULL || strnlen(pLine, (size_t)cpp) < (size_t)cpp)
            return 0;
        const char *pWord;
        size_t length;
        if (FindColorWord(pLine, cpp, &pWord, &length) && length > XPM_MAX_COLOR_NAME)
            return 0;
    }
    size_t rowLength = (size_t)cpp * (size_t)width;
    for (int y = 0; y < height; y++, i++) {
        const char *pLine = xpm[i];
        if (pLine == NULL || strnlen(pLine, rowLength) < rowLength)
            return 0;
    }
    return 1;
}

// The colour table: one pixel and one key of cpp characters per opaque
// colour, in the order of the colour lines.
struct XpmColors {
    unsigned long *pPixels;
    char *pKeys;
    int nEntries;
};

// Allocates the colour of every opaque colour line of xpm (checked by
// CheckXpm) and fills the table, whose arrays hold nColors entries.
static void ReadColors(Display *display, Colormap colormap, const char *const *xpm, int nColors,
                       int cpp, XpmColors *pColors)
{
    pColors->nEntries = 0;
    for (int i = 1; i <= nColors; i++) {
        const char *pLine = xpm[i];
        const char *pWord;
        size_t length;
        if (!FindColorWord(pLine, cpp, &pWord, &length))
            continue;
        if (length >= 4 && strncasecmp(pWord, "None", 4) == 0)
            continue;   // transparent: no entry
        char szName[XPM_MAX_COLOR_NAME + 1];
        memcpy(szName, pWord, length);   // length <= XPM_MAX_COLOR_NAME (checked)
        szName[length] = '\0';
        // An unallocatable colour is left as pixel 0, the result is not used.
        XColor screenColor, exactColor;
        memset(&screenColor, 0, sizeof(screenColor));
        memset(&exactColor, 0, sizeof(exactColor));
        gXlib.XAllocNamedColor(display, colormap, szName, &screenColor, &exactColor);
        int e = pColors->nEntries++;
        pColors->pPixels[e] = screenColor.pixel;
        memcpy(pColors->pKeys + (size_t)e * (size_t)cpp, pLine, (size_t)cpp);
    }
}

// Creates the one-bit mask of width x height, all clear, and in *pMaskGC a
// GC that sets its bits. Returns the mask.
static Pixmap CreateMask(Display *display, Window root, int width, int height, GC *pMaskGC)
{
    Pixmap mask = gXlib.XCreatePixmap(display, root, (unsigned int)width, (unsigned int)height, 1);
    XGCValues values;
    memset(&values, 0, sizeof(values));
    values.function = GXclear;
    values.foreground = 0xFFFFFFFF;
    GC maskGC = gXlib.XCreateGC(display, mask, GCFunction | GCForeground, &values);
    gXlib.XFillRectangle(display, mask, maskGC, 0, 0, (unsigned int)width, (unsigned int)height);
    values.function = GXset;
    gXlib.XChangeGC(display, maskGC, GCFunction, &values);
    *pMaskGC = maskGC;
    return mask;
}

// Draws the pixel rows of xpm (after its nColors colour lines) into pixmap
// through gc, and every opaque pixel into mask through maskGC. Returns 1
// when some pixel is transparent (its key is in no table entry), else 0.
static int DrawRows(Display *display, const char *const *xpm, int width, int height, int nColors,
                    int cpp, const XpmColors *pColors, Pixmap pixmap, GC gc, Pixmap mask, GC maskGC)
{
    int bTransparent = 0;
    for (int y = 0; y < height; y++) {
        const char *pRow = xpm[nColors + 1 + y];
        for (int x = 0; x < width; x++) {
            const char *pKey = pRow + (size_t)cpp * (size_t)x;
            int e = 0;
            while (e < pColors->nEntries &&
                   memcmp(pColors->pKeys + (size_t)e * (size_t)cpp, pKey, (size_t)cpp) != 0)
                e++;
            if (e == pColors->nEntries) {
                bTransparent = 1;
                continue;
            }
            gXlib.XSetForeground(display, gc, pColors->pPixels[e]);
            gXlib.XDrawPoint(display, pixmap, gc, x, y);
            gXlib.XDrawPoint(display, mask, maskGC, x, y);
        }
    }
    return bTransparent;
}

int ConvertXpm(Display *display, const char *const *xpm, Pixmap *pixmapOut, Pixmap *maskOut,
               int *widthOut, int *heightOut)
{
    *pixmapOut = None;
    *maskOut = None;
    *widthOut = 0;
    *heightOut = 0;

    int width, height, nColors, cpp;
    if (xpm == NULL || xpm[0] == NULL)
        return 0;
    if (sscanf(xpm[0], "%d%d%d%d", &width, &height, &nColors, &cpp) != 4)
        return 0;
    if (!CheckXpm(xpm, width, height, nColors, cpp))
        return 0;

    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    unsigned int depth = (unsigned int)DefaultDepth(display, screen);
    Colormap colormap = DefaultColormap(display, screen);
    GC gc = DefaultGC(display, screen);
    int ok = 0;

    // (+1: never a zero-size block.)
    XpmColors colors;
    colors.pPixels = (unsigned long *)malloc(((size_t)nColors + 1) * sizeof(*colors.pPixels));
    colors.pKeys = (char *)malloc((size_t)nColors * (size_t)cpp + 1);
    if (colors.pPixels == NULL || colors.pKeys == NULL)
        goto done;
    ReadColors(display, colormap, xpm, nColors, cpp, &colors);

    {
        Pixmap pixmap =
            gXlib.XCreatePixmap(display, root, (unsigned int)width, (unsigned int)height, depth);
        gXlib.XSetForeground(display, gc, BlackPixel(display, screen));
        gXlib.XFillRectangle(display, pixmap, gc, 0, 0, (unsigned int)width, (unsigned int)height);
        GC maskGC;
        Pixmap mask = CreateMask(display, root, width, height, &maskGC);
        int bTransparent = DrawRows(display, xpm, width, height, nColors, cpp, &colors, pixmap, gc,
                                    mask, maskGC);
        gXlib.XFreeGC(display, maskGC);
        if (!bTransparent) {
            gXlib.XFreePixmap(display, mask);
            mask = None;
        }
        *pixmapOut = pixmap;
        *maskOut = mask;
    }
    *widthOut = width;
    *heightOut = height;
    ok = 1;

done:
    free(colors.pPixels);
    free(colors.pKeys);
    return ok;
}
