// A test-only Runtime whose launches run the kernels' device source through
// the emulated launcher, so the host routines (TSP, DisjointPairKernel, TST)
// can be driven end to end on "device" code without a GPU.
//
// Besides running the kernels it checks what a GPU would not forgive and a
// host backend would: every pointer a kernel or a copy is given must lie in
// a live device buffer of this runtime with room for what the kernel touches,
// the launch shape must fit the kernel, and fresh device and page-locked
// buffers hold a poison pattern rather than zeros. Every such fault is
// recorded (and the offending launch or copy is not carried out); a test
// asserts that faults() is empty.
#pragma once

#include "emu/Launcher.h"
#include "kernels/Runtime.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora {
namespace emu {

class EmulatedRuntime : public Runtime {
public:
    /// One launch as it was issued.
    struct Launch {
        std::string kernel;  // "tspKernel", "tstKernel", "maxKernel", "clearKernel", ...
        LaunchShape shape;
    };

    explicit EmulatedRuntime(TurnOrder order);
    ~EmulatedRuntime() override;

    EmulatedRuntime(const EmulatedRuntime&) = delete;
    EmulatedRuntime& operator=(const EmulatedRuntime&) = delete;

    const std::vector<std::string>& faults() const { return faults_; }
    const std::vector<Launch>& launches() const { return launches_; }
    /// Buffers obtained and not yet released.
    std::size_t liveDevice() const { return device_.size(); }
    std::size_t liveHost() const { return host_.size(); }
    /// Thread turns run over all launches.
    unsigned long turns() const { return turns_; }

    std::string describe() const override;
    bool setDevice(int device) override;
    std::size_t availableMemory() const override;

    bool malloc(void** ptr, std::size_t bytes) override;
    void free(void* ptr) override;
    bool mallocHost(void** ptr, std::size_t bytes) override;
    void freeHost(void* ptr) override;
    bool memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) override;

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

    bool synchronize() override;

private:
    using Allocations = std::map<std::uintptr_t, std::size_t>;  // start -> bytes

    bool obtain(Allocations& table, void** ptr, std::size_t bytes);
    bool release(Allocations& table, void* ptr, const char* what);
    /// True when [ptr, ptr + bytes) lies inside one buffer of the table.
    static bool within(const Allocations& table, const void* ptr, std::size_t bytes);
    /// Records a fault unless the range lies in a live device buffer.
    bool checkDevice(const std::string& kernel, const char* argument, const void* ptr,
                     std::uint64_t bytes);
    void fault(const std::string& text);
    bool note(const std::string& kernel, const LaunchReport& report);

    TurnOrder order_;
    Allocations device_;
    Allocations host_;
    std::vector<std::string> faults_;
    std::vector<Launch> launches_;
    unsigned long turns_ = 0;
};

}  // namespace emu
}  // namespace velmora
