/*
 * Computes the results of the pair, triplet, maximum, clear and candidate kernels with plain loops
 * on the calling thread, one cell at a time. The loops choose the cells, the sample order and the
 * output slots, while the arithmetic and the ordering rules come from the cell functions. No state
 * is kept between calls: input and output go through the pointers in each argument struct. A
 * candidate kernel that reads a band therefore needs that band filled first, whereas
 * pairCandidates scores its cells itself. The kernels returning bool give false, with nothing
 * written, when the launch shape does not fit.
 */
#include "kernels/cpu/ReferenceKernels.h"

#include "kernels/CellMath.h"
#include "kernels/PairGeometry.h"
#include "kernels/cpu/CpuKernels.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmora {
namespace reference {

// Scores the cells with i > j and writes every cell of the rows x cols launch. The others pass
// four zeros to pairResult, so they too get a defined primary, secondary and direction.
void tspKernel(const LaunchShape& shape, const PairKernelArgs& a)
{
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    for (unsigned i = 0; i < rows; ++i) {
        for (unsigned j = 0; j < cols; ++j) {
            float p1 = 0.0f, mu1 = 0.0f, p2 = 0.0f, mu2 = 0.0f;
            if (i > j) {
                float count = 0.0f, sum = 0.0f;
                for (unsigned s = 0; s < a.n1; ++s)
                    cell::pairAccumulate(a.class1[s * a.m + i], a.class1[s * a.m + j], count, sum);
                cell::pairClassStats(count, sum, a.n1, p1, mu1);
                // The accumulators are shared by both classes, so they must restart at zero once
                // class 1 has been reduced to p1 and mu1.
                count = 0.0f;
                sum = 0.0f;
                for (unsigned s = 0; s < a.n2; ++s)
                    cell::pairAccumulate(a.class2[s * a.m + i], a.class2[s * a.m + j], count, sum);
                cell::pairClassStats(count, sum, a.n2, p2, mu2);
            }
            const unsigned at = i * a.m + j;
            cell::pairResult(p1, mu1, p2, mu2, a.primary[at], a.secondary[at], a.direction[at]);
        }
    }
}

// One launch covers a single k. Only cells with i > j > k are scored and the rest get 0.0: with k
// = 2 the first scored cell is i = 4, j = 3.
void tstKernel(const LaunchShape& shape, const TripletKernelArgs& a)
{
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    const unsigned k = a.k;
    for (unsigned i = 0; i < rows; ++i) {
        for (unsigned j = 0; j < cols; ++j) {
            float score = 0.0f;
            if (j > k && i > j) {
                float sums1[cell::kOrderings] = {0, 0, 0, 0, 0, 0};
                float sums2[cell::kOrderings] = {0, 0, 0, 0, 0, 0};
                // Left unset because tripletWeights fills it for each sample before
                // tripletAccumulate adds it to the sums.
                float w[cell::kOrderings];
                for (unsigned s = 0; s < a.n1; ++s) {
                    const float* x = a.class1 + s * a.m;
                    cell::tripletWeights(x[i], x[j], x[k], w);
                    cell::tripletAccumulate(w, sums1);
                }
                for (unsigned s = 0; s < a.n2; ++s) {
                    const float* x = a.class2 + s * a.m;
                    cell::tripletWeights(x[i], x[j], x[k], w);
                    cell::tripletAccumulate(w, sums2);
                }
                score = cell::tripletScore(sums1, a.n1, sums2, a.n2);
            }
            a.scores[i * a.m + j] = score;
        }
    }
}

// Finds each row's maximum chunk by chunk: a tree reduces kMaxBlock values to one, which is then
// merged into the row's running best.
bool maxKernel(const LaunchShape& shape, const MaxKernelArgs& a)
{
    if (!cpu::isSelectionBlock(shape)) return false;
    for (unsigned b = 0; b < shape.grid.x; ++b) {
        // A masked row still writes its outputs, as 0.0 and index 0, so no result of an earlier
        // launch stays behind.
        if (cell::rowMasked(a.mask[b])) {
            a.maxima[b] = 0.0f;
            a.indices[b] = 0u;
            continue;
        }
        float best = cell::kMaxStart;
        unsigned bestIndex = 0u;
        for (unsigned base = 0; base < a.n; base += cell::kMaxBlock) {
            float value[cell::kMaxBlock];
            unsigned index[cell::kMaxBlock];
            const unsigned filled = a.n - base < cell::kMaxBlock ? a.n - base : cell::kMaxBlock;
            // The tree reads all kMaxBlock slots, so those past a short last chunk need a value.
            // Their 0.0 with index 0 takes part in the comparisons like any other entry.
            for (unsigned t = 0; t < cell::kMaxBlock; ++t) {
                value[t] = 0.0f;
                index[t] = 0u;
            }
            for (unsigned t = 0; t < filled; ++t) {
                value[t] = a.matrix[b * a.n + base + t];
                // Values are read with stride n but the reported index uses stride m. With b = 2,
                // n = 40, m = 100 and column 5, the value comes from element 85 and the index is
                // 205.
                index[t] = b * a.m + base + t;
            }
            // Each round folds the upper half of the remaining slots onto the lower half, ending
            // in slot 0; 8 slots would take s = 4, 2, 1. This needs kMaxBlock to be a power of
            // two: with 6 slots the rounds would be 3 and 1, and slot 2 would never reach slot 0.
            for (unsigned s = cell::kMaxBlock / 2; s > 0; s /= 2)
                for (unsigned t = 0; t < s; ++t)
                    cell::maxTreeStep(value[t], index[t], value[t + s], index[t + s]);
            cell::maxMergeChunk(best, bestIndex, value[0], index[0]);
        }
        a.maxima[b] = best;
        a.indices[b] = bestIndex;
    }
    return true;
}

// Zeroes row b and column a of the matrix, both with stride n, and marks row b in the mask.
// Nothing is read, so the order of the writes does not matter, even for the cell where the two
// cross.
bool clearKernel(const LaunchShape& shape, const ClearKernelArgs& a)
{
    if (!cpu::isSelectionBlock(shape)) return false;
    for (unsigned base = 0; base < a.n; base += cell::kMaxBlock) {
        const unsigned filled = a.n - base < cell::kMaxBlock ? a.n - base : cell::kMaxBlock;
        for (unsigned t = 0; t < filled; ++t) {
            a.matrix[a.n * a.b + base + t] = 0.0f;
            a.matrix[a.n * (base + t) + a.a] = 0.0f;
        }
    }
    a.mask[a.b] = 1.0f;
    return true;
}

namespace {

// The primary score of cell (i, j) of the pair kernel, from the counts alone.
float pairCell(const float* class1, const float* class2, unsigned n1, unsigned n2, unsigned m,
               unsigned i, unsigned j)
{
    // Gives cells on or above the diagonal the score of two zero fractions without reading a
    // sample.
    if (i <= j) return cell::pairPrimary(0.0f, 0.0f);
    float count1 = 0.0f, count2 = 0.0f;
    for (unsigned s = 0; s < n1; ++s) cell::pairCount(class1[s * m + i], class1[s * m + j], count1);
    for (unsigned s = 0; s < n2; ++s) cell::pairCount(class2[s * m + i], class2[s * m + j], count2);
    return cell::pairPrimary(cell::pairFraction(count1, n1), cell::pairFraction(count2, n2));
}

// Row i's pickable cells (value, column) in candidate order, at most keep of
// them, padded with empty slots.
template <class Score>
void keepCandidates(unsigned i, unsigned genes, unsigned keep, Score score, float* values,
                    unsigned* columns)
{
    std::vector<std::pair<float, unsigned>> cells;
    // A row at or past genes has no cells and ends up as padding only. With genes = 8, row 5
    // offers columns 0 to 4 and row 8 offers none.
    const unsigned end = i < genes ? std::min(i, genes) : 0u;
    for (unsigned j = 0; j < end; ++j) {
        const float v = score(j);
        if (cell::pickable(v)) cells.emplace_back(v, j);
    }
    // The column is compared along with the value because std::sort promises no order between
    // cells that compare equal.
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
        return cell::candidateBefore(a.first, a.second, b.first, b.second);
    });
    // All keep slots are written: with keep = 4 and two pickable cells, slots 2 and 3 become 0.0
    // with kNoColumn.
    for (unsigned k = 0; k < keep; ++k) {
        values[k] = k < cells.size() ? cells[k].first : 0.0f;
        columns[k] = k < cells.size() ? cells[k].second : cell::kNoColumn;
    }
}

}  // namespace

// Writes only the columns below each row's own number; later columns keep what they held, so a
// reader must stop at j < i as keepCandidates does. Band row b is gene row rowBegin + b: with
// rowBegin = 100, b = 2 fills 102 columns starting at element 2m.
void pairBandKernel(const LaunchShape&, const PairBandKernelArgs& a)
{
    for (unsigned b = 0; b < a.rows; ++b) {
        const unsigned i = a.rowBegin + b;
        for (unsigned j = 0; j < i; ++j)
            a.primary[static_cast<std::size_t>(b) * a.m + j] =
                pairCell(a.class1, a.class2, a.n1, a.n2, a.m, i, j);
    }
}

bool pairCandidatesKernel(const LaunchShape& shape, const PairCandidatesKernelArgs& a)
{
    // A row count of zero means the shape was not accepted.
    const unsigned long long rows = pairgrid::candidatesRows(shape);
    if (rows == 0) return false;
    for (unsigned b = 0; b < rows; ++b) {
        const float* row = a.primary + static_cast<std::size_t>(b) * a.m;
        keepCandidates(
            a.rowBegin + b, a.genes, a.keep, [row](unsigned j) { return row[j]; },
            a.values + static_cast<std::size_t>(b) * a.keep,
            a.columns + static_cast<std::size_t>(b) * a.keep);
    }
    return true;
}

// Gives the candidates of pairBandKernel followed by pairCandidatesKernel without storing the
// band, since each score is computed when keepCandidates asks for it.
void pairCandidates(const PairBandCandidatesArgs& a)
{
    for (unsigned b = 0; b < a.rows; ++b) {
        const unsigned i = a.rowBegin + b;
        keepCandidates(
            i, a.genes, a.keep,
            [&](unsigned j) { return pairCell(a.class1, a.class2, a.n1, a.n2, a.m, i, j); },
            a.values + static_cast<std::size_t>(b) * a.keep,
            a.columns + static_cast<std::size_t>(b) * a.keep);
    }
}

// Scores the rows listed in a.rows, which need not be adjacent, and writes every cell of the
// launch. The element indices are 32-bit unsigned products, and the threaded version hands
// launches beyond that range to this loop.
void pairTieBandKernel(const LaunchShape& shape, const PairTieBandKernelArgs& a)
{
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    for (unsigned b = 0; b < rows; ++b) {
        const unsigned i = a.rows[b];
        for (unsigned j = 0; j < cols; ++j) {
            float p = 0.0f, s = 0.0f;
            if (i < a.genes && j < i) {
                float count = 0.0f, sum = 0.0f, p1 = 0.0f, mu1 = 0.0f, p2 = 0.0f, mu2 = 0.0f;
                for (unsigned k = 0; k < a.n1; ++k)
                    cell::pairAccumulate(a.class1[k * a.m + i], a.class1[k * a.m + j], count, sum);
                cell::pairClassStats(count, sum, a.n1, p1, mu1);
                count = 0.0f;
                sum = 0.0f;
                for (unsigned k = 0; k < a.n2; ++k)
                    cell::pairAccumulate(a.class2[k * a.m + i], a.class2[k * a.m + j], count, sum);
                cell::pairClassStats(count, sum, a.n2, p2, mu2);
                // The result waits in cp and cs so that a cell below the row's threshold leaves
                // both outputs at 0.0, its secondary score included.
                float cp = 0.0f, cs = 0.0f;
                int direction = 0;
                cell::pairResult(p1, mu1, p2, mu2, cp, cs, direction);
                if (cell::reachesThreshold(cp, a.thresholds[b])) {
                    p = cp;
                    s = cs;
                }
            }
            a.primary[b * a.m + j] = p;
            a.secondary[b * a.m + j] = s;
        }
    }
}

// Sorts all pickable cells of a row and keeps the first ones. It has no gene row number to stop
// at, so it reads all m columns, and each must have been written beforehand.
bool pairTieCandidatesKernel(const LaunchShape& shape, const PairTieCandidatesKernelArgs& a)
{
    if (!cpu::isSelectionBlock(shape)) return false;
    struct Cell {
        float primary, secondary;
        unsigned column;
    };
    for (unsigned b = 0; b < shape.grid.x; ++b) {
        std::vector<Cell> cells;
        for (unsigned j = 0; j < a.m; ++j) {
            const std::size_t at = static_cast<std::size_t>(b) * a.m + j;
            if (cell::pickable(a.primary[at])) cells.push_back({a.primary[at], a.secondary[at], j});
        }
        std::sort(cells.begin(), cells.end(), [](const Cell& x, const Cell& y) {
            return cell::tieBefore(x.primary, x.secondary, x.column, y.primary, y.secondary,
                                   y.column);
        });
        for (unsigned k = 0; k < a.keep; ++k) {
            const std::size_t at = static_cast<std::size_t>(b) * a.keep + k;
            const bool has = k < cells.size();
            a.values[at] = has ? cells[k].primary : 0.0f;
            a.secondaries[at] = has ? cells[k].secondary : 0.0f;
            a.columns[at] = has ? cells[k].column : cell::kNoColumn;
        }
    }
    return true;
}

// Stores one bit per sample for each gene and anchor, in separate less and equal masks. Words are
// ordered by gene, then anchor slot, with class 1 before class 2: for 4 anchors, words1 = 2 and
// words2 = 1, gene 3 at slot 1 starts at word 39 and its class 2 part at word 41.
bool tripletMaskKernel(const LaunchShape& shape, const TripletMaskKernelArgs& a)
{
    if (!cpu::isTripletMaskShape(shape, a)) return false;
    const unsigned words = a.words1 + a.words2;
    for (unsigned slot = 0; slot < a.anchors; ++slot) {
        const unsigned anchor = a.anchorFirst + slot * a.anchorStride;
        for (unsigned g = 0; g < a.genes; ++g) {
            unsigned long long* less = a.less + (std::size_t(g) * a.anchors + slot) * words;
            unsigned long long* equal = a.equal + (std::size_t(g) * a.anchors + slot) * words;
            // Clearing first keeps the bits past a class's last sample at zero. With n = 70,
            // sample 69 is bit 5 of the second word and bits 6 to 63 stay clear.
            for (unsigned w = 0; w < words; ++w) less[w] = equal[w] = 0ull;
            for (unsigned c = 0; c < 2; ++c) {
                const float* x = c == 0 ? a.class1 : a.class2;
                const unsigned n = c == 0 ? a.n1 : a.n2;
                const unsigned offset = c == 0 ? 0u : a.words1;
                for (unsigned s = 0; s < n; ++s)
                    cell::tripletMaskBit(x[std::size_t(s) * a.m + g],
                                         x[std::size_t(s) * a.m + anchor], s % 64,
                                         less[offset + s / 64], equal[offset + s / 64]);
            }
        }
    }
    return true;
}

bool tripletCandidatesKernel(const LaunchShape& shape, const TripletCandidatesKernelArgs& a)
{
    if (!cpu::isTripletCandidatesShape(shape, a)) return false;
    const unsigned rows = shape.grid.x;
    // The grid may offer more slots than there are k values, so the smaller count bounds the
    // output.
    const unsigned slots = std::min(a.kCount, shape.grid.y * cell::kTripletSlotsPerBlock);
    for (unsigned slot = 0; slot < slots; ++slot) {
        const unsigned k = a.kFirst + slot * a.kStride;
        for (unsigned b = 0; b < rows; ++b) {
            const unsigned i = a.rowBegin + b;
            // Output is grouped by slot, then band row: with 8 rows and keep = 4, slot 2 and b = 3
            // start at element 76.
            const std::size_t at = (std::size_t(slot) * rows + b) * a.keep;
            std::vector<std::pair<float, unsigned>> cells;
            // Only j strictly between k and i forms a triplet. A row with i <= k + 1, or at or
            // past genes, yields no cells and is padded below.
            for (unsigned j = k + 1; j < i && i < a.genes; ++j) {
                float sums1[cell::kOrderings], sums2[cell::kOrderings];
                cell::tripletSampleOrderSums(a.class1, a.n1, a.m, i, j, k, sums1);
                cell::tripletSampleOrderSums(a.class2, a.n2, a.m, i, j, k, sums2);
                const float v = cell::tripletScore(sums1, a.n1, sums2, a.n2);
                if (cell::pickable(v)) cells.emplace_back(v, j);
            }
            std::sort(cells.begin(), cells.end(), [](const auto& x, const auto& y) {
                return cell::candidateBefore(x.first, x.second, y.first, y.second);
            });
            for (unsigned q = 0; q < a.keep; ++q) {
                a.values[at + q] = q < cells.size() ? cells[q].first : 0.0f;
                a.columns[at + q] = q < cells.size() ? cells[q].second : cell::kNoColumn;
            }
        }
    }
    return true;
}

}  // namespace reference
}  // namespace velmora
