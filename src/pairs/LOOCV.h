// Leave-one-out cross-validation of the top-scoring pair classifier.
#pragma once

#include "common/ScoreElement.h"

#include <vector>

namespace velmora {

/// The figures of a cross-validation: samples decided and misclassified, and
/// their ratio (NaN when no sample was decided).
struct LoocvFigures {
    float errorRate = 0.0f;
    float decided = 0.0f;
    float misclassified = 0.0f;
};

/// Each sample left out in turn, the first pairsUsed pairs re-learn their
/// orderings on the others and vote on it. data is sample-major with sample
/// stride genes. geneMap, when not null, maps pair indices to rows of data.
/// Throws GeneralException with origin "LOOCV" on bad labels, an empty class,
/// a pairsUsed outside 1..pairs.size() or a pair gene outside the matrix.
LoocvFigures leaveOneOut(const float* data, unsigned genes, unsigned samples,
                         const std::vector<float>& labels, const std::vector<ScoreElement>& pairs,
                         unsigned pairsUsed, const std::vector<unsigned>* geneMap);

}  // namespace velmora

/// leaveOneOut's error rate, with the gene map as a plain array of signed
/// indices (null: none).
float LOOCV(const float* data, unsigned genes, unsigned samples, std::vector<float> labels,
            std::vector<ScoreElement> pairs, int pairsUsed, const int* geneMap);
