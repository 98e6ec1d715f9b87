// Parallel unpacking of the main pass. The setup archives that the main
// pass extracts are handed to forked worker processes; each runs the ZIP
// engine on one archive in the staging directory and sends the engine's
// progress calls back through a pipe. The engine stays single-threaded:
// every worker is a process of its own with its own copy of the engine's
// state.
//
// The launcher alone draws progress, and it replays the main pass exactly as
// one process would see it: archive by archive in the order of the pass,
// first the archive's enumeration (recorded in the library pass, which
// enumerates every setup archive, and fed to __EnumFilesCallBack again),
// then the progress reports of its extraction, in the order the worker made
// them, to the progress callback. Reports of archives further on are kept
// until their turn. So the totals, the percentages and the dots are the same
// values in the same order as with one process; only their moments differ.
//
// Workers are used only where their order cannot change the staged tree: no
// path that a main-pass archive writes (a file, a link, a directory entry,
// whose mode is set at the end of its archive) may be written by another
// one or be a directory on the way to another one's path, none may exist
// already in the staging directory (what the library pass and the links
// left there), where a directory on the way must be a directory if it is
// there, and in archive mode no member may be named like the copy of a
// main-pass setup archive. Directories that several archives only pass
// through are fine: the engine makes them with the same mode whichever
// comes first, and takes one that another worker has just made. The paths
// compared are those the engine's name mapping makes of the names (see
// MappedPath): an archive made on Unix keeps its names as stored, one made
// elsewhere loses what that system's syntax marks, and as the record does
// not say which it is, both paths count. A name neither
// mapping takes, a damaged enumeration, QVSETUP_JOBS=1, a single processor,
// free space for one archive copy at a time only (archive mode), fewer than
// two main-pass archives or a first worker that cannot be started keep the
// whole pass in one process as before.
//
// The workers take the archives the largest first (the members' sizes that
// the library pass recorded), so that no large archive started late forms
// the tail of the pass; the replay keeps the pass's order all the same.
//
// When an archive fails, no further worker is started; once the last one
// has ended, the run stops through FatalExit with the message the
// single-process pass gives, naming the first failed archive of the pass.
//
// The library pass's record of every setup archive's members serves one
// more end: after the main pass, however it ran, each member must be
// staged (CheckSetupArchivesUnpacked), so that no member the engine passed
// over without an error reaches the setup program as missing.
//
// A worker gets standard input on /dev/null and the launcher's signal
// handlers back at their defaults (SIGPIPE and SIGXFSZ stay ignored), and
// it never calls into the X library.
// It copies its archive out of the launcher file (archive mode), extracts
// it, deletes the copy, sends the engine's result and leaves with _exit, so
// that nothing of the launcher's (its stdio buffers, emptied before the
// fork, atexit handlers, the X connection) is flushed or closed a second
// time.
#include "staging/staging_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/archive.h"
#include "unzip/unzip.h"

enum {
    // One message through a worker's pipe: a kind and a value, 64 bits
    // each (16 bytes), so that a progress report of 2 GiB or more arrives
    // whole.
    WREC_PROGRESS = 1,   // value: the engine's progress report
    WREC_RESULT = 2,     // value: the engine's result; the last message
    WREC_COPYFAIL = 3,   // value: errno of the failed copy out of the launcher file
    WREC_SIZE = 16,
    // Messages a worker collects before it writes them (4096 bytes, one
    // atomic pipe write), and the most that one read of the launcher gets.
    WREC_BATCH = 256,
    // Longest member name compared; longer ones keep the pass in one process
    // (the engine cuts components at its name buffer's size).
    PLAIN_NAME_MAX = 1000,
    // A record's result, copy errno or enumeration result not known yet.
    WREC_NONE = -1,
    // A worker's exit status when it sends no result, and the highest one:
    // a result above it leaves the worker with this status.
    WORKER_EXIT_FAILED = 255
};

// A member as the enumeration reported it.
struct EnumMember {
    char *pName;
    uint64_t nSize;
};

// One setup archive of the run, in the order of the passes.
struct SetupArchive {
    char *pPath;                 // ZIP path handed to the engine: the member
                                 // name (archive mode, the copy in the
                                 // staging directory) or the path beside
                                 // the launcher
    struct EnumMember *aMembers; // what the library pass enumerated
    uint32_t nMembers;
    uint32_t nMembersCap;
    uint64_t nUnpackedSize;      // the members' sizes summed (saturating)
    int nEnumResult;             // the enumeration's engine result,
                                 // WREC_NONE none yet
    unsigned char bLibrary;      // extracted in the library pass
    unsigned char bSilent;       // its enumeration wrote nothing and
                                 // succeeded: the main pass in one
                                 // process may replay it

    // The main pass in workers.
    pid_t pid;                   // the running worker, 0 when none
    int fd;                      // read end of its pipe, -1 when closed
    unsigned char bEnded;        // worker gone (or run in the launcher)
    unsigned char bEnumReplayed; // enumeration fed to __EnumFilesCallBack
    unsigned char bPaused;       // report buffer cannot grow: pipe left
                                 // unread until the archive's turn
    uint64_t *aReports;          // reports kept until the archive's turn
    uint32_t nReports;
    uint32_t nReportsCap;
    uint32_t nReplayed;          // reports of aReports already replayed
    unsigned char aCarry[WREC_SIZE]; // start of a message cut by a read
    unsigned nCarry;
    int nResult;                 // engine result sent, WREC_NONE none yet
    int nCopyErrno;              // errno of a failed copy, WREC_NONE none
    int nWaitStatus;             // waitpid status once reaped
    unsigned char bWaited;       // nWaitStatus is valid
    unsigned char bHandedOut;    // given to a worker (or run in the launcher)
};

// The setup archives the library pass met, in its order; filled by
// RecordSetupArchiveBegin/End and RecordingEnumCallBack, used by the main
// pass in workers, emptied by ResetWorkerState. Lives for the run.
static struct SetupArchive *gaSetupArchives = NULL;
static uint32_t gnSetupArchives = 0;
static uint32_t gnSetupArchivesCap = 0;
// Memory ran short while recording: the record is incomplete, so the main
// pass runs in one process. Cleared by ResetWorkerState.
static unsigned char gbRecordIncomplete = 0;
// Index of the archive whose enumeration and reports are replayed next.
static uint32_t gnReplayCursor = 0;
// Index of the record that the main pass in one process replays next
// (ReplayRecordedEnumeration); cleared by ResetWorkerState.
static uint32_t gnOnePassCursor = 0;

// Workers started by UnpackMainPassInWorkers in this run (tests read it);
// cleared by ResetWorkerState.
unsigned gnWorkersStarted = 0;
// Enumerations that the main pass in one process replayed from the record
// in this run (tests read it); cleared by ResetWorkerState.
unsigned gnEnumerationsReplayed = 0;
// The progress callback of the main pass, in one process and for the
// replay of the workers' reports: __UnzipCallback (tests put an observer in
// front of it); set back by ResetWorkerState.
void (*gpMainPassProgress)(uint64_t bytesWritten) = __UnzipCallback;
// The extraction of one setup archive in the main pass in workers (in a
// worker, or in the launcher when none starts): VEZuror64 (tests put a
// stand-in in front of it, e.g. one that reports progress beyond 4 GiB);
// set back by ResetWorkerState.
int (*gpWorkerExtract)(const char *zipfile, const char *pattern, const char *options,
                       VEZurorProgressCallBack64 progress) = VEZuror64;
// Called (when not null) at every turn of the launcher's wait for its
// workers (so also right after a signal interrupted the wait) and once more
// after the last worker ended when one has failed, before the failure is
// reported. The signal clean-up sets it: when it has recorded a signal it
// ends the workers with KillWorkers(), removes the staging directory and
// ends the process; otherwise it returns. Null at start; set back by
// ResetWorkerState.
void (*gpWorkerWaitHook)(void) = NULL;
// Called (when not null) in the launcher each time a worker has been
// started, with its archive's path as handed to the engine: tests see the
// order of the starts. Null at start; set back by ResetWorkerState.
void (*gpWorkerStarted)(const char *zipPath) = NULL;

// In a worker: the write end of its pipe and the messages not yet written
// (set by the worker itself, after the fork). In the launcher -1 and 0;
// set back by ResetWorkerState.
static int gnWorkerFd = -1;
static uint64_t gaWorkerOut[WREC_BATCH * 2];
static unsigned gnWorkerOut = 0;
// The launcher's signal mask from before the parallel pass, which blocks
// the signals that end the run while it runs: the mask of the wait for the
// workers (ppoll unblocks them only there, atomically, so that one that
// comes just before the wait cuts it short) and the mask every worker
// starts with. Set by UnpackMainPassInWorkers.
static sigset_t gWaitMask;

// --- the record of the library pass ----------------------------------------

static void FreeSetupArchive(struct SetupArchive *rec)
{
    for (uint32_t i = 0; i < rec->nMembers; i++)
        free(rec->aMembers[i].pName);
    free(rec->aMembers);
    free(rec->aReports);
    free(rec->pPath);
    if (rec->fd >= 0)
        close(rec->fd);
}

void ResetWorkerState(void)
{
    KillWorkers();
    for (uint32_t i = 0; i < gnSetupArchives; i++)
        FreeSetupArchive(&gaSetupArchives[i]);
    free(gaSetupArchives);
    gaSetupArchives = NULL;
    gnSetupArchives = 0;
    gnSetupArchivesCap = 0;
    gbRecordIncomplete = 0;
    gnReplayCursor = 0;
    gnOnePassCursor = 0;
    gnWorkersStarted = 0;
    gnEnumerationsReplayed = 0;
    gpMainPassProgress = __UnzipCallback;
    gpWorkerExtract = VEZuror64;
    gpWorkerWaitHook = NULL;
    gpWorkerStarted = NULL;
    gnWorkerFd = -1;
    gnWorkerOut = 0;
}

// The archive being recorded, or null when none is (or memory ran short).
static struct SetupArchive *CurrentRecord(void)
{
    if (gbRecordIncomplete || gnSetupArchives == 0)
        return NULL;
    return &gaSetupArchives[gnSetupArchives - 1];
}

void RecordSetupArchiveBegin(const char *zipPath)
{
    if (gbRecordIncomplete)
        return;
    if (gnSetupArchives == gnSetupArchivesCap) {
        uint32_t cap = gnSetupArchivesCap ? gnSetupArchivesCap * 2 : 16;
        void *p = realloc(gaSetupArchives, cap * sizeof(*gaSetupArchives));
        if (p == NULL) {
            gbRecordIncomplete = 1;
            return;
        }
        gaSetupArchives = (struct SetupArchive *)p;
        gnSetupArchivesCap = cap;
    }
    struct SetupArchive *rec = &gaSetupArchives[gnSetupArchives];
    memset(rec, 0, sizeof(*rec));
    rec->fd = -1;
    rec->nResult = WREC_NONE;
    rec->nCopyErrno = WREC_NONE;
    rec->nEnumResult = WREC_NONE;
    rec->pPath = strdup(zipPath);
    if (rec->pPath == NULL) {
        gbRecordIncomplete = 1;
        return;
    }
    gnSetupArchives++;
}

int RecordingEnumCallBack(const char *name, uint64_t size, int32_t extra)
{
    struct SetupArchive *rec = CurrentRecord();
    if (rec != NULL && name != NULL) {
        if (rec->nMembers == rec->nMembersCap) {
            uint32_t cap = rec->nMembersCap ? rec->nMembersCap * 2 : 16;
            void *p = realloc(rec->aMembers, cap * sizeof(*rec->aMembers));
            if (p == NULL) {
                gbRecordIncomplete = 1;
                return __EnumFilesCallBack(name, size, extra);
            }
            rec->aMembers = (struct EnumMember *)p;
            rec->nMembersCap = cap;
        }
        char *copy = strdup(name);
        if (copy == NULL) {
            gbRecordIncomplete = 1;
        } else {
            rec->aMembers[rec->nMembers].pName = copy;
            rec->aMembers[rec->nMembers].nSize = size;
            rec->nMembers++;
            AddSaturated(&rec->nUnpackedSize, size);
        }
    }
    return __EnumFilesCallBack(name, size, extra);
}

void RecordSetupArchiveEnd(int enumResult, int bLibrary, int bSilent)
{
    struct SetupArchive *rec = CurrentRecord();
    if (rec == NULL)
        return;
    rec->nEnumResult = enumResult;
    rec->bLibrary = bLibrary != 0;
    rec->bSilent = bSilent != 0;
}

int ReplayRecordedEnumeration(const char *zipPath, int *pResult)
{
    if (gbRecordIncomplete || gnOnePassCursor >= gnSetupArchives)
        return 0;
    const struct SetupArchive *rec = &gaSetupArchives[gnOnePassCursor];
    if (strcmp(rec->pPath, zipPath) != 0)
        return 0;
    gnOnePassCursor++;
    if (rec->nEnumResult == WREC_NONE || !rec->bSilent)
        return 0;
    // As the engine's enumeration: the flags cleared first, then every
    // member in the order it reported them.
    bIsKivLib = 0;
    bUnpackLib = 0;
    for (uint32_t m = 0; m < rec->nMembers; m++)
        __EnumFilesCallBack(rec->aMembers[m].pName, rec->aMembers[m].nSize, 0);
    *pResult = rec->nEnumResult;
    gnEnumerationsReplayed++;
    return 1;
}

// --- may the main pass run in workers? -------------------------------------

int WorkerCount(void)
{
    const char *value = getenv("QVSETUP_JOBS");
    if (value != NULL && value[0] != '\0') {
        char *end;
        errno = 0;
        long n = strtol(value, &end, 10);
        if (*end == '\0' && errno == 0 && n >= 1)
            return n > WORKERS_MAX ? WORKERS_MAX : (int)n;
        // Anything else is not a number of workers: the default.
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1)
        return 1;
    return n > WORKERS_MAX ? WORKERS_MAX : (int)n;
}

// Writes into out (PLAIN_NAME_MAX + 1 bytes) the path that the engine makes
// of name (VEZurorMapName) for an archive made on Unix (bForeign 0) or on
// another system (bForeign 1), its components joined by '/' without empty
// and "." components. *pbNamed (when not null) tells whether the name's
// last component is one of them: one that maps to nothing or to "." names
// no file, so that the path is the directories on the way only. Returns 1,
// or 0 for a ".." component, nothing left, or a name longer than
// PLAIN_NAME_MAX.
static int MappedPath(const char *name, int bForeign, char *out, int *pbNamed)
{
    // The mapping never makes a path longer than the name.
    char mapped[PLAIN_NAME_MAX + 1];
    if (strlen(name) > PLAIN_NAME_MAX || !VEZurorMapName(name, !bForeign, mapped, sizeof mapped))
        return 0;
    size_t n = 0;
    int bNamed = 0;
    for (const char *c = mapped;;) {
        const char *slash = strchr(c, '/');
        size_t clen = slash ? (size_t)(slash - c) : strlen(c);
        if (clen == 2 && c[0] == '.' && c[1] == '.')
            return 0;
        bNamed = clen > 1 || (clen == 1 && c[0] != '.');
        if (bNamed) {
            if (n > 0)
                out[n++] = '/';
            memcpy(out + n, c, clen);
            n += clen;
        }
        if (!slash)
            break;
        c = slash + 1;
    }
    out[n] = '\0';
    if (pbNamed != NULL)
        *pbNamed = bNamed;
    return n > 0;
}

// Whether name holds a byte that only the syntax of an archive made on
// another system gives a meaning to: without one (the common case), both
// mappings (MappedPath) make the same path of it.
static int HasForeignSyntax(const char *name)
{
    return strpbrk(name, "\\;[<") != NULL;
}

// Writes into out (PLAIN_NAME_MAX + 1 bytes) the path that the engine makes
// of name whichever system the archive was made on: both mappings
// (MappedPath) give it, or only one of them takes the name (the library
// pass's screen has refused the name of an archive of the other kind).
// Returns 1, or 0 when the two give different paths or neither takes it.
static int PlainKey(const char *name, char *out)
{
    if (!HasForeignSyntax(name))
        return MappedPath(name, 0, out, NULL);
    char foreign[PLAIN_NAME_MAX + 1];
    int bUnix = MappedPath(name, 0, out, NULL);
    int bForeign = MappedPath(name, 1, foreign, NULL);
    if (bForeign && !bUnix)
        memcpy(out, foreign, strlen(foreign) + 1);
    return (bUnix || bForeign) && (!bUnix || !bForeign || strcmp(out, foreign) == 0);
}

// Whether the member name, as the library pass recorded it, is in the
// staging directory: a directory entry as a directory, any other member as
// something else, never followed if it is a link. A name whose path depends
// on the system the archive was made on counts as there (the engine's
// result speaks for it).
static int MemberIsStaged(const char *name)
{
    char key[PLAIN_NAME_MAX + 1];
    if (!PlainKey(name, key))
        return 1;
    struct stat st;
    int dir = gStagingDir.nFd >= 0 ? gStagingDir.nFd : AT_FDCWD;
    if (fstatat(dir, key, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    size_t len = strlen(name);
    int bDirEntry = name[len - 1] == '/';   // not empty: PlainKey found a path
    return bDirEntry == (S_ISDIR(st.st_mode) != 0);
}

void CheckSetupArchivesUnpacked(void)
{
    if (gbRecordIncomplete)
        return;
    for (uint32_t i = 0; i < gnSetupArchives; i++) {
        const struct SetupArchive *rec = &gaSetupArchives[i];
        for (uint32_t m = 0; m < rec->nMembers; m++) {
            if (!MemberIsStaged(rec->aMembers[m].pName))
                FatalExit("\n%s: the setup archive %s was not unpacked completely: %s is missing\n",
                          gpProgramName, printable_name(rec->pPath),
                          printable_name(rec->aMembers[m].pName));
        }
    }
}

// Whether the record allows workers at all: complete, every enumeration
// sound (EngineResultUsable; anything else is a damaged archive, which the
// single-process pass reports) and at least two archives for the main
// pass.
static int RecordAllowsWorkers(void)
{
    if (gbRecordIncomplete)
        return 0;
    uint32_t nMain = 0;
    for (uint32_t i = 0; i < gnSetupArchives; i++) {
        if (!EngineResultUsable(gaSetupArchives[i].nEnumResult))
            return 0;
        if (!gaSetupArchives[i].bLibrary)
            nMain++;
    }
    return nMain >= 2;
}

// A path that a main-pass archive makes, and the archive that makes it:
// written (a member: a file, a link or a directory entry, whose mode is set
// at the end of its archive) or only on the way to one (a directory that
// the engine creates, with its default mode, because something below it is
// written). Two archives collide on a path that both make when one of them
// writes it; a directory that several only pass through is made the same
// whichever comes first (the engine takes one that another worker has just
// made as its own).
struct PathKey {
    const char *pKey;   // into KeySet.pText once every key is in
    size_t nOffset;     // of the path in KeySet.pText
    uint32_t nOwner;
    unsigned char bWritten;
};

// The paths of the main-pass archives, and their text, one path after the
// other with its '\0'.
struct KeySet {
    struct PathKey *aKeys;
    size_t nKeys;
    size_t nKeysCap;
    char *pText;
    size_t nText;
    size_t nTextCap;
};

// The last path that an archive's mapping (Unix or other) added, so that
// the directories on the way that it shares with the next one go in once:
// an archive's members mostly come directory by directory.
struct LastPath {
    char szPath[PLAIN_NAME_MAX + 1];
    size_t nWayEnd;     // its directories on the way end at or before this
};

static void FreeKeySet(struct KeySet *set)
{
    free(set->aKeys);
    free(set->pText);
}

// Makes room in set for nKeys more keys and nText more bytes of text (at
// least doubling what grows). Returns 1, or 0 when memory is short.
static int ReserveKeys(struct KeySet *set, size_t nKeys, size_t nText)
{
    if (set->nKeysCap - set->nKeys < nKeys) {
        size_t cap =
            set->nKeysCap * 2 > set->nKeys + nKeys ? set->nKeysCap * 2 : set->nKeys + nKeys;
        void *p = realloc(set->aKeys, cap * sizeof(*set->aKeys));
        if (p == NULL)
            return 0;
        set->aKeys = (struct PathKey *)p;
        set->nKeysCap = cap;
    }
    if (set->nTextCap - set->nText < nText) {
        size_t cap =
            set->nTextCap * 2 > set->nText + nText ? set->nTextCap * 2 : set->nText + nText;
        void *p = realloc(set->pText, cap);
        if (p == NULL)
            return 0;
        set->pText = (char *)p;
        set->nTextCap = cap;
    }
    return 1;
}

// Adds path's first len bytes as a key of owner. Returns 1, or 0 when memory
// is short.
static int AddKey(struct KeySet *set, const char *path, size_t len, uint32_t owner, int bWritten)
{
    if (!ReserveKeys(set, 1, len + 1))
        return 0;
    memcpy(set->pText + set->nText, path, len);
    set->pText[set->nText + len] = '\0';
    struct PathKey *key = &set->aKeys[set->nKeys++];
    key->pKey = NULL;
    key->nOffset = set->nText;
    key->nOwner = owner;
    key->bWritten = bWritten != 0;
    set->nText += len + 1;
    return 1;
}

// Adds the path (a mapped one, MappedPath) as owner's: each directory on the
// way that last did not add already, then the path itself, written or (an
// archive of the other kind, whose engine would refuse the member) a
// directory on the way too. Returns 1, or 0 when memory is short.
static int AddPath(struct KeySet *set, const char *path, int bWritten, uint32_t owner,
                   struct LastPath *last)
{
    size_t len = strlen(path);
    size_t wayEnd = len;
    if (bWritten) {
        const char *slash = (const char *)memrchr(path, '/', len);
        wayEnd = slash != NULL ? (size_t)(slash - path) : 0;
    }
    // In the directory of the last path (the common case): nothing new on
    // the way.
    if (wayEnd != last->nWayEnd || memcmp(path, last->szPath, wayEnd) != 0) {
        size_t same = 0;   // bytes that path and last's path share
        while (same < wayEnd && path[same] == last->szPath[same])
            same++;
        for (size_t end = 1; end <= wayEnd; end++) {
            if (path[end] != '/' && path[end] != '\0')
                continue;
            int bHad = end <= same && end <= last->nWayEnd &&
                       (last->szPath[end] == '/' || last->szPath[end] == '\0');
            if (!bHad && !AddKey(set, path, end, owner, 0))
                return 0;
        }
    }
    if (bWritten && !AddKey(set, path, len, owner, 1))
        return 0;
    memcpy(last->szPath, path, len + 1);
    last->nWayEnd = wayEnd;
    return 1;
}

// Adds the paths that the engine may make of name (the mappings of both
// kinds of archive that take it: MappedPath), once when they are the same.
// A directory entry writes its path; a member whose last component maps to
// nothing writes none (the engine refuses it). last holds each mapping's
// last path of the archive. Returns 1, or 0 when neither mapping takes the
// name or memory is short.
static int AddPathKeys(struct KeySet *set, const char *name, uint32_t owner, struct LastPath *last)
{
    char path[2][PLAIN_NAME_MAX + 1];
    int bTaken[2] = {0, 0};
    int bWritten[2] = {0, 0};
    int bDirEntry = name[0] != '\0' && name[strlen(name) - 1] == '/';
    // Without a byte of the other kind's syntax, one mapping gives both.
    // (The other's last path then stays behind: what it made is in all the
    // same.)
    int nMappings = HasForeignSyntax(name) ? 2 : 1;
    for (int k = 0; k < nMappings; k++) {
        int bNamed = 0;
        bTaken[k] = MappedPath(name, k, path[k], &bNamed);
        bWritten[k] = bDirEntry || bNamed;
    }
    int bTakenAtAll = bTaken[0] || bTaken[1];
    if (bTaken[0] && bTaken[1] && strcmp(path[0], path[1]) == 0) {
        bTaken[1] = 0;
        bWritten[0] |= bWritten[1];
    }
    for (int k = 0; k < nMappings; k++)
        if (bTaken[k] && !AddPath(set, path[k], bWritten[k], owner, &last[k]))
            return 0;
    return bTakenAtAll;
}

// The keys of the main-pass archives (and, in archive mode, their copies),
// each archive's in turn. Returns 1, or 0 when a name is one that neither
// mapping takes or memory is short.
static int CollectPathKeys(struct KeySet *set, int bArchiveMode)
{
    // Room for what usual names need (a path and a directory on the way of
    // its own for each, 64 bytes of text), so that the arrays seldom grow:
    // what is never touched of them costs nothing.
    size_t nNames = 0;
    for (uint32_t i = 0; i < gnSetupArchives; i++)
        nNames += gaSetupArchives[i].nMembers + 1u;
    if (!ReserveKeys(set, 2 * nNames, 64 * nNames))
        return 0;
    for (uint32_t i = 0; i < gnSetupArchives; i++) {
        const struct SetupArchive *rec = &gaSetupArchives[i];
        if (rec->bLibrary)
            continue;
        struct LastPath last[2];
        last[0].szPath[0] = '\0';
        last[0].nWayEnd = 0;
        last[1] = last[0];
        // The copy of a setup archive lies in the staging directory while
        // it is extracted: no member of another archive may have its name.
        if (bArchiveMode && !AddPathKeys(set, rec->pPath, i, last))
            return 0;
        for (uint32_t m = 0; m < rec->nMembers; m++)
            if (!AddPathKeys(set, rec->aMembers[m].pName, i, last))
                return 0;
    }
    for (size_t k = 0; k < set->nKeys; k++)
        set->aKeys[k].pKey = set->pText + set->aKeys[k].nOffset;
    return 1;
}

static int CompareKeys(const void *a, const void *b)
{
    return strcmp(((const struct PathKey *)a)->pKey, ((const struct PathKey *)b)->pKey);
}

// The end of the run of keys equal to keys[k] (count sorted keys), and in
// *pWritten whether one of them is written, in *pShared whether more than
// one archive makes the path.
static size_t KeyRunEnd(const struct PathKey *keys, size_t count, size_t k, int *pWritten,
                        int *pShared)
{
    size_t end = k;
    *pWritten = 0;
    *pShared = 0;
    for (; end < count && strcmp(keys[end].pKey, keys[k].pKey) == 0; end++) {
        *pWritten |= keys[end].bWritten;
        *pShared |= keys[end].nOwner != keys[k].nOwner;
    }
    return end;
}

// The first of the count sorted keys that does not sort before path.
static size_t FirstKeyFrom(const struct PathKey *keys, size_t count, const char *path)
{
    size_t lo = 0;
    size_t hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (strcmp(keys[mid].pKey, path) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Whether the path of keys[k] and the keys equal to it (count sorted keys)
// clashes with what the directory dirFd holds: something is there that an
// archive writes, or that is not a directory (not followed if it is a link)
// where they only pass through; a path that cannot be looked at counts as
// a clash. Sets *pEnd past the run, and *pAbsent when nothing is there.
static int StagedPathClashes(int dirFd, const struct PathKey *keys, size_t count, size_t k,
                             size_t *pEnd, int *pAbsent)
{
    int bWritten, bShared;
    *pEnd = KeyRunEnd(keys, count, k, &bWritten, &bShared);
    struct stat st;
    *pAbsent = 0;
    if (fstatat(dirFd, keys[k].pKey, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *pAbsent = errno == ENOENT;
        return !*pAbsent;
    }
    return bWritten || !S_ISDIR(st.st_mode);
}

// Whether what the current directory holds (the staging directory: what
// the library pass and the links left there) clashes with one of the count
// sorted keys (StagedPathClashes). Only the entries named like a key are
// looked into, and below a directory that the archives only pass through,
// the keys beneath it (each directory on the way before what is below it,
// as a path sorts before the paths that it starts, so that a link on the
// way is found before anything is looked up through it). A directory that
// cannot be read counts as a clash.
static int StagedEntryClashes(const struct PathKey *keys, size_t count)
{
    DIR *dir = opendir(".");
    if (dir == NULL)
        return 1;
    int fd = dirfd(dir);
    int bClash = 0;
    for (struct dirent *e; !bClash && (e = readdir(dir)) != NULL;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        size_t k = FirstKeyFrom(keys, count, e->d_name);
        if (k == count || strcmp(keys[k].pKey, e->d_name) != 0)
            continue;
        size_t end;
        int bAbsent;
        bClash = StagedPathClashes(fd, keys, count, k, &end, &bAbsent);
        if (bClash || bAbsent)   // gone since it was listed: nothing below
            continue;
        char below[sizeof(e->d_name) + 1];
        size_t len = strlen(e->d_name);
        memcpy(below, e->d_name, len);
        below[len++] = '/';
        below[len] = '\0';
        // The last path found absent: nothing below it need be looked up.
        const char *absent = NULL;
        size_t absentLen = 0;
        for (k = FirstKeyFrom(keys, count, below);
             !bClash && k < count && strncmp(keys[k].pKey, below, len) == 0; k = end) {
            if (absent != NULL && strncmp(keys[k].pKey, absent, absentLen) == 0 &&
                keys[k].pKey[absentLen] == '/') {
                int bWritten, bShared;
                end = KeyRunEnd(keys, count, k, &bWritten, &bShared);
                continue;
            }
            bClash = StagedPathClashes(fd, keys, count, k, &end, &bAbsent);
            if (bAbsent) {
                absent = keys[k].pKey;
                absentLen = strlen(absent);
            }
        }
    }
    closedir(dir);
    return bClash;
}

int MainPassMayRunInWorkers(int bArchiveMode)
{
    if (!RecordAllowsWorkers())
        return 0;
    struct KeySet set;
    memset(&set, 0, sizeof(set));
    int bDistinct = CollectPathKeys(&set, bArchiveMode);
    // One pass over the sorted paths: the archives that make one lie next
    // to each other.
    if (bDistinct) {
        qsort(set.aKeys, set.nKeys, sizeof(*set.aKeys), CompareKeys);
        for (size_t k = 0, end; k < set.nKeys && bDistinct; k = end) {
            int bWritten, bShared;
            end = KeyRunEnd(set.aKeys, set.nKeys, k, &bWritten, &bShared);
            bDistinct = !(bWritten && bShared);
        }
    }
    if (bDistinct)
        bDistinct = !StagedEntryClashes(set.aKeys, set.nKeys);
    FreeKeySet(&set);
    return bDistinct;
}

int WorkersThatFit(int nSlots, uint64_t nMemberBytes, const uint64_t *aLargestCopies,
                   uint64_t frsize, uint64_t bsize, uint64_t bavail)
{
    for (; nSlots > 1; nSlots--) {
        uint64_t need = nMemberBytes;
        for (int i = 0; i < nSlots; i++)
            AddSaturated(&need, aLargestCopies[i]);
        if (SpaceSuffices((need >> 10) + ((need & 1023) != 0), frsize, bsize, bavail))
            break;
    }
    return nSlots;
}

// The number of workers for archive mode, where each worker's copy of its
// setup archive lies in the staging directory beside what it extracts, so
// nSlots copies at once where one process has one. Lowered until the
// members of the main pass and the nSlots largest copies fit the space the
// staging directory's file system has now; a failed query changes nothing.
static int SlotsForTheSpace(struct ArchDirectory *archive, int nSlots)
{
    struct statvfs st;
    if (archive == NULL || statvfs(".", &st) != 0)
        return nSlots;
    uint64_t nMemberBytes = 0;
    uint64_t aLargest[WORKERS_MAX] = {0};   // descending
    for (uint32_t i = 0; i < gnSetupArchives; i++) {
        const struct SetupArchive *rec = &gaSetupArchives[i];
        if (rec->bLibrary)
            continue;
        AddSaturated(&nMemberBytes, rec->nUnpackedSize);
        const ArchFile *file = ArchDirectory_ExistsFile(archive, rec->pPath);
        uint64_t size = file != NULL ? file->nSize : 0;
        for (int k = 0; k < WORKERS_MAX; k++) {
            if (size > aLargest[k]) {
                uint64_t t = aLargest[k];
                aLargest[k] = size;
                size = t;
            }
        }
    }
    return WorkersThatFit(nSlots, nMemberBytes, aLargest, st.f_frsize, st.f_bsize, st.f_bavail);
}

// --- the worker ------------------------------------------------------------

static void FlushWorkerOut(void)
{
    if (gnWorkerOut > 0 &&
        !WriteAll(gnWorkerFd, (const char *)gaWorkerOut, gnWorkerOut * sizeof(gaWorkerOut[0])))
        _exit(WORKER_EXIT_FAILED);   // the launcher is gone
    gnWorkerOut = 0;
}

// Queues one message; an int value (a result, an errno) goes as its 64-bit
// two's complement and TakeMessage turns it back.
static void SendWorkerMessage(int kind, uint64_t value)
{
    if (gnWorkerOut + 2 > sizeof(gaWorkerOut) / sizeof(gaWorkerOut[0]))
        FlushWorkerOut();
    gaWorkerOut[gnWorkerOut++] = (uint64_t)kind;
    gaWorkerOut[gnWorkerOut++] = value;
}

// The progress callback inside a worker: the report goes to the launcher.
static void WorkerProgress(uint64_t bytesWritten)
{
    SendWorkerMessage(WREC_PROGRESS, bytesWritten);
}

// The body of a worker for rec; never returns.
[[noreturn]] static void RunWorker(struct SetupArchive *rec, struct ArchDirectory *archive)
{
    // No handler of the launcher's: a worker ends by a signal that ends the
    // run as any program does (the launcher, which handles it, ends its
    // workers); one the launcher ignores stays ignored (so an ignored SIGINT
    // of a run in the background does not end a worker), and so do SIGPIPE
    // and SIGXFSZ: a write that fails is an engine error like any other.
    DefaultEndSignals();
    sigprocmask(SIG_SETMASK, &gWaitMask, NULL);   // one that came since the fork ends it
    EndIfSignalled();   // one that came before: it only ends the worker
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, 0) < 0)
        _exit(WORKER_EXIT_FAILED);   // no result message: the launcher reports the status
    if (devnull != 0)
        close(devnull);

    if (archive != NULL) {
        errno = 0;
        if (!ArchDirectory_GetFile(archive, rec->pPath, ".")) {
            SendWorkerMessage(WREC_COPYFAIL, (uint64_t)(int64_t)errno);
            FlushWorkerOut();
            _exit(WORKER_EXIT_FAILED);
        }
    }
    int result = gpWorkerExtract(rec->pPath, "*", "qq", WorkerProgress);
    if (archive != NULL)
        unlink(rec->pPath);
    SendWorkerMessage(WREC_RESULT, (uint64_t)(int64_t)result);
    FlushWorkerOut();
    // Only the engine's own output is in the buffers: the launcher emptied
    // them before the fork.
    fflush(stdout);
    fflush(stderr);
    _exit(result > WORKER_EXIT_FAILED ? WORKER_EXIT_FAILED : result);
}

// --- the launcher's side ---------------------------------------------------

// Starts a worker for rec. Returns 1, or 0 when no pipe or process could be
// made (nothing is left open then).
static int StartWorker(struct SetupArchive *rec, struct ArchDirectory *archive)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    // What the launcher has buffered must not be written by the worker too.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    if (pid == 0) {
        close(fds[0]);
        for (uint32_t i = 0; i < gnSetupArchives; i++)
            if (gaSetupArchives[i].fd >= 0)
                close(gaSetupArchives[i].fd);
        gnWorkerFd = fds[1];
        RunWorker(rec, archive);
    }
    close(fds[1]);
    rec->pid = pid;
    rec->fd = fds[0];
    gnWorkersStarted++;
    if (gpWorkerStarted != NULL)
        gpWorkerStarted(rec->pPath);
    return 1;
}

// Closes rec's pipe and waits for its worker.
static void ReapWorker(struct SetupArchive *rec)
{
    if (rec->fd >= 0) {
        close(rec->fd);
        rec->fd = -1;
    }
    if (rec->pid > 0) {
        int status;
        pid_t r;
        do {
            r = waitpid(rec->pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r == rec->pid) {
            rec->nWaitStatus = status;
            rec->bWaited = 1;
        }
        rec->pid = 0;
    }
    rec->bEnded = 1;
}

void KillWorkers(void)
{
    for (uint32_t i = 0; i < gnSetupArchives; i++)
        if (gaSetupArchives[i].pid > 0)
            kill(gaSetupArchives[i].pid, SIGKILL);
    for (uint32_t i = 0; i < gnSetupArchives; i++)
        if (gaSetupArchives[i].pid > 0 || gaSetupArchives[i].fd >= 0)
            ReapWorker(&gaSetupArchives[i]);
}

// Feeds everything that is due to the callbacks, in the order of the pass:
// each archive's enumeration, then its reports; stops at the first main-pass
// archive that has not ended yet.
static void AdvanceReplay(void)
{
    while (gnReplayCursor < gnSetupArchives) {
        struct SetupArchive *rec = &gaSetupArchives[gnReplayCursor];
        if (!rec->bEnumReplayed) {
            bIsKivLib = 0;
            bUnpackLib = 0;
            for (uint32_t m = 0; m < rec->nMembers; m++)
                __EnumFilesCallBack(rec->aMembers[m].pName, rec->aMembers[m].nSize, 0);
            rec->bEnumReplayed = 1;
        }
        if (!rec->bLibrary) {
            while (rec->nReplayed < rec->nReports)
                gpMainPassProgress(rec->aReports[rec->nReplayed++]);
            if (!rec->bEnded)
                return;
            free(rec->aReports);
            rec->aReports = NULL;
            rec->nReports = rec->nReportsCap = rec->nReplayed = 0;
        }
        gnReplayCursor++;
    }
}

// Takes one message of rec's worker.
static void TakeMessage(struct SetupArchive *rec, const unsigned char *msg)
{
    uint64_t kind, value;
    memcpy(&kind, msg, sizeof(kind));
    memcpy(&value, msg + sizeof(kind), sizeof(value));
    switch (kind) {
    case WREC_PROGRESS:
        if (rec == &gaSetupArchives[gnReplayCursor]) {
            // Its turn: what was kept first, then straight to the bar.
            while (rec->nReplayed < rec->nReports)
                gpMainPassProgress(rec->aReports[rec->nReplayed++]);
            gpMainPassProgress(value);
        } else if (rec->nReports < rec->nReportsCap)   // ReadWorker made room
            rec->aReports[rec->nReports++] = value;
        break;
    case WREC_RESULT:
        rec->nResult = (int)(int64_t)value;
        break;
    case WREC_COPYFAIL:
        rec->nCopyErrno = (int)(int64_t)value;
        break;
    default:
        break;
    }
}

// Reads what rec's worker has sent; at the end of the pipe the worker is
// reaped. An archive whose turn has not come reads only as much as its
// buffer is sure to hold; when the buffer cannot grow the pipe is left
// alone until the archive's turn (the worker then waits on its pipe).
static void ReadWorker(struct SetupArchive *rec)
{
    int bTurn = rec == &gaSetupArchives[gnReplayCursor];
    if (!bTurn && rec->nReportsCap - rec->nReports < WREC_BATCH) {
        uint32_t cap = rec->nReportsCap ? rec->nReportsCap * 2 : 4 * WREC_BATCH;
        void *p = realloc(rec->aReports, cap * sizeof(*rec->aReports));
        if (p == NULL) {
            rec->bPaused = 1;
            return;
        }
        rec->aReports = (uint64_t *)p;
        rec->nReportsCap = cap;
    }
    rec->bPaused = 0;
    unsigned char buf[WREC_BATCH * WREC_SIZE];
    memcpy(buf, rec->aCarry, rec->nCarry);
    ssize_t n = read(rec->fd, buf + rec->nCarry, sizeof(buf) - rec->nCarry);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        ReapWorker(rec);
        return;
    }
    size_t have = rec->nCarry + (size_t)n;
    size_t off = 0;
    for (; off + WREC_SIZE <= have; off += WREC_SIZE)
        TakeMessage(rec, buf + off);
    rec->nCarry = (unsigned)(have - off);
    memcpy(rec->aCarry, buf + off, rec->nCarry);
}

// Whether rec's extraction failed: a copy that failed, a worker ended by a
// signal or without a result, or a result other than 0 and 1. Writes the
// cause into why (whySize bytes) for the message.
static int ArchiveFailed(const struct SetupArchive *rec, char *why, size_t whySize)
{
    if (rec->nCopyErrno >= 0) {
        snprintf(why, whySize, "copy failed");   // FailSetupArchiveCopy gives the cause
        return 1;
    }
    if (rec->bWaited && WIFSIGNALED(rec->nWaitStatus)) {
        snprintf(why, whySize, "killed by signal %d", WTERMSIG(rec->nWaitStatus));
        return 1;
    }
    int nExpected = rec->nResult > WORKER_EXIT_FAILED ? WORKER_EXIT_FAILED : rec->nResult;
    if (rec->nResult < 0 || (rec->bWaited && (!WIFEXITED(rec->nWaitStatus) ||
                                              WEXITSTATUS(rec->nWaitStatus) != nExpected))) {
        // Cut short without a result, or the status says otherwise.
        snprintf(why, whySize, "worker ended with status %d",
                 rec->bWaited && WIFEXITED(rec->nWaitStatus) ? WEXITSTATUS(rec->nWaitStatus) : -1);
        return 1;
    }
    if (rec->nResult != UZ_OK && rec->nResult != UZ_WARN) {
        snprintf(why, whySize, "result %d", rec->nResult);
        return 1;
    }
    return 0;
}

// Runs rec in the launcher itself, at its turn (no worker could be started
// and none is running, or the replay waits for it), and marks it handed
// out. The same steps as a worker's, with the launcher's own standard input
// and progress callback. Returns whether it failed (ArchiveFailed).
static int RunInLauncher(struct SetupArchive *rec, struct ArchDirectory *archive)
{
    rec->bHandedOut = 1;
    AdvanceReplay();
    if (archive != NULL) {
        errno = 0;
        if (!ArchDirectory_GetFile(archive, rec->pPath, ".")) {
            rec->nCopyErrno = errno;
            rec->bEnded = 1;
            return 1;
        }
    }
    rec->nResult = gpWorkerExtract(rec->pPath, "*", "qq", gpMainPassProgress);
    if (archive != NULL)
        unlink(rec->pPath);
    rec->bEnded = 1;
    char why[256];
    return ArchiveFailed(rec, why, sizeof(why));
}

// The main-pass archive not yet handed out with the most bytes to unpack
// (of equal ones the first in the pass), or, with bPassOrder, the first in
// the pass; null when every one has been handed out.
static struct SetupArchive *NextToHandOut(int bPassOrder)
{
    struct SetupArchive *best = NULL;
    for (uint32_t i = 0; i < gnSetupArchives; i++) {
        struct SetupArchive *rec = &gaSetupArchives[i];
        if (rec->bLibrary || rec->bHandedOut)
            continue;
        if (bPassOrder)
            return rec;
        if (best == NULL || rec->nUnpackedSize > best->nUnpackedSize)
            best = rec;
    }
    return best;
}

// Hands out the main-pass archives not yet handed out while slots are free
// (and none has failed), the largest first (NextToHandOut), so that the
// last to end is not a large one started late: each to a worker of its
// own, or, when no worker starts and none is running, to the launcher
// itself, which takes the first of the pass (its reports are due at once,
// as every archive before it has ended). A worker that cannot be started
// with others running leaves its slot to be retried once one has ended.
// Returns 1, or 0 when not a single worker could be started (nothing is
// done yet: the pass runs in one process).
static int HandOutArchives(struct ArchDirectory *archive, int *pRunning, int *pSlots, int *pFailed)
{
    struct SetupArchive *rec;
    while (!*pFailed && *pRunning < *pSlots && (rec = NextToHandOut(0)) != NULL) {
        if (StartWorker(rec, archive)) {
            rec->bHandedOut = 1;
            (*pRunning)++;
            continue;
        }
        if (gnWorkersStarted == 0)
            return 0;
        if (*pRunning == 0) {
            // The only archive that can have failed since *pFailed was set.
            *pFailed = RunInLauncher(NextToHandOut(1), archive);
        }
        *pSlots = *pRunning > 0 ? *pRunning : 1;
    }
    return 1;
}

// Whether the replay waits for an archive that has not been handed out
// while every running worker is paused (its reports could not be kept:
// memory ran short): the workers taking the largest archives first, none
// would end before its turn, and that turn would never come. The launcher
// then runs the archive due itself.
static int ReplayIsStalled(void)
{
    if (gnReplayCursor >= gnSetupArchives || gaSetupArchives[gnReplayCursor].bHandedOut ||
        gaSetupArchives[gnReplayCursor].bLibrary)
        return 0;
    int nRunning = 0;
    for (uint32_t i = 0; i < gnSetupArchives; i++) {
        const struct SetupArchive *rec = &gaSetupArchives[i];
        if (rec->fd < 0)
            continue;
        if (!rec->bPaused)
            return 0;
        nRunning++;
    }
    return nRunning > 0;
}

// Waits until some running worker's pipe has something to read, and reads
// it: every open pipe, except paused ones that are not yet due. When every
// pipe is paused they are all retried at the next turn (one of them is due
// soon). The signals that end the run are blocked but in the wait itself
// (gWaitMask), so that one that came since the last turn cuts it short as
// well as one that comes during it. A wait cut short by a signal returns at
// once (the hook runs at the next turn); a wait that fails otherwise ends
// the workers and the run.
// Counts the workers that ended in *pRunning and a failed one in *pFailed.
static void ReadReadyWorkers(int *pRunning, int *pFailed)
{
    struct pollfd fds[WORKERS_MAX];
    struct SetupArchive *recs[WORKERS_MAX];
    nfds_t nfds = 0;
    for (uint32_t i = 0; i < gnSetupArchives && nfds < WORKERS_MAX; i++) {
        struct SetupArchive *rec = &gaSetupArchives[i];
        if (rec->fd < 0)
            continue;
        if (rec->bPaused && rec != &gaSetupArchives[gnReplayCursor])
            continue;
        fds[nfds].fd = rec->fd;
        fds[nfds].events = POLLIN;
        fds[nfds].revents = 0;
        recs[nfds++] = rec;
    }
    if (nfds == 0) {
        for (uint32_t i = 0; i < gnSetupArchives; i++)
            gaSetupArchives[i].bPaused = 0;
        return;
    }
    int n = ppoll(fds, nfds, NULL, &gWaitMask);
    if (n < 0) {
        if (errno == EINTR)
            return;
        int e = errno;
        KillWorkers();
        FatalExit("\n%s: cannot wait for the unpacking workers (%s)\n", gpProgramName, strerror(e));
    }
    for (nfds_t k = 0; k < nfds; k++) {
        if (fds[k].revents == 0)
            continue;
        ReadWorker(recs[k]);
        if (recs[k]->bEnded) {
            (*pRunning)--;
            char why[256];
            if (ArchiveFailed(recs[k], why, sizeof(why)))
                *pFailed = 1;
        }
    }
}

// Once every worker has ended: names the first archive of the pass that
// failed, with the message the single-process pass gives and the worker's
// cause, and ends the run. Returns when none failed.
static void EndIfSomeArchiveFailed(void)
{
    for (uint32_t i = 0; i < gnSetupArchives; i++) {
        const struct SetupArchive *rec = &gaSetupArchives[i];
        char why[256];
        if (!rec->bEnded || !ArchiveFailed(rec, why, sizeof(why)))
            continue;
        if (rec->nCopyErrno >= 0)
            FailSetupArchiveCopy(rec->pPath, rec->nCopyErrno);
        FatalExit("\n%s: cannot unpack the setup archive %s (%s)\n", gpProgramName,
                  printable_name(rec->pPath), why);
    }
}

int UnpackMainPassInWorkers(struct ArchDirectory *archive)
{
    if (WorkerCount() < 2 || !MainPassMayRunInWorkers(archive != NULL))
        return 0;
    int nSlots = SlotsForTheSpace(archive, WorkerCount());
    if (nSlots < 2)
        return 0;
    // An inherited "ignore SIGCHLD" would reap the workers unseen and lose
    // their statuses.
    struct sigaction sa;
    if (sigaction(SIGCHLD, NULL, &sa) == 0 && sa.sa_handler == SIG_IGN)
        signal(SIGCHLD, SIG_DFL);
    // A signal that ends the run is taken only in the wait (and at the
    // hook's turn after it): none slips in between a turn and the wait.
    sigset_t endSet;
    EndSignalSet(&endSet);
    sigprocmask(SIG_BLOCK, &endSet, &gWaitMask);

    gnReplayCursor = 0;
    int nRunning = 0;
    int bFailed = 0;
    for (;;) {
        // A signal recorded since the last turn (it need not have
        // interrupted the wait itself).
        if (gpWorkerWaitHook != NULL)
            gpWorkerWaitHook();
        if (!HandOutArchives(archive, &nRunning, &nSlots, &bFailed)) {
            sigprocmask(SIG_SETMASK, &gWaitMask, NULL);
            return 0;
        }
        AdvanceReplay();
        if (!bFailed && ReplayIsStalled()) {
            bFailed = RunInLauncher(&gaSetupArchives[gnReplayCursor], archive);
            continue;
        }
        if (nRunning == 0 && (bFailed || NextToHandOut(0) == NULL))
            break;
        if (nRunning > 0)
            ReadReadyWorkers(&nRunning, &bFailed);
    }

    // Every worker has ended. A signal that ended some of them is the
    // signal clean-up's to answer (unblocked, it is recorded at once);
    // otherwise the first archive of the pass that failed is named.
    sigprocmask(SIG_SETMASK, &gWaitMask, NULL);
    if (bFailed && gpWorkerWaitHook != NULL)
        gpWorkerWaitHook();
    EndIfSomeArchiveFailed();
    return 1;
}
