// A persistent pool of worker threads (the host backend's launches, the
// parser's number conversion and ranking).
//
// The caller of parallelFor takes part as worker 0, so a pool of size N keeps
// N - 1 threads of its own. Work units are handed out one at a time from a
// shared counter, so units of unequal cost (the rows of a triangle) balance
// themselves. A job is over when its last unit is done, whether or not every
// worker has looked at it yet: a worker that the system has not scheduled in
// time (the machine may be busy with other work) never holds up a launch.
// Workers spin briefly after a job before they go to sleep, which keeps the
// start-up cost of a run of short launches low.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmora {

class ThreadPool {
public:
    /// A pool of `threads` workers in all (the caller included); at least 1.
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    /// Calls body(unit, worker) for every unit in [0, units), each exactly once,
    /// spread over the workers; returns when all have finished. The worker
    /// number is below size(). At most `threads` workers take part (0: all of
    /// them); a small job runs faster on a few threads than on many. Not
    /// reentrant: body must not call parallelFor. An exception thrown by body
    /// is rethrown here after all units are done.
    template <class Body>
    void parallelFor(std::size_t units, Body&& body, unsigned threads = 0)
    {
        if (units == 0) return;
        if (threads == 0 || threads > size()) threads = size();
        if (threads == 1 || units == 1) {
            for (std::size_t u = 0; u < units; ++u) body(u, 0u);
            return;
        }
        using B = std::remove_reference_t<Body>;
        run(units, threads, &body, [](void* ctx, std::size_t unit, unsigned worker) {
            (*static_cast<B*>(ctx))(unit, worker);
        });
    }

    /// Threads to use by default: the cores this process may run on, lowered
    /// by the environment variable VELMORA_THREADS when it holds an integer >= 1,
    /// or the process's own share when one was set (setProcessShare).
    static unsigned defaultThreads();

    /// The threads this process should use when it shares its machine with
    /// other processes of one run (0: no share, the default above). Set once,
    /// before any pool is made; VELMORA_THREADS still wins.
    static void setProcessShare(unsigned threads);

    /// The machine's cores (at least 1).
    static unsigned machineCores();

    /// The cores this process may run on: its CPU affinity, at most the
    /// machine's cores.
    static unsigned usableCores();

private:
    using Call = void (*)(void*, std::size_t, unsigned);

    // One parallelFor. Workers that arrive late keep it alive through their
    // shared pointer, find no unit left and never touch the caller's body.
    struct Job {
        void* ctx = nullptr;
        Call call = nullptr;
        std::size_t units = 0;
        unsigned participants = 0;        // the caller included
        std::atomic<unsigned> joined{0};  // workers that have taken part so far
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> done{0};
        std::mutex errorMutex;
        std::exception_ptr error;
    };

    void run(std::size_t units, unsigned threads, void* ctx, Call call);
    void workerLoop(unsigned id);
    // Runs units of the job; true when this call finished its last unit.
    static bool runUnits(Job& job, unsigned worker);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> generation_{0};
    std::shared_ptr<Job> job_;  // guarded by mutex_
};

}  // namespace velmora
