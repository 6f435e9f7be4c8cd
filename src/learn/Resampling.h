// The random draws of the validations, the same on every platform: the
// folds of a cross-validation and the label permutations of a permutation
// test come from std::mt19937_64 (whose output the C++ standard fixes) with
// the shuffle and the uniform integers written here (the standard library's
// distributions and std::shuffle differ between implementations).
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace velmora {
namespace learn {

/// What a generator is drawn for.
enum class Stream : std::uint64_t { Folds = 0, Permutations = 1 };

/// The SplitMix64 output function of x: x + 0x9e3779b97f4a7c15, then
/// z ^= z >> 30, z *= 0xbf58476d1ce4e5b9, z ^= z >> 27, z *= 0x94d049bb133111eb,
/// z ^= z >> 31 (all modulo 2^64).
std::uint64_t mix(std::uint64_t x);

/// The generator of repetition `index` (a cross-validation repeat, a
/// permutation): std::mt19937_64 seeded with
/// mix(mix(seed) + 2 x index + stream), so that every repetition can be drawn
/// on its own, in any order, on any thread or process.
std::mt19937_64 generatorFor(std::uint64_t seed, Stream stream, std::uint64_t index);

/// A uniform integer in [0, n), n >= 1: draws x until x < 2^64 - (2^64 mod n)
/// and returns x mod n.
std::uint64_t uniformBelow(std::mt19937_64& engine, std::uint64_t n);

/// Fisher-Yates: for i = size - 1 down to 1, swap items i and uniformBelow(i + 1).
template <class T>
void shuffle(std::vector<T>& items, std::mt19937_64& engine)
{
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::size_t j = static_cast<std::size_t>(uniformBelow(engine, i + 1));
        std::swap(items[i], items[j]);
    }
}

/// Stratified folds: the samples labelled 0, in file order, shuffled; the
/// i-th of them goes to fold i mod folds; then the samples labelled 1, in file
/// order, shuffled with the same generator; the i-th goes to fold
/// (n0 + i) mod folds, n0 the number labelled 0. Labels must be 0 or 1.
std::vector<unsigned> stratifiedFolds(const std::vector<float>& labels, unsigned folds,
                                      std::mt19937_64& engine);

/// The labels shuffled (class sizes kept).
std::vector<float> permutedLabels(std::vector<float> labels, std::mt19937_64& engine);

}  // namespace learn
}  // namespace velmora
