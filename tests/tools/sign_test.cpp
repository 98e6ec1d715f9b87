// qvpack keygen, sign and verify-signature against minisign, run as a
// black box: key pairs from either program sign with either program and
// verify with both; the key files have minisign's layout and modes (the
// secret key 0600 even under umask 0, never replaced without -f); a wrong
// key, a truncated signature file, a changed file or trusted comment and a
// damaged secret key are refused with their own messages, a legacy
// signature (of the file itself) is checked as minisign checks it; a
// launcher file split into volumes is signed over every volume; an
// encrypted minisign key signs with its password and refuses a wrong one.
// A launcher file's embedded signature (create --sign, or sign in place)
// verifies with verify --key, its .minisig with minisign; a changed byte
// anywhere, another key, a cut block or no signature fail verify --key.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/archive_writer.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "tree_kit.h"

namespace {

using testing::HasSubstr;

qvtest::ProcResult Minisign(const std::vector<std::string> &args)
{
    qvtest::ProcOptions o;
    o.program = "minisign";
    o.searchPath = true;
    o.argv = {"minisign"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return qvtest::RunProcess(o);
}

// A shell command line (minisign reads a password from its standard input).
qvtest::ProcResult Shell(const std::string &line)
{
    return qvtest::Run({"/bin/sh", "-c", line});
}

bool HaveMinisign()
{
    return Minisign({"-v"}).status == 0;
}

mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

// Flips the lowest bit of the byte at pos of path.
void FlipByte(const std::string &path, size_t pos)
{
    std::string data = qvtest::ReadFile(path);
    ASSERT_LT(pos, data.size());
    data[pos] ^= 1;
    ASSERT_TRUE(qvtest::WriteFile(path, data));
}

class Sign : public testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = qvtest::MakeTempDir("qvsign");
        ASSERT_FALSE(tmp_.empty());
        file_ = tmp_ + "/payload.bin";
        std::string data(100000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)((i * 2654435761u) >> 11);
        ASSERT_TRUE(qvtest::WriteFile(file_, data));
    }
    void TearDown() override { qvtest::RemoveTree(tmp_); }

    // A key pair tmp/NAME.pub, tmp/NAME.key made by qvpack or, with
    // byMinisign, by minisign -G -W.
    void MakeKeys(const std::string &name, bool byMinisign)
    {
        std::string pub = tmp_ + "/" + name + ".pub", sec = tmp_ + "/" + name + ".key";
        qvtest::ProcResult r = byMinisign ? Minisign({"-G", "-W", "-p", pub, "-s", sec})
                                          : treekit::Qvpack({"keygen", "-p", pub, "-s", sec});
        ASSERT_EQ(0, r.status) << r.err;
    }
    std::string Pub(const std::string &name) { return tmp_ + "/" + name + ".pub"; }
    std::string Sec(const std::string &name) { return tmp_ + "/" + name + ".key"; }

    // Packs payload.bin and a copy into the launcher file tmp/name (no
    // setup program) with extra options; returns its path.
    std::string Pack(const std::string &name, const std::vector<std::string> &extra = {})
    {
        std::string out = tmp_ + "/" + name;
        if (!qvtest::Exists(file_ + "2")) {
            EXPECT_TRUE(qvtest::WriteFile(file_ + "2", qvtest::ReadFile(file_)));
        }
        std::vector<std::string> a = {
            "create",
            "-o",
            out,
            "--launcher",
            treekit::Bin("setup"),
            "--no-template",
            "--no-setup-program"};
        a.insert(a.end(), extra.begin(), extra.end());
        a.insert(a.end(), {file_, file_ + "2"});
        qvtest::ProcResult r = treekit::Qvpack(a);
        EXPECT_EQ(0, r.status) << r.err;
        return out;
    }

    // qvpack verify --key tmp/keys.pub file.
    qvtest::ProcResult VerifyKey(const std::string &file, const std::string &keys)
    {
        return treekit::Qvpack({"verify", "--key", Pub(keys), file});
    }

    // The key id of the key pair keys in 16 digits, from the public key's
    // comment (minisign's leaves out leading zeros).
    std::string KeyId(const std::string &keys)
    {
        std::string pub = qvtest::ReadFile(Pub(keys));
        std::smatch m;
        if (!std::regex_search(pub, m, std::regex("public key ([0-9A-F]{1,16})\n")))
            return "";
        return std::string(16 - m[1].length(), '0') + m[1].str();
    }

    qvtest::ProcResult Check(const std::string &file, const std::string &keys,
                             const std::string &sig = "")
    {
        std::vector<std::string> a = {"verify-signature", file, "--key", Pub(keys)};
        if (!sig.empty())
            a.insert(a.end(), {"-x", sig});
        return treekit::Qvpack(a);
    }

    std::string tmp_, file_;
};

TEST_F(Sign, KeygenWritesMinisignsLayoutAndModes)
{
    mode_t old = umask(0);
    qvtest::ProcResult r = treekit::Qvpack({"keygen", "-p", Pub("q"), "-s", Sec("q")});
    umask(old);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr("is not protected by a password: keep it private"));
    EXPECT_EQ(0600u, ModeOf(Sec("q")));
    EXPECT_EQ(0644u, ModeOf(Pub("q")));
    // "Ed" key id public key; "Ed", no kdf, "B2", zero salt and limits, key
    // id, secret key, checksum.
    std::string pub = qvtest::ReadFile(Pub("q")), sec = qvtest::ReadFile(Sec("q"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        pub, m,
        std::regex("untrusted comment: minisign public key ([0-9A-F]{16})\nRW[A-Za-z0-9+/]{54}\n")))
        << pub;
    EXPECT_TRUE(std::regex_match(
        sec, std::regex("untrusted comment: minisign unencrypted secret key\nRWQAAEIy"
                        "A{64}[A-Za-z0-9+/]{139}=\n")))
        << sec;
    EXPECT_THAT(r.out, HasSubstr("key id " + m[1].str()));

    // Never replaced without -f, and the other file of the pair is not made
    // either; with -f, a new pair of the same modes.
    struct Case {
        std::string pub, sec, fresh;
    } cases[] = {{Pub("q"), Sec("n"), Sec("n")}, {Pub("n"), Sec("q"), Pub("n")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fresh);
        r = treekit::Qvpack({"keygen", "-p", c.pub, "-s", c.sec});
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("already exists (give -f to replace it)"));
        EXPECT_FALSE(qvtest::Exists(c.fresh));
    }
    EXPECT_EQ(pub, qvtest::ReadFile(Pub("q")));
    EXPECT_EQ(sec, qvtest::ReadFile(Sec("q")));
    r = treekit::Qvpack({"keygen", "-f", "-p", Pub("q"), "-s", Sec("q")});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(sec, qvtest::ReadFile(Sec("q")));
    EXPECT_EQ(0600u, ModeOf(Sec("q")));
    EXPECT_EQ(0644u, ModeOf(Pub("q")));
    EXPECT_EQ(std::vector<std::string>({"payload.bin", "q.key", "q.pub"}), qvtest::ListDir(tmp_));

    // minisign's own unencrypted key has the same header.
    if (!HaveMinisign())
        return;
    MakeKeys("m", true);
    std::string theirs = qvtest::ReadFile(Sec("m"));
    EXPECT_EQ(sec.substr(sec.find('\n'), 73), theirs.substr(theirs.find('\n'), 73));
}

// Keys from either program, signed by either, verified by both.
TEST_F(Sign, EitherProgramVerifiesWhatEitherSigned)
{
    if (!HaveMinisign())
        GTEST_SKIP() << "minisign is not installed";
    struct Case {
        bool keysByMinisign, signedByMinisign;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const Case &c : cases) {
        std::string name = std::string(c.keysByMinisign ? "m" : "q") +
                           (c.signedByMinisign ? "m" : "q");
        SCOPED_TRACE(name);
        MakeKeys(name, c.keysByMinisign);
        std::string sig = tmp_ + "/" + name + ".minisig";
        qvtest::ProcResult r = c.signedByMinisign
                                   ? Minisign({"-S", "-s", Sec(name), "-m", file_, "-x", sig})
                                   : treekit::Qvpack({"sign", file_, "--key", Sec(name)});
        ASSERT_EQ(0, r.status) << r.err;
        if (!c.signedByMinisign) {
            ASSERT_EQ(0, rename((file_ + ".minisig").c_str(), sig.c_str()));
            EXPECT_EQ(0644u, ModeOf(sig));
        }
        std::string text = qvtest::ReadFile(sig);
        EXPECT_TRUE(std::regex_match(
            text,
            std::regex("untrusted comment: signature from minisign secret key\nRU[QRST].{97}\n"
                       "trusted comment: timestamp:[0-9]+\tfile:payload.bin\thashed\n"
                       ".{86}==\n")))
            << text;
        r = Minisign({"-V", "-p", Pub(name), "-m", file_, "-x", sig});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        r = Check(file_, name, sig);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_THAT(r.out, HasSubstr("payload.bin: signature verified"));
    }
}

TEST_F(Sign, RefusesWhatDoesNotMatch)
{
    MakeKeys("q", false);
    MakeKeys("other", false);
    std::string sig = file_ + ".minisig";
    qvtest::ProcResult r =
        treekit::Qvpack({"sign", file_, "--key", Sec("q"), "--trusted-comment", "release 1.0"});
    ASSERT_EQ(0, r.status) << r.err;
    std::string good = qvtest::ReadFile(sig), data = qvtest::ReadFile(file_);
    size_t trusted = good.find("release 1.0");
    ASSERT_NE(std::string::npos, trusted);
    struct Case {
        const char *name;
        std::string sigText, keys, message;
        size_t flip; // a byte of the file to flip, or npos
    } cases[] = {
        {"wrong key", good, "other", "signed with another key (the key ids differ)",
         std::string::npos},
        {"flipped byte", good, "q", "bad signature: the data is not what was signed", 4321},
        {"changed trusted comment",
         good.substr(0, trusted) + "release 2.0" + good.substr(trusted + 11), "q",
         "bad global signature: the trusted comment was changed", std::string::npos},
        {"cut in the global signature", good.substr(0, good.size() - 10), "q",
         "malformed or truncated", std::string::npos},
        {"cut in half", good.substr(0, good.size() / 2), "q", "malformed or truncated",
         std::string::npos},
        {"empty", "", "q", "malformed or truncated", std::string::npos},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qvtest::WriteFile(sig, c.sigText));
        ASSERT_TRUE(qvtest::WriteFile(file_, data));
        if (c.flip != std::string::npos)
            FlipByte(file_, c.flip);
        r = Check(file_, c.keys);
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        if (HaveMinisign()) {
            EXPECT_NE(0, Minisign({"-V", "-p", Pub(c.keys), "-m", file_}).status);
        }
    }

    // A trusted comment longer than minisign reads back, or one of two
    // lines, is not signed.
    for (const std::string &text : {std::string(4078, 'x'), std::string("one\ntwo")}) {
        r = treekit::Qvpack({"sign", file_, "--key", Sec("q"), "--trusted-comment", text});
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("a comment too long or holding a line break"));
    }

    // A damaged secret key signs nothing: ours by its checksum, minisign's
    // (whose checksum is zeros) by its seed and public half.
    bool minisign = HaveMinisign();
    if (minisign)
        MakeKeys("m", true);
    for (const char *name : {"q", "m"}) {
        if (name[0] == 'm' && !minisign)
            continue;
        SCOPED_TRACE(name);
        std::string key = qvtest::ReadFile(Sec(name));
        ASSERT_TRUE(qvtest::WriteFile(Sec(name) + "2", key));
        size_t at = key.find('\n') + 1 + 120; // inside the secret key's bytes
        key[at] = key[at] == 'A' ? 'B' : 'A';
        ASSERT_TRUE(qvtest::WriteFile(Sec(name), key));
        r = treekit::Qvpack({"sign", file_, "--key", Sec(name)});
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("damaged secret key"));
        ASSERT_EQ(0, rename((Sec(name) + "2").c_str(), Sec(name).c_str()));
    }

    // A legacy signature (of the file itself) from minisign is checked too.
    if (!minisign)
        return;
    ASSERT_EQ(0, Minisign({"-S", "-l", "-s", Sec("m"), "-m", file_}).status);
    ASSERT_THAT(qvtest::ReadFile(sig), HasSubstr("key\nRW")); // "Ed"
    r = Check(file_, "m");
    EXPECT_EQ(0, r.status) << r.err;
    FlipByte(file_, 4321);
    r = Check(file_, "m");
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("bad signature"));
}

// Every volume is signed, in the block and in the .minisig: a change in
// the last one is found. In volumes of T - 30 bytes the block lies in two.
TEST_F(Sign, SplitLauncherFileIsSignedOverAllVolumes)
{
    MakeKeys("q", false);
    struct stat st;
    ASSERT_EQ(0, stat(treekit::Bin("setup").c_str(), &st));
    std::string whole = Pack("whole.bin");
    size_t t = qvtest::ReadFile(whole).size();
    unlink(whole.c_str());
    for (size_t v : {(size_t)st.st_size + 20000, t - 30}) {
        SCOPED_TRACE(v);
        std::string dir = tmp_ + "/v" + std::to_string(v);
        ASSERT_TRUE(qvtest::MakeDirs(dir));
        std::string out = Pack("v" + std::to_string(v) + "/setup-000.bin",
                               {"--volume-size", std::to_string(v)});
        std::vector<std::string> names = qvtest::ListDir(dir);
        ASSERT_TRUE(std::regex_match(names.back(), std::regex("setup-00[1-9][.]bin")))
            << "not split into volumes";
        std::string last = dir + "/" + names.back();
        qvtest::ProcResult r = treekit::Qvpack({"sign", out, "--key", Sec("q")});
        ASSERT_EQ(0, r.status) << r.err;
        r = Check(out, "q");
        EXPECT_EQ(0, r.status) << r.err;
        r = VerifyKey(out, "q");
        EXPECT_EQ(0, r.status) << r.out << r.err;
        // minisign sees volume 0 alone, which is not what was signed.
        if (HaveMinisign()) {
            EXPECT_NE(0, Minisign({"-V", "-p", Pub("q"), "-m", out}).status);
        }
        FlipByte(last, 10);
        r = Check(out, "q");
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("bad signature"));
        r = VerifyKey(out, "q");
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.out, HasSubstr("the embedded signature: bad signature"));
    }
}

// create --sign and sign (with a key of either program) fill in the same
// block: verify --key and list show it, minisign checks the .minisig;
// signing again with another key replaces it.
TEST_F(Sign, EmbeddedSignatureVerifies)
{
    MakeKeys("q", false);
    bool minisign = HaveMinisign();
    if (minisign)
        MakeKeys("m", true);
    std::string plain = Pack("plain.bin");
    qvtest::ProcResult r = VerifyKey(plain, "q");
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr("plain.bin: the embedded signature: not signed\n"));
    EXPECT_THAT(treekit::Qvpack({"list", plain}).out, testing::EndsWith("\nnot signed\n"));
    r = treekit::Qvpack({"verify", plain});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_THAT(r.out, HasSubstr("plain.bin: not signed\n"));

    struct Case {
        const char *name;
        std::string keys;
        bool byCreate;
    } cases[] = {
        {"create --sign", "q", true}, {"sign", "q", false}, {"sign, minisign's key", "m", false}};
    std::string first;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keys == "m" && !minisign)
            continue;
        std::string file = tmp_ + "/signed.bin";
        unlink(file.c_str());
        unlink((file + ".minisig").c_str());
        if (c.byCreate) {
            Pack("signed.bin", {"--sign", Sec(c.keys)});
        } else {
            Pack("signed.bin");
            r = treekit::Qvpack({"sign", file, "--key", Sec(c.keys)});
            ASSERT_EQ(0, r.status) << r.err;
        }
        r = VerifyKey(file, c.keys);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("signed.bin: signature verified, key id " + KeyId(c.keys)));
        EXPECT_THAT(treekit::Qvpack({"list", file}).out,
                    testing::EndsWith("\nsigned by key " + KeyId(c.keys) + "\n"));
        r = treekit::Qvpack({"verify", file});
        EXPECT_THAT(r.out, HasSubstr("signed by key " + KeyId(c.keys) + " (not checked"));
        EXPECT_EQ(0, Check(file, c.keys).status);
        if (minisign) {
            r = Minisign({"-Vm", file, "-p", Pub(c.keys)});
            EXPECT_EQ(0, r.status) << r.out << r.err;
        }
        // The same key signs the same bytes alike, either way.
        std::string bytes = qvtest::ReadFile(file);
        if (c.keys == "q" && !first.empty()) {
            EXPECT_EQ(first, bytes);
        }
        if (c.keys == "q")
            first = bytes;
    }

    // Signed again with another key: the block names the new key only.
    MakeKeys("other", false);
    std::string file = tmp_ + "/signed.bin";
    r = treekit::Qvpack({"sign", file, "--key", Sec("other")});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, VerifyKey(file, "other").status);
    r = VerifyKey(file, "q");
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr("the embedded signature: signed by another key (key id " +
                                 KeyId("other") + ", not " + KeyId("q") + ")"));

    // A launcher file without room for the block is refused and unchanged.
    std::string old = tmp_ + "/old.bin";
    ASSERT_TRUE(qvtest::WriteFile(old, archw::SumsImage(archw::FakeProgram(500, 100), 100,
                                                        {{"setup.ins", "s"}}, 1, 1)));
    std::string before = qvtest::ReadFile(old);
    r = treekit::Qvpack({"sign", old, "--key", Sec("q")});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("old.bin: has no room for an embedded signature: make it again "
                                 "with this qvpack"));
    EXPECT_EQ(before, qvtest::ReadFile(old));
    EXPECT_FALSE(qvtest::Exists(old + ".minisig"));
    r = VerifyKey(old, "q");
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.out, HasSubstr("the embedded signature: not signed"));
}

// Any byte changed in the signed file fails verify --key with a line on
// the signature, and on the part whose checksum shows it first.
TEST_F(Sign, EmbeddedSignatureFailsOnEveryChange)
{
    MakeKeys("q", false);
    MakeKeys("other", false);
    std::string file = Pack("signed.bin", {"--sign", Sec("q")});
    std::string good = qvtest::ReadFile(file);
    archw::Layout l = archw::LayoutOf(good);
    ASSERT_EQ(3u, l.entries.size());
    uint64_t t = good.size(), rec = l.s + l.entries[2].offset;
    ASSERT_EQ(t, rec + 24 + 4 * 2 + 32 + 80);
    const std::string bad = "the embedded signature: bad signature";
    struct Case {
        const char *name;
        uint64_t flip; // a byte to flip, or with cut the length to cut the file to (0: none)
        bool cut;
        std::string keys, signature, checksum;
    } cases[] = {
        {"program", 100, false, "q", bad, "the launcher program: checksum mismatch"},
        {"directory", l.d + 10, false, "q", bad, "the archive directory: checksum mismatch"},
        {"member", l.s + l.entries[1].offset + 5, false, "q", bad,
         "member 1 payload.bin2: checksum mismatch"},
        {"the record's CRC-32s", rec + 24, false, "q", bad,
         "member 0 payload.bin: checksum mismatch"},
        {"the block's key id", t - 80 + 8, false, "q",
         "the embedded signature: signed by another key", ""},
        {"the signature", t - 10, false, "q", bad, ""},
        {"a wrong key", 0, true, "other", "the embedded signature: signed by another key", ""},
        {"cut in the block", t - 30, true, "q", "the embedded signature: cannot be read",
         "is truncated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qvtest::WriteFile(file, good));
        if (c.cut && c.flip)
            ASSERT_EQ(0, truncate(file.c_str(), (off_t)c.flip));
        else if (!c.cut)
            FlipByte(file, c.flip);
        qvtest::ProcResult r = VerifyKey(file, c.keys);
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.out, HasSubstr("signed.bin: " + c.signature));
        if (!c.checksum.empty())
            EXPECT_THAT(r.out, HasSubstr(c.checksum));
        else
            EXPECT_THAT(r.out, HasSubstr(": 1 problem\n"));
        EXPECT_NE(0, Check(file, c.keys).status);
    }
}

// When the block cannot be written, sign says so and leaves the file (and
// its .minisig) as they were: a file that refuses writes (immutable), and
// a block across two volumes whose second refuses them after the first
// took its part, which is put back.
TEST_F(Sign, AFailedWriteOfTheBlockLeavesTheFileAsItWas)
{
    MakeKeys("q", false);
    MakeKeys("other", false);
    std::string whole = Pack("whole.bin", {"--sign", Sec("q")});
    size_t t = qvtest::ReadFile(whole).size();
    ASSERT_TRUE(qvtest::MakeDirs(tmp_ + "/v"));
    std::string split = Pack("v/set-000.bin",
                             {"--sign", Sec("q"), "--volume-size", std::to_string(t - 30)});
    struct Case {
        std::string file, locked;
    } cases[] = {{whole, whole}, {split, tmp_ + "/v/set-001.bin"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.locked);
        std::string before = qvtest::ReadFile(c.locked),
                    sig = qvtest::ReadFile(c.file + ".minisig");
        std::string first = qvtest::ReadFile(c.file);
        if (Shell("chattr +i '" + c.locked + "' 2>/dev/null").status != 0)
            GTEST_SKIP() << "this file system cannot make a file immutable";
        qvtest::ProcResult r = treekit::Qvpack({"sign", c.file, "--key", Sec("other")});
        Shell("chattr -i '" + c.locked + "'");
        EXPECT_EQ(1, r.status);
        EXPECT_THAT(r.err, HasSubstr("cannot write its signature block: Operation not permitted; "
                                     "it is unchanged"));
        EXPECT_EQ(before, qvtest::ReadFile(c.locked));
        EXPECT_EQ(first, qvtest::ReadFile(c.file));
        EXPECT_EQ(sig, qvtest::ReadFile(c.file + ".minisig"));
        EXPECT_EQ(0, VerifyKey(c.file, "q").status);
    }
    for (const std::string &dir : {tmp_, tmp_ + "/v"})
        for (const std::string &name : qvtest::ListDir(dir))
            EXPECT_EQ(std::string::npos, name.find(".qvpack-")) << name;
}

// A password-protected minisign key: the password from the environment.
TEST_F(Sign, EncryptedKeySignsWithItsPassword)
{
    if (!HaveMinisign())
        GTEST_SKIP() << "minisign is not installed";
    qvtest::ProcResult r =
        Shell("printf 'pass word\\npass word\\n' | minisign -G -p " + Pub("e") + " -s " + Sec("e"));
    ASSERT_EQ(0, r.status) << r.err;
    r = treekit::Qvpack({"sign", file_, "--key", Sec("e")}, {{"QVPACK_KEY_PASSWORD", "pass word"}});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, Minisign({"-V", "-p", Pub("e"), "-m", file_}).status);
    EXPECT_EQ(0, Check(file_, "e").status);
    unlink((file_ + ".minisig").c_str());
    r = treekit::Qvpack({"sign", file_, "--key", Sec("e")}, {{"QVPACK_KEY_PASSWORD", "password"}});
    EXPECT_EQ(1, r.status);
    EXPECT_THAT(r.err, HasSubstr("wrong password"));
    EXPECT_FALSE(qvtest::Exists(file_ + ".minisig"));
}

} // namespace
