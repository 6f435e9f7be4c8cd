// velmora input_filename predict --model FILE [-p] [-o output_filename] [--k K]:
// a saved classifier applied to the samples of another table.
#pragma once

#include "main/Options.h"

namespace velmora {

/// Reads the model and the table and writes one line per sample (its
/// number, its label, the class the model calls, the mean vote and each
/// voting record's vote) to the report stream. Returns what standard error
/// should say of how the calls match the labels once they are in place
/// (empty when no sample is labelled 0 or 1); errors throw. Notes go to
/// standard error when `speak`.
std::string runPrediction(const RunSettings& settings, RunOutputs& outputs, bool speak);

}  // namespace velmora
