// Test helpers for launcher files: fake launcher programs with a marker
// field anywhere, archive directories written field by field (also the
// damaged ones and those with names that the packer refuses), in the
// classic layout (format word 1, 32-bit entries) or the wide one (format
// word 2, 64-bit entries), launcher images split into volumes, and sparse
// launcher images (a few pieces of data, holes between them) written into
// files or volumes that cost no disk for gigabytes of holes. The file and
// process helpers are in
// support/tempdir.h and support/proc.h.
//
// The marker prefix is assembled at run time here as in the reader, so that
// test programs do not carry a second copy of it.
#ifndef QV_TESTS_SUPPORT_ARCHIVE_WRITER_H
#define QV_TESTS_SUPPORT_ARCHIVE_WRITER_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "signature/minisign.h"

namespace archw {

// "BIGFILE:", assembled at run time.
std::string Pattern();

// 4 bytes, little-endian.
std::string U32(uint32_t v);

// 8 bytes, little-endian.
std::string U64(uint64_t v);

// The format word of the wide directory (64-bit entries); every other word
// gives the classic entries of 32 bits.
constexpr uint32_t kWide = 2;

// An entry's offset or size in the layout of format: 8 bytes in the wide
// one, else 4 (the value cut to 32 bits).
std::string Field(uint64_t v, uint32_t format);

// The 24-byte marker field with the given text at the start of the value
// field; the rest of the placeholder and the final NUL stay. An empty text
// gives the field as compiled.
std::string MarkerField(const std::string &valueText = "");

// The value text the packer writes for directory offset d: digits and NUL.
std::string OffsetText(uint32_t d);

// A fake launcher program of size bytes (filler that holds no 'B'), with
// the marker field (as compiled) at markerPos.
std::string FakeProgram(size_t size, size_t markerPos);

struct Member {
    std::string name;
    std::string data;
};

// A directory: format word, count, and for each member its offset (members
// contiguous in the given order), size and name with its NUL; the entries'
// numbers as the format gives them (Field).
std::string Directory(const std::vector<Member> &members, uint32_t format = 1);

// A directory entry written as given (offset and size need not agree with
// the data: damaged directories). In the classic layout both are cut to
// 32 bits.
struct RawEntry {
    uint64_t offset;
    uint64_t size;
    std::string name;
};
std::string RawDirectory(const std::vector<RawEntry> &entries, uint32_t format = 1);

// program (placeholder marker at markerPos) with the marker set to the
// program's length, followed by rest (a directory and data as given).
std::string WithDirectory(const std::string &program, size_t markerPos, const std::string &rest);

// A whole launcher image: program (which holds the placeholder marker at
// markerPos) with the marker set to the program's length, then the
// directory (of format), then the data.
std::string LauncherImage(const std::string &program, size_t markerPos,
                          const std::vector<Member> &members, uint32_t format = 1);

// Writes image as volumes of v bytes: dir/base-000.bin, -001.bin, ... The
// last is shorter. Returns the paths.
std::vector<std::string> WriteVolumes(const std::string &dir, const std::string &base,
                                      const std::string &image, size_t v);

// A launcher image of length bytes of which only pieces hold data (at
// their positions); the rest reads as zeros and is written as holes.
struct SparseImage {
    uint64_t length = 0;
    std::vector<std::pair<uint64_t, std::string>> pieces;
};

// program (placeholder marker at markerPos), then a directory of format for
// the entries, whose data (each entry's offset and size as given) are the
// pieces in data: data[i] at the start of entry i (shorter than its size:
// the rest of the entry is a hole). The image ends at the last entry's end.
SparseImage SparseLauncher(const std::string &program, size_t markerPos,
                           const std::vector<RawEntry> &entries,
                           const std::vector<std::string> &data, uint32_t format = kWide);

// The bytes of image at [from, from + n) (holes as zeros): n must be small.
std::string SparseBytes(const SparseImage &image, uint64_t from, uint64_t n);

// Writes the part [from, from + n) of image into path (made anew, its
// holes left as holes: only the pieces' bytes take space). Returns whether
// it was written.
bool WriteSparse(const std::string &path, const SparseImage &image, uint64_t from, uint64_t n);

// Writes image as volumes of v bytes: dir/base-000.bin, -001.bin, ...
// (sparse, as WriteSparse). Returns the paths, empty when one failed.
std::vector<std::string> WriteSparseVolumes(const std::string &dir, const std::string &base,
                                            const SparseImage &image, uint64_t v);

// The layout of a single-file launcher image as its directory gives it:
// D, S, and each entry's offset, size and name. Empty (no entries) when the
// image holds no marker with an offset or no directory that reads.
struct Layout {
    uint64_t d = 0;
    uint64_t s = 0;
    std::vector<RawEntry> entries;
};
Layout LayoutOf(const std::string &image);

// Writes the checksum record of image (its last member qvsetup.sums, as
// qvpack create writes it) anew from the bytes the image holds now: the
// CRC-32 of the program, of the directory and of every other member (that
// lies inside the image). For
// a test that changes a packed file on purpose and wants it to pass the
// checks. Returns false when the image holds no such record.
bool ResealSums(std::string *image);

// LauncherImage with the checksum record appended as qvpack create writes
// it: the last member qvsetup.sums with the magic, version 1, flags, the
// count of the other members and their CRC-32s (ResealSums), then extra
// bytes after the CRC-32s (where a later block may go).
std::string SumsImage(const std::string &program, size_t markerPos,
                      const std::vector<Member> &members, uint32_t format = 1, uint32_t flags = 0,
                      const std::string &extra = "");

// Takes the checksum record out of the single-file launcher image made by
// qvpack (or SumsImage): its entry from the directory, its data from the
// end; the other members keep their offsets, which are relative to S. The
// file is then what a packer without the record would have written.
// Returns false when the image holds no record last.
bool StripSums(std::string *image);

// Makes sure the checksum record that ends the single-file image (made by
// qvpack or SumsImage) ends with a signature block: qvpack writes it (then
// nothing changes); a record without one grows by an unsigned block ("QVSG"
// and zeros), its size in the directory by 80, and is resealed
// (ResealSums). Returns false when the image holds no record at its end.
bool AddSignBlock(std::string *image);

// The other way: the record that ends image loses its signature block
// (the record of a qvpack that wrote none). Returns false when the image
// holds no record with a block at its end.
bool DropSignBlock(std::string *image);

// Signs the launcher image that ends with its signature block
// (AddSignBlock) with key: the algorithm "ED", the key id and the Ed25519
// signature of the BLAKE2b-512 of every byte before the signature field.
// Returns whether it was signed.
bool SignImage(std::string *image, const MinisignSecretKey &key);

// Occurrences of needle in haystack (overlapping ones counted).
size_t CountOf(const std::string &haystack, const std::string &needle);

} // namespace archw

#endif
