// Plain, obviously-correct loop versions of the four kernels: one cell (or one
// block) at a time on one thread, straight from the per-cell arithmetic. They
// are the yardstick the optimised CPU twins are measured against, in the tests
// (bit for bit) and in the benchmark (speed).
#pragma once

#include "kernels/KernelArgs.h"

namespace velmora {
namespace reference {

/// Every cell (i, j) with i < grid.x*block.x and j < grid.y*block.y.
void tspKernel(const LaunchShape& shape, const PairKernelArgs& args);
/// Every cell (i, j) with i < grid.x*block.x and j < grid.y*block.y.
void tstKernel(const LaunchShape& shape, const TripletKernelArgs& args);
/// One 128-slot halving tree per block b < grid.x, replayed slot by slot.
/// False (nothing run) unless the blocks have 128 threads.
bool maxKernel(const LaunchShape& shape, const MaxKernelArgs& args);
/// Row b and column a cleared in chunks of 128, mask entry b set to 1.0.
/// False (nothing run) unless the block has 128 threads.
bool clearKernel(const LaunchShape& shape, const ClearKernelArgs& args);
/// Every cell (i, j), i = rowBegin + b, b < rows, j < i; the shape is not
/// read (the twin checks it).
void pairBandKernel(const LaunchShape& shape, const PairBandKernelArgs& args);
/// Every band row the launch covers (pairgrid::candidatesRows): all its
/// pickable cells sorted in candidate order, the first `keep` of them kept.
/// False (nothing run) unless the blocks are whole rows of row lanes in x.
bool pairCandidatesKernel(const LaunchShape& shape, const PairCandidatesKernelArgs& args);
/// The candidates of a band scored and kept in one go, cell by cell.
void pairCandidates(const PairBandCandidatesArgs& args);
/// Every cell (b, j) with b < grid.x*block.x and j < grid.y*block.y, scored
/// in full and kept when it reaches the row's threshold.
void pairTieBandKernel(const LaunchShape& shape, const PairTieBandKernelArgs& args);
/// Every band row b < grid.x: all its pickable cells sorted in the secondary
/// order, the first `keep` of them kept. False (nothing run) unless the
/// blocks have 128 threads.
bool pairTieCandidatesKernel(const LaunchShape& shape, const PairTieCandidatesKernelArgs& args);
/// Every anchor slot s < grid.y and gene g < genes, bit by bit from the class
/// blocks. False (nothing run) unless the shape is the kernel's (see
/// cpu::isTripletMaskShape).
bool tripletMaskKernel(const LaunchShape& shape, const TripletMaskKernelArgs& args);
/// Every row b < grid.x and slot s < min(kCount, 8 grid.y): all its pickable
/// cells scored in sample order (the triplet kernel's per-cell arithmetic),
/// sorted in candidate order, the first keep kept; the masks are not read.
/// False (nothing run) unless the shape is the kernel's (see
/// cpu::isTripletCandidatesShape).
bool tripletCandidatesKernel(const LaunchShape& shape, const TripletCandidatesKernelArgs& args);

}  // namespace reference
}  // namespace velmora
