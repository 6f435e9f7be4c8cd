// Host half of the top-scoring triplet search: for every third gene k, one
// tstKernel launch and up to three gene-disjoint picks with maxKernel and
// clearKernel.
#pragma once

#include "common/ScoreElement.h"
#include "kernels/Runtime.h"

#include <vector>

/// primary descending; nothing else is compared.
bool sort_pred_tst(const ScoreElement& a, const ScoreElement& b);

namespace velmora {

/// The picks of the third genes first, first + stride, ... in the order they
/// were picked (third genes in increasing order, up to three picks each),
/// not sorted; every other check and failure as TST's. A search split over
/// processes takes its share of the third genes this way; sorting the merged
/// picks by third gene, stably, restores one search's order.
std::vector<ScoreElement> tripletPicks(const float* class1, const float* class2, unsigned genes1,
                                       unsigned samples1, unsigned genes2, unsigned samples2,
                                       unsigned first, unsigned stride, Runtime& runtime);

}  // namespace velmora

/// Triplet records (indexk < indexi < indexj, secondary -1.0), best first;
/// records of equal primary keep the order in which they were picked.
/// Throws GeneralException with origin "TST" on failure.
std::vector<ScoreElement> TST(const float* class1, const float* class2, unsigned genes1,
                              unsigned samples1, unsigned genes2, unsigned samples2,
                              velmora::Runtime& runtime);
