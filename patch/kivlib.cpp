// Converting a file URL into a local path through the product's runtime
// library, which the library pass of setup staging has unpacked into the
// staging directory under the name recorded in gszKivLibName.
//
// The library is loaded with lazy binding and unloaded again on every call.
// Its strings are records that begin with a 32-bit reference count and a
// 32-bit length in characters, followed by the characters: 16-bit units in
// a Unicode string, bytes in a byte string. We read the length and the
// characters of what it returns directly and release every string it made.
#include "patch/patch.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/base.h"

namespace {

// A Unicode string of the runtime library.
struct KivUString {
    int32_t refCount;
    int32_t length;        // in 16-bit units
    uint16_t buffer[1];
};

// A byte string of the runtime library.
struct KivString {
    int32_t refCount;
    int32_t length;        // in bytes
    char buffer[1];
};

typedef void (*KivUString2String)(KivString **ppNew, const uint16_t *chars, int32_t length,
                                  uint16_t encoding, uint32_t flags);
typedef void (*KivUStringNewFromAscii)(KivUString **ppNew, const char *ascii);
typedef int32_t (*KivGetSystemPathFromFileURL)(KivUString *url, KivUString **ppPath);
typedef uint16_t (*KivGetThreadTextEncoding)(void);
typedef void (*KivStringRelease)(KivString *pString);
typedef void (*KivUStringRelease)(KivUString *pString);

// Conversion flags handed to bol_uString2String; their meaning is the
// library's.
const uint32_t KIV_CONVERSION_FLAGS = 0x4566;

// The library's functions that the conversion uses.
struct KivFunctions {
    KivUString2String toString;
    KivUStringNewFromAscii newFromAscii;
    KivGetSystemPathFromFileURL getSystemPath;
    KivGetThreadTextEncoding getEncoding;
    KivStringRelease releaseString;
    KivUStringRelease releaseUString;
};

} // namespace

// Loads the runtime library from the staging directory libDir: through its
// descriptor libDirFd when there is one (not -1), so that the library comes
// from the directory the launcher made, whatever its name leads to by now.
// Returns the handle, or NULL (after a message when dlopen refuses it).
static void *OpenKivLib(const char *libDir, int libDirFd)
{
    char libPath[QV_PATH_SIZE];
    int n = libDirFd >= 0
                ? snprintf(libPath, sizeof libPath, "/proc/self/fd/%d/%s", libDirFd, gszKivLibName)
                : snprintf(libPath, sizeof libPath, "%s/%s", libDir, gszKivLibName);
    if (n < 0 || (size_t)n >= sizeof libPath)
        return NULL;
    void *lib = dlopen(libPath, RTLD_LAZY);
    if (!lib) {
        const char *err = dlerror();
        fprintf(stderr, "\ncould not load dll: '%s'", printable_name(err ? err : libPath));
    }
    return lib;
}

// Looks the functions up in lib, in this order. Returns 1 when all are
// there, 0 when one is missing (no conversion then).
static int LookUpKivFunctions(void *lib, KivFunctions *f)
{
    f->toString = (KivUString2String)dlsym(lib, "bol_uString2String");
    f->newFromAscii = (KivUStringNewFromAscii)dlsym(lib, "bol_uString_newFromAscii");
    f->getSystemPath = (KivGetSystemPathFromFileURL)dlsym(lib, "pum_getSystemPathFromFileURL");
    f->getEncoding = (KivGetThreadTextEncoding)dlsym(lib, "pum_getThreadTextEncoding");
    f->releaseString = (KivStringRelease)dlsym(lib, "bol_string_release");
    f->releaseUString = (KivUStringRelease)dlsym(lib, "bol_uString_release");
    return f->toString && f->newFromAscii && f->getSystemPath && f->getEncoding &&
           f->releaseString && f->releaseUString;
}

// Converts url to a system path in out (QV_PATH_SIZE bytes) through the
// library's functions, releasing every string they made. Returns 1, or 0
// when a step fails or the path does not fit out.
static int ConvertFileURL(const KivFunctions *f, const char *url, char *out)
{
    int result = 0;
    KivUString *urlString = 0;
    KivUString *pathString = 0;
    f->newFromAscii(&urlString, url);
    if (urlString && f->getSystemPath(urlString, &pathString) == 0 && pathString) {
        KivString *bytes = 0;
        uint16_t encoding = f->getEncoding();
        f->toString(&bytes, pathString->buffer, pathString->length, encoding, KIV_CONVERSION_FLAGS);
        // A path that does not fit the caller's buffer is no result.
        if (bytes && bytes->length >= 0 && (size_t)bytes->length + 1 <= QV_PATH_SIZE) {
            memcpy(out, bytes->buffer, (size_t)bytes->length);
            out[bytes->length] = '\0';
            result = 1;
        }
        f->releaseUString(pathString);
        if (bytes)
            f->releaseString(bytes);
    }
    if (urlString)
        f->releaseUString(urlString);
    return result;
}

int GetSystemPathFromFileURL(const char *libDir, int libDirFd, const char *url, char *out)
{
    void *lib = OpenKivLib(libDir, libDirFd);
    if (!lib)
        return 0;
    KivFunctions f;
    int result = LookUpKivFunctions(lib, &f) && ConvertFileURL(&f, url, out);
    dlclose(lib);
    return result;
}
