// The launch configurations a CUDA device accepts, and the one check every
// launch of the searches passes before it is issued (search::launchOrThrow),
// so that a shape no GPU can run fails the same way on every backend.
#pragma once

#include "kernels/KernelArgs.h"

#include <string>

namespace velmora {

/// Largest grid extents: 2^31 - 1 blocks in x, 65,535 in y and in z.
constexpr unsigned kMaxGridX = 0x7fffffffu;
constexpr unsigned kMaxGridYZ = 65535u;
/// Largest blocks: 1,024 threads in x and y, 64 in z, 1,024 in all.
constexpr unsigned kMaxBlockXY = 1024u;
constexpr unsigned kMaxBlockZ = 64u;
constexpr unsigned kMaxBlockThreads = 1024u;

/// Why a device would refuse the shape (an empty grid or block, an extent
/// over its limit, too many threads per block), or empty when it fits.
std::string launchShapeProblem(const LaunchShape& shape);

/// "(x,y,z) x (x,y,z)": the grid, then the block.
std::string launchShapeText(const LaunchShape& shape);

}  // namespace velmora
