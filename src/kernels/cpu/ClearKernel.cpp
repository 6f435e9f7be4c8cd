// clearKernel on the CPU: row b and column a of the matrix set to 0.0, mask
// entry b to 1.0. Every write is 0.0, so the order of the writes does not
// matter; the same unsigned index arithmetic as the kernel.
#include "kernels/cpu/CpuKernels.h"

#include "kernels/CellMath.h"

#include <algorithm>

namespace velmora {
namespace cpu {

bool clearKernel(const LaunchShape& shape, const ClearKernelArgs& a, const KernelExec& exec)
{
    if (!isSelectionBlock(shape)) return false;
    // Row b first, then column a (which crosses row b at a cell that is already 0.0).
    const unsigned n = a.n;
    for (unsigned t = 0; t < n; ++t) a.matrix[n * a.b + t] = 0.0f;
    constexpr unsigned kColumnChunk = 2048;
    const unsigned chunks = (n + kColumnChunk - 1) / kColumnChunk;
    // A column of a big matrix touches one cache line (and page) per cell.
    detail::forEachUnit(exec, chunks, 64.0 * n, [&](std::size_t u, unsigned) {
        const unsigned r0 = static_cast<unsigned>(u) * kColumnChunk;
        const unsigned r1 = std::min(n, r0 + kColumnChunk);
        for (unsigned r = r0; r < r1; ++r) a.matrix[n * r + a.a] = 0.0f;
    });
    a.mask[a.b] = 1.0f;
    return true;
}

}  // namespace cpu
}  // namespace velmora
