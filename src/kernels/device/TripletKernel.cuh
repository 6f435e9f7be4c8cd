// tstKernel: for one third gene k, scores every triplet (i, j, k), i > j > k.
//
// Thread (x, y) of block (bx, by) owns cell (i, j) of the m x m matrix,
// i = bx*8 + tx the row (largest gene), j = by*8 + ty the column (middle gene).
// The block shape is fixed at 8 x 8: the scratch slot t = 8*tx + ty owns six
// floats from element 6*t of each of the three shared arrays (the first
// class's sums, the second class's sums, the current sample's weights); a
// thread touches only its own slots. Cells outside i > j > k store 0.0.
#pragma once

#include "kernels/CellMath.h"

__global__ void tstKernel(float* class1, float* class2, unsigned int n1, unsigned int n2,
                          unsigned int m, unsigned int k, float* scores)
{
    __shared__ float sums1[64 * velmora::cell::kOrderings];
    __shared__ float sums2[64 * velmora::cell::kOrderings];
    __shared__ float weights[64 * velmora::cell::kOrderings];

    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int j = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned int t = 8 * threadIdx.x + threadIdx.y;

    float* s1 = sums1 + velmora::cell::kOrderings * t;
    float* s2 = sums2 + velmora::cell::kOrderings * t;
    float* w = weights + velmora::cell::kOrderings * t;
    for (int o = 0; o < velmora::cell::kOrderings; ++o) {
        s1[o] = 0.0f;
        s2[o] = 0.0f;
    }

    float score = 0.0f;
    if (j > k && i > j) {
        for (unsigned int s = 0; s < n1; ++s) {
            const float* x = class1 + s * m;
            velmora::cell::tripletWeights(x[i], x[j], x[k], w);
            velmora::cell::tripletAccumulate(w, s1);
        }
        for (unsigned int s = 0; s < n2; ++s) {
            const float* x = class2 + s * m;
            velmora::cell::tripletWeights(x[i], x[j], x[k], w);
            velmora::cell::tripletAccumulate(w, s2);
        }
        score = velmora::cell::tripletScore(s1, n1, s2, n2);
    }
    scores[i * m + j] = score;
}
