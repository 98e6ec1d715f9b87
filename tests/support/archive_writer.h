// Test helpers for launcher files: fake launcher programs with a marker
// field anywhere, archive directories written field by field (also the
// damaged ones and those with names that the packer refuses), launcher
// images split into volumes. The file and process helpers are in
// support/tempdir.h and support/proc.h.
//
// The marker prefix is assembled at run time here as in the reader, so that
// test programs do not carry a second copy of it.
#ifndef QV_TESTS_SUPPORT_ARCHIVE_WRITER_H
#define QV_TESTS_SUPPORT_ARCHIVE_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace archw {

// "BIGFILE:", assembled at run time.
std::string Pattern();

// 4 bytes, little-endian.
std::string U32(uint32_t v);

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
// contiguous in the given order), size and name with its NUL.
std::string Directory(const std::vector<Member> &members, uint32_t format = 1);

// A directory entry written as given (offset and size need not agree with
// the data: damaged directories).
struct RawEntry {
    uint32_t offset;
    uint32_t size;
    std::string name;
};
std::string RawDirectory(const std::vector<RawEntry> &entries, uint32_t format = 1);

// program (placeholder marker at markerPos) with the marker set to the
// program's length, followed by rest (a directory and data as given).
std::string WithDirectory(const std::string &program, size_t markerPos, const std::string &rest);

// A whole launcher image: program (which holds the placeholder marker at
// markerPos) with the marker set to the program's length, then the
// directory, then the data.
std::string LauncherImage(const std::string &program, size_t markerPos,
                          const std::vector<Member> &members);

// Writes image as volumes of v bytes: dir/base-000.bin, -001.bin, ... The
// last is shorter. Returns the paths.
std::vector<std::string> WriteVolumes(const std::string &dir, const std::string &base,
                                      const std::string &image, size_t v);

// Occurrences of needle in haystack (overlapping ones counted).
size_t CountOf(const std::string &haystack, const std::string &needle);

} // namespace archw

#endif
