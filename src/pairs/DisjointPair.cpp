#include "pairs/DisjointPair.h"

#include "error/GeneralException.h"
#include "kernels/Buffers.h"
#include "kernels/CellMath.h"
#include "kernels/SearchSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr const char* kOrigin = "DisjointPair";
// The working matrix is padded like the pair score matrix.
constexpr unsigned kEdge = 16;

}  // namespace

bool sort_pred(const ScoreElement& a, const ScoreElement& b)
{
    if (a.primary > b.primary) return true;
    if (b.primary > a.primary) return false;
    return a.secondary > b.secondary;
}

std::vector<ScoreElement> DisjointPairKernel(const float* primary, const float* secondary,
                                             int genes, int rows, int maxPairs,
                                             velmora::Runtime& runtime)
{
    using namespace velmora;
    using namespace velmora::search;

    if (genes < 1)
        throw GeneralException("Number of genes must be at least 1, got " + std::to_string(genes),
                               kOrigin);
    if (rows < 0 || rows > genes)
        throw GeneralException("Number of rows must lie between 0 and the number of genes (" +
                                   std::to_string(genes) + "), got " + std::to_string(rows),
                               kOrigin);
    if (primary == nullptr && rows > 0)
        throw GeneralException("No primary score matrix given", kOrigin);

    const unsigned G = static_cast<unsigned>(genes);
    const unsigned R = static_cast<unsigned>(rows);
    checkMatrixSide(kOrigin, G, kEdge);
    const unsigned P = static_cast<unsigned>(paddedCount(G, kEdge));
    const std::size_t cells = std::size_t(P) * P;
    // Working matrix, row maxima and indices, row mask, and three scalars.
    const std::uint64_t deviceBytes = (std::uint64_t(cells) + 3 * std::uint64_t(P) + 3) * 4;
    checkDeviceMemory(runtime, kOrigin, G, deviceBytes);
    // The page-locked copies: the matrix, row maxima, indices and mask, two scalars.
    checkHostMemory(runtime, kOrigin, G, deviceBytes,
                    (std::uint64_t(cells) + 3 * std::uint64_t(P) + 2) * 4);

    DeviceBuffer<float> dMatrix(runtime);
    PageLockedBuffer<float> hMatrix(runtime);
    DeviceBuffer<float> dRowMax(runtime), dBest(runtime);
    DeviceBuffer<unsigned> dRowArg(runtime), dWinner(runtime);
    PageLockedBuffer<float> hRowMax(runtime);
    PageLockedBuffer<unsigned> hRowArg(runtime), hWinner(runtime);
    PageLockedBuffer<float> hMask(runtime), hZero(runtime);
    DeviceBuffer<float> dMask(runtime), dZero(runtime);

    obtainOrThrow(dMatrix, cells, kOrigin);
    obtainOrThrow(hMatrix, cells, kOrigin);

    // Rows r < R hold the G scores of row r and zeros after them; the rows
    // below them are all zeros.
    runtime.copyHostRows(hMatrix.get(), std::size_t(P) * sizeof(float), primary,
                         std::size_t(G) * sizeof(float), R, std::size_t(G) * sizeof(float));
    std::fill(hMatrix.get() + std::size_t(R) * P, hMatrix.get() + cells, 0.0f);
    uploadOrThrow(runtime, dMatrix, hMatrix, kOrigin);

    obtainOrThrow(dRowMax, P, kOrigin);
    obtainOrThrow(dBest, 1, kOrigin);
    obtainOrThrow(dRowArg, P, kOrigin);
    obtainOrThrow(dWinner, 1, kOrigin);
    obtainOrThrow(hRowMax, P, kOrigin);
    obtainOrThrow(hRowArg, P, kOrigin);
    obtainOrThrow(hWinner, 1, kOrigin);
    obtainOrThrow(hMask, P, kOrigin);
    obtainOrThrow(hZero, 1, kOrigin);
    std::fill(hMask.get(), hMask.get() + P, 0.0f);
    hZero.get()[0] = 0.0f;
    obtainOrThrow(dMask, P, kOrigin);
    obtainOrThrow(dZero, 1, kOrigin);
    uploadOrThrow(runtime, dMask, hMask, kOrigin);
    uploadOrThrow(runtime, dZero, hZero, kOrigin);

    LaunchShape perRow;
    perRow.grid = {P, 1, 1};
    perRow.block = {cell::kMaxBlock, 1, 1};
    LaunchShape single;
    single.grid = {1, 1, 1};
    single.block = {cell::kMaxBlock, 1, 1};

    const MaxKernelArgs rowSearch{dMatrix.get(), P, G, dRowMax.get(), dRowArg.get(), dMask.get()};
    const MaxKernelArgs overallSearch{dRowMax.get(), P, G, dBest.get(), dWinner.get(), dZero.get()};

    std::vector<ScoreElement> result;
    for (int pass = 0; pass < maxPairs; ++pass) {
        runtime.launch(perRow, rowSearch);
        runtime.synchronize();
        downloadOrThrow(runtime, hRowMax, dRowMax, kOrigin);
        downloadOrThrow(runtime, hRowArg, dRowArg, kOrigin);

        runtime.launch(single, overallSearch);
        downloadOrThrow(runtime, hWinner, dWinner, kOrigin);

        // A winner or a flat index outside the matrix can only come from a
        // search that did not run; it never stands for a cell, so stop.
        const unsigned w = hWinner.get()[0];
        if (w >= P) break;
        const float best = hRowMax.get()[w];
        if (best <= 0.0f) break;

        // The flat index addresses the unpadded G x G matrices.
        const unsigned X = hRowArg.get()[w];
        const unsigned r = X / G;
        const unsigned c = X % G;
        if (r >= G) break;

        ScoreElement pair{};
        pair.indexi = c;
        pair.indexj = r;
        pair.indexk = 0;
        pair.primary = best;
        pair.secondary = secondary != nullptr ? secondary[X] : 0.0f;
        result.push_back(pair);

        // Take both genes out: rows and columns r and c, mask entries r and c.
        runtime.launch(single, ClearKernelArgs{dMatrix.get(), P, c, r, dMask.get()});
        runtime.launch(single, ClearKernelArgs{dMatrix.get(), P, r, c, dMask.get()});
    }

    // Records equal in both scores keep the order in which they were selected.
    std::stable_sort(result.begin(), result.end(), sort_pred);

    dMatrix.release();
    dRowMax.release();
    dBest.release();
    dRowArg.release();
    dWinner.release();
    dMask.release();
    dZero.release();
    hMatrix.release();
    hRowMax.release();
    hRowArg.release();
    hWinner.release();
    hMask.release();
    hZero.release();
    return result;
}
