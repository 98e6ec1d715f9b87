// The signals that end the run (staging/signals.cpp): a recorded signal
// removes the staging directory and ends the process by it; a process
// forked from the launcher ends by it without cleaning up.
#include "staging_fixture.h"

namespace {

// --- signals that end the run -----------------------------------------------

// Stands for the helpers that must end before the staging directory goes.
static void MarkHookRan(void)
{
    qvtest::WriteFile(std::string(gszProgramDir) + "/hook-ran", "");
}

TEST_F(Staging, RecordedSignalRemovesTheStagingDirectoryAndEndsByIt)
{
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/setup.bin", "x"));
    EXPECT_EXIT(
        {
            InstallSignalHandlers();
            gpSignalEndHook = MarkHookRan;
            kill(getpid(), SIGTERM);   // only recorded
            EndIfSignalled();
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(qvtest::Exists(staging_));
    EXPECT_TRUE(qvtest::Exists(root_ + "/hook-ran"));
}

TEST_F(Staging, ProcessForkedFromTheLauncherEndsByTheSignalWithoutCleaningUp)
{
    ASSERT_TRUE(qvtest::WriteFile(staging_ + "/setup.bin", "x"));
    EXPECT_EXIT(
        {
            InstallSignalHandlers();
            gpSignalEndHook = MarkHookRan;
            pid_t helper = fork();
            if (helper == 0) {
                kill(getpid(), SIGINT);
                EndIfSignalled();
                _exit(0);
            }
            int status = 0;
            waitpid(helper, &status, 0);
            exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_TRUE(qvtest::Exists(staging_ + "/setup.bin"));
    EXPECT_FALSE(qvtest::Exists(root_ + "/hook-ran"));
}

} // namespace
