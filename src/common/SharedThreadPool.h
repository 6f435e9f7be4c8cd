// The process-wide thread pool of the host-side work outside the backends:
// loading the table (number conversion) and ranking it.
#pragma once

#include "common/ThreadPool.h"

namespace velmora {

/// The shared pool: ThreadPool::defaultThreads() workers, created on first
/// use and kept until the process ends. One caller at a time, like any pool.
ThreadPool& sharedThreadPool();

}  // namespace velmora
