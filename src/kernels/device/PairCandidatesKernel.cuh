// pairCandidatesKernel: the best `keep` cells of every row of a band of pair
// scores, in the order the maximum search would pick them (larger score
// first, equal scores in the tree order of their columns; see
// cell::candidateBefore).
//
// Block b (128 threads) takes band row b, matrix row i = rowBegin + b, whose
// cells are the columns j < min(i, genes) when i < genes (none otherwise).
// Pass k = 0 .. keep - 1 finds the best pickable cell that comes after the
// previous pass's in candidate order: each thread scans the columns t, t +
// 128, ..., then a 128-slot halving tree keeps the better of every two
// slots. The order is total over distinct columns, so the tree's shape does
// not decide anything. Slot 0 is the pass's cell (score 0.0 when none is
// left); every thread reads it after the last barrier of the pass, and the
// slots are refilled only after a further barrier. The block must have
// exactly 128 threads.
#pragma once

#include "kernels/CellMath.h"

__global__ void pairCandidatesKernel(float* primary, unsigned int m, unsigned int rowBegin,
                                     unsigned int genes, unsigned int keep, float* values,
                                     unsigned int* columns)
{
    __shared__ float value[velmora::cell::kMaxBlock];
    __shared__ unsigned int column[velmora::cell::kMaxBlock];

    const unsigned int b = blockIdx.x;
    const unsigned int t = threadIdx.x;
    const unsigned int i = rowBegin + b;
    const unsigned int end = i < genes ? i : 0u;
    const float* row = primary + b * m;

    // The previous pass's cell; before the first pass nothing comes before.
    bool first = true;
    float previous = 0.0f;
    unsigned int previousColumn = velmora::cell::kNoColumn;
    for (unsigned int k = 0; k < keep; ++k) {
        float best = 0.0f;
        unsigned int bestColumn = velmora::cell::kNoColumn;
        for (unsigned int j = t; j < end; j += velmora::cell::kMaxBlock) {
            const float v = row[j];
            if (!velmora::cell::pickable(v)) continue;
            if (!first && !velmora::cell::candidateBefore(previous, previousColumn, v, j)) continue;
            if (bestColumn == velmora::cell::kNoColumn ||
                velmora::cell::candidateBefore(v, j, best, bestColumn)) {
                best = v;
                bestColumn = j;
            }
        }
        value[t] = best;
        column[t] = bestColumn;
        __syncthreads();
        for (unsigned int s = velmora::cell::kMaxBlock / 2; s > 0; s >>= 1) {
            if (t < s && column[t + s] != velmora::cell::kNoColumn &&
                (column[t] == velmora::cell::kNoColumn ||
                 velmora::cell::candidateBefore(value[t + s], column[t + s], value[t],
                                                column[t]))) {
                value[t] = value[t + s];
                column[t] = column[t + s];
            }
            __syncthreads();
        }
        previous = value[0];
        previousColumn = column[0];
        first = false;
        if (t == 0) {
            values[b * keep + k] = previousColumn == velmora::cell::kNoColumn ? 0.0f : previous;
            columns[b * keep + k] = previousColumn;
        }
        // Every thread has read slot 0 before any refills it.
        __syncthreads();
    }
}
