// The pair kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/PairKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernels only read the inputs
// they take as non-const pointers.
cudaError_t launchTspKernel(const LaunchShape& s, const PairKernelArgs& a)
{
    tspKernel<<<toDim3(s.grid), toDim3(s.block)>>>(const_cast<float*>(a.class1),
                                                   const_cast<float*>(a.class2), a.n1, a.n2, a.m,
                                                   a.primary, a.secondary, a.direction);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
