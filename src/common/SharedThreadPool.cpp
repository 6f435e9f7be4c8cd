/*
 * Hands out one function-local static pool, constructed once even under concurrent first calls.
 */
#include "common/SharedThreadPool.h"

namespace velmora {

ThreadPool& sharedThreadPool()
{
    static ThreadPool pool(ThreadPool::defaultThreads());
    return pool;
}

}  // namespace velmora
