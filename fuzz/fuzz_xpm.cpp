// libFuzzer target for the progress window's XPM converter, ConvertXpm.
// Each input is an XPM image as text, one line per input line ("\n"
// separates them), every line an exact-size heap copy so that the
// sanitizers see any read past one; a null pointer ends the list.
//
// No X server and no X library are involved: this file defines the Xlib
// calls the converter makes (XAllocNamedColor, XCreatePixmap, XFreePixmap,
// XCreateGC, XChangeGC, XFreeGC, XSetForeground, XFillRectangle,
// XDrawPoint) and puts them into the progress library's X function table,
// where the X library's would be once loaded. The display is a display
// record with one screen, filled in here for the macros that read it. The
// stand-ins check every call:
//   - only pixmaps and graphics contexts that exist are used, and each is
//     freed once;
//   - every point and rectangle lies inside its pixmap, the image's
//     pixmap has the screen's depth and the mask one bit;
//   - a colour name is a terminated string of at most 255 characters, and
//     the image is drawn only in black or in pixels handed out for names;
//   - a refused image creates nothing and sets every output to 0; a
//     converted one leaves exactly its pixmap and mask (or no mask), of the
//     declared size, and no graphics context.
// A broken rule aborts, which libFuzzer reports with the input saved.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "progress/xwindow.h"

namespace {

enum {
    SCREEN_DEPTH = 24,
    MAX_PIXMAPS = 8,            // pixmaps one conversion may create
    MAX_GCS = 4,                // graphics contexts one conversion may create
    MAX_PIXELS = 8192,          // colours one conversion may allocate
    MAX_NAME = 255,             // longest colour name the converter passes
    ROOT_WINDOW = 0x100,
    COLORMAP = 0x200,
    FIRST_PIXMAP = 0x1000       // pixmap ids are this plus their index
};

// The display and its one screen.
std::remove_pointer<_XPrivDisplay>::type gDisplay;
Screen gScreen;
char gDefaultGc;                // its address is the screen's default GC

// The resources of the conversion being run.
struct FakePixmap {
    unsigned width, height, depth;
    int live;
};
FakePixmap gaPixmaps[MAX_PIXMAPS];
int gnPixmaps;                  // made so far
char gaGcs[MAX_GCS];            // their addresses are the created GCs
int gaGcLive[MAX_GCS];
int gnGcs;
unsigned long gaPixels[MAX_PIXELS];
int gnPixels;
unsigned long gaForeground[MAX_GCS + 1];    // per GC; the last: the default GC
long gnPoints;                  // points drawn

void Fail(const char *what)
{
    fprintf(stderr, "fuzz_xpm: %s\n", what);
    abort();
}

void CheckDisplay(Display *display)
{
    if (display != (Display *)&gDisplay)
        Fail("a call on another display");
}

// The index of a created GC, MAX_GCS for the default GC; aborts for any
// other.
int GcIndex(GC gc)
{
    if (gc == (GC)&gDefaultGc)
        return MAX_GCS;
    for (int i = 0; i < gnGcs; i++)
        if (gc == (GC)&gaGcs[i]) {
            if (!gaGcLive[i])
                Fail("a freed graphics context is used");
            return i;
        }
    Fail("an unknown graphics context is used");
    return -1;
}

// The live pixmap d; aborts for anything else.
FakePixmap *PixmapOf(Drawable d)
{
    if (d < FIRST_PIXMAP || d >= (Drawable)(FIRST_PIXMAP + gnPixmaps))
        Fail("drawing into something that is no pixmap of the conversion");
    FakePixmap *p = &gaPixmaps[d - FIRST_PIXMAP];
    if (!p->live)
        Fail("drawing into a freed pixmap");
    return p;
}

void ResetResources(void)
{
    gnPixmaps = 0;
    gnGcs = 0;
    gnPixels = 0;
    gnPoints = 0;
    memset(gaPixmaps, 0, sizeof gaPixmaps);
    memset(gaGcLive, 0, sizeof gaGcLive);
    for (unsigned long &f : gaForeground)
        f = 0;
}

int LivePixmaps(void)
{
    int n = 0;
    for (int i = 0; i < gnPixmaps; i++)
        n += gaPixmaps[i].live;
    return n;
}

int LiveGcs(void)
{
    int n = 0;
    for (int i = 0; i < gnGcs; i++)
        n += gaGcLive[i];
    return n;
}

} // namespace

// The Xlib stand-ins.

Status XAllocNamedColor(Display *display, Colormap colormap, const char *name, XColor *screenDef,
                        XColor *exactDef)
{
    CheckDisplay(display);
    if (colormap != COLORMAP)
        Fail("a colour from another colormap");
    size_t len = strnlen(name, MAX_NAME + 1);
    if (len == 0 || len > MAX_NAME)
        Fail("an empty or over-long colour name");
    // Some names are unknown to the server: no colour, nothing filled in.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++)
        h = (h ^ (unsigned char)name[i]) * 16777619u;
    if (h % 7 == 0)
        return 0;
    if (gnPixels == MAX_PIXELS)
        Fail("more colours than colour lines");
    unsigned long pixel = h & 0xFFFFFF;
    gaPixels[gnPixels++] = pixel;
    screenDef->pixel = pixel;
    exactDef->pixel = pixel;
    return 1;
}

Pixmap XCreatePixmap(Display *display, Drawable d, unsigned int width, unsigned int height,
                     unsigned int depth)
{
    CheckDisplay(display);
    if (d != ROOT_WINDOW)
        Fail("a pixmap for another window than the root");
    if (width == 0 || height == 0 || width > 32767 || height > 32767)
        Fail("a pixmap of impossible size");
    if (depth != SCREEN_DEPTH && depth != 1)
        Fail("a pixmap of another depth than the screen's or one bit");
    if (gnPixmaps == MAX_PIXMAPS)
        Fail("too many pixmaps for one image");
    gaPixmaps[gnPixmaps] = {width, height, depth, 1};
    return FIRST_PIXMAP + gnPixmaps++;
}

int XFreePixmap(Display *display, Pixmap pixmap)
{
    CheckDisplay(display);
    PixmapOf(pixmap)->live = 0;
    return 1;
}

GC XCreateGC(Display *display, Drawable d, unsigned long, XGCValues *values)
{
    CheckDisplay(display);
    if (PixmapOf(d)->depth != 1)
        Fail("a graphics context for something else than the mask");
    if (gnGcs == MAX_GCS)
        Fail("too many graphics contexts for one image");
    gaGcLive[gnGcs] = 1;
    gaForeground[gnGcs] = values ? values->foreground : 0;
    return (GC)&gaGcs[gnGcs++];
}

int XChangeGC(Display *display, GC gc, unsigned long, XGCValues *)
{
    CheckDisplay(display);
    if (GcIndex(gc) == MAX_GCS)
        Fail("the screen's default graphics context is changed");
    return 1;
}

int XFreeGC(Display *display, GC gc)
{
    CheckDisplay(display);
    int i = GcIndex(gc);
    if (i == MAX_GCS)
        Fail("the screen's default graphics context is freed");
    gaGcLive[i] = 0;
    return 1;
}

int XSetForeground(Display *display, GC gc, unsigned long pixel)
{
    CheckDisplay(display);
    int i = GcIndex(gc);
    int known = pixel == gScreen.black_pixel;
    for (int k = 0; k < gnPixels && !known; k++)
        known = gaPixels[k] == pixel;
    if (!known)
        Fail("a foreground that is neither black nor an allocated colour");
    gaForeground[i] = pixel;
    return 1;
}

int XFillRectangle(Display *display, Drawable d, GC gc, int x, int y, unsigned int width,
                   unsigned int height)
{
    CheckDisplay(display);
    GcIndex(gc);
    FakePixmap *p = PixmapOf(d);
    if (x < 0 || y < 0 || (uint64_t)x + width > p->width || (uint64_t)y + height > p->height)
        Fail("a rectangle outside its pixmap");
    return 1;
}

int XDrawPoint(Display *display, Drawable d, GC gc, int x, int y)
{
    CheckDisplay(display);
    int i = GcIndex(gc);
    FakePixmap *p = PixmapOf(d);
    if (x < 0 || y < 0 || (unsigned)x >= p->width || (unsigned)y >= p->height)
        Fail("a point outside its pixmap");
    if ((p->depth == 1) != (i != MAX_GCS))
        Fail("the mask drawn with the screen's GC, or the image with the mask's");
    gnPoints++;
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gScreen.root = ROOT_WINDOW;
    gScreen.root_depth = SCREEN_DEPTH;
    gScreen.cmap = COLORMAP;
    gScreen.default_gc = (GC)&gDefaultGc;
    gScreen.black_pixel = 0;
    gScreen.white_pixel = 0xFFFFFF;
    gScreen.display = (Display *)&gDisplay;
    gDisplay.screens = &gScreen;
    gDisplay.nscreens = 1;
    gDisplay.default_screen = 0;
    gXlib.XAllocNamedColor = XAllocNamedColor;
    gXlib.XCreatePixmap = XCreatePixmap;
    gXlib.XFreePixmap = XFreePixmap;
    gXlib.XCreateGC = XCreateGC;
    gXlib.XChangeGC = XChangeGC;
    gXlib.XFreeGC = XFreeGC;
    gXlib.XSetForeground = XSetForeground;
    gXlib.XFillRectangle = XFillRectangle;
    gXlib.XDrawPoint = XDrawPoint;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The lines, each in a block of its own length.
    size_t nLines = 1;
    for (size_t i = 0; i < size; i++)
        nLines += data[i] == '\n';
    char **lines = (char **)malloc((nLines + 1) * sizeof *lines);
    size_t start = 0, k = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] != '\n')
            continue;
        size_t len = i - start;
        lines[k] = (char *)malloc(len + 1);
        memcpy(lines[k], data + start, len);
        lines[k][len] = '\0';
        k++;
        start = i + 1;
    }
    lines[k] = NULL;

    ResetResources();
    Pixmap pixmap = 1, mask = 1;
    int width = -1, height = -1;
    int ok = ConvertXpm((Display *)&gDisplay, lines, &pixmap, &mask, &width, &height);
    if (!ok) {
        if (pixmap != None || mask != None || width != 0 || height != 0)
            Fail("a refused image left outputs set");
        if (gnPixmaps != 0 || gnGcs != 0 || gnPixels != 0)
            Fail("a refused image created resources");
    } else {
        if (width <= 0 || height <= 0)
            Fail("a converted image without a size");
        if (LiveGcs() != 0)
            Fail("a graphics context was left behind");
        if (LivePixmaps() != 1 + (mask != None))
            Fail("pixmaps other than the image and its mask were left behind");
        FakePixmap *p = PixmapOf(pixmap);
        if (p->depth != SCREEN_DEPTH || p->width != (unsigned)width ||
            p->height != (unsigned)height)
            Fail("the image's pixmap is not of the screen's depth and the image's size");
        if (mask != None) {
            FakePixmap *m = PixmapOf(mask);
            if (m->depth != 1 || m->width != (unsigned)width || m->height != (unsigned)height)
                Fail("the mask is not one bit deep and of the image's size");
            if (gnPoints >= 2 * (long)width * height)
                Fail("a mask although every pixel was drawn");
        } else if (gnPoints != 2 * (long)width * height) {
            Fail("no mask although some pixel was not drawn");
        }
        XFreePixmap((Display *)&gDisplay, pixmap);
        if (mask != None)
            XFreePixmap((Display *)&gDisplay, mask);
    }

    for (size_t i = 0; i < k; i++)
        free(lines[i]);
    free(lines);
    return 0;
}
