// The C library floor of the launcher program and qvunzip: they start on
// any x86-64 Linux whose C library is version 2.17 or later (every
// distribution released since 2014), although they are built against the
// newer C library of the build machine.
//
// Why it is needed: a program asks the loader for the newest version of
// each C library function it was linked against. Built on a C library of
// 2.34 or later, that is __libc_start_main and the dl* functions at 2.34,
// stat, fstat, lstat and fstatat at 2.33, copy_file_range at 2.27 and
// getrandom and __explicit_bzero_chk (asked for by libsodium) at 2.25, and
// the loader of an older system refuses the program ("version `GLIBC_2.34'
// not found") before its first line runs.
//
// How: the link of those two programs redirects every call of the functions
// in QV_FLOOR_WRAPPED (CMakeLists.txt) to the functions below (the linker's
// --wrap: a call of stat becomes a call of __wrap_stat), and each reaches
// the same service by a way the floor already had:
//   - stat and its kin: the system calls themselves (newfstatat, fstat),
//     whose struct stat is the one <sys/stat.h> describes on x86-64;
//   - dlopen, dlsym, dlerror, dlclose: their 2.2.5 versions, which live in
//     libdl.so.2 on older systems (so the launcher keeps libdl.so.2 in its
//     needed libraries) and in libc.so.6 on newer ones;
//   - __libc_start_main: its 2.2.5 version, handed the initialiser that the
//     older start-up code passed (it runs _init and the init array; a C
//     library from 2.34 on runs it too when it is given one);
//   - copy_file_range: the system call itself. Where the kernel lacks it
//     the result is ENOSYS, which the archive reader already takes as "copy
//     through a buffer";
//   - getrandom and __explicit_bzero_chk, which the launcher's static
//     libsodium asks for (2.25): the system call (ENOSYS on a kernel
//     without it, where libsodium falls back to /dev/urandom), and a
//     clearing memset that the compiler cannot drop.
// tests/programs checks the built programs: no needed library beyond the C
// library and no symbol version above QV_GLIBC_FLOOR. A call of a further
// function that needs a newer version fails that test; add the function to
// QV_FLOOR_WRAPPED and its replacement here.
#ifndef QV_BASE_LIBC_FLOOR_H
#define QV_BASE_LIBC_FLOOR_H

#include <sys/stat.h>
#include <sys/types.h>

extern "C" {

// The replacements, under the names the linker's --wrap gives the calls.
// Each has the interface and result of the function it stands for.
int QvFloorStat(const char *path, struct stat *st) __asm__("__wrap_stat");
int QvFloorFstat(int fd, struct stat *st) __asm__("__wrap_fstat");
int QvFloorLstat(const char *path, struct stat *st) __asm__("__wrap_lstat");
int QvFloorFstatat(int dirFd, const char *path, struct stat *st,
                   int flags) __asm__("__wrap_fstatat");
void *QvFloorDlopen(const char *file, int mode) __asm__("__wrap_dlopen");
void *QvFloorDlsym(void *handle, const char *name) __asm__("__wrap_dlsym");
char *QvFloorDlerror(void) __asm__("__wrap_dlerror");
int QvFloorDlclose(void *handle) __asm__("__wrap_dlclose");
ssize_t QvFloorGetrandom(void *buf, size_t len, unsigned int flags) __asm__("__wrap_getrandom");
void QvFloorExplicitBzeroChk(void *p, size_t len,
                             size_t size) __asm__("__wrap___explicit_bzero_chk");
ssize_t QvFloorCopyFileRange(int inFd, off_t *inPos, int outFd, off_t *outPos, size_t length,
                             unsigned int flags) __asm__("__wrap_copy_file_range");

// The program's entry as the start-up code (crt1) calls it: main (pMain), the
// arguments, the initialiser and finaliser (null from the start-up code of
// 2.34 on), the loader's finaliser and the top of the stack. Never returns.
typedef int (*QvMainFn)(int, char **, char **);
typedef void (*QvInitFn)(int, char **, char **);
typedef void (*QvFiniFn)(void);
int QvFloorStartMain(QvMainFn pMain, int argc, char **argv, QvInitFn init, QvFiniFn fini,
                     QvFiniFn rtldFini, void *stackEnd) __asm__("__wrap___libc_start_main");
}

#endif
