// The archives that qvpack create makes from directories carry Zip64 only
// where the classic format cannot hold a number: a member of 4 GiB or more
// gets the Zip64 extra field with exactly the sizes that do not fit (in the
// local header both), a member whose local header lies beyond 4 GiB gets it
// with its offset, and the Zip64 end records are written only for more
// than 65535 entries or a central directory beyond 4 GiB. Python's zipfile
// and 7-Zip read and test each one inside the launcher file.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/proc.h"
#include "support/tempdir.h"
#include "tree_kit.h"

namespace {

using testing::HasSubstr;

// Prints which end record the ZIP archive at the end of the file has and
// its entry count, then for every member that carries an extra field or
// needs version 4.5: its name, sizes (compressed as "big" or "small"
// against 4 GiB), version needed, central extra field's length and the
// local header's two size fields and extra length; then "ok" or "bad" from
// testzip.
const char kZip64Check[] =
    "import sys, zipfile, struct\n"
    "path = sys.argv[1]\n"
    "z = zipfile.ZipFile(path)\n"
    "f = open(path, 'rb')\n"
    "f.seek(-42, 2)\n"
    "tail = f.read(4)\n"
    "print('zip64 end' if tail == b'PK\\x06\\x07' else 'classic end', len(z.infolist()))\n"
    "for i in z.infolist():\n"
    "    if not i.extra and i.extract_version != 45:\n"
    "        continue\n"
    "    f.seek(i.header_offset)\n"
    "    h = f.read(30)\n"
    "    c, u = struct.unpack('<II', h[18:26])\n"
    "    local = struct.unpack('<H', h[28:30])[0]\n"
    "    big = 'big' if i.compress_size >= 2**32 else 'small'\n"
    "    print(i.filename, i.file_size, big, i.extract_version, len(i.extra),\n"
    "          'local %x %x %d' % (c, u, local))\n"
    "print('bad' if z.testzip() else 'ok')\n";

class Zip64Big : public testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = qvtest::MakeTempDir("qvzip64");
        ASSERT_FALSE(tmp_.empty());
        ASSERT_EQ(0, access(treekit::Bin("qvpack").c_str(), X_OK)) << "qvpack is not built";
    }
    void TearDown() override { qvtest::RemoveTree(tmp_); }

    std::string tmp_;
};

// Makes the sparse file path of size bytes.
void Sparse(const std::string &path, uint64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, (off_t)size));
    close(fd);
}

// Makes n entries below root: directories of up to 1000 entries each (the
// directory itself one of them), holding empty files.
void ManyEntries(const std::string &root, unsigned n)
{
    unsigned made = 0;
    for (unsigned d = 0; made < n; d++) {
        std::string dir = root + "/d" + std::to_string(d);
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        made++;
        for (unsigned f = 0; f < 999 && made < n; f++, made++) {
            int fd = open((dir + "/" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
}

TEST_F(Zip64Big, WrittenOnlyWhereNeeded)
{
    for (const char *peer : {"python3", "7z"})
        if (qvtest::Run({"/bin/sh", "-c", std::string("command -v ") + peer}).status != 0)
            GTEST_SKIP() << "needs " << peer;
    const uint64_t over = (4ull << 30) + 100;      // beyond 4 GiB
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;  // fills the tree
        const char *level;
        std::string expected;                           // kZip64Check's output
    };
    const std::vector<Case> cases = {
        {"classic: no Zip64 anywhere",
         [](const std::string &t) {
             ASSERT_TRUE(qvtest::WriteFile(t + "/a.txt", std::string(5000, 'a')));
             ASSERT_TRUE(qvtest::WriteFile(t + "/b.txt", "b\n"));
         },
         "6", "classic end 2\nok\n"},
        {"a member of more than 4 GiB deflated: its original size only",
         [&](const std::string &t) {
             Sparse(t + "/huge", over);
             ASSERT_TRUE(qvtest::WriteFile(t + "/later", "after the huge one\n"));
         },
         "1",
         "classic end 2\n"
         "huge " +
             std::to_string(over) + " small 45 12 local ffffffff ffffffff 20\nok\n"},
        {"a stored member of more than 4 GiB and one after it: offset, end records",
         [&](const std::string &t) {
             Sparse(t + "/huge", over);
             ASSERT_TRUE(qvtest::WriteFile(t + "/later", "after the huge one\n"));
         },
         "0",
         "zip64 end 2\n"
         "huge " +
             std::to_string(over) +
             " big 45 20 local ffffffff ffffffff 20\n"
             "later 19 small 45 12 local 13 13 0\nok\n"},
        {"more than 65535 entries: the end records only",
         [](const std::string &t) { ManyEntries(t, 70000); }, "6", "zip64 end 70000\nok\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string tree = tmp_ + "/tree";
        ASSERT_TRUE(qvtest::MakeDirs(tree));
        c.make(tree);
        std::string out = tmp_ + "/set.bin";
        qvtest::ProcResult r = treekit::Qvpack(
            {"create", "-o", out, "--launcher", treekit::Bin("setup"), "--no-template",
             "--no-setup-program", "--level", c.level, "--product-dir", tree});
        qvtest::RemoveTree(tree);
        EXPECT_EQ(0, r.status) << r.err;
        if (r.status != 0)
            continue;                   // the next case still runs
        EXPECT_EQ("", r.err);

        // The ZIP archive ends the launcher file but for the checksum record
        // (24 bytes, one CRC-32, the 32-byte builder block and the 80-byte
        // signature block): without it,
        // both read it in place.
        struct stat st;
        ASSERT_EQ(0, stat(out.c_str(), &st));
        ASSERT_EQ(0, truncate(out.c_str(), st.st_size - (24 + 4 + 32 + 80)));
        qvtest::ProcOptions py;
        py.argv = {"python3", "-c", kZip64Check, out};
        py.searchPath = true;
        qvtest::ProcResult pr = qvtest::RunProcess(py);
        EXPECT_EQ(0, pr.status) << pr.err;
        EXPECT_EQ(c.expected, pr.out);
        qvtest::ProcOptions sz;
        sz.argv = {"7z", "t", "-tzip", "-bd", out};
        sz.searchPath = true;
        qvtest::ProcResult t = qvtest::RunProcess(sz);
        EXPECT_EQ(0, t.status) << t.out << t.err;
        EXPECT_THAT(t.out, HasSubstr("Everything is Ok"));
        unlink(out.c_str());
    }
}

}  // namespace
