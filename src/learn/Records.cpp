/*
 * Joins the scores of one search result to the rule it votes by. A pair's rule is learned from the
 * table's ranks, a triplet's from ordering probabilities computed on the class blocks, so the two
 * address genes differently.
 */
#include "learn/Records.h"

#include "model/DecisionRules.h"
#include "triplets/TSTProbabilities.h"

namespace velmora {
namespace learn {

model::ModelRecord pairRecord(const RankedTable& table, const std::vector<float>& labels,
                              const ScoreElement& e, const model::ModelGene& i,
                              const model::ModelGene& j)
{
    model::ModelRecord r;
    r.genes = {i, j};
    r.primary = e.primary;
    r.secondary = e.secondary;
    // Takes the table's gene numbers from i and j; e.indexi and e.indexj are positions among the
    // genes searched, which differ once a filter has run.
    r.pair =
        model::learnPairRule(table.ranks, table.genes, table.samples, labels, i.index, j.index);
    return r;
}

model::ModelRecord tripletRecord(const float* block0, const float* block1, unsigned genes,
                                 unsigned n0, unsigned n1, const ScoreElement& e,
                                 const model::ModelGene& i, const model::ModelGene& j,
                                 const model::ModelGene& k)
{
    model::ModelRecord r;
    r.genes = {i, j, k};
    std::vector<float> p0, p1;
    // Here the positions in e are right, as the blocks hold just the genes searched. The score is
    // computed afresh because train() rescales e.primary for the first triplet alone.
    r.primary = CalculateTSTProbabilities(block0, block1, genes, n0, genes, n1, e.indexi, e.indexj,
                                          e.indexk, p0, p1);
    r.secondary = e.secondary;
    for (int o = 0; o < model::kOrderings; ++o) {
        r.triplet.probs0[o] = p0[o];
        r.triplet.probs1[o] = p1[o];
    }
    model::tripletVotes(r.triplet.probs0.data(), r.triplet.probs1.data(), r.triplet.votes.data());
    return r;
}

}  // namespace learn
}  // namespace velmora
