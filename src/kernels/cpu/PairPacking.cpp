#include "kernels/cpu/PairPacking.h"

#include <algorithm>

namespace velmora {
namespace cpu {
namespace pairs {

namespace {

// A 32-byte-aligned region of at least count values inside buf.
template <class T>
T* packBuffer(std::vector<T>& buf, std::size_t count)
{
    constexpr std::size_t kSlack = 32 / sizeof(T);
    if (buf.size() < count + kSlack) buf.resize(count + kSlack);
    auto at = reinterpret_cast<std::uintptr_t>(buf.data());
    return buf.data() + ((32 - at % 32) % 32) / sizeof(T);
}

// The codes of column blocks q0 .. q1 - 1 of one packed class; false when a
// value has none.
bool codeClass(const float* packed, unsigned n, std::int16_t* out, unsigned q0, unsigned q1)
{
    const std::size_t begin = std::size_t(q0) * n * kBlock, end = std::size_t(q1) * n * kBlock;
    bool all = true;
    for (std::size_t k = begin; k < end; ++k) all = halfCode(packed[k], out[k]) && all;
    return all;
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
                   unsigned blocks, const KernelExec& exec, bool codes)
{
    thread_local std::vector<float> keep1, keep2;
    thread_local std::vector<std::int16_t> keepCodes1, keepCodes2;
    float* pack1 = packBuffer(keep1, static_cast<std::size_t>(blocks) * n1 * kBlock);
    float* pack2 = packBuffer(keep2, static_cast<std::size_t>(blocks) * n2 * kBlock);
    // A count of a class's samples must fit the codes' 16-bit lanes.
    codes = codes && n1 <= 32767 && n2 <= 32767;
    std::int16_t* codes1 =
        codes ? packBuffer(keepCodes1, static_cast<std::size_t>(blocks) * n1 * kBlock) : nullptr;
    std::int16_t* codes2 =
        codes ? packBuffer(keepCodes2, static_cast<std::size_t>(blocks) * n2 * kBlock) : nullptr;
    constexpr unsigned kPackChunk = 16;  // column blocks per packing unit
    const unsigned units = (blocks + kPackChunk - 1) / kPackChunk;
    const double work = static_cast<double>(blocks) * kBlock * (n1 + n2);
    // Per unit: bit 0 every value ordinary, bit 1 every value coded.
    std::vector<unsigned char> found(units, 0);
    detail::forEachUnit(exec, units, work, [&](std::size_t u, unsigned) {
        const unsigned q0 = static_cast<unsigned>(u) * kPackChunk;
        const unsigned q1 = std::min(blocks, q0 + kPackChunk);
        const bool first = packClass(class1, n1, m, pack1, q0, q1);
        const bool second = packClass(class2, n2, m, pack2, q0, q1);
        bool coded = false;
        if (codes && first && second) {
            const bool coded1 = codeClass(pack1, n1, codes1, q0, q1);
            coded = codeClass(pack2, n2, codes2, q0, q1) && coded1;
        }
        found[u] = static_cast<unsigned char>((first && second ? 1 : 0) | (coded ? 2 : 0));
    });
    const auto every = [&](unsigned char bit) {
        return std::all_of(found.begin(), found.end(),
                           [bit](unsigned char f) { return (f & bit) != 0; });
    };
    const bool coded = codes && every(2);
    return {
        {pack1, pack2}, {n1, n2}, every(1), {coded ? codes1 : nullptr, coded ? codes2 : nullptr}};
}

}  // namespace pairs
}  // namespace cpu
}  // namespace velmora
