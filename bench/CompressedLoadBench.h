// Loading a gzip-compressed table against the plain one.
#pragma once

#include "BenchSupport.h"

#include <string>

namespace velmora {
namespace bench {

/// Writes the table at `path` gzip-compressed (zlib level 6, one member, as
/// gzip makes it) and as BGZF to scratch files and times loading the plain
/// table and the compressed one (the default: in chunks on the threads;
/// streamed through zlib; whole through libdeflate) side by side (the loads
/// taking turns, best of the repeats) on 1, 2 and all threads. Prints the
/// times and ratios of the load (the parse) and of the whole loading step of
/// a run (the parse and the ranks), the first loads, and whether the default
/// compressed load on all threads is at most twice the plain load.
void runCompressedLoadingBenchmark(const std::string& path, const Options& options);

}  // namespace bench
}  // namespace velmora
