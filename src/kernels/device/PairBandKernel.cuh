// pairBandKernel: the primary scores of a band of rows of the pair score
// matrix, one thread per cell.
//
// Thread (x, y) of block (bx, by) owns band cell (b, j), b = bx*bdx + tx the
// band row (matrix row i = rowBegin + b), j = by*bdy + ty the column; the grid
// must cover the band's rows and exactly m columns, and rowBegin plus the
// band's rows must not pass m (the kernel never compares them). Only cells
// with i > j count; every other cell gets 0.0. Samples are visited in order
// s = 0, 1, ... for each class, as in tspKernel, whose primary scores these
// are bit for bit.
#pragma once

#include "kernels/CellMath.h"

__global__ void pairBandKernel(float* class1, float* class2, unsigned int n1, unsigned int n2,
                               unsigned int m, unsigned int rowBegin, float* primary)
{
    const unsigned int b = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int i = rowBegin + b;
    const unsigned int j = blockIdx.y * blockDim.y + threadIdx.y;

    float p1 = 0.0f, p2 = 0.0f;
    if (i > j) {
        float count = 0.0f;
        for (unsigned int s = 0; s < n1; ++s)
            velmora::cell::pairCount(class1[s * m + i], class1[s * m + j], count);
        p1 = velmora::cell::pairFraction(count, n1);
        count = 0.0f;
        for (unsigned int s = 0; s < n2; ++s)
            velmora::cell::pairCount(class2[s * m + i], class2[s * m + j], count);
        p2 = velmora::cell::pairFraction(count, n2);
    }
    primary[b * m + j] = velmora::cell::pairPrimary(p1, p2);
}
