// tspKernel: scores every gene pair of the padded m x m matrix in one launch.
//
// Thread (x, y) of block (bx, by) owns cell (i, j), i = bx*bdx + tx the row,
// j = by*bdy + ty the column; the grid must cover exactly m x m threads.
// Only cells with i > j are computed (each unordered pair once, in the cell
// (larger, smaller)); every other cell gets 0.0, 0.0 and 1. Samples are
// visited in order s = 0, 1, ... for each class: that order is part of the
// result and must not change.
#pragma once

#include "kernels/CellMath.h"

__global__ void tspKernel(float* class1, float* class2, unsigned int n1, unsigned int n2,
                          unsigned int m, float* primary, float* secondary, int* direction)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int j = blockIdx.y * blockDim.y + threadIdx.y;

    float p1 = 0.0f, mu1 = 0.0f, p2 = 0.0f, mu2 = 0.0f;
    if (i > j) {
        float count = 0.0f, sum = 0.0f;
        for (unsigned int s = 0; s < n1; ++s)
            velmora::cell::pairAccumulate(class1[s * m + i], class1[s * m + j], count, sum);
        velmora::cell::pairClassStats(count, sum, n1, p1, mu1);

        count = 0.0f;
        sum = 0.0f;
        for (unsigned int s = 0; s < n2; ++s)
            velmora::cell::pairAccumulate(class2[s * m + i], class2[s * m + j], count, sum);
        velmora::cell::pairClassStats(count, sum, n2, p2, mu2);
    }

    const unsigned int at = i * m + j;
    float pri, sec;
    int dir;
    velmora::cell::pairResult(p1, mu1, p2, mu2, pri, sec, dir);
    primary[at] = pri;
    secondary[at] = sec;
    direction[at] = dir;
}
