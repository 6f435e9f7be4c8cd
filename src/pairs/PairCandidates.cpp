#include "pairs/PairCandidates.h"

#include "error/GeneralException.h"
#include "error/InternalError.h"
#include "kernels/CellMath.h"
#include "kernels/LaunchLimits.h"
#include "kernels/PairGeometry.h"
#include "pairs/DisjointPair.h"
#include "search/Buffers.h"
#include "search/ClassBlocks.h"
#include "search/SearchSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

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

constexpr const char* kSelectionOrigin = "DisjointPair";
constexpr unsigned kNoTies = std::numeric_limits<unsigned>::max();

// The secondary order's selection. A row's best cell left is always among
// its first keep = 2 x maxPairs - 1 cells in either order (at most keep - 1
// genes are removed before the last pick), and its primary score is that of
// its first candidate left (the candidates hold every cell above the last
// one's score). So every pass finds the best primary score left from the
// candidates alone; among the rows that reach it, a row whose last candidate
// scores less holds all its cells of that score, whose secondary scores
// decide; a row whose candidates tie down to the last one may have more such
// cells, and its list is replaced, once, by the best keep cells in the
// secondary order of those reaching that score (resolveTies).
std::vector<ScoreElement> selectInSecondaryOrder(
    const PairCandidates& c, unsigned maxPairs,
    const std::function<float(unsigned row, unsigned column)>& secondaryOf,
    const ResolveTies& resolveTies)
{
    const unsigned G = c.genes;
    const unsigned K = c.keep;
    // Where a row's tie list starts in the tie lists, or kNoTies.
    std::vector<unsigned> ties(G, kNoTies);
    std::vector<float> tieValues, tieSeconds;
    std::vector<unsigned> tieColumns;
    // The secondary scores of candidates, computed when first needed.
    std::vector<float> seconds(std::size_t(G) * K, 0.0f);
    std::vector<char> known(std::size_t(G) * K, 0);
    std::vector<char> removed(G, 0);
    std::vector<unsigned> next(G, 0);  // each row's first entry not yet passed over

    const auto value = [&](unsigned r, unsigned k) {
        return ties[r] != kNoTies ? tieValues[std::size_t(ties[r]) + k]
                                  : c.values[std::size_t(r) * K + k];
    };
    const auto column = [&](unsigned r, unsigned k) {
        return ties[r] != kNoTies ? tieColumns[std::size_t(ties[r]) + k]
                                  : c.columns[std::size_t(r) * K + k];
    };
    const auto second = [&](unsigned r, unsigned k) {
        if (ties[r] != kNoTies) return tieSeconds[std::size_t(ties[r]) + k];
        const std::size_t at = std::size_t(r) * K + k;
        if (!known[at]) {
            seconds[at] = secondaryOf(r, c.columns[at]);
            known[at] = 1;
        }
        return seconds[at];
    };
    // Moves past the entries whose column is gone; false when none is left.
    const auto advance = [&](unsigned r) {
        unsigned& k = next[r];
        while (k < K && column(r, k) != cell::kNoColumn && removed[column(r, k)]) ++k;
        return k < K && column(r, k) != cell::kNoColumn;
    };

    std::vector<ScoreElement> result;
    std::vector<unsigned> competing, rows;
    std::vector<float> thresholds;
    for (unsigned pass = 0; pass < maxPairs; ++pass) {
        bool any = false;
        float best = 0.0f;
        competing.clear();
        for (unsigned r = 0; r < G; ++r) {
            if (removed[r] || !advance(r)) continue;
            const float v = value(r, next[r]);
            if (!any || v > best) {
                any = true;
                best = v;
                competing.clear();
            }
            if (v == best) competing.push_back(r);
        }
        if (!any) break;

        rows.clear();
        thresholds.clear();
        for (unsigned r : competing) {
            const std::size_t last = std::size_t(r) * K + K - 1;
            if (ties[r] == kNoTies && c.columns[last] != cell::kNoColumn &&
                c.values[last] == best) {
                rows.push_back(r);
                thresholds.push_back(best);
            }
        }
        if (!rows.empty()) {
            TieRows found = resolveTies(rows, thresholds);
            const std::size_t slots = rows.size() * std::size_t(K);
            VELMORA_ASSERT(found.values.size() == slots && found.secondaries.size() == slots &&
                               found.columns.size() == slots,
                           "the tie lists of " + std::to_string(rows.size()) +
                               " rows do not hold " + std::to_string(K) + " slots each");
            for (std::size_t q = 0; q < rows.size(); ++q) {
                const unsigned r = rows[q];
                ties[r] = static_cast<unsigned>(tieValues.size());
                tieValues.insert(tieValues.end(), found.values.begin() + q * K,
                                 found.values.begin() + (q + 1) * K);
                tieSeconds.insert(tieSeconds.end(), found.secondaries.begin() + q * K,
                                  found.secondaries.begin() + (q + 1) * K);
                tieColumns.insert(tieColumns.end(), found.columns.begin() + q * K,
                                  found.columns.begin() + (q + 1) * K);
                next[r] = 0;
                VELMORA_ASSERT(
                    advance(r) && value(r, next[r]) == best,
                    "the tie list of row " + std::to_string(r) + " lacks the row's best cell left");
            }
        }

        // Each competing row's best cell of the best score, then the best row.
        bool picked = false;
        unsigned pickRow = 0, pickColumn = 0;
        float pickSecond = 0.0f;
        for (unsigned r : competing) {
            unsigned chosen = K;
            float s = 0.0f;
            for (unsigned k = next[r];
                 k < K && column(r, k) != cell::kNoColumn && value(r, k) == best; ++k) {
                const unsigned j = column(r, k);
                if (removed[j]) continue;
                const float w = second(r, k);
                if (chosen == K || cell::secondaryBefore(w, s) ||
                    (!cell::secondaryBefore(s, w) &&
                     cell::treeOrderKey(j) < cell::treeOrderKey(column(r, chosen)))) {
                    chosen = k;
                    s = w;
                }
            }
            VELMORA_ASSERT(chosen != K, "row " + std::to_string(r) + " lost its best cell");
            if (!picked || cell::secondaryBefore(s, pickSecond) ||
                (!cell::secondaryBefore(pickSecond, s) &&
                 cell::treeOrderKey(r) < cell::treeOrderKey(pickRow))) {
                picked = true;
                pickRow = r;
                pickColumn = column(r, chosen);
                pickSecond = s;
            }
        }
        ScoreElement pair{};
        pair.indexi = pickColumn;
        pair.indexj = pickRow;
        pair.indexk = 0;
        pair.primary = best;
        pair.secondary = pickSecond;
        result.push_back(pair);
        removed[pickRow] = 1;
        removed[pickColumn] = 1;
    }
    // The picks come in the secondary order, which sort_pred keeps: a later
    // pick never has the larger primary score, nor, at an equal one, a larger
    // secondary score (a NaN comes after every number and is never larger).
    std::stable_sort(result.begin(), result.end(), sort_pred);
    return result;
}

// The rows of a secondary-order selection scored again on the runtime, a
// band at a time. The class blocks go to the device at the first call and
// stay there until the selection ends.
class TieSearch {
public:
    TieSearch(Runtime& runtime, const float* class1, const float* class2, unsigned genes,
              unsigned samples1, unsigned samples2, unsigned keep, unsigned bandRowsWanted)
        : runtime_(runtime),
          class1_(class1),
          class2_(class2),
          genes_(genes),
          samples1_(samples1),
          samples2_(samples2),
          keep_(keep),
          classes_(runtime)
    {
        using namespace search;
        const std::uint64_t padded = paddedCount(genes, kEdge);
        checkClassBlock(kSelectionOrigin, 1, samples1, padded);
        checkClassBlock(kSelectionOrigin, 2, samples2, padded);
        P_ = static_cast<unsigned>(padded);
        // Both scores of a band row; band cells stay within 32-bit indices.
        const std::size_t side = std::max(P_, kEdge);
        const std::size_t fit = kBandBytes / (side * 2 * sizeof(float));
        const std::size_t within = ((std::uint64_t(1) << 32) - 1) / side;
        std::size_t rows = bandRowsWanted != 0 ? bandRowsWanted : fit;
        rows = std::min<std::size_t>({rows, within, P_}) / kEdge * kEdge;
        bandRows_ = static_cast<unsigned>(std::max<std::size_t>(rows, kEdge));
    }

    TieRows resolve(const std::vector<unsigned>& rows, const std::vector<float>& thresholds)
    {
        using namespace search;
        const unsigned count = static_cast<unsigned>(rows.size());
        const unsigned K = keep_;
        const unsigned H = std::min(bandRows_, static_cast<unsigned>(paddedCount(count, kEdge)));
        const std::uint64_t blocks = (std::uint64_t(samples1_) + samples2_) * P_;
        const std::uint64_t perRow = 2 + 2 * std::uint64_t(P_) + 3 * std::uint64_t(K);
        const std::uint64_t deviceBytes = (blocks + H * perRow) * 4;
        checkDeviceMemory(runtime_, kSelectionOrigin, genes_, deviceBytes);
        checkHostMemory(runtime_, kSelectionOrigin, genes_, deviceBytes,
                        (H * (2 + 3 * std::uint64_t(K)) + (staged_ ? 0 : blocks)) * 4);
        if (!staged_) stage();

        DeviceBuffer<unsigned> dRows(runtime_), dColumns(runtime_);
        DeviceBuffer<float> dThresholds(runtime_), dPrimary(runtime_), dSecondary(runtime_),
            dValues(runtime_), dSeconds(runtime_);
        PageLockedBuffer<unsigned> hRows(runtime_), hColumns(runtime_);
        PageLockedBuffer<float> hThresholds(runtime_), hValues(runtime_), hSeconds(runtime_);
        obtainOrThrow(dRows, H, kSelectionOrigin);
        obtainOrThrow(dThresholds, H, kSelectionOrigin);
        obtainOrThrow(dPrimary, std::size_t(H) * P_, kSelectionOrigin);
        obtainOrThrow(dSecondary, std::size_t(H) * P_, kSelectionOrigin);
        obtainOrThrow(dValues, std::size_t(H) * K, kSelectionOrigin);
        obtainOrThrow(dSeconds, std::size_t(H) * K, kSelectionOrigin);
        obtainOrThrow(dColumns, std::size_t(H) * K, kSelectionOrigin);
        obtainOrThrow(hRows, H, kSelectionOrigin);
        obtainOrThrow(hThresholds, H, kSelectionOrigin);
        obtainOrThrow(hValues, std::size_t(H) * K, kSelectionOrigin);
        obtainOrThrow(hSeconds, std::size_t(H) * K, kSelectionOrigin);
        obtainOrThrow(hColumns, std::size_t(H) * K, kSelectionOrigin);

        TieRows out;
        out.values.resize(std::size_t(count) * K);
        out.secondaries.resize(std::size_t(count) * K);
        out.columns.resize(std::size_t(count) * K);
        for (unsigned q0 = 0; q0 < count; q0 += H) {
            const unsigned h = std::min(H, count - q0);
            // Rows past the list's end are row 0, which has no cell.
            for (unsigned b = 0; b < H; ++b) {
                hRows.get()[b] = b < h ? rows[q0 + b] : 0u;
                hThresholds.get()[b] = b < h ? thresholds[q0 + b] : 0.0f;
            }
            uploadOrThrow(runtime_, dRows, hRows, kSelectionOrigin);
            uploadOrThrow(runtime_, dThresholds, hThresholds, kSelectionOrigin);
            LaunchShape band;
            band.grid = {H / kEdge, P_ / kEdge, 1};
            band.block = {kEdge, kEdge, 1};
            launchOrThrow(runtime_, band,
                          PairTieBandKernelArgs{classes_.first(), classes_.second(), samples1_,
                                                samples2_, P_, dRows.get(), dThresholds.get(),
                                                genes_, dPrimary.get(), dSecondary.get()},
                          kSelectionOrigin);
            LaunchShape perRow;
            perRow.grid = {H, 1, 1};
            perRow.block = {cell::kMaxBlock, 1, 1};
            launchOrThrow(
                runtime_, perRow,
                PairTieCandidatesKernelArgs{dPrimary.get(), dSecondary.get(), P_, K, dValues.get(),
                                            dSeconds.get(), dColumns.get()},
                kSelectionOrigin);
            synchronizeOrThrow(runtime_, kSelectionOrigin);
            const std::size_t slots = std::size_t(h) * K;
            downloadOrThrow(runtime_, hValues, dValues, slots, kSelectionOrigin);
            downloadOrThrow(runtime_, hSeconds, dSeconds, slots, kSelectionOrigin);
            downloadOrThrow(runtime_, hColumns, dColumns, slots, kSelectionOrigin);
            const std::size_t at = std::size_t(q0) * K;
            std::memcpy(out.values.data() + at, hValues.get(), slots * sizeof(float));
            std::memcpy(out.secondaries.data() + at, hSeconds.get(), slots * sizeof(float));
            std::memcpy(out.columns.data() + at, hColumns.get(), slots * sizeof(unsigned));
        }
        return out;
    }

private:
    void stage()
    {
        classes_.upload(class1_, samples1_, class2_, samples2_, genes_, P_, kSelectionOrigin);
        staged_ = true;
    }

    Runtime& runtime_;
    const float* class1_;
    const float* class2_;
    unsigned genes_, samples1_, samples2_, keep_;
    unsigned P_ = 0, bandRows_ = 0;
    bool staged_ = false;
    search::DeviceClassBlocks classes_;
};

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
    VELMORA_ASSERT(
        bandRowsWanted % kEdge == 0,
        "a band height of " + std::to_string(bandRowsWanted) + " rows, not a multiple of 16");
    // One pass over every row where the backend keeps candidates while it
    // scores; otherwise bands of B rows, each scored, then reduced. A range
    // starts at a multiple of 16 and ends at one or at the last gene; it may
    // be empty (a process of a run split over more processes than blocks).
    rowEnd = std::min(rowEnd, G);
    VELMORA_ASSERT(
        rowBegin <= rowEnd &&
            (rowBegin == rowEnd || (rowBegin % kEdge == 0 && (rowEnd % kEdge == 0 || rowEnd == G))),
        "rows " + std::to_string(rowBegin) + " to " + std::to_string(rowEnd) +
            " are no range of whole 16-row blocks");
    if (rowBegin == rowEnd) {
        result.values.assign(std::size_t(G) * keep, 0.0f);
        result.columns.assign(std::size_t(G) * keep, cell::kNoColumn);
        return result;
    }
    const unsigned B = bandRowsWanted != 0 ? std::min(bandRowsWanted, P)
                       : fused             ? std::max(rowEnd - rowBegin, 1u)
                                           : bandRows(P);
    const std::uint64_t slots = std::uint64_t(B) * keep;
    const std::uint64_t table = std::uint64_t(G) * keep * 8;
    const std::uint64_t deviceBytes = DeviceClassBlocks::deviceBytes(samples1, samples2, P) +
                                      (fused ? 0 : std::uint64_t(B) * P) * 4 + slots * 8;
    checkDeviceMemory(runtime, kOrigin, G, deviceBytes);
    checkHostMemory(
        runtime, kOrigin, G, deviceBytes,
        DeviceClassBlocks::stagingBytes(runtime, samples1, samples2, P) + slots * 8 + table);

    DeviceClassBlocks classes(runtime);
    DeviceBuffer<float> dBand(runtime), dValues(runtime);
    DeviceBuffer<unsigned> dColumns(runtime);
    PageLockedBuffer<float> hValues(runtime);
    PageLockedBuffer<unsigned> hColumns(runtime);

    classes.upload(class1, samples1, class2, samples2, G, P, kOrigin);
    if (!fused) obtainOrThrow(dBand, std::size_t(B) * P, kOrigin);
    obtainOrThrow(dValues, slots, kOrigin);
    obtainOrThrow(dColumns, slots, kOrigin);
    obtainOrThrow(hValues, slots, kOrigin);
    obtainOrThrow(hColumns, slots, kOrigin);

    result.values.assign(std::size_t(G) * keep, 0.0f);
    result.columns.assign(std::size_t(G) * keep, cell::kNoColumn);

    // The last range of the search ends at the padded count on a device: the
    // kernels cover whole 16-row blocks.
    const unsigned end = fused || rowEnd < G ? rowEnd : P;
    for (unsigned r0 = rowBegin; r0 < rowEnd; r0 += B) {
        const unsigned rows = std::min(B, end - r0);
        if (fused) {
            const PairBandCandidatesArgs args{
                classes.first(), classes.second(), samples1, samples2, P, r0, rows, G, keep,
                dValues.get(),   dColumns.get()};
            if (!runtime.pairCandidates(args))
                throw GeneralException(withReason(kLaunchFailure, runtime), kOrigin);
        } else {
            for (const PairBandLaunch& piece : pairBandLaunches(r0, rows)) {
                float* band = dBand.get() + std::size_t(piece.rowBegin - r0) * P;
                launchOrThrow(runtime, piece.shape,
                              PairBandKernelArgs{classes.first(), classes.second(), samples1,
                                                 samples2, P, piece.rowBegin, piece.rows, band},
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
    VELMORA_ASSERT(maxPairs <= (c.keep + 1) / 2, "candidates kept for " +
                                                     std::to_string((c.keep + 1) / 2) +
                                                     " pairs, not " + std::to_string(maxPairs));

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

namespace velmora {

std::vector<ScoreElement> selectFromCandidates(
    const PairCandidates& c, unsigned maxPairs, PairOrder order,
    const std::function<float(unsigned row, unsigned column)>& secondaryOf,
    const ResolveTies& resolveTies)
{
    if (order == PairOrder::Index) return selectFromCandidates(c, maxPairs, secondaryOf);
    if (c.genes == 0 || c.keep == 0 || maxPairs == 0) return {};
    if (maxPairs > (c.keep + 1) / 2)
        throw GeneralException("The candidates were kept for " + std::to_string((c.keep + 1) / 2) +
                                   " pairs, not " + std::to_string(maxPairs),
                               kSelectionOrigin);
    return selectInSecondaryOrder(c, maxPairs, secondaryOf, resolveTies);
}

std::vector<ScoreElement> selectPairCandidates(const PairCandidates& c, const float* class1,
                                               const float* class2, unsigned samples1,
                                               unsigned samples2, unsigned maxPairs,
                                               PairOrder order, Runtime& runtime,
                                               unsigned bandRowsWanted)
{
    if (order == PairOrder::Index)
        return selectPairCandidates(c, class1, class2, samples1, samples2, maxPairs);
    VELMORA_ASSERT(bandRowsWanted % kEdge == 0, "a tie band of " + std::to_string(bandRowsWanted) +
                                                    " rows, not a multiple of 16");
    TieSearch search(runtime, class1, class2, c.genes, samples1, samples2, c.keep, bandRowsWanted);
    return selectFromCandidates(
        c, maxPairs, order,
        [&](unsigned row, unsigned column) {
            return secondaryScore(class1, class2, c.genes, samples1, samples2, row, column);
        },
        [&](const std::vector<unsigned>& rows, const std::vector<float>& thresholds) {
            return search.resolve(rows, thresholds);
        });
}

}  // namespace velmora
