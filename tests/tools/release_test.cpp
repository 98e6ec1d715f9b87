// What a release engineer gets around the launcher: both tools print the
// project's version; `cmake --install` with DESTDIR puts the tools, the
// launcher program (all three stripped), the compressed manual pages, the
// copyright file and the changelog in place, and the installed qvpack finds
// its default launcher program there and builds a launcher file that runs;
// the manual pages are clean under mandoc's lint; the Debian package holds
// the same files with the project's name, version, maintainer, description
// and derived dependencies, is clean under Debian's package checker, and its
// programs run once unpacked.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/proc.h"
#include "support/tempdir.h"
#include "tree_kit.h"

namespace {

using testing::HasSubstr;
using testing::Not;

const std::string kVersion = QV_PROJECT_VERSION;

qvtest::ProcResult Tool(const std::vector<std::string> &argv,
                        const std::vector<std::pair<std::string, std::string>> &env = {})
{
    qvtest::ProcOptions o;
    o.argv = argv;
    o.searchPath = true;
    o.env = env;
    o.timeoutSeconds = 120;
    return qvtest::RunProcess(o);
}

class Release : public testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = qvtest::MakeTempDir("qvrelease");
        ASSERT_FALSE(tmp_.empty());
    }
    void TearDown() override { qvtest::RemoveTree(tmp_); }

    // Packs the stand-in with the qvpack in bin (its default launcher
    // program), runs the result without a display and expects the stand-in
    // to have run.
    void PackAndRun(const std::string &bin)
    {
        std::string s = tmp_ + "/s" + std::to_string(runs_++);
        ASSERT_TRUE(qvtest::MakeDirs(s));
        ASSERT_TRUE(treekit::MakeTree(s, treekit::StandinNodes(), false, 1700000000));
        std::string file = s + ".bin";
        qvtest::ProcResult r = Tool({bin + "/qvpack", "create", "-o", file, "--setup-dir", s});
        ASSERT_EQ(0, r.status) << r.err;
        r = Tool({bin + "/qvpack", "verify", "--quiet", file});
        EXPECT_EQ(0, r.status) << r.out;
        r = treekit::RunLauncher({file, "-r:test"}, tmp_, file + ".report");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_THAT(qvtest::ReadFile(file + ".report"), HasSubstr("arg 1 -r:test\n"));
    }

    // The tools in bin print the project's version.
    void ExpectVersions(const std::string &bin)
    {
        for (const char *tool : {"qvpack", "qvunzip"}) {
            qvtest::ProcResult r = Tool({bin + "/" + tool, "--version"});
            EXPECT_EQ(0, r.status) << tool;
            EXPECT_EQ(std::string(tool) + " " + kVersion + "\n", r.out);
        }
    }

    // Builds the Debian package into tmp_ and sets *deb to its path.
    void MakeDeb(std::string *deb)
    {
        qvtest::ProcResult r = Tool({"cpack", "-G", "DEB", "--config",
                                     std::string(QV_BUILD_DIR) + "/CPackConfig.cmake", "-B", tmp_});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        for (const std::string &name : qvtest::ListDir(tmp_))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
                *deb = tmp_ + "/" + name;
        ASSERT_FALSE(deb->empty()) << r.out;
    }

    std::string tmp_;
    int runs_ = 0;
};

// What readelf prints for path with the options opts.
std::string ReadElf(const std::vector<std::string> &opts, const std::string &path)
{
    std::vector<std::string> argv = {"readelf", "-W"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(path);
    return Tool(argv).out;
}

// The shipped programs below bin (qvpack, qvunzip) and libexec are stripped
// of their symbols, debugging information and the compiler's notes
// (.comment), and stripping has kept what the hardening needs: PIE,
// read-only relocations bound at load time and the stack protector's
// import. The build tree's programs keep their symbols.
void ExpectStrippedAndHardened(const std::string &root)
{
    for (const char *prog : {"bin/qvpack", "bin/qvunzip", "libexec/qvsetup/setup"}) {
        SCOPED_TRACE(prog);
        std::string path = root + "/" + prog;
        std::string sections = ReadElf({"-S"}, path);
        ASSERT_THAT(sections, HasSubstr(".dynsym"));
        EXPECT_THAT(sections, Not(HasSubstr(".symtab")));
        EXPECT_THAT(sections, Not(HasSubstr(".debug_")));
        EXPECT_THAT(sections, Not(HasSubstr(" .comment ")));
        EXPECT_THAT(ReadElf({"-h"}, path), HasSubstr("DYN (Position-Independent Executable"));
        EXPECT_THAT(ReadElf({"-l"}, path), HasSubstr("GNU_RELRO"));
        std::string dynamic = ReadElf({"-d"}, path);
        EXPECT_THAT(dynamic, HasSubstr("NOW"));
        EXPECT_THAT(dynamic, HasSubstr("PIE"));
        EXPECT_THAT(ReadElf({"--dyn-syms"}, path), HasSubstr("__stack_chk_fail"));
    }
    for (const char *prog : {"qvpack", "qvunzip", "setup"}) {
        SCOPED_TRACE(std::string("build tree: ") + prog);
        std::string sections = ReadElf({"-S"}, std::string(QV_BIN_DIR) + "/" + prog);
        EXPECT_THAT(sections, HasSubstr(".symtab"));
        EXPECT_THAT(sections, HasSubstr(".debug_info"));
    }
}

TEST_F(Release, ToolsPrintTheProjectVersion)
{
    ExpectVersions(QV_BIN_DIR);
}

TEST_F(Release, InstallsWithDestdirAndTheInstalledQvpackWorks)
{
    std::string dest = tmp_ + "/dest";
    qvtest::ProcResult r = Tool({"cmake", "--install", QV_BUILD_DIR, "--prefix", "/opt/qv"},
                                {{"DESTDIR", dest}});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::string root = dest + "/opt/qv";
    for (const char *f :
         {"bin/qvpack", "bin/qvunzip", "libexec/qvsetup/setup", "share/man/man1/qvpack.1.gz",
          "share/man/man1/qvunzip.1.gz", "share/man/man1/qvsetup.1.gz",
          "share/doc/qvsetup/changelog.gz", "share/doc/qvsetup/copyright",
          "share/bash-completion/completions/qvpack",
          "share/bash-completion/completions/qvunzip"}) {
        EXPECT_TRUE(qvtest::Exists(root + "/" + f)) << f;
    }
    EXPECT_EQ(std::vector<std::string>{"opt"}, qvtest::ListDir(dest));
    ExpectStrippedAndHardened(root);
    ExpectVersions(root + "/bin");
    PackAndRun(root + "/bin");
}

TEST_F(Release, ManualPagesAreCleanUnderMandocLint)
{
    for (const char *page : {"qvpack.1", "qvunzip.1", "qvsetup.1"}) {
        SCOPED_TRACE(page);
        // Run beside the pages, so that their references to each other are
        // found (style messages included).
        qvtest::ProcOptions o;
        o.argv = {"mandoc", "-Tlint", "-Wall", page};
        o.searchPath = true;
        o.cwd = std::string(QV_SOURCE_DIR) + "/man";
        qvtest::ProcResult r = qvtest::RunProcess(o);
        ASSERT_NE(127, r.status) << "mandoc is not installed (make deps installs it)";
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out + r.err);
    }
}

TEST_F(Release, DebianPackageHoldsTheProgramsAndTheyRun)
{
    std::string deb;
    ASSERT_NO_FATAL_FAILURE(MakeDeb(&deb));
    EXPECT_THAT(deb, HasSubstr("qvsetup_" + kVersion + "_"));

    qvtest::ProcResult r = Tool({"dpkg-deb", "--info", deb});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr(" Package: qvsetup\n"));
    EXPECT_THAT(r.out, HasSubstr(" Version: " + kVersion + "\n"));
    EXPECT_THAT(r.out, HasSubstr(" Maintainer: qvsetup maintainers <"));
    // Derived from the programs (a sanitizer build adds its runtimes).
    size_t depends = r.out.find(" Depends: ");
    ASSERT_NE(std::string::npos, depends) << r.out;
    std::string line = r.out.substr(depends, r.out.find('\n', depends) - depends);
    for (const char *dep : {"libc6", "libdeflate0", "libsodium23"})
        EXPECT_THAT(line, HasSubstr(dep));
    // The X library only shows the progress window: suggested, not needed.
    EXPECT_THAT(line, Not(HasSubstr("libx11")));
    EXPECT_THAT(r.out, HasSubstr(" Suggests: libx11-6\n"));
    // A synopsis and an extended description of more than one paragraph.
    EXPECT_THAT(r.out, HasSubstr(" Description: self-extracting setup launcher"));
    EXPECT_THAT(r.out, HasSubstr("\n  .\n  This package holds"));

    r = Tool({"dpkg-deb", "--contents", deb});
    ASSERT_EQ(0, r.status) << r.err;
    for (const char *f :
         {"./usr/bin/qvpack\n", "./usr/bin/qvunzip\n", "./usr/libexec/qvsetup/setup\n",
          "./usr/share/man/man1/qvpack.1.gz\n", "./usr/share/man/man1/qvunzip.1.gz\n",
          "./usr/share/man/man1/qvsetup.1.gz\n", "./usr/share/doc/qvsetup/changelog.gz\n",
          "./usr/share/doc/qvsetup/copyright\n", "./usr/share/bash-completion/completions/qvpack\n",
          "./usr/share/bash-completion/completions/qvunzip\n"}) {
        EXPECT_THAT(r.out, HasSubstr(f));
    }

    std::string x = tmp_ + "/x";
    r = Tool({"dpkg-deb", "-x", deb, x});
    ASSERT_EQ(0, r.status) << r.err;
    ExpectStrippedAndHardened(x + "/usr");
    ExpectVersions(x + "/usr/bin");
    PackAndRun(x + "/usr/bin");
}

// Debian's package checker finds no error and no warning in the package
// (its informational notes may remain).
TEST_F(Release, DebianPackageIsCleanUnderLintian)
{
    if (Tool({"lintian", "--version"}).status != 0)
        GTEST_SKIP() << "lintian is not installed (make deps installs it)";
    std::string deb;
    ASSERT_NO_FATAL_FAILURE(MakeDeb(&deb));
    qvtest::ProcResult r = Tool({"lintian", "--pedantic", "--tag-display-limit", "0", deb});
    std::string lines = "\n" + r.out + r.err;
    EXPECT_THAT(lines, Not(HasSubstr("\nE: "))) << lines;
    EXPECT_THAT(lines, Not(HasSubstr("\nW: "))) << lines;
    EXPECT_EQ(0, r.status) << lines;
}

// The packages `make ARG` (a target or a variable) would install (its
// deps.sh line, from a dry run), and in *lines every command it would run.
std::vector<std::string> MakeDryRun(const std::string &arg, std::string *lines)
{
    qvtest::ProcOptions o;
    o.argv = {"make", "-n", "-C", QV_SOURCE_DIR, arg, "BUILD=/nonexistent/build"};
    o.searchPath = true;
    o.timeoutSeconds = 60;
    *lines = qvtest::RunProcess(o).out;
    std::vector<std::string> words;
    size_t at = lines->find("scripts/deps.sh ");
    if (at == std::string::npos)
        return words;
    std::string list = lines->substr(at, lines->find('\n', at) - at) + " ";
    for (size_t start = list.find(' ') + 1, end; (end = list.find(' ', start)) != std::string::npos;
         start = end + 1) {
        if (end > start)
            words.push_back(list.substr(start, end - start));
    }
    return words;
}

// `make demo` installs what building the programs and running the demo
// need and builds no tests; `make test` installs the test tools as well.
TEST_F(Release, MakeDemoInstallsOnlyWhatTheDemoNeeds)
{
    using testing::Contains;
    using testing::IsSupersetOf;
    const std::vector<std::string> demo = {
        "build-essential", "cmake",         "g++",    "libx11-dev",
        "libdeflate-dev",  "libsodium-dev", "python3"};
    std::string lines;
    EXPECT_EQ(demo, MakeDryRun("demo", &lines)) << lines;
    EXPECT_THAT(lines, HasSubstr("-DQV_TESTS=OFF")) << lines;

    std::vector<std::string> test = MakeDryRun("test", &lines);
    EXPECT_THAT(test, IsSupersetOf(demo)) << lines;
    for (const char *tool : {"clang", "libgtest-dev", "gcovr", "p7zip-full", "minisign", "lintian",
                             "mandoc", "clang-format-19", "xvfb"}) {
        EXPECT_THAT(test, Contains(tool)) << lines;
    }
    EXPECT_THAT(lines, HasSubstr("-DQV_TESTS=ON")) << lines;
}

// The README's first screen (its first 24 lines) shows how to build with a
// limit on the parallel jobs, make a launcher file and ask it for its own
// options, and the Makefile passes that limit to the build.
TEST_F(Release, ReadmeFirstScreenShowsBuildPackAndHelp)
{
    std::string readme = qvtest::ReadFile(std::string(QV_SOURCE_DIR) + "/README.md");
    size_t end = 0;
    for (int line = 0; line < 24 && end != std::string::npos; line++)
        end = readme.find('\n', end + 1);
    std::string screen = readme.substr(0, end);
    for (const char *command : {"\n    make JOBS=4 ", "\n    build/bin/qvpack create -o my-setup ",
                                "\n    ./my-setup --qvsetup-help "}) {
        EXPECT_THAT(screen, HasSubstr(command));
    }
    std::string lines;
    MakeDryRun("JOBS=4", &lines);
    EXPECT_THAT(lines, HasSubstr("cmake --build /nonexistent/build -j 4\n")) << lines;
}

}  // namespace
