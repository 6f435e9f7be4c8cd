// Whole-pipeline stage timings on a real expression table.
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

}  // namespace bench
}  // namespace velmora
