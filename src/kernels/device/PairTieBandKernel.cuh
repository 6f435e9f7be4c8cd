// pairTieBandKernel: both scores of the cells of some listed rows of the pair
// score matrix that reach the row's threshold, one thread per cell.
//
// Thread (x, y) of block (bx, by) owns band cell (b, j), b = bx*bdx + tx the
// band row (matrix row i = rows[b]), j = by*bdy + ty the column; the grid
// must cover every listed row and exactly m columns (the kernel never
// compares b or j with them). Only the cells of real gene pairs, j < i <
// genes, are scored, walking the samples in order s = 0, 1, ... for each
// class with the pair kernel's arithmetic, so their primary and secondary
// scores are tspKernel's bit for bit. A cell whose primary score does not
// reach the row's threshold, and every cell of no gene pair, gets 0.0 and
// 0.0.
#pragma once

#include "kernels/CellMath.h"

__global__ void pairTieBandKernel(float* class1, float* class2, unsigned int n1, unsigned int n2,
                                  unsigned int m, unsigned int* rows, float* thresholds,
                                  unsigned int genes, float* primary, float* secondary)
{
    const unsigned int b = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int j = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned int i = rows[b];

    float p = 0.0f, s = 0.0f;
    if (i < genes && j < i) {
        float count = 0.0f, sum = 0.0f, p1 = 0.0f, mu1 = 0.0f, p2 = 0.0f, mu2 = 0.0f;
        for (unsigned int k = 0; k < n1; ++k)
            velmora::cell::pairAccumulate(class1[k * m + i], class1[k * m + j], count, sum);
        velmora::cell::pairClassStats(count, sum, n1, p1, mu1);
        count = 0.0f;
        sum = 0.0f;
        for (unsigned int k = 0; k < n2; ++k)
            velmora::cell::pairAccumulate(class2[k * m + i], class2[k * m + j], count, sum);
        velmora::cell::pairClassStats(count, sum, n2, p2, mu2);
        float cp = 0.0f, cs = 0.0f;
        int direction = 0;
        velmora::cell::pairResult(p1, mu1, p2, mu2, cp, cs, direction);
        if (velmora::cell::reachesThreshold(cp, thresholds[b])) {
            p = cp;
            s = cs;
        }
    }
    primary[b * m + j] = p;
    secondary[b * m + j] = s;
}
