#include "triplets/TripletCandidates.h"

#include "common/ThreadPool.h"
#include "error/GeneralException.h"
#include "kernels/CellMath.h"
#include "search/Buffers.h"
#include "search/ClassBlocks.h"
#include "search/SearchSupport.h"
#include "triplets/TST.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace velmora {

namespace {

constexpr const char* kOrigin = "TST";
// The padded gene count is a multiple of 8, as in TST.
constexpr unsigned kEdge = 8;
// Cells picked per third gene, and the candidates a row keeps for them.
constexpr unsigned kPicks = 3;
constexpr unsigned kKeep = 2 * kPicks - 1;
// Masks and candidates of a tile take about this much memory at most.
constexpr std::uint64_t kTileBytes = std::uint64_t(256) << 20;
constexpr unsigned kMostSlots = cell::kTripletSlotsPerBlock;
// A tile's third genes are a multiple of this.
constexpr unsigned kSlotStep = 8;

// Cells i > j > k with k the third gene: pairs of the genes above it.
std::uint64_t tripletsAbove(unsigned genes, unsigned k)
{
    const std::uint64_t above = k + 1 < genes ? genes - 1 - k : 0;
    return above * (above - (above > 0 ? 1 : 0)) / 2;
}

}  // namespace

unsigned tripletTileSlots(unsigned genes, unsigned words)
{
    // Per slot: less and equal masks of every gene, and the candidates of
    // every row on the device and on the host.
    const std::uint64_t perSlot =
        std::uint64_t(std::max(genes, 1u)) * (16ull * words + 16ull * kKeep);
    const std::uint64_t fit = kTileBytes / perSlot / kSlotStep * kSlotStep;
    return static_cast<unsigned>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(fit, kSlotStep), kMostSlots));
}

namespace {

// pickTriplets over every row at every pick.
void picksOfAllRows(const float* values, const unsigned* columns, unsigned rows, unsigned rowBegin,
                    unsigned keep, unsigned k, unsigned genes, std::vector<ScoreElement>& out)
{
    std::vector<unsigned> removed;  // at most 2 x (kPicks - 1) genes
    std::vector<unsigned> next(rows, 0);
    auto gone = [&](unsigned g) {
        return std::find(removed.begin(), removed.end(), g) != removed.end();
    };
    for (unsigned pick = 0; pick < kPicks; ++pick) {
        bool found = false;
        unsigned bestRow = 0, bestColumn = 0;
        float best = 0.0f;
        for (unsigned b = 0; b < rows; ++b) {
            const unsigned r = rowBegin + b;
            if (r >= genes) break;
            if (!removed.empty() && gone(r)) continue;
            const float* v = values + std::size_t(b) * keep;
            const unsigned* c = columns + std::size_t(b) * keep;
            // A row's list is in its own candidate order: its best cell left
            // is the first whose column is still there.
            unsigned& q = next[b];
            while (q < keep && c[q] != cell::kNoColumn && !removed.empty() && gone(c[q])) ++q;
            if (q == keep || c[q] == cell::kNoColumn) continue;
            // Larger score first; equal scores: the row first in tree order.
            if (!found || v[q] > best ||
                (v[q] == best && cell::treeOrderKey(r) < cell::treeOrderKey(bestRow))) {
                found = true;
                best = v[q];
                bestRow = r;
                bestColumn = c[q];
            }
        }
        if (!found) break;
        ScoreElement triplet{};
        triplet.indexi = bestColumn;
        triplet.indexj = bestRow;
        triplet.indexk = k;
        triplet.primary = best;
        triplet.secondary = -1.0f;
        out.push_back(triplet);
        removed.push_back(bestRow);
        removed.push_back(bestColumn);
    }
}

}  // namespace

void pickTriplets(const float* values, const unsigned* columns, unsigned rows, unsigned rowBegin,
                  unsigned keep, unsigned k, unsigned genes, std::vector<ScoreElement>& out)
{
    // The rows whose first cells lead, in the order the maximum search takes
    // them: at every pick a row's best cell left is the first of its list
    // whose column is still there, never before its first cell. So while the
    // best of the leading rows' cells left comes before the first cell of
    // the last leading row, no other row can beat it; otherwise every row is
    // searched again.
    struct Lead {
        float value;
        unsigned key, b, q;
    };
    auto before = [](const Lead& x, const Lead& y) {
        return x.value > y.value || (x.value == y.value && x.key < y.key);
    };
    constexpr unsigned kLeads = 16;
    Lead lead[kLeads];
    unsigned n = 0;
    const unsigned count = rowBegin < genes ? std::min(rows, genes - rowBegin) : 0u;
    for (unsigned b = 0; b < count; ++b) {
        const std::size_t at = std::size_t(b) * keep;
        if (columns[at] == cell::kNoColumn) continue;
        const float v = values[at];
        if (n == kLeads && v < lead[n - 1].value) continue;
        const Lead x{v, cell::treeOrderKey(rowBegin + b), b, 0};
        if (n == kLeads && !before(x, lead[n - 1])) continue;
        unsigned e = n < kLeads ? n++ : kLeads - 1;
        while (e > 0 && before(x, lead[e - 1])) {
            lead[e] = lead[e - 1];
            --e;
        }
        lead[e] = x;
    }
    const bool everyRow = n < kLeads;
    const Lead last = n > 0 ? lead[n - 1] : Lead{};
    unsigned removed[2 * kPicks];
    unsigned gone = 0;
    auto isGone = [&](unsigned g) {
        for (unsigned e = 0; e < gone; ++e)
            if (removed[e] == g) return true;
        return false;
    };
    const std::size_t first = out.size();
    for (unsigned pick = 0; pick < kPicks; ++pick) {
        int best = -1;
        Lead bestCell{};
        for (unsigned e = 0; e < n; ++e) {
            Lead& l = lead[e];
            if (l.q == keep) continue;  // the row is gone or has no cell left
            const std::size_t at = std::size_t(l.b) * keep;
            if (isGone(rowBegin + l.b)) {
                l.q = keep;
                continue;
            }
            while (l.q < keep && columns[at + l.q] != cell::kNoColumn && isGone(columns[at + l.q]))
                ++l.q;
            if (l.q == keep || columns[at + l.q] == cell::kNoColumn) {
                l.q = keep;
                continue;
            }
            const Lead now{values[at + l.q], l.key, l.b, l.q};
            if (best < 0 || before(now, bestCell)) {
                best = static_cast<int>(e);
                bestCell = now;
            }
        }
        if (!everyRow && (best < 0 || !before(bestCell, last))) {
            // A row beyond the leading ones may come first.
            out.resize(first);
            picksOfAllRows(values, columns, rows, rowBegin, keep, k, genes, out);
            return;
        }
        if (best < 0) break;
        const unsigned row = rowBegin + bestCell.b;
        const unsigned column = columns[std::size_t(bestCell.b) * keep + bestCell.q];
        ScoreElement triplet{};
        triplet.indexi = column;
        triplet.indexj = row;
        triplet.indexk = k;
        triplet.primary = bestCell.value;
        triplet.secondary = -1.0f;
        out.push_back(triplet);
        removed[gone++] = row;
        removed[gone++] = column;
    }
}

namespace {

// The picks of a tile's third genes kFirst + s * stride, s < kCount, from
// their candidates (slot s's rows at s * rows * kKeep), appended in slot
// order; a large tile's slots are shared out over threads in runs.
void tilePicks(const float* values, const unsigned* columns, unsigned rows, unsigned rowBegin,
               unsigned kFirst, unsigned stride, unsigned kCount, unsigned genes,
               std::vector<ScoreElement>& out)
{
    auto picks = [&](unsigned s0, unsigned s1, std::vector<ScoreElement>& to) {
        for (unsigned s = s0; s < s1; ++s) {
            const std::size_t at = std::size_t(s) * rows * kKeep;
            pickTriplets(values + at, columns + at, rows, rowBegin, kKeep, kFirst + s * stride,
                         genes, to);
        }
    };
    // Runs of at least 8 slots of 512 rows and more.
    constexpr unsigned kRun = 8;
    constexpr unsigned kRows = 512;
    const unsigned runs =
        rows < kRows ? 1u : std::min(ThreadPool::defaultThreads(), (kCount + kRun - 1) / kRun);
    if (runs <= 1) return picks(0, kCount, out);
    const unsigned per = (kCount + runs - 1) / runs;
    std::vector<std::vector<ScoreElement>> parts(runs);
    std::vector<std::exception_ptr> failures(runs);
    std::vector<std::thread> threads;
    threads.reserve(runs);
    auto run = [&](unsigned r) {
        try {
            picks(std::min(kCount, r * per), std::min(kCount, (r + 1) * per), parts[r]);
        } catch (...) {
            failures[r] = std::current_exception();
        }
    };
    // The first run on this thread, the others on threads of their own
    // (where one cannot be started, its run is made here too).
    std::vector<unsigned> here = {0};
    for (unsigned r = 1; r < runs; ++r) {
        try {
            threads.emplace_back(run, r);
        } catch (const std::system_error&) {
            here.push_back(r);
        }
    }
    for (unsigned r : here) run(r);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
    for (const std::vector<ScoreElement>& part : parts)
        out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

std::vector<ScoreElement> streamingTripletPicks(const float* class1, const float* class2,
                                                unsigned genes1, unsigned samples1, unsigned genes2,
                                                unsigned samples2, unsigned first, unsigned stride,
                                                Runtime& runtime, const TripletProgress& progress)
{
    using namespace search;
    if (stride == 0) throw GeneralException("The third genes' stride must be at least 1", kOrigin);
    checkClassBlocks(kOrigin, genes1, samples1, genes2, samples2);
    const unsigned G = genes1;
    if (G == 0) return {};
    const unsigned P = checkedPaddedSide(kOrigin, G, kEdge, samples1, samples2);

    const unsigned words1 = (samples1 + 63) / 64, words2 = (samples2 + 63) / 64;
    const unsigned words = words1 + words2;
    const unsigned tile = tripletTileSlots(G, words);
    // This search's third genes, and the rows a tile's candidates take at
    // most (those above its first third gene).
    const std::uint64_t thirdGenes = first < G ? (std::uint64_t(G) - 1 - first) / stride + 1 : 0;
    const std::uint64_t slots = std::min<std::uint64_t>(tile, thirdGenes);
    const std::uint64_t rows = first + 2 < G ? G - first - 2 : 0;

    const std::uint64_t maskWords = slots * G * words;
    const std::uint64_t candidateSlots = slots * rows * kKeep;
    const std::uint64_t deviceBytes = DeviceClassBlocks::deviceBytes(samples1, samples2, P) +
                                      2 * maskWords * 8 + candidateSlots * 8;
    checkDeviceMemory(runtime, kOrigin, G, deviceBytes);
    checkHostMemory(runtime, kOrigin, G, deviceBytes,
                    DeviceClassBlocks::stagingBytes(runtime, samples1, samples2, P) +
                        candidateSlots * 8 + std::uint64_t(kPicks) * G * 20);
    // Without a third gene that has a triplet there is nothing for the device to do.
    if (rows == 0) return {};

    std::uint64_t total = 0;
    for (std::uint64_t k = first; k < G; k += stride) total += tripletsAbove(G, unsigned(k));

    DeviceClassBlocks classes(runtime);
    DeviceBuffer<float> dValues(runtime);
    DeviceBuffer<unsigned long long> dLess(runtime), dEqual(runtime);
    DeviceBuffer<unsigned> dColumns(runtime);
    PageLockedBuffer<float> hValues(runtime);
    PageLockedBuffer<unsigned> hColumns(runtime);

    classes.upload(class1, samples1, class2, samples2, G, P, kOrigin);
    obtainOrThrow(dLess, maskWords, kOrigin);
    obtainOrThrow(dEqual, maskWords, kOrigin);
    obtainOrThrow(dValues, candidateSlots, kOrigin);
    obtainOrThrow(dColumns, candidateSlots, kOrigin);
    obtainOrThrow(hValues, candidateSlots, kOrigin);
    obtainOrThrow(hColumns, candidateSlots, kOrigin);

    // The counting assumes no NaN: with one, every cell in sample order.
    unsigned sampleOrder = 0;
    for (std::size_t e = 0; e < std::size_t(samples1) * G && !sampleOrder; ++e)
        sampleOrder = class1[e] != class1[e];
    for (std::size_t e = 0; e < std::size_t(samples2) * G && !sampleOrder; ++e)
        sampleOrder = class2[e] != class2[e];

    std::vector<ScoreElement> result;
    std::uint64_t done = 0;
    for (std::uint64_t t0 = 0; t0 < thirdGenes; t0 += tile) {
        const unsigned kFirst = static_cast<unsigned>(first + t0 * stride);
        const unsigned kCount =
            static_cast<unsigned>(std::min<std::uint64_t>(tile, thirdGenes - t0));
        // The rows that can hold a cell: above the tile's first third gene
        // and its next gene. Third genes only grow from tile to tile.
        const unsigned rowBegin = kFirst + 2;
        if (rowBegin >= G) break;
        const unsigned tileRows = G - rowBegin;

        LaunchShape maskShape;
        maskShape.grid = {static_cast<unsigned>((std::uint64_t(G) * words + cell::kMaxBlock - 1) /
                                                cell::kMaxBlock),
                          kCount, 1};
        maskShape.block = {cell::kMaxBlock, 1, 1};
        launchOrThrow(runtime, maskShape,
                      TripletMaskKernelArgs{classes.first(), classes.second(), samples1, samples2,
                                            P, G, kFirst, stride, kCount, words1, words2,
                                            dLess.get(), dEqual.get()},
                      kOrigin);

        LaunchShape candidateShape;
        candidateShape.grid = {
            tileRows, (kCount + cell::kTripletSlotsPerBlock - 1) / cell::kTripletSlotsPerBlock, 1};
        candidateShape.block = {cell::kMaxBlock, 1, 1};
        launchOrThrow(runtime, candidateShape,
                      TripletCandidatesKernelArgs{
                          classes.first(), classes.second(), samples1, samples2, P, G, kFirst,
                          stride, kCount, words1, words2, dLess.get(), dEqual.get(), rowBegin,
                          kKeep, sampleOrder, dValues.get(), dColumns.get()},
                      kOrigin);
        synchronizeOrThrow(runtime, kOrigin);
        const std::size_t got = std::size_t(kCount) * tileRows * kKeep;
        downloadOrThrow(runtime, hValues, dValues, got, kOrigin);
        downloadOrThrow(runtime, hColumns, dColumns, got, kOrigin);

        tilePicks(hValues.get(), hColumns.get(), tileRows, rowBegin, kFirst, stride, kCount, G,
                  result);
        for (unsigned s = 0; s < kCount; ++s) done += tripletsAbove(G, kFirst + s * stride);
        if (progress) progress(static_cast<std::size_t>(done), static_cast<std::size_t>(total));
    }

    classes.release();
    dLess.release();
    dEqual.release();
    dValues.release();
    dColumns.release();
    hValues.release();
    hColumns.release();
    return result;
}

std::vector<ScoreElement> streamingTST(const float* class1, const float* class2, unsigned genes1,
                                       unsigned samples1, unsigned genes2, unsigned samples2,
                                       Runtime& runtime, const TripletProgress& progress)
{
    std::vector<ScoreElement> result = streamingTripletPicks(
        class1, class2, genes1, samples1, genes2, samples2, 0, 1, runtime, progress);
    // Stable, so that among equal scores the record picked first stays first.
    std::stable_sort(result.begin(), result.end(), sort_pred_tst);
    return result;
}

}  // namespace velmora
