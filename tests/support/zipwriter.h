// A small ZIP writer for the tests: builds archives in memory, sound ones
// and the damaged ones that no good archiver writes (junk in front, wrong or
// zero central offsets, a central directory said to be too long, disk
// numbers, odd hosts, versions and methods, the encrypted bit, data
// descriptors, symbolic links, directory entries, local headers that
// disagree with the central directory, cut-off files, Zip64 records), and
// archives of many GiB written to a file whose big members are holes
// (zeros that take no disk).
//
// Every field of an entry is written as given; only what is left at its
// "automatic" value (the AUTO constants) is computed from the data.
#ifndef QV_TESTS_SUPPORT_ZIPWRITER_H
#define QV_TESTS_SUPPORT_ZIPWRITER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zipw {

constexpr int64_t AUTO = -1;

// Raw DEFLATE (no zlib header) of data at the given level.
std::string Deflate(const std::string &data, int level = 6);

// CRC-32 of data, as ZIP stores it.
uint32_t Crc32(const std::string &data);
// CRC-32 of n zero bytes (any n, without n bytes of memory).
uint32_t ZerosCrc32(uint64_t n);
// A raw deflate stream of one block with the fixed codes: a zero byte, then
// `matches` copies of 258 bytes from distance 1, that is 1 + 258 * matches
// zero bytes from 13 bits per match (a decompression bomb).
std::string ZeroRuns(size_t matches);

// n bytes of numbered lines that depend on seed: members of a given size
// that differ from each other and compress well.
std::string Lines(size_t n, unsigned seed);

// DOS date and time fields for a local time.
uint16_t DosDate(int year, int month, int day);
uint16_t DosTime(int hour, int minute, int second);

struct Entry {
    std::string name;
    std::string data;               // uncompressed contents
    int method = 0;                 // 0 stored, 8 deflated (both encoded here);
                                    // any other: `packed` is written as is
    std::string packed;             // compressed data for other methods, or
    bool usePacked = false;         // for 0/8 when set
    uint16_t flags = 0;             // general purpose bits (bit 3 adds a
                                    // data descriptor after the data)
    uint8_t madeByVersion = 20;
    uint8_t madeByHost = 3;         // 3 Unix, 0 MS-DOS, ...
    uint8_t neededVersion = 20;
    uint8_t neededHost = 0;
    uint16_t dosTime = 0x6000;      // 12:00:00
    uint16_t dosDate = 0x5021;      // 2020-01-01
    int64_t externalAttr = AUTO;    // AUTO: Unix 0100644 << 16 for host 3
                                    // (040755 for names ending in "/"), else 0
    std::string extra;              // central and local extra field
    bool ownLocalExtra = false;     // set: the local header has localExtra
    std::string localExtra;         // instead
    std::string comment;            // file comment (central only)
    uint64_t zeros = 0;             // set: the contents are this many zero
                                    // bytes (`data` unused), their packed
                                    // data `packed` with usePacked, else
                                    // stored as a hole of the file (method
                                    // 0; BuildToFile only)
    bool zip64 = false;             // Zip64 as streaming writers make it: both
                                    // sizes 0xFFFFFFFF in both headers with
                                    // their values (0 in the local one with
                                    // bit 3) in a Zip64 extra field put in
                                    // front of `extra`, the offset too where
                                    // it needs 64 bits, version 4.5 needed,
                                    // and a descriptor with 8-byte sizes

    // Overrides for what the central header says (AUTO: the true value).
    int64_t crc = AUTO;
    int64_t compressedSize = AUTO;
    int64_t uncompressedSize = AUTO;
    int64_t headerOffset = AUTO;

    // Overrides for the local header only.
    std::string localName;          // the local header's name when not empty
    int64_t localMethod = AUTO;
    int64_t localCrc = AUTO;        // with bit 3 the local fields default to 0
    int64_t localCompressedSize = AUTO;
    int64_t localUncompressedSize = AUTO;
};

// A regular file made on Unix with the given mode bits.
Entry File(const std::string &name, const std::string &data, int method = 0, unsigned mode = 0644);
// A directory entry ("name/") made on Unix.
Entry Dir(const std::string &name, unsigned mode = 0755);
// A Unix symbolic link whose stored data is the target.
Entry Symlink(const std::string &name, const std::string &target, int method = 0);

struct Archive {
    std::string prefix;             // bytes in front (junk or a program)
    bool offsetsIncludePrefix = false;  // true: offsets count from the file's
                                        // start, as self-extractors do
    std::vector<Entry> entries;
    std::string comment;            // archive comment
    std::string trailer;            // bytes after the end record

    uint16_t thisDisk = 0;
    uint16_t cdDisk = 0;
    int64_t entriesOnDisk = AUTO;
    int64_t totalEntries = AUTO;
    int64_t cdSize = AUTO;
    int64_t cdOffset = AUTO;
    int64_t commentLength = AUTO;   // the stored length of the comment

    // Zip64: a Zip64 end record and its locator before the end record,
    // whose counts, size and offset then default to the placeholders
    // 0xFFFF and 0xFFFFFFFF (the fields above still override them).
    bool zip64End = false;
    bool zip64EndValuesToo = false; // with zip64End: the end record holds the
                                    // real values, as writers do that add the
                                    // Zip64 records once the directory's
                                    // offset passes 2 GiB
    int64_t zip64TotalEntries = AUTO;   // in the Zip64 record
    int64_t zip64CdSize = AUTO;
    int64_t zip64CdOffset = AUTO;
    int64_t zip64RecordOffset = AUTO;   // in the locator
};

// A Zip64 extended information extra field (ID 0x0001) holding values,
// each 8 bytes, in the order given.
std::string Zip64Extra(const std::vector<uint64_t> &values);

// The bytes of the archive.
std::string Build(const Archive &a);
// Writes the archive to path, every member's hole as a hole of the file.
// Returns true when it was written.
bool BuildToFile(const Archive &a, const std::string &path);

}  // namespace zipw

#endif
