// The maximum kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/MaxKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernels only read the inputs
// they take as non-const pointers.
cudaError_t launchMaxKernel(const LaunchShape& s, const MaxKernelArgs& a)
{
    maxKernel<<<toDim3(s.grid), toDim3(s.block)>>>(const_cast<float*>(a.matrix), a.n, a.m,
                                                   a.maxima, a.indices,
                                                   const_cast<float*>(a.mask));
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
