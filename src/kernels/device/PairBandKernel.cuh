// pairBandKernel: the primary scores of a band of rows of the pair score
// matrix, the cells below the diagonal only.
//
// Block k scores one tile of 64 x 64 cells (pairgrid::bandTileAt): matrix
// rows i0 .. i0 + 63 (i0 = rowBegin + 64 t, band rows past `rows` left out)
// against columns j0 .. j0 + 63 (j0 = 64 c); only the tiles with a cell
// below the diagonal are launched (pairgrid::bandShape). Thread (x, y) of the
// 16 x 16 threads (threadIdx.x = x + 16 y) owns the 4 x 4 cells of rows
// i0 + 4y .. i0 + 4y + 3 and columns j0 + 4x .. j0 + 4x + 3.
//
// Each class's samples are staged 32 at a time in shared memory: the tile's
// 64 row genes and 64 column genes of every sample. Every cell then shifts
// the sign bit of each sample's difference into one word (cell::
// pairSignShift), in sample order, and adds the word's bits to an integer
// count, which becomes the fraction once (cell::pairCountFraction): the bits
// of tspKernel's primary scores.
//
// A warp stores two rows of 64 consecutive cells, four per thread. Cells on
// and above the diagonal (j >= i) are not written. Element indices of the
// class blocks (samples x m values) are 32-bit; only a band row's first cell
// is addressed in 64 bits.
#pragma once

#include "kernels/CellMath.h"
#include "kernels/PairGeometry.h"
#include "kernels/device/DeviceSupport.cuh"

// Adds to count[4r + c] the samples of one class block x (n samples, row
// stride m) in which x_i - x_j is negative, for the thread's cell (i0 + 4y +
// r, j0 + 4x + c). Rows from rowEnd on and columns from m on are staged as
// 0.0: their cells are scored but never stored.
__device__ __forceinline__ void pairBandCount(const float* x, unsigned int n, unsigned int m,
                                              unsigned int i0, unsigned int rowEnd,
                                              unsigned int j0, float* rowValues,
                                              float* columnValues, unsigned int count[16])
{
    constexpr unsigned int kTile = velmora::pairgrid::kTile;
    constexpr unsigned int kChunk = velmora::pairgrid::kChunk;
    constexpr unsigned int kThreads = velmora::pairgrid::kBandThreads;
    constexpr unsigned int kQuads = kTile / 4;
    const unsigned int t = threadIdx.x;
    const unsigned int x4 = 4 * (t % velmora::pairgrid::kTileThreads);
    const unsigned int y4 = 4 * (t / velmora::pairgrid::kTileThreads);

    for (unsigned int s0 = 0; s0 < n; s0 += kChunk) {
        const unsigned int samples = n - s0 < kChunk ? n - s0 : kChunk;
        // Row genes one at a time (i0 need not be a multiple of 4), column
        // genes four at a time (j0 and m are multiples of 16).
        for (unsigned int q = t; q < samples * kTile; q += kThreads) {
            const unsigned int s = q / kTile;
            const unsigned int r = q % kTile;
            rowValues[q] = i0 + r < rowEnd ? x[(s0 + s) * m + i0 + r] : 0.0f;
        }
        for (unsigned int q = t; q < samples * kQuads; q += kThreads) {
            const unsigned int s = q / kQuads;
            const unsigned int j = j0 + 4 * (q % kQuads);
            Float4Values v = {{0.0f, 0.0f, 0.0f, 0.0f}};
            if (j < m) v = loadFloat4(x + (s0 + s) * m + j);
            storeFloat4(columnValues + s * kTile + (j - j0), v);
        }
        __syncthreads();

        unsigned int bits[16];
        for (int k = 0; k < 16; ++k) bits[k] = 0u;
        VELMORA_UNROLL(4)
        for (unsigned int s = 0; s < samples; ++s) {
            const Float4Values a = loadFloat4(rowValues + s * kTile + y4);
            const Float4Values b = loadFloat4(columnValues + s * kTile + x4);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    bits[4 * r + c] = velmora::cell::pairSignShift(a.v[r], b.v[c], bits[4 * r + c]);
        }
        for (int k = 0; k < 16; ++k) count[k] += velmora::cell::pairSignCount(bits[k]);
        // Every thread has read the chunk before the next one overwrites it.
        __syncthreads();
    }
}

__global__ void pairBandKernel(float* class1, float* class2, unsigned int n1, unsigned int n2,
                               unsigned int m, unsigned int rowBegin, unsigned int rows,
                               float* primary)
{
    constexpr unsigned int kTile = velmora::pairgrid::kTile;
    __shared__ __align__(16) float rowValues[velmora::pairgrid::kChunk * kTile];
    __shared__ __align__(16) float columnValues[velmora::pairgrid::kChunk * kTile];

    unsigned int tileRow, tileColumn;
    velmora::pairgrid::bandTileAt(blockIdx.x, rowBegin, tileRow, tileColumn);
    const unsigned int i0 = rowBegin + tileRow * kTile;
    const unsigned int j0 = tileColumn * kTile;
    const unsigned int rowEnd = rowBegin + rows;

    unsigned int count1[16], count2[16];
    for (int k = 0; k < 16; ++k) {
        count1[k] = 0u;
        count2[k] = 0u;
    }
    pairBandCount(class1, n1, m, i0, rowEnd, j0, rowValues, columnValues, count1);
    pairBandCount(class2, n2, m, i0, rowEnd, j0, rowValues, columnValues, count2);

    const unsigned int t = threadIdx.x;
    const unsigned int j = j0 + 4 * (t % velmora::pairgrid::kTileThreads);
    for (unsigned int r = 0; r < 4; ++r) {
        const unsigned int i = i0 + 4 * (t / velmora::pairgrid::kTileThreads) + r;
        if (i >= rowEnd) break;
        Float4Values score;
        for (int c = 0; c < 4; ++c)
            score.v[c] =
                velmora::cell::pairPrimary(velmora::cell::pairCountFraction(count1[4 * r + c], n1),
                                           velmora::cell::pairCountFraction(count2[4 * r + c], n2));
        float* out = primary + static_cast<unsigned long long>(i - rowBegin) * m + j;
        if (j + 3 < i) {
            storeFloat4(out, score);
        } else {
            for (unsigned int c = 0; c < 4; ++c)
                if (j + c < i) out[c] = score.v[c];
        }
    }
}
