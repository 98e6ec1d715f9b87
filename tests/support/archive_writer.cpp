// Launcher-file builders for the archive tests; see archive_writer.h.
#include "support/archive_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include "support/tempdir.h"

namespace archw {

// Composes launcher images as byte strings: a program with a marker in it, then a directory, then
// the members' data. WithDirectory links them by writing the program's length, where the directory
// starts, into the marker; LayoutOf follows that path back, and the functions that edit a finished
// image find their place through it. The checksums cover program, directory and members, so an
// edit of these needs ResealSums after it. Signing comes last, because the signature covers all
// bytes before itself.
std::string Pattern()
{
    std::string p = "BIGF";
    p += "ILE:";
    return p;
}

// Shifts instead of copying memory, so the order is low byte first on any host: 0x11223344 becomes
// 44 33 22 11.
std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}

std::string U64(uint64_t v)
{
    return U32((uint32_t)v) + U32((uint32_t)(v >> 32));
}

// Outside the wide format only the low 32 bits of v are kept.
std::string Field(uint64_t v, uint32_t format)
{
    return format == kWide ? U64(v) : U32((uint32_t)v);
}

std::string MarkerField(const std::string &valueText)
{
    // 8 bytes of pattern, 15 of filler and a NUL make 24. The value overwrites the filler from
    // byte 8 on; a value too long for the field is cut by the resize, and the last byte is forced
    // back to NUL.
    std::string field = Pattern() + "patchpatchpatch" + std::string(1, '\0');
    field.replace(8, valueText.size(), valueText);
    field.resize(24);
    field[23] = '\0';
    return field;
}

std::string OffsetText(uint32_t d)
{
    // The NUL ends the number in front of whatever filler remains: 4096 leaves "4096", NUL,
    // "patchpatch" in the field.
    return std::to_string(d) + std::string(1, '\0');
}

std::string FakeProgram(size_t size, size_t markerPos)
{
    std::string p(size, '\0');
    for (size_t i = 0; i < size; i++)
        p[i] = (char)('a' + i % 26);     // lower case: never a 'B'
    std::string field = MarkerField();
    p.replace(markerPos, field.size(), field);
    // A marker that starts less than 24 bytes before the end makes the string grow, so it is cut
    // back to size. With size 30 and markerPos 20 only the first 10 marker bytes remain.
    p.resize(size);
    return p;
}

std::string Directory(const std::vector<Member> &members, uint32_t format)
{
    std::string d = U32(format) + U32((uint32_t)members.size());
    // Offsets count from the end of the directory, not from the image's start, so they don't
    // depend on the directory's own length. Members of 5 and 3 bytes get offsets 0 and 5.
    uint64_t offset = 0;
    for (const Member &m : members) {
        d += Field(offset, format) + Field(m.data.size(), format) + m.name + std::string(1, '\0');
        offset += m.data.size();
    }
    return d;
}

// Writes offsets and sizes just as given, so that entries can overlap, leave gaps or claim data
// that the image does not hold.
std::string RawDirectory(const std::vector<RawEntry> &entries, uint32_t format)
{
    std::string d = U32(format) + U32((uint32_t)entries.size());
    for (const RawEntry &e : entries)
        d += Field(e.offset, format) + Field(e.size, format) + e.name + std::string(1, '\0');
    return d;
}

std::string WithDirectory(const std::string &program, size_t markerPos, const std::string &rest)
{
    std::string image = program;
    // rest is appended directly behind the program, so the program's length is the directory's
    // position. The text goes behind the 8 pattern bytes and replaces as many bytes as it has, so
    // the program keeps its length while the text fits.
    std::string text = OffsetText((uint32_t)program.size());
    image.replace(markerPos + 8, text.size(), text);
    return image + rest;
}

// Members' data, contiguous in the given order.
static std::string Data(const std::vector<Member> &members)
{
    std::string s;
    for (const Member &m : members)
        s += m.data;
    return s;
}

std::string LauncherImage(const std::string &program, size_t markerPos,
                          const std::vector<Member> &members, uint32_t format)
{
    return WithDirectory(program, markerPos, Directory(members, format) + Data(members));
}

std::vector<std::string> WriteVolumes(const std::string &dir, const std::string &base,
                                      const std::string &image, size_t v)
{
    std::vector<std::string> paths;
    // The last volume takes what is left: 10 bytes with v = 4 give files of 4, 4 and 2 bytes. v
    // must be above 0 for the loop to advance, and an empty image gives no files.
    for (size_t at = 0, k = 0; at < image.size(); at += v, k++) {
        char name[32];
        snprintf(name, sizeof name, "-%03zu.bin", k);
        std::string path = dir + "/" + base + name;
        qvtest::WriteFile(path, image.substr(at, v));
        paths.push_back(path);
    }
    return paths;
}

SparseImage SparseLauncher(const std::string &program, size_t markerPos,
                           const std::vector<RawEntry> &entries,
                           const std::vector<std::string> &data, uint32_t format)
{
    SparseImage image;
    std::string head = WithDirectory(program, markerPos, RawDirectory(entries, format));
    image.pieces.push_back({0, head});
    image.length = head.size();
    for (size_t i = 0; i < entries.size(); i++) {
        uint64_t at = head.size() + entries[i].offset;
        if (i < data.size() && !data[i].empty())
            image.pieces.push_back({at, data[i]});
        // The length follows the declared sizes, not the data supplied. After a head of 100 bytes,
        // an entry of size 10 at offset 5000 without data makes the length 5110 and adds no piece.
        if (at + entries[i].size > image.length)
            image.length = at + entries[i].size;
    }
    return image;
}

std::string SparseBytes(const SparseImage &image, uint64_t from, uint64_t n)
{
    std::string out(n, '\0');
    for (const auto &piece : image.pieces) {
        // Clips the piece to the range asked for. With from = 10 and n = 5, a piece at 12 of 10
        // bytes gives lo = 12 and hi = 15, and fills out[2] to out[4]. For a piece outside the
        // range lo is not below hi, and nothing is copied.
        uint64_t lo = piece.first > from ? piece.first : from;
        uint64_t end = piece.first + piece.second.size();
        uint64_t hi = end < from + n ? end : from + n;
        for (uint64_t p = lo; p < hi; p++)
            out[p - from] = piece.second[p - piece.first];
    }
    return out;
}

bool WriteSparse(const std::string &path, const SparseImage &image, uint64_t from, uint64_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Setting the length first leaves holes that read as zeros, so only the pieces need writing.
    bool ok = ftruncate(fd, (off_t)n) == 0;
    for (const auto &piece : image.pieces) {
        uint64_t end = piece.first + piece.second.size();
        // Must come before the clipping, which assumes that piece and range overlap; otherwise hi
        // - lo would wrap around. After a failure it also skips the remaining pieces.
        if (!ok || end <= from || piece.first >= from + n)
            continue;
        uint64_t lo = piece.first > from ? piece.first : from;
        uint64_t hi = end < from + n ? end : from + n;
        const char *bytes = piece.second.data() + (lo - piece.first);
        ok = pwrite(fd, bytes, hi - lo, (off_t)(lo - from)) == (ssize_t)(hi - lo);
    }
    // close stands first so that the descriptor is released even when ok is already false.
    return close(fd) == 0 && ok;
}

std::vector<std::string> WriteSparseVolumes(const std::string &dir, const std::string &base,
                                            const SparseImage &image, uint64_t v)
{
    std::vector<std::string> paths;
    for (uint64_t at = 0, k = 0; at < image.length; at += v, k++) {
        char name[32];
        snprintf(name, sizeof name, "-%03u.bin", (unsigned)k);
        std::string path = dir + "/" + base + name;
        uint64_t n = image.length - at < v ? image.length - at : v;
        // One failed volume discards the whole list, so a caller sees either all paths or none.
        if (!WriteSparse(path, image, at, n))
            return {};
        paths.push_back(path);
    }
    return paths;
}

size_t CountOf(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    // Moves on by one byte and not by the needle's length, so overlapping hits count: "aa" is
    // found twice in "aaa".
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        n++;
    return n;
}

// Starts at the highest byte and shifts down to the lowest. It does not check the range; callers
// make sure that at + width lies inside b.
static uint64_t GetLe(const std::string &b, uint64_t at, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = v << 8 | (unsigned char)b[at + i];
    return v;
}

Layout LayoutOf(const std::string &image)
{
    Layout l;
    size_t m = image.find(Pattern());
    if (m == std::string::npos)
        return l;
    uint64_t d = strtoull(image.c_str() + m + 8, NULL, 10);
    if (d == 0 || d + 8 > image.size())
        return l;
    int width = GetLe(image, d, 4) == kWide ? 8 : 4;
    uint64_t count = GetLe(image, d + 4, 4);
    uint64_t at = d + 8;
    // Collected apart from l and handed over only at the end, so a directory that breaks off
    // yields no entries at all. Callers rely on this and test just for an empty list.
    std::vector<RawEntry> entries;
    for (uint64_t i = 0; i < count; i++) {
        if (at + 2 * width > image.size())
            return l;
        RawEntry e;
        e.offset = GetLe(image, at, width);
        e.size = GetLe(image, at + width, width);
        at += 2 * width;
        size_t nul = image.find('\0', at);
        if (nul == std::string::npos)
            return l;
        e.name = image.substr(at, nul - at);
        at = nul + 1;
        entries.push_back(e);
    }
    l.d = d;
    // The data starts behind the last name's NUL, and the entries' offsets count from here.
    l.s = at;
    l.entries = entries;
    return l;
}

static uint32_t Crc(const std::string &b, uint64_t at, uint64_t n)
{
    return (uint32_t)crc32(0, (const Bytef *)b.data() + at, (uInt)n);
}

bool ResealSums(std::string *image)
{
    Layout l = LayoutOf(*image);
    if (l.entries.empty() || strcasecmp(l.entries.back().name.c_str(), "qvsetup.sums") != 0)
        return false;
    uint64_t rec = l.s + l.entries.back().offset;
    size_t n = l.entries.size() - 1;
    // The record holds 16 bytes of head, the CRC-32s of program and directory at 16 and 20, and
    // from 24 on one for each member but itself. Three members need 24 + 12 = 36 bytes.
    if (rec + 24 + 4 * n > image->size())
        return false;
    image->replace(rec + 16, 4, U32(Crc(*image, 0, l.d)));
    image->replace(rec + 20, 4, U32(Crc(*image, l.d, l.s - l.d)));
    for (size_t i = 0; i < n; i++) {
        const RawEntry &e = l.entries[i];
        // A member that reaches past the image's end keeps the sum it had.
        if (l.s + e.offset + e.size <= image->size())
            image->replace(rec + 24 + 4 * i, 4, U32(Crc(*image, l.s + e.offset, e.size)));
    }
    return true;
}

std::string SumsImage(const std::string &program, size_t markerPos,
                      const std::vector<Member> &members, uint32_t format, uint32_t flags,
                      const std::string &extra)
{
    std::vector<Member> all = members;
    std::string head = "QVSM" + U32(1) + U32(flags) + U32((uint32_t)members.size());
    // The 8 extra zero bytes are room for the program and directory sums. The record goes last
    // because ResealSums looks for it there; extra lengthens it but is covered by no sum.
    all.push_back({"qvsetup.sums", head + std::string(8 + 4 * members.size(), '\0') + extra});
    std::string image = LauncherImage(program, markerPos, all, format);
    ResealSums(&image);
    return image;
}

// Sets the size of the record that ends image (the last entry of layout l)
// in the directory to size.
static void SetRecordSize(std::string *image, const Layout &l, uint64_t size)
{
    // Walks over the earlier entries to reach the last one, whose size field follows its offset
    // field. The new value has the same width, so nothing moves, but the directory's sum no longer
    // fits until the caller reseals.
    uint32_t format = (uint32_t)GetLe(*image, l.d, 4);
    int width = format == kWide ? 8 : 4;
    uint64_t at = l.d + 8;
    for (size_t i = 0; i + 1 < l.entries.size(); i++)
        at += 2 * width + l.entries[i].name.size() + 1;
    image->replace(at + width, width, Field(size, format));
}

// The builder block's size: qvpack writes it between the CRC-32s and the
// signature block.
static const size_t kBuildBlock = 32;

// The record that ends image as its last entry, and its size without a
// block; false when there is none.
static bool EndingRecord(const std::string &image, Layout *l, size_t *bare)
{
    *l = LayoutOf(image);
    if (l->entries.empty() || strcasecmp(l->entries.back().name.c_str(), "qvsetup.sums") != 0)
        return false;
    const RawEntry &rec = l->entries.back();
    *bare = 24 + 4 * (l->entries.size() - 1);
    // Only when the record reaches exactly to the image's end can a block be added or cut there
    // without touching other data.
    return l->s + rec.offset + rec.size == image.size();
}

bool AddSignBlock(std::string *image)
{
    Layout l;
    size_t bare;
    if (!EndingRecord(*image, &l, &bare))
        return false;
    uint64_t size = l.entries.back().size;
    // qvpack writes the block itself (after its builder block): nothing to
    // add then.
    if ((size == bare + 80 || size == bare + kBuildBlock + 80) &&
        image->compare(image->size() - 80, 4, "QVSG") == 0)
        return true;
    // Any other size is refused, also that of a record with a builder block alone.
    if (size != bare)
        return false;
    // With three members the record grows from 36 to 116 bytes. The directory changes here, so
    // resealing has to come after it.
    SetRecordSize(image, l, size + 80);
    *image += "QVSG" + std::string(76, '\0');
    return ResealSums(image);
}

bool DropSignBlock(std::string *image)
{
    Layout l;
    size_t bare;
    if (!EndingRecord(*image, &l, &bare))
        return false;
    uint64_t size = l.entries.back().size;
    // Goes by the size alone. A builder block stays in place: bare + 112 becomes bare + 32.
    if (size != bare + 80 && size != bare + kBuildBlock + 80)
        return false;
    SetRecordSize(image, l, size - 80);
    image->resize(image->size() - 80);
    return ResealSums(image);
}

bool SignImage(std::string *image, const MinisignSecretKey &key)
{
    size_t t = image->size();
    if (t < 80 || image->compare(t - 80, 4, "QVSG") != 0)
        return false;
    // The block takes the last 80 bytes: "QVSG" at t - 80, the algorithm at t - 76, the key id at
    // t - 72 and the signature at t - 64. The hash runs up to t - 64, so algorithm and key id must
    // be in place before it is taken. A later change to those bytes, resealing included,
    // invalidates the signature.
    image->replace(t - 76, 2, "ED");
    image->replace(t - 72, MINISIGN_KEYID_LEN, (const char *)key.aKeyId, MINISIGN_KEYID_LEN);
    MinisignHash hash;
    unsigned char digest[MINISIGN_HASH_LEN];
    Minisign_HashStart(&hash);
    Minisign_HashUpdate(&hash, image->data(), t - 64);
    Minisign_HashFinish(&hash, digest);
    MinisignSignature sig;
    if (Minisign_Sign(&key, digest, "", &sig) != MINISIGN_OK)
        return false;
    image->replace(t - 64, MINISIGN_SIG_LEN, (const char *)sig.aSig, MINISIGN_SIG_LEN);
    return true;
}

bool StripSums(std::string *image)
{
    Layout l = LayoutOf(*image);
    if (l.entries.empty() || strcasecmp(l.entries.back().name.c_str(), "qvsetup.sums") != 0)
        return false;
    int width = GetLe(*image, l.d, 4) == kWide ? 8 : 4;
    size_t entry = 2 * width + l.entries.back().name.size() + 1;
    uint64_t rec = l.s + l.entries.back().offset;
    // The data is cut before the directory entry is erased, because rec was worked out with that
    // entry still in place. The other offsets count from the data's start and stay right.
    image->resize(rec);
    // The record's entry is the directory's last and so ends at l.s. In the wide format it takes
    // 16 + 12 + 1 = 29 bytes, otherwise 21.
    image->erase(l.s - entry, entry);
    image->replace(l.d + 4, 4, U32((uint32_t)(l.entries.size() - 1)));
    return true;
}

} // namespace archw
