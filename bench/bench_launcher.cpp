// Whole programs against their peers on two payloads, in one run:
//
//   extraction: qvunzip with one job, and with four (`qvunzip -j 4`, when
//     the built qvunzip has the option: its --help names --jobs), against
//     bsdtar (`bsdtar -xf`) and 7-Zip (`7z x -mmt=1`), each extracting the
//     ten setup archives of the payload one after the other into an empty
//     directory;
//   the launcher: start, both passes, the setup program, the clean-up, until
//     the launcher exits, with one worker (QVSETUP_JOBS=1) and with four
//     (QVSETUP_JOBS=4), against makeself's default archive (gzip, MD5 and
//     CRC checks) of the same files running the same setup program; on the
//     flat payload also the same launcher file without its checksum record
//     (qvsetup.sums taken out again: what an older qvpack wrote, read with
//     no checks), with one and four workers, so that the cost of the member
//     checks shows as the difference.
//
// The payloads are built once each by a script of bench/payload/ (Python's
// zipfile; cached beside the build's bin/) from this machine's files, and
// each is ten deflated setup archives f0_001..f0_010 of about 150 MiB of
// files in all: the deep tree (deep_tree.py: about 2,000 files of /usr/share,
// /usr/lib/x86_64-linux-gnu and /usr/bin in their own 1,200 directories,
// bin/[ among them), and the flat one (flat.py: 641 files in one
// directory). The launcher file carries those archives and f0_000 with the
// setup program; it is made afresh from the current bin/setup at every run.
//
// The setup program of both launcher peers is bench/stamp_setup.cpp: it
// writes the moment it runs and its parent's VmHWM into a stamp file. The
// whole process is pinned to the CPUs of QV_BENCH_CPUS (a list as taskset
// takes it; 0-3 by default), and every program run inherits that. Each
// round runs every peer once, in a fixed order, after the previous output
// was removed and the disks synced (not timed); a first round warms the
// page cache, checks every output and is not counted. The summary gives
// medians over the counted rounds.
//
// Memory, from the counted rounds: hwm, the launcher process's own peak
// resident memory (VmHWM, read by the setup program, so after all
// unpacking); tree, the largest peak of any single process of the run
// (wait4's ru_maxrss: the launcher, a worker or the setup program,
// whichever is largest). From the warm-up round, which runs every peer
// under a tracer (ptrace, stopping each process of the run only at its
// forks, execs and exit, where its VmHWM is read before it goes): "one"
// the largest peak of any single process and "all" the largest sum of the
// peaks of the processes alive at one moment (the launcher and the workers
// it runs at once; qvunzip and its workers), the setup program left out
// (the one process whose program lies below TMP); for an extractor the
// largest over its ten runs. That sum bounds what the processes held at
// once from above: it adds each process's peak over its whole life, which
// may have come at other moments, and pages that several processes share
// (a forked worker's copy of its parent's) count once in each.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char **environ;

namespace {

const std::string kBin = QV_BIN_DIR;
const std::string kScripts = std::string(QV_SOURCE_DIR) + "/bench/payload";
const int kArchives = 10;

// Starts args in cwd with standard input and output on /dev/null (standard
// error kept) and env as the whole environment (the bench's own when
// empty); with traced set, the child stops itself for the tracer first.
// Returns the child's pid, or -1.
pid_t StartCommand(const std::vector<std::string> &args, const std::vector<std::string> &env,
                   const std::string &cwd, bool traced)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    std::vector<char *> argv, envp;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    if (traced && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0))
        _exit(125);
    execve(argv[0], argv.data(), env.empty() ? environ : envp.data());
    _exit(127);
}

int ExitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs args as StartCommand does and waits for it. Returns the exit status,
// 128 + the signal, or -1; usage gets the child's rusage and *seconds its
// wall time, when asked for.
int RunCommand(const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::string &cwd, struct rusage *usage, double *seconds = nullptr)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = StartCommand(args, env, cwd, false);
    int status = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return -1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (seconds != nullptr)
        *seconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (usage != nullptr)
        *usage = ru;
    return ExitCode(status);
}

// A traced run's memory, in KiB: the largest peak of one process, and the
// largest sum of the peaks of the processes alive at one moment; the number
// of processes counted, and the most of them alive at one moment.
struct TreeMemory {
    long oneKib = 0, allKib = 0;
    int processes = 0, atOnce = 0;
};

// The peak resident memory (VmHWM, KiB) of process pid, 0 when unknown.
long ProcessHwm(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return atol(line.c_str() + 6);
    return 0;
}

// One process of a traced run: when it appeared and went (the tracer's
// count of those events), its peak, and whether it counts.
struct Lifetime {
    long start, end = -1, hwmKib = 0;
    bool counted = false;
};

// Runs args as RunCommand does, tracing the child and every process forked
// below it: each is stopped at its exit, where its peak is read; processes
// whose program lies below skipBelow (the setup program) are left out.
// Nothing else stops the processes, and signals reach them as usual. Fills
// *memory; the sum at one moment adds each process's peak over its whole
// life, so it bounds what they held at once from above. Returns the exit
// status as RunCommand does.
int RunTraced(const std::vector<std::string> &args, const std::vector<std::string> &env,
              const std::string &cwd, const std::string &skipBelow, TreeMemory *memory)
{
    pid_t root = StartCommand(args, env, cwd, true);
    int status = 0;
    if (root < 0 || waitpid(root, &status, 0) != root || !WIFSTOPPED(status))
        return -1;
    long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
                   PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, root, nullptr, (void *)options) != 0 ||
        ptrace(PTRACE_CONT, root, nullptr, nullptr) != 0) {
        kill(root, SIGKILL);
        waitpid(root, &status, 0);
        return -1;
    }
    long clock = 0;
    std::vector<Lifetime> lives(1);
    lives[0].start = clock++;
    std::map<pid_t, size_t> live = {{root, 0}};   // traced and not yet gone
    int result = -1;
    while (!live.empty()) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            auto it = live.find(pid);
            if (it != live.end() && lives[it->second].end < 0)
                lives[it->second].end = clock++;
            live.erase(pid);
            if (pid == root)
                result = ExitCode(status);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        int event = status >> 16, sig = WSTOPSIG(status), deliver = 0;
        auto it = live.find(pid);
        if (it == live.end()) {
            // A new process; its first stop is the one the tracer asked for.
            it = live.emplace(pid, lives.size()).first;
            lives.emplace_back();
            lives.back().start = clock++;
            if (event == 0 && sig == SIGSTOP)
                sig = 0;
        }
        if (event == PTRACE_EVENT_EXIT) {
            char link[64], exe[4096];
            std::string path;
            snprintf(link, sizeof(link), "/proc/%d/exe", (int)pid);
            ssize_t n = readlink(link, exe, sizeof(exe));
            if (n > 0)
                path.assign(exe, (size_t)n);
            Lifetime &life = lives[it->second];
            life.hwmKib = ProcessHwm(pid);
            life.counted = path.compare(0, skipBelow.size() + 1, skipBelow + "/") != 0;
            life.end = clock++;
        } else if (event == 0) {
            deliver = sig;   // a signal for the process itself
        }
        ptrace(PTRACE_CONT, pid, nullptr, (void *)(long)deliver);
    }
    for (const Lifetime &life : lives) {
        if (!life.counted)
            continue;
        memory->oneKib = std::max(memory->oneKib, life.hwmKib);
        memory->processes++;
        long sum = 0;
        int alive = 0;
        for (const Lifetime &other : lives)
            if (other.counted && other.start <= life.start && life.start < other.end) {
                sum += other.hwmKib;
                alive++;
            }
        memory->allKib = std::max(memory->allKib, sum);
        memory->atOnce = std::max(memory->atOnce, alive);
    }
    return result;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool WriteText(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

// Writes the launcher file argv[1] without its checksum record into
// argv[2]: the last entry (qvsetup.sums) out of the directory, its count one
// less, the record's bytes off the end; the other members keep their
// offsets, which count from the directory's end.
const char kStripSumsScript[] = R"PY(
import os, struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
d = int(b[b.find(b"BIGF" + b"ILE:") + 8:].split(b"\0")[0])
fmt, n = struct.unpack_from("<II", b, d)
w = 8 if fmt == 2 else 4
at, last = d + 8, None
for i in range(n):
    off, size = struct.unpack_from("<QQ" if w == 8 else "<II", b, at)
    end = b.index(b"\0", at + 2 * w)
    last = (at, end + 1, off, b[at + 2 * w:end])
    at = end + 1
assert last[3] == b"qvsetup.sums"
rec = at + last[2]
out = b[:last[0]] + b[last[1]:rec]
struct.pack_into("<I", out, d + 4, n - 1)
open(sys.argv[2], "wb").write(out)
os.chmod(sys.argv[2], 0o755)
)PY";

// One peer's figures.
struct Peer {
    bool used = false;
    std::vector<double> ms;        // wall time of the whole run, counted rounds
    std::vector<double> startMs;   // to the setup program's start (launcher peers)
    long hwmKib = 0, treeKib = 0;  // largest over the counted rounds
    TreeMemory traced;             // the warm-up round's, under the tracer
};

enum {
    QVUNZIP,
    QVUNZIP4,
    BSDTAR,
    SEVENZIP,
    LAUNCHER1,
    LAUNCHER4,
    NOSUMS1,
    NOSUMS4,
    MAKESELF,
    NPEERS
};
const char *const kPeerNames[NPEERS] = {
    "qvunzip (one job)",
    "qvunzip -j 4",
    "bsdtar -xf",
    "7z x -mmt=1",
    "launcher, QVSETUP_JOBS=1",
    "launcher, QVSETUP_JOBS=4",
    "launcher, no checksum record, JOBS=1",
    "launcher, no checksum record, JOBS=4",
    "makeself (default: gzip, MD5, CRC)"};

// One payload: where it is cached, how it is built, what it holds (from its
// payload.txt) and the figures of every peer on it.
struct Payload {
    const char *name;     // as the summary names it
    const char *script;   // the builder, in bench/payload/
    std::string data;     // the cache directory
    bool withNosums;      // also run the launcher file without its checksum record
    int rounds;           // counted rounds, after the warm-up round
    long long files = 0, fileBytes = 0, zipBytes = 0, dirs = 0;
    Peer peers[NPEERS];

    Payload(const char *payloadName, const char *builder, const std::string &dir, bool nosums,
            int counted)
        : name(payloadName), script(builder), data(dir), withNosums(nosums), rounds(counted)
    {
    }
};

Payload gDeep("deep tree", "deep_tree.py", kBin + "/../bench_payload_deep", false, 9);
Payload gFlat("flat", "flat.py", kBin + "/../bench_payload", true, 5);

std::string gTmp;    // the run's private directory below /tmp
bool gHaveJobs;      // the built qvunzip takes --jobs (set in main)
bool gCanTrace;      // this process may trace its children (set in main)

std::string Archive(const Payload &pl, int i)
{
    char name[32];
    snprintf(name, sizeof(name), "/f0_%03d", i);
    return pl.data + name;
}

// Builds the payload and makeself's archive once (cached; the makeself
// archive again when the setup program changed), then f0_000 and the
// launcher file. Returns false with *error set when something failed.
bool Prepare(Payload &pl, std::string *error)
{
    mkdir(pl.data.c_str(), 0755);
    if (!Exists(pl.data + "/complete")) {
        // makeself's archive is of the files of the payload built before.
        unlink((pl.data + "/makeself.run").c_str());
        std::string script = kScripts + "/" + pl.script;
        if (RunCommand({"/usr/bin/env", "python3", script, pl.data}, {}, "", nullptr) != 0) {
            *error = "building the payload with " + script + " failed";
            return false;
        }
        if (!WriteText(pl.data + "/complete", "", 0644)) {
            *error = "cannot write " + pl.data + "/complete";
            return false;
        }
    }
    // Files, their bytes, the bytes of the ten archives and, for a tree,
    // its directories.
    std::ifstream info(pl.data + "/payload.txt");
    info >> pl.files >> pl.fileBytes >> pl.zipBytes >> pl.dirs;
    if (pl.files == 0 || !Exists(Archive(pl, kArchives))) {
        *error = "the payload is incomplete; remove " + pl.data;
        return false;
    }
    // The setup program, the same file for both launcher peers.
    std::string setup = pl.data + "/files/setup";
    if (RunCommand({"/usr/bin/cmp", "-s", QV_STAMP_SETUP, setup}, {}, "", nullptr) != 0 ||
        !Exists(pl.data + "/makeself.run")) {
        if (RunCommand({"/bin/cp", QV_STAMP_SETUP, setup}, {}, "", nullptr) != 0) {
            *error = "cannot copy the setup program";
            return false;
        }
        std::vector<std::string> ms = {
            "/usr/bin/makeself",       "--quiet",           "--nox11", pl.data + "/files",
            pl.data + "/makeself.run", "benchmark payload", "./setup"};
        if (RunCommand(ms, {}, "", nullptr) != 0) {
            *error = "makeself failed";
            return false;
        }
    }
    std::string zipScript = pl.data + "/zipsetup.py";
    if (!WriteText(zipScript,
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\n"
                   "z.write(sys.argv[1], 'setup')\nz.close()\n",
                   0644) ||
        RunCommand({"/usr/bin/env", "python3", zipScript, setup, Archive(pl, 0)}, {}, "",
                   nullptr) != 0) {
        *error = "zipping the setup program failed";
        return false;
    }
    std::vector<std::string> pack = {
        kBin + "/qvpack", "create", "-o", pl.data + "/launcher.bin", "--launcher", kBin + "/setup"};
    for (int i = 0; i <= kArchives; i++)
        pack.push_back(Archive(pl, i));
    if (RunCommand(pack, {}, "", nullptr) != 0) {
        *error = "qvpack failed (is bin/setup built?)";
        return false;
    }
    if (!pl.withNosums)
        return true;
    std::string stripScript = pl.data + "/nosums.py";
    if (!WriteText(stripScript, kStripSumsScript, 0755) ||
        RunCommand({"/usr/bin/env", "python3", stripScript, pl.data + "/launcher.bin",
                    pl.data + "/launcher-nosums.bin"},
                   {}, "", nullptr) != 0) {
        *error = "taking the checksum record out failed";
        return false;
    }
    return true;
}

// Removes and remakes dir (its contents are a previous peer's output),
// then syncs, so that no peer pays for another's write-back.
void Fresh(const std::string &dir)
{
    RunCommand({"/bin/rm", "-rf", dir}, {}, "", nullptr);
    mkdir(dir.c_str(), 0700);
    sync();
}

// What lies below dir: its regular files, their bytes, its directories and
// all its entries of any type.
struct Contents {
    long long files = 0, bytes = 0, dirs = 0, entries = 0;
};

Contents Measure(const std::string &dir)
{
    std::string out = gTmp + "/du.txt";
    std::string cmd = "find '" + dir +
                      "' -mindepth 1 -printf '%y %s\\n' | awk '{n++} $1 == \"f\" {f++; s+=$2} "
                      "$1 == \"d\" {d++} END {print f+0, s+0, d+0, n+0}' > '" +
                      out + "'";
    RunCommand({"/bin/sh", "-c", cmd}, {}, "", nullptr);
    std::ifstream in(out);
    Contents c;
    in >> c.files >> c.bytes >> c.dirs >> c.entries;
    return c;
}

// Extracts the ten archives with one tool; returns the wall time in ms, or
// a negative value when a run failed or (with check) the output is not the
// payload. With memory set, every run is traced and memory gets the
// largest figures of the ten.
double Extract(const Payload &pl, const std::vector<std::string> &tool, bool check,
               TreeMemory *memory)
{
    std::string out = gTmp + "/out";
    Fresh(out);
    double total = 0;
    for (int i = 1; i <= kArchives; i++) {
        std::vector<std::string> args = tool;
        args.push_back(Archive(pl, i));
        double s = 0;
        int status;
        if (memory != nullptr) {
            TreeMemory m;
            status = RunTraced(args, {}, out, gTmp + "/t", &m);
            memory->oneKib = std::max(memory->oneKib, m.oneKib);
            memory->allKib = std::max(memory->allKib, m.allKib);
            memory->processes = std::max(memory->processes, m.processes);
            memory->atOnce = std::max(memory->atOnce, m.atOnce);
        } else {
            status = RunCommand(args, {}, out, nullptr, &s);
        }
        if (status != 0) {
            fprintf(stderr, "%s: status %d on %s\n", tool[0].c_str(), status,
                    Archive(pl, i).c_str());
            return -1;
        }
        total += s;
    }
    if (check) {
        Contents c = Measure(out);
        if (c.files != pl.files || c.bytes != pl.fileBytes || c.dirs != pl.dirs) {
            fprintf(stderr,
                    "%s: %lld files, %lld bytes, %lld directories extracted; the payload has "
                    "%lld, %lld, %lld\n",
                    tool[0].c_str(), c.files, c.bytes, c.dirs, pl.files, pl.fileBytes, pl.dirs);
            return -1;
        }
    }
    return total * 1e3;
}

// Runs a launcher file or makeself archive once with TMP in the run's
// directory (traced into memory when that is set); returns the wall time in
// ms (negative on failure) and the stamp's figures. TMP must be empty
// afterwards.
double Launch(const std::vector<std::string> &args, const std::string &jobs, double *startMs,
              long *hwm, long *tree, TreeMemory *memory)
{
    std::string t = gTmp + "/t", stamp = gTmp + "/stamp";
    Fresh(t);
    unlink(stamp.c_str());
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "TMP=" + t, "TMPDIR=" + t, "QV_STAMP=" + stamp, "HOME=" + gTmp};
    if (!jobs.empty())
        env.push_back("QVSETUP_JOBS=" + jobs);
    struct timespec t0;
    clock_gettime(CLOCK_REALTIME, &t0);
    struct rusage ru = {};
    double s = 0;
    int status = memory != nullptr ? RunTraced(args, env, gTmp, t, memory)
                                   : RunCommand(args, env, gTmp, &ru, &s);
    std::ifstream in(stamp);
    double started = 0;
    *hwm = 0;
    in >> started >> *hwm;
    if (status != 0 || started == 0) {
        fprintf(stderr, "%s: status %d, setup program %s\n", args[0].c_str(), status,
                started == 0 ? "not started" : "ran");
        return -1;
    }
    Contents c = Measure(t);
    if (c.entries != 0) {
        fprintf(stderr, "%s: %lld entries (%lld files) left in TMP\n", args[0].c_str(), c.entries,
                c.files);
        return -1;
    }
    *startMs = (started - (t0.tv_sec + t0.tv_nsec / 1e9)) * 1e3;
    *tree = ru.ru_maxrss;
    return s * 1e3;
}

// One round on pl: every peer once; the warm-up round (not counted) checks
// the extractors' output and traces every run. Returns false when one
// failed (the reason is printed).
bool Round(Payload &pl, bool counted)
{
    const std::vector<std::string> tools[SEVENZIP + 1] = {
        {kBin + "/qvunzip", "-qo"},
        {kBin + "/qvunzip", "-qo", "-j", "4"},
        {"/usr/bin/bsdtar", "-xf"},
        {"/usr/bin/7z", "x", "-mmt=1", "-y", "-bso0", "-bsp0"}};
    for (int p = QVUNZIP; p <= SEVENZIP; p++) {
        Peer &peer = pl.peers[p];
        if (!peer.used)
            continue;
        double ms = Extract(pl, tools[p], !counted, counted || !gCanTrace ? nullptr : &peer.traced);
        if (ms < 0)
            return false;
        if (counted)
            peer.ms.push_back(ms);
    }
    for (int p = LAUNCHER1; p <= MAKESELF; p++) {
        Peer &peer = pl.peers[p];
        if (!peer.used)
            continue;
        double startMs = 0;
        long hwm = 0, tree = 0;
        TreeMemory *memory = counted || !gCanTrace ? nullptr : &peer.traced;
        double ms;
        if (p == MAKESELF)
            ms = Launch({"/bin/sh", pl.data + "/makeself.run", "--nox11", "--quiet"}, "", &startMs,
                        &hwm, &tree, memory);
        else
            ms = Launch({pl.data + (p >= NOSUMS1 ? "/launcher-nosums.bin" : "/launcher.bin"),
                         "-r:bench"},
                        p == LAUNCHER1 || p == NOSUMS1 ? "1" : "4", &startMs, &hwm, &tree, memory);
        if (ms < 0)
            return false;
        if (counted) {
            peer.ms.push_back(ms);
            peer.startMs.push_back(startMs);
            peer.hwmKib = std::max(peer.hwmKib, hwm);
            peer.treeKib = std::max(peer.treeKib, tree);
        }
    }
    return true;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each iteration is one round of every peer on *pl; the first is the
// warm-up.
void BM_PayloadRound(benchmark::State &state, Payload *pl)
{
    std::string error;
    if (!Prepare(*pl, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (int p = 0; p < NPEERS; p++)
        pl->peers[p].used = (p != QVUNZIP4 || gHaveJobs) &&
                            (p < NOSUMS1 || p > NOSUMS4 || pl->withNosums);
    int round = 0;
    for (auto _ : state) {
        if (!Round(*pl, round > 0)) {
            state.SkipWithError("a run failed (see above)");
            break;
        }
        round++;
    }
}

std::string Machine()
{
    std::ifstream cpu("/proc/cpuinfo");
    std::string line, model = "?";
    while (std::getline(cpu, line))
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    std::ostringstream s;
    s << model << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " online processors";
    return s.str();
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Sets cpus from a list as taskset -c takes it ("0-3", "4-7", "0,2,4-5").
// Returns the number of CPUs, or 0 when the list is malformed.
int ParseCpus(const char *list, cpu_set_t *cpus)
{
    CPU_ZERO(cpus);
    const char *at = list;
    while (*at != '\0') {
        char *end;
        long first = strtol(at, &end, 10), last;
        if (end == at || first < 0 || first >= CPU_SETSIZE)
            return 0;
        last = first;
        at = end;
        if (*at == '-') {
            last = strtol(at + 1, &end, 10);
            if (end == at + 1 || last < first || last >= CPU_SETSIZE)
                return 0;
            at = end;
        }
        for (long c = first; c <= last; c++)
            CPU_SET(c, cpus);
        if (*at == ',')
            at++;
        else if (*at != '\0')
            return 0;
    }
    return CPU_COUNT(cpus);
}

// Whether the built qvunzip takes --jobs (its --help names it).
bool QvunzipHasJobs()
{
    std::string out = gTmp + "/help.txt";
    RunCommand({"/bin/sh", "-c", "'" + kBin + "/qvunzip' --help > '" + out + "' 2>&1"}, {}, "",
               nullptr);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("--jobs") != std::string::npos;
}

// The medians of every used peer of pl.
void Medians(const Payload &pl, double *med)
{
    for (int p = 0; p < NPEERS; p++)
        med[p] = pl.peers[p].used ? Median(pl.peers[p].ms) : 0;
}

int Reference(int p)
{
    return p <= SEVENZIP ? BSDTAR : MAKESELF;
}

void PrintPayload(const Payload &pl)
{
    printf(
        "%s: %lld files, %.1f MiB, %lld directories, in %d ZIP archives of %.1f MB; "
        "%d rounds after a warm-up round, medians\n\n",
        pl.name, pl.files, pl.fileBytes / 1048576.0, pl.dirs, kArchives, pl.zipBytes / 1e6,
        pl.rounds);
    double med[NPEERS];
    Medians(pl, med);
    printf("  %-36s %8s %8s %8s %7s %9s %8s %8s %8s %8s %5s\n", "peer", "ms", "min", "max", "ratio",
           "to setup", "hwm KiB", "tree KiB", "one KiB", "all KiB", "procs");
    for (int p = 0; p < NPEERS; p++) {
        const Peer &peer = pl.peers[p];
        if (!peer.used)
            continue;
        printf("  %-36s %8.1f %8.1f %8.1f %6.3fx", kPeerNames[p], med[p],
               *std::min_element(peer.ms.begin(), peer.ms.end()),
               *std::max_element(peer.ms.begin(), peer.ms.end()), med[p] / med[Reference(p)]);
        if (p >= LAUNCHER1)
            printf(" %9.1f %8ld %8ld", Median(peer.startMs), peer.hwmKib, peer.treeKib);
        else
            printf(" %9s %8s %8s", "", "", "");
        printf(" %8ld %8ld %3d/%d\n", peer.traced.oneKib, peer.traced.allKib, peer.traced.atOnce,
               peer.traced.processes);
    }
    printf(
        "\n  (ratio: of the medians, to bsdtar for the extractors, to makeself for the\n"
        "  launcher; per round, the median of the same ratio taken round by round:");
    for (int p = 0; p < NPEERS; p++) {
        if (!pl.peers[p].used)
            continue;
        const std::vector<double> &ref = pl.peers[Reference(p)].ms;
        std::vector<double> ratios;
        for (size_t r = 0; r < ref.size(); r++)
            ratios.push_back(pl.peers[p].ms[r] / ref[r]);
        printf(" %.3f", Median(ratios));
    }
    printf(")\n");
    if (pl.withNosums)
        printf("  %-52s %+7.1f%% (1 worker), %+.1f%% (4 workers)\n",
               "cost of the member checks (checked / unchecked - 1)",
               (med[LAUNCHER1] / med[NOSUMS1] - 1) * 100,
               (med[LAUNCHER4] / med[NOSUMS4] - 1) * 100);
    printf("\n");
}

// One target line: the figure on the deep tree, judged, and the flat
// payload's for comparison; a figure below 0 was not measured. Limits are
// inclusive (at most) unless under is set (strictly below).
void Target(const char *what, double limit, const char *unit, double deep, double flat, bool under)
{
    auto verdict = [&](double v) {
        return v < 0 ? "not measured" : (under ? v < limit : v <= limit) ? "met" : "MISSED";
    };
    printf("target: %-48s %s %.3g%s:", what, under ? "under" : "at most", limit, unit);
    if (deep < 0)
        printf(" not measured");
    else
        printf(" %.3f%s %s", deep, unit, verdict(deep));
    if (flat >= 0)
        printf(" (flat: %.3f%s %s)", flat, unit, verdict(flat));
    printf("\n");
}

void PrintTargets()
{
    double d[NPEERS], f[NPEERS];
    Medians(gDeep, d);
    Medians(gFlat, f);
    auto ratio = [](const double *med, int p) {
        return med[p] > 0 ? med[p] / med[Reference(p)] : -1.0;
    };
    auto mib = [](const Payload &pl, int p, bool all) {
        const Peer &peer = pl.peers[p];
        if (!peer.used || peer.traced.processes == 0)
            return -1.0;
        return (all ? peer.traced.allKib : peer.traced.oneKib) / 1024.0;
    };
    printf(
        "targets: on the deep tree, CPUs as above (the flat payload for comparison);\n"
        "memory from the traced warm-up round: one process, and all processes alive at\n"
        "one moment together (the sum of their peaks; the setup program left out)\n");
    Target("qvunzip -j 4 / bsdtar", 0.25, "x", ratio(d, QVUNZIP4), ratio(f, QVUNZIP4), false);
    Target("qvunzip, one job / bsdtar", 0.50, "x", ratio(d, QVUNZIP), ratio(f, QVUNZIP), false);
    Target("launcher, 4 workers / makeself", 0.15, "x", ratio(d, LAUNCHER4), ratio(f, LAUNCHER4),
           false);
    Target("launcher, 1 worker / makeself", 0.33, "x", ratio(d, LAUNCHER1), ratio(f, LAUNCHER1),
           false);
    Target("peak memory, one process: qvunzip, one job", 4, " MiB", mib(gDeep, QVUNZIP, false),
           mib(gFlat, QVUNZIP, false), true);
    Target("peak memory, one process: launcher, 1 worker", 4, " MiB", mib(gDeep, LAUNCHER1, false),
           mib(gFlat, LAUNCHER1, false), true);
    Target("peak memory, all together: qvunzip -j 4", 24, " MiB", mib(gDeep, QVUNZIP4, true),
           mib(gFlat, QVUNZIP4, true), true);
    Target("peak memory, all together: launcher, 4 workers", 24, " MiB",
           mib(gDeep, LAUNCHER4, true), mib(gFlat, LAUNCHER4, true), true);
    if (!gCanTrace)
        printf("(memory not measured: this process may not trace its children)\n");
    if (!gHaveJobs)
        printf("(qvunzip -j 4 not measured: the built qvunzip's --help names no --jobs)\n");
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const char *rounds = getenv("QV_BENCH_ROUNDS");
    if (rounds != nullptr && atoi(rounds) > 0)
        gDeep.rounds = atoi(rounds);
    rounds = getenv("QV_BENCH_FLAT_ROUNDS");
    if (rounds != nullptr && atoi(rounds) > 0)
        gFlat.rounds = atoi(rounds);
    const char *cpuList = getenv("QV_BENCH_CPUS");
    if (cpuList == nullptr || *cpuList == '\0')
        cpuList = "0-3";
    cpu_set_t cpus;
    if (ParseCpus(cpuList, &cpus) == 0) {
        fprintf(stderr, "QV_BENCH_CPUS: not a list of CPUs: %s\n", cpuList);
        return 1;
    }
    if (sched_setaffinity(0, sizeof(cpus), &cpus) != 0) {
        perror("sched_setaffinity");
        return 1;
    }
    char tmpl[] = "/tmp/qvbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    gTmp = tmpl;
    gHaveJobs = QvunzipHasJobs();
    TreeMemory probe;
    gCanTrace = RunTraced({"/bin/true"}, {}, "", gTmp + "/t", &probe) == 0 && probe.processes == 1;
    time_t now = time(nullptr);
    char date[64];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", gmtime(&now));
    std::string loadBefore = LoadAverage();

    benchmark::RegisterBenchmark("BM_DeepTreeRound", BM_PayloadRound, &gDeep)
        ->Iterations(gDeep.rounds + 1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FlatRound", BM_PayloadRound, &gFlat)
        ->Iterations(gFlat.rounds + 1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fflush(stdout);
    RunCommand({"/bin/rm", "-rf", gTmp}, {}, "", nullptr);
    if (gDeep.peers[MAKESELF].ms.size() != (size_t)gDeep.rounds ||
        gFlat.peers[MAKESELF].ms.size() != (size_t)gFlat.rounds)
        return 1;

    printf("\nwhole programs, %s, %s, pinned to CPUs %s (%d)\n", date, Machine().c_str(), cpuList,
           CPU_COUNT(&cpus));
    printf("load average before %s, after %s\n\n", loadBefore.c_str(), LoadAverage().c_str());
    PrintPayload(gDeep);
    PrintPayload(gFlat);
    PrintTargets();
    return 0;
}
