// Proves the engine's entry points and its reading of the archive
// structure: the archive path with ".zip" added, refusal of arguments that
// do not fit, the option letters, the end-record search across blocks and
// its limit, the offset correction with its messages and results, disk
// numbers, the archive comment, the listing pass with and without the
// star cut, long and lowercased names, headers cut short, and that a
// process calling the engine many times does not grow.
#include <gtest/gtest.h>

#include <malloc.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineRun;
using enginetest::g_members;
using zipw::Archive;
using zipw::Entry;
using zipw::File;

const char kEmpty[] = "warning:  zipfile is empty";

class CentralDirTest : public EngineFixture {
protected:
    // Reads what the latest listing left in g_members, sizes dropped, so call it before the next
    // Enum.
    std::vector<std::string> Names()
    {
        std::vector<std::string> n;
        for (const auto &m : g_members)
            n.push_back(m.first);
        return n;
    }
};

// --- Entry points -----------------------------------------------------

TEST_F(CentralDirTest, ArchivePathGetsZipAddedWhenNeeded)
{
    std::string zip = Put({File("m.txt", "hello")}, "data.zip");
    // Cutting the 4 characters of ".zip" leaves a path that does not exist, so success shows that
    // the engine added the suffix itself.
    std::string base = zip.substr(0, zip.size() - 4);
    EngineRun r = Unzip(base, "*", "qq");
    EXPECT_EQ(r.result, UZ_OK);
    EXPECT_EQ(Contents("m.txt"), "hello");

    // A directory x beside a file x.zip: x.zip is processed.
    ASSERT_EQ(mkdir((zips_ + "/x").c_str(), 0755), 0);
    Put({File("n.txt", "x")}, "x.zip");
    r = Unzip(zips_ + "/x", "*", "qq");
    EXPECT_EQ(r.result, UZ_OK);
    EXPECT_TRUE(Exists("n.txt"));

    // With neither the name nor the name plus ".zip" there, the result code alone tells; nothing
    // goes to standard error under "qq".
    r = Unzip(zips_ + "/missing", "*", "qq");
    EXPECT_EQ(r.result, UZ_NOZIP);
    EXPECT_EQ(r.err, "");
}

TEST_F(CentralDirTest, ArgumentsThatDoNotFitAreRefused)
{
    std::string zip = Put({File("m.txt", "hello")});
    // The limit itself is still accepted: UZ_PATTERN_MAX stars match everything, and one more star
    // is refused.
    std::string pattern(UZ_PATTERN_MAX, '*');
    EXPECT_EQ(Unzip(zip, pattern.c_str(), "qq").result, UZ_OK);
    pattern += "*";
    EXPECT_EQ(Unzip(zip, pattern.c_str(), "qq").result, UZ_BADARG);

    std::string path = zips_ + "/";
    // Fills the path to exactly UZ_ZIPPATH_MAX characters, which needs zips_ to be shorter than
    // that. No such file exists, so UZ_NOZIP proves that the length was accepted and the lookup
    // took place; one more character gives UZ_BADARG instead.
    path += std::string(UZ_ZIPPATH_MAX - path.size(), 'p');
    EXPECT_EQ(Unzip(path, "*", "qq").result, UZ_NOZIP);
    path += "p";
    EXPECT_EQ(Unzip(path, "*", "qq").result, UZ_BADARG);

    EXPECT_EQ(VEZuror(nullptr, "*", "qq", nullptr), UZ_BADARG);
    EXPECT_EQ(VEZuror(zip.c_str(), nullptr, "qq", nullptr), UZ_BADARG);
}

TEST_F(CentralDirTest, OptionLetters)
{
    std::string zip = Put({File("m.txt", "hello")});
    // Each row holds the letters and the flag values expected after the call. A third q does not
    // raise the level above 2, f sets uflag as well as fflag, and a null string acts like no
    // letters.
    struct {
        const char *options;
        int quiet, overwrite_all_, fflag_, uflag_, vflag_, tflag_;
    } cases[] = {
        {"q", 1, 0, 0, 0, 0, 0},  {"qq", 2, 0, 0, 0, 0, 0},    {"qqq", 2, 0, 0, 0, 0, 0},
        {"oo", 0, 1, 0, 0, 0, 0}, {"xaz", 0, 0, 0, 0, 0, 0},   {"fv", 0, 0, 1, 1, 1, 0},
        {"tq", 1, 0, 0, 0, 0, 1}, {nullptr, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(null)");
        // The pattern matches no member, so the call sets the engine's global flags without
        // extracting. They keep their values after the return, which is what lets the test read
        // them.
        Unzip(zip, "nothing-matches", c.options);
        EXPECT_EQ(quietflg, c.quiet);
        EXPECT_EQ(overwrite_all, c.overwrite_all_);
        // The letter o sets both overwrite_all and force_flag, so one expected value serves for
        // the two.
        EXPECT_EQ(force_flag, c.overwrite_all_);
        EXPECT_EQ(fflag, c.fflag_);
        EXPECT_EQ(uflag, c.uflag_);
        EXPECT_EQ(vflag, c.vflag_);
        EXPECT_EQ(tflag, c.tflag_);
    }
    Unzip(zip, "nothing-matches", "cdjnuy");
    // Five flags at 1 each for the letters c, j, n, u and y; d has no term in this sum.
    EXPECT_EQ(cflag + jflag + overwrite_none + uflag + yflag, 5);
}

TEST_F(CentralDirTest, EmptyPatternSelectsNothingButSucceeds)
{
    std::string zip = Put({File("m.txt", "hello")});
    // An empty pattern and one that matches nothing both extract no file, but only the second is
    // reported as UZ_NOMATCH.
    EngineRun r = Unzip(zip, "", "qq");
    EXPECT_EQ(r.result, UZ_OK);
    EXPECT_FALSE(Exists("m.txt"));
    r = Unzip(zip, "nope", "qq");
    EXPECT_EQ(r.result, UZ_NOMATCH);
}

// Extracts and lists zip 200 times, as a long-running caller would.
static void RunManyCalls(const std::string &zip)
{
    for (int i = 0; i < 200; i++) {
        // The files exist from the round before, so "o" is needed to replace them without a
        // question. A listing with "*" that runs to its end returns UZ_NOMATCH, so that is the
        // good result below. A failed ASSERT leaves only this function, hence
        // ASSERT_NO_FATAL_FAILURE in the callers.
        ASSERT_EQ(VEZuror(zip.c_str(), "*", "qqo", nullptr), UZ_OK);
        ASSERT_EQ(VEZurorEnumFiles(
                      zip.c_str(), "*", [](const char *, uint32_t, int32_t) { return 0; }, 0),
                  UZ_NOMATCH);
    }
}

TEST_F(CentralDirTest, ManyCallsDoNotGrowTheProcess)
{
    // One deflated (method 8) and one stored member, so that both ways of extracting are repeated.
    std::string zip = Put({File("m.txt", std::string(5000, 'x'), 8), File("d/n.txt", "y")});
    // A first call before the count keeps anything opened just once from looking like a leak.
    Unzip(zip, "*", "qqo");
    int fds = qvtest::OpenFdCount();
    ASSERT_NO_FATAL_FAILURE(RunManyCalls(zip));
    // The engine must have given up its buffers and cleared the pointers by the time it returns.
    EXPECT_EQ(inbuf, nullptr);
    EXPECT_EQ(outbuf, nullptr);
    EXPECT_EQ(qvtest::OpenFdCount(), fds);
}

TEST_F(CentralDirTest, ManyCallsDoNotGrowTheHeap)
{
#ifdef QV_SANITIZED
    GTEST_SKIP() << "mallinfo2 reads zeros under AddressSanitizer; its leak check "
                    "covers the heap in this build";
#endif
    std::string zip = Put({File("m.txt", std::string(5000, 'x'), 8), File("d/n.txt", "y")});
    // Warms up first, so that memory allocated once and kept is already part of the figure taken
    // before the loop.
    Unzip(zip, "*", "qqo");
    struct mallinfo2 before = mallinfo2();
    ASSERT_NO_FATAL_FAILURE(RunManyCalls(zip));
    struct mallinfo2 after = mallinfo2();
    // uordblks is the number of bytes in use. The 1024 bytes of slack cover the whole loop of 400
    // engine calls, so even a loss of 8 bytes in each of 200 rounds (1600) would fail.
    EXPECT_LE(after.uordblks, before.uordblks + 1024);
}

TEST_F(CentralDirTest, SecondCallStartsFromTheReset)
{
    std::string bad = zips_ + "/bad.zip";
    ASSERT_TRUE(qvtest::WriteFile(bad, "not a zip at all"));
    // This call sets the overwrite flag and then fails, which is the case where a leftover flag
    // would show in the next call.
    EXPECT_EQ(Unzip(bad, "*", "o").result, UZ_ERR);
    std::string zip = Put({File("m.txt", "hello")});
    ASSERT_TRUE(qvtest::WriteFile("m.txt", "old"));
    // "o" of the failed call does not carry: the question is asked.
    EngineRun r = Unzip(zip, "*", "qq", "n\n");
    EXPECT_NE(r.err.find("replace m.txt?"), std::string::npos);
    EXPECT_EQ(Contents("m.txt"), "old");
}

// --- End record ------------------------------------------------------------

TEST_F(CentralDirTest, ArchiveOfOnlyAnEndRecordIsEmpty)
{
    Archive a;
    std::string zip = Put(a);
    struct stat st;
    ASSERT_EQ(stat(zip.c_str(), &st), 0);
    // 22 bytes is the fixed part of an end record, so the file holds no headers and no comment.
    ASSERT_EQ(st.st_size, 22);
    EngineRun r = Enum(zip);
    EXPECT_EQ(r.result, UZ_WARN);
    EXPECT_EQ(r.err, kEmpty);
    EXPECT_TRUE(g_members.empty());
    EXPECT_EQ(Unzip(zip, "*", "qq").result, UZ_WARN);
}

TEST_F(CentralDirTest, EndSignatureFoundAcrossBlockBoundaries)
{
    // The end record's signature is placed so that its 4 bytes straddle a
    // multiple of 2048 in the file: 1, 2 or 3 bytes before the boundary,
    // with the boundary at the start of the last partial block or one
    // whole block deeper.
    Archive a;
    a.entries = {File("m.txt", "hello")};
    // Stored offsets count the junk in front, so the engine has nothing to correct and the clean
    // UZ_NOMATCH can be expected.
    a.offsetsIncludePrefix = true;
    // The 22 bytes taken off are the end record without a comment. What stays is one local header
    // with name and data (30 + 5 + 5) and one central header (46 + 5), so base is 91.
    const size_t base = zipw::Build(a).size() - 22;   // where the record starts
    for (int before = 1; before <= 3; before++) {
        for (size_t comment : {size_t(0), size_t(100), size_t(2100)}) {
            SCOPED_TRACE("bytes before boundary " + std::to_string(before) + ", comment " +
                         std::to_string(comment));
            // Gives 4095, 4094 and 4093; for the first the prefix is 4095 - 91 = 4004 bytes. With
            // no comment the file is 4117 bytes long and its last partial block starts at 4096;
            // with 2100 bytes of comment it is 6217 long and that block starts at 6144, one block
            // further on.
            size_t want = 2 * 2048 - before;           // record position
            a.prefix = std::string(want - base, 'j');
            a.comment = std::string(comment, 'c');
            std::string bytes = zipw::Build(a);
            // Makes sure that the record really lies at the wanted position, or the case would
            // pass without testing the boundary.
            ASSERT_EQ(bytes.compare(want, 4, "PK\x05\x06"), 0);
            std::string zip = zips_ + "/b.zip";
            ASSERT_TRUE(qvtest::WriteFile(zip, bytes));
            EngineRun r = Enum(zip);
            EXPECT_EQ(r.result, UZ_NOMATCH) << r.err;
            ASSERT_EQ(g_members.size(), 1u);
            EXPECT_EQ(g_members[0].first, "m.txt");
        }
    }
}

TEST_F(CentralDirTest, EndRecordSearchStopsAtTheLongestComment)
{
    Archive a;
    // The record starts 65557 bytes from the end: its own 22 plus 65535, the largest value of the
    // 16-bit comment length.
    a.trailer = std::string(65557 - 22, 't');
    EngineRun r = Enum(Put(a));
    EXPECT_EQ(r.result, UZ_WARN) << "22 + 65535 bytes from the end is found";
    EXPECT_EQ(r.err, kEmpty);

    // The record now starts 67605 bytes from the end. 67604 is 65557 + 2047, so this is one byte
    // past the longest reach plus a block of 2048 less one.
    a.trailer = std::string(67604 - 22 + 1, 't');
    std::string zip = Put(a);
    r = Enum(zip);
    EXPECT_EQ(r.result, UZ_ERR);
    EXPECT_EQ(r.err,
              "File:  " + zip +
                  "     End-of-central-directory signature not found.  Either this file is not"
                  "     a zipfile, or it constitutes one disk of a multi-part archive.  In the"
                  "     latter case the central directory and zipfile comment will be found on"
                  "     the last disk(s) of this archive.");
}

TEST_F(CentralDirTest, FilesShorterThanAnEndRecordAreNotArchives)
{
    for (size_t n : {size_t(0), size_t(3), size_t(21)}) {
        SCOPED_TRACE(n);
        std::string zip = zips_ + "/short.zip";
        // Length 3 gives a signature without its last byte; length 21 gives the whole signature
        // and 17 zeros, one byte less than a record needs.
        ASSERT_TRUE(qvtest::WriteFile(zip, std::string("PK\x05\x06", 4).substr(0, n < 4 ? n : 4) +
                                               std::string(n < 4 ? 0 : n - 4, '\0')));
        EXPECT_EQ(Enum(zip).result, UZ_ERR);
    }
}

TEST_F(CentralDirTest, EndRecordCutShortIsTheEndOfInput)
{
    // A signature 16 bytes before the end, at the top of a whole block:
    // the record's 22 bytes run past the end of the file.
    std::string zip = zips_ + "/cut.zip";
    ASSERT_TRUE(qvtest::WriteFile(zip,
                                  std::string(4090, 'x') + "PK\x05\x06" + std::string(12, '\0')));
    // The file is 4106 bytes long and a record at 4090 would end at 4112, six bytes too far. The
    // signature is found, so the result is UZ_EOF and not the UZ_ERR of a failed search.
    EngineRun r = Enum(zip);
    EXPECT_EQ(r.result, UZ_EOF);
}

TEST_F(CentralDirTest, ArchiveCommentShownAtQuietLevelZero)
{
    Archive a;
    a.entries = {File("m.txt", "hello")};
    // Covers the line ends: a carriage return before a newline is dropped, and of two in a row one
    // stays. The 300 letters after them must arrive in full.
    a.comment = "line one\r\nline two\r\r!" + std::string(300, 'c');
    std::string zip = Put(a);
    EngineRun r = Unzip(zip, "*", "t");
    // rfind with position 0 tests that the output starts with this text.
    EXPECT_EQ(r.out.rfind("[" + zip + "] comment:line one\nline two\r!" + std::string(300, 'c'), 0),
              0u)
        << r.out;
    r = Unzip(zip, "*", "tq");
    EXPECT_EQ(r.out.find("comment:"), std::string::npos);
}

TEST_F(CentralDirTest, CommentCutShortIsReportedAsTruncated)
{
    Archive a;
    a.entries = {File("m.txt", "hello")};
    a.comment = "short";
    // The record promises 40 bytes of comment where only 5 follow.
    a.commentLength = 40;
    EngineRun r = Enum(Put(a));
    EXPECT_NE(r.err.find("caution:  zipfile comment truncated"), std::string::npos);
    EXPECT_EQ(r.result, UZ_WARN);
}

// --- Central directory location --------------------------------------------

// Overrides of one archive's end record, given the true central directory
// offset and size.
typedef void (*Tweak)(Archive *a, uint32_t cd, uint32_t size);

// One change to the archive and what unzipping it must give. result and extracted are separate
// because the engine goes on after some errors: UZ_ERR can come with both members in place.
struct OffsetCase {
    const char *label;
    Tweak tweak;
    std::string err;    // standard error, exactly
    int result;
    bool extracted;     // both members arrive
};

TEST_F(CentralDirTest, OffsetCorrection)
{
    // Untouched, the archive has two local entries of 40 bytes, a central directory at 80 of 102
    // bytes, and the end record at 182. The engine compares 182 minus the stated size with the
    // stated offset. Junk of 100 bytes makes that 180 against 80, so 100 are extra; a size of 112
    // makes it 70 against 80, so 10 are missing.
    const OffsetCase cases[] = {
        {"junk in front", [](Archive *a, uint32_t, uint32_t) { a->prefix = std::string(100, 'j'); },
         "warning:  extra 100 bytes at beginning or within zipfile"
         "          (attempting to process anyway)",
         UZ_WARN, true},
        {"offsets as if 50 bytes had gone from the front",
         [](Archive *a, uint32_t cd, uint32_t) {
             // The directory really starts at 80 but is said to be at 130. The members' offsets
             // are raised by the same 50, so one correction fits them all.
             a->cdOffset = cd + 50;
             a->entries[0].headerOffset = 50;
             a->entries[1].headerOffset = 30 + 5 + 5 + 50;  // header, name, data
         },
         "error:  missing 50 bytes in zipfile (attempting to process anyway)", UZ_ERR, true},
        {"null central offset", [](Archive *a, uint32_t, uint32_t) { a->cdOffset = 0; },
         "error:  NULL central directory offset (attempting to process anyway)", UZ_ERR, true},
        {"central directory said to be too long",
         [](Archive *a, uint32_t, uint32_t size) { a->cdSize = size + 10; },
         "error:  missing 10 bytes in zipfile (attempting to process anyway)"
         "error:  reported length of central directory is 10 bytes too"
         "        long (Atari STZIP zipfile?  K.R. Vost ZIPSPLIT zipfile?)."
         "        Compensating...",
         UZ_ERR, true},
        {"central directory nowhere",
         [](Archive *a, uint32_t cd, uint32_t size) {
             // Offset 87 and size 95 still add up to 182, so no correction is tried, and the
             // engine finds no central header signature at 87.
             a->cdOffset = cd + 7;
             a->cdSize = size - 7;
         },
         std::string("error:  start of central directory not found; zipfile corrupt.") + ReportMsg,
         UZ_BADZIP, false},
        {"multi-disk", [](Archive *a, uint32_t, uint32_t) { a->thisDisk = 1; },
         "error:  zipfile is part of multi-disk archive (sorry, not supported).", UZ_MULTIDISK,
         false},
        {"disk 2 of 2",
         [](Archive *a, uint32_t, uint32_t) {
             // Disk numbers count from 0, so 1 is reported as disk 2. With the directory on that
             // same disk the engine goes on, unlike in the case before, where only thisDisk is
             // set.
             a->thisDisk = 1;
             a->cdDisk = 1;
         },
         "     Warning:  zipfile claims to be disk 2 of a two-part archive;"
         "     attempting to process anyway.  If no further errors occur, this"
         "     archive was probably created by PAK v2.51 or earlier.  This bug"
         "     was reported to NoGate in March 1991 and was supposed to have been"
         "     fixed by mid-1991; as of mid-1992 it still hadn't been.",
         UZ_WARN, true},
    };
    for (const OffsetCase &c : cases) {
        SCOPED_TRACE(c.label);
        Archive a;
        a.entries = {File("m.txt", "hello"), File("n.txt", "world")};
        std::string plain = zipw::Build(a);
        // Reads the low two bytes of the directory size, at 12 and 13 of the 22-byte end record;
        // that is enough for 102. The casts keep a byte above 127 from turning negative.
        uint32_t size = (uint8_t)plain[plain.size() - 10] | (uint8_t)plain[plain.size() - 9] << 8;
        uint32_t cd = (uint32_t)plain.size() - 22 - size;
        c.tweak(&a, cd, size);
        // Members left from the case before would make a case that expects no extraction fail.
        Fresh();
        EngineRun r = Unzip(Put(a), "*", "qq");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Contents("m.txt") == "hello" && Contents("n.txt") == "world", c.extracted);
    }
}

TEST_F(CentralDirTest, SeekBeforeTheFileIsReported)
{
    Archive a;
    a.entries = {File("m.txt", "hello")};
    // The end record lies at 91, so the directory would have to start at 91 - 1000 = -909.
    a.cdSize = 1000;
    EngineRun r = Enum(Put(a));
    EXPECT_EQ(r.result, UZ_BADZIP);
    std::string seek = std::string("error:  attempt to seek before beginning of zipfile") +
                       ReportMsg;
    // Searches for the message instead of comparing all of the output, as other messages may stand
    // around it.
    EXPECT_NE(r.err.find(seek), std::string::npos) << r.err;
}

// --- Listing pass ----------------------------------------------------------

TEST_F(CentralDirTest, ListingReportsEveryEntryInOrder)
{
    // Deflated and with a comment of its own: the size reported must be that of the unpacked data
    // (5), and the comment must not upset the reading of what follows.
    Entry withComment = File("b/c.txt", "12345", 8);
    withComment.comment = "a file comment";
    std::string zip = Put({File("a.txt", "1"), zipw::Dir("b"), withComment});
    EngineRun r = Enum(zip);
    // UZ_NOMATCH is the normal end of a full listing here, not a failure; every member has been
    // reported.
    EXPECT_EQ(r.result, UZ_NOMATCH);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b/", "b/c.txt"}));
    EXPECT_EQ(g_members[2].second, 5u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Without a star the pattern is not applied; an empty one matches.
    EXPECT_EQ(Enum(zip, "setup.bin").result, UZ_NOMATCH);
    EXPECT_EQ(g_members.size(), 3u);
    EXPECT_EQ(Enum(zip, "").result, UZ_OK);
    EXPECT_EQ(g_members.size(), 3u);
}

TEST_F(CentralDirTest, ListingCutsThePartBeforeTheLastStar)
{
    std::string zip = Put({File("dir/a.txt", "1"), zipw::Dir("dir"), File("other/b", "2"),
                           File("dir/sub/c", "3")});
    // The text before the star must match and is cut from the names. other/b does not match, and
    // the entry dir/ would have an empty name left, so neither is reported.
    EngineRun r = Enum(zip, "dir/*");
    EXPECT_EQ(r.result, UZ_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "sub/c"}));
}

TEST_F(CentralDirTest, NamesFromDosAreLowercased)
{
    Entry dos = File("README.TXT", "1");
    // Host 0 in the made-by field is MS-DOS, whose names get lowercased; the same name in the next
    // entry keeps its case.
    dos.madeByHost = 0;
    Entry unixy = File("README.TXT", "1");
    Entry high = File("Big.Txt", "1");
    high.madeByHost = 14;                // 10 and above count as 10
    EngineRun r = Enum(Put({dos, unixy, high}));
    EXPECT_EQ(Names(), (std::vector<std::string>{"readme.txt", "README.TXT", "Big.Txt"}));
}

TEST_F(CentralDirTest, OverlongNameIsTruncated)
{
    // The name is cut to 1024 characters. The 76 left over must still be skipped in the archive,
    // or the entry after it would not be found.
    std::string name(1100, 'n');
    EngineRun r = Enum(Put({File(name, "1"), File("next", "2")}));
    EXPECT_EQ(r.result, UZ_WARN);
    EXPECT_EQ(r.err, "warning:  filename too long--truncating.[ " + name.substr(0, 1024) + " ]");
    EXPECT_EQ(Names(), (std::vector<std::string>{name.substr(0, 1024), "next"}));
}

TEST_F(CentralDirTest, ListingEndsAtDamage)
{
    Archive a;
    a.entries = {File("a", "1"), File("b", "2")};
    // After two good entries the engine expects a third central header and meets the end record,
    // so the two members are reported before the failure.
    a.totalEntries = 3;                 // one more than there is
    EngineRun r = Enum(Put(a));
    EXPECT_EQ(r.result, UZ_BADZIP) << "the end record's signature is no central one";
    EXPECT_EQ(g_members.size(), 2u);

    a.totalEntries = 1;                 // the end signature is not next
    EXPECT_EQ(Enum(Put(a)).result, UZ_WARN);
}

TEST_F(CentralDirTest, CentralHeaderCutShortIsTheEndOfInput)
{
    // The end record claims 1 entry of a central directory that is only
    // 20 bytes long and runs into the end record itself.
    Archive a;
    a.entries = {File("a", "1")};
    std::string bytes = zipw::Build(a);
    // 46 + 1 is the central header with its one-letter name. The archive has 101 bytes, so the
    // directory starts at 32.
    size_t cd = bytes.size() - 22 - (46 + 1);
    std::string cut = bytes.substr(0, cd + 20);     // half a central header
    std::string end = bytes.substr(bytes.size() - 22);
    uint32_t size = 20;
    // Writes the size field at offset 12 of the end record. The new record lies at 52 and 52 - 20
    // = 32 agrees with the stored offset, so no offset correction hides the cut. The copy relies
    // on a little-endian host, as the field is little-endian.
    memcpy(&end[12], &size, 4);
    std::string zip = zips_ + "/cut.zip";
    ASSERT_TRUE(qvtest::WriteFile(zip, cut + end));
    // The header's 42 bytes run past the end of the file.
    EngineRun r = Enum(zip);
    // The signature at 32 is whole, but the 42 bytes after it would end at 78 and the file has
    // only 74.
    EXPECT_EQ(r.result, UZ_EOF);
}

}  // namespace
