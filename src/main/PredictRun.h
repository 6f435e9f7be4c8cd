// velmora input_filename predict --model FILE [-p] [-o output_filename] [--k K]:
// a saved classifier applied to the samples of another table.
#pragma once

#include "main/Options.h"

namespace velmora {

/// Reads the model and the table, ranks the table within samples as training
/// did, and writes one line per sample (its number, its label, the class the
/// model calls and the mean vote) to the report stream; when any sample is
/// labelled 0 or 1, how the calls match the labels goes to standard error.
/// Returns the exit status (0); errors throw.
int runPrediction(const RunSettings& settings, RunOutputs& outputs);

}  // namespace velmora
