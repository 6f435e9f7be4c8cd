#include "triplets/TST.h"

#include "error/GeneralException.h"
#include "kernels/Buffers.h"
#include "kernels/CellMath.h"
#include "kernels/SearchSupport.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr const char* kOrigin = "TST";
// Edge of the square thread blocks of the triplet kernel.
constexpr unsigned kEdge = 8;
// Cells picked from the score matrix of one third gene.
constexpr int kPicksPerThirdGene = 3;

}  // namespace

bool sort_pred_tst(const ScoreElement& a, const ScoreElement& b)
{
    return a.primary > b.primary;
}

std::vector<ScoreElement> TST(const float* class1, const float* class2, unsigned genes1,
                              unsigned samples1, unsigned genes2, unsigned samples2,
                              velmora::Runtime& runtime)
{
    using namespace velmora;
    using namespace velmora::search;

    if (genes1 != genes2) throw GeneralException(kGeneCountMismatch, kOrigin);
    checkClassNotEmpty(kOrigin, 1, samples1);
    checkClassNotEmpty(kOrigin, 2, samples2);

    const unsigned G = genes1;
    // Without genes there is no triplet and nothing for the device to do.
    if (G == 0) return {};

    checkMatrixSide(kOrigin, G, kEdge);
    const unsigned P = static_cast<unsigned>(paddedCount(G, kEdge));
    checkClassBlock(kOrigin, 1, samples1, P);
    checkClassBlock(kOrigin, 2, samples2, P);

    const std::size_t block1 = std::size_t(samples1) * P;
    const std::size_t block2 = std::size_t(samples2) * P;
    const std::size_t cells = std::size_t(P) * P;
    // Class blocks, one score matrix, row maxima, indices and mask, three scalars.
    const std::uint64_t deviceBytes =
        (std::uint64_t(block1) + block2 + cells + 3 * std::uint64_t(P) + 3) * 4;
    checkDeviceMemory(runtime, kOrigin, G, deviceBytes);
    // The page-locked blocks, row maxima, indices and mask, two scalars.
    checkHostMemory(runtime, kOrigin, G, deviceBytes,
                    (std::uint64_t(block1) + block2 + 3 * std::uint64_t(P) + 2) * 4);

    DeviceBuffer<float> dClass1(runtime), dClass2(runtime), dScores(runtime);
    PageLockedBuffer<float> hClass1(runtime), hClass2(runtime);
    DeviceBuffer<float> dRowMax(runtime), dBest(runtime);
    DeviceBuffer<unsigned> dRowArg(runtime), dWinner(runtime);
    PageLockedBuffer<float> hRowMax(runtime);
    PageLockedBuffer<unsigned> hRowArg(runtime), hWinner(runtime);
    DeviceBuffer<float> dMask(runtime), dZero(runtime);
    PageLockedBuffer<float> hMask(runtime), hZero(runtime);

    obtainOrThrow(dClass1, block1, kOrigin);
    obtainOrThrow(dClass2, block2, kOrigin);
    obtainOrThrow(dScores, cells, kOrigin);
    obtainOrThrow(hClass1, block1, kOrigin);
    obtainOrThrow(hClass2, block2, kOrigin);

    stageClassBlock(class1, samples1, G, P, hClass1.get());
    stageClassBlock(class2, samples2, G, P, hClass2.get());
    uploadOrThrow(runtime, dClass1, hClass1, kOrigin);
    uploadOrThrow(runtime, dClass2, hClass2, kOrigin);

    obtainOrThrow(dRowMax, P, kOrigin);
    obtainOrThrow(dBest, 1, kOrigin);
    obtainOrThrow(dRowArg, P, kOrigin);
    obtainOrThrow(dWinner, 1, kOrigin);
    obtainOrThrow(hRowMax, P, kOrigin);
    obtainOrThrow(hRowArg, P, kOrigin);
    obtainOrThrow(hWinner, 1, kOrigin);
    obtainOrThrow(dMask, P, kOrigin);
    obtainOrThrow(dZero, 1, kOrigin);
    obtainOrThrow(hMask, P, kOrigin);
    obtainOrThrow(hZero, 1, kOrigin);

    LaunchShape tripletShape;
    tripletShape.grid = {P / kEdge, P / kEdge, 1};
    tripletShape.block = {kEdge, kEdge, 1};
    LaunchShape perRow;
    perRow.grid = {P, 1, 1};
    perRow.block = {cell::kMaxBlock, 1, 1};
    LaunchShape single;
    single.grid = {1, 1, 1};
    single.block = {cell::kMaxBlock, 1, 1};

    const MaxKernelArgs rowSearch{dScores.get(), P, G, dRowMax.get(), dRowArg.get(), dMask.get()};
    const MaxKernelArgs overallSearch{dRowMax.get(), P, G, dBest.get(), dWinner.get(), dZero.get()};

    std::vector<ScoreElement> result;
    for (unsigned k = 0; k < G; ++k) {
        runtime.launch(tripletShape, TripletKernelArgs{dClass1.get(), dClass2.get(), samples1,
                                                       samples2, P, k, dScores.get()});
        runtime.synchronize();

        // Gene rows take part, padding rows never do; this also undoes the
        // marks of the previous third gene's clears.
        std::fill(hMask.get(), hMask.get() + G, 0.0f);
        std::fill(hMask.get() + G, hMask.get() + P, 1.0f);
        hZero.get()[0] = 0.0f;
        uploadOrThrow(runtime, dMask, hMask, kOrigin);
        uploadOrThrow(runtime, dZero, hZero, kOrigin);

        for (int pick = 0; pick < kPicksPerThirdGene; ++pick) {
            runtime.launch(perRow, rowSearch);
            runtime.synchronize();
            downloadOrThrow(runtime, hRowMax, dRowMax, kOrigin);
            downloadOrThrow(runtime, hRowArg, dRowArg, kOrigin);
            runtime.launch(single, overallSearch);
            downloadOrThrow(runtime, hWinner, dWinner, kOrigin);

            // A winner or a flat index outside the matrix can only come from
            // a search that did not run; it never stands for a cell.
            const unsigned w = hWinner.get()[0];
            if (w >= P) break;
            const float best = hRowMax.get()[w];
            if (best <= 0.0f) break;

            const unsigned X = hRowArg.get()[w];
            const unsigned r = X / G;
            const unsigned c = X % G;
            if (r >= G) break;

            ScoreElement triplet{};
            triplet.indexi = c;
            triplet.indexj = r;
            triplet.indexk = k;
            triplet.primary = best;
            triplet.secondary = -1.0f;
            result.push_back(triplet);

            runtime.launch(single, ClearKernelArgs{dScores.get(), P, c, r, dMask.get()});
            runtime.launch(single, ClearKernelArgs{dScores.get(), P, r, c, dMask.get()});
        }
        runtime.synchronize();
    }

    // Stable, so that among equal scores the record picked first stays first.
    std::stable_sort(result.begin(), result.end(), sort_pred_tst);

    dClass1.release();
    dClass2.release();
    dScores.release();
    dRowMax.release();
    dBest.release();
    dRowArg.release();
    dWinner.release();
    dMask.release();
    dZero.release();
    hClass1.release();
    hClass2.release();
    hRowMax.release();
    hRowArg.release();
    hWinner.release();
    hMask.release();
    hZero.release();
    return result;
}
