// Shared fixture of the engine's end-to-end tests: every test gets a fresh
// engine (the engine's own reset functions), a private temporary directory
// with an archive folder and an extraction folder (the current directory
// during the test), scripted standard input, and captured standard output
// and standard error.
#ifndef QV_TESTS_SUPPORT_ENGINE_FIXTURE_H
#define QV_TESTS_SUPPORT_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"
#include "support/zipwriter.h"
#include "unzip/unzip.h"
#include "unzip/unzip_internal.h"

namespace enginetest {

// What one engine call returned and wrote.
struct EngineRun {
    int result;
    std::string out;
    std::string err;
};

// Progress values (of the int and the 64-bit callback) and enumerated
// members of the last call.
extern std::vector<int> g_progress;
extern std::vector<uint64_t> g_progress64;
extern std::vector<std::pair<std::string, uint64_t>> g_members;
void RecordProgress(int bytes);
void RecordProgress64(uint64_t bytes);
int RecordMember(const char *name, uint64_t size, int32_t extra);

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the archive into the archive folder; returns its path.
    std::string Put(const zipw::Archive &a, const std::string &name = "a.zip");
    std::string Put(const std::vector<zipw::Entry> &entries, const std::string &name = "a.zip");

    // Runs VEZuror with standard input holding answers (end of input when
    // empty), capturing the streams and the progress values.
    EngineRun Unzip(const std::string &zip, const char *pattern, const char *options,
                    const std::string &answers = "", bool progress = true);
    // Runs VEZuror64 the same way, the offsets going to g_progress64.
    EngineRun Unzip64(const std::string &zip, const char *pattern, const char *options);
    // Runs VEZurorEnumFiles64, recording the members reported.
    EngineRun Enum(const std::string &zip, const char *pattern = "*");

    // Empties the extraction folder (removed and made again, the current
    // directory once more), for the next case of a table.
    void Fresh();

    // Contents of a file below the extraction folder ("" when missing).
    std::string Contents(const std::string &path);
    bool Exists(const std::string &path);

    std::string root_;      // the private directory
    std::string zips_;      // archives
    std::string out_;       // extraction folder, the current directory
    std::string oldcwd_;
};

}  // namespace enginetest

#endif
