// Implementation of the tests' program runner (see proc.h). The streams go
// to files in a private temporary directory, read back once the child ends,
// so that a chatty child never blocks on a full pipe.
#include "support/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/tempdir.h"

// Runs a child through fork and exec and turns its end into one status number and two texts.
// StartProcess prepares arguments and environment before the fork, and the child then sets its
// descriptors, directory, terminal, signals, user and limits before the exec. RunningProc carries
// the pid and stream directory to FinishProcess, which must follow each start to reap the child
// and remove the directory.
extern char **environ;

namespace qvtest {

// The environment as NAME=value strings.
static std::vector<std::string> ChildEnvironment(const ProcOptions &o)
{
    std::vector<std::string> envText;
    if (o.inheritEnv) {
        for (char **e = environ; *e != nullptr; e++)
            envText.push_back(*e);
    } else {
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            const char *v = getenv(keep);
            if (v != nullptr)
                envText.push_back(std::string(keep) + "=" + v);
        }
    }
    for (const auto &e : o.env) {
        std::string head = e.first + "=";
        bool replaced = false;
        for (std::string &have : envText) {
            // The '=' is part of the comparison, so setting PATH leaves an entry such as PATHS=x
            // alone.
            if (have.compare(0, head.size(), head) == 0) {
                have = head + e.second;
                replaced = true;
            }
        }
        if (!replaced)
            envText.push_back(head + e.second);
    }
    return envText;
}

RunningProc StartProcess(const ProcOptions &o)
{
    RunningProc proc;
    proc.timeoutSeconds = o.timeoutSeconds;
    if (o.argv.empty())
        return proc;
    proc.dir = MakeTempDir("qvproc");
    if (proc.dir.empty())
        return proc;
    std::string outPath = proc.dir + "/out", errPath = proc.dir + "/err";
    std::vector<std::string> envText = ChildEnvironment(o);
    std::vector<char *> argv, envp;
    for (const auto &a : o.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // These pointers borrow from envText, so they are taken only once it has stopped growing.
    for (const auto &e : envText)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::string program = o.program.empty() ? o.argv[0] : o.program;

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = o.stdoutFd >= 0 ? o.stdoutFd
                                  : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // From here on a relative program path counts from the new directory.
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
            _exit(127);
        if (!o.controllingTerminal.empty()) {
            // A forked child leads no process group, so setsid succeeds; the first terminal a
            // session leader then opens becomes its controlling one.
            int tty = setsid() < 0 ? -1 : open(o.controllingTerminal.c_str(), O_RDWR);
            if (tty < 0)
                _exit(127);
            close(tty);   // the session keeps it as its controlling terminal
        }
        for (int sig : o.ignoredSignals)
            signal(sig, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : o.blockedSignals)
            sigaddset(&blocked, sig);
        // Replaces the inherited mask, so an empty list unblocks everything; mask and ignored
        // signals both survive exec.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        // Groups go first, because after setuid the child may lack the right to change them.
        if (o.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid((gid_t)o.gid) != 0))
            _exit(127);
        if (o.uid >= 0 && setuid((uid_t)o.uid) != 0)
            _exit(127);
        for (const auto &l : o.limits) {
            struct rlimit r;
            if (getrlimit(l.first, &r) != 0)
                _exit(127);
            // The hard limit stays, so a larger value makes setrlimit fail and the child exit 127.
            r.rlim_cur = (rlim_t)l.second;
            if (setrlimit(l.first, &r) != 0)
                _exit(127);
        }
        if (o.searchPath) {
            // execvp reads PATH from environ, so the search uses the child's own PATH; the
            // parent's copy is untouched.
            environ = envp.data();
            execvp(program.c_str(), argv.data());
        } else {
            execve(program.c_str(), argv.data(), envp.data());
        }
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which exit would run and flush a second time.
        _exit(127);
    }
    proc.pid = pid > 0 ? pid : -1;
    return proc;
}

ProcResult FinishProcess(RunningProc *proc)
{
    ProcResult result;
    if (proc->pid > 0) {
        int status = 0;
        // Counts sleeps, not clock time: 60 seconds are 12000 rounds of 5 ms, so the real wait is
        // somewhat longer.
        for (long waitedMs = 0;; waitedMs += 5) {
            pid_t r = waitpid(proc->pid, &status, WNOHANG);
            if (r == proc->pid) {
                // An exit with 3 gives 3, a death by SIGKILL (9) gives 137.
                result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (r < 0)
                break;
            if (waitedMs >= proc->timeoutSeconds * 1000L) {
                kill(proc->pid, SIGKILL);
                // Reaps the killed child; result.status keeps its -1, which tells a time-out from
                // a child killed by others.
                waitpid(proc->pid, &status, 0);
                break;
            }
            struct timespec ts = {0, 5 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        // A second call then finds neither pid nor directory and returns an empty result.
        proc->pid = -1;
    }
    if (!proc->dir.empty()) {
        result.out = ReadFile(proc->dir + "/out");
        result.err = ReadFile(proc->dir + "/err");
        RemoveTree(proc->dir);
        proc->dir.clear();
    }
    return result;
}

ProcResult RunProcess(const ProcOptions &o)
{
    RunningProc proc = StartProcess(o);
    return FinishProcess(&proc);
}

ProcResult Run(const std::vector<std::string> &argv)
{
    ProcOptions o;
    o.argv = argv;
    return RunProcess(o);
}

}  // namespace qvtest
