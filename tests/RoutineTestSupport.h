// Test helpers for the device routines (TSP, DisjointPairKernel, TST): a host
// runtime that records every launch, and a driver that makes every device
// allocation, page-locked allocation and copy of a routine fail in turn.
#pragma once

#include "common/ScoreElement.h"
#include "error/GeneralException.h"
#include "kernels/cpu/HostRuntime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace routine_test {

using velmora::HostRuntime;

/// The host backend, with every launch recorded, every new buffer filled with
/// garbage and, when set, a fixed amount of free device memory.
class RecordingRuntime : public HostRuntime {
public:
    template <class Args>
    struct Launch {
        velmora::LaunchShape shape;
        Args args;
    };

    std::optional<std::size_t> freeMemory;
    std::vector<Launch<velmora::PairKernelArgs>> pairLaunches;
    std::vector<Launch<velmora::TripletKernelArgs>> tripletLaunches;
    std::vector<Launch<velmora::MaxKernelArgs>> maxLaunches;
    std::vector<Launch<velmora::ClearKernelArgs>> clearLaunches;
    // The class blocks on the device as the last score launch read them.
    std::vector<float> launchedClass1, launchedClass2;

    // Fresh buffers hold garbage on a real device: fill them with bytes 0x7f
    // (floats of about 3.4e38, which would win any maximum search) so that a
    // routine that relies on them being zero shows it.
    bool malloc(void** ptr, std::size_t bytes) override
    {
        const bool ok = HostRuntime::malloc(ptr, bytes);
        if (ok) std::memset(*ptr, 0x7f, bytes);
        return ok;
    }
    bool mallocHost(void** ptr, std::size_t bytes) override
    {
        const bool ok = HostRuntime::mallocHost(ptr, bytes);
        if (ok) std::memset(*ptr, 0x7f, bytes);
        return ok;
    }

    std::size_t availableMemory() const override
    {
        return freeMemory ? *freeMemory : HostRuntime::availableMemory();
    }
    bool launch(const velmora::LaunchShape& s, const velmora::PairKernelArgs& a) override
    {
        pairLaunches.push_back({s, a});
        keepClassBlocks(a.class1, a.n1, a.class2, a.n2, a.m);
        return HostRuntime::launch(s, a);
    }
    bool launch(const velmora::LaunchShape& s, const velmora::TripletKernelArgs& a) override
    {
        tripletLaunches.push_back({s, a});
        keepClassBlocks(a.class1, a.n1, a.class2, a.n2, a.m);
        return HostRuntime::launch(s, a);
    }
    bool launch(const velmora::LaunchShape& s, const velmora::MaxKernelArgs& a) override
    {
        maxLaunches.push_back({s, a});
        return HostRuntime::launch(s, a);
    }
    bool launch(const velmora::LaunchShape& s, const velmora::ClearKernelArgs& a) override
    {
        clearLaunches.push_back({s, a});
        return HostRuntime::launch(s, a);
    }

private:
    void keepClassBlocks(const float* c1, unsigned n1, const float* c2, unsigned n2, unsigned m)
    {
        launchedClass1.assign(c1, c1 + std::size_t(n1) * m);
        launchedClass2.assign(c2, c2 + std::size_t(n2) * m);
    }
};

inline bool sameShape(const velmora::Dim3& d, unsigned x, unsigned y, unsigned z)
{
    return d.x == x && d.y == y && d.z == z;
}

/// The text a GeneralException built from message and origin carries.
inline std::string composed(const std::string& message, const std::string& origin)
{
    return message + " <" + origin + ">";
}

/// The host backend as a device of its own memory would be: the searches
/// then stage their class blocks through page-locked buffers and upload them.
class SeparateMemoryRuntime : public HostRuntime {
public:
    bool deviceMemoryIsHostMemory() const override { return false; }
};

/// Where driveEveryFailure's runtime keeps its device buffers.
enum class DeviceMemory { Host, Separate };

/// Runs call with the n-th call of each failure kind failing, n = 1, 2, ...
/// until a run goes through. Every failing run must throw exactly the kind's
/// message with origin and leave no buffer behind; the successful run too.
/// Returns, per kind (device alloc, host alloc, to device, from device,
/// launch, synchronisation), how many calls could be made to fail.
inline std::vector<long> driveEveryFailure(const std::string& origin,
                                           const std::function<void(HostRuntime&)>& call,
                                           DeviceMemory memory = DeviceMemory::Host)
{
    struct Kind {
        long HostRuntime::FailurePlan::*field;
        const char* message;
    };
    const Kind kinds[] = {
        {&HostRuntime::FailurePlan::deviceAlloc, "Memory allocating failure on the GPU."},
        {&HostRuntime::FailurePlan::hostAlloc, "Memory allocating failure on the host."},
        {&HostRuntime::FailurePlan::toDevice, "Error copying memory to the GPU."},
        {&HostRuntime::FailurePlan::fromDevice, "Error copying memory from the GPU."},
        {&HostRuntime::FailurePlan::launch, "Kernel launch failure on the GPU."},
        {&HostRuntime::FailurePlan::synchronize, "Error running a kernel on the GPU."},
    };
    std::vector<long> failures;
    for (const Kind& kind : kinds) {
        long n = 1;
        for (;; ++n) {
            std::unique_ptr<HostRuntime> runtime = memory == DeviceMemory::Host
                                                       ? std::make_unique<HostRuntime>()
                                                       : std::make_unique<SeparateMemoryRuntime>();
            HostRuntime& rt = *runtime;
            HostRuntime::FailurePlan plan;
            plan.*kind.field = n;
            rt.setFailurePlan(plan);
            bool failed = false;
            try {
                call(rt);
            } catch (const GeneralException& e) {
                failed = true;
                EXPECT_EQ(e.what(), composed(kind.message, origin)) << "call " << n;
            }
            EXPECT_EQ(rt.counters().liveDevice, 0) << kind.message << " call " << n;
            EXPECT_EQ(rt.counters().liveHost, 0) << kind.message << " call " << n;
            if (!failed) break;
            if (n > 10000) {
                ADD_FAILURE() << "no end to the failures of " << kind.message;
                break;
            }
        }
        failures.push_back(n - 1);
    }
    return failures;
}

/// A record as a failing test names it: its genes and both scores.
inline std::string recordText(const ScoreElement& e)
{
    std::ostringstream out;
    out << "(i " << e.indexi << ", j " << e.indexj << ", k " << e.indexk << ") " << e.primary
        << " / " << e.secondary;
    return out.str();
}

/// Records compared field by field through their bits.
inline ::testing::AssertionResult sameRecords(const std::vector<ScoreElement>& want,
                                              const std::vector<ScoreElement>& got)
{
    if (want.size() != got.size())
        return ::testing::AssertionFailure()
               << want.size() << " records wanted, " << got.size() << " found";
    for (std::size_t r = 0; r < want.size(); ++r)
        if (std::memcmp(&want[r], &got[r], sizeof(ScoreElement)) != 0)
            return ::testing::AssertionFailure()
                   << "record " << r << ": want " << recordText(want[r]) << ", got "
                   << recordText(got[r]);
    return ::testing::AssertionSuccess();
}

/// samples x genes values, sample-major. tieHeavy draws from 1..4 only.
inline std::vector<float> randomBlock(std::mt19937& rng, unsigned samples, unsigned genes,
                                      bool tieHeavy)
{
    std::vector<float> block(std::size_t(samples) * genes);
    std::uniform_int_distribution<int> few(1, 4);
    std::uniform_real_distribution<float> many(1.0f, 100.0f);
    for (float& v : block) v = tieHeavy ? static_cast<float>(few(rng)) : many(rng);
    return block;
}

/// The staged form of a class block: rows of padded values, zeros beyond genes.
inline std::vector<float> staged(const std::vector<float>& block, unsigned samples,
                                 unsigned genes, unsigned padded)
{
    std::vector<float> out(std::size_t(samples) * padded, 0.0f);
    for (std::size_t s = 0; s < samples; ++s)
        for (std::size_t g = 0; g < genes; ++g) out[s * padded + g] = block[s * genes + g];
    return out;
}

/// A small real table: the first probes of the ALL B-/T-cell data, ranked
/// within each sample (ties get the mean of their ranks), split by class into
/// sample-major blocks.
struct RealTable {
    unsigned genes = 0;
    unsigned samples1 = 0, samples2 = 0;
    std::vector<float> class1, class2;
};

inline RealTable loadRealTable(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<std::vector<float>> rows;  // rows[0]: labels, then one row per probe
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, field, '\t');  // row name
        std::vector<float> values;
        while (std::getline(fields, field, '\t')) values.push_back(std::stof(field));
        rows.push_back(std::move(values));
    }
    RealTable t;
    t.genes = static_cast<unsigned>(rows.size() - 1);
    const std::size_t samples = rows[0].size();
    for (std::size_t s = 0; s < samples; ++s) {
        std::vector<std::size_t> order(t.genes);
        for (std::size_t g = 0; g < t.genes; ++g) order[g] = g;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return rows[a + 1][s] < rows[b + 1][s]; });
        std::vector<float> rank(t.genes);
        for (std::size_t lo = 0; lo < order.size();) {
            std::size_t hi = lo;
            while (hi + 1 < order.size() && rows[order[hi + 1] + 1][s] == rows[order[lo] + 1][s])
                ++hi;
            const float mean = static_cast<float>(lo + hi + 2) / 2.0f;
            for (std::size_t q = lo; q <= hi; ++q) rank[order[q]] = mean;
            lo = hi + 1;
        }
        std::vector<float>& block = rows[0][s] == 0.0f ? t.class1 : t.class2;
        block.insert(block.end(), rank.begin(), rank.end());
        (rows[0][s] == 0.0f ? t.samples1 : t.samples2) += 1;
    }
    return t;
}

}  // namespace routine_test
