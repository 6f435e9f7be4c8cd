// The tie candidates kernel compiled for the GPU, and its launch.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/PairTieCandidatesKernel.cuh"

namespace velmora {
namespace cuda {

// Default stream, no dynamic shared memory. The kernel only reads the band
// it takes as non-const pointers.
cudaError_t launchPairTieCandidatesKernel(const LaunchShape& s,
                                          const PairTieCandidatesKernelArgs& a)
{
    pairTieCandidatesKernel<<<toDim3(s.grid), toDim3(s.block)>>>(
        const_cast<float*>(a.primary), const_cast<float*>(a.secondary), a.m, a.keep, a.values,
        a.secondaries, a.columns);
    return cudaGetLastError();
}

}  // namespace cuda
}  // namespace velmora
