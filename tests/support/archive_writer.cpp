// Launcher-file builders for the archive tests; see archive_writer.h.
#include "support/archive_writer.h"

#include <stdio.h>

#include "support/tempdir.h"

namespace archw {

// Builds launcher images as byte strings: a program with a marker field in it, then a directory,
// then the members' data. LauncherImage joins Directory and Data and passes them to WithDirectory,
// which writes the program's length into the marker, since that is where the directory begins. The
// offsets in the directory count from the start of the data, not of the image. WriteVolumes then
// cuts a finished image into files.
std::string Pattern()
{
    std::string p = "BIGF";
    p += "ILE:";
    return p;
}

std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}

std::string MarkerField(const std::string &valueText)
{
    std::string field = Pattern() + "patchpatchpatch" + std::string(1, '\0');
    field.replace(8, valueText.size(), valueText);
    // A text of more than 16 bytes makes the field grow, so it is cut back to 24 here, and the
    // next line restores the final NUL that a text of 16 or more has overwritten.
    field.resize(24);
    field[23] = '\0';
    return field;
}

std::string OffsetText(uint32_t d)
{
    return std::to_string(d) + std::string(1, '\0');
}

std::string FakeProgram(size_t size, size_t markerPos)
{
    std::string p(size, '\0');
    for (size_t i = 0; i < size; i++)
        p[i] = (char)('a' + i % 26);     // lower case: never a 'B'
    std::string field = MarkerField();
    p.replace(markerPos, field.size(), field);
    // A marker placed less than 24 bytes before the end makes the string longer; this cuts it off
    // at size, which leaves a truncated marker.
    p.resize(size);
    return p;
}

std::string Directory(const std::vector<Member> &members, uint32_t format)
{
    std::string d = U32(format) + U32((uint32_t)members.size());
    uint32_t offset = 0;
    for (const Member &m : members) {
        d += U32(offset) + U32((uint32_t)m.data.size()) + m.name + std::string(1, '\0');
        // Members of 3 and 5 bytes get the offsets 0 and 3.
        offset += (uint32_t)m.data.size();
    }
    return d;
}

std::string RawDirectory(const std::vector<RawEntry> &entries, uint32_t format)
{
    std::string d = U32(format) + U32((uint32_t)entries.size());
    for (const RawEntry &e : entries)
        d += U32(e.offset) + U32(e.size) + e.name + std::string(1, '\0');
    return d;
}

std::string WithDirectory(const std::string &program, size_t markerPos, const std::string &rest)
{
    std::string image = program;
    std::string text = OffsetText((uint32_t)program.size());
    // Overwrites in place, so the image keeps its length and rest starts at the offset just
    // written. For a program of 1000 bytes the value becomes 1000 and a NUL, with the last ten
    // placeholder letters still behind it.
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
                          const std::vector<Member> &members)
{
    return WithDirectory(program, markerPos, Directory(members) + Data(members));
}

std::vector<std::string> WriteVolumes(const std::string &dir, const std::string &base,
                                      const std::string &image, size_t v)
{
    std::vector<std::string> paths;
    // v must be at least 1 for the loop to advance. Ten bytes with v = 4 give files of 4, 4 and 2
    // bytes; an empty image gives no file.
    for (size_t at = 0, k = 0; at < image.size(); at += v, k++) {
        char name[32];
        snprintf(name, sizeof name, "-%03zu.bin", k);
        std::string path = dir + "/" + base + name;
        qvtest::WriteFile(path, image.substr(at, v));
        paths.push_back(path);
    }
    return paths;
}

size_t CountOf(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        n++;
    return n;
}

} // namespace archw
