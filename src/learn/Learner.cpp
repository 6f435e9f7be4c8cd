/*
 * Learns a pair or triplet classifier from a set of training samples and applies it to a table.
 * learnOn narrows the table to the training rows, optionally filters the genes, splits the rows
 * into one block per class and searches those blocks for pairs or triplets. The search speaks in
 * positions within the filtered gene list, and these are mapped back to table columns before they
 * enter the model. For pairs, chooseVoting then settles how many records vote by leave-one-out
 * error; a triplet model keeps a single record. callAll needs a table with the same column
 * numbering as the one learned from.
 */
#include "learn/Learner.h"

#include "model/DecisionRules.h"
#include "pairs/PairCandidates.h"
#include "stats/RankSum.h"
#include "triplets/TST.h"
#include "triplets/TSTProbabilities.h"
#include "triplets/TripletCandidates.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace velmora {
namespace learn {

namespace {

// A before b: the lower error, NaN the highest of all.
bool lowerError(float a, float b)
{
    // Testing a first makes two NaNs compare false both ways, so neither counts as lower.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The class block of class c: the table's samples of that label in order,
// the genes of `genes` in that order.
std::vector<float> classBlock(const RankedTable& t, const std::vector<float>& labels, float c,
                              const std::vector<unsigned>& genes)
{
    // One row per matching sample and one column per entry of genes, so a column number here is a
    // position in that list and not a table column.
    std::vector<float> block;
    for (unsigned s = 0; s < t.samples; ++s) {
        if (labels[s] != c) continue;
        const float* x = t.ranks + std::size_t(s) * t.genes;
        for (unsigned g : genes) block.push_back(x[g]);
    }
    return block;
}

}  // namespace

// pairs must not be empty, or the fallback's found - 1 would wrap; learnOn returns before calling
// in that case.
VotingChoice chooseVoting(const RankedTable& table, const std::vector<float>& labels,
                          const std::vector<ScoreElement>& pairs, const std::vector<unsigned>* map,
                          Voting voting)
{
    VotingChoice choice;
    const unsigned found = static_cast<unsigned>(pairs.size());
    // Setting the low bit turns an even start into the next odd number, and steps of 2 stay odd:
    // first 2, last 10 and 6 pairs found give 3 and 5.
    for (unsigned k = voting.first | 1u; k <= std::min(voting.last, found); k += 2)
        choice.tried.push_back(k);
    // When the range holds no usable count, the largest odd number not above found is tried: 3 for
    // 4 pairs.
    if (choice.tried.empty()) choice.tried.push_back(found % 2 == 1 ? found : found - 1);
    bool first = true;
    for (unsigned k : choice.tried) {
        const LoocvFigures f =
            leaveOneOut(table.ranks, table.genes, table.samples, labels, pairs, k, map);
        choice.errors.push_back(f.errorRate);
        // The comparison is strict and counts are tried in ascending order, so a tie keeps the
        // smaller k. The first flag accepts the first count even if its error is NaN.
        if (first || lowerError(f.errorRate, choice.figures.errorRate)) {
            choice.k = k;
            choice.figures = f;
            first = false;
        }
    }
    return choice;
}

// labels[t] belongs to training[t], not to row t of the table. The early returns leave found
// unset, so a caller must check it before using the classifier.
Learned learnOn(const RankedTable& table, const std::vector<unsigned>& training,
                const std::vector<float>& labels, const LearnRecipe& recipe, Runtime& runtime,
                const std::vector<float>* given)
{
    Learned learned;
    // The value reported when nothing is found.
    learned.best = recipe.triplet ? 0.5f : 0.0f;
    const unsigned G = table.genes;
    const unsigned T = static_cast<unsigned>(training.size());
    const unsigned n0 = static_cast<unsigned>(std::count(labels.begin(), labels.end(), 0.0f));
    const unsigned n1 = static_cast<unsigned>(std::count(labels.begin(), labels.end(), 1.0f));
    if (n0 == 0 || n1 == 0) return learned;

    // The training samples' own table, for the filter and the rules (the
    // table itself when they are all its samples).
    bool everyone = T == table.samples;
    // The count alone is not enough: the same samples in another order must still be copied, or
    // the rows would no longer line up with labels.
    for (unsigned t = 0; everyone && t < T; ++t) everyone = training[t] == t;
    std::vector<float> copy;
    if (!everyone) {
        copy.resize(std::size_t(T) * G);
        for (unsigned t = 0; t < T; ++t)
            std::copy(table.ranks + std::size_t(training[t]) * G,
                      table.ranks + std::size_t(training[t]) * G + G,
                      copy.begin() + std::size_t(t) * G);
    }
    // sub only points at these rows, so copy has to live as long as sub is used.
    const float* own = everyone ? table.ranks : copy.data();
    const RankedTable sub{own, G, T};

    std::vector<unsigned> genes;
    // Below 1 the filter is off and every gene is searched in table order.
    if (recipe.numGenes >= 1) {
        const unsigned keep = std::min(static_cast<unsigned>(recipe.numGenes), G);
        // Scores passed in by the caller spare the ranking of the samples here; they must describe
        // the training rows in the same order as labels.
        genes = given != nullptr
                    ? scoreRankedGenes(*given, G, T, labels, true).order
                    : scoreRankedGenes(sampleRanks(own, G, T), G, T, labels, true).order;
        // Keeps the front of the scored order, so genes is no longer in table order.
        genes.resize(keep);
    } else {
        genes.resize(G);
        for (unsigned g = 0; g < G; ++g) genes[g] = g;
    }
    const unsigned searched = static_cast<unsigned>(genes.size());
    const std::vector<float> b0 = classBlock(sub, labels, 0.0f, genes);
    const std::vector<float> b1 = classBlock(sub, labels, 1.0f, genes);

    model::Model& m = learned.classifier;
    m.kind = recipe.triplet ? model::ModelKind::Triplet : model::ModelKind::Pair;
    m.fileGenes = G;
    m.class0Samples = n0;
    m.class1Samples = n1;
    // Turns a search position into a table column: with genes 7, 2, 9, position 1 is gene 2.
    const auto geneOf = [&](unsigned position) { return model::ModelGene{genes[position], {}}; };

    if (!recipe.triplet) {
        const PairCandidates candidates = scorePairCandidates(
            b0.data(), b1.data(), searched, n0, searched, n1, recipe.maxPairs, runtime);
        const std::vector<ScoreElement> pairs =
            selectPairCandidates(candidates, b0.data(), b1.data(), n0, n1, recipe.maxPairs);
        if (pairs.empty()) return learned;
        // sub still has all G columns while the pairs hold positions, so the gene list goes along
        // as the map.
        learned.voting = chooseVoting(sub, labels, pairs, &genes, recipe.voting);
        // Every selected pair is recorded, not only those that vote; votingRecords holds the
        // chosen count.
        for (const ScoreElement& e : pairs)
            m.records.push_back(pairRecord(sub, labels, e, geneOf(e.indexi), geneOf(e.indexj)));
        m.votingRecords = learned.voting.k;
        learned.best = pairs.front().primary;
    } else {
        const std::vector<ScoreElement> triplets =
            streamingTST(b0.data(), b1.data(), searched, n0, searched, n1, runtime);
        if (triplets.empty()) return learned;
        // Only the front triplet is used.
        const ScoreElement& e = triplets.front();
        m.records.push_back(tripletRecord(b0.data(), b1.data(), searched, n0, n1, e,
                                          geneOf(e.indexi), geneOf(e.indexj), geneOf(e.indexk)));
        m.votingRecords = 1;
        // Taken from the finished record, whose primary tripletRecord recomputes, and not from the
        // streamed score.
        learned.best = m.records.back().primary;
    }
    learned.found = true;
    return learned;
}

// The rule is learned from the columns i.index and j.index, so table must be full width; e
// supplies only the scores.
model::ModelRecord pairRecord(const RankedTable& table, const std::vector<float>& labels,
                              const ScoreElement& e, const model::ModelGene& i,
                              const model::ModelGene& j)
{
    model::ModelRecord r;
    r.genes = {i, j};
    r.primary = e.primary;
    r.secondary = e.secondary;
    r.pair =
        model::learnPairRule(table.ranks, table.genes, table.samples, labels, i.index, j.index);
    return r;
}

// Two numberings meet here: e's indices address columns of the class blocks, while i, j and k are
// the table genes stored in the record.
model::ModelRecord tripletRecord(const float* block0, const float* block1, unsigned genes,
                                 unsigned n0, unsigned n1, const ScoreElement& e,
                                 const model::ModelGene& i, const model::ModelGene& j,
                                 const model::ModelGene& k)
{
    model::ModelRecord r;
    r.genes = {i, j, k};
    std::vector<float> p0, p1;
    // Fills p0 and p1 with the per-ordering probabilities of the two classes, and its return value
    // replaces e.primary.
    r.primary = CalculateTSTProbabilities(block0, block1, genes, n0, genes, n1, e.indexi, e.indexj,
                                          e.indexk, p0, p1);
    r.secondary = e.secondary;
    for (int o = 0; o < model::kOrderings; ++o) {
        r.triplet.probs0[o] = p0[o];
        r.triplet.probs1[o] = p1[o];
    }
    // Must follow the copy, since the votes are derived from the stored probabilities.
    model::tripletVotes(r.triplet.probs0.data(), r.triplet.probs1.data(), r.triplet.votes.data());
    return r;
}

std::vector<model::Call> callAll(const Learned& learned, const RankedTable& table)
{
    // One entry per gene use, in record order and with repeats: records (3, 8) and (3, 5) give 3,
    // 8, 3, 5.
    std::vector<unsigned> rows;
    for (const model::ModelRecord& r : learned.classifier.records)
        for (const model::ModelGene& g : r.genes) rows.push_back(g.index);
    return model::predict(learned.classifier, learned.classifier.votingRecords, table.ranks,
                          table.genes, table.samples, rows);
}

}  // namespace learn
}  // namespace velmora
