// The triplet candidates kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/TripletCandidatesKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernel only reads the class
// blocks and masks it takes as non-const pointers.
cudaError_t launchTripletCandidatesKernel(const LaunchShape& s,
                                          const TripletCandidatesKernelArgs& a)
{
    tripletCandidatesKernel<<<toDim3(s.grid), toDim3(s.block)>>>(
        const_cast<float*>(a.class1), const_cast<float*>(a.class2), a.n1, a.n2, a.m, a.genes,
        a.kFirst, a.kStride, a.kCount, a.words1, a.words2, const_cast<unsigned long long*>(a.less),
        const_cast<unsigned long long*>(a.equal), a.rowBegin, a.keep, a.sampleOrder, a.values,
        a.columns);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
