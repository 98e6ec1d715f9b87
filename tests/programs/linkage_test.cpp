// The shipped programs depend on nothing but the C library at run time:
// the launcher must start on a machine that has only that (it opens the X
// library itself when a display is used), and so must qvunzip. qvpack,
// which runs on the release engineer's machine, may also need libdeflate
// and libsodium.
// This reads each program's dynamic section and checks its NEEDED entries,
// and checks that the launcher program and qvunzip ask for no symbol
// version of the C library above the floor (QV_GLIBC_FLOOR), so that they
// load on older systems too.
// It also checks that each program is built hardened: a position-independent
// executable, relocations read-only after start with every symbol bound at
// load time, the stack protector and (in the optimised builds without a
// sanitizer) the checked forms of the string and memory calls.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/proc.h"

namespace {

const char *const kShipped[] = {"setup", "qvpack", "qvunzip"};

// The lines readelf prints for path with the option opt ("-d", "-h", ...).
std::vector<std::string> ReadElf(const char *opt, const std::string &path)
{
    qvtest::ProcOptions readelf;
    readelf.argv = {"readelf", "-W", opt, path};
    readelf.searchPath = true;
    std::string out = qvtest::RunProcess(readelf).out;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Whether one of lines holds every one of words.
bool AnyLineHolds(const std::vector<std::string> &lines, std::vector<std::string> words)
{
    for (const std::string &s : lines) {
        bool all = true;
        for (const std::string &w : words)
            all = all && s.find(w) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

std::vector<std::string> NeededLibraries(const std::string &path)
{
    std::vector<std::string> libs;
    for (const std::string &s : ReadElf("-d", path)) {
        if (s.find("(NEEDED)") == std::string::npos)
            continue;
        size_t a = s.find('['), b = s.find(']');
        if (a != std::string::npos && b != std::string::npos && b > a)
            libs.push_back(s.substr(a + 1, b - a - 1));
    }
    return libs;
}

bool Allowed(const std::string &lib, bool qvpack)
{
    if (qvpack && (lib == "libdeflate.so.0" || lib == "libsodium.so.23"))
        return true;
    static const char *const ok[] = {"libc.so.6", "libdl.so.2", "ld-linux-x86-64.so.2"};
    for (const char *o : ok)
        if (lib == o)
            return true;
    return false;
}

TEST(ShippedPrograms, NeedNothingButTheCLibrary)
{
#ifdef QV_SANITIZED
    GTEST_SKIP() << "sanitizer builds link their runtimes";
#endif
    for (const char *prog : kShipped) {
        SCOPED_TRACE(prog);
        std::string path = std::string(QV_BIN_DIR) + "/" + prog;
        ASSERT_EQ(0, access(path.c_str(), X_OK)) << path << " is not built";
        std::vector<std::string> libs = NeededLibraries(path);
        EXPECT_FALSE(libs.empty());
        for (const std::string &lib : libs)
            EXPECT_TRUE(Allowed(lib, std::string(prog) == "qvpack")) << prog << " needs " << lib;
    }
    // Older C libraries keep dlopen in libdl.so.2: the launcher names it.
    std::vector<std::string> libs = NeededLibraries(std::string(QV_BIN_DIR) + "/setup");
    EXPECT_NE(std::find(libs.begin(), libs.end(), "libdl.so.2"), libs.end());
}

// "2.17" < "2.34", "2.3.4" < "2.17": the dotted numbers compared in turn.
bool VersionAbove(const std::string &a, const std::string &b)
{
    const char *p = a.c_str(), *q = b.c_str();
    while (*p != '\0' || *q != '\0') {
        char *pe, *qe;
        long x = strtol(p, &pe, 10), y = strtol(q, &qe, 10);
        if (x != y)
            return x > y;
        p = *pe == '.' ? pe + 1 : pe;
        q = *qe == '.' ? qe + 1 : qe;
    }
    return false;
}

TEST(ShippedPrograms, VersionAboveComparesDottedNumbers)
{
    EXPECT_TRUE(VersionAbove("2.34", "2.17"));
    EXPECT_TRUE(VersionAbove("2.17.1", "2.17"));
    EXPECT_FALSE(VersionAbove("2.3.4", "2.17"));
    EXPECT_FALSE(VersionAbove("2.17", "2.17"));
    EXPECT_FALSE(VersionAbove("2.2.5", "2.17"));
}

// The C library versions a program asks for: the GLIBC_ names of its
// version needs, as readelf -V prints them.
std::vector<std::string> GlibcVersionsNeeded(const std::string &path)
{
    std::vector<std::string> versions;
    bool inNeeds = false;
    for (const std::string &s : ReadElf("-V", path)) {
        if (s.find("Version needs section") != std::string::npos)
            inNeeds = true;
        else if (s.find("section '") != std::string::npos)
            inNeeds = false;
        size_t at = s.find("Name: GLIBC_");
        if (inNeeds && at != std::string::npos) {
            size_t begin = at + 12, end = s.find_first_of(" \t", begin);
            versions.push_back(s.substr(begin, end == std::string::npos ? end : end - begin));
        }
    }
    return versions;
}

TEST(ShippedPrograms, LauncherAndQvunzipLoadWithTheFloorCLibrary)
{
#if !QV_FLOOR_CHECKED
    GTEST_SKIP() << "sanitizer and coverage builds link runtimes of this machine's C library";
#endif
    for (const char *prog : {"setup", "qvunzip"}) {
        SCOPED_TRACE(prog);
        std::string path = std::string(QV_BIN_DIR) + "/" + prog;
        ASSERT_EQ(0, access(path.c_str(), X_OK)) << path << " is not built";
        std::vector<std::string> versions = GlibcVersionsNeeded(path);
        EXPECT_FALSE(versions.empty());
        for (const std::string &v : versions)
            EXPECT_FALSE(VersionAbove(v, QV_GLIBC_FLOOR))
                << prog << " needs GLIBC_" << v << ", above the floor " << QV_GLIBC_FLOOR
                << ": add the function to QV_FLOOR_WRAPPED (base/libc_floor.h)";
    }
}

TEST(ShippedPrograms, AreBuiltHardened)
{
    for (const char *prog : kShipped) {
        SCOPED_TRACE(prog);
        std::string path = std::string(QV_BIN_DIR) + "/" + prog;
        ASSERT_EQ(0, access(path.c_str(), X_OK)) << path << " is not built";
        // PIE: a shared object type, loaded at a random address.
        EXPECT_TRUE(AnyLineHolds(ReadElf("-h", path), {"Type:", "DYN"}));
        EXPECT_TRUE(AnyLineHolds(ReadElf("-l", path), {"GNU_RELRO"}));
        std::vector<std::string> dynamic = ReadElf("-d", path);
        EXPECT_TRUE(AnyLineHolds(dynamic, {"(FLAGS)", "BIND_NOW"}) ||
                    AnyLineHolds(dynamic, {"(FLAGS_1)", "NOW"}));
        EXPECT_TRUE(AnyLineHolds(dynamic, {"(FLAGS_1)", "PIE"}));
        std::vector<std::string> symbols = ReadElf("--dyn-syms", path);
        EXPECT_TRUE(AnyLineHolds(symbols, {"UND", "__stack_chk_fail"}));
#if QV_FORTIFIED
        // At least one call in each program has a checked form (snprintf,
        // memcpy, read into a buffer of known size, ...).
        EXPECT_TRUE(AnyLineHolds(symbols, {"UND", "_chk@"}));
#endif
    }
}

} // namespace
