// Staging's inside: what the staging files share with each other, and the
// observers its tests read. Only staging's own .cpp files and the tests of
// staging include it; the launcher's face is staging/staging.h.
//
// Launcher operations return nonzero (1) for success and 0 for failure
// unless said otherwise. Fatal conditions end the process through
// FatalExit() with status 255; nothing is unwound.
#ifndef QV_STAGING_STAGING_INTERNAL_H
#define QV_STAGING_STAGING_INTERNAL_H

#include <dirent.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "base/base.h"
#include "staging/staging.h"
#include "unzip/unzip.h"

// Staging's process-wide state, each variable documented where
// staging/state.cpp defines it; ResetStagingState sets it all back.
extern uint64_t nMinTempSize;
extern uint64_t gnTotalSize;
extern uint64_t gnTotalBytesWritten;
extern uint64_t gnLastBytesWritten;
extern unsigned char bIsKivLib;
extern unsigned char bUnpackLib;
extern uint64_t nSetupSize;
extern struct StagingDirRecord gStagingDir;

// Allowance added to the space needed (bytes).
enum { STAGING_ALLOWANCE_ARCHIVE = 8192000, STAGING_ALLOWANCE_LOOSE = 512000 };

// Writes the temporary directory into out (QV_PATH_SIZE bytes): TMP if set
// (also when empty), else TEMP if set, else TMPDIR if set, else "/var/tmp".
// The same checks apply whichever variable names it. A relative or empty
// value is made absolute against the current directory; a value that does
// not fit gives an empty out (errno ENAMETOOLONG), and so does a current
// directory that cannot be had (errno from getcwd). Returns out.
char *GetTempPath(char *out);

// The staging directory's name: "qv", STAGING_NAME_RANDOM random lower-case
// letters and digits, ".tmp" (STAGING_NAME_SIZE bytes with the NUL); a name
// that is taken already is drawn afresh, STAGING_NAME_TRIES names at most.
enum { STAGING_NAME_RANDOM = 8, STAGING_NAME_SIZE = 15, STAGING_NAME_TRIES = 100 };

// Results of OpenTempDir besides a descriptor.
enum {
    TEMPDIR_MISSING = -1,   // cannot be resolved or opened (errno says why)
    TEMPDIR_UNSAFE = -2     // refused; the reason is in why
};

// Opens the temporary directory dir (absolute) for creating the staging
// directory in it, after the safe-path check: dir is resolved to its
// physical path (written to physical, QV_PATH_SIZE bytes), then "/" and each
// component down to dir are opened one below the other, never through a
// link, and each must be owned by root or the effective user and must not
// be writable by group or others unless it is sticky. Returns the
// directory's descriptor (O_PATH, close-on-exec), TEMPDIR_MISSING (errno
// set; ENAMETOOLONG when the physical path does not fit), or
// TEMPDIR_UNSAFE with the component at fault and the reason in why (whySize
// bytes, cut to fit).
int OpenTempDir(const char *dir, char *physical, char *why, size_t whySize);

// The trust directory (staging/trust.cpp): the environment variable that
// names it, and the directory without it.
#define TRUST_DIR_ENV "QVSETUP_TRUSTED_KEYS"
#define TRUST_DIR_DEFAULT "/etc/qvsetup/trusted-keys"

// The trust directory in force: TRUST_DIR_ENV's value when it is set and
// not empty, else TRUST_DIR_DEFAULT.
const char *TrustDirectory(void);

// The trust check of the launcher file (archive, as opened by
// ArchDirectory_SetArchFile; NULL in loose-file mode), made before the
// staging directory: returns when there is no trust directory or the file
// carries a good signature of a trusted key; otherwise ends the process with
// "PROGRAM: PATH is not signed by a trusted key (WHY)" (or a message naming
// what could not be read) and status 255, nothing created.
void CheckTrustedSignature(struct ArchDirectory *archive);

// Names, creates (mode 0700) and enters the staging directory below the
// checked temporary directory (OpenTempDir), keeping its descriptor in
// gStagingDir.nFd and setting gStagingDir.nOwner. The name is drawn at random
// (STAGING_NAME_RANDOM) and made with mkdirat on the checked directory's
// descriptor; when it is taken (EEXIST) another is drawn. Every failure
// ends the process with its message, which says the cause, and status 255
// (through FatalExit, which also takes away the directory when it was
// made); an unsafe temporary directory does so before anything is created.
void CreateStagingDir(void);

// Opens gStagingDir.szPath as the kept staging directory (gStagingDir.nFd) and
// records its device and inode; the directory must be owned by the
// effective user. Returns 1, or 0 (nothing kept) when it cannot be opened,
// is a link or belongs to someone else.
int OpenStagingDir(void);

// The kept staging directory's entries for readdir (a fresh descriptor of
// it, so reading does not move gStagingDir.nFd); null when none is kept or
// it cannot be read. The caller closes it with closedir.
DIR *ListStagingDir(void);

// The clean-up of a run that ends early, by a fatal error or by a signal:
// ends the unpacking workers, if any run, and reaps them (KillWorkers), so
// that nothing writes into the staging directory while it goes, then
// removes the directory as KillSetupDir does (nothing when none is kept).
// Both ways out use it: RemoveStagingDirOnFailure and EndBySignal.
void EndWorkersAndRemoveStagingDir(void);

// For every way out of a run that fails: EndWorkersAndRemoveStagingDir
// when this process made the staging directory (gStagingDir.nOwner) and it
// has not been removed yet; nothing otherwise. CreateStagingDir makes it
// FatalExit's hook (gpFatalExitHook), so every fatal exit after the staging
// directory was made leaves nothing behind.
void RemoveStagingDirOnFailure(void);

// Directories of the way down that the removal keeps open at once (the
// lowest ones); those above are opened again on the way back up.
enum { REMOVE_OPEN_LEVELS = 32 };

// Removal workers that KillSetupDir started in this process (tests read it).
extern unsigned gnRemovalWorkersStarted;

// The two passes over the setup archives, as libraryPass gives them.
enum { PASS_MAIN = 0, PASS_LIBRARY = 1 };

// One pass over the appended archive's setup archives (copied out into the
// staging directory, handled, deleted). libraryPass: PASS_LIBRARY (1) or
// PASS_MAIN (0). The library pass copies of an archive that it does not
// extract only the end its enumeration reads (ZipEnumerationStart); the
// main pass replays the recorded enumerations where it can
// (ReplayRecordedEnumeration) and then copies only the archives it
// extracts, and a library archive only when an entry of its name lies in
// the staging directory (the copy replaces it and is deleted, as always).
// A setup archive that cannot be copied out completely, cannot be
// enumerated, holds a member that the engine cannot extract (the library
// pass screens every archive: VEZurorScreen), or whose extraction ends
// with a result other than 0, 1 or UZ_NOMATCH (no members) ends the
// process with a message naming it.
void UnpackBIG2Temp(struct ArchDirectory *archive, unsigned char libraryPass);

// Whether an engine result leaves a setup archive fully handled: UZ_OK,
// UZ_WARN, or UZ_NOMATCH, which a complete enumeration (or the extraction
// of an archive without members) gives with the pattern "*". Returns 1 or 0.
int EngineResultUsable(int r);

// Whether a member or file of this name is a setup archive (its name begins
// with "f0_"). Returns 1 or 0.
int IsSetupArchive(const char *name);

// Ends the run (FatalExit) for the setup archive name that could not be
// copied out of the launcher file: err is the copy's errno, 0 when the copy
// set none (the launcher file is damaged). The single-process pass and the
// workers' report share it.
[[noreturn]] void FailSetupArchiveCopy(const char *name, int err);
// The same for an archive of another kind, as the messages name it
// ("product archive").
[[noreturn]] void FailArchiveCopy(const char *kind, const char *name, int err);

// --- the end of a setup archive for the enumeration (ziptail.cpp) --------
//
// Positions handed out are multiples of ZIP_TAIL_ALIGN (bytes).
enum { ZIP_TAIL_ALIGN = 65536 };
// Where a copy of the end of a ZIP file of zipLen bytes must start at least
// to cover the engine's end-record search: 0 for a file of up to about 128
// KiB (the whole file).
uint64_t ZipTailWindowStart(uint64_t zipLen);
// The lowest position that the engine's enumeration of a ZIP file of zipLen
// bytes may read, given tail, the file's bytes from from (a
// ZipTailWindowStart) to its end: the window's start or the start of a
// central directory that an end record in it names, whichever is lower;
// for an end record with a Zip64 placeholder also the Zip64 locator before
// it, the Zip64 end records it may lead to and the central directory they
// place (64-bit values); 0 (the whole file) when from is 0, an end record
// is cut short, names a directory that would start before the file, or
// leads to a Zip64 end record that may lie below the window. A copy that
// holds the file's bytes from there on (the rest a hole) enumerates exactly
// as the whole file.
uint64_t ZipEnumerationStart(const unsigned char *tail, uint64_t from, uint64_t zipLen);
// Whether the enumeration of the ZIP file zipPath that gave the engine
// result r wrote nothing: r is UZ_OK or UZ_NOMATCH (no warning or error was
// written) and no end record in reach of the end-record search carries an
// archive comment (which the enumeration shows). Returns 1, or 0 also when
// the file cannot be read.
int ZipEnumerationIsSilent(const char *zipPath, int r);

// One pass over the setup archives in gszProgramDir; failures end the
// process as in UnpackBIG2Temp.
void Unpack2Temp(unsigned char libraryPass);

// The library pass over the setup archives (archive: the open archive, or
// null in loose-file mode: UnpackBIG2Temp or Unpack2Temp), then the
// allowance (AddSpaceAllowance).
void RunLibraryPass(struct ArchDirectory *archive);

// The main pass: in worker processes where that gives the same tree
// (UnpackMainPassInWorkers), else here; then every member of every setup
// archive must be staged (CheckSetupArchivesUnpacked).
void RunMainPass(struct ArchDirectory *archive);

// The checks and the extraction of one ZIP archive, shared by the setup
// archives and the launcher file's own options; kind names the archive in
// the messages ("setup archive", "product archive"), and every failure ends
// the process (FatalExit) naming it by zipPath.
// CheckEnumeration: an enumeration's engine result r must be usable
// (EngineResultUsable). ScreenArchive: a member that the engine cannot
// extract (its method, version, encryption, a size of 2 GiB or more) would
// be passed over, so it stops the run, naming the member and the engine's
// reason; what else the screening meets (a damaged archive) is left to the
// extraction to report. ExtractArchive: every member below the current
// directory with the engine's options "qq" and progress (or null); a result
// that is not usable stops the run, naming the archive shown (zipPath
// itself, or the member name of a copy that lies elsewhere).
void CheckEnumeration(const char *kind, const char *zipPath, int r);
void ScreenArchive(const char *kind, const char *zipPath);
void ExtractArchive(const char *kind, const char *zipPath, const char *shown,
                    VEZurorProgressCallBack64 progress);

// Copies as much of the member name of archive into the current directory
// as the engine's enumeration of it reads (see ZipEnumerationStart): the
// end of the file, the rest a hole (a small archive whole). *pStart is the
// position the copy starts at, 0 when it is whole. Returns 1, or 0 when a
// copy fails (errno as ArchDirectory_GetFileFrom leaves it). A partial copy
// is not checked against the checksum record.
int CopyArchiveEnd(struct ArchDirectory *archive, const char *name, uint64_t *pStart);

// Adds size to the 64-bit total *pTotal, which stays at UINT64_MAX rather
// than wrap (sizes that a damaged archive declares may come near 2^64).
void AddSaturated(uint64_t *pTotal, uint64_t size);

// Enumeration callback for VEZurorEnumFiles64 (and CopyFile's counting mode
// with a null name): adds size to nMinTempSize and gnTotalSize (64 bits,
// saturating at UINT64_MAX, so nothing clamps at 2 or 4 GiB), sets
// bIsKivLib / bUnpackLib for the member and records gszKivLibName.
// Returns 0; the result is not used.
int __EnumFilesCallBack(const char *name, uint64_t size, int32_t extra);

// Progress callback for VEZuror64 and CopyFile: bytesWritten is the bytes
// of the current member (or the size of the chunk) so far, 64 bits wide.
// Turns the totals into a percentage and hands it to DrawProgress.
void __UnzipCallback(uint64_t bytesWritten);

// The percentage shown for bytes done of total: done divided by
// (total / 100); a total of 1 to 99 bytes gives done * 100 / total instead
// of dividing by 0. Clamped to 0..100; 0 for a total of 0.
int ProgressPercent(uint64_t done, uint64_t total);

// Whether a file system with the given query values (fragment size, block
// size, blocks available to unprivileged users) has neededKiB KiB free. The
// unit is frsize, or bsize when frsize is 0; computed in 64 bits. Returns 1
// when there is room or the unit is 0 (nothing to compute with: the check
// is skipped), 0 when there is too little.
int SpaceSuffices(uint64_t neededKiB, uint64_t frsize, uint64_t bsize, uint64_t bavail);

// Adds to nMinTempSize (bytes, 64 bits) what staging needs besides the
// members: the setup program's allowance and, in archive mode (archive not
// null), the size of the largest setup archive of the launcher file, whose
// copy lies in the staging directory while it is extracted.
void AddSpaceAllowance(const struct ArchDirectory *archive);

// The free-space check: nMinTempSize is shifted to KiB and compared with
// what the file system holding dir offers. Returns 1 when there is room or
// the query fails (check skipped), 0 when the directory is full.
// nMinTempSize is left in KiB.
int CheckFreeSpace(const char *dir);

// Writes setup.ini into the staging directory: archive mode ("[source]",
// "path=" gszProgramPath, "big=1", "offset=" nSetupSize) or loose-file mode
// ("[source]", "path=" gszProgramDir). An entry of that name already in the
// staging directory is replaced, never written through. Returns 0 when it
// cannot be written.
int WriteSetupIni(int bArchiveMode);

// Writes zimrc into the staging directory: three lines, the last chosen by
// bPatch, no final line feed; replaces an entry of that name as
// WriteSetupIni does. Returns 0 when it cannot be written.
int WriteZimrc(int bPatch);

// Makes setup.bin, qlpatchlevel.sh, qlrev and setup in the staging
// directory mode 0700 where they are regular files (missing ones and any
// other entry, a symbolic link above all, are skipped); gszSetupPath ends
// as gStagingDir.szPath + "/setup".
void MakeSetupExecutable(void);

// makeSymLink for every entry of the staging directory.
void LinkStagedLibraries(void);

// Gives a versioned library name in the staging directory its short name
// (libkiv.so.3.0.1 -> libkiv.so.3) and adds the two compatibility names
// (libcppzhelper3C52.so, libkivhelper3C52.so). Links point to absolute paths
// in gStagingDir.szPath; existing names are left alone. Returns the number of
// links made.
int makeSymLink(const char *name);

// --- signals that end the run (signals.cpp) ---------------------------------

// The last signal that ends the run, recorded by the handler; 0 while none
// came. Set only by the handler; never cleared: the run ends by it.
extern volatile sig_atomic_t gnPendingSignal;

// Called by EndBySignal before its clean-up (EndWorkersAndRemoveStagingDir,
// which ends the unpacking workers itself); null when nothing else has to
// end first, as in the launcher. Tests put an observer there. Its result is
// none; it must return.
typedef void (*SignalEndHook)(void);
extern SignalEndHook gpSignalEndHook;

// Installs the recording handlers for the signals that end the run (no
// SA_RESTART, so that a blocking call returns and its loop sees the
// signal), but leaves a signal that is ignored ignored, ignores SIGPIPE and
// SIGXFSZ (IgnoreWriteSignals), and notes the launcher's own process: only
// that process cleans up.
void InstallSignalHandlers(void);

// Ends the run by sig: gpSignalEndHook, EndWorkersAndRemoveStagingDir, the
// default disposition back, sig unblocked and raised. In a process forked
// from the launcher (other than the setup program) nothing is removed: it
// only ends by sig. Never returns.
[[noreturn]] void EndBySignal(int sig);

// Sets every signal that ends the run back to its default disposition,
// but for those that are ignored: what an unpacking worker starts with, so
// that it ends by such a signal as any program does.
void DefaultEndSignals(void);

// --- parallel unpacking of the main pass (workers.cpp) ---------------------

// Most worker processes the main pass uses at once.
enum { WORKERS_MAX = 8 };

extern unsigned gnWorkersStarted;
extern unsigned gnEnumerationsReplayed;
extern void (*gpMainPassProgress)(uint64_t bytesWritten);
extern int (*gpWorkerExtract)(const char *zipfile, const char *pattern, const char *options,
                              VEZurorProgressCallBack64 progress);
extern void (*gpWorkerWaitHook)(void);
extern void (*gpWorkerStarted)(const char *zipPath);

// The library pass's record of every setup archive, for the workers:
// RecordSetupArchiveBegin before an archive is enumerated (zipPath as
// handed to the engine), RecordingEnumCallBack as the enumeration callback
// (records the member, then calls __EnumFilesCallBack with the same
// arguments and returns its result), RecordSetupArchiveEnd with the
// enumeration's result, whether the archive went to the library pass and
// whether the enumeration was silent (complete, with nothing written:
// ZipEnumerationIsSilent), which lets the main pass in one process replay
// it. When memory runs short the record is marked incomplete and the main
// pass runs in one process, enumerating every archive again.
void RecordSetupArchiveBegin(const char *zipPath);
int RecordingEnumCallBack(const char *name, uint64_t size, int32_t extra);
void RecordSetupArchiveEnd(int enumResult, int bLibrary, int bSilent);
// The main pass in one process, at the setup archive zipPath (as handed to
// the engine): when the record's next archive is that one, moves on to the
// next record, and when its enumeration was recorded complete and silent,
// feeds its members to __EnumFilesCallBack as the engine's enumeration
// does (bIsKivLib and bUnpackLib cleared first, then every member in order,
// with the extra value 0), puts the enumeration's result into *pResult and
// returns 1. Returns 0 and calls nothing otherwise (an incomplete record,
// another archive, none left, an enumeration that wrote something): the
// engine enumerates that one.
int ReplayRecordedEnumeration(const char *zipPath, int *pResult);

// The number of workers: QVSETUP_JOBS when it is a number of 1 or more,
// else the online processors; at most WORKERS_MAX, at least 1.
int WorkerCount(void);

// Whether the recorded main pass may run in workers: every enumeration was
// complete, at least two archives are left for the main pass, every member
// name is one the engine's name mapping takes (no ".." component, not
// empty, at most 1000 bytes; for an archive made on Unix or on another
// system: both paths count where they differ), and no path that a
// main-pass archive writes (a member: a file, a link or a directory entry)
// is written by another one, is a directory on the way to another one's
// path or already exists in the current directory (the staging directory),
// where a directory on the way is there as a directory or not at all. In
// archive mode (bArchiveMode) the copies of the setup archives count as
// paths of their archives. Returns 1 or 0.
int MainPassMayRunInWorkers(int bArchiveMode);

// How many of nSlots workers the free space allows in archive mode, where
// every running worker has a copy of its setup archive in the staging
// directory: the largest n for which nMemberBytes (the main pass's members)
// plus the n largest copies (aLargestCopies, descending, nSlots of them)
// fit what the file system offers (SpaceSuffices with frsize, bsize,
// bavail). Returns 1 to nSlots.
int WorkersThatFit(int nSlots, uint64_t nMemberBytes, const uint64_t *aLargestCopies,
                   uint64_t frsize, uint64_t bsize, uint64_t bavail);

// The main pass in up to WorkerCount() forked workers (archive: the open
// archive, or null in loose-file mode), with the enumerations and the
// progress replayed in the order of the single-process pass. Returns 0
// without having done anything when the pass must run in one process
// (WorkerCount() 1, MainPassMayRunInWorkers 0, free space for the copies of
// one worker only, or the first worker cannot be started); then the caller
// runs UnpackBIG2Temp/Unpack2Temp as usual.
// The workers take the archives the largest first (the recorded members'
// sizes summed; of equal ones the first in the pass); gpWorkerStarted sees
// each start. Returns 1 when the pass is done. When an archive fails (its copy out of
// the launcher file, a worker ended by a signal or without a result, an
// engine result other than 0 or 1), no further worker is started and, once
// every worker has ended, the first failed archive of the pass is named in
// one message, the staging directory is removed and the process exits with
// status 255.
int UnpackMainPassInWorkers(struct ArchDirectory *archive);

// After the main pass: every member that the library pass recorded (of
// every setup archive, both passes) must be in the staging directory, as
// the engine makes its path: a directory entry as a directory, any other
// member as something else (a file, a link). Names whose path depends on
// the system the archive was made on (see MainPassMayRunInWorkers) are left
// to the engine's result. Otherwise
// the run ends (FatalExit) naming the first such archive and member.
// Returns when all are there, or when the record is incomplete.
void CheckSetupArchivesUnpacked(void);

// Ends every running worker (SIGKILL) and waits until each has exited, so
// that the staging directory can be removed with nothing writing into it.
// Does nothing when no worker runs. Normal code only (not from a signal
// handler): EndWorkersAndRemoveStagingDir calls it before it removes the
// directory.
void KillWorkers(void);

// Ends the workers and forgets the library pass's record (tests; also
// called by ResetStagingState).
void ResetWorkerState(void);

#endif
