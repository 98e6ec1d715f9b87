// Fuzzes explode: the first byte holds the general purpose flag bits (bits
// 1 and 2 select the variant), test mode and how the compressed size
// relates to the data; the next four bytes are the uncompressed size; the
// rest is the imploded data. Any result is fine; crashes, leaks, hangs,
// reads or writes out of bounds, and output beyond the uncompressed size
// are not.
#include "fuzz_decode_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    uint8_t ctl = data[0];
    uint32_t us = (uint32_t)data[1] | ((uint32_t)data[2] << 8) | ((uint32_t)data[3] << 16) |
                  ((uint32_t)data[4] << 24);
    const uint8_t *stream = data + 5;
    size_t n = size - 5;
    int32_t cs = (int32_t)n;
    if (ctl & 0x10)
        cs = (int32_t)(n / 2);
    else if (ctl & 0x20)
        cs = (int32_t)n + 1000;
    else if (ctl & 0x40)
        cs = 200001;                    // the wide distance look-up
    if (fuzz_session_begin(stream, n, cs, us, ctl & 1) != 0)
        return 0;
    lrec.general_purpose_bit_flag = (uint16_t)(ctl & 6);
    ucsize = us;
    explode();
    fuzz_session_end();
    return 0;
}
