// tripletMaskKernel: the bit masks of the pairs (g, a) of every gene g with
// each anchor gene a of the launch (TripletMaskKernelArgs).
//
// The grid has one row of blocks per anchor slot (gridDim.y = anchors), each
// row enough threads for the words of one slot; the kernel numbers its
// threads q = (by gridDim.x + bx) blockDim.x + t and thread q builds the q-th
// word of the output, in its order (words of a pair, then slots, then
// genes), so that a warp writes consecutive words. Threads past the last
// word do nothing. No shared memory, no barrier.
#pragma once

#include "kernels/CellMath.h"

__global__ void tripletMaskKernel(float* class1, float* class2, unsigned int n1, unsigned int n2,
                                  unsigned int m, unsigned int genes, unsigned int anchorFirst,
                                  unsigned int anchorStride, unsigned int words1,
                                  unsigned int words2, unsigned long long* less,
                                  unsigned long long* equal)
{
    const unsigned int words = words1 + words2;
    const unsigned int anchors = gridDim.y;
    const unsigned long long q =
        (static_cast<unsigned long long>(blockIdx.y) * gridDim.x + blockIdx.x) * blockDim.x +
        threadIdx.x;
    if (q >= static_cast<unsigned long long>(genes) * anchors * words) return;
    const unsigned int w = static_cast<unsigned int>(q % words);
    const unsigned long long pair = q / words;
    const unsigned int slot = static_cast<unsigned int>(pair % anchors);
    const unsigned int g = static_cast<unsigned int>(pair / anchors);
    const unsigned int a = anchorFirst + slot * anchorStride;
    const bool first = w < words1;
    const float* x = first ? class1 : class2;
    const unsigned int n = first ? n1 : n2;
    const unsigned int s0 = (first ? w : w - words1) * 64u;
    unsigned long long lt = 0ull, eq = 0ull;
    for (unsigned int bit = 0; bit < 64u && s0 + bit < n; ++bit) {
        const float* row = x + static_cast<unsigned long long>(s0 + bit) * m;
        velmora::cell::tripletMaskBit(row[g], row[a], bit, lt, eq);
    }
    less[q] = lt;
    equal[q] = eq;
}
