// Writing one member: creates the output file (or uses standard output, or
// nothing in test mode), copies stored data or runs the decoder for the
// member's method, creates symbolic links, finishes the file (last flush,
// close, file time) and compares the CRC-32 of what was decoded with the
// member's.
//
// A member's data must be exactly as long as it declares (its uncompressed
// size). The output layer passes on no more than that and stops the
// decoders soon after; data that go past it, or end before it, make the
// member an error: the message says which, the result is UZ_ERR, and what
// was written of it is removed (an existing file appended to is cut back
// to its old length; standard output keeps what it got).
#include "unzip/unzip.h"
#include "unzip/unzip_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Longest link target that is read into memory; the system refuses longer
// ones anyway. Bounds the buffer whatever size the archive declares.
enum { LINK_TARGET_MAX = 4096 };

void set_file_time_and_close(void)
{
    if (cflag) {
        close(outfd);
        outfd = -1;
        return;
    }
    time_t t = dos_to_unix_time(lrec.last_mod_file_date, lrec.last_mod_file_time);
    struct timespec times[2];
    times[0].tv_sec = t;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // Set through the descriptor of the file just written: the same file
    // as filename, without looking the path up again.
    int e = futimens(outfd, times);
    close(outfd);
    outfd = -1;
    if (e != 0)
        fprintf(stderr, "error:  can't set the time for %s", printable_name(filename));
}

// Closes an output file that is abandoned (no time is set).
static void close_output(void)
{
    if (outfd >= 0)
        close(outfd);
    outfd = -1;
}

// Copies the member's stored data through the output buffer, up to the
// end of its data or of its declared size. The bytes of the member that the
// input buffer holds go over in one piece, as far as the output buffer has
// room; ReadByte takes the byte after them (it refills the input buffer, and
// ends the data exactly as it does for a copy byte by byte). The output
// buffer is flushed whenever it is full, as with single bytes.
static void copy_stored(void)
{
    uint16_t b;

    while (disk_full == DISK_OK && !output_overrun) {
        int32_t n = member_bytes_buffered();
        if (n > OUTBUFSIZ - outcnt)
            n = OUTBUFSIZ - outcnt;
        if (n > 0) {
            memcpy(outptr, inptr, (size_t)n);
            inptr += n;
            incnt -= n;
            csize -= n;
            outptr += n;
            outcnt += n;
        } else {
            if (ReadByte(&b) == 0)
                break;
            *outptr++ = (uint8_t)b;
            outcnt++;
        }
        if (outcnt >= OUTBUFSIZ)
            FlushOutput();
    }
}

// Results of make_stored_link.
enum {
    LINK_MADE = 0,              // the link was created
    LINK_FAILED = 1,            // a failure has been reported: the member was
                                // not extracted, which its result must show
    LINK_SIZE_BAD = 2           // the data are not as long as declared
                                // (output_overrun set when longer); nothing
                                // reported yet, no link made
};

// Reads the stored link's data, up to one byte past the declared size
// (output_overrun is then set), into target when it is not null. Every
// byte passes through the CRC; outtotal counts them. Returns the bytes
// stored in target.
static uint32_t read_link_target(char *target, uint64_t size)
{
    uint32_t got = 0;
    uint16_t b;

    while (!output_overrun && ReadByte(&b) != 0) {
        uint8_t byte = (uint8_t)b;
        if (outtotal == size) {
            output_overrun = 1;         // data beyond the declared size
            break;
        }
        UpdateCRC(&byte, 1);
        outtotal++;
        if (target)
            target[got++] = (char)byte;
    }
    return got;
}

// Reads a stored link's target and creates the link at filename. Returns
// a LINK_ code.
static int make_stored_link(void)
{
    uint64_t size = lrec.ucsize;
    char *target = NULL;
    int r = LINK_FAILED;

    if (size < LINK_TARGET_MAX)
        target = (char *)malloc((size_t)size + 1);
    uint32_t got = read_link_target(target, size);
    if (output_overrun || outtotal != size) {
        r = LINK_SIZE_BAD;
        goto done;
    }
    if (!target) {
        fprintf(stderr, "symlink error: %s",
                strerror(size < LINK_TARGET_MAX ? ENOMEM : ENAMETOOLONG));
        goto done;
    }
    target[got] = '\0';
    if (strlen(target) != got) {
        // Holding a zero byte: not the target the archive describes.
        fprintf(stderr, "symlink error: %s", strerror(EINVAL));
        goto done;
    }
    {
        // The pass hands a member over only when its target may be
        // replaced (absent, overwrite option, or the user's "y" or "A"), so
        // an entry of that name goes, as a file's does in
        // create_output_file.
        int e = symlink(target, filename);
        if (e != 0 && errno == EEXIST) {
            unlink(filename);
            e = symlink(target, filename);
        }
        if (e != 0)
            fprintf(stderr, "symlink error: %s", strerror(errno));
        r = e != 0 ? LINK_FAILED : LINK_MADE;
    }
done:
    free(target);
    return r;
}

// Reports that the member's data are longer than it declares (or, with
// longer clear, that they end after outtotal bytes), in the short form
// when the progress line naming the member is out (shown), else naming it.
static void report_size_mismatch(int shown, int longer)
{
    if (longer)
        fprintf(stderr, "  error:  data longer than the declared size (%llu bytes)%s%s",
                (unsigned long long)ucsize, shown ? "" : " for ",
                shown ? "" : printable_name(filename));
    else
        fprintf(stderr, "  error:  data shorter than the declared size (%llu of %llu bytes)%s%s",
                (unsigned long long)outtotal, (unsigned long long)ucsize, shown ? "" : " for ",
                shown ? "" : printable_name(filename));
}

// Takes away what was written of a member whose data were not as long as
// declared: the new file is deleted, an existing one appended to is cut
// back to its old length (start). outfd is still open.
static void remove_partial_output(int64_t start)
{
    if (output_appended) {
        if (ftruncate(outfd, (off_t)start) != 0)
            fprintf(stderr, "%s:  cannot remove the partial data", printable_name(filename));
    } else if (unlink(filename) != 0) {
        fprintf(stderr, "%s:  cannot remove the partial file", printable_name(filename));
    }
}

// What extract_one_member knows about the member it writes, for its steps.
struct MemberWrite {
    int method;                 // the local header's compression method
    int is_link;                // a Unix symbolic link: made, not written
    int shown;                  // the progress line naming the member is out
    int64_t start;              // offset of the member's first byte in outfd
};

// Whether the member is a symbolic link to be made: file type 0xA000 from
// a Unix host, and neither test mode nor standard output.
static int member_is_link(void)
{
    return (pInfo->mode_bits & 0xF000) == 0xA000 && pInfo->host_system == HOST_SYSTEM_UNIX &&
           !tflag && !cflag;
}

// Prepares where the member's data go: nowhere in test mode (the "Testing"
// line at quiet level 0), a duplicate of standard output with cflag, else
// a new output file (none for a link). Returns UZ_OK, or UZ_NOCREATE or
// UZ_NODELETE after a message (nothing is open then).
static int open_member_output(int is_link)
{
    if (tflag) {
        if (quietflg == 0) {
            printf("  Testing: %-22s ", printable_name(filename));
            fflush(stdout);
        }
        return UZ_OK;
    }
    if (cflag) {
        fflush(stdout);
        outfd = dup(1);
        if (outfd < 0) {
            fprintf(stderr, "%s:  cannot create", printable_name(filename));
            return UZ_NOCREATE;
        }
        // The progress offsets go on from where standard output stands
        // (from 0 where it cannot tell, as on a pipe).
        off_t at = lseek(outfd, 0, SEEK_CUR);
        outpos = at > 0 ? (int64_t)at : 0;
        return UZ_OK;
    }
    if (is_link)
        return UZ_OK;
    int e = create_output_file();
    if (e == DELETE_FAILED)
        return UZ_NODELETE;
    if (e != OPEN_OK)
        return UZ_NOCREATE;
    return UZ_OK;
}

// The progress text of a method, or null for a method the engine has no
// decoder for (which only a local header can give: the screening of the
// central directory passes over every other).
static const char *method_progress_text(int method)
{
    if (method == COMPRESSION_STORED)
        return " Extracting: %-22s ";
    if (method == COMPRESSION_IMPLODED)
        return "  Exploding: %-22s ";
    if (method == COMPRESSION_DEFLATED)
        return "  Inflating: %-22s ";
    return NULL;
}

// Reports that the decoder of method (imploded or deflated) failed, for
// want of memory (nomem) or on invalid data: in the short form when the
// progress line naming the member is out (shown), else naming it. Returns
// the member's result, UZ_MEM or UZ_ERR.
static int report_decoder_failure(int method, int nomem, int shown)
{
    static const char *const desc[2][2] = {
        {"invalid compressed data for inflate format", "not enough memory for inflate operation"},
        {"invalid compressed data for explode format", "not enough memory for explode operation"}};
    static const char *const lead[2][2] = {
        {"invalid compressed (deflated) data for ", "not enough memory to inflate "},
        {"invalid compressed (imploded) data for ", "not enough memory to explode "}};
    int which = method == COMPRESSION_IMPLODED;

    if (shown)
        fprintf(stderr, "  error:  %s", desc[which][nomem]);
    else
        fprintf(stderr, "  error:  %s%s", lead[which][nomem], printable_name(filename));
    return nomem ? UZ_MEM : UZ_ERR;
}

// Copies or decodes the member's data into the output layer, or makes the
// stored link. Returns UZ_OK; UZ_WARN for a link that is ignored (data
// decoded for the CRC only) or could not be made; UZ_MEM or UZ_ERR when
// the decoder failed.
static int write_member_data(MemberWrite *m)
{
    int result = UZ_OK;

    if (m->is_link && m->method != COMPRESSION_STORED) {
        printf("  warning:  symbolic link ignored");
        fflush(stdout);
        result = UZ_WARN;
        output_ignored = 1;             // decode for the CRC, write nothing
    }
    if (m->method == COMPRESSION_STORED) {
        if (!m->is_link) {
            copy_stored();
            return result;
        }
        // LINK_SIZE_BAD is seen by the size rule in outtotal and
        // output_overrun.
        int e = make_stored_link();
        if (e == LINK_FAILED && result < UZ_WARN)
            result = UZ_WARN;           // the link is missing: not a success
        return result;
    }
    int r = m->method == COMPRESSION_DEFLATED ? inflate() : explode();
    int nomem = r == DECODE_NOMEM;
    // explode's DECODE_LEFTOVER (input not used up exactly) is success.
    int leftover = m->method == COMPRESSION_IMPLODED && r == DECODE_LEFTOVER;
    int bad = r != DECODE_OK && !nomem && !leftover;
    // A decoder stopped at the declared size is reported as such later.
    if ((nomem || bad) && !output_overrun)
        result = report_decoder_failure(m->method, nomem, m->shown);
    return result;
}

// Has the output layer write what it still holds. A failure of the
// member's last, partial buffer is its final write; one of a full buffer
// held back until now counts as a failure during the member, as it would
// have been had that buffer been written on its own. Returns result,
// raised to UZ_WARN when output was dropped or the last write failed;
// UZ_FINALWRITESTOP or UZ_WRITESTOP when the user chose to stop (disk_full
// is DISK_FULL_STOP then).
static int finish_member_output(const MemberWrite *m, int result)
{
    int final_failed = 0;

    // After a failed write the last buffer is dropped, but it still counts
    // towards the member's size.
    if ((!m->is_link || output_ignored) && disk_full != DISK_FULL_STOP)
        final_failed = FlushOutput() == FLUSH_WRITE_FAILED;
    output_ignored = 0;
    if (disk_full == DISK_FULL_STOP)
        return final_failed ? UZ_FINALWRITESTOP : UZ_WRITESTOP;
    if (disk_full == DISK_FULL_GO_ON && result < UZ_WARN)
        result = UZ_WARN;
    if (final_failed) {
        fprintf(stderr, "%s:  probably corrupt", printable_name(filename));
        if (result < UZ_WARN)
            result = UZ_WARN;
    }
    return result;
}

// Compares the CRC-32 of what was decoded with the member's. Returns
// UZ_BADCRC after the message, else result.
static int crc_verdict(int result)
{
    uint32_t crc = crc32val ^ 0xFFFFFFFFu;

    if (crc != lrec.crc32) {
        if (quietflg != 0)
            printf("%-22s: ", printable_name(filename));
        printf(" Bad CRC %08lx  (should be %08lx)", (unsigned long)crc, (unsigned long)lrec.crc32);
        fflush(stdout);
        return UZ_BADCRC;
    }
    if (tflag && quietflg == 0) {
        printf(" OK");
        fflush(stdout);
    }
    return result;
}

int extract_one_member(void)
{
    MemberWrite m;
    int result;

    start_member_output();
    outlimit = ucsize;
    m.method = lrec.compression_method;
    const char *text = method_progress_text(m.method);
    if (!text) {
        // Nothing is created: no target stands for a member not decoded.
        fprintf(stderr, "%s:  unknown compression method", printable_name(filename));
        return UZ_ERR;
    }
    m.is_link = member_is_link();
    result = open_member_output(m.is_link);
    if (result != UZ_OK)
        return result;                  // nothing is open
    m.shown = tflag ? quietflg == 0 : quietflg <= 1;
    m.start = outpos;

    if (!tflag && quietflg < 2) {
        printf(text, printable_name(filename));
        fflush(stdout);
    }

    result = finish_member_output(&m, write_member_data(&m));
    if (disk_full == DISK_FULL_STOP)
        goto done;
    // The size rule, for every method with data of its own (stored links
    // included), unless the member has failed already.
    if ((m.method == COMPRESSION_STORED || m.method == COMPRESSION_IMPLODED ||
         m.method == COMPRESSION_DEFLATED) &&
        result <= UZ_WARN && (output_overrun || outtotal != ucsize)) {
        report_size_mismatch(m.shown, output_overrun);
        if (!tflag && !m.is_link && !cflag)
            remove_partial_output(m.start);
        result = UZ_ERR;
        goto done;
    }
    if (!tflag && !m.is_link)
        set_file_time_and_close();      // closes outfd
    if (result > UZ_WARN)
        return result;
    return crc_verdict(result);

done:
    // The output that is open is abandoned: no time is set.
    if (!tflag && !m.is_link)
        close_output();
    return result;
}
