// HandlePatch and CopyFilesWithWildcard in-process, in loose-file mode
// (patch.inf beside the launcher): the count pass adds exactly the listed
// files' sizes; both passes stop at the first line that cannot be handled
// and name it; a line of 1024 characters or more fails as a whole; product
// names are split at ';' only; trailing blanks belong to an entry; a
// wildcard copies only files and never a subdirectory;
// anything but a regular file fails its line without a wait, and the copy
// pass holds each file to the size the count pass counted.
// The whole road through a launcher file is in patchset_test.cpp.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "patch/patch.h"
#include "patch_fixture.h"
#include "staging/staging_internal.h"

namespace {

// An installation inst/program with libfoo.so (3 bytes), libbar.so (5),
// resource/bar01.res (7), resource/bar1.res; the user's version file lists
// it as "Quillon 6.0"; the launcher's directory holds patch.inf; the
// staging directory holds the runtime library.
class HandlePatchTest : public PatchFixture {
protected:
    void SetUp() override
    {
        PatchFixture::SetUp();
        ResetStagingState();
        std::string stage = MakeDir("stage");
        std::string launcherDir = MakeDir("launcher");
        ASSERT_LT(stage.size() + 20, sizeof gStagingDir.szPath);
        strcpy(gStagingDir.szPath, stage.c_str());
        strcpy(gszProgramDir, launcherDir.c_str());
        gszPatchPath[0] = '\0';
        gpProgramName = "./patchset";
        setenv("HOME", Dir().c_str(), 1);
        unsetenv("KIV_FONTPATH_PRIVATE");

        WriteFile("inst/program/libfoo.so", "foo");
        WriteFile("inst/program/libbar.so", "bar!!");
        WriteFile("inst/program/resource/bar01.res", "bar01..");
        WriteFile("inst/program/resource/bar1.res", "x");
        WriteFile(".qversionrc", "[Versions]\nQuillon 6.0=file://" + Dir() + "/inst\n");
        strcpy(gszKivLibName, "libkiv.so.3.0.1");
        CopyStandinLibrary("libkiv.so.3.0.1", "stage/libkiv.so.3.0.1");
    }

    // A new patch list; the staged copy of an earlier one (which CopyFile
    // would not replace) is removed.
    void WritePatchList(const std::string &content)
    {
        WriteFile("launcher/patch.inf", content);
        unlink((std::string(gStagingDir.szPath) + "/patch.inf").c_str());
    }

    // Runs one pass; returns its result, the stderr text in *err.
    int Pass(int bCountOnly, std::string *err, unsigned char *pbIsPatch = nullptr)
    {
        unsigned char bIsPatch = 7;
        testing::internal::CaptureStderr();
        int rc = HandlePatch(nullptr, gStagingDir.szPath, gStagingDir.nFd, &bIsPatch, bCountOnly);
        *err = testing::internal::GetCapturedStderr();
        if (pbIsPatch)
            *pbIsPatch = bIsPatch;
        return rc;
    }

    // Runs the count pass and, when it succeeds, the copy pass, as staging
    // does; returns the result of the last pass run, the stderr text of
    // both in *err.
    int BothPasses(std::string *err)
    {
        std::string copyErr;
        int rc = Pass(1, err);
        if (rc != 1)
            return rc;
        rc = Pass(0, &copyErr);
        *err += copyErr;
        return rc;
    }

    std::string Staged(const char *name) { return ReadFile(Dir() + "/stage/" + name); }

    std::string CopyError(const std::string &line)
    {
        return "\nerror copying file '" + line + "'\nfrom: " + Dir() +
               "/inst/program\nto: " + Dir() + "/stage\n";
    }
};

TEST_F(HandlePatchTest, NoPatchListIsNoPatchSet)
{
    std::string err;
    unsigned char bIsPatch;
    EXPECT_EQ(1, Pass(1, &err, &bIsPatch));
    EXPECT_EQ(0, bIsPatch);
    EXPECT_EQ(1, Pass(0, &err, &bIsPatch));
    EXPECT_EQ(0, bIsPatch);
    EXPECT_EQ("", err);
    EXPECT_EQ(0u, nMinTempSize);
    EXPECT_EQ(nullptr, getenv("KIV_FONTPATH_PRIVATE"));
}

TEST_F(HandlePatchTest, PatchListThatCannotBeStagedFailsThePatchSet)
{
    WritePatchList("Quillon 6.0\nlibfoo.so\n");
    strcat(gStagingDir.szPath, "/missing");
    std::string err;
    unsigned char bIsPatch;
    EXPECT_EQ(0, Pass(1, &err, &bIsPatch));
    EXPECT_EQ(1, bIsPatch);
    EXPECT_EQ("\nerror in patch file '" + Dir() + "/stage/missing/patch.inf'", err);
}

TEST_F(HandlePatchTest, CountPassAddsTheListedSizesOnly)
{
    WritePatchList("Quillon 6.0\r\nlibfoo.so\r\n\r\nresource/bar??.res\r\n");
    std::string err;
    unsigned char bIsPatch;
    EXPECT_EQ(1, Pass(1, &err, &bIsPatch));
    EXPECT_EQ("", err);
    EXPECT_EQ(1, bIsPatch);
    EXPECT_EQ(3u + 7u, nMinTempSize);
    EXPECT_EQ(3 + 7, gnTotalSize);
    EXPECT_EQ("<missing>", Staged("libfoo.so"));
    EXPECT_EQ(nullptr, getenv("KIV_FONTPATH_PRIVATE"));
}

TEST_F(HandlePatchTest, CopyPassCopiesAndSetsTheFontPath)
{
    WritePatchList("Quillon 6.0\r\nlibfoo.so\r\nlib*.so\r\nresource/bar??.res\r\n");
    std::string err;
    EXPECT_EQ(1, BothPasses(&err));
    EXPECT_EQ("", err);
    EXPECT_EQ("foo", Staged("libfoo.so"));
    EXPECT_EQ("bar!!", Staged("libbar.so"));
    EXPECT_EQ("bar01..", Staged("bar01.res"));
    EXPECT_EQ("<missing>", Staged("bar1.res"));
    EXPECT_EQ("KIV_FONTPATH_PRIVATE=" + Dir() + "/inst/share/fonts/truetype",
              std::string(gszFontPathEnv));
    ASSERT_NE(nullptr, getenv("KIV_FONTPATH_PRIVATE"));
    EXPECT_EQ(Dir() + "/inst/share/fonts/truetype", getenv("KIV_FONTPATH_PRIVATE"));
}

struct FailCase {
    const char *name;
    std::string list;
    int bCountOnly;
    const char *failedLine;   // the line named in the message
    const char *notCopied;    // a file of a later line that stays out
};

TEST_F(HandlePatchTest, StopsAtTheFirstLineThatFails)
{
    const FailCase cases[] = {
        {"missing file, count pass", "Quillon 6.0\nnone.so\nlibfoo.so\n", 1, "none.so", nullptr},
        {"missing file, copy pass", "Quillon 6.0\nnone.so\nlibfoo.so\n", 0, "none.so", "libfoo.so"},
        {"wildcard without a match", "Quillon 6.0\n*.none\nlibfoo.so\n", 0, "*.none", "libfoo.so"},
        {"wildcard directory part", "Quillon 6.0\nres*/bar01.res\n", 0, "res*/bar01.res", nullptr},
        {"trailing blank belongs to the entry", "Quillon 6.0\nlibfoo.so \nlibbar.so\n", 0,
         "libfoo.so ", "libbar.so"},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        WritePatchList(c.list);
        std::string err;
        EXPECT_EQ(0, Pass(c.bCountOnly, &err));
        EXPECT_EQ(CopyError(c.failedLine), err);
        if (c.notCopied) {
            EXPECT_EQ("<missing>", Staged(c.notCopied));
        }
        EXPECT_EQ(nullptr, getenv("KIV_FONTPATH_PRIVATE"));
    }
}

TEST_F(HandlePatchTest, EntriesReachingOutsideTheProgramDirectoryFailTheirLine)
{
    // The staging directory one level deeper, so that a copy that escaped
    // it would still land inside the test directory.
    std::string deep = MakeDir("stage/deep");
    strcpy(gStagingDir.szPath, deep.c_str());
    strcpy(gszPatchPath, (Dir() + "/inst").c_str());
    MakeDir("inst/program/x");
    WriteFile("inst/escaped", "outside the program directory");
    WriteFile("inst/program/lib..x.so", "dots");
    const struct {
        const char *name;
        const char *entry;
        int bCountOnly;
    } cases[] = {
        {"parent components, count pass", "x/../../escaped", 1},
        {"parent components, copy pass", "x/../../escaped", 0},
        {"absolute entry", "/libfoo.so", 0},
        {"wildcard in the parent directory", "../escap?d", 0},
        {"backslash separators", "x\\..\\..\\escaped", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WritePatchList(std::string("Quillon 6.0\n") + c.entry + "\nlibfoo.so\n");
        nMinTempSize = 0;
        std::string err;
        EXPECT_EQ(0, Pass(c.bCountOnly, &err));
        EXPECT_EQ("\nerror copying file '" + std::string(c.entry) + "'\nfrom: " + Dir() +
                      "/inst/program\nto: " + deep + "\n",
                  err);
        EXPECT_EQ(0u, nMinTempSize);
        EXPECT_EQ(qvtest::ListDir(deep), std::vector<std::string>{"patch.inf"});
        EXPECT_FALSE(qvtest::Exists(Dir() + "/escaped"));
        EXPECT_FALSE(qvtest::Exists(Dir() + "/stage/escaped"));
    }

    // Dots inside a name are no parent component.
    WritePatchList("Quillon 6.0\nlib..x.so\n");
    std::string err;
    EXPECT_EQ(1, BothPasses(&err));
    EXPECT_EQ("", err);
    EXPECT_EQ("dots", ReadFile(deep + "/lib..x.so"));
}

TEST_F(HandlePatchTest, LineOf1024CharactersOrMoreFailsAsAWhole)
{
    // Lines are read into 1024-byte buffers: 1023 characters fit, a longer
    // line fails as a whole and is never acted on in part. The entries end
    // in stars, so that any piece of them would still match "libfoo.so";
    // a piece of the product line would lose the end of the one product
    // installed.
    auto entry = [](size_t len) { return "libfoo.so" + std::string(len - 9, '*'); };
    auto products = [](size_t len) {
        const std::string last = ";Quillon 6.0";
        return std::string(len - last.size(), 'p') + last;
    };
    const std::string longLine = std::string(1500, 'l');
    const std::string listError = "\nerror in patch file '" + Dir() + "/stage/patch.inf'";
    const struct {
        const char *name;
        std::string list;
        std::string err;    // empty: both passes succeed
    } cases[] = {
        {"entry of 1023 characters", "Quillon 6.0\n" + entry(1023) + "\n", ""},
        {"entry of 1024 characters", "Quillon 6.0\n" + entry(1024) + "\nlibbar.so\n",
         CopyError(entry(1023))},
        {"entry of 1025 characters", "Quillon 6.0\n" + entry(1025) + "\nlibbar.so\n",
         CopyError(entry(1023))},
        {"entry of 1500 characters", "Quillon 6.0\n" + longLine + "\nlibfoo.so\n",
         CopyError(longLine.substr(0, 1023))},
        {"product line of 1023 characters", products(1023) + "\nlibfoo.so\n", ""},
        {"product line of 1024 characters", products(1024) + "\nlibfoo.so\n", listError},
        {"product line of 1025 characters", products(1025) + "\nlibfoo.so\n", listError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WritePatchList(c.list);
        for (const char *name : {"libfoo.so", "libbar.so"})
            unlink((Dir() + "/stage/" + name).c_str());
        std::string err;
        if (c.err.empty()) {
            EXPECT_EQ(1, BothPasses(&err));
            EXPECT_EQ("", err);
            EXPECT_EQ("foo", Staged("libfoo.so"));
            continue;
        }
        for (int bCountOnly : {1, 0}) {
            EXPECT_EQ(0, Pass(bCountOnly, &err));
            EXPECT_EQ(c.err, err);
        }
        EXPECT_EQ("<missing>", Staged("libfoo.so"));
        EXPECT_EQ("<missing>", Staged("libbar.so"));
    }
}

TEST_F(HandlePatchTest, ProductNamesAreSplitAtSemicolonsOnly)
{
    std::string notFound =
        "\nQuillon 6.0 / Quillmark 6.0 was not found on your system."
        "\nTo specify the folder manually use:\n"
        "\n./patchset -patch <path to installation>\n";
    std::string err;
    WriteFile(".qversionrc", "[Versions]\nQuillmark 6.0=file://" + Dir() + "/inst\n");
    WritePatchList("Quillon 6.0; Quillmark 6.0\nlibfoo.so\n");
    EXPECT_EQ(0, Pass(0, &err));
    EXPECT_EQ(notFound, err);

    WritePatchList("Quillon 6.0;Quillmark 6.0\nlibfoo.so\n");
    EXPECT_EQ(1, BothPasses(&err));
    EXPECT_EQ("foo", Staged("libfoo.so"));
}

TEST_F(HandlePatchTest, PatchPathOptionNamesTheInstallation)
{
    WritePatchList("Quillon 6.0\nlibfoo.so\n");
    unsetenv("HOME");
    strcpy(gszPatchPath, (Dir() + "/inst").c_str());
    std::string err;
    EXPECT_EQ(1, BothPasses(&err));
    EXPECT_EQ("", err);
    EXPECT_EQ("foo", Staged("libfoo.so"));
    EXPECT_EQ(Dir() + "/inst/share/fonts/truetype", getenv("KIV_FONTPATH_PRIVATE"));
}

TEST_F(HandlePatchTest, FontPathThatDoesNotFitIsReported)
{
    // An installation root of about 1000 characters: its program directory
    // fits the 1024-byte buffers, the font path assignment does not.
    std::string root = "inst";
    while (Dir().size() + root.size() < 990)
        root += "/" + std::string(60, 'd');
    WriteFile(root + "/program/libfoo.so", "deep foo");
    ASSERT_LT(Dir().size() + root.size() + 9, (size_t)QV_PATH_SIZE);
    strcpy(gszPatchPath, (Dir() + "/" + root).c_str());
    WritePatchList("Quillon 6.0\nlibfoo.so\n");
    std::string err;
    EXPECT_EQ(0, BothPasses(&err));
    EXPECT_EQ(0u, err.find("\ncould not set fontpath: 'KIV_FONTPATH_PRIVATE=" + Dir())) << err;
    EXPECT_EQ(nullptr, getenv("KIV_FONTPATH_PRIVATE"));
    EXPECT_EQ("deep foo", Staged("libfoo.so"));
}

TEST_F(HandlePatchTest, WildcardCopiesFilesButNotSubdirectories)
{
    MakeDir("inst/program/resource/bar02.res");
    EXPECT_EQ(1, CopyFilesWithWildcard((Dir() + "/inst/program").c_str(), gStagingDir.szPath,
                                       "resource/bar??.res", 1));
    EXPECT_EQ(1, CopyFilesWithWildcard((Dir() + "/inst/program").c_str(), gStagingDir.szPath,
                                       "resource/bar??.res", 0));
    EXPECT_EQ("bar01..", Staged("bar01.res"));
    struct stat st;
    EXPECT_NE(0, stat((Dir() + "/stage/bar02.res").c_str(), &st));
    // Only the subdirectory matches: nothing to copy.
    EXPECT_EQ(0, CopyFilesWithWildcard((Dir() + "/inst/program").c_str(), gStagingDir.szPath,
                                       "resource/bar02*", 0));
    EXPECT_EQ(0, CopyFilesWithWildcard((Dir() + "/none").c_str(), gStagingDir.szPath, "*", 0));
}

TEST_F(HandlePatchTest, RefusesWhatIsNoRegularFile)
{
    // A wait (a FIFO without a writer) or an endless source (/dev/zero)
    // would never end the pass: the alarm ends the test instead.
    alarm(20);
    std::string prog = Dir() + "/inst/program/";
    MakeIrregularFiles("inst/program");
    for (const IrregularCase &c : kIrregularCases) {
        for (int bCountOnly : {1, 0}) {
            SCOPED_TRACE(std::string(c.line) + (bCountOnly ? ", count pass" : ", copy pass"));
            WritePatchList(std::string("Quillon 6.0\n") + c.line + "\nlibfoo.so\n");
            nMinTempSize = 0;
            std::string err;
            EXPECT_EQ(0, Pass(bCountOnly, &err));
            EXPECT_EQ("\nnot a regular file: '" + prog + c.shown + "'" + CopyError(c.line), err);
            EXPECT_EQ(0u, nMinTempSize);
            EXPECT_EQ(qvtest::ListDir(Dir() + "/stage"),
                      (std::vector<std::string>{"libkiv.so.3.0.1", "patch.inf"}));
        }
    }

    // Nor is a patch list beside the launcher that is none.
    unlink((Dir() + "/launcher/patch.inf").c_str());
    unlink((Dir() + "/stage/patch.inf").c_str());
    ASSERT_EQ(0, mkfifo((Dir() + "/launcher/patch.inf").c_str(), 0600));
    std::string err;
    unsigned char bIsPatch;
    EXPECT_EQ(0, Pass(1, &err, &bIsPatch));
    EXPECT_EQ(1, bIsPatch);
    EXPECT_EQ("\nnot a regular file: '" + Dir() + "/launcher/patch.inf'\nerror in patch file '" +
                  Dir() + "/stage/patch.inf'",
              err);
}

TEST_F(HandlePatchTest, CopyPassHoldsEachFileToItsCountedSize)
{
    std::string prog = Dir() + "/inst/program/";
    const struct {
        const char *name;
        const char *list;
        const char *changed;    // the file changed between the passes
        std::string content;    // its content then
        const char *failed;     // the line named, or null: the pass succeeds
    } cases[] = {
        {"a file grew", "libfoo.so", "libfoo.so", "foo and more", "libfoo.so"},
        {"a file matching a wildcard grew", "lib*.so", "libbar.so", "bar!!!", "lib*.so"},
        {"a file appeared", "lib*.so", "libnew.so", "new", "lib*.so"},
        {"an empty file appeared", "lib*.so", "libnew.so", "", nullptr},
        {"a file shrank", "libfoo.so", "libfoo.so", "f", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::RemoveTree(Dir() + "/inst/program");
        WriteFile("inst/program/libfoo.so", "foo");
        WriteFile("inst/program/libbar.so", "bar!!");
        for (const char *name : {"libfoo.so", "libbar.so", "libnew.so"})
            unlink((Dir() + "/stage/" + name).c_str());
        WritePatchList(std::string("Quillon 6.0\n") + c.list + "\n");
        std::string err;
        EXPECT_EQ(1, Pass(1, &err));
        EXPECT_EQ("", err);

        WriteFile(std::string("inst/program/") + c.changed, c.content);
        EXPECT_EQ(c.failed ? 0 : 1, Pass(0, &err));
        if (c.failed) {
            EXPECT_EQ("\nfile changed since its size was counted: '" + prog + c.changed + "'" +
                          CopyError(c.failed),
                      err);
            EXPECT_EQ("<missing>", Staged(c.changed));
        } else {
            EXPECT_EQ("", err);
            EXPECT_EQ(c.content, Staged(c.changed));
        }
    }
}

} // namespace
