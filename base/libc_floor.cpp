// The replacements that keep the launcher program and qvunzip at the C
// library floor (why and how: libc_floor.h). Each entry of the old C
// library is bound by its name and version with the assembler's .symver,
// under a name of its own, so that nothing here can bind to the newer
// default version by accident; the rest are system calls.
#include "base/libc_floor.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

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

// The status calls go to the kernel directly: on x86-64 its struct stat is
// the one <sys/stat.h> describes, and the calls are older than the floor.
// (The C library's own entries of the floor, __xstat and its kin, would do
// as well, but a sanitizer's runtime takes those names over.)
int QvFloorStat(const char *path, struct stat *st)
{
    return (int)syscall(SYS_newfstatat, AT_FDCWD, path, st, 0);
}

int QvFloorFstat(int fd, struct stat *st)
{
    return (int)syscall(SYS_fstat, fd, st);
}

int QvFloorLstat(const char *path, struct stat *st)
{
    return (int)syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

int QvFloorFstatat(int dirFd, const char *path, struct stat *st, int flags)
{
    return (int)syscall(SYS_newfstatat, dirFd, path, st, flags);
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

ssize_t QvFloorGetrandom(void *buf, size_t len, unsigned int flags)
{
    return (ssize_t)syscall(SYS_getrandom, buf, len, flags);
}

void QvFloorExplicitBzeroChk(void *p, size_t len, size_t size)
{
    // As the checked original: clearing more than the object holds is a
    // bug that must not go on.
    if (len > size)
        abort();
    memset(p, 0, len);
    // The buffer counts as read afterwards, so the memset stays.
    __asm__ __volatile__("" : : "r"(p) : "memory");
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
