// Kernel benchmarks: the plain loops against the host backend's twins.
#pragma once

#include "BenchSupport.h"

namespace velmora {
namespace bench {

void runKernelBenchmarks(const Options& options);

}  // namespace bench
}  // namespace velmora
