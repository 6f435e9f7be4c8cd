// The figures the triplet search is judged by: the matrix search (TST, one
// P x P score matrix per third gene) against the search without score
// matrices (streamingTST), side by side in one run, on tst -p -N 3000 of the
// table; the whole unfiltered tst -p run of the velmora binary, its time,
// peak and report against the matrix search's report; and triplet-samples
// per second per core of both. Every measured run is a child process of its
// own (ChildProcess.h); each target is printed as "target: ... met" or
// "NOT met".
#pragma once

#include "BenchSupport.h"

#include <string>

namespace velmora {
namespace bench {

/// Where the matrix search's unfiltered run on the table is kept: it takes
/// minutes, so it is measured once (--tst-matrix-unfiltered) and its figures
/// and report compared with on every run.
std::string tripletReferencePath();

/// Prints the figures for the table at `path` (probe names in the first
/// field). measureMatrix: run the matrix search unfiltered now and write its
/// figures to tripletReferencePath(); otherwise read them from there.
/// --quick leaves the unfiltered run out. Needs the launcher (startLauncher).
void runTripletBenchmarks(const std::string& path, const Options& options, bool measureMatrix);

/// The work of a measured child, reported on standard output one
/// "key<TAB>values" line at a time:
///   --child triplets matrix|streaming FILE N
/// the search alone on the table's class blocks (the top N genes by rank sum,
/// all for N = 0), with the report blocks of its best triplet.
int runTripletChild(int argc, char** argv);

}  // namespace bench
}  // namespace velmora
