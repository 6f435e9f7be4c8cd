// The model file of a run: what it trained, with the names of its genes.
#pragma once

#include "learn/TableInfo.h"
#include "learn/Training.h"
#include "model/Model.h"

#include <string>

namespace velmora {
namespace learn {

/// The classifier of the run as a model: its records and rules with the
/// genes' names, the filter, the leave-one-out figures, the voting records,
/// and the facts of the training (velmora's version, the file, the backend).
/// Every record of the run carries its rule (train with everyTripletRule for
/// a triplet run).
model::Model modelOf(const TrainingRun& run, const TableInfo& table, const std::string& version,
                     const std::string& backend);

/// The k-TSP block of the run's voting pairs; ranged when K was chosen from
/// the range first .. last.
model::VotingBlock votingBlockOf(const VotingChoice& choice, bool ranged, unsigned first,
                                 unsigned last);

}  // namespace learn
}  // namespace velmora
