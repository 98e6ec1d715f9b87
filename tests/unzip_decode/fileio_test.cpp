// Proves the engine's byte layer: block and byte reads within the member's
// compressed size; descriptor 0 accepted for the archive and output files;
// output files created afresh with only permission bits, never written
// through a symbolic link, or appended to with the append option; the
// output buffer's writes, progress values (bounded beyond 2 GiB), test
// mode, and the write-error question with each kind of answer, end of
// input included.
#include "decode_fixture.h"
#include "support/zipwriter.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

std::vector<int> *g_calls;

void Record(int n)
{
    g_calls->push_back(n);
}

// Standard input reads the given text from here on (empty: end of input).
void AnswerWith(const std::string &dir, const std::string &text)
{
    std::string path = dir + "/answers";
    ASSERT_TRUE(qvtest::WriteFile(path, text));
    ASSERT_NE(freopen(path.c_str(), "rb", stdin), nullptr);
}

}  // namespace

class FileIo : public DecodeTest {
protected:
    void SetUp() override
    {
        DecodeTest::SetUp();
        g_calls = &calls_;
        ASSERT_TRUE(alloc_buffers());
    }
    void TearDown() override
    {
        free_buffers();
        DecodeTest::TearDown();
    }

    // Writes n bytes through the output buffer as the stored copy does,
    // then flushes the last partial buffer.
    void Write(size_t n, char c = 'x')
    {
        for (size_t i = 0; i < n; i++) {
            *outptr++ = (uint8_t)c;
            if (++outcnt == OUTBUFSIZ)
                FlushOutput();
        }
        FlushOutput();
    }

    // Opens name below the temporary directory as the output file.
    void OutputTo(const std::string &name)
    {
        snprintf(filename, sizeof(filename), "%s", Path(name).c_str());
        ASSERT_EQ(create_output_file(), 0);
        outptr = outbuf;
        outcnt = 0;
        crc32val = 0xFFFFFFFFu;
        disk_full = 0;
    }

    std::vector<int> calls_;
};

TEST_F(FileIo, ReadbufOfZeroReadsNothingAndReadByteStopsAtCsize)
{
    std::string in = Path("in");
    WriteFile(in, "abcdef");
    free_buffers();
    ASSERT_EQ(decode_session_begin(in.c_str(), 2, -1), 0);
    uint8_t buf[4];
    EXPECT_EQ(readbuf(buf, 0), 0u);
    uint16_t x = 0;
    EXPECT_EQ(ReadByte(&x), 8);
    EXPECT_EQ(x, 'a');
    EXPECT_EQ(ReadByte(&x), 8);
    EXPECT_EQ(x, 'b');
    EXPECT_EQ(ReadByte(&x), 0);         // csize used up; x unchanged
    EXPECT_EQ(x, 'b');
    EXPECT_EQ(csize, -1);
    EXPECT_EQ(readbuf(buf, 4), 4u);     // block reads do not look at csize
    EXPECT_EQ(std::string((char *)buf, 4), "cdef");
    EXPECT_EQ(readbuf(buf, 4), 0u);     // end of file
    decode_session_end();
    ASSERT_TRUE(alloc_buffers());
}

TEST_F(FileIo, MemberOfZeroCompressedBytesGivesNoByte)
{
    std::string in = Path("in");
    WriteFile(in, "abc");
    free_buffers();
    ASSERT_EQ(decode_session_begin(in.c_str(), 0, -1), 0);
    uint16_t x = 7;
    EXPECT_EQ(ReadByte(&x), 0);
    EXPECT_EQ(x, 7);
    decode_session_end();
    ASSERT_TRUE(alloc_buffers());
}

TEST_F(FileIo, ReadbufRefillsAcrossBlocks)
{
    std::string in = Path("in"), data;
    for (int i = 0; i < 5000; i++)
        data += (char)(i * 7);
    WriteFile(in, data);
    free_buffers();
    ASSERT_EQ(decode_session_begin(in.c_str(), 0, -1), 0);
    std::string got(5000, '\0');
    EXPECT_EQ(readbuf(&got[0], 3000), 3000u);
    EXPECT_EQ(cur_zipfile_bufstart, INBUFSIZ);
    EXPECT_EQ(readbuf(&got[3000], 2000), 2000u);
    EXPECT_EQ(cur_zipfile_bufstart, 2 * INBUFSIZ);
    EXPECT_TRUE(got == data);
    decode_session_end();
    ASSERT_TRUE(alloc_buffers());
}

TEST_F(FileIo, DescriptorZeroIsValidForArchiveAndOutput)
{
    // With standard input closed, open() hands out descriptor 0.
    std::string in = Path("in");
    WriteFile(in, "zip");
    EXPECT_EXIT(
        {
            close(0);
            snprintf(zipfn, sizeof(zipfn), "%s", in.c_str());
            if (open_input_file() != 0 || zipfd != 0)
                exit(1);
            close(0);
            snprintf(filename, sizeof(filename), "%s", Path("out").c_str());
            if (create_output_file() != 0 || outfd != 0)
                exit(2);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FileIo, OpenInputFileReportsAMissingArchive)
{
    snprintf(zipfn, sizeof(zipfn), "%s", Path("missing.zip").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_input_file(), OPEN_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error:  can't open zipfile [ " + Path("missing.zip") + " ]");
}

TEST_F(FileIo, NewFileKeepsOnlyPermissionBits)
{
    member_.mode_bits = 0107755;        // set-user-ID, set-group-ID, sticky, 0755
    mode_t old = umask(077);
    OutputTo("f");
    umask(old);
    close(outfd);
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(FileIo, ExistingTargetIsReplacedNotWrittenThroughALink)
{
    // The target is a link to a file elsewhere: the link goes, the file
    // it pointed to stays as it was.
    WriteFile(Path("victim"), "precious");
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("f").c_str()), 0);
    OutputTo("f");
    Write(3);
    close(outfd);
    struct stat st;
    ASSERT_EQ(lstat(Path("f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(Path("f")), "xxx");
    EXPECT_EQ(ReadFile(Path("victim")), "precious");
}

TEST_F(FileIo, DanglingLinkInTheTargetsPlaceIsNotFollowed)
{
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("f").c_str()), 0);
    snprintf(filename, sizeof(filename), "%s", Path("f").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_output_file(), CREATE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Path("f") + ":  cannot create");
    EXPECT_NE(access(Path("elsewhere").c_str(), F_OK), 0);
}

TEST_F(FileIo, TargetThatCannotBeDeletedGives102)
{
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    WriteFile(Path("d/inside"), "x");
    snprintf(filename, sizeof(filename), "%s", Path("d").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_output_file(), DELETE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Path("d") + ":  cannot delete old copy");
}

TEST_F(FileIo, AppendOptionAddsToAnExistingFileAndCreatesAMissingOne)
{
    yflag = 1;
    WriteFile(Path("f"), "old-");
    chmod(Path("f").c_str(), 0600);
    OutputTo("f");
    Write(2);
    close(outfd);
    EXPECT_EQ(ReadFile(Path("f")), "old-xx");
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);   // its mode stays

    OutputTo("new");
    Write(1);
    close(outfd);
    EXPECT_EQ(ReadFile(Path("new")), "x");
}

TEST_F(FileIo, AppendOptionRefusesALinkInTheTargetsPlace)
{
    yflag = 1;
    WriteFile(Path("victim"), "precious");
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("f").c_str()), 0);
    snprintf(filename, sizeof(filename), "%s", Path("f").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_output_file(), CREATE_FAILED);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(Path("victim")), "precious");
}

TEST_F(FileIo, ProgressValuesFor4096BytesAre2048And4096)
{
    pCallBack = Record;
    OutputTo("f");
    Write(4096);
    close(outfd);
    EXPECT_EQ(calls_, (std::vector<int>{2048, 4096}));
    EXPECT_EQ(ReadFile(Path("f")).size(), 4096u);
}

TEST_F(FileIo, ProgressValuesEndWithTheMembersSize)
{
    pCallBack = Record;
    OutputTo("f");
    Write(5000);
    close(outfd);
    EXPECT_EQ(calls_, (std::vector<int>{2048, 4096, 5000}));
}

TEST_F(FileIo, ProgressStopsAtTheLargestIntBeyond2GiB)
{
    // A sparse file whose offset starts 3000 bytes below 2^31 - 1: the
    // write that passes it reports INT32_MAX once, never a wrapped negative
    // value (that a caller would read as a new member); later writes of
    // the member give no call.
    pCallBack = Record;
    OutputTo("big");
    ASSERT_EQ(lseek(outfd, (off_t)INT32_MAX - 3000, SEEK_SET), (off_t)INT32_MAX - 3000);
    Write(3 * OUTBUFSIZ);
    close(outfd);
    EXPECT_EQ(calls_, (std::vector<int>{INT32_MAX - 3000 + OUTBUFSIZ, INT32_MAX}));

    // A write that ends exactly at INT32_MAX reports it as it is.
    calls_.clear();
    OutputTo("exact");
    ASSERT_EQ(lseek(outfd, (off_t)INT32_MAX - OUTBUFSIZ, SEEK_SET), (off_t)INT32_MAX - OUTBUFSIZ);
    Write(2 * OUTBUFSIZ);
    close(outfd);
    EXPECT_EQ(calls_, (std::vector<int>{INT32_MAX}));
}

TEST_F(FileIo, EmptyBufferWritesNothingAndCallsNothing)
{
    pCallBack = Record;
    OutputTo("f");
    crc32val = 0x12345678u;
    EXPECT_EQ(FlushOutput(), 0);
    close(outfd);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(crc32val, 0x12345678u);
    EXPECT_EQ(ReadFile(Path("f")), "");
}

TEST_F(FileIo, TestModeAndIgnoredLinksWriteNothingButCheckTheData)
{
    for (int mode = 0; mode < 2; mode++) {
        SCOPED_TRACE(mode ? "ignored link" : "test mode");
        tflag = mode == 0;
        output_ignored = mode == 1;
        pCallBack = Record;
        calls_.clear();
        OutputTo(mode ? "g" : "f");
        Write(3000);
        close(outfd);
        EXPECT_TRUE(calls_.empty());
        EXPECT_EQ(ReadFile(Path(mode ? "g" : "f")), "");
        std::string data(3000, 'x');
        EXPECT_EQ(crc32val ^ 0xFFFFFFFFu, zipw::Crc32(data));
    }
}

struct AnswerCase {
    const char *name;
    const char *input;
    int disk_full_after;
};

// Names the case in test listings and failure messages.
static void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteError : public FileIo, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WriteError, AsksAndActsOnTheAnswer)
{
    const AnswerCase &c = GetParam();
    memcpy(answerbuf, "y", 2);          // a previous answer is never reused
    AnswerWith(dir_, c.input);
    pCallBack = Record;
    snprintf(filename, sizeof(filename), "%s", "member.txt");
    outfd = open("/dev/full", O_WRONLY);
    ASSERT_GE(outfd, 0);
    outptr = outbuf;
    disk_full = 0;
    memset(outbuf, 'x', OUTBUFSIZ);
    outcnt = OUTBUFSIZ;
    outptr = outbuf + OUTBUFSIZ;

    testing::internal::CaptureStderr();
    EXPECT_EQ(FlushOutput(), FLUSH_WRITE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "member.txt:  write error (disk full?).  Continue? (y/n/^C) ");
    EXPECT_EQ(disk_full, c.disk_full_after);
    EXPECT_EQ(outcnt, OUTBUFSIZ);       // the buffer is left as it was
    // Every further flush of the member drops its data.
    EXPECT_EQ(FlushOutput(), FLUSH_DROPPED);
    EXPECT_EQ(outcnt, 0);
    *outptr++ = 'y';
    outcnt = 1;
    EXPECT_EQ(FlushOutput(), FLUSH_DROPPED);
    EXPECT_TRUE(calls_.empty());
    close(outfd);
}

INSTANTIATE_TEST_SUITE_P(Answers, WriteError,
                         ::testing::Values(AnswerCase{"lower_y", "y\n", 1},
                                           AnswerCase{"upper_Y", "Y\n", 2},
                                           AnswerCase{"n", "n\n", 2},
                                           AnswerCase{"end_of_input", "", 2},
                                           AnswerCase{"y_without_line_end", "y", 1},
                                           AnswerCase{"empty_line", "\n", 2}),
                         ::testing::PrintToStringParamName());

TEST_F(FileIo, ReadAnswerTakesOneLineAndCountsEndOfInputAsNo)
{
    AnswerWith(dir_, "yes, and a lot more than eight characters\nN\n");
    EXPECT_EQ(read_answer(), 'y');
    EXPECT_EQ(read_answer(), 'N');      // the rest of the long line is gone
    EXPECT_EQ(read_answer(), 'n');      // end of input
    EXPECT_STREQ(answerbuf, "n");
}
