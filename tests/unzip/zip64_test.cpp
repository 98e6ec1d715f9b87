// Proves that the engine reads Zip64 archives built by hand: the Zip64
// extra field in central and local headers, with each combination of the
// values it may carry (only those whose 32-bit field holds 0xFFFFFFFF, in
// the fixed order uncompressed size, compressed size, local header offset),
// the Zip64 end record found through its locator (also behind bytes in
// front of the archive), and values beyond the engine's limits refused
// with their message instead of being cut to 32 bits.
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
constexpr uint64_t TWO_GIB = 0x80000000u;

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
    EngineRun r = Unzip(Put({m, d}), "*", "qq");
    EXPECT_EQ(r.result, UZ_OK) << r.err;
    EXPECT_TRUE(Contents("m.txt") == m.data);
    EXPECT_TRUE(Contents("d.txt") == d.data);
}

TEST_F(Zip64Test, EndRecordThroughTheLocator)
{
    const std::vector<Entry> entries = {
        File("a.txt", Data(100, 5)), File("b.txt", Data(9000, 6), 8)};
    struct {
        const char *label;
        std::string prefix;
        bool offsetsIncludePrefix;
        int result;
        std::string err;
    } cases[] = {
        {"plain", "", false, UZ_OK, ""},
        {"program in front, offsets count it", std::string(700, 'P'), true, UZ_OK, ""},
        {"junk in front", std::string(100, 'J'), false, UZ_WARN,
         "warning:  extra 100 bytes at beginning or within zipfile"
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
        EngineRun r = Unzip(Put(a), "*", "qq");
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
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
    EXPECT_EQ(r.result, UZ_EOF);
    EXPECT_EQ(r.err.find("error:  missing "), 0u) << r.err;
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

TEST_F(Zip64Test, ValuesBeyondTheLimitsAreRefusedNeverCut)
{
    // Each value is 2 GiB (or 4 GiB + 5, which cut to 32 bits would look
    // small and sound); the member is refused with its message and the
    // others still come out.
    const std::string skip = " skipping: big.bin" + std::string(22 - 7, ' ') + "  ";
    const Entry other = File("other.txt", "other");
    struct {
        const char *label;
        int which;
        uint64_t value;
        bool local;
        std::string what;
    } cases[] = {
        {"uncompressed size", USIZE, TWO_GIB, false, "uncompressed size"},
        {"uncompressed size cut to 5", USIZE, 0x100000005ull, false, "uncompressed size"},
        {"compressed size", CSIZE, TWO_GIB, false, "compressed size"},
        {"local header offset", OFFSET, TWO_GIB, false, "local header offset"},
        {"local uncompressed size", 0, 0x100000005ull, true, "uncompressed size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        Entry big = Zip64Member(File("big.bin", "12345"), c.which, c.local, 0);
        std::vector<uint64_t> values = {c.value};
        if (c.local) {
            big.localExtra = zipw::Zip64Extra({c.value, 5});
        } else {
            big.extra = zipw::Zip64Extra(values);
        }
        EngineRun r = Unzip(Put({big, other}), "*", "qq");
        EXPECT_EQ(r.result, UZ_ERR);
        EXPECT_EQ(r.err, skip + c.what + " of 2 GiB or more (not supported)");
        EXPECT_FALSE(Exists("big.bin"));
        EXPECT_EQ(Contents("other.txt"), "other");

        if (!c.local) {
            r = Enum(zips_ + "/a.zip");
            EXPECT_EQ(r.err, skip + c.what + " of 2 GiB or more (not supported)");
            ASSERT_EQ(g_members.size(), 1u) << "the refused member is not reported";
            EXPECT_EQ(g_members[0].first, "other.txt");
        }
    }
}

TEST_F(Zip64Test, EndRecordValuesBeyondTheLimitsAreRefused)
{
    struct {
        const char *label;
        int64_t total, size, offset;
        std::string err;
    } cases[] = {
        {"entries", 0x10000, zipw::AUTO, zipw::AUTO,
         "error:  more than 65535 entries (not supported)"},
        {"directory size", zipw::AUTO, 0x100000040ll, zipw::AUTO,
         "error:  central directory beyond 2 GiB (not supported)"},
        {"directory offset", zipw::AUTO, zipw::AUTO, (int64_t)TWO_GIB,
         "error:  central directory beyond 2 GiB (not supported)"},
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
        EXPECT_EQ(r.result, UZ_NOOPEN);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(Exists("a.txt"));
    }
}

}  // namespace
