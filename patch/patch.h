// Patch mode: finding an existing installation of the product and copying
// the files that a patch set's "patch.inf" names from it into the staging
// directory.
//
// A patch set brings only what changed; everything else its setup program
// needs comes from the installation on the machine. Setup staging calls
// HandlePatch twice: a count pass that only adds the sizes of the files to
// the space and progress totals, and a copy pass after all setup archives
// are unpacked. The installation is found through the user's version file
// "$HOME/.qversionrc" (section "Versions", product name = file URL), or
// through the "-patch" option. The file URL is turned into a local path by
// the product's runtime library (staged by the library pass), or by a plain
// decoding of our own when that library is not there. The files are copied
// by CopyFile, which tells staging's progress accounting of what it copies
// and counts through the hooks that staging sets (gpCopyProgress,
// gpCopyCount).
//
// Every text copied into one of the fixed 1024-byte buffers here is bounded:
// a value that does not fit fails its lookup or its line; nothing is cut
// silently and nothing overflows.
//
// All operations return 1 for success and 0 for failure unless said
// otherwise.
#ifndef QV_PATCH_PATCH_H
#define QV_PATCH_PATCH_H

#include <stdint.h>
#include <stdio.h>

#include "base/base.h"

struct ArchDirectory;

extern char gszFontPathEnv[QV_PATH_SIZE];

// Reads one line of fp into buf (size bytes, at least 1). Spaces and tabs at
// the start are dropped, 0xFF bytes are dropped everywhere. The line ends at
// CR or LF; a CR or LF right after it is consumed too (CR LF, LF CR, CR CR
// and LF LF each end one line). At most size - 1 characters are stored and
// buf is always terminated; the rest of a longer line stays in the stream
// and comes back as the next line. Returns the number of characters stored:
// 0 for an empty line, the end of the file or a null fp.
int ReadLine(FILE *fp, char *buf, int size);

// ReadLine for readers that must not act on part of a line: a line longer
// than size - 1 characters is consumed to its end, buf holds its first
// size - 1 characters and *pbCut is set to 1 (else 0).
int ReadWholeLine(FILE *fp, char *buf, int size, int *pbCut);

// Returns 1 when path opens as a directory, else 0.
int OpensAsDirectory(const char *path);

// Copies the value of the environment variable "HOME" into buf
// (QV_PATH_SIZE bytes). Returns 0 when it is not set or does not fit.
int GetHomeDir(char *buf);

// Looks up key in section of the profile file path: the first line of the
// section that begins with key followed by optional white space and '='.
// Section names and keys are compared with case; the section ends at the
// next line beginning with '['. The value (everything after '=', white
// space included) goes to out (QV_PATH_SIZE bytes). Returns 0 when the file
// does not open, the key is not found or the header text is too long.
int ReadStringFromProfile(const char *path, const char *section, const char *key, char *out);

// Decodes a file URL without the runtime library: leading spaces and a
// "file://" prefix are skipped, CR and LF dropped, "%" with two hexadecimal
// digits becomes that byte; a "%" not followed by two hexadecimal digits is
// copied as it stands. The result goes to out (QV_PATH_SIZE bytes).
// Returns 0 (out empty) when the result does not fit.
int unEscapeStr(const char *text, char *out);

// Reads the SourcePath (path of the shared part of a network installation)
// from instPath + "/instdb.ins": the first line that begins with
// "SourcePath" before a line that reads exactly "End"; the text strictly
// between its first and last double quote goes to out (QV_PATH_SIZE bytes).
// Returns 0 when the file does not open, no such line comes before "End",
// the quotes are not a pair or the text does not fit.
int ReadInstDBInf(const char *instPath, char *out);

// Converts a file URL into a local path through the runtime library
// gszKivLibName in the staging directory libDir, loaded (lazy binding)
// through the directory's descriptor libDirFd when that is not -1 (else by
// libDir + "/" + gszKivLibName) and unloaded on every call. Writes
// "\ncould not load dll: '%s'" to standard error when the library does not
// load. Returns 0 when it does not load, lacks one of its
// six functions, fails the conversion, or returns a path that does not fit
// out (QV_PATH_SIZE bytes).
int GetSystemPathFromFileURL(const char *libDir, int libDirFd, const char *url, char *out);

// Writes base + "/program" into out (QV_PATH_SIZE bytes) when that fits and
// opens as a directory. Returns 0 (out unchanged) otherwise.
int ProgramDirOf(const char *base, char *out);

// Finds the program directory of the installed product named product:
// $HOME/.qversionrc, section "Versions", key product; the URL converted by
// GetSystemPathFromFileURL (the runtime library in libDir, libDirFd) or else
// unEscapeStr; the SourcePath of its
// "instdb.ins" + "/program" when that is a directory, else the
// installation path + "/program". The result goes to out (QV_PATH_SIZE
// bytes). Returns 0, without a message, when any step finds nothing.
int FindInstallPath(const char *libDir, int libDirFd, const char *product, char *out);

// One pass of patch mode. archive is the open launcher archive, or null in
// loose-file mode; stagingDir is the staging directory's absolute path and
// stagingDirFd its descriptor (-1 when none is kept), which the runtime
// library is loaded through; *pbIsPatch is set to 1 when "patch.inf" could be
// obtained into the staging directory (this is a patch set), else 0.
// bCountOnly is 1 for the count pass (sizes added to the totals only), 0
// for the copy pass (files copied, KIV_FONTPATH_PRIVATE set). The count
// pass keeps the size it counted for each file; the copy pass, which runs
// after a count pass over the same list, copies no file beyond it (a file
// the count pass did not meet: beyond 0 bytes). The current directory must
// be the staging directory (archive mode stages and reads the list through
// "."). An entry that begins with '/' or has a ".." component fails its
// line. Returns 1 when this is no patch set or the pass succeeded; 0 on
// failure, after its message has been written to standard error. A
// launcher that carries "patch.inf" but whose list cannot be staged or
// opened is a patch set that fails ("\nerror in patch file '%s'"), never a
// launcher without one.
int HandlePatch(struct ArchDirectory *archive, const char *stagingDir, int stagingDirFd,
                unsigned char *pbIsPatch, int bCountOnly);

// HandlePatch's bCountOnly: the count pass and the copy pass.
enum { PATCH_COPY_PASS = 0, PATCH_COUNT_PASS = 1 };

// Handles a patch-list entry with wildcards: the directory part of entry
// (up to its first '/' or backslash) is listed below srcDir, and every
// file whose name matches the rest of entry is given to CopyFile(listing
// directory, dstDir, name, bCountOnly), a copy held to the size that
// HandlePatch's count pass counted for it; a matching directory is passed
// over. Returns 1 when at least one file matched and every matched file
// was handled; 0 when the directory does not open, nothing matched, a copy
// failed or a path does not fit.
int CopyFilesWithWildcard(const char *srcDir, const char *dstDir, const char *entry,
                          int bCountOnly);

// Matches text against pattern in one pass: '*' any run of characters, '?'
// one character, a backslash before '*' or '?' makes it literal where a
// literal is compared; bytes compare exactly (case matters). The text is
// never re-scanned, so some patterns that need back-tracking over more
// than the last star's run do not match (e.g. "*aab" and "aaab").
// Returns 1 on a match, 0 otherwise.
int WildcardMatch(const char *pattern, const char *text);

// --- the file copier and its path helpers (copy.cpp) ----------------------

// Largest chunk CopyFile reads and writes at once.
enum { COPY_CHUNK_SIZE = 1048576 };

// What CopyFile reports, set by staging to its progress accounting
// (__UnzipCallback and __EnumFilesCallBack); null reports nothing.
// gpCopyProgress is called after each chunk written with its size;
// gpCopyCount in counting mode with a null name, the source's size and 0
// (its result is not used).
typedef void (*CopyProgressHook)(uint64_t bytesWritten);
typedef int (*CopyCountHook)(const char *name, uint64_t size, int32_t extra);
extern CopyProgressHook gpCopyProgress;
extern CopyCountHook gpCopyCount;

// Copies srcDir/relName to dstDir/(relName without its first directory
// level), keeping the source's times, mode 0700, in chunks of at most
// COPY_CHUNK_SIZE with gpCopyProgress after each. Only a regular file is
// handled, a symbolic link being followed to one; anything else (FIFO,
// device, directory, socket) is refused with "\nnot a regular file: '%s'"
// (the source path) on standard error, without waiting and before a device
// is opened. An existing destination is never overwritten (result 1).
// bCountOnly: only report the source's size through gpCopyCount(null,
// size, 0), whole, and store it in *pnCounted
// (when not null). Copying, exactly the size the source has when opened is
// copied; pnCounted, when not null, holds the size a counting pass reported
// for it, and a larger source is refused with "\nfile changed since its
// size was counted: '%s'"; a source that turns out longer or shorter than
// its size while it is copied is refused with "\nfile changed while it was
// copied: '%s'". A refused copy leaves no destination. Returns 1 when done,
// counted or the destination existed; 0 when the destination name has a
// ".." component, the source does not open or is refused, the destination
// cannot be created, a path does not fit, a read fails or a write is short.
int CopyFile(const char *srcDir, const char *dstDir, const char *relName, int bCountOnly,
             int64_t *pnCounted);

// Whether path has a component ".." (components end at '/' or '\\').
// Returns 1 or 0.
int HasParentComponent(const char *path);

// Position just past the first '/' or '\\' of path (counted from 1), or 0.
int CheckForSlash(const char *path);

#endif
