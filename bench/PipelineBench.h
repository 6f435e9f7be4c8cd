// Whole-pipeline stage timings on a real expression table, and the loading
// stages (parse, rank) on one thread against all threads.
#pragma once

#include "BenchSupport.h"

#include <string>

namespace velmora {
namespace bench {

/// Times parse, rank, filter, pair search, disjoint selection,
/// cross-validation and triplet search on the table at `path` (probe names in
/// the first field), prints each stage's share of a tsp run, the slowest
/// stage, the parse rate and the peak memory against the score-matrix bound.
/// Returns false when the table cannot be read.
bool runPipelineBenchmark(const std::string& path, const Options& options);

/// Times the parse and the ranking of a generated table of 54,675 probes x 100
/// samples (written to a scratch file) and of the table at `path` when it
/// exists, each on one thread and on all threads, and prints the times and
/// rates side by side.
void runLoadingBenchmark(const std::string& path, const Options& options);

}  // namespace bench
}  // namespace velmora
