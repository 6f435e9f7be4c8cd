// The one translation unit that compiles the kernels' device source for the
// host, through DeviceEmulation.h. The kernels land in a namespace of their
// own, so a program may link the CUDA backend too (whose host stubs of the
// same kernels have global names).
#include "emu/EmulatedKernels.h"

#include "kernels/CellMath.h"
#include "kernels/PairGeometry.h"

#include "emu/DeviceEmulation.h"

namespace velmora {
namespace emu {
namespace device {
#include "kernels/device/ClearKernel.cuh"
#include "kernels/device/DeviceSupport.cuh"
#include "kernels/device/MaxKernel.cuh"
#include "kernels/device/PairBandKernel.cuh"
#include "kernels/device/PairCandidatesKernel.cuh"
#include "kernels/device/PairKernel.cuh"
#include "kernels/device/PairTieBandKernel.cuh"
#include "kernels/device/PairTieCandidatesKernel.cuh"
#include "kernels/device/TripletCandidatesKernel.cuh"
#include "kernels/device/TripletKernel.cuh"
#include "kernels/device/TripletMaskKernel.cuh"
}  // namespace device

// The kernels take non-const pointers for their inputs, as the CUDA launches
// do; they only read them.

LaunchReport runTspKernel(const LaunchShape& shape, const PairKernelArgs& a, TurnOrder order)
{
    // The callable takes no indices: the kernel reads them through the threadIdx and blockIdx
    // macros, which look at the calling emulated thread. Capturing the arguments by reference is
    // enough, because the launch has finished when launchGrid returns.
    return launchGrid(shape, order, [&a] {
        device::tspKernel(const_cast<float*>(a.class1), const_cast<float*>(a.class2), a.n1, a.n2,
                          a.m, a.primary, a.secondary, a.direction);
    });
}

// Works on one a.k per launch and writes a single score matrix, where the pair kernel fills three.
LaunchReport runTstKernel(const LaunchShape& shape, const TripletKernelArgs& a, TurnOrder order)
{
    return launchGrid(shape, order, [&a] {
        device::tstKernel(const_cast<float*>(a.class1), const_cast<float*>(a.class2), a.n1, a.n2,
                          a.m, a.k, a.scores);
    });
}

LaunchReport runMaxKernel(const LaunchShape& shape, const MaxKernelArgs& a, TurnOrder order)
{
    // The mask is an input here and is cast like the matrix. The row count is not among the
    // arguments; the launch shape alone carries it, one block per row.
    return launchGrid(shape, order, [&a] {
        device::maxKernel(const_cast<float*>(a.matrix), a.n, a.m, a.maxima, a.indices,
                          const_cast<float*>(a.mask));
    });
}

LaunchReport runClearKernel(const LaunchShape& shape, const ClearKernelArgs& a, TurnOrder order)
{
    // No casts here, unlike in the max kernel: the matrix and the mask are what this kernel
    // changes.
    return launchGrid(shape, order, [&a] { device::clearKernel(a.matrix, a.n, a.a, a.b, a.mask); });
}

LaunchReport runPairBandKernel(const LaunchShape& shape, const PairBandKernelArgs& a,
                               TurnOrder order)
{
    // The output holds only the band, so its first row stands for matrix row a.rowBegin, and the
    // kernel needs both the start and the number of rows.
    return launchGrid(shape, order, [&a] {
        device::pairBandKernel(const_cast<float*>(a.class1), const_cast<float*>(a.class2), a.n1,
                               a.n2, a.m, a.rowBegin, a.rows, a.primary);
    });
}

LaunchReport runPairCandidatesKernel(const LaunchShape& shape, const PairCandidatesKernelArgs& a,
                                     TurnOrder order)
{
    // The band written by the band kernel is the input here. The number of rows follows from the
    // shape, while a.rowBegin tells the kernel which matrix rows they are.
    return launchGrid(shape, order, [&a] {
        device::pairCandidatesKernel(const_cast<float*>(a.primary), a.m, a.rowBegin, a.genes,
                                     a.keep, a.values, a.columns);
    });
}

LaunchReport runPairTieBandKernel(const LaunchShape& shape, const PairTieBandKernelArgs& a,
                                  TurnOrder order)
{
    // The rows come as a list with one threshold each instead of as a contiguous range, so both
    // arrays are inputs with an entry per row of the launch.
    return launchGrid(shape, order, [&a] {
        device::pairTieBandKernel(const_cast<float*>(a.class1), const_cast<float*>(a.class2), a.n1,
                                  a.n2, a.m, const_cast<unsigned*>(a.rows),
                                  const_cast<float*>(a.thresholds), a.genes, a.primary,
                                  a.secondary);
    });
}

LaunchReport runPairTieCandidatesKernel(const LaunchShape& shape,
                                        const PairTieCandidatesKernelArgs& a, TurnOrder order)
{
    // Takes both bands of the tie band kernel as inputs and writes three arrays: scores, secondary
    // scores and columns.
    return launchGrid(shape, order, [&a] {
        device::pairTieCandidatesKernel(const_cast<float*>(a.primary),
                                        const_cast<float*>(a.secondary), a.m, a.keep, a.values,
                                        a.secondaries, a.columns);
    });
}

LaunchReport runTripletMaskKernel(const LaunchShape& shape, const TripletMaskKernelArgs& a,
                                  TurnOrder order)
{
    // The argument a.anchors is not handed on: the grid's y extent stands for it, and the emulated
    // runtime refuses a launch in which the two disagree.
    return launchGrid(shape, order, [&a] {
        device::tripletMaskKernel(const_cast<float*>(a.class1), const_cast<float*>(a.class2), a.n1,
                                  a.n2, a.m, a.genes, a.anchorFirst, a.anchorStride, a.words1,
                                  a.words2, a.less, a.equal);
    });
}

LaunchReport runTripletCandidatesKernel(const LaunchShape& shape,
                                        const TripletCandidatesKernelArgs& a, TurnOrder order)
{
    // The less and equal masks are outputs of the mask kernel and inputs here, so the mask launch
    // has to come first, with the same word counts. Scores and columns are the only results.
    return launchGrid(shape, order, [&a] {
        device::tripletCandidatesKernel(const_cast<float*>(a.class1), const_cast<float*>(a.class2),
                                        a.n1, a.n2, a.m, a.genes, a.kFirst, a.kStride, a.kCount,
                                        a.words1, a.words2, const_cast<unsigned long long*>(a.less),
                                        const_cast<unsigned long long*>(a.equal), a.rowBegin,
                                        a.keep, a.sampleOrder, a.values, a.columns);
    });
}

}  // namespace emu
}  // namespace velmora
