// The host backend's CPU twins of the kernels. Each runs one launch to
// completion over the grid and block shape CUDA would get, and gives the same
// bits as the __global__ kernel and as the plain loops of ReferenceKernels:
// every cell keeps its own accumulators and walks the samples in order; the
// speed comes from computing many cells side by side (vector lanes across
// neighbouring columns), register and cache blocking, and threads, never from
// reordering a cell's arithmetic.
//
// Each returns false, and runs nothing, for a launch shape its kernel does not
// accept (as a GPU refuses a configuration).
//
// One limit of "the same bits": when two NaNs with different bits meet in one
// addition or subtraction (an input NaN and the NaN of inf - inf, say), x86
// keeps the first operand's, and which operand comes first is the compiler's
// choice for the plain loops as much as for the twins. Every other NaN, -0.0
// and tie comes out identical.
#pragma once

#include "kernels/CellMath.h"
#include "kernels/KernelArgs.h"
#include "kernels/cpu/KernelExec.h"

#include <cstddef>

namespace velmora {
namespace cpu {

bool tspKernel(const LaunchShape& shape, const PairKernelArgs& args, const KernelExec& exec = {});
/// Any block shape: every cell of the grid (the host backend launches it
/// only with the kernel's 8 x 8 blocks).
bool tstKernel(const LaunchShape& shape, const TripletKernelArgs& args,
               const KernelExec& exec = {});
/// Blocks of 128 threads only, and rows x n below 2^32 cells.
bool maxKernel(const LaunchShape& shape, const MaxKernelArgs& args, const KernelExec& exec = {});
/// Blocks of 128 threads only.
bool clearKernel(const LaunchShape& shape, const ClearKernelArgs& args,
                 const KernelExec& exec = {});

/// Every cell (rowBegin + b, j), b < rows, j < rowBegin + b; only the band
/// kernel's own launch over the band (pairgrid::bandShape).
bool pairBandKernel(const LaunchShape& shape, const PairBandKernelArgs& args,
                    const KernelExec& exec = {});
/// Blocks of whole rows of row lanes only (pairgrid::candidatesRows).
bool pairCandidatesKernel(const LaunchShape& shape, const PairCandidatesKernelArgs& args,
                          const KernelExec& exec = {});
/// A band's candidates straight from the class blocks (no band written).
bool pairCandidates(const PairBandCandidatesArgs& args, const KernelExec& exec = {});

/// Every cell of the tie band the grid covers (rows[b], j).
bool pairTieBandKernel(const LaunchShape& shape, const PairTieBandKernelArgs& args,
                       const KernelExec& exec = {});
/// Blocks of 128 threads only, one per band row, and keep at least 1.
bool pairTieCandidatesKernel(const LaunchShape& shape, const PairTieCandidatesKernelArgs& args,
                             const KernelExec& exec = {});

/// The one-dimensional 128-thread blocks of the maximum and clear kernels.
inline bool isSelectionBlock(const LaunchShape& shape)
{
    return shape.block.x == cell::kMaxBlock && shape.block.y == 1 && shape.block.z == 1;
}

/// The mask kernel's launch: blocks of 128 threads, one row of blocks per
/// anchor (grid.y = anchors) covering every word of the anchor's genes, and
/// every anchor a gene of the blocks (below m).
inline bool isTripletMaskShape(const LaunchShape& shape, const TripletMaskKernelArgs& a)
{
    const unsigned long long words =
        static_cast<unsigned long long>(a.genes) * (a.words1 + a.words2);
    const unsigned long long last =
        a.anchors == 0
            ? 0ull
            : a.anchorFirst + static_cast<unsigned long long>(a.anchors - 1) * a.anchorStride;
    return isSelectionBlock(shape) && shape.grid.z == 1 && shape.grid.y == a.anchors &&
           static_cast<unsigned long long>(shape.grid.x) * cell::kMaxBlock >= words &&
           a.genes <= a.m && (a.anchors == 0 || last < a.m);
}

/// The candidates kernel's launch: blocks of 128 threads, one per row (x) and
/// group of cell::kTripletSlotsPerBlock slots (y), and at most
/// cell::kTripletMaxKeep candidates a row.
inline bool isTripletCandidatesShape(const LaunchShape& shape, const TripletCandidatesKernelArgs& a)
{
    return isSelectionBlock(shape) && shape.grid.z == 1 && a.keep >= 1 &&
           a.keep <= cell::kTripletMaxKeep && a.genes <= a.m;
}

/// Bit masks of gene pairs for the triplet search (TripletMaskKernelArgs).
bool tripletMaskKernel(const LaunchShape& shape, const TripletMaskKernelArgs& args,
                       const KernelExec& exec = {});
/// The best cells of every row of a tile of third genes, counted from the
/// masks (TripletCandidatesKernelArgs).
bool tripletCandidatesKernel(const LaunchShape& shape, const TripletCandidatesKernelArgs& args,
                             const KernelExec& exec = {});

/// The result of maxKernel's halving tree for one unmasked row of n values,
/// before the flat index is formed: the running best's value, and which cell
/// it came from (hasCell false when the starting value or an unfilled slot of
/// a partial chunk won: the kernel then reports index 0). hasNaN tells whether
/// any of the n values is NaN.
struct RowMax {
    float value;
    unsigned column;
    bool hasCell;
    bool hasNaN;
};
RowMax maxRow(const float* row, unsigned n, Isa isa);

/// The flat index maxKernel reports for row b of a launch with multiplier m.
inline unsigned rowMaxIndex(const RowMax& r, unsigned b, unsigned m)
{
    return r.hasCell ? b * m + r.column : 0u;
}

}  // namespace cpu
}  // namespace velmora
