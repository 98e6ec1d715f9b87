// Finding the installation: GetSystemPathFromFileURL through the stand-in
// runtime library loaded from the staging directory (hosts, escapes and
// encodings, every string released, the flag word passed through), its
// fallbacks (a library that does not load, one that lacks a function), and
// FindInstallPath over the version file and "instdb.ins".
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "patch/patch.h"
#include "patch_fixture.h"
#include "staging/staging.h"

namespace {

const char kLibName[] = "libkiv.so.3.0.1";

// A staging directory with the runtime library under kLibName; HOME is the
// test's directory. The test holds its own handle on the library, so that
// the launcher's dlopen finds the same copy and its counters survive the
// launcher's dlclose.
class LookupTest : public PatchFixture {
protected:
    void SetUp() override
    {
        PatchFixture::SetUp();
        ResetStagingState();
        staging_ = MakeDir("stage");
        ASSERT_LT(staging_.size(), (size_t)QV_PATH_SIZE);
        strcpy(gszKivLibName, kLibName);
        setenv("HOME", Dir().c_str(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        unsetenv("LANG");
    }

    void TearDown() override
    {
        // Null in tests that stage no library or stage a file that is none.
        if (lib_)
            dlclose(lib_);
        PatchFixture::TearDown();
    }

    // Stages the stand-in library file (name) as kLibName and opens it.
    void StageLibrary(const char *name = "libkiv.so.3.0.1")
    {
        CopyStandinLibrary(name, std::string("stage/") + kLibName);
        if (HasFatalFailure())
            return;
        lib_ = dlopen((staging_ + "/" + kLibName).c_str(), RTLD_LAZY);
        ASSERT_TRUE(lib_) << dlerror();
    }

    // dlsym gives null for a name the library lacks, so callers assert the pointer before they
    // call through it.
    template <typename F> F Symbol(const char *name) { return (F)dlsym(lib_, name); }

    std::string staging_;
    void *lib_ = nullptr;
};

// Where ok is 0, path is null and is not compared.
struct UrlCase {
    const char *name;
    std::string url;
    const char *locale;  // LC_ALL, or null for none
    int ok;
    const char *path;
};

TEST_F(LookupTest, ConvertsFileUrlsThroughTheRuntimeLibrary)
{
    StageLibrary();
    auto live = Symbol<int32_t (*)(void)>("standin_kiv_liveStrings");
    auto lastFlags = Symbol<uint32_t (*)(void)>("standin_kiv_lastFlags");
    ASSERT_TRUE(live && lastFlags);

    const UrlCase cases[] = {
        {"empty host", "file:///opt/q", nullptr, 1, "/opt/q"},
        {"localhost, escaped blank", "file://localhost/opt/q%20x", nullptr, 1, "/opt/q x"},
        {"UTF-8 locale", "file:///opt/q%C3%BC", "C.UTF-8", 1, "/opt/q\xc3\xbc"},
        {"four-byte UTF-8", "file:///%F0%9F%98%80", "en_US.utf8", 1, "/\xf0\x9f\x98\x80"},
        {"ISO-8859-1 locale", "file:///opt/q%C3%BC", "de_DE.ISO-8859-1", 1, "/opt/q\xfc"},
        {"not representable in ASCII", "file:///opt/q%C3%BC", "C", 0, nullptr},
        {"not representable in Latin-1", "file:///%E2%82%AC", "de_DE.ISO-8859-1", 0, nullptr},
        {"unknown code set", "file:///opt/q", "ja_JP.eucJP", 0, nullptr},
        {"other host", "file://server/opt/q", nullptr, 0, nullptr},
        {"bad escape", "file:///opt/q%zz", nullptr, 0, nullptr},
        {"not UTF-8", "file:///opt/q%FF", "C.UTF-8", 0, nullptr},
        {"no path", "file://localhost", nullptr, 0, nullptr},
        {"other scheme", "http://localhost/opt/q", nullptr, 0, nullptr},
        {"leading blank", " file:///opt/q", nullptr, 0, nullptr},
        {"path that does not fit", "file:///" + std::string(1100, 'p'), nullptr, 0, nullptr},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.locale)
            setenv("LC_ALL", c.locale, 1);
        else
            unsetenv("LC_ALL");
        char out[QV_PATH_SIZE] = "";
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.ok, GetSystemPathFromFileURL(staging_.c_str(), -1, c.url.c_str(), out));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        if (c.ok) {
            EXPECT_STREQ(c.path, out);
            EXPECT_EQ(0x4566u, lastFlags());
        }
        EXPECT_EQ(0, live()) << "a string was not released";
    }
}

// Null leaves the variable unset, which is not the same as setting it to an empty string.
struct EncodingCase {
    const char *lcAll;
    const char *lang;
    uint16_t id;
};

TEST_F(LookupTest, StandinReportsTheLocaleEncoding)
{
    StageLibrary();
    auto encoding = Symbol<uint16_t (*)(void)>("pum_getThreadTextEncoding");
    ASSERT_TRUE(encoding);
    // The code set after the dot decides, in either spelling of UTF-8 and without the "@euro"
    // modifier. A bare de_DE counts as ISO-8859-1, and an unknown code set gives 0.
    const EncodingCase cases[] = {
        {nullptr, nullptr, 1},   // no locale: "C", US-ASCII
        {"POSIX", nullptr, 1},      {"C.UTF-8", nullptr, 3},
        {"en_US.utf8", nullptr, 3}, {"de_DE.ISO-8859-1@euro", nullptr, 2},
        {"de_DE", nullptr, 2},      {"ja_JP.eucJP", nullptr, 0},
        {"", "C.UTF-8", 3},      // an empty LC_ALL does not count
    };
    for (const EncodingCase &c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "(unset)") + " / " +
                     (c.lang ? c.lang : "(unset)"));
        if (c.lcAll)
            setenv("LC_ALL", c.lcAll, 1);
        else
            unsetenv("LC_ALL");
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        EXPECT_EQ(c.id, encoding());
    }
}

TEST_F(LookupTest, LibraryThatDoesNotLoadIsReported)
{
    WriteFile(std::string("stage/") + kLibName, "not a shared library");
    char out[QV_PATH_SIZE];
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, GetSystemPathFromFileURL(staging_.c_str(), -1, "file:///opt/q", out));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, err.find("\ncould not load dll: '")) << err;
    EXPECT_NE(std::string::npos, err.find(kLibName)) << err;
    EXPECT_EQ('\'', err.back());
}

TEST_F(LookupTest, LibraryWithoutOneFunctionFailsSilently)
{
    StageLibrary("libkiv_incomplete.so.3.0.1");
    char out[QV_PATH_SIZE];
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, GetSystemPathFromFileURL(staging_.c_str(), -1, "file:///opt/q", out));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// The test directory is known only when a test runs, so the table writes it as @.
struct InstallCase {
    const char *name;
    const char *library;     // the stand-in staged as the runtime library, or null
    std::string versions;    // .qversionrc, with @ for the test directory
    std::string instdb;      // inst/instdb.ins, empty for none
    const char *dirs;        // directories to make, ';'-separated
    const char *expected;    // program directory below @, null: not found
};

// Names the case in test listings and failure messages.
void PrintTo(const InstallCase &c, std::ostream *os)
{
    *os << c.name;
}

// Only s is scanned, so an @ inside dir is not expanded again. With dir "/tmp/d", "@/net" becomes
// "/tmp/d/net".
std::string Expand(const std::string &s, const std::string &dir)
{
    std::string out;
    for (char c : s) {
        if (c == '@')
            out += dir;
        else
            out += c;
    }
    return out;
}

// Must stay above kInstallCases, which copies it: objects in one file are initialised in the order
// of their definitions.
const std::string kVersions = "[Versions]\nQuillon 6.0=file://@/inst\n";

// With blanks around '=', the value starts with a blank. The library refuses such a URL, while
// unEscapeStr skips the blank, so the lookup still succeeds. A SourcePath counts only if it has a
// program directory: with just "net" made, the result is inst/program.
const InstallCase kInstallCases[] = {
    {"ThroughTheLibrary", kLibName, "[Versions]\nQuillon 6.0=file://@/in%20st\n", "",
     "in st/program", "@/in st/program"},
    {"ThroughTheFallback", nullptr, "[Versions]\nQuillon 6.0=file://@/in%20st\n", "",
     "in st/program", "@/in st/program"},
    {"LibraryWithoutOneFunctionFallsBack", "libkiv_incomplete.so.3.0.1",
     "[Versions]\nQuillon 6.0=file://@/in%20st\n", "", "in st/program", "@/in st/program"},
    {"BlanksAroundEqualsReachTheFallback", kLibName, "[Versions]\nQuillon 6.0 = file://@/inst\n",
     "", "inst/program", "@/inst/program"},
    {"SourcePathWithProgramDirectoryWins", kLibName, kVersions, "SourcePath=\"@/net\"\nEnd\n",
     "inst/program;net/program", "@/net/program"},
    {"SourcePathWithoutOneFallsBack", kLibName, kVersions, "SourcePath=\"@/net\"\n",
     "inst/program;net", "@/inst/program"},
    {"NoProgramDirectory", kLibName, kVersions, "", "inst", nullptr},
    {"ProductNotListed", kLibName, "[Versions]\nQuillmark 6.0=file://@/inst\n", "", "inst/program",
     nullptr},
    {"NoVersionFile", kLibName, "", "", "inst/program", nullptr},
};

// LookupTest is already a testing::Test, so only the parameter interface is added.
class FindInstallPathTest : public LookupTest, public testing::WithParamInterface<InstallCase> {};

TEST_P(FindInstallPathTest, FindsTheProgramDirectoryOfTheProduct)
{
    const InstallCase &c = GetParam();
    if (c.library)
        StageLibrary(c.library);
    if (!c.versions.empty())
        WriteFile(".qversionrc", Expand(c.versions, Dir()));
    if (!c.instdb.empty())
        WriteFile("inst/instdb.ins", Expand(c.instdb, Dir()));
    std::string dirs = c.dirs;
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(';', start);
        if (end == std::string::npos)
            end = dirs.size();
        MakeDir(dirs.substr(start, end - start));
        start = end + 1;
    }

    char out[QV_PATH_SIZE] = "";
    testing::internal::CaptureStderr();
    int found = FindInstallPath(staging_.c_str(), -1, "Quillon 6.0", out);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.expected ? 1 : 0, found);
    if (c.expected) {
        EXPECT_EQ(Expand(c.expected, Dir()), out);
    }
    // Only a conversion without the library has something to say.
    bool bFallback = !c.library && !c.versions.empty();
    EXPECT_EQ(bFallback ? 0u : std::string::npos, err.find("\ncould not load dll: '")) << err;
}

// The names come from PrintTo and become part of the test names, so each must be unique and
// consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FindInstallPathTest, testing::ValuesIn(kInstallCases),
                         testing::PrintToStringParamName());

TEST_F(LookupTest, NoHomeFindsNothing)
{
    WriteFile(".qversionrc", "[Versions]\nQuillon 6.0=" + Dir() + "\n");
    MakeDir("program");
    unsetenv("HOME");
    char out[QV_PATH_SIZE];
    EXPECT_EQ(0, FindInstallPath(staging_.c_str(), -1, "Quillon 6.0", out));
}

} // namespace
