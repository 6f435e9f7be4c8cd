// pairBandKernel and pairCandidatesKernel on the CPU, and both in one pass.
//
// A band row's primary scores (its cells below the diagonal) come from tiles
// like the pair kernel's (four rows against one packed block of 16 columns,
// every lane walking the samples of each class in order), counting only: the
// primary score needs the count of negative differences, not their sum. The
// count is kept as an integer, exact for every class size below 2^24 (larger
// classes go to the plain loops), so float(count) * (1 / n) is the kernel's
// fraction (cell::pairCountFraction).
// When every value is a multiple of 0.5 from 0 to 32767.5, as the ranks of
// up to 32,767 genes are, the AVX2 tiles compare 16-bit codes of the values
// (Packed::codes), 16 lanes to an instruction.
//
// A row's candidates are its best `keep` pickable cells in candidate order
// (cell::candidateBefore), a total order on the cells of one row: the result
// does not depend on the order in which the cells are offered, so the fused
// pass offers each tile's lanes as they come and never writes the band.
#include "kernels/PairGeometry.h"
#include "kernels/cpu/CpuKernels.h"
#include "kernels/cpu/PairPacking.h"
#include "kernels/cpu/ReferenceKernels.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora {
namespace cpu {

namespace {

using pairs::kBlock;
constexpr unsigned kUnitRows = 32;  // rows per unit of work

// Rows per tile: four rows against one block of 16 columns, whose packed
// values for one sample share a cache line when the rows lie in one block.
constexpr unsigned kTileRows = 4;

// The primary scores of the 4 x 16 cells (i + t, 16q + l) of one tile.
using TileScores = float[kTileRows][kBlock];

// Where a tile's row t reads class c: row i + t's lane of its packed block.
inline const float* rowInput(const pairs::Packed& p, unsigned c, unsigned row)
{
    return p.pack[c] + std::size_t(row / kBlock) * p.n[c] * kBlock + row % kBlock;
}

void tilePortable(const pairs::Packed& p, const float r[2], unsigned i, unsigned q, TileScores out)
{
    float fraction[2][kTileRows][kBlock];  // [class][row][lane]
    for (unsigned c = 0; c < 2; ++c) {
        const float* cols = p.pack[c] + std::size_t(q) * p.n[c] * kBlock;
        const float* rows[kTileRows];
        for (unsigned t = 0; t < kTileRows; ++t) rows[t] = rowInput(p, c, i + t);
        std::int32_t cnt[kTileRows][kBlock] = {};
        for (unsigned s = 0; s < p.n[c]; ++s) {
            const float* x = cols + static_cast<std::size_t>(s) * kBlock;
            for (unsigned t = 0; t < kTileRows; ++t) {
                const float a = rows[t][static_cast<std::size_t>(s) * kBlock];
                for (unsigned l = 0; l < kBlock; ++l)
                    cnt[t][l] += cell::signBitSet(a - x[l]) ? 1 : 0;
            }
        }
        for (unsigned t = 0; t < kTileRows; ++t)
            for (unsigned l = 0; l < kBlock; ++l)
                fraction[c][t][l] = static_cast<float>(cnt[t][l]) * r[c];
    }
    for (unsigned t = 0; t < kTileRows; ++t)
        for (unsigned l = 0; l < kBlock; ++l)
            out[t][l] = cell::pairPrimary(fraction[0][t][l], fraction[1][t][l]);
}

#if VELMORA_X86
// One tile row's 16 lanes for one sample: the count of lanes whose
// difference a - x has its sign bit set (read as an integer the difference is
// then negative: the compare gives -1 there, and subtracting it counts the
// lane). With ordinary values (Packed::ordinary) that is the lanes where
// a < x, one compare fewer.
template <bool Ordinary>
VELMORA_AVX2 inline __m256i negativeLanes(__m256 a, __m256 x, __m256i zero)
{
    if (Ordinary) return _mm256_castps_si256(_mm256_cmp_ps(a, x, _CMP_LT_OQ));
    return _mm256_cmpgt_epi32(zero, _mm256_castps_si256(_mm256_sub_ps(a, x)));
}

template <bool Ordinary>
VELMORA_AVX2 inline void countRow(__m256 a, __m256 x0, __m256 x1, __m256i zero, __m256i& k0,
                                  __m256i& k1)
{
    k0 = _mm256_sub_epi32(k0, negativeLanes<Ordinary>(a, x0, zero));
    k1 = _mm256_sub_epi32(k1, negativeLanes<Ordinary>(a, x1, zero));
}

// A tile's primary scores from each class's fractions: lanes 0-7 of row t
// at 2t, lanes 8-15 at 2t + 1.
VELMORA_AVX2 inline void storeScores(const __m256 fraction[2][2 * kTileRows], TileScores out)
{
    for (unsigned v = 0; v < 2 * kTileRows; ++v)
        _mm256_storeu_ps(&out[v / 2][(v % 2) * 8],
                         pairs::absBelowZero(_mm256_sub_ps(fraction[0][v], fraction[1][v])));
}

// The tile from the 16-bit codes (Packed::codes): per sample one load of the
// 16 columns and, per row, one compare and one subtraction for 16 lanes.
VELMORA_AVX2 void tileCodesAvx2(const pairs::Packed& p, const float r[2], unsigned i, unsigned q,
                                TileScores out)
{
    __m256 fraction[2][2 * kTileRows];  // [class][row t: lanes 0-7 at 2t, 8-15 at 2t + 1]
    for (unsigned c = 0; c < 2; ++c) {
        const std::size_t n = p.n[c];
        const std::int16_t* base = p.codes[c];
        const std::int16_t* cols = base + std::size_t(q) * n * kBlock;
        const std::int16_t* rows[kTileRows];
        for (unsigned t = 0; t < kTileRows; ++t)
            rows[t] = base + std::size_t((i + t) / kBlock) * n * kBlock + (i + t) % kBlock;
        const std::int16_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
        const std::size_t end = n * kBlock;
        // a < x where x > a: the compare gives -1 there, and subtracting it
        // counts the lane.
        __m256i k0 = _mm256_setzero_si256(), k1 = k0, k2 = k0, k3 = k0;
        for (std::size_t o = 0; o != end; o += kBlock) {
            const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(cols + o));
            k0 = _mm256_sub_epi16(k0, _mm256_cmpgt_epi16(x, _mm256_set1_epi16(r0[o])));
            k1 = _mm256_sub_epi16(k1, _mm256_cmpgt_epi16(x, _mm256_set1_epi16(r1[o])));
            k2 = _mm256_sub_epi16(k2, _mm256_cmpgt_epi16(x, _mm256_set1_epi16(r2[o])));
            k3 = _mm256_sub_epi16(k3, _mm256_cmpgt_epi16(x, _mm256_set1_epi16(r3[o])));
        }
        const __m256 rv = _mm256_set1_ps(r[c]);
        const __m256i k[kTileRows] = {k0, k1, k2, k3};
        for (unsigned t = 0; t < kTileRows; ++t) {
            const __m256i low = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(k[t]));
            const __m256i high = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(k[t], 1));
            fraction[c][2 * t] = _mm256_mul_ps(_mm256_cvtepi32_ps(low), rv);
            fraction[c][2 * t + 1] = _mm256_mul_ps(_mm256_cvtepi32_ps(high), rv);
        }
    }
    storeScores(fraction, out);
}

template <bool Ordinary>
VELMORA_AVX2 void tileAvx2(const pairs::Packed& p, const float r[2], unsigned i, unsigned q,
                           TileScores out)
{
    __m256 fraction[2][2 * kTileRows];  // [class][row t: lanes 0-7 at 2t, 8-15 at 2t + 1]
    for (unsigned c = 0; c < 2; ++c) {
        // One index walks the columns and the four rows a sample (16 floats)
        // at a time; the eight counts stay in registers.
        const float* cols = p.pack[c] + std::size_t(q) * p.n[c] * kBlock;
        const float* r0 = rowInput(p, c, i);
        const float* r1 = rowInput(p, c, i + 1);
        const float* r2 = rowInput(p, c, i + 2);
        const float* r3 = rowInput(p, c, i + 3);
        const std::size_t end = std::size_t(p.n[c]) * kBlock;
        const __m256i zero = _mm256_setzero_si256();
        __m256i k0 = zero, k1 = k0, k2 = k0, k3 = k0, k4 = k0, k5 = k0, k6 = k0, k7 = k0;
        for (std::size_t o = 0; o != end; o += kBlock) {
            const __m256 x0 = _mm256_loadu_ps(cols + o);
            const __m256 x1 = _mm256_loadu_ps(cols + o + 8);
            countRow<Ordinary>(_mm256_broadcast_ss(r0 + o), x0, x1, zero, k0, k1);
            countRow<Ordinary>(_mm256_broadcast_ss(r1 + o), x0, x1, zero, k2, k3);
            countRow<Ordinary>(_mm256_broadcast_ss(r2 + o), x0, x1, zero, k4, k5);
            countRow<Ordinary>(_mm256_broadcast_ss(r3 + o), x0, x1, zero, k6, k7);
        }
        const __m256 rv = _mm256_set1_ps(r[c]);
        const __m256i k[2 * kTileRows] = {k0, k1, k2, k3, k4, k5, k6, k7};
        for (unsigned v = 0; v < 2 * kTileRows; ++v)
            fraction[c][v] = _mm256_mul_ps(_mm256_cvtepi32_ps(k[v]), rv);
    }
    storeScores(fraction, out);
}
#endif

void tile(const pairs::Packed& p, const float r[2], unsigned i, unsigned q, Isa isa, TileScores out)
{
#if VELMORA_X86
    if (isa == Isa::Avx2) {
        if (p.codes[0] != nullptr)
            tileCodesAvx2(p, r, i, q, out);
        else if (p.ordinary)
            tileAvx2<true>(p, r, i, q, out);
        else
            tileAvx2<false>(p, r, i, q, out);
        return;
    }
#endif
    (void)isa;
    tilePortable(p, r, i, q, out);
}

// The best `keep` pickable cells of one row offered so far, in candidate order.
class TopCells {
public:
    TopCells(float* values, unsigned* columns, unsigned keep)
        : values_(values), columns_(columns), keep_(keep)
    {}

    void offer(float v, unsigned j)
    {
        if (!cell::pickable(v)) return;
        if (size_ == keep_ && !cell::candidateBefore(v, j, values_[keep_ - 1], columns_[keep_ - 1]))
            return;
        unsigned at = size_ < keep_ ? size_++ : keep_ - 1;
        for (; at > 0 && cell::candidateBefore(v, j, values_[at - 1], columns_[at - 1]); --at) {
            values_[at] = values_[at - 1];
            columns_[at] = columns_[at - 1];
        }
        values_[at] = v;
        columns_[at] = j;
    }

    /// Whether the list is full: a cell must then be at least as good as the
    /// last one's score to get in, otherwise only positive.
    bool full() const { return size_ == keep_; }
    float last() const { return values_[keep_ - 1]; }

    /// The slots no cell took: empty.
    void finish()
    {
        for (unsigned k = size_; k < keep_; ++k) {
            values_[k] = 0.0f;
            columns_[k] = cell::kNoColumn;
        }
    }

private:
    float* values_;
    unsigned* columns_;
    unsigned keep_;
    unsigned size_ = 0;
};

#if VELMORA_X86
// The lanes of 16 scores that compare true with a threshold (Compare: an AVX
// predicate, _CMP_GE_OQ or _CMP_GT_OQ), as a bit mask.
template <int Compare>
VELMORA_AVX2 unsigned lanesComparing(const float* scores, float threshold)
{
    const __m256 t = _mm256_set1_ps(threshold);
    return static_cast<unsigned>(
               _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(scores), t, Compare))) |
           static_cast<unsigned>(
               _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(scores + 8), t, Compare)))
               << 8;
}
#endif

// Offers lanes [0, end - j0) of one tile row, end the row's first column
// without a cell; the vector compare passes over lanes that cannot get in.
void offerLanes(TopCells& top, const float* scores, unsigned j0, unsigned end, Isa isa)
{
    if (j0 >= end) return;
    const unsigned lanes = std::min(kBlock, end - j0);
#if VELMORA_X86
    if (isa == Isa::Avx2 && lanes == kBlock) {
        unsigned mask = top.full() ? lanesComparing<_CMP_GE_OQ>(scores, top.last())
                                   : lanesComparing<_CMP_GT_OQ>(scores, 0.0f);
        for (; mask != 0; mask &= mask - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(mask));
            top.offer(scores[l], j0 + l);
        }
        return;
    }
#endif
    (void)isa;
    for (unsigned l = 0; l < lanes; ++l) top.offer(scores[l], j0 + l);
}

// What a pass over rows [rowBegin, rowBegin + rows) needs.
struct Pass {
    pairs::Packed packed;
    float r[2];
    unsigned rowBegin, rows;
};

// The class blocks packed for the rows (and the tile partners of the last
// ones) and columns up to cols.
Pass makePass(const float* c1, const float* c2, unsigned n1, unsigned n2, unsigned m,
              unsigned rowBegin, unsigned rows, unsigned cols, const KernelExec& exec)
{
    Pass p;
    const unsigned width = std::max(rowBegin + rows + kTileRows - 1, cols);
    p.packed = pairs::packClasses(c1, n1, c2, n2, m, (width + kBlock - 1) / kBlock, exec,
                                  detail::effectiveIsa(exec) == Isa::Avx2);
    p.r[0] = cell::reciprocalOf(n1);
    p.r[1] = cell::reciprocalOf(n2);
    p.rowBegin = rowBegin;
    p.rows = rows;
    return p;
}

// Runs body(i0, i1) over units of kUnitRows rows, handed out alternately
// from the bottom and the top of the band (the lower rows compute much more).
template <class Body>
void forEachRowUnit(const Pass& p, const KernelExec& exec, unsigned cols, Body&& body)
{
    const unsigned units = (p.rows + kUnitRows - 1) / kUnitRows;
    const double last = static_cast<double>(p.rowBegin + p.rows);
    const double first = static_cast<double>(p.rowBegin);
    const double cells =
        0.5 * (std::min(last, double(cols)) + std::min(first, double(cols))) * p.rows;
    // About 20 cell-samples per nanosecond on one thread.
    const double work = cells * (p.packed.n[0] + p.packed.n[1]) / 20.0 + p.rows;
    detail::forEachUnit(exec, units, work, [&](std::size_t u, unsigned) {
        const unsigned half = static_cast<unsigned>(u / 2);
        const unsigned unit = u % 2 == 0 ? units - 1 - half : half;
        const unsigned i0 = p.rowBegin + unit * kUnitRows;
        body(i0, std::min(p.rowBegin + p.rows, i0 + kUnitRows));
    });
}

// The tiles count in integers (exact below 2^24 samples) and read the class
// blocks with the kernels' 32-bit element indices; anything else follows the
// plain loops, which define it.
bool classesOutsideFastPath(unsigned m, unsigned n1, unsigned n2)
{
    constexpr std::uint64_t kLimit = std::uint64_t(1) << 32;
    return std::uint64_t(n1) * m >= kLimit || std::uint64_t(n2) * m >= kLimit || n1 >= (1u << 24) ||
           n2 >= (1u << 24);
}

}  // namespace

bool pairBandKernel(const LaunchShape& shape, const PairBandKernelArgs& a, const KernelExec& exec)
{
    if (static_cast<std::uint64_t>(a.rowBegin) + a.rows > a.m ||
        !pairgrid::isBandShape(shape, a.rowBegin, a.rows))
        return false;
    if (a.rows == 0) return true;
    if (classesOutsideFastPath(a.m, a.n1, a.n2) ||
        static_cast<std::uint64_t>(a.rows) * a.m >= (std::uint64_t(1) << 32)) {
        reference::pairBandKernel(shape, a);
        return true;
    }
    const Isa isa = detail::effectiveIsa(exec);
    // Row i's cells are the columns j < i; none is past the band's last row.
    const unsigned cols = a.rowBegin + a.rows;
    const Pass p = makePass(a.class1, a.class2, a.n1, a.n2, a.m, a.rowBegin, a.rows, cols, exec);
    forEachRowUnit(p, exec, cols, [&](unsigned i0, unsigned i1) {
        const unsigned jEnd = i1 - 1;
        TileScores scores;
        for (unsigned q = 0; q * kBlock < jEnd; ++q) {
            for (unsigned i = i0; i < i1; i += kTileRows) {
                // The tile's last row has the largest end.
                if (q * kBlock >= std::min(i + kTileRows - 1, i1 - 1)) continue;
                tile(p.packed, p.r, i, q, isa, scores);
                for (unsigned t = 0; t < kTileRows && i + t < i1; ++t) {
                    const unsigned end = i + t;
                    const unsigned j0 = q * kBlock;
                    if (j0 >= end) continue;
                    float* out =
                        a.primary + static_cast<std::size_t>(i + t - a.rowBegin) * a.m + j0;
                    std::copy(scores[t], scores[t] + std::min(kBlock, end - j0), out);
                }
            }
        }
    });
    return true;
}

bool pairCandidatesKernel(const LaunchShape& shape, const PairCandidatesKernelArgs& a,
                          const KernelExec& exec)
{
    const unsigned long long launched = pairgrid::candidatesRows(shape);
    if (launched == 0 || a.keep == 0) return false;
    const unsigned rows = static_cast<unsigned>(launched);
    const Isa isa = detail::effectiveIsa(exec);
    constexpr unsigned kRowsPerUnit = 16;
    const std::size_t units = (rows + kRowsPerUnit - 1) / kRowsPerUnit;
    detail::forEachUnit(
        exec, units, 0.5 * rows * static_cast<double>(a.m), [&](std::size_t u, unsigned) {
            const unsigned b0 = static_cast<unsigned>(u) * kRowsPerUnit;
            const unsigned b1 = std::min(rows, b0 + kRowsPerUnit);
            for (unsigned b = b0; b < b1; ++b) {
                const unsigned i = a.rowBegin + b;
                TopCells top(a.values + static_cast<std::size_t>(b) * a.keep,
                             a.columns + static_cast<std::size_t>(b) * a.keep, a.keep);
                const unsigned end = i < a.genes ? i : 0u;
                const float* row = a.primary + static_cast<std::size_t>(b) * a.m;
                for (unsigned j0 = 0; j0 < end; j0 += kBlock)
                    offerLanes(top, row + j0, j0, end, isa);
                top.finish();
            }
        });
    return true;
}

bool pairCandidates(const PairBandCandidatesArgs& a, const KernelExec& exec)
{
    if (a.keep == 0) return false;
    if (a.rows == 0) return true;
    if (classesOutsideFastPath(a.m, a.n1, a.n2) ||
        static_cast<std::uint64_t>(a.rowBegin) + a.rows > a.m || a.genes > a.m) {
        reference::pairCandidates(a);
        return true;
    }
    const Isa isa = detail::effectiveIsa(exec);
    const unsigned rowEnd = std::min(a.rowBegin + a.rows, a.genes);
    if (rowEnd <= a.rowBegin) {
        // No row of a real gene: every slot empty.
        for (unsigned b = 0; b < a.rows; ++b)
            TopCells(a.values + std::size_t(b) * a.keep, a.columns + std::size_t(b) * a.keep,
                     a.keep)
                .finish();
        return true;
    }
    const Pass p = makePass(a.class1, a.class2, a.n1, a.n2, a.m, a.rowBegin, a.rows, a.genes, exec);
    forEachRowUnit(p, exec, a.genes, [&](unsigned i0, unsigned i1) {
        std::vector<TopCells> tops;
        tops.reserve(i1 - i0);
        for (unsigned i = i0; i < i1; ++i)
            tops.emplace_back(a.values + static_cast<std::size_t>(i - a.rowBegin) * a.keep,
                              a.columns + static_cast<std::size_t>(i - a.rowBegin) * a.keep,
                              a.keep);
        // Row i's cells: columns below min(i, genes), rows of real genes only.
        auto endOf = [&](unsigned i) { return i < a.genes ? i : 0u; };
        const unsigned jEnd = endOf(std::min(i1 - 1, rowEnd - 1));
        TileScores scores;
        for (unsigned q = 0; q * kBlock < jEnd; ++q) {
            for (unsigned i = i0; i < i1; i += kTileRows) {
                unsigned tileEnd = 0;
                for (unsigned t = 0; t < kTileRows && i + t < i1; ++t)
                    tileEnd = std::max(tileEnd, endOf(i + t));
                if (q * kBlock >= tileEnd) continue;
                tile(p.packed, p.r, i, q, isa, scores);
                for (unsigned t = 0; t < kTileRows && i + t < i1; ++t)
                    offerLanes(tops[i + t - i0], scores[t], q * kBlock, endOf(i + t), isa);
            }
        }
        for (TopCells& top : tops) top.finish();
    });
    return true;
}

}  // namespace cpu
}  // namespace velmora
