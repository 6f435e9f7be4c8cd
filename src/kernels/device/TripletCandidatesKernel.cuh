// tripletCandidatesKernel: for a tile of third genes, the best `keep` cells
// of every row of each third gene's triplet score matrix, in the order the
// maximum search would pick them (TripletCandidatesKernelArgs).
//
// Block (bx, by) takes row i = rowBegin + bx and the third genes of slots
// 8 by .. 8 by + 7 (fewer in the last block). Thread t takes the columns j =
// t, t + 128, ... below i; for each column it builds the words of the pair
// (i, j) from the class blocks, one word at a time, and counts, for every
// slot whose third gene k is below j, the six orderings from these words and
// the slot's masks of (i, k) and (j, k). A class with a sample whose three
// values are equal is summed in sample order instead, and so is every class
// of a launch with sampleOrder set (a NaN in the blocks) or of
// cell::kTripletCountingLimit samples or more. Each thread keeps its
// own best cells per slot, in candidate order (cell::candidateBefore).
//
// Then, per slot, up to `keep` passes of a 128-slot halving tree: each thread
// offers its best cell not yet taken, the tree keeps the one that comes first
// (the order is total over distinct columns, and every column belongs to one
// thread), thread 0 writes it and the thread that offered it moves on; the
// first pass that finds no cell ends the slot's passes. Every thread reads
// the winner after the last barrier of the pass, and the slots are refilled
// only after a further barrier. The block must have exactly 128
// threads, and keep is at most cell::kTripletMaxKeep.
#pragma once

#include "kernels/CellMath.h"

__global__ void tripletCandidatesKernel(float* class1, float* class2, unsigned int n1,
                                        unsigned int n2, unsigned int m, unsigned int genes,
                                        unsigned int kFirst, unsigned int kStride,
                                        unsigned int kCount, unsigned int words1,
                                        unsigned int words2, unsigned long long* less,
                                        unsigned long long* equal, unsigned int rowBegin,
                                        unsigned int keep, unsigned int sampleOrder, float* values,
                                        unsigned int* columns)
{
    using velmora::cell::kNoColumn;
    using velmora::cell::kTripletMaxKeep;
    using velmora::cell::kTripletSlotsPerBlock;
    using velmora::cell::TripletClassCounts;

    __shared__ float value[velmora::cell::kMaxBlock];
    __shared__ unsigned int column[velmora::cell::kMaxBlock];

    const unsigned int b = blockIdx.x;
    const unsigned int t = threadIdx.x;
    const unsigned int i = rowBegin + b;
    const unsigned int rows = gridDim.x;
    const unsigned int s0 = blockIdx.y * kTripletSlotsPerBlock;
    const unsigned int slots =
        s0 >= kCount ? 0u
                     : (kCount - s0 < kTripletSlotsPerBlock ? kCount - s0 : kTripletSlotsPerBlock);
    const unsigned int words = words1 + words2;
    const unsigned int end = i < genes ? i : 0u;
    const bool counted = sampleOrder == 0 && n1 < velmora::cell::kTripletCountingLimit &&
                         n2 < velmora::cell::kTripletCountingLimit;

    float best[kTripletSlotsPerBlock][kTripletMaxKeep];
    unsigned int bestColumn[kTripletSlotsPerBlock][kTripletMaxKeep];
    unsigned int held[kTripletSlotsPerBlock];
    for (unsigned int s = 0; s < kTripletSlotsPerBlock; ++s) held[s] = 0;

    for (unsigned int j = t; j < end; j += velmora::cell::kMaxBlock) {
        if (slots == 0 || j <= kFirst + s0 * kStride) continue;
        TripletClassCounts counts[kTripletSlotsPerBlock][2];
        for (unsigned int s = 0; s < kTripletSlotsPerBlock; ++s)
            for (unsigned int c = 0; c < 2; ++c) {
                TripletClassCounts& n = counts[s][c];
                n.samples = static_cast<int>(c == 0 ? n1 : n2);
                n.lessAC = n.equalAC = n.lessBA = n.equalBA = n.lessBC = n.equalBC = 0;
                n.lessLess = n.lessEqual = n.lessBelow = n.lessAtC = n.equalBelow = 0;
                n.allEqual = 0;
            }
        for (unsigned int w = 0; w < words; ++w) {
            const unsigned int c = w < words1 ? 0u : 1u;
            const float* x = c == 0 ? class1 : class2;
            const unsigned int n = c == 0 ? n1 : n2;
            const unsigned int first = (c == 0 ? w : w - words1) * 64u;
            unsigned long long lba = 0ull, eab = 0ull;
            for (unsigned int bit = 0; bit < 64u && first + bit < n; ++bit) {
                const float* row = x + (first + bit) * m;
                velmora::cell::tripletMaskBit(row[j], row[i], bit, lba, eab);
            }
            for (unsigned int s = 0; s < slots; ++s) {
                if (j <= kFirst + (s0 + s) * kStride) break;
                const unsigned long long at = static_cast<unsigned long long>(s0 + s) * genes;
                const unsigned long long ik = (at + i) * words + w;
                const unsigned long long jk = (at + j) * words + w;
                velmora::cell::tripletCountWord(less[ik], equal[ik], lba, eab, less[jk], equal[jk],
                                                counts[s][c]);
            }
        }
        for (unsigned int s = 0; s < slots; ++s) {
            const unsigned int k = kFirst + (s0 + s) * kStride;
            if (j <= k) break;
            float sums[2][velmora::cell::kOrderings];
            for (unsigned int c = 0; c < 2; ++c) {
                if (!counted || counts[s][c].allEqual > 0) {
                    velmora::cell::tripletSampleOrderSums(c == 0 ? class1 : class2,
                                                          c == 0 ? n1 : n2, m, i, j, k, sums[c]);
                } else {
                    int u[velmora::cell::kOrderings];
                    velmora::cell::tripletHalfUnits(counts[s][c], u);
                    velmora::cell::tripletSumsOfHalfUnits(u, sums[c]);
                }
            }
            const float score = velmora::cell::tripletScore(sums[0], n1, sums[1], n2);
            if (!velmora::cell::pickable(score)) continue;
            // Insert into this thread's list of the slot, in candidate order.
            unsigned int at = held[s];
            while (at > 0 &&
                   velmora::cell::candidateBefore(score, j, best[s][at - 1], bestColumn[s][at - 1]))
                --at;
            if (at >= keep) continue;
            const unsigned int last = held[s] < keep ? held[s] : keep - 1;
            for (unsigned int q = last; q > at; --q) {
                best[s][q] = best[s][q - 1];
                bestColumn[s][q] = bestColumn[s][q - 1];
            }
            best[s][at] = score;
            bestColumn[s][at] = j;
            if (held[s] < keep) ++held[s];
        }
    }

    for (unsigned int s = 0; s < slots; ++s) {
        const unsigned long long list = (static_cast<unsigned long long>(s0 + s) * rows + b) * keep;
        // A slot whose third gene leaves this row no cell, and the passes
        // after the first that finds nothing, write empty slots; every
        // thread of the block takes the same way.
        const bool any = i < genes && i > kFirst + (s0 + s) * kStride + 1;
        unsigned int next = 0;
        for (unsigned int p = 0; p < keep; ++p) {
            if (!any) {
                if (t == 0) {
                    values[list + p] = 0.0f;
                    columns[list + p] = kNoColumn;
                }
                continue;
            }
            value[t] = next < held[s] ? best[s][next] : 0.0f;
            column[t] = next < held[s] ? bestColumn[s][next] : kNoColumn;
            __syncthreads();
            for (unsigned int h = velmora::cell::kMaxBlock / 2; h > 0; h >>= 1) {
                if (t < h && column[t + h] != kNoColumn &&
                    (column[t] == kNoColumn ||
                     velmora::cell::candidateBefore(value[t + h], column[t + h], value[t],
                                                    column[t]))) {
                    value[t] = value[t + h];
                    column[t] = column[t + h];
                }
                __syncthreads();
            }
            const float winner = value[0];
            const unsigned int winnerColumn = column[0];
            if (t == 0) {
                values[list + p] = winnerColumn == kNoColumn ? 0.0f : winner;
                columns[list + p] = winnerColumn;
            }
            if (winnerColumn != kNoColumn && next < held[s] && bestColumn[s][next] == winnerColumn)
                ++next;
            // Every thread has read slot 0 before any refills it.
            __syncthreads();
            if (winnerColumn == kNoColumn) {
                for (unsigned int q = p + 1; q < keep && t == 0; ++q) {
                    values[list + q] = 0.0f;
                    columns[list + q] = kNoColumn;
                }
                break;
            }
        }
    }
}
