// The tie band kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/PairTieBandKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernel only reads the class
// blocks, rows and thresholds it takes as non-const pointers.
cudaError_t launchPairTieBandKernel(const LaunchShape& s, const PairTieBandKernelArgs& a)
{
    pairTieBandKernel<<<toDim3(s.grid), toDim3(s.block)>>>(
        const_cast<float*>(a.class1), const_cast<float*>(a.class2), a.n1, a.n2, a.m,
        const_cast<unsigned*>(a.rows), const_cast<float*>(a.thresholds), a.genes, a.primary,
        a.secondary);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
