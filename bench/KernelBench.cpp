// The kernel benchmarks. Every figure is measured side by side in one run:
// the plain loops (ReferenceKernels) on one thread, the host backend's twins
// on one thread and on all threads. Throughput is in cell-samples per second:
// one gene pair or triplet evaluated on one sample, counting only the cells
// the kernel really computes (i > j, or i > j > k). Every timed result is also
// compared with the plain loops bit for bit.
#include "KernelBench.h"

#include "search/Buffers.h"
#include "search/SearchSupport.h"
#include "search/Selection.h"
#include "kernels/cpu/CpuKernels.h"
#include "kernels/cpu/HostRuntime.h"
#include "kernels/cpu/ReferenceKernels.h"
#include "common/ThreadPool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace bench {

namespace {

// The instruction set the pair and matrix triplet kernels really run with
// (they have no AVX-512 path: asked for it, they run their AVX2 one).
const char* kernelIsa(const HostRuntime& rt)
{
    cpu::KernelExec exec;
    exec.isa = rt.isa();
    return cpu::isaName(cpu::detail::effectiveIsa(exec));
}

constexpr unsigned kClass1 = 95;  // the shape of the ALL data: 95 + 33 samples
constexpr unsigned kClass2 = 33;


// A staged class block of n samples: each a random ordering of the ranks
// 1..G, padded with 0.0 to row stride P.
std::vector<float> rankBlock(unsigned n, unsigned G, unsigned P, std::mt19937& rng)
{
    std::vector<float> x(static_cast<std::size_t>(n) * P, 0.0f);
    for (unsigned s = 0; s < n; ++s) {
        float* row = x.data() + static_cast<std::size_t>(s) * P;
        for (unsigned g = 0; g < G; ++g) row[g] = static_cast<float>(g + 1);
        std::shuffle(row, row + G, rng);
    }
    return x;
}

// A device buffer that the benchmark cannot go on without.
template <class T>
struct Obtained : DeviceBuffer<T> {
    Obtained(Runtime& rt, std::size_t count) : DeviceBuffer<T>(rt)
    {
        if (!this->obtain(count)) {
            std::fprintf(stderr, "velmora_bench: cannot obtain %zu bytes\n", count * sizeof(T));
            std::exit(1);
        }
    }
};

const char* verdict(bool same) { return same ? "identical bits" : "DIFFERENT BITS"; }

// ------------------------------------------------------------------ selection

using search::Pick;

// DisjointPairKernel's passes on the device matrix: upload the staged matrix,
// then per pass the shared selection step (row maxima, their maximum, two clears).
std::vector<Pick> selectPairs(HostRuntime& rt, float* work, const float* staged, unsigned P,
                              unsigned G, int passes)
{
    search::SelectionBuffers sel(rt);
    search::obtainSearchBuffers(sel, P, "bench");
    search::obtainOrThrow(sel.hMask, P, "bench");
    search::obtainOrThrow(sel.hZero, 1, "bench");
    search::obtainOrThrow(sel.dMask, P, "bench");
    search::obtainOrThrow(sel.dZero, 1, "bench");
    std::fill(sel.hMask.get(), sel.hMask.get() + P, 0.0f);
    sel.hZero.get()[0] = 0.0f;
    rt.memcpy(work, staged, static_cast<std::size_t>(P) * P * sizeof(float), CopyKind::HostToDevice);
    search::uploadOrThrow(rt, sel.dMask, sel.hMask, "bench");
    search::uploadOrThrow(rt, sel.dZero, sel.hZero, "bench");
    std::vector<Pick> picks;
    Pick pick{};
    for (int pass = 0; pass < passes; ++pass) {
        if (!search::selectBest(rt, sel, work, P, G, "bench", pick)) break;
        picks.push_back(pick);
        search::clearPick(rt, sel, work, P, pick, "bench");
    }
    return picks;
}

// ------------------------------------------------------------------ pair kernel

void pairBenchmark(unsigned G, const Options& o, HostRuntime& rt, bool withSelection)
{
    const unsigned P = static_cast<unsigned>(search::paddedCount(G, 16));
    std::mt19937 rng(20240 + G);
    const auto c1 = rankBlock(kClass1, G, P, rng);
    const auto c2 = rankBlock(kClass2, G, P, rng);
    const std::size_t cells = static_cast<std::size_t>(P) * P;
    heading("pair kernel (tspKernel), " + std::to_string(G) + " genes (P = " + std::to_string(P) +
            "), " + std::to_string(kClass1) + " + " + std::to_string(kClass2) + " samples");

    Obtained<float> d1(rt, c1.size()), d2(rt, c2.size());
    Obtained<float> pri(rt, cells), sec(rt, cells);
    Obtained<int> dir(rt, cells);
    rt.memcpy(d1.get(), c1.data(), c1.size() * sizeof(float), CopyKind::HostToDevice);
    rt.memcpy(d2.get(), c2.data(), c2.size() * sizeof(float), CopyKind::HostToDevice);
    const PairKernelArgs args{d1.get(), d2.get(), kClass1, kClass2, P, pri.get(), sec.get(), dir.get()};
    const double samples = kClass1 + kClass2;

    // The plain loop over the whole matrix, or over its first rows only when
    // the whole would take minutes (the rate per cell does not depend on i).
    const unsigned refRows = G <= 2000 ? P : 1024;
    const LaunchShape refShape{{refRows / 16, P / 16, 1}, {16, 16, 1}};
    std::vector<float> rp(static_cast<std::size_t>(refRows) * P), rs(rp.size());
    std::vector<int> rd(rp.size());
    const PairKernelArgs refArgs{d1.get(), d2.get(), kClass1, kClass2, P, rp.data(), rs.data(), rd.data()};
    const double refCells = 0.5 * refRows * (refRows - 1.0) * samples;
    const double tRef = bestSeconds(1, false, [&] { reference::tspKernel(refShape, refArgs); });
    const double refRate = refCells / tRef;

    const LaunchShape shape{{P / 16, P / 16, 1}, {16, 16, 1}};
    const double allCells = 0.5 * P * (P - 1.0) * samples;
    cpu::KernelExec single;
    single.isa = rt.isa();
    const double t1 = bestSeconds(o.repeats, true, [&] { cpu::tspKernel(shape, args, single); });
    const double tN = bestSeconds(o.repeats, true, [&] { rt.launch(shape, args); });
    const bool same = std::memcmp(rp.data(), pri.get(), rp.size() * 4) == 0 &&
                      std::memcmp(rs.data(), sec.get(), rs.size() * 4) == 0 &&
                      std::memcmp(rd.data(), dir.get(), rd.size() * 4) == 0;

    row(refRows == P ? "reference, 1 thread" : "reference, 1 thread (" + std::to_string(refRows) + " rows)",
        tRef, refCells, "cell-samples", 0, 0);
    row(std::string("host ") + kernelIsa(rt) + ", 1 thread", t1, allCells, "cell-samples",
        (allCells / t1) / refRate, 0);
    row(std::string("host ") + kernelIsa(rt) + ", " + std::to_string(rt.threads()) + " threads", tN,
        allCells, "cell-samples", (allCells / tN) / refRate, t1 / tN);
    std::printf("  host against reference: %s; %u threads reach %.0f%% of threads x one-thread rate\n",
                verdict(same), rt.threads(), 100.0 * (t1 / tN) / rt.threads());

    if (!withSelection) return;
    heading("disjoint pair selection, 10 passes on the " + std::to_string(G) + "-gene primary matrix");
    void* stagedRaw = nullptr;
    if (!rt.mallocHost(&stagedRaw, cells * sizeof(float))) {
        std::fprintf(stderr, "velmora_bench: cannot obtain the staged matrix\n");
        return;
    }
    float* staged = static_cast<float*>(stagedRaw);
    rt.memcpy(staged, pri.get(), cells * sizeof(float), CopyKind::DeviceToHost);
    // The selection works on its own device copy, as DisjointPairKernel does;
    // the score matrices are no longer needed, so the primary buffer serves.
    std::vector<Pick> cached, plain;
    const double tUpload = bestSeconds(1, true, [&] {
        rt.memcpy(pri.get(), staged, cells * sizeof(float), CopyKind::HostToDevice);
    });
    rt.setSelectionCache(true);
    const unsigned long long before = rt.selectionRowsScanned();
    const double tCached = bestSeconds(o.repeats, true, [&] { cached = selectPairs(rt, pri.get(), staged, P, G, 10); });
    const unsigned long long scanned = rt.selectionRowsScanned() - before;
    rt.setSelectionCache(false);
    const double tPlain = bestSeconds(o.repeats, true, [&] { plain = selectPairs(rt, pri.get(), staged, P, G, 10); });
    rt.setSelectionCache(true);
    bool samePicks = cached.size() == plain.size();
    for (std::size_t p = 0; samePicks && p < cached.size(); ++p)
        samePicks = cached[p].row == plain[p].row && cached[p].column == plain[p].column &&
                    std::memcmp(&cached[p].score, &plain[p].score, sizeof(float)) == 0;
    rt.freeHost(staged);
    std::printf("  upload of the matrix (H2D, %zu MB)       %10.4f s\n", cells * 4 >> 20, tUpload);
    std::printf("  selection with the row cache            %10.4f s  (%.1f rows scanned per run)\n",
                tCached, static_cast<double>(scanned) / (o.repeats + 1));
    std::printf("  selection rescanning every row          %10.4f s\n", tPlain);
    std::printf("  pair kernel, all threads, for scale     %10.4f s\n", tN);
    std::printf("  %zu pairs picked; cached and rescanning picks: %s\n", cached.size(),
                samePicks ? "identical" : "DIFFERENT");
}

// ------------------------------------------------------------------ triplet kernel

void tripletBenchmark(unsigned G, const Options& o, HostRuntime& rt)
{
    const unsigned P = static_cast<unsigned>(search::paddedCount(G, 8));
    std::mt19937 rng(4711 + G);
    const auto c1 = rankBlock(kClass1, G, P, rng);
    const auto c2 = rankBlock(kClass2, G, P, rng);
    const std::size_t cells = static_cast<std::size_t>(P) * P;
    heading("triplet kernel (tstKernel), " + std::to_string(G) + " genes (P = " + std::to_string(P) +
            "), " + std::to_string(kClass1) + " + " + std::to_string(kClass2) + " samples");
    Obtained<float> d1(rt, c1.size()), d2(rt, c2.size()), scores(rt, cells);
    rt.memcpy(d1.get(), c1.data(), c1.size() * sizeof(float), CopyKind::HostToDevice);
    rt.memcpy(d2.get(), c2.data(), c2.size() * sizeof(float), CopyKind::HostToDevice);
    const LaunchShape shape{{P / 8, P / 8, 1}, {8, 8, 1}};
    const double samples = kClass1 + kClass2;
    auto computed = [&](unsigned k) {
        return k + 2 >= P ? 0.0 : 0.5 * (P - k - 1.0) * (P - k - 2.0) * samples;
    };
    auto args = [&](unsigned k, float* out) {
        return TripletKernelArgs{d1.get(), d2.get(), kClass1, kClass2, P, k, out};
    };

    // A few third genes spread over the range, for all three.
    const std::vector<unsigned> ks = {0, G / 4, G / 2, 3 * G / 4};
    double someCells = 0;
    for (unsigned k : ks) someCells += computed(k);
    std::vector<std::vector<float>> want(ks.size(), std::vector<float>(cells));
    const double tRef = bestSeconds(1, false, [&] {
        for (std::size_t q = 0; q < ks.size(); ++q) reference::tstKernel(shape, args(ks[q], want[q].data()));
    });
    cpu::KernelExec single;
    single.isa = rt.isa();
    bool same = true;
    // These launches are short: take the best of more runs.
    const unsigned shortRepeats = std::max(o.repeats, 20u);
    const double t1 = bestSeconds(shortRepeats, true, [&] {
        for (unsigned k : ks) cpu::tstKernel(shape, args(k, scores.get()), single);
    });
    const double tN = bestSeconds(shortRepeats, true, [&] {
        for (unsigned k : ks) rt.launch(shape, args(k, scores.get()));
    });
    for (std::size_t q = 0; q < ks.size(); ++q) {
        rt.launch(shape, args(ks[q], scores.get()));
        same = same && std::memcmp(want[q].data(), scores.get(), cells * 4) == 0;
    }
    const double refRate = someCells / tRef;
    row("reference, 1 thread (4 third genes)", tRef, someCells, "cell-samples", 0, 0);
    row(std::string("host ") + kernelIsa(rt) + ", 1 thread", t1, someCells, "cell-samples",
        (someCells / t1) / refRate, 0);
    row(std::string("host ") + kernelIsa(rt) + ", " + std::to_string(rt.threads()) + " threads", tN,
        someCells, "cell-samples", (someCells / tN) / refRate, t1 / tN);

    // The whole search: every third gene, as TST launches them.
    double allCells = 0;
    for (unsigned k = 0; k < G; ++k) allCells += computed(k);
    const double w1 = bestSeconds(1, false, [&] {
        for (unsigned k = 0; k < G; ++k) cpu::tstKernel(shape, args(k, scores.get()), single);
    });
    const double wN = bestSeconds(o.repeats, true, [&] {
        for (unsigned k = 0; k < G; ++k) rt.launch(shape, args(k, scores.get()));
    });
    row("host, 1 thread, all " + std::to_string(G) + " third genes", w1, allCells, "cell-samples",
        (allCells / w1) / refRate, 0);
    row("host, " + std::to_string(rt.threads()) + " threads, all third genes", wN, allCells,
        "cell-samples", (allCells / wN) / refRate, w1 / wN);
    std::printf("  host against reference: %s\n", verdict(same));
}

}  // namespace

void runKernelBenchmarks(const Options& o)
{
    HostRuntime rt(o.threads);
    std::printf("velmora kernel benchmark: %s, instruction set %s, best of %u runs\n",
                rt.describe().c_str(), cpu::isaName(rt.isa()), o.repeats);
    // All-thread figures suffer when other work shares the machine.
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char load[64] = {0};
        if (std::fgets(load, sizeof load, f) != nullptr) std::printf("load average at start: %s", load);
        std::fclose(f);
    }
    pairBenchmark(2000, o, rt, false);
    if (!o.quick) pairBenchmark(12625, o, rt, true);
    tripletBenchmark(150, o, rt);
    tripletBenchmark(400, o, rt);
}

}  // namespace bench
}  // namespace velmora
