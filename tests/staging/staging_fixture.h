// The fixtures that the tests of setup staging share: Staging (the
// program's state reset, a private temporary directory with the staging
// directory kept in it, entered), Passes (setup archives beside the
// "launcher"), a launcher file opened as the archive of archive mode, and
// an observer of the progress reports.
#ifndef QV_TESTS_STAGING_STAGING_FIXTURE_H
#define QV_TESTS_STAGING_STAGING_FIXTURE_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <grp.h>
#include <limits.h>
#include <pwd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/events.h"
#include "launcher/launcher.h"
#include "archive/archive.h"
#include "patch/patch.h"
#include "progress/progress.h"
#include "staging/staging_internal.h"
#include "support/archive_writer.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/tree.h"
#include "support/zipwriter.h"
#include "unzip/unzip.h"

class Staging : public testing::Test {
protected:
    void SetUp() override
    {
        ResetLauncherState();
        ResetStagingState();
        ResetEvents();
        ResetProgressState();
        m_bUseX = 0;
        char buf[PATH_MAX];
        std::string dir = qvtest::MakeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_NE(realpath(dir.c_str(), buf), nullptr);
        root_ = buf;
        staging_ = root_ + "/staging";
        ASSERT_EQ(mkdir(staging_.c_str(), 0700), 0);
        strcpy(gStagingDir.szPath, staging_.c_str());
        ASSERT_EQ(OpenStagingDir(), 1);
        strcpy(gszProgramDir, root_.c_str());
        ASSERT_EQ(chdir(staging_.c_str()), 0);
    }
    void TearDown() override
    {
        if (chdir("/") == 0)
            qvtest::RemoveTree(root_);
    }

    std::string LinkTarget(const std::string &name)
    {
        char buf[PATH_MAX];
        ssize_t n = readlink((staging_ + "/" + name).c_str(), buf, sizeof(buf) - 1);
        return n < 0 ? "(none)" : std::string(buf, (size_t)n);
    }

    std::string root_, staging_;
};

class Passes : public Staging {
protected:
    // Writes the setup archive name beside the "launcher" (gszProgramDir).
    void Archive(const std::string &name, const std::vector<zipw::Entry> &entries)
    {
        zipw::Archive a;
        a.entries = entries;
        ASSERT_TRUE(qvtest::WriteFile(root_ + "/" + name, zipw::Build(a)));
    }
    bool Staged(const std::string &name) { return qvtest::Exists(staging_ + "/" + name); }
};

// What the progress display is handed, one line per progress report: the
// report, the total and the percentage passed on to DrawProgress.
inline std::vector<std::string> *gpSeen;

inline void ObserveProgress(uint64_t bytesWritten)
{
    __UnzipCallback(bytesWritten);
    uint64_t done = bytesWritten + gnTotalBytesWritten;
    gpSeen->push_back(std::to_string(bytesWritten) + " " + std::to_string(gnTotalSize) + " " +
                      std::to_string(ProgressPercent(done, gnTotalSize)));
}

// A launcher file of the members after a stand-in program, opened as the
// archive of archive mode; its entries are given back at the end.
class LauncherFile {
public:
    ~LauncherFile()
    {
        for (uint32_t i = 0; i < dir_->nCount; i++)
            free(dir_->aEntries[i]);
    }
    // Writes the file at path and opens it. Returns whether it opened.
    bool Open(const std::string &path, const std::vector<archw::Member> &members)
    {
        std::string image = archw::LauncherImage(archw::FakeProgram(300, 40), 40, members);
        ArchDirectory_ResetState();
        ArchDirectory_Init(dir_.get());
        return qvtest::WriteFile(path, image) &&
               ArchDirectory_SetArchFile(dir_.get(), path.c_str()) == 1;
    }
    ArchDirectory *get() { return dir_.get(); }

private:
    std::unique_ptr<ArchDirectory> dir_{new ArchDirectory()};
};

#endif
