// pairCandidatesKernel: the best `keep` cells of every row of a band of pair
// scores, in the order the maximum search would pick them (larger score
// first, equal scores in the tree order of their columns; see
// cell::candidateBefore).
//
// One warp per band row: warp w of block b takes band row b * (blockDim.x /
// 32) + w, matrix row i = rowBegin + that, whose cells are the columns
// j < min(i, genes) when i < genes (none otherwise). The cells are compared
// as packed candidates (cell::packedCandidate), one 64-bit number whose
// order is the candidate order.
//
// Lane l reads, from every chunk of 128 columns, the four columns
// treeOrderKey(l) .. treeOrderKey(l) + 3 in one access (the warp reads the
// chunk once, in order); their tree order keys are chunk + l + 0, 64, 32 and
// 96. The lane keeps its best kHeld cells, sorted, in registers. Then, keep
// times, the warp's best head is found with shuffles (every lane ends with
// it), lane 0 stores it, and the lane it came from drops it; a lane that has
// dropped every cell it held and held a full list reads its columns again
// for the best ones after the last it dropped. When no lane has a cell left,
// the row's remaining slots are stored empty.
#pragma once

#include "kernels/CellMath.h"
#include "kernels/device/DeviceSupport.cuh"

// Cells each lane holds between two reads of its columns.
constexpr unsigned int kPairCandidatesHeld = 4;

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
    const unsigned int first = velmora::cell::treeOrderKey(lane);
    for (unsigned int chunk = 0; chunk < end; chunk += velmora::cell::kMaxBlock) {
        const unsigned int j = chunk + first;
        if (j >= end) break;
        const Float4Values v = loadFloat4(row + j);
        const unsigned int key[4] = {chunk + lane, chunk + 64 + lane, chunk + 32 + lane,
                                     chunk + 96 + lane};
        const unsigned int cells = end - j;  // at least 1; only the last chunk has fewer than 4
        for (unsigned int e = 0; e < 4; ++e) {
            unsigned long long cell = velmora::cell::packedCandidate(v.v[e], key[e]);
            if (!(e < cells && cell < after)) cell = 0ull;
            for (unsigned int h = 0; h < kPairCandidatesHeld; ++h) {
                const unsigned long long kept = held[h];
                held[h] = pairCandidatesBetter(kept, cell);
                cell = kept > cell ? cell : kept;
            }
        }
    }
}

__global__ void pairCandidatesKernel(float* primary, unsigned int m, unsigned int rowBegin,
                                     unsigned int genes, unsigned int keep, float* values,
                                     unsigned int* columns)
{
    const unsigned int lane = threadIdx.x % 32;
    const unsigned int b = blockIdx.x * (blockDim.x / 32) + threadIdx.x / 32;
    const unsigned int i = rowBegin + b;
    const unsigned int end = i < genes ? i : 0u;
    const float* row = primary + static_cast<unsigned long long>(b) * m;
    float* rowValues = values + static_cast<unsigned long long>(b) * keep;
    unsigned int* rowColumns = columns + static_cast<unsigned long long>(b) * keep;

    unsigned long long held[kPairCandidatesHeld];
    for (unsigned int h = 0; h < kPairCandidatesHeld; ++h) held[h] = 0ull;
    pairCandidatesRead(row, end, lane, ~0ull, held);
    bool more = held[kPairCandidatesHeld - 1] != 0ull;

    for (unsigned int k = 0; k < keep; ++k) {
        unsigned long long best = held[0];
        best = pairCandidatesBetter(best, shuffleXor<16>(best));
        best = pairCandidatesBetter(best, shuffleXor<8>(best));
        best = pairCandidatesBetter(best, shuffleXor<4>(best));
        best = pairCandidatesBetter(best, shuffleXor<2>(best));
        best = pairCandidatesBetter(best, shuffleXor<1>(best));
        if (best == 0ull) {
            // The whole warp sees the same best: nothing left in the row.
            for (unsigned int r = k + lane; r < keep; r += 32) {
                rowValues[r] = 0.0f;
                rowColumns[r] = velmora::cell::kNoColumn;
            }
            return;
        }
        if (lane == 0) {
            rowValues[k] = velmora::cell::packedScore(best);
            rowColumns[k] = velmora::cell::packedColumn(best);
        }
        if (held[0] == best) {
            for (unsigned int h = 0; h + 1 < kPairCandidatesHeld; ++h) held[h] = held[h + 1];
            held[kPairCandidatesHeld - 1] = 0ull;
            if (held[0] == 0ull && more && k + 1 < keep) {
                pairCandidatesRead(row, end, lane, best, held);
                more = held[kPairCandidatesHeld - 1] != 0ull;
            }
        }
    }
}
