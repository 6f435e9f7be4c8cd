// pairCandidatesKernel: the best `keep` cells of every row of a band of pair
// scores, in the order the maximum search would pick them (larger score
// first, equal scores in the tree order of their columns; see
// cell::candidateBefore).
//
// kRowLanes threads ("row lanes") per band row: threads L r .. L r + L - 1 of
// block b take band row b * (blockDim.x / L) + r, matrix row i = rowBegin +
// that, whose cells are the columns j < min(i, genes) when i < genes (none
// otherwise). The cells are compared as packed candidates (cell::
// packedCandidate), one 64-bit number whose order is the candidate order.
//
// Row lane l reads, from every chunk of 128 columns, the 128 / L columns
// treeOrderKey(l) onwards (the row's lanes read the chunk once, in order);
// column treeOrderKey(l) + e has the tree order key chunk + l +
// treeOrderKey(e). The lane keeps its best kPairCandidatesHeld cells, sorted,
// in registers. Then, keep times: every lane puts its best cell in its
// shared slot, and after a barrier each lane of the row reads the row's
// slots, so all of them know the row's next cell; lane k % L keeps cell k
// for a store every 2 L passes, and the lane it came from drops it. A lane
// that has dropped every cell it held, and held a full list, reads its
// columns again for the best ones after the last it dropped. A slot that
// finds no cell is stored empty.
//
// The row's lanes meet in shared memory, not through warp shuffles: the
// cycle-level GPU model these kernels are timed on cannot run shuffles. The
// slots alternate between two sets from one pass to the next, so a slot is
// rewritten only after the barrier that follows the reads of it. Every
// thread makes the same passes, whatever its row holds: the block must be a
// whole number of rows (blockDim.x a multiple of L, at most 256).
#pragma once

#include "kernels/CellMath.h"
#include "kernels/PairGeometry.h"
#include "kernels/device/DeviceSupport.cuh"

// Cells each lane keeps between two reads of its columns.
constexpr unsigned int kPairCandidatesHeld = 5;

__device__ __forceinline__ unsigned long long pairCandidatesBetter(unsigned long long a,
                                                                   unsigned long long b)
{
    return a > b ? a : b;
}

constexpr unsigned int kPairCandidatesSpan =
    velmora::cell::kMaxBlock / velmora::pairgrid::kRowLanes;

// The lane's columns of the chunk of 128 at `chunk`, when it has any below
// end (four floats at a time; the lane's first column and m are multiples of
// 4, so a read never passes the row). Nothing is read otherwise.
__device__ __forceinline__ void pairCandidatesLoad(const float* row, unsigned long long chunk,
                                                   unsigned int first, unsigned int end,
                                                   FloatValues<4> v[kPairCandidatesSpan / 4])
{
    if (chunk + first >= end) return;
    const unsigned int j = static_cast<unsigned int>(chunk) + first;
    for (unsigned int q = 0; q < kPairCandidatesSpan / 4; ++q)
        v[q] = loadFloats<4>(row + j + 4 * q);
}

// Adds the lane's cells of one chunk (values v) that come after `after` to
// its sorted list (held[0] best). A cell x enters the sorted list h as h'[k]
// = max(h[k], min(h[k - 1], x)), h'[0] = max(h[0], x): every slot at once, so
// the list stays sorted and full of the largest cells seen.
__device__ __forceinline__ void pairCandidatesOffer(const FloatValues<4> v[kPairCandidatesSpan / 4],
                                                    unsigned long long chunk, unsigned int first,
                                                    unsigned int end, unsigned int lane,
                                                    unsigned long long after,
                                                    unsigned long long held[kPairCandidatesHeld])
{
    if (chunk + first >= end) return;
    const unsigned int base = static_cast<unsigned int>(chunk);
    const unsigned int cells = end - (base + first);  // fewer than the span in the last chunk only
    for (unsigned int e = 0; e < kPairCandidatesSpan; ++e) {
        unsigned long long cell = velmora::cell::packedCandidate(
            v[e / 4].v[e % 4], base + lane + velmora::cell::treeOrderKey(e));
        if (!(e < cells && cell < after)) cell = 0ull;
        for (unsigned int h = kPairCandidatesHeld - 1; h > 0; --h) {
            const unsigned long long above = held[h - 1] < cell ? held[h - 1] : cell;
            held[h] = pairCandidatesBetter(held[h], above);
        }
        held[0] = pairCandidatesBetter(held[0], cell);
    }
}

// Offers the lane's cells of the row, chunk by chunk, each chunk read while
// the one before it is offered.
__device__ __forceinline__ void pairCandidatesRead(const float* row, unsigned int end,
                                                   unsigned int lane, unsigned long long after,
                                                   unsigned long long held[kPairCandidatesHeld])
{
    constexpr unsigned int kChunk = velmora::cell::kMaxBlock;
    const unsigned int first = velmora::cell::treeOrderKey(lane);
    FloatValues<4> a[kPairCandidatesSpan / 4], b[kPairCandidatesSpan / 4];
    pairCandidatesLoad(row, 0, first, end, a);
    // 64-bit chunks: the chunk after the last may lie past 2^32.
    for (unsigned long long chunk = 0; chunk < end; chunk += 2 * kChunk) {
        pairCandidatesLoad(row, chunk + kChunk, first, end, b);
        pairCandidatesOffer(a, chunk, first, end, lane, after, held);
        pairCandidatesLoad(row, chunk + 2 * kChunk, first, end, a);
        pairCandidatesOffer(b, chunk + kChunk, first, end, lane, after, held);
    }
}

// Stores cell (0: none) in slot k of the row, when the slot exists by pass
// last.
__device__ __forceinline__ void pairCandidatesStore(unsigned long long cell, unsigned int k,
                                                    unsigned int last, float* rowValues,
                                                    unsigned int* rowColumns)
{
    if (k > last) return;
    rowValues[k] = cell == 0ull ? 0.0f : velmora::cell::packedScore(cell);
    rowColumns[k] = cell == 0ull ? velmora::cell::kNoColumn : velmora::cell::packedColumn(cell);
}

__global__ void pairCandidatesKernel(float* primary, unsigned int m, unsigned int rowBegin,
                                     unsigned int genes, unsigned int keep, float* values,
                                     unsigned int* columns)
{
    constexpr unsigned int kLanes = velmora::pairgrid::kRowLanes;
    constexpr unsigned int kHeld = kPairCandidatesHeld;
    static_assert(kLanes == 16, "the tree below pairs off sixteen slots");
    __shared__ __align__(16) unsigned long long slots[2][velmora::pairgrid::kMaxCandidateThreads];

    const unsigned int t = threadIdx.x;
    const unsigned int lane = t % kLanes;
    const unsigned int b = blockIdx.x * (blockDim.x / kLanes) + t / kLanes;
    const unsigned int i = rowBegin + b;
    const unsigned int end = i < genes ? i : 0u;
    const float* row = primary + static_cast<unsigned long long>(b) * m;

    float* rowValues = values + static_cast<unsigned long long>(b) * keep;
    unsigned int* rowColumns = columns + static_cast<unsigned long long>(b) * keep;

    unsigned long long held[kHeld];
    for (unsigned int h = 0; h < kHeld; ++h) held[h] = 0ull;
    pairCandidatesRead(row, end, lane, ~0ull, held);
    bool more = held[kHeld - 1] != 0ull;
    unsigned long long kept[2] = {0ull, 0ull};

    for (unsigned int k = 0; k < keep; ++k) {
        unsigned long long* pass = slots[k % 2];
        pass[t] = held[0];
        __syncthreads();
        // The row's slots, read two at a time and paired off in a tree.
        const unsigned long long* rowSlots = pass + (t - lane);
        unsigned long long tree[kLanes / 2];
        for (unsigned int l = 0; l < kLanes / 2; ++l) {
            const ulonglong2Values two = loadPair(rowSlots + 2 * l);
            tree[l] = pairCandidatesBetter(two.v[0], two.v[1]);
        }
        for (unsigned int l = 0; l < kLanes / 4; ++l)
            tree[l] = pairCandidatesBetter(tree[2 * l], tree[2 * l + 1]);
        const unsigned long long best = pairCandidatesBetter(
            pairCandidatesBetter(tree[0], tree[1]), pairCandidatesBetter(tree[2], tree[3]));
        // Lane k % L keeps the row's cell k, and the lanes store theirs
        // every 2 L passes (and after the last).
        if (k % (2 * kLanes) == lane) kept[0] = best;
        if (k % (2 * kLanes) == lane + kLanes) kept[1] = best;
        if (k % (2 * kLanes) == 2 * kLanes - 1 || k + 1 == keep) {
            const unsigned int first = k - k % (2 * kLanes);
            pairCandidatesStore(kept[0], first + lane, k, rowValues, rowColumns);
            pairCandidatesStore(kept[1], first + lane + kLanes, k, rowValues, rowColumns);
        }
        if (best != 0ull && held[0] == best) {
            for (unsigned int h = 0; h + 1 < kHeld; ++h) held[h] = held[h + 1];
            held[kHeld - 1] = 0ull;
            if (held[0] == 0ull && more && k + 1 < keep) {
                pairCandidatesRead(row, end, lane, best, held);
                more = held[kHeld - 1] != 0ull;
            }
        }
    }
}
