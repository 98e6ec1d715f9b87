// The engine's entry points, its per-call state and the frame of one call:
// reset, arguments, buffers, open the archive, find and read the end record,
// locate the central directory (with the correction for bytes in front of
// the archive), run the listing pass or the extraction pass, close, release
// the buffers, return the worst result met.
//
// This file also reads the archive's records: the end record, central and
// local headers and the strings after them, and holds the listing pass
// that feeds the enumeration callback of VEZurorEnumFiles.
//
// Zip64 archives are read too: when the end record holds the placeholders
// 0xFFFF or 0xFFFFFFFF and a Zip64 locator stands before it, the Zip64 end
// record supplies those fields (a Zip64 end record before an end record
// that needs none is taken when the two agree: the central directory ends
// where it begins); a header whose size, offset or disk is its
// placeholder takes it from the Zip64 extra field (ID 0x0001). Sizes,
// offsets and counts are 64-bit numbers throughout, never cut; the values
// that place something in the archive are checked against its length
// instead (a Zip64 end record whose central directory cannot lie in the
// archive is an error, a local header offset beyond it a bad offset), so
// that no value near 2^64 can wrap.
#include "unzip/unzip.h"
#include "unzip/unzip_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Per-call state of this part of the engine. Everything here belongs to
// the current VEZuror call; each comment names the reset that clears it
// (QV_Init_unzip unless it says otherwise). Two file statics are among
// them: own_member_info and pattern_copy, both cleared by QV_Init_unzip.

// Size of the archive file in bytes; 0 after the reset, set by VEZuror
// from the archive's status.
int64_t ziplen;
// Scratch result of file-status calls (entry points, overwrite checks,
// name mapping); every use fills it first, so no reset needs it.
struct stat statbuf;
// The 4 bytes after the 2048 used ones of inbuf: the end-record search
// carries 3 bytes there across block boundaries. Set with inbuf, null
// again when VEZuror releases the buffers.
uint8_t *hold;
// Offset correction: ZIP offset o lies at file position o + extra_bytes.
// Worked out when the central directory is located; 0 after the reset.
// Its size is at most the larger of the archive's length and 2^33 (the
// end record's values are 32-bit, the Zip64 ones checked against the length).
int64_t extra_bytes;
// 1 when the Zip64 end record supplied fields of ecrec: its signature then
// follows the central directory. Cleared by QV_Init_unzip.
int zip64_end;
// The pattern list: the call's pattern and a null end mark. The reset puts
// back "*"; VEZuror installs the call's pattern.
const char *fnames[2];
// The pattern list as the passes read it; always fnames.
const char **fnv;
// 1 once a member matched the pattern (from the start for an empty one);
// 0 after the reset.
int matched;
// The member record being filled or used; the reset points it at
// own_member_info, the extraction pass at its block.
MemberInfo *pInfo;
// The engine's own member record (listing pass, single uses); zeroed by
// the reset.
static MemberInfo own_member_info;
// Extra field of the current header, allocated per field; released when
// the next field is read and at the end of every call (the reset only
// clears the pointer).
uint8_t *extra_field;
// Name of the current member, later its local path; empty after the reset.
char filename[FILNAMSIZ + 1];
// Current central header, local header and end record; zeroed by the
// reset.
cdir_file_hdr crec;
local_file_hdr lrec;
ecdir_rec ecrec;
// The last 4-byte signature read; zeroed by the reset.
uint8_t sig[5];
// The three record signatures: "P" after the reset, completed to the full
// 4 bytes by process_zipfile.
char local_hdr_sig[5];
char central_hdr_sig[5];
char end_central_sig[5];
// Enumeration callback and its extra value; installed by VEZurorEnumFiles
// and never reset (only a listing pass uses them).
VEZurorEnumCallBack pEnumFilesCallBack;
// The same with 64-bit sizes; at most one of the two is installed.
VEZurorEnumCallBack64 pEnumFilesCallBack64;
int32_t pEnumFilesExtraData;

// Option switches, cleared by QV_Init_unzip and set from the option string.
int cflag;          // "c": members to standard output
int fflag;          // "f": freshen existing files only
int jflag;          // "j", "d": junk paths
int overwrite_none; // "n": never overwrite
int overwrite_all;  // "o": overwrite without asking
int force_flag;     // "o": no question about VMS members
int quietflg;       // "q": 1, "qq": 2
int uflag;          // "u" (and "f"): keep files that are as new or newer
int vflag;          // "v": listing pass instead of extraction

// The call's copy of its pattern, installed in fnames by VEZuror; empty
// after the reset, which puts fnames back to "*".
static char pattern_copy[UZ_PATTERN_MAX + 1];

// ---------------------------------------------------------------------------
// Shared message texts.

// The advice that follows a structural error.
const char ReportMsg[] =
    "  (please check that you have transferred or created the zipfile in the"
    "  appropriate BINARY mode and that you have compiled the extractor properly)";
// A ZIP offset that lies before the file; its argument is ReportMsg.
const char SeekMsg[] = "error:  attempt to seek before beginning of zipfile%s";
// A central entry without its signature: the entry's number in its block.
const char CentSigMsg[] = "error:  expected central file header signature not found (file #%u).";
// No end record after the last central entry.
const char EndSigMsg[] =
    "warning:  didn't find end-of-central-dir signature at end of central dir.";
// An archive path that names a directory (without a ".zip" beside it), a
// FIFO, a device or a socket: the path.
const char NotRegularMsg[] = "error:  zipfile [ %s ] is not a regular file";

// ---------------------------------------------------------------------------
// Little-endian numbers.

uint16_t makeword(const uint8_t *b)
{
    return (uint16_t)(b[0] | (b[1] << 8));
}

uint32_t makelong(const uint8_t *b)
{
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

// ---------------------------------------------------------------------------
// Positioning.

int seek_input_block(int64_t pos)
{
    if (pos < 0)
        return UZ_EOF;                  // no file has bytes there
    int64_t start = pos & ~(int64_t)(INBUFSIZ - 1);
    int32_t k = (int32_t)(pos - start);
    int32_t valid;

    if (start == cur_zipfile_bufstart) {
        valid = incnt + (int32_t)(inptr - inbuf);
    } else {
        valid = fill_input(start, INBUFSIZ);
        if (valid <= 0)
            return UZ_EOF;
    }
    // A position past the end of a short last block delivers nothing
    // rather than a negative count.
    if (k > valid)
        k = valid;
    inptr = inbuf + k;
    incnt = valid - k;
    return 0;
}

int zip_offset_position(uint64_t o, int64_t *pos)
{
    if (o > ZIP_OFFSET_FAR)
        return 0;
    *pos = (int64_t)o + extra_bytes;
    return 1;
}

int seek_zip_offset(uint64_t o)
{
    int64_t p;
    if (!zip_offset_position(o, &p))
        return UZ_EOF;                  // far beyond the file
    if (p < 0) {
        fprintf(stderr, SeekMsg, ReportMsg);
        return UZ_BADZIP;
    }
    return seek_input_block(p);
}

int64_t input_position(void)
{
    return (int64_t)cur_zipfile_bufstart + (inptr - inbuf);
}

// ---------------------------------------------------------------------------
// End record.

// Tests the 4 bytes at inbuf + p against the end signature.
static int is_end_sig(int32_t p)
{
    return memcmp(inbuf + p, end_central_sig, 4) == 0;
}

// Reads want bytes at file position start into inbuf. Returns 1 when all
// arrived.
static int read_block_at(int64_t start, int32_t want)
{
    return want >= 0 && fill_input(start, want) == want;
}

// Searches inbuf for the end signature from position top down to 0 (at
// the top positions the 4 bytes run on into hold). Returns the first
// position found, -1 when there is none.
static int32_t find_sig_in_block(int32_t top)
{
    for (int32_t p = top; p >= 0; p--) {
        if (is_end_sig(p))
            return p;
    }
    return -1;
}

// Results of search_block_at besides a position.
enum {
    SEARCH_NONE = -1,           // no signature in the block
    SEARCH_SHORT = -2           // the block could not be read whole
};

// Reads want bytes at file position start and searches them from top
// down. Returns the position found, SEARCH_NONE (the block's first 3 bytes
// then go to hold, for the block before it) or SEARCH_SHORT.
static int32_t search_block_at(int64_t start, int32_t want, int32_t top)
{
    if (!read_block_at(start, want))
        return SEARCH_SHORT;
    int32_t found = find_sig_in_block(top);
    if (found < 0)
        memcpy(hold, inbuf, 3);
    return found;
}

// The search in a file of L > INBUFSIZ bytes: its partial last block when
// that can hold more than the signature's first bytes, then whole blocks
// backwards over the last UZ_END_SEARCH bytes, carrying 3 bytes of each block in
// hold for a signature across the boundary. Returns the position in inbuf
// of the signature found, SEARCH_NONE when there is none or a read fell
// short.
static int32_t search_backwards(int64_t L)
{
    int32_t t = (int32_t)(L % INBUFSIZ);
    int32_t found = SEARCH_NONE;

    if (t > 18)
        found = search_block_at(L - t, t, t - 22);
    else
        cur_zipfile_bufstart = L - t;
    int32_t m = L < UZ_END_SEARCH ? (int32_t)L : UZ_END_SEARCH;
    int32_t blocks = (m - t + INBUFSIZ - 1) / INBUFSIZ;
    for (int32_t b = 0; found == SEARCH_NONE && b < blocks; b++)
        found = search_block_at(cur_zipfile_bufstart - INBUFSIZ, INBUFSIZ, INBUFSIZ - 1);
    return found >= 0 ? found : SEARCH_NONE;
}

int find_end_central_dir(void)
{
    int64_t L = ziplen;
    int32_t found = -1;

    memset(hold, 0, 4);
    if (L <= INBUFSIZ) {
        if (read_block_at(0, (int32_t)L))
            found = find_sig_in_block((int32_t)L - 22);
    } else {
        found = search_backwards(L);
    }

    if (found < 0) {
        fprintf(
            stderr,
            "File:  %s     End-of-central-directory signature not found.  Either this file is not"
            "     a zipfile, or it constitutes one disk of a multi-part archive.  In the"
            "     latter case the central directory and zipfile comment will be found on"
            "     the last disk(s) of this archive.",
            printable_name(zipfn));
        return 1;
    }
    inptr = inbuf + found;
    incnt -= found;
    return 0;
}

// ---------------------------------------------------------------------------
// Zip64 records.

enum {
    ZIP64_LOCATOR_SIZE = 20,            // the locator, from its signature
    ZIP64_END_SIZE = 56,                // the Zip64 end record without its
                                        // extensible data
    ZIP64_EXTRA_ID = 0x0001,            // the Zip64 extended information field
    CENTRAL_HEADER_MIN = 46             // a central header with its signature
                                        // and no strings
};

static const uint8_t zip64_locator_sig[4] = {0x50, 0x4B, 0x06, 0x07};
static const uint8_t zip64_end_sig[4] = {0x50, 0x4B, 0x06, 0x06};

// Little-endian 64-bit number at b.
static uint64_t makequad(const uint8_t *b)
{
    return (uint64_t)makelong(b) | ((uint64_t)makelong(b + 4) << 32);
}

// Reads the Zip64 end record at file position pos into b. Returns 1 when
// all of it arrived and its signature is there.
static int read_zip64_end_at(int64_t pos, uint8_t *b)
{
    return pos >= 0 && seek_input_block(pos) == 0 && readbuf(b, ZIP64_END_SIZE) == ZIP64_END_SIZE &&
           memcmp(b, zip64_end_sig, 4) == 0;
}

// Returns 1 when a field of ecrec holds its placeholder (0xFFFF or
// 0xFFFFFFFF), which a Zip64 end record may stand for.
static int ecrec_has_placeholder(void)
{
    return ecrec.number_this_disk == 0xFFFF || ecrec.num_disk_start_cdir == 0xFFFF ||
           ecrec.num_entries_centrl_dir_ths_disk == 0xFFFF ||
           ecrec.total_entries_central_dir == 0xFFFF ||
           ecrec.size_central_directory == 0xFFFFFFFFu ||
           ecrec.offset_start_central_directory == 0xFFFFFFFFu;
}

// Fills the fields of ecrec that hold placeholders from the Zip64 end
// record b. Returns UZ_OK, or UZ_BADZIP after a message when the values
// cannot describe a central directory of this archive: one that does not
// end within the file, or more entries than its size can hold.
static int apply_zip64_end(const uint8_t *b)
{
    uint64_t this_disk = makelong(b + 16);
    uint64_t cdir_disk = makelong(b + 20);
    int has_place = ecrec.size_central_directory == 0xFFFFFFFFu ||
                    ecrec.offset_start_central_directory == 0xFFFFFFFFu;
    int has_count = ecrec.total_entries_central_dir == 0xFFFF;

    // A disk number that does not fit stays non-zero: still another disk.
    if (ecrec.number_this_disk == 0xFFFF)
        ecrec.number_this_disk = (uint16_t)(this_disk > 0xFFFF ? 0xFFFF : this_disk);
    if (ecrec.num_disk_start_cdir == 0xFFFF)
        ecrec.num_disk_start_cdir = (uint16_t)(cdir_disk > 0xFFFF ? 0xFFFF : cdir_disk);
    if (ecrec.num_entries_centrl_dir_ths_disk == 0xFFFF)
        ecrec.num_entries_centrl_dir_ths_disk = makequad(b + 24);
    if (has_count)
        ecrec.total_entries_central_dir = makequad(b + 32);
    if (ecrec.size_central_directory == 0xFFFFFFFFu)
        ecrec.size_central_directory = makequad(b + 40);
    if (ecrec.offset_start_central_directory == 0xFFFFFFFFu)
        ecrec.offset_start_central_directory = makequad(b + 48);

    // The checks keep every later sum of offsets and sizes far from
    // wrapping: the directory ends within the file (bytes in front of the
    // archive only make the file longer than its offsets say).
    uint64_t size = ecrec.size_central_directory;
    uint64_t offset = ecrec.offset_start_central_directory;
    if (has_place && (size > (uint64_t)ziplen || offset > (uint64_t)ziplen - size)) {
        fprintf(stderr, "error:  central directory beyond the end of the zipfile");
        fprintf(stderr, "%s", ReportMsg);
        return UZ_BADZIP;
    }
    if ((has_place || has_count) && ecrec.total_entries_central_dir > size / CENTRAL_HEADER_MIN) {
        fprintf(stderr, "error:  %llu entries cannot fit a central directory of %llu bytes",
                (unsigned long long)ecrec.total_entries_central_dir, (unsigned long long)size);
        fprintf(stderr, "%s", ReportMsg);
        return UZ_BADZIP;
    }
    return UZ_OK;
}

// Whether the Zip64 end record b says what the classic end record (which
// holds no placeholder) says: its counts, the directory's size and offset.
static int zip64_end_agrees(const uint8_t *b)
{
    return makequad(b + 24) == ecrec.num_entries_centrl_dir_ths_disk &&
           makequad(b + 32) == ecrec.total_entries_central_dir &&
           makequad(b + 40) == ecrec.size_central_directory &&
           makequad(b + 48) == ecrec.offset_start_central_directory;
}

int zip64_end_central_dir(int64_t *end_pos)
{
    int64_t loc_pos = *end_pos - ZIP64_LOCATOR_SIZE;
    uint8_t b[ZIP64_END_SIZE];
    int placeholders = ecrec_has_placeholder();

    if (loc_pos < 0 || seek_input_block(loc_pos) != 0 ||
        readbuf(b, ZIP64_LOCATOR_SIZE) != ZIP64_LOCATOR_SIZE ||
        memcmp(b, zip64_locator_sig, 4) != 0)
        return UZ_OK;                   // a classic end record, or placeholders
                                        // that are real values

    // The locator gives the record's offset in the archive. With bytes in
    // front of an archive whose offsets do not count them it lies further
    // on: then it is taken from where writers put it, just before the
    // locator.
    uint64_t rec_off = makequad(b + 8);
    int64_t rec_pos = rec_off < (uint64_t)ziplen ? (int64_t)rec_off : -1;
    if (!read_zip64_end_at(rec_pos, b)) {
        rec_pos = loc_pos - ZIP64_END_SIZE;
        if (!read_zip64_end_at(rec_pos, b)) {
            if (!placeholders)
                return UZ_OK;           // a classic end record after other bytes
            fprintf(stderr, "error:  Zip64 end-of-central-directory record not found");
            fprintf(stderr, "%s", ReportMsg);
            return UZ_BADZIP;
        }
    }
    // Writers add the Zip64 records also where every value still fits the
    // end record (once the directory's offset passes 2 GiB): the values are
    // the end record's then, and the directory ends where the Zip64 record
    // begins, when the two records agree. Records that disagree leave the
    // end record as it is, read as before.
    if (!placeholders) {
        if (zip64_end_agrees(b)) {
            *end_pos = rec_pos;
            zip64_end = 1;
        }
        return UZ_OK;
    }
    // Only the fields that the end record left to the Zip64 record.
    int e = apply_zip64_end(b);
    if (e != UZ_OK)
        return e;
    // The central directory ends where the Zip64 record begins.
    *end_pos = rec_pos;
    zip64_end = 1;
    return UZ_OK;
}

int is_end_of_central_dir(const uint8_t *s)
{
    return memcmp(s, end_central_sig, 4) == 0 || (zip64_end && memcmp(s, zip64_end_sig, 4) == 0);
}

// Finds the Zip64 extended information field among the (ID, size, data)
// blocks of extra (length bytes, null allowed). Returns its data with
// *size set, or null when there is none.
static const uint8_t *find_zip64_field(const uint8_t *extra, uint16_t length, uint32_t *size)
{
    for (uint32_t i = 0; extra && i + 4 <= length;) {
        uint16_t id = makeword(extra + i);
        uint32_t n = makeword(extra + i + 2);
        if (i + 4 + n > length)
            break;                      // a block cut short ends the field
        if (id == ZIP64_EXTRA_ID) {
            *size = n;
            return extra + i + 4;
        }
        i += 4 + n;
    }
    return NULL;
}

void zip64_extra(const uint8_t *extra, uint16_t length, uint64_t *usize, uint64_t *csize_field,
                 uint64_t *offset, uint32_t *disk)
{
    uint32_t size = 0;

    if (*usize != 0xFFFFFFFFu && *csize_field != 0xFFFFFFFFu &&
        (!offset || *offset != 0xFFFFFFFFu) && (!disk || *disk != 0xFFFF))
        return;
    const uint8_t *data = find_zip64_field(extra, length, &size);
    if (!data)
        return;                         // no Zip64 values: as before

    if (!offset && size >= 16) {
        // A local header's field holds both sizes when either is a
        // placeholder; only the placeholders take them.
        if (*usize == 0xFFFFFFFFu)
            *usize = makequad(data);
        if (*csize_field == 0xFFFFFFFFu)
            *csize_field = makequad(data + 8);
        return;
    }
    // The values stand in this order, each only when its header field holds
    // the placeholder; one that is missing leaves the header's value.
    uint64_t *order[3] = {usize, csize_field, offset};
    uint32_t at = 0;
    for (int k = 0; k < 3; k++) {
        if (!order[k] || *order[k] != 0xFFFFFFFFu)
            continue;
        if (at + 8 > size)
            return;
        *order[k] = makequad(data + at);
        at += 8;
    }
    if (disk && *disk == 0xFFFF && at + 4 <= size)
        *disk = makelong(data + at);
}

int process_end_central_dir(void)
{
    uint8_t b[22];

    if (readbuf(b, sizeof(b)) != sizeof(b))
        return UZ_EOF;                  // cut short: the archive ends early
    ecrec.number_this_disk = makeword(b + 4);
    ecrec.num_disk_start_cdir = makeword(b + 6);
    ecrec.num_entries_centrl_dir_ths_disk = makeword(b + 8);
    ecrec.total_entries_central_dir = makeword(b + 10);
    ecrec.size_central_directory = makelong(b + 12);
    ecrec.offset_start_central_directory = makelong(b + 16);
    ecrec.zipfile_comment_length = makeword(b + 20);

    if (ecrec.zipfile_comment_length != 0 && quietflg == 0) {
        printf("[%s] comment:", printable_name(zipfn));
        if (do_string(ecrec.zipfile_comment_length, DS_DISPLAY) != 0) {
            fprintf(stderr, "caution:  zipfile comment truncated");
            return UZ_WARN;
        }
    }
    return UZ_OK;
}

// Checks the disk numbers of the end record. Returns 1 to go on (*r
// raised to UZ_WARN for a claimed second disk of two), 0 for one disk of a
// multi-disk archive (message written).
static int check_disk_numbers(int *r)
{
    if (ecrec.number_this_disk == 1 && ecrec.num_disk_start_cdir == 1) {
        fprintf(stderr,
                "     Warning:  zipfile claims to be disk 2 of a two-part archive;"
                "     attempting to process anyway.  If no further errors occur, this"
                "     archive was probably created by PAK v2.51 or earlier.  This bug"
                "     was reported to NoGate in March 1991 and was supposed to have been"
                "     fixed by mid-1991; as of mid-1992 it still hadn't been.");
        if (*r < UZ_WARN)
            *r = UZ_WARN;
        return 1;
    }
    if (ecrec.number_this_disk != 0) {
        fprintf(stderr, "error:  zipfile is part of multi-disk archive (sorry, not supported).");
        return 0;
    }
    return 1;
}

// Works out extra_bytes from the end record at file position end_pos and
// raises *r for what it finds: bytes missing (UZ_ERR), a null central
// directory offset (UZ_ERR, the offset in ecrec is replaced), or bytes in
// front (UZ_WARN).
static void work_out_extra_bytes(int64_t end_pos, int *r)
{
    // Both values fit 32 bits, or the Zip64 end record gave them within the
    // file's length: the sum and the difference cannot wrap.
    int64_t expected = (int64_t)ecrec.offset_start_central_directory +
                       (int64_t)ecrec.size_central_directory;
    extra_bytes = end_pos - expected;
    if (extra_bytes < 0) {
        fprintf(stderr, "error:  missing %lld bytes in zipfile (attempting to process anyway)",
                -(long long)extra_bytes);
        *r = UZ_ERR;
    } else if (extra_bytes > 0) {
        if (ecrec.offset_start_central_directory == 0 && ecrec.size_central_directory != 0) {
            fprintf(stderr, "error:  NULL central directory offset (attempting to process anyway)");
            ecrec.offset_start_central_directory = (uint64_t)extra_bytes;
            extra_bytes = 0;
            *r = UZ_ERR;
        } else {
            fprintf(stderr,
                    "warning:  extra %lld bytes at beginning or within zipfile"
                    "          (attempting to process anyway)",
                    (long long)extra_bytes);
            if (*r < UZ_WARN)
                *r = UZ_WARN;
        }
    }
}

// Positions the input at the central directory's offset and reads 4
// bytes there. Returns the positioning's code (0, UZ_BADZIP, UZ_EOF), with
// *found 1 when they are the central header's signature.
static int central_sig_at_start(int *found)
{
    int e = seek_zip_offset(ecrec.offset_start_central_directory);

    *found = 0;
    if (e != 0)
        return e;
    *found = readbuf(sig, 4) == 4 && memcmp(sig, central_hdr_sig, 4) == 0;
    return 0;
}

// Finds the first central header: where the corrected offset says, or
// else where the offset alone says (extra_bytes then becomes 0 and *r
// UZ_ERR), and leaves the input at its signature. Returns 0, or the code
// that ends the call (UZ_BADZIP after a message when neither place holds
// it, or a positioning's code).
static int find_central_start(int *r)
{
    int found;
    int e = central_sig_at_start(&found);

    if (e != 0)
        return e;
    if (!found) {
        int64_t k = extra_bytes;
        extra_bytes = 0;
        e = central_sig_at_start(&found);
        if (e != 0)
            return e;
        if (!found) {
            fprintf(stderr, "error:  start of central directory not found; zipfile corrupt.");
            fprintf(stderr, "%s", ReportMsg);
            return UZ_BADZIP;
        }
        fprintf(stderr,
                "error:  reported length of central directory is %lld bytes too"
                "        long (Atari STZIP zipfile?  K.R. Vost ZIPSPLIT zipfile?)."
                "        Compensating...",
                -(long long)k);
        *r = UZ_ERR;
    }
    return seek_zip_offset(ecrec.offset_start_central_directory);
}

// Works out extra_bytes from the end record at file position end_pos and
// leaves the input at the first central header. *result holds the result
// so far and is raised as problems are met. Returns 1 to go on with a pass,
// 0 when the call ends with *result.
static int locate_central_dir(int64_t end_pos, int *result)
{
    int r = *result;

    if (!check_disk_numbers(&r)) {
        *result = UZ_MULTIDISK;
        return 0;
    }
    work_out_extra_bytes(end_pos, &r);
    if (ecrec.offset_start_central_directory == 0 && ecrec.size_central_directory == 0) {
        fprintf(stderr, "warning:  zipfile is empty");
        *result = r > UZ_OK ? r : UZ_WARN;
        return 0;
    }
    int e = find_central_start(&r);
    if (e != 0) {
        *result = e;
        return 0;
    }
    *result = r;
    return 1;
}

// ---------------------------------------------------------------------------
// Headers and strings.

int process_cdir_file_hdr(void)
{
    uint8_t b[42];

    if (readbuf(b, sizeof(b)) != sizeof(b))
        return UZ_EOF;
    crec.version_made_by[0] = b[0];
    crec.version_made_by[1] = b[1];
    crec.version_needed_to_extract[0] = b[2];
    crec.version_needed_to_extract[1] = b[3];
    crec.general_purpose_bit_flag = makeword(b + 4);
    crec.compression_method = makeword(b + 6);
    crec.last_mod_file_time = makeword(b + 8);
    crec.last_mod_file_date = makeword(b + 10);
    crec.crc32 = makelong(b + 12);
    crec.csize = makelong(b + 16);
    crec.ucsize = makelong(b + 20);
    crec.filename_length = makeword(b + 24);
    crec.extra_field_length = makeword(b + 26);
    crec.file_comment_length = makeword(b + 28);
    crec.disk_number_start = makeword(b + 30);
    crec.internal_file_attributes = makeword(b + 32);
    crec.external_file_attributes = makelong(b + 34);
    crec.relative_offset_local_header = makelong(b + 38);

    uint32_t host = crec.version_made_by[1];
    pInfo->host_system = host >= HOST_SYSTEM_OTHER ? (uint32_t)HOST_SYSTEM_OTHER : host;
    pInfo->lowercase = (host == HOST_SYSTEM_MSDOS || host == HOST_SYSTEM_VM_CMS ||
                        host == HOST_SYSTEM_CPM);
    pInfo->unix_names = (host == HOST_SYSTEM_UNIX || host == HOST_SYSTEM_MACOS);
    return UZ_OK;
}

int process_local_file_hdr(void)
{
    uint8_t b[26];

    if (readbuf(b, sizeof(b)) != sizeof(b))
        return UZ_EOF;
    lrec.version_needed_to_extract[0] = b[0];
    lrec.version_needed_to_extract[1] = b[1];
    lrec.general_purpose_bit_flag = makeword(b + 2);
    lrec.compression_method = makeword(b + 4);
    lrec.last_mod_file_time = makeword(b + 6);
    lrec.last_mod_file_date = makeword(b + 8);
    lrec.crc32 = makelong(b + 10);
    lrec.csize = makelong(b + 14);
    lrec.ucsize = makelong(b + 18);
    lrec.filename_length = makeword(b + 22);
    lrec.extra_field_length = makeword(b + 24);

    if (lrec.general_purpose_bit_flag & GPF_DATA_DESCRIPTOR) {
        // CRC and sizes follow the data; a writer that could not go back
        // leaves zeros here. Take all three from the central header: the
        // uncompressed size too, which bounds a stored link's target and
        // tells explode where to stop.
        lrec.crc32 = pInfo->expected_crc;
        lrec.csize = pInfo->compressed_size;
        lrec.ucsize = pInfo->uncompressed_size;
    }
    set_member_sizes();
    return UZ_OK;
}

void set_member_sizes(void)
{
    int64_t avail = ziplen - input_position();
    if (avail < 0)
        avail = 0;
    csize = lrec.csize > (uint64_t)avail ? avail : (int64_t)lrec.csize;
    ucsize = lrec.ucsize;
}

// Skips length bytes of input. Returns 0, or the positioning's code.
static int skip_bytes(uint32_t length)
{
    return seek_input_block(input_position() + length);
}

// Shows length bytes of input (the archive comment) on standard output,
// in chunks of OUTBUFSIZ through outbuf, leaving out carriage returns.
// Returns UZ_OK, or UZ_EOF when the input ends first.
static int show_string(uint16_t length)
{
    uint32_t left = length;

    while (left > 0) {
        uint32_t n = left < (uint32_t)OUTBUFSIZ ? left : (uint32_t)OUTBUFSIZ;
        if (readbuf(outbuf, n) != n)
            return UZ_EOF;
        uint32_t j = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (outbuf[i] == '\r') {
                // The carriage return goes; the byte after it stays.
                i++;
                if (i >= n)
                    break;
            }
            outbuf[j++] = outbuf[i];
        }
        outbuf[j] = '\0';               // outbuf holds OUTBUFSIZ + 1 bytes
        printf("%s", (const char *)outbuf);
        left -= n;
    }
    return UZ_OK;
}

// Reads a member name of length bytes into filename, lowercased for the
// hosts whose names are; a name longer than FILNAMSIZ is cut there (with
// a warning) and the rest skipped. Returns UZ_OK, UZ_WARN (cut), UZ_EOF,
// or the skip's positioning code.
static int read_filename(uint16_t length)
{
    int result = UZ_OK;
    uint32_t rest = 0;
    uint32_t len = length;

    if (len > FILNAMSIZ) {
        fprintf(stderr, "warning:  filename too long--truncating.");
        result = UZ_WARN;
        rest = len - FILNAMSIZ;
        len = FILNAMSIZ;
    }
    unsigned got = readbuf((uint8_t *)filename, len);
    filename[got] = '\0';              // what the file holds of the name
    if (got != len)
        return UZ_EOF;
    if (pInfo->lowercase) {
        for (char *p = filename; *p; p++) {
            if (*p >= 'A' && *p <= 'Z')
                *p = (char)(*p - 'A' + 'a');
        }
    }
    if (rest) {
        fprintf(stderr, "[ %s ]", printable_name(filename));
        int e = skip_bytes(rest);
        return e != 0 ? e : UZ_WARN;
    }
    return result;
}

// Reads an extra field of length bytes into a new extra_field; one that
// cannot be allocated is skipped with a warning. Returns UZ_OK, UZ_EOF, or
// the skip's positioning code.
static int read_extra_field(uint16_t length)
{
    free(extra_field);
    extra_field = (uint8_t *)malloc(length);
    if (!extra_field) {
        fprintf(stderr, "warning:  extra field too long (%d).  Ignoring...", (int)length);
        return skip_bytes(length);
    }
    if (readbuf(extra_field, length) != length)
        return UZ_EOF;
    return UZ_OK;
}

int do_string(uint16_t length, int kind)
{
    if (length == 0)
        return UZ_OK;
    switch (kind) {
    case DS_SKIP:
        return skip_bytes(length);
    case DS_DISPLAY:
        return show_string(length);
    case DS_FILENAME:
        return read_filename(length);
    case DS_EXTRA:
        return read_extra_field(length);
    default:
        return UZ_OK;
    }
}

// ---------------------------------------------------------------------------
// Listing pass.

// Reads the string after a central header with do_string (length, kind)
// into *result: a code above UZ_WARN is returned (the entry ends the pass),
// any other non-zero code becomes *result. Returns 0 or that code.
static int list_string(uint16_t length, int kind, int *result)
{
    int e = do_string(length, kind);

    if (e == 0)
        return 0;
    *result = e;
    return e > UZ_WARN ? e : 0;
}

// Reports the entry in crec/filename to the enumeration callback: every
// entry when k is 0, else only one that matches pattern and is longer than
// k, with its first k characters cut off.
static void report_entry(const char *pattern, size_t k)
{
    const char *shown = NULL;

    if (k == 0) {
        shown = filename;
    } else if (match(filename, pattern) && strlen(filename) > k) {
        matched = 1;
        shown = filename + k;
    }
    if (!shown)
        return;
    if (pEnumFilesCallBack64) {
        pEnumFilesCallBack64(shown, crec.ucsize, pEnumFilesExtraData);
    } else {
        // The 32-bit callback cannot be given 4 GiB or more.
        uint64_t size = crec.ucsize;
        pEnumFilesCallBack(shown, size > UINT32_MAX ? UINT32_MAX : (uint32_t)size,
                           pEnumFilesExtraData);
    }
}

int list_files(void)
{
    const char *pattern = fnv[0];
    const char *star = strrchr(pattern, '*');
    size_t k = star ? (size_t)(star - pattern) : 0;
    int result = UZ_OK;
    int e;

    pInfo = &own_member_info;
    for (uint64_t j = 0; j < ecrec.total_entries_central_dir; j++) {
        if (readbuf(sig, 4) != 4)
            return UZ_EOF;
        if (memcmp(sig, central_hdr_sig, 4) != 0)
            return UZ_BADZIP;
        e = process_cdir_file_hdr();
        if (e != 0)
            return e;
        e = list_string(crec.filename_length, DS_FILENAME, &result);
        if (e != 0)
            return e;
        free(extra_field);
        extra_field = NULL;
        e = list_string(crec.extra_field_length, DS_EXTRA, &result);
        if (e != 0)
            return e;
        zip64_extra(extra_field, crec.extra_field_length, &crec.ucsize, &crec.csize,
                    &crec.relative_offset_local_header, &crec.disk_number_start);
        if (pEnumFilesCallBack || pEnumFilesCallBack64)
            report_entry(pattern, k);
        e = list_string(crec.file_comment_length, DS_SKIP, &result);
        if (e != 0)
            return e;
    }
    if (readbuf(sig, 4) != 4 || !is_end_of_central_dir(sig))
        return UZ_WARN;
    return result;
}

// ---------------------------------------------------------------------------
// The frame of one call.

// Appends rest to the signature field (a buffer of size bytes), which
// holds "P" after the reset. A signature that is complete already (no reset
// since the last call) has no room for rest and stays as it is.
static void complete_signature(char *field, size_t size, const char *rest)
{
    size_t have = strlen(field);
    size_t add = strlen(rest);
    if (have + add + 1 > size)
        return;
    memcpy(field + have, rest, add + 1);
}

int process_zipfile(void)
{
    int result;

    if (open_input_file() != OPEN_OK)
        return UZ_NOOPEN;
    complete_signature(local_hdr_sig, sizeof(local_hdr_sig), "\x4B\x03\x04");
    complete_signature(central_hdr_sig, sizeof(central_hdr_sig), "\x4B\x01\x02");
    complete_signature(end_central_sig, sizeof(end_central_sig), "\x4B\x05\x06");

    if (find_end_central_dir() != 0) {
        result = UZ_ERR;
        goto done;
    }
    {
        int64_t end_pos = input_position();
        result = process_end_central_dir();
        if (result > UZ_WARN)
            goto done;
        int e = zip64_end_central_dir(&end_pos);
        if (e != 0) {
            result = e;
            goto done;
        }
        if (!locate_central_dir(end_pos, &result))
            goto done;
    }
    {
        int r = vflag ? list_files() : extract_or_test_files();
        if (!vflag)
            report_pass_event(UZ_MEMBER_PASS, r);
        if (r > result)
            result = r;
        // The directories' own modes, once everything inside them is
        // written.
        r = apply_dir_modes();
        if (!vflag)
            report_pass_event(UZ_MEMBER_MODES, r);
        if (r > result)
            result = r;
    }
done:
    close(zipfd);
    zipfd = -1;
    return result;
}

// ---------------------------------------------------------------------------
// Reset and entry points.

void QV_Init_file_io(void)
{
    pCallBack = NULL;
    zipfn[0] = '\0';
    zipfd = -1;
    inptr = inbuf;
    incnt = 0;
    csize = 0;
    ucsize = 0;
    outptr = outbuf;
    outcnt = 0;
    outheld = 0;
    outpos = 0;
    outlimit = UINT64_MAX;
    outtotal = 0;
    output_overrun = 0;
    output_appended = 0;
    outfd = -1;
    crc32val = 0;
    disk_full = DISK_OK;
    output_ignored = 0;
}

void QV_Init_unzip(void)
{
    cflag = 0;
    fflag = 0;
    jflag = 0;
    overwrite_none = 0;
    overwrite_all = 0;
    force_flag = 0;
    quietflg = 0;
    tflag = 0;
    uflag = 0;
    vflag = 0;
    yflag = 0;
    matched = 0;
    cur_zipfile_bufstart = 0;
    fnames[0] = "*";
    fnames[1] = NULL;
    fnv = fnames;
    pInfo = &own_member_info;
    extra_bytes = 0;
    zip64_end = 0;
    extra_field = NULL;
    strcpy(local_hdr_sig, "P");
    strcpy(central_hdr_sig, "P");
    strcpy(end_central_sig, "P");
    // The records of the previous call, which nothing may read again.
    ziplen = 0;
    memset(&own_member_info, 0, sizeof(own_member_info));
    filename[0] = '\0';
    memset(&crec, 0, sizeof(crec));
    memset(&lrec, 0, sizeof(lrec));
    memset(&ecrec, 0, sizeof(ecrec));
    memset(sig, 0, sizeof(sig));
    pattern_copy[0] = '\0';
    forget_dir_modes();
}

// Sets the option switches from the option letters in s.
static void set_options(const char *s)
{
    if (strchr(s, 'c'))
        cflag = 1;
    if (strchr(s, 'd') || strchr(s, 'j'))
        jflag = 1;
    if (strchr(s, 'f')) {
        fflag = 1;
        uflag = 1;
    }
    if (strchr(s, 'n'))
        overwrite_none = 1;
    if (strchr(s, 'o')) {
        overwrite_all = 1;
        force_flag = 1;
    }
    const char *q = strchr(s, 'q');
    if (q)
        quietflg = strchr(q + 1, 'q') ? 2 : 1;
    if (strchr(s, 't'))
        tflag = 1;
    if (strchr(s, 'u'))
        uflag = 1;
    if (strchr(s, 'v'))
        vflag = 1;
    if (strchr(s, 'y'))
        yflag = 1;
}

// Finds the archive: zipfn as given (zlen characters), or with ".zip"
// added when that names no file or a directory; only a regular file is
// taken. Returns UZ_OK with ziplen set; UZ_NOZIP; UZ_NOOPEN after
// a message.
static int find_archive(size_t zlen)
{
    int bFound = stat(zipfn, &statbuf) == 0;
    int bIsDir = bFound && S_ISDIR(statbuf.st_mode);
    if (!bFound || bIsDir)
        memcpy(zipfn + zlen, ".zip", sizeof(".zip"));   // fits: zlen <= 1020
    if (stat(zipfn, &statbuf) != 0) {
        if (!bIsDir)
            return UZ_NOZIP;
        // A directory and no ".zip" beside it: named, not a bare code.
        zipfn[zlen] = '\0';
        fprintf(stderr, NotRegularMsg, printable_name(zipfn));
        return UZ_NOOPEN;
    }
    if (!S_ISREG(statbuf.st_mode)) {
        // A FIFO would block the open, a device never ends: neither is read.
        fprintf(stderr, NotRegularMsg, printable_name(zipfn));
        return UZ_NOOPEN;
    }
    ziplen = (int64_t)statbuf.st_size;
    return UZ_OK;
}

// One call of the engine: VEZuror's work, as a screening (VEZurorScreen)
// when refusal is not null.
static int engine_call(const char *zipfile, const char *pattern, const char *options,
                       VEZurorProgressCallBack progress, VEZurorProgressCallBack64 progress64,
                       VEZurorRefusal *refusal)
{
    int r;

    QV_Init_extract();
    QV_Init_file_io();
    QV_Init_unzip();
    pCallBack = progress;
    pCallBack64 = progress64;
    screen_refusal = refusal;

    // Arguments that do not fit the call's buffers are refused, never cut.
    if (!zipfile || !pattern)
        return UZ_BADARG;
    size_t plen = strlen(pattern);
    if (plen > UZ_PATTERN_MAX)
        return UZ_BADARG;
    memcpy(pattern_copy, pattern, plen + 1);
    size_t zlen = strlen(zipfile);
    if (zlen > UZ_ZIPPATH_MAX)
        return UZ_BADARG;
    memcpy(zipfn, zipfile, zlen + 1);
    r = find_archive(zlen);
    if (r != UZ_OK)
        return r;

    fnames[0] = pattern_copy;
    if (options)
        set_options(options);
    matched = pattern_copy[0] == '\0';

    if (!alloc_buffers())
        return UZ_NOMEM;
    hold = inbuf + INBUFSIZ;

    r = process_zipfile();

    // Nothing of this call's memory outlives it.
    free(extra_field);
    extra_field = NULL;
    free_buffers();
    hold = NULL;

    if (r != 0)
        return r;
    return matched ? UZ_OK : UZ_NOMATCH;
}

int VEZuror(const char *zipfile, const char *pattern, const char *options,
            VEZurorProgressCallBack progress)
{
    return engine_call(zipfile, pattern, options, progress, NULL, NULL);
}

int VEZuror64(const char *zipfile, const char *pattern, const char *options,
              VEZurorProgressCallBack64 progress)
{
    return engine_call(zipfile, pattern, options, NULL, progress, NULL);
}

int VEZurorScreen(const char *zipfile, VEZurorRefusal *refusal)
{
    refusal->name[0] = '\0';
    refusal->why[0] = '\0';
    // Test mode: no question is asked (a VMS member passes).
    return engine_call(zipfile, "*", "tqq", NULL, NULL, refusal);
}

int VEZurorEnumFiles(const char *zipfile, const char *pattern, VEZurorEnumCallBack callback,
                     int32_t extra)
{
    VEZurorSetEnumCallBack(callback, extra);
    return VEZuror(zipfile, pattern, "v", NULL);
}

int VEZurorEnumFiles64(const char *zipfile, const char *pattern, VEZurorEnumCallBack64 callback,
                       int32_t extra)
{
    VEZurorSetEnumCallBack64(callback, extra);
    return VEZuror(zipfile, pattern, "v", NULL);
}

void VEZurorSetEnumCallBack(VEZurorEnumCallBack callback, int32_t extra)
{
    pEnumFilesCallBack = callback;
    pEnumFilesCallBack64 = NULL;
    pEnumFilesExtraData = extra;
}

void VEZurorSetEnumCallBack64(VEZurorEnumCallBack64 callback, int32_t extra)
{
    pEnumFilesCallBack = NULL;
    pEnumFilesCallBack64 = callback;
    pEnumFilesExtraData = extra;
}
