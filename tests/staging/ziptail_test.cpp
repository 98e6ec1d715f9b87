// The end of a setup archive that the library pass copies for the
// enumeration: for sound, damaged and unusual ZIP files, a copy that holds
// only the bytes from ZipEnumerationStart on (the rest zeros, as the hole of
// the real copy reads, or signatures that would mislead any read below the
// start) enumerates with the same callbacks, result and messages as the
// whole file; and which enumerations count as silent (may be replayed).
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "staging/staging_internal.h"
#include "support/tempdir.h"
#include "support/zipwriter.h"
#include "unzip/unzip.h"

namespace {

// Builds ZIP files in memory, damages them in chosen ways and checks what the enumeration helpers
// make of them. The main test enumerates each file whole and then again with everything below the
// computed start overwritten, and compares the listings. RecordCall gets no context argument, so
// it reports through gpCalls, which Enumerate points at its own listing before each run. The other
// tests feed the start calculation bare sizes or a hand-made window, or ask for the silence
// verdict on a written file.
std::vector<std::string> *gpCalls;

// Joins the arguments into one string, so that comparing two vectors checks names, numbers and
// order together: "one", 200000 and 5 are kept as "one 200000 5".
int RecordCall(const char *name, uint32_t size, int32_t extra)
{
    gpCalls->push_back(std::string(name) + " " + std::to_string(size) + " " +
                       std::to_string(extra));
    return 0;
}

struct Listing {
    int result = 0;
    std::vector<std::string> calls;
    std::string out, err;
};

// Enumerates dir/a.zip by the same relative name, so the messages compare.
Listing Enumerate(const std::string &dir)
{
    Listing l;
    // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
    // returns void.
    EXPECT_EQ(chdir(dir.c_str()), 0);
    gpCalls = &l.calls;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    l.result = VEZurorEnumFiles("a.zip", "*", RecordCall, 7);
    fflush(stdout);
    fflush(stderr);
    l.err = testing::internal::GetCapturedStderr();
    l.out = testing::internal::GetCapturedStdout();
    return l;
}

// An end record as the fields give it (comment length 0).
std::string EndRecord(uint32_t cdSize, uint32_t cdOffset)
{
    // The eight zero bytes cover the disk numbers and entry counts; with the comment length at the
    // end the record is 22 bytes long. Numbers go low byte first: 300000 (0x000493E0) becomes E0
    // 93 04 00.
    std::string r("PK\x05\x06", 4);
    r += std::string(8, '\0');
    for (uint32_t v : {cdSize, cdOffset})
        for (int i = 0; i < 4; i++)
            r += (char)(v >> (8 * i));
    r += std::string(2, '\0');
    return r;
}

class ZipTail : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = qvtest::MakeTempDir();
        ASSERT_FALSE(root_.empty());
        for (const char *d : {"/whole", "/tail"})
            ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0);
    }
    void TearDown() override
    {
        // Enumerate leaves the process inside a directory below root_, so it moves out before the
        // tree is deleted.
        if (chdir("/") == 0)
            qvtest::RemoveTree(root_);
    }

    // An archive of about 330 KB: most of it lies outside the search's
    // reach, so only its end is needed.
    static zipw::Archive Base()
    {
        zipw::Archive a;
        a.entries = {zipw::File("one", zipw::Lines(200000, 1)),
                     zipw::File("dir/two", zipw::Lines(150000, 2), 8),
                     zipw::File("three", zipw::Lines(130000, 3))};
        return a;
    }

    std::string root_;
};

TEST_F(ZipTail, TheEndFromTheStartFoundEnumeratesAsTheWholeFile)
{
    struct Case {
        const char *what;
        void (*change)(zipw::Archive &);
        // False means that the start must be exactly 0; the overwriting loop then changes nothing
        // and the copy equals the whole file.
        bool partial;   // the start found lies above 0
    };
    const Case cases[] = {
        {"a sound archive", [](zipw::Archive &) {}, true},
        {"an archive comment", [](zipw::Archive &a) { a.comment = std::string(300, 'c'); }, true},
        {"a comment length without the comment", [](zipw::Archive &a) { a.commentLength = 0xFFFF; },
         true},
        {"bytes in front that the offsets leave out",
         [](zipw::Archive &a) { a.prefix = std::string(90000, 'x'); }, true},
        {"bytes in front that the offsets count",
         [](zipw::Archive &a) {
             a.prefix = std::string(90000, 'x');
             a.offsetsIncludePrefix = true;
         },
         true},
        {"a central directory offset of 0",
         [](zipw::Archive &a) {
             a.prefix = std::string(5000, 'x');
             a.cdOffset = 0;
         },
         false},
        {"a directory size far too large", [](zipw::Archive &a) { a.cdSize = 300000; }, true},
        {"a directory size too small", [](zipw::Archive &a) { a.cdSize = 10; }, true},
        {"a directory offset into the first member", [](zipw::Archive &a) { a.cdOffset = 5; },
         false},
        {"a directory offset past the end", [](zipw::Archive &a) { a.cdOffset = 0x7FFFFFF0; },
         true},
        {"a Zip64 end record", [](zipw::Archive &a) { a.zip64End = true; }, true},
        {"a Zip64 end record whose locator leads below the window",
         [](zipw::Archive &a) {
             a.zip64End = true;
             // A locator value of 100 lies far below the window, so the start has to follow it
             // down; rounding to the alignment then makes it 0.
             a.zip64RecordOffset = 100;
         },
         false},
        {"a Zip64 end record that the locator misses, just before it",
         [](zipw::Archive &a) {
             a.zip64End = true;
             // The offsets leave out these 90000 bytes, so the locator's value falls that far
             // short of the record, which still sits directly before the locator.
             a.prefix = std::string(90000, 'x');
         },
         true},
        {"a Zip64 directory offset into the first member",
         [](zipw::Archive &a) {
             a.zip64End = true;
             a.zip64CdOffset = 5;
         },
         false},
        {"a Zip64 directory size far too large",
         [](zipw::Archive &a) {
             a.zip64End = true;
             a.zip64CdSize = 300000;
         },
         true},
        {"a Zip64 directory size past the file's start",
         [](zipw::Archive &a) {
             a.zip64End = true;
             // Counting 2^30 bytes back passes the file's beginning, so the start is 0. The 300000
             // of the case above still ends inside a file of about 330 KB.
             a.zip64CdSize = 1 << 30;
         },
         false},
        {"Zip64 placeholders without a locator", [](zipw::Archive &a) { a.cdOffset = 0xFFFFFFFFu; },
         true},
        {"bytes after the end record", [](zipw::Archive &a) { a.trailer = std::string(3000, 't'); },
         true},
        {"a second end record after the first that names the first member",
         [](zipw::Archive &a) { a.trailer = "junk" + EndRecord(100, 30); }, false},
        {"a second end record after the first, cut short",
         [](zipw::Archive &a) { a.trailer = EndRecord(100, 300000).substr(0, 15); }, false},
        {"no end record at all", [](zipw::Archive &a) { a.trailer = std::string(70000, 'e'); },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zipw::Archive a = Base();
        c.change(a);
        std::string whole = zipw::Build(a);
        // A change works on the archive before it is built, so the signature can only be spoiled
        // here, in the finished bytes. The case is picked by its text: rewording the table entry
        // alone would skip this step.
        if (std::string(c.what) == "no end record at all") {
            size_t p = whole.rfind(std::string("PK\x05\x06", 4));
            ASSERT_NE(p, std::string::npos);
            whole[p] = 'Q';
        }
        uint32_t len = (uint32_t)whole.size();
        uint32_t from = ZipTailWindowStart(len);
        ASSERT_GT(from, 0u);
        // Only the bytes from the window's start on are handed over. The result may lie below them
        // when a record points further back, but not above from.
        uint32_t start = ZipEnumerationStart((const unsigned char *)whole.data() + from, from, len);
        EXPECT_LE(start, from);
        EXPECT_EQ(start % ZIP_TAIL_ALIGN, 0u);
        EXPECT_EQ(start > 0, c.partial) << start;

        ASSERT_TRUE(qvtest::WriteFile(root_ + "/whole/a.zip", whole));
        Listing w = Enumerate(root_ + "/whole");
        // Below the start: zeros, or central and end signatures at every
        // phase, which a read there would take for records.
        std::vector<std::string> fillers = {std::string(1, '\0')};
        // Each signature is rotated by the phase, so that repeating it puts whole signatures at
        // every offset modulo 4: phase 1 turns PK\x01\x02 into K\x01\x02P, which first completes a
        // signature at offset 3. With the zero byte this makes nine fillers.
        for (int phase = 0; phase < 4; phase++)
            for (const char *sig : {"PK\x01\x02", "PK\x05\x06"})
                fillers.push_back(std::string(sig + phase, 4 - phase) + std::string(sig, phase));
        for (const std::string &filler : fillers) {
            SCOPED_TRACE(testing::PrintToString(filler));
            // The copy keeps the full length, so an offset means the same place in both files.
            std::string tail = whole;
            for (uint32_t i = 0; i < start; i++)
                tail[i] = filler[i % filler.size()];
            ASSERT_TRUE(qvtest::WriteFile(root_ + "/tail/a.zip", tail));
            Listing t = Enumerate(root_ + "/tail");
            EXPECT_EQ(t.result, w.result);
            EXPECT_EQ(t.calls, w.calls);
            EXPECT_EQ(t.out, w.out);
            EXPECT_EQ(t.err, w.err);
        }
        // Two runs that both found nothing would also compare equal, so the sound archive is held
        // against fixed values: one call for each of its three members.
        if (c.partial && std::string(c.what) == "a sound archive") {
            EXPECT_EQ(w.calls.size(), 3u);
            EXPECT_EQ(w.result, UZ_NOMATCH);
        }
    }
}

TEST_F(ZipTail, SmallFilesAreCopiedWhole)
{
    EXPECT_EQ(ZipTailWindowStart(0), 0u);
    // 65557 is a 22-byte end record plus the longest comment that a 16-bit length can state,
    // 65535. One more ZIP_TAIL_ALIGN is kept and the rest rounded down, so the window first leaves
    // 0 at two alignments beyond 65557; one byte less still gives 0.
    EXPECT_EQ(ZipTailWindowStart(65557 + ZIP_TAIL_ALIGN), 0u);
    EXPECT_EQ(ZipTailWindowStart(65557 + 2 * ZIP_TAIL_ALIGN - 1), 0u);
    EXPECT_EQ(ZipTailWindowStart(65557 + 2 * ZIP_TAIL_ALIGN), (uint32_t)ZIP_TAIL_ALIGN);
    EXPECT_EQ(ZipEnumerationStart(nullptr, 0, 1000), 0u);
}

TEST_F(ZipTail, PositionsBeyondFourGiBAreTakenWhole)
{
    // The end of a setup archive of 5 GiB and more: its Zip64 end record,
    // locator and end record in the window, the central directory (1000
    // bytes, or 300000 reaching below the window) beyond 4 GiB.
    auto le = [](uint64_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; i++)
            s += (char)(v >> (8 * i));
        return s;
    };
    const uint64_t zipLen = ((uint64_t)5 << 30) + 123457;
    const uint64_t from = ZipTailWindowStart(zipLen);
    ASSERT_EQ(from, (zipLen - 65557 - ZIP_TAIL_ALIGN) / ZIP_TAIL_ALIGN * ZIP_TAIL_ALIGN);
    // Counted back from the end: end record 22 bytes, locator 20, Zip64 end record 56. The pieces
    // appended below must have just these lengths, which the size check confirms.
    const uint64_t rec = zipLen - 22 - 20 - 56;
    for (uint64_t cdSize : {(uint64_t)1000, (uint64_t)300000}) {
        SCOPED_TRACE(cdSize);
        // Only the window is held in memory, not a file of 5 GiB. The directory's own bytes stay
        // zero: the expected start follows from the sizes and offsets in the end records.
        std::string tail((size_t)(rec - from), '\0');
        // The 44 is the record's size without its first 12 bytes, 56 - 12, as ZIP defines this
        // field.
        tail += std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 8) +
                le(3, 8) + le(3, 8) + le(cdSize, 8) + le(rec - cdSize, 8);
        tail += std::string("PK\x06\x07", 4) + le(0, 4) + le(rec, 8) + le(1, 4);
        // The all-ones fields are ZIP's placeholders, which send a reader to the Zip64 record for
        // the real values.
        tail += std::string("PK\x05\x06", 4) + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) +
                le(0xFFFFFFFFu, 4) + le(0xFFFFFFFFu, 4) + le(0, 2);
        ASSERT_EQ(tail.size(), zipLen - from);
        uint64_t start = ZipEnumerationStart((const unsigned char *)tail.data(), from, zipLen);
        // The window itself, or the directory's start below it.
        EXPECT_EQ(start, std::min(from, (rec - cdSize) / ZIP_TAIL_ALIGN * ZIP_TAIL_ALIGN));
        // A position cut to 32 bits on the way could not pass this limit.
        EXPECT_GT(start, (uint64_t)UINT32_MAX);
    }
}

TEST_F(ZipTail, OnlyACompleteEnumerationWithoutAnArchiveCommentIsSilent)
{
    struct Case {
        const char *what;
        void (*change)(zipw::Archive &);
        // Handed to the check as if an enumeration had returned it; this test runs none.
        int result;
        int silent;
    };
    const Case cases[] = {
        {"a sound archive", [](zipw::Archive &) {}, UZ_NOMATCH, 1},
        {"a sound archive, result 0", [](zipw::Archive &) {}, UZ_OK, 1},
        {"a warning", [](zipw::Archive &) {}, UZ_WARN, 0},
        {"an archive comment", [](zipw::Archive &a) { a.comment = "hello"; }, UZ_NOMATCH, 0},
        {"a second end record, without a comment",
         [](zipw::Archive &a) { a.trailer = EndRecord(0, 0); }, UZ_NOMATCH, 1},
        {"an end record cut short at the end",
         [](zipw::Archive &a) { a.trailer = EndRecord(0, 0).substr(0, 21); }, UZ_NOMATCH, 0},
    };
    // The verdict must be the same whether the file is smaller than the window or reaches beyond
    // it. The record cut to 21 of its 22 bytes has lost half of its comment length, and is
    // expected not to be silent.
    for (bool small : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (small ? ", small" : ", large"));
            zipw::Archive a;
            if (small)
                a.entries = {zipw::File("x", "data")};
            else
                a = Base();
            c.change(a);
            std::string path = root_ + "/whole/a.zip";
            ASSERT_TRUE(qvtest::WriteFile(path, zipw::Build(a)));
            EXPECT_EQ(ZipEnumerationIsSilent(path.c_str(), c.result), c.silent);
        }
    }
    // A file that does not exist is not silent, even with a good result.
    EXPECT_EQ(ZipEnumerationIsSilent((root_ + "/missing").c_str(), UZ_OK), 0);
}

}  // namespace
