// The pair band kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/PairBandKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernel only reads the class
// blocks it takes as non-const pointers.
cudaError_t launchPairBandKernel(const LaunchShape& s, const PairBandKernelArgs& a)
{
    pairBandKernel<<<toDim3(s.grid), toDim3(s.block)>>>(const_cast<float*>(a.class1),
                                                        const_cast<float*>(a.class2), a.n1, a.n2,
                                                        a.m, a.rowBegin, a.rows, a.primary);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
