/*
 * Puts the two class blocks of a search into device buffers owned by the object, either directly
 * or through page-locked staging. Each upload obtains both buffers first and then fills them, and
 * the pointers from first() and second() hold only until release, the next upload or destruction.
 * The byte counts let a caller budget for an upload beforehand.
 */
#include "search/ClassBlocks.h"

#include "search/SearchSupport.h"

namespace velmora {
namespace search {

DeviceClassBlocks::DeviceClassBlocks(Runtime& runtime)
    : runtime_(&runtime), first_(runtime), second_(runtime)
{}

std::uint64_t DeviceClassBlocks::deviceBytes(unsigned samples1, unsigned samples2, unsigned padded)
{
    return (std::uint64_t(samples1) + samples2) * padded * sizeof(float);
}

std::uint64_t DeviceClassBlocks::stagingBytes(const Runtime& runtime, unsigned samples1,
                                              unsigned samples2, unsigned padded)
{
    // Both staging buffers are alive at once, so the peak equals the device bytes.
    return runtime.deviceMemoryIsHostMemory() ? 0 : deviceBytes(samples1, samples2, padded);
}

void DeviceClassBlocks::upload(const float* class1, unsigned samples1, const float* class2,
                               unsigned samples2, unsigned genes, unsigned padded,
                               const char* origin)
{
    // Widened before multiplying, since the product of two unsigned values could wrap.
    const std::size_t size1 = std::size_t(samples1) * padded;
    const std::size_t size2 = std::size_t(samples2) * padded;
    obtainOrThrow(first_, size1, origin);
    obtainOrThrow(second_, size2, origin);
    const std::size_t row = std::size_t(genes) * sizeof(float);
    const std::size_t stride = std::size_t(padded) * sizeof(float);
    if (runtime_->deviceMemoryIsHostMemory()) {
        runtime_->copyHostRows(first_.get(), stride, class1, row, samples1, row);
        runtime_->copyHostRows(second_.get(), stride, class2, row, samples2, row);
        return;
    }
    // Local guards, so the staging is given back on return and also when a later step throws.
    PageLockedBuffer<float> staged1(*runtime_), staged2(*runtime_);
    obtainOrThrow(staged1, size1, origin);
    obtainOrThrow(staged2, size2, origin);
    runtime_->copyHostRows(staged1.get(), stride, class1, row, samples1, row);
    runtime_->copyHostRows(staged2.get(), stride, class2, row, samples2, row);
    uploadOrThrow(*runtime_, first_, staged1, origin);
    uploadOrThrow(*runtime_, second_, staged2, origin);
}

void DeviceClassBlocks::release()
{
    first_.release();
    second_.release();
}

}  // namespace search
}  // namespace velmora
