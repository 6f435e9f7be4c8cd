// What the host still has to give.
#pragma once

#include <cstdint>

namespace velmora {

/// Bytes of host memory that can still be obtained (the kernel's estimate);
/// the largest value when it cannot be read.
std::uint64_t hostAvailableMemory();

}  // namespace velmora
