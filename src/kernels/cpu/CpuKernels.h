// The host backend's CPU twins of the four kernels. Each runs one launch to
// completion over the grid and block shape CUDA would get, and gives the same
// bits as the __global__ kernel and as the plain loops of ReferenceKernels:
// every cell keeps its own accumulators and walks the samples in order; the
// speed comes from computing many cells side by side (vector lanes across
// neighbouring columns), register and cache blocking, and threads, never from
// reordering a cell's arithmetic.
//
// One limit of "the same bits": when two NaNs with different bits meet in one
// addition or subtraction (an input NaN and the NaN of inf - inf, say), x86
// keeps the first operand's, and which operand comes first is the compiler's
// choice for the plain loops as much as for the twins. Every other NaN, -0.0
// and tie comes out identical.
#pragma once

#include "kernels/Runtime.h"

namespace velmora {
namespace cpu {

class ThreadPool;

/// Instruction set of the twins: plain C++ that runs on any x86-64, or AVX2.
enum class Isa { Portable, Avx2 };

/// True when this CPU can run the AVX2 twins.
bool avx2Supported();
/// AVX2 when the CPU has it, otherwise the portable path.
Isa bestIsa();
const char* isaName(Isa isa);

/// How a launch runs: on which threads (none = the calling thread only) and
/// with which instruction set. Asking for AVX2 on a CPU without it falls back
/// to the portable path.
struct KernelExec {
    ThreadPool* pool = nullptr;
    Isa isa = bestIsa();
};

void tspKernel(const LaunchShape& shape, const PairKernelArgs& args, const KernelExec& exec = {});
void tstKernel(const LaunchShape& shape, const TripletKernelArgs& args,
               const KernelExec& exec = {});
void maxKernel(const LaunchShape& shape, const MaxKernelArgs& args, const KernelExec& exec = {});
void clearKernel(const LaunchShape& shape, const ClearKernelArgs& args,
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

/// Copies bytes with the pool's threads when the copy is large.
void parallelCopy(void* dst, const void* src, std::size_t bytes, ThreadPool* pool);

}  // namespace cpu
}  // namespace velmora
