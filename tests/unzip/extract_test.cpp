// Proves the extraction pass: blocks of 64 members with the scan resumed
// after each block, the overwrite policy and its questions answered from a
// script (including invalid answers, renaming and the end of input, which
// never loses a file and never loops), freshen and update with the
// two-second rule, the screening of versions, methods and encryption with
// its messages and summary (and VEZurorScreen, which tells the first
// refusal and writes nothing), file modes by host, the DOS time
// conversion, and the member callback: its events in order, with each
// member's own result and whether it replaces the pass's, members passed
// over at the selection and kept out of the extraction at the screening
// (which keeps the numbers in the messages).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineRun;
using zipw::Dir;
using zipw::Entry;
using zipw::File;

// Number of times needle occurs in hay.
size_t Count(const std::string &hay, const std::string &needle)
{
    // The search resumes one character after each match, so overlapping occurrences count too. The
    // needle must not be empty, since an empty one would match at every position.
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

// Adds two time helpers to the shared engine fixture. The tests build an archive, run the engine
// over it, and then check its result code, its captured output and the files it left in the
// working directory.
class ExtractTest : public EngineFixture {
protected:
    // Member time of the writer's default date and time.
    time_t MemberTime()
    {
        // The date goes through the engine's own conversion, so the ages set by the tests are
        // relative to the same value the engine compares with, whatever the time zone.
        Entry e;
        return dos_to_unix_time(e.dosDate, e.dosTime);
    }
    void SetMtime(const std::string &path, time_t t)
    {
        // A failing ASSERT_EQ leaves only this helper. The calling test is marked as failed but
        // carries on.
        struct utimbuf ub;
        ub.actime = t;
        ub.modtime = t;
        ASSERT_EQ(utime(path.c_str(), &ub), 0);
    }
};

// --- Blocks -----------------------------------------------------------------

// The member callback's record: one line per event; members named in
// g_decline are passed over at the selection, those in g_keepOut kept out
// of the extraction at the screening.
std::vector<std::string> g_events;
std::vector<std::string> g_decline, g_keepOut;

bool Named(const std::vector<std::string> &names, const char *name)
{
    for (const auto &n : names)
        if (n == name)
            return true;
    return false;
}

int RecordEvent(int event, const VEZurorMember *m, int32_t extra)
{
    EXPECT_EQ(extra, 42);
    std::string line;
    switch (event) {
    case UZ_MEMBER_SELECT:
        line = "select " + std::to_string(m->entry) + " " + m->name;
        break;
    case UZ_MEMBER_SCREENED:
        line = "screened " + std::string(m->name) + " " + std::to_string(m->outcome);
        break;
    case UZ_MEMBER_DONE:
        line = "done " + std::string(m->name) + " " + std::to_string(m->result) +
               (m->set ? " set" : "") + (m->stop ? " stop" : "");
        break;
    case UZ_MEMBER_PASS:
        line = "pass " + std::to_string(m->result);
        break;
    case UZ_MEMBER_MODES:
        line = "modes " + std::to_string(m->result);
        break;
    }
    g_events.push_back(line);
    if (event == UZ_MEMBER_SELECT)
        return !Named(g_decline, m->name);
    if (event == UZ_MEMBER_SCREENED)
        return !Named(g_keepOut, m->name);
    return 1;
}

TEST_F(ExtractTest, MemberCallbackFollowsAndChoosesMembers)
{
    Entry badCrc = File("b", "bbbb", 8);
    badCrc.crc = badCrc.localCrc = 1;
    Entry badMethod = File("c", "", 99);
    badMethod.packed = "xx";
    Entry badOffset = File("d", "dd");
    badOffset.headerOffset = 0x7fff0000;
    std::string zip = Put({File("a", "aa"), badCrc, badMethod, badOffset, File("e", "ee")});
    const struct {
        const char *label;
        std::vector<std::string> decline, keepOut;
        std::vector<std::string> events;
        int result;
        const char *extracted; // the files made, in order
    } cases[] = {
        {"every member",
         {},
         {},
         {"select 0 a", "screened a 0", "select 1 b", "screened b 0", "select 2 c", "screened c 1",
          "select 3 d", "screened d 0", "select 4 e", "screened e 0", "done a 0", "done b 103",
          "done d 3 set", "done e 0", "pass 3", "modes 0"},
         UZ_BADZIP,
         "abe"},
        {"a and b kept out, c passed over",
         {"c"},
         {"a", "b"},
         {"select 0 a", "screened a 0", "select 1 b", "screened b 0", "select 2 c", "select 3 d",
          "screened d 0", "select 4 e", "screened e 0", "done d 3 set", "done e 0", "pass 3",
          "modes 0"},
         UZ_BADZIP,
         "e"},
        {"all passed over",
         {"a", "b", "c", "d", "e"},
         {},
         {"select 0 a", "select 1 b", "select 2 c", "select 3 d", "select 4 e", "pass 0",
          "modes 0"},
         UZ_OK,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        g_events.clear();
        g_decline = c.decline;
        g_keepOut = c.keepOut;
        VEZurorSetMemberCallBack(RecordEvent, 42);
        EngineRun r = Unzip64(zip, "*", "oqq");
        VEZurorSetMemberCallBack(NULL, 0);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(g_events, c.events);
        std::string made;
        for (const char *n : {"a", "b", "c", "d", "e"})
            if (Exists(n))
                made += n;
        EXPECT_EQ(made, c.extracted);
        // The bad offset is numbered by its place among the recorded
        // members, whichever were kept out.
        if (c.result == UZ_BADZIP) {
            EXPECT_NE(r.err.find("file #2:  bad zipfile offset"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ExtractTest, SixtyFiveMembersInTwoBlocks)
{
    // Even members are stored and odd ones deflated, so both ways of reading data are exercised on
    // either side of a block boundary.
    std::vector<Entry> entries;
    for (int i = 0; i < 65; i++)
        entries.push_back(File("f" + std::to_string(i), "data " + std::to_string(i),
                               i % 2 ? 8 : 0));
    // The 65th member's header offset points into the first member's data.
    entries[64].headerOffset = 30 + 2 + 2;
    EngineRun r = Unzip(Put(entries), "*", "qq");
    EXPECT_EQ(r.result, UZ_BADZIP);
    // Members are numbered from zero in the messages, so the 65th is file #64. The 64 good members
    // must all be extracted in spite of the bad one.
    EXPECT_EQ(r.err, "file #64:  bad zipfile offset (can't find local header sig)");
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(Contents("f" + std::to_string(i)), "data " + std::to_string(i)) << i;
    EXPECT_FALSE(Exists("f64"));
}

TEST_F(ExtractTest, ScreeningTellsTheFirstRefusalAcrossBlocks)
{
    std::vector<Entry> entries;
    for (int i = 0; i < 70; i++)
        entries.push_back(File("f" + std::to_string(i), "data", i % 2 ? 8 : 0));
    entries[66].method = 7;
    entries[66].packed = "data";
    entries[68].flags = 1;
    VEZurorRefusal refusal;
    EXPECT_EQ(VEZurorScreen(Put(entries).c_str(), &refusal), UZ_ERR);
    EXPECT_STREQ(refusal.name, "f66");
    EXPECT_STREQ(refusal.why, "compression method 7");
    EXPECT_FALSE(Exists("f0"));

    entries.resize(66);
    EXPECT_EQ(VEZurorScreen(Put(entries).c_str(), &refusal), UZ_OK);
    EXPECT_STREQ(refusal.why, "");
    EXPECT_FALSE(Exists("f0"));
}

TEST_F(ExtractTest, ZeroFilesTestedSummary)
{
    // The archive holds one file, so the first pattern selects nothing and gives a caution with
    // its own result code. The second run shows the singular form "1 file tested".
    std::string zip = Put({File("a", "1")});
    EngineRun r = Unzip(zip, "nomatch", "tq");
    EXPECT_EQ(r.result, UZ_NOMATCH);
    EXPECT_EQ(r.out, "Caution:  zero files tested in " + zip + ".");

    r = Unzip(zip, "*", "tq");
    EXPECT_EQ(r.result, UZ_OK);
    EXPECT_EQ(r.out, "No errors detected in " + zip + " for the 1 file tested.");
}

TEST_F(ExtractTest, EndRecordNotAfterTheLastEntry)
{
    zipw::Archive a;
    a.entries = {File("a", "1"), File("b", "2")};
    // The end record announces one entry while the directory holds two. The scan stops after the
    // first and meets b's central header where the end record should be, which is a warning only,
    // and b is never reached.
    a.totalEntries = 1;
    EngineRun r = Unzip(Put(a), "*", "qq");
    EXPECT_EQ(r.result, UZ_WARN);
    EXPECT_EQ(r.err, std::string(EndSigMsg) + ReportMsg);
    EXPECT_EQ(Contents("a"), "1");
    EXPECT_FALSE(Exists("b"));
}

TEST_F(ExtractTest, CentralSignatureMissingMidway)
{
    zipw::Archive a;
    a.entries = {File("a", "1"), File("b", "2")};
    // Three entries are announced but two exist, so the third read finds something other than a
    // central header. Counted from zero, that is file #2.
    a.totalEntries = 3;
    EngineRun r = Unzip(Put(a), "*", "qq");
    EXPECT_EQ(r.result, UZ_BADZIP);
    // A result of 0 from rfind with start position 0 means the text begins with this message.
    // Further text may follow it, so it is printed only on failure.
    EXPECT_EQ(r.err.rfind(std::string("error:  expected central file header signature not found "
                                      "(file #2).") +
                              ReportMsg,
                          0),
              0u)
        << r.err;
    EXPECT_EQ(Contents("a"), "1") << "members already recorded are still extracted";
    EXPECT_EQ(Contents("b"), "2");
}

// The archive of ArchiveThatFailsWhileABlockIsExtracted, truncated to
// nothing by the progress callback once the member "x" is being written.
static std::string g_vanishing_zip;

static void TruncateOnceXIsWritten(int bytes)
{
    (void)bytes;
    // The path is relative to the working directory, where the members are extracted. Because y is
    // written before x, the existence of "x" shows that y is complete. Later calls truncate an
    // already empty file, which changes nothing.
    if (access("x", F_OK) == 0) {
        ASSERT_EQ(truncate(g_vanishing_zip.c_str(), 0), 0);
    }
}

TEST_F(ExtractTest, ArchiveThatFailsWhileABlockIsExtractedEndsThePass)
{
    // The scan resumes after a block by reading the central directory's
    // block again. When that read gives nothing (the archive was cut while
    // the block was extracted), the buffer holds the last member's data,
    // not the directory: that is the end of the input, never a scan of
    // stale bytes. The central entries point at the local headers the other
    // way round, so the member extracted last ("x", at offset 0) leaves an
    // earlier block in the buffer than the directory's.
    std::string xs(3000, 'x'), ys(3000, 'y');
    std::vector<Entry> entries = {File("y", xs), File("x", ys)};
    entries[0].localName = "x";
    entries[0].headerOffset = 30 + 1 + 3000;    // y's local header
    entries[1].localName = "y";
    entries[1].headerOffset = 0;                // x's
    g_vanishing_zip = Put(entries);

    EXPECT_NE(freopen("/dev/null", "r", stdin), nullptr);
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = VEZuror(g_vanishing_zip.c_str(), "*", "qq", TruncateOnceXIsWritten);
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, UZ_EOF);
    EXPECT_EQ(err, std::string(EndSigMsg) + ReportMsg);
    EXPECT_EQ(Contents("y"), ys);
    EXPECT_EQ(Contents("x"), xs);
}

TEST_F(ExtractTest, LocalHeaderCutShortIsTheEndOfInput)
{
    // The member's header offset points at a local header behind the end
    // record that the file cuts short: in its fixed part, or in its name.
    struct {
        const char *label;
        std::string tail;       // what stands at the header offset
        std::string err;
    } cases[] = {
        {"fixed part", std::string("PK\x03\x04", 4) + std::string(10, '\0'),
         "file #0:  bad local header"},
        {"name",
         std::string("PK\x03\x04", 4) + std::string(22, '\0') + "\x40" + std::string(3, '\0') +
             "abc",
         "abc:  bad filename length (local)"},
    };
    // The first tail stops after 14 of the 30 header bytes. The second has all 30, with 0x40 in
    // the name length field at offset 26, and so promises a name of 64 bytes but supplies 3. The
    // first message can give only the file's number, while the second uses the part of the name
    // that was read.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zipw::Archive a;
        a.entries = {File("m.txt", "hello")};
        // The archive is built once without a tail just to learn its length. The tail then follows
        // the end record, so it starts exactly at that offset.
        std::string plain = zipw::Build(a);
        a.entries[0].headerOffset = (int64_t)plain.size();
        a.trailer = c.tail;
        EngineRun r = Unzip(Put(a), "*", "qq");
        EXPECT_EQ(r.result, UZ_EOF);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(Exists("m.txt"));
    }
}

// --- Overwrite questions --------------------------------------------------

struct AnswerCase {
    const char *label;
    std::string answers;
    std::string m, n;           // contents of m.txt and n.txt afterwards
    size_t questions;           // replace questions asked
    std::string err_has;        // a text standard error must hold
};

TEST_F(ExtractTest, ReplaceQuestionsFollowTheAnswers)
{
    const AnswerCase cases[] = {
        {"yes, yes", "y\nY\n", "new-m", "new-n", 2, ""},
        {"no, no", "n\nn\n", "old", "old", 2, ""},
        {"All", "A\n", "new-m", "new-n", 1, ""},
        {"None", "N\n", "old", "old", 1, ""},
        {"lower-case a is invalid", "a\ny\nn\n", "new-m", "old", 3, "error:  invalid response [a]"},
        {"only the first character counts", "yes please\nnope\n", "new-m", "old", 2, ""},
        {"a long line does not answer twice", "xxxxxxxxxxxxxxxxxxxxy\nn\nn\n", "old", "old", 3,
         "error:  invalid response [x]"},
        // At the end of input no question is written: nobody could answer.
        {"end of input keeps the files", "", "old", "old", 0,
         "m.txt:  exists, not replaced.n.txt:  exists, not replaced."},
        {"invalid then end of input", "z\n", "old", "old", 1,
         "error:  invalid response [z]m.txt:  exists, not replaced."},
        {"rename", "r\nm2.txt\nn\n", "old", "old", 2, "new name: "},
        {"rename asks again for an empty name", "R\n\nm2.txt\nn\n", "old", "old", 2,
         "new name: new name: "},
        {"rename onto an existing file asks again", "r\nn.txt\ny\nn\n", "old", "new-m", 3,
         "replace n.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "},
        {"rename at end of input passes over", "r\n", "old", "old", 1,
         "[r]ename: n.txt:  exists, not replaced."},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        ASSERT_TRUE(qvtest::WriteFile("m.txt", "old"));
        ASSERT_TRUE(qvtest::WriteFile("n.txt", "old"));
        std::string zip = Put({File("m.txt", "new-m"), File("n.txt", "new-n")});
        EngineRun r = Unzip(zip, "*", "qq", c.answers);
        EXPECT_EQ(Contents("m.txt"), c.m);
        EXPECT_EQ(Contents("n.txt"), c.n);
        EXPECT_EQ(Count(r.err, "? [y]es, [n]o, [A]ll, [N]one, [r]ename: "), c.questions) << r.err;
        if (c.questions > 0) {
            EXPECT_EQ(r.err.rfind("replace m.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", 0), 0u);
        }
        if (!c.err_has.empty()) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        }
        if (c.answers.find("m2.txt") != std::string::npos) {
            EXPECT_EQ(Contents("m2.txt"), "new-m");
        }
    }
}

TEST_F(ExtractTest, AllAnswerDoesNotCarryIntoTheNextCall)
{
    ASSERT_TRUE(qvtest::WriteFile("m.txt", "old"));
    std::string zip = Put({File("m.txt", "new-m")});
    Unzip(zip, "*", "qq", "A\n");
    EXPECT_EQ(Contents("m.txt"), "new-m");
    EngineRun r = Unzip(zip, "*", "qq", "n\n");
    EXPECT_EQ(Count(r.err, "replace m.txt?"), 1u);
}

TEST_F(ExtractTest, NoOverwriteOptionNeverAsks)
{
    // Only m.txt exists beforehand. It is kept without a question, while n.txt has nothing to
    // protect and is written as usual.
    ASSERT_TRUE(qvtest::WriteFile("m.txt", "old"));
    EngineRun r = Unzip(Put({File("m.txt", "new-m"), File("n.txt", "new-n")}), "*", "nqq");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Contents("m.txt"), "old");
    EXPECT_EQ(Contents("n.txt"), "new-n");
}

// --- Freshen and update ---------------------------------------------------

struct AgeCase {
    const char *label;
    const char *options;
    bool exists;                // the target exists ...
    // Has no effect when exists is false, because no file is then created to carry the time.
    int delta;                  // ... with the member's time + delta
    std::string answers;
    bool replaced;              // the member was written
};

TEST_F(ExtractTest, FreshenAndUpdateCompareAges)
{
    const AgeCase cases[] = {
        {"freshen: missing target passed over", "fqq", false, 0, "", false},
        {"freshen: older target asked, yes", "fqq", true, -100, "y\n", true},
        {"freshen+overwrite: older replaced", "foqq", true, -100, "", true},
        {"freshen+overwrite: newer kept", "foqq", true, 100, "", false},
        {"update: missing target written", "uoqq", false, 0, "", true},
        {"update: older replaced", "uoqq", true, -2, "", true},
        {"update: same age kept", "uoqq", true, 0, "", false},
        {"update: an odd second before counts as the same", "uoqq", true, -1, "", false},
        {"update: newer kept", "uoqq", true, 100, "", false},
        {"overwrite without update: newer replaced", "oqq", true, 100, "", true},
        {"overwrite: missing target written", "oqq", false, 0, "", true},
        {"overwrite and never: older kept", "noqq", true, -100, "", false},
    };
    const time_t t = MemberTime();
    ASSERT_EQ(t % 2, 0);
    for (const AgeCase &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        if (c.exists) {
            ASSERT_TRUE(qvtest::WriteFile("m.txt", "old"));
            SetMtime("m.txt", t + c.delta);
        }
        EngineRun r = Unzip(Put({File("m.txt", "new-m")}), "*", c.options, c.answers);
        EXPECT_EQ(Contents("m.txt") == "new-m", c.replaced) << r.err;
    }
}

TEST_F(ExtractTest, FreshenWritesARenamedMember)
{
    // Freshen normally passes over members whose target is missing. Here the existing m.txt is
    // older, so the question is asked, and the new name given in reply must be written although
    // neither it nor its directory exists yet.
    ASSERT_TRUE(qvtest::WriteFile("m.txt", "old"));
    SetMtime("m.txt", MemberTime() - 100);
    EngineRun r = Unzip(Put({File("m.txt", "new-m")}), "*", "fqq", "r\nsub/fresh.txt\n");
    EXPECT_EQ(Contents("sub/fresh.txt"), "new-m") << r.err;
    EXPECT_EQ(Contents("m.txt"), "old");
}

TEST_F(ExtractTest, CheckForNewerUsesTwoSecondSteps)
{
    std::string zip = Put({File("m.txt", "x")});
    // Fill lrec with the member's local header as the pass does.
    Unzip(zip, "*", "qqt");
    // lrec is global engine state left by the run above, so this read depends on that run and on
    // the archive having a single member.
    const time_t t = dos_to_unix_time(lrec.last_mod_file_date, lrec.last_mod_file_time);
    EXPECT_EQ(check_for_newer("missing"), -1);
    ASSERT_TRUE(qvtest::WriteFile("f", ""));
    // The result is -1 for a missing file, 0 for one older than the member, and 1 for one of the
    // same age or newer. At t - 1 the odd second rounds up to t, which gives 1.
    struct {
        time_t mtime;
        int expected;
    } cases[] = {{t - 3, 0}, {t - 2, 0}, {t - 1, 1}, {t, 1}, {t + 1, 1}};
    for (const auto &c : cases) {
        SetMtime("f", c.mtime);
        EXPECT_EQ(check_for_newer("f"), c.expected) << c.mtime - t;
    }
}

TEST_F(ExtractTest, CheckForNewerTakesALinksTargetAndADanglingLinksOwnTime)
{
    std::string zip = Put({File("m.txt", "x")});
    Unzip(zip, "*", "qqt");
    const time_t t = dos_to_unix_time(lrec.last_mod_file_date, lrec.last_mod_file_time);
    ASSERT_TRUE(qvtest::WriteFile("old", ""));
    ASSERT_TRUE(qvtest::WriteFile("new", ""));
    SetMtime("old", t - 100);
    SetMtime("new", t + 100);
    ASSERT_EQ(symlink("old", "to-old"), 0);
    ASSERT_EQ(symlink("new", "to-new"), 0);
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    // The links themselves are as new as they were made, the dangling one
    // is made old.
    struct timespec times[2] = {{t - 100, 0}, {t - 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "dangling", times, AT_SYMLINK_NOFOLLOW), 0);
    struct {
        const char *path;
        int expected;
    } cases[] = {
        {"to-old", AGE_OLDER},    {"to-new", AGE_NOT_OLDER},
        {"dangling", AGE_OLDER},        // exists, with its own time
        {"nowhere", AGE_MISSING}, {"missing/x", AGE_MISSING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check_for_newer(c.path), c.expected);
    }
}

// --- Screening ------------------------------------------------------------

struct ScreenCase {
    const char *label;
    Entry entry;
    const char *options;
    std::string answers;
    std::string err;            // standard error, exactly
    bool extracted;
    int result;
};

// Works on its own copy, so the caller's entry can serve as the base for several cases.
Entry With(Entry e, int version, int host)
{
    // The version is ten times the major number plus the minor one, so 45 stands for 4.5.
    e.neededVersion = (uint8_t)version;
    e.neededHost = (uint8_t)host;
    return e;
}

TEST_F(ExtractTest, ScreeningRefusesWhatCannotBeExtracted)
{
    Entry m = File("m.txt", "hello");
    Entry method7 = m;
    method7.method = 7;
    method7.packed = "hello";
    Entry method9 = method7;
    method9.method = 9;
    Entry encrypted = m;
    encrypted.flags = 1;
    const std::string vms_q = "m.txt:  stored in VMS format.  Extract anyway? (y/n) ";
    const std::string skip = " skipping: m.txt" + std::string(22 - 5, ' ') + "  ";
    const ScreenCase cases[] = {
        {"version 2.0 passes", With(m, 20, 0), "qq", "", "", true, UZ_OK},
        {"version 2.1 skipped", With(m, 21, 0), "qq", "",
         skip + "need PK compat. v2.1 (can do v2.0)", false, UZ_ERR},
        {"version 4.5 (Zip64) passes", With(m, 45, 0), "qq", "", "", true, UZ_OK},
        {"version 4.4 skipped", With(m, 44, 0), "qq", "",
         skip + "need PK compat. v4.4 (can do v2.0)", false, UZ_ERR},
        {"version 4.6 skipped", With(m, 46, 0), "qq", "",
         skip + "need PK compat. v4.6 (can do v2.0)", false, UZ_ERR},
        {"VMS 4.3 skipped", With(m, 43, 2), "qq", "", skip + "need VMS compat. v4.3 (can do v4.2)",
         false, UZ_ERR},
        {"VMS 4.2 asked, yes", With(m, 42, 2), "qq", "y\n", vms_q, true, UZ_OK},
        {"VMS 4.2 asked, no", With(m, 42, 2), "qq", "n\n", vms_q, false, UZ_WARN},
        {"VMS 4.2 at end of input, not asked", With(m, 42, 2), "qq", "",
         "m.txt:  stored in VMS format.  Not extracted.", false, UZ_WARN},
        {"VMS 4.2 with overwrite option", With(m, 42, 2), "oqq", "", "", true, UZ_OK},
        {"method 7 skipped", method7, "qq", "", skip + "compression method 7", false, UZ_ERR},
        {"method 9 skipped", method9, "qq", "", skip + "compression method 9", false, UZ_ERR},
        {"encrypted skipped", encrypted, "qq", "", skip + "encrypted (not supported)", false,
         UZ_ERR},
    };
    for (const ScreenCase &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        EngineRun r = Unzip(Put({c.entry}), "*", c.options, c.answers);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Contents("m.txt") == "hello", c.extracted);
        EXPECT_EQ(r.result, c.result);
    }
}

TEST_F(ExtractTest, TestModeAsksNoVmsQuestionAndSummarisesSkips)
{
    Entry method7 = File("x", "x");
    method7.method = 7;
    method7.packed = "x";
    std::string zip = Put({With(File("m.txt", "hello"), 42, 2), method7, File("b", "b")});
    EngineRun r = Unzip(zip, "*", "tq");
    EXPECT_EQ(r.result, UZ_ERR);
    EXPECT_EQ(r.out, "At least one error was detected in " + zip + "." +
                         "1 file skipped because of unsupported compression or encoding.");
}

TEST_F(ExtractTest, UnixAndMacosNamesAreKeptWhole)
{
    // Names that other hosts' syntax would cut down to one file: each is
    // a file of its own when the member was made on Unix or macOS, and a
    // DOS member still loses its version suffix.
    for (int host : {3, 19}) {
        SCOPED_TRACE(host);
        Fresh();
        std::vector<Entry> entries;
        // Several names would collide if they were cut: "a[1].txt" with "a.txt", and "x;y" with
        // "x". Each member's data contains its own name, so a file overwritten by another would
        // show.
        for (const char *name : {"bin/[", "a[1].txt", "a.txt", "x;y", "x", "<x>"}) {
            Entry e = File(name, std::string("data of ") + name);
            e.madeByHost = (uint8_t)host;
            entries.push_back(e);
        }
        EngineRun r = Unzip(Put(entries), "*", "qq");
        EXPECT_EQ(r.result, UZ_OK) << r.err;
        // Empty standard error also shows that no replace question was asked, as would happen if
        // two names became one.
        EXPECT_EQ(r.err, "");
        for (const Entry &e : entries)
            EXPECT_EQ(Contents(e.name), e.data) << e.name;
    }
    Fresh();
    Entry dos = File("readme;1", "dos");
    dos.madeByHost = 0;
    EXPECT_EQ(Unzip(Put({dos}), "*", "qq").result, UZ_OK);
    EXPECT_EQ(Contents("readme"), "dos");
}

// --- Modes ----------------------------------------------------------------

TEST_F(ExtractTest, ModesFollowTheHost)
{
    mode_t mask = umask(022);
    struct {
        const char *label;
        int host;
        uint32_t attr;
        mode_t expected;
    } cases[] = {
        {"unix 0640", 3, 0100640u << 16, 0640},
        {"unix set-user-ID dropped", 3, 0104755u << 16, 0755},
        {"unix set-group-ID dropped", 3, 0102750u << 16, 0750},
        {"unix sticky kept", 3, 0101644u << 16, 01644},
        {"unix all three: the sticky bit alone stays", 3, 0107700u << 16, 01700},
        {"vms like unix", 2, 0100600u << 16, 0600},
        {"dos writable", 0, 0x20, 0644},
        {"dos read-only", 0, 0x21, 0444},
        {"hpfs read-only", 6, 0x01, 0444},
        {"other host", 11, 0, 0644},
        {"macintosh, attribute 0", 7, 0, 0644},
        {"macintosh, read-only bit", 7, 1, 0644},
        {"unix without a mode word", 3, 0x20, 0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        Entry e = File("m.txt", "x");
        e.madeByHost = (uint8_t)c.host;
        e.externalAttr = c.attr;
        Unzip(Put({e}), "*", "qq");
        struct stat st;
        ASSERT_EQ(stat("m.txt", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
    umask(mask);
}

TEST_F(ExtractTest, DirectoryModesAreSetOnceTheirFilesAreIn)
{
    // Each directory entry of a Unix member gives its directory its mode,
    // the sticky bit included and set-group-ID left out, whether the entry
    // comes before its files or after them, below a read-only directory
    // too, whatever the file-creation mask; a directory without an entry
    // (also two levels of them, made for a file alone), and one of a DOS
    // member, keep the mode they were made with: 0777 less the mask.
    Entry dos = Dir("dos/", 0);
    dos.madeByHost = 0;
    dos.externalAttr = 0x10;
    std::string zip =
        Put({Dir("ro/", 0555), File("ro/a", "a"), Dir("ro/sub/", 0500), File("ro/sub/b", "b"),
             File("late/c", "c"), Dir("late/", 0750), Dir("tmp/", 01777), File("tmp/d", "d"),
             Dir("grp/", 02770), File("grp/e", "e"), File("implied/f", "f"), dos,
             File("dos/g", "g"), Dir("open/", 0777), File("open/h", "h"), File("a/b/c", "c")});
    for (mode_t mask : {022, 0, 002}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        Fresh();
        mode_t old = umask(mask);
        EngineRun r = Unzip(zip, "*", "qq");
        umask(old);
        EXPECT_EQ(r.result, UZ_OK) << r.err;
        EXPECT_EQ(r.err, "");
        const mode_t made = 0777 & ~mask;
        struct {
            const char *dir;
            mode_t mode;
            const char *file;
        } expected[] = {
            {"ro", 0555, "ro/a"},    {"ro/sub", 0500, "ro/sub/b"},   {"late", 0750, "late/c"},
            {"tmp", 01777, "tmp/d"}, {"grp", 0770, "grp/e"},         {"open", 0777, "open/h"},
            {"dos", made, "dos/g"},  {"implied", made, "implied/f"}, {"a", made, "a/b/c"},
            {"a/b", made, "a/b/c"},
        };
        for (const auto &e : expected) {
            SCOPED_TRACE(e.dir);
            struct stat st;
            ASSERT_EQ(lstat(e.dir, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, e.mode);
            std::string name = e.file;
            EXPECT_EQ(Contents(e.file), name.substr(name.size() - 1));
        }
    }
    // Test mode and a listing make no directory and set no mode.
    Fresh();
    EXPECT_EQ(Unzip(zip, "*", "tqq").result, UZ_OK);
    EXPECT_TRUE(qvtest::ListDir(out_).empty());
}

// --- DOS times ----------------------------------------------------------

class DosTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // DOS times carry no zone and are converted as local time. Fixing the zone at UTC makes
        // the expected seconds the same on every machine.
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // The value is copied before setenv, which may invalidate the pointer returned by getenv.
        if (tz)
            old_tz_ = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        // A variable that was unset must be removed again, because an empty TZ is not the same as
        // none. tzset then makes the C library take up the change.
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(DosTimeTest, ConvertsDatesAndLeapYears)
{
    // 0x0021 has year field 0, month 1 and day 1, so it is the first day of 1980, the earliest
    // valid DOS date.
    EXPECT_EQ(dos_to_unix_time(0x0021, 0), 315532800);
    EXPECT_EQ(dos_to_unix_time(zipw::DosDate(2020, 1, 1), zipw::DosTime(12, 0, 0)), 1577880000);
    // From 28 February to 1 March is two days in 2000, a leap year because it divides by 400, and
    // one day in 2100, which does not.
    EXPECT_EQ(dos_to_unix_time(zipw::DosDate(2000, 3, 1), 0) -
                  dos_to_unix_time(zipw::DosDate(2000, 2, 28), 0),
              2 * 86400);
    EXPECT_EQ(dos_to_unix_time(zipw::DosDate(2100, 3, 1), 0) -
                  dos_to_unix_time(zipw::DosDate(2100, 2, 28), 0),
              86400);
    EXPECT_EQ(dos_to_unix_time(zipw::DosDate(2024, 7, 4), zipw::DosTime(23, 59, 58)), 1720137598);
}

TEST_F(DosTimeTest, EveryDateOfTheRangeMatchesTheCalendar)
{
    // The ends of the DOS range and the days around 2100, which is no leap
    // year, against the system's own calendar.
    const struct {
        int year, month, day;
    } dates[] = {
        {1980, 1, 1}, {1980, 2, 29},  {2000, 2, 29}, {2000, 3, 1}, {2099, 12, 31}, {2100, 2, 28},
        {2100, 3, 1}, {2100, 12, 31}, {2101, 1, 1},  {2104, 3, 1}, {2107, 12, 31},
    };
    for (const auto &d : dates) {
        SCOPED_TRACE(testing::Message() << d.year << "-" << d.month << "-" << d.day);
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, while the table holds calendar
        // values.
        tm.tm_year = d.year - 1900;
        tm.tm_mon = d.month - 1;
        tm.tm_mday = d.day;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        // DOS times store seconds in units of two, so 58 is the last second of a minute that can
        // be represented exactly.
        tm.tm_sec = 58;
        // timegm reads its fields as UTC, and the two sides agree because the fixture has set the
        // local zone to UTC.
        EXPECT_EQ(dos_to_unix_time(zipw::DosDate(d.year, d.month, d.day),
                                   zipw::DosTime(23, 59, 58)),
                  timegm(&tm));
    }
}

TEST_F(DosTimeTest, SummerTimeTakesAnHourOff)
{
    // Central European time: one hour east of UTC, two in summer.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    EXPECT_EQ(dos_to_unix_time(zipw::DosDate(2020, 1, 1), zipw::DosTime(12, 0, 0)),
              1577880000 - 3600);
    EXPECT_EQ(dos_to_unix_time(zipw::DosDate(2020, 7, 1), zipw::DosTime(12, 0, 0)),
              1593604800 - 7200);
}

TEST_F(DosTimeTest, FollowsTheTimeZoneWhenTZChanges)
{
    // The rules are read once and kept: a new value of TZ between two
    // conversions (nobody calls tzset) must still be seen.
    const uint16_t date = zipw::DosDate(2020, 1, 1), time = zipw::DosTime(12, 0, 0);
    EXPECT_EQ(dos_to_unix_time(date, time), 1577880000);
    setenv("TZ", "EST5", 1);
    EXPECT_EQ(dos_to_unix_time(date, time), 1577880000 + 5 * 3600);
    setenv("TZ", "UTC0", 1);
    EXPECT_EQ(dos_to_unix_time(date, time), 1577880000);
}

TEST_F(DosTimeTest, MonthOutsideTheTableIsClamped)
{
    // Month fields 0 and 13 to 15 stay inside the month table.
    EXPECT_EQ(dos_to_unix_time((uint16_t)((40 << 9) | (0 << 5) | 1), 0),
              dos_to_unix_time(zipw::DosDate(2020, 1, 1), 0));
    for (int month = 13; month <= 15; month++)
        EXPECT_EQ(dos_to_unix_time((uint16_t)((40 << 9) | (month << 5) | 1), 0),
                  dos_to_unix_time(zipw::DosDate(2020, 12, 1), 0));
}

}  // namespace
