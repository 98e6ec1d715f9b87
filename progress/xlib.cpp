// Opens the X library at run time and resolves the progress window's X
// functions (see xlib.h).
#include "progress/xlib.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

const char kXlibFile[] = "libX11.so.6";

// The X functions of the progress library; filled by LoadXlib, all null
// until it has succeeded. Never reset: the library stays open for the run.
struct XlibTable gXlib;
// The opened X library; null until LoadXlib has succeeded.
static void *gpXlib = NULL;

// Copies the loader's last reason (or fallback) into why; cutting a long
// reason to fit is fine, it is only shown.
static void TakeReason(char *why, size_t whySize, const char *fallback)
{
    const char *reason = dlerror();
    if (whySize > 0)
        snprintf(why, whySize, "%s", reason != NULL ? reason : fallback);
}

int LoadXlib(char *why, size_t whySize)
{
    if (gpXlib != NULL)
        return 1;
    // Every symbol bound now: a library that lacks one is refused here, not
    // at the first call that needs it.
    void *lib = dlopen(kXlibFile, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        TakeReason(why, whySize, "cannot be opened");
        return 0;
    }
    struct XlibTable table;
    memset(&table, 0, sizeof(table));
    void *p;
#define QV_XLIB_RESOLVE(name)                                                                      \
    dlerror();                                                                                     \
    p = dlsym(lib, #name);                                                                         \
    if (p == NULL) {                                                                               \
        TakeReason(why, whySize, "no " #name);                                                     \
        dlclose(lib);                                                                              \
        return 0;                                                                                  \
    }                                                                                              \
    memcpy(&table.name, &p, sizeof(p));
    QV_XLIB_FUNCTIONS(QV_XLIB_RESOLVE)
#undef QV_XLIB_RESOLVE
    gXlib = table;
    gpXlib = lib;
    return 1;
}
