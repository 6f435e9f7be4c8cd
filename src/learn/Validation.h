// Honest error estimates and significance: a cross-validation that learns
// everything again on every fold's training samples, and a permutation test
// of the best score. Both repeat the learning many times; the repetitions
// are drawn one by one (Resampling.h) and reduced in repetition order, so
// the figures do not depend on how many threads, processes or which backend
// ran them. In a run split over processes each rank takes every R-th
// repetition and the results are gathered on every rank.
#pragma once

#include "cluster/Cluster.h"
#include "learn/Training.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace velmora {
namespace learn {

/// Runs body(index, runtime) for each of the indices. On a backend whose
/// device memory is host memory the repetitions are spread over the host's
/// threads, each on a one-thread host backend of its own; otherwise they run
/// one after another on `runtime`. done(count) reports progress. The first
/// exception thrown by body or done ends the loop: repetitions not yet started
/// are skipped, and it is rethrown (a caller that stops a long validation
/// throws from done).
void forEachRepetition(const std::vector<std::size_t>& indices, Runtime& runtime,
                       const std::function<void(std::size_t, Runtime&)>& body,
                       const std::function<void(std::size_t)>& done = {});

/// The repetitions of count that this rank of the run takes: rank, rank +
/// ranks, ... (all of them in a run of one process).
std::vector<std::size_t> shareOf(std::size_t count, const Cluster& cluster);

/// Every sample's out-of-fold call in each repetition, and the figures over
/// them: the block a model file keeps.
using CrossValidation = model::ExternalValidation;

/// The calls of fold f, its samples in file order (fold: every sample's
/// fold, as stratifiedFolds draws them): the classifier trained on the other
/// folds' samples calls the fold's (undecided when that training found
/// nothing).
struct FoldCalls {
    std::vector<model::Call> calls;
    unsigned k = 0;  ///< the voting pairs the fold's pair classifier chose; 0 when none
};
FoldCalls crossValidationFold(const RankedTable& table, const std::vector<float>& labels,
                              const LearnRecipe& recipe, const std::vector<unsigned>& fold,
                              unsigned f, Runtime& runtime);

/// The figures over all repetitions' calls (Class2, label 1, the positive
/// class): error rate = misclassified / decided, sensitivity = called 1 of
/// the decided labelled 1, specificity = called 0 of the decided labelled 0,
/// balanced accuracy their mean; undecided calls count apart. The AUC of the
/// mean votes of every repetition pooled, and the spread of the repetitions'
/// own error rates (standard deviation over n - 1, NaN for one repetition).
void summarize(CrossValidation& cv, const std::vector<float>& labels);

/// The whole cross-validation.
CrossValidation crossValidate(const RankedTable& table, const std::vector<float>& labels,
                              const LearnRecipe& recipe, unsigned folds, unsigned repeats,
                              std::uint64_t seed, Runtime& runtime, Cluster& cluster,
                              const std::function<void(std::size_t)>& done = {});

/// The null distribution of the best score and where the observed one lies.
using PermutationTest = model::PermutationSummary;

/// The best score with the labels of permutation b (generatorFor(seed,
/// Permutations, b)), every sample learning; ranks are the filter's ranks of
/// every gene across all samples.
float permutationScore(const RankedTable& table, const std::vector<float>& labels,
                       const LearnRecipe& recipe, std::uint64_t seed, unsigned b,
                       const std::vector<float>& ranks, Runtime& runtime);

/// The figures of a null distribution.
void summarize(PermutationTest& test);

/// The whole permutation test.
PermutationTest permutationTest(const RankedTable& table, const std::vector<float>& labels,
                                const LearnRecipe& recipe, float observed, unsigned permutations,
                                std::uint64_t seed, Runtime& runtime, Cluster& cluster,
                                const std::function<void(std::size_t)>& done = {});

}  // namespace learn
}  // namespace velmora
