/*
 * Picks top-scoring gene pairs one at a time from a score matrix on the device. The scores are
 * copied into a padded page-locked matrix and uploaded once; then each pass takes the best
 * remaining entry and clears it before the next pass looks again. Sizes and memory needs are
 * checked before anything is allocated. Only the primary scores steer the selection; the secondary
 * ones stay in the caller's memory and matter just for the final order.
 */
#include "pairs/DisjointPair.h"

#include "error/GeneralException.h"
#include "search/Buffers.h"
#include "search/SearchSupport.h"
#include "search/Selection.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr const char* kOrigin = "DisjointPair";
// The working matrix is padded like the pair score matrix.
constexpr unsigned kEdge = 16;

}  // namespace

// Returns false for two records equal in both scores, as the strict ordering required by the sort
// demands.
bool sort_pred(const ScoreElement& a, const ScoreElement& b)
{
    if (a.primary > b.primary) return true;
    if (b.primary > a.primary) return false;
    return a.secondary > b.secondary;
}

// The range checks must come before the casts, since a negative count turned into unsigned would
// become a huge one.
std::vector<ScoreElement> DisjointPairKernel(const float* primary, const float* secondary,
                                             int genes, int rows, int maxPairs,
                                             velmora::Runtime& runtime)
{
    if (genes < 1)
        throw GeneralException("Number of genes must be at least 1, got " + std::to_string(genes),
                               kOrigin);
    if (rows < 0 || rows > genes)
        throw GeneralException("Number of rows must lie between 0 and the number of genes (" +
                                   std::to_string(genes) + "), got " + std::to_string(rows),
                               kOrigin);
    return velmora::selectDisjointPairs(primary, secondary, static_cast<unsigned>(genes),
                                        static_cast<unsigned>(rows),
                                        maxPairs < 0 ? 0u : static_cast<unsigned>(maxPairs),
                                        runtime);
}

namespace velmora {

std::vector<ScoreElement> selectDisjointPairs(const float* primary, const float* secondary,
                                              unsigned G, unsigned R, unsigned maxPairs,
                                              Runtime& runtime)
{
    using namespace velmora::search;

    if (G < 1) throw GeneralException("Number of genes must be at least 1, got 0", kOrigin);
    if (R > G)
        throw GeneralException("Number of rows must lie between 0 and the number of genes (" +
                                   std::to_string(G) + "), got " + std::to_string(R),
                               kOrigin);
    // With R = 0 no row is copied, so a null matrix is accepted and the working matrix is all
    // zeros.
    if (primary == nullptr && R > 0)
        throw GeneralException("No primary score matrix given", kOrigin);

    checkMatrixSide(kOrigin, G, kEdge);
    const unsigned P = static_cast<unsigned>(paddedCount(G, kEdge));
    // Widened before multiplying, because P * P can exceed 32 bits.
    const std::size_t cells = std::size_t(P) * P;
    // Working matrix, row maxima and indices, row mask, and three scalars.
    const std::uint64_t deviceBytes = (std::uint64_t(cells) + 3 * std::uint64_t(P) + 3) * 4;
    checkDeviceMemory(runtime, kOrigin, G, deviceBytes);
    // The page-locked copies: the matrix, row maxima, indices and mask, two scalars.
    checkHostMemory(runtime, kOrigin, G, deviceBytes,
                    (std::uint64_t(cells) + 3 * std::uint64_t(P) + 2) * 4);

    DeviceBuffer<float> dMatrix(runtime);
    PageLockedBuffer<float> hMatrix(runtime);
    SelectionBuffers sel(runtime);

    obtainOrThrow(dMatrix, cells, kOrigin);
    obtainOrThrow(hMatrix, cells, kOrigin);

    // Rows r < R hold the G scores of row r and zeros after them; the rows
    // below them are all zeros.
    runtime.copyHostRows(hMatrix.get(), std::size_t(P) * sizeof(float), primary,
                         std::size_t(G) * sizeof(float), R, std::size_t(G) * sizeof(float));
    std::fill(hMatrix.get() + std::size_t(R) * P, hMatrix.get() + cells, 0.0f);
    uploadOrThrow(runtime, dMatrix, hMatrix, kOrigin);

    // The mask and the zero scalar travel inside sel to selectBest and clearPick, so they have to
    // be on the device before the first pass.
    obtainSearchBuffers(sel, P, kOrigin);
    obtainOrThrow(sel.hMask, P, kOrigin);
    obtainOrThrow(sel.hZero, 1, kOrigin);
    std::fill(sel.hMask.get(), sel.hMask.get() + P, 0.0f);
    sel.hZero.get()[0] = 0.0f;
    obtainOrThrow(sel.dMask, P, kOrigin);
    obtainOrThrow(sel.dZero, 1, kOrigin);
    uploadOrThrow(runtime, sel.dMask, sel.hMask, kOrigin);
    uploadOrThrow(runtime, sel.dZero, sel.hZero, kOrigin);

    std::vector<ScoreElement> result;
    Pick pick{};
    // maxPairs is only an upper limit: the loop stops early once selectBest finds nothing more,
    // and 0 gives an empty result.
    for (unsigned pass = 0; pass < maxPairs; ++pass) {
        if (!selectBest(runtime, sel, dMatrix.get(), P, G, kOrigin, pick)) break;

        // The flat index addresses the unpadded G x G matrices.
        ScoreElement pair{};
        // The column becomes the first gene and the row the second, which gives indexi < indexj
        // for an entry below the diagonal.
        pair.indexi = pick.column;
        pair.indexj = pick.row;
        pair.indexk = 0;
        pair.primary = pick.score;
        // For G = 20 padded to 32, row 3 and column 2 are entry 62 here but entry 98 in the
        // working matrix, so the two positions must not be mixed.
        pair.secondary = secondary != nullptr ? secondary[pick.flat] : 0.0f;
        result.push_back(pair);

        // Has to run before the next selectBest, which would otherwise see an unchanged matrix and
        // pick the same pair again.
        clearPick(runtime, sel, dMatrix.get(), P, pick, kOrigin);
    }

    // Records equal in both scores keep the order in which they were selected.
    std::stable_sort(result.begin(), result.end(), sort_pred);

    dMatrix.release();
    sel.release();
    hMatrix.release();
    return result;
}

}  // namespace velmora
