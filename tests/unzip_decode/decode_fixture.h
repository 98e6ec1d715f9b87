// Shared by the decoder tests: a fixture with a private temporary directory
// that resets the engine's state, and helpers that run inflate or explode
// on a file of raw compressed data through the engine's byte layer; the
// same fixture run once on each processor path (DecodePathTest).
#ifndef QV_TESTS_UNZIP_DECODE_DECODE_FIXTURE_H
#define QV_TESTS_UNZIP_DECODE_DECODE_FIXTURE_H

#include "base/cpu.h"
#include "unzip/decoders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

struct DecodeResult {
    int rc = -1;
    std::string out;            // bytes that reached the output file
    uint32_t crc = 0;           // CRC-32 of what went through the output layer
    int32_t csize_left = 0;     // csize after decoding
};

class DecodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = qvtest::MakeTempDir("qvdecode");
        ASSERT_FALSE(dir_.empty());
        QV_Init_extract();
        QV_Init_file_io();
        QV_Init_unzip();
        member_.mode_bits = 0100644;
        pInfo = &member_;
    }

    void TearDown() override { ASSERT_TRUE(qvtest::RemoveTree(dir_)); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    static void WriteFile(const std::string &path, const std::string &bytes)
    {
        ASSERT_TRUE(qvtest::WriteFile(path, bytes)) << path;
    }

    static std::string ReadFile(const std::string &path) { return qvtest::ReadFile(path); }

    // Runs decoder on packed (the member's compressed data, followed in the
    // file by tail), with csize = csize_or_all (the size of packed when
    // negative), into an output file; flushes the last buffer as the
    // member writer does.
    DecodeResult Run(int (*decoder)(void), const std::string &packed, int32_t csize_or_all = -1,
                     const std::string &tail = "")
    {
        DecodeResult r;
        std::string in = Path("member.bin"), outp = Path("member.out");
        WriteFile(in, packed + tail);
        int fd = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        int32_t cs = csize_or_all < 0 ? (int32_t)packed.size() : csize_or_all;
        if (decode_session_begin(in.c_str(), cs, fd) != 0) {
            ADD_FAILURE() << "decode_session_begin failed";
            close(fd);
            return r;
        }
        r.rc = decoder();
        if (disk_full == 0)
            FlushOutput();
        r.crc = crc32val ^ 0xFFFFFFFFu;
        r.csize_left = csize;
        decode_session_end();
        close(fd);
        r.out = ReadFile(outp);
        return r;
    }

    std::string dir_;
    MemberInfo member_{};
};

// The processor paths a test runs on (unzip/cpu.h): 0 lets the
// processor's features choose (the fast paths where it has them), 1 forces
// the plain paths, which thus run on any machine.
class CpuPathTest : public ::testing::WithParamInterface<int> {
public:
    static std::string Name(const ::testing::TestParamInfo<int> &info)
    {
        return info.param ? "Plain" : "Fast";
    }
};

// DecodeTest on the path of the parameter; the paths go back to what
// QV_CPU_PLAIN says after each test.
class DecodePathTest : public DecodeTest, public CpuPathTest {
protected:
    void SetUp() override
    {
        qv_cpu_force_plain(GetParam());
        DecodeTest::SetUp();
    }

    void TearDown() override
    {
        qv_cpu_force_plain(-1);
        DecodeTest::TearDown();
    }
};

// Runs the TEST_Ps of suite on both paths.
#define INSTANTIATE_CPU_PATHS(suite)                                                               \
    INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::Values(0, 1), suite::Name)

// Bits least significant first, for hand-made streams.
struct BitStream {
    std::string bytes;
    uint32_t acc = 0;
    unsigned n = 0;

    BitStream &bits(uint32_t value, unsigned count)
    {
        for (unsigned i = 0; i < count; i++) {
            acc |= ((value >> i) & 1) << n;
            if (++n == 8) {
                bytes.push_back((char)acc);
                acc = 0;
                n = 0;
            }
        }
        return *this;
    }
    // A Huffman code: its bits from the most significant one.
    BitStream &code(uint32_t value, unsigned len)
    {
        for (unsigned i = len; i-- > 0;)
            bits((value >> i) & 1, 1);
        return *this;
    }
    BitStream &align()
    {
        if (n)
            bits(0, 8 - n);
        return *this;
    }
    BitStream &byte(uint8_t b) { return bits(b, 8); }
    std::string done()
    {
        align();
        return bytes;
    }
};

#endif
