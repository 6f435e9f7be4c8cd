// pairTieCandidatesKernel: the best `keep` cells of every row of a tie band
// (pairTieBandKernel), in the secondary order: larger primary score first,
// then the larger secondary score (a NaN after every number), then the tree
// order of the columns (see cell::tieBefore).
//
// Block b (128 threads) takes band row b and its pickable cells among the
// columns 0 .. m - 1 (the tie band holds 0.0 wherever a cell is not kept).
// Pass k = 0 .. keep - 1 finds the best cell that comes after the previous
// pass's: each thread scans the columns t, t + 128, ..., then a 128-slot
// halving tree keeps the better of every two slots. The order is total over
// distinct columns, so the tree's shape decides nothing. Slot 0 is the pass's
// cell (none when no cell is left); every thread reads it after the last
// barrier of the pass, and the slots are refilled only after a further
// barrier. The block must have exactly 128 threads.
#pragma once

#include "kernels/CellMath.h"

__global__ void pairTieCandidatesKernel(float* primary, float* secondary, unsigned int m,
                                        unsigned int keep, float* values, float* secondaries,
                                        unsigned int* columns)
{
    __shared__ float value[velmora::cell::kMaxBlock];
    __shared__ float second[velmora::cell::kMaxBlock];
    __shared__ unsigned int column[velmora::cell::kMaxBlock];

    const unsigned int b = blockIdx.x;
    const unsigned int t = threadIdx.x;
    const float* rowPrimary = primary + b * m;
    const float* rowSecondary = secondary + b * m;

    // The previous pass's cell; before the first pass nothing comes before.
    bool first = true;
    float previous = 0.0f, previousSecond = 0.0f;
    unsigned int previousColumn = velmora::cell::kNoColumn;
    for (unsigned int k = 0; k < keep; ++k) {
        float best = 0.0f, bestSecond = 0.0f;
        unsigned int bestColumn = velmora::cell::kNoColumn;
        for (unsigned int j = t; j < m; j += velmora::cell::kMaxBlock) {
            const float v = rowPrimary[j];
            if (!velmora::cell::pickable(v)) continue;
            const float w = rowSecondary[j];
            if (!first &&
                !velmora::cell::tieBefore(previous, previousSecond, previousColumn, v, w, j))
                continue;
            if (bestColumn == velmora::cell::kNoColumn ||
                velmora::cell::tieBefore(v, w, j, best, bestSecond, bestColumn)) {
                best = v;
                bestSecond = w;
                bestColumn = j;
            }
        }
        value[t] = best;
        second[t] = bestSecond;
        column[t] = bestColumn;
        __syncthreads();
        for (unsigned int s = velmora::cell::kMaxBlock / 2; s > 0; s >>= 1) {
            if (t < s && column[t + s] != velmora::cell::kNoColumn &&
                (column[t] == velmora::cell::kNoColumn ||
                 velmora::cell::tieBefore(value[t + s], second[t + s], column[t + s], value[t],
                                          second[t], column[t]))) {
                value[t] = value[t + s];
                second[t] = second[t + s];
                column[t] = column[t + s];
            }
            __syncthreads();
        }
        previous = value[0];
        previousSecond = second[0];
        previousColumn = column[0];
        first = false;
        if (t == 0) {
            const bool none = previousColumn == velmora::cell::kNoColumn;
            values[b * keep + k] = none ? 0.0f : previous;
            secondaries[b * keep + k] = none ? 0.0f : previousSecond;
            columns[b * keep + k] = previousColumn;
        }
        // Every thread has read slot 0 before any refills it.
        __syncthreads();
    }
}
