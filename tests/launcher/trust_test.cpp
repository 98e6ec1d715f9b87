// The trust directory: with QVSETUP_TRUSTED_KEYS naming a directory of
// minisign public keys, a launcher file runs only with a good embedded
// signature of one of them; every other file (unsigned, a bad signature, a
// changed byte, an unknown key, an empty trust directory) is refused with
// one line and status 255 before the staging directory is made, and so are
// "-extract" and loose-file mode. Without the directory the run is as
// always. The files are packed with qvpack and given their signature block
// and signature here (archw::AddSignBlock, archw::SignImage).
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher_kit.h"
#include "support/archive_writer.h"
#include "support/standin_report.h"
#include "support/tempdir.h"

namespace {

std::string KeyIdText(const kit::KeyPair &k)
{
    char id[2 * MINISIGN_KEYID_LEN + 1];
    Minisign_KeyIdText(k.pub.aKeyId, id);
    return id;
}

class LauncherTrust : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kit::MakeRunDirs(&d_), "");
        root_ = d_.root;
        launcher_ = d_.launcher;
        trusted_ = kit::MakeKeyPair();
        other_ = kit::MakeKeyPair();
        ASSERT_FALSE(trusted_.pubText.empty());
        // The trust directory: the key, and entries that are no key.
        keys_ = root_ + "/trusted-keys";
        empty_ = root_ + "/empty-keys";
        ASSERT_EQ(mkdir(keys_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(empty_.c_str(), 0755), 0);
        ASSERT_TRUE(qvtest::WriteFile(keys_ + "/release.pub", trusted_.pubText));
        ASSERT_TRUE(qvtest::WriteFile(keys_ + "/README", "keys of our releases\n"));
        ASSERT_EQ(mkdir((keys_ + "/old").c_str(), 0755), 0);
        ASSERT_TRUE(qvtest::WriteFile(empty_ + "/README", "no key here\n"));
    }
    void TearDown() override { qvtest::RemoveTree(root_); }

    // The launcher file packed by qvpack (f0_001 and the members given),
    // its record ending with an unsigned signature block.
    std::string Packed(const std::vector<std::pair<std::string, std::string>> &more = {})
    {
        std::vector<std::pair<std::string, std::string>> members = {
            {"f0_001", kit::StandinArchive()}};
        members.insert(members.end(), more.begin(), more.end());
        EXPECT_EQ(kit::Pack(d_.pack, launcher_, members), "");
        std::string image = qvtest::ReadFile(launcher_);
        EXPECT_TRUE(archw::AddSignBlock(&image));
        return image;
    }

    // Runs path (written from image first when not empty) with args, the
    // trust directory keys ("" leaves QVSETUP_TRUSTED_KEYS unset).
    qvtest::ProcResult Run(const std::string &path, const std::string &image,
                           const std::string &keys, const std::vector<std::string> &args = {})
    {
        if (!image.empty()) {
            EXPECT_TRUE(qvtest::WriteFile(path, image));
            EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        }
        qvtest::ProcOptions l;
        l.argv = {path, "-r:test"};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.cwd = root_;
        l.env = {{"TMP", d_.tmp}, {"SETUP_REPORT", d_.report}};
        if (!keys.empty())
            l.env.push_back({"QVSETUP_TRUSTED_KEYS", keys});
        unlink(d_.report.c_str());
        return kit::Start(l, d_.scratch);
    }

    // The refusal of path, with why.
    static std::string Refusal(const std::string &path, const std::string &why)
    {
        return path + ": " + path + " is not signed by a trusted key (" + why + ")\n";
    }

    kit::RunDirs d_;
    std::string root_, launcher_, keys_, empty_;
    kit::KeyPair trusted_, other_;
};

TEST_F(LauncherTrust, OnlyAGoodSignatureOfATrustedKeyRuns)
{
    std::string image = Packed({{"f_0001", kit::ZipOf({zipw::File("a.txt", "hello", 8)})}});
    archw::Layout layout = archw::LayoutOf(image);
    ASSERT_GE(layout.entries.size(), 2u);
    const archw::RawEntry &f = layout.entries[layout.entries.size() - 2]; // f_0001
    ASSERT_EQ(f.name, "f_0001");
    const uint64_t product = layout.s + f.offset + f.size / 2;
    std::string noBlock = image;
    ASSERT_TRUE(archw::DropSignBlock(&noBlock));
    const std::string other = KeyIdText(other_), mine = KeyIdText(trusted_);
    struct Case {
        const char *what;
        std::function<bool(std::string *)> make;
        std::string keys;
        std::string why; // "" = runs
    } cases[] = {
        {"signed by the trusted key",
         [&](std::string *i) { return archw::SignImage(i, trusted_.sec); }, keys_, ""},
        {"no trust directory, unsigned", [](std::string *) { return true; }, root_ + "/no-such-dir",
         ""},
        {"no trust directory, no block", [&](std::string *i) { return *i = noBlock, true; },
         root_ + "/no-such-dir", ""},
        {"unsigned block", [](std::string *) { return true; }, keys_, "it carries no signature"},
        {"no block (a record without one)", [&](std::string *i) { return *i = noBlock, true; },
         keys_, "it carries no signature"},
        {"a flipped signature byte",
         [&](std::string *i) {
             bool ok = archw::SignImage(i, trusted_.sec);
             (*i)[i->size() - 1] ^= 1;
             return ok;
         },
         keys_, "the signature of key " + mine + " does not match the file"},
        {"a flipped payload byte, checksums resealed",
         [&](std::string *i) {
             bool ok = archw::SignImage(i, trusted_.sec);
             (*i)[product] ^= 0x20;
             return ok && archw::ResealSums(i);
         },
         keys_, "the signature of key " + mine + " does not match the file"},
        {"signed by an untrusted key",
         [&](std::string *i) { return archw::SignImage(i, other_.sec); }, keys_,
         "signed with key " + other + ", which is not a trusted one"},
        {"a trust directory without a key",
         [&](std::string *i) { return archw::SignImage(i, trusted_.sec); }, empty_,
         "no trusted key in " + empty_},
        {"a damaged block",
         [&](std::string *i) {
             bool ok = archw::SignImage(i, trusted_.sec);
             (*i)[i->size() - 80] = 'X';
             return ok;
         },
         keys_, "its signature block is damaged"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = image;
        ASSERT_TRUE(c.make(&file));
        qvtest::ProcResult p = Run(launcher_, file, c.keys);
        if (c.why.empty()) {
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_TRUE(qvtest::Exists(d_.report));
        } else {
            EXPECT_EQ(p.status, 255);
            EXPECT_EQ(p.err, Refusal(launcher_, c.why));
            EXPECT_FALSE(qvtest::Exists(d_.report));
        }
        EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());
    }
}

TEST_F(LauncherTrust, ExtractAndLooseFilesAreCheckedToo)
{
    std::string image = Packed();
    std::string dir = root_ + "/extracted";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Unsigned: nothing extracted.
    qvtest::ProcResult p = Run(launcher_, image, keys_, {"-extract", dir});
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.err, Refusal(launcher_, "it carries no signature"));
    EXPECT_TRUE(qvtest::ListDir(dir).empty());
    // Signed: extracted; the loose launcher then has no signature to show.
    ASSERT_TRUE(archw::SignImage(&image, trusted_.sec));
    p = Run(launcher_, image, keys_, {"-extract", dir});
    EXPECT_EQ(p.status, 0) << p.err;
    ASSERT_TRUE(qvtest::Exists(dir + "/setup"));
    p = Run(dir + "/setup", "", keys_);
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.err,
              Refusal(dir + "/setup", "no archive attached: loose setup files carry no signature"));
    EXPECT_FALSE(qvtest::Exists(d_.report));
    EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());
}

TEST_F(LauncherTrust, ASplitFileIsSignedOverAllItsVolumes)
{
    // A payload that spreads the data over several volumes of the
    // directory's length.
    std::mt19937 rng(25);
    std::string payload(3u << 20, '\0');
    for (char &c : payload)
        c = (char)(rng() & 0xff);
    std::string image = Packed({{"payload.bin", payload}});
    archw::Layout layout = archw::LayoutOf(image);
    const uint64_t v = layout.s;
    ASSERT_GE(image.size() / v, 2u);
    ASSERT_TRUE(archw::SignImage(&image, trusted_.sec));
    std::string changed = image;
    changed[changed.size() - 200] ^= 1; // in the last volume, in the payload
    ASSERT_TRUE(archw::ResealSums(&changed));
    const std::string first = d_.work + "/qsetup-000.bin";
    for (const std::string *file : {&image, &changed}) {
        SCOPED_TRACE(file == &image ? "as signed" : "a byte changed in the last volume");
        std::vector<std::string> volumes = archw::WriteVolumes(d_.work, "qsetup", *file, v);
        ASSERT_GE(volumes.size(), 3u);
        ASSERT_EQ(chmod(first.c_str(), 0755), 0);
        qvtest::ProcResult p = Run(first, "", keys_);
        if (file == &image) {
            EXPECT_EQ(p.status, 0) << p.err;
        } else {
            EXPECT_EQ(p.status, 255);
            EXPECT_EQ(p.err, Refusal(first, "the signature of key " + KeyIdText(trusted_) +
                                                " does not match the file"));
        }
        EXPECT_TRUE(qvtest::ListDir(d_.tmp).empty());
    }
}

} // namespace
