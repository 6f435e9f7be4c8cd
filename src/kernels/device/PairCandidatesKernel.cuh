// pairCandidatesKernel: the best `keep` cells of every row of a band of pair
// scores, in the order the maximum search would pick them (larger score
// first, equal scores in the tree order of their columns; see
// cell::candidateBefore).
//
// Eight threads ("row lanes") per band row: threads 8r .. 8r + 7 of block b
// take band row b * (blockDim.x / 8) + r, matrix row i = rowBegin + that,
// whose cells are the columns j < min(i, genes) when i < genes (none
// otherwise). The cells are compared as packed candidates (cell::
// packedCandidate), one 64-bit number whose order is the candidate order.
//
// Row lane l reads, from every chunk of 128 columns, the 16 columns
// treeOrderKey(l) .. treeOrderKey(l) + 15 (the row's lanes read the chunk
// once, in order); column treeOrderKey(l) + e has the tree order key chunk +
// l + treeOrderKey(e). The lane keeps its best kPairCandidatesHeld cells,
// sorted, in registers. Then, keep times: every lane puts its best cell in
// its shared slot, and after a barrier each lane of the row reads the eight
// slots of its row, so all of them know the row's next cell; lane 0 stores
// it, and the lane it came from drops it. A lane that has dropped every
// cell it held, and held a full list, reads its columns again for the best
// ones after the last it dropped. A slot that finds no cell is stored empty.
//
// The slots alternate between two sets from one pass to the next, so a slot
// is rewritten only after the barrier that follows the reads of it. Every
// thread makes the same passes, whatever its row holds: the block must be a
// whole number of rows (blockDim.x a multiple of 8, at most 256).
#pragma once

#include "kernels/CellMath.h"
#include "kernels/PairGeometry.h"
#include "kernels/device/DeviceSupport.cuh"

// Cells each lane holds between two reads of its columns.
constexpr unsigned int kPairCandidatesHeld = 6;

// The cell of the two that comes first in candidate order.
__device__ __forceinline__ unsigned long long pairCandidatesBetter(unsigned long long a,
                                                                   unsigned long long b)
{
    return a > b ? a : b;
}

// Adds to the lane's sorted list (held[0] best) its cells of the row that
// come after `after` in candidate order (the lane's packed candidates below
// it). Sorting network: each slot keeps the larger of itself and the cell
// passed down, so the list stays sorted and full of the largest cells seen.
__device__ __forceinline__ void pairCandidatesRead(const float* row, unsigned int end,
                                                   unsigned int lane, unsigned long long after,
                                                   unsigned long long held[kPairCandidatesHeld])
{
    constexpr unsigned int kSpan = velmora::cell::kMaxBlock / velmora::pairgrid::kRowLanes;
    const unsigned int first = velmora::cell::treeOrderKey(lane);
    for (unsigned int chunk = 0; chunk < end; chunk += velmora::cell::kMaxBlock) {
        const unsigned int j = chunk + first;
        if (j < end) {
            Float4Values v[kSpan / 4];
            for (unsigned int q = 0; q < kSpan / 4; ++q) v[q] = loadFloat4(row + j + 4 * q);
            const unsigned int cells = end - j;  // fewer than kSpan in the last chunk only
            for (unsigned int e = 0; e < kSpan; ++e) {
                unsigned long long cell = velmora::cell::packedCandidate(
                    v[e / 4].v[e % 4], chunk + lane + velmora::cell::treeOrderKey(e));
                if (!(e < cells && cell < after)) cell = 0ull;
                for (unsigned int h = 0; h < kPairCandidatesHeld; ++h) {
                    const unsigned long long kept = held[h];
                    held[h] = pairCandidatesBetter(kept, cell);
                    cell = kept > cell ? cell : kept;
                }
            }
        }
    }
}

__global__ void pairCandidatesKernel(float* primary, unsigned int m, unsigned int rowBegin,
                                     unsigned int genes, unsigned int keep, float* values,
                                     unsigned int* columns)
{
    constexpr unsigned int kLanes = velmora::pairgrid::kRowLanes;
    __shared__ __align__(16) unsigned long long slots[2][velmora::pairgrid::kMaxCandidateThreads];

    const unsigned int t = threadIdx.x;
    const unsigned int lane = t % kLanes;
    const unsigned int b = blockIdx.x * (blockDim.x / kLanes) + t / kLanes;
    const unsigned int i = rowBegin + b;
    const unsigned int end = i < genes ? i : 0u;
    const float* row = primary + static_cast<unsigned long long>(b) * m;

    unsigned long long held[kPairCandidatesHeld];
    for (unsigned int h = 0; h < kPairCandidatesHeld; ++h) held[h] = 0ull;
    pairCandidatesRead(row, end, lane, ~0ull, held);
    bool more = held[kPairCandidatesHeld - 1] != 0ull;

    for (unsigned int k = 0; k < keep; ++k) {
        unsigned long long* pass = slots[k % 2];
        pass[t] = held[0];
        __syncthreads();
        unsigned long long best = 0ull;
        for (unsigned int l = 0; l < kLanes; ++l) best = pairCandidatesBetter(best, pass[t - lane + l]);
        if (lane == 0) {
            const unsigned long long at = static_cast<unsigned long long>(b) * keep + k;
            values[at] = best == 0ull ? 0.0f : velmora::cell::packedScore(best);
            columns[at] = best == 0ull ? velmora::cell::kNoColumn : velmora::cell::packedColumn(best);
        }
        if (best != 0ull && held[0] == best) {
            for (unsigned int h = 0; h + 1 < kPairCandidatesHeld; ++h) held[h] = held[h + 1];
            held[kPairCandidatesHeld - 1] = 0ull;
            if (held[0] == 0ull && more && k + 1 < keep) {
                pairCandidatesRead(row, end, lane, best, held);
                more = held[kPairCandidatesHeld - 1] != 0ull;
            }
        }
    }
}
