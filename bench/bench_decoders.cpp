// Throughput of the engine's decoders and CRC-32 against zlib and
// libdeflate, measured in one run on a corpus of real files of this system.
//
// The corpus (about 50 MiB: programs from /usr/bin and text from
// /usr/share/doc, files taken in path order) is read at start, each file
// deflated on its own by zlib at level 6 (raw DEFLATE, as in a ZIP member)
// and imploded by the tests' implode encoder (literal tree, 8 KiB
// dictionary); the compressed members are kept in memory and written to
// files in a temporary directory, which is removed at the end.
//
// Our inflate and explode run in test mode: every byte goes through the
// engine's 2048-byte input buffer, the window, the output buffer and the
// CRC-32; only the file writes are switched off. Each is measured twice:
// from memory (the input buffer's refills are served from the compressed
// data in memory through input_source, and the positioning at each member
// is done here as the engine does it, from memory: no system call per
// block) and from the file (the engine's own positioning and read() of
// every 2048-byte block, as it reads an archive). zlib and libdeflate
// decode from memory to memory, without a CRC; libdeflate is measured a
// second time with its own CRC-32 of each member's output after the
// decoding ("libdeflate + crc32"), which is the work of a test: decode,
// checksum, write nowhere. Every decoder's output is checked once against
// the corpus before timing.
//
// After the benchmarks a summary gives each figure in MB/s (10^6 bytes of
// output per second) and as a ratio: inflate and CRC-32 to zlib, explode
// to our inflate, and our inflate to libdeflate's whole-buffer decoding
// with its CRC-32, which is a target: the engine's test mode at least as
// fast (judged by the measurement in turns, or by the summary's rows when
// that is left out). The ratio to libdeflate's decoding alone is printed
// beside it.
#include "unzip/unzip_internal.h"

#include "support/implode_encoder.h"
#include "support/tempdir.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

struct Member {
    size_t raw_off, raw_len;    // in g_raw
    size_t z_off, z_len;        // deflated, in g_z and the deflate file
    size_t i_off, i_len;        // imploded, in the implode file
    uint16_t i_flags;
    uint32_t crc;
};

std::vector<uint8_t> g_raw;
std::vector<uint8_t> g_z;
std::vector<uint8_t> g_imp;
std::vector<Member> g_members;
std::string g_dir, g_zpath, g_ipath;
size_t g_max_member;

constexpr size_t kProgramBytes = 25u << 20;
constexpr size_t kTextBytes = 25u << 20;
constexpr size_t kMaxFile = 8u << 20;

void Collect(const std::string &dir, std::vector<std::string> &out, bool text)
{
    for (const std::string &n : qvtest::ListDir(dir)) {
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && text) {
            Collect(p, out, text);
        } else if (S_ISREG(st.st_mode) && st.st_size > 0 && (size_t)st.st_size <= kMaxFile) {
            if (text && n.size() > 3 &&
                (n.compare(n.size() - 3, 3, ".gz") == 0 || n.compare(n.size() - 3, 3, ".xz") == 0))
                continue;               // already compressed
            out.push_back(p);
        }
    }
}

void AddFiles(const std::vector<std::string> &paths, size_t budget)
{
    size_t taken = 0;
    for (const std::string &p : paths) {
        if (taken >= budget)
            break;
        FILE *f = fopen(p.c_str(), "rb");
        if (!f)
            continue;
        std::vector<uint8_t> buf;
        uint8_t tmp[65536];
        size_t n;
        while ((n = fread(tmp, 1, sizeof(tmp), f)) > 0)
            buf.insert(buf.end(), tmp, tmp + n);
        fclose(f);
        if (buf.empty())
            continue;
        Member m{};
        m.raw_off = g_raw.size();
        m.raw_len = buf.size();
        g_raw.insert(g_raw.end(), buf.begin(), buf.end());
        g_members.push_back(m);
        taken += buf.size();
    }
}

void WriteAll(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

void BuildCorpus()
{
    std::vector<std::string> programs, texts;
    Collect("/usr/bin", programs, false);
    Collect("/usr/share/doc", texts, true);
    AddFiles(programs, kProgramBytes);
    AddFiles(texts, kTextBytes);

    std::vector<uint8_t> &imploded = g_imp;
    for (Member &m : g_members) {
        const uint8_t *p = g_raw.data() + m.raw_off;
        m.crc = (uint32_t)crc32(0, p, (uInt)m.raw_len);
        g_max_member = std::max(g_max_member, m.raw_len);

        z_stream zs{};
        deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::vector<uint8_t> out(deflateBound(&zs, m.raw_len));
        zs.next_in = const_cast<Bytef *>(p);
        zs.avail_in = (uInt)m.raw_len;
        zs.next_out = out.data();
        zs.avail_out = (uInt)out.size();
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
            exit(1);
        m.z_off = g_z.size();
        m.z_len = zs.total_out;
        g_z.insert(g_z.end(), out.begin(), out.begin() + zs.total_out);
        deflateEnd(&zs);

        ImplodeResult ir = implode_encode(p, m.raw_len, true, true);
        m.i_off = imploded.size();
        m.i_len = ir.data.size();
        m.i_flags = ir.flags;
        imploded.insert(imploded.end(), ir.data.begin(), ir.data.end());
    }

    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvbench.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        exit(1);
    g_dir = buf.data();
    g_zpath = g_dir + "/deflated";
    g_ipath = g_dir + "/imploded";
    WriteAll(g_zpath, g_z);
    WriteAll(g_ipath, imploded);
    printf("corpus: %zu files, %.1f MiB; deflated %.1f MiB, imploded %.1f MiB\n", g_members.size(),
           g_raw.size() / 1048576.0, g_z.size() / 1048576.0, imploded.size() / 1048576.0);
}

void RemoveCorpus()
{
    unlink(g_zpath.c_str());
    unlink(g_ipath.c_str());
    rmdir(g_dir.c_str());
}

// The compressed data served to the input buffer from memory, and the
// offset of the next block to serve.
const std::vector<uint8_t> *g_src;
size_t g_src_pos;

// input_source for the rows from memory: the next block, as read() of the
// file would give it.
ssize_t MemorySource(uint8_t *buf, size_t size)
{
    size_t n = std::min(size, g_src->size() - g_src_pos);
    memcpy(buf, g_src->data() + g_src_pos, n);
    g_src_pos += n;
    return (ssize_t)n;
}

// Positions the input at pos as seek_input_block does (the block that
// holds pos in the buffer, read afresh only when it is not there already),
// from memory.
void MemorySeek(int64_t pos)
{
    int32_t start = (int32_t)(pos & ~(int64_t)(INBUFSIZ - 1));
    int32_t valid;
    if (start == cur_zipfile_bufstart) {
        valid = incnt + (int32_t)(inptr - inbuf);
    } else {
        g_src_pos = (size_t)start;
        valid = (int32_t)MemorySource(inbuf, INBUFSIZ);
        cur_zipfile_bufstart = start;
    }
    int32_t k = std::min((int32_t)(pos - start), valid);
    inptr = inbuf + k;
    incnt = valid - k;
}

// Runs our decoder over every member of path (test mode), its blocks read
// from the file or served from memory. Returns the number of members whose
// result or CRC was wrong.
int DecodeAll(const std::string &path, bool imploded, bool from_memory)
{
    int bad = 0;
    QV_Init_extract();
    QV_Init_file_io();
    QV_Init_unzip();
    tflag = 1;
    g_src = imploded ? &g_imp : &g_z;
    g_src_pos = 0;
    input_source = from_memory ? MemorySource : NULL;
    if (decode_session_begin(path.c_str(), 0, -1) != 0)
        exit(1);
    for (const Member &m : g_members) {
        // Positioned as the engine positions at a member's data.
        int64_t pos = (int64_t)(imploded ? m.i_off : m.z_off);
        if (from_memory)
            MemorySeek(pos);
        else
            seek_input_block(pos);
        csize = (int32_t)(imploded ? m.i_len : m.z_len);
        outptr = outbuf;
        outcnt = 0;
        crc32val = 0xFFFFFFFFu;
        disk_full = 0;
        int r;
        if (imploded) {
            lrec.general_purpose_bit_flag = m.i_flags;
            ucsize = (uint32_t)m.raw_len;
            r = explode();
            if (r == DECODE_LEFTOVER)
                r = 0;
        } else {
            r = inflate();
        }
        FlushOutput();
        if (r != 0 || (crc32val ^ 0xFFFFFFFFu) != m.crc)
            bad++;
    }
    decode_session_end();
    input_source = NULL;
    return bad;
}

// Our decoder over the whole corpus: deflated or imploded members, from
// memory or from the file.
void RunOurs(benchmark::State &state, bool imploded, bool from_memory)
{
    for (auto _ : state)
        if (DecodeAll(imploded ? g_ipath : g_zpath, imploded, from_memory) != 0)
            state.SkipWithError("wrong output");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_raw.size());
}

void BM_InflateOurs(benchmark::State &state)
{
    RunOurs(state, false, true);
}

void BM_InflateOursFile(benchmark::State &state)
{
    RunOurs(state, false, false);
}

void BM_ExplodeOurs(benchmark::State &state)
{
    RunOurs(state, true, true);
}

void BM_ExplodeOursFile(benchmark::State &state)
{
    RunOurs(state, true, false);
}

// One pass of zlib over the deflated members into out. Returns the number
// of members it failed on.
int ZlibPass(z_stream *zs, std::vector<uint8_t> &out)
{
    int bad = 0;
    for (const Member &m : g_members) {
        inflateReset(zs);
        zs->next_in = g_z.data() + m.z_off;
        zs->avail_in = (uInt)m.z_len;
        zs->next_out = out.data();
        zs->avail_out = (uInt)m.raw_len;
        if (inflate(zs, Z_FINISH) != Z_STREAM_END)
            bad++;
    }
    benchmark::DoNotOptimize(out.data());
    return bad;
}

// The same for libdeflate; with_crc: each member's output also through
// libdeflate's CRC-32 and checked against the member's, as a test does.
int LibdeflatePass(struct libdeflate_decompressor *d, std::vector<uint8_t> &out, bool with_crc)
{
    int bad = 0;
    for (const Member &m : g_members) {
        size_t got = 0;
        if (libdeflate_deflate_decompress(d, g_z.data() + m.z_off, m.z_len, out.data(), m.raw_len,
                                          &got) != LIBDEFLATE_SUCCESS)
            bad++;
        else if (with_crc && libdeflate_crc32(0, out.data(), got) != m.crc)
            bad++;
    }
    benchmark::DoNotOptimize(out.data());
    return bad;
}

void BM_InflateZlib(benchmark::State &state)
{
    std::vector<uint8_t> out(g_max_member);
    z_stream zs{};
    inflateInit2(&zs, -15);
    for (auto _ : state)
        if (ZlibPass(&zs, out) != 0)
            state.SkipWithError("zlib failed");
    inflateEnd(&zs);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_raw.size());
}

void RunLibdeflate(benchmark::State &state, bool with_crc)
{
    std::vector<uint8_t> out(g_max_member);
    struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    for (auto _ : state)
        if (LibdeflatePass(d, out, with_crc) != 0)
            state.SkipWithError("libdeflate failed");
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_raw.size());
}

void BM_InflateLibdeflate(benchmark::State &state)
{
    RunLibdeflate(state, false);
}

void BM_InflateLibdeflateCrc(benchmark::State &state)
{
    RunLibdeflate(state, true);
}

// Milliseconds that f takes.
template <typename F> double TimeMs(F f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Our inflate (from memory), zlib, libdeflate and libdeflate with its
// CRC-32 over the corpus in turns, one pass of each per round, and the
// ratios of each round: on a machine shared with other work they then meet
// the same load, which runs seconds apart do not. Prints the median pass
// times and the median of the per-round ratios to zlib and of our speed to
// libdeflate's with and without the CRC-32; *vs_lib is the one with it (the
// same work as ours). Returns 0, or 1 when a decoder went wrong.
int InflateInTurns(int rounds, double *vs_lib)
{
    std::vector<uint8_t> out(g_max_member);
    z_stream zs{};
    inflateInit2(&zs, -15);
    struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    std::vector<double> ours, zlib, lib, libc, r_ours, r_lib, r_vs_lib, r_vs_libc;
    int bad = 0;
    for (int i = 0; i < rounds; i++) {
        ours.push_back(TimeMs([&] { bad += DecodeAll(g_zpath, false, true); }));
        zlib.push_back(TimeMs([&] { bad += ZlibPass(&zs, out); }));
        lib.push_back(TimeMs([&] { bad += LibdeflatePass(d, out, false); }));
        libc.push_back(TimeMs([&] { bad += LibdeflatePass(d, out, true); }));
        r_ours.push_back(zlib.back() / ours.back());
        r_lib.push_back(zlib.back() / lib.back());
        r_vs_lib.push_back(lib.back() / ours.back());
        r_vs_libc.push_back(libc.back() / ours.back());
    }
    inflateEnd(&zs);
    libdeflate_free_decompressor(d);
    if (bad) {
        fprintf(stderr, "inflate in turns: %d members decoded wrongly\n", bad);
        return 1;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    printf("\ninflate in turns (%d rounds, one pass of each per round; medians)\n", rounds);
    printf("  %-24s %9.1f ms  %5.2fx zlib (per round: %.2fx to %.2fx)\n", "ours, memory",
           median(ours), median(r_ours), *std::min_element(r_ours.begin(), r_ours.end()),
           *std::max_element(r_ours.begin(), r_ours.end()));
    printf("  %-24s %9.1f ms  %5.2fx zlib\n", "zlib", median(zlib), 1.0);
    printf("  %-24s %9.1f ms  %5.2fx zlib (per round: %.2fx to %.2fx)\n", "libdeflate", median(lib),
           median(r_lib), *std::min_element(r_lib.begin(), r_lib.end()),
           *std::max_element(r_lib.begin(), r_lib.end()));
    printf("  %-24s %9.1f ms\n", "libdeflate + crc32", median(libc));
    auto spread = [&](const char *what, const char *peer, const std::vector<double> &r) {
        printf("  %-24s %9.2fx %s (per round: %.2fx to %.2fx)\n", what, median(r), peer,
               *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    };
    spread("ours against libdeflate", "libdeflate + crc32", r_vs_libc);
    spread("ours against libdeflate", "libdeflate, decoding only", r_vs_lib);
    *vs_lib = median(r_vs_libc);
    return 0;
}

void BM_Crc32Ours(benchmark::State &state)
{
    uint32_t c = 0;
    for (auto _ : state) {
        crc32val = 0xFFFFFFFFu;
        c = UpdateCRC(g_raw.data(), (uint32_t)g_raw.size());
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_raw.size());
}

void BM_Crc32Zlib(benchmark::State &state)
{
    uLong c = 0;
    for (auto _ : state) {
        c = crc32(0, g_raw.data(), (uInt)g_raw.size());
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_raw.size());
}

BENCHMARK(BM_InflateOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InflateOursFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InflateLibdeflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InflateLibdeflateCrc)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Crc32Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Crc32Zlib)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ExplodeOurs)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExplodeOursFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output as usual (in colour only on a terminal, so that a log
// stays plain text), and each benchmark's rate kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mbps;

    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations == 0 || r.real_accumulated_time <= 0)
                continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            mbps[name] = (double)r.iterations * (double)g_raw.size() / r.real_accumulated_time /
                         1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    BuildCorpus();
    int bad_inflate = DecodeAll(g_zpath, false, true) + DecodeAll(g_zpath, false, false);
    int bad_explode = DecodeAll(g_ipath, true, true) + DecodeAll(g_ipath, true, false);
    if (bad_inflate || bad_explode) {
        fprintf(stderr, "decoders disagree with the corpus: inflate %d, explode %d members\n",
                bad_inflate, bad_explode);
        RemoveCorpus();
        return 1;
    }
    SummaryReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    // QV_BENCH_TURNS=0 leaves the measurement in turns out.
    const char *turns = getenv("QV_BENCH_TURNS");
    int rounds = turns ? atoi(turns) : 21;
    double vs_lib = 0;
    int turns_failed = rounds > 0 && InflateInTurns(rounds, &vs_lib) != 0;
    RemoveCorpus();
    if (turns_failed)
        return 1;

    auto get = [&](const char *name) {
        auto it = rep.mbps.find(name);
        return it == rep.mbps.end() ? 0.0 : it->second;
    };
    double zi = get("BM_InflateZlib"), zc = get("BM_Crc32Zlib"), oi = get("BM_InflateOurs");
    printf("\nsummary (MB/s of output)\n");
    auto line = [](const char *what, double v, double ref, const char *refname) {
        if (v <= 0)
            return;
        if (ref > 0)
            printf("  %-24s %9.1f MB/s  %5.2fx %s\n", what, v, v / ref, refname);
        else
            printf("  %-24s %9.1f MB/s\n", what, v);
    };
    line("inflate (ours, memory)", oi, zi, "zlib");
    line("inflate (ours, file)", get("BM_InflateOursFile"), zi, "zlib");
    line("inflate (zlib)", zi, zi, "zlib");
    line("inflate (libdeflate)", get("BM_InflateLibdeflate"), zi, "zlib");
    line("inflate (libdeflate+crc)", get("BM_InflateLibdeflateCrc"), zi, "zlib");
    line("crc32 (ours)", get("BM_Crc32Ours"), zc, "zlib");
    line("crc32 (zlib)", zc, zc, "zlib");
    line("explode (ours, memory)", get("BM_ExplodeOurs"), oi, "our inflate");
    line("explode (ours, file)", get("BM_ExplodeOursFile"), oi, "our inflate");
    double li = get("BM_InflateLibdeflate"), lc = get("BM_InflateLibdeflateCrc");
    line("inflate (ours) against", oi, lc, "libdeflate + crc32");
    line("inflate (ours) against", oi, li, "libdeflate, decoding only");
    const char *judged = "in turns";
    if (rounds <= 0) {
        vs_lib = lc > 0 ? oi / lc : 0;
        judged = "two-second rows";
    }
    printf("\ntarget: %-48s at least 1x: %.3fx %s (%s)\n",
           "inflate, engine's test mode / libdeflate+crc32", vs_lib, vs_lib >= 1 ? "met" : "MISSED",
           judged);
    return 0;
}
