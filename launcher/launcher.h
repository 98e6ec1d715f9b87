// Launcher control: the entry point, the option scan, the program path and
// the library-path restart, running the setup program and the exit status.
// The run's shared path buffers live in the base layer.
#ifndef QV_LAUNCHER_LAUNCHER_H
#define QV_LAUNCHER_LAUNCHER_H

#include "base/base.h"

extern unsigned char bExtractBIG;
// "--qvsetup-keep" was given: the staging directory stays after the run.
extern unsigned char gbKeepStagingDir;

// The launcher file's own options that read it instead of running it: the
// one the option scan met first (OWN_ACTION_NONE: none), and its values
// (argv's strings: the DIR of extract, the MEMBER and DIR of unpack).
enum {
    OWN_ACTION_NONE = 0,
    OWN_ACTION_INFO,      // --qvsetup-info
    OWN_ACTION_LIST,      // --qvsetup-list
    OWN_ACTION_EXTRACT,   // --qvsetup-extract DIR
    OWN_ACTION_UNPACK,    // --qvsetup-unpack MEMBER DIR
    OWN_VALUES_MAX = 2
};
extern int gnOwnAction;
extern const char *gapOwnValues[OWN_VALUES_MAX];

// How the setup program ended; kept by main for the whole run.
struct ExitRecord {
    int bExited;   // 1 when the child exited by itself (initially 0)
    int nStatus;   // its exit status (initially 1)
};
extern struct ExitRecord gExitRecord;

// Sets the launcher's state (path buffers, exit record, option flags, the
// signal end hook) back to its start values (tests).
void ResetLauncherState(void);

// The option scan over argv[1..argc-1]: "-extract" [DIR] sets bExtractBIG
// (and gszExtractDir when the next argument does not begin with '-');
// "-patch:PATH" and "-patch" PATH (any case) set gszPatchPath. Nothing is
// removed from argv. A value of QV_PATH_SIZE characters or more ends the
// process with a message and status 255.
// An argument that begins with "--qvsetup-" (wherever it stands, also after
// "-patch") is the launcher file's own option, handled in the order given:
// "--qvsetup-help" prints the usage text and "--qvsetup-version" the name
// and version on standard output and exit with status 0;
// "--qvsetup-keep" sets gbKeepStagingDir; "--qvsetup-check" checks the
// launcher file and exits (CheckOwnFile); "--qvsetup-info", "-list",
// "-extract DIR" and "-unpack MEMBER DIR" set gnOwnAction and gapOwnValues
// (their values consumed) and end the scan: what follows is not looked at;
// an own option in place of a value, or a value missing, is a usage error,
// as any other option of the prefix is: one line on standard error naming
// it, status 2. Nothing has been created then.
void ScanOptions(int argc, char **argv);

// "--qvsetup-check": checks the launcher file started as name (its path
// found as FindProgramPath finds it) as qvpack verify does, prints a line
// per problem and the summary on standard output and exits with status 0
// when it is sound, 1 when not; nothing is staged, nothing run. A path that
// cannot be found, or output that cannot be written, ends the process with
// status 255.
[[noreturn]] void CheckOwnFile(const char *name);

// Takes the launcher file's own options ("--qvsetup-...") out of
// argv[1..argc-1], with the values that extract and unpack consume,
// keeping the order of the rest, and ends the vector with a null pointer.
// Returns the new argc.
int DropOwnOptions(int argc, char **argv);

// Does the work of gnOwnAction on the launcher file gszProgramPath (found,
// with gszProgramDir) and exits: status 0 once it is done and standard
// output has taken what it printed, 1 after a message when it fails.
// Extract and unpack show their progress as dots on standard error, where
// standard output goes for them.
[[noreturn]] void RunOwnAction(void);

// Writes the absolute path of the program started as name into out (size
// bytes): the directories are resolved physically (links and "." / ".."
// gone), the last component stays as typed. Found from the file system
// alone by climbing to the root; the file itself need not exist. Returns 1,
// or 0 (out unchanged) when a directory on the way cannot be read, the
// start directory is not a directory or the path does not fit size.
int __getFullPath(const char *name, char *out, int size);

// The launcher's own path from the name it was started under: __getFullPath
// of name, written to out (size bytes). A name without '/' came through
// PATH or from the current directory; when the current directory's file of
// that name is not the file self (the running program, "/proc/self/exe",
// compared by device and inode through links), the PATH entries are tried
// in order ("entry/name" made absolute with __getFullPath) and the first
// that is self is taken. When self cannot be examined, and for names with
// '/', the result is __getFullPath's. Returns 1, or 0 (out unchanged) when
// __getFullPath fails or no PATH entry holds self.
int FindProgramPath(const char *name, const char *self, char *out, int size);

// Whether LD_LIBRARY_PATH (value, null when unset) already puts the
// current directory first: exactly "." or beginning with ".:".
int LibraryPathIsSet(const char *value);

// The environment entry that puts "." first: "LD_LIBRARY_PATH=.:" + value,
// or "LD_LIBRARY_PATH=." when value is null. Allocated with malloc (the
// environment keeps it); null when memory is short.
char *MakeLibraryPathEntry(const char *value);

// The library-path rule: unless LD_LIBRARY_PATH already puts "." first,
// puts the new entry into the environment and starts gszProgramPath again
// with argv. Returns only when nothing had to be done; a failed restart
// ends the process with status 255.
void ApplyLibraryPath(char **argv);

// What the setup program learns of the launcher's start, put into the
// environment (a value inherited under either name is replaced):
// QVSETUP_USER_PWD, the working directory when the launcher started
// (absolute and physical; called before the launcher changes directory),
// and QVSETUP_LAUNCHER, the launcher file's absolute path (gszProgramPath).
// A working directory that cannot be had (removed, or too long) leaves
// QVSETUP_USER_PWD unset rather than wrong. A failure to set a value ends
// the process with status 255.
void ExportSetupEnvironment(void);

// gszProgramDir = the part of gszProgramPath before its last '/'.
void SetProgramDir(void);

// Runs gszSetupPath as a child with argv from gszProgramDir and waits for
// it, passing the end signals on to it; fills gExitRecord, then changes
// back into the staging directory (its descriptor). SIGCHLD is set to its
// default first; the child starts with default dispositions and an empty
// mask. A signal recorded during staging ends the run instead; a staging
// directory whose name leads elsewhere, fork and wait failures end the
// process with status 255.
void RunSetupProgram(char **argv);

// The exit-status rule: the child's status when it exited by itself, else 1.
int ExitStatus(void);

// The whole run: start-up, the event loop and its handlers. Never returns.
[[noreturn]] void LauncherMain(int argc, char **argv);

#endif
