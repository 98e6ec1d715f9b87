// Proves that the decoders' processor paths come from one switch: the
// tests' setter and QV_CPU_PLAIN turn every fast path off (no CPU_ bit
// chosen), and otherwise the processor's own features are chosen.
#include "base/cpu.h"

#include <gtest/gtest.h>

#include <stdlib.h>

TEST(CpuPaths, TheSetterForcesThePlainPathsAndGivesThemBack)
{
    qv_cpu_force_plain(1);
    EXPECT_EQ(cpu_features(), 0u);
    qv_cpu_force_plain(0);
    EXPECT_EQ(cpu_features(), cpu_processor_features());
    qv_cpu_force_plain(-1);
}

// In a fresh process each, which reads the environment at its first look-up.
TEST(CpuPaths, TheEnvironmentVariableChoosesOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *value;
        int plain;
    } cases[] = {{"1", 1}, {"yes", 1}, {"0", 0}, {"", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EXIT(
            {
                setenv("QV_CPU_PLAIN", c.value, 1);
                unsigned first = cpu_features();
                unsetenv("QV_CPU_PLAIN");
                qv_cpu_force_plain(-1);
                unsigned want = c.plain ? 0u : cpu_processor_features();
                exit(first == want && cpu_features() == want ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
