// maxKernel: block b finds the largest value of row b and its flat index
// b*m + column, walking the row in chunks of 128 through a 128-slot halving
// tree; launched once more with one block over the row maxima it finds the
// winning row.
//
// Tie rules (the callers' results depend on them): within a chunk an equal
// value never displaces slot t, so the tree decides among equal maxima (the
// row 2, 7, 7 reports column 2); across chunks an equal later maximum does not
// displace the earlier one; a masked row reports 0.0 and index 0; n = 0
// reports -0.000001 and 0. The block must have exactly 128 threads.
#pragma once

#include "kernels/CellMath.h"

__global__ void maxKernel(float* matrix, unsigned int n, unsigned int m, float* maxima,
                          unsigned int* indices, float* mask)
{
    __shared__ float value[velmora::cell::kMaxBlock];
    __shared__ unsigned int index[velmora::cell::kMaxBlock];

    const unsigned int b = blockIdx.x;
    const unsigned int t = threadIdx.x;

    // The mask gives every thread of the block the same path, so all of them
    // reach every barrier below or none does.
    if (velmora::cell::rowMasked(mask[b])) {
        if (t == 0) {
            maxima[b] = 0.0f;
            indices[b] = 0u;
        }
        return;
    }

    float best = velmora::cell::kMaxStart;
    unsigned int bestIndex = 0u;
    for (unsigned int base = 0; base < n; base += velmora::cell::kMaxBlock) {
        // Thread 0 has read slot 0 of the previous chunk before it resets it.
        value[t] = 0.0f;
        index[t] = 0u;
        const unsigned int remaining = n - base;
        const unsigned int filled =
            remaining < velmora::cell::kMaxBlock ? remaining : velmora::cell::kMaxBlock;
        if (t < filled) {
            value[t] = matrix[b * n + base + t];
            index[t] = b * m + base + t;
        }
        __syncthreads();
        for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
            if (t < s) velmora::cell::maxTreeStep(value[t], index[t], value[t + s], index[t + s]);
            __syncthreads();
        }
        if (t == 0) velmora::cell::maxMergeChunk(best, bestIndex, value[0], index[0]);
    }
    if (t == 0) {
        maxima[b] = best;
        indices[b] = bestIndex;
    }
}
