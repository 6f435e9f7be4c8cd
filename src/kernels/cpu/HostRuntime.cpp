#include "kernels/cpu/HostRuntime.h"

#include "kernels/CellMath.h"
#include "kernels/cpu/CpuKernels.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace velmora {

namespace {

// Buffers are aligned for wide vector loads.
constexpr std::size_t kAlignment = 64;

void* allocateAligned(std::size_t bytes)
{
    return ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(kAlignment), std::nothrow);
}

void releaseAligned(void* ptr)
{
    if (ptr != nullptr) ::operator delete(ptr, std::align_val_t(kAlignment));
}

// True when this is the planned failing call of its kind.
bool failsNow(long& counter, long planned)
{
    ++counter;
    return planned > 0 && counter == planned;
}

bool isBlock(const Dim3& d, unsigned x, unsigned y)
{
    return d.x == x && d.y == y && d.z == 1;
}

}  // namespace

std::string HostRuntime::name() const { return "host"; }

std::string HostRuntime::describe() const { return "host backend (CPU)"; }

bool HostRuntime::setDevice(int) { return true; }

std::size_t HostRuntime::availableMemory() const
{
    // MemAvailable from the kernel's view of this machine.
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return static_cast<std::size_t>(-1);
    char line[256];
    std::size_t kb = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "MemAvailable: %zu kB", &kb) == 1) {
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found ? kb * 1024 : static_cast<std::size_t>(-1);
}

bool HostRuntime::malloc(void** ptr, std::size_t bytes)
{
    *ptr = nullptr;
    if (failsNow(counters_.deviceAllocs, plan_.deviceAlloc)) return false;
    *ptr = allocateAligned(bytes);
    if (*ptr == nullptr) return false;
    ++counters_.liveDevice;
    return true;
}

void HostRuntime::free(void* ptr)
{
    if (ptr == nullptr) return;
    releaseAligned(ptr);
    --counters_.liveDevice;
}

bool HostRuntime::mallocHost(void** ptr, std::size_t bytes)
{
    *ptr = nullptr;
    if (failsNow(counters_.hostAllocs, plan_.hostAlloc)) return false;
    *ptr = allocateAligned(bytes);
    if (*ptr == nullptr) return false;
    ++counters_.liveHost;
    return true;
}

void HostRuntime::freeHost(void* ptr)
{
    if (ptr == nullptr) return;
    releaseAligned(ptr);
    --counters_.liveHost;
}

bool HostRuntime::memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind)
{
    long& counter = kind == CopyKind::HostToDevice ? counters_.toDevice : counters_.fromDevice;
    const long planned = kind == CopyKind::HostToDevice ? plan_.toDevice : plan_.fromDevice;
    if (failsNow(counter, planned)) return false;
    if (bytes != 0) std::memcpy(dst, src, bytes);
    return true;
}

// Launch configurations the kernels cannot run with are refused, as a GPU
// would refuse them: the kernel does not start and nothing is reported.
void HostRuntime::launch(const LaunchShape& shape, const PairKernelArgs& args)
{
    ++counters_.launches;
    cpu::tspKernel(shape, args);
}

void HostRuntime::launch(const LaunchShape& shape, const TripletKernelArgs& args)
{
    ++counters_.launches;
    if (!isBlock(shape.block, 8, 8)) return;
    cpu::tstKernel(shape, args);
}

void HostRuntime::launch(const LaunchShape& shape, const MaxKernelArgs& args)
{
    ++counters_.launches;
    if (!isBlock(shape.block, cell::kMaxBlock, 1)) return;
    cpu::maxKernel(shape, args);
}

void HostRuntime::launch(const LaunchShape& shape, const ClearKernelArgs& args)
{
    ++counters_.launches;
    if (!isBlock(shape.block, cell::kMaxBlock, 1)) return;
    cpu::clearKernel(shape, args);
}

// Every launch has already run to completion.
void HostRuntime::synchronize() {}

}  // namespace velmora
