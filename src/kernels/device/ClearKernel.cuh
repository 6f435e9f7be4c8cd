// clearKernel: one block of 128 threads zeroes row b and column a of the
// n x n matrix, 128 cells of each per chunk, and marks row b in the mask.
// The crossing cell (b, a) is written twice with the same 0.0.
#pragma once

#include "kernels/CellMath.h"

__global__ void clearKernel(float* matrix, unsigned int n, unsigned int a, unsigned int b,
                            float* mask)
{
    const unsigned int t = threadIdx.x;
    for (unsigned int base = 0; base < n; base += velmora::cell::kMaxBlock) {
        const unsigned int remaining = n - base;
        const unsigned int filled =
            remaining < velmora::cell::kMaxBlock ? remaining : velmora::cell::kMaxBlock;
        if (t < filled) {
            matrix[n * b + base + t] = 0.0f;
            matrix[n * (base + t) + a] = 0.0f;
        }
        __syncthreads();
    }
    mask[b] = 1.0f;
}
