#include "kernels/cuda/CudaRuntime.h"

#include "kernels/cuda/CudaLaunch.h"

#include <cuda_runtime.h>

#include <string>

namespace velmora {

namespace {

class CudaRuntime : public Runtime {
public:
    explicit CudaRuntime(int device) : device_(device) {}

    std::string name() const override { return "cuda"; }

    std::string describe() const override
    {
        cudaDeviceProp prop;
        if (cudaGetDeviceProperties(&prop, device_) != cudaSuccess)
            return "CUDA backend (device " + std::to_string(device_) + ")";
        return "CUDA backend (device " + std::to_string(device_) + ": " + prop.name + ")";
    }

    bool setDevice(int device) override
    {
        device_ = device;
        return cudaSetDevice(device) == cudaSuccess;
    }

    std::size_t availableMemory() const override
    {
        std::size_t freeBytes = 0, totalBytes = 0;
        // When the device cannot be queried, let the allocations themselves decide.
        if (cudaMemGetInfo(&freeBytes, &totalBytes) != cudaSuccess)
            return static_cast<std::size_t>(-1);
        return freeBytes;
    }

    bool malloc(void** ptr, std::size_t bytes) override
    {
        return cudaMalloc(ptr, bytes) == cudaSuccess;
    }
    void free(void* ptr) override { (void)cudaFree(ptr); }  // status not examined
    bool mallocHost(void** ptr, std::size_t bytes) override
    {
        return cudaMallocHost(ptr, bytes) == cudaSuccess;
    }
    void freeHost(void* ptr) override { (void)cudaFreeHost(ptr); }  // status not examined

    bool memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) override
    {
        const cudaMemcpyKind k =
            kind == CopyKind::HostToDevice ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
        return cudaMemcpy(dst, src, bytes, k) == cudaSuccess;
    }

    void launch(const LaunchShape& s, const PairKernelArgs& a) override { cuda::launchTspKernel(s, a); }
    void launch(const LaunchShape& s, const TripletKernelArgs& a) override { cuda::launchTstKernel(s, a); }
    void launch(const LaunchShape& s, const MaxKernelArgs& a) override { cuda::launchMaxKernel(s, a); }
    void launch(const LaunchShape& s, const ClearKernelArgs& a) override { cuda::launchClearKernel(s, a); }

    // Whole-device synchronisation; its status is not examined (a failed
    // kernel shows up in the next copy's status).
    void synchronize() override { (void)cudaDeviceSynchronize(); }

private:
    int device_;
};

}  // namespace

std::unique_ptr<Runtime> makeCudaRuntime()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) return nullptr;
    return std::make_unique<CudaRuntime>(0);
}

}  // namespace velmora
