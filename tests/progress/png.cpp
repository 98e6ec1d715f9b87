// PNG writing and reading for test screenshots: signature, IHDR, one IDAT
// holding the zlib stream of the filtered rows, IEND; each chunk with its
// CRC-32 over type and data.
#include "png.h"

#include <zlib.h>

#include "support/tempdir.h"

namespace {

// Converts between RgbImage and PNG bytes. WritePng lays the pixels out as filtered rows,
// compresses them and frames the result with PutChunk; ReadPng walks the chunks, checks each CRC,
// gathers the compressed data and rebuilds the pixels. Both directions rely on the same big-endian
// integers and row layout, so a change to one side needs its counterpart in the other.
const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Most significant byte first: 1024 is appended as 00 00 04 00.
void PutBe32(std::string *out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back((char)((v >> shift) & 0xFF));
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would reach
// the sign bit. The caller guarantees four readable bytes.
uint32_t GetBe32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void PutChunk(std::string *out, const char *type, const std::string &data)
{
    PutBe32(out, (uint32_t)data.size());
    // The length field counts the data alone, but the CRC also covers the four type bytes, so both
    // are joined first.
    std::string body = std::string(type, 4) + data;
    out->append(body);
    PutBe32(out, (uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

}  // namespace

bool WritePng(const std::string &path, const RgbImage &image)
{
    // Each row takes 1 + 3 * width bytes; an image 2 wide and 1 high gives 7.
    std::string raw;
    for (int y = 0; y < image.height; y++) {
        raw.push_back(0);   // filter type: none
        for (int x = 0; x < image.width; x++) {
            uint32_t p = image.pixels[(size_t)y * image.width + x];
            raw.push_back((char)(p >> 16));
            raw.push_back((char)(p >> 8));
            raw.push_back((char)p);
        }
    }
    // The worst-case size goes in and compress2 replaces it with the real one, to which the buffer
    // is then cut.
    uLongf packedSize = compressBound(raw.size());
    std::string packed(packedSize, '\0');
    if (compress2((Bytef *)&packed[0], &packedSize, (const Bytef *)raw.data(), raw.size(), 9) !=
        Z_OK)
        return false;
    packed.resize(packedSize);

    std::string header;
    PutBe32(&header, (uint32_t)image.width);
    PutBe32(&header, (uint32_t)image.height);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x02\x00\x00\x00",
                          5);   // depth 8, RGB, deflate, filters, no interlace

    std::string file((const char *)kSignature, sizeof(kSignature));
    PutChunk(&file, "IHDR", header);
    PutChunk(&file, "IDAT", packed);
    PutChunk(&file, "IEND", "");

    return qvtest::WriteFile(path, file);
}

bool ReadPng(const std::string &path, RgbImage *image, std::string *error)
{
    std::string file;
    if (!qvtest::ReadFile(path, &file)) {
        *error = "cannot open " + path;
        return false;
    }

    const unsigned char *p = (const unsigned char *)file.data();
    size_t size = file.size();
    if (size < 8 || file.compare(0, 8, (const char *)kSignature, 8) != 0) {
        *error = "no PNG signature";
        return false;
    }
    std::string packed;
    bool haveHeader = false;
    // Twelve bytes is the smallest chunk: length, type and CRC with no data. This condition also
    // keeps the subtraction below from wrapping.
    for (size_t pos = 8; pos + 12 <= size;) {
        uint32_t length = GetBe32(p + pos);
        // Compared by subtraction, since adding to a huge length could overflow. Past this check,
        // the data and its CRC lie inside the file.
        if (length > size - pos - 12) {
            *error = "chunk runs past the end";
            return false;
        }
        std::string type((const char *)p + pos + 4, 4);
        const unsigned char *data = p + pos + 8;
        uint32_t crc = (uint32_t)crc32(0, p + pos + 4, length + 4);
        if (crc != GetBe32(data + length)) {
            *error = "bad CRC in " + type;
            return false;
        }
        if (type == "IHDR") {
            if (length != 13 || data[8] != 8 || data[9] != 2 || data[12] != 0) {
                *error = "not an 8-bit RGB image";
                return false;
            }
            image->width = (int)GetBe32(data);
            image->height = (int)GetBe32(data + 4);
            haveHeader = true;
        } else if (type == "IDAT") {
            // Appending joins the data of several IDAT chunks into one zlib stream.
            packed.append((const char *)data, length);
        } else if (type == "IEND") {
            break;
        }
        pos += 12 + length;
    }
    if (!haveHeader) {
        *error = "no IHDR";
        return false;
    }
    // The header fixes the exact unpacked size. uncompress fails if the data needs more room and
    // lowers rawSize if there is less, so either mismatch is refused.
    uLongf rawSize = (uLongf)image->height * (1 + 3 * (uLongf)image->width);
    std::string raw(rawSize, '\0');
    if (uncompress((Bytef *)&raw[0], &rawSize, (const Bytef *)packed.data(), packed.size()) !=
            Z_OK ||
        rawSize != raw.size()) {
        *error = "bad image data";
        return false;
    }
    // Drops pixels left from an earlier use of the same image. Width and height were already set
    // while reading the header, so after a false return the image may be partly changed.
    image->pixels.clear();
    const unsigned char *r = (const unsigned char *)raw.data();
    for (int y = 0; y < image->height; y++) {
        // The increment steps over the filter byte, leaving r at the row's first pixel.
        if (*r++ != 0) {
            *error = "unexpected row filter";
            return false;
        }
        for (int x = 0; x < image->width; x++, r += 3)
            image->pixels.push_back((uint32_t)r[0] << 16 | (uint32_t)r[1] << 8 | r[2]);
    }
    return true;
}
