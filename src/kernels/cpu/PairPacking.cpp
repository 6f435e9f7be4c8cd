#include "kernels/cpu/PairPacking.h"

#include <algorithm>

namespace velmora {
namespace cpu {
namespace pairs {

namespace {

// A 32-byte-aligned region of at least count floats inside buf.
float* packBuffer(std::vector<float>& buf, std::size_t count)
{
    if (buf.size() < count + 8) buf.resize(count + 8);
    auto at = reinterpret_cast<std::uintptr_t>(buf.data());
    return buf.data() + ((32 - at % 32) % 32) / sizeof(float);
}

// Packs column blocks q0 .. q1 - 1; returns whether every value copied is
// ordinary (the padding is +0.0, which is).
bool packClass(const float* x, unsigned n, unsigned m, float* out, unsigned q0, unsigned q1)
{
    bool ordinary = true;
    for (unsigned q = q0; q < q1; ++q) {
        const unsigned g0 = q * kBlock;
        const unsigned width = g0 >= m ? 0u : std::min(kBlock, m - g0);
        for (unsigned s = 0; s < n; ++s) {
            float* dst = out + (static_cast<std::size_t>(q) * n + s) * kBlock;
            unsigned l = 0;
            if (width != 0) {
                const float* src = x + static_cast<std::size_t>(s) * m + g0;
                for (; l < width; ++l) {
                    dst[l] = src[l];
                    ordinary = ordinary && ordinaryValue(src[l]);
                }
            }
            for (; l < kBlock; ++l) dst[l] = 0.0f;
        }
    }
    return ordinary;
}

}  // namespace

Packed packClasses(const float* class1, unsigned n1, const float* class2, unsigned n2, unsigned m,
                   unsigned blocks, const KernelExec& exec)
{
    thread_local std::vector<float> keep1, keep2;
    float* pack1 = packBuffer(keep1, static_cast<std::size_t>(blocks) * n1 * kBlock);
    float* pack2 = packBuffer(keep2, static_cast<std::size_t>(blocks) * n2 * kBlock);
    constexpr unsigned kPackChunk = 16;  // column blocks per packing unit
    const unsigned units = (blocks + kPackChunk - 1) / kPackChunk;
    const double work = static_cast<double>(blocks) * kBlock * (n1 + n2);
    std::vector<unsigned char> ordinary(units, 0);
    detail::forEachUnit(exec, units, work, [&](std::size_t u, unsigned) {
        const unsigned q0 = static_cast<unsigned>(u) * kPackChunk;
        const unsigned q1 = std::min(blocks, q0 + kPackChunk);
        const bool first = packClass(class1, n1, m, pack1, q0, q1);
        const bool second = packClass(class2, n2, m, pack2, q0, q1);
        ordinary[u] = first && second ? 1 : 0;
    });
    const bool all =
        std::all_of(ordinary.begin(), ordinary.end(), [](unsigned char o) { return o != 0; });
    return {{pack1, pack2}, {n1, n2}, all};
}

}  // namespace pairs
}  // namespace cpu
}  // namespace velmora
