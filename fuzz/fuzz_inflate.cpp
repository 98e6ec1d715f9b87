// Fuzzes inflate: the first byte chooses test mode and how the member's
// compressed size relates to the bytes that follow (exact, shorter, longer
// than the file), the rest is the DEFLATE stream. Any result is fine;
// crashes, leaks, hangs and reads or writes out of bounds are not.
#include "fuzz_decode_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t ctl = data[0];
    const uint8_t *stream = data + 1;
    size_t n = size - 1;
    int32_t cs = (int32_t)n;
    switch ((ctl >> 1) & 3) {
    case 1:
        cs = (int32_t)(n / 2);          // the member ends inside the data
        break;
    case 2:
        cs = (int32_t)n + 1000;         // the file ends before the member
        break;
    default:
        break;
    }
    if (fuzz_session_begin(stream, n, cs, ctl & 1) != 0)
        return 0;
    inflate();
    fuzz_session_end();
    return 0;
}
