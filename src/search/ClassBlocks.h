// Both class blocks of a search, in device memory with their rows padded:
// obtained, staged, uploaded and released in one place for every search.
#pragma once

#include "kernels/Runtime.h"
#include "search/Buffers.h"

#include <cstdint>

namespace velmora {
namespace search {

class DeviceClassBlocks {
public:
    explicit DeviceClassBlocks(Runtime& runtime);

    /// Device memory for both blocks, each sample's genes values (class1:
    /// samples1 samples, class2: samples2, sample-major) in a row of padded
    /// values followed by zeros. The rows go through page-locked staging
    /// buffers, released before this returns; on a runtime whose device memory
    /// is host memory they are written straight into the device buffers.
    /// Failures throw the fixed texts with origin.
    void upload(const float* class1, unsigned samples1, const float* class2, unsigned samples2,
                unsigned genes, unsigned padded, const char* origin);

    const float* first() const { return first_.get(); }
    const float* second() const { return second_.get(); }
    void release();

    /// The device bytes of both blocks.
    static std::uint64_t deviceBytes(unsigned samples1, unsigned samples2, unsigned padded);
    /// The page-locked host bytes their staging takes at its peak (none when
    /// the device memory is host memory).
    static std::uint64_t stagingBytes(const Runtime& runtime, unsigned samples1, unsigned samples2,
                                      unsigned padded);

private:
    Runtime* runtime_;
    DeviceBuffer<float> first_, second_;
};

}  // namespace search
}  // namespace velmora
