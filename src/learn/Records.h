// The records of a classifier with the rules they vote by, learned on the
// training samples.
#pragma once

#include "common/ScoreElement.h"
#include "learn/RankedTable.h"
#include "model/Model.h"

#include <vector>

namespace velmora {
namespace learn {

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
