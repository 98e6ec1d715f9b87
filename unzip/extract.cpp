// The extraction pass: walks the central directory in blocks of at most 64
// selected members, screens each entry (version, method, encryption: a
// member the engine cannot extract is passed over and fails the pass),
// then for each recorded member reads its local header (which must name
// it as the central directory does), maps its name to a local path
// (test mode checks the name the same way without looking at files),
// applies the overwrite policy (asking the user where it says so) and
// hands it to extract_one_member, which writes or tests it. A screening
// (VEZurorScreen) stops after the screening of each block.
//
// Every question takes the answer that loses nothing when standard input
// ends or fails: replace is declined, a new name passes over the member,
// a VMS member is not extracted. A question that no answer can reach
// (answer_can_come) is not written: the member is passed over with a
// line that says so instead.
#include "unzip/unzip.h"
#include "unzip/unzip_internal.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { MEMBER_BLOCK = 64 }; // member records per block

// The block of member records of the current pass: filled by the scan of
// the central directory, used by the extraction of the block; pInfo points
// into it only during the pass. Cleared by QV_Init_extract at the start of
// every call.
static MemberInfo member_block[MEMBER_BLOCK];

// The time zone rules that dos_to_unix_time works with: read by tzset once
// per call (tz_ready), and again whenever TZ changes its value (the value
// they were read for is kept in tz_value; tz_value_set: TZ was set at
// all). Asking the system for the rules again costs a look at the zone
// file for every member. Cleared by QV_Init_extract.
static int tz_ready;
static int tz_value_set;
static char tz_value[256];

// The screening of VEZurorScreen: the pass only screens the central
// directory, and the first refusal goes here instead of standard error;
// null in every other call. Cleared by QV_Init_extract; VEZurorScreen sets
// it after the reset.
VEZurorRefusal *screen_refusal;

// The member callback and its extra value (VEZurorSetMemberCallBack);
// never reset: installed until replaced.
static VEZurorMemberCallBack member_callback;
static int32_t member_extra;

void VEZurorSetMemberCallBack(VEZurorMemberCallBack callback, int32_t extra)
{
    member_callback = callback;
    member_extra = extra;
}

// Tells the member callback of event for the member in pInfo (its name in
// filename, or the central name once the local header is read) with the
// fields of m that the event sets. Returns the callback's result, 1 when
// none is installed or the call is a screening.
static int report_member(int event, VEZurorMember *m, const char *name)
{
    if (!member_callback || screen_refusal)
        return 1;
    m->entry = pInfo->entry;
    m->name = name;
    m->size = pInfo->uncompressed_size;
    m->unix_names = pInfo->unix_names;
    return member_callback(event, m, member_extra);
}

void report_pass_event(int event, int result)
{
    if (!member_callback || screen_refusal)
        return;
    VEZurorMember m;
    memset(&m, 0, sizeof(m));
    m.name = zipfn;
    m.result = result;
    member_callback(event, &m, member_extra);
}

int VEZurorAnswerCanCome(void)
{
    return answer_can_come();
}

void QV_Init_extract(void)
{
    memset(member_block, 0, sizeof(member_block));
    tz_ready = 0;
    screen_refusal = NULL;
}

void refuse_member(const char *why)
{
    if (!screen_refusal) {
        fprintf(stderr, " skipping: %-22s  %s", printable_name(filename), why);
    } else if (screen_refusal->why[0] == '\0') {
        snprintf(screen_refusal->name, sizeof(screen_refusal->name), "%s", filename);
        snprintf(screen_refusal->why, sizeof(screen_refusal->why), "%s", why);
    }
}

// Reads one line of at most size - 1 characters from standard input into
// buf, with the line end removed; the rest of a longer line is read and
// dropped, so that it cannot answer the next question. Returns 1 when a
// line (or a last line without its end) arrived, 0 at end of input or on
// a read error, leaving buf empty.
static int read_line(char *buf, size_t size)
{
    buf[0] = '\0';
    if (!fgets(buf, (int)size, stdin)) {
        buf[0] = '\0';
        return 0;
    }
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[n - 1] = '\0';
    } else {
        int c;
        while ((c = getchar()) != EOF && c != '\n')
            ;
    }
    return 1;
}

// Makes sure that the time zone rules of tzset are those for the current
// value of TZ, reading them afresh only at the first use of the call or
// when that value has changed since.
static void prepare_time_zone(void)
{
    const char *tz = getenv("TZ");
    int set = tz != NULL;
    size_t len = set ? strlen(tz) : 0;

    if (tz_ready && set == tz_value_set && (!set || strcmp(tz, tz_value) == 0))
        return;
    tzset();
    // A value too long to keep is read afresh every time.
    tz_ready = len < sizeof(tz_value);
    tz_value_set = set;
    if (set && tz_ready)
        memcpy(tz_value, tz, len + 1);
}

time_t dos_to_unix_time(uint16_t ddate, uint16_t dtime)
{
    static const int ydays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int y = (ddate >> 9) + 10; // years since 1970
    int m = ((ddate >> 5) & 0x0F) - 1;
    int d = (ddate & 0x1F) - 1;
    time_t t;
    long days;

    // A month field outside 1 to 12 is taken as the nearest valid month.
    if (m < 0)
        m = 0;
    if (m > 11)
        m = 11;
    // Leap days of the years 1972 to the year before this one: every fourth
    // year, except 2100 (the only year of the DOS range, 1980 to 2107, that
    // the century rule touches).
    days = 365L * y + (y + 1969) / 4 - 492 + ydays[m];
    if (y + 1970 > 2100)
        days--;
    if (m > 1 && (y + 1970) % 4 == 0 && y + 1970 != 2100)
        days++;
    days += d;
    t = (time_t)days * 86400 + ((dtime >> 11) & 0x1F) * 3600L + ((dtime >> 5) & 0x3F) * 60L +
        (dtime & 0x1F) * 2L;

    prepare_time_zone();
    t += timezone;
    // localtime_r works with the rules read last, without reading them
    // again.
    struct tm lt;
    if (localtime_r(&t, &lt) && lt.tm_isdst > 0)
        t -= 3600;
    return t;
}

int check_for_newer(const char *path)
{
    // The age is that of the file a link leads to; a dangling link has
    // none, but its name is taken all the same, so it is an existing
    // target with the link's own time. The name is looked up without
    // following a link first: what does not exist then does not exist at
    // all, and only a link needs a second look.
    if (lstat(path, &statbuf) != 0)
        return AGE_MISSING;
    if (S_ISLNK(statbuf.st_mode)) {
        struct stat target;
        if (stat(path, &target) == 0)
            statbuf = target;
    }
    time_t existing = statbuf.st_mtime;
    if (existing & 1)
        existing++; // DOS times have two-second steps
    time_t member = dos_to_unix_time(lrec.last_mod_file_date, lrec.last_mod_file_time);
    return existing >= member ? AGE_NOT_OLDER : AGE_OLDER;
}

// Refuses the member for the version v it needs on the system sys ("PK" or
// "VMS"), where the engine can do major.minor. Returns MEMBER_REFUSED.
static int refuse_version(const char *sys, unsigned v, unsigned major, unsigned minor)
{
    char why[64];
    snprintf(why, sizeof(why), "need %s compat. v%u.%u (can do v%u.%u)", sys, v / 10, v % 10, major,
             minor);
    refuse_member(why);
    return MEMBER_REFUSED;
}

// Screens the version needed to extract of the entry in crec. Returns
// MEMBER_RECORDED when the engine can extract it, MEMBER_REFUSED when it
// cannot (reported), MEMBER_DECLINED after the user's "no" to extracting
// a VMS member.
static int screen_version(void)
{
    unsigned host_needed = crec.version_needed_to_extract[1];
    unsigned v = crec.version_needed_to_extract[0];

    if (host_needed == HOST_SYSTEM_VMS) {
        if (v > 42)
            return refuse_version("VMS", v, 4u, 2u);
        if (tflag || force_flag)
            return MEMBER_RECORDED;
        if (!answer_can_come()) {
            fprintf(stderr, "%s:  stored in VMS format.  Not extracted.", printable_name(filename));
            return MEMBER_DECLINED;
        }
        fprintf(stderr, "%s:  stored in VMS format.  Extract anyway? (y/n) ",
                printable_name(filename));
        fflush(stderr);
        int a = read_answer(); // "n" at end of input
        if (a != 'y' && a != 'Y')
            return MEMBER_DECLINED;
    } else if (v > 20 && v != 45) {
        // 4.5 is the version of the Zip64 records, read here; what else a
        // member may need (method, encryption) is screened below.
        return refuse_version("PK", v, 2u, 0u);
    }
    return MEMBER_RECORDED;
}

// The mode of the new file from the host and the external attributes
// attr. Hosts whose attributes carry no usable permission bits give the
// default mode of a new file: 0666 less the file-creation mask. That is
// every host without Unix modes, the Macintosh host (its attribute bit 0
// is no mode at all), and a Unix or VMS member whose mode word is empty
// (its writer stored no mode).
static uint32_t member_mode_bits(uint32_t host, uint32_t attr)
{
    uint32_t mode = 0666u;

    switch (host) {
    case HOST_SYSTEM_MSDOS:
    case HOST_SYSTEM_OS2_HPFS:
        mode = 0444u | ((attr & 1) ? 0u : 0222u);
        break;
    case HOST_SYSTEM_VMS:
    case HOST_SYSTEM_UNIX:
        if ((attr >> 16) != 0)
            return attr >> 16; // the member's own mode: no mask
        break;
    default:
        break;
    }
    // The file-creation mask can only be read by setting it.
    mode_t mask = umask(0);
    umask(mask);
    return mode & ~(uint32_t)mask;
}

int record_member_info(void)
{
    // crec holds the Zip64 extra field's values already (the scan).
    pInfo->encrypted = crec.general_purpose_bit_flag & GPF_ENCRYPTED;
    pInfo->compressed_size = crec.csize;
    pInfo->uncompressed_size = crec.ucsize;
    pInfo->expected_crc = crec.crc32;
    int v = screen_version();
    if (v != MEMBER_RECORDED)
        return v;
    // Stored, imploded and deflated members are all the engine decodes.
    if (crec.compression_method != COMPRESSION_STORED &&
        crec.compression_method != COMPRESSION_IMPLODED &&
        crec.compression_method != COMPRESSION_DEFLATED) {
        char why[32];
        snprintf(why, sizeof(why), "compression method %d", (int)crec.compression_method);
        refuse_member(why);
        return MEMBER_REFUSED;
    }
    if (pInfo->encrypted) {
        refuse_member("encrypted (not supported)");
        return MEMBER_REFUSED;
    }
    pInfo->mode_bits = member_mode_bits(pInfo->host_system, crec.external_file_attributes);
    pInfo->header_offset = crec.relative_offset_local_header;
    // The local header must name the member as the central directory does.
    size_t len = strlen(filename);
    memcpy(pInfo->central_name, filename, len + 1);
    pInfo->central_name_length = crec.filename_length;
    return MEMBER_RECORDED;
}

// What to do with a member whose target has been resolved.
enum { TARGET_WRITE, TARGET_SKIP, TARGET_RENAME };

// Asks whether the existing target filename is to be replaced. Returns
// TARGET_WRITE, TARGET_SKIP or TARGET_RENAME.
static int ask_replace(void)
{
    for (;;) {
        if (!answer_can_come()) {
            fprintf(stderr, "%s:  exists, not replaced.", printable_name(filename));
            return TARGET_SKIP;
        }
        fprintf(stderr,
                "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", printable_name(filename));
        fflush(stderr);
        int a = read_answer(); // "n" at end of input: keep the file
        switch (a) {
        case 'y':
        case 'Y':
            return TARGET_WRITE;
        case 'n':
            return TARGET_SKIP;
        case 'A':
            overwrite_all = 1;
            overwrite_none = 0;
            return TARGET_WRITE;
        case 'N':
            overwrite_none = 1;
            overwrite_all = 0;
            force_flag = 0;
            return TARGET_SKIP;
        case 'r':
        case 'R':
            return TARGET_RENAME;
        default:
            fprintf(stderr, "error:  invalid response [%c]", a);
            break;
        }
    }
}

// Asks for a new name and puts it in filename. Returns 1 with a name, 0
// when input ended before a non-empty line arrived.
static int ask_new_name(void)
{
    char line[FILNAMSIZ + 1];
    do {
        if (!answer_can_come())
            return 0;
        fprintf(stderr, "new name: ");
        fflush(stderr);
        if (!read_line(line, sizeof(line)))
            return 0;
    } while (line[0] == '\0');
    memcpy(filename, line, strlen(line) + 1); // both FILNAMSIZ + 1 bytes
    return 1;
}

// Maps the member's name and applies the overwrite policy. Returns
// TARGET_WRITE with filename holding the local path, or TARGET_SKIP;
// *result is raised for mapping errors.
static int resolve_target(int *result)
{
    int typed_name = 0;

    for (;;) {
        int e = mapname(!(fflag && !typed_name));
        if (e == MAPNAME_SKIP)
            return TARGET_SKIP;
        if (e >= MAPNAME_ERROR) {
            if (*result < UZ_ERR)
                *result = UZ_ERR;
            return TARGET_SKIP;
        }

        // With the overwrite option alone every target is written, whatever
        // stands there and however old: its age is not needed.
        if ((overwrite_all || force_flag) && !overwrite_none && !fflag && !uflag)
            return TARGET_WRITE;
        int age = check_for_newer(filename);
        int ask = 0;
        if (age == AGE_MISSING) {
            if (fflag && !typed_name)
                return TARGET_SKIP;
        } else {
            if (overwrite_none)
                return TARGET_SKIP;
            if (age == AGE_NOT_OLDER && uflag && !typed_name)
                return TARGET_SKIP;
            ask = !overwrite_all && !force_flag;
        }
        if (!ask)
            return TARGET_WRITE;

        int answer = ask_replace();
        if (answer != TARGET_RENAME)
            return answer;
        if (!ask_new_name())
            return TARGET_SKIP;
        typed_name = 1;
    }
}

// Raises *result to at least e.
static void raise_result(int *result, int e)
{
    if (e > *result)
        *result = e;
}

// Reads the string after a header with do_string (length, kind) and
// raises *result to its code. A code above UZ_WARN writes the message fmt
// with filename and where (a "%s" of fmt, or nothing for null) and
// returns 1: the header's strings are unusable. Otherwise returns 0.
static int read_string(uint16_t length, int kind, int *result, const char *fmt, const char *where)
{
    int e = do_string(length, kind);
    if (e == 0)
        return 0;
    raise_result(result, e);
    if (e <= UZ_WARN)
        return 0;
    if (where)
        fprintf(stderr, fmt, printable_name(filename), where);
    else
        fprintf(stderr, fmt, printable_name(filename));
    return 1;
}

// Whether the local header's name (in filename, its length in lrec) is the
// central directory's: otherwise which of the two is meant cannot be told,
// and the member is an error. Returns 1, or 0 after the message with
// *result raised.
static int local_name_agrees(int *result)
{
    if (lrec.filename_length == pInfo->central_name_length &&
        strcmp(filename, pInfo->central_name) == 0)
        return 1;
    fprintf(stderr, "%s:  mismatching local filename (%s)", printable_name(pInfo->central_name),
            printable_name(filename));
    raise_result(result, UZ_ERR);
    return 0;
}

// Results of read_local_member.
enum {
    LOCAL_SKIP = 0, // passed over, *result raised
    LOCAL_READ = 1, // read: the member's data is next
    LOCAL_FAILED = 2 // passed over, *result set outright
};

// Locates the member that pInfo describes and reads its local header and
// strings; index is its number in the pass (for messages). Returns
// LOCAL_READ with lrec, filename, csize and ucsize set and the input at the
// member's data; LOCAL_SKIP or LOCAL_FAILED when the member is passed over
// (message written).
static int read_local_member(int64_t index, int *result)
{
    int64_t target = -1;
    const char *why = NULL; // what the offset led to

    // An offset far beyond the file is one that cannot be reached.
    int near = zip_offset_position(pInfo->header_offset, &target);
    if (near && target < 0) {
        fprintf(stderr, SeekMsg, ReportMsg);
        *result = UZ_BADZIP;
        return LOCAL_FAILED;
    }
    if (!near || seek_input_block(target) != 0)
        why = "lseek";
    else if (readbuf(sig, 4) != 4)
        why = "EOF";
    else if (memcmp(sig, local_hdr_sig, 4) != 0)
        why = "can't find local header sig";
    if (why) {
        fprintf(stderr, "file #%lld:  bad zipfile offset (%s)", (long long)index, why);
        *result = UZ_BADZIP;
        return LOCAL_FAILED;
    }
    int e = process_local_file_hdr();
    if (e != 0) {
        fprintf(stderr, "file #%lld:  bad local header", (long long)index);
        *result = e;
        return LOCAL_FAILED;
    }
    if (read_string(lrec.filename_length, DS_FILENAME, result, "%s:  bad filename length (%s)",
                    "local") ||
        !local_name_agrees(result))
        return LOCAL_SKIP;
    free(extra_field);
    extra_field = NULL;
    if (read_string(lrec.extra_field_length, DS_EXTRA, result, "%s:  bad extra field length (%s)",
                    "local"))
        return LOCAL_SKIP;
    // With a data descriptor the sizes came from the central directory
    // (the local header's, and its Zip64 field's, are 0 there when its
    // writer could not go back).
    if (!(lrec.general_purpose_bit_flag & GPF_DATA_DESCRIPTOR))
        zip64_extra(extra_field, lrec.extra_field_length, &lrec.ucsize, &lrec.csize, NULL, NULL);
    // The input is at the member's data now.
    set_member_sizes();
    return LOCAL_READ;
}

// Test mode checks the member's name as extraction maps it, without
// looking at the file system; filename keeps the member name for the
// messages. Returns 1 when the name is one extraction takes, 0 when it is
// not (message written, *result raised).
static int test_name(int *result)
{
    char name[FILNAMSIZ + 1];
    memcpy(name, filename, sizeof(name));
    int e = mapname(MAPNAME_NAME_ONLY);
    memcpy(filename, name, sizeof(filename));
    if (e < MAPNAME_ERROR)
        return 1;
    raise_result(result, UZ_ERR);
    return 0;
}

// Locates the member that pInfo describes, reads its local header and
// writes it. index is its number in the pass (for messages). *result is
// the member's own result, raised from UZ_OK, or set outright (*set 1: a
// member whose local header cannot be reached or read). Returns 1 when the
// pass must end at once (the user stopped after a write error).
static int extract_recorded_member(int64_t index, int *result, int *set)
{
    int local = read_local_member(index, result);
    *set = local == LOCAL_FAILED;
    if (local != LOCAL_READ)
        return 0;

    if (tflag) {
        if (!test_name(result))
            return 0;
    } else if (!cflag && resolve_target(result) != TARGET_WRITE) {
        return 0;
    }

    int e = extract_one_member(); // sets disk_full afresh first
    if (e != 0)
        raise_result(result, e);
    return disk_full == DISK_FULL_STOP;
}

// Counters of one extraction pass.
struct PassState {
    uint64_t members_left; // central entries not yet scanned
    uint64_t entry; // number of the next central entry
    int result; // the combined result so far
    uint64_t skipped; // entries refused by the screening
    int64_t last_index; // number of the last member extracted, -1
};

// Reads the next central entry (signature, header and strings) into crec
// and filename; recorded is the number of the entry in its block, for the
// message. Returns 1 with the entry read, 0 when the scan must end
// (*result set or raised, message written where there is one).
static int read_central_entry(uint16_t recorded, int *result)
{
    if (readbuf(sig, 4) != 4) {
        *result = UZ_EOF;
        return 0;
    }
    if (memcmp(sig, central_hdr_sig, 4) != 0) {
        fprintf(stderr, CentSigMsg, (unsigned)recorded);
        fprintf(stderr, "%s", ReportMsg);
        *result = UZ_BADZIP;
        return 0;
    }
    int e = process_cdir_file_hdr();
    if (e != 0) {
        *result = e;
        return 0;
    }
    return !(read_string(crec.filename_length, DS_FILENAME, result, "%s:  bad filename length (%s)",
                         "central") ||
             read_string(crec.extra_field_length, DS_EXTRA, result,
                         "%s:  bad extra field length (%s)", "central") ||
             read_string(crec.file_comment_length, DS_SKIP, result, "%s:  bad file comment length",
                         NULL));
}

// Scans the central directory for up to MEMBER_BLOCK selected members:
// an entry that matches the first pattern is screened and, when it passes,
// recorded in member_block. A failure ends the scan and the pass
// (members_left 0). Returns the number of members recorded.
static uint16_t scan_member_block(PassState *ps)
{
    uint16_t recorded = 0;

    while (ps->members_left > 0 && recorded < MEMBER_BLOCK) {
        ps->members_left--;
        pInfo = &member_block[recorded];
        pInfo->entry = ps->entry++;
        pInfo->passed_over = 0;
        if (!read_central_entry(recorded, &ps->result)) {
            ps->members_left = 0;
            break;
        }
        for (const char **p = fnv; *p; p++) {
            if (!match(filename, *p))
                continue;
            matched = 1;
            // Sizes, offset and disk of their placeholders come from the
            // Zip64 extra field, read into extra_field by the scan: the
            // caller's choice is told the whole size, and the screening
            // reads them from crec.
            zip64_extra(extra_field, crec.extra_field_length, &crec.ucsize, &crec.csize,
                        &crec.relative_offset_local_header, &crec.disk_number_start);
            pInfo->uncompressed_size = crec.ucsize;
            VEZurorMember m;
            memset(&m, 0, sizeof(m));
            if (report_member(UZ_MEMBER_SELECT, &m, filename) == 0)
                break;
            int r = record_member_info();
            if (r == MEMBER_RECORDED) {
                recorded++;
            } else {
                // A member the engine cannot extract is a failure of the
                // pass; one the user declined is not.
                ps->skipped++;
                if (r == MEMBER_REFUSED)
                    raise_result(&ps->result, UZ_ERR);
            }
            m.outcome = r == MEMBER_RECORDED  ? UZ_SCREEN_RECORDED
                        : r == MEMBER_REFUSED ? UZ_SCREEN_REFUSED
                                              : UZ_SCREEN_DECLINED;
            // The caller may keep a recorded member out of the extraction:
            // it keeps its place (and the number messages give the members
            // after it).
            if (report_member(UZ_MEMBER_SCREENED, &m, filename) == 0 && r == MEMBER_RECORDED)
                member_block[recorded - 1].passed_over = 1;
            break;
        }
    }
    return recorded;
}

// Where the scan stands in the central directory while a block is
// extracted.
struct InputMark {
    int64_t bufstart; // cur_zipfile_bufstart
    ptrdiff_t pos; // inptr - inbuf
    int32_t cnt; // incnt
};

static void mark_input(InputMark *m)
{
    m->bufstart = cur_zipfile_bufstart;
    m->pos = inptr - inbuf;
    m->cnt = incnt;
}

// Returns the input to the mark: the block there is read again. Returns 1,
// or 0 when it cannot be read as it was (the positioning or the read
// failed, or fewer bytes arrived than the scan had of it).
static int restore_input(const InputMark *m)
{
    int32_t had = (int32_t)m->pos + m->cnt;

    if (fill_input(m->bufstart, INBUFSIZ) < had)
        return 0;
    inptr = inbuf + m->pos;
    incnt = m->cnt;
    return 1;
}

// Extracts the recorded members of block number block. Returns 1 when the
// pass must end at once (the user stopped after a write error).
static int extract_member_block(PassState *ps, int64_t block, uint16_t recorded)
{
    for (int i = 0; i < recorded; i++) {
        ps->last_index = i + MEMBER_BLOCK * block;
        pInfo = &member_block[i];
        if (pInfo->passed_over)
            continue;
        int member = UZ_OK;
        int set = 0;
        int stop = extract_recorded_member(ps->last_index, &member, &set);
        if (set)
            ps->result = member;
        else
            raise_result(&ps->result, member);
        VEZurorMember m;
        memset(&m, 0, sizeof(m));
        m.result = member;
        m.set = set;
        m.stop = stop;
        report_member(UZ_MEMBER_DONE, &m, pInfo->central_name);
        if (stop)
            return 1;
    }
    return 0;
}

// The summary of test mode at quiet level 1: tested members reached
// extraction, skipped ones were refused by the screening.
void VEZurorPrintTestSummary(const char *zipname, int result, uint64_t tested, uint64_t skipped)
{
    if (result != UZ_OK)
        printf("At least one error was detected in %s.", printable_name(zipname));
    else if (tested == 0)
        printf("Caution:  zero files tested in %s.", printable_name(zipname));
    else
        printf("No errors detected in %s for the %llu file%s tested.", printable_name(zipname),
               (unsigned long long)tested, tested == 1 ? "" : "s");
    if (skipped > 0)
        printf("%llu file%s skipped because of unsupported compression or encoding.",
               (unsigned long long)skipped, skipped == 1 ? "" : "s");
}

int extract_or_test_files(void)
{
    PassState ps;
    InputMark mark;

    ps.members_left = ecrec.total_entries_central_dir;
    ps.entry = 0;
    ps.result = UZ_OK;
    ps.skipped = 0;
    ps.last_index = -1;
    for (int64_t block = 0; ps.members_left > 0; block++) {
        uint16_t recorded = scan_member_block(&ps);
        if (screen_refusal)
            continue; // a screening only screens the block
        // Extract the block, then return to where the scan stopped.
        mark_input(&mark);
        if (extract_member_block(&ps, block, recorded))
            return ps.result;
        if (!restore_input(&mark)) {
            // The archive no longer reads as it did: the central directory
            // ends here, as when its input ends.
            ps.result = UZ_EOF;
            ps.members_left = 0;
        }
    }

    if (readbuf(sig, 4) != 4 || !is_end_of_central_dir(sig)) {
        fprintf(stderr, "%s", EndSigMsg);
        fprintf(stderr, "%s", ReportMsg);
        if (ps.result == UZ_OK)
            ps.result = UZ_WARN;
    }
    if (tflag && quietflg == 1)
        VEZurorPrintTestSummary(zipfn, ps.result, (uint64_t)(ps.last_index + 1), ps.skipped);
    if (ps.skipped > 0 && ps.result == UZ_OK)
        ps.result = UZ_WARN;
    return ps.result;
}
