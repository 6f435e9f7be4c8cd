/*
 * Checks a launch shape against the device limits and words the first one it breaks, grid before
 * block; a separate function writes the shape itself out as text.
 */
#include "kernels/LaunchLimits.h"

#include <cstdint>

namespace velmora {

namespace {

std::string dimText(const Dim3& d)
{
    return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

}  // namespace

std::string launchShapeText(const LaunchShape& shape)
{
    return dimText(shape.grid) + " x " + dimText(shape.block);
}

std::string launchShapeProblem(const LaunchShape& shape)
{
    const Dim3& g = shape.grid;
    const Dim3& b = shape.block;
    if (g.x == 0 || g.y == 0 || g.z == 0) return "empty grid";
    if (b.x == 0 || b.y == 0 || b.z == 0) return "empty block";
    if (g.x > kMaxGridX) return "grid x over " + std::to_string(kMaxGridX);
    if (g.y > kMaxGridYZ) return "grid y over " + std::to_string(kMaxGridYZ);
    if (g.z > kMaxGridYZ) return "grid z over " + std::to_string(kMaxGridYZ);
    if (b.x > kMaxBlockXY || b.y > kMaxBlockXY || b.z > kMaxBlockZ)
        return "block over " + std::to_string(kMaxBlockXY) + " x " + std::to_string(kMaxBlockXY) +
               " x " + std::to_string(kMaxBlockZ);
    // Extents that each pass can still multiply too high: 64 x 32 x 1 is 2,048 threads. The 64-bit
    // product cannot wrap, being at most 1024 x 1024 x 64 here.
    if (std::uint64_t(b.x) * b.y * b.z > kMaxBlockThreads)
        return "more than " + std::to_string(kMaxBlockThreads) + " threads per block";
    return {};
}

}  // namespace velmora
