// pairBandKernel: the primary scores of a band of rows of the pair score
// matrix, the cells below the diagonal only.
//
// Block k scores one tile of cells (pairgrid::bandTileAt): the matrix rows
// i0 .. i0 + kTileRows - 1 (i0 = rowBegin + kTileRows t, band rows past
// `rows` left out) against the columns j0 .. j0 + kTileColumns - 1 (j0 =
// kTileColumns c); only the tiles with a cell below the diagonal are
// launched (pairgrid::bandShape). Thread x + kTileThreads y owns the
// kThreadRows x kThreadColumns cells of rows i0 + kThreadRows y onwards and
// columns j0 + kThreadColumns x onwards.
//
// Each class's samples are staged 32 at a time in shared memory: the tile's
// row genes and column genes of every sample. Every cell then shifts the
// sign bit of each sample's difference into one word (cell::pairSignShift)
// and adds the word's bits to an integer count, which becomes the fraction
// once (cell::pairCountFraction): the bits of tspKernel's primary scores.
//
// A warp stores whole rows of a tile, kThreadColumns consecutive cells per
// thread. Cells on and above the diagonal (j >= i) are not written. Element
// indices of the class blocks (samples x m values) are 32-bit; only a band
// row's first cell is addressed in 64 bits.
#pragma once

#include "kernels/CellMath.h"
#include "kernels/PairGeometry.h"
#include "kernels/device/DeviceSupport.cuh"

constexpr int kPairBandRows = static_cast<int>(velmora::pairgrid::kThreadRows);
constexpr int kPairBandColumns = static_cast<int>(velmora::pairgrid::kThreadColumns);
constexpr int kPairBandCells = kPairBandRows * kPairBandColumns;

// The differences of one sample for the thread's cells: row values a, column
// values b.
__device__ __forceinline__ void pairBandDifferences(const FloatValues<kPairBandRows>& a,
                                                    const FloatValues<kPairBandColumns>& b,
                                                    float d[kPairBandCells])
{
    for (int r = 0; r < kPairBandRows; ++r)
        for (int c = 0; c < kPairBandColumns; ++c)
            d[kPairBandColumns * r + c] = velmora::cell::pairDifference(a.v[r], b.v[c]);
}

__device__ __forceinline__ void pairBandShift(const float d[kPairBandCells],
                                              unsigned int bits[kPairBandCells])
{
    for (int k = 0; k < kPairBandCells; ++k) bits[k] = velmora::cell::pairSignShift(d[k], bits[k]);
}

// Stages genes first .. first + 4 kQuads - 1 of `samples` samples from s0 on
// of a class block x (row stride m), four at a time, at `to` (kWidth values a
// sample); genes from `end` on are staged as 0.0. first and end are
// multiples of 4.
template <unsigned int kQuads, unsigned int kWidth>
__device__ __forceinline__ void pairBandStageQuads(const float* x, unsigned int m, unsigned int s0,
                                                   unsigned int samples, unsigned int first,
                                                   unsigned int end, float* to)
{
    constexpr unsigned int kThreads = velmora::pairgrid::kBandThreads;
    for (unsigned int q = threadIdx.x; q < samples * kQuads; q += kThreads) {
        const unsigned int s = q / kQuads;
        const unsigned int i = first + 4 * (q % kQuads);
        FloatValues<4> v = {{0.0f, 0.0f, 0.0f, 0.0f}};
        if (i < end) v = loadFloats<4>(x + (s0 + s) * m + i);
        storeFloats<4>(to + s * kWidth + (i - first), v);
    }
}

// Adds to count[kThreadColumns r + c] the samples of one class block x (n
// samples, row stride m) in which x_i - x_j is negative, for the thread's
// cell (r, c). Rows from rowEnd on and columns from m on are staged as 0.0:
// their cells are scored but never stored.
__device__ __forceinline__ void pairBandCount(const float* x, unsigned int n, unsigned int m,
                                              unsigned int i0, unsigned int rowEnd, unsigned int j0,
                                              float* rowValues, float* columnValues,
                                              unsigned int count[kPairBandCells])
{
    constexpr unsigned int kRows = velmora::pairgrid::kTileRows;
    constexpr unsigned int kColumns = velmora::pairgrid::kTileColumns;
    constexpr unsigned int kChunk = velmora::pairgrid::kChunk;
    constexpr unsigned int kThreads = velmora::pairgrid::kBandThreads;
    constexpr unsigned int kQuads = kColumns / 4;
    constexpr unsigned int kRowQuads = kRows / 4;
    const unsigned int t = threadIdx.x;
    const unsigned int x0 = kPairBandColumns * (t % velmora::pairgrid::kTileThreads);
    const unsigned int y0 = kPairBandRows * (t / velmora::pairgrid::kTileThreads);

    for (unsigned int s0 = 0; s0 < n; s0 += kChunk) {
        const unsigned int samples = n - s0 < kChunk ? n - s0 : kChunk;
        // Row genes four at a time when the tile's rows start and end on
        // multiples of 4 (the bands of the search do), else one at a time;
        // column genes four at a time (j0 and m are multiples of 16).
        if ((i0 | rowEnd) % 4 == 0) {
            pairBandStageQuads<kRowQuads, kRows>(x, m, s0, samples, i0, rowEnd, rowValues);
        } else {
            for (unsigned int q = t; q < samples * kRows; q += kThreads) {
                const unsigned int s = q / kRows;
                const unsigned int r = q % kRows;
                rowValues[q] = i0 + r < rowEnd ? x[(s0 + s) * m + i0 + r] : 0.0f;
            }
        }
        pairBandStageQuads<kQuads, kColumns>(x, m, s0, samples, j0, m, columnValues);
        __syncthreads();

        // The bits of sample s - 1 are shifted in while sample s is read and
        // its differences taken, so no instruction waits for the one before.
        unsigned int bits[kPairBandCells];
        for (int k = 0; k < kPairBandCells; ++k) bits[k] = 0u;
        float d[kPairBandCells];
        pairBandDifferences(loadFloats<kPairBandRows>(rowValues + y0),
                            loadFloats<kPairBandColumns>(columnValues + x0), d);
        VELMORA_UNROLL(4)
        for (unsigned int s = 1; s < samples; ++s) {
            const FloatValues<kPairBandRows> a =
                loadFloats<kPairBandRows>(rowValues + s * kRows + y0);
            const FloatValues<kPairBandColumns> b =
                loadFloats<kPairBandColumns>(columnValues + s * kColumns + x0);
            pairBandShift(d, bits);
            pairBandDifferences(a, b, d);
        }
        pairBandShift(d, bits);
        for (int k = 0; k < kPairBandCells; ++k) count[k] += velmora::cell::pairSignCount(bits[k]);
        // Every thread has read the chunk before the next one overwrites it.
        __syncthreads();
    }
}

__global__ void pairBandKernel(float* class1, float* class2, unsigned int n1, unsigned int n2,
                               unsigned int m, unsigned int rowBegin, unsigned int rows,
                               float* primary)
{
    constexpr unsigned int kChunk = velmora::pairgrid::kChunk;
    __shared__ __align__(16) float rowValues[kChunk * velmora::pairgrid::kTileRows];
    __shared__ __align__(16) float columnValues[kChunk * velmora::pairgrid::kTileColumns];

    unsigned int tileRow, tileColumn;
    velmora::pairgrid::bandTileAt(blockIdx.x, rowBegin, tileRow, tileColumn);
    const unsigned int i0 = rowBegin + tileRow * velmora::pairgrid::kTileRows;
    const unsigned int j0 = tileColumn * velmora::pairgrid::kTileColumns;
    const unsigned int rowEnd = rowBegin + rows;

    unsigned int count1[kPairBandCells], count2[kPairBandCells];
    for (int k = 0; k < kPairBandCells; ++k) {
        count1[k] = 0u;
        count2[k] = 0u;
    }
    pairBandCount(class1, n1, m, i0, rowEnd, j0, rowValues, columnValues, count1);
    pairBandCount(class2, n2, m, i0, rowEnd, j0, rowValues, columnValues, count2);

    const unsigned int t = threadIdx.x;
    const unsigned int j = j0 + kPairBandColumns * (t % velmora::pairgrid::kTileThreads);
    for (int r = 0; r < kPairBandRows; ++r) {
        const unsigned int i = i0 + kPairBandRows * (t / velmora::pairgrid::kTileThreads) + r;
        if (i >= rowEnd) break;
        FloatValues<kPairBandColumns> score;
        for (int c = 0; c < kPairBandColumns; ++c) {
            const int k = kPairBandColumns * r + c;
            score.v[c] =
                velmora::cell::pairPrimary(velmora::cell::pairCountFraction(count1[k], n1),
                                           velmora::cell::pairCountFraction(count2[k], n2));
        }
        float* out = primary + static_cast<unsigned long long>(i - rowBegin) * m + j;
        if (j + kPairBandColumns <= i) {
            storeFloats<kPairBandColumns>(out, score);
        } else {
            for (int c = 0; c < kPairBandColumns; ++c)
                if (j + c < i) out[c] = score.v[c];
        }
    }
}
