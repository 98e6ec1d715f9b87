// Proves that the engine extracts archives from producers written by
// others: Python's zipfile (stored, deflated, and written to a stream so
// that every member carries a data descriptor, each also with Zip64
// records), 7-Zip (also reading standard input, where it writes Zip64
// local headers) and bsdtar. Each
// archive is built at test time from a small tree of files, and what the
// engine extracts is compared with the tree: contents byte for byte,
// modification times and permission bits, symbolic links where the
// producer stores them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineRun;

// Python writer: walks SRC and writes OUT ("-" for standard output).
// Symbolic links become stored Unix link members holding their target.
// With "zip64" every file and link is written with Zip64 records.
const char kPythonWriter[] =
    "import os, sys, zipfile\n"
    "src, out, mode, z64 = sys.argv[1:5]\n"
    "method = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED\n"
    "f = sys.stdout.buffer if out == '-' else open(out, 'wb')\n"
    "def put(z, zi, data):\n"
    "    if z64 == 'zip64':\n"
    "        with z.open(zi, 'w', force_zip64=True) as w:\n"
    "            w.write(data)\n"
    "    else:\n"
    "        z.writestr(zi, data)\n"
    "with zipfile.ZipFile(f, 'w', method) as z:\n"
    "    for root, dirs, files in os.walk(src):\n"
    "        dirs.sort()\n"
    "        for d in dirs:\n"
    "            p = os.path.join(root, d)\n"
    "            z.write(p, os.path.relpath(p, src))\n"
    "        for n in sorted(files):\n"
    "            p = os.path.join(root, n)\n"
    "            if os.path.islink(p):\n"
    "                zi = zipfile.ZipInfo(os.path.relpath(p, src))\n"
    "                zi.create_system = 3\n"
    "                zi.external_attr = 0o120777 << 16\n"
    "                zi.compress_type = zipfile.ZIP_STORED\n"
    "                put(z, zi, os.readlink(p).encode())\n"
    "            else:\n"
    "                zi = zipfile.ZipInfo.from_file(p, os.path.relpath(p, src))\n"
    "                zi.compress_type = method\n"
    "                with open(p, 'rb') as r:\n"
    "                    put(z, zi, r.read())\n";

const time_t kTime = 1620284890;        // an even second

struct TreeFile {
    std::string path;
    std::string data;                   // or the link target
    mode_t mode;
    bool link;
};

std::string Text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; i++)
        s += "line " + std::to_string(i % 97) + " of some text that repeats\n";
    s.resize(n);
    return s;
}

std::string Noise(size_t n)
{
    std::string s(n, '\0');
    unsigned x = 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        s[i] = (char)(x >> 24);
    }
    return s;
}

class RealArchiveTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        src_ = root_ + "/src";
        files_ = {
            {"a.txt", "hello\n", 0600, false},
            {"big.txt", Text(200000), 0644, false},
            {"bin/data.bin", Noise(70000), 0755, false},
            {"bin/empty", "", 0644, false},
            {"dir/sub/deep.txt", Text(3000), 0640, false},
            {"link", "a.txt", 0777, true},
        };
        for (const TreeFile &f : files_) {
            std::string p = src_ + "/" + f.path;
            ASSERT_TRUE(qvtest::MakeDirs(p.substr(0, p.rfind('/'))));
            if (f.link) {
                ASSERT_EQ(symlink(f.data.c_str(), p.c_str()), 0);
                continue;
            }
            ASSERT_TRUE(qvtest::WriteFile(p, f.data));
            ASSERT_EQ(chmod(p.c_str(), f.mode), 0);
            struct timeval tv[2] = {{kTime, 0}, {kTime, 0}};
            ASSERT_EQ(utimes(p.c_str(), tv), 0);
        }
    }

    static bool Have(const char *tool)
    {
        std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    }

    // Extracts zip into the empty extraction folder and compares it with
    // the tree; links only when the producer stores them.
    void ExtractAndCompare(const std::string &zip, bool links)
    {
        EngineRun r = Unzip(zip, "*", "qq");
        ASSERT_EQ(r.result, UZ_OK) << r.err;
        EXPECT_EQ(r.err, "");
        for (const TreeFile &f : files_) {
            SCOPED_TRACE(f.path);
            struct stat st;
            if (f.link) {
                if (!links)
                    continue;
                ASSERT_EQ(lstat(f.path.c_str(), &st), 0);
                ASSERT_TRUE(S_ISLNK(st.st_mode));
                char buf[64] = {0};
                ASSERT_GT(readlink(f.path.c_str(), buf, sizeof(buf) - 1), 0);
                EXPECT_EQ(std::string(buf), f.data);
                continue;
            }
            ASSERT_EQ(lstat(f.path.c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(Contents(f.path) == f.data) << "contents differ";
            EXPECT_EQ(st.st_mode & 07777, f.mode);
            EXPECT_EQ(st.st_mtime, kTime);
        }
    }

    // Runs a shell command; returns true when it succeeded.
    bool Shell(const std::string &cmd)
    {
        return system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    }

    // Writes the Python writer next to the tree; returns its path.
    std::string PythonWriter()
    {
        std::string p = root_ + "/writer.py";
        EXPECT_TRUE(qvtest::WriteFile(p, kPythonWriter));
        return p;
    }

    // Number of local headers in zip (30 bytes at p of the file's bytes d)
    // for which has(d, p) holds.
    static int LocalHeaders(const std::string &zip, bool (*has)(const std::string &, size_t))
    {
        std::string d;
        EXPECT_TRUE(qvtest::ReadFile(zip, &d));
        int n = 0;
        for (size_t p = d.find("PK\x03\x04"); p != std::string::npos && p + 30 <= d.size();
             p = d.find("PK\x03\x04", p + 1)) {
            if (has(d, p))
                n++;
        }
        return n;
    }

    // Headers whose general purpose flag has bit 3 (sizes and CRC in a data
    // descriptor after the data).
    static int LocalHeadersWithDescriptor(const std::string &zip)
    {
        return LocalHeaders(zip, [](const std::string &d, size_t p) {
            return (d[p + 6] & 8) != 0;
        });
    }

    // Headers that need version 4.5 and carry the Zip64 extra field (ID
    // 0x0001) in place of their 32-bit sizes.
    static int LocalHeadersWithZip64(const std::string &zip)
    {
        return LocalHeaders(zip, [](const std::string &d, size_t p) {
            size_t extra = p + 30 + (uint8_t)d[p + 26] + 256 * (uint8_t)d[p + 27];
            return d[p + 4] == 45 && d.compare(p + 18, 8, std::string(8, '\xff')) == 0 &&
                   d.compare(extra, 2, std::string("\x01\x00", 2)) == 0;
        });
    }

    std::string src_;
    std::vector<TreeFile> files_;
};

TEST_F(RealArchiveTest, PythonZipfile)
{
    ASSERT_TRUE(Have("python3"));
    const std::string writer = PythonWriter();
    struct {
        const char *mode;
        bool stream;            // written to a pipe: data descriptors
        bool zip64;             // force_zip64: Zip64 extra fields, version 4.5
    } cases[] = {{"stored", false, false}, {"deflated", false, false}, {"deflated", true, false},
                 {"stored", false, true},  {"deflated", false, true},  {"stored", true, true},
                 {"deflated", true, true}};
    for (const auto &c : cases) {
        const std::string name = std::string(c.mode) + (c.stream ? "-stream" : "") +
                                 (c.zip64 ? "-zip64" : "");
        SCOPED_TRACE(name);
        Fresh();
        std::string zip = zips_ + "/py-" + name + ".zip";
        std::string args = std::string(" ") + c.mode + (c.zip64 ? " zip64" : " classic");
        std::string cmd = "python3 " + writer + " " + src_ + " ";
        cmd += c.stream ? "-" + args + " | cat > " + zip : zip + args;
        ASSERT_TRUE(Shell(cmd));
        if (c.stream) {
            ASSERT_GE(LocalHeadersWithDescriptor(zip), 6)
                << "every file and the link have a data descriptor";
        }
        if (c.zip64) {
            ASSERT_GE(LocalHeadersWithZip64(zip), 6) << "every file and the link use Zip64";
        }
        ExtractAndCompare(zip, true);
    }
}

TEST_F(RealArchiveTest, SevenZipAndBsdtar)
{
    const std::string names = " a.txt big.txt bin dir link";
    struct {
        const char *tool;
        std::string command;    // writes ZIP (appended) from the tree
    } cases[] = {
        {"7z", "cd " + src_ + " && 7z a -tzip -mx=5 -snl -bd ZIP" + names},
        {"bsdtar", "bsdtar --format zip -cf ZIP -C " + src_ + names},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        if (!Have(c.tool)) {
            ADD_FAILURE() << c.tool << " missing (make deps installs it)";
            continue;
        }
        Fresh();
        std::string zip = zips_ + "/" + c.tool + ".zip";
        std::string cmd = c.command;
        cmd.replace(cmd.find("ZIP"), 3, zip);
        ASSERT_TRUE(Shell(cmd));
        ExtractAndCompare(zip, true);
    }
}

TEST_F(RealArchiveTest, SevenZipFromStandardInputWritesZip64)
{
    // Reading standard input, 7-Zip cannot know the size beforehand: the
    // member's local header needs 4.5 and holds its sizes in the Zip64
    // extra field. Its time and mode are 7-Zip's own; the data must match.
    if (!Have("7z"))
        FAIL() << "7z missing (make deps installs it)";
    for (const char *method : {"-mm=Copy", "-mm=Deflate"}) {
        SCOPED_TRACE(method);
        Fresh();
        std::string zip = zips_ + "/7z-stdin" + method + ".zip";
        unlink(zip.c_str());
        // A pipe, not a file: from a file 7-Zip learns the size after all.
        ASSERT_TRUE(Shell("cd " + src_ + " && cat big.txt | 7z a -tzip " + method +
                          " -bd -sibig.txt " + zip + " && 7z a -tzip " + method + " -bd " + zip +
                          " a.txt bin"));
        ASSERT_GE(LocalHeadersWithZip64(zip), 1);
        EngineRun r = Unzip(zip, "*", "qq");
        ASSERT_EQ(r.result, UZ_OK) << r.err;
        EXPECT_EQ(r.err, "");
        for (const TreeFile &f : files_) {
            if (f.path == "big.txt" || f.path == "a.txt" || f.path.compare(0, 4, "bin/") == 0) {
                EXPECT_TRUE(Contents(f.path) == f.data) << f.path;
            }
        }
    }
}

}  // namespace
