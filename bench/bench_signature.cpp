// The cost of the launcher's trust check, per GiB of launcher file, against
// its peers on the same file:
//
//   TrustCheck: what the launcher does before it makes the staging
//     directory when a trust directory exists: open the file with the
//     archive reader (the program's and the directory's CRC-32 included),
//     read its signature block, feed every byte before the signature field
//     (ArchDirectory_FeedStream) into BLAKE2b-512 and verify the Ed25519
//     signature (Minisign_VerifyPrehash);
//   MinisignVerify: `minisign -Vm FILE -p PUB -q`, the detached signature
//     of the same file (written by `qvpack sign`);
//   Sha256sum: `sha256sum FILE`.
//
// The file (1 GiB: bin/setup packed by qvpack around one member of
// pseudo-random bytes, then given its signature block and signed here) is
// made anew at each run beside the build's bin/ (bench_signature/), by a
// child process; the check runs, as in the launcher, without starting
// libsodium (Minisign_Init), which would pick its AVX2 BLAKE2b, slower on
// the machine measured than the portable one. Every figure is with the file
// in the page cache.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "archive/archive.h"
#include "signature/minisign.h"
#include "support/archive_writer.h"
#include "support/tempdir.h"

namespace {

const std::string kDir = std::string(QV_BIN_DIR) + "/../bench_signature";
const std::string kFile = kDir + "/signed.bin";
const std::string kPub = kDir + "/key.pub";
const uint64_t kPayload = 1ull << 30;

MinisignPublicKey gKey; // the key the file is signed with

int Sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

// Makes the signed file, its .minisig and the public key.
bool MakeFileHere()
{
    qvtest::MakeDirs(kDir);
    std::string bin = QV_BIN_DIR;
    std::string payload(kPayload, '\0');
    std::mt19937_64 rng(25);
    for (size_t i = 0; i + 8 <= payload.size(); i += 8) {
        uint64_t r = rng();
        memcpy(&payload[i], &r, 8);
    }
    if (!qvtest::WriteFile(kDir + "/payload.bin", payload))
        return false;
    payload.clear();
    payload.shrink_to_fit();
    if (Sh(bin + "/qvpack create -o " + kFile + " --launcher " + bin + "/setup --no-template " +
           "--no-setup-program " + kDir + "/payload.bin >/dev/null") != 0)
        return false;
    unlink((kDir + "/payload.bin").c_str());
    std::string image = qvtest::ReadFile(kFile);
    MinisignSecretKey sec;
    MinisignPublicKey pub;
    if (!archw::AddSignBlock(&image) || Minisign_GenerateKeyPair(&pub, &sec) != MINISIGN_OK)
        return false;
    if (!archw::SignImage(&image, sec) || !qvtest::WriteFile(kFile, image))
        return false;
    char text[MINISIGN_FILE_MAX];
    size_t len = 0;
    // The detached signature for minisign: the secret key as qvpack reads it.
    if (Minisign_FormatSecretKey(&sec, "bench", text, sizeof text, &len) != MINISIGN_OK ||
        !qvtest::WriteFile(kDir + "/key.sec", std::string(text, len)) ||
        Minisign_FormatPublicKey(&pub, "bench", text, sizeof text, &len) != MINISIGN_OK ||
        !qvtest::WriteFile(kPub, std::string(text, len)))
        return false;
    return Sh(bin + "/qvpack sign " + kFile + " --key " + kDir + "/key.sec >/dev/null") == 0;
}

// MakeFileHere in a child process (once), whose signing starts libsodium
// (its processor detection, which picks another BLAKE2b): the benchmark
// process itself, like the launcher, only verifies and never starts it.
bool MakeFile()
{
    static int made = -1;
    if (made >= 0)
        return made == 1;
    made = 0;
    pid_t pid = fork();
    if (pid == 0)
        _exit(MakeFileHere() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0 ||
        Minisign_ReadPublicKeyFile(kPub.c_str(), &gKey) != MINISIGN_OK)
        return false;
    made = 1;
    return true;
}

int HashPiece(const unsigned char *p, size_t len, void *pContext)
{
    Minisign_HashUpdate((MinisignHash *)pContext, p, len);
    return 1;
}

void BM_TrustCheck(benchmark::State &state)
{
    if (!MakeFile()) {
        state.SkipWithError("cannot make the signed file");
        return;
    }
    static ArchDirectory dir;
    for (auto _ : state) {
        ArchDirectory_Init(&dir);
        unsigned char block[ARCH_SIGN_BLOCK_SIZE], digest[MINISIGN_HASH_LEN];
        uint64_t pos = 0;
        MinisignHash hash;
        Minisign_HashStart(&hash);
        if (!ArchDirectory_SetArchFile(&dir, kFile.c_str()) ||
            ArchDirectory_GetSignBlock(&dir, block, &pos) != 1 ||
            ArchDirectory_FeedStream(&dir, 0, pos + ARCH_SIGN_SIG_AT, HashPiece, &hash) != 1) {
            state.SkipWithError("cannot read the file");
            return;
        }
        Minisign_HashFinish(&hash, digest);
        if (Minisign_VerifyPrehash(&gKey, block + 8, block + ARCH_SIGN_SIG_AT, digest) !=
            MINISIGN_OK) {
            state.SkipWithError("the signature does not verify");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kPayload));
}

void RunCommand(benchmark::State &state, const std::string &cmd)
{
    if (!MakeFile()) {
        state.SkipWithError("cannot make the signed file");
        return;
    }
    for (auto _ : state) {
        if (Sh(cmd + " >/dev/null") != 0) {
            state.SkipWithError(("failed: " + cmd).c_str());
            return;
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kPayload));
}

void BM_MinisignVerify(benchmark::State &state)
{
    RunCommand(state, "minisign -Vm " + kFile + " -p " + kPub + " -q");
}

void BM_Sha256sum(benchmark::State &state)
{
    RunCommand(state, "sha256sum " + kFile);
}

BENCHMARK(BM_TrustCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
