// A private temporary directory per test, with helpers to fill it, for the
// tests of patch mode.
#ifndef QV_TESTS_PATCH_PATCH_FIXTURE_H
#define QV_TESTS_PATCH_PATCH_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"

class PatchFixture : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = qvtest::MakeTempDir("qvpatch");
        ASSERT_FALSE(dir_.empty());
    }

    void TearDown() override { qvtest::RemoveTree(dir_); }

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
