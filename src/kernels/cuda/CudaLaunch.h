// Launch entry points of the CUDA kernels, one .cu file per kernel. Each
// returns the launch's status: cudaSuccess when the kernel was started.
#pragma once

#include "kernels/KernelArgs.h"

#include <cuda_runtime.h>

namespace velmora {
namespace cuda {

cudaError_t launchTspKernel(const LaunchShape& shape, const PairKernelArgs& args);
cudaError_t launchTstKernel(const LaunchShape& shape, const TripletKernelArgs& args);
cudaError_t launchMaxKernel(const LaunchShape& shape, const MaxKernelArgs& args);
cudaError_t launchClearKernel(const LaunchShape& shape, const ClearKernelArgs& args);
cudaError_t launchPairBandKernel(const LaunchShape& shape, const PairBandKernelArgs& args);
cudaError_t launchPairCandidatesKernel(const LaunchShape& shape,
                                       const PairCandidatesKernelArgs& args);
cudaError_t launchPairTieBandKernel(const LaunchShape& shape, const PairTieBandKernelArgs& args);
cudaError_t launchPairTieCandidatesKernel(const LaunchShape& shape,
                                          const PairTieCandidatesKernelArgs& args);
cudaError_t launchTripletMaskKernel(const LaunchShape& shape, const TripletMaskKernelArgs& args);
cudaError_t launchTripletCandidatesKernel(const LaunchShape& shape,
                                          const TripletCandidatesKernelArgs& args);

inline dim3 toDim3(const Dim3& d) { return dim3(d.x, d.y, d.z); }

}  // namespace cuda
}  // namespace velmora
