// The triplet kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/TripletKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernels only read the inputs
// they take as non-const pointers.
cudaError_t launchTstKernel(const LaunchShape& s, const TripletKernelArgs& a)
{
    tstKernel<<<toDim3(s.grid), toDim3(s.block)>>>(const_cast<float*>(a.class1),
                                                   const_cast<float*>(a.class2), a.n1, a.n2, a.m,
                                                   a.k, a.scores);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
