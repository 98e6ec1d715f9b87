// The one place where the programs choose their processor paths: the
// features of this processor that the engine's inflate and explode and the
// CRC-32 (base/crc32.h, used by the engine and the archive reader) use are
// looked up once, at the first call of cpu_features, and every decoder
// takes its path from the result.
//
//   CPU_BMI2        inflate's inner loop and explode's four decoding loops
//                   in their BMI2 builds (else their plain builds)
//   CPU_CLMUL       the CRC-32 by carry-less multiplication (else the
//                   tables)
//   CPU_CLMUL_WIDE  the CRC-32's 128-byte loop in 256-bit registers
//
// The switch: QV_CPU_PLAIN=1 in the environment (any value but empty or
// "0"), read once at that first look-up, makes cpu_features return 0, so
// that every decoder takes its plain path: the plain inflate loop, the
// four plain explode loops and the CRC-32 by tables. `make test` runs the
// decoder tests both ways through qv_cpu_force_plain, so that the plain
// paths are tested on any machine.
#ifndef QV_BASE_CPU_H
#define QV_BASE_CPU_H

enum { CPU_BMI2 = 1, CPU_CLMUL = 2, CPU_CLMUL_WIDE = 4 };

// The features chosen (CPU_ bits); -1 until the first look-up.
extern int cpu_chosen;

// Looks the processor's features up, reads QV_CPU_PLAIN and sets
// cpu_chosen. Returns cpu_chosen.
int cpu_lookup(void);

// The CPU_ bits the decoders take their paths from: the processor's
// features, or 0 when the plain paths are forced.
static inline unsigned cpu_features(void)
{
    return (unsigned)(cpu_chosen >= 0 ? cpu_chosen : cpu_lookup());
}

// The processor's own CPU_ bits, whatever is forced (for the tests that
// run a fast path directly).
unsigned cpu_processor_features(void);

// For the tests: 1 forces the plain paths, 0 lets the processor's features
// choose, -1 goes back to what QV_CPU_PLAIN says. The paths are chosen
// again at the next call of cpu_features.
void qv_cpu_force_plain(int plain);

#endif
