// Loading a gzip-compressed table against the plain one.
#pragma once

#include "BenchSupport.h"

#include <string>

namespace velmora {
namespace bench {

/// Writes the table at `path` gzip-compressed (zlib level 6, as gzip makes
/// it) to a scratch file and times loading the plain table and the
/// compressed one, streamed through zlib and whole through libdeflate, side
/// by side (the loads taking turns, best of the repeats) on 1, 2 and all
/// threads. Prints the times, the ratios and whether the compressed load of
/// the default engine on all threads is at most twice the plain load.
void runCompressedLoadingBenchmark(const std::string& path, const Options& options);

}  // namespace bench
}  // namespace velmora
