// tripletMaskKernel: the bit masks of the pairs (g, a) of every gene g with
// each anchor gene a of the launch (TripletMaskKernelArgs).
//
// Block (bx, by) serves anchor slot by; its thread t builds one word, number
// q = bx * blockDim.x + t of the slot's genes x words words: gene q / words,
// word q mod words (the first class's words, then the second's). Threads
// past the last word do nothing. No shared memory, no barrier.
#pragma once

#include "kernels/CellMath.h"

__global__ void tripletMaskKernel(float* class1, float* class2, unsigned int n1, unsigned int n2,
                                  unsigned int m, unsigned int genes, unsigned int anchorFirst,
                                  unsigned int anchorStride, unsigned int words1,
                                  unsigned int words2, unsigned long long* less,
                                  unsigned long long* equal)
{
    const unsigned int words = words1 + words2;
    const unsigned int q = blockIdx.x * blockDim.x + threadIdx.x;
    if (q >= genes * words) return;
    const unsigned int g = q / words;
    const unsigned int w = q % words;
    const unsigned int slot = blockIdx.y;
    const unsigned int a = anchorFirst + slot * anchorStride;
    const bool first = w < words1;
    const float* x = first ? class1 : class2;
    const unsigned int n = first ? n1 : n2;
    const unsigned int s0 = (first ? w : w - words1) * 64u;
    unsigned long long lt = 0ull, eq = 0ull;
    for (unsigned int bit = 0; bit < 64u && s0 + bit < n; ++bit) {
        const float* row = x + (s0 + bit) * m;
        velmora::cell::tripletMaskBit(row[g], row[a], bit, lt, eq);
    }
    const unsigned long long at = (static_cast<unsigned long long>(slot) * genes + g) * words + w;
    less[at] = lt;
    equal[at] = eq;
}
