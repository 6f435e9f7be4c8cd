#include "main/Extensions.h"

#include "learn/ModelOf.h"
#include "learn/Validation.h"
#include "main/Progress.h"
#include "main/Report.h"

namespace velmora {

namespace {

// Gene-disjoint pairs a pair search selects.
constexpr unsigned kMaxPairs = 10;

}  // namespace

learn::LearnRecipe recipeOf(const RunSettings& settings)
{
    learn::LearnRecipe recipe;
    recipe.triplet = settings.algorithm == Algorithm::Triplet;
    recipe.numGenes = settings.numGenes;
    recipe.maxPairs = kMaxPairs;
    recipe.order = settings.tieBySecondary ? PairOrder::Secondary : PairOrder::Index;
    if (settings.votingPairs.first != 0)
        recipe.voting = {settings.votingPairs.first, settings.votingPairs.last};
    return recipe;
}

void writeExtensions(const RunSettings& settings, const LoadedTable& table,
                     const learn::TrainingRun& run, Runtime& runtime, Cluster& cluster,
                     std::FILE* out, model::Model& blocks)
{
    const learn::RankedTable ranks = table.ranks.view();
    // The validations learn as the run did, but with only the rules they call by.
    learn::LearnRecipe recipe = run.recipe;
    recipe.everyTripletRule = false;
    const VotingPairs& asked = settings.votingPairs;
    if (asked.first != 0) {
        writeVotingPairs(out, table.info, run, asked.range());
        blocks.voting = learn::votingBlockOf(run.voting, asked.range(), asked.first, asked.last);
    }
    if (settings.folds != 0) {
        const unsigned repeats = settings.repeats != 0 ? settings.repeats : 1;
        Progress progress("cross-validation", std::size_t(repeats) * settings.folds);
        const learn::CrossValidation cv =
            learn::crossValidate(ranks, table.labels, recipe, settings.folds, repeats,
                                 settings.seed, runtime, cluster,
                                 [&](std::size_t n) { progress.advance(n); });
        progress.finish();
        writeExternalCrossValidation(out, table.info, cv, !recipe.triplet && asked.range());
        blocks.externalValidation = cv;
    }
    if (settings.permutations != 0) {
        Progress progress("permutations", settings.permutations);
        const learn::PermutationTest test = learn::permutationTest(
            ranks, table.labels, recipe, run.best(), settings.permutations, settings.seed,
            runtime, cluster, [&](std::size_t n) { progress.advance(n); });
        progress.finish();
        writePermutationTest(out, test);
        blocks.permutation = test;
    }
}

}  // namespace velmora
