// Test buffers for kernel comparisons: a fill pattern in the body shows a
// cell nobody wrote, guard zones around it show a write out of bounds, and
// the bitwise comparison names the first cell that differs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace velmora {
namespace emu {

// Fill words of output buffers: NaNs with payloads no kernel computes. The
// emulated and the CPU run get different ones, so a cell left unwritten by
// either side differs.
constexpr std::uint32_t kFillEmulated = 0x7FEEEE01u;
constexpr std::uint32_t kFillTwin = 0x7FDDDD02u;

template <class T>
class Guarded {
public:
    static_assert(sizeof(T) == 4, "kernel buffers hold 32-bit cells");
    static constexpr std::size_t kGuard = 32;  // cells on each side
    static constexpr std::uint32_t kCanary = 0xC3C3C3C3u;

    explicit Guarded(std::size_t cells, std::uint32_t fillWord = kFillEmulated)
        : cells_(cells), store_(cells + 2 * kGuard)
    {
        for (std::size_t c = 0; c < store_.size(); ++c) {
            const std::uint32_t word = (c < kGuard || c >= kGuard + cells) ? kCanary : fillWord;
            std::memcpy(&store_[c], &word, sizeof word);
        }
    }

    /// A buffer holding the given cells.
    static Guarded of(const std::vector<T>& cells)
    {
        Guarded g(cells.size());
        if (!cells.empty()) std::memcpy(g.data(), cells.data(), cells.size() * sizeof(T));
        return g;
    }

    T* data() { return store_.data() + kGuard; }
    const T* data() const { return store_.data() + kGuard; }
    std::size_t size() const { return cells_; }
    T& operator[](std::size_t c) { return data()[c]; }
    const T& operator[](std::size_t c) const { return data()[c]; }
    std::vector<T> cells() const { return std::vector<T>(data(), data() + cells_); }

    bool guardsIntact() const
    {
        for (std::size_t c = 0; c < store_.size(); ++c) {
            if (c >= kGuard && c < kGuard + cells_) continue;
            std::uint32_t word;
            std::memcpy(&word, &store_[c], sizeof word);
            if (word != kCanary) return false;
        }
        return true;
    }

private:
    std::size_t cells_;
    std::vector<T> store_;
};

inline std::uint32_t bitsOf(float v)
{
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

inline std::uint32_t bitsOf(std::uint32_t v) { return v; }
inline std::uint32_t bitsOf(int v) { return static_cast<std::uint32_t>(v); }

/// Success when both buffers hold the same bits in every cell and their
/// guards are intact; otherwise names the first differing cell.
template <class T>
::testing::AssertionResult sameBits(const char* what, const Guarded<T>& emulated,
                                    const Guarded<T>& twin, std::size_t rowLength = 0)
{
    if (!emulated.guardsIntact())
        return ::testing::AssertionFailure() << what << ": emulated run wrote outside the buffer";
    if (!twin.guardsIntact())
        return ::testing::AssertionFailure() << what << ": CPU twin wrote outside the buffer";
    if (emulated.size() != twin.size())
        return ::testing::AssertionFailure() << what << ": sizes differ";
    if (emulated.size() == 0 ||
        std::memcmp(emulated.data(), twin.data(), emulated.size() * sizeof(T)) == 0)
        return ::testing::AssertionSuccess();
    std::size_t c = 0;
    while (bitsOf(emulated[c]) == bitsOf(twin[c])) ++c;
    std::size_t differing = 0;
    for (std::size_t d = 0; d < emulated.size(); ++d)
        if (bitsOf(emulated[d]) != bitsOf(twin[d])) ++differing;
    std::ostringstream text;
    text << what << ": " << differing << " of " << emulated.size() << " cells differ; first at ";
    if (rowLength > 0)
        text << "(" << c / rowLength << ", " << c % rowLength << ")";
    else
        text << c;
    text << ": emulated " << emulated[c] << " (0x" << std::hex << bitsOf(emulated[c])
         << "), CPU twin " << std::dec << twin[c] << " (0x" << std::hex << bitsOf(twin[c]) << ")";
    return ::testing::AssertionFailure() << text.str();
}

}  // namespace emu
}  // namespace velmora
