// The clear kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/ClearKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernels only read the inputs
// they take as non-const pointers.
cudaError_t launchClearKernel(const LaunchShape& s, const ClearKernelArgs& a)
{
    clearKernel<<<toDim3(s.grid), toDim3(s.block)>>>(a.matrix, a.n, a.a, a.b, a.mask);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
