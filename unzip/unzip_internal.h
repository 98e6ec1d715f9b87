// The ZIP engine's internal interface, shared by its source files: the
// process-wide state of one VEZuror call, the byte layer through which the
// archive is read and member data are written (buffers, CRC-32, output
// files, the write-error question), and the two decoders (inflate for
// deflated members, explode for imploded ones).
//
// Every variable declared here is defined once, with its comment, in the
// file named in its section. Nothing here is for the engine's callers; they
// use unzip/unzip.h.
#ifndef QV_UNZIP_UNZIP_INTERNAL_H
#define QV_UNZIP_UNZIP_INTERNAL_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "unzip/unzip.h"

// ===========================================================================
// Byte layer and decoders (defined in unzip/fileio.cpp, unzip/crc32.cpp,
// unzip/inflate.cpp and unzip/explode.cpp)
// ===========================================================================

// Buffer sizes.
enum {
    FILNAMSIZ = 1024,           // longest name or path; buffers add 1 for the zero
    INBUFSIZ = 2048,            // input bytes used in inbuf; blocks start at
                                // multiples of this in the archive file
    INBUF_ALLOC = INBUFSIZ + 4, // inbuf as allocated: 4 more bytes for hold
    OUTBUFSIZ = 2048,           // output bytes collected before a write
    OUTBUF_ALLOC = OUTBUFSIZ + 1, // outbuf as allocated: 1 more for a zero
                                // after a comment shown from it
    ANSWERBUFSIZ = 10,          // answerbuf: one answer line of at most 8
                                // characters, its line end and the zero
    WSIZE = 32768,              // the decoders' sliding window
    AREA_SIZE = WSIZE + 8       // area: the window and 8 bytes of slack
};

// Results of open_input_file, create_output_file and FlushOutput.
enum {
    OPEN_OK = 0,
    OPEN_FAILED = 1,            // open_input_file: message written
    CREATE_FAILED = 101,        // create_output_file: cannot create
    DELETE_FAILED = 102,        // create_output_file: cannot delete old copy
    FLUSH_DROPPED = 507,        // FlushOutput: output of this member dropped
    FLUSH_WRITE_FAILED = 508    // FlushOutput: the write failed, question asked
};

// Results of the decoders.
enum {
    DECODE_OK = 0,
    DECODE_BAD = 1,             // invalid code, incomplete tree, truncated data
    DECODE_BADTREE = 2,         // over-subscribed code lengths; inflate: block
                                // type 3
    DECODE_NOMEM = 3,           // a table could not be allocated
    DECODE_BADDESC = 4,         // explode: tree description gives too many or
                                // too few lengths
    DECODE_LEFTOVER = 5         // explode: decoded, but the compressed size was
                                // not used up exactly (counts as success)
};

// Results of huft_build.
enum {
    HUFT_COMPLETE = 0,
    HUFT_INCOMPLETE = 1,        // some bit patterns have no code (tables built)
    HUFT_BADLENGTHS = 2,        // over-subscribed code lengths (no tables)
    HUFT_NOMEM = 3              // no memory (what was built is released)
};

// --- Input state (unzip/fileio.cpp) ---
extern char zipfn[FILNAMSIZ + 1];
extern int zipfd;
extern uint8_t *inbuf;
extern uint8_t *inptr;
extern int32_t incnt;
extern int32_t cur_zipfile_bufstart;
extern int32_t csize;
extern uint32_t ucsize;

// --- Output state (unzip/fileio.cpp) ---
extern uint8_t *outbuf;
extern uint8_t *outout;
extern uint8_t *outptr;
extern int32_t outcnt;
extern int outfd;
extern uint32_t crc32val;
extern int disk_full;
extern int output_ignored;
extern char answerbuf[ANSWERBUFSIZ];
extern VEZurorProgressCallBack pCallBack;
extern int tflag;
extern int yflag;

// Allocates inbuf (INBUF_ALLOC bytes) and outbuf (OUTBUF_ALLOC bytes, with
// outout the same buffer) for one call; a previous pair is released first.
// Returns 1 on success, 0 when memory fails (then neither is held).
int alloc_buffers(void);
// Releases inbuf and outbuf (and clears the pointers into them). Safe to
// call when nothing is allocated.
void free_buffers(void);

// Opens zipfn for reading into zipfd. Returns OPEN_OK, or OPEN_FAILED after
// writing "error:  can't open zipfile [ %s ]".
int open_input_file(void);
// Copies size bytes of the archive from the current input position to buf,
// refilling inbuf from zipfd in blocks of INBUFSIZ. Returns the number of
// bytes delivered: less than size only at end of file or on a read error.
unsigned readbuf(void *buf, unsigned size);
// Delivers the next byte of the current member's compressed data into *x
// and counts down csize. Returns 8 when a byte was delivered, 0 when the
// member's data are used up or the file ends (*x is then left unchanged).
int ReadByte(uint16_t *x);
// Creates the output file filename with the permission bits of
// pInfo->mode_bits, replacing an existing file. Returns 0 with outfd open,
// CREATE_FAILED or DELETE_FAILED after a message.
int create_output_file(void);
// Writes the outcnt bytes of outbuf to outfd through the CRC, calls the
// progress callback, and empties the buffer. Returns 0, FLUSH_DROPPED when
// an earlier write failed (disk_full set; nothing written), or
// FLUSH_WRITE_FAILED when this write failed (the question was asked and
// disk_full set from the answer; the buffer is left as it was).
int FlushOutput(void);
// Reads one answer line from standard input into answerbuf (at most 8
// characters are kept; the rest of a longer line is read and dropped). At
// end of input or on a read error the answer is "n". Returns the answer's
// first character.
int read_answer(void);

// The standard CRC-32 of ZIP (reflected polynomial 0xEDB88320).
extern const uint32_t crc_32_tab[256];
// Runs n bytes at s through the CRC register crc32val. Returns the new
// register value, which is also stored in crc32val.
uint32_t UpdateCRC(const uint8_t *s, uint32_t n);

// Sets the byte layer up for decoding one stream of raw compressed data
// outside an archive: allocates the buffers with alloc_buffers, opens
// inpath as the archive (through zipfn and open_input_file) with the input
// at its first byte, sets csize to compressed_size, and prepares the output
// for a new member writing to out_fd (outbuf empty, crc32val 0xFFFFFFFF,
// disk_full 0). out_fd stays the caller's. Used by the decoder tests, the
// benchmarks and the fuzz targets. Returns 0, or 1 when the buffers cannot
// be allocated or the file cannot be opened (nothing is held then).
int decode_session_begin(const char *inpath, int32_t compressed_size, int out_fd);
// Closes the input opened by decode_session_begin and releases the buffers.
void decode_session_end(void);

// --- Decoders (unzip/inflate.cpp, unzip/explode.cpp) ---

// One entry of a decoding table.
struct HuftEntry {
    uint8_t op;                 // 0..14 length or distance symbol with this
                                // many extra bits; 15 end of block; 16 literal;
                                // 17..32 sub-table of (op - 16) bits; 99 no code
    uint8_t bits;               // bits this entry consumes
    union {
        uint16_t n;             // literal, base length or base distance
        HuftEntry *t;           // the sub-table
    } v;
};

enum {
    HUFT_OP_END = 15,           // end of block
    HUFT_OP_LITERAL = 16,       // literal byte
    HUFT_OP_INVALID = 99        // no valid code has this bit pattern
};

extern uint8_t area[AREA_SIZE];
extern unsigned wp;
extern uint64_t bb;
extern unsigned bk;
extern uint16_t bytebuf;
extern const uint16_t mask_bits[17];
extern int lbits;
extern int dbits;

// Builds the decoding tables for a code given by its code lengths b[0..n-1]:
// symbols below s are simple (literals below 256, 256 end of block), symbol
// s + i takes its value from d[i] and its op from e[i]. *m is the wanted
// first-level width on entry and the width used on return; *t receives the
// first table (null when every length is 0). Returns one of the HUFT_ codes.
int huft_build(const unsigned *b, unsigned n, unsigned s, const uint16_t *d,
               const uint16_t *e, HuftEntry **t, int *m);
// Releases every table of the code whose first table is t (null allowed).
// Returns 0.
int huft_free(HuftEntry *t);
// Copies the first n bytes of the window to the output buffer, writing it
// with FlushOutput each time it fills.
void flush(unsigned n);

// Decodes the current member's deflated data (csize bytes from the input
// position) into the window and the output buffer. Returns DECODE_OK,
// DECODE_BAD, DECODE_BADTREE or DECODE_NOMEM.
int inflate(void);
// Decodes the current member's imploded data (variant from
// lrec.general_purpose_bit_flag, ucsize bytes to produce). Returns one of
// the DECODE_ codes; DECODE_LEFTOVER counts as success.
int explode(void);

// ===========================================================================
// Per-call state and entry points (engine structure)
// ===========================================================================

#endif
