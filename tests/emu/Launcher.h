// Test-only launcher that runs a kernel's device source over a grid the way
// the hardware would, on the host.
//
// Blocks run one after another. Within a block every CUDA thread is one real
// thread (taken from a pool that is reused across blocks and launches), and
// __syncthreads is a real barrier. The threads of a block take turns between
// barriers: in ascending order thread 0 runs until it reaches a barrier or
// finishes, then thread 1, and so on; when every thread has had its turn the
// next phase starts the same way. Descending order starts from the last
// thread. Running a test in both orders makes a missing or misplaced barrier
// change the result, deterministically.
//
// A thread that returns early counts as arrived at every later barrier of its
// block, so it cannot deadlock the others.
//
// While a block runs the launcher also watches the block's shared memory:
// it is filled with a poison pattern before the block starts (shared memory
// is not cleared on the hardware either), and after every turn the launcher
// notes which bytes the thread changed. Two threads changing the same byte
// within one phase (no barrier between them) is reported as a race, as is a
// phase in which threads wait at different barrier call sites, and a write
// to the guards between the shared arrays (an index past an array's end).
#pragma once

#include <ostream>

#include "kernels/KernelArgs.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The linker section that holds every __shared__ array of the emulated
// kernels; the launcher finds the area through the section's bounds.
#define VELMORA_EMU_SHARED_SECTION "velmora_emu_shared"
// Content of the 64-byte guards placed next to the shared arrays in that
// section (see DeviceEmulation.h). The launcher recognises them by it and
// reports any write to them as a write outside every shared array.
#define VELMORA_EMU_GUARD_TEXT "velmora emulated shared-memory guard"

namespace velmora {
namespace emu {

enum class TurnOrder { Ascending, Descending };

const char* toString(TurnOrder order);

/// How a test parameter of this type prints (its word, never its bytes).
inline void PrintTo(TurnOrder order, std::ostream* os) { *os << toString(order); }

/// What one launch did and what went wrong in it.
struct LaunchReport {
    bool refused = false;             // configuration refused: nothing ran
    std::vector<std::string> faults;  // the first faults met, one line each
    unsigned long faultCount = 0;     // all faults, also those not kept
    unsigned long blocks = 0;         // blocks run
    unsigned long turns = 0;          // thread turns over all blocks
    unsigned long phases = 0;         // barrier phases over all blocks

    bool clean() const { return !refused && faultCount == 0; }
    /// One line for test failure messages.
    std::string summary() const;
};

/// The built-in indices of the CUDA thread running on the calling thread.
struct ThreadState {
    Dim3 threadIndex;
    Dim3 blockIndex;
    Dim3 blockShape;
    Dim3 gridShape;
};

/// The calling CUDA thread's indices; only meaningful inside a launch.
const ThreadState& current();

/// __syncthreads of the calling CUDA thread; the call site identifies the
/// barrier. Aborts when called outside a launch.
void syncthreads(const char* file, int line);

/// Reports an access of `alignment` bytes to an address that is not a
/// multiple of it (a GPU faults on it).
void checkAligned(const void* p, std::size_t alignment, const char* file, int line);

/// Why the hardware would refuse the configuration (an empty grid or block,
/// more than 1024 threads per block, a dimension over its limit: 2^31 - 1
/// blocks in x, 65,535 in y and z), or empty when it runs.
std::string refusal(const LaunchShape& shape);

/// Runs body once per CUDA thread of the grid, blocks in order x, then y,
/// then z. A configuration the hardware refuses (an empty grid or block, more
/// than 1024 threads per block, a dimension over its limit) runs nothing and
/// comes back with refused set. Launches are serialised.
LaunchReport launchGrid(const LaunchShape& shape, TurnOrder order,
                        const std::function<void()>& body);

}  // namespace emu
}  // namespace velmora
