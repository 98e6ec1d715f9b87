// The ZIP engine's internal interface, shared by its source files: the
// process-wide state of one VEZuror call, the byte layer through which the
// archive is read and member data are written (buffers, CRC-32, output
// files, the write-error question), and the entry points of the two
// decoders (inflate for deflated members, explode for imploded ones; what
// only the decoders share is in unzip/decoders.h).
//
// Every variable declared here is defined once, with its comment, in the
// file named in its section. Nothing here is for the engine's callers; they
// use unzip/unzip.h.
#ifndef QV_UNZIP_UNZIP_INTERNAL_H
#define QV_UNZIP_UNZIP_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/crc32.h"
#include "unzip/unzip.h"
#include "unzip/zipformat.h"

// ===========================================================================
// Byte layer and decoders (defined in unzip/fileio.cpp, unzip/crc32.cpp,
// unzip/inflate.cpp and unzip/explode.cpp)
// ===========================================================================

// Buffer sizes.
enum {
    FILNAMSIZ = UZ_NAME_MAX,    // longest name or path; buffers add 1 for the zero
    INBUFSIZ = UZ_READ_BLOCK,   // input bytes used in inbuf; blocks start at
                                // multiples of this in the archive file
    INBUF_ALLOC = INBUFSIZ + 4, // inbuf as used: 4 more bytes for hold
    INBUF_KEEP = 16,            // room allocated in front of inbuf for the
                                // bytes fill_input_keeping carries over
    INPUT_WINDOW = 64 * 1024,   // the archive read from the system in pieces
                                // of up to this many bytes, below inbuf
    OUTBUFSIZ = 2048,           // output bytes collected in one buffer; the
                                // progress callback hears of each one
    OUTBATCH = 32 * OUTBUFSIZ,  // full buffers held in outbuf and written
                                // together in one call
    OUTBUF_ALLOC = OUTBATCH + 1, // outbuf as allocated: 1 more for a zero
                                // after a comment shown from it
    PACE_FROM = 1 << 30,        // bytes a call writes to files before their
                                // output is paced (unzip/fileio.cpp)
    PACE_CHUNK = 8 << 20,       // paced: write-back started per this many bytes
    PACE_LAG = 4 * PACE_CHUNK,  // paced: pages dropped this far behind the
                                // newest written
    PACE_PAGE = 4096,           // pacing ranges start on this alignment
    ANSWERBUFSIZ = 10,          // answerbuf: one answer line of at most 8
                                // characters, its line end and the zero
    WSIZE = 32768,              // the decoders' sliding window
    AREA_SIZE = 8 * WSIZE       // area: explode's window; inflate's flat span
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

// Write-error states of the current member (disk_full).
enum {
    DISK_OK = 0,                // no write has failed
    DISK_FULL_GO_ON = 1,        // a write failed, the user answered "y": the
                                // rest of the member is dropped
    DISK_FULL_STOP = 2          // a write failed, the user chose to stop: the
                                // pass ends
};

// --- Input state (unzip/fileio.cpp) ---
extern char zipfn[FILNAMSIZ + 1];
extern int zipfd;
extern uint8_t *inbuf;
extern uint8_t *inptr;
extern int32_t incnt;
extern int64_t cur_zipfile_bufstart;
extern int64_t csize;
extern uint64_t ucsize;

// --- Output state (unzip/fileio.cpp) ---
extern uint8_t *outbuf;
extern uint8_t *outout;
extern uint8_t *outptr;
extern int32_t outcnt;
extern int32_t outheld;
extern int64_t outpos;
extern uint64_t outlimit;
extern uint64_t outtotal;
extern int output_overrun;
extern int output_appended;
extern int outfd;
extern uint32_t crc32val;
extern int disk_full;
extern int output_ignored;
extern char answerbuf[ANSWERBUFSIZ];
extern VEZurorProgressCallBack pCallBack;
extern VEZurorProgressCallBack64 pCallBack64;
extern int tflag;
extern int yflag;

// Allocates inbuf (INBUF_ALLOC bytes) and outbuf (OUTBUF_ALLOC bytes, with
// outout the same buffer) for one call; a previous pair is released first.
// Returns 1 on success, 0 when memory fails (then neither is held).
int alloc_buffers(void);
// Releases inbuf and outbuf (and clears the pointers into them). Safe to
// call when nothing is allocated.
void free_buffers(void);

// Opens zipfn for reading into zipfd, only when it is a regular file.
// Returns OPEN_OK, or OPEN_FAILED after writing "error:  can't open zipfile
// [ %s ]" (or NotRegularMsg for anything but a regular file).
int open_input_file(void);
// fill_input's start for the block that follows the one in inbuf, read
// from where zipfd stands.
enum { INPUT_NEXT_BLOCK = -1 };
// Every refill of inbuf goes through here. With start INPUT_NEXT_BLOCK it
// reads the next block (cur_zipfile_bufstart rises by INBUFSIZ, whatever
// arrives), from where the previous refill ended; otherwise it reads at
// file position start (then cur_zipfile_bufstart = start, and the buffer
// is empty until the read), from the file afresh. Reads up to want bytes
// (at most INBUFSIZ), continuing reads that a signal interrupted or that
// delivered part, until all arrived or the file ends. The bytes come from
// the input window, which the system fills INPUT_WINDOW bytes at a time.
// Returns the bytes now in inbuf, with inptr = inbuf and incnt that count:
// less than want only at the end of the file (0 there, when reading the
// next block the buffer is then left as it was); -1 when start is negative
// (nothing changed) or a read failed before any byte.
int32_t fill_input(int64_t start, int32_t want);
// Reads the next block as fill_input(INPUT_NEXT_BLOCK, INBUFSIZ) does, but
// the keep bytes still to be delivered (keep = incnt, at most INBUF_KEEP)
// stay in front of it: inptr then points keep bytes before inbuf, at file
// position cur_zipfile_bufstart - keep, and incnt counts them too, so the
// decoders see one run of bytes across the two blocks. Returns what
// fill_input returns (the buffer is left as it was unless bytes arrived),
// or -1 when keep is not incnt or too large.
int32_t fill_input_keeping(int32_t keep);
// Copies size bytes of the archive from the current input position to buf,
// refilling inbuf from zipfd in blocks of INBUFSIZ. Returns the number of
// bytes delivered: less than size only at end of file or on a read error.
unsigned readbuf(void *buf, unsigned size);
// When set, the refills of inbuf call it instead of reading zipfd, with
// the meaning of read(zipfd, ...) for arguments and result (a refill at a
// position first seeks zipfd there; the input window is not used). For
// benchmarks that serve the archive from memory; null otherwise.
extern ssize_t (*input_source)(uint8_t *buf, size_t size);
// Delivers the next byte of the current member's compressed data into *x
// and counts down csize. Returns 8 when a byte was delivered, 0 when the
// member's data are used up or the file ends (*x is then left unchanged).
int ReadByte(uint16_t *x);
// The bytes of the current member's compressed data that inbuf holds from
// inptr on: incnt, or fewer where the member's data end first (0 once csize
// is used up). Always fits 32 bits, whatever the member's size.
static inline int32_t member_bytes_buffered(void)
{
    return csize < incnt ? (csize > 0 ? (int32_t)csize : 0) : incnt;
}
// Creates the output file filename with the permission bits of
// pInfo->mode_bits and its sticky bit (never set-user-ID or set-group-ID),
// replacing an existing file: it is deleted and the new one created
// exclusively, without following a symbolic link. With yflag an existing regular file
// is opened for appending instead (a missing one is created). Returns
// OPEN_OK with outfd open, CREATE_FAILED or DELETE_FAILED after a message.
int create_output_file(void);
// Sets the output state up for a new member: outbuf empty, nothing held,
// outpos and outtotal 0, output_overrun, output_appended and disk_full 0,
// crc32val 0xFFFFFFFF. Called before the member's output is opened.
void start_member_output(void);
// Passes the buffer that ends at outptr (outcnt bytes) on: never more of
// the member than outlimit bytes in all (the rest is dropped and
// output_overrun set); through the CRC and nowhere else in test mode and
// for ignored links; otherwise to outfd, where a full buffer may be held
// back and written together with the next ones. What is held is written
// when the batch is full or a buffer is not full (the last of a member).
// After every buffer written the progress callback gets the counted
// offset. Returns 0; FLUSH_DROPPED when an earlier write failed (disk_full
// set; nothing written) or when a buffer held back from an earlier call
// could not be written now (the question was asked and disk_full set from
// the answer); FLUSH_WRITE_FAILED when the buffer of this call could not
// be written (the question was asked and disk_full set; outptr and outcnt
// are left as they were).
int FlushOutput(void);
// Hands the leading whole buffers of the n bytes at p (n rounded down to a
// multiple of OUTBUFSIZ) to the output straight from p, exactly as if each
// had been copied into the output buffer and passed to FlushOutput: the
// same CRC, writes, progress offsets and answers to a failed write. Only
// when that gives the same result without the copy: the output buffer is
// empty, nothing is held, nothing was dropped and the member's declared
// size is not reached. Returns the bytes handed on (0: none).
uint32_t output_direct(const uint8_t *p, uint32_t n);
// Reads one answer line from standard input into answerbuf (as much of it
// as fits; the rest of a longer line is read and dropped). At
// end of input or on a read error the answer is "n". Returns the answer's
// first character.
int read_answer(void);
// Whether an answer to a question can still come from standard input: it
// is a terminal, it has more to read (a line in a file or a pipe), or it
// is a pipe or socket whose writer may still write. Not when it is at its
// end: /dev/null (where the programs put a closed standard input), a file
// read to its end, a pipe whose writer has gone. Every question asks this
// first: when it returns 0 the question is not written and the answer is
// the one taken at end of input. Returns 1 or 0.
int answer_can_come(void);

// Runs n bytes at s through the CRC-32 of ZIP (reflected polynomial
// 0xEDB88320, base/crc32.h) with the register crc32val. Returns the new
// register value, which is also stored in crc32val.
uint32_t UpdateCRC(const uint8_t *s, uint32_t n);

// Sets the byte layer up for decoding one stream of raw compressed data
// outside an archive: allocates the buffers with alloc_buffers, opens
// inpath as the archive (through zipfn and open_input_file) with the input
// at its first byte, sets csize to compressed_size, and prepares the output
// for a new member writing to out_fd (start_member_output, with no bound on
// the output: outlimit UINT64_MAX). out_fd stays the caller's. Used by the decoder tests, the
// benchmarks and the fuzz targets. Returns 0, or 1 when the buffers cannot
// be allocated or the file cannot be opened (nothing is held then).
int decode_session_begin(const char *inpath, int64_t compressed_size, int out_fd);
// Closes the input opened by decode_session_begin and releases the buffers.
void decode_session_end(void);

// --- Decoders (unzip/inflate.cpp, unzip/explode.cpp): their entry points; the
// tables and copies they share are in unzip/decoders.h ---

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
// Defined in unzip/process.cpp (entry points, reset, records, listing),
// unzip/extract.cpp (extraction pass), unzip/mapname.cpp (names and
// patterns) and unzip/extract_member.cpp (writing one member).

// End-of-central-directory record, without its signature and comment.
struct ecdir_rec {
    uint16_t number_this_disk;
    uint16_t num_disk_start_cdir;               // disk with the central directory
    uint64_t num_entries_centrl_dir_ths_disk;
    uint64_t total_entries_central_dir;
    uint64_t size_central_directory;
    uint64_t offset_start_central_directory;    // from the start of the archive
    uint16_t zipfile_comment_length;
};

// Central file header, without its signature and variable-length parts.
struct cdir_file_hdr {
    uint8_t version_made_by[2];                 // version, host system
    uint8_t version_needed_to_extract[2];       // version, host system
    uint16_t general_purpose_bit_flag;
    uint16_t compression_method;
    uint16_t last_mod_file_time;                // DOS
    uint16_t last_mod_file_date;                // DOS
    uint32_t crc32;
    uint64_t csize;
    uint64_t ucsize;
    uint16_t filename_length;
    uint16_t extra_field_length;
    uint16_t file_comment_length;
    uint32_t disk_number_start;                 // 0xFFFF: in the Zip64 field
    uint16_t internal_file_attributes;
    uint32_t external_file_attributes;
    uint64_t relative_offset_local_header;
};

// Local file header, without its signature and variable-length parts.
struct local_file_hdr {
    uint8_t version_needed_to_extract[2];       // version, host system
    uint16_t general_purpose_bit_flag;
    uint16_t compression_method;
    uint16_t last_mod_file_time;                // DOS
    uint16_t last_mod_file_date;                // DOS
    uint32_t crc32;
    uint64_t csize;
    uint64_t ucsize;
    uint16_t filename_length;
    uint16_t extra_field_length;
};

// What the engine keeps about one selected member between the scan of the
// central directory and its extraction.
struct MemberInfo {
    uint32_t mode_bits;         // permission and file-type bits for the new
                                // file (file type 0xA000: symbolic link)
    uint32_t host_system;       // host of version made by; 10 for 10 and above
    uint64_t header_offset;     // relative offset of the local header
    uint64_t compressed_size;   // from the central directory
    uint64_t uncompressed_size; // from the central directory
    uint32_t expected_crc;      // from the central directory
    int encrypted;              // bit 0 of the general purpose flag
    int lowercase;              // names are lowercased (hosts 0, 4, 9)
    int unix_names;             // "\", ";", "[" and "<" are ordinary
                                // characters of the name (hosts 3 Unix and
                                // 19 macOS)
    uint64_t entry;             // number of the central entry, from 0
    int passed_over;            // kept out of the extraction by the member
                                // callback (UZ_MEMBER_SCREENED)
    uint16_t central_name_length; // the name's length in the central header
    char central_name[FILNAMSIZ + 1]; // the name as the central directory
                                // gives it (as filename holds it): the local
                                // header must give the same
};

// Bits of the general purpose flag.
enum {
    GPF_ENCRYPTED = 1,          // bit 0: the member is encrypted
    GPF_DATA_DESCRIPTOR = 8     // bit 3: CRC and sizes follow the data
};

// do_string kinds.
enum {
    DS_SKIP = 0,                // pass over the bytes
    DS_DISPLAY = 1,             // show on standard output (archive comment)
    DS_FILENAME = 2,            // read into filename
    DS_EXTRA = 3                // read into extra_field
};

extern int64_t ziplen;
extern struct stat statbuf;
extern uint8_t *hold;
extern int64_t extra_bytes;
extern int zip64_end;
extern const char *fnames[2];
extern const char **fnv;
extern int matched;
extern MemberInfo *pInfo;
extern uint8_t *extra_field;
extern char filename[FILNAMSIZ + 1];
extern cdir_file_hdr crec;
extern local_file_hdr lrec;
extern ecdir_rec ecrec;
extern uint8_t sig[5];
extern char local_hdr_sig[5];
extern char central_hdr_sig[5];
extern char end_central_sig[5];
extern VEZurorEnumCallBack pEnumFilesCallBack;
extern VEZurorEnumCallBack64 pEnumFilesCallBack64;
extern int32_t pEnumFilesExtraData;
extern int cflag;
extern int fflag;
extern int jflag;
extern int overwrite_none;
extern int overwrite_all;
extern int force_flag;
extern int quietflg;
extern int uflag;
extern int vflag;

extern const char ReportMsg[];
extern const char SeekMsg[];
extern const char CentSigMsg[];
extern const char EndSigMsg[];
extern const char NotRegularMsg[];

// The per-call reset, in this order at the start of every VEZuror call:
// QV_Init_extract (unzip/extract.cpp) clears the extraction pass's member
// block, QV_Init_file_io and QV_Init_unzip (unzip/process.cpp) the byte
// layer's and the rest of the per-call state.
void QV_Init_extract(void);
void QV_Init_file_io(void);
void QV_Init_unzip(void);
// Processes the archive zipfn with the per-call state set up. Returns a
// UZ_ code.
int process_zipfile(void);

// Little-endian 16- and 32-bit numbers at b.
uint16_t makeword(const uint8_t *b);
uint32_t makelong(const uint8_t *b);

// Positions the input at file position pos, reusing the block in inbuf
// when pos lies in it. Returns 0, or UZ_EOF when nothing can be read there.
int seek_input_block(int64_t pos);
// File position of the next byte that readbuf delivers.
int64_t input_position(void);
// ZIP offsets above this lie beyond every file, whatever extra_bytes says
// (its size is at most the larger of the archive's length and 2^33): no
// position is worked out for them, so that no sum can wrap.
#define ZIP_OFFSET_FAR ((uint64_t)INT64_MAX / 2)
// Sets *pos to the file position of ZIP offset o (o + extra_bytes).
// Returns 1, or 0 when o is above ZIP_OFFSET_FAR (nothing can be read
// there; *pos is left alone).
int zip_offset_position(uint64_t o, int64_t *pos);
// Positions the input at ZIP offset o (file position o + extra_bytes).
// Returns 0; UZ_BADZIP after SeekMsg when that lies before the file;
// UZ_EOF when nothing can be read there.
int seek_zip_offset(uint64_t o);

// Finds the end record in the last 65557 bytes of the archive. Returns 0
// with the input at its signature, 1 after a message.
int find_end_central_dir(void);
// Reads the end record into ecrec and shows the archive comment at quiet
// level 0. Returns UZ_OK, UZ_WARN (comment truncated) or UZ_EOF.
int process_end_central_dir(void);
// When ecrec holds a placeholder (0xFFFF, 0xFFFFFFFF) and a Zip64 locator
// stands before the end record at file position *end_pos, fills those
// fields of ecrec from the Zip64 end record and sets *end_pos to that
// record's position, where the central directory ends. Returns UZ_OK (also
// when there is nothing to read), UZ_BADZIP when the locator leads to no
// record or the record's values cannot belong to the archive (a central
// directory beyond its end, more entries than the directory's size can
// hold; message written).
int zip64_end_central_dir(int64_t *end_pos);
// Returns 1 when the 4 bytes at s are what follows the central directory:
// the end record's signature, or the Zip64 end record's when the call read
// one.
int is_end_of_central_dir(const uint8_t *s);
// Replaces the header fields that hold their placeholder by their values
// in the Zip64 extra field (ID 0x0001) within extra (length bytes, null
// allowed): *usize, *csize_field, *offset and *disk, in that order, each
// 0xFFFFFFFF (the disk 0xFFFF) when the field holds its value. offset and
// disk are null for a local header, whose field holds both sizes when
// either is a placeholder; a local field too short for both is read as a
// central one. A value that the field does not hold leaves its header
// field as it was.
void zip64_extra(const uint8_t *extra, uint16_t length, uint64_t *usize, uint64_t *csize_field,
                 uint64_t *offset, uint32_t *disk);
// Reads the central header after its signature into crec and sets
// pInfo->host_system and pInfo->lowercase. Returns UZ_OK or UZ_EOF.
int process_cdir_file_hdr(void);
// Reads the local header after its signature into lrec and sets csize and
// ucsize (CRC and both sizes from pInfo when bit 3 is set: the local
// header's are then 0 or unreliable). Returns UZ_OK or UZ_EOF.
int process_local_file_hdr(void);
// Sets csize and ucsize from lrec for member data that start at the input
// position: csize is the compressed size, but never more than the archive
// holds from there on (a larger size, up to 2^64 - 1, would only make the
// decoders ask for bytes that are not there).
void set_member_sizes(void);
// Handles the length bytes of a string after a header by kind (DS_).
// Returns UZ_OK, UZ_WARN (name truncated), UZ_BADZIP or UZ_EOF.
int do_string(uint16_t length, int kind);
// The listing pass: reports entries to pEnumFilesCallBack. Returns a UZ_
// code.
int list_files(void);

// The extraction pass. Returns the combined UZ_ code.
int extract_or_test_files(void);
// Tells the member callback (VEZurorSetMemberCallBack), where one is
// installed and the call is no screening, of the event UZ_MEMBER_PASS or
// UZ_MEMBER_MODES with its result.
void report_pass_event(int event, int result);
// The screening of VEZurorScreen (unzip/extract.cpp): when screen_refusal
// is not null the extraction pass only screens the central directory, and
// the first refused member goes into *screen_refusal instead of a message.
// Per-call state, cleared by QV_Init_extract and set by VEZurorScreen
// after it.
extern VEZurorRefusal *screen_refusal;
// Results of record_member_info.
enum {
    MEMBER_RECORDED = 0,        // *pInfo filled: the member is extracted
    MEMBER_DECLINED = 1,        // passed over by the user's answer (a VMS
                                // member not to be extracted)
    MEMBER_REFUSED = 2          // passed over: the engine cannot extract it
                                // (reported with refuse_member)
};
// Screens the entry in crec/filename and fills *pInfo. Returns a MEMBER_
// code.
int record_member_info(void);
// Reports that the member in filename is passed over because the engine
// cannot extract it, for the reason why: into *screen_refusal in a
// screening (the first one only), else as " skipping: NAME  WHY" on
// standard error.
void refuse_member(const char *why);
// Results of check_for_newer.
enum {
    AGE_MISSING = -1,           // the path does not exist
    AGE_OLDER = 0,              // it is older than the member in lrec
    AGE_NOT_OLDER = 1           // it is the same age or newer
};
// Compares the age of path with the member in lrec. Returns an AGE_ code.
int check_for_newer(const char *path);
// Seconds since 1970 UTC of a DOS date and time taken as local time.
time_t dos_to_unix_time(uint16_t ddate, uint16_t dtime);

// What mapname does with the directories on the way to a member (its
// argument).
enum {
    MAPNAME_LOOK = 0,           // each must exist; a missing one passes over
                                // the member
    MAPNAME_CREATE = 1,         // created where missing
    MAPNAME_NAME_ONLY = 2       // not looked at (test mode): only the name
                                // is checked, as extraction would check it
};
// Results of mapname.
enum {
    MAPNAME_OK = 0,             // filename holds the local path
    MAPNAME_SKIP = 2,           // pass over the member without a message
    MAPNAME_ERROR = 3           // an error message has been written
};
// Maps the member name in filename to a local path, the directories on the
// way treated as create_dirs (a MAPNAME_LOOK... value) says. Returns
// MAPNAME_OK with filename rewritten; MAPNAME_SKIP for a directory entry,
// or a directory missing with MAPNAME_LOOK; MAPNAME_ERROR after an error
// message.
int mapname(int create_dirs);
// Keeps the mode of the directory path (as mapname built it, relative to
// the current directory) for the end of the call, when mode_bits are the
// Unix mode of a directory; other modes, and a path that names the
// current directory itself, are left alone. Returns 1, or 0 when memory
// runs out (nothing kept). Called by mapname for directory entries.
int record_dir_mode(const char *path, uint32_t mode_bits);
// Gives every directory kept by record_dir_mode its mode (without the
// set-user-ID and set-group-ID bits), deepest first, never through a
// symbolic link, and forgets them. Returns UZ_OK, or UZ_WARN after a
// message for each mode that could not be set. Called by process_zipfile
// at the end of every call.
int apply_dir_modes(void);
// Forgets the directories kept by record_dir_mode without touching them;
// part of the reset (QV_Init_unzip).
void forget_dir_modes(void);
// Outcomes of match_pattern_core and match_star_tail.
enum {
    MATCH_YES = 1,              // the pattern matches the whole name
    MATCH_NAME_LEFT = 2,        // the pattern ended, name characters left
    MATCH_NAME_ENDED = 3,       // the name ended, pattern left: no later start
                                // position can match either
    MATCH_SET_REFUSED = 4,      // a set did not admit the name's character
    MATCH_LITERAL_DIFFERS = 5,  // a literal differed from the name's character
    MATCH_MALFORMED = 6         // empty set, unterminated set or range
};
// Returns 1 when name matches pattern.
int match(const char *name, const char *pattern);
// Matches pattern p against name t. Returns a MATCH_ outcome.
int match_pattern_core(const char *p, const char *t);
// The matcher after a star at p. Returns a match_pattern_core code.
int match_star_tail(const char *p, const char *t);

// Writes or tests the current member (lrec, filename, pInfo, csize set;
// input at its data). Returns UZ_OK, UZ_WARN, UZ_ERR, UZ_MEM, UZ_BADCRC,
// UZ_NOCREATE, UZ_NODELETE, UZ_WRITESTOP or UZ_FINALWRITESTOP.
int extract_one_member(void);
// Closes outfd and, unless writing to standard output, gives filename the
// member's time.
void set_file_time_and_close(void);

#endif
