// The tests' ZIP writer: lays out local headers, data, optional data
// descriptors, the central directory and the end record, little-endian,
// with every field open to override (see zipwriter.h).
#include "support/zipwriter.h"

#include <string.h>
#include <zlib.h>

namespace zipw {

static void Put16(std::string *s, uint32_t v)
{
    s->push_back((char)(v & 0xFF));
    s->push_back((char)((v >> 8) & 0xFF));
}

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
    Put16(&s, (uint32_t)(8 * values.size()));
    for (uint64_t v : values)
        Put64(&s, v);
    return s;
}

std::string Deflate(const std::string &data, int level)
{
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string();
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

std::string Lines(size_t n, unsigned seed)
{
    std::string s;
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
        code(0xC5, 8);      // symbol 285: length 258, no extra bits
        code(0, 5);         // distance code 0: distance 1
    }
    code(0, 7);             // end of block
    if (n)
        out.push_back((char)acc);
    return out;
}

uint16_t DosDate(int year, int month, int day)
{
    return (uint16_t)(((year - 1980) << 9) | (month << 5) | day);
}

uint16_t DosTime(int hour, int minute, int second)
{
    return (uint16_t)((hour << 11) | (minute << 5) | (second / 2));
}

Entry File(const std::string &name, const std::string &data, int method, unsigned mode)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.method = method;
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

std::string Build(const Archive &a)
{
    std::string out = a.prefix;
    std::string central;
    const uint32_t base = a.offsetsIncludePrefix ? 0 : (uint32_t)a.prefix.size();

    for (const Entry &e : a.entries) {
        std::string packed;
        if (e.usePacked || (e.method != 0 && e.method != 8))
            packed = e.packed;
        else if (e.method == 8)
            packed = Deflate(e.data);
        else
            packed = e.data;

        const uint32_t crc = Crc32(e.data);
        const uint32_t offset = (uint32_t)out.size() - base;
        const bool descriptor = (e.flags & 8) != 0;
        uint32_t attr;
        if (e.externalAttr != AUTO)
            attr = (uint32_t)e.externalAttr;
        else if (e.madeByHost == 3)
            attr = (uint32_t)((!e.name.empty() && e.name.back() == '/') ? 0040755u : 0100644u)
                   << 16;
        else
            attr = 0;

        // Local header.
        Put32(&out, 0x04034b50);
        out.push_back((char)e.neededVersion);
        out.push_back((char)e.neededHost);
        Put16(&out, e.flags);
        Put16(&out, Pick(e.localMethod, (uint32_t)e.method));
        Put16(&out, e.dosTime);
        Put16(&out, e.dosDate);
        Put32(&out, Pick(e.localCrc, descriptor ? 0 : crc));
        Put32(&out, Pick(e.localCompressedSize, descriptor ? 0 : (uint32_t)packed.size()));
        Put32(&out, Pick(e.localUncompressedSize, descriptor ? 0 : (uint32_t)e.data.size()));
        const std::string &localExtra = e.ownLocalExtra ? e.localExtra : e.extra;
        const std::string &localName = e.localName.empty() ? e.name : e.localName;
        Put16(&out, (uint32_t)localName.size());
        Put16(&out, (uint32_t)localExtra.size());
        out += localName;
        out += localExtra;
        out += packed;
        if (descriptor) {
            Put32(&out, 0x08074b50);
            Put32(&out, crc);
            Put32(&out, (uint32_t)packed.size());
            Put32(&out, (uint32_t)e.data.size());
        }

        // Central header.
        Put32(&central, 0x02014b50);
        central.push_back((char)e.madeByVersion);
        central.push_back((char)e.madeByHost);
        central.push_back((char)e.neededVersion);
        central.push_back((char)e.neededHost);
        Put16(&central, e.flags);
        Put16(&central, (uint32_t)e.method);
        Put16(&central, e.dosTime);
        Put16(&central, e.dosDate);
        Put32(&central, Pick(e.crc, crc));
        Put32(&central, Pick(e.compressedSize, (uint32_t)packed.size()));
        Put32(&central, Pick(e.uncompressedSize, (uint32_t)e.data.size()));
        Put16(&central, (uint32_t)e.name.size());
        Put16(&central, (uint32_t)e.extra.size());
        Put16(&central, (uint32_t)e.comment.size());
        Put16(&central, 0);             // disk number start
        Put16(&central, 0);             // internal attributes
        Put32(&central, attr);
        Put32(&central, Pick(e.headerOffset, offset));
        central += e.name;
        central += e.extra;
        central += e.comment;
    }

    const uint32_t cdStart = (uint32_t)out.size() - base;
    out += central;
    const uint32_t n = (uint32_t)a.entries.size();
    if (a.zip64End) {
        const uint64_t recordOffset = out.size() - base;
        Put32(&out, 0x06064b50);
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
    const uint32_t entriesDefault = a.zip64End ? 0xFFFF : n;
    Put32(&out, 0x06054b50);
    Put16(&out, a.thisDisk);
    Put16(&out, a.cdDisk);
    Put16(&out, Pick(a.entriesOnDisk, entriesDefault));
    Put16(&out, Pick(a.totalEntries, entriesDefault));
    Put32(&out, Pick(a.cdSize, a.zip64End ? 0xFFFFFFFFu : (uint32_t)central.size()));
    Put32(&out, Pick(a.cdOffset, a.zip64End ? 0xFFFFFFFFu : cdStart));
    Put16(&out, Pick(a.commentLength, (uint32_t)a.comment.size()));
    out += a.comment;
    out += a.trailer;
    return out;
}

}  // namespace zipw
