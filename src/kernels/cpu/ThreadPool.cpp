/*
 * Runs a job of numbered units on the calling thread and a fixed set of workers. run stores the
 * job's fields, advances generation_ and takes units as worker 0; the workers see the new
 * generation, draw from the same counter and sign off through pending_. run returns or rethrows
 * only after all have signed off, so the fields stay fixed during a job. There is one set of
 * fields, so calls to run must not overlap or nest.
 */
#include "kernels/cpu/ThreadPool.h"

#include <chrono>
#include <cstdlib>
#include <cerrno>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_PAUSE() _mm_pause()
#else
#define VELMORA_PAUSE() std::this_thread::yield()
#endif

namespace velmora {
namespace cpu {

namespace {

// How long an idle worker keeps polling for the next job before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

ThreadPool::ThreadPool(unsigned threads)
{
    if (threads < 1) threads = 1;
    workers_.reserve(threads - 1);
    // Ids start at 1 because the caller is worker 0; a pool of one thread has no workers.
    for (unsigned id = 1; id < threads; ++id) workers_.emplace_back([this, id] { workerLoop(id); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the generation advances, so a worker woken by the new generation also sees
        // the stop.
        stop_.store(true, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

// The variable can only lower the count: with 8 hardware threads, "4" gives 4, while "16", "0",
// "+4" and "4x" leave 8.
unsigned ThreadPool::defaultThreads()
{
    unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    if (const char* env = std::getenv("VELMORA_THREADS")) {
        // Only a plain positive decimal integer counts; anything else is ignored.
        char* end = nullptr;
        // strtol reports overflow through errno but does not clear it on success.
        errno = 0;
        const long wanted = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && errno == 0 && wanted >= 1 && env[0] != '+' &&
            env[0] != ' ' && static_cast<unsigned long>(wanted) < threads)
            threads = static_cast<unsigned>(wanted);
    }
    return threads;
}

void ThreadPool::runUnits(unsigned worker)
{
    for (;;) {
        const std::size_t unit = next_.fetch_add(1, std::memory_order_relaxed);
        if (unit >= units_) break;
        try {
            call_(ctx_, unit, worker);
        } catch (...) {
            // The first exception is kept and the remaining units still run.
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
    }
}

void ThreadPool::run(std::size_t units, void* ctx, Call call)
{
    ctx_ = ctx;
    call_ = call;
    units_ = units;
    next_.store(0, std::memory_order_relaxed);
    // Must precede the new generation, or a fast worker would count down from the old value.
    pending_.store(static_cast<unsigned>(workers_.size()), std::memory_order_relaxed);
    error_ = nullptr;
    {
        // Without the lock, the notification could fall between a worker's check and its sleep and
        // be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();

    runUnits(0);

    // Wait for every worker to have left the job: spin first, then sleep.
    const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    while (pending_.load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < spinUntil)
        VELMORA_PAUSE();
    if (pending_.load(std::memory_order_acquire) != 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
    }
    if (error_) {
        std::exception_ptr e = error_;
        error_ = nullptr;
        std::rethrow_exception(e);
    }
}

void ThreadPool::workerLoop(unsigned id)
{
    unsigned long long seen = 0;
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
        while (generation_.load(std::memory_order_acquire) == seen &&
               std::chrono::steady_clock::now() < spinUntil)
            VELMORA_PAUSE();
        if (generation_.load(std::memory_order_acquire) == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
        }
        if (stop_.load(std::memory_order_acquire)) return;
        // No job can be skipped here: run cannot start another until this worker has lowered
        // pending_.
        seen = generation_.load(std::memory_order_acquire);
        runUnits(id);
        // Only the last worker to leave sees 1 and wakes run.
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

}  // namespace cpu
}  // namespace velmora
