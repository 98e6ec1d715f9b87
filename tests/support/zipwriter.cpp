// The tests' ZIP writer: lays out local headers, data, optional data
// descriptors, the central directory and the end record, little-endian,
// with every field open to override (see zipwriter.h).
#include "support/zipwriter.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

namespace zipw {

// Only the low 16 bits are kept: 0x12345 is written as 45 23.
static void Put16(std::string *s, uint32_t v)
{
    s->push_back((char)(v & 0xFF));
    s->push_back((char)((v >> 8) & 0xFF));
}

// The low half goes first, so the signature 0x04034b50 comes out as the bytes 50 4B 03 04.
static void Put32(std::string *s, uint32_t v)
{
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

static void Put64(std::string *s, uint64_t v)
{
    Put32(s, (uint32_t)v);
    Put32(s, (uint32_t)(v >> 32));
}

// The comparison is made in 64 bits, before narrowing, so an override of 0xFFFFFFFF is not
// mistaken for AUTO (-1).
static uint32_t Pick(int64_t over, uint32_t def)
{
    return over == AUTO ? def : (uint32_t)over;
}

static uint64_t Pick64(int64_t over, uint64_t def)
{
    return over == AUTO ? def : (uint64_t)over;
}

std::string Zip64Extra(const std::vector<uint64_t> &values)
{
    std::string s;
    Put16(&s, 0x0001);
    // The length excludes the four bytes of ID and length: two values give 16 here and 20 bytes in
    // all.
    Put16(&s, (uint32_t)(8 * values.size()));
    for (uint64_t v : values)
        Put64(&s, v);
    return s;
}

std::string Deflate(const std::string &data, int level)
{
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    // Negative window bits select raw deflate without the zlib header and checksum, which is the
    // form ZIP members hold.
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string();
    // deflateBound gives enough room for the whole stream, so a single deflate call with Z_FINISH
    // completes it.
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = (uInt)data.size();
    zs.next_out = (Bytef *)&out[0];
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

uint32_t Crc32(const std::string &data)
{
    return (uint32_t)crc32(0L, (const Bytef *)data.data(), (uInt)data.size());
}

uint32_t ZerosCrc32(uint64_t n)
{
    // The CRC of 2^k zeros, combined for each bit of n.
    const Bytef zero = 0;
    uLong piece = crc32(0L, &zero, 1);
    uLong crc = 0;
    // At the top of each round piece is the CRC of len zero bytes. For n = 5 (binary 101) the
    // rounds with len 1 and 4 are joined into crc, and the one with len 2 is skipped.
    for (uint64_t len = 1; n != 0; n >>= 1, len *= 2) {
        if (n & 1)
            crc = crc32_combine64(crc, piece, (z_off64_t)len);
        // Joining piece to itself doubles its length, so the number of rounds grows with the bits
        // of n, not with n.
        piece = crc32_combine64(piece, piece, (z_off64_t)len);
    }
    return (uint32_t)crc;
}

std::string Lines(size_t n, unsigned seed)
{
    std::string s;
    // The unsigned product wraps modulo 2^32, so the text is the same on every run. The last line
    // may be cut to reach exactly n bytes.
    for (unsigned i = 0; s.size() < n; i++)
        s += std::to_string(seed) + ":" + std::to_string(i * 2654435761u) + "\n";
    s.resize(n);
    return s;
}

std::string ZeroRuns(size_t matches)
{
    std::string out;
    uint32_t acc = 0;
    unsigned n = 0;
    // Deflate fills each byte from its lowest bit; a byte is emitted once eight bits are
    // collected.
    auto bit = [&](uint32_t b) {
        acc |= (b & 1) << n;
        if (++n == 8) {
            out.push_back((char)acc);
            acc = 0;
            n = 0;
        }
    };
    auto code = [&](uint32_t v, unsigned len) {     // Huffman codes go high bit first
        for (unsigned i = len; i-- > 0;)
            bit(v >> i);
    };
    bit(1);                 // the last block
    bit(1);                 // type 1 (fixed codes), low bit first
    bit(0);
    code(0x30, 8);          // literal 0
    for (size_t i = 0; i < matches; i++) {
        // In the fixed table symbols 280 to 287 have the codes 0xC0 to 0xC7, so 285 is 0xC0 + 5.
        code(0xC5, 8);      // symbol 285: length 258, no extra bits
        // Distance 1 repeats the byte just before, which is why a literal zero must precede the
        // first match.
        code(0, 5);         // distance code 0: distance 1
    }
    code(0, 7);             // end of block
    // Flushes the last partial byte, its unused high bits zero. One match takes 3 + 8 + 13 + 7 =
    // 31 bits, so 4 bytes stand for 259 zeros.
    if (n)
        out.push_back((char)acc);
    return out;
}

uint16_t DosDate(int year, int month, int day)
{
    // Seven bits of year since 1980, four of month, five of day: 2020-01-01 is 40 << 9 | 1 << 5 |
    // 1 = 0x5021. Nothing is masked, so the arguments must be in range.
    return (uint16_t)(((year - 1980) << 9) | (month << 5) | day);
}

uint16_t DosTime(int hour, int minute, int second)
{
    // Seconds are stored in steps of two, so an odd second is rounded down: 59 is stored as 29.
    return (uint16_t)((hour << 11) | (minute << 5) | (second / 2));
}

Entry File(const std::string &name, const std::string &data, int method, unsigned mode)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.method = method;
    // The Unix mode sits in the upper 16 bits. Widening before the shift keeps the value positive,
    // so it cannot equal AUTO.
    e.externalAttr = (int64_t)(0100000u | mode) << 16;
    return e;
}

Entry Dir(const std::string &name, unsigned mode)
{
    Entry e;
    e.name = name;
    if (e.name.empty() || e.name.back() != '/')
        e.name += "/";
    e.externalAttr = (int64_t)(0040000u | mode) << 16;
    return e;
}

Entry Symlink(const std::string &name, const std::string &target, int method)
{
    Entry e;
    e.name = name;
    e.data = target;
    e.method = method;
    e.externalAttr = (int64_t)(0120777u) << 16;
    return e;
}

// Where Layout puts the archive: into bytes (holes as zeros), or into a
// file, holes left as holes.
struct Sink {
    std::string bytes;              // the archive, or what is not yet written
    uint64_t flushed = 0;           // bytes (holes included) in the file
    int fd = -1;                    // the file, or -1
    bool ok = true;

    // The position in the archive, whether or not the bytes have reached the file; Layout takes
    // its offsets from it.
    uint64_t Size() const { return flushed + bytes.size(); }
    void Flush()
    {
        if (fd < 0 || bytes.empty())
            return;
        // After a failure ok stays false and later writes are skipped, but flushed still advances,
        // so the offsets stay consistent.
        ok = ok && write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
        flushed += bytes.size();
        bytes.clear();
    }
    void Put(const std::string &s)
    {
        bytes += s;
        if (bytes.size() >= (1u << 20))
            Flush();
    }
    void Hole(uint64_t n)
    {
        if (fd < 0) {
            bytes.append((size_t)n, '\0');
            return;
        }
        // Pending bytes belong in front of the hole, so they must be written before the file
        // position moves.
        Flush();
        // Seeking alone does not lengthen the file; the end record that Layout writes last does.
        ok = ok && lseek(fd, (off_t)n, SEEK_CUR) >= 0;
        flushed += n;
    }
};

static void Layout(const Archive &a, Sink *sink)
{
    std::string central;
    // With a prefix of 100 bytes the first local header gets offset 0, or 100 when
    // offsetsIncludePrefix is set.
    const uint64_t base = a.offsetsIncludePrefix ? 0 : a.prefix.size();

    sink->Put(a.prefix);
    for (const Entry &e : a.entries) {
        // A hole has no packed bytes in memory; its contents are stored, so both sizes equal
        // zeros.
        const bool hole = e.zeros && !e.usePacked;
        std::string packed;
        if (hole)
            ;
        else if (e.usePacked || (e.method != 0 && e.method != 8))
            packed = e.packed;
        else if (e.method == 8)
            packed = Deflate(e.data);
        else
            packed = e.data;

        const uint64_t usize = e.zeros ? e.zeros : e.data.size();
        const uint64_t psize = hole ? e.zeros : packed.size();
        const uint32_t crc = e.zeros ? ZerosCrc32(e.zeros) : Crc32(e.data);
        // Must be read before the local header is put into the sink, since it is that header's
        // position.
        const uint64_t offset = sink->Size() - base;
        const bool descriptor = (e.flags & 8) != 0;
        const uint32_t ph = 0xFFFFFFFFu;
        uint32_t attr;
        if (e.externalAttr != AUTO)
            attr = (uint32_t)e.externalAttr;
        else if (e.madeByHost == 3)
            attr = (uint32_t)((!e.name.empty() && e.name.back() == '/') ? 0040755u : 0100644u)
                   << 16;
        else
            attr = 0;
        std::string centralExtra = e.extra;
        std::string localExtra = e.ownLocalExtra ? e.localExtra : e.extra;
        // An offset equal to 0xFFFFFFFF moves to the extra field as well, because that value is
        // the placeholder.
        bool bigOffset = e.zip64 && offset >= ph;
        if (e.zip64) {
            // The Zip64 field has the uncompressed size first, the reverse of the order in the
            // headers.
            std::vector<uint64_t> values = {usize, psize};
            if (bigOffset)
                values.push_back(offset);
            centralExtra = Zip64Extra(values) + centralExtra;
            localExtra = Zip64Extra({descriptor ? 0 : usize, descriptor ? 0 : psize}) + localExtra;
        }
        const uint8_t needed = e.zip64 ? 45 : e.neededVersion;

        // Local header.
        std::string h;
        Put32(&h, 0x04034b50);
        h.push_back((char)needed);
        h.push_back((char)e.neededHost);
        Put16(&h, e.flags);
        Put16(&h, Pick(e.localMethod, (uint32_t)e.method));
        Put16(&h, e.dosTime);
        Put16(&h, e.dosDate);
        // With a descriptor the CRC and sizes are left at 0 here and follow the data, unless an
        // override is set.
        Put32(&h, Pick(e.localCrc, descriptor ? 0 : crc));
        const uint32_t localPacked = e.zip64 ? ph : descriptor ? 0 : (uint32_t)psize;
        const uint32_t localSize = e.zip64 ? ph : descriptor ? 0 : (uint32_t)usize;
        Put32(&h, Pick(e.localCompressedSize, localPacked));
        Put32(&h, Pick(e.localUncompressedSize, localSize));
        const std::string &localName = e.localName.empty() ? e.name : e.localName;
        Put16(&h, (uint32_t)localName.size());
        Put16(&h, (uint32_t)localExtra.size());
        h += localName;
        h += localExtra;
        sink->Put(h);
        if (hole)
            sink->Hole(e.zeros);
        else
            sink->Put(packed);
        // The descriptor holds the computed values, whatever the overrides say. It takes 16 bytes,
        // or 24 with Zip64 sizes.
        if (descriptor) {
            std::string d;
            Put32(&d, 0x08074b50);
            Put32(&d, crc);
            if (e.zip64) {
                Put64(&d, psize);
                Put64(&d, usize);
            } else {
                Put32(&d, (uint32_t)psize);
                Put32(&d, (uint32_t)usize);
            }
            sink->Put(d);
        }

        // Central header.
        Put32(&central, 0x02014b50);
        central.push_back((char)e.madeByVersion);
        central.push_back((char)e.madeByHost);
        central.push_back((char)needed);
        central.push_back((char)e.neededHost);
        Put16(&central, e.flags);
        Put16(&central, (uint32_t)e.method);
        Put16(&central, e.dosTime);
        Put16(&central, e.dosDate);
        Put32(&central, Pick(e.crc, crc));
        Put32(&central, Pick(e.compressedSize, e.zip64 ? ph : (uint32_t)psize));
        Put32(&central, Pick(e.uncompressedSize, e.zip64 ? ph : (uint32_t)usize));
        Put16(&central, (uint32_t)e.name.size());
        Put16(&central, (uint32_t)centralExtra.size());
        Put16(&central, (uint32_t)e.comment.size());
        Put16(&central, 0);             // disk number start
        Put16(&central, 0);             // internal attributes
        Put32(&central, attr);
        Put32(&central, Pick(e.headerOffset, bigOffset ? ph : (uint32_t)offset));
        central += e.name;
        central += centralExtra;
        central += e.comment;
    }

    // Taken before the directory is put into the sink, so it is the directory's start.
    const uint64_t cdStart = sink->Size() - base;
    sink->Put(central);
    std::string out;
    const uint64_t n = a.entries.size();
    if (a.zip64End) {
        // The Zip64 record comes first in out, which is still empty, so the sink's size is the
        // record's position.
        const uint64_t recordOffset = sink->Size() - base;
        Put32(&out, 0x06064b50);
        // The record has 56 bytes, and the 12 of its signature and this size field are not
        // counted.
        Put64(&out, 44);                // size of the rest of the record
        out.push_back(45);              // version made by
        out.push_back(3);
        Put16(&out, 45);                // version needed
        Put32(&out, a.thisDisk);
        Put32(&out, a.cdDisk);
        Put64(&out, Pick64(a.zip64TotalEntries, n));
        Put64(&out, Pick64(a.zip64TotalEntries, n));
        Put64(&out, Pick64(a.zip64CdSize, central.size()));
        Put64(&out, Pick64(a.zip64CdOffset, cdStart));
        Put32(&out, 0x07064b50);        // locator
        Put32(&out, 0);                 // disk with the Zip64 record
        Put64(&out, Pick64(a.zip64RecordOffset, recordOffset));
        Put32(&out, 1);                 // total disks
    }
    // Placeholders send the reader to the Zip64 record; with zip64EndValuesToo both records carry
    // the real values.
    const bool placeholders = a.zip64End && !a.zip64EndValuesToo;
    const uint32_t entriesDefault = placeholders ? 0xFFFF : (uint32_t)n;
    Put32(&out, 0x06054b50);
    Put16(&out, a.thisDisk);
    Put16(&out, a.cdDisk);
    Put16(&out, Pick(a.entriesOnDisk, entriesDefault));
    Put16(&out, Pick(a.totalEntries, entriesDefault));
    Put32(&out, Pick(a.cdSize, placeholders ? 0xFFFFFFFFu : (uint32_t)central.size()));
    Put32(&out, Pick(a.cdOffset, placeholders ? 0xFFFFFFFFu : (uint32_t)cdStart));
    // An override changes only the stored length; the whole comment is written either way.
    Put16(&out, Pick(a.commentLength, (uint32_t)a.comment.size()));
    out += a.comment;
    out += a.trailer;
    sink->Put(out);
}

std::string Build(const Archive &a)
{
    Sink sink;
    Layout(a, &sink);
    // Without a file Flush does nothing, so bytes still holds the whole archive.
    return sink.bytes;
}

bool BuildToFile(const Archive &a, const std::string &path)
{
    Sink sink;
    sink.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (sink.fd < 0)
        return false;
    Layout(a, &sink);
    // Put writes only once 1 MiB has gathered, so the tail, with the end record, may still be in
    // memory.
    sink.Flush();
    // close comes first so that the descriptor is released even when a write failed.
    return close(sink.fd) == 0 && sink.ok;
}

}  // namespace zipw
