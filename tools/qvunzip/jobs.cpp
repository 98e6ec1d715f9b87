// qvunzip -j N: the members of one archive extracted (or tested) by up to N
// forked worker processes, each running the engine on its share, with the
// output and the result that one engine call gives.
//
// First a planning call of the engine (test mode, quiet, its output thrown
// away) passes every member over through the member callback and so learns
// each member the pattern selects: its number, name, size and whether its
// name is taken as stored. Members are put into groups that must stay in one
// process, and the groups are dealt to the workers largest first, each to
// the worker with the least work so far (a member weighs its size and
// MEMBER_COST for the file itself). Two members share a group when they
// write the same path, when one's path lies inside the other's (a file or
// link "a" and a member "a/b": their order decides what happens), or when
// both are directory entries (whose modes are applied deepest first at the
// end of the call). Directories on the way that several workers create are
// no race: the engine takes a directory that appeared meanwhile.
//
// Every worker runs the same call, and its member callback keeps the
// members of other workers out of the extraction after their screening: so
// every worker screens every member and numbers the members (in messages)
// and forms its blocks as one call does, but extracts only its own. Its
// standard output and standard error are streams that send what is written
// through its pipe, and each event of the callback goes there too, after
// what was written before it: so the parent knows which text belongs to
// which step of which member. The parent keeps all of it, then writes it
// in the order of one call: the text before the first member (the archive
// comment) once, then block by block of MEMBER_BLOCK recorded members the
// screening of each entry and then the extraction of each member (each
// from the worker whose member it is), test mode's summary (with the
// counts of all workers), and the directory modes' messages (all from the
// worker that has the directory entries). The result
// is combined as the engine combines it: raised member by member in archive
// order, set outright by a member whose local header cannot be reached or
// read, UZ_ERR for a member the engine cannot extract, UZ_WARN for skipped
// members in a run without other fault, then the directory modes' results.
// The directory modes wait until every worker has ended its pass.
//
// One call of the engine, as without -j, where workers could not give the
// same: members to standard output ("c"), the listing ("v"), a question the
// engine might ask (neither "t" nor "o" given and standard input may answer:
// workers answer nothing), an archive the planning call finds fault with
// (its messages would come again from each worker), a name that the engine
// may rewrite (control characters; "\", ";", "[", "]", "<", ">" of a member
// not made on Unix; empty, "." and ".." components), fewer than two groups,
// a file size limit, or less free space or fewer free inodes than the
// members need. After a write that fails in a worker that worker stops (as
// at the end of standard input, without a question) while the others carry
// on; the output ends with the failed member's text as one call's does.
#include "tools/qvunzip/jobs.h"

#include "base/base.h"
#include "unzip/unzip.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
    MEMBER_BLOCK = 64,     // recorded members the engine extracts per block
    MEMBER_COST = 32768,   // what a member weighs besides its bytes
    FRAME_HEAD = 8,        // a frame: its kind and its length, 32 bits each
    FRAME_OUT = 1,         // bytes written to standard output
    FRAME_ERR = 2,         // bytes written to standard error
    FRAME_EVENT = 3,       // an event of the member callback (struct Event)
    FRAME_END = 4,         // the worker's engine result (an int): the last
    FRAME_DATA_MAX = 1 << 20 // most bytes of one data frame
};

// An event as a worker sends it.
struct Event {
    uint64_t entry;
    int32_t event;
    int32_t outcome;
    int32_t result;
    int32_t set;
    int32_t stop;
};

// A member the planning call met, in archive order.
struct PlanMember {
    uint64_t entry;
    uint64_t size;
    char *name;
    size_t pathlen;        // the name's length without a directory's "/"
    int dir;               // a directory entry
    unsigned group;        // union-find parent, then the group's root
    unsigned worker;
    // What the owning worker sent: where in its buffer the text of the
    // screening and of the extraction begins and ends (the event frame).
    size_t screenedFrom, screenedTo, doneFrom, doneTo;
    int outcome, result, set, stop;
    int screened, done;
};

// A worker of the run.
struct Worker {
    pid_t pid;
    int fd;                // read end of its pipe, -1 once at its end
    int go;                // write end of its go pipe, -1 once closed
    char *buf;             // everything it sent
    size_t len, cap;
    size_t parsed;         // frames up to here are looked at
    size_t lastEvent;      // end of its last event frame (text after it
                           // belongs to the next event)
    size_t prologueTo;     // end of the text before its first event
    int sawEvent;
    int passed;            // its UZ_MEMBER_PASS event arrived
    size_t modesFrom, modesTo; // the directory modes' text
    int modesResult, modes;    // their result; their event arrived
    int ended;             // FRAME_END arrived
    int broken;            // a frame that cannot be read
    uint64_t load;
};

// The plan, filled by the planning call: plan_count members of plan_cap,
// plan_faulty when one could not be kept or has a name that the engine may
// rewrite; plan_zipname the archive path as the engine opened it. The
// workers inherit them; RunJobs frees them.
static PlanMember *plan;
static size_t plan_count;
static size_t plan_cap;
static int plan_faulty;
static char plan_zipname[UZ_ZIPPATH_MAX + sizeof(".zip")]; // with ".zip" added, and its zero

static Worker workers[JOBS_MAX];
static unsigned worker_count;

// In a worker: its number, its pipe, the next plan member to look at, the
// bytes of text it has sent and how many of them before its last event.
static unsigned self;
static int self_fd = -1;
static size_t self_cursor;
static uint64_t self_text;
static uint64_t self_text_marked;
static int self_selected; // a member was selected

// Whether a member name may be changed by the engine's name mapping (see
// the file's top): then its clashes cannot be told from the name.
static int name_is_irregular(const char *name, int unix_names)
{
    const unsigned char *p = (const unsigned char *)name;
    size_t comp = 0; // length of the current component
    int dots = 0;    // the component holds only dots
    for (;; p++) {
        if (*p == '/' || *p == '\0') {
            int last = *p == '\0';
            if (comp == 0 && !(last && p != (const unsigned char *)name && p[-1] == '/'))
                return 1; // empty: a leading "/", "//", or an empty name
            if (comp > 0 && dots && comp <= 2)
                return 1; // "." or ".."
            if (last)
                return 0;
            comp = 0;
            dots = 0;
            continue;
        }
        if (*p < 0x20 || *p == 0x7f || *p == 0xff)
            return 1;
        if (!unix_names && strchr("\\;[]<>", *p))
            return 1;
        dots = (comp == 0 || dots) && *p == '.';
        comp++;
    }
}

// The member callback of the planning call: records every member and
// passes it over. Returns 0.
static int plan_member(int event, const VEZurorMember *m, int32_t extra)
{
    (void)extra;
    if (event == UZ_MEMBER_PASS) {
        snprintf(plan_zipname, sizeof(plan_zipname), "%s", m->name);
        return 0;
    }
    if (event != UZ_MEMBER_SELECT || plan_faulty)
        return 0;
    if (plan_count == plan_cap) {
        size_t cap = plan_cap ? 2 * plan_cap : 256;
        PlanMember *p = (PlanMember *)realloc(plan, cap * sizeof(*p));
        if (!p) {
            plan_faulty = 1;
            return 0;
        }
        plan = p;
        plan_cap = cap;
    }
    PlanMember *pm = &plan[plan_count];
    memset(pm, 0, sizeof(*pm));
    pm->name = strdup(m->name);
    if (!pm->name || name_is_irregular(m->name, m->unix_names)) {
        free(pm->name);
        plan_faulty = 1;
        return 0;
    }
    pm->entry = m->entry;
    pm->size = m->size;
    size_t n = strlen(pm->name);
    pm->dir = n > 0 && pm->name[n - 1] == '/';
    pm->pathlen = n - (size_t)pm->dir;
    pm->group = (unsigned)plan_count;
    plan_count++;
    return 0;
}

static void free_plan(void)
{
    for (size_t i = 0; i < plan_count; i++)
        free(plan[i].name);
    free(plan);
    plan = NULL;
    plan_count = 0;
    plan_cap = 0;
    plan_faulty = 0;
}

// make_plan's result when standard output or standard error could not be
// put back after the planning call (what follows would be lost).
enum { PLAN_STREAMS_LOST = -1 };

// Puts the descriptor saved (a dup of fd, -1 for none) back as fd. Returns
// 1, or 0 when fd could not be restored (a message is written to saved).
static int put_back(int saved, int fd)
{
    if (saved < 0)
        return 1;
    int ok = dup2(saved, fd) >= 0;
    if (!ok)
        dprintf(saved, "\nqvunzip: cannot put descriptor %d back: %s\n", fd, strerror(errno));
    close(saved);
    return ok;
}

// Runs the planning call with standard output and standard error on
// /dev/null. Returns its result, UZ_NOMEM when the streams could not be
// set aside, or PLAN_STREAMS_LOST after a message when they could not be put
// back.
static int make_plan(const char *zipfile, const char *pattern)
{
    fflush(stdout);
    fflush(stderr);
    int out = dup(1);
    int err = dup(2);
    int null = open("/dev/null", O_WRONLY);
    int r = UZ_NOMEM;
    if (out >= 0 && err >= 0 && null >= 0 && dup2(null, 1) >= 0 && dup2(null, 2) >= 0) {
        VEZurorSetMemberCallBack(plan_member, 0);
        r = VEZuror64(zipfile, pattern, "tqq", NULL);
        VEZurorSetMemberCallBack(NULL, 0);
        fflush(stdout);
        fflush(stderr);
    }
    int back = put_back(out, 1);
    back = put_back(err, 2) && back;
    if (null >= 0)
        close(null);
    return back ? r : PLAN_STREAMS_LOST;
}

// --- groups ----------------------------------------------------------------

static unsigned find_group(unsigned i)
{
    while (plan[i].group != i) {
        plan[i].group = plan[plan[i].group].group;
        i = plan[i].group;
    }
    return i;
}

static void join_groups(unsigned a, unsigned b)
{
    a = find_group(a);
    b = find_group(b);
    if (a != b)
        plan[a < b ? b : a].group = a < b ? a : b;
}

// The path a member writes: the whole name (a directory's without its
// "/"), or with junked paths its last component.
static const char *member_path(const PlanMember *m, int junk, size_t *len)
{
    if (!junk) {
        *len = m->pathlen;
        return m->name;
    }
    const char *slash = strrchr(m->name, '/');
    const char *last = slash ? slash + 1 : m->name;
    *len = strlen(last);
    return last;
}

// Orders the la bytes at a and the lb bytes at b as memcmp does, a prefix
// first.
static int compare_bytes(const char *a, size_t la, const char *b, size_t lb)
{
    int c = memcmp(a, b, la < lb ? la : lb);
    if (c != 0)
        return c;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// Sort order of plan indices by path (qsort has no context argument).
static int sort_junk;
static int compare_paths(const void *a, const void *b)
{
    size_t la, lb;
    const char *pa = member_path(&plan[*(const unsigned *)a], sort_junk, &la);
    const char *pb = member_path(&plan[*(const unsigned *)b], sort_junk, &lb);
    return compare_bytes(pa, la, pb, lb);
}

// Finds among the sorted indices order (count of them) a member that is
// not a directory entry and whose path is path (len bytes). Returns its
// index, -1 when there is none.
static long find_file(const unsigned *order, size_t count, const char *path, size_t len)
{
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const PlanMember *m = &plan[order[mid]];
        if (compare_bytes(m->name, m->pathlen, path, len) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Equal paths sort together: a directory entry among them is skipped.
    for (; lo < count; lo++) {
        const PlanMember *m = &plan[order[lo]];
        if (m->pathlen != len || memcmp(m->name, path, len) != 0)
            return -1;
        if (!m->dir)
            return (long)order[lo];
    }
    return -1;
}

// Puts the plan's members into groups (see the top). Returns 1, 0 when
// memory ran out.
static int make_groups(int junk)
{
    unsigned *order = (unsigned *)malloc(plan_count * sizeof(unsigned));
    if (!order)
        return 0;
    for (size_t i = 0; i < plan_count; i++)
        order[i] = (unsigned)i;
    sort_junk = junk;
    qsort(order, plan_count, sizeof(unsigned), compare_paths);
    long firstDir = -1;
    for (size_t k = 0; k < plan_count; k++) {
        unsigned i = order[k];
        if (k > 0 && compare_paths(&order[k - 1], &order[k]) == 0)
            join_groups(order[k - 1], i);
        if (junk)
            continue; // no directories are made
        if (plan[i].dir) {
            if (firstDir < 0)
                firstDir = i;
            join_groups((unsigned)firstDir, i);
        }
        // A file or link on the way to this member.
        for (size_t p = 0; p < plan[i].pathlen; p++) {
            if (plan[i].name[p] != '/')
                continue;
            long f = find_file(order, plan_count, plan[i].name, p);
            if (f >= 0)
                join_groups((unsigned)f, i);
        }
    }
    free(order);
    for (size_t i = 0; i < plan_count; i++)
        plan[i].group = find_group((unsigned)i);
    return 1;
}

// a + b, or UINT64_MAX when that does not fit: weights of members near
// 2^64 bytes still compare.
static uint64_t add_capped(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Sort order of group roots by weight, largest first, then by their place
// in the archive (qsort has no context argument).
static const uint64_t *sort_weight;
static int compare_weights(const void *a, const void *b)
{
    unsigned ra = *(const unsigned *)a, rb = *(const unsigned *)b;
    if (sort_weight[ra] != sort_weight[rb])
        return sort_weight[ra] > sort_weight[rb] ? -1 : 1;
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

// Deals the groups to at most jobs workers, largest first. Returns the
// number of workers that got work, 0 when memory ran out.
static unsigned deal_groups(unsigned jobs)
{
    // Group weights, kept at each group's root.
    uint64_t *weight = (uint64_t *)calloc(plan_count, sizeof(uint64_t));
    unsigned *roots = (unsigned *)malloc(plan_count * sizeof(unsigned));
    if (!weight || !roots) {
        free(weight);
        free(roots);
        return 0;
    }
    size_t nroots = 0;
    for (size_t i = 0; i < plan_count; i++) {
        if (plan[i].group == i)
            roots[nroots++] = (unsigned)i;
        uint64_t *g = &weight[plan[i].group];
        *g = add_capped(*g, add_capped(plan[i].size, MEMBER_COST));
    }
    // Largest first (the archive's order among equals), each to the least
    // loaded worker.
    sort_weight = weight;
    qsort(roots, nroots, sizeof(unsigned), compare_weights);
    unsigned n = nroots < jobs ? (unsigned)nroots : jobs;
    for (unsigned w = 0; w < n; w++)
        workers[w].load = 0;
    // A group's worker is kept at its root first.
    for (size_t a = 0; a < nroots; a++) {
        unsigned best = 0;
        for (unsigned w = 1; w < n; w++)
            if (workers[w].load < workers[best].load)
                best = w;
        workers[best].load = add_capped(workers[best].load, weight[roots[a]]);
        plan[roots[a]].worker = best;
    }
    for (size_t i = 0; i < plan_count; i++)
        plan[i].worker = plan[plan[i].group].worker;
    free(weight);
    free(roots);
    return n;
}

// Whether the file system of the current directory and the file size limit
// leave room for every member: one call then meets no full disk either.
static int room_for_members(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur != RLIM_INFINITY)
        return 0;
    struct statvfs st;
    if (statvfs(".", &st) != 0)
        return 0;
    uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
    uint64_t need = 0;
    for (size_t i = 0; i < plan_count; i++) {
        uint64_t blocks = plan[i].size / block + 2; // and one for the directory
        if (blocks > UINT64_MAX / block / 2 || need > UINT64_MAX / 2)
            return 0;
        need += blocks * block;
    }
    if (need / block > (uint64_t)st.f_bavail)
        return 0;
    return st.f_files == 0 || (uint64_t)st.f_favail >= 2 * plan_count;
}

// --- the worker ------------------------------------------------------------

// Sends one frame; a worker whose parent is gone ends.
static void send_frame(uint32_t kind, const void *p, size_t n)
{
    uint32_t head[2] = {kind, (uint32_t)n};
    if (!WriteAll(self_fd, (const char *)head, sizeof(head)) ||
        !WriteAll(self_fd, (const char *)p, n))
        _exit(UZ_WRITESTOP);
}

// The write function of a worker's standard output and standard error:
// cookie is FRAME_OUT or FRAME_ERR. Returns n.
static ssize_t write_stream(void *cookie, const char *p, size_t n)
{
    size_t left = n;
    self_text += n;
    while (left > 0) {
        size_t k = left < (size_t)FRAME_DATA_MAX ? left : (size_t)FRAME_DATA_MAX;
        send_frame((uint32_t)(uintptr_t)cookie, p, k);
        p += k;
        left -= k;
    }
    return (ssize_t)n;
}

// The member callback in a worker: every member is screened, only those of
// its share are extracted. Every event of its own members goes to the
// parent after the text written before it, and so does that of another's
// member when text has been written since the last event (a boundary: that
// text is not the worker's to give). Returns 0 to keep another's member out
// of the extraction, else 1.
static int worker_member(int event, const VEZurorMember *m, int32_t extra)
{
    (void)extra;
    fflush(stdout);
    fflush(stderr);
    int since = self_text != self_text_marked; // text since the last event
    int keep = 1;
    int send = 1;
    if (event == UZ_MEMBER_SELECT) {
        // A boundary at the first member ends the text before the members.
        send = !self_selected || since;
        self_selected = 1;
    } else if (event == UZ_MEMBER_SCREENED) {
        while (self_cursor < plan_count && plan[self_cursor].entry < m->entry)
            self_cursor++;
        keep = self_cursor < plan_count && plan[self_cursor].entry == m->entry &&
               plan[self_cursor].worker == self;
        send = keep || since;
    }
    if (!send)
        return keep;
    self_text_marked = self_text;
    Event e;
    memset(&e, 0, sizeof(e));
    e.entry = m->entry;
    e.event = event;
    e.outcome = m->outcome;
    e.result = m->result;
    e.set = m->set;
    e.stop = m->stop;
    send_frame(FRAME_EVENT, &e, sizeof(e));
    if (event == UZ_MEMBER_PASS) {
        // The directory modes wait until every worker has ended its pass:
        // the parent closes the go pipe then.
        char c;
        while (read(workers[self].go, &c, 1) < 0 && errno == EINTR)
            ;
    }
    return keep;
}

// The body of worker number w; never returns.
[[noreturn]] static void run_worker(unsigned w, const char *zipfile, const char *pattern,
                                    const char *options)
{
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0)
        _exit(UZ_NOOPEN);
    if (null != 0)
        close(null);
    self = w;
    cookie_io_functions_t io;
    memset(&io, 0, sizeof(io));
    io.write = write_stream;
    FILE *out = fopencookie((void *)(uintptr_t)FRAME_OUT, "w", io);
    FILE *err = fopencookie((void *)(uintptr_t)FRAME_ERR, "w", io);
    if (!out || !err)
        _exit(UZ_NOMEM);
    setvbuf(err, NULL, _IONBF, 0);
    stdout = out;
    stderr = err;
    VEZurorSetMemberCallBack(worker_member, 0);
    int r = VEZuror64(zipfile, pattern, options, NULL);
    fflush(stdout);
    fflush(stderr);
    send_frame(FRAME_END, &r, sizeof(r));
    _exit(0);
}

// Starts the workers. Returns how many were started (worker_count when
// all were; errno tells why the next one could not be).
static unsigned start_workers(const char *zipfile, const char *pattern, const char *options)
{
    fflush(stdout);
    fflush(stderr);
    for (unsigned w = 0; w < worker_count; w++) {
        int data[2], go[2];
        if (pipe(data) != 0)
            return w;
        if (pipe(go) != 0) {
            close(data[0]);
            close(data[1]);
            return w;
        }
        pid_t pid = fork();
        if (pid < 0) {
            int e = errno;
            close(data[0]);
            close(data[1]);
            close(go[0]);
            close(go[1]);
            errno = e;
            return w;
        }
        if (pid == 0) {
            for (unsigned k = 0; k < w; k++) {
                close(workers[k].fd);
                close(workers[k].go);
            }
            close(data[0]);
            close(go[1]);
            self_fd = data[1];
            workers[w].go = go[0];
            run_worker(w, zipfile, pattern, options);
        }
        close(data[1]);
        close(go[0]);
        workers[w].pid = pid;
        workers[w].fd = data[0];
        workers[w].go = go[1];
    }
    return worker_count;
}

// --- the parent ------------------------------------------------------------

// Finds the plan member numbered entry. Returns its index, -1 for none.
static long plan_index(uint64_t entry)
{
    size_t lo = 0, hi = plan_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (plan[mid].entry < entry)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < plan_count && plan[lo].entry == entry ? (long)lo : -1;
}

// Looks at the whole frames of w's buffer not yet looked at and files the
// events. A frame that does not belong marks the worker broken.
static void parse_frames(Worker *w)
{
    while (!w->broken && w->len - w->parsed >= FRAME_HEAD) {
        uint32_t head[2];
        memcpy(head, w->buf + w->parsed, sizeof(head));
        if (w->len - w->parsed - FRAME_HEAD < head[1])
            return; // not all there yet
        size_t at = w->parsed;
        size_t end = at + FRAME_HEAD + head[1];
        const char *body = w->buf + at + FRAME_HEAD;
        w->parsed = end;
        if (head[0] == FRAME_OUT || head[0] == FRAME_ERR)
            continue;
        if (head[0] == FRAME_END && head[1] == sizeof(int)) {
            w->ended = 1;
            continue;
        }
        Event e;
        if (head[0] != FRAME_EVENT || head[1] != sizeof(e)) {
            w->broken = 1;
            return;
        }
        memcpy(&e, body, sizeof(e));
        size_t from = w->lastEvent;
        if (!w->sawEvent) {
            w->prologueTo = at;
            w->sawEvent = 1;
        }
        w->lastEvent = end;
        if (e.event == UZ_MEMBER_SELECT)
            continue; // a boundary
        if (e.event == UZ_MEMBER_PASS) {
            w->passed = 1; // its text: the summary of its share, not used
            continue;
        }
        if (e.event == UZ_MEMBER_MODES) {
            w->modes = 1;
            w->modesFrom = from;
            w->modesTo = at;
            w->modesResult = e.result;
            continue;
        }
        long i = plan_index(e.entry);
        if (i < 0) {
            w->broken = 1;
            return;
        }
        PlanMember *m = &plan[i];
        if (m->worker != (unsigned)(w - workers)) {
            if (e.event != UZ_MEMBER_SCREENED) {
                w->broken = 1;
                return;
            }
            continue; // another's member: its text is not this worker's
        }
        if (e.event == UZ_MEMBER_SCREENED) {
            m->screened = 1;
            m->screenedFrom = from;
            m->screenedTo = at;
            m->outcome = e.outcome;
        } else if (e.event == UZ_MEMBER_DONE) {
            m->done = 1;
            m->doneFrom = from;
            m->doneTo = at;
            m->result = e.result;
            m->set = e.set;
            m->stop = e.stop;
        }
    }
}

// Reads what w has sent. Returns 0 at its pipe's end or on a failure (the
// pipe is closed then), else 1.
static int read_worker(Worker *w)
{
    if (w->cap - w->len < 65536) {
        size_t cap = w->cap ? 2 * w->cap : 262144;
        char *b = (char *)realloc(w->buf, cap);
        if (!b) {
            w->broken = 1;
            close(w->fd);
            w->fd = -1;
            return 0;
        }
        w->buf = b;
        w->cap = cap;
    }
    ssize_t n = read(w->fd, w->buf + w->len, w->cap - w->len);
    if (n < 0 && errno == EINTR)
        return 1;
    if (n <= 0) {
        close(w->fd);
        w->fd = -1;
        return 0;
    }
    w->len += (size_t)n;
    parse_frames(w);
    return 1;
}

// Writes the text between from and to of w's buffer (whole frames) to the
// streams it was written to.
static void write_text(const Worker *w, size_t from, size_t to)
{
    while (from + FRAME_HEAD <= to) {
        uint32_t head[2];
        memcpy(head, w->buf + from, sizeof(head));
        const char *body = w->buf + from + FRAME_HEAD;
        if (head[0] == FRAME_OUT)
            fwrite(body, 1, head[1], stdout);
        else if (head[0] == FRAME_ERR)
            fwrite(body, 1, head[1], stderr);
        from += FRAME_HEAD + head[1];
    }
}

// How far the writing out has come (replay_pass): the combined result so
// far, the counts of the summary, whether a member stopped the pass, the
// text before the members written, the next plan member whose screening is
// written, and the block of recorded members whose extraction is written
// (from pending[done_pending] on) once the scan has filled it. Cleared by
// RunJobs before the workers start.
static struct {
    int result;
    uint64_t tested;
    uint64_t skipped;
    int stopped;
    int started;
    size_t next;
    size_t pending[MEMBER_BLOCK];
    size_t npending;
    size_t done_pending;
    int extracting;
} rs;

// Writes the pass as far as the workers' text has arrived, in the order
// of one call, and combines the results on the way. Returns 1 when the
// pass is written to its end (or to the member that stopped it), 0 when it
// waits for text still to come.
static int replay_pass(void)
{
    if (!rs.started) {
        if (!workers[0].sawEvent)
            return 0;
        write_text(&workers[0], 0, workers[0].prologueTo);
        rs.started = 1;
    }
    for (;;) {
        if (rs.stopped)
            return 1;
        if (rs.extracting) {
            while (rs.done_pending < rs.npending) {
                const PlanMember *m = &plan[rs.pending[rs.done_pending]];
                if (!m->done)
                    return 0;
                write_text(&workers[m->worker], m->doneFrom, m->doneTo);
                if (m->set)
                    rs.result = m->result;
                else if (m->result > rs.result)
                    rs.result = m->result;
                rs.tested++;
                rs.done_pending++;
                if (m->stop) {
                    rs.stopped = 1;
                    return 1;
                }
            }
            rs.extracting = 0;
            rs.npending = 0;
            rs.done_pending = 0;
        }
        if (rs.next == plan_count) {
            if (rs.npending == 0)
                return 1;
            rs.extracting = 1; // the last block
            continue;
        }
        const PlanMember *m = &plan[rs.next];
        if (!m->screened)
            return 0;
        write_text(&workers[m->worker], m->screenedFrom, m->screenedTo);
        if (m->outcome == UZ_SCREEN_RECORDED) {
            rs.pending[rs.npending++] = rs.next;
        } else {
            rs.skipped++;
            if (m->outcome == UZ_SCREEN_REFUSED && rs.result < UZ_ERR)
                rs.result = UZ_ERR;
        }
        rs.next++;
        if (rs.npending == MEMBER_BLOCK)
            rs.extracting = 1;
    }
}

// Writes the end of the run once every worker has ended: test mode's
// summary and the directory modes' text. Returns the run's result.
static int replay_end(int tflag, int quiet1)
{
    if (!rs.stopped) {
        if (tflag && quiet1)
            VEZurorPrintTestSummary(plan_zipname, rs.result, rs.tested, rs.skipped);
        if (rs.skipped > 0 && rs.result == UZ_OK)
            rs.result = UZ_WARN;
    }
    for (unsigned w = 0; w < worker_count; w++) {
        write_text(&workers[w], workers[w].modesFrom, workers[w].modesTo);
        if (workers[w].modesResult > rs.result)
            rs.result = workers[w].modesResult;
    }
    return rs.result;
}

// Reads from every worker until each pipe has ended, letting the workers
// apply their directory modes once every one has ended its pass (or its
// pipe), then waits for them. Returns 1 when every worker finished its
// share, 0 when one did not (reason written into why).
static int collect(char *why, size_t whysize)
{
    for (;;) {
        struct pollfd fds[JOBS_MAX];
        unsigned idx[JOBS_MAX];
        nfds_t n = 0;
        int waiting = 0;
        for (unsigned w = 0; w < worker_count; w++) {
            if (workers[w].fd < 0)
                continue;
            fds[n].fd = workers[w].fd;
            fds[n].events = POLLIN;
            fds[n].revents = 0;
            idx[n++] = w;
            if (!workers[w].passed)
                waiting = 1;
        }
        if (!waiting) {
            for (unsigned w = 0; w < worker_count; w++) {
                if (workers[w].go >= 0) {
                    close(workers[w].go);
                    workers[w].go = -1;
                }
            }
        }
        if (n == 0)
            break;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            snprintf(why, whysize, "poll: %s", strerror(errno));
            break;
        }
        for (nfds_t k = 0; k < n; k++)
            if (fds[k].revents)
                read_worker(&workers[idx[k]]);
        replay_pass(); // what can be written already
    }
    int ok = 1;
    for (unsigned w = 0; w < worker_count; w++) {
        Worker *wk = &workers[w];
        if (wk->fd >= 0) {
            close(wk->fd); // only after a failed poll
            wk->fd = -1;
            kill(wk->pid, SIGKILL);
        }
        if (wk->go >= 0) {
            close(wk->go);
            wk->go = -1;
        }
        if (wk->pid <= 0) {
            ok = 0; // never started: why says so
            continue;
        }
        int status = 0;
        pid_t r;
        do {
            r = waitpid(wk->pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (!ok)
            continue;
        if (r == wk->pid && WIFSIGNALED(status)) {
            snprintf(why, whysize, "killed by signal %d", WTERMSIG(status));
            ok = 0;
        } else if (r != wk->pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !wk->ended ||
                   wk->broken || !wk->passed || !wk->modes) {
            if (why[0] == '\0')
                snprintf(why, whysize, "ended without its result");
            ok = 0;
        }
    }
    return ok;
}

// Whether the run may go to workers before the plan is made.
static int may_split(const char *options)
{
    if (strchr(options, 'c') || strchr(options, 'v'))
        return 0;
    return strchr(options, 't') || strchr(options, 'o') || !VEZurorAnswerCanCome();
}

static void free_workers(void)
{
    for (unsigned w = 0; w < worker_count; w++)
        free(workers[w].buf);
    memset(workers, 0, sizeof(workers));
    worker_count = 0;
}

int RunJobs(const char *zipfile, const char *pattern, const char *options, int jobs)
{
    if (jobs < 2 || !may_split(options))
        return VEZuror64(zipfile, pattern, options, NULL);
    int junk = strchr(options, 'j') || strchr(options, 'd');
    int tflag = strchr(options, 't') != NULL;
    const char *q = strchr(options, 'q');
    int quiet1 = q && !strchr(q + 1, 'q');

    int r = make_plan(zipfile, pattern);
    if (r == PLAN_STREAMS_LOST) {
        free_plan();
        return JOBS_WORKER_FAILED;
    }
    if (r != UZ_OK || plan_faulty || plan_count < 2 || (!tflag && !room_for_members()) ||
        !make_groups(junk)) {
        free_plan();
        return VEZuror64(zipfile, pattern, options, NULL);
    }
    memset(workers, 0, sizeof(workers));
    worker_count = deal_groups((unsigned)jobs);
    if (worker_count < 2) {
        free_plan();
        return VEZuror64(zipfile, pattern, options, NULL);
    }
    for (unsigned w = 0; w < worker_count; w++) {
        workers[w].fd = -1;
        workers[w].go = -1;
    }
    memset(&rs, 0, sizeof(rs));
    // With SIGCHLD ignored (inherited so) the workers would be reaped
    // unseen, and their ends could not be told from failures.
    struct sigaction sa;
    if (sigaction(SIGCHLD, NULL, &sa) == 0 && sa.sa_handler == SIG_IGN)
        signal(SIGCHLD, SIG_DFL);
    char why[128] = "";
    unsigned started = start_workers(zipfile, pattern, options);
    if (started == 0) {
        // Nothing has happened yet: one process does it all.
        free_workers();
        free_plan();
        return VEZuror64(zipfile, pattern, options, NULL);
    }
    if (started < worker_count)
        snprintf(why, sizeof(why), "cannot start a worker: %s", strerror(errno));
    int ok = collect(why, sizeof(why)) && why[0] == '\0';
    if (!replay_pass() && ok) {
        snprintf(why, sizeof(why), "a member's output is missing");
        ok = 0;
    }
    r = ok ? replay_end(tflag, quiet1) : rs.result;
    if (!ok) {
        fflush(stdout);
        fprintf(stderr, "\nqvunzip: a worker failed (%s): the run is incomplete\n", why);
        r = JOBS_WORKER_FAILED;
    }
    free_workers();
    free_plan();
    return r;
}
