// The launcher against makeself: the time from start until the setup
// program starts, and the peak memory, for the same payload of about
// 100 MiB of deflated setup archives made of real files of this system.
//
// The payload is built once (with Python's zipfile, cached beside the build's
// bin/): files from /usr are taken in sorted order, under flat unique names,
// until their deflated ZIP archives f0_001, f0_002, ... reach ~100 MiB. The
// launcher file carries those archives; the makeself archive is made from
// the same files in one directory (gzip at the same level, 6).
//
// The setup program of both is the same no-op bash start script, which
// writes $EPOCHREALTIME (the moment it runs) and its parent's VmHWM (the
// launcher process, or makeself's shell) into a stamp file and exits. The
// benchmark time is stamp - start. Counters: hwm_kib, the peak resident
// memory of the process that started the setup program, measured at that
// moment; maxrss_kib, the largest peak of any process of the run (wait4;
// for makeself that is tar or gzip; for the launcher's workers the largest
// worker). BM_LauncherWorkers runs the launcher with QVSETUP_JOBS set to 1
// and to 4 workers for its main pass; BM_Launcher leaves the number to the
// launcher (the online processors, at most 8).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char **environ;

namespace {

const std::string kData = std::string(QV_BIN_DIR) + "/../bench_launcher_data";

// Builds the payload into kData unless it is complete already.
const char kPayloadScript[] = R"PY(
import os, shutil, sys, zipfile
data = sys.argv[1]
files = os.path.join(data, "files")
os.makedirs(files, exist_ok=True)
target = 100 * 1024 * 1024
roots = ["/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/share"]
picked = []
for root in roots:
    for d, subdirs, names in os.walk(root):
        subdirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            size = os.path.getsize(p)
            if 1024 <= size <= 8 * 1024 * 1024 and os.access(p, os.R_OK):
                picked.append(p)
total, index, zf, zpath = 0, 0, None, None
for i, p in enumerate(picked):
    if zf is None:
        index += 1
        zpath = os.path.join(data, "f0_%03d" % index)
        zf = zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED, compresslevel=6)
    name = "%05d_%s" % (i, os.path.basename(p))
    try:
        zf.write(p, name)
        shutil.copyfile(p, os.path.join(files, name))
    except OSError:
        continue
    if zf.fp.tell() >= 10 * 1024 * 1024:
        zf.close()
        total += os.path.getsize(zpath)
        zf = None
        if total >= target:
            break
if zf is not None:
    zf.close()
    total += os.path.getsize(zpath)
print("payload: %d setup archives, %.1f MiB deflated, %.1f MiB of files" % (index, total / 1048576.0,
      sum(os.path.getsize(os.path.join(files, f)) for f in os.listdir(files)) / 1048576.0))
)PY";

// The no-op setup program of both peers.
const char kStartScript[] =
    "#!/bin/bash\n"
    "t=$EPOCHREALTIME\n"
    "hwm=0\n"
    "while read -r k v rest; do [ \"$k\" = VmHWM: ] && hwm=$v; done < /proc/$PPID/status\n"
    "echo \"$t $hwm\" > \"$QV_STAMP\"\n";

int RunCommand(const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::string &cwd, struct rusage *usage)
{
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
    if (wait4(pid, &status, 0, &ru) != pid)
        return -1;
    if (usage != nullptr)
        *usage = ru;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool WriteText(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Builds the payload and the two makeself archives once (cached), and the
// launcher file.
bool Prepare(std::string *error)
{
    static int state = 0;   // 0 not yet, 1 ready, -1 failed
    static std::string lastError;
    if (state != 0) {
        *error = lastError;
        return state == 1;
    }
    state = -1;
    mkdir(kData.c_str(), 0755);
    std::string done = kData + "/complete";
    if (!Exists(done)) {
        std::string script = kData + "/payload.py";
        WriteText(script, kPayloadScript, 0644);
        std::vector<std::string> py = {"/usr/bin/env", "python3", script, kData};
        if (RunCommand(py, {}, "", nullptr) != 0) {
            lastError = *error = "building the payload with python3 failed";
            return false;
        }
        // Both peers' setup program: "setup" in a setup archive of its own
        // for the launcher, the start script in the directory for makeself.
        WriteText(kData + "/setup", kStartScript, 0755);
        WriteText(kData + "/files/setup", kStartScript, 0755);
        std::string zipScript = kData + "/zipsetup.py";
        WriteText(zipScript,
                  "import sys, zipfile\n"
                  "z = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\n"
                  "z.write(sys.argv[1], 'setup')\nz.close()\n",
                  0644);
        if (RunCommand({"/usr/bin/env", "python3", zipScript, kData + "/setup",
                        kData + "/f0_000"},
                       {}, "", nullptr) != 0) {
            lastError = *error = "zipping the start script failed";
            return false;
        }
        for (int checks = 0; checks < 2; checks++) {
            std::vector<std::string> ms = {"/usr/bin/makeself", "--quiet", "--nox11",
                                           "--gzip", "--complevel", "6"};
            if (checks == 0) {
                ms.push_back("--nomd5");
                ms.push_back("--nocrc");
            }
            ms.push_back(kData + "/files");
            ms.push_back(kData + (checks ? "/makeself.run" : "/makeself-nocheck.run"));
            ms.push_back("benchmark payload");
            ms.push_back("./setup");
            if (RunCommand(ms, {}, "", nullptr) != 0) {
                lastError = *error = "makeself failed";
                return false;
            }
        }
        WriteText(done, "", 0644);
    }

    // The launcher file is made afresh every run, from the current bin/setup.
    std::vector<std::string> members;
    for (int i = 1;; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/f0_%03d", i);
        if (!Exists(kData + name))
            break;
        members.push_back(kData + name);
    }
    std::vector<std::string> pack = {std::string(QV_BIN_DIR) + "/qvpack", "create", "-o",
                                     kData + "/launcher.bin", "--launcher",
                                     std::string(QV_BIN_DIR) + "/setup", kData + "/f0_000"};
    pack.insert(pack.end(), members.begin(), members.end());
    if (RunCommand(pack, {}, "", nullptr) != 0) {
        lastError = *error = "qvpack failed (is bin/setup built?)";
        return false;
    }
    state = 1;
    return true;
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs one peer once: its time to the setup program's start, and memory.
// extraEnv ("NAME=value") is added to the environment.
void RunPeer(benchmark::State &state, const std::vector<std::string> &args,
             const std::vector<std::string> &extraEnv = {})
{
    std::string error;
    if (!Prepare(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    char tmpl[] = "/tmp/qvbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    std::string tmp = tmpl;
    std::string stamp = tmp + "/stamp";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMP=" + tmp + "/t",
                                    "TMPDIR=" + tmp + "/t", "QV_STAMP=" + stamp,
                                    "HOME=" + tmp};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    mkdir((tmp + "/t").c_str(), 0700);
    double hwm = 0, maxrss = 0;
    for (auto _ : state) {
        unlink(stamp.c_str());
        struct rusage ru;
        double start = Now();
        int status = RunCommand(args, env, tmp, &ru);
        std::ifstream in(stamp);
        double started = 0, runHwm = 0;
        in >> started >> runHwm;
        if (status != 0 || started == 0) {
            state.SkipWithError("the run failed or the setup program did not start");
            break;
        }
        state.SetIterationTime(started - start);
        hwm = runHwm > hwm ? runHwm : hwm;
        maxrss = ru.ru_maxrss > maxrss ? ru.ru_maxrss : maxrss;
    }
    state.counters["hwm_kib"] = hwm;
    state.counters["maxrss_kib"] = maxrss;
    RunCommand({"/bin/rm", "-rf", tmp}, {}, "", nullptr);
}

void BM_Launcher(benchmark::State &state)
{
    RunPeer(state, {kData + "/launcher.bin", "-r:bench"});
}

void BM_LauncherWorkers(benchmark::State &state)
{
    RunPeer(state, {kData + "/launcher.bin", "-r:bench"},
            {"QVSETUP_JOBS=" + std::to_string(state.range(0))});
}

void BM_Makeself(benchmark::State &state)
{
    RunPeer(state, {"/bin/sh", kData + "/makeself.run", "--nox11", "--quiet"});
}

void BM_MakeselfNoChecks(benchmark::State &state)
{
    RunPeer(state, {"/bin/sh", kData + "/makeself-nocheck.run", "--nox11", "--quiet"});
}

BENCHMARK(BM_Launcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LauncherWorkers)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_Makeself)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MakeselfNoChecks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
