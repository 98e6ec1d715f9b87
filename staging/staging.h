// Setup staging as the launcher sees it. Staging unpacks the setup archives
// ("f0_" members of the launcher file, or "f0_" files beside the launcher)
// into a private staging directory under the temporary directory and
// writes setup.ini and zimrc there; this face holds what the launcher calls:
// staging the setup files, the check that the directory is still the one
// made and its removal, the launcher file's own options that read it
// instead of running it, and the signals that end the run. What staging's
// own files share with each other, and the observers of its tests, are in
// staging/staging_internal.h, which nothing outside staging and its tests
// includes.
//
// Launcher operations return nonzero (1) for success and 0 for failure
// unless said otherwise. Fatal conditions end the process through
// FatalExit() with status 255; nothing is unwound.
#ifndef QV_STAGING_STAGING_H
#define QV_STAGING_STAGING_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include "base/base.h"

struct ArchDirectory;

// The staging directory's identity, one record for the run (gStagingDir,
// defined in staging/state.cpp). Only staging writes it; the launcher reads
// it through GetStagingDir, and patch mode is handed its path and
// descriptor. ResetStagingState sets it back to its start value (empty
// path, no descriptor, no owner).
struct StagingDirRecord {
    // Absolute path; set by CreateStagingDir (tests set it before
    // OpenStagingDir). Read for the messages, the links' targets, the setup
    // program's path, patch mode and the removal's last step.
    char szPath[QV_PATH_SIZE];
    // The directory, opened by CreateStagingDir (or OpenStagingDir) right
    // after its creation and closed by KillSetupDir; -1 when none. The
    // launcher's own work inside the directory goes through it.
    int nFd;
    // The process that created it: set by CreateStagingDir once the
    // directory exists, cleared by KillSetupDir. 0 while there is no
    // staging directory of this run to remove; a fatal exit removes it only
    // in this process, never in a child forked from it.
    pid_t nOwner;
    // Device and inode of the directory kept in nFd, recorded with it;
    // meaningful only while nFd is open (StagingDirIsIntact compares them).
    dev_t nDev;
    ino_t nIno;
};

// The staging directory's record, for reading. Returns it (never null).
const struct StagingDirRecord *GetStagingDir(void);

// Sets every piece of staging's process-wide state (staging_internal.h)
// back to its start value (tests).
void ResetStagingState(void);

// Whether gStagingDir.szPath still names the directory kept in gStagingDir.nFd
// (same device and inode, not a link). Returns 1 or 0; 0 when none is kept.
int StagingDirIsIntact(void);

// Removes the staging directory kept in gStagingDir.nFd with everything in
// it, whatever its depth: each subdirectory opened relative to its parent's
// descriptor without following a symbolic link (a link is removed itself,
// never what it points to), so that nothing outside the staging tree is
// ever touched, whatever the current directory and the name now lead to; a
// subdirectory on another file system (a mount point) is not entered and
// stays. Directories of the effective user get the owner's read, write and
// search bits before they are emptied. Every entry that stays is named on
// standard error with the cause ("cannot remove PATH (WHY)"), once; the
// directories above it stay without a line of their own. With more than
// one worker (WorkerCount, as for unpacking) the tree is dealt out to
// forked removal workers first, each removing whole entries under the same
// rules, and then walked once more here. Then closes the
// descriptor, changes to gszProgramDir and removes the directory by its
// name when that still leads to it. Clears gStagingDir.nOwner. Returns the
// rmdir result (0 on success, -1 when the directory stays), or 0 when no
// directory is kept.
int KillSetupDir(void);

// Archive mode, with the directory offset read from the archive marker
// (kept in nSetupSize) and whether "-extract" was given: opens the launcher
// file as the archive, checks its signature where a trust directory exists
// (a refusal ends the process), handles "-extract" (ends the process),
// otherwise stages through InstallSetupFile().
void InstallBigSetupFile(uint64_t nDirOffset, int bExtract);

// Stages the setup files (archive: the open archive, or null in loose-file
// mode) in the fixed order: (loose-file mode: the trust check, which
// refuses it where a trust directory exists) staging directory, library
// pass, links, patch
// count pass, free-space check (the members, the allowance and, in archive
// mode, the largest setup archive's copy), main pass, the check that every
// member is staged (CheckSetupArchivesUnpacked), patch copy pass, 100
// percent, setup.ini, zimrc, executable bits, a check that "setup" is
// there, links again; the launcher then posts EVENT_UNPACKED. Returns 1;
// every failure ends the process through FatalExit, which removes the
// staging directory.
int InstallSetupFile(struct ArchDirectory *archive);

// --- the launcher file's own options that read it (staging/own.cpp) -----
//
// Each reads the launcher file gszProgramPath as its archive (archive
// mode only: a launcher without one is refused), writes what it says on
// standard output, and returns once its work is done; every failure ends
// the process through FatalExit with a message (the launcher makes its
// status 1). Nothing stays in the temporary directory.

// "--qvsetup-info": the launcher program (launcherVersion, the running
// program's), the layout, the members with their sizes and kinds, the
// volumes, the checksum record and the signature block's key id, unchecked.
void ShowLauncherFileInfo(const char *launcherVersion);

// "--qvsetup-list": one line per member of every setup and product archive
// ("ARCHIVE SIZE NAME", names escaped), through the engine's enumeration of
// a copy of the archive's end in a private directory below the temporary
// directory, which is removed again.
void ListLauncherFileArchives(void);

// The target directory DIR of "--qvsetup-extract" and "--qvsetup-unpack"
// is made (its last component only: the directory above must exist), or
// taken when it is an empty directory already; anything else is refused
// before anything is written.

// "--qvsetup-extract DIR": the setup archives' files into DIR as staging
// unpacks them into the staging directory (the trust check, both passes
// with their workers, the checks, the library links), but neither setup.ini
// nor zimrc is written and nothing runs. The copies of the setup archives
// pass through DIR, as through the staging directory. A failure or a
// signal leaves what was written in DIR.
void ExtractSetupArchivesTo(const char *dir);

// "--qvsetup-unpack MEMBER DIR": the files of the product archive member
// (its name as the directory holds it, exactly: "f_" and all) into DIR,
// with the trust check, the checksum check of its copy, the engine's
// screening, options and path safety as for a setup archive, and the
// progress as text. The copy lies in a private directory below the
// temporary directory, removed again, also when the unpacking fails; what
// was written in DIR stays.
void UnpackProductArchiveTo(const char *member, const char *dir);

// --- signals that end the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT, ...) ----
//
// The handlers only record the signal. While staging runs, the unpacking
// loops and the progress callback poll it (EndIfSignalled) and end the run
// in normal code: the staging directory is removed, then the process ends
// by the same signal. While the setup program runs, the launcher passes the
// signal on to it and keeps waiting (RunSetupProgram).

// The signals that end the run are those whose default action ends the
// process and that come from outside (see signals.cpp for the list); the
// faults of a failing instruction and SIGABRT are not among them.

// Ignores SIGPIPE and SIGXFSZ, so that a write to a closed pipe or past the
// file size limit fails with EPIPE or EFBIG instead of ending the process;
// the first call notes how the launcher was started with them, for
// ResetChildSignals. The launcher calls it once it will not restart itself.
void IgnoreWriteSignals(void);

// Ends the run by the recorded signal when there is one (EndBySignal);
// returns otherwise. The polling point of every unpacking loop.
void EndIfSignalled(void);

// What a child starts with before its execv: the signals that end the run
// and SIGCHLD at their default dispositions (but an end signal the
// launcher inherited as ignored stays ignored), SIGPIPE and SIGXFSZ as the
// launcher was started with them (default or ignored), and an empty signal
// mask.
void ResetChildSignals(void);

// Puts into set (emptied first) the signals that end the run, less those
// that are ignored: the ones the launcher handles.
void EndSignalSet(sigset_t *set);

#endif
