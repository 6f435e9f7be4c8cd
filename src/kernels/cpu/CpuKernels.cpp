#include "kernels/cpu/CpuKernels.h"

#include "kernels/cpu/ReferenceKernels.h"

namespace velmora {
namespace cpu {

void tspKernel(const LaunchShape& shape, const PairKernelArgs& args) { reference::tspKernel(shape, args); }
void tstKernel(const LaunchShape& shape, const TripletKernelArgs& args) { reference::tstKernel(shape, args); }
void maxKernel(const LaunchShape& shape, const MaxKernelArgs& args) { reference::maxKernel(shape, args); }
void clearKernel(const LaunchShape& shape, const ClearKernelArgs& args) { reference::clearKernel(shape, args); }

}  // namespace cpu
}  // namespace velmora
