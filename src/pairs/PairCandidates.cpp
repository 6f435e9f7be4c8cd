#include "pairs/PairCandidates.h"

#include "error/GeneralException.h"
#include "kernels/CellMath.h"
#include "kernels/LaunchLimits.h"
#include "kernels/PairGeometry.h"
#include "pairs/DisjointPair.h"
#include "search/Buffers.h"
#include "search/SearchSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmora {

namespace {

constexpr const char* kOrigin = "TSP";
// Edge of the pair kernels' square thread blocks; the padded gene count is a
// multiple of it.
constexpr unsigned kEdge = 16;
// A band of scores takes at most this much device memory, whatever the gene
// count (and at least 16 rows).
constexpr std::size_t kBandBytes = std::size_t(64) << 20;

unsigned keepFor(unsigned maxPairs) { return maxPairs == 0 ? 0u : 2 * maxPairs - 1; }

// Rows of a band: a multiple of 16 within the budget.
unsigned bandRows(unsigned P)
{
    const std::size_t fit = kBandBytes / (std::size_t(P) * sizeof(float)) / kEdge * kEdge;
    return static_cast<unsigned>(std::min<std::size_t>(std::max<std::size_t>(fit, kEdge), P));
}

// The secondary score of cell (row, column) with row > column, as the pair
// kernel computes it: every sample of each class in order.
float secondaryScore(const float* class1, const float* class2, unsigned genes, unsigned samples1,
                     unsigned samples2, unsigned row, unsigned column)
{
    float count = 0.0f, sum = 0.0f, p1 = 0.0f, mu1 = 0.0f, p2 = 0.0f, mu2 = 0.0f;
    for (std::size_t s = 0; s < samples1; ++s)
        cell::pairAccumulate(class1[s * genes + row], class1[s * genes + column], count, sum);
    cell::pairClassStats(count, sum, samples1, p1, mu1);
    count = 0.0f;
    sum = 0.0f;
    for (std::size_t s = 0; s < samples2; ++s)
        cell::pairAccumulate(class2[s * genes + row], class2[s * genes + column], count, sum);
    cell::pairClassStats(count, sum, samples2, p2, mu2);
    float primary = 0.0f, secondary = 0.0f;
    int direction = 0;
    cell::pairResult(p1, mu1, p2, mu2, primary, secondary, direction);
    return secondary;
}

}  // namespace

std::size_t pairBandBytes() { return kBandBytes; }

unsigned pairBandRows(unsigned P) { return bandRows(P); }

std::vector<PairBandLaunch> pairBandLaunches(unsigned rowBegin, unsigned rows)
{
    std::vector<PairBandLaunch> launches;
    const std::uint64_t end = std::uint64_t(rowBegin) + rows;
    std::uint64_t start = rowBegin;
    while (start < end) {
        const unsigned from = static_cast<unsigned>(start);
        const unsigned left = static_cast<unsigned>(end - start);
        unsigned take = left;
        if (pairgrid::bandTiles(from, left) > kMaxGridX) {
            // The most whole tile rows whose tiles one grid holds (a single
            // tile row always fits: it has at most 2^32 / kTileColumns tiles).
            unsigned low = 1, high = pairgrid::tileRows(left);
            while (low + 1 < high) {
                const unsigned mid = low + (high - low) / 2;
                if (pairgrid::bandTiles(from, mid * pairgrid::kTileRows) <= kMaxGridX)
                    low = mid;
                else
                    high = mid;
            }
            take = low * pairgrid::kTileRows;
        }
        // A band of row 0 alone has no cell below the diagonal.
        if (pairgrid::bandTiles(from, take) > 0)
            launches.push_back({from, take, pairgrid::bandShape(from, take)});
        start += take;
    }
    return launches;
}

PairCandidates scorePairCandidates(const float* class1, const float* class2, unsigned genes1,
                                   unsigned samples1, unsigned genes2, unsigned samples2,
                                   unsigned maxPairs, Runtime& runtime, unsigned bandRowsWanted)
{
    return scorePairCandidateRows(class1, class2, genes1, samples1, genes2, samples2, maxPairs, 0,
                                  genes1, runtime, bandRowsWanted);
}

std::vector<unsigned> balancedRowBoundaries(unsigned genes, unsigned parts)
{
    std::vector<unsigned> bounds(parts + 1, genes);
    bounds[0] = 0;
    for (unsigned p = 1; p < parts; ++p) {
        const double at = genes * std::sqrt(static_cast<double>(p) / parts);
        bounds[p] = std::min(genes, static_cast<unsigned>(std::lround(at / kEdge)) * kEdge);
        bounds[p] = std::max(bounds[p], bounds[p - 1]);
    }
    return bounds;
}

PairCandidates scorePairCandidateRows(const float* class1, const float* class2, unsigned genes1,
                                      unsigned samples1, unsigned genes2, unsigned samples2,
                                      unsigned maxPairs, unsigned rowBegin, unsigned rowEnd,
                                      Runtime& runtime, unsigned bandRowsWanted)
{
    using namespace search;
    checkClassBlocks(kOrigin, genes1, samples1, genes2, samples2);

    PairCandidates result;
    const unsigned G = genes1;
    result.genes = G;
    result.keep = keepFor(maxPairs);
    if (G == 0 || result.keep == 0) return result;
    const unsigned keep = result.keep;

    const std::uint64_t padded = paddedCount(G, kEdge);
    checkClassBlock(kOrigin, 1, samples1, padded);
    checkClassBlock(kOrigin, 2, samples2, padded);
    const unsigned P = static_cast<unsigned>(padded);
    const bool fused = runtime.fusesPairCandidates();
    if (bandRowsWanted % kEdge != 0)
        throw GeneralException(
            "Band height " + std::to_string(bandRowsWanted) + " is not a multiple of 16", kOrigin);
    // One pass over every row where the backend keeps candidates while it
    // scores; otherwise bands of B rows, each scored, then reduced.
    rowEnd = std::min(rowEnd, G);
    if (rowBegin % kEdge != 0 || (rowEnd % kEdge != 0 && rowEnd != G) || rowBegin > rowEnd)
        throw GeneralException("Rows " + std::to_string(rowBegin) + " to " +
                                   std::to_string(rowEnd) + " are no range of whole 16-row blocks",
                               kOrigin);
    const unsigned B = bandRowsWanted != 0 ? std::min(bandRowsWanted, P)
                       : fused             ? std::max(rowEnd - rowBegin, 1u)
                                           : bandRows(P);
    const std::uint64_t block1 = std::uint64_t(samples1) * P;
    const std::uint64_t block2 = std::uint64_t(samples2) * P;
    const std::uint64_t slots = std::uint64_t(B) * keep;
    const std::uint64_t table = std::uint64_t(G) * keep * 8;
    const std::uint64_t deviceBytes =
        (block1 + block2 + (fused ? 0 : std::uint64_t(B) * P)) * 4 + slots * 8;
    checkDeviceMemory(runtime, kOrigin, G, deviceBytes);
    checkHostMemory(runtime, kOrigin, G, deviceBytes, (block1 + block2) * 4 + slots * 8 + table);

    DeviceBuffer<float> dClass1(runtime), dClass2(runtime), dBand(runtime), dValues(runtime);
    DeviceBuffer<unsigned> dColumns(runtime);
    PageLockedBuffer<float> hClass1(runtime), hClass2(runtime), hValues(runtime);
    PageLockedBuffer<unsigned> hColumns(runtime);

    obtainOrThrow(dClass1, block1, kOrigin);
    obtainOrThrow(dClass2, block2, kOrigin);
    if (!fused) obtainOrThrow(dBand, std::size_t(B) * P, kOrigin);
    obtainOrThrow(dValues, slots, kOrigin);
    obtainOrThrow(dColumns, slots, kOrigin);
    obtainOrThrow(hClass1, block1, kOrigin);
    obtainOrThrow(hClass2, block2, kOrigin);
    obtainOrThrow(hValues, slots, kOrigin);
    obtainOrThrow(hColumns, slots, kOrigin);

    result.values.assign(std::size_t(G) * keep, 0.0f);
    result.columns.assign(std::size_t(G) * keep, cell::kNoColumn);

    stageClassBlock(class1, samples1, G, P, hClass1.get());
    stageClassBlock(class2, samples2, G, P, hClass2.get());
    uploadOrThrow(runtime, dClass1, hClass1, kOrigin);
    uploadOrThrow(runtime, dClass2, hClass2, kOrigin);
    hClass1.release();
    hClass2.release();

    // The last range of the search ends at the padded count on a device: the
    // kernels cover whole 16-row blocks.
    const unsigned end = fused || rowEnd < G ? rowEnd : P;
    for (unsigned r0 = rowBegin; r0 < rowEnd; r0 += B) {
        const unsigned rows = std::min(B, end - r0);
        if (fused) {
            const PairBandCandidatesArgs args{
                dClass1.get(), dClass2.get(), samples1,      samples2, P, r0, rows, G,
                keep,          dValues.get(), dColumns.get()};
            if (!runtime.pairCandidates(args))
                throw GeneralException(withReason(kLaunchFailure, runtime), kOrigin);
        } else {
            for (const PairBandLaunch& piece : pairBandLaunches(r0, rows)) {
                float* band = dBand.get() + std::size_t(piece.rowBegin - r0) * P;
                launchOrThrow(runtime, piece.shape,
                              PairBandKernelArgs{dClass1.get(), dClass2.get(), samples1, samples2,
                                                 P, piece.rowBegin, piece.rows, band},
                              kOrigin);
            }
            launchOrThrow(runtime, pairgrid::candidatesShape(rows),
                          PairCandidatesKernelArgs{dBand.get(), P, r0, G, keep, dValues.get(),
                                                   dColumns.get()},
                          kOrigin);
        }
        synchronizeOrThrow(runtime, kOrigin);
        downloadOrThrow(runtime, hValues, dValues, std::size_t(rows) * keep, kOrigin);
        downloadOrThrow(runtime, hColumns, dColumns, std::size_t(rows) * keep, kOrigin);
        const std::size_t real = std::size_t(std::min(rows, G - r0)) * keep;
        std::memcpy(result.values.data() + std::size_t(r0) * keep, hValues.get(),
                    real * sizeof(float));
        std::memcpy(result.columns.data() + std::size_t(r0) * keep, hColumns.get(),
                    real * sizeof(unsigned));
    }
    return result;
}

std::vector<ScoreElement> selectFromCandidates(
    const PairCandidates& c, unsigned maxPairs,
    const std::function<float(unsigned row, unsigned column)>& secondaryOf)
{
    const unsigned G = c.genes;
    std::vector<ScoreElement> result;
    if (G == 0 || c.keep == 0 || maxPairs == 0) return result;
    if (maxPairs > (c.keep + 1) / 2)
        throw GeneralException("The candidates were kept for " + std::to_string((c.keep + 1) / 2) +
                                   " pairs, not " + std::to_string(maxPairs),
                               "DisjointPair");

    std::vector<char> removed(G, 0);
    std::vector<unsigned> next(G, 0);  // each row's first candidate not yet passed over
    for (unsigned pass = 0; pass < maxPairs; ++pass) {
        bool found = false;
        unsigned bestRow = 0, bestColumn = 0;
        float best = 0.0f;
        for (unsigned r = 0; r < G; ++r) {
            if (removed[r]) continue;
            const float* values = c.values.data() + std::size_t(r) * c.keep;
            const unsigned* columns = c.columns.data() + std::size_t(r) * c.keep;
            // A row's list is in its own candidate order: its best cell left
            // is the first whose column is still there.
            unsigned& k = next[r];
            while (k < c.keep && columns[k] != cell::kNoColumn && removed[columns[k]]) ++k;
            if (k == c.keep || columns[k] == cell::kNoColumn) continue;
            // Larger score first; equal scores: the row first in tree order.
            if (!found || values[k] > best ||
                (values[k] == best && cell::treeOrderKey(r) < cell::treeOrderKey(bestRow))) {
                found = true;
                best = values[k];
                bestRow = r;
                bestColumn = columns[k];
            }
        }
        if (!found) break;
        ScoreElement pair{};
        pair.indexi = bestColumn;
        pair.indexj = bestRow;
        pair.indexk = 0;
        pair.primary = best;
        pair.secondary = secondaryOf(bestRow, bestColumn);
        result.push_back(pair);
        removed[bestRow] = 1;
        removed[bestColumn] = 1;
    }
    // Records equal in both scores keep the order in which they were selected.
    std::stable_sort(result.begin(), result.end(), sort_pred);
    return result;
}

std::vector<ScoreElement> selectPairCandidates(const PairCandidates& c, const float* class1,
                                               const float* class2, unsigned samples1,
                                               unsigned samples2, unsigned maxPairs)
{
    return selectFromCandidates(c, maxPairs, [&](unsigned row, unsigned column) {
        return secondaryScore(class1, class2, c.genes, samples1, samples2, row, column);
    });
}

}  // namespace velmora
