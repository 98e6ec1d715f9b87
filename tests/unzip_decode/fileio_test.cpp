// Proves the engine's byte layer: block and byte reads within the member's
// compressed size; descriptor 0 accepted for the archive and output files;
// output files created afresh with only permission bits, never written
// through a symbolic link, or appended to with the append option; the
// output buffer's writes (full buffers held and written together), progress
// values (one per buffer, counted, bounded beyond 2 GiB), test mode, write
// errors found in the buffer they happen in, the output limit that stops
// inflate soon after it, and the write-error question
// with each kind of answer, end of input included.
#include "decode_fixture.h"
#include "support/fsize_limit.h"
#include "support/zipwriter.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>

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

    // Puts n bytes of a pattern (also into *data) into the file "in" and
    // sets the byte layer up on it as a raw stream.
    void SessionOnPattern(size_t n, std::string *data)
    {
        for (size_t i = 0; i < n; i++)
            *data += (char)(i * 7);
        WriteFile(Path("in"), *data);
        free_buffers();
        ASSERT_EQ(decode_session_begin(Path("in").c_str(), 0, -1), 0);
    }

    // Writes n bytes through the output buffer as the stored copy does,
    // then flushes the last partial buffer.
    void Write(size_t n, char c = 'x')
    {
        for (size_t i = 0; i < n; i++) {
            *outptr++ = (uint8_t)c;
            if (++outcnt >= OUTBUFSIZ)
                FlushOutput();
        }
        FlushOutput();
    }

    // Opens name below the temporary directory as the output file of a
    // new member, as the member writer does.
    void OutputTo(const std::string &name)
    {
        snprintf(filename, sizeof(filename), "%s", Path(name).c_str());
        start_member_output();
        ASSERT_EQ(create_output_file(), 0);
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
    std::string data;
    ASSERT_NO_FATAL_FAILURE(SessionOnPattern(5000, &data));
    std::string got(5000, '\0');
    EXPECT_EQ(readbuf(&got[0], 3000), 3000u);
    EXPECT_EQ(cur_zipfile_bufstart, INBUFSIZ);
    EXPECT_EQ(readbuf(&got[3000], 2000), 2000u);
    EXPECT_EQ(cur_zipfile_bufstart, 2 * INBUFSIZ);
    EXPECT_TRUE(got == data);
    decode_session_end();
    ASSERT_TRUE(alloc_buffers());
}

TEST_F(FileIo, NextBlockKeepsTheBytesNotYetDeliveredInFront)
{
    std::string data;
    ASSERT_NO_FATAL_FAILURE(SessionOnPattern(8000, &data));
    std::string got(8000, '\0');
    ASSERT_EQ(readbuf(&got[0], INBUFSIZ - 5), (unsigned)INBUFSIZ - 5);
    EXPECT_EQ(fill_input_keeping(4), -1) << "keep must be what is left";
    EXPECT_EQ(fill_input_keeping(5), INBUFSIZ);
    EXPECT_EQ(cur_zipfile_bufstart, INBUFSIZ);
    EXPECT_EQ(incnt, INBUFSIZ + 5);
    EXPECT_EQ(input_position(), INBUFSIZ - 5);
    ASSERT_EQ(readbuf(&got[INBUFSIZ - 5], 2 * INBUFSIZ - 10), 2u * INBUFSIZ - 10);
    EXPECT_EQ(input_position(), 3 * INBUFSIZ - 15);
    // The last block is short; after it nothing arrives and nothing
    // changes.
    unsigned rest = 8000 - (3 * INBUFSIZ - 15);
    ASSERT_EQ(readbuf(&got[3 * INBUFSIZ - 15], rest - 3), rest - 3);
    EXPECT_EQ(fill_input_keeping(3), 0);
    EXPECT_EQ(incnt, 3);
    ASSERT_EQ(readbuf(&got[8000 - 3], 3), 3u);
    EXPECT_TRUE(got == data);
    // Positioning within the block goes by the block's start as before.
    ASSERT_EQ(seek_input_block(2 * INBUFSIZ + 100), 0);
    uint8_t b;
    ASSERT_EQ(readbuf(&b, 1), 1u);
    EXPECT_EQ(b, (uint8_t)data[2 * INBUFSIZ + 100]);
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

TEST_F(FileIo, NewFileKeepsPermissionAndStickyBitsOnly)
{
    member_.mode_bits = 0107755;        // set-user-ID, set-group-ID, sticky, 0755
    mode_t old = umask(077);
    OutputTo("f");
    umask(old);
    close(outfd);
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01755u);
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

TEST_F(FileIo, DanglingLinkInTheTargetsPlaceIsReplacedNotFollowed)
{
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("f").c_str()), 0);
    snprintf(filename, sizeof(filename), "%s", Path("f").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_output_file(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    close(outfd);
    struct stat st;
    ASSERT_EQ(lstat(Path("f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a new file in the link's place";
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

TEST_F(FileIo, WhateverStandsInTheTargetsPlaceMakesWayForANewFile)
{
    // Under a mask that would take bits away: the new file has the
    // member's mode all the same, the mask is back as it was afterwards,
    // and nothing a link points to is touched.
    struct {
        const char *label;
        void (*make)(const std::string &f, const std::string &victim);
    } cases[] = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"a file of another mode",
         [](const std::string &f, const std::string &) {
             ASSERT_TRUE(qvtest::WriteFile(f, "old contents"));
             ASSERT_EQ(chmod(f.c_str(), 0600), 0);
         }},
        {"a link to a file",
         [](const std::string &f, const std::string &victim) {
             ASSERT_EQ(symlink(victim.c_str(), f.c_str()), 0);
         }},
        {"a dangling link",
         [](const std::string &f, const std::string &) {
             ASSERT_EQ(symlink("nowhere", f.c_str()), 0);
         }},
        {"an empty directory",
         [](const std::string &f, const std::string &) { ASSERT_EQ(mkdir(f.c_str(), 0755), 0); }},
    };
    member_.mode_bits = 0100755;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string f = Path("f"), victim = Path("victim");
        WriteFile(victim, "precious");
        c.make(f, victim);
        snprintf(filename, sizeof(filename), "%s", f.c_str());
        mode_t old = umask(077);
        testing::internal::CaptureStderr();
        int e = create_output_file();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(umask(old), 077u);
        if (std::string(c.label) == "an empty directory") {
            // Not a file to delete: refused.
            EXPECT_EQ(e, DELETE_FAILED);
            EXPECT_EQ(err, f + ":  cannot delete old copy");
            ASSERT_EQ(rmdir(f.c_str()), 0);
            continue;
        }
        ASSERT_EQ(e, OPEN_OK);
        EXPECT_EQ(err, "");
        close(outfd);
        struct stat st;
        ASSERT_EQ(lstat(f.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(ReadFile(victim), "precious");
        ASSERT_EQ(unlink(f.c_str()), 0);
    }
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
    // A sparse file 3000 bytes short of 2^31 - 1, appended to: the offsets
    // go on from its end; the write that passes INT32_MAX reports it once,
    // never a wrapped negative value (that a caller would read as a new
    // member); later writes of the member give no call.
    yflag = 1;
    pCallBack = Record;
    ASSERT_TRUE(qvtest::WriteFile(Path("big"), ""));
    ASSERT_EQ(truncate(Path("big").c_str(), (off_t)INT32_MAX - 3000), 0);
    OutputTo("big");
    Write(3 * OUTBUFSIZ);
    close(outfd);
    EXPECT_EQ(calls_, (std::vector<int>{INT32_MAX - 3000 + OUTBUFSIZ, INT32_MAX}));

    // A write that ends exactly at INT32_MAX reports it as it is.
    calls_.clear();
    ASSERT_TRUE(qvtest::WriteFile(Path("exact"), ""));
    ASSERT_EQ(truncate(Path("exact").c_str(), (off_t)INT32_MAX - OUTBUFSIZ), 0);
    OutputTo("exact");
    Write(2 * OUTBUFSIZ);
    close(outfd);
    EXPECT_EQ(calls_, (std::vector<int>{INT32_MAX}));
}

// The progress callback checks that the file really holds what it is told.
static void RecordAndCheckFile(int n)
{
    struct stat st;
    if (fstat(outfd, &st) != 0 || st.st_size < n)
        ADD_FAILURE() << "told of " << n << " bytes before they were written";
    Record(n);
}

TEST_F(FileIo, FullBuffersAreWrittenTogetherAndReportedOneByOne)
{
    // Whatever the size, the callback hears of every buffer in order,
    // 2048, 4096, ... and last the member's size, each once and only after
    // those bytes are in the file.
    for (size_t n :
         {(size_t)1, (size_t)OUTBUFSIZ - 1, (size_t)OUTBUFSIZ, (size_t)OUTBUFSIZ + 1,
          (size_t)OUTBATCH - 1, (size_t)OUTBATCH, (size_t)OUTBATCH + 1, (size_t)3 * OUTBATCH + 5}) {
        SCOPED_TRACE(n);
        pCallBack = RecordAndCheckFile;
        calls_.clear();
        OutputTo("f");
        std::string data;
        for (size_t i = 0; i < n; i++)
            data.push_back((char)(i * 31 + i / 7));
        for (size_t i = 0; i < n; i++) {
            *outptr++ = (uint8_t)data[i];
            if (++outcnt >= OUTBUFSIZ)
                FlushOutput();
        }
        EXPECT_EQ(FlushOutput(), 0);
        close(outfd);
        std::vector<int> expected;
        for (size_t v = OUTBUFSIZ; v < n; v += OUTBUFSIZ)
            expected.push_back((int)v);
        expected.push_back((int)n);
        EXPECT_EQ(calls_, expected);
        EXPECT_TRUE(ReadFile(Path("f")) == data);
        EXPECT_EQ(crc32val ^ 0xFFFFFFFFu, zipw::Crc32(data));
    }
}

TEST_F(FileIo, WriteErrorIsFoundInTheBufferItHappensIn)
{
    // Buffers held back and written together fail exactly as if each had
    // been written on its own: those before the limit are in the file and
    // reported, the one the limit cuts passes through the CRC and brings
    // the question (once), the rest is dropped. The flush that hands in
    // that buffer says so (FLUSH_WRITE_FAILED); a later one finding a held
    // buffer failed says FLUSH_DROPPED.
    const size_t n = 3 * OUTBATCH + 100;
    std::string data;
    for (size_t i = 0; i < n; i++)
        data.push_back((char)(i * 13 + i / 11));
    for (size_t limit : {(size_t)1000, (size_t)OUTBUFSIZ, (size_t)3000, (size_t)OUTBATCH,
                         (size_t)OUTBATCH + 100, 3 * (size_t)OUTBATCH + 50}) {
        SCOPED_TRACE(limit);
        AnswerWith(dir_, "n\n");
        pCallBack = Record;
        calls_.clear();
        std::vector<int> results;
        OutputTo("f");
        {
            qvtest::FileSizeLimit fsize(limit);
            testing::internal::CaptureStderr();
            for (size_t i = 0; i < n; i++) {
                *outptr++ = (uint8_t)data[i];
                if (++outcnt >= OUTBUFSIZ)
                    results.push_back(FlushOutput());
            }
            results.push_back(FlushOutput());
        }
        std::string err = testing::internal::GetCapturedStderr();
        close(outfd);
        EXPECT_EQ(err, Path("f") + ":  write error (disk full?).  Continue? (y/n/^C) ");
        EXPECT_EQ(disk_full, 2);
        EXPECT_TRUE(ReadFile(Path("f")) == data.substr(0, limit));

        size_t whole = limit - limit % OUTBUFSIZ;       // buffers written in full
        std::vector<int> expected;
        for (size_t v = OUTBUFSIZ; v <= whole; v += OUTBUFSIZ)
            expected.push_back((int)v);
        EXPECT_EQ(calls_, expected);
        size_t checked = std::min(n, whole + OUTBUFSIZ);
        EXPECT_EQ(crc32val ^ 0xFFFFFFFFu, zipw::Crc32(data.substr(0, checked)));

        // The flush of the failed buffer, or the first after it, reports it.
        size_t failed_at = whole / OUTBUFSIZ;   // index of the buffer that failed
        size_t reported = failed_at;
        while (reported < results.size() && results[reported] == 0)
            reported++;
        ASSERT_LT(reported, results.size());
        EXPECT_EQ(results[reported], reported == failed_at ? FLUSH_WRITE_FAILED : FLUSH_DROPPED);
        for (size_t i = 0; i < reported; i++)
            EXPECT_EQ(results[i], 0) << i;
        for (size_t i = reported + 1; i < results.size(); i++)
            EXPECT_EQ(results[i], FLUSH_DROPPED) << i;
    }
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

TEST_F(FileIo, InflateStopsSoonAfterTheOutputLimit)
{
    // 256 MiB of zeros under a limit of 1,000 bytes: 1,000 bytes reach the
    // file, and inflate stops within a window of output past the limit,
    // with nearly all of its input unread.
    std::string packed = zipw::ZeroRuns((256u << 20) / 258);
    WriteFile(Path("in"), packed);
    int fd = open(Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    free_buffers();
    ASSERT_EQ(decode_session_begin(Path("in").c_str(), (int32_t)packed.size(), fd), 0);
    outlimit = 1000;
    pCallBack = Record;
    EXPECT_EQ(inflate(), DECODE_OK);
    EXPECT_EQ(FlushOutput(), 0);
    EXPECT_EQ(output_overrun, 1);
    EXPECT_EQ(outtotal, 1000u);
    EXPECT_LT((int32_t)packed.size() - csize, 4 * INBUFSIZ) << "input read";
    decode_session_end();
    close(fd);
    EXPECT_EQ(ReadFile(Path("out")), std::string(1000, '\0'));
    EXPECT_EQ(calls_, (std::vector<int>{1000}));
    ASSERT_TRUE(alloc_buffers());
}

struct AnswerCase {
    const char *name;
    const char *input;
    int disk_full_after;
    bool asked;                         // false: no answer can come, no question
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
    start_member_output();
    outfd = open("/dev/full", O_WRONLY);
    ASSERT_GE(outfd, 0);
    // The last buffer of a member, not full: written at once.
    memset(outbuf, 'x', OUTBUFSIZ);
    outcnt = OUTBUFSIZ - 1;
    outptr = outbuf + OUTBUFSIZ - 1;

    testing::internal::CaptureStderr();
    EXPECT_EQ(FlushOutput(), FLUSH_WRITE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.asked ? "member.txt:  write error (disk full?).  Continue? (y/n/^C) "
                      : "member.txt:  write error (disk full?).");
    EXPECT_EQ(disk_full, c.disk_full_after);
    EXPECT_EQ(outcnt, OUTBUFSIZ - 1);   // the buffer is left as it was
    // Every further flush of the member drops its data.
    EXPECT_EQ(FlushOutput(), FLUSH_DROPPED);
    EXPECT_EQ(outcnt, 0);
    *outptr++ = 'y';
    outcnt = 1;
    EXPECT_EQ(FlushOutput(), FLUSH_DROPPED);
    EXPECT_TRUE(calls_.empty());
    close(outfd);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WriteError,
    ::testing::Values(AnswerCase{"lower_y", "y\n", 1, true}, AnswerCase{"upper_Y", "Y\n", 2, true},
                      AnswerCase{"n", "n\n", 2, true}, AnswerCase{"end_of_input", "", 2, false},
                      AnswerCase{"y_without_line_end", "y", 1, true},
                      AnswerCase{"empty_line", "\n", 2, true}),
    ::testing::PrintToStringParamName());

TEST_F(FileIo, ReadAnswerTakesOneLineAndCountsEndOfInputAsNo)
{
    AnswerWith(dir_, "yes, and a lot more than eight characters\nN\n");
    EXPECT_EQ(read_answer(), 'y');
    EXPECT_EQ(read_answer(), 'N');      // the rest of the long line is gone
    EXPECT_EQ(read_answer(), 'n');      // end of input
    EXPECT_STREQ(answerbuf, "n");
}
