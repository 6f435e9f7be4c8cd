// Leave-one-out cross-validation of the top-scoring pair classifier.
#pragma once

#include "common/ScoreElement.h"

#include <vector>

/// Error rate (misclassified / decided) of the first pairsUsed pairs, each
/// sample left out in turn. data is sample-major with sample stride genes.
/// geneMap, when not null, maps pair indices to rows of data.
/// Throws GeneralException with origin "LOOCV" on bad labels, an empty class,
/// a pairsUsed outside 1..pairs.size() or a pair gene outside the matrix.
/// NaN when no sample gets a decision.
float LOOCV(const float* data, unsigned genes, unsigned samples, std::vector<float> labels,
            std::vector<ScoreElement> pairs, int pairsUsed, const int* geneMap);
