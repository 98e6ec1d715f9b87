// The X font path check: makes the X server accept its own font path.
//
// A font path entry can go bad while the server runs (a font directory that
// was removed). The server then refuses any request that sets a path holding
// that entry, and clients such as the setup program cannot add their own
// fonts. The check sets the path to what the server reports; when that is
// refused it rebuilds the path one entry at a time, keeping the entries the
// server accepts in their order. The server keeps its previous path when it
// refuses a request, so one request per entry is enough. XSync after each
// request ties a reported error to that request.
#include "progress/xwindow.h"

#include <stdlib.h>

int NewErrorHandler(Display *display, XErrorEvent *event)
{
    (void)display;
    (void)event;
    b_xerror = 1;
    return 0;
}

int check_fontpath(Display *display)
{
    if (display == NULL)
        return 0;

    OldErrorHandler = gXlib.XSetErrorHandler(NewErrorHandler);

    int result = 0;
    int nPaths = 0;
    char **ppPath = gXlib.XGetFontPath(display, &nPaths);
    // An empty list would reset the server to its default path rather than
    // check anything; a path that could not be read is left as it is.
    if (ppPath != NULL && nPaths > 0) {
        b_xerror = 0;
        gXlib.XSetFontPath(display, ppPath, nPaths);
        gXlib.XSync(display, False);

        if (b_xerror) {
            // Work list of references into ppPath; its first nKept entries
            // are the ones accepted so far.
            char **ppWork = (char **)malloc((size_t)nPaths * sizeof(*ppWork));
            if (ppWork != NULL) {
                int nKept = 0;
                for (int j = 0; j < nPaths; j++) {
                    ppWork[nKept] = ppPath[j];
                    b_xerror = 0;
                    gXlib.XSetFontPath(display, ppWork, nKept + 1);
                    gXlib.XSync(display, False);
                    if (b_xerror)
                        result = 1;   // rejected: the next entry takes its place
                    else
                        nKept++;
                }
                free(ppWork);
            }
        }
    }

    if (ppPath != NULL)
        gXlib.XFreeFontPath(ppPath);
    gXlib.XSetErrorHandler(OldErrorHandler);
    return result;
}
