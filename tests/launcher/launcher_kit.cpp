// Implementation of the end-to-end helpers (see launcher_kit.h).
#include "launcher_kit.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/tempdir.h"

namespace kit {

std::string BinPath(const std::string &name)
{
    return std::string(QV_BIN_DIR) + "/" + name;
}

std::string StandinPath(const std::string &name)
{
    return std::string(QV_BUILD_DIR) + "/standin/setup/" + name;
}

std::vector<zipw::Entry> StandinEntries()
{
    // Both files are read anew on each call, so the programs under standin/setup must be built
    // before this runs.
    return {zipw::File("setup", qvtest::ReadFile(StandinPath("setup")), 8, 0755),
            zipw::File("setup.bin", qvtest::ReadFile(StandinPath("setup.bin")), 8, 0755)};
}

KeyPair MakeKeyPair()
{
    KeyPair k;
    char text[MINISIGN_FILE_MAX];
    size_t len = 0;
    // The text is formatted only after the key pair was generated. If either step fails, pubText
    // stays empty, and that is the caller's only sign of failure.
    if (Minisign_GenerateKeyPair(&k.pub, &k.sec) == MINISIGN_OK &&
        Minisign_FormatPublicKey(&k.pub, "minisign public key", text, sizeof text, &len) ==
            MINISIGN_OK)
        k.pubText.assign(text, len);
    return k;
}

std::string ZipOf(const std::vector<zipw::Entry> &entries)
{
    zipw::Archive a;
    a.entries = entries;
    return zipw::Build(a);
}

std::string StandinArchive(const std::vector<zipw::Entry> &extra)
{
    std::vector<zipw::Entry> entries = StandinEntries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return ZipOf(entries);
}

// Whether the ZIP zip names a member "setup" in its central directory.
static bool HoldsSetup(const std::string &zip)
{
    static const std::string kCentral("PK\x01\x02", 4);
    // A central directory header has 46 fixed bytes before the name. The bound keeps the reads at
    // offsets 28 and 29 inside the string and the start given to compare valid, as compare throws
    // past the end. An empty or short zip gives false.
    for (size_t at = zip.find(kCentral); at != std::string::npos && at + 46 <= zip.size();
         at = zip.find(kCentral, at + 1)) {
        // The name length is little-endian: bytes 05 00 give 5. The casts keep bytes from 0x80 up
        // from turning negative.
        size_t len = (unsigned char)zip[at + 28] | (unsigned char)zip[at + 29] << 8;
        // The whole name must match: "setup.bin" has length 9 and compares unequal. As compare
        // cuts len at the end of the string, the test for 5 also rejects a longer name that is cut
        // off there.
        if (zip.compare(at + 46, len, "setup") == 0 && len == 5)
            return true;
    }
    return false;
}

std::string Pack(const std::string &dir, const std::string &out,
                 const std::vector<std::pair<std::string, std::string>> &members,
                 const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {
        BinPath("qvpack"), "create", "-o", out, "--launcher", BinPath("setup")};
    argv.insert(argv.end(), options.begin(), options.end());
    bool setup = false;
    // Only members named f0_... are searched, and none after the first hit.
    for (const auto &m : members)
        setup = setup || (m.first.compare(0, 3, "f0_") == 0 && HoldsSetup(m.second));
    if (!setup)
        argv.push_back("--no-setup-program");
    for (const auto &m : members) {
        std::string path = dir + "/" + m.first;
        // A failed write returns before qvpack starts; members written earlier stay in dir.
        if (!qvtest::WriteFile(path, m.second))
            return "cannot write " + path;
        argv.push_back(path);
    }
    qvtest::ProcResult r = qvtest::Run(argv);
    if (r.status != 0)
        return "qvpack failed (" + std::to_string(r.status) + "): " + r.err;
    return "";
}

std::string MakeRunDirs(RunDirs *d)
{
    // Checked before anything is created, so an incomplete build leaves no directories behind.
    for (const std::string &p :
         {BinPath("setup"), BinPath("qvpack"), StandinPath("setup.bin"), StandinPath("setup")})
        if (!qvtest::Exists(p))
            return p + " missing: build everything first (make build)";
    std::string dir = qvtest::MakeTempDir();
    char real[PATH_MAX];
    if (dir.empty() || realpath(dir.c_str(), real) == nullptr)
        return "cannot make a temporary directory";
    d->root = real;
    d->tmp = d->root + "/tmp";
    d->work = d->root + "/work";
    d->pack = d->root + "/pack";
    d->scratch = d->root + "/scratch";
    // mkdir makes one level only, so root must exist by now. The report and launcher paths set
    // below are just names; neither file is created here.
    for (const std::string &sub : {d->tmp, d->work, d->pack, d->scratch})
        if (mkdir(sub.c_str(), 0700) != 0)
            return "cannot make " + sub;
    d->report = d->root + "/report";
    d->launcher = d->work + "/qsetup";
    return "";
}

qvtest::ProcOptions CleanOptions(const qvtest::ProcOptions &launch, const std::string &scratchDir)
{
    // The caller's argv and other settings are kept, but its inheritEnv and timeoutSeconds are
    // overwritten below.
    qvtest::ProcOptions clean = launch;
    clean.inheritEnv = false;
    clean.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", scratchDir}};
    clean.env.insert(clean.env.end(), launch.env.begin(), launch.env.end());
    clean.timeoutSeconds = 60;
    return clean;
}

qvtest::ProcResult Start(const qvtest::ProcOptions &launch, const std::string &scratchDir)
{
    return qvtest::RunProcess(CleanOptions(launch, scratchDir));
}

}  // namespace kit
