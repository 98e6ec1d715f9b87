// Implementation of the end-to-end helpers (see launcher_kit.h).
#include "launcher_kit.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/archive_writer.h"

namespace kit {

std::string BinPath(const std::string &name)
{
    return std::string(QV_BIN_DIR) + "/" + name;
}

std::string StandinPath(const std::string &name)
{
    return std::string(QV_BUILD_DIR) + "/standin/setup/" + name;
}

std::vector<zipw::Entry> StandinEntries()
{
    return {zipw::File("setup", archw::ReadFile(StandinPath("setup")), 8, 0755),
            zipw::File("setup.bin", archw::ReadFile(StandinPath("setup.bin")), 8, 0755)};
}

std::string ZipOf(const std::vector<zipw::Entry> &entries)
{
    zipw::Archive a;
    a.entries = entries;
    return zipw::Build(a);
}

std::string StandinArchive(const std::vector<zipw::Entry> &extra)
{
    std::vector<zipw::Entry> entries = StandinEntries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return ZipOf(entries);
}

std::string Pack(const std::string &dir, const std::string &out,
                 const std::vector<std::pair<std::string, std::string>> &members)
{
    std::vector<std::string> argv = {BinPath("qvpack"), "create", "-o", out, "--launcher",
                                     BinPath("setup")};
    for (const auto &m : members) {
        std::string path = dir + "/" + m.first;
        if (!archw::WriteFile(path, m.second))
            return "cannot write " + path;
        argv.push_back(path);
    }
    archw::RunResult r = archw::Run(argv);
    if (r.status != 0)
        return "qvpack failed (" + std::to_string(r.status) + "): " + r.err;
    return "";
}

Proc Start(const Launch &launch, const std::string &scratchDir)
{
    std::string outPath = scratchDir + "/stdout";
    std::string errPath = scratchDir + "/stderr";
    std::vector<std::string> envText = {"PATH=/usr/bin:/bin", "HOME=" + scratchDir};
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char *v = getenv(keep);
        if (v != nullptr)
            envText.push_back(std::string(keep) + "=" + v);
    }
    for (const auto &e : launch.env) {
        if (e.first == "PATH")
            envText[0] = "PATH=" + e.second;
        else
            envText.push_back(e.first + "=" + e.second);
    }
    std::vector<char *> argv, envp;
    for (const auto &a : launch.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : envText)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::string program = launch.program.empty() ? launch.argv[0] : launch.program;

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(121);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            _exit(122);
        if (launch.searchPath) {
            environ = envp.data();
            execvp(program.c_str(), argv.data());
        } else {
            execve(program.c_str(), argv.data(), envp.data());
        }
        _exit(123);
    }
    Proc result;
    if (pid < 0)
        return result;
    int status = 0;
    for (int waited = 0;; waited += 5) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (waited >= 60000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    if (status != -1)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = archw::ReadFile(outPath);
    result.err = archw::ReadFile(errPath);
    return result;
}

bool Report::Load(const std::string &path)
{
    lines.clear();
    if (!archw::Exists(path))
        return false;
    std::string text = archw::ReadFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return true;
}

std::vector<std::string> Report::All(const std::string &prefix) const
{
    std::vector<std::string> found;
    std::string head = prefix + " ";
    for (const auto &l : lines) {
        if (l.compare(0, head.size(), head) == 0)
            found.push_back(l.substr(head.size()));
    }
    return found;
}

std::string Report::First(const std::string &prefix) const
{
    std::vector<std::string> found = All(prefix);
    return found.empty() ? "(none)" : found[0];
}

bool Report::Has(const std::string &line) const
{
    for (const auto &l : lines) {
        if (l == line)
            return true;
    }
    return false;
}

}  // namespace kit
