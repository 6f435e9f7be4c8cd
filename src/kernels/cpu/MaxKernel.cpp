// maxKernel on the CPU: the 128-slot halving tree of every chunk replayed
// exactly, eight slots per vector compare-and-select, rows in parallel.
//
// Slot t of a chunk carries its value and its slot number; the flat index is
// formed from the winning slot at the end (b*m + base + slot, in the same
// unsigned arithmetic as the kernel), or 0 when an unfilled slot of a partial
// chunk won, since the kernel's unfilled slots carry index 0.
#include "kernels/cpu/CpuKernels.h"


#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora {
namespace cpu {

namespace {

constexpr unsigned kSlots = cell::kMaxBlock;

RowMax maxRowPortable(const float* row, unsigned n)
{
    RowMax r{cell::kMaxStart, 0u, false, false};
    float value[kSlots];
    unsigned slot[kSlots];
    for (unsigned base = 0; base < n; base += kSlots) {
        const unsigned filled = std::min(n - base, kSlots);
        for (unsigned t = 0; t < kSlots; ++t) {
            value[t] = t < filled ? row[base + t] : 0.0f;
            slot[t] = t;
        }
        for (unsigned t = 0; t < filled; ++t)
            if (std::isnan(value[t])) r.hasNaN = true;
        for (unsigned s = kSlots / 2; s > 0; s /= 2)
            for (unsigned t = 0; t < s; ++t)
                cell::maxTreeStep(value[t], slot[t], value[t + s], slot[t + s]);
        float best = r.value;
        unsigned bestSlot = 0;
        cell::maxMergeChunk(best, bestSlot, value[0], slot[0] + 1);
        if (bestSlot != 0) {  // the chunk's winner displaced the running best
            r.value = best;
            r.hasCell = slot[0] < filled;
            r.column = r.hasCell ? base + slot[0] : 0u;
        }
    }
    return r;
}

#if VELMORA_X86
// One compare-and-take step between two groups of eight slots.
#define VELMORA_TREE_STEP(v, ix, lo, hi)                                 \
    do {                                                                 \
        const __m256 take = _mm256_cmp_ps((v)[lo], (v)[hi], _CMP_LT_OQ); \
        (v)[lo] = _mm256_blendv_ps((v)[lo], (v)[hi], take);              \
        (ix)[lo] = _mm256_blendv_ps((ix)[lo], (ix)[hi], take);           \
    } while (0)

VELMORA_AVX2 RowMax maxRowAvx2(const float* row, unsigned n)
{
    RowMax r{cell::kMaxStart, 0u, false, false};
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256 nan = _mm256_setzero_ps();
    for (unsigned base = 0; base < n; base += kSlots) {
        const unsigned filled = std::min(n - base, kSlots);
        __m256 v[16], ix[16];
        if (filled == kSlots) {
            for (int q = 0; q < 16; ++q) v[q] = _mm256_loadu_ps(row + base + 8 * q);
        } else {
            for (int q = 0; q < 16; ++q) {
                const int left = static_cast<int>(filled) - 8 * q;
                if (left >= 8) {
                    v[q] = _mm256_loadu_ps(row + base + 8 * q);
                } else if (left <= 0) {
                    v[q] = _mm256_setzero_ps();
                } else {
                    const __m256i lanes =
                        _mm256_cmpgt_epi32(_mm256_set1_epi32(left), iota);
                    v[q] = _mm256_maskload_ps(row + base + 8 * q, lanes);
                }
            }
        }
        for (int q = 0; q < 16; ++q)
            ix[q] = _mm256_castsi256_ps(_mm256_add_epi32(iota, _mm256_set1_epi32(8 * q)));
        // Unfilled slots hold +0.0, which is no NaN, so the whole chunk can be
        // tested pairwise as it meets in the first step.
        for (int q = 0; q < 8; ++q) nan = _mm256_or_ps(nan, _mm256_cmp_ps(v[q], v[q + 8], _CMP_UNORD_Q));
        for (int q = 0; q < 8; ++q) VELMORA_TREE_STEP(v, ix, q, q + 8);   // s = 64
        for (int q = 0; q < 4; ++q) VELMORA_TREE_STEP(v, ix, q, q + 4);   // s = 32
        for (int q = 0; q < 2; ++q) VELMORA_TREE_STEP(v, ix, q, q + 2);   // s = 16
        VELMORA_TREE_STEP(v, ix, 0, 1);                                   // s = 8
        // s = 4, 2, 1 inside the first group: bring lanes t + s down to t.
        v[1] = _mm256_permute2f128_ps(v[0], v[0], 0x01);
        ix[1] = _mm256_permute2f128_ps(ix[0], ix[0], 0x01);
        VELMORA_TREE_STEP(v, ix, 0, 1);
        v[1] = _mm256_permute_ps(v[0], _MM_SHUFFLE(3, 2, 3, 2));
        ix[1] = _mm256_permute_ps(ix[0], _MM_SHUFFLE(3, 2, 3, 2));
        VELMORA_TREE_STEP(v, ix, 0, 1);
        v[1] = _mm256_permute_ps(v[0], _MM_SHUFFLE(1, 1, 1, 1));
        ix[1] = _mm256_permute_ps(ix[0], _MM_SHUFFLE(1, 1, 1, 1));
        VELMORA_TREE_STEP(v, ix, 0, 1);
        const float chunkValue = _mm256_cvtss_f32(v[0]);
        const unsigned chunkSlot =
            static_cast<unsigned>(_mm_cvtsi128_si32(_mm_castps_si128(_mm256_castps256_ps128(ix[0]))));
        float best = r.value;
        unsigned taken = 0;
        cell::maxMergeChunk(best, taken, chunkValue, 1u);
        if (taken != 0) {
            r.value = best;
            r.hasCell = chunkSlot < filled;
            r.column = r.hasCell ? base + chunkSlot : 0u;
        }
    }
    r.hasNaN = _mm256_movemask_ps(nan) != 0;
    return r;
}
#undef VELMORA_TREE_STEP
#endif

}  // namespace

RowMax maxRow(const float* row, unsigned n, Isa isa)
{
#if VELMORA_X86
    if (isa == Isa::Avx2 && avx2Supported()) return maxRowAvx2(row, n);
#endif
    (void)isa;
    return maxRowPortable(row, n);
}

bool maxKernel(const LaunchShape& shape, const MaxKernelArgs& a, const KernelExec& exec)
{
    const unsigned rows = shape.grid.x;
    // The tree is defined for blocks of exactly 128 threads, and the searches
    // never launch over a matrix whose element index would wrap.
    if (!isSelectionBlock(shape) || static_cast<std::uint64_t>(rows) * a.n >= (1ull << 32))
        return false;
    const Isa isa = detail::effectiveIsa(exec);
    constexpr unsigned kRowsPerUnit = 16;
    const std::size_t units = (rows + kRowsPerUnit - 1) / kRowsPerUnit;
    // About 0.4 ns per value on one thread.
    detail::forEachUnit(exec, units, 0.4 * rows * a.n + rows, [&](std::size_t u, unsigned) {
        const unsigned b0 = static_cast<unsigned>(u) * kRowsPerUnit;
        const unsigned b1 = std::min(rows, b0 + kRowsPerUnit);
        for (unsigned b = b0; b < b1; ++b) {
            if (cell::rowMasked(a.mask[b])) {
                a.maxima[b] = 0.0f;
                a.indices[b] = 0u;
                continue;
            }
            const RowMax r = maxRow(a.matrix + static_cast<std::size_t>(b) * a.n, a.n, isa);
            a.maxima[b] = r.value;
            a.indices[b] = rowMaxIndex(r, b, a.m);
        }
    });
    return true;
}

}  // namespace cpu
}  // namespace velmora
