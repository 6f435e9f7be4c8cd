// The figure of a run (--plot): the voting pairs' own values, or the best
// triplet's ordering probabilities.
#pragma once

#include "learn/Training.h"
#include "main/Loading.h"

#include <string>

namespace velmora {

/// The bytes of the figure of the run on the table, in the format that the
/// file name's extension names.
std::string figureOf(const LoadedTable& table, const learn::TrainingRun& run,
                     const std::string& fileName);

}  // namespace velmora
