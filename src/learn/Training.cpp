/*
 * Trains a classifier from ranks and labels, then applies it. train() cuts the table to the
 * training samples, filters genes if asked, splits the rest into two class blocks and searches
 * those; the records and their rules are then built from what the search returns. Search results
 * hold positions among the genes searched, while the classifier holds gene numbers of the table,
 * and the filter's kept list translates between them. An early return leaves the run valid but
 * with fewer parts filled in.
 */
#include "learn/Training.h"

#include "learn/Records.h"
#include "model/Prediction.h"
#include "pairs/SplitPairSearch.h"
#include "stats/RankSum.h"
#include "triplets/SplitTripletSearch.h"
#include "triplets/TSTProbabilities.h"

#include <algorithm>

namespace velmora {
namespace learn {

float TrainingRun::best() const
{
    // 0.5 is what (S + 2) / 4 gives for S = 0, so both kinds report a zero score when nothing was
    // found.
    if (results.empty()) return recipe.triplet ? 0.5f : 0.0f;
    return results.front().primary;
}

int classOf(float label)
{
    const double v = static_cast<double>(label);
    // Converting an out-of-range float to int is undefined, so the range is tested first, in
    // double, where both bounds are exact. The negated form also catches NaN, which fails both
    // comparisons. Truncation then makes 0.9 and -0.5 class 0 and 1.7 class 1.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return -1;
    const int c = static_cast<int>(v);
    return c == 0 || c == 1 ? c : -1;
}

void classBlocks(const RankedTable& table, const std::vector<unsigned>& samples,
                 const std::vector<float>& labels, const std::vector<unsigned>& genes,
                 std::vector<float>& block0, std::vector<float>& block1)
{
    block0.clear();
    block1.clear();
    std::size_t n0 = 0, n1 = 0;
    for (float label : labels) {
        const int c = classOf(label);
        n0 += c == 0 ? 1 : 0;
        n1 += c == 1 ? 1 : 0;
    }
    block0.reserve(n0 * genes.size());
    block1.reserve(n1 * genes.size());
    for (std::size_t t = 0; t < samples.size(); ++t) {
        const int c = classOf(labels[t]);
        if (c < 0) continue;
        std::vector<float>& block = c == 0 ? block0 : block1;
        // samples[t] picks the sample in the table, but its label sits at t: labels follow the
        // training list, not the table.
        const float* x = table.ranks + std::size_t(samples[t]) * table.genes;
        for (unsigned g : genes) block.push_back(x[g]);
    }
}

std::vector<unsigned> everySample(const RankedTable& table)
{
    std::vector<unsigned> all(table.samples);
    for (unsigned s = 0; s < table.samples; ++s) all[s] = s;
    return all;
}

TrainingRun train(const RankedTable& table, const std::vector<unsigned>& samples,
                  const std::vector<float>& labels, const LearnRecipe& recipe, Runtime& runtime,
                  Cluster& cluster, const TrainingAids& aids)
{
    const auto step = [&](TrainingStep s) {
        if (aids.onStep) aids.onStep(s);
    };
    TrainingRun run;
    run.recipe = recipe;
    const unsigned G = table.genes;
    const unsigned T = static_cast<unsigned>(samples.size());
    run.genes = G;
    run.samples = T;
    for (float label : labels) {
        const int c = classOf(label);
        run.class0 += c == 0 ? 1 : 0;
        run.class1 += c == 1 ? 1 : 0;
    }
    model::Model& m = run.classifier;
    m.kind = recipe.triplet ? model::ModelKind::Triplet : model::ModelKind::Pair;
    m.fileGenes = G;
    m.class0Samples = run.class0;
    m.class1Samples = run.class1;
    // Kind, gene count and class sizes are already set here; results stays empty, so found() is
    // false and best() gives its default.
    if (run.class0 == 0 || run.class1 == 0) return run;

    // The training samples' own table, for the filter and the rules (the
    // table itself when they are all its samples).
    bool everyone = T == table.samples;
    // An equal count is not enough: labels are matched by position, so a reordered list of all
    // samples still needs the copy.
    for (unsigned t = 0; everyone && t < T; ++t) everyone = samples[t] == t;
    std::vector<float> copy;
    if (!everyone) {
        copy.resize(std::size_t(T) * G);
        for (unsigned t = 0; t < T; ++t)
            std::copy(table.ranks + std::size_t(samples[t]) * G,
                      table.ranks + std::size_t(samples[t]) * G + G,
                      copy.begin() + std::size_t(t) * G);
    }
    // May point into `copy`, which therefore has to outlive every use of `own` below.
    const RankedTable own{everyone ? table.ranks : copy.data(), G, T};

    std::vector<unsigned> genes;
    if (recipe.numGenes >= 1) {
        step(TrainingStep::Filtering);
        // Asking for 500 genes of a 200-gene table keeps 200, while filter.requested still records
        // 500.
        const unsigned keep = std::min(static_cast<unsigned>(recipe.numGenes), G);
        // Ranks across samples do not depend on the labels, so many labellings can share one set;
        // it has to list the samples in the order of `samples`, since labels are matched by
        // position.
        genes = aids.filterRanks != nullptr
                    ? scoreRankedGenes(*aids.filterRanks, G, T, labels, true).order
                    : scoreGenes(own.ranks, G, T, labels, true).order;
        genes.resize(keep);
        run.kept = genes;
        model::GeneFilter filter;
        filter.requested = static_cast<unsigned>(recipe.numGenes);
        for (unsigned g : genes) filter.kept.push_back({g, {}});
        m.filter = filter;
    } else {
        genes.resize(G);
        for (unsigned g = 0; g < G; ++g) genes[g] = g;
    }
    const unsigned searched = static_cast<unsigned>(genes.size());
    run.searched = searched;
    std::vector<float> b0, b1;
    // `own` already holds just the training samples, so its samples are numbered 0 to T - 1; the
    // numbers in `samples` refer to the full table and would be wrong here.
    classBlocks(own, everySample(own), labels, genes, b0, b1);
    const unsigned n0 = run.class0, n1 = run.class1;
    // Translates a search position into a gene number of the table. With genes {7, 2, 9} kept,
    // position 1 becomes gene 2.
    const auto geneOf = [&](unsigned position) { return model::ModelGene{genes[position], {}}; };

    if (!recipe.triplet) {
        step(TrainingStep::Searching);
        const PairCandidates candidates = pairCandidatesOver(
            cluster, b0.data(), b1.data(), searched, n0, n1, recipe.maxPairs, runtime);
        step(TrainingStep::Selecting);
        run.results = selectPairCandidates(candidates, b0.data(), b1.data(), n0, n1,
                                           recipe.maxPairs, recipe.order, runtime, 0);
        // A score-only training needs no more than results, from which best() reads.
        if (run.results.empty() || recipe.scoreOnly) return run;
        std::vector<float> learned;
        // `learned` runs parallel to results: entry r is the class learned for pair r.
        for (const ScoreElement& e : run.results) {
            m.records.push_back(pairRecord(own, labels, e, geneOf(e.indexi), geneOf(e.indexj)));
            learned.push_back(m.records.back().pair.learnedClass);
        }
        // Cross-validated on every gene of the table; the list of genes
        // searched maps the positions back.
        run.voting = chooseVoting(own, labels, run.results, &genes, learned, recipe.voting);
        // These figures describe the best pair voting alone, whatever K was chosen. They are
        // reused if K = 1 was among those tried and computed otherwise.
        const LoocvFigures* atOne = run.voting.at(1);
        run.loocv = atOne != nullptr ? *atOne
                                     : leaveOneOut(own.ranks, G, T, labels, run.results, 1, &genes);
        m.votingRecords = run.voting.k;
        m.crossValidation =
            model::CrossValidation{run.loocv.errorRate, static_cast<unsigned>(run.loocv.decided),
                                   static_cast<unsigned>(run.loocv.misclassified)};
        return run;
    }

    step(TrainingStep::Searching);
    run.results =
        tripletsOver(cluster, b0.data(), b1.data(), searched, n0, n1, runtime, aids.searchProgress);
    if (run.results.empty()) return run;
    ScoreElement& best = run.results.front();
    // Puts the first record on the (S + 2) / 4 scale that best() promises, so S = 1 reads 0.75;
    // later records keep the search's value. This has to come before the score-only return,
    // because permutations compare that score.
    best.primary =
        CalculateTSTProbabilities(b0.data(), b1.data(), searched, n0, searched, n1, best.indexi,
                                  best.indexj, best.indexk, run.class0Probs, run.class1Probs);
    if (recipe.scoreOnly) return run;
    // Results is not empty here, so at least the best triplet gets a rule.
    const std::size_t ruled =
        recipe.everyTripletRule ? std::min(run.results.size(), model::kMaxFileTriplets) : 1;
    for (std::size_t r = 0; r < ruled; ++r) {
        const ScoreElement& e = run.results[r];
        m.records.push_back(tripletRecord(b0.data(), b1.data(), searched, n0, n1, e,
                                          geneOf(e.indexi), geneOf(e.indexj), geneOf(e.indexk)));
    }
    // Further triplets may carry rules for the model file, but the best one votes alone.
    m.votingRecords = 1;
    return run;
}

LoocvFigures recordLeaveOneOut(const TrainingRun& run, const RankedTable& table,
                               const std::vector<float>& labels, unsigned p)
{
    // results.at throws std::out_of_range when p is past the last record. Without a filter,
    // positions already are gene numbers, so no map is passed.
    return leaveOneOut(table.ranks, table.genes, table.samples, labels, {run.results.at(p)}, 1,
                       run.kept.empty() ? nullptr : &run.kept);
}

std::vector<model::Call> callAll(const TrainingRun& run, const RankedTable& table)
{
    std::vector<unsigned> rows;
    // Lists the table row of every gene, record by record, including records that do not vote.
    // Gene numbers are used because the run's classifier has no names, so `table` must number its
    // genes as the training table did.
    for (const model::ModelRecord& r : run.classifier.records)
        for (const model::ModelGene& g : r.genes) rows.push_back(g.index);
    return model::predict(run.classifier, run.classifier.votingRecords, table.ranks, table.genes,
                          table.samples, rows);
}

}  // namespace learn
}  // namespace velmora
