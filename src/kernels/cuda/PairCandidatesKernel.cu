// The pair candidates kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/PairCandidatesKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernel only reads the band
// it takes as a non-const pointer.
cudaError_t launchPairCandidatesKernel(const LaunchShape& s, const PairCandidatesKernelArgs& a)
{
    pairCandidatesKernel<<<toDim3(s.grid), toDim3(s.block)>>>(
        const_cast<float*>(a.primary), a.m, a.rowBegin, a.genes, a.keep, a.values, a.columns);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
