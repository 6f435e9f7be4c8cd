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
// of the keys would leave them. The counts of all digits come from one pass.
void sortKeys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch)
{
    const std::size_t n = keys.size();
    if (n < 512) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    scratch.resize(n);
    constexpr unsigned kDigitBits = 11;
    constexpr unsigned kDigits = 3;  // 11 + 11 + 10 bits of the value half
    constexpr std::size_t kBuckets = std::size_t(1) << kDigitBits;
    std::size_t count[kDigits][kBuckets] = {};
    for (std::uint64_t key : keys)
        for (unsigned d = 0; d < kDigits; ++d)
            ++count[d][(key >> (32 + d * kDigitBits)) & (kBuckets - 1)];
    for (unsigned d = 0; d < kDigits; ++d) {
        const unsigned shift = 32 + d * kDigitBits;
        std::size_t* c = count[d];
        if (c[(keys[0] >> shift) & (kBuckets - 1)] == n)
            continue;  // every key has this digit: the pass would change nothing
        std::size_t next = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t here = c[b];
            c[b] = next;
            next += here;
        }
        for (std::uint64_t key : keys) scratch[c[(key >> shift) & (kBuckets - 1)]++] = key;
        keys.swap(scratch);
    }
}

// Whether ordered bits are those of a NaN: above +infinity's or below
// -infinity's.
bool isNaNBits(std::uint32_t ordered) { return ordered > 0xff800000u || ordered < 0x007fffffu; }

// values are read only to make the keys, before any rank is written: ranks
// may be values itself.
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
    // Neighbours in the sorted order are equal floats when their ordered bits
    // are (-0 and +0 share theirs), unless they are NaNs, which equal nothing.
    auto equalsPrevious = [&keys](std::size_t j) {
        const std::uint32_t ordered = static_cast<std::uint32_t>(keys[j] >> 32);
        return ordered == static_cast<std::uint32_t>(keys[j - 1] >> 32) && !isNaNBits(ordered);
    };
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
        if (equalsPrevious(j)) {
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

// The m groups of n values of data ranked into the same places of ranks
// (which may be data).
void rankGroups(const float* data, std::size_t n, std::size_t m, float* ranks,
                velmora::ThreadPool* pool)
{
    const std::size_t perUnit = std::max<std::size_t>(1, kUnitValues / std::max<std::size_t>(1, n));
    const std::size_t units = (m + perUnit - 1) / perUnit;
    if (units <= 1) {
        Scratch s;
        for (std::size_t i = 0; i < m; ++i)
            rankGroup(data + i * n, n, ranks + i * n, s.keys, s.scratch);
        return;
    }
    velmora::ThreadPool& threads = pool ? *pool : velmora::sharedThreadPool();
    std::vector<Scratch> scratch(threads.size());
    threads.parallelFor(units, [&](std::size_t unit, unsigned worker) {
        Scratch& s = scratch[worker];
        const std::size_t last = std::min(m, (unit + 1) * perUnit);
        for (std::size_t i = unit * perUnit; i < last; ++i)
            rankGroup(data + i * n, n, ranks + i * n, s.keys, s.scratch);
    });
}

}  // namespace

void tiedrank(const std::vector<float>& values, std::vector<float>& ranks)
{
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> scratch;
    if (&values == &ranks) {
        rankGroup(ranks.data(), ranks.size(), ranks.data(), keys, scratch);
        return;
    }
    ranks.assign(values.size(), 0.0f);
    rankGroup(values.data(), values.size(), ranks.data(), keys, scratch);
}

float* TiedRank(const float* data, unsigned n, unsigned m, velmora::ThreadPool* pool)
{
    std::unique_ptr<float[]> result(new float[std::size_t(n) * m]);
    rankGroups(data, n, m, result.get(), pool);
    return result.release();
}

void tiedRankInPlace(float* data, unsigned n, unsigned m, velmora::ThreadPool* pool)
{
    rankGroups(data, n, m, data, pool);
}
