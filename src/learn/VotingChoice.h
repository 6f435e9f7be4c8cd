// The voting pairs of a k-TSP classifier: K given, or chosen from a range of
// odd K on the training samples.
#pragma once

#include "common/ScoreElement.h"
#include "learn/RankedTable.h"
#include "pairs/LOOCV.h"

#include <vector>

namespace velmora {
namespace learn {

/// The voting pairs of a pair classifier: K, or the odd K of first .. last
/// with the lowest leave-one-out error (the smaller K on ties).
struct Voting {
    unsigned first = 1;
    unsigned last = 1;
};

/// The leave-one-out figures of each odd K tried, and the K chosen.
struct VotingChoice {
    unsigned k = 1;
    std::vector<unsigned> tried;
    std::vector<LoocvFigures> triedFigures;  ///< one per K tried
    LoocvFigures figures;                    ///< at the K chosen

    /// The error rate at each K tried.
    std::vector<float> errors() const;
    /// The figures at K, when K was tried.
    const LoocvFigures* at(unsigned k) const;
};

/// K for a disjoint-pair list of `found` records: the odd K of the range
/// (at most found) with the lowest leave-one-out error on the table's samples
/// (map: the list's positions to genes of the table; null when they are genes
/// already); a NaN error counts as the highest. When the range holds no odd
/// K up to found, the largest odd K up to found.
VotingChoice chooseVoting(const RankedTable& table, const std::vector<float>& labels,
                          const std::vector<ScoreElement>& pairs, const std::vector<unsigned>* map,
                          Voting voting);

}  // namespace learn
}  // namespace velmora
