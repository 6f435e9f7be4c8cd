// Launch entry points of the CUDA kernels (defined in Kernels.cu).
#pragma once

#include "kernels/Runtime.h"

namespace velmora {
namespace cuda {

void launchTspKernel(const LaunchShape& shape, const PairKernelArgs& args);
void launchTstKernel(const LaunchShape& shape, const TripletKernelArgs& args);
void launchMaxKernel(const LaunchShape& shape, const MaxKernelArgs& args);
void launchClearKernel(const LaunchShape& shape, const ClearKernelArgs& args);

}  // namespace cuda
}  // namespace velmora
