// Fuzzes inflate: the first byte chooses test mode (bit 0), how the
// member's compressed size relates to the bytes that follow (bits 1-2:
// exact, shorter, longer than the file) and its declared size (bits 3-7: 0
// none, else one of 31 sizes from 0 to 2 MiB), the rest is the DEFLATE
// stream. Any result is fine; crashes, leaks, hangs, reads or writes out of
// bounds, and output beyond the declared size are not.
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
    // Sizes around the output buffer, the window and beyond.
    static const uint32_t kDeclared[31] = {
        0,      1,      2,      100,    1000,   2047,    2048,    2049,    4095,   4096,   6000,
        10000,  32767,  32768,  32769,  40000,  65535,   65536,   65537,   70000,  100000, 131072,
        200000, 262144, 300000, 500000, 524288, 1000000, 1048576, 1500000, 2097152};
    unsigned d = ctl >> 3;
    uint64_t declared = d == 0 ? UINT64_MAX : kDeclared[d - 1];
    if (fuzz_session_begin(stream, n, cs, declared, ctl & 1) != 0)
        return 0;
    inflate();
    fuzz_session_end();
    return 0;
}
