// Proves writing one member: stored, deflated and imploded members (all
// four implode variants; data descriptors, whose sizes come from the
// central directory) arrive byte for byte with their times; the progress
// texts and callback values; CRC verdicts; methods without a decoder; a
// method only the local header names; decoder errors in their short and
// long forms; data longer or shorter than the member declares (every
// method, test mode, a member of 1,000 bytes that holds 256 MiB, an
// append cut back) and stored data cut by the end of the file, all errors
// that leave nothing behind; standard output mode and its progress
// offsets; symbolic links, stored (exactly as long as declared, also with
// a data descriptor; a link not created is a warning) and deflated
// (ignored, its data still held to the declared size); and the
// write-error question with "y", "n" and the end of input, for files and
// for standard output, during a member (504) and at its last write (505).
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"
#include "support/fsize_limit.h"
#include "support/implode_encoder.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineRun;
using enginetest::g_progress;
using zipw::Entry;
using zipw::File;

// The name as the progress texts show it: padded to 22 columns, then a space.
std::string Pad(const std::string &name)
{
    return name + std::string(name.size() < 22 ? 22 - name.size() : 0, ' ') + " ";
}

// Data that compresses somewhat: text with repeats and some noise.
std::string Sample(size_t n, unsigned seed = 1)
{
    std::string s;
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 3 == 0)
            s += "the quick brown fox ";
        else
            s.push_back((char)(x >> 24));
    }
    s.resize(n);
    return s;
}

Entry Imploded(const std::string &name, const std::string &data, bool literal_tree, bool window8k)
{
    ImplodeResult r = implode_encode((const uint8_t *)data.data(), data.size(), literal_tree,
                                     window8k);
    Entry e = File(name, data, 6);
    e.packed.assign(r.data.begin(), r.data.end());
    e.usePacked = true;
    e.flags = r.flags;
    return e;
}

// The entry with general purpose bit 3: CRC and sizes in a data descriptor
// after the data, zeros in the local header.
Entry WithDescriptor(Entry e)
{
    e.flags |= 8;
    return e;
}

class ExtractMemberTest : public EngineFixture {
protected:
    time_t Mtime(const std::string &path)
    {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return st.st_mtime;
    }
};

TEST_F(ExtractMemberTest, EveryMethodArrivesWithItsTime)
{
    std::string big = Sample(70000);
    struct {
        const char *label;
        Entry entry;
    } cases[] = {
        {"stored", File("s.bin", big, 0)},
        {"deflated", File("d.bin", big, 8)},
        {"imploded, 4K, no literal tree", Imploded("i1.bin", big, false, false)},
        {"imploded, 8K, no literal tree", Imploded("i2.bin", big, false, true)},
        {"imploded, 4K, literal tree", Imploded("i3.bin", big, true, false)},
        {"imploded, 8K, literal tree", Imploded("i4.bin", big, true, true)},
        // Sizes and CRC follow the data; the local header holds zeros.
        {"stored with data descriptor", WithDescriptor(File("sd.bin", big, 0))},
        {"deflated with data descriptor", WithDescriptor(File("dd.bin", big, 8))},
        {"imploded with data descriptor", WithDescriptor(Imploded("id.bin", big, true, true))},
        {"empty stored", File("e0", "", 0)},
        {"empty deflated", File("e8", "", 8)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        c.entry.dosDate = zipw::DosDate(2019, 6, 15);
        c.entry.dosTime = zipw::DosTime(8, 30, 24);
        Fresh();
        EngineRun r = Unzip(Put({c.entry}), "*", "qq");
        EXPECT_EQ(r.result, UZ_OK) << r.err << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Contents(c.entry.name) == c.entry.data);
        EXPECT_EQ(Mtime(c.entry.name), dos_to_unix_time(c.entry.dosDate, c.entry.dosTime));

        r = Unzip(Put({c.entry}), "*", "t");
        EXPECT_EQ(r.result, UZ_OK);
        EXPECT_EQ(r.out, "  Testing: " + Pad(c.entry.name) + " OK");
    }
}

TEST_F(ExtractMemberTest, ProgressTextsByMethodAndQuietLevel)
{
    struct {
        Entry entry;
        std::string text;
    } cases[] = {
        {File("st", "x", 0), " Extracting: "},
        {File("de", "x", 8), "  Inflating: "},
        {Imploded("im", "xyz", false, false), "  Exploding: "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (const char *options : {"o", "oq", "oqq"}) {
            EngineRun r = Unzip(Put({c.entry}), "*", options);
            EXPECT_EQ(r.result, UZ_OK);
            std::string expected = strcmp(options, "oqq") == 0 ? "" : c.text + Pad(c.entry.name);
            EXPECT_EQ(r.out, expected) << options;
        }
    }
}

TEST_F(ExtractMemberTest, ProgressCallbackReportsTheOffsetAfterEachWrite)
{
    struct {
        std::vector<Entry> entries;
        const char *options;
        std::vector<int> expected;
    } cases[] = {
        {{File("a", std::string(5000, 'a'), 8)}, "qq", {2048, 4096, 5000}},
        {{File("a", std::string(4096, 'a'), 0)}, "qq", {2048, 4096}},
        {{File("a", "", 0)}, "qq", {}},
        {{File("a", std::string(5000, 'a'), 8)}, "tqq", {}},
        {{File("a", std::string(1000, 'a')), File("b", std::string(5000, 'b'), 8)},
         "qq",
         {1000, 2048, 4096, 5000}},
        // Stored data that start within a block of the input.
        {{File("a", std::string(1000, 'a'), 0), File("b", std::string(5000, 'b'), 0)},
         "qq",
         {1000, 2048, 4096, 5000}},
        {{zipw::Symlink("l", "target")}, "qq", {}},
        // Standard output: its offsets, which run on over the members.
        {{File("a", std::string(1000, 'a')), File("b", std::string(5000, 'b'), 8)},
         "cqq",
         {1000, 3048, 5096, 6000}},
    };
    for (auto &c : cases) {
        Fresh();
        Unzip(Put(c.entries), "*", c.options);
        EXPECT_EQ(g_progress, c.expected);
    }
    // A member larger than the decoder's window and than a batch of writes,
    // to a file and to standard output: still every buffer in turn.
    for (const char *options : {"qq", "cqq"}) {
        Fresh();
        Unzip(Put({File("a", std::string(1000, 'a')), File("b", Sample(100000), 8)}), "*", options);
        int base = options[0] == 'c' ? 1000 : 0;
        std::vector<int> expected = {1000};
        for (int n = 2048; n < 100000; n += 2048)
            expected.push_back(base + n);
        expected.push_back(base + 100000);
        EXPECT_EQ(g_progress, expected) << options;
        if (base == 0) {
            EXPECT_EQ(Contents("b"), Sample(100000));
        }
    }
}

TEST_F(ExtractMemberTest, CrcMismatchIsReported)
{
    Entry e = File("m.txt", "hello", 8);
    e.crc = 0x12345678;
    e.localCrc = 0x12345678;
    uint32_t good = zipw::Crc32("hello");
    char verdict[80];
    snprintf(verdict, sizeof(verdict), " Bad CRC %08x  (should be 12345678)", good);

    EngineRun r = Unzip(Put({e}), "*", "o");
    EXPECT_EQ(r.result, UZ_BADCRC);
    EXPECT_EQ(r.out, "  Inflating: " + Pad("m.txt") + verdict);
    r = Unzip(Put({e}), "*", "oqq");
    EXPECT_EQ(r.result, UZ_BADCRC);
    EXPECT_EQ(r.out, "m.txt" + std::string(22 - 5, ' ') + ": " + verdict)
        << "still shown at quiet level 2";
    EXPECT_EQ(Contents("m.txt"), "hello");
}

TEST_F(ExtractMemberTest, MethodsWithoutDecoderAreErrorsAndCreateNothing)
{
    // Shrunk and reduced members (methods 1 to 5) have no decoder: the
    // screening passes over them, and a local header that gives such a
    // method (or one unknown) where the central directory gives another is
    // an error too. No empty target is left for a member not decoded.
    for (int method : {1, 2, 3, 4, 5, 7}) {
        SCOPED_TRACE(method);
        Fresh();
        Entry e = File("m.txt", "hello", method);
        e.packed = "somebytes";
        EngineRun r = Unzip(Put({e}), "*", "qq");
        EXPECT_EQ(r.result, UZ_ERR);
        EXPECT_EQ(r.err,
                  " skipping: " + Pad("m.txt") + " compression method " + std::to_string(method));
        EXPECT_FALSE(Exists("m.txt"));

        Entry local = File("m.txt", "hello", 0);
        local.localMethod = method;
        r = Unzip(Put({local}), "*", "qq");
        EXPECT_EQ(r.result, UZ_ERR);
        EXPECT_EQ(r.err, "m.txt:  unknown compression method");
        EXPECT_FALSE(Exists("m.txt"));
    }
}

TEST_F(ExtractMemberTest, DecoderErrorsInShortAndLongForm)
{
    Entry deflated = File("d.bin", "hello", 8);
    deflated.packed = std::string("\xff\xff\xff\xff", 4);
    deflated.usePacked = true;
    Entry imploded = Imploded("i.bin", "hello", false, false);
    imploded.packed = std::string(4, '\0');
    struct {
        Entry entry;
        const char *options;
        std::string err;
    } cases[] = {
        {deflated, "o", "  error:  invalid compressed data for inflate format"},
        {deflated, "oq", "  error:  invalid compressed data for inflate format"},
        {deflated, "oqq", "  error:  invalid compressed (deflated) data for d.bin"},
        {deflated, "t", "  error:  invalid compressed data for inflate format"},
        {deflated, "tq", "  error:  invalid compressed (deflated) data for d.bin"},
        {imploded, "o", "  error:  invalid compressed data for explode format"},
        {imploded, "oqq", "  error:  invalid compressed (imploded) data for i.bin"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.entry.name) + " " + c.options);
        EngineRun r = Unzip(Put({c.entry}), "*", c.options);
        EXPECT_EQ(r.result, UZ_ERR);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(ExtractMemberTest, StandardOutputModeWritesNoFile)
{
    std::string data = Sample(6000);
    EngineRun r = Unzip(Put({File("dir/m.txt", data, 8), File("n", "tail")}), "*", "cqq");
    EXPECT_EQ(r.result, UZ_OK);
    EXPECT_TRUE(r.out == data + "tail");
    EXPECT_FALSE(Exists("dir"));
    EXPECT_FALSE(Exists("n"));
}

TEST_F(ExtractMemberTest, CompressedSizeBeyondTheFileStopsAtItsEnd)
{
    // Sizes that claim far more than the file holds: the decoders see the
    // end of the member where the file ends, and the output stays bounded
    // by what the file's bytes can decode to.
    for (int method : {6, 8}) {
        SCOPED_TRACE(method);
        Fresh();
        Entry e = method == 6 ? Imploded("m", Sample(3000), false, false)
                              : File("m", Sample(3000), 8);
        if (method == 8) {
            e.packed = zipw::Deflate(e.data).substr(0, 100);
            e.usePacked = true;
        }
        e.localCompressedSize = 0x7FFFFFF0;
        e.localUncompressedSize = 0xF0000000;
        EngineRun r = Unzip(Put({e}), "*", "qq");
        EXPECT_EQ(r.result, UZ_ERR) << r.err;
        // Invalid data keep what was decoded; data too short are removed.
        struct stat st;
        if (stat("m", &st) == 0) {
            EXPECT_LT(st.st_size, 1 << 20);
        }
    }
}

TEST_F(ExtractMemberTest, StoredDataCutByTheEndOfTheFileIsAnError)
{
    // Whatever the sizes claim, the copy ends where the file ends, and a
    // member that did not arrive whole (or brought more than it declares)
    // is never reported as extracted, nor left behind.
    std::string data(3000, 'x');
    Entry beyond = File("m", data);
    beyond.localCompressedSize = 0x7FFFFFF0;
    Entry cut = File("m", data);
    cut.packed = data.substr(0, 100);
    cut.usePacked = true;
    cut.localCompressedSize = cut.compressedSize = 3000;
    Entry descriptor = WithDescriptor(File("m", data));
    descriptor.compressedSize = 0x7FFFFFF0;
    // 2 GiB or more: not a negative size that makes the member look empty
    // (with a CRC of 0, the CRC of nothing, it would pass as extracted).
    Entry huge = File("m", data);
    huge.localCompressedSize = 0x80000005;
    huge.localCrc = huge.crc = 0;
    struct {
        const char *label;
        Entry entry;
    } cases[] = {
        {"size far beyond the file", beyond},
        {"data cut short", cut},
        {"central size beyond the file, data descriptor", descriptor},
        {"size of 2 GiB or more", huge},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *options : {"oqq", "tqq"}) {
            SCOPED_TRACE(options);
            Fresh();
            EngineRun r = Unzip(Put({c.entry}), "*", options);
            EXPECT_EQ(r.result, UZ_ERR) << r.out;
            EXPECT_FALSE(Exists("m"));
        }
    }
}

// --- The declared size ---------------------------------------------------

TEST_F(ExtractMemberTest, DataMustBeExactlyAsLongAsDeclared)
{
    // More data than the member declares stop at the declared size and
    // make it an error; so do fewer (imploded data run out of input, which
    // the decoder reports). Nothing of the member stays, in test mode
    // nothing is made, the progress never goes past the declared size,
    // and the next member is extracted.
    const std::string data = Sample(5000);
    Entry bomb = File("m", "", 8);  // 1,000 bytes declared, 256 MiB inside
    bomb.packed = zipw::ZeroRuns((256u << 20) / 258);
    bomb.usePacked = true;
    const std::string longer = "data longer than the declared size (1000 bytes)";
    const std::string shorter = "data shorter than the declared size (5000 of 6000 bytes)";
    struct {
        const char *label;
        Entry entry;
        int64_t declared;
        std::string err;        // short form; the long one adds " for m"
    } cases[] = {
        {"stored, longer", File("m", data, 0), 1000, longer},
        {"stored, shorter", File("m", data, 0), 6000, shorter},
        {"deflated, longer", File("m", data, 8), 1000, longer},
        {"deflated, shorter", File("m", data, 8), 6000, shorter},
        {"deflated, one byte longer", File("m", data, 8), 4999,
         "data longer than the declared size (4999 bytes)"},
        {"deflated, one byte shorter", File("m", data, 8), 5001,
         "data shorter than the declared size (5000 of 5001 bytes)"},
        {"imploded, longer", Imploded("m", data, true, true), 1000, longer},
        {"imploded, shorter", Imploded("m", data, false, false), 6000,
         "invalid compressed data for explode format"},
        {"1,000 bytes declared, 256 MiB inside", bomb, 1000, longer},
        // The decoder hands on whole windows of 32 KiB at a time: the first
        // fits the declared size, the second no longer does.
        {"40,000 bytes declared, 1 MiB inside", File("m", std::string(1 << 20, 'w'), 8), 40000,
         "data longer than the declared size (40000 bytes)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        c.entry.uncompressedSize = c.declared;
        c.entry.localUncompressedSize = c.declared;
        std::string zip = Put({c.entry, File("b", "small")});
        for (const char *options : {"qq", "t"}) {
            SCOPED_TRACE(options);
            Fresh();
            EngineRun r = Unzip(zip, "*", options);
            EXPECT_EQ(r.result, UZ_ERR);
            if (options[0] == 't') {
                EXPECT_EQ(r.err, "  error:  " + c.err);
            } else {
                std::string lead = c.err.find("invalid", 0) == 0
                                       ? "invalid compressed (imploded) data for m"
                                       : c.err + " for m";
                EXPECT_EQ(r.err, "  error:  " + lead);
                EXPECT_EQ(Contents("b"), "small");
            }
            for (int v : g_progress)
                EXPECT_LE(v, (int)c.declared);
            if (c.err != "invalid compressed data for explode format") {
                EXPECT_FALSE(Exists("m"));
            }
        }
    }
}

TEST_F(ExtractMemberTest, AppendedDataLongerThanDeclaredAreCutBackToTheOldLength)
{
    // With the append option the file was there before: what the member
    // added goes, what was there stays.
    ASSERT_TRUE(qvtest::WriteFile("m", "old"));
    Entry e = File("m", Sample(5000), 8);
    e.uncompressedSize = e.localUncompressedSize = 1000;
    EngineRun r = Unzip(Put({e}), "*", "oyqq");
    EXPECT_EQ(r.result, UZ_ERR);
    EXPECT_EQ(Contents("m"), "old");
}

// --- Symbolic links -------------------------------------------------------

TEST_F(ExtractMemberTest, StoredLinkIsCreated)
{
    EngineRun r = Unzip(Put({zipw::Symlink("sub/l", "../some/target")}), "*", "qq");
    EXPECT_EQ(r.result, UZ_OK);
    char buf[64] = {0};
    ASSERT_EQ(readlink("sub/l", buf, sizeof(buf) - 1), 14);
    EXPECT_STREQ(buf, "../some/target");
    EXPECT_TRUE(g_progress.empty());
}

TEST_F(ExtractMemberTest, ExistingNamesAreReplacedByFilesAndLinksAlike)
{
    // What stands at the member's name: a file, a link to a file outside,
    // a dangling link. The member is a file or a stored link; it replaces
    // the entry with "o" and after "y" or "A", never writing through a
    // link, and "n" keeps it.
    const std::string outside = zips_ + "/outside";
    const std::string nowhere = zips_ + "/nowhere";
    enum { FILE_THERE, LINK_THERE, DANGLING_THERE };
    const struct {
        const char *options;
        const char *answers;
        bool replaced;
    } answers[] = {
        {"oqq", "", true},
        {"qq", "y\n", true},
        {"qq", "A\n", true},
        {"qq", "n\n", false},
    };
    for (int there : {FILE_THERE, LINK_THERE, DANGLING_THERE}) {
        for (bool link_member : {false, true}) {
            for (const auto &a : answers) {
                SCOPED_TRACE(testing::Message()
                             << "existing " << there << ", link member " << link_member << ", "
                             << a.options << " " << a.answers);
                Fresh();
                unlink(nowhere.c_str());
                ASSERT_TRUE(qvtest::WriteFile(outside, "keep"));
                if (there == FILE_THERE)
                    ASSERT_TRUE(qvtest::WriteFile("x", "old"));
                else
                    ASSERT_EQ(symlink(there == LINK_THERE ? outside.c_str() : nowhere.c_str(), "x"),
                              0);
                Entry m = link_member ? zipw::Symlink("x", "new-target") : File("x", "new");
                EngineRun r = Unzip(Put({m}), "*", a.options, a.answers);
                EXPECT_EQ(r.result, UZ_OK) << r.err;
                EXPECT_EQ(r.err.find("symlink error"), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("cannot create"), std::string::npos) << r.err;
                if (a.options[0] == 'q') {
                    EXPECT_EQ(r.err.find("replace x?"), 0u) << r.err;
                }

                char buf[64] = {0};
                ssize_t n = readlink("x", buf, sizeof(buf) - 1);
                if (a.replaced && link_member) {
                    EXPECT_STREQ(buf, "new-target");
                } else if (a.replaced) {
                    EXPECT_EQ(n, -1) << "a file, not a link";
                    EXPECT_EQ(Contents("x"), "new");
                } else if (there == FILE_THERE) {
                    EXPECT_EQ(Contents("x"), "old");
                } else {
                    EXPECT_STREQ(buf, there == LINK_THERE ? outside.c_str() : nowhere.c_str());
                }
                EXPECT_EQ(qvtest::ReadFile(outside), "keep");
                EXPECT_FALSE(qvtest::Exists(nowhere));
            }
        }
    }
}

TEST_F(ExtractMemberTest, StoredLinkWithDataDescriptorIsCreated)
{
    // The local header's sizes are 0; the link's length is the central
    // directory's.
    EngineRun r = Unzip(Put({WithDescriptor(zipw::Symlink("l", "../some/target"))}), "*", "qq");
    EXPECT_EQ(r.result, UZ_OK);
    EXPECT_EQ(r.err, "");
    char buf[64] = {0};
    ASSERT_EQ(readlink("l", buf, sizeof(buf) - 1), 14);
    EXPECT_STREQ(buf, "../some/target");
}

TEST_F(ExtractMemberTest, LinkDataIsBoundedByTheDeclaredSize)
{
    const std::string longest(4096, 't');  // no target this long is read
    struct {
        const char *label;
        std::string target;
        int64_t declared;       // AUTO: the target's length
        int result;
        std::string err;
    } cases[] = {
        {"longer than declared", "a-long-target", 3, UZ_ERR,
         "  error:  data longer than the declared size (3 bytes) for l"},
        {"one byte longer than declared", "a-long-target", 12, UZ_ERR,
         "  error:  data longer than the declared size (12 bytes) for l"},
        {"declared zero", "a-long-target", 0, UZ_ERR,
         "  error:  data longer than the declared size (0 bytes) for l"},
        {"huge declared size", "a-long-target", 0xFFFFFFF0, UZ_ERR,
         "  error:  data shorter than the declared size (13 of 4294967280 bytes) for l"},
        {"too long a target", longest, zipw::AUTO, UZ_WARN,
         std::string("symlink error: ") + strerror(ENAMETOOLONG)},
        {"a zero byte inside", std::string("ab\0cd", 5), zipw::AUTO, UZ_WARN,
         std::string("symlink error: ") + strerror(EINVAL)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        Entry e = zipw::Symlink("l", c.target);
        e.localUncompressedSize = c.declared;
        e.uncompressedSize = c.declared;
        EngineRun r = Unzip(Put({e}), "*", "qq");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(Exists("l"));
    }
}

TEST_F(ExtractMemberTest, DeflatedLinkIsIgnored)
{
    // Its data are decoded for the CRC only, and the size rule holds for
    // them as for any member's: the warning does not excuse a wrong size.
    struct {
        const char *label;
        int64_t declared;       // AUTO: the target's length
        int result;
        std::string err;
    } cases[] = {
        {"as long as declared", zipw::AUTO, UZ_WARN, ""},
        {"shorter than declared", 10, UZ_ERR,
         "  error:  data shorter than the declared size (6 of 10 bytes) for l"},
        {"longer than declared", 5, UZ_ERR,
         "  error:  data longer than the declared size (5 bytes) for l"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        Entry e = zipw::Symlink("l", "target", 8);
        e.localUncompressedSize = c.declared;
        e.uncompressedSize = c.declared;
        EngineRun r = Unzip(Put({e}), "*", "qq");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, "  warning:  symbolic link ignored");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(Exists("l"));
        EXPECT_TRUE(g_progress.empty());
    }
}

TEST_F(ExtractMemberTest, LinksAreTestedNotCreatedInTestMode)
{
    EngineRun r = Unzip(Put({zipw::Symlink("l", "target")}), "*", "t");
    EXPECT_EQ(r.result, UZ_OK);
    EXPECT_EQ(r.out, "  Testing: " + Pad("l") + " OK");
    EXPECT_FALSE(Exists("l"));
}

// --- Write errors ---------------------------------------------------------

TEST_F(ExtractMemberTest, WriteErrorQuestion)
{
    const std::string q = "a:  write error (disk full?).  Continue? (y/n/^C) ";
    struct {
        const char *label;
        size_t size;            // of the first member (the limit is 3000)
        std::string answers;
        int result;
        bool second;            // the second member was written
        bool asked = true;      // false: the error alone, no question
        const char *options = "q";
    } cases[] = {
        {"go on after a write in the middle", 8000, "y\n", UZ_BADCRC, true},
        {"go on in a member of more than one batch of writes", 100000, "y\n", UZ_BADCRC, true},
        {"stop after a write in the middle", 8000, "n\n", UZ_WRITESTOP, false},
        {"upper-case Y stops", 8000, "Y\n", UZ_WRITESTOP, false},
        {"end of input stops, unasked", 8000, "", UZ_WRITESTOP, false, false},
        {"stop after the final write", 2500 + 1024, "n\n", UZ_FINALWRITESTOP, false},
        {"the launcher's quiet mode stops, unasked", 8000, "y\n", UZ_WRITESTOP, false, false, "qq"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        std::string zip = Put({File("a", Sample(c.size), 8), File("b", "small")});
        EngineRun r;
        {
            qvtest::FileSizeLimit limit(3000);
            r = Unzip(zip, "*", c.options, c.answers);
        }
        EXPECT_EQ(r.result, c.result);
        if (c.asked) {
            EXPECT_EQ(r.err.rfind(q, 0), 0u) << r.err;
            EXPECT_EQ(r.err.find(q, 1), std::string::npos) << "asked once";
        } else {
            EXPECT_EQ(r.err, "a:  write error (disk full?).");
        }
        EXPECT_EQ(Contents("b") == "small", c.second);
    }
}

TEST_F(ExtractMemberTest, StandardOutputWriteErrorsAreAskedAsForFiles)
{
    // Standard output on /dev/full: every write fails. The first buffer
    // of a member of three is one during the member (504 after "n"); a
    // member of one partial buffer fails in its final write (505).
    struct {
        const char *label;
        size_t size;
        int result;
    } cases[] = {
        {"three buffers", 5000, UZ_WRITESTOP},
        {"one partial buffer", 1000, UZ_FINALWRITESTOP},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string zip = Put({File("a", Sample(c.size), 8)});
        std::string answers = root_ + "/no";
        ASSERT_TRUE(qvtest::WriteFile(answers, "n\n"));
        auto run = [&] {
            if (!freopen(answers.c_str(), "r", stdin) || !freopen("/dev/full", "w", stdout))
                return 2;
            int r = VEZuror(zip.c_str(), "*", "cq", nullptr);
            return r == c.result ? 0 : 1;
        };
        EXPECT_EXIT(exit(run()), testing::ExitedWithCode(0),
                    "^a:  write error \\(disk full\\?\\)\\.  Continue\\? \\(y/n/\\^C\\) $");
    }
}

}  // namespace
