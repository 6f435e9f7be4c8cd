#include "triplets/TST.h"

#include "error/GeneralException.h"
#include "error/InternalError.h"
#include "search/Buffers.h"
#include "search/ClassBlocks.h"
#include "search/SearchSupport.h"
#include "search/Selection.h"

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
    std::vector<ScoreElement> result =
        velmora::tripletPicks(class1, class2, genes1, samples1, genes2, samples2, 0, 1, runtime);
    // Stable, so that among equal scores the record picked first stays first.
    std::stable_sort(result.begin(), result.end(), sort_pred_tst);
    return result;
}

namespace velmora {

std::vector<ScoreElement> tripletPicks(const float* class1, const float* class2, unsigned genes1,
                                       unsigned samples1, unsigned genes2, unsigned samples2,
                                       unsigned first, unsigned stride, Runtime& runtime)
{
    using namespace velmora::search;
    VELMORA_ASSERT(stride != 0, "a stride of 0 through the third genes");

    checkClassBlocks(kOrigin, genes1, samples1, genes2, samples2);

    const unsigned G = genes1;
    // Without genes there is no triplet and nothing for the device to do.
    if (G == 0) return {};

    const unsigned P = checkedPaddedSide(kOrigin, G, kEdge, samples1, samples2);

    const std::size_t cells = std::size_t(P) * P;
    // Class blocks, one score matrix, row maxima, indices and mask, three scalars.
    const std::uint64_t deviceBytes = DeviceClassBlocks::deviceBytes(samples1, samples2, P) +
                                      (cells + 3 * std::uint64_t(P) + 3) * 4;
    checkDeviceMemory(runtime, kOrigin, G, deviceBytes);
    // The blocks' staging, the page-locked row maxima, indices and mask, two scalars.
    checkHostMemory(runtime, kOrigin, G, deviceBytes,
                    DeviceClassBlocks::stagingBytes(runtime, samples1, samples2, P) +
                        (3 * std::uint64_t(P) + 2) * 4);

    DeviceClassBlocks classes(runtime);
    DeviceBuffer<float> dScores(runtime);
    SelectionBuffers sel(runtime);

    classes.upload(class1, samples1, class2, samples2, G, P, kOrigin);
    obtainOrThrow(dScores, cells, kOrigin);

    obtainSearchBuffers(sel, P, kOrigin);
    obtainOrThrow(sel.dMask, P, kOrigin);
    obtainOrThrow(sel.dZero, 1, kOrigin);
    obtainOrThrow(sel.hMask, P, kOrigin);
    obtainOrThrow(sel.hZero, 1, kOrigin);

    LaunchShape tripletShape;
    tripletShape.grid = {P / kEdge, P / kEdge, 1};
    tripletShape.block = {kEdge, kEdge, 1};

    std::vector<ScoreElement> result;
    for (unsigned k = first; k < G; k += stride) {
        launchOrThrow(runtime, tripletShape,
                      TripletKernelArgs{classes.first(), classes.second(), samples1, samples2, P, k,
                                        dScores.get()},
                      kOrigin);
        synchronizeOrThrow(runtime, kOrigin);

        // Gene rows take part, padding rows never do; this also undoes the
        // marks of the previous third gene's clears.
        std::fill(sel.hMask.get(), sel.hMask.get() + G, 0.0f);
        std::fill(sel.hMask.get() + G, sel.hMask.get() + P, 1.0f);
        sel.hZero.get()[0] = 0.0f;
        uploadOrThrow(runtime, sel.dMask, sel.hMask, kOrigin);
        uploadOrThrow(runtime, sel.dZero, sel.hZero, kOrigin);

        Pick pick{};
        for (int n = 0; n < kPicksPerThirdGene; ++n) {
            if (!selectBest(runtime, sel, dScores.get(), P, G, kOrigin, pick)) break;

            ScoreElement triplet{};
            triplet.indexi = pick.column;
            triplet.indexj = pick.row;
            triplet.indexk = k;
            triplet.primary = pick.score;
            triplet.secondary = -1.0f;
            result.push_back(triplet);

            clearPick(runtime, sel, dScores.get(), P, pick, kOrigin);
        }
        synchronizeOrThrow(runtime, kOrigin);
    }

    classes.release();
    dScores.release();
    sel.release();
    return result;
}

}  // namespace velmora
