// Launcher control: the entry point, the option scan, the program path and
// the library-path restart, and the run's shared path buffers.
//
// Every path buffer is a fixed process-wide buffer of QV_PATH_SIZE
// characters, empty at start, holding one zero-terminated path. Writers
// bound every copy; a value that does not fit is refused, never cut.
#ifndef QV_LAUNCHER_LAUNCHER_H
#define QV_LAUNCHER_LAUNCHER_H

enum { QV_PATH_SIZE = 1024 };

extern const char *gpProgramName;           // argv[0]: first "%s" of messages
extern char gszProgramPath[QV_PATH_SIZE];   // absolute path of the launcher file
extern char gszProgramDir[QV_PATH_SIZE];    // its directory part
extern char gszExtractDir[QV_PATH_SIZE];    // "-extract" value
extern char gszPatchPath[QV_PATH_SIZE];     // "-patch" value

// Writes the printf-style message to standard error and ends the process
// with status 255. Nothing is unwound. Used for every fatal launcher error.
[[noreturn]] void FatalExit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
