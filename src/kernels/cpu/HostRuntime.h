// The host backend: device memory is ordinary memory, copies are copies, and
// each launch runs its CPU twin to completion before it returns, on a
// persistent pool of threads.
//
// Device memory must be written only through memcpy and kernel launches, as on
// a GPU: the runtime relies on seeing every write to keep the selection cache
// (see SelectionCache.h) sound.
//
// For tests it carries a failure seam: the n-th device allocation, page-locked
// allocation, host-to-device copy, device-to-host copy, launch or
// synchronisation can be made to fail,
// and it counts the buffers that are still held, so a test can check that a
// routine released everything on a failure path.
#pragma once

#include "kernels/Runtime.h"
#include "kernels/cpu/CpuKernels.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace velmora {

class ThreadPool;

namespace cpu {
class SelectionCache;
}  // namespace cpu

class HostRuntime : public Runtime {
public:
    /// Which call of each kind fails: 1 = the first, 0 = none.
    struct FailurePlan {
        long deviceAlloc = 0;
        long hostAlloc = 0;
        long toDevice = 0;
        long fromDevice = 0;
        long launch = 0;       // the launch is refused and runs nothing
        long synchronize = 0;  // reports a failure of the work before it
    };

    /// Calls made so far, and buffers currently held.
    struct Counters {
        long deviceAllocs = 0;
        long hostAllocs = 0;
        long toDevice = 0;
        long fromDevice = 0;
        long launches = 0;
        long synchronizations = 0;
        long liveDevice = 0;
        long liveHost = 0;
    };

    /// threads = 0: the hardware's thread count, lowered by the environment
    /// variable VELMORA_THREADS (an integer >= 1).
    explicit HostRuntime(unsigned threads = 0);
    ~HostRuntime() override;
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    void setFailurePlan(const FailurePlan& plan) { plan_ = plan; }
    const Counters& counters() const { return counters_; }

    /// Threads the launches run on.
    unsigned threads() const;
    /// The twins' instruction set (AVX2 when the CPU has it).
    cpu::Isa isa() const { return isa_; }
    /// Whether maxKernel may reuse the remembered row results (default on).
    void setSelectionCache(bool enabled);
    /// Rows maxKernel has really scanned through the selection cache.
    unsigned long long selectionRowsScanned() const;

    std::string describe() const override;
    bool setDevice(int device) override;
    std::size_t availableMemory() const override;
    bool deviceMemoryIsHostMemory() const override { return true; }

    bool malloc(void** ptr, std::size_t bytes) override;
    void free(void* ptr) override;
    bool mallocHost(void** ptr, std::size_t bytes) override;
    void freeHost(void* ptr) override;
    bool memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) override;
    /// Rows spread over the pool, so large compactions and stagings (and the
    /// first touch of fresh pages) run on every thread.
    void copyHostRows(void* dst, std::size_t dstStride, const void* src, std::size_t srcStride,
                      std::size_t rows, std::size_t rowBytes) override;

    bool launch(const LaunchShape& shape, const PairKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const TripletKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const MaxKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const ClearKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const PairBandKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const PairCandidatesKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const PairTieBandKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const PairTieCandidatesKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const TripletMaskKernelArgs& args) override;
    bool launch(const LaunchShape& shape, const TripletCandidatesKernelArgs& args) override;
    /// The host keeps a band's candidates while it scores it.
    bool fusesPairCandidates() const override { return true; }
    bool pairCandidates(const PairBandCandidatesArgs& args) override;

    bool synchronize() override;

private:
    struct Allocation {
        std::size_t bytes;    // as asked for
        std::size_t mapped;   // bytes mapped from the system, 0 for the heap
        bool device;
    };

    void* obtain(std::size_t bytes, bool device);
    bool release(void* ptr, bool device);
    bool inDeviceMemory(const void* begin, std::size_t bytes) const;
    cpu::KernelExec exec() const;

    FailurePlan plan_;
    Counters counters_;
    cpu::Isa isa_;
    bool cacheEnabled_ = true;
    std::unique_ptr<ThreadPool> pool_;
    std::unique_ptr<cpu::SelectionCache> cache_;
    std::map<std::uintptr_t, Allocation> allocations_;
};

}  // namespace velmora
