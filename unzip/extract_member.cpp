// Writing one member: creates the output file (or uses standard output, or
// nothing in test mode), copies stored data or runs the decoder for the
// member's method, creates symbolic links, finishes the file (last flush,
// close, file time) and compares the CRC-32 of what was decoded with the
// member's.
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

// Copies the member's stored data through the output buffer.
static void copy_stored(void)
{
    uint16_t b;
    while (disk_full == 0 && ReadByte(&b) != 0) {
        *outptr++ = (uint8_t)b;
        if (++outcnt >= OUTBUFSIZ)
            FlushOutput();
    }
}

// Reads a stored link's target and creates the link at filename. Every
// byte of the data passes through the CRC. Returns 0 when the link was
// created, 1 after a failure has been reported (the member then was not
// extracted, which its result must show).
static int make_stored_link(void)
{
    uint32_t size = lrec.ucsize;
    char *target = NULL;
    uint32_t got = 0;
    int too_long = 0;
    uint16_t b;

    if (size < LINK_TARGET_MAX)
        target = (char *)malloc((size_t)size + 1);
    while (ReadByte(&b) != 0) {
        uint8_t byte = (uint8_t)b;
        UpdateCRC(&byte, 1);
        if (target && got < size)
            target[got++] = (char)byte;
        else
            too_long = 1;               // data beyond the declared size
    }
    if (!target) {
        fprintf(stderr, "symlink error: %s",
                strerror(size < LINK_TARGET_MAX ? ENOMEM : ENAMETOOLONG));
        return 1;
    }
    target[got] = '\0';
    if (too_long || strlen(target) != got) {
        // Longer than declared, or holding a zero byte: not the target
        // the archive describes.
        free(target);
        fprintf(stderr, "symlink error: %s", strerror(EINVAL));
        return 1;
    }
    // The pass hands a member over only when its target may be replaced
    // (absent, overwrite option, or the user's "y" or "A"), so an entry of
    // that name goes, as a file's does in create_output_file.
    int e = symlink(target, filename);
    if (e != 0 && errno == EEXIST) {
        unlink(filename);
        e = symlink(target, filename);
    }
    if (e != 0)
        fprintf(stderr, "symlink error: %s", strerror(errno));
    free(target);
    return e != 0;
}

int extract_one_member(void)
{
    int result = UZ_OK;
    int is_link;
    int shown;                          // the progress line naming the member is out
    int method = lrec.compression_method;

    outcnt = 0;
    outptr = outbuf;
    crc32val = 0xFFFFFFFFu;

    is_link = (pInfo->mode_bits & 0xF000) == 0xA000 && pInfo->host_system == 3 &&
              !tflag && !cflag;

    if (tflag) {
        if (quietflg == 0) {
            printf("  Testing: %-22s ", printable_name(filename));
            fflush(stdout);
        }
    } else if (cflag) {
        fflush(stdout);
        outfd = dup(1);
        if (outfd < 0) {
            fprintf(stderr, "%s:  cannot create", printable_name(filename));
            return UZ_NOCREATE;
        }
    } else if (!is_link) {
        int e = create_output_file();
        if (e == DELETE_FAILED)
            return UZ_NODELETE;
        if (e != 0)
            return UZ_NOCREATE;
    }
    shown = tflag ? quietflg == 0 : quietflg <= 1;

    const char *text;
    switch (method) {
    case 0: text = " Extracting: %-22s "; break;
    case 1: text = "UnShrinking: %-22s "; break;
    case 2:
    case 3:
    case 4:
    case 5: text = "  Expanding: %-22s "; break;
    case 6: text = "  Exploding: %-22s "; break;
    case 8: text = "  Inflating: %-22s "; break;
    default:
        fprintf(stderr, "%s:  unknown compression method", printable_name(filename));
        if (!tflag && !is_link)
            close_output();             // the empty target stays
        return UZ_WARN;
    }
    if (!tflag && quietflg < 2) {
        printf(text, printable_name(filename));
        fflush(stdout);
    }

    if (is_link && method != 0) {
        printf("  warning:  symbolic link ignored");
        fflush(stdout);
        result = UZ_WARN;
        output_ignored = 1;              // decode for the CRC, write nothing
    }

    if (method == 0) {
        if (!is_link)
            copy_stored();
        else if (make_stored_link() != 0 && result < UZ_WARN)
            result = UZ_WARN;           // the link is missing: not a success
    } else if (method == 6 || method == 8) {
        int r = method == 8 ? inflate() : explode();
        int nomem = r == DECODE_NOMEM;
        // explode's DECODE_LEFTOVER (input not used up exactly) is success.
        int bad = r != DECODE_OK && !nomem && !(method == 6 && r == DECODE_LEFTOVER);
        if (nomem || bad) {
            static const char *const desc[2][2] = {
                {"invalid compressed data for inflate format",
                 "not enough memory for inflate operation"},
                {"invalid compressed data for explode format",
                 "not enough memory for explode operation"}};
            static const char *const lead[2][2] = {
                {"invalid compressed (deflated) data for ", "not enough memory to inflate "},
                {"invalid compressed (imploded) data for ", "not enough memory to explode "}};
            int which = method == 6;
            if (shown)
                fprintf(stderr, "  error:  %s", desc[which][nomem]);
            else
                fprintf(stderr, "  error:  %s%s", lead[which][nomem], printable_name(filename));
            result = nomem ? UZ_MEM : UZ_ERR;
        }
    }
    // Methods 1 to 5 have no decoder: the target stays empty.

    // Finish.
    if (disk_full == 2) {
        output_ignored = 0;
        if (!tflag && !is_link)
            close_output();
        return UZ_WRITESTOP;
    }
    if (disk_full == 1 && result < UZ_WARN)
        result = UZ_WARN;
    if (!is_link || output_ignored) {
        if (disk_full == 0 && FlushOutput() != 0) {
            if (disk_full == 2) {
                output_ignored = 0;
                if (!tflag && !is_link)
                    close_output();
                return UZ_FINALWRITESTOP;
            }
            fprintf(stderr, "%s:  probably corrupt", printable_name(filename));
            if (result < UZ_WARN)
                result = UZ_WARN;
        }
    }
    output_ignored = 0;
    if (!tflag && !is_link)
        set_file_time_and_close();

    if (result > UZ_WARN)
        return result;

    uint32_t crc = crc32val ^ 0xFFFFFFFFu;
    if (crc != lrec.crc32) {
        if (quietflg != 0)
            printf("%-22s: ", printable_name(filename));
        printf(" Bad CRC %08lx  (should be %08lx)", (unsigned long)crc,
               (unsigned long)lrec.crc32);
        fflush(stdout);
        return UZ_BADCRC;
    }
    if (tflag && quietflg == 0) {
        printf(" OK");
        fflush(stdout);
    }
    return result;
}
