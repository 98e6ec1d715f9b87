// Proves that the input window below inbuf changes nothing of what the
// engine reads: blocks read one after the other and blocks read at a
// position hold exactly the file's bytes there, across window boundaries
// and at the file's short end; a short read at a position is followed by
// the bytes after it; a read at a position sees the file as it is now (a
// file changed or cut short since the window was filled); a new archive
// never gets the bytes of the one before.
#include "decode_fixture.h"

#include <stdio.h>

namespace {

// Bytes that differ from block to block and window to window, so that a
// block copied from the wrong place shows.
std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 23);
    }
    return s;
}

}  // namespace

class InputWindow : public DecodeTest {
protected:
    void TearDown() override
    {
        decode_session_end();
        DecodeTest::TearDown();
    }

    // Writes bytes as the archive "in" and opens it as decode_session_begin
    // does (the first block read at position 0).
    void Open(const std::string &bytes)
    {
        data_ = bytes;
        WriteFile(Path("in"), bytes);
        ASSERT_EQ(decode_session_begin(Path("in").c_str(), 0, -1), 0);
    }

    // The bytes now in inbuf.
    static std::string Held() { return std::string((const char *)inptr, (size_t)incnt); }

    // The file's bytes from pos on, at most n of them.
    std::string At(size_t pos, size_t n) const
    {
        return pos >= data_.size() ? std::string() : data_.substr(pos, n);
    }

    std::string data_;
};

TEST_F(InputWindow, BlocksReadInTurnHoldTheFilesBytes)
{
    // Three windows and a part, the last block short.
    const size_t size = 3 * INPUT_WINDOW + 5 * INBUFSIZ + 777;
    Open(Pattern(size, 1));
    std::string got;
    for (int block = 0;; block++) {
        SCOPED_TRACE(block);
        ASSERT_EQ(cur_zipfile_bufstart, block * INBUFSIZ);
        ASSERT_EQ(Held(), At((size_t)block * INBUFSIZ, INBUFSIZ));
        got += Held();
        incnt = 0;
        if (fill_input(INPUT_NEXT_BLOCK, INBUFSIZ) <= 0)
            break;
    }
    EXPECT_TRUE(got == data_);
    // At the end nothing more arrives, and the buffer stays as it was.
    EXPECT_EQ(fill_input(INPUT_NEXT_BLOCK, INBUFSIZ), 0);
}

TEST_F(InputWindow, ReadbufAndReadByteDeliverTheFileAcrossWindows)
{
    const size_t size = 2 * INPUT_WINDOW + 3001;
    Open(Pattern(size, 2));
    std::string got(size, '\0');
    // Pieces of odd sizes, then the rest byte by byte.
    size_t pos = 0;
    for (unsigned n : {1u, 4095u, 30000u, 65536u, 7u})
        pos += readbuf(&got[pos], n);
    csize = (int32_t)(size - pos);
    uint16_t x;
    while (ReadByte(&x))
        got[pos++] = (char)x;
    EXPECT_EQ(pos, size);
    EXPECT_TRUE(got == data_);
    EXPECT_EQ(readbuf(&got[0], 1), 0u);
}

TEST_F(InputWindow, ReadsAtAPositionHoldTheFilesBytesThere)
{
    const size_t size = 4 * INPUT_WINDOW + 100;
    Open(Pattern(size, 3));
    // Forwards, backwards, within the window read last and beyond it, the
    // last partial block, and past the end.
    const int64_t starts[] = {
        3 * INPUT_WINDOW,
        INBUFSIZ,
        INPUT_WINDOW - INBUFSIZ,
        INPUT_WINDOW,
        5 * INBUFSIZ,
        (int64_t)size - 100,
        4 * INPUT_WINDOW + INBUFSIZ,
        0};
    for (int64_t start : starts) {
        SCOPED_TRACE(start);
        int32_t want = INBUFSIZ;
        int32_t expected = (int32_t)At((size_t)start, (size_t)want).size();
        ASSERT_EQ(fill_input(start, want), expected);
        EXPECT_EQ(cur_zipfile_bufstart, start);
        EXPECT_EQ(Held(), At((size_t)start, (size_t)want));
        // The block after it, as the next refill reads it.
        if (expected == want) {
            incnt = 0;
            int32_t next = (int32_t)At((size_t)start + INBUFSIZ, INBUFSIZ).size();
            EXPECT_EQ(fill_input(INPUT_NEXT_BLOCK, INBUFSIZ), next);
            EXPECT_EQ(Held(), At((size_t)start + INBUFSIZ, INBUFSIZ));
        }
    }
    EXPECT_EQ(fill_input(-INBUFSIZ, INBUFSIZ), -1);
}

TEST_F(InputWindow, AShortReadAtAPositionIsFollowedByTheBytesAfterIt)
{
    // As the end-record search reads the partial last block: the next
    // block read goes on right after the bytes that were asked for.
    const size_t size = INPUT_WINDOW + 3 * INBUFSIZ;
    Open(Pattern(size, 4));
    ASSERT_EQ(fill_input(INBUFSIZ, 100), 100);
    EXPECT_EQ(Held(), At(INBUFSIZ, 100));
    incnt = 0;
    ASSERT_EQ(fill_input(INPUT_NEXT_BLOCK, INBUFSIZ), INBUFSIZ);
    EXPECT_EQ(Held(), At(INBUFSIZ + 100, INBUFSIZ));
    EXPECT_EQ(cur_zipfile_bufstart, 2 * INBUFSIZ);
}

TEST_F(InputWindow, AReadAtAPositionSeesTheFileAsItIsNow)
{
    const size_t size = INPUT_WINDOW;
    Open(Pattern(size, 5));
    // The whole file is in the window now. Changed behind the engine's
    // back, it is read afresh at a position.
    std::string changed = Pattern(size, 6);
    WriteFile(Path("in"), changed);
    data_ = changed;
    ASSERT_EQ(fill_input(4 * INBUFSIZ, INBUFSIZ), INBUFSIZ);
    EXPECT_EQ(Held(), At(4 * INBUFSIZ, INBUFSIZ));
    // Cut short: nothing is there any more.
    ASSERT_EQ(truncate(Path("in").c_str(), 0), 0);
    EXPECT_EQ(fill_input(0, INBUFSIZ), 0);
    EXPECT_EQ(incnt, 0);
}

TEST_F(InputWindow, ANewArchiveIsReadFromItsOwnFile)
{
    Open(Pattern(3 * INBUFSIZ, 7));
    incnt = 0;
    ASSERT_EQ(fill_input(INPUT_NEXT_BLOCK, INBUFSIZ), INBUFSIZ);
    // Another archive of the same size and name, other bytes, opened in its
    // place: its first block read in turn is its own first block, not what
    // the window held of the old one.
    close(zipfd);
    zipfd = -1;
    data_ = Pattern(3 * INBUFSIZ, 8);
    WriteFile(Path("in"), data_);
    ASSERT_EQ(open_input_file(), OPEN_OK);
    incnt = 0;
    ASSERT_EQ(fill_input(INPUT_NEXT_BLOCK, INBUFSIZ), INBUFSIZ);
    EXPECT_EQ(Held(), At(0, INBUFSIZ));
}
