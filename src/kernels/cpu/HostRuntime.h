// The host backend: device memory is ordinary memory, copies are copies, and
// each launch runs its CPU twin to completion before it returns.
//
// For tests it carries a failure seam: the n-th device allocation, page-locked
// allocation, host-to-device copy or device-to-host copy can be made to fail,
// and it counts the buffers that are still held, so a test can check that a
// routine released everything on a failure path.
#pragma once

#include "kernels/Runtime.h"

#include <cstddef>

namespace velmora {

class HostRuntime : public Runtime {
public:
    /// Which call of each kind fails: 1 = the first, 0 = none.
    struct FailurePlan {
        long deviceAlloc = 0;
        long hostAlloc = 0;
        long toDevice = 0;
        long fromDevice = 0;
    };

    /// Calls made so far, and buffers currently held.
    struct Counters {
        long deviceAllocs = 0;
        long hostAllocs = 0;
        long toDevice = 0;
        long fromDevice = 0;
        long launches = 0;
        long liveDevice = 0;
        long liveHost = 0;
    };

    HostRuntime() = default;

    void setFailurePlan(const FailurePlan& plan) { plan_ = plan; }
    const Counters& counters() const { return counters_; }

    std::string name() const override;
    std::string describe() const override;
    bool setDevice(int device) override;
    std::size_t availableMemory() const override;

    bool malloc(void** ptr, std::size_t bytes) override;
    void free(void* ptr) override;
    bool mallocHost(void** ptr, std::size_t bytes) override;
    void freeHost(void* ptr) override;
    bool memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) override;

    void launch(const LaunchShape& shape, const PairKernelArgs& args) override;
    void launch(const LaunchShape& shape, const TripletKernelArgs& args) override;
    void launch(const LaunchShape& shape, const MaxKernelArgs& args) override;
    void launch(const LaunchShape& shape, const ClearKernelArgs& args) override;

    void synchronize() override;

private:
    FailurePlan plan_;
    Counters counters_;
};

}  // namespace velmora
