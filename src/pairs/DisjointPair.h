// Greedy selection of gene-disjoint top-scoring pairs from the primary score
// matrix, on the device, with maxKernel and clearKernel.
#pragma once

#include "common/ScoreElement.h"
#include "kernels/Runtime.h"

#include <vector>

/// primary descending, then secondary descending.
bool sort_pred(const ScoreElement& a, const ScoreElement& b);

namespace velmora {

/// At most maxPairs gene-disjoint pairs (indexi < indexj) of the genes x genes
/// primary matrix (its first rows rows searched), best first. secondary may be
/// null (every record then has secondary 0). Throws GeneralException with
/// origin "DisjointPair" on failure.
std::vector<ScoreElement> selectDisjointPairs(const float* primary, const float* secondary,
                                              unsigned genes, unsigned rows, unsigned maxPairs,
                                              Runtime& runtime);

}  // namespace velmora

/// selectDisjointPairs with signed counts (negative rows and genes below 1 are
/// refused, a negative maxPairs selects nothing).
std::vector<ScoreElement> DisjointPairKernel(const float* primary, const float* secondary,
                                             int genes, int rows, int maxPairs,
                                             velmora::Runtime& runtime);
