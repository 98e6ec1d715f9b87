// The shipped programs depend on nothing but libc, libdl and Xlib at run
// time: the launcher must start on a machine that has only those. qvpack,
// which runs on the release engineer's machine, may also need libdeflate.
// This reads each program's dynamic section and checks its NEEDED entries.
// It also checks that each program is built hardened: a position-independent
// executable, relocations read-only after start with every symbol bound at
// load time, the stack protector and (in the optimised builds without a
// sanitizer) the checked forms of the string and memory calls.
#include <gtest/gtest.h>

#include <unistd.h>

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

bool Allowed(const std::string &lib, bool deflate)
{
    if (deflate && lib == "libdeflate.so.0")
        return true;
    static const char *const ok[] = {
        "libc.so.6", "libdl.so.2", "libX11.so.6", "ld-linux-x86-64.so.2"};
    for (const char *o : ok)
        if (lib == o)
            return true;
    return false;
}

TEST(ShippedPrograms, NeedOnlyLibcLibdlAndXlib)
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
