// The check of a launcher file, as the launcher reads it and without
// running it: shared by qvpack verify and the launcher's "--qvsetup-check"
// (verify/verify.cpp).
//
// Each problem goes to a callback by address with the region it concerns
// and the member or volume it names; each volume and, at the end, each
// member goes to callbacks of their own, so that a caller can print lines
// (VerifyText_Problem and VerifyText_Summary print qvpack verify's text) or
// write another form. The embedded signature is the caller's step: it is
// called at its place in the order of the checks and reports through
// Verify_Problem.
#ifndef QV_VERIFY_VERIFY_H
#define QV_VERIFY_VERIFY_H

#include <stdint.h>

#include "archive/archive.h"

// What a member is to the check.
enum {
    VERIFY_KIND_SETUP = 0,   // a setup archive ("f0_"), tested by the engine
    VERIFY_KIND_PRODUCT = 1, // a product archive ("f_"), tested by the engine
    VERIFY_KIND_OTHER = 2    // anything else, read and checked against its checksum
};

// What the check found of a member.
enum {
    VERIFY_RESULT_OK = 0,       // read (and tested) without a problem
    VERIFY_RESULT_BAD = 1,      // a problem names it
    VERIFY_RESULT_UNCHECKED = 2 // not read: the volumes or the record are not sound
};

// One problem. The strings are valid during the call only.
struct VerifyProblem {
    const char *pszRegion; // "file", "program", "directory", "volume", "member",
                           // "record" or "signature"
    const char *pszMember; // the member's name as stored, or NULL
    int nVolume;           // the volume's number, or -1
    const char *pszText;   // the text of its line after "FILE: " (names escaped)
};

// Called with each problem as it is found; the result is not used.
typedef void (*VerifyProblemFn)(const VerifyProblem *pProblem, void *pContext);

// One member, reported once all checks are done.
struct VerifyMember {
    uint32_t nIndex;       // its place in the directory
    const char *pszName;   // its name as stored
    int nKind;             // VERIFY_KIND_
    uint64_t nSize;        // its size in bytes
    int nResult;           // VERIFY_RESULT_
};

// Called with each member in directory order; the result is not used.
typedef void (*VerifyMemberFn)(const VerifyMember *pMember, void *pContext);

// One volume as it was looked at (volume 0 is the file itself).
struct VerifyVolume {
    unsigned nIndex;       // its number
    const char *pszPath;   // its path
    uint64_t nExpected;    // the length the layout gives it
    int64_t nActual;       // its length, or -1 when it is missing or not a regular file
    int bOk;               // 1 when it is present, readable and of its length
};

// Called with each volume, in order, once the directory has been read;
// the result is not used.
typedef void (*VerifyVolumeFn)(const VerifyVolume *pVolume, void *pContext);

// Where the check stands: member nMember (counted from 1) of nMembers is
// about to be read; nDone of the nTotal bytes of all members are behind.
struct VerifyProgress {
    uint32_t nMember, nMembers;
    uint64_t nDone, nTotal;
};

// Called before each member is read, and once with nMember 0 at the end;
// the result is not used.
typedef void (*VerifyProgressFn)(const VerifyProgress *pProgress, void *pContext);

// The signature step, called once the members are done (when the directory
// was read), bSound 1 when the volumes are sound; it reports its problems
// through Verify_Problem. The result is not used.
typedef void (*VerifySignatureFn)(const ArchDirectory *pDir, int bSound, void *pContext);

// How to check, and where the findings go. Every callback may be NULL.
struct VerifyOptions {
    const char *pszProgram;       // starts the messages on standard error
    const char *pszScratchBase;   // where the scratch directory goes; NULL:
                                  // TMPDIR, else /tmp (also when it fails)
    VerifyProblemFn fnProblem;
    VerifyMemberFn fnMember;
    VerifyVolumeFn fnVolume;
    VerifyProgressFn fnProgress;
    VerifySignatureFn fnSignature;
    void *pContext;               // passed to every callback
};

// What was checked, for the summary.
struct VerifySummary {
    int bRead;          // 1 when the directory was read
    uint32_t nMembers;  // members in the directory
    int nTested;        // ZIP archives tested by the engine
    unsigned nVolumes;  // volumes of the layout
};

// Checks the launcher file at path: the file and its directory (read by
// the launcher's reader), every volume (present, a regular file that
// opens, exactly as long as the layout says), every member (inside the
// archive, a name no earlier one has without regard to case), the checksum
// record (the launcher program, the directory, every member's bytes), every
// setup and product archive copied into a scratch directory and decoded in
// full by the engine in test mode, then the caller's signature step, and
// that a setup archive holds the setup program "setup" (unless the record
// says it was made without one). The scratch directory (a new one, mode
// 0700) is removed again before it returns, and by the handlers of SIGINT,
// SIGTERM, SIGHUP and SIGPIPE that it installs meanwhile (a signal that
// was ignored stays ignored) and by a FatalExit meanwhile (gpFatalExitHook);
// the dispositions and the hook from before are restored.
// Returns the number of problems (a scratch directory that cannot be made
// counts as one, with a message on standard error and no callback), or -1
// after a message when memory is short.
int VerifyLauncherFile(const char *path, const VerifyOptions *pOpt, VerifySummary *pSummary);

// Reports a problem of the check that runs (from its signature step): the
// region, the member (or NULL), the volume (or -1), the formatted text.
void Verify_Problem(const char *pszRegion, const char *pszMember, int nVolume, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// 1 when a member of this name is a setup archive ("f0_") or a product
// archive ("f_"): a ZIP archive that the launcher unpacks or the check
// tests.
int Verify_IsZipMemberName(const char *name);

// 1 when the ZIP archive at path names a member "setup" at its top (the
// setup program of a setup archive), as the engine's enumeration lists it;
// 0 otherwise, also when the archive does not read (the engine's messages
// then go where standard error goes).
int Verify_ArchiveHoldsSetup(const char *path);

// The text form: prints the problem on standard output as "FILE: text",
// FILE escaped.
void VerifyText_Problem(const char *file, const VerifyProblem *pProblem);

// The text form's summary line on standard output: "FILE: sound: N members,
// M ZIP archives tested, V volumes" with no problem, else "FILE: N
// problems".
void VerifyText_Summary(const char *file, const VerifySummary *pSummary, int nProblems);

#endif
