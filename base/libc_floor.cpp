// The replacements that keep the launcher program and qvunzip at the C
// library floor (why and how: libc_floor.h). Each entry of the old C
// library is bound by its name and version with the assembler's .symver,
// under a name of its own, so that nothing here can bind to the newer
// default version by accident.
#include "base/libc_floor.h"

#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

// The status calls of the floor: a layout version, then the arguments of
// stat, fstat, lstat and fstatat. Version 1 is the kernel's struct stat,
// the one <sys/stat.h> describes on x86-64.
int QvOldXstat(int ver, const char *path, struct stat *st);
int QvOldFxstat(int ver, int fd, struct stat *st);
int QvOldLxstat(int ver, const char *path, struct stat *st);
int QvOldFxstatat(int ver, int dirFd, const char *path, struct stat *st, int flags);
__asm__(".symver QvOldXstat, __xstat@GLIBC_2.2.5");
__asm__(".symver QvOldFxstat, __fxstat@GLIBC_2.2.5");
__asm__(".symver QvOldLxstat, __lxstat@GLIBC_2.2.5");
__asm__(".symver QvOldFxstatat, __fxstatat@GLIBC_2.4");

void *QvOldDlopen(const char *file, int mode);
void *QvOldDlsym(void *handle, const char *name);
char *QvOldDlerror(void);
int QvOldDlclose(void *handle);
__asm__(".symver QvOldDlopen, dlopen@GLIBC_2.2.5");
__asm__(".symver QvOldDlsym, dlsym@GLIBC_2.2.5");
__asm__(".symver QvOldDlerror, dlerror@GLIBC_2.2.5");
__asm__(".symver QvOldDlclose, dlclose@GLIBC_2.2.5");

int QvOldStartMain(QvMainFn pMain, int argc, char **argv, QvInitFn init, QvFiniFn fini,
                   QvFiniFn rtldFini, void *stackEnd);
__asm__(".symver QvOldStartMain, __libc_start_main@GLIBC_2.2.5");

// What the start-up files and the linker provide for the program's own
// initialisers: the _init of crti.o and the bounds of the init array.
void QvProgramInit(void) __asm__("_init");
extern QvInitFn gaInitArrayStart[] __asm__("__init_array_start");
extern QvInitFn gaInitArrayEnd[] __asm__("__init_array_end");

}  // extern "C"

enum { STAT_LAYOUT = 1 };   // the kernel's struct stat

int QvFloorStat(const char *path, struct stat *st)
{
    return QvOldXstat(STAT_LAYOUT, path, st);
}

int QvFloorFstat(int fd, struct stat *st)
{
    return QvOldFxstat(STAT_LAYOUT, fd, st);
}

int QvFloorLstat(const char *path, struct stat *st)
{
    return QvOldLxstat(STAT_LAYOUT, path, st);
}

int QvFloorFstatat(int dirFd, const char *path, struct stat *st, int flags)
{
    return QvOldFxstatat(STAT_LAYOUT, dirFd, path, st, flags);
}

void *QvFloorDlopen(const char *file, int mode)
{
    return QvOldDlopen(file, mode);
}

void *QvFloorDlsym(void *handle, const char *name)
{
    return QvOldDlsym(handle, name);
}

char *QvFloorDlerror(void)
{
    return QvOldDlerror();
}

int QvFloorDlclose(void *handle)
{
    return QvOldDlclose(handle);
}

ssize_t QvFloorCopyFileRange(int inFd, off_t *inPos, int outFd, off_t *outPos, size_t length,
                             unsigned int flags)
{
    // syscall() reports a missing call as -1 with ENOSYS, as the C library's
    // own function does.
    return (ssize_t)syscall(SYS_copy_file_range, inFd, inPos, outFd, outPos, length, flags);
}

// The initialiser the start-up code of older C libraries handed over: the
// program's _init, then its init array, in order. (The preinit array of a
// dynamically linked program is run by the loader.)
static void RunProgramInitialisers(int argc, char **argv, char **envp)
{
    QvProgramInit();
    size_t n = (size_t)(gaInitArrayEnd - gaInitArrayStart);
    for (size_t i = 0; i < n; i++)
        gaInitArrayStart[i](argc, argv, envp);
}

int QvFloorStartMain(QvMainFn pMain, int argc, char **argv, QvInitFn init, QvFiniFn fini,
                     QvFiniFn rtldFini, void *stackEnd)
{
    // The start-up code of 2.34 and later passes neither an initialiser nor
    // a finaliser: that C library runs the program's initialisers itself
    // when it gets none, an older one would skip them. So the initialiser is
    // always passed. The finaliser stays null: the loader runs the program's
    // fini array at exit in every version.
    (void)init;
    (void)fini;
    return QvOldStartMain(pMain, argc, argv, RunProgramInitialisers, NULL, rtldFini, stackEnd);
}
