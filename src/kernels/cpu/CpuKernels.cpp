// Instruction-set choice, the clear kernel and the parallel copy.
#include "kernels/cpu/CpuKernels.h"

#include "kernels/CellMath.h"
#include "kernels/cpu/KernelSupport.h"
#include "kernels/cpu/ReferenceKernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velmora {
namespace cpu {

bool avx2Supported()
{
#if VELMORA_X86
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
#else
    return false;
#endif
}

Isa bestIsa() { return avx2Supported() ? Isa::Avx2 : Isa::Portable; }

const char* isaName(Isa isa) { return isa == Isa::Avx2 ? "avx2" : "portable"; }

void clearKernel(const LaunchShape& shape, const ClearKernelArgs& a, const KernelExec& exec)
{
    // Other block sizes clear only part of each chunk; the plain loop says how.
    if (shape.block.x != cell::kMaxBlock) {
        reference::clearKernel(shape, a);
        return;
    }
    // The same unsigned index arithmetic as the kernel; every write is 0.0, so
    // the order of the writes does not matter. Row b first, then column a
    // (which crosses row b at a cell that is already 0.0).
    const unsigned n = a.n;
    for (unsigned t = 0; t < n; ++t) a.matrix[n * a.b + t] = 0.0f;
    constexpr unsigned kColumnChunk = 2048;
    const unsigned chunks = (n + kColumnChunk - 1) / kColumnChunk;
    // A column of a big matrix touches one cache line (and page) per cell.
    detail::forEachUnit(exec, chunks, 64.0 * n, [&](std::size_t u, unsigned) {
        const unsigned r0 = static_cast<unsigned>(u) * kColumnChunk;
        const unsigned r1 = std::min(n, r0 + kColumnChunk);
        for (unsigned r = r0; r < r1; ++r) a.matrix[n * r + a.a] = 0.0f;
    });
    a.mask[a.b] = 1.0f;
}

void parallelCopy(void* dst, const void* src, std::size_t bytes, ThreadPool* pool)
{
    constexpr std::size_t kChunk = std::size_t(1) << 21;  // 2 MB per unit
    if (bytes == 0) return;
    if (pool == nullptr || pool->size() < 2 || bytes < 4 * kChunk) {
        std::memcpy(dst, src, bytes);
        return;
    }
    const std::size_t units = (bytes + kChunk - 1) / kChunk;
    pool->parallelFor(units, [&](std::size_t u, unsigned) {
        const std::size_t at = u * kChunk;
        const std::size_t len = std::min(kChunk, bytes - at);
        std::memcpy(static_cast<char*>(dst) + at, static_cast<const char*>(src) + at, len);
    });
}

}  // namespace cpu
}  // namespace velmora
