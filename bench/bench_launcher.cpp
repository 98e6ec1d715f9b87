// Whole programs against their peers on one payload, in one run:
//
//   extraction: qvunzip against bsdtar (`bsdtar -xf`) and 7-Zip
//     (`7z x -mmt=1`), each extracting the ten setup archives of the payload
//     one after the other into an empty directory, one thread each;
//   the launcher: start, both passes, the setup program, the clean-up, until
//     the launcher exits, with one worker (QVSETUP_JOBS=1) and with four
//     (QVSETUP_JOBS=4), against makeself's default archive (gzip, MD5 and
//     CRC checks) of the same files running the same setup program; and
//     the same launcher file without its checksum record (qvsetup.sums
//     taken out again: what an older qvpack wrote, read with no checks),
//     with one and four workers, so that the cost of the member checks
//     shows as the difference.
//
// The payload is built once (with Python's zipfile, cached beside the
// build's bin/): regular files of 1 KiB to 8 MiB from /usr/lib/x86_64-linux-gnu
// and /usr/share, each tree walked in sorted order and the two taken in
// turn, under flat unique names, until 150 MB; they go into ten deflated ZIP
// archives f0_001..f0_010 (zipfile's default level) of about 15 MB of files
// each. The launcher file carries those archives and f0_000 with the setup
// program; it is made afresh from the current bin/setup at every run.
//
// The setup program of both launcher peers is bench/stamp_setup.cpp: it
// writes the moment it runs and its parent's VmHWM into a stamp file. The
// whole process is pinned to CPUs 0-3 at start (as `taskset -c 0-3`), and
// every program run inherits that. Each round runs every peer once, in a
// fixed order, after the previous output was removed and the disks synced
// (not timed); a first round warms the page cache and is not counted. The
// summary gives medians over the counted rounds.
//
// Memory, for the launcher: hwm, the launcher process's own peak resident
// memory (VmHWM, read by the setup program, so after all unpacking); tree,
// the largest peak of any single process of the run (wait4's ru_maxrss:
// the launcher, a worker or the setup program, whichever is largest). With
// one worker nothing is forked for unpacking, so hwm is the figure. With
// four, hwm + tree bounds the launcher plus its largest worker from above
// (exact when tree > hwm, when the largest process is a worker), and
// hwm + 4 * tree bounds all of them at once.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

const std::string kData = std::string(QV_BIN_DIR) + "/../bench_payload";
const std::string kBin = QV_BIN_DIR;
const int kArchives = 10;

// Builds the payload into kData unless it is complete already.
const char kPayloadScript[] = R"PY(
import os, shutil, sys, zipfile
data = sys.argv[1]
files = os.path.join(data, "files")
os.makedirs(files, exist_ok=True)
target = 150 * 1000 * 1000
per_archive = target // 10
roots = ["/usr/lib/x86_64-linux-gnu", "/usr/share"]
lists = []
for root in roots:
    picked = []
    for d, subdirs, names in os.walk(root):
        subdirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            size = os.path.getsize(p)
            if 1024 <= size <= 8 * 1024 * 1024 and os.access(p, os.R_OK):
                picked.append(p)
    lists.append(picked)
order = []
for i in range(max(len(l) for l in lists)):
    for l in lists:
        if i < len(l):
            order.append(l[i])
total, in_zip, index, count, zf = 0, 0, 0, 0, None
for i, p in enumerate(order):
    if zf is None:
        index += 1
        zf = zipfile.ZipFile(os.path.join(data, "f0_%03d" % index), "w", zipfile.ZIP_DEFLATED)
        in_zip = 0
    name = "%05d_%s" % (i, os.path.basename(p))
    try:
        size = os.path.getsize(p)
        zf.write(p, name)
        shutil.copyfile(p, os.path.join(files, name))
    except OSError:
        continue
    total += size
    in_zip += size
    count += 1
    if in_zip >= per_archive or total >= target:
        zf.close()
        zf = None
        if total >= target or index == 10:
            break
if zf is not None:
    zf.close()
deflated = sum(os.path.getsize(os.path.join(data, "f0_%03d" % k)) for k in range(1, index + 1))
print("payload: %d files, %.1f MB, in %d setup archives of %.1f MB deflated" %
      (count, total / 1e6, index, deflated / 1e6))
with open(os.path.join(data, "payload.txt"), "w") as f:
    f.write("%d %d %d\n" % (count, total, deflated))
)PY";

// Runs args in cwd with standard input and output on /dev/null (standard
// error kept) and env as the whole environment (the bench's own when
// empty). Returns the exit status, 128 + the signal, or -1; usage gets the
// child's rusage and *seconds its wall time, when asked for.
int RunCommand(const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::string &cwd, struct rusage *usage, double *seconds = nullptr)
{
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid == 0) {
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
        execve(argv[0], argv.data(), env.empty() ? environ : envp.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        return -1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (seconds != nullptr)
        *seconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (usage != nullptr)
        *usage = ru;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

std::string Archive(int i)
{
    char name[32];
    snprintf(name, sizeof(name), "/f0_%03d", i);
    return kData + name;
}

// What the payload holds (from payload.txt): files, their bytes, and the
// bytes of the ten deflated archives.
long long gnFiles, gnFileBytes, gnZipBytes;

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

// Builds the payload and makeself's archive once (cached; the makeself
// archive again when the setup program changed), then f0_000 and the
// launcher file. Returns false with *error set when something failed.
bool Prepare(std::string *error)
{
    mkdir(kData.c_str(), 0755);
    if (!Exists(kData + "/complete")) {
        std::string script = kData + "/payload.py";
        if (!WriteText(script, kPayloadScript, 0644) ||
            RunCommand({"/usr/bin/env", "python3", script, kData}, {}, "", nullptr) != 0) {
            *error = "building the payload with python3 failed";
            return false;
        }
        if (!WriteText(kData + "/complete", "", 0644)) {
            *error = "cannot write " + kData + "/complete";
            return false;
        }
    }
    std::ifstream info(kData + "/payload.txt");
    info >> gnFiles >> gnFileBytes >> gnZipBytes;
    if (gnFiles == 0 || !Exists(Archive(kArchives))) {
        *error = "the payload is incomplete; remove " + kData;
        return false;
    }
    // The setup program, the same file for both launcher peers.
    std::string setup = kData + "/files/setup";
    if (RunCommand({"/usr/bin/cmp", "-s", QV_STAMP_SETUP, setup}, {}, "", nullptr) != 0 ||
        !Exists(kData + "/makeself.run")) {
        if (RunCommand({"/bin/cp", QV_STAMP_SETUP, setup}, {}, "", nullptr) != 0) {
            *error = "cannot copy the setup program";
            return false;
        }
        std::vector<std::string> ms = {
            "/usr/bin/makeself",     "--quiet",           "--nox11", kData + "/files",
            kData + "/makeself.run", "benchmark payload", "./setup"};
        if (RunCommand(ms, {}, "", nullptr) != 0) {
            *error = "makeself failed";
            return false;
        }
    }
    std::string zipScript = kData + "/zipsetup.py";
    if (!WriteText(zipScript,
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\n"
                   "z.write(sys.argv[1], 'setup')\nz.close()\n",
                   0644) ||
        RunCommand({"/usr/bin/env", "python3", zipScript, setup, Archive(0)}, {}, "", nullptr) !=
            0) {
        *error = "zipping the setup program failed";
        return false;
    }
    std::vector<std::string> pack = {
        kBin + "/qvpack", "create", "-o", kData + "/launcher.bin", "--launcher", kBin + "/setup"};
    for (int i = 0; i <= kArchives; i++)
        pack.push_back(Archive(i));
    if (RunCommand(pack, {}, "", nullptr) != 0) {
        *error = "qvpack failed (is bin/setup built?)";
        return false;
    }
    std::string stripScript = kData + "/nosums.py";
    if (!WriteText(stripScript, kStripSumsScript, 0755) ||
        RunCommand({"/usr/bin/env", "python3", stripScript, kData + "/launcher.bin",
                    kData + "/launcher-nosums.bin"},
                   {}, "", nullptr) != 0) {
        *error = "taking the checksum record out failed";
        return false;
    }
    return true;
}

// One peer's figures over the counted rounds.
struct Peer {
    const char *name;
    std::vector<double> ms;          // wall time of the whole run
    std::vector<double> startMs;     // to the setup program's start (launcher peers)
    long hwmKib = 0, treeKib = 0;    // largest over the rounds

    Peer(const char *peerName) : name(peerName) {}
};

enum { QVUNZIP, BSDTAR, SEVENZIP, LAUNCHER1, LAUNCHER4, NOSUMS1, NOSUMS4, MAKESELF, NPEERS };
Peer gPeers[NPEERS] = {
    {"qvunzip"},
    {"bsdtar -xf"},
    {"7z x -mmt=1"},
    {"launcher, QVSETUP_JOBS=1"},
    {"launcher, QVSETUP_JOBS=4"},
    {"launcher, no checksum record, JOBS=1"},
    {"launcher, no checksum record, JOBS=4"},
    {"makeself (default: gzip, MD5, CRC)"}};

std::string gTmp;   // the run's private directory below /tmp

// Removes and remakes dir (its contents are a previous peer's output),
// then syncs, so that no peer pays for another's write-back.
void Fresh(const std::string &dir)
{
    RunCommand({"/bin/rm", "-rf", dir}, {}, "", nullptr);
    mkdir(dir.c_str(), 0700);
    sync();
}

// Bytes of the regular files in dir, and their number.
void Measure(const std::string &dir, long long *files, long long *bytes)
{
    std::string out = gTmp + "/du.txt";
    std::string cmd = "find '" + dir +
                      "' -type f -printf '%s\\n' | awk '{n++; s+=$1} END {print n+0, s+0}' > '" +
                      out + "'";
    RunCommand({"/bin/sh", "-c", cmd}, {}, "", nullptr);
    std::ifstream in(out);
    *files = *bytes = 0;
    in >> *files >> *bytes;
}

// Extracts the ten archives with one tool; returns the wall time in ms, or
// a negative value when a run failed or the output is not the payload.
double Extract(const std::vector<std::string> &tool, bool check)
{
    std::string out = gTmp + "/out";
    Fresh(out);
    double total = 0;
    for (int i = 1; i <= kArchives; i++) {
        std::vector<std::string> args = tool;
        args.push_back(Archive(i));
        double s = 0;
        if (RunCommand(args, {}, out, nullptr, &s) != 0)
            return -1;
        total += s;
    }
    if (check) {
        long long files, bytes;
        Measure(out, &files, &bytes);
        if (files != gnFiles || bytes != gnFileBytes) {
            fprintf(stderr, "%s: %lld files, %lld bytes extracted; the payload has %lld, %lld\n",
                    tool[0].c_str(), files, bytes, gnFiles, gnFileBytes);
            return -1;
        }
    }
    return total * 1e3;
}

// Runs a launcher file or makeself archive once with TMP in the run's
// directory; returns the wall time in ms (negative on failure) and the
// stamp's figures. The staging directory must be gone afterwards.
double Launch(const std::vector<std::string> &args, const std::string &jobs, double *startMs,
              long *hwm, long *tree)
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
    struct rusage ru;
    double s = 0;
    int status = RunCommand(args, env, gTmp, &ru, &s);
    std::ifstream in(stamp);
    double started = 0;
    *hwm = 0;
    in >> started >> *hwm;
    if (status != 0 || started == 0) {
        fprintf(stderr, "%s: status %d, setup program %s\n", args[0].c_str(), status,
                started == 0 ? "not started" : "ran");
        return -1;
    }
    long long files, bytes;
    Measure(t, &files, &bytes);
    if (files != 0) {
        fprintf(stderr, "%s: %lld files left in TMP\n", args[0].c_str(), files);
        return -1;
    }
    *startMs = (started - (t0.tv_sec + t0.tv_nsec / 1e9)) * 1e3;
    *tree = ru.ru_maxrss;
    return s * 1e3;
}

// One round: every peer once. Returns false when one failed (the reason is
// printed).
bool Round(bool counted, bool check)
{
    const std::vector<std::string> tools[3] = {
        {kBin + "/qvunzip", "-qo"},
        {"/usr/bin/bsdtar", "-xf"},
        {"/usr/bin/7z", "x", "-mmt=1", "-y", "-bso0", "-bsp0"}};
    for (int p = QVUNZIP; p <= SEVENZIP; p++) {
        double ms = Extract(tools[p], check);
        if (ms < 0)
            return false;
        if (counted)
            gPeers[p].ms.push_back(ms);
    }
    for (int p = LAUNCHER1; p <= MAKESELF; p++) {
        double startMs = 0;
        long hwm = 0, tree = 0;
        double ms;
        if (p == MAKESELF)
            ms = Launch({"/bin/sh", kData + "/makeself.run", "--nox11", "--quiet"}, "", &startMs,
                        &hwm, &tree);
        else
            ms = Launch({kData + (p >= NOSUMS1 ? "/launcher-nosums.bin" : "/launcher.bin"),
                         "-r:bench"},
                        p == LAUNCHER1 || p == NOSUMS1 ? "1" : "4", &startMs, &hwm, &tree);
        if (ms < 0)
            return false;
        if (counted) {
            Peer &peer = gPeers[p];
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

int gRounds = 9;   // counted rounds (QV_BENCH_ROUNDS), after one warm-up round

// Each iteration is one round of every peer; the first is the warm-up.
void BM_WholeProgramRound(benchmark::State &state)
{
    std::string error;
    if (!Prepare(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    int round = 0;
    for (auto _ : state) {
        if (!Round(round > 0, round == 0)) {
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

void Verdict(const char *what, double value, double limit, const char *unit)
{
    printf("  %-52s %8.3f%s (target <= %.3g%s): %s\n", what, value, unit, limit, unit,
           value <= limit ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const char *rounds = getenv("QV_BENCH_ROUNDS");
    if (rounds != nullptr && atoi(rounds) > 0)
        gRounds = atoi(rounds);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int c = 0; c < 4; c++)
        CPU_SET(c, &cpus);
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
    time_t now = time(nullptr);
    char date[64];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", gmtime(&now));
    std::string loadBefore = LoadAverage();

    benchmark::RegisterBenchmark("BM_WholeProgramRound", BM_WholeProgramRound)
        ->Iterations(gRounds + 1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fflush(stdout);
    RunCommand({"/bin/rm", "-rf", gTmp}, {}, "", nullptr);
    if (gPeers[MAKESELF].ms.size() != (size_t)gRounds)
        return 1;

    printf("\nwhole programs, %s, %s, pinned to CPUs 0-3\n", date, Machine().c_str());
    printf("load average before %s, after %s; %d rounds after a warm-up round, medians\n",
           loadBefore.c_str(), LoadAverage().c_str(), gRounds);
    printf("payload: %lld files, %.1f MB, in %d ZIP archives of %.1f MB\n\n", gnFiles,
           gnFileBytes / 1e6, kArchives, gnZipBytes / 1e6);
    double med[NPEERS];
    for (int p = 0; p < NPEERS; p++)
        med[p] = Median(gPeers[p].ms);
    printf("  %-36s %9s %9s %9s %8s %10s %9s %9s\n", "peer", "ms", "min", "max", "ratio",
           "to setup", "hwm KiB", "tree KiB");
    for (int p = 0; p < NPEERS; p++) {
        const Peer &peer = gPeers[p];
        double ref = p <= SEVENZIP ? med[BSDTAR] : med[MAKESELF];
        printf("  %-36s %9.1f %9.1f %9.1f %7.3fx", peer.name, med[p],
               *std::min_element(peer.ms.begin(), peer.ms.end()),
               *std::max_element(peer.ms.begin(), peer.ms.end()), med[p] / ref);
        if (p >= LAUNCHER1)
            printf(" %10.1f %9ld %9ld", Median(peer.startMs), peer.hwmKib, peer.treeKib);
        printf("\n");
    }
    printf(
        "\n  (ratio: of the medians, to bsdtar for the extractors, to makeself for the\n"
        "  launcher; per round, the median of the same ratio taken round by round:");
    for (int p = 0; p < NPEERS; p++) {
        const std::vector<double> &ref = gPeers[p <= SEVENZIP ? BSDTAR : MAKESELF].ms;
        std::vector<double> ratios;
        for (size_t r = 0; r < ref.size(); r++)
            ratios.push_back(gPeers[p].ms[r] / ref[r]);
        printf(" %.3f", Median(ratios));
    }
    printf(")\n\n");
    printf("  %-52s %+7.1f%% (1 worker), %+.1f%% (4 workers)\n\n",
           "cost of the member checks (checked / unchecked - 1)",
           (med[LAUNCHER1] / med[NOSUMS1] - 1) * 100, (med[LAUNCHER4] / med[NOSUMS4] - 1) * 100);
    Verdict("qvunzip / bsdtar", med[QVUNZIP] / med[BSDTAR], 0.6, "x");
    Verdict("launcher, 4 workers / makeself", med[LAUNCHER4] / med[MAKESELF], 0.3, "x");
    Verdict("launcher, 1 worker / makeself", med[LAUNCHER1] / med[MAKESELF], 0.35, "x");
    Verdict("peak memory, 1 worker (largest process)",
            std::max(gPeers[LAUNCHER1].hwmKib, gPeers[LAUNCHER1].treeKib) / 1024.0, 4, " MiB");
    Verdict("peak memory, 4 workers (hwm + largest process)",
            (gPeers[LAUNCHER4].hwmKib + gPeers[LAUNCHER4].treeKib) / 1024.0, 16, " MiB");
    printf("  %-52s %8.3f MiB (upper bound, not a target)\n",
           "all at once, 4 workers (hwm + 4 x largest)",
           (gPeers[LAUNCHER4].hwmKib + 4 * gPeers[LAUNCHER4].treeKib) / 1024.0);
    return 0;
}
