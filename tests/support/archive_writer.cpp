// Launcher-file builders and process helpers for the archive tests; see
// archive_writer.h.
#include "support/archive_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace archw {

std::string Pattern()
{
    std::string p = "BIGF";
    p += "ILE:";
    return p;
}

std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}

std::string MarkerField(const std::string &valueText)
{
    std::string field = Pattern() + "patchpatchpatch" + std::string(1, '\0');
    field.replace(8, valueText.size(), valueText);
    field.resize(24);
    field[23] = '\0';
    return field;
}

std::string OffsetText(uint32_t d)
{
    return std::to_string(d) + std::string(1, '\0');
}

std::string FakeProgram(size_t size, size_t markerPos)
{
    std::string p(size, '\0');
    for (size_t i = 0; i < size; i++)
        p[i] = (char)('a' + i % 26);     // lower case: never a 'B'
    std::string field = MarkerField();
    p.replace(markerPos, field.size(), field);
    p.resize(size);
    return p;
}

std::string Directory(const std::vector<Member> &members, uint32_t format)
{
    std::string d = U32(format) + U32((uint32_t)members.size());
    uint32_t offset = 0;
    for (const Member &m : members) {
        d += U32(offset) + U32((uint32_t)m.data.size()) + m.name + std::string(1, '\0');
        offset += (uint32_t)m.data.size();
    }
    return d;
}

std::string RawDirectory(const std::vector<RawEntry> &entries, uint32_t format)
{
    std::string d = U32(format) + U32((uint32_t)entries.size());
    for (const RawEntry &e : entries)
        d += U32(e.offset) + U32(e.size) + e.name + std::string(1, '\0');
    return d;
}

std::string WithDirectory(const std::string &program, size_t markerPos, const std::string &rest)
{
    std::string image = program;
    std::string text = OffsetText((uint32_t)program.size());
    image.replace(markerPos + 8, text.size(), text);
    return image + rest;
}

std::string Data(const std::vector<Member> &members)
{
    std::string s;
    for (const Member &m : members)
        s += m.data;
    return s;
}

std::string LauncherImage(const std::string &program, size_t markerPos,
                          const std::vector<Member> &members)
{
    return WithDirectory(program, markerPos, Directory(members) + Data(members));
}

std::vector<std::string> WriteVolumes(const std::string &dir, const std::string &base,
                                      const std::string &image, size_t v)
{
    std::vector<std::string> paths;
    for (size_t at = 0, k = 0; at < image.size(); at += v, k++) {
        char name[32];
        snprintf(name, sizeof name, "-%03zu.bin", k);
        std::string path = dir + "/" + base + name;
        WriteFile(path, image.substr(at, v));
        paths.push_back(path);
    }
    return paths;
}

bool WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
    return (bool)f;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string MakeTempDir()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvarch-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return "";
    return buf.data();
}

static int RemoveOne(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void RemoveTree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

int OpenFdCount()
{
    return (int)ListDir("/proc/self/fd").size() - 1;   // the listing's own fd
}

RunResult Run(const std::vector<std::string> &argv)
{
    RunResult r;
    std::string dir = MakeTempDir();
    if (dir.empty())
        return r;
    std::string outPath = dir + "/out", errPath = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    RemoveTree(dir);
    return r;
}

size_t CountOf(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        n++;
    return n;
}

} // namespace archw
