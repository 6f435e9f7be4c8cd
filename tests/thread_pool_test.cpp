// The thread pool of the host-side work: how many threads it takes by
// default (the environment, the cores the process is bound to, a share of a
// machine that several processes of a run share), and that it runs every
// unit once and passes errors on.
#include "common/ThreadPool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using velmora::ThreadPool;

TEST(ThreadPool, ThreadCountFromTheEnvironment)
{
    // The expected counts are built from this value, so the cases hold on a machine of any size:
    // on one core "2" gives min(1, 2) = 1.
    const unsigned hw = ThreadPool::usableCores();
    struct Case {
        const char* value;
        unsigned want;
    };
    // A value counts only if the whole string is a positive number, and it is then capped at the
    // usable cores. Zero, a negative number, trailing letters, a leading space and an empty string
    // all fall back to hw.
    const Case cases[] = {
        {"1", 1},       {"2", std::min(hw, 2u)},
        {"100000", hw}, {"0", hw},
        {"-3", hw},     {"abc", hw},
        {"2x", hw},     {"", hw},
        {" 2", hw},
    };
    for (const Case& c : cases) {
        ::setenv("VELMORA_THREADS", c.value, 1);
        EXPECT_EQ(ThreadPool::defaultThreads(), c.want) << "'" << c.value << "'";
    }
    ::unsetenv("VELMORA_THREADS");
    EXPECT_EQ(ThreadPool::defaultThreads(), hw);
}

TEST(ThreadPool, DefaultKeepsToTheCoresTheProcessIsBoundTo)
{
    // Affinity belongs to a thread: bind a new one to a single core.
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    // The affinity mask can lower the count, but the result stays within machineCores().
    EXPECT_EQ(ThreadPool::usableCores(),
              std::min<unsigned>(CPU_COUNT(&all), ThreadPool::machineCores()));
    unsigned bound = 0, threads = 0;
    // The thread writes both results before join() returns, so reading them afterwards needs no
    // atomics. The test's own thread keeps its mask.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Take the first core from the current mask, since core 0 may not be among those allowed.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        // On failure both results stay 0 and the expectations below fail.
        if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
        ::setenv("VELMORA_THREADS", "4", 1);
        bound = ThreadPool::usableCores();
        // The environment asks for 4, but one bound core caps it at 1.
        threads = ThreadPool::defaultThreads();
        ::unsetenv("VELMORA_THREADS");
    }).join();
    EXPECT_EQ(bound, 1u);
    EXPECT_EQ(threads, 1u);
}

TEST(ThreadPool, RunsEveryUnitOnceAndPassesErrorsOn)
{
    ThreadPool pool(4);
    // Fewer units than the 4 threads, then far more.
    for (std::size_t units : {1u, 3u, 1000u}) {
        std::vector<std::atomic<int>> seen(units);
        std::atomic<bool> badWorker{false};
        pool.parallelFor(units, [&](std::size_t u, unsigned worker) {
            // A count rather than a flag, so a unit run twice shows up as 2.
            seen[u].fetch_add(1);
            if (worker >= pool.size()) badWorker = true;
        });
        for (std::size_t u = 0; u < units; ++u) EXPECT_EQ(seen[u].load(), 1) << u;
        EXPECT_FALSE(badWorker.load());
    }
    // The error thrown inside a unit must reach the caller of parallelFor with its type kept.
    EXPECT_THROW(pool.parallelFor(100,
                                  [](std::size_t u, unsigned) {
                                      if (u == 57) throw std::runtime_error("unit 57");
                                  }),
                 std::runtime_error);
    // Still usable afterwards.
    std::atomic<int> total{0};
    pool.parallelFor(10, [&](std::size_t, unsigned) { total.fetch_add(1); });
    EXPECT_EQ(total.load(), 10);
}

TEST(ThreadPool, ShareOfTheMachineLowersTheDefaultUnlessTheEnvironmentSaysOtherwise)
{
    const unsigned hw = ThreadPool::usableCores();
    ::unsetenv("VELMORA_THREADS");
    // The share is static state that outlives this test.
    ThreadPool::setProcessShare(1);
    EXPECT_EQ(ThreadPool::defaultThreads(), 1u);
    ThreadPool::setProcessShare(hw + 5);
    EXPECT_EQ(ThreadPool::defaultThreads(), hw);
    ::setenv("VELMORA_THREADS", "2", 1);
    // With the variable set, the share of 1 is ignored: the result is min(hw, 2).
    ThreadPool::setProcessShare(1);
    EXPECT_EQ(ThreadPool::defaultThreads(), std::min(hw, 2u));
    ::unsetenv("VELMORA_THREADS");
    // Zero removes the share, which also restores the default for later tests.
    ThreadPool::setProcessShare(0);
    EXPECT_EQ(ThreadPool::defaultThreads(), hw);
}

}  // namespace
