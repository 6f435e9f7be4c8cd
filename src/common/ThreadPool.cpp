#include "common/ThreadPool.h"

#include <sched.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_PAUSE() _mm_pause()
#else
#define VELMORA_PAUSE() std::this_thread::yield()
#endif

namespace velmora {

namespace {

// How long an idle worker keeps polling for the next job before it sleeps,
// and how long the caller polls for the end of a job.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

ThreadPool::ThreadPool(unsigned threads)
{
    if (threads < 1) threads = 1;
    workers_.reserve(threads - 1);
    for (unsigned id = 1; id < threads; ++id) workers_.emplace_back([this, id] { workerLoop(id); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

unsigned ThreadPool::machineCores()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

unsigned ThreadPool::usableCores()
{
    // A process bound to some cores (taskset, a scheduler's allocation, an
    // MPI binding) gains nothing from threads beyond them.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count >= 1) return std::min(static_cast<unsigned>(count), machineCores());
    }
    return machineCores();
}

namespace {

std::atomic<unsigned> processShare{0};

}  // namespace

void ThreadPool::setProcessShare(unsigned threads) { processShare.store(threads); }

unsigned ThreadPool::defaultThreads()
{
    unsigned threads = usableCores();
    const unsigned share = processShare.load();
    if (share != 0 && std::getenv("VELMORA_THREADS") == nullptr) return std::min(share, threads);
    if (const char* env = std::getenv("VELMORA_THREADS")) {
        // Only a plain positive decimal integer counts; anything else is ignored.
        char* end = nullptr;
        errno = 0;
        const long wanted = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && errno == 0 && wanted >= 1 && env[0] >= '0' &&
            env[0] <= '9' && static_cast<unsigned long>(wanted) < threads)
            threads = static_cast<unsigned>(wanted);
    }
    return threads;
}

bool ThreadPool::runUnits(Job& job, unsigned worker)
{
    // The first workers to arrive take part, up to the job's thread count.
    if (worker != 0 && job.joined.fetch_add(1, std::memory_order_relaxed) + 1 >= job.participants)
        return false;
    bool last = false;
    for (;;) {
        const std::size_t unit = job.next.fetch_add(1, std::memory_order_relaxed);
        if (unit >= job.units) break;
        try {
            job.call(job.ctx, unit, worker);
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
        }
        if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.units) last = true;
    }
    return last;
}

void ThreadPool::run(std::size_t units, unsigned threads, void* ctx, Call call)
{
    auto job = std::make_shared<Job>();
    job->ctx = ctx;
    job->call = call;
    job->units = units;
    job->participants = threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();

    runUnits(*job, 0);

    // Wait for the units other workers are still running: poll first, then sleep.
    const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    while (job->done.load(std::memory_order_acquire) != units &&
           std::chrono::steady_clock::now() < spinUntil)
        VELMORA_PAUSE();
    if (job->done.load(std::memory_order_acquire) != units) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == units; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

void ThreadPool::workerLoop(unsigned id)
{
    unsigned long long seen = 0;
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
        while (generation_.load(std::memory_order_acquire) == seen &&
               std::chrono::steady_clock::now() < spinUntil)
            VELMORA_PAUSE();
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
            if (stop_.load(std::memory_order_relaxed)) return;
            seen = generation_.load(std::memory_order_acquire);
            job = job_;
        }
        if (job && runUnits(*job, id)) {
            // This worker finished the job's last unit: the caller may be asleep.
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_all();
        }
    }
}

}  // namespace velmora
