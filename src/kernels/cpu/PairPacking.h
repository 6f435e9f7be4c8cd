// What the CPU twins of the pair kernels share: the class blocks repacked
// into column blocks of 16 genes, and where a tile of two rows against one
// column block finds its inputs.
//
// Block q holds genes 16q .. 16q+15 of sample 0, then of sample 1, and so on,
// so that the samples of 16 neighbouring columns are one contiguous
// 64-byte-per-sample stream; genes at or past the block's row stride m are
// 0.0.
#pragma once

#include "kernels/cpu/KernelExec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {
namespace cpu {
namespace pairs {

constexpr unsigned kBlock = 16;  ///< columns per packed block

/// Both class blocks, packed.
struct Packed {
    const float* pack[2];  ///< packed class blocks
    unsigned n[2];         ///< samples per class
    /// Every packed value is finite and none is -0.0. For two such values
    /// the sign bit of a - x is set exactly when a < x: a nonzero exact
    /// difference never rounds to zero (gradual underflow keeps small
    /// differences exact) and keeps its sign, overflow gives an infinity of
    /// the same sign, and equal values give +0.0 (only -0.0 - +0.0 gives
    /// -0.0, and inf - inf or a NaN gives a NaN whose sign says nothing). A
    /// twin may then count a < x in place of the sign of the difference.
    bool ordinary;
    /// When asked for and possible, every packed value v again, in the same
    /// layout, as the 16-bit code 2v - 32768: then every value is ordinary
    /// and a multiple of 0.5 from 0 to 32767.5 (ranks of up to 32,767 genes
    /// are), so a < x exactly when code(a) < code(x), and each class has at
    /// most 32,767 samples, so a count of them fits 16 bits. Else null.
    const std::int16_t* codes[2];
};

/// Whether v is finite and not -0.0 (see Packed::ordinary).
inline bool ordinaryValue(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u && bits != 0x80000000u;
}

/// The 16-bit code of v (see Packed::codes), or false when v has none.
inline bool halfCode(float v, std::int16_t& code)
{
    if (!ordinaryValue(v)) return false;
    const float twice = v * 2.0f;  // exact: v is finite and below 2^15 when it has a code
    if (!(twice >= 0.0f && twice <= 65535.0f)) return false;
    const auto whole = static_cast<std::int32_t>(twice);
    if (static_cast<float>(whole) != twice) return false;
    code = static_cast<std::int16_t>(whole - 32768);
    return true;
}

/// Where a tile reads one class: the packed block of its 16 columns q*16 ..
/// q*16+15, and the packed values of its two rows i and i + 1.
struct TileInputs {
    const float* cols;
    const float* rowA;
    const float* rowB;
};

inline TileInputs tileInputs(const Packed& p, unsigned c, unsigned i, unsigned q)
{
    const std::size_t n = p.n[c];
    const float* pack = p.pack[c];
    const unsigned i1 = i + 1;
    return {pack + std::size_t(q) * n * kBlock,
            pack + std::size_t(i / kBlock) * n * kBlock + i % kBlock,
            pack + std::size_t(i1 / kBlock) * n * kBlock + i1 % kBlock};
}

/// Packs `blocks` column blocks of both classes (row stride m) on the pool,
/// with their 16-bit codes when `codes` is true and every value has one.
/// The packed blocks are kept by the calling thread from one launch to the
/// next: fresh pages for every launch would cost page faults here and TLB
/// shootdowns on all threads when they are given back.
Packed packClasses(const float* class1, unsigned n1, const float* class2, unsigned n2, unsigned m,
                   unsigned blocks, const KernelExec& exec, bool codes = false);

#if VELMORA_X86
/// |v| as the kernels define it: negated when below 0.0 (NaN and -0.0 kept).
VELMORA_AVX2 inline __m256 absBelowZero(__m256 v)
{
    const __m256 below = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_blendv_ps(v, _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)), below);
}
#endif

}  // namespace pairs
}  // namespace cpu
}  // namespace velmora
