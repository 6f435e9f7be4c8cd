/*
 * Maps the settings to a learning recipe, tests whether the validations' results would fit in free
 * memory, and runs those validations after the search. Results of each block go two ways: as text
 * to the report stream, and into the model object, from which the figure code later reads the
 * out-of-fold calls. The memory test belongs before the search, while writeExtensions needs a
 * finished run and its ranked table.
 */
#include "main/Extensions.h"

#include "common/HostMemory.h"
#include "learn/ModelOf.h"
#include "learn/Validation.h"
#include "main/Progress.h"
#include "main/Report.h"
#include "main/RunError.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace velmora {

namespace {

// Gene-disjoint pairs a pair search selects.
constexpr unsigned kMaxPairs = 10;

}  // namespace

void checkValidationMemory(const RunSettings& settings, unsigned samples)
{
    // Converts byte counts for the message only; the comparisons themselves are made in whole
    // bytes.
    constexpr double kMiB = 1024.0 * 1024.0;
    const std::uint64_t available = hostAvailableMemory();
    const auto refuse = [&](const std::string& what, std::uint64_t bytes) {
        char text[256];
        std::snprintf(text, sizeof text, "%s: %.0f MB needed, %.0f MB of memory available",
                      what.c_str(), static_cast<double>(bytes) / kMiB,
                      static_cast<double>(available) / kMiB);
        throw RunError(text);
    };
    // Each result is held about three times over while it is gathered and
    // summarised.
    if (settings.folds != 0) {
        // A repeat count of 0 means --repeats was not given, and the cross-validation then runs
        // once. The 64-bit type also widens the products below before samples or folds are
        // multiplied in.
        const std::uint64_t repeats = settings.repeats != 0 ? settings.repeats : 1;
        const std::uint64_t bytes =
            3 * repeats * samples * sizeof(model::Call) + 3 * repeats * settings.folds * 24;
        if (bytes > available)
            refuse("--cv " + std::to_string(settings.folds) + " with --repeats " +
                       std::to_string(repeats) + " keeps the out-of-fold calls of " +
                       std::to_string(samples) + " samples in every repeat",
                   bytes);
    }
    if (settings.permutations != 0) {
        // One float is kept per permutation: 1000 permutations need 3 * 1000 * 4 = 12000 bytes.
        const std::uint64_t bytes = 3 * std::uint64_t(settings.permutations) * sizeof(float);
        if (bytes > available)
            refuse("--permutations " + std::to_string(settings.permutations) +
                       " keeps the best score of every permutation",
                   bytes);
    }
}

learn::LearnRecipe recipeOf(const RunSettings& settings)
{
    learn::LearnRecipe recipe;
    recipe.triplet = settings.algorithm == Algorithm::Triplet;
    recipe.numGenes = settings.numGenes;
    recipe.maxPairs = kMaxPairs;
    recipe.order = settings.tieBySecondary ? PairOrder::Secondary : PairOrder::Index;
    // A first value of 0 means --k was not given, since the option takes no number below 1; the
    // recipe's default voting then stays.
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
        // The bar counts relearned folds, so 5 folds with 10 repeats make 50 steps, reported
        // through the callback.
        Progress progress("cross-validation", std::size_t(repeats) * settings.folds);
        const learn::CrossValidation cv = learn::crossValidate(
            ranks, table.labels, recipe, settings.folds, repeats, settings.seed, runtime, cluster,
            [&](std::size_t n) { progress.advance(n); });
        progress.finish();
        // The range flag is passed on for pair recipes only; a triplet run sends false.
        writeExternalCrossValidation(out, table.info, cv, !recipe.triplet && asked.range());
        blocks.externalValidation = cv;
    }
    if (settings.permutations != 0) {
        Progress progress("permutations", settings.permutations);
        // Takes the finished run's best result along with the same recipe and seed that the
        // cross-validation uses.
        const learn::PermutationTest test = learn::permutationTest(
            ranks, table.labels, recipe, run.best(), settings.permutations, settings.seed, runtime,
            cluster, [&](std::size_t n) { progress.advance(n); });
        progress.finish();
        writePermutationTest(out, test);
        blocks.permutation = test;
    }
}

}  // namespace velmora
