// The bit masks of gene pairs that the triplet twins build: one word per 64
// samples of a class, bit set when one gene's value is below (or equal to)
// the other's. Built from a gene-major copy of the staged class blocks, so
// the samples of a gene lie side by side.
#pragma once

#include "kernels/KernelArgs.h"
#include "kernels/cpu/KernelExec.h"

#include <cstddef>
#include <memory>

namespace velmora {
namespace cpu {

/// Both class blocks, gene-major, from gene `first` on: gene g's samples of
/// class c at values[c][(g - first) * stride[c] ...], padded with NaN (which
/// sets no bit) to 64 * words[c] samples.
struct GeneMajorBlocks {
    std::unique_ptr<float[]> values[2];
    unsigned first = 0;
    unsigned stride[2] = {0, 0};
    unsigned words[2] = {0, 0};

    const float* gene(unsigned c, unsigned g) const
    {
        return values[c].get() + static_cast<std::size_t>(g - first) * stride[c];
    }
};

/// Genes first .. genes - 1 of the staged blocks (row stride m) in
/// gene-major form, bands of genes on the pool's threads.
void geneMajor(const float* class1, const float* class2, unsigned n1, unsigned n2, unsigned m,
               unsigned first, unsigned genes, const KernelExec& exec, GeneMajorBlocks& out);

/// The words1 + words2 words of the pair (g, a): less[w] has x_g < x_a,
/// equal[w] x_g == x_a, sample by sample (the first class's words first).
/// AVX-512 and AVX2 take their own paths (the caller has checked that the
/// CPU has them).
void pairMaskWords(const GeneMajorBlocks& blocks, unsigned g, unsigned a, Isa isa,
                   unsigned long long* less, unsigned long long* equal);

}  // namespace cpu
}  // namespace velmora
