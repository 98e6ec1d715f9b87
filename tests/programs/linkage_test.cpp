// The shipped programs depend on nothing but libc, libdl and Xlib at run
// time: the launcher must start on a machine that has only those. qvpack,
// which runs on the release engineer's machine, may also need libdeflate.
// This reads each program's dynamic section and checks its NEEDED entries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/proc.h"

namespace {

std::vector<std::string> NeededLibraries(const std::string &path)
{
    std::vector<std::string> libs;
    qvtest::ProcOptions readelf;
    readelf.argv = {"readelf", "-d", path};
    readelf.searchPath = true;
    std::string out = qvtest::RunProcess(readelf).out;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string s = out.substr(start, end - start);
        start = end + 1;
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
    static const char *const ok[] = {"libc.so.6", "libdl.so.2", "libX11.so.6",
                                     "ld-linux-x86-64.so.2"};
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
    for (const char *prog : {"setup", "qvpack", "qvunzip"}) {
        SCOPED_TRACE(prog);
        std::string path = std::string(QV_BIN_DIR) + "/" + prog;
        ASSERT_EQ(0, access(path.c_str(), X_OK)) << path << " is not built";
        std::vector<std::string> libs = NeededLibraries(path);
        EXPECT_FALSE(libs.empty());
        for (const std::string &lib : libs)
            EXPECT_TRUE(Allowed(lib, std::string(prog) == "qvpack")) << prog << " needs " << lib;
    }
}

} // namespace
