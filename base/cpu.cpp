// The processor paths of the decoders and the CRC-32, chosen in one place
// (see cpu.h): the processor is asked once, and QV_CPU_PLAIN or the tests'
// qv_cpu_force_plain can turn every fast path off.
#include "base/cpu.h"

#include <stdlib.h>

// The CPU_ bits the decoders use; -1 until cpu_lookup runs, which
// qv_cpu_force_plain makes happen again.
int cpu_chosen = -1;

// 1 forces the plain paths, 0 does not; -1 until QV_CPU_PLAIN is read
// (once), or set by qv_cpu_force_plain.
static int plain_forced = -1;

// What QV_CPU_PLAIN says, read at the first look-up only: 1 when it is set
// and neither empty nor "0".
static int plain_from_environment = -1;

unsigned cpu_processor_features(void)
{
    unsigned f = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("bmi2"))
        f |= CPU_BMI2;
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2")) {
        f |= CPU_CLMUL;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq"))
            f |= CPU_CLMUL_WIDE;
    }
#endif
    return f;
}

int cpu_lookup(void)
{
    if (plain_from_environment < 0) {
        const char *e = getenv("QV_CPU_PLAIN");
        plain_from_environment = e && e[0] && !(e[0] == '0' && e[1] == 0);
    }
    int plain = plain_forced >= 0 ? plain_forced : plain_from_environment;
    cpu_chosen = plain ? 0 : (int)cpu_processor_features();
    return cpu_chosen;
}

void qv_cpu_force_plain(int plain)
{
    plain_forced = plain;
    cpu_chosen = -1;
}
