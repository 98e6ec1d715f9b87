// Helpers for the launcher's end-to-end tests: launcher files built with
// qvpack around the stand-in setup program and runs of them in a clean
// environment (the stand-in's report: support/standin_report.h).
#ifndef QV_TESTS_LAUNCHER_LAUNCHER_KIT_H
#define QV_TESTS_LAUNCHER_LAUNCHER_KIT_H

#include <string>
#include <utility>
#include <vector>

#include "signature/minisign.h"
#include "support/proc.h"
#include "support/zipwriter.h"

namespace kit {

std::string BinPath(const std::string &name);        // <build>/bin/name
std::string StandinPath(const std::string &name);    // <build>/standin/setup/name

// The stand-in's "setup" script and "setup.bin" as ZIP entries (mode 0755).
std::vector<zipw::Entry> StandinEntries();
// A setup archive (ZIP) holding the stand-in plus extra entries.
std::string StandinArchive(const std::vector<zipw::Entry> &extra = {});
// A ZIP holding only the given entries.
std::string ZipOf(const std::vector<zipw::Entry> &entries);

// Writes each (name, bytes) into dir and packs them, in order, with qvpack
// into out, with the further qvpack options given (e.g. --volume-size N);
// when no setup archive (f0_) among them holds "setup", with
// --no-setup-program, which qvpack then needs. Returns qvpack's standard
// error, "" on success.
std::string Pack(const std::string &dir, const std::string &out,
                 const std::vector<std::pair<std::string, std::string>> &members,
                 const std::vector<std::string> &options = {});

// A key pair of the signature module, made anew, and its public key file's
// text.
struct KeyPair {
    MinisignPublicKey pub;
    MinisignSecretKey sec;
    std::string pubText;
};
KeyPair MakeKeyPair();

// The private directories of one end-to-end run, below the real path of a
// new temporary directory: tmp (TMP), work (where the launcher file lies),
// pack (member files for qvpack), scratch (HOME); report names the
// stand-in's report, launcher the launcher file work/qsetup.
struct RunDirs {
    std::string root, tmp, work, pack, scratch, report, launcher;
};

// Checks that the full build made the programs the runs need (bin/setup,
// bin/qvpack, the stand-in) and makes the directories of *d. Returns "" on
// success, else what is wrong.
std::string MakeRunDirs(RunDirs *d);

// launch (see support/proc.h) made to run in a clean environment:
// PATH=/usr/bin:/bin, HOME=scratchDir and launch.env (which may replace
// PATH), nothing else inherited but the sanitizers' options; killed after
// 60 s.
qvtest::ProcOptions CleanOptions(const qvtest::ProcOptions &launch, const std::string &scratchDir);

// Runs launch with CleanOptions and waits for it.
qvtest::ProcResult Start(const qvtest::ProcOptions &launch, const std::string &scratchDir);

}  // namespace kit

#endif
