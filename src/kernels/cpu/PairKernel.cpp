// tspKernel on the CPU.
//
// Layout: each class block is first repacked into column blocks of 16 genes:
// block q holds genes 16q..16q+15 of sample 0, then of sample 1, and so on, so
// that the samples of 16 neighbouring columns are one contiguous 64-byte-per-
// sample stream. A tile is two rows i, i+1 against one column block (32 cells);
// its 2 x 16 lanes keep their own sum and count and walk the samples of the
// first class, then of the second, in order, exactly as one GPU thread per
// cell does. Per sample a tile loads the 16 column values once and the two row
// values as broadcasts, so the work is 2 loads, 1 subtraction and 1 addition
// per lane plus the count. A unit of work is a band of 32 rows; within it the
// column blocks are the outer loop, so one column block's stream (8 KB for 128
// samples) is read from memory once and served from L1 to all 16 row pairs.
//
// The count of negative differences is kept as an integer: the kernel adds
// 1.0f to a float that starts at 0.0, which is exact up to 2^24, so the
// integer converted to float is the same number for every class size below
// 2^24 (larger classes go to the reference loop).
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
constexpr unsigned kBandRows = 32;     // rows per unit of work

struct PairPlan {
    pairs::Packed packed;  // packed class blocks
    float r[2];            // reciprocal of each class size
    unsigned rows, cols, m;
    float* primary;
    float* secondary;
    int* direction;
    bool stream;           // full aligned tiles bypass the cache on the way out
};

// Columns of row i that hold computed cells: j < min(i, cols).
inline unsigned computedEnd(const PairPlan& p, unsigned i) { return std::min(i, p.cols); }

// Writes one row's lanes [j0, j0 + 16) of a finished tile, only the columns
// below the row's computed end.
void storeRowLanes(const PairPlan& p, unsigned i, unsigned j0, const float* pri, const float* sec,
                   const int* dir)
{
    const unsigned end = computedEnd(p, i);
    if (j0 >= end) return;
    const unsigned count = std::min(kBlock, end - j0);
    const std::size_t at = static_cast<std::size_t>(i) * p.m + j0;
    std::memcpy(p.primary + at, pri, count * sizeof(float));
    std::memcpy(p.secondary + at, sec, count * sizeof(float));
    std::memcpy(p.direction + at, dir, count * sizeof(int));
}

// Cells on or above the diagonal (and beyond the launch's columns for the
// tiles): p1 = mu1 = p2 = mu2 = 0 gives primary 0.0, secondary 0.0, direction 1.
void fillEmpty(const PairPlan& p, unsigned i)
{
    float pri, sec;
    int dir;
    cell::pairResult(0.0f, 0.0f, 0.0f, 0.0f, pri, sec, dir);
    const unsigned begin = computedEnd(p, i);
    const std::size_t at = static_cast<std::size_t>(i) * p.m;
    std::fill(p.primary + at + begin, p.primary + at + p.cols, pri);
    std::fill(p.secondary + at + begin, p.secondary + at + p.cols, sec);
    std::fill(p.direction + at + begin, p.direction + at + p.cols, dir);
}

// ------------------------------------------------------------------ portable

void classPortable(const float* cols, const float* rowA, const float* rowB, unsigned n, float r,
                   float p[2][kBlock], float mu[2][kBlock])
{
    float sum[2][kBlock];
    std::int32_t cnt[2][kBlock];
    for (unsigned l = 0; l < kBlock; ++l) {
        sum[0][l] = sum[1][l] = 0.0f;
        cnt[0][l] = cnt[1][l] = 0;
    }
    for (unsigned s = 0; s < n; ++s) {
        const float* x = cols + static_cast<std::size_t>(s) * kBlock;
        const float a = rowA[static_cast<std::size_t>(s) * kBlock];
        const float b = rowB[static_cast<std::size_t>(s) * kBlock];
        for (unsigned l = 0; l < kBlock; ++l) {
            const float d = a - x[l];
            sum[0][l] = sum[0][l] + d;
            cnt[0][l] += cell::signBitSet(d) ? 1 : 0;
        }
        for (unsigned l = 0; l < kBlock; ++l) {
            const float d = b - x[l];
            sum[1][l] = sum[1][l] + d;
            cnt[1][l] += cell::signBitSet(d) ? 1 : 0;
        }
    }
    for (unsigned t = 0; t < 2; ++t)
        for (unsigned l = 0; l < kBlock; ++l) {
            p[t][l] = static_cast<float>(cnt[t][l]) * r;
            mu[t][l] = sum[t][l] * r;
        }
}

void tilePortable(const PairPlan& p, unsigned i, unsigned q)
{
    float pv[2][2][kBlock], mv[2][2][kBlock];  // [class][row][lane]
    for (unsigned c = 0; c < 2; ++c) {
        const pairs::TileInputs in = pairs::tileInputs(p.packed, c, i, q);
        classPortable(in.cols, in.rowA, in.rowB, p.packed.n[c], p.r[c], pv[c], mv[c]);
    }
    for (unsigned t = 0; t < 2; ++t) {
        if (i + t >= p.rows) break;
        float pri[kBlock], sec[kBlock];
        int dir[kBlock];
        for (unsigned l = 0; l < kBlock; ++l)
            cell::pairResult(pv[0][t][l], mv[0][t][l], pv[1][t][l], mv[1][t][l], pri[l], sec[l],
                             dir[l]);
        storeRowLanes(p, i + t, q * kBlock, pri, sec, dir);
    }
}

// ------------------------------------------------------------------ AVX2

#if VELMORA_X86
struct TileStats {
    __m256 p[4];   // row a lanes 0-7, row a lanes 8-15, row b lanes 0-7, row b lanes 8-15
    __m256 mu[4];
};

VELMORA_AVX2 inline void classAvx2(const float* cols, const float* rowA, const float* rowB,
                                   unsigned n, float r, TileStats& out)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    __m256i c0 = zero, c1 = zero, c2 = zero, c3 = zero;
    for (unsigned s = 0; s < n; ++s) {
        const std::size_t o = static_cast<std::size_t>(s) * kBlock;
        const __m256 x0 = _mm256_loadu_ps(cols + o);
        const __m256 x1 = _mm256_loadu_ps(cols + o + 8);
        const __m256 a = _mm256_broadcast_ss(rowA + o);
        const __m256 b = _mm256_broadcast_ss(rowB + o);
        __m256 d = _mm256_sub_ps(a, x0);
        s0 = _mm256_add_ps(s0, d);
        c0 = _mm256_sub_epi32(c0, _mm256_cmpgt_epi32(zero, _mm256_castps_si256(d)));
        d = _mm256_sub_ps(a, x1);
        s1 = _mm256_add_ps(s1, d);
        c1 = _mm256_sub_epi32(c1, _mm256_cmpgt_epi32(zero, _mm256_castps_si256(d)));
        d = _mm256_sub_ps(b, x0);
        s2 = _mm256_add_ps(s2, d);
        c2 = _mm256_sub_epi32(c2, _mm256_cmpgt_epi32(zero, _mm256_castps_si256(d)));
        d = _mm256_sub_ps(b, x1);
        s3 = _mm256_add_ps(s3, d);
        c3 = _mm256_sub_epi32(c3, _mm256_cmpgt_epi32(zero, _mm256_castps_si256(d)));
    }
    const __m256 rv = _mm256_set1_ps(r);
    out.p[0] = _mm256_mul_ps(_mm256_cvtepi32_ps(c0), rv);
    out.p[1] = _mm256_mul_ps(_mm256_cvtepi32_ps(c1), rv);
    out.p[2] = _mm256_mul_ps(_mm256_cvtepi32_ps(c2), rv);
    out.p[3] = _mm256_mul_ps(_mm256_cvtepi32_ps(c3), rv);
    out.mu[0] = _mm256_mul_ps(s0, rv);
    out.mu[1] = _mm256_mul_ps(s1, rv);
    out.mu[2] = _mm256_mul_ps(s2, rv);
    out.mu[3] = _mm256_mul_ps(s3, rv);
}

VELMORA_AVX2 void tileAvx2(const PairPlan& p, unsigned i, unsigned q)
{
    TileStats st[2];
    for (unsigned c = 0; c < 2; ++c) {
        const pairs::TileInputs in = pairs::tileInputs(p.packed, c, i, q);
        classAvx2(in.cols, in.rowA, in.rowB, p.packed.n[c], p.r[c], st[c]);
    }
    const __m256 zero = _mm256_setzero_ps();
    const __m256i one = _mm256_set1_epi32(1);
    const unsigned j0 = q * kBlock;
    for (unsigned t = 0; t < 2; ++t) {
        const unsigned row = i + t;
        if (row >= p.rows) break;
        __m256 pri[2], sec[2];
        __m256i dir[2];
        for (unsigned h = 0; h < 2; ++h) {
            const unsigned v = 2 * t + h;
            const __m256 dp = _mm256_sub_ps(st[0].p[v], st[1].p[v]);
            const __m256 dmu = _mm256_sub_ps(st[0].mu[v], st[1].mu[v]);
            pri[h] = pairs::absBelowZero(dp);
            sec[h] = pairs::absBelowZero(dmu);
            const __m256 below = _mm256_cmp_ps(dp, zero, _CMP_LT_OQ);
            dir[h] = _mm256_andnot_si256(_mm256_castps_si256(below), one);
        }
        if (j0 + kBlock <= computedEnd(p, row) && p.stream) {
            const std::size_t at = static_cast<std::size_t>(row) * p.m + j0;
            _mm256_stream_ps(p.primary + at, pri[0]);
            _mm256_stream_ps(p.primary + at + 8, pri[1]);
            _mm256_stream_ps(p.secondary + at, sec[0]);
            _mm256_stream_ps(p.secondary + at + 8, sec[1]);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(p.direction + at), dir[0]);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(p.direction + at + 8), dir[1]);
        } else if (j0 + kBlock <= computedEnd(p, row)) {
            const std::size_t at = static_cast<std::size_t>(row) * p.m + j0;
            _mm256_storeu_ps(p.primary + at, pri[0]);
            _mm256_storeu_ps(p.primary + at + 8, pri[1]);
            _mm256_storeu_ps(p.secondary + at, sec[0]);
            _mm256_storeu_ps(p.secondary + at + 8, sec[1]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.direction + at), dir[0]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.direction + at + 8), dir[1]);
        } else {
            alignas(32) float bp[kBlock], bs[kBlock];
            alignas(32) int bd[kBlock];
            _mm256_store_ps(bp, pri[0]);
            _mm256_store_ps(bp + 8, pri[1]);
            _mm256_store_ps(bs, sec[0]);
            _mm256_store_ps(bs + 8, sec[1]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(bd), dir[0]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(bd + 8), dir[1]);
            storeRowLanes(p, row, j0, bp, bs, bd);
        }
    }
}
#endif

#if VELMORA_X86
// fillEmpty with streaming stores for the 32-byte-aligned middle of the run.
VELMORA_AVX2 void fillEmptyStream(const PairPlan& p, unsigned i)
{
    float pri, sec;
    int dir;
    cell::pairResult(0.0f, 0.0f, 0.0f, 0.0f, pri, sec, dir);
    const std::size_t row = static_cast<std::size_t>(i) * p.m;
    std::size_t j = row + computedEnd(p, i);
    const std::size_t end = row + p.cols;
    for (; j < end && (j % 8) != 0; ++j) {
        p.primary[j] = pri;
        p.secondary[j] = sec;
        p.direction[j] = dir;
    }
    const __m256 vp = _mm256_set1_ps(pri), vs = _mm256_set1_ps(sec);
    const __m256i vd = _mm256_set1_epi32(dir);
    for (; j + 8 <= end; j += 8) {
        _mm256_stream_ps(p.primary + j, vp);
        _mm256_stream_ps(p.secondary + j, vs);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p.direction + j), vd);
    }
    for (; j < end; ++j) {
        p.primary[j] = pri;
        p.secondary[j] = sec;
        p.direction[j] = dir;
    }
}
#endif

// One band of rows [i0, i1): every cell of those rows, each written once.
void band(const PairPlan& p, unsigned i0, unsigned i1, Isa isa)
{
    // The largest computed end in the band bounds the column blocks.
    const unsigned jEnd = computedEnd(p, i1 - 1);
    for (unsigned q = 0; q * kBlock < jEnd; ++q) {
        for (unsigned i = i0; i < i1; i += 2) {
            // Row i + 1 has the larger computed end of the pair.
            if (q * kBlock >= computedEnd(p, std::min(i + 1, i1 - 1))) continue;
#if VELMORA_X86
            if (isa == Isa::Avx2) {
                tileAvx2(p, i, q);
                continue;
            }
#endif
            tilePortable(p, i, q);
        }
    }
#if VELMORA_X86
    if (p.stream) {
        for (unsigned i = i0; i < i1; ++i) fillEmptyStream(p, i);
        // Streaming stores are weakly ordered: make them visible before the
        // band is reported done.
        _mm_sfence();
        return;
    }
#endif
    for (unsigned i = i0; i < i1; ++i) fillEmpty(p, i);
}

}  // namespace

bool tspKernel(const LaunchShape& shape, const PairKernelArgs& a, const KernelExec& exec)
{
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    if (rows == 0 || cols == 0) return true;
    const std::uint64_t m = a.m;
    // Counts beyond exact float integers are left to the plain loops too.
    if (!detail::withinFastPath(rows, cols, m, a.n1, a.n2) || a.n1 >= (1u << 24) || a.n2 >= (1u << 24)) {
        reference::tspKernel(shape, a);
        return true;
    }
    const Isa isa = detail::effectiveIsa(exec);

    // Packed column blocks must cover every row read (including the partner
    // of an odd last row) and every column.
    const unsigned blocks = (std::max(rows + 1, cols) + kBlock - 1) / kBlock;
    PairPlan p;
    p.packed = pairs::packClasses(a.class1, a.n1, a.class2, a.n2, a.m, blocks, exec);
    p.r[0] = cell::reciprocalOf(a.n1);
    p.r[1] = cell::reciprocalOf(a.n2);
    p.rows = rows;
    p.cols = cols;
    p.m = a.m;
    p.primary = a.primary;
    p.secondary = a.secondary;
    p.direction = a.direction;
    // Matrices far larger than the caches go straight to memory; that needs
    // 64-byte-aligned rows.
    const auto aligned = [](const void* ptr) { return reinterpret_cast<std::uintptr_t>(ptr) % 64 == 0; };
    p.stream = isa == Isa::Avx2 && a.m % kBlock == 0 && aligned(a.primary) &&
               aligned(a.secondary) && aligned(a.direction) &&
               m * m * sizeof(float) >= (std::size_t(8) << 20);

    // Every row writes all its cells, but only the lower rows compute much:
    // bands are handed out alternately from the bottom and from the top of
    // the triangle, so that memory-bound and compute-bound bands run side by
    // side instead of one phase after the other.
    const unsigned bands = (rows + kBandRows - 1) / kBandRows;
    // About 15 cell-samples per nanosecond on one thread, plus the writes.
    const double work = 0.5 * rows * static_cast<double>(std::min(rows, cols)) * (a.n1 + a.n2) / 15.0 +
                        0.5 * rows * static_cast<double>(cols);
    detail::forEachUnit(exec, bands, work, [&](std::size_t u, unsigned) {
        const unsigned half = static_cast<unsigned>(u / 2);
        const unsigned b = u % 2 == 0 ? bands - 1 - half : half;
        const unsigned i0 = b * kBandRows;
        band(p, i0, std::min(rows, i0 + kBandRows), isa);
    });
    return true;
}

}  // namespace cpu
}  // namespace velmora
