/*
 * Learns from labelled samples how a pair of genes votes, and derives the vote of each ordering of
 * a triplet. Both functions hand the shares of the two classes to voting::majorityClass, so pairs
 * and triplets settle ties alike. Input that cannot give a rule ends in a ModelError that names
 * the pair.
 */
#include "model/DecisionRules.h"

#include "common/Voting.h"

#include <cstddef>
#include <string>

namespace velmora {
namespace model {

PairRule learnPairRule(const float* data, unsigned genes, unsigned samples,
                       const std::vector<float>& labels, unsigned a, unsigned b)
{
    // Messages count genes from 1; adding 1ull widens the sum, so the largest unsigned index does
    // not wrap to 0.
    const std::string pair =
        "genes " + std::to_string(a + 1ull) + " and " + std::to_string(b + 1ull);
    if (labels.size() != samples)
        throw ModelError("cannot learn the rule of " + pair + ": " + std::to_string(labels.size()) +
                         " labels for " + std::to_string(samples) + " samples");
    if (a >= genes || b >= genes)
        throw ModelError("cannot learn the rule of " + pair + ": the table has " +
                         std::to_string(genes) + " genes");
    if (a == b)
        throw ModelError("cannot learn the rule of " + pair + ": a pair needs two different genes");

    float k0 = 0.0f;
    float k1 = 0.0f;
    float c0 = 0.0f;
    float c1 = 0.0f;
    for (std::size_t s = 0; s < samples; ++s) {
        // Equal values and comparisons with NaN count as not below, yet the sample still counts in
        // its class size.
        const bool below = data[s * genes + a] < data[s * genes + b];
        if (labels[s] == 0.0f) {
            k0 = k0 + 1.0f;
            if (below) c0 = c0 + 1.0f;
        } else if (labels[s] == 1.0f) {
            k1 = k1 + 1.0f;
            if (below) c1 = c1 + 1.0f;
        } else {
            throw ModelError("cannot learn the rule of " + pair + ": sample " +
                             std::to_string(s + 1) + " has a label other than 0 or 1");
        }
    }
    // An empty class would make its fraction 0 / 0, which is NaN.
    if (k0 == 0.0f || k1 == 0.0f)
        throw ModelError("cannot learn the rule of " + pair + ": class " +
                         (k0 == 0.0f ? "0" : "1") + " has no samples");

    PairRule rule;
    // If gene a is below gene b in 3 of 4 samples of class 0 and 1 of 5 of class 1, the fractions
    // are 0.75 and 0.2 and the learned class is 0.
    rule.fraction0 = c0 / k0;
    rule.fraction1 = c1 / k1;
    rule.learnedClass = voting::majorityClass(rule.fraction0, rule.fraction1);
    return rule;
}

void tripletVotes(const float probs0[kOrderings], const float probs1[kOrderings],
                  float votes[kOrderings])
{
    for (int o = 0; o < kOrderings; ++o) votes[o] = voting::majorityClass(probs0[o], probs1[o]);
}

}  // namespace model
}  // namespace velmora
