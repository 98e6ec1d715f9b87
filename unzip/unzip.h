// The ZIP engine's programming interface: extract the members of a ZIP
// archive below the current directory (VEZuror), or report every member to
// a caller's function (VEZurorEnumFiles).
//
// The engine is single-threaded and not re-entrant. Every call resets all of
// the engine's process-wide state, allocates its buffers, processes one
// archive, releases the buffers and returns one of the result codes below.
// Within a call most failures only raise the result to their code, but a
// damaged central directory, a bad local header offset or signature, an
// unreadable local header and the end of input set it to their code
// outright: a bad CRC (103) followed by a bad offset ends with 3, not 103.
// Zero means that nothing failed. The engine writes its own
// messages (errors, warnings and questions to standard error, progress
// texts to standard output) and reads answers to its questions from
// standard input; no message carries a line end.
#ifndef QV_UNZIP_UNZIP_H
#define QV_UNZIP_UNZIP_H

#include <stddef.h>
#include <stdint.h>

// printable_name, shared with the rest of the launcher.
#include "base/printable.h"

// Result codes of VEZuror and VEZurorEnumFiles.
enum {
    UZ_OK = 0,                // success
    UZ_WARN = 1,              // success with warnings
    UZ_ERR = 2,               // end record not found; offsets compensated;
                              // invalid compressed data; a member that
                              // cannot be extracted (its version, method
                              // or encryption: passed over), a local
                              // header whose name is not the central
                              // directory's, a name
                              // that cannot become a path below the current
                              // directory (in test mode too)
    UZ_BADZIP = 3,            // central directory, a local header or the
                              // Zip64 end record not found, offset before
                              // the start of the file; a Zip64 end record
                              // whose directory does not end within the
                              // file or cannot hold its count of entries
    UZ_MEM = 5,               // a decoder ran out of memory
    UZ_NOOPEN = 9,            // the archive cannot be opened or is not a
                              // regular file (a directory without ".zip"
                              // beside it, a FIFO, a device)
    UZ_MULTIDISK = 11,        // one disk of a multi-disk archive
    UZ_EOF = 51,              // the archive ends early
    UZ_BADCRC = 103,          // CRC mismatch
    UZ_NOCREATE = 502,        // output file not created
    UZ_NODELETE = 503,        // existing output file not deleted
    UZ_WRITESTOP = 504,       // a write failed and the user chose to stop
    UZ_FINALWRITESTOP = 505,  // the final write of a member failed, user stopped
    UZ_NOZIP = 1001,          // the archive does not exist, with or without ".zip"
    UZ_NOMEM = 1002,          // no memory for the call's buffers
    UZ_BADARG = 1003,         // an argument is missing or too long: a null
                              // path or pattern, a pattern over
                              // UZ_PATTERN_MAX characters, an archive path
                              // over UZ_ZIPPATH_MAX characters
    UZ_NOMATCH = 1111         // processed, but no member matched the pattern
};

// How a call reads its archive: in blocks of UZ_READ_BLOCK bytes that
// start at multiples of it in the file, and the search for the end record
// looks at the last UZ_END_SEARCH bytes at most (the record with the
// longest comment).
enum { UZ_READ_BLOCK = 2048, UZ_END_SEARCH = 65557 };

// Longest member name the engine takes whole (bytes, without the
// terminating zero): a longer name in an archive is cut there, with a
// warning (UZ_WARN).
enum { UZ_NAME_MAX = 1024 };

// Longest pattern and archive path that a call accepts (characters, without
// the terminating zero). Longer arguments are refused with UZ_BADARG.
enum {
    UZ_PATTERN_MAX = 255,
    UZ_ZIPPATH_MAX = 1020     // leaves room for ".zip" in a 1,025-byte buffer
};

// Progress callback. Called once for every 2048-byte output buffer (the
// last of a member shorter) when it is in the output file, with the file's
// offset after it as the engine counts it, that is the bytes of the current
// member written so far: for a member of n bytes 2048, 4096, ... and last
// n, each once (the engine writes several buffers at once and then makes
// their calls in order). A value that is not greater than the previous one means
// that a new member has begun. Members of 0 bytes, symbolic links and test
// mode give no call. Offsets beyond INT32_MAX do not fit: the write that
// passes INT32_MAX reports INT32_MAX, and the rest of that member gives no
// call. Nothing is returned.
typedef void (*VEZurorProgressCallBack)(int bytesWritten);

// The progress callback with the member's offset in 64 bits: the same
// calls as VEZurorProgressCallBack, and every offset reported whole, also
// beyond INT32_MAX and 4 GiB.
typedef void (*VEZurorProgressCallBack64)(uint64_t bytesWritten);

// Enumeration callback. Called by the listing pass once per reported
// central-directory entry, in directory order, directory entries included:
// name is the member name (zero-terminated, valid only during the call),
// size its uncompressed size, extra the value given to VEZurorEnumFiles,
// unchanged. Its result is ignored by the engine.
typedef int (*VEZurorEnumCallBack)(const char *name, uint32_t size, int32_t extra);

// The enumeration callback with the size in 64 bits: the same calls as
// VEZurorEnumCallBack, every size reported whole. (VEZurorEnumCallBack is
// given UINT32_MAX for a member of 4 GiB or more.)
typedef int (*VEZurorEnumCallBack64)(const char *name, uint64_t size, int32_t extra);

// Processes the archive zipfile (".zip" is appended when zipfile names no
// file, or a directory) with the member pattern pattern ("*" and "?" and
// character sets; never null) and the option letters options (null for
// none): "c" write to standard output, "d"/"j" junk paths, "f" freshen,
// "n" never overwrite, "o" overwrite without asking, "q" quiet ("qq" quieter),
// "t" test only (every member decoded, its name checked as extraction
// maps it), "u" update, "v" list through the enumeration callback,
// "y" append. progress is the progress callback or null.
// Returns one of the UZ_ codes.
int VEZuror(const char *zipfile, const char *pattern, const char *options,
            VEZurorProgressCallBack progress);

// VEZuror with the 64-bit progress callback (or null).
int VEZuror64(const char *zipfile, const char *pattern, const char *options,
              VEZurorProgressCallBack64 progress);

// Installs callback and extra, then runs VEZuror(zipfile, pattern, "v",
// null): every entry is reported to callback, nothing is extracted. With a
// pattern whose last "*" stands after its first character, only the entries
// that match and are longer than the part before that star are reported,
// with that part cut off. The callback stays installed after the call.
// Returns VEZuror's result (UZ_NOMATCH after a complete enumeration with the
// pattern "*").
int VEZurorEnumFiles(const char *zipfile, const char *pattern, VEZurorEnumCallBack callback,
                     int32_t extra);

// VEZurorEnumFiles with the 64-bit enumeration callback.
int VEZurorEnumFiles64(const char *zipfile, const char *pattern, VEZurorEnumCallBack64 callback,
                       int32_t extra);

// What VEZurorScreen tells of the first member that the extraction pass
// would pass over because the engine cannot extract it: its name and the
// reason as the engine's message gives it (e.g. "compression method 99",
// "need PK compat. v4.6 (can do v2.0)"), each zero-terminated and cut to
// fit. why is empty when no member was refused (name then too).
enum { UZ_REFUSAL_NAME_SIZE = UZ_NAME_MAX + 1, UZ_REFUSAL_WHY_SIZE = 96 };
struct VEZurorRefusal {
    char name[UZ_REFUSAL_NAME_SIZE];
    char why[UZ_REFUSAL_WHY_SIZE];
};

// Screens every member of zipfile as the extraction pass does (version,
// method, encryption; sizes and offsets are never refused), without reading a local
// header or member data and without creating a file. The first member that
// would be passed over goes into *refusal (never null); no "skipping"
// message is written for any, other messages (a damaged directory) are
// written as usual. Returns UZ_OK when every member can be extracted, UZ_ERR when one
// cannot, UZ_NOMATCH for an archive without members, or the code of a
// failure to read the central directory (which may be UZ_ERR too: see
// refusal->why).
int VEZurorScreen(const char *zipfile, struct VEZurorRefusal *refusal);

// Installs callback and extra for the listing pass of later VEZuror calls
// whose options hold "v" (VEZurorEnumFiles installs its own): every entry
// reported goes to callback. A null callback reports nothing. Stays
// installed until it is replaced here or by VEZurorEnumFiles.
void VEZurorSetEnumCallBack(VEZurorEnumCallBack callback, int32_t extra);

// VEZurorSetEnumCallBack with the 64-bit enumeration callback. Either
// installation replaces the other.
void VEZurorSetEnumCallBack64(VEZurorEnumCallBack64 callback, int32_t extra);

// The member callback: how a caller follows the extraction pass (and test
// mode) member by member, and chooses its members beyond the pattern
// (qvunzip's workers each take their share of the members this way: every
// worker screens every member, so that all number them alike, and extracts
// its own). The events, in the order the pass makes them:
enum {
    UZ_MEMBER_SELECT = 1,   // an entry matches the pattern: a result of 0
                            // passes it over without a word (not screened,
                            // not extracted, not counted; the pattern
                            // counts as matched all the same), any other
                            // result keeps it
    UZ_MEMBER_SCREENED = 2, // the entry's screening is over (a refusal is
                            // written): outcome says what became of it; for
                            // a recorded member a result of 0 keeps it out
                            // of the extraction (not extracted, no DONE
                            // event), where it still takes its place: the
                            // members after it are numbered (in messages)
                            // and blocked as with it, and test mode's
                            // summary counts it as tested
    UZ_MEMBER_DONE = 3,     // a recorded member was extracted or tested, or
                            // passed over after its local header: result,
                            // set, stop
    UZ_MEMBER_PASS = 4,     // the pass is over (also after a stop): result
                            // is its combined result, before directory modes
    UZ_MEMBER_MODES = 5     // the directory modes are applied: result is
                            // the result of that step
};
// What the screening made of an entry (UZ_MEMBER_SCREENED): recorded for
// extraction, refused (the engine cannot extract it: the pass's result is
// raised to UZ_ERR) or declined by the user (a VMS member); the last two
// count as skipped in test mode's summary.
enum { UZ_SCREEN_RECORDED = 0, UZ_SCREEN_REFUSED = 1, UZ_SCREEN_DECLINED = 2 };
struct VEZurorMember {
    uint64_t entry;   // number of the entry in the central directory, from 0
    const char *name; // SELECT, SCREENED, DONE: the member name as the
                      // engine read it; PASS, MODES: the archive's path as
                      // opened (".zip" added where it was); valid only
                      // during the call
    uint64_t size;    // SELECT, SCREENED, DONE: uncompressed size
    int unix_names;   // SELECT, SCREENED, DONE: 1 when only "/" separates
                      // the name's components and no character is special
                      // but control characters (hosts Unix and macOS)
    int outcome;      // SCREENED: a UZ_SCREEN_ code
    int result;       // DONE: the member's own result (0 for none); PASS,
                      // MODES: see above
    int set;          // DONE: 1 when result replaces the pass's result so
                      // far (a bad local header offset or signature, an
                      // unreadable local header), 0 when it raises it
    int stop;         // DONE: 1 when the pass ends after this member (the
                      // user stopped after a write error)
};
// Called with an event, the member (or the archive at PASS and MODES) and
// the extra value given to VEZurorSetMemberCallBack. The result counts only
// at UZ_MEMBER_SELECT and UZ_MEMBER_SCREENED.
typedef int (*VEZurorMemberCallBack)(int event, const struct VEZurorMember *member, int32_t extra);

// Installs callback and extra for the extraction and test passes of later
// VEZuror and VEZuror64 calls (never the listing pass or VEZurorScreen). A
// null callback keeps every member the pattern selects, as without one.
// Stays installed until it is replaced.
void VEZurorSetMemberCallBack(VEZurorMemberCallBack callback, int32_t extra);

// Writes test mode's summary at quiet level 1 (what VEZuror with "tq"
// writes at the end of its pass) to standard output, for the archive path
// zipname (as the PASS event gives it), the pass's result, the number of
// members tested and skipped. For a caller that has the members tested in
// several calls and reports them as one.
void VEZurorPrintTestSummary(const char *zipname, int result, uint64_t tested, uint64_t skipped);

// Returns 1 when a question of the engine could be answered now (standard
// input is a terminal, has input left, or is a pipe whose writer may still
// write), 0 when the engine would take the answer that loses nothing
// without asking. Reads nothing that a later question would miss.
int VEZurorAnswerCanCome(void);

// Writes into out (size bytes) the path that extraction makes of the
// member name, component by component as the engine's name mapping does,
// for an archive made on Unix (bUnixNames 1: only '/' separates, every
// other printable byte is kept) or on another system (0: '\\' separates
// too, ';' ends the name, "[...]" and "<...>" are dropped); for both a
// control-V keeps the byte after it (but a '/'), other control bytes, 0x7f
// and 0xff are dropped, and a component is cut at UZ_NAME_MAX bytes. The
// components are joined by '/' as they come, empty and "." ones included;
// nothing is checked and no file is looked at. Returns 1, or 0 when out is
// too small.
int VEZurorMapName(const char *name, int bUnixNames, char *out, size_t size);

#endif
