// The blocks of the extensions after the report: the k-TSP classifier, the
// external cross-validation and the permutation test.
#pragma once

#include "cluster/Cluster.h"
#include "kernels/Runtime.h"
#include "learn/Training.h"
#include "main/Loading.h"
#include "main/Options.h"
#include "model/Model.h"

#include <cstdio>

namespace velmora {

/// The recipe of a run: how its settings ask to learn.
learn::LearnRecipe recipeOf(const RunSettings& settings);

/// Refuses validations whose results (the out-of-fold calls, the null
/// distribution) would not fit in the host memory still free, before anything
/// is learned. Throws RunError naming the options.
void checkValidationMemory(const RunSettings& settings, unsigned samples);

/// Runs the validations the settings ask for on the table (progress bars on
/// standard error), writes their blocks to out in order, and keeps them in
/// the model's blocks.
void writeExtensions(const RunSettings& settings, const LoadedTable& table,
                     const learn::TrainingRun& run, Runtime& runtime, Cluster& cluster,
                     std::FILE* out, model::Model& blocks);

}  // namespace velmora
