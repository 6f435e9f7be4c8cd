// Remembered row maxima of the matrix a greedy selection is working on.
//
// A selection (disjoint pairs, the picks of a triplet search) alternates a
// maxKernel over every row of one matrix with two clearKernels that zero one
// row and one column. Rescanning the whole matrix for every step would cost
// far more than the clears themselves, so the host runtime, which sees every
// write to device memory, keeps each row's last tree result (value, winning
// column, whether the row held a NaN) and rescans only the rows a write could
// have changed. It holds no copy of the matrix, only one small record per row.
//
// Why clearing a cell keeps a row's result: within a chunk the halving tree is
// a knockout tournament in which slot t keeps its place unless its value is
// strictly less than its opponent's, and the chunks meet the running best the
// same way (only a strictly greater value replaces it). In a row without NaN
// the comparisons are those of a total preorder, and by induction over the
// tournament, lowering the value of any entrant x other than the winner
// leaves every match's winner unchanged unless the match was won by x, and
// never raises the winning value of a match: a match won by someone else
// than x now meets x's replacement, whose value is at most x's old value, and
// still wins (ties keep the left side). Setting a cell of value v to +0.0 is
// such a lowering exactly when v is not NaN and v >= 0 (-0.0 included, which
// compares equal to +0.0), and the row still holds no NaN afterwards. So a
// cleared column cell leaves the row's result as it was, unless the row held
// a NaN, the cell held a NaN or a negative value, or the cell was the row's
// winner; those rows are rescanned on the next maxKernel. A cleared row, any
// other kernel or copy writing into the matrix, and freeing it forget the rows
// concerned. The row mask is not remembered: it is read on every launch.
#pragma once

#include "kernels/cpu/CpuKernels.h"

#include <cstddef>
#include <vector>

namespace velmora {
namespace cpu {

class SelectionCache {
public:
    /// maxKernel (block of 128 threads; false for any other launch). With
    /// cacheable false, or a launch of a single block, the rows are scanned and
    /// nothing is remembered.
    bool maxLaunch(const LaunchShape& shape, const MaxKernelArgs& args, const KernelExec& exec,
                   bool cacheable);
    /// clearKernel, keeping the remembered rows it cannot have changed.
    bool clearLaunch(const LaunchShape& shape, const ClearKernelArgs& args,
                     const KernelExec& exec);
    /// Any other write into [begin, begin + bytes).
    void written(const void* begin, std::size_t bytes);
    /// Forgets everything.
    void reset();

    /// Rows scanned by maxLaunch since construction (for tests and the benchmark).
    unsigned long long rowsScanned() const { return rowsScanned_; }

private:
    struct Row {
        float value = 0.0f;
        unsigned column = 0;
        bool hasCell = false;
        bool hasNaN = false;
        bool valid = false;
    };

    bool overlaps(const void* begin, std::size_t bytes) const;

    const float* matrix_ = nullptr;
    unsigned n_ = 0;
    std::vector<Row> rows_;
    unsigned long long rowsScanned_ = 0;
};

}  // namespace cpu
}  // namespace velmora
