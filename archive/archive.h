// The appended archive: the layout of a launcher file and its reader.
//
// A launcher file is the launcher program (bytes 0 to D-1), then the
// archive directory (D to S-1), then the members' data, stored raw and
// contiguously in directory order (member data at S + its offset). All
// numbers are unsigned little-endian. The directory comes in two layouts,
// told apart by its format word:
//
//   classic:   format word (1), N, then N entries of
//              offset (relative to S, 32 bits), size (32 bits), name and NUL
//   wide:      format word (ARCH_FORMAT_WIDE, 2), N, then N entries of
//              offset (64 bits), size (64 bits), name and NUL
//
// N and the format word are 32 bits in both. The packer writes the classic
// layout whenever the whole logical stream (S + the last member's offset
// and size) fits 32 bits, the wide one only beyond; the reader takes the
// format word 2 as wide and every other word as classic, as older files
// have it. A classic directory describes volumes of at most 4 GiB - 1.
//
// D is written into the archive marker field, a 24-byte text field in the
// launcher's constant data: "BIGFILE:", a 15-byte value field and a NUL. As
// compiled, the value field holds the placeholder "patchpatchpatch" (reads
// as 0: no archive attached); the packer writes D in decimal and one NUL
// over the start of the value field and leaves the rest of the placeholder.
//
// The archive may be split into volumes: one logical byte stream that starts
// with the launcher file's first byte, volume k holding positions k*V to
// (k+1)*V-1, where V is the launcher file's length. With several volumes,
// volume k is "<dir>/<base>-<k, at least 3 digits>.bin", <base> being the
// launcher's file name cut at its last '-'.
//
// The last member may be the checksum record ARCH_SUMS_NAME, which qvpack
// create always writes (little-endian numbers; CRC-32 as base/crc32.h):
//
//   0       magic "QVSM"
//   4       version 1
//   8       flags: bit 0 (ARCH_SUMS_NO_SETUP) made without a setup program
//           on purpose; the other bits 0
//   12      N: the members it covers, every entry before its own (count - 1)
//   16      CRC-32 of bytes 0 to D-1 (the launcher program and its marker)
//   20      CRC-32 of the directory, D to S-1 (its own entry included)
//   24      N CRC-32s, one per member's data, in directory order
//   24+4N   what follows is ignored by the checks; a shorter record is
//           damaged. A record at least 80 bytes longer ends with the
//           signature block (its last 80 bytes, so the last 80 bytes of the
//           logical stream, T - 80 to T - 1):
//             0   magic "QVSG"
//             4   algorithm: two zero bytes = not signed; "ED" = Ed25519
//                 over the BLAKE2b-512 of positions 0 to T - 65 (every byte
//                 before the signature field)
//             6   two zero bytes
//             8   key id (8 bytes), 16: signature (64 bytes)
//
// Member names are plain file names (no '/', not empty, "." or ".."), at
// most ARCH_NAME_MAX characters, matched without regard to case.
#ifndef QV_ARCHIVE_ARCHIVE_H
#define QV_ARCHIVE_ARCHIVE_H

#include <stdint.h>
#include <stdio.h>

enum {
    ARCH_MAX_ENTRIES = 10000,   // most directory entries an archive may hold
    ARCH_NAME_MAX = 254,        // longest member name, without its NUL
    ARCH_NAME_SIZE = 255,       // name buffer: ARCH_NAME_MAX + 1
    ARCH_PART_SIZE = 255,       // aDirPart / aBaseName: 254 characters + 1
    ARCH_PATH_SIZE = 256,       // volume and output path buffers
    ARCH_CHUNK_SIZE = 32000,    // marker scan buffer
    ARCH_COPY_SIZE = 1 << 18,   // largest piece of a member copied at once
    ARCH_MARKER_SIZE = 24,      // the whole marker field
    ARCH_MARKER_PREFIX_LEN = 8, // "BIGFILE:"
    ARCH_MARKER_VALUE_LEN = 15, // the value field after the prefix
    ARCH_FORMAT = 1,            // format word of the classic directory
    ARCH_FORMAT_WIDE = 2,       // format word of the wide directory
    ARCH_SUMS_VERSION = 1,      // version of the checksum record
    ARCH_SUMS_HEAD = 24,        // its fixed part, before the members' CRCs
    ARCH_SUMS_NO_SETUP = 1,     // its flag: no setup program, on purpose
    ARCH_SIGN_BLOCK_SIZE = 80,  // the signature block at the record's end
    ARCH_SIGN_SIG_AT = 16,      // its signature field (64 bytes): the
                                // signed bytes end before it
    ARCH_BUILD_SIZE = 32,       // the builder block, between the CRCs and
                                // the signature block
    ARCH_BUILD_NAME_SIZE = 16,  // its builder name field (NUL-padded)
    ARCH_BUILD_TIME_EPOCH = 1,  // its time is SOURCE_DATE_EPOCH's
    ARCH_BUILD_TIME_INPUTS = 2  // its time is the newest of the packed files
};

// The signature block's magic, and the builder block's.
#define ARCH_SIGN_MAGIC "QVSG"
#define ARCH_BUILD_MAGIC "QVBD"

// Called with each piece of the logical stream in order (0 < len <=
// ARCH_COPY_SIZE). Returns 1 to go on, 0 to stop the reading.
typedef int (*ArchStreamFn)(const unsigned char *p, size_t len, void *pContext);

// The checksum record's member name and magic.
#define ARCH_SUMS_NAME "qvsetup.sums"
#define ARCH_SUMS_MAGIC "QVSM"

// The marker's value field as compiled: no archive attached.
#define ARCH_MARKER_PLACEHOLDER "patchpatchpatch"

// One directory entry; made while the directory is read and kept (owned by
// its ArchDirectory) until the process ends.
struct ArchFile {
    uint64_t nOffset;             // data position relative to nDataStart
    uint64_t nSize;               // data length in bytes
    char pName[ARCH_NAME_SIZE];   // NUL-terminated member name
};

// One opened archive. The caller owns it (it is a fixed-size record, so it
// may live in the caller's stack frame); ArchDirectory_Init empties it,
// ArchDirectory_SetArchFile fills it, after which it is read-only except for
// pFile. Staging walks nCount and aEntries directly.
struct ArchDirectory {
    FILE *pFile;                      // launcher file while scanning/reading
                                      // the directory; the current volume
                                      // inside ArchDirectory_GetFile; NULL
                                      // between calls
    uint64_t nVolumeSize;             // V, the launcher file's length
    char cSeparator;                  // path separator, '/'
    char aDirPart[ARCH_PART_SIZE];    // launcher path's directory part,
                                      // with its trailing separator
    char aBaseName[ARCH_PART_SIZE];   // launcher's file name; with several
                                      // volumes cut at its last '-'
    uint32_t nFormat;                 // the directory's format word
    uint64_t nDirOffset;              // D, from the marker
    uint64_t nDataStart;              // S, just past the directory
    uint32_t nCount;                  // N
    ArchFile *aEntries[ARCH_MAX_ENTRIES]; // the entries in directory order
    char aPath[2 * ARCH_PART_SIZE];   // the launcher file's path as opened
    // The checksum record, once ArchDirectory_LoadSums found one: bSums 1,
    // its flags, the CRC-32s of the program and of the directory, and one
    // per member (the first nCount - 1 entries) in aSums. bSums is 0 for a
    // file without the record: nothing is checked then.
    unsigned char bSums;
    uint32_t nSumsFlags;
    uint32_t nSumsProgram;
    uint32_t nSumsDirectory;
    uint32_t aSums[ARCH_MAX_ENTRIES];
};

// What ArchDirectory_CheckHead finds damaged (bits).
enum { ARCH_BAD_PROGRAM = 1, ARCH_BAD_DIRECTORY = 2, ARCH_BAD_UNREADABLE = 4 };

// The launcher's message for a member whose data do not match the checksum
// record (program name, member name, launcher path).
#define ARCH_DAMAGED_MEMBER_FMT "%s: the member %s of %s is damaged (checksum mismatch)\n"

extern bool m_bNoJunk;
extern const char gszArchMarker[ARCH_MARKER_SIZE];

// Copies this program's marker value field (the ARCH_MARKER_VALUE_LEN bytes
// after the prefix, as they are in memory at run time) into out, NUL
// terminated; out must hold ARCH_MARKER_VALUE_LEN + 1 bytes.
void ArchDirectory_GetMarkerText(char *out);

// This program's own marker value read as a signed long (leading blanks and
// a sign accepted, digits up to the first non-digit; the placeholder and any
// text without leading digits give 0). Nonzero means an archive is appended
// and its directory lies at that offset of the launcher file.
long ArchDirectory_GetMarkerValue(void);

// Writes the marker prefix "BIGFILE:" (assembled at run time, so that the
// whole text is stored nowhere but in the marker field) and a NUL into out,
// which must hold ARCH_MARKER_PREFIX_LEN + 1 bytes.
void ArchDirectory_GetMarkerPattern(char *out);

// Empties the record: pFile, nVolumeSize, nDirOffset, nDataStart, nCount
// and bSums become 0, aPath empty and cSeparator '/'.
void ArchDirectory_Init(ArchDirectory *pDir);

// Sets the reader's process-wide state back to its start values: m_bNoJunk
// and the serial of the temporary output names (tests, between archives).
void ArchDirectory_ResetState(void);

// Opens the launcher file at path, finds its first marker (also one that
// crosses a 32000-byte chunk), reads the directory and checks every
// volume. Returns 1 when the archive was found and read; 0 when the file
// does not open or is not a regular file (a FIFO or device is refused
// without blocking), holds no marker, its first marker reads 0 (a later one
// is never looked at), the directory is damaged (cut short, no entries or
// more than ARCH_MAX_ENTRIES, a name too long, not terminated or not a
// plain file name), or a path does not fit the record's buffers. No message
// for those. With several volumes every volume but the last must be a
// regular file of exactly V bytes and the last one exactly what the
// directory implies: each one that is not gets a line on standard error
// ("\nfile not found '%s'" when it does not open, "\nfile damaged '%s'
// (...)" with its two lengths or "not a regular file" otherwise), then the
// final error text (files missing, else files damaged), and the process
// ends with status 255. A launcher file that ends before its last member
// and is neither volume 0 of a split set ("<base>-000.bin") nor has one
// beside it is reported as truncated, with both lengths, and ends the
// process the same way. The
// launcher file is closed again before it returns.
//
// After a sound directory and sound volumes ArchDirectory_SetArchFile loads
// the checksum record when the last entry is one (ArchDirectory_LoadSums):
// a damaged record makes the archive unreadable, as a damaged directory
// does (0, no message). Then it checks the launcher program and the
// directory against it (ArchDirectory_CheckHead, D + the directory's
// bytes, cheap): a mismatch ends the process with status 255 after
// "PROGRAM: the launcher program of PATH is damaged (checksum mismatch)"
// or "... the archive directory of PATH ...". A file without the record is
// read as it always was, with no checks.
int ArchDirectory_SetArchFile(ArchDirectory *pDir, const char *path);

// ArchDirectory_SetArchFile without the check of the volumes and without
// the checksum record (bSums 0; see ArchDirectory_LoadSums): finds the
// marker, reads the directory and works out the volume layout (aDirPart,
// aBaseName, m_bNoJunk), so that ArchDirectory_GetArchFileName names every
// volume. Never ends the process. Returns 1, or 0 in the cases in which
// ArchDirectory_SetArchFile returns 0 (a damaged record aside); nDirOffset is nonzero after a 0 when
// the marker was found and the directory there did not read.
int ArchDirectory_ReadArchFile(ArchDirectory *pDir, const char *path);

// Loads the checksum record when the directory's last entry is
// ARCH_SUMS_NAME (bSums becomes 1), else leaves bSums 0. The record must
// hold the magic, version 1, no flag but ARCH_SUMS_NO_SETUP, N = nCount -
// 1 and at least ARCH_SUMS_HEAD + 4N bytes (what follows is ignored).
// Returns 1 (loaded, or no record), or 0 when the record is damaged or
// cannot be read (bSums stays 0). Called by ArchDirectory_SetArchFile, and
// by qvpack verify after its own look at the volumes.
int ArchDirectory_LoadSums(ArchDirectory *pDir);

// Checks bytes 0 to S-1 of the launcher file against the loaded record:
// returns 0 when they match (or no record is loaded), else the ARCH_BAD_
// bits of what does not (ARCH_BAD_UNREADABLE: the bytes could not be read).
int ArchDirectory_CheckHead(const ArchDirectory *pDir);

// The signature block of the archive opened with ArchDirectory_SetArchFile
// (its checksum record loaded): when the record is at least
// ARCH_SIGN_BLOCK_SIZE bytes longer than ARCH_SUMS_HEAD + 4N, copies its
// last ARCH_SIGN_BLOCK_SIZE bytes into aBlock and their position in the
// logical stream (T - 80) into *pPos and returns 1. Returns 0 when the file
// carries no block (no record, or a shorter one), -1 when the block cannot
// be read (a volume missing or cut short since it was opened). Nothing of
// the block is judged here.
int ArchDirectory_GetSignBlock(const ArchDirectory *pDir,
                               unsigned char aBlock[ARCH_SIGN_BLOCK_SIZE], uint64_t *pPos);

// The builder block of the archive opened with ArchDirectory_SetArchFile
// (its checksum record loaded): when the record holds, after the CRC-32s,
// ARCH_BUILD_SIZE bytes that begin with ARCH_BUILD_MAGIC and then the
// signature block, copies the builder's name (NUL-terminated, at most
// ARCH_BUILD_NAME_SIZE - 1 characters) into aName, the build time (seconds
// since 1970) into *pTime and where that time came from
// (ARCH_BUILD_TIME_...) into *pSource, and returns 1. Returns 0 when the
// file carries no such block (no record, an older or shorter one), -1 when
// it cannot be read. Like the record's other fields, nothing of it is
// checked but by a signature over the whole file.
int ArchDirectory_GetBuildInfo(const ArchDirectory *pDir, char aName[ARCH_BUILD_NAME_SIZE],
                               uint64_t *pTime, uint32_t *pSource);

// Feeds positions from to to - 1 of the logical stream (every volume in
// order) to fn, in pieces of at most ARCH_COPY_SIZE bytes, opening each
// volume once (regular files only). Returns 1 when every byte was fed; 0
// when a volume does not open or ends before to (errno holds the error of
// the call that failed, or 0 for a volume that is too short), -1 when fn
// stopped it. No messages.
int ArchDirectory_FeedStream(const ArchDirectory *pDir, uint64_t from, uint64_t to, ArchStreamFn fn,
                             void *pContext);

// Reads the directory at nDirOffset of pFile. Returns 1 on success, 0 when
// the offset cannot be reached or the directory is damaged (see
// ArchDirectory_SetArchFile); on 0 no entries are kept (nCount is 0).
// Called only by ArchDirectory_SetArchFile.
int ArchDirectory_ReadDirectory(ArchDirectory *pDir);

// Writes the path of volume nVolume into out (ARCH_PATH_SIZE bytes): the
// directory part, a separator unless it already ends with one, the base
// name and, unless m_bNoJunk, "-%03u.bin". Returns 1, or 0 (out empty) when
// the path does not fit.
int ArchDirectory_GetArchFileName(const ArchDirectory *pDir, uint16_t nVolume, char *out);

// Number of volumes of the opened archive: the ceiling of T / V, T being
// the end of the last entry's data (S + offset + size). 0 for an empty
// record.
unsigned ArchDirectory_GetVolumeCount(const ArchDirectory *pDir);

// The first entry (in directory order) whose name equals name without
// regard to case, or NULL.
ArchFile *ArchDirectory_ExistsFile(const ArchDirectory *pDir, const char *name);

// Copies the member called name (found as ArchDirectory_ExistsFile finds
// it) into destDir + "/" + the name as stored in the directory. The data go
// into a new temporary file in destDir (".~" and 6 random characters, mode
// 0666 less the umask), which replaces whatever has the output name (a
// file, or a symbolic link itself, never its target) only once the whole
// member is written. Returns 1 when every byte of the member was written;
// 0 when the name is not in the archive, the output path or the temporary
// path does not fit ARCH_PATH_SIZE, a volume does not open or is shorter
// than it must be, the member's data run past the end of the last volume,
// a seek or read fails, or the output file cannot be created, written or
// put in place. On 0 nothing is left behind and an existing file of the
// output name is untouched, and errno holds the error of the call that
// failed (ENOSPC, EFBIG, ...), or 0 when no call failed (the name is not in
// the archive, a path does not fit, the launcher file or a volume is
// shorter than its directory says). With a checksum record loaded the
// CRC-32 of the bytes copied is computed as they are copied (read through
// a buffer then, not copied inside the kernel) and must match the record's:
// a mismatch is a failure like the others, with errno EBADMSG. Volumes are
// opened only when they are regular files. Every file it opens is closed
// before it returns. No messages.
int ArchDirectory_GetFile(ArchDirectory *pDir, const char *name, const char *destDir);

// Reads the member called name as ArchDirectory_GetFile does and checks it
// against the checksum record, without writing anything (a member without
// a checksum is only read). Returns 1 when it reads and matches; 0 as
// ArchDirectory_GetFile fails, errno EBADMSG on a mismatch.
int ArchDirectory_CheckFile(ArchDirectory *pDir, const char *name);

// ArchDirectory_GetFile with only the member's bytes from position from on
// copied: the output file has the member's full size, and the bytes before
// from are a hole that reads as zeros and takes no space (a from past the
// member's end copies nothing). For a reader that only looks at the end of
// the member. from 0 is ArchDirectory_GetFile. Results and failures as
// there, for the part that is copied. A part (from above 0) is not checked
// against the checksum record, which holds the CRC-32 of the whole member:
// staging copies the tail of a setup archive this way before its full
// copy, which ArchDirectory_GetFile checks.
int ArchDirectory_GetFileFrom(ArchDirectory *pDir, const char *name, const char *destDir,
                              uint64_t from);

// N, the number of entries.
uint32_t ArchDirectory_GetCount(const ArchDirectory *pDir);

// The entry table (aEntries), in directory order; ArchDirectory_GetCount
// entries are valid.
ArchFile **ArchDirectory_GetRawList(ArchDirectory *pDir);

// "-extract": writes every member into the current directory
// (ArchDirectory_GetFile with "." for each entry in directory order), naming
// each one that cannot be written on standard error ("<program>: could not
// write <name>", or ARCH_DAMAGED_MEMBER_FMT for one that fails its
// checksum), then makes the template launcher startable with
// ArchDirectory_SetTemplateMode(). Returns the number of entries that could
// not be written, 0 when all were.
int ArchDirectory_ExtractAll(ArchDirectory *pDir);

// Sets the mode of "setup" in the current directory to 0775, through the
// file itself opened without following a symbolic link: silently nothing
// when there is none or it is not a regular file, so that a link named
// "setup" never makes its target executable.
void ArchDirectory_SetTemplateMode(void);

#endif
