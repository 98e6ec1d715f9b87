// The tests' one way to run a program: argument vector (no shell), optional
// working directory and environment, standard input from /dev/null, standard
// output and standard error captured, and the exit status.
//
//     qvtest::ProcResult r = qvtest::Run({qvpack, "list", file});
//     EXPECT_EQ(r.status, 0) << r.err;
#ifndef QV_TESTS_SUPPORT_PROC_H
#define QV_TESTS_SUPPORT_PROC_H

#include <string>
#include <utility>
#include <vector>

namespace qvtest {

struct ProcOptions {
    std::string program;                    // file to run ("" : argv[0])
    std::vector<std::string> argv;          // with argv[0]
    std::string cwd;                        // "" : this process's
    bool searchPath = false;                // look program up in PATH (execvp)
    // inheritEnv: the child gets this process's environment with env set on
    // top (a name given replaces the inherited value). Otherwise env is the
    // whole environment, besides the sanitizers' options, which are always
    // passed on.
    bool inheritEnv = true;
    std::vector<std::pair<std::string, std::string>> env;
    int timeoutSeconds = 60;                // then the child is killed
    // What the child starts with besides: signals set to be ignored, signals
    // blocked, and a descriptor to use as standard output instead of the
    // captured file (-1: captured).
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
    int stdoutFd = -1;
    // A user and group to run as (-1: this process's; root only), and soft
    // resource limits (RLIMIT_... and value) set after the change of user,
    // so that one on processes counts the new user's.
    int uid = -1;
    int gid = -1;
    std::vector<std::pair<int, unsigned long>> limits;
    // A terminal ("" : none) that becomes the controlling terminal of the
    // child, which starts a new session for it: what is typed there (^C)
    // signals the child's process group.
    std::string controllingTerminal;
};

struct ProcResult {
    int status = -1;      // exit status, 128 + signal, or -1 (did not start or end)
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs the program as options say and waits for it. A child that cannot
// set itself up (open /dev/null, change directory, exec) exits 127.
ProcResult RunProcess(const ProcOptions &options);

// A program started by StartProcess, to be finished by FinishProcess.
struct RunningProc {
    int pid = -1;          // -1: it did not start
    std::string dir;       // where its streams go
    int timeoutSeconds = 60;
};

// Starts the program as RunProcess does and returns at once, so that a
// test can act on the running process (signals, files) before it ends.
RunningProc StartProcess(const ProcOptions &options);

// Waits for the process (killing it after its time-out) and returns its
// result.
ProcResult FinishProcess(RunningProc *proc);

// Runs argv[0] with the arguments in this process's environment.
ProcResult Run(const std::vector<std::string> &argv);

}  // namespace qvtest

#endif
