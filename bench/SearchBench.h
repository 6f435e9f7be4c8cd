// The figures the pair search and the validations are judged by: the matrix
// path against the streaming search, whole runs side by side, a whole run on
// a generated 54,675-probe table, the validations' whole runs, and a triplet
// search over MPI ranks against one process. Every run
// whose memory is reported is a child process of its own (ChildProcess.h);
// each target is printed as a line "target: ... met" or "NOT met".
#pragma once

#include "BenchSupport.h"

#include <string>

namespace velmora {
namespace bench {

/// Prints those figures for the table at `path` (probe names in the first
/// field); --quick leaves out the generated table and the permutation test.
/// Needs the launcher (startLauncher).
void runSearchBenchmarks(const std::string& path, const Options& options);

/// The work of a measured child (velmora_bench --child ...), reported on
/// standard output one "key<TAB>values" line at a time:
///   --child search matrix|streaming|secondary FILE REPEATS
///                                                  the pair search alone (secondary:
///                                                  streaming, selected in the secondary order)
///   --child run matrix|streaming FILE              a whole unfiltered tsp run
/// Returns the exit status.
int runBenchChild(int argc, char** argv);

}  // namespace bench
}  // namespace velmora
