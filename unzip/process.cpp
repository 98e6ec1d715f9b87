// The engine's entry points, its per-call state and the frame of one call:
// reset, arguments, buffers, open the archive, find and read the end record,
// locate the central directory (with the correction for bytes in front of
// the archive), run the listing pass or the extraction pass, close, release
// the buffers, return the worst result met.
//
// This file also reads the archive's records: the end record, central and
// local headers and the strings after them, and holds the listing pass
// that feeds the enumeration callback of VEZurorEnumFiles.
#include "unzip/unzip.h"
#include "unzip/unzip_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Per-call state of this part of the engine, in the order the reset
// functions clear it. Everything here belongs to the current VEZuror call.

// Size of the archive file in bytes; set by VEZuror from its status.
int32_t ziplen;
// Scratch result of file-status calls (entry points, overwrite checks,
// name mapping).
struct stat statbuf;
// The 4 bytes after the 2048 used ones of inbuf: the end-record search
// carries 3 bytes there across block boundaries. Set with inbuf.
uint8_t *hold;
// Offset correction: ZIP offset o lies at file position o + extra_bytes.
// Worked out when the central directory is located; 0 after the reset.
int32_t extra_bytes;
// The pattern list: the call's pattern and a null end mark. The reset puts
// back "*"; VEZuror installs the call's pattern.
const char *fnames[2];
// The pattern list as the passes read it; always fnames.
const char **fnv;
// 1 once a member matched the pattern (from the start for an empty one).
int matched;
// The member record being filled or used; the reset points it at
// own_member_info, the extraction pass at its block.
MemberInfo *pInfo;
// The engine's own member record (listing pass, single uses).
static MemberInfo own_member_info;
// Extra field of the current header, allocated per field; released when
// the next field is read and at the end of every call.
uint8_t *extra_field;
// Name of the current member, later its local path.
char filename[FILNAMSIZ + 1];
// Current central header, local header and end record.
cdir_file_hdr crec;
local_file_hdr lrec;
ecdir_rec ecrec;
// The last 4-byte signature read.
uint8_t sig[5];
// The three record signatures: "P" after the reset, completed to the full
// 4 bytes by process_zipfile.
char local_hdr_sig[5];
char central_hdr_sig[5];
char end_central_sig[5];
// Enumeration callback and its extra value; installed by VEZurorEnumFiles
// and never reset (only a listing pass uses them).
VEZurorEnumCallBack pEnumFilesCallBack;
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

// The call's copy of its pattern (VEZuror step 1).
static char pattern_copy[UZ_PATTERN_MAX + 1];

// ---------------------------------------------------------------------------
// Shared message texts.

const char ReportMsg[] =
    "  (please check that you have transferred or created the zipfile in the"
    "  appropriate BINARY mode and that you have compiled the extractor properly)";
const char SeekMsg[] = "error:  attempt to seek before beginning of zipfile%s";
const char CentSigMsg[] =
    "error:  expected central file header signature not found (file #%u).";
const char EndSigMsg[] =
    "warning:  didn't find end-of-central-dir signature at end of central dir.";

// ---------------------------------------------------------------------------
// Little-endian numbers.

uint16_t makeword(const uint8_t *b)
{
    return (uint16_t)(b[0] | (b[1] << 8));
}

uint32_t makelong(const uint8_t *b)
{
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
           ((uint32_t)b[3] << 24);
}

// ---------------------------------------------------------------------------
// Positioning.

int seek_input_block(int64_t pos)
{
    if (pos < 0 || pos > INT32_MAX)
        return UZ_EOF;                  // no 32-bit file has bytes there
    int32_t start = (int32_t)(pos & ~(int64_t)(INBUFSIZ - 1));
    int32_t k = (int32_t)(pos - start);
    int32_t valid;

    if (start == cur_zipfile_bufstart) {
        valid = incnt + (int32_t)(inptr - inbuf);
    } else {
        off_t got = lseek(zipfd, (off_t)start, SEEK_SET);
        if (got < 0)
            return UZ_EOF;
        cur_zipfile_bufstart = (int32_t)got;
        ssize_t n = read(zipfd, inbuf, INBUFSIZ);
        if (n <= 0) {
            incnt = 0;
            inptr = inbuf;
            return UZ_EOF;
        }
        valid = (int32_t)n;
    }
    // A position past the end of a short last block delivers nothing
    // rather than a negative count.
    if (k > valid)
        k = valid;
    inptr = inbuf + k;
    incnt = valid - k;
    return 0;
}

int seek_zip_offset(int64_t o)
{
    int64_t p = o + extra_bytes;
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
static int read_block_at(int32_t start, int32_t want)
{
    if (want < 0 || want > INBUFSIZ)
        return 0;
    off_t got = lseek(zipfd, (off_t)start, SEEK_SET);
    if (got < 0)
        return 0;
    cur_zipfile_bufstart = (int32_t)got;
    ssize_t n = read(zipfd, inbuf, (size_t)want);
    incnt = n > 0 ? (int32_t)n : 0;
    inptr = inbuf;
    return n == want;
}

int find_end_central_dir(void)
{
    int32_t L = ziplen;
    int32_t found = -1;

    memset(hold, 0, 4);
    if (L <= INBUFSIZ) {
        if (read_block_at(0, L)) {
            for (int32_t p = L - 22; p >= 0; p--) {
                if (is_end_sig(p)) {
                    found = p;
                    break;
                }
            }
        }
    } else {
        int32_t t = L % INBUFSIZ;
        int ok = 1;
        if (t > 18) {
            ok = read_block_at(L - t, t);
            if (ok) {
                for (int32_t p = t - 22; p >= 0; p--) {
                    if (is_end_sig(p)) {
                        found = p;
                        break;
                    }
                }
                if (found < 0)
                    memcpy(hold, inbuf, 3);
            }
        } else {
            cur_zipfile_bufstart = L - t;
        }
        int32_t m = L < 65557 ? L : 65557;
        int32_t blocks = (m - t + INBUFSIZ - 1) / INBUFSIZ;
        for (int32_t b = 0; ok && found < 0 && b < blocks; b++) {
            if (!read_block_at(cur_zipfile_bufstart - INBUFSIZ, INBUFSIZ))
                break;
            for (int32_t p = INBUFSIZ - 1; p >= 0; p--) {
                if (is_end_sig(p)) {
                    found = p;
                    break;
                }
            }
            if (found < 0)
                memcpy(hold, inbuf, 3);
        }
    }

    if (found < 0) {
        fprintf(stderr,
                "File:  %s     End-of-central-directory signature not found.  Either this file is not"
                "     a zipfile, or it constitutes one disk of a multi-part archive.  In the"
                "     latter case the central directory and zipfile comment will be found on"
                "     the last disk(s) of this archive.",
                zipfn);
        return 1;
    }
    inptr = inbuf + found;
    incnt -= found;
    return 0;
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
        printf("[%s] comment:", zipfn);
        if (do_string(ecrec.zipfile_comment_length, DS_DISPLAY) != 0) {
            fprintf(stderr, "caution:  zipfile comment truncated");
            return UZ_WARN;
        }
    }
    return UZ_OK;
}

// Works out extra_bytes from the end record at file position end_pos and
// leaves the input at the first central header. *result holds the result
// so far and is raised as problems are met. Returns 1 to go on with a pass,
// 0 when the call ends with *result.
static int locate_central_dir(int64_t end_pos, int *result)
{
    int r = *result;

    if (ecrec.number_this_disk == 1 && ecrec.num_disk_start_cdir == 1) {
        fprintf(stderr,
                "     Warning:  zipfile claims to be disk 2 of a two-part archive;"
                "     attempting to process anyway.  If no further errors occur, this"
                "     archive was probably created by PAK v2.51 or earlier.  This bug"
                "     was reported to NoGate in March 1991 and was supposed to have been"
                "     fixed by mid-1991; as of mid-1992 it still hadn't been.");
        if (r < UZ_WARN)
            r = UZ_WARN;
    } else if (ecrec.number_this_disk != 0) {
        fprintf(stderr, "error:  zipfile is part of multi-disk archive (sorry, not supported).");
        *result = UZ_MULTIDISK;
        return 0;
    }

    int64_t expected = (int64_t)ecrec.offset_start_central_directory +
                       ecrec.size_central_directory;
    int64_t diff = end_pos - expected;
    // Offsets far beyond the file give a correction that a 32-bit field
    // cannot hold; the clamped value still sends every positioning to
    // where nothing can be read.
    if (diff < INT32_MIN)
        diff = INT32_MIN;
    extra_bytes = (int32_t)diff;
    if (extra_bytes < 0) {
        fprintf(stderr, "error:  missing %ld bytes in zipfile (attempting to process anyway)",
                -(long)extra_bytes);
        r = UZ_ERR;
    } else if (extra_bytes > 0) {
        if (ecrec.offset_start_central_directory == 0 && ecrec.size_central_directory != 0) {
            fprintf(stderr, "error:  NULL central directory offset (attempting to process anyway)");
            ecrec.offset_start_central_directory = (uint32_t)extra_bytes;
            extra_bytes = 0;
            r = UZ_ERR;
        } else {
            fprintf(stderr,
                    "warning:  extra %ld bytes at beginning or within zipfile"
                    "          (attempting to process anyway)",
                    (long)extra_bytes);
            if (r < UZ_WARN)
                r = UZ_WARN;
        }
    }

    if (ecrec.offset_start_central_directory == 0 && ecrec.size_central_directory == 0) {
        fprintf(stderr, "warning:  zipfile is empty");
        *result = r > UZ_OK ? r : UZ_WARN;
        return 0;
    }

    int e = seek_zip_offset(ecrec.offset_start_central_directory);
    if (e != 0) {
        *result = e;
        return 0;
    }
    if (readbuf(sig, 4) != 4 || memcmp(sig, central_hdr_sig, 4) != 0) {
        int32_t k = extra_bytes;
        extra_bytes = 0;
        e = seek_zip_offset(ecrec.offset_start_central_directory);
        if (e != 0) {
            *result = e;
            return 0;
        }
        if (readbuf(sig, 4) != 4 || memcmp(sig, central_hdr_sig, 4) != 0) {
            fprintf(stderr, "error:  start of central directory not found; zipfile corrupt.");
            fprintf(stderr, "%s", ReportMsg);
            *result = UZ_BADZIP;
            return 0;
        }
        fprintf(stderr,
                "error:  reported length of central directory is %d bytes too"
                "        long (Atari STZIP zipfile?  K.R. Vost ZIPSPLIT zipfile?)."
                "        Compensating...",
                -k);
        r = UZ_ERR;
    }
    e = seek_zip_offset(ecrec.offset_start_central_directory);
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
    pInfo->host_system = host >= 10 ? 10 : host;
    pInfo->lowercase = (host == 0 || host == 4 || host == 9);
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

    if (lrec.general_purpose_bit_flag & 8) {
        // CRC and sizes follow the data; a writer that could not go back
        // leaves zeros here. Take all three from the central header: the
        // uncompressed size too, which bounds a stored link's target and
        // tells explode where to stop.
        lrec.crc32 = pInfo->expected_crc;
        lrec.csize = pInfo->compressed_size;
        lrec.ucsize = pInfo->uncompressed_size;
    }
    csize = (int32_t)lrec.csize;
    ucsize = lrec.ucsize;
    return UZ_OK;
}

// Skips length bytes of input. Returns 0, or the positioning's code.
static int skip_bytes(uint32_t length)
{
    return seek_input_block(input_position() + length);
}

int do_string(uint16_t length, int kind)
{
    if (length == 0)
        return UZ_OK;

    switch (kind) {
    case DS_SKIP:
        return skip_bytes(length);

    case DS_DISPLAY: {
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
            outbuf[j] = '\0';           // outbuf holds OUTBUFSIZ + 1 bytes
            printf("%s", (const char *)outbuf);
            left -= n;
        }
        return UZ_OK;
    }

    case DS_FILENAME: {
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
        filename[got] = '\0';          // what the file holds of the name
        if (got != len)
            return UZ_EOF;
        if (pInfo->lowercase) {
            for (char *p = filename; *p; p++) {
                if (*p >= 'A' && *p <= 'Z')
                    *p = (char)(*p - 'A' + 'a');
            }
        }
        if (rest) {
            fprintf(stderr, "[ %s ]", filename);
            int e = skip_bytes(rest);
            return e != 0 ? e : UZ_WARN;
        }
        return result;
    }

    case DS_EXTRA:
        free(extra_field);
        extra_field = (uint8_t *)malloc(length);
        if (!extra_field) {
            fprintf(stderr, "warning:  extra field too long (%d).  Ignoring...", (int)length);
            return skip_bytes(length);
        }
        if (readbuf(extra_field, length) != length)
            return UZ_EOF;
        return UZ_OK;

    default:
        return UZ_OK;
    }
}

// ---------------------------------------------------------------------------
// Listing pass.

int list_files(void)
{
    const char *pattern = fnv[0];
    const char *star = strrchr(pattern, '*');
    size_t k = star ? (size_t)(star - pattern) : 0;
    int result = UZ_OK;
    int e;

    pInfo = &own_member_info;
    for (uint32_t j = 0; j < ecrec.total_entries_central_dir; j++) {
        if (readbuf(sig, 4) != 4)
            return UZ_EOF;
        if (memcmp(sig, central_hdr_sig, 4) != 0)
            return UZ_BADZIP;
        e = process_cdir_file_hdr();
        if (e != 0)
            return e;
        e = do_string(crec.filename_length, DS_FILENAME);
        if (e != 0) {
            result = e;
            if (e > UZ_WARN)
                return e;
        }
        free(extra_field);
        extra_field = NULL;
        e = do_string(crec.extra_field_length, DS_EXTRA);
        if (e != 0) {
            result = e;
            if (e > UZ_WARN)
                return e;
        }
        if (pEnumFilesCallBack) {
            if (k == 0) {
                pEnumFilesCallBack(filename, crec.ucsize, pEnumFilesExtraData);
            } else if (match(filename, pattern) && strlen(filename) > k) {
                matched = 1;
                pEnumFilesCallBack(filename + k, crec.ucsize, pEnumFilesExtraData);
            }
        }
        e = do_string(crec.file_comment_length, DS_SKIP);
        if (e != 0) {
            result = e;
            if (e > UZ_WARN)
                return e;
        }
    }
    if (readbuf(sig, 4) != 4 || memcmp(sig, end_central_sig, 4) != 0)
        return UZ_WARN;
    return result;
}

// ---------------------------------------------------------------------------
// The frame of one call.

int process_zipfile(void)
{
    int result;

    if (open_input_file() != 0)
        return UZ_NOOPEN;
    strcat(local_hdr_sig, "\x4B\x03\x04");
    strcat(central_hdr_sig, "\x4B\x01\x02");
    strcat(end_central_sig, "\x4B\x05\x06");

    if (find_end_central_dir() != 0) {
        result = UZ_ERR;
        goto done;
    }
    {
        int64_t end_pos = input_position();
        result = process_end_central_dir();
        if (result > UZ_WARN)
            goto done;
        if (!locate_central_dir(end_pos, &result))
            goto done;
    }
    {
        int r = vflag ? list_files() : extract_or_test_files();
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

void QV_Init_extract(void)
{
    // The extraction pass keeps no state between calls.
}

void QV_Init_file_io(void)
{
    pCallBack = NULL;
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
    disk_full = 0;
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
    extra_field = NULL;
    strcpy(local_hdr_sig, "P");
    strcpy(central_hdr_sig, "P");
    strcpy(end_central_sig, "P");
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

int VEZuror(const char *zipfile, const char *pattern, const char *options,
            VEZurorProgressCallBack progress)
{
    int r;

    QV_Init_extract();
    QV_Init_file_io();
    QV_Init_unzip();
    pCallBack = progress;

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

    if (stat(zipfn, &statbuf) != 0 || S_ISDIR(statbuf.st_mode))
        memcpy(zipfn + zlen, ".zip", sizeof(".zip"));   // fits: zlen <= 1020
    if (stat(zipfn, &statbuf) != 0)
        return UZ_NOZIP;
    if (statbuf.st_size > INT32_MAX) {
        // Sizes and offsets of the whole call are 32-bit signed numbers.
        fprintf(stderr, "error:  can't open zipfile [ %s ]", zipfn);
        return UZ_NOOPEN;
    }
    ziplen = (int32_t)statbuf.st_size;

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

int VEZurorEnumFiles(const char *zipfile, const char *pattern,
                     VEZurorEnumCallBack callback, int32_t extra)
{
    pEnumFilesCallBack = callback;
    pEnumFilesExtraData = extra;
    return VEZuror(zipfile, pattern, "v", NULL);
}
