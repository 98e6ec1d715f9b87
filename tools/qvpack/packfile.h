// File reading, number writing, help output, the clean-up on signals and the exit
// statuses that qvpack's parts share (packfile.cpp).
#ifndef QV_TOOLS_QVPACK_PACKFILE_H
#define QV_TOOLS_QVPACK_PACKFILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

// qvpack's exit statuses.
enum {
    QVPACK_OK = 0,
    QVPACK_FAILED = 1,  // refused or failed; nothing was left behind
    QVPACK_USAGE = 2    // wrong usage
};

// Opens the regular file at path for reading and fills *pStat. Anything
// else is refused before it is opened: opening a FIFO or a device could
// block or have effects of its own. The open itself does not block either
// (the file may have been replaced in between), and what was opened is
// checked again. Returns the descriptor, or -1 after a message naming the
// file.
int OpenRegularFile(const char *path, struct stat *pStat);

// Reads the whole regular file at path into a malloc'd buffer (one byte
// more than the file, so that an empty file gives a buffer too). A file of
// more than nMax bytes is refused as too large for what (e.g. "a launcher
// program"). Anything but a regular file is refused before it is opened.
// Returns 1, or 0 after a message naming the file.
int ReadWholeFile(const char *path, uint64_t nMax, const char *what, char **pData, size_t *pLen);

// Reads the whole regular file open at fd, from its current position, as
// ReadWholeFile does; path names it in messages. Returns 1, or 0 after a
// message.
int ReadOpenFile(int fd, const char *path, uint64_t nMax, const char *what, char **pData,
                 size_t *pLen);

// The ending of a count's noun: "" for 1, "s" for every other count.
const char *PluralEnding(uint64_t n);

// Installs onSignal for SIGINT, SIGTERM, SIGHUP and SIGPIPE, with all four
// blocked while it runs: it removes what the run made and ends the process
// by the same signal.
void InstallCleanupHandler(void (*onSignal)(int));

// With bBlock 1 holds those four signals back, with 0 restores the mask
// from before; the calls come in pairs, not nested.
void BlockCleanupSignals(int bBlock);

// Puts a 32-bit little-endian number at p (4 bytes).
void PutU32(unsigned char *p, uint32_t v);

// Puts a 64-bit little-endian number at p (8 bytes).
void PutU64(unsigned char *p, uint64_t v);

// The options of each command, one line each ("  OPTION ARG  what it
// does"): printed under its --help and, all of them, by qvpack --help.
extern const char kCreateOptions[];
extern const char kListOptions[];
extern const char kVerifyOptions[];
extern const char kKeygenOptions[];
extern const char kSignOptions[];
extern const char kVerifySignatureOptions[];

// Writes text to the stream to as a JSON string: '"', '\\', control
// characters and DEL as escapes (\\u00XX), valid UTF-8 as it is, every
// byte that is not part of valid UTF-8 as \\ufffd. Returns 1, or 0 when
// such a byte was replaced.
int PutJsonString(FILE *to, const char *text);

// Writes the bytes of text to the stream to as a JSON string of
// lower-case hexadecimal digits, two per byte.
void PutJsonHex(FILE *to, const char *text);

// Writes help (a command's usage and description), then its options.
void PutHelp(FILE *to, const char *help, const char *options);

#endif
