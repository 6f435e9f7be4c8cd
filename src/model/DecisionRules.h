// The decision rules of a model, learned from the whole training table with
// the same float arithmetic as the leave-one-out cross-validation.
#pragma once

#include "model/Model.h"

#include <vector>

namespace velmora {
namespace model {

/// The rule of genes a and b over all samples. data is sample-major (gene g
/// of sample s at s * genes + g); labels holds one 0 or 1 per sample.
/// Fractions are float counts of x(a) < x(b) (strictly) divided by the float
/// class size; the learned class is 0 when fraction0 > fraction1, 1 when
/// fraction1 > fraction0, else 0.5. Throws ModelError for labels other than 0
/// and 1, a class without samples, a label count other than samples, or genes
/// that are equal or not below genes.
PairRule learnPairRule(const float* data, unsigned genes, unsigned samples,
                       const std::vector<float>& labels, unsigned a, unsigned b);

/// The class each ordering votes for: 1 when class 1's probability is the
/// larger, 0 when class 0's is, 0.5 when they are equal (or one is NaN).
void tripletVotes(const float probs0[kOrderings], const float probs1[kOrderings],
                  float votes[kOrderings]);

}  // namespace model
}  // namespace velmora
