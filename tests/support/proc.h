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
};

struct ProcResult {
    int status = -1;      // exit status, 128 + signal, or -1 (did not start or end)
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs the program as options say and waits for it. A child that cannot
// set itself up (open /dev/null, change directory, exec) exits 127.
ProcResult RunProcess(const ProcOptions &options);

// Runs argv[0] with the arguments in this process's environment.
ProcResult Run(const std::vector<std::string> &argv);

}  // namespace qvtest

#endif
