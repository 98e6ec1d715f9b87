// DrawProgress without a display: the initializing line, one dot per new
// twentieth, the line end at 100, and what a first call above 0 prints.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "base/base.h"
#include "launcher/events.h"
#include "progress/progress.h"

namespace {

class TextProgressTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetProgressState();
        ResetEvents();
        m_bUseX = 0;
    }
    void TearDown() override
    {
        ResetProgressState();
        ResetEvents();
    }

    // What one call prints on standard output.
    static std::string Printed(int percent)
    {
        fflush(stdout);
        testing::internal::CaptureStdout();
        DrawProgress(percent);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(TextProgressTest, PrintsOneDotPerNewTwentieth)
{
    struct Step {
        int percent;
        const char *printed;
        bool lineOpen;   // gbProgressLineOpen after it
    };
    const std::vector<Step> steps = {
        {0, "\nInitializing installation program", true},
        {4, "", true},
        {5, ".", true},
        {9, "", true},
        {10, ".", true},
        {100, ".\n", false},   // a jump from 10 to 100 is one dot, not eighteen
        {100, "", false},
        {150, "", false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.percent);
        EXPECT_EQ(Printed(step.percent), step.printed);
        EXPECT_EQ(gbProgressLineOpen != 0, step.lineOpen);
    }
    EXPECT_EQ(gnLastPercent, 20);
}

TEST_F(TextProgressTest, FirstCallAboveZeroPrintsDotWithoutInitializingLine)
{
    EXPECT_EQ(Printed(3), ".");
    EXPECT_EQ(gnLastPercent, 0);
    EXPECT_EQ(Printed(0), "");
    EXPECT_EQ(Printed(-5), "");
}

}  // namespace
