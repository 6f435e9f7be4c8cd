// pairTieBandKernel on the CPU.
//
// A listed row is scored a chunk of columns at a time: first the primary
// scores alone, from integer counts of the negative differences (exact for
// every class size below 2^24, larger classes go to the plain loop), the
// columns of a chunk side by side for each sample so that the compiler can
// keep many lanes in one vector; then only the cells whose primary score
// reaches the row's threshold are scored again in full, every sample in
// order, for their secondary score. Rows that tie widely are the rare ones
// this kernel is launched for, and few of their cells reach the threshold.
#include "kernels/cpu/CpuKernels.h"
#include "kernels/cpu/ReferenceKernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velmora {
namespace cpu {

namespace {

constexpr unsigned kChunk = 512;  // columns whose counts one pass over the samples keeps

// 1 when the difference a - x has its sign bit set, as cell::pairCount counts it.
inline std::int32_t negative(float a, float x)
{
    const float d = a - x;
    std::uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return static_cast<std::int32_t>(bits >> 31);
}

// Adds, for columns j0 .. j0 + count - 1 of one class, the samples in which
// row i's value minus column j's has its sign bit set.
void countChunk(const float* block, unsigned n, unsigned m, unsigned i, unsigned j0, unsigned count,
                std::int32_t* counts)
{
    std::fill(counts, counts + count, 0);
    for (unsigned s = 0; s < n; ++s) {
        const float* x = block + static_cast<std::size_t>(s) * m;
        const float a = x[i];
        const float* cols = x + j0;
        for (unsigned l = 0; l < count; ++l) counts[l] += negative(a, cols[l]);
    }
}

// The cell (i, j) scored in full, as the pair kernel scores it.
void fullCell(const PairTieBandKernelArgs& a, unsigned i, unsigned j, float& primary,
              float& secondary)
{
    float count = 0.0f, sum = 0.0f, p1 = 0.0f, mu1 = 0.0f, p2 = 0.0f, mu2 = 0.0f;
    for (unsigned k = 0; k < a.n1; ++k)
        cell::pairAccumulate(a.class1[std::size_t(k) * a.m + i], a.class1[std::size_t(k) * a.m + j],
                             count, sum);
    cell::pairClassStats(count, sum, a.n1, p1, mu1);
    count = 0.0f;
    sum = 0.0f;
    for (unsigned k = 0; k < a.n2; ++k)
        cell::pairAccumulate(a.class2[std::size_t(k) * a.m + i], a.class2[std::size_t(k) * a.m + j],
                             count, sum);
    cell::pairClassStats(count, sum, a.n2, p2, mu2);
    int direction = 0;
    cell::pairResult(p1, mu1, p2, mu2, primary, secondary, direction);
}

// One band row: every column below cols written.
void tieRow(const PairTieBandKernelArgs& a, unsigned b, unsigned cols)
{
    const unsigned i = a.rows[b];
    float* primary = a.primary + std::size_t(b) * a.m;
    float* secondary = a.secondary + std::size_t(b) * a.m;
    const unsigned end = i < a.genes ? std::min(i, cols) : 0u;
    std::fill(primary + end, primary + cols, 0.0f);
    std::fill(secondary + end, secondary + cols, 0.0f);
    if (end == 0) return;
    const float threshold = a.thresholds[b];
    const float r1 = cell::reciprocalOf(a.n1), r2 = cell::reciprocalOf(a.n2);
    std::int32_t counts1[kChunk], counts2[kChunk];
    for (unsigned j0 = 0; j0 < end; j0 += kChunk) {
        const unsigned count = std::min(kChunk, end - j0);
        countChunk(a.class1, a.n1, a.m, i, j0, count, counts1);
        countChunk(a.class2, a.n2, a.m, i, j0, count, counts2);
        for (unsigned l = 0; l < count; ++l) {
            const float p = cell::pairPrimary(static_cast<float>(counts1[l]) * r1,
                                              static_cast<float>(counts2[l]) * r2);
            float kept = 0.0f, second = 0.0f;
            if (cell::reachesThreshold(p, threshold)) {
                fullCell(a, i, j0 + l, kept, second);
            }
            primary[j0 + l] = kept;
            secondary[j0 + l] = second;
        }
    }
}

}  // namespace

bool pairTieBandKernel(const LaunchShape& shape, const PairTieBandKernelArgs& a,
                       const KernelExec& exec)
{
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    if (rows == 0 || cols == 0) return true;
    // The kernel's element indices are 32-bit; launches beyond them, and
    // counts beyond exact float integers, follow the plain loop.
    constexpr std::uint64_t kLimit = std::uint64_t(1) << 32;
    if (std::uint64_t(a.n1) * a.m >= kLimit || std::uint64_t(a.n2) * a.m >= kLimit ||
        std::uint64_t(rows) * a.m >= kLimit || cols > a.m || a.n1 >= (1u << 24) ||
        a.n2 >= (1u << 24)) {
        reference::pairTieBandKernel(shape, a);
        return true;
    }
    // About four cell-samples per nanosecond on one thread.
    double cells = 0;
    for (unsigned b = 0; b < rows; ++b)
        cells += a.rows[b] < a.genes ? std::min(a.rows[b], cols) : 0u;
    const double work = cells * (double(a.n1) + a.n2) / 4.0 + double(rows) * cols;
    detail::forEachUnit(exec, rows, work, [&](std::size_t b, unsigned) {
        tieRow(a, static_cast<unsigned>(b), cols);
    });
    return true;
}

}  // namespace cpu
}  // namespace velmora
