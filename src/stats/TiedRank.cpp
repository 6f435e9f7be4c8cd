// Tied ranking.
//
// Values are ordered by (value, position), equal values by position, and the
// sorted list is walked once: a run of t equal values that occupies ranks
// r+1 .. r+t gets the single-precision run sum (r+1) + ... + (r+t), summed in
// that order, divided by t.
//
// The sort uses one 64-bit key per value: the value's bits mapped so that
// unsigned order is float order (with -0 folded onto +0, since they compare
// equal) in the high half, the position in the low half. For every non-NaN
// input that is the same order as sorting (value, position) pairs, and it is a
// total order even with NaNs present, so NaNs cannot upset the sort.
//
// Groups are independent, so spreading them over threads changes nothing in
// any group's arithmetic.
#include "stats/TiedRank.h"

#include "common/SharedThreadPool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Groups are handed to the threads in units of at least this many values, so
// that many small groups do not each pay for a unit; an array of one unit is
// ranked on the calling thread.
constexpr std::size_t kUnitValues = 16384;

struct Scratch {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> scratch;
};

std::uint32_t orderedBits(float value)
{
    if (value == 0.0f)
        value = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Sorts the keys ascending. Large groups use a least-significant-digit radix
// sort on the value half: it is stable and the keys start in position order,
// so equal values stay in position order, exactly as a full comparison sort
// of the keys would leave them.
void sortKeys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch)
{
    const std::size_t n = keys.size();
    if (n < 512) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    scratch.resize(n);
    constexpr unsigned digitBits = 11;
    constexpr std::size_t buckets = std::size_t(1) << digitBits;
    std::size_t count[buckets];
    for (unsigned shift = 32; shift < 64; shift += digitBits) {
        std::fill(count, count + buckets, std::size_t(0));
        for (std::uint64_t key : keys)
            ++count[(key >> shift) & (buckets - 1)];
        if (count[(keys[0] >> shift) & (buckets - 1)] == n)
            continue;  // every key has this digit: the pass would change nothing
        std::size_t next = 0;
        for (std::size_t& c : count) {
            const std::size_t here = c;
            c = next;
            next += here;
        }
        for (std::uint64_t key : keys)
            scratch[count[(key >> shift) & (buckets - 1)]++] = key;
        keys.swap(scratch);
    }
}

void rankGroup(const float* values, std::size_t n, float* ranks, std::vector<std::uint64_t>& keys,
               std::vector<std::uint64_t>& scratch)
{
    if (n == 0)
        return;
    keys.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = (std::uint64_t(orderedBits(values[i])) << 32) | std::uint64_t(i);
    sortKeys(keys, scratch);

    auto position = [&keys](std::size_t j) { return static_cast<std::uint32_t>(keys[j]); };
    auto closeRun = [&](std::size_t stop, unsigned t, float sum) {
        const float average = sum / static_cast<float>(t);
        for (std::size_t k = stop - t; k < stop; ++k)
            ranks[position(k)] = average;
    };

    unsigned r = 1;
    unsigned t = 1;
    float sum = 1.0f;
    ranks[position(0)] = 1.0f;
    for (std::size_t j = 1; j < n; ++j) {
        if (values[position(j)] == values[position(j - 1)]) {
            ++t;
            ++r;
            sum += static_cast<float>(r);
            continue;
        }
        if (t > 1) {
            closeRun(j, t, sum);
            t = 1;
        }
        ++r;
        sum = static_cast<float>(r);
        ranks[position(j)] = static_cast<float>(r);
    }
    if (t > 1)
        closeRun(n, t, sum);
}

}  // namespace

void tiedrank(const std::vector<float>& values, std::vector<float>& ranks)
{
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> scratch;
    if (&values == &ranks) {
        const std::vector<float> copy(values);
        ranks.assign(copy.size(), 0.0f);
        rankGroup(copy.data(), copy.size(), ranks.data(), keys, scratch);
        return;
    }
    ranks.assign(values.size(), 0.0f);
    rankGroup(values.data(), values.size(), ranks.data(), keys, scratch);
}

float* TiedRank(const float* data, unsigned n, unsigned m, velmora::ThreadPool* pool)
{
    const std::size_t groupSize = n;
    const std::size_t groups = m;
    std::unique_ptr<float[]> result(new float[groupSize * groups]);
    const std::size_t perUnit =
        std::max<std::size_t>(1, kUnitValues / std::max<std::size_t>(1, groupSize));
    const std::size_t units = (groups + perUnit - 1) / perUnit;
    if (units <= 1) {
        Scratch s;
        for (std::size_t i = 0; i < groups; ++i)
            rankGroup(data + i * groupSize, groupSize, result.get() + i * groupSize, s.keys,
                      s.scratch);
        return result.release();
    }
    velmora::ThreadPool& threads = pool ? *pool : velmora::sharedThreadPool();
    std::vector<Scratch> scratch(threads.size());
    threads.parallelFor(units, [&](std::size_t unit, unsigned worker) {
        Scratch& s = scratch[worker];
        const std::size_t last = std::min(groups, (unit + 1) * perUnit);
        for (std::size_t i = unit * perUnit; i < last; ++i)
            rankGroup(data + i * groupSize, groupSize, result.get() + i * groupSize, s.keys,
                      s.scratch);
    });
    return result.release();
}
