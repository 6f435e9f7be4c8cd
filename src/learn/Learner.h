// Learning a classifier on some of a table's samples, the whole way a run
// learns one: the rank-sum filter (-N), the search, the selection, the
// choice of the voting pairs, and the rules; then calling other samples with
// it. The validations repeat it on folds and on permuted labels.
#pragma once

#include "kernels/Runtime.h"
#include "model/Model.h"
#include "model/Prediction.h"
#include "pairs/LOOCV.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace velmora {
namespace learn {

/// A table ranked within samples: gene g of sample s at ranks[s * genes + g].
struct RankedTable {
    const float* ranks = nullptr;
    unsigned genes = 0;
    unsigned samples = 0;
};

/// The voting pairs of a pair classifier: K, or the odd K of first .. last
/// with the lowest leave-one-out error (the smaller K on ties).
struct Voting {
    unsigned first = 1;
    unsigned last = 1;
};

/// How to learn.
struct LearnRecipe {
    bool triplet = false;    ///< tst instead of tsp
    int numGenes = 0;        ///< -N; 1 or more filters
    unsigned maxPairs = 10;  ///< disjoint pairs a pair search selects
    Voting voting;
};

/// The leave-one-out error of each odd K tried, and the K chosen.
struct VotingChoice {
    unsigned k = 1;
    std::vector<unsigned> tried;
    std::vector<float> errors;  ///< one per K tried
    LoocvFigures figures;       ///< at the K chosen
};

/// K for a disjoint-pair list of `found` records: the odd K of the range
/// (at most found) with the lowest leave-one-out error on the table's samples
/// (map: the list's positions to genes of the table; null when they are genes
/// already); a NaN error counts as the highest. When the range holds no odd
/// K up to found, the largest odd K up to found.
VotingChoice chooseVoting(const RankedTable& table, const std::vector<float>& labels,
                          const std::vector<ScoreElement>& pairs, const std::vector<unsigned>* map,
                          Voting voting);

/// What was learned: the classifier as a model (records with the rules
/// learned on the training samples; the first votingRecords vote), or
/// nothing when a class had no training sample or the search found nothing.
struct Learned {
    bool found = false;
    model::Model classifier;
    /// The best record's score: a pair's primary, a triplet's (S + 2) / 4;
    /// 0 (pairs) or 0.5 (triplets) when nothing was found.
    float best = 0.0f;
    VotingChoice voting;  ///< pairs only
};

/// Learns on the samples `training` of the table, whose labels (exactly 0
/// or 1) are `labels`, one per training sample. sampleRanks, when given, are
/// the filter's ranks of every gene across exactly these training samples
/// (stats::sampleRanks), taken once for many labellings.
Learned learnOn(const RankedTable& table, const std::vector<unsigned>& training,
                const std::vector<float>& labels, const LearnRecipe& recipe, Runtime& runtime,
                const std::vector<float>* sampleRanks = nullptr);

/// The calls of a learned classifier on every sample of the table.
std::vector<model::Call> callAll(const Learned& learned, const RankedTable& table);

/// A model record of the pair e (gene i, gene j): its scores, and its rule
/// learned on the ranks of the table (every sample, labels one per sample).
model::ModelRecord pairRecord(const RankedTable& table, const std::vector<float>& labels,
                              const ScoreElement& e, const model::ModelGene& i,
                              const model::ModelGene& j);

/// A model record of the triplet e of the class blocks (genes x n0 and
/// genes x n1, as the search had them; i, j and k its genes): its (S + 2) / 4
/// score, its ordering probabilities and the class each ordering votes for.
model::ModelRecord tripletRecord(const float* block0, const float* block1, unsigned genes,
                                 unsigned n0, unsigned n1, const ScoreElement& e,
                                 const model::ModelGene& i, const model::ModelGene& j,
                                 const model::ModelGene& k);

}  // namespace learn
}  // namespace velmora
