// A private temporary directory per test, with helpers to fill it, for the
// tests of patch mode.
#ifndef QV_TESTS_PATCH_PATCH_FIXTURE_H
#define QV_TESTS_PATCH_PATCH_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/tempdir.h"

// Patch-list lines that name what MakeIrregularFiles makes, each with the
// name of the file as a message prints it.
struct IrregularCase {
    const char *line;
    const char *shown;
};
static const IrregularCase kIrregularCases[] = {
    {"fifo", "fifo"},       {"fif?", "fifo"},     {"pi?pe", "pi\\tpe"},
    {"zero.so", "zero.so"}, {"zero*", "zero.so"}, {"dir.so", "dir.so"},
};

class PatchFixture : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = qvtest::MakeTempDir("qvpatch");
        ASSERT_FALSE(dir_.empty());
    }

    void TearDown() override
    {
        alarm(0);   // a test's guard against a wait ends with it
        qvtest::RemoveTree(dir_);
    }

    const std::string &Dir() const { return dir_; }

    // Writes content to Dir()/rel (directories made as needed); returns the path.
    std::string WriteFile(const std::string &rel, const std::string &content)
    {
        std::string path = dir_ + "/" + rel;
        qvtest::MakeDirs(path.substr(0, path.rfind('/')));
        EXPECT_TRUE(qvtest::WriteFile(path, content)) << path;
        return path;
    }

    // Makes Dir()/rel and its parents; returns the path.
    std::string MakeDir(const std::string &rel)
    {
        std::string path = dir_ + "/" + rel;
        qvtest::MakeDirs(path);
        return path;
    }

    // Makes what is no regular file in Dir()/rel: the FIFOs "fifo" and
    // "pi<TAB>pe", the link "zero.so" to /dev/zero, the directory "dir.so".
    void MakeIrregularFiles(const std::string &rel)
    {
        std::string dir = MakeDir(rel) + "/";
        EXPECT_EQ(0, mkfifo((dir + "fifo").c_str(), 0600));
        EXPECT_EQ(0, mkfifo((dir + "pi\tpe").c_str(), 0600));
        EXPECT_EQ(0, symlink("/dev/zero", (dir + "zero.so").c_str()));
        MakeDir(rel + "/dir.so");
    }

    // Copies the stand-in runtime library builtName (from the build's
    // standin/ directory) to Dir()/rel. Fails the test when it is not built.
    void CopyStandinLibrary(const char *builtName, const std::string &rel)
    {
        std::string built = std::string(QV_BUILD_DIR) + "/standin/" + builtName;
        std::string content = ReadFile(built);
        ASSERT_NE("<missing>", content) << built << " is not built (target standin_all)";
        WriteFile(rel, content);
    }

    // The contents of a file, or "<missing>".
    static std::string ReadFile(const std::string &path)
    {
        std::string s;
        return qvtest::ReadFile(path, &s) ? s : "<missing>";
    }

private:
    std::string dir_;
};

#endif
