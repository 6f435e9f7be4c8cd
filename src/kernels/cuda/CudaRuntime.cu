#include "kernels/cuda/CudaRuntime.h"

#include "kernels/cuda/CudaLaunch.h"

#include <cuda_runtime.h>

#include <string>

namespace velmora {

namespace {

class CudaRuntime : public Runtime {
public:
    explicit CudaRuntime(int devices) : devices_(devices) {}

    std::string describe() const override
    {
        cudaDeviceProp prop;
        if (cudaGetDeviceProperties(&prop, device_) != cudaSuccess)
            return "CUDA backend (device " + std::to_string(device_) + ")";
        return "CUDA backend (device " + std::to_string(device_) + ": " + prop.name + ")";
    }

    bool setDevice(int device) override
    {
        // cudaSetDevice accepts some numbers that name no device until the
        // first real call; check the number against the devices found.
        if (device < 0 || device >= devices_) {
            error_ = "no such device: " + std::to_string(devices_) +
                     (devices_ == 1 ? " device is present" : " devices are present");
            return false;
        }
        if (!check(cudaSetDevice(device))) return false;
        device_ = device;
        return true;
    }

    std::string lastError() const override { return error_; }
    int deviceCount() const override { return devices_; }

    std::size_t availableMemory() const override
    {
        std::size_t freeBytes = 0, totalBytes = 0;
        // When the device cannot be queried, let the allocations themselves decide.
        if (cudaMemGetInfo(&freeBytes, &totalBytes) != cudaSuccess)
            return static_cast<std::size_t>(-1);
        return freeBytes;
    }

    bool malloc(void** ptr, std::size_t bytes) override { return check(cudaMalloc(ptr, bytes)); }
    // Release statuses are not examined: a failed release leaves nothing to undo.
    void free(void* ptr) override { (void)cudaFree(ptr); }
    bool mallocHost(void** ptr, std::size_t bytes) override
    {
        return check(cudaMallocHost(ptr, bytes));
    }
    void freeHost(void* ptr) override { (void)cudaFreeHost(ptr); }

    bool memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) override
    {
        const cudaMemcpyKind k =
            kind == CopyKind::HostToDevice ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
        return check(cudaMemcpy(dst, src, bytes, k));
    }

    bool launch(const LaunchShape& s, const PairKernelArgs& a) override
    {
        return check(cuda::launchTspKernel(s, a));
    }
    bool launch(const LaunchShape& s, const TripletKernelArgs& a) override
    {
        return check(cuda::launchTstKernel(s, a));
    }
    bool launch(const LaunchShape& s, const MaxKernelArgs& a) override
    {
        return check(cuda::launchMaxKernel(s, a));
    }
    bool launch(const LaunchShape& s, const ClearKernelArgs& a) override
    {
        return check(cuda::launchClearKernel(s, a));
    }

    bool launch(const LaunchShape& s, const PairBandKernelArgs& a) override
    {
        return check(cuda::launchPairBandKernel(s, a));
    }
    bool launch(const LaunchShape& s, const PairCandidatesKernelArgs& a) override
    {
        return check(cuda::launchPairCandidatesKernel(s, a));
    }
    bool launch(const LaunchShape& s, const PairTieBandKernelArgs& a) override
    {
        return check(cuda::launchPairTieBandKernel(s, a));
    }
    bool launch(const LaunchShape& s, const PairTieCandidatesKernelArgs& a) override
    {
        return check(cuda::launchPairTieCandidatesKernel(s, a));
    }
    bool launch(const LaunchShape& s, const TripletMaskKernelArgs& a) override
    {
        return check(cuda::launchTripletMaskKernel(s, a));
    }
    bool launch(const LaunchShape& s, const TripletCandidatesKernelArgs& a) override
    {
        return check(cuda::launchTripletCandidatesKernel(s, a));
    }

    // Whole-device synchronisation: a kernel that failed while running shows here.
    bool synchronize() override { return check(cudaDeviceSynchronize()); }

private:
    bool check(cudaError_t status)
    {
        if (status == cudaSuccess) return true;
        error_ = cudaGetErrorString(status);
        return false;
    }

    int devices_;
    int device_ = 0;
    std::string error_;
};

}  // namespace

std::unique_ptr<Runtime> makeCudaRuntime()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) return nullptr;
    return std::make_unique<CudaRuntime>(count);
}

}  // namespace velmora
