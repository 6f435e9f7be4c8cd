// The host backend's CPU twins of the four kernels. Each runs one launch to
// completion over the grid and block shape CUDA would get, and gives the same
// bits as the __global__ kernel (same per-cell arithmetic, same order).
#pragma once

#include "kernels/Runtime.h"

namespace velmora {
namespace cpu {

void tspKernel(const LaunchShape& shape, const PairKernelArgs& args);
void tstKernel(const LaunchShape& shape, const TripletKernelArgs& args);
void maxKernel(const LaunchShape& shape, const MaxKernelArgs& args);
void clearKernel(const LaunchShape& shape, const ClearKernelArgs& args);

}  // namespace cpu
}  // namespace velmora
