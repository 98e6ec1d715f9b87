// A private temporary directory per test, with helpers to fill it, for the
// tests of patch mode.
#ifndef QV_TESTS_PATCH_PATCH_FIXTURE_H
#define QV_TESTS_PATCH_PATCH_FIXTURE_H

#include <gtest/gtest.h>

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

class PatchFixture : public testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/qvpatchXXXXXX";
        ASSERT_TRUE(mkdtemp(&templ[0])) << templ;
        dir_ = templ;
    }

    void TearDown() override
    {
        if (!dir_.empty())
            nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    const std::string &Dir() const { return dir_; }

    // Writes content to Dir()/rel (directories made as needed); returns the path.
    std::string WriteFile(const std::string &rel, const std::string &content)
    {
        std::string path = dir_ + "/" + rel;
        MakeParents(path);
        FILE *fp = fopen(path.c_str(), "wb");
        EXPECT_TRUE(fp) << path;
        if (fp) {
            fwrite(content.data(), 1, content.size(), fp);
            fclose(fp);
        }
        return path;
    }

    // Makes Dir()/rel and its parents; returns the path.
    std::string MakeDir(const std::string &rel)
    {
        std::string path = dir_ + "/" + rel;
        MakeParents(path + "/x");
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
        FILE *fp = fopen(path.c_str(), "rb");
        if (!fp)
            return "<missing>";
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
            s.append(buf, n);
        fclose(fp);
        return s;
    }

private:
    static void MakeParents(const std::string &path)
    {
        for (size_t i = 1; i < path.size(); i++)
            if (path[i] == '/')
                mkdir(path.substr(0, i).c_str(), 0755);
    }

    static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        remove(path);
        return 0;
    }

    std::string dir_;
};

#endif
