// Class-conditional probabilities of the six orderings of one triplet.
#pragma once

#include <vector>

/// Appends the six ordering probabilities of the first class to probs1 and of
/// the second class to probs2 and returns the rescaled score (S + 2) / 4,
/// S = sum of |probs1[o] - probs2[o]|.
/// Throws GeneralException with origin "TST" for a class without samples or a
/// gene index that is not below genes1.
float CalculateTSTProbabilities(const float* class1, const float* class2, unsigned genes1,
                                unsigned samples1, unsigned genes2, unsigned samples2,
                                unsigned i, unsigned j, unsigned k, std::vector<float>& probs1,
                                std::vector<float>& probs2);
