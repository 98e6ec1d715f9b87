// Proves that the engine reads Zip64 archives built by hand: the Zip64
// extra field in central and local headers, with each combination of the
// values it may carry (only those whose 32-bit field holds 0xFFFFFFFF, in
// the fixed order uncompressed size, compressed size, local header offset),
// the Zip64 end record found through its locator (also behind bytes in
// front of the archive), more than 65,535 entries, Zip64 data descriptors,
// and crafted values up to 2^64 - 1 that end in a clean error, never cut
// to 32 bits or wrapped. (Members and archives of many GiB are in
// zip64_big_test.cpp.)
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineRun;
using enginetest::g_members;
using zipw::Entry;
using zipw::File;

constexpr uint32_t PH = 0xFFFFFFFFu;    // the 32-bit placeholder
constexpr uint64_t MAX64 = UINT64_MAX;

std::string Data(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)((seed >> 16) % 7 + 'a');
    }
    return s;
}

// The bits of a combination: which of the three values the central
// header leaves to the Zip64 field.
enum { USIZE = 1, CSIZE = 2, OFFSET = 4 };

// Turns e into a member whose central values named by which come from
// the Zip64 extra field, and whose local header does the same for both
// sizes when local is set. offset is where its local header will lie.
Entry Zip64Member(Entry e, int which, bool local, uint32_t offset)
{
    if (e.method == 8) {
        e.packed = zipw::Deflate(e.data);
        e.usePacked = true;
    }
    const uint64_t packed = e.method == 8 ? e.packed.size() : e.data.size();
    std::vector<uint64_t> central;
    if (which & USIZE) {
        central.push_back(e.data.size());
        e.uncompressedSize = PH;
    }
    if (which & CSIZE) {
        central.push_back(packed);
        e.compressedSize = PH;
    }
    if (which & OFFSET) {
        central.push_back(offset);
        e.headerOffset = PH;
    }
    e.extra = zipw::Zip64Extra(central);
    e.neededVersion = 45;
    e.ownLocalExtra = true;
    if (local) {
        e.localExtra = zipw::Zip64Extra({e.data.size(), packed});
        e.localCompressedSize = PH;
        e.localUncompressedSize = PH;
    }
    return e;
}

class Zip64Test : public EngineFixture {};

TEST_F(Zip64Test, ExtraFieldCombinationsExtractByteExact)
{
    // A plain member first, so that the Zip64 member's offset is not 0.
    const Entry first = File("first.txt", Data(300, 1));
    const uint32_t second_offset = 30 + 9 + 300;
    for (int method : {0, 8}) {
        for (int which = 0; which <= 7; which++) {
            for (bool local : {false, true}) {
                SCOPED_TRACE(testing::Message() << "method " << method << ", central " << which
                                                << ", local " << local);
                Fresh();
                Entry m = Zip64Member(File("dir/m.bin", Data(5000, 2), method), which, local,
                                      second_offset);
                EngineRun r = Unzip(Put({first, m}), "*", "qq");
                EXPECT_EQ(r.result, UZ_OK) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(Contents("first.txt") == first.data);
                EXPECT_TRUE(Contents("dir/m.bin") == m.data);

                // The listing reports the true size.
                r = Enum(zips_ + "/a.zip");
                ASSERT_EQ(g_members.size(), 2u);
                EXPECT_EQ(g_members[1].second, 5000u);
            }
        }
    }
}

TEST_F(Zip64Test, ExtraFieldAmongOthersAndWithDataDescriptor)
{
    // The Zip64 field after another field; a member whose sizes follow
    // its data takes them from the central directory's Zip64 field.
    Entry m = Zip64Member(File("m.txt", Data(4000, 3), 8), USIZE | CSIZE, false, 0);
    m.extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9) + m.extra;
    Entry d = Zip64Member(File("d.txt", Data(3000, 4), 8), USIZE | CSIZE, true, 0);
    d.flags = 8;
    d.localCompressedSize = 0;      // a streaming writer knows no sizes
    d.localUncompressedSize = 0;
    // As streaming writers make them: 0xFFFFFFFF in the local header, zeros
    // in its Zip64 field, a descriptor with 8-byte sizes.
    Entry sd = File("sd.txt", Data(2500, 5));
    sd.zip64 = true;
    sd.flags = 8;
    Entry dd = sd;
    dd.name = "dd.txt";
    dd.method = 8;
    EngineRun r = Unzip(Put({m, d, sd, dd, File("last.txt", "last")}), "*", "qq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;
    EXPECT_TRUE(Contents("m.txt") == m.data);
    EXPECT_TRUE(Contents("d.txt") == d.data);
    EXPECT_TRUE(Contents("sd.txt") == sd.data);
    EXPECT_TRUE(Contents("dd.txt") == dd.data);
    EXPECT_EQ(Contents("last.txt"), "last");
}

TEST_F(Zip64Test, LocalFieldHoldsBothSizesWhenEitherIsAPlaceholder)
{
    // The local header's field holds both sizes when either of its sizes
    // is 0xFFFFFFFF; a field with room for one only is read in order. The
    // data do not compress: a compressed size taken from the size's place
    // would cut the deflated data short.
    std::string noise(6000, '\0');
    uint32_t x = 1;
    for (char &ch : noise) {
        x = x * 1664525u + 1013904223u;
        ch = (char)(x >> 24);
    }
    Entry base = File("m.bin", noise, 8);
    base.packed = zipw::Deflate(base.data);
    base.usePacked = true;
    base.neededVersion = 45;
    base.ownLocalExtra = true;
    const uint64_t usize = base.data.size();
    const uint64_t packed = base.packed.size();
    ASSERT_GT(packed, usize);
    struct {
        const char *label;
        bool usizePH, csizePH;
        std::vector<uint64_t> field;
    } cases[] = {
        {"size placeholder, both in the field", true, false, {usize, packed}},
        {"compressed size placeholder, both in the field", false, true, {usize, packed}},
        {"compressed size placeholder, only it in the field", false, true, {packed}},
        {"size placeholder, only it in the field", true, false, {usize}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        Entry m = base;
        m.localExtra = zipw::Zip64Extra(c.field);
        if (c.usizePH)
            m.localUncompressedSize = PH;
        if (c.csizePH)
            m.localCompressedSize = PH;
        EngineRun r = Unzip(Put({m}), "*", "qq");
        EXPECT_EQ(r.result, UZ_OK) << r.err;
        EXPECT_TRUE(Contents("m.bin") == m.data);
    }
}

// The Zip64 end record through its locator, with the end record's
// placeholders; and as writers also add it once the central directory's
// offset passes 2 GiB, while the end record still holds every value
// (valuesToo): the directory then ends where the Zip64 record begins (no
// "extra bytes") when the records agree, and records that disagree leave
// the end record's reading as it was. A prefix moves the records as it
// moves the archive.
TEST_F(Zip64Test, EndRecordThroughTheLocator)
{
    const std::vector<Entry> entries = {
        File("a.txt", Data(100, 5)), File("b.txt", Data(9000, 6), 8)};
    const std::string junk =
        "warning:  extra 100 bytes at beginning or within zipfile"
        "          (attempting to process anyway)";
    struct {
        const char *label;
        std::string prefix;
        bool offsetsIncludePrefix, valuesToo;
        int64_t zip64Entries;
        int result;
        std::string err; // its beginning
    } cases[] = {
        {"plain", "", false, false, zipw::AUTO, UZ_OK, ""},
        {"program in front, offsets count it", std::string(700, 'P'), true, false, zipw::AUTO,
         UZ_OK, ""},
        {"junk in front", std::string(100, 'J'), false, false, zipw::AUTO, UZ_WARN, junk},
        {"values too, plain", "", false, true, zipw::AUTO, UZ_OK, ""},
        {"values too, program in front", std::string(700, 'P'), true, true, zipw::AUTO, UZ_OK, ""},
        {"values too, junk in front", std::string(100, 'J'), false, true, zipw::AUTO, UZ_WARN,
         junk},
        {"values too, records that disagree", "", false, true, 3, UZ_ERR,
         "warning:  extra 76 bytes at beginning or within zipfile"
         "          (attempting to process anyway)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        zipw::Archive a;
        a.entries = entries;
        a.prefix = c.prefix;
        a.offsetsIncludePrefix = c.offsetsIncludePrefix;
        a.zip64End = true;
        a.zip64EndValuesToo = c.valuesToo;
        a.zip64TotalEntries = c.zip64Entries;
        EngineRun r = Unzip(Put(a), "*", "qq");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        if (c.err.empty() || c.result == UZ_WARN) {
            EXPECT_EQ(r.err, c.err);
        }
        for (const Entry &e : entries)
            EXPECT_TRUE(Contents(e.name) == e.data) << e.name;
    }
}

TEST_F(Zip64Test, PlaceholdersWithoutLocatorAreTakenAsTheyAre)
{
    // No locator: the end record's values are its own, as always. Here
    // they are wrong, and the archive is handled as such an archive is.
    zipw::Archive a;
    a.entries = {File("a.txt", "x")};
    a.cdOffset = PH;
    EngineRun r = Unzip(Put(a), "*", "qq");
    EXPECT_EQ(r.result, UZ_BADZIP);
    // The offsets are all corrected by the bytes found missing: the member
    // then lies before the file.
    EXPECT_EQ(r.err, std::string("error:  missing 4294967259 bytes in zipfile (attempting to "
                                 "process anyway)error:  attempt to seek before beginning of "
                                 "zipfile") +
                         ReportMsg);
    EXPECT_FALSE(Exists("a.txt"));
}

TEST_F(Zip64Test, LocatorLeadingNowhereIsReported)
{
    zipw::Archive a;
    a.entries = {File("a.txt", "x")};
    a.zip64End = true;
    std::string bytes = zipw::Build(a);
    bytes[bytes.find("PK\x06\x06") + 3] = 'X';
    std::string zip = zips_ + "/broken.zip";
    ASSERT_TRUE(qvtest::WriteFile(zip, bytes));
    EngineRun r = Unzip(zip, "*", "qq");
    EXPECT_EQ(r.result, UZ_BADZIP);
    EXPECT_EQ(r.err.find("error:  Zip64 end-of-central-directory record not found"), 0u) << r.err;
    EXPECT_FALSE(Exists("a.txt"));
}

TEST_F(Zip64Test, MoreThan65535Entries)
{
    // 70,000 empty members: the 16-bit counts hold 0xFFFF, the Zip64 end
    // record the true count.
    zipw::Archive a;
    const int n = 70000;
    for (int i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof(name), "m%05d", i);
        a.entries.push_back(File(name, ""));
    }
    a.entries.back().data = "the last";
    a.zip64End = true;
    std::string zip = Put(a);
    EngineRun r = Enum(zip);
    EXPECT_EQ(r.result, UZ_NOMATCH) << r.err;
    ASSERT_EQ(g_members.size(), (size_t)n);
    EXPECT_EQ(g_members.back().first, "m69999");
    EXPECT_EQ(g_members.back().second, 8u);

    r = Unzip(zip, "m6999[89]", "qq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;
    EXPECT_TRUE(Exists("m69998"));
    EXPECT_EQ(Contents("m69999"), "the last");
    EXPECT_FALSE(Exists("m00000"));
    r = Unzip(zip, "*", "tq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;
    EXPECT_EQ(r.out, "No errors detected in " + zip + " for the 70000 files tested.");
}

TEST_F(Zip64Test, CraftedMemberValuesEndInACleanError)
{
    // Sizes and offsets up to 2^64 - 1 (and ones that cut to 32 bits
    // would look small and sound): each member fails with a clear result,
    // the file written of it is removed, and the member after it still
    // comes out.
    const Entry other = File("other.txt", "other");
    struct {
        const char *label;
        bool descriptor;        // the central sizes count (bit 3)
        std::vector<uint64_t> central;  // usize, csize, offset
        std::vector<uint64_t> local;    // the local header's usize, csize
        int result;
        std::string err;
    } cases[] = {
        {"central size 2^64 - 1",
         true,
         {MAX64, 5, 0},
         {},
         UZ_ERR,
         "  error:  data shorter than the declared size (5 of 18446744073709551615 bytes) for "
         "big.bin"},
        {"central compressed size 2^64 - 1",
         true,
         {5, MAX64, 0},
         {},
         UZ_ERR,
         "  error:  data longer than the declared size (5 bytes) for big.bin"},
        {"local size 4 GiB + 5",
         false,
         {5, 5, 0},
         {0x100000005ull, 5},
         UZ_ERR,
         "  error:  data shorter than the declared size (5 of 4294967301 bytes) for big.bin"},
        {"local compressed size 2^64 - 1",
         false,
         {5, 5, 0},
         {5, MAX64},
         UZ_ERR,
         "  error:  data longer than the declared size (5 bytes) for big.bin"},
        {"header offset 2^64 - 1",
         false,
         {5, 5, MAX64},
         {},
         UZ_BADZIP,
         "file #0:  bad zipfile offset (lseek)"},
        {"header offset 4 GiB + 0",
         false,
         {5, 5, 0x100000000ull},
         {},
         UZ_BADZIP,
         "file #0:  bad zipfile offset (lseek)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        Entry big = Zip64Member(File("big.bin", "12345"), USIZE | CSIZE | OFFSET, !c.local.empty(),
                                0);
        big.extra = zipw::Zip64Extra(c.central);
        if (!c.local.empty())
            big.localExtra = zipw::Zip64Extra(c.local);
        if (c.descriptor)
            big.flags = 8;
        EngineRun r = Unzip(Put({big, other}), "*", "qq");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(Exists("big.bin"));
        EXPECT_EQ(Contents("other.txt"), "other");

        // Listed with its whole size; screened without a refusal.
        r = Enum(zips_ + "/a.zip");
        ASSERT_EQ(g_members.size(), 2u);
        EXPECT_EQ(g_members[0].second, c.central[0]);
        VEZurorRefusal refusal;
        EXPECT_EQ(VEZurorScreen((zips_ + "/a.zip").c_str(), &refusal), UZ_OK);
        EXPECT_STREQ(refusal.why, "");
    }
}

TEST_F(Zip64Test, EndRecordValuesThatCannotBelongToTheArchiveAreErrors)
{
    const std::string beyond = std::string(
                                   "error:  central directory beyond the end of the "
                                   "zipfile") +
                               ReportMsg;
    struct {
        const char *label;
        int64_t total, size, offset;
        std::string err;
    } cases[] = {
        {"directory offset beyond the file", zipw::AUTO, zipw::AUTO, 0x100000000ll, beyond},
        {"directory size 2^64 - 2", zipw::AUTO, -2, zipw::AUTO, beyond},
        {"offset and size that wrap", zipw::AUTO, 0x40, -0x20, beyond},
        {"2^64 - 2 entries", -2, zipw::AUTO, zipw::AUTO,
         std::string("error:  18446744073709551614 entries cannot fit a central directory of 51 "
                     "bytes") +
             ReportMsg},
        {"65,536 entries in one header's room", 0x10000, zipw::AUTO, zipw::AUTO,
         std::string("error:  65536 entries cannot fit a central directory of 51 bytes") +
             ReportMsg},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        zipw::Archive a;
        a.entries = {File("a.txt", "x")};
        a.zip64End = true;
        a.zip64TotalEntries = c.total;
        a.zip64CdSize = c.size;
        a.zip64CdOffset = c.offset;
        EngineRun r = Unzip(Put(a), "*", "qq");
        EXPECT_EQ(r.result, UZ_BADZIP);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(Exists("a.txt"));
        EXPECT_EQ(Enum(zips_ + "/a.zip").result, UZ_BADZIP);
    }
}

}  // namespace
