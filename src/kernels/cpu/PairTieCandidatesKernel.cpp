// pairTieCandidatesKernel on the CPU: one pass over each band row, keeping
// its best `keep` pickable cells in the secondary order by insertion. The
// order is total over the cells of a row, so the result does not depend on
// the order in which the cells are offered.
#include "kernels/cpu/CpuKernels.h"

#include <cstddef>

namespace velmora {
namespace cpu {

namespace {

void keepRow(const PairTieCandidatesKernelArgs& a, unsigned b)
{
    const float* primary = a.primary + std::size_t(b) * a.m;
    const float* secondary = a.secondary + std::size_t(b) * a.m;
    float* values = a.values + std::size_t(b) * a.keep;
    float* seconds = a.secondaries + std::size_t(b) * a.keep;
    unsigned* columns = a.columns + std::size_t(b) * a.keep;
    unsigned size = 0;
    for (unsigned j = 0; j < a.m; ++j) {
        const float p = primary[j];
        if (!cell::pickable(p)) continue;
        const float s = secondary[j];
        if (size == a.keep &&
            !cell::tieBefore(p, s, j, values[size - 1], seconds[size - 1], columns[size - 1]))
            continue;
        unsigned at = size < a.keep ? size++ : a.keep - 1;
        for (; at > 0 && cell::tieBefore(p, s, j, values[at - 1], seconds[at - 1], columns[at - 1]);
             --at) {
            values[at] = values[at - 1];
            seconds[at] = seconds[at - 1];
            columns[at] = columns[at - 1];
        }
        values[at] = p;
        seconds[at] = s;
        columns[at] = j;
    }
    for (unsigned k = size; k < a.keep; ++k) {
        values[k] = 0.0f;
        seconds[k] = 0.0f;
        columns[k] = cell::kNoColumn;
    }
}

}  // namespace

bool pairTieCandidatesKernel(const LaunchShape& shape, const PairTieCandidatesKernelArgs& a,
                             const KernelExec& exec)
{
    if (!isSelectionBlock(shape) || a.keep == 0) return false;
    const unsigned rows = shape.grid.x;
    detail::forEachUnit(exec, rows, double(rows) * a.m,
                        [&](std::size_t b, unsigned) { keepRow(a, static_cast<unsigned>(b)); });
    return true;
}

}  // namespace cpu
}  // namespace velmora
