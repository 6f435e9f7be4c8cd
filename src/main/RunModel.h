// The model file of a tsp or tst run: the learned classifier as data.
#pragma once

#include "main/TrainingRun.h"
#include "model/Model.h"
#include "pairs/LOOCV.h"

namespace velmora {

/// The model of a pair run: every record of the disjoint-pair list with the
/// rule it votes by (learned on all samples), the leave-one-out figures, and
/// the first votingRecords records voting.
model::Model pairModel(const TrainingRun& run, const LoocvFigures& loocv, unsigned votingRecords);

/// The model of a triplet run: every record with its six ordering
/// probabilities per class (on the searched class blocks) and each
/// ordering's vote; a record's primary score is its (S + 2) / 4 score, as the
/// report gives it for the best one.
model::Model tripletModel(const TrainingRun& run);

}  // namespace velmora
