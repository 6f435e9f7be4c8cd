// The triplet mask kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/TripletMaskKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernel only reads the class
// blocks it takes as non-const pointers.
cudaError_t launchTripletMaskKernel(const LaunchShape& s, const TripletMaskKernelArgs& a)
{
    tripletMaskKernel<<<toDim3(s.grid), toDim3(s.block)>>>(
        const_cast<float*>(a.class1), const_cast<float*>(a.class2), a.n1, a.n2, a.m, a.genes,
        a.anchorFirst, a.anchorStride, a.words1, a.words2, a.less, a.equal);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
