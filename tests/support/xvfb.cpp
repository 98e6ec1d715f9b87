// Starts and stops a private Xvfb for one test process.
//
// Xvfb's -displayfd makes the server itself take the first free display
// number (it holds the lock file while it runs) and write that number to a
// pipe once it listens, so tests running in parallel never collide. The
// server's output goes to /dev/null unless QV_XVFB_VERBOSE is set.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace {

long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

std::string XvfbServer::Start(const std::string &screen, const std::vector<std::string> &extraArgs)
{
    Stop();
    error_.clear();

    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "pipe failed";
        return "";
    }
    std::string fdArg = std::to_string(fds[1]);
    std::vector<std::string> args = {
        "Xvfb", "-displayfd", fdArg, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        error_ = "fork failed";
        return "";
    }
    if (pid == 0) {
        // The server must not outlive a test process that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        close(fds[0]);
        if (getenv("QV_XVFB_VERBOSE") == nullptr) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                if (null > 2)
                    close(null);
            }
        }
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    close(fds[1]);
    pid_ = pid;
    owner_ = parent;

    // The server writes "<number>\n" once it accepts connections.
    const long deadline = NowMs() + 15000;
    std::string number;
    bool complete = false;
    while (!complete && NowMs() < deadline) {
        pollfd p = {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0)
            break;   // the server ended before it was ready
        if (c == '\n')
            complete = true;
        else
            number += c;
    }
    close(fds[0]);
    if (!complete || number.empty()) {
        error_ = "Xvfb did not report a display (is it installed?)";
        Stop();
        return "";
    }

    // Make sure a client really gets through before handing the name out.
    std::string name = ":" + number;
    while (NowMs() < deadline) {
        Display *d = XOpenDisplay(name.c_str());
        if (d != nullptr) {
            XCloseDisplay(d);
            display_ = name;
            return display_;
        }
        usleep(50 * 1000);
    }
    error_ = "Xvfb on " + name + " accepts no connection";
    Stop();
    return "";
}

void XvfbServer::Stop()
{
    if (pid_ > 0 && owner_ != getpid())
        return;   // a forked copy of the test process: not ours to stop
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Give it a few seconds to remove its lock file, then insist.
        const long deadline = NowMs() + 5000;
        int status;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (NowMs() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(10 * 1000);
        }
    }
    pid_ = -1;
    display_.clear();
}
