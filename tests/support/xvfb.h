// A private X server for tests: starts Xvfb on a display number it finds
// free itself (-displayfd), waits until the server accepts connections, and
// stops it when the object goes away, also when a test fails or the test
// process dies (the server gets SIGTERM when its parent ends).
//
//     XvfbServer server;
//     std::string display = server.Start();      // ":N", or "" on failure
//     ASSERT_FALSE(display.empty()) << server.error();
//     Display *d = XOpenDisplay(display.c_str());
//     ...                                         // ~XvfbServer stops it
//
// A child process that should talk to the server gets DISPLAY=<display>.
#ifndef QV_TESTS_SUPPORT_XVFB_H
#define QV_TESTS_SUPPORT_XVFB_H

#include <sys/types.h>

#include <string>
#include <vector>

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // Starts Xvfb with screen 0 of the given size ("WIDTHxHEIGHTxDEPTH")
    // and the extra server arguments (e.g. {"-fp", "built-ins"}), and waits
    // (at most about 15 s) until a client can connect. Returns the display
    // name, e.g. ":3", or "" with the reason in error().
    std::string Start(const std::string &screen = "1024x768x24",
                      const std::vector<std::string> &extraArgs = {});

    // Terminates the server and waits for it. Safe to call more than once;
    // does nothing in a forked child (e.g. of a death test).
    void Stop();

    const std::string &error() const { return error_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    pid_t owner_ = -1;   // process that started the server; only it stops it
    std::string display_;
    std::string error_;
};

#endif
