// The engine's byte layer: the archive is read through one INBUFSIZ-byte
// buffer whose blocks start at multiples of INBUFSIZ in the file, so that
// positioning within the block in the buffer costs no system call. Every
// refill of that buffer, the next block or one at a position, goes through
// fill_input, which carries on after interrupted and partial reads. Member
// data leave in OUTBUFSIZ-byte buffers that pass through the CRC-32 on
// their way to the output file. Full buffers are held back and written
// together, up to OUTBATCH bytes in one call, so that a member costs few
// system calls; the progress callback still hears of every buffer, with
// the offset counted here rather than asked of the system, and a write
// that fails is answered for the buffer it failed in, exactly as if every
// buffer had been written on its own. A failed write asks whether to go on
// with the next member.
//
// Below the input buffer the archive is read from the system in pieces of
// up to INPUT_WINDOW bytes (the input window): a refill at a position reads
// the file there afresh, and the blocks that follow it are copied out of
// the window, so that a member's data cost one system call per window
// rather than one per block. Each block holds exactly the bytes that a
// read of the file at its position would give.
//
// The output layer never passes on more of a member than it declares
// (outlimit, its ucsize): the buffer that would go past it is cut there,
// everything after it is dropped, and output_overrun tells the decoders to stop and the
// member writer to report the member.
//
// Output files are created afresh: the new file is created exclusively and
// without following a symbolic link (an existing target, whatever it is,
// is deleted when that finds one), so a link put in its place is never
// written through. The new file's mode keeps the permission bits and the
// sticky bit of the member's attributes, never the set-user-ID or
// set-group-ID bit: the engine often runs as root, and a file it writes
// must not run with the rights of its owner or group. (The sticky bit
// means nothing for a file on Linux and is kept only so that the file
// looks as it did where it was packed.)
//
// A call that writes much paces its output: the first PACE_FROM bytes that
// it writes to files go to the page cache as the system takes them (small
// and mid-sized extractions, and the launcher's staging, are left exactly
// as they were), and beyond that the write-back of every PACE_CHUNK bytes
// written is started at once, and the pages PACE_LAG bytes behind the
// newest are waited for and dropped from the cache. Without it, gigabytes
// of dirty pages pile up until the system throttles the writer all at once,
// and the page cache grows by everything written, pushing out what else it
// held (the archive being read, too) and taking fresh memory page by page,
// which made the kernel time of a 10 GiB extraction grow far faster than
// its bytes. The data reach the file exactly as before; nothing about
// when they are durable changes (nothing is synced at the end), and write
// errors are reported by the writes as before.
//
// With the append option (yflag) an existing regular file is kept and the
// member's data are added at its end (its mode stays as it was); a missing
// target is created as without the option. A link, directory or other
// special file in the target's place is refused.
//
// Every answer read from standard input goes through read_answer: at end of
// input or on a read error the answer is "n", never a previous answer. A
// question that no answer can reach (answer_can_come) is not asked at all:
// nobody sees a question left standing in the middle of the messages, and
// the answer is the one taken at end of input. Nor is a failed write asked
// about in the quietest mode ("qq", the launcher's): the call stops there.
#include "unzip/unzip_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Input state. Set up by VEZuror for its call (buffers by alloc_buffers,
// positions by the engine's positioning), by decode_session_begin in tests.

// Path of the call's archive, ".zip" added when needed; empty after
// QV_Init_file_io, set by VEZuror.
char zipfn[FILNAMSIZ + 1];
// The open archive; opened by open_input_file, closed at the end of the call.
int zipfd = -1;
// Input buffer of INBUF_ALLOC bytes (INBUFSIZ used), with INBUF_KEEP bytes
// of room in front of it; allocated per call.
uint8_t *inbuf;
// Next byte of inbuf to deliver.
uint8_t *inptr;
// Bytes in inbuf not yet delivered.
int32_t incnt;
// File offset of inbuf's first byte; reset to 0 by QV_Init_unzip, set by
// every positioning, raised by INBUFSIZ on every refill.
int64_t cur_zipfile_bufstart;
// Bytes of the current member's compressed data not yet delivered by
// ReadByte; set by the local-header reader (never more than the archive
// holds after the member's header). Goes below 0 when a decoder asks for
// more bytes than the member holds.
int64_t csize;
// Uncompressed size of the current member; set by the local-header reader,
// read by explode and the member writer.
uint64_t ucsize;
// Where refills of inbuf come from when set (benchmarks that hold their
// input in memory): called like read(zipfd, buf, size). Null in the
// programs, which always read zipfd.
ssize_t (*input_source)(uint8_t *buf, size_t size);

// The input window: bytes of the archive read ahead of inbuf, from file
// position input_window_start on; input_window_len of them are valid (0:
// nothing held). Emptied when an archive is opened and by every refill at
// a position, which reads the file afresh. Not used with input_source.
static uint8_t input_window[INPUT_WINDOW];
static int64_t input_window_start;
static int32_t input_window_len;
// File position of the next byte that a refill of the next block reads:
// where zipfd would stand had every block been read from it directly. Set
// by every refill at a position, advanced by every byte read.
static int64_t input_next_pos;

// ---------------------------------------------------------------------------
// Output pacing (see the file comment; its sizes are in unzip_internal.h).

// Bytes the current call has written to output files; reset by
// alloc_buffers, which every call begins with.
static uint64_t call_written;
// Offset in the current output file up to which write-back was started,
// and the offset below which its pages were dropped; set where the file is
// opened, kept level with outpos until pacing starts.
static int64_t pace_started;
static int64_t pace_dropped;

// ---------------------------------------------------------------------------
// Output state. The buffer is allocated per call; its position, the CRC
// register and the write-error state are set afresh before every member.

// Output buffer of OUTBUF_ALLOC bytes: up to OUTBATCH bytes of full
// buffers held for one write, then the buffer being filled; allocated per
// call.
uint8_t *outbuf;
// The same buffer, as handed to write().
uint8_t *outout;
// Next free byte of the buffer being filled (which starts at outbuf +
// outheld).
uint8_t *outptr;
// Bytes in the buffer being filled.
int32_t outcnt;
// Bytes of full buffers held in outbuf ahead of the one being filled, not
// yet written. 0 in test mode and for ignored links.
int32_t outheld;
// The output file's offset after everything written so far, counted: 0 for
// a new file, its length when appended to, standard output's offset with
// the option "c". Set by start_member_output and the opening of the output.
int64_t outpos;
// The most of the current member that FlushOutput passes on: its declared
// size ucsize, set by the member writer; no bound (UINT64_MAX) for the raw
// streams of decode_session_begin unless its caller sets one.
uint64_t outlimit = UINT64_MAX;
// Bytes of the current member passed on by FlushOutput (written, held or
// only checked); never more than outlimit.
uint64_t outtotal;
// 1 once the current member's data went past outlimit: the rest is
// dropped; the decoders stop, and the member writer reports it.
int output_overrun;
// 1 when the output file is an existing one opened for appending (yflag).
int output_appended;
// The current output file (or a duplicate of standard output); opened by
// create_output_file, closed by set_file_time_and_close.
int outfd = -1;
// Write-error state of the current member, one of the DISK_ states: none,
// a write failed and the user answered "y" (the rest of the member is
// dropped), or a write failed and the user chose to stop. DISK_OK after
// QV_Init_file_io and before every member.
int disk_full;
// Set by extract_one_member while the data of an ignored symbolic link are
// decoded: FlushOutput then checks them but writes nothing, as in test mode.
int output_ignored;
// The last answer read by read_answer; shared by every question of the
// engine. Not reset between calls, but never reused for a new question.
char answerbuf[ANSWERBUFSIZ];
// Progress callback of the current call, or null; cleared by
// QV_Init_file_io, installed by VEZuror.
VEZurorProgressCallBack pCallBack;
// 64-bit progress callback of the current call, or null; cleared by
// QV_Init_file_io, installed by VEZuror64. At most one of the two is set.
VEZurorProgressCallBack64 pCallBack64;
// Option "t": decode and check every member, write nothing. Cleared by
// QV_Init_unzip, set from the option string.
int tflag;
// Option "y": append to existing output files. Cleared by QV_Init_unzip,
// set from the option string.
int yflag;

// ---------------------------------------------------------------------------
// Buffers.

int alloc_buffers(void)
{
    free_buffers();
    uint8_t *in = (uint8_t *)malloc(INBUF_KEEP + INBUF_ALLOC);
    inbuf = in ? in + INBUF_KEEP : NULL;
    outbuf = (uint8_t *)malloc(OUTBUF_ALLOC);
    if (!inbuf || !outbuf) {
        free_buffers();
        return 0;
    }
    outout = outbuf;
    inptr = inbuf;
    incnt = 0;
    outptr = outbuf;
    outcnt = 0;
    call_written = 0;
    return 1;
}

void free_buffers(void)
{
    free(inbuf ? inbuf - INBUF_KEEP : NULL);
    free(outbuf);
    inbuf = NULL;
    inptr = NULL;
    incnt = 0;
    outbuf = NULL;
    outout = NULL;
    outptr = NULL;
    outcnt = 0;
}

// ---------------------------------------------------------------------------
// Input.

int open_input_file(void)
{
    // Any descriptor the system returns is valid, 0 included (the programs
    // open /dev/null on closed standard descriptors at start, so an
    // archive never answers the engine's questions). Opened non-blocking
    // and examined first: only a regular file is read, and a FIFO or a
    // device must not block the open or a read.
    int fd = open(zipfn, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "error:  can't open zipfile [ %s ]", printable_name(zipfn));
        return OPEN_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, NotRegularMsg, printable_name(zipfn));
        close(fd);
        return OPEN_FAILED;
    }
    zipfd = fd;
    input_window_len = 0;
    input_next_pos = 0;
    return OPEN_OK;
}

// Reads the archive into the input window from file position pos on, as
// much as the window holds, until at least need bytes have arrived or the
// file ends. A regular file gives less than asked only at its end; a read
// that a signal cut short, or that delivered part, is simply continued.
// Returns the bytes now in the window; -1 when a read failed before any
// byte (the window is then empty).
static int32_t refill_window(int64_t pos, int32_t need)
{
    int32_t got = 0;

    input_window_start = pos;
    input_window_len = 0;
    while (got < need) {
        ssize_t n = pread(zipfd, input_window + got, (size_t)(INPUT_WINDOW - got),
                          (off_t)(pos + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && got == 0)
            return -1;
        if (n <= 0)
            break;                      // the end of the file, or an error
                                        // after part of the window
        got += (int32_t)n;
    }
    input_window_len = got;
    return got;
}

// Copies want bytes of the archive from file position input_next_pos on
// into inbuf, out of the input window, refilling it where it ends. Returns
// the bytes copied: less than want only at the end of the file or after a
// read error; -1 when a read failed before any byte.
static int32_t read_through_window(int32_t want)
{
    int32_t have = 0;

    while (have < want) {
        int64_t off = input_next_pos - input_window_start;
        if (off < 0 || off >= input_window_len) {
            int32_t got = refill_window(input_next_pos, want - have);
            if (got < 0 && have == 0)
                return -1;
            if (got <= 0)
                break;
            off = 0;
        }
        int32_t n = input_window_len - (int32_t)off;
        if (n > want - have)
            n = want - have;
        memcpy(inbuf + have, input_window + off, (size_t)n);
        have += n;
        input_next_pos += n;
    }
    return have;
}

// Reads want bytes into inbuf through input_source, as read() would from
// where zipfd stands. Returns the bytes read (less than want only at the
// end), -1 when the first read failed.
static int32_t read_from_source(int32_t want)
{
    int32_t have = 0;

    while (have < want) {
        ssize_t n = input_source(inbuf + have, (size_t)(want - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && have == 0)
            return -1;                  // a read error before any byte
        if (n <= 0)
            break;                      // the end of the data, or an error
                                        // after part of the block
        have += (int32_t)n;
    }
    return have;
}

int32_t fill_input(int64_t start, int32_t want)
{
    if (want < 0 || want > INBUFSIZ)
        return -1;
    if (start != INPUT_NEXT_BLOCK) {
        // No file has bytes before its start. The window is given up: a
        // refill at a position reads the file afresh, so that an archive
        // changed since (for instance cut short) is seen as it is now.
        if (start < 0 || (input_source && lseek(zipfd, (off_t)start, SEEK_SET) < 0))
            return -1;
        cur_zipfile_bufstart = start;
        inptr = inbuf;
        incnt = 0;
        input_window_len = 0;
        input_next_pos = start;
    }
    int32_t have = input_source ? read_from_source(want) : read_through_window(want);
    if (have < 0)
        return -1;
    if (start == INPUT_NEXT_BLOCK) {
        // Nothing arrived: the buffer stays as it was, used up.
        if (have == 0)
            return 0;
        cur_zipfile_bufstart += INBUFSIZ;
    }
    inptr = inbuf;
    incnt = have;
    return have;
}

int32_t fill_input_keeping(int32_t keep)
{
    uint8_t tail[INBUF_KEEP];

    if (keep != incnt || keep < 0 || keep > INBUF_KEEP)
        return -1;
    memcpy(tail, inptr, (size_t)keep);
    int32_t n = fill_input(INPUT_NEXT_BLOCK, INBUFSIZ);
    if (n <= 0)
        return n;
    memcpy(inbuf - keep, tail, (size_t)keep);
    inptr = inbuf - keep;
    incnt = n + keep;
    return n;
}

unsigned readbuf(void *buf, unsigned size)
{
    uint8_t *dst = (uint8_t *)buf;
    unsigned left = size;

    while (left > 0) {
        if (incnt <= 0 && fill_input(INPUT_NEXT_BLOCK, INBUFSIZ) <= 0)
            return size - left;
        unsigned n = left < (unsigned)incnt ? left : (unsigned)incnt;
        memcpy(dst, inptr, n);
        dst += n;
        inptr += n;
        incnt -= (int32_t)n;
        left -= n;
    }
    return size;
}

int ReadByte(uint16_t *x)
{
    if (csize <= 0) {
        if (csize > INT64_MIN)
            csize--;                    // keeps falling, never wraps
        return 0;
    }
    csize--;
    if (incnt <= 0 && fill_input(INPUT_NEXT_BLOCK, INBUFSIZ) <= 0)
        return 0;
    *x = *inptr++;
    incnt--;
    return 8;
}

// ---------------------------------------------------------------------------
// Output.

int read_answer(void)
{
    if (!fgets(answerbuf, sizeof(answerbuf), stdin)) {
        // End of input or a read error: the answer is "no".
        memcpy(answerbuf, "n", sizeof("n"));
        return 'n';
    }
    if (!strchr(answerbuf, '\n')) {
        // A longer line: only its first characters count; the rest must
        // not become the next answer.
        int c;
        do {
            c = getchar();
        } while (c != '\n' && c != EOF);
    }
    return (unsigned char)answerbuf[0];
}

int answer_can_come(void)
{
    int fd = fileno(stdin);

    if (fd < 0)
        return 0;
    if (isatty(fd))
        return 1;                       // somebody may type it
    // A pipe whose writer is still there but has written nothing yet may
    // still bring the answer: the question is asked, and the read waits
    // for it as it always did (so does a line that stdio holds already, and
    // a poll cut short by a signal). Otherwise the next read does not
    // block: a look at the next character tells whether one is there.
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, 0) <= 0)
        return 1;
    int c = getc(stdin);
    if (c == EOF)
        return 0;
    ungetc(c, stdin);
    return 1;
}

// Opens an existing regular file filename for appending. Returns the
// descriptor, -1 when there is none to append to (errno ENOENT) or it
// cannot be used.
static int open_for_append(void)
{
    struct stat st;

    if (lstat(filename, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;                 // a link, directory or special file
        return -1;
    }
    return open(filename, O_WRONLY | O_APPEND | O_NOFOLLOW);
}

int create_output_file(void)
{
    struct stat st;
    int fd = -1;

    if (yflag) {
        fd = open_for_append();
        if (fd < 0 && errno != ENOENT) {
            fprintf(stderr, "%s:  cannot create", printable_name(filename));
            return CREATE_FAILED;
        }
        if (fd >= 0) {
            // Writes go to the end: the offsets counted start there.
            off_t end = lseek(fd, 0, SEEK_END);
            outpos = end > 0 ? (int64_t)end : 0;
            output_appended = 1;
        }
    }
    if (fd < 0) {
        // Never the set-user-ID or set-group-ID bit of an archive's
        // attributes (see the file comment).
        mode_t mode = (mode_t)(pInfo->mode_bits & 01777);
        mode_t oldmask = umask(0);
        fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        // Something of that name is there (a link, dangling or not, too:
        // the exclusive open never follows one): it is removed like any
        // other file, and the file created afresh. A new target, the
        // common case, costs the one open.
        if (fd < 0 && errno == EEXIST) {
            if (unlink(filename) != 0 && lstat(filename, &st) == 0) {
                umask(oldmask);
                fprintf(stderr, "%s:  cannot delete old copy", printable_name(filename));
                return DELETE_FAILED;
            }
            fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        }
        umask(oldmask);
    }
    if (fd < 0) {
        fprintf(stderr, "%s:  cannot create", printable_name(filename));
        return CREATE_FAILED;
    }
    outfd = fd;
    pace_started = outpos - outpos % PACE_PAGE;
    pace_dropped = pace_started;
    return OPEN_OK;
}

// Calls the progress callback with the output offset pos reached by a
// write of n bytes. An int cannot hold an offset beyond INT32_MAX, and a
// wrapped value would read as the start of a new member: the write that
// passes INT32_MAX reports INT32_MAX, and the member's later writes (which
// start at or beyond it) report nothing.
static void report_progress(int64_t pos, int32_t n)
{
    if (pCallBack64)
        pCallBack64((uint64_t)pos);
    else if (pos <= INT32_MAX)
        pCallBack((int)pos);
    else if (pos - n < INT32_MAX)
        pCallBack(INT32_MAX);
}

void start_member_output(void)
{
    outptr = outbuf;
    outcnt = 0;
    outheld = 0;
    outpos = 0;
    outtotal = 0;
    output_overrun = 0;
    output_appended = 0;
    crc32val = 0xFFFFFFFFu;
    disk_full = DISK_OK;
}

// Paces the output after n more bytes were written to outfd, which now
// stands at outpos (see the file comment). The results of the calls do
// not matter: where the system cannot do it (standard output, a pipe), the
// pages stay in the cache as without pacing.
static void pace_output(int32_t n)
{
    call_written += (uint64_t)n;
    if (cflag || call_written <= PACE_FROM) {
        pace_started = outpos - outpos % PACE_PAGE;
        pace_dropped = pace_started;
        return;
    }
    while (outpos - pace_started >= PACE_CHUNK) {
        (void)sync_file_range(outfd, (off_t)pace_started, PACE_CHUNK, SYNC_FILE_RANGE_WRITE);
        pace_started += PACE_CHUNK;
    }
    int64_t old = pace_started - PACE_LAG - pace_dropped;
    if (old > 0) {
        (void)sync_file_range(outfd, (off_t)pace_dropped, (off_t)old,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
        (void)posix_fadvise(outfd, (off_t)pace_dropped, (off_t)old, POSIX_FADV_DONTNEED);
        pace_dropped += old;
    }
}

// Writes the len bytes at src (the buffers held in outbuf, or whole
// buffers handed over by output_direct), of which the last `own` bytes are
// the buffer of this call, every one before them a full buffer. Each buffer
// counts as if written on its own: the buffers written completely pass
// through the CRC and are reported to the progress callback in order; at
// the first buffer that cannot be written completely (a later write for
// its remaining bytes fails) it passes through the CRC, the question is
// asked, and what follows is dropped. Returns 0, FLUSH_WRITE_FAILED when
// the failed buffer is the own one, FLUSH_DROPPED when it is one held from
// before.
static int write_from(const uint8_t *src, int32_t len, int32_t own)
{
    int32_t done = 0;

    while (done < len) {
        ssize_t n = write(outfd, src + done, (size_t)(len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (int32_t)n;
    }
    // The buffers written in full; on a failure, the one it happened in.
    int32_t whole = done == len ? len : done - done % OUTBUFSIZ;
    int32_t checked = done == len ? len : whole + OUTBUFSIZ;
    if (checked > len)
        checked = len;
    UpdateCRC(src, (uint32_t)checked);
    for (int32_t p = 0; p < whole; p += OUTBUFSIZ) {
        int32_t n = whole - p < OUTBUFSIZ ? whole - p : OUTBUFSIZ;
        outpos += n;
        if (pCallBack || pCallBack64)
            report_progress(outpos, n);
    }
    outheld = 0;
    if (done == len) {
        pace_output(len);
        outcnt = 0;
        outptr = outbuf;
        return 0;
    }
    // In the quietest mode (the launcher's) the call stops without a
    // question: there no answer could save the run.
    if (quietflg < 2 && answer_can_come()) {
        fprintf(stderr, "%s:  write error (disk full?).  Continue? (y/n/^C) ",
                printable_name(filename));
        fflush(stderr);
        disk_full = read_answer() == 'y' ? DISK_FULL_GO_ON : DISK_FULL_STOP;
    } else {
        // Nobody can or need answer: the error alone, and the pass stops.
        fprintf(stderr, "%s:  write error (disk full?).", printable_name(filename));
        fflush(stderr);
        disk_full = DISK_FULL_STOP;
    }
    return whole >= len - own ? FLUSH_WRITE_FAILED : FLUSH_DROPPED;
}

// write_from for the outheld bytes held in outbuf.
static int write_held(int32_t own)
{
    return write_from(outout, outheld, own);
}

uint32_t output_direct(const uint8_t *p, uint32_t n)
{
    uint32_t whole = n - n % OUTBUFSIZ;
    if (whole == 0 || outcnt != 0 || outheld != 0 || output_overrun || disk_full != DISK_OK ||
        whole > outlimit - outtotal || whole > (uint32_t)INT32_MAX)
        return 0;
    outtotal += whole;
    if (tflag || output_ignored)
        UpdateCRC(p, whole);
    else
        // A failed write is answered there and seen in disk_full, as when
        // flush_bytes calls FlushOutput.
        (void)write_from(p, (int32_t)whole, (int32_t)whole);
    return whole;
}

int FlushOutput(void)
{
    // The member's declared size bounds what is passed on, whatever
    // happens to it afterwards.
    int32_t n = outcnt;
    if (output_overrun) {
        n = 0;
    } else if ((uint64_t)n > outlimit - outtotal) {
        n = (int32_t)(outlimit - outtotal);
        output_overrun = 1;
    }
    outtotal += (uint64_t)n;

    if (disk_full != DISK_OK) {
        outheld = 0;
        outcnt = 0;
        outptr = outbuf;
        return FLUSH_DROPPED;
    }
    if (tflag || output_ignored) {
        // Checked, written nowhere, reported to nobody.
        UpdateCRC(outbuf, (uint32_t)n);
        outcnt = 0;
        outptr = outbuf;
        return 0;
    }
    outheld += n;
    if (n == OUTBUFSIZ && outheld + OUTBUFSIZ <= OUTBATCH) {
        // A full buffer, and room for the next one behind it: held.
        outcnt = 0;
        outptr = outbuf + outheld;
        return 0;
    }
    if (outheld == 0) {
        outcnt = 0;
        outptr = outbuf;
        return 0; // nothing to write, nobody to tell
    }
    return write_held(n);
}

// ---------------------------------------------------------------------------
// Decoding outside an archive (tests, benchmarks, fuzz targets).

int decode_session_begin(const char *inpath, int64_t compressed_size, int out_fd)
{
    size_t len = strlen(inpath);

    if (len + 1 > sizeof(zipfn))
        return 1;
    memcpy(zipfn, inpath, len + 1);
    if (!alloc_buffers())
        return 1;
    if (open_input_file() != OPEN_OK) {
        free_buffers();
        return 1;
    }
    // Position at the file's first byte, as the engine positions at a
    // member's data: the block there is read into the buffer.
    cur_zipfile_bufstart = 0;
    incnt = 0;
    inptr = inbuf;
    fill_input(0, INBUFSIZ);
    csize = compressed_size;
    // A raw stream declares no size of its own.
    outlimit = UINT64_MAX;
    start_member_output();
    outfd = out_fd;
    return 0;
}

void decode_session_end(void)
{
    if (zipfd >= 0)
        close(zipfd);
    zipfd = -1;
    free_buffers();
}
