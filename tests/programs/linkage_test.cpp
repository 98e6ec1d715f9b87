// The shipped programs depend on nothing but libc, libdl and Xlib at run
// time: the launcher must start on a machine that has only those. This reads
// each program's dynamic section and checks its NEEDED entries.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> NeededLibraries(const std::string &path)
{
    std::vector<std::string> libs;
    std::string cmd = "readelf -d '" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return libs;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.find("(NEEDED)") == std::string::npos)
            continue;
        size_t a = s.find('['), b = s.find(']');
        if (a != std::string::npos && b != std::string::npos && b > a)
            libs.push_back(s.substr(a + 1, b - a - 1));
    }
    pclose(p);
    return libs;
}

bool Allowed(const std::string &lib)
{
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
            EXPECT_TRUE(Allowed(lib)) << prog << " needs " << lib;
    }
}

} // namespace
