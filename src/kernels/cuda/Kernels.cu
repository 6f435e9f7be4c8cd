// The four __global__ kernels, compiled for the GPU, and their launches.
#include "kernels/cuda/CudaLaunch.h"

#include "kernels/device/ClearKernel.cuh"
#include "kernels/device/MaxKernel.cuh"
#include "kernels/device/TspKernel.cuh"
#include "kernels/device/TstKernel.cuh"

namespace velmora {
namespace cuda {

namespace {
dim3 toDim3(const Dim3& d) { return dim3(d.x, d.y, d.z); }
}  // namespace

// Launches go to the default stream with no dynamic shared memory. Their
// status is not examined: a refused configuration simply does not run.
void launchTspKernel(const LaunchShape& s, const PairKernelArgs& a)
{
    tspKernel<<<toDim3(s.grid), toDim3(s.block)>>>(const_cast<float*>(a.class1),
                                                   const_cast<float*>(a.class2), a.n1, a.n2, a.m,
                                                   a.primary, a.secondary, a.direction);
}

void launchTstKernel(const LaunchShape& s, const TripletKernelArgs& a)
{
    tstKernel<<<toDim3(s.grid), toDim3(s.block)>>>(const_cast<float*>(a.class1),
                                                   const_cast<float*>(a.class2), a.n1, a.n2, a.m,
                                                   a.k, a.scores);
}

void launchMaxKernel(const LaunchShape& s, const MaxKernelArgs& a)
{
    maxKernel<<<toDim3(s.grid), toDim3(s.block)>>>(const_cast<float*>(a.matrix), a.n, a.m,
                                                   a.maxima, a.indices,
                                                   const_cast<float*>(a.mask));
}

void launchClearKernel(const LaunchShape& s, const ClearKernelArgs& a)
{
    clearKernel<<<toDim3(s.grid), toDim3(s.block)>>>(a.matrix, a.n, a.a, a.b, a.mask);
}

}  // namespace cuda
}  // namespace velmora
