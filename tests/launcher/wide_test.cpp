// End-to-end runs of launcher files with the wide directory (format word 2,
// 64-bit entries), made with archive_writer around the launcher program:
// 4.2 GiB of holes first, then the setup archives and a product archive
// beyond 4 GiB, in one file of over 4 GiB and split into two volumes of
// over 4 GiB each (the stand-in setup archive crossing the boundary). The
// launcher stages them and runs the stand-in setup program, which reads
// the product archive out of the launcher file at setup.ini's offset (the
// setup archives' ends, a Zip64 end record among them, are copied out for
// the library pass from beyond 4 GiB);
// "-extract" writes every member. The files are sparse and removed with the
// test's directory.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_kit.h"
#include "support/archive_writer.h"
#include "support/standin_report.h"
#include "support/tempdir.h"
#include "support/zipwriter.h"

namespace {

class WideLauncherBig : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kit::MakeRunDirs(&d_), "");
        program_ = qvtest::ReadFile(kit::BinPath("setup"));
        markerPos_ = program_.find(archw::Pattern());
        ASSERT_NE(markerPos_, std::string::npos);
        // f0_002 ends in Zip64 records and is large enough that the
        // library pass copies only its end.
        zipw::Archive second;
        second.entries = {zipw::File("data/two.txt", zipw::Lines(300000, 2))};
        second.zip64End = true;
        members_ = {{"f0_001", kit::StandinArchive()},
                    {"f0_002", zipw::Build(second)},
                    {"f_0001", kit::ZipOf({zipw::File("a.txt", "hello", 8)})},
                    {"setup.ins", "script\n"}};
        // The holes: nothing of the directory's members lies there.
        std::vector<archw::RawEntry> entries;
        std::vector<std::string> data;
        uint64_t offset = kHoles;
        for (const auto &m : members_) {
            entries.push_back({offset, m.second.size(), m.first});
            data.push_back(m.second);
            offset += m.second.size();
        }
        image_ = archw::SparseLauncher(program_, markerPos_, entries, data);
        // Volume 0 ends 1000 bytes into the stand-in's setup archive.
        v_ = image_.length - offset + kHoles + 1000;
    }
    void TearDown() override { qvtest::RemoveTree(d_.root); }

    // Runs path with args, TMP and SETUP_REPORT set.
    qvtest::ProcResult Run(const std::string &path, const std::vector<std::string> &args)
    {
        qvtest::ProcOptions l;
        l.argv = {path};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.cwd = d_.root;
        l.env = {{"TMP", d_.tmp}, {"SETUP_REPORT", d_.report}};
        unlink(d_.report.c_str());
        return kit::Start(l, d_.scratch);
    }

    // Stages and runs the stand-in from path, then extracts every member.
    void ExpectStagedAndExtracted(const std::string &path)
    {
        qvtest::ProcResult p = Run(path, {"-r:test"});
        ASSERT_EQ(p.status, 0) << p.err;
        qvtest::Report r;
        ASSERT_TRUE(r.Load(d_.report)) << p.err;
        std::vector<std::string> ini = {
            "[source]", "path=" + path, "big=1", "offset=" + std::to_string(program_.size())};
        EXPECT_EQ(r.All("file setup.ini"), ini);
        EXPECT_TRUE(r.Has("entry setup.bin file 0700"));
        std::vector<std::string> data = r.All("entry data");   // from f0_002
        ASSERT_EQ(data.size(), 1u) << testing::PrintToString(r.lines);
        EXPECT_EQ(data[0].compare(0, 4, "dir "), 0) << data[0];
        EXPECT_EQ(r.All("product"), std::vector<std::string>{"f_0001 a.txt 5"});
        EXPECT_TRUE(r.All("product-error").empty());
        EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());

        std::string dir = d_.root + "/extracted";
        qvtest::RemoveTree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        p = Run(path, {"-r:test", "-extract", dir});
        EXPECT_EQ(p.status, 0) << p.err;
        for (const auto &m : members_)
            EXPECT_TRUE(qvtest::ReadFile(dir + "/" + m.first) == m.second) << m.first;
        EXPECT_FALSE(qvtest::Exists(d_.report));
    }

    static constexpr uint64_t kHoles = ((uint64_t)42 << 30) / 10;   // 4.2 GiB

    kit::RunDirs d_;
    std::string program_;
    size_t markerPos_ = 0;
    std::vector<std::pair<std::string, std::string>> members_;
    archw::SparseImage image_;
    uint64_t v_ = 0;
};

TEST_F(WideLauncherBig, OneFileOverFourGiBStagesRunsTheSetupProgramAndExtracts)
{
    ASSERT_TRUE(archw::WriteSparse(d_.launcher, image_, 0, image_.length));
    ASSERT_EQ(chmod(d_.launcher.c_str(), 0755), 0);
    ExpectStagedAndExtracted(d_.launcher);
}

TEST_F(WideLauncherBig, TwoVolumesOverFourGiBEachStageRunTheSetupProgramAndExtract)
{
    std::vector<std::string> paths = archw::WriteSparseVolumes(d_.work, "set", image_, v_);
    ASSERT_EQ(paths.size(), 2u);
    ASSERT_GT(v_, (uint64_t)UINT32_MAX);
    ASSERT_EQ(chmod(paths[0].c_str(), 0755), 0);
    ExpectStagedAndExtracted(paths[0]);
}

}  // namespace
