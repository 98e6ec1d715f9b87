// What qvpack's parts share: reading whole regular files (the launcher
// program, members, archives read back), the signals after which a run
// removes what it made, the ending of counted nouns, little-endian numbers
// and JSON strings.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/base.h"
#include "tools/qvpack/packfile.h"

// The signals after which a run removes what it made (its temporary files,
// the temporary files of create and sign).
static const int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Fills set with the handled signals.
static void HandledSignalSet(sigset_t *set)
{
    sigemptyset(set);
    for (size_t i = 0; i < sizeof kHandledSignals / sizeof kHandledSignals[0]; i++)
        sigaddset(set, kHandledSignals[i]);
}

void InstallCleanupHandler(void (*onSignal)(int))
{
    struct sigaction sa;
    // Zeroing leaves sa_flags at 0, so the handler stays installed after a signal, and system
    // calls it interrupts are not restarted.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    HandledSignalSet(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kHandledSignals / sizeof kHandledSignals[0]; i++)
        sigaction(kHandledSignals[i], &sa, NULL);
}

void BlockCleanupSignals(int bBlock)
{
    static sigset_t old;                // the mask before the block, while it lasts
    if (bBlock) {
        sigset_t block;
        HandledSignalSet(&block);
        // A second block before the restore would save a mask that already holds the four signals,
        // and the restore would then leave them blocked.
        sigprocmask(SIG_BLOCK, &block, &old);
    } else {
        // A handled signal that arrived during the block is still pending and is delivered once
        // this call unblocks it.
        sigprocmask(SIG_SETMASK, &old, NULL);
    }
}

int OpenRegularFile(const char *path, struct stat *pStat)
{
    if (stat(path, pStat) != 0) {
        fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path), strerror(errno));
        return -1;
    }
    if (!S_ISREG(pStat->st_mode)) {
        fprintf(stderr, "qvpack: %s: cannot read: not a regular file\n", printable_name(path));
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path), strerror(errno));
        return -1;
    }
    // Overwrites what stat found, so the caller gets the size and mode of the file actually
    // opened, even if the path was replaced in between.
    if (fstat(fd, pStat) != 0 || !S_ISREG(pStat->st_mode)) {
        fprintf(stderr, "qvpack: %s: cannot read: not a regular file\n", printable_name(path));
        close(fd);
        return -1;
    }
    return fd;
}

// *pData and *pLen are set only on success, and the caller then frees the buffer. fd stays open
// either way.
int ReadOpenFile(int fd, const char *path, uint64_t nMax, const char *what, char **pData,
                 size_t *pLen)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "qvpack: %s: cannot read: not a regular file\n", printable_name(path));
        return 0;
    }
    if ((uint64_t)st.st_size > nMax) {
        fprintf(stderr, "qvpack: %s: too large for %s\n", printable_name(path), what);
        return 0;
    }
    // The size is fixed here: bytes appended later are not read, and fd must stand at offset 0, or
    // the loop below meets the end of file early and fails.
    size_t len = (size_t)st.st_size;
    // The extra byte is never set, so the data is not NUL-terminated; callers must go by *pLen.
    char *data = (char *)malloc(len + 1);
    if (!data) {
        fprintf(stderr, "qvpack: %s: out of memory\n", printable_name(path));
        return 0;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, data + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fprintf(stderr, "qvpack: %s: cannot read: %s\n", printable_name(path),
                    n < 0 ? strerror(errno) : "file shrank while reading");
            free(data);
            return 0;
        }
        got += (size_t)n;
    }
    *pData = data;
    *pLen = len;
    return 1;
}

int ReadWholeFile(const char *path, uint64_t nMax, const char *what, char **pData, size_t *pLen)
{
    struct stat st;
    int fd = OpenRegularFile(path, &st);
    if (fd < 0)
        return 0;
    int ok = ReadOpenFile(fd, path, nMax, what, pData, pLen);
    close(fd);
    return ok;
}

const char *PluralEnding(uint64_t n)
{
    return n == 1 ? "" : "s";
}

void PutU32(unsigned char *p, uint32_t v)
{
    // Each cast keeps the low 8 bits: 0x12345678 is stored as 78 56 34 12.
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void PutU64(unsigned char *p, uint64_t v)
{
    PutU32(p, (uint32_t)v);
    PutU32(p + 4, (uint32_t)(v >> 32));
}

void PutHelp(FILE *to, const char *help, const char *options)
{
    fputs(help, to);
    fputs("\nOptions:\n", to);
    fputs(options, to);
}

// The length of the valid UTF-8 sequence at p (shortest form, no
// surrogates, at most U+10FFFF), or 0 when the byte at p starts none.
static int Utf8Length(const unsigned char *p)
{
    if (p[0] < 0x80)
        return 1;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 and up would pass U+10FFFF.
    int n = p[0] >= 0xC2 && p[0] <= 0xDF   ? 2
            : p[0] >= 0xE0 && p[0] <= 0xEF ? 3
            : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4
                                           : 0;
    // The terminating NUL is no continuation byte, so a sequence cut off by the end of the string
    // stops here and nothing beyond it is read.
    for (int k = 1; k < n; k++)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    // The second byte settles the rest: after E0 or F0 a low one is overlong, after ED a high one
    // is a surrogate (ED A0 80 would be U+D800), after F4 a high one exceeds U+10FFFF.
    if ((n == 3 && p[0] == 0xE0 && p[1] < 0xA0) || (n == 3 && p[0] == 0xED && p[1] >= 0xA0) ||
        (n == 4 && p[0] == 0xF0 && p[1] < 0x90) || (n == 4 && p[0] == 0xF4 && p[1] >= 0x90))
        return 0;
    return n;
}

int PutJsonString(FILE *to, const char *text)
{
    int valid = 1;
    fputc('"', to);
    for (const unsigned char *p = (const unsigned char *)text; *p;) {
        int n = Utf8Length(p);
        if (n == 0) {
            fputs("\\ufffd", to);
            valid = 0;
            p++;
        } else if (*p == '"' || *p == '\\') {
            fprintf(to, "\\%c", *p++);
        } else if (*p < 0x20 || *p == 0x7F) {
            fprintf(to, "\\u%04x", *p++);
        } else {
            fwrite(p, 1, (size_t)n, to);
            p += n;
        }
    }
    fputc('"', to);
    return valid;
}

void PutJsonHex(FILE *to, const char *text)
{
    fputc('"', to);
    // Unsigned bytes matter here: a negative char would be sign-extended, and E9 would print as
    // ffffffe9 instead of e9.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        fprintf(to, "%02x", *p);
    fputc('"', to);
}
