/*
 * Copies strided rows between host buffers one after another, clearing each destination row's
 * padding.
 */
#include "kernels/Runtime.h"

#include <cstring>

namespace velmora {

void Runtime::copyHostRows(void* dst, std::size_t dstStride, const void* src,
                           std::size_t srcStride, std::size_t rows, std::size_t rowBytes)
{
    auto* out = static_cast<unsigned char*>(dst);
    const auto* in = static_cast<const unsigned char*>(src);
    for (std::size_t r = 0; r < rows; ++r) {
        std::memcpy(out + r * dstStride, in + r * srcStride, rowBytes);
        // The guard also keeps the unsigned difference from wrapping to a huge length when
        // dstStride is below rowBytes.
        if (dstStride > rowBytes) std::memset(out + r * dstStride + rowBytes, 0, dstStride - rowBytes);
    }
}

}  // namespace velmora
