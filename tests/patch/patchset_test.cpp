// Patch sets end to end: launcher files built with qvpack and run through
// bin/setup with HOME pointing at a test directory. The installation is
// found through .qversionrc (or -patch), the files patch.inf lists land in
// the staging directory under their own names with their times and mode
// 0700, a file the patch set brought itself stays, wildcard entries copy
// what matches, KIV_FONTPATH_PRIVATE and zimrc reach the setup program; and
// every failure of patch mode ends the run with its message and status 255
// before the setup program starts (a line that cannot be counted even
// before the main pass); a FIFO, a device or a directory in the
// installation among them, which end the run without a wait.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "patch_fixture.h"
#include "support/proc.h"
#include "support/standin_report.h"
#include "support/tempdir.h"
#include "support/zipwriter.h"

namespace {

// The installation's files keep this modification time (2001-09-09).
const time_t kInstallTime = 1000000000;

// Start script of the patch set: records the staged files' times and modes
// and the content of libfoo.so, then runs the stand-in setup program.
const char kStartScript[] =
    "#!/bin/sh\n"
    "here=`dirname \"$0\"`\n"
    "cd \"$here\" && stat -c '%n %Y %a' * > \"$SETUP_REPORT.stat\"\n"
    "cat \"$here/libfoo.so\" > \"$SETUP_REPORT.foo\" 2>/dev/null\n"
    "cd - >/dev/null\n"
    "exec \"$here/setup.bin\" \"$@\"\n";

class PatchSetTest : public PatchFixture {
protected:
    void SetUp() override
    {
        PatchFixture::SetUp();
        inst_ = Dir() + "/inst";
        InstallFile("program/libfoo.so", "installed foo");
        InstallFile("program/libbar.so", "installed bar");
        InstallFile("program/libbaz.so", "installed baz");
        InstallFile("program/resource/bar01.res", "bar01");
        InstallFile("program/resource/bar02.res", "bar02");
        InstallFile("program/resource/bar1.res", "bar1");
        InstallFile("program/resource/other.res", "other");
        MakeDir("shared");  // a SourcePath without a program directory
        WriteFile("inst/instdb.ins", "Installation\nSourcePath=\"" + Dir() + "/shared\"\nEnd\n");
        MakeDir("home");
        MakeDir("tmp");
        MakeDir("out");
        setenv("HOME", (Dir() + "/home").c_str(), 1);
        setenv("TMP", (Dir() + "/tmp").c_str(), 1);
        unsetenv("TEMP");
        unsetenv("KIV_FONTPATH_PRIVATE");
        setenv("SETUP_REPORT", (Dir() + "/report").c_str(), 1);
        unsetenv("SETUP_EXIT");
        WriteVersions("Quillon 6.0", "file://" + inst_);
    }

    void InstallFile(const std::string &rel, const std::string &content)
    {
        std::string path = WriteFile("inst/" + rel, content);
        struct utimbuf times = {kInstallTime, kInstallTime};
        utime(path.c_str(), &times);
    }

    void WriteVersions(const std::string &product, const std::string &url)
    {
        WriteFile("home/.qversionrc", "[Common]\nx=1\n[Versions]\n" + product + "=" + url + "\n");
    }

    // Writes a ZIP file of stored members into the member directory.
    void Zip(const std::string &name, const std::vector<zipw::Entry> &entries)
    {
        zipw::Archive a;
        a.entries = entries;
        members_.push_back(WriteFile("members/" + name, zipw::Build(a)));
    }

    // Builds out/patchset: the runtime library (library pass), the setup
    // program with its own libfoo.so (main pass), patch.inf (unless null)
    // and one product archive.
    std::string BuildPatchSet(const char *patchInf)
    {
        return BuildLauncher("patchset", patchInf, {zipw::File("readme.txt", "the product")});
    }

    // Builds out/<name> with the two setup archives, patch.inf (unless
    // null) and the product archive f_product.zip holding product.
    std::string BuildLauncher(const std::string &name, const char *patchInf,
                              const std::vector<zipw::Entry> &product)
    {
        std::string bin = std::string(QV_BUILD_DIR) + "/standin/setup/setup.bin";
        std::string lib = ReadFile(std::string(QV_BUILD_DIR) + "/standin/libkiv.so.3.0.1");
        std::string setupBin = ReadFile(bin);
        EXPECT_NE("<missing>", lib) << "the stand-ins are not built (target standin_all)";
        EXPECT_NE("<missing>", setupBin);
        members_.clear();
        Zip("f0_kiv.zip", {zipw::File("libkiv.so.3.0.1", lib, 8, 0755)});
        Zip("f0_setup.zip",
            {zipw::File("setup", kStartScript, 0, 0755), zipw::File("setup.bin", setupBin, 8, 0755),
             zipw::File("libfoo.so", "patch set foo")});
        if (patchInf)
            members_.push_back(WriteFile("members/patch.inf", patchInf));
        Zip("f_product.zip", product);

        std::string out = Dir() + "/out/" + name;
        std::vector<std::string> argv = {std::string(QV_BIN_DIR) + "/qvpack", "create", "-o", out};
        argv.insert(argv.end(), members_.begin(), members_.end());
        qvtest::ProcResult r = qvtest::Run(argv);
        EXPECT_EQ(0, r.status) << r.err;
        return out;
    }

    qvtest::ProcResult RunLauncher(const std::string &launcher, std::vector<std::string> args,
                                   int timeoutSeconds = 60)
    {
        qvtest::ProcOptions options;
        options.argv = {launcher, "-r:test"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.timeoutSeconds = timeoutSeconds;
        return qvtest::RunProcess(options);
    }

    // The stand-in's report (no lines when it is missing).
    qvtest::Report Report(const char *suffix = "")
    {
        qvtest::Report report;
        report.Load(Dir() + "/report" + suffix);
        return report;
    }

    // Entries left in the temporary directory (staging directories that a
    // failed run leaves behind).
    std::vector<std::string> Leftovers() { return qvtest::ListDir(Dir() + "/tmp"); }

    std::string inst_;
    std::vector<std::string> members_;
};

const char kPatchList[] =
    "Quillmark 6.0;Quillon 6.0\r\n"
    "libfoo.so\r\n"
    "libbar.so\r\n"
    "\r\n"
    "resource/bar??.res\r\n"
    "lib*.so\r\n";

TEST_F(PatchSetTest, CopiesTheListedFilesFromTheInstallation)
{
    std::string launcher = BuildPatchSet(kPatchList);
    qvtest::ProcResult r = RunLauncher(launcher, {});
    ASSERT_EQ(0, r.status) << r.err;

    qvtest::Report report = Report();
    EXPECT_TRUE(report.Has("env KIV_FONTPATH_PRIVATE " + inst_ + "/share/fonts/truetype"));
    EXPECT_TRUE(report.Has("file zimrc ZIM_SERVICES = applicat.rdb"));
    EXPECT_TRUE(report.Has("final-lf zimrc 0"));
    for (const char *name : {"libbar.so", "libbaz.so", "bar01.res", "bar02.res"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(report.Has(std::string("entry ") + name + " file 0700"));
        EXPECT_TRUE(Report(".stat").Has(std::string(name) + " " +
                                        std::to_string((long)kInstallTime) + " 700"));
    }
    EXPECT_FALSE(report.Has("entry bar1.res file 0700"));
    EXPECT_FALSE(report.Has("entry other.res file 0700"));
    EXPECT_FALSE(report.Has("entry resource dir 0700"));
    // The patch set's own copy wins over the installation's.
    EXPECT_EQ("patch set foo", ReadFile(Dir() + "/report.foo"));
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PatchSetTest, LongTemporaryDirectoryStagesThePatchList)
{
    // A temporary directory of 239 characters: the staging directory's own
    // path is longer than the archive reader's output buffer, as plain
    // setup sets already allow.
    std::string tmp = Dir() + "/tmp";
    while (tmp.size() < 239)
        tmp += "/" + std::string(std::min<size_t>(60, 239 - tmp.size() - 1), 't');
    ASSERT_EQ(239u, tmp.size());
    MakeDir(tmp.substr(Dir().size() + 1));
    setenv("TMP", tmp.c_str(), 1);

    std::string launcher = BuildPatchSet("Quillon 6.0\r\nlibbar.so\r\nresource/bar??.res\r\n");
    qvtest::ProcResult r = RunLauncher(launcher, {});
    ASSERT_EQ(0, r.status) << r.err;
    qvtest::Report report = Report();
    EXPECT_EQ(qvtest::MaskStagingNames(report.First("staging")), tmp + "/qvXXXXXXXX.tmp");
    EXPECT_TRUE(report.Has("entry libbar.so file 0700"));
    EXPECT_TRUE(report.Has("entry bar01.res file 0700"));
    EXPECT_TRUE(report.Has("file zimrc ZIM_SERVICES = applicat.rdb"));
    EXPECT_TRUE(qvtest::ListDir(tmp).empty());
}

TEST_F(PatchSetTest, PatchOptionNamesTheInstallation)
{
    WriteFile("home/.qversionrc", "");
    std::string launcher = BuildPatchSet("Quillon 6.0\r\nlibbar.so\r\n");
    const std::vector<std::vector<std::string>> forms = {{"-patch", inst_}, {"-patch:" + inst_}};
    for (const std::vector<std::string> &args : forms) {
        SCOPED_TRACE(args[0]);
        qvtest::ProcResult r = RunLauncher(launcher, args);
        ASSERT_EQ(0, r.status) << r.err;
        qvtest::Report report = Report();
        EXPECT_TRUE(report.Has("env KIV_FONTPATH_PRIVATE " + inst_ + "/share/fonts/truetype"));
        EXPECT_TRUE(report.Has("entry libbar.so file 0700"));
        EXPECT_TRUE(report.Has("arg 2 " + args[0]));
    }
}

TEST_F(PatchSetTest, WithoutPatchListTheRunIsNoPatchSet)
{
    std::string launcher = BuildPatchSet(nullptr);
    qvtest::ProcResult r = RunLauncher(launcher, {});
    ASSERT_EQ(0, r.status) << r.err;
    qvtest::Report report = Report();
    EXPECT_TRUE(report.Has("env KIV_FONTPATH_PRIVATE (unset)"));
    EXPECT_TRUE(report.Has("file zimrc ZIM_SERVICES = setup_services.rdb"));
    EXPECT_FALSE(report.Has("entry libbar.so file 0700"));
}

struct FailCase {
    const char *name;
    const char *patchInf;
    const char *versions;          // .qversionrc line after [Versions], null: as set up
    std::vector<std::string> args;
    std::string message;           // @ stands for the test directory, % for the launcher
    bool bStagingMessage;          // message names the staging directory: compared up to it
};

std::string Expand(const std::string &s, const std::string &dir, const std::string &launcher)
{
    std::string out;
    for (char c : s) {
        if (c == '@')
            out += dir;
        else if (c == '%')
            out += launcher;
        else
            out += c;
    }
    return out;
}

TEST_F(PatchSetTest, FailuresEndTheRunBeforeTheSetupProgram)
{
    const FailCase cases[] = {
        {"product not installed",
         "Quillon 6.0; Quillmark 6.0\r\nlibbar.so\r\n",
         "Quillmark 6.0=file://@/inst",
         {},
         "\nQuillon 6.0 / Quillmark 6.0 was not found on your system."
         "\nTo specify the folder manually use:\n\n% -patch <path to installation>\n",
         false},
        {"invalid -patch path",
         "Quillon 6.0\r\nlibbar.so\r\n",
         nullptr,
         {"-patch", "@/none"},
         "\nPath to office installation is invalid '@/none'!\n",
         false},
        {"empty first line",
         "\r\nlibbar.so\r\n",
         nullptr,
         {},
         "\nerror in patch file '@/tmp/",
         true},
        {"missing file",
         "Quillon 6.0\r\nlibbar.so\r\nnone.so\r\n",
         nullptr,
         {},
         "\nerror copying file 'none.so'\nfrom: @/inst/program\nto: @/tmp/",
         true},
        {"wildcard without a match",
         "Quillon 6.0\r\nresource/*.none\r\n",
         nullptr,
         {},
         "\nerror copying file 'resource/*.none'\nfrom: @/inst/program\nto: @/tmp/",
         true},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.versions)
            WriteFile("home/.qversionrc", "[Versions]\n" + Expand(c.versions, Dir(), "") + "\n");
        else
            WriteVersions("Quillon 6.0", "file://" + inst_);
        std::string launcher = BuildPatchSet(c.patchInf);
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(Expand(a, Dir(), launcher));
        unlink((Dir() + "/report").c_str());

        qvtest::ProcResult r = RunLauncher(launcher, args);
        EXPECT_EQ(255, r.status);
        std::string expected = Expand(c.message, Dir(), launcher);
        if (c.bStagingMessage) {
            EXPECT_NE(std::string::npos, r.err.find(expected)) << r.err;
        } else {
            EXPECT_EQ(expected, r.err);
        }
        EXPECT_EQ("<missing>", ReadFile(Dir() + "/report")) << "the setup program ran";
        // The run stopped before the main pass: what is left of the
        // staging directory holds no file of the setup program's archive.
        for (const std::string &left : Leftovers()) {
            EXPECT_FALSE(qvtest::Exists(Dir() + "/tmp/" + left + "/setup.bin"));
            qvtest::RemoveTree(Dir() + "/tmp/" + left);
        }
    }
}

TEST_F(PatchSetTest, WhatIsNoRegularFileEndsTheRunWithoutAWait)
{
    std::string prog = inst_ + "/program/";
    MakeIrregularFiles("inst/program");
    for (const IrregularCase &c : kIrregularCases) {
        SCOPED_TRACE(c.line);
        std::string launcher =
            BuildPatchSet((std::string("Quillon 6.0\r\nlibbar.so\r\n") + c.line + "\r\n").c_str());
        unlink((Dir() + "/report").c_str());
        // A wait or an endless copy would show as the time-out's kill.
        qvtest::ProcResult r = RunLauncher(launcher, {}, 20);
        EXPECT_EQ(255, r.status);
        EXPECT_NE(std::string::npos,
                  r.err.find("\nnot a regular file: '" + prog + c.shown +
                             "'\nerror copying file '" + c.line + "'\nfrom: " + inst_ +
                             "/program\nto: " + Dir() + "/tmp/"))
            << r.err;
        EXPECT_EQ("<missing>", ReadFile(Dir() + "/report")) << "the setup program ran";
        EXPECT_TRUE(Leftovers().empty());
        for (const std::string &left : Leftovers())
            qvtest::RemoveTree(Dir() + "/tmp/" + left);
    }
}

TEST_F(PatchSetTest, InstalledProductIsFoundThroughTheVersionFile)
{
    const std::string versions =
        "[Common]\nx=1\n[Versions]\nQuillon 6.0 = file:///old\n"
        "Other 1.0=file:///other\n[Later]\ny=2\n";
    WriteFile("home/.qversionrc", versions);
    std::string product = BuildLauncher("product", nullptr,
                                        {zipw::File("instdb.ins", "Installation\nEnd\n"),
                                         zipw::File("program/libbar.so", "installed bar"),
                                         zipw::File("program/resource/bar01.res", "bar01", 8)});
    std::string target = Dir() + "/opt/q 6";
    qvtest::ProcResult r = RunLauncher(product, {"-install", target, "-product", "Quillon 6.0"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("installed bar", ReadFile(target + "/program/libbar.so"));
    EXPECT_EQ("bar01", ReadFile(target + "/program/resource/bar01.res"));
    // The product's line is replaced in place; everything else stays.
    std::string url = "file://" + Dir() + "/opt/q%206";
    EXPECT_EQ("[Common]\nx=1\n[Versions]\nQuillon 6.0=" + url +
                  "\nOther 1.0=file:///other\n[Later]\ny=2\n",
              ReadFile(Dir() + "/home/.qversionrc"));

    std::string patchSet = BuildPatchSet("Quillon 6.0\r\nlibbar.so\r\nresource/bar01.res\r\n");
    r = RunLauncher(patchSet, {});
    ASSERT_EQ(0, r.status) << r.err;
    qvtest::Report report = Report();
    EXPECT_TRUE(report.Has("env KIV_FONTPATH_PRIVATE " + target + "/share/fonts/truetype"));
    EXPECT_TRUE(report.Has("entry libbar.so file 0700"));
    EXPECT_TRUE(report.Has("entry bar01.res file 0700"));
}

TEST_F(PatchSetTest, InstallStartsAVersionFileWhenThereIsNone)
{
    unlink((Dir() + "/home/.qversionrc").c_str());
    std::string product = BuildLauncher("product", nullptr, {zipw::File("program/a", "a")});
    qvtest::ProcResult r =
        RunLauncher(product, {"-install", Dir() + "/q", "-product", "Quillmark 6.0"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("[Versions]\nQuillmark 6.0=file://" + Dir() + "/q\n",
              ReadFile(Dir() + "/home/.qversionrc"));
    EXPECT_EQ("a", ReadFile(Dir() + "/q/program/a"));
}

TEST_F(PatchSetTest, LooseFilesApplyThePatchToo)
{
    std::string launcher = BuildPatchSet(kPatchList);
    std::string loose = MakeDir("loose");
    qvtest::ProcResult x = RunLauncher(launcher, {"-extract", loose});
    ASSERT_EQ(0, x.status) << x.err;
    qvtest::ProcResult r = RunLauncher(loose + "/setup", {});
    ASSERT_EQ(0, r.status) << r.err;
    qvtest::Report report = Report();
    EXPECT_TRUE(report.Has("entry libbar.so file 0700"));
    EXPECT_TRUE(report.Has("entry bar02.res file 0700"));
    EXPECT_TRUE(report.Has("file zimrc ZIM_SERVICES = applicat.rdb"));
    EXPECT_EQ("patch set foo", ReadFile(Dir() + "/report.foo"));
}

} // namespace
