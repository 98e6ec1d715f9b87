// The launcher file's own options ("--qvsetup-..."), end to end: what each
// prints and its status, that none of them reaches the setup program
// (the stand-in's report), and that nothing stays in the temporary
// directory but the staging directory that "--qvsetup-keep" keeps;
// "--qvsetup-check" checks the launcher file as qvpack verify does.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "launcher_kit.h"
#include "support/standin_report.h"
#include "support/tempdir.h"

namespace {

TEST(LauncherOwnOptions, AreConsumedAndNeverReachTheSetupProgram)
{
    kit::RunDirs d;
    ASSERT_EQ(kit::MakeRunDirs(&d), "");
    ASSERT_EQ(kit::Pack(d.pack, d.launcher, {{"f0_001", kit::StandinArchive()}}), "");
    const std::string usage =
        "usage: " + d.launcher +
        " [--qvsetup-OPTION]... [ARGUMENT]...\n"
        "Stages the setup program of this launcher file in a directory below the\n"
        "temporary directory (TMP, TEMP, TMPDIR, else /var/tmp), runs it with the\n"
        "arguments and removes the directory again.\n"
        "The options that begin with --qvsetup- are the launcher file's own, wherever\n"
        "they stand; they are never passed on to the setup program:\n"
        "  --qvsetup-help     print this text and exit\n"
        "  --qvsetup-version  print the program name and version and exit\n"
        "  --qvsetup-keep     run as usual, but keep the staging directory and print\n"
        "                     its path on standard error at the end\n"
        "  --qvsetup-check    check this launcher file as qvpack verify does, without\n"
        "                     running it, and exit (0 when it is sound)\n";
    auto unknown = [&](const std::string &option) {
        return d.launcher + ": unknown option " + option + " (see --qvsetup-help)\n";
    };
    const std::string kept = d.launcher + ": the staging directory is kept: ";
    // What "--qvsetup-check" prints of the sound file (qvpack verify's summary).
    const std::string sound = d.launcher + ": sound: 3 members, 1 ZIP archive tested, 1 volume\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;   // err: its beginning for keep, else the whole
        bool runs;              // the setup program runs (and reports)
    } cases[] = {
        {{"--qvsetup-help"}, 0, usage, "", false},
        {{"a", "--qvsetup-help", "b"}, 0, usage, "", false},
        {{"--qvsetup-version"}, 0, "qvsetup " QV_PROJECT_VERSION "\n", "", false},
        {{"--qvsetup-bogus"}, 2, "", unknown("--qvsetup-bogus"), false},
        {{"--qvsetup-"}, 2, "", unknown("--qvsetup-"), false},
        {{"--qvsetup-help=1"}, 2, "", unknown("--qvsetup-help=1"), false},
        // Not built yet: unknown like any other.
        {{"--qvsetup-info"}, 2, "", unknown("--qvsetup-info"), false},
        {{"--qvsetup-extract", "dir"}, 2, "", unknown("--qvsetup-extract"), false},
        // In the order given: the first of help, version and an unknown one
        // decides.
        {{"--qvsetup-bogus", "--qvsetup-help"}, 2, "", unknown("--qvsetup-bogus"), false},
        {{"--qvsetup-version", "--qvsetup-bogus"},
         0,
         "qvsetup " QV_PROJECT_VERSION "\n",
         "",
         false},
        // The check runs at its place among the options and ends the run.
        {{"--qvsetup-check"}, 0, sound, "", false},
        {{"a", "--qvsetup-check", "--qvsetup-help"}, 0, sound, "", false},
        {{"--qvsetup-keep", "--qvsetup-check", "b"}, 0, sound, "", false},
        {{"--qvsetup-bogus", "--qvsetup-check"}, 2, "", unknown("--qvsetup-bogus"), false},
        {{"a", "--qvsetup-keep", "b"}, 0, "", kept, true},
        {{"--qvsetup-keep", "-patch", "--qvsetup-keep"}, 0, "", kept, true},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += " " + a;
        SCOPED_TRACE(shown);
        qvtest::ProcOptions l;
        l.argv = {d.launcher, "-r:test"};
        l.argv.insert(l.argv.end(), c.args.begin(), c.args.end());
        l.cwd = d.root;
        l.env = {{"TMP", d.tmp}, {"SETUP_REPORT", d.report}};
        unlink(d.report.c_str());
        qvtest::ProcResult p = kit::Start(l, d.scratch);
        EXPECT_EQ(p.status, c.status) << p.err;
        qvtest::Report r;
        EXPECT_EQ(r.Load(d.report), c.runs);
        if (!c.runs) {
            EXPECT_EQ(p.out, c.out);
            EXPECT_EQ(p.err, c.err);
            EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
            continue;
        }
        // None of the launcher file's own options among the arguments (the
        // start script gives its program another argv[0]).
        std::vector<std::string> args = {"1 -r:test"};
        for (const auto &a : c.args) {
            if (a.compare(0, 10, "--qvsetup-") != 0)
                args.push_back(std::to_string(args.size() + 1) + " " + a);
        }
        std::vector<std::string> got = r.All("arg");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
        // The one line names the directory the setup program ran from; it
        // is still there, and the test removes it.
        std::string staging = r.First("staging");
        EXPECT_EQ(p.err, kept + staging + "\n");
        EXPECT_EQ(qvtest::MaskStagingNames(staging), d.tmp + "/qvXXXXXXXX.tmp");
        EXPECT_TRUE(qvtest::Exists(staging + "/setup.bin"));
        qvtest::RemoveTree(staging);
        EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
    }
    qvtest::RemoveTree(d.root);
}

// "--qvsetup-check" of a launcher file with one byte of its setup archive
// changed: the problem line names the member, status 1; the setup program
// does not run, and the scratch directory of the check is gone from TMP.
TEST(LauncherOwnOptions, CheckNamesADamagedMemberAndRunsNothing)
{
    kit::RunDirs d;
    ASSERT_EQ(kit::MakeRunDirs(&d), "");
    ASSERT_EQ(kit::Pack(d.pack, d.launcher, {{"f0_001", kit::StandinArchive()}}), "");
    uint64_t at = 0;
    {
        std::unique_ptr<ArchDirectory> a(new ArchDirectory());
        ArchDirectory_Init(a.get());
        ASSERT_EQ(1, ArchDirectory_ReadArchFile(a.get(), d.launcher.c_str()));
        ArchFile *e = ArchDirectory_ExistsFile(a.get(), "f0_001");
        ASSERT_NE(e, nullptr);
        at = a->nDataStart + e->nOffset + e->nSize / 2;
        for (uint32_t i = 0; i < a->nCount; i++)
            free(a->aEntries[i]);
    }
    std::string image = qvtest::ReadFile(d.launcher);
    ASSERT_LT(at, image.size());
    image[at] = (char)(image[at] ^ 0x40);
    ASSERT_TRUE(qvtest::WriteFile(d.launcher, image));
    ASSERT_EQ(0, chmod(d.launcher.c_str(), 0755));
    qvtest::ProcOptions l;
    l.argv = {d.launcher, "--qvsetup-check"};
    l.cwd = d.root;
    l.env = {{"TMP", d.tmp}, {"SETUP_REPORT", d.report}};
    qvtest::ProcResult p = kit::Start(l, d.scratch);
    EXPECT_EQ(p.status, 1) << p.err;
    EXPECT_EQ(p.out, d.launcher +
                         ": member 1 f0_001: checksum mismatch (its data, or its CRC-32 in the "
                         "checksum record, are damaged)\n" +
                         d.launcher + ": 1 problem\n");
    EXPECT_EQ(p.err, "");
    qvtest::Report r;
    EXPECT_FALSE(r.Load(d.report));
    EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
    qvtest::RemoveTree(d.root);
}

// Help and version that standard output cannot take (a full disk) are a
// failure, not status 0.
TEST(LauncherOwnOptions, HelpOrVersionThatCannotBeWrittenFails)
{
    kit::RunDirs d;
    ASSERT_EQ(kit::MakeRunDirs(&d), "");
    ASSERT_EQ(kit::Pack(d.pack, d.launcher, {{"f0_001", kit::StandinArchive()}}), "");
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    for (const char *option : {"--qvsetup-help", "--qvsetup-version"}) {
        SCOPED_TRACE(option);
        qvtest::ProcOptions l;
        l.argv = {d.launcher, option};
        l.cwd = d.root;
        l.env = {{"TMP", d.tmp}};
        l.stdoutFd = full;
        qvtest::ProcResult p = kit::Start(l, d.scratch);
        EXPECT_EQ(p.status, 255);
        EXPECT_EQ(p.err,
                  d.launcher + ": cannot write to standard output (No space left on device)\n");
        EXPECT_TRUE(qvtest::ListDir(d.tmp).empty());
    }
    close(full);
    qvtest::RemoveTree(d.root);
}

}  // namespace
