// tripletMaskKernel on the CPU, and the mask building the triplet twins share.
#include "kernels/CellMath.h"
#include "kernels/cpu/CpuKernels.h"
#include "kernels/cpu/TripletMasks.h"

#include <algorithm>
#include <limits>

namespace velmora {
namespace cpu {

// Transposes sample-major rows into gene-major blocks. Each unit of work owns one band of genes in
// both classes, so units write disjoint ranges of the output and need no locking between them.
void geneMajor(const float* class1, const float* class2, unsigned n1, unsigned n2, unsigned m,
               unsigned first, unsigned genes, const KernelExec& exec, GeneMajorBlocks& out)
{
    const float* x[2] = {class1, class2};
    const unsigned n[2] = {n1, n2};
    // Clamping keeps the unsigned genes - first from wrapping; a first past the end gives empty
    // blocks and zero bands.
    first = std::min(first, genes);
    out.first = first;
    for (unsigned c = 0; c < 2; ++c) {
        // Rounded up to whole words: 70 samples take 2 words and a stride of 128, which leaves 58
        // padding slots. The kernels below read whole words, so they depend on this rounding.
        out.words[c] = (n[c] + 63) / 64;
        out.stride[c] = 64 * out.words[c];
        // The array starts uninitialised; the sample copy and the NaN fill below together write
        // every slot. The cast comes first so that the product is not computed in 32 bits.
        out.values[c].reset(new float[static_cast<std::size_t>(genes - first) * out.stride[c]]);
    }
    // A band of genes at a time, so that reads and writes both stay in cache.
    constexpr unsigned kBand = 64;
    // Rounded up: 130 genes make 3 bands, the last holding 2 genes, which is why g1 is capped.
    const unsigned bands = (genes - first + kBand - 1) / kBand;
    detail::forEachUnit(exec, bands, 2.0 * (genes - first) * (out.stride[0] + out.stride[1]),
                        [&](std::size_t u, unsigned) {
                            const unsigned g0 = first + static_cast<unsigned>(u) * kBand;
                            const unsigned g1 = std::min(genes, g0 + kBand);
                            for (unsigned c = 0; c < 2; ++c) {
                                float* to = out.values[c].get();
                                const std::size_t stride = out.stride[c];
                                for (unsigned s = 0; s < n[c]; ++s) {
                                    const float* row = x[c] + static_cast<std::size_t>(s) * m;
                                    for (unsigned g = g0; g < g1; ++g)
                                        to[(g - first) * stride + s] = row[g];
                                }
                                // Ordered comparisons with NaN are false, so padding leaves its
                                // bits clear in both masks. Padding with zeros would set equal
                                // bits for samples that do not exist. The range is empty when n[c]
                                // is a multiple of 64.
                                for (unsigned g = g0; g < g1; ++g)
                                    std::fill(to + (g - first) * stride + n[c],
                                              to + (g - first + 1) * stride,
                                              std::numeric_limits<float>::quiet_NaN());
                            }
                        });
}

namespace {

// The fallback that goes bit by bit. Sample 70 is handled as bit 6 of word 1, the same place the
// vector versions give it, so callers can read the words without knowing which path ran.
void maskWordsPortable(const float* xg, const float* xa, unsigned words, unsigned long long* less,
                       unsigned long long* equal)
{
    for (unsigned w = 0; w < words; ++w) {
        unsigned long long lt = 0, eq = 0;
        for (unsigned bit = 0; bit < 64; ++bit)
            cell::tripletMaskBit(xg[64 * w + bit], xa[64 * w + bit], bit, lt, eq);
        less[w] = lt;
        equal[w] = eq;
    }
}

#if VELMORA_X86
// Eight loads of eight floats fill each word. The loads are the unaligned kind because neither the
// array nor a gene's start is promised 32-byte alignment, and they run into the padding of the
// last word.
VELMORA_AVX2 void maskWordsAvx2(const float* xg, const float* xa, unsigned words,
                                unsigned long long* less, unsigned long long* equal)
{
    for (unsigned w = 0; w < words; ++w) {
        unsigned long long lt = 0, eq = 0;
        for (unsigned q = 0; q < 8; ++q) {
            const __m256 g = _mm256_loadu_ps(xg + 64 * w + 8 * q);
            const __m256 a = _mm256_loadu_ps(xa + 64 * w + 8 * q);
            // The lane bits are widened to 64 bits before the shift, which reaches 56 and would be
            // undefined on a 32-bit value. Lane 2 of q = 3 lands in bit 26.
            lt |= static_cast<unsigned long long>(
                      static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(g, a, _CMP_LT_OQ))))
                  << (8 * q);
            // A NaN sample is neither less nor equal, so two clear bits do not prove that g is the
            // greater.
            eq |= static_cast<unsigned long long>(
                      static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(g, a, _CMP_EQ_OQ))))
                  << (8 * q);
        }
        less[w] = lt;
        equal[w] = eq;
    }
}

// Sixteen samples a compare.
VELMORA_AVX512 void maskWordsAvx512(const float* xg, const float* xa, unsigned words,
                                    unsigned long long* less, unsigned long long* equal)
{
    for (unsigned w = 0; w < words; ++w) {
        unsigned long long lt = 0, eq = 0;
        for (unsigned q = 0; q < 4; ++q) {
            const __m512 g = _mm512_loadu_ps(xg + 64 * w + 16 * q);
            const __m512 a = _mm512_loadu_ps(xa + 64 * w + 16 * q);
            // Lane 5 of q = 2 lands in bit 37.
            lt |= static_cast<unsigned long long>(
                      _cvtmask16_u32(_mm512_cmp_ps_mask(g, a, _CMP_LT_OQ)))
                  << (16 * q);
            eq |= static_cast<unsigned long long>(
                      _cvtmask16_u32(_mm512_cmp_ps_mask(g, a, _CMP_EQ_OQ)))
                  << (16 * q);
        }
        less[w] = lt;
        equal[w] = eq;
    }
}
#endif

}  // namespace

// Both g and a must be at least b.first, since gene() subtracts it unsigned. Each output needs
// room for the words of both classes.
void pairMaskWords(const GeneMajorBlocks& b, unsigned g, unsigned a, Isa isa,
                   unsigned long long* less, unsigned long long* equal)
{
    for (unsigned c = 0; c < 2; ++c) {
        // With 70 and 10 samples the classes take 2 and 1 words, so the second class starts at
        // index 2.
        const unsigned offset = c == 0 ? 0u : b.words[0];
#if VELMORA_X86
        // Must be tested before the AVX2 branch, which takes every value other than Portable.
        if (isa == Isa::Avx512) {
            maskWordsAvx512(b.gene(c, g), b.gene(c, a), b.words[c], less + offset, equal + offset);
            continue;
        }
        if (isa != Isa::Portable) {
            maskWordsAvx2(b.gene(c, g), b.gene(c, a), b.words[c], less + offset, equal + offset);
            continue;
        }
#endif
        (void)isa;
        maskWordsPortable(b.gene(c, g), b.gene(c, a), b.words[c], less + offset, equal + offset);
    }
}

// Returns false only when the shape check fails; a launch with no anchors or no genes succeeds and
// writes nothing.
bool tripletMaskKernel(const LaunchShape& shape, const TripletMaskKernelArgs& a,
                       const KernelExec& exec)
{
    if (!isTripletMaskShape(shape, a)) return false;
    // Has to precede lastAnchor, where anchors - 1 would wrap at zero.
    if (a.anchors == 0 || a.genes == 0) return true;
    const Isa isa = detail::effectiveWideIsa(exec);
    // First 10, stride 4 and 3 anchors give anchors 10, 14 and 18.
    const unsigned lastAnchor = a.anchorFirst + (a.anchors - 1) * a.anchorStride;
    GeneMajorBlocks blocks;
    // An anchor may lie beyond the genes being scanned, so the copy reaches whichever ends later.
    // It is finished before the units start, and they only read it.
    geneMajor(a.class1, a.class2, a.n1, a.n2, a.m, 0, std::max(a.genes, lastAnchor + 1), exec,
              blocks);
    const unsigned words = a.words1 + a.words2;
    // Units of 256 genes of one anchor.
    constexpr unsigned kGenesPerUnit = 256;
    const unsigned perAnchor = (a.genes + kGenesPerUnit - 1) / kGenesPerUnit;
    const double work = 2.0 * a.anchors * a.genes * words * 40.0;
    detail::forEachUnit(
        exec, std::size_t(a.anchors) * perAnchor, work, [&](std::size_t u, unsigned) {
            // With 600 genes there are 3 units per anchor; unit 4 is slot 1, genes 256 to 511.
            const unsigned slot = static_cast<unsigned>(u / perAnchor);
            const unsigned g0 = static_cast<unsigned>(u % perAnchor) * kGenesPerUnit;
            const unsigned g1 = std::min(a.genes, g0 + kGenesPerUnit);
            const unsigned anchor = a.anchorFirst + slot * a.anchorStride;
            for (unsigned g = g0; g < g1; ++g) {
                // Cells are ordered by gene, then anchor slot, then word: with 3 anchors and 4
                // words, gene 2 and slot 1 start at word 28. Every unit therefore writes its own
                // cells.
                const std::size_t at = (static_cast<std::size_t>(g) * a.anchors + slot) * words;
                pairMaskWords(blocks, g, anchor, isa, a.less + at, a.equal + at);
            }
        });
    return true;
}

}  // namespace cpu
}  // namespace velmora
