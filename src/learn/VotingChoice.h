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
/// whose votes separate the classes best (voteStatistic).
struct Voting {
    unsigned first = 1;
    unsigned last = 1;
};

/// The vote statistic and the leave-one-out figures of each odd K tried, and
/// the K chosen.
struct VotingChoice {
    unsigned k = 1;
    std::vector<unsigned> tried;
    std::vector<double> statistics;          ///< one per K tried
    std::vector<LoocvFigures> triedFigures;  ///< one per K tried
    LoocvFigures figures;                    ///< at the K chosen

    /// The error rate at each K tried.
    std::vector<float> errors() const;
    /// The figures at K, when K was tried.
    const LoocvFigures* at(unsigned k) const;
};

/// How well the first k pairs' votes separate the classes of the table's
/// samples (labels 0 and 1): each sample's vote sum over the pairs (pair p
/// votes learned[p] when gene i is below gene j, 1 - learned[p] when above,
/// 0.5 when equal), then |mean0 - mean1| / sqrt(var0 + var1 + 1e-9), the
/// variances over n - 1 (0 for a class of one sample). map as below.
double voteStatistic(const RankedTable& table, const std::vector<float>& labels,
                     const std::vector<ScoreElement>& pairs, const std::vector<unsigned>* map,
                     const std::vector<float>& learned, unsigned k);

/// K for a disjoint-pair list of `found` records, whose learned classes are
/// `learned`: the odd K of the range (at most found) with the largest vote
/// statistic on the table's samples, the smaller K when two are within 1e-7
/// (map: the list's positions to genes of the table; null when they are genes
/// already). When the range holds no odd K up to found, the largest odd K up
/// to found. Every K tried gets its leave-one-out figures too.
VotingChoice chooseVoting(const RankedTable& table, const std::vector<float>& labels,
                          const std::vector<ScoreElement>& pairs, const std::vector<unsigned>* map,
                          const std::vector<float>& learned, Voting voting);

}  // namespace learn
}  // namespace velmora
