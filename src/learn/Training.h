// Training a classifier on some of a table's samples, the whole way: the
// rank-sum filter (-N), the search, the selection of the records, their rules,
// the voting pairs and the leave-one-out figures. A run trains once on all its
// samples; every fold, repeat and permutation of the validations trains the
// same way on its own samples.
#pragma once

#include "cluster/Cluster.h"
#include "common/ScoreElement.h"
#include "kernels/Runtime.h"
#include "learn/RankedTable.h"
#include "learn/VotingChoice.h"
#include "model/Model.h"
#include "pairs/PairCandidates.h"

#include <functional>
#include <vector>

namespace velmora {
namespace learn {

/// How to learn.
struct LearnRecipe {
    bool triplet = false;    ///< tst instead of tsp
    int numGenes = 0;        ///< -N; 1 or more filters
    unsigned maxPairs = 10;  ///< disjoint pairs a pair search selects
    /// How pairs of equal primary score are ranked: by the maximum search's
    /// order (the report's own), or by the larger secondary score first.
    PairOrder order = PairOrder::Index;
    Voting voting;  ///< the voting pairs of a pair classifier
    /// Only the best score is wanted (a permutation): no rules, no figures.
    bool scoreOnly = false;
    /// Rules for every triplet record (a model file keeps them all), not only
    /// the best one's.
    bool everyTripletRule = false;
};

/// The steps of a training, for a caller that reports progress.
enum class TrainingStep { Filtering, Searching, Selecting };

/// What a training may be handed besides the table.
struct TrainingAids {
    /// The filter's ranks of every gene across exactly the training samples
    /// (stats::sampleRanks), taken once for many labellings; null: taken here.
    const std::vector<float>* filterRanks = nullptr;
    /// Called as each step starts.
    std::function<void(TrainingStep)> onStep;
    /// Told how far a triplet search has come: triplets done, and in all.
    std::function<void(std::size_t done, std::size_t total)> searchProgress;
};

/// What a training learned.
struct TrainingRun {
    LearnRecipe recipe;
    unsigned genes = 0;               ///< genes of the table
    unsigned samples = 0;             ///< training samples
    unsigned class0 = 0, class1 = 0;  ///< training samples of each class (labels truncated)
    std::vector<unsigned>
        kept;               ///< the filter's order, cut to the genes searched; empty without -N
    unsigned searched = 0;  ///< genes the search ran on

    /// The search's records, best first; gene positions among the genes
    /// searched. A triplet's first record holds its (S + 2) / 4 score.
    std::vector<ScoreElement> results;
    /// The best triplet's six ordering probabilities of each class.
    std::vector<float> class0Probs, class1Probs;

    /// Pairs: the leave-one-out figures of the best pair on the training
    /// samples, and the voting pairs chosen.
    LoocvFigures loocv;
    VotingChoice voting;

    /// The classifier: every record with the rule it votes by (gene numbers
    /// of the table, no names), the first votingRecords voting.
    model::Model classifier;

    bool found() const { return !results.empty(); }
    /// The best record's score: a pair's primary, a triplet's (S + 2) / 4; 0
    /// (pairs) or 0.5 (triplets) when nothing was found.
    float best() const;
    /// The table's gene (0-based) of a position among the genes searched.
    unsigned fileGene(unsigned position) const { return kept.empty() ? position : kept[position]; }
};

/// The class of a label: its truncation toward zero, -1 for any other than 0
/// and 1 (a label outside the range of int, or NaN, belongs to no class).
int classOf(float label);

/// The two class blocks of the training samples (samples[t], labelled
/// labels[t]) of the table: each class's samples in order, the genes of
/// `genes` in that order (gene p of the k-th sample at k * genes.size() + p).
void classBlocks(const RankedTable& table, const std::vector<unsigned>& samples,
                 const std::vector<float>& labels, const std::vector<unsigned>& genes,
                 std::vector<float>& block0, std::vector<float>& block1);

/// Trains on the samples `samples` of the table, labelled `labels` (one per
/// training sample; a sample whose label is neither class takes part in no
/// class block). The searches are split between the ranks of `cluster`
/// (Cluster::alone() for none). Nothing is found when a class has no
/// training sample or the search finds nothing. Throws what the steps throw.
TrainingRun train(const RankedTable& table, const std::vector<unsigned>& samples,
                  const std::vector<float>& labels, const LearnRecipe& recipe, Runtime& runtime,
                  Cluster& cluster, const TrainingAids& aids = {});

/// Every sample of the table, in order (for a training on all of them).
std::vector<unsigned> everySample(const RankedTable& table);

/// The leave-one-out figures of record p of a pair run voting on its own, on
/// the table the run trained on (all of its samples, labelled `labels`).
LoocvFigures recordLeaveOneOut(const TrainingRun& run, const RankedTable& table,
                               const std::vector<float>& labels, unsigned p);

/// The calls of a trained classifier on every sample of the table (its genes
/// found by number).
std::vector<model::Call> callAll(const TrainingRun& run, const RankedTable& table);

}  // namespace learn
}  // namespace velmora
