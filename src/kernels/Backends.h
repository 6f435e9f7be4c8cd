// The one place where a backend is chosen.
#pragma once

#include "kernels/Runtime.h"

#include <memory>
#include <string>

namespace velmora {

/// The backend the program uses. Chosen on first use: the CUDA backend when it
/// was built and a GPU is present, otherwise the host backend. The environment
/// variable VELMORA_BACKEND=host|cuda forces one of them.
Runtime& activeRuntime();

/// The same, its host backend (when it is the one chosen) on `hostThreads`
/// threads (0: ThreadPool::defaultThreads()). Only the first call of either
/// form makes the backend; later calls return it as it is.
Runtime& activeRuntime(unsigned hostThreads);

/// Builds a fresh runtime by name ("host" or "cuda"); null when the named
/// backend is not available in this build or on this machine.
std::unique_ptr<Runtime> makeRuntime(const std::string& name);

/// A host backend of its own with the given number of threads (for work that
/// runs many small searches side by side).
std::unique_ptr<Runtime> makeHostRuntime(unsigned threads);

}  // namespace velmora
