// Owning guards for the device buffers and page-locked host buffers that the
// search routines obtain through a Runtime. A guard releases its buffer
// through the same runtime when it goes out of scope, so a routine that throws
// half-way never leaves a buffer behind.
#pragma once

#include "kernels/Runtime.h"

#include <cstddef>

namespace velmora {

enum class Memory { Device, PageLocked };

template <class T, Memory Where>
class RuntimeBuffer {
public:
    explicit RuntimeBuffer(Runtime& runtime) noexcept : runtime_(&runtime) {}
    ~RuntimeBuffer() { release(); }

    RuntimeBuffer(const RuntimeBuffer&) = delete;
    RuntimeBuffer& operator=(const RuntimeBuffer&) = delete;

    /// Obtains room for count elements. Returns false (and holds nothing) when
    /// the runtime refuses. The caller forms count so that count * sizeof(T)
    /// cannot overflow.
    bool obtain(std::size_t count)
    {
        release();
        void* raw = nullptr;
        const std::size_t bytes = count * sizeof(T);
        const bool ok = Where == Memory::Device ? runtime_->malloc(&raw, bytes)
                                                : runtime_->mallocHost(&raw, bytes);
        // A refused request holds nothing, whatever the pointer was left as.
        if (!ok) return false;
        ptr_ = static_cast<T*>(raw);
        count_ = count;
        return true;
    }

    /// Gives the buffer back to the runtime; a guard that holds nothing does nothing.
    void release() noexcept
    {
        if (ptr_ == nullptr) return;
        if (Where == Memory::Device)
            runtime_->free(ptr_);
        else
            runtime_->freeHost(ptr_);
        ptr_ = nullptr;
        count_ = 0;
    }

    T* get() const noexcept { return ptr_; }
    std::size_t size() const noexcept { return count_; }
    std::size_t bytes() const noexcept { return count_ * sizeof(T); }

private:
    Runtime* runtime_;
    T* ptr_ = nullptr;
    std::size_t count_ = 0;
};

template <class T>
using DeviceBuffer = RuntimeBuffer<T, Memory::Device>;

template <class T>
using PageLockedBuffer = RuntimeBuffer<T, Memory::PageLocked>;

}  // namespace velmora
