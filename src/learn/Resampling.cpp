/*
 * Derives repeatable generators from a seed and draws folds and label permutations with them. Both
 * draws go through the same shuffle, which takes its indices from uniformBelow, so changing how
 * many values any step consumes changes the results of a given seed.
 */
#include "learn/Resampling.h"

namespace velmora {
namespace learn {

std::uint64_t mix(std::uint64_t x)
{
    std::uint64_t z = x + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::mt19937_64 generatorFor(std::uint64_t seed, Stream stream, std::uint64_t index)
{
    // The stream fills the low bit beside the doubled index, so folds and permutations get
    // different inputs: index 3 adds 6 for folds and 7 for permutations.
    return std::mt19937_64(mix(mix(seed) + 2 * index + static_cast<std::uint64_t>(stream)));
}

std::uint64_t uniformBelow(std::mt19937_64& engine, std::uint64_t n)
{
    // 2^64 mod n, computed in 64 bits: (2^64 - n) mod n.
    const std::uint64_t remainder = (0 - n) % n;
    for (;;) {
        const std::uint64_t x = engine();
        // Rejecting the top `remainder` values removes the modulo bias; for n = 6 that is the last
        // 4. When n is a power of two the remainder is 0, the bound wraps to 0 and the first test
        // fails for every x, so without the second test the loop would not end.
        if (x < 0 - remainder || remainder == 0) return x % n;
    }
}

std::vector<unsigned> stratifiedFolds(const std::vector<float>& labels, unsigned folds,
                                      std::mt19937_64& engine)
{
    std::vector<unsigned> fold(labels.size(), 0);
    std::size_t offset = 0;
    for (float label : {0.0f, 1.0f}) {
        std::vector<std::size_t> members;
        for (std::size_t s = 0; s < labels.size(); ++s)
            if (labels[s] == label) members.push_back(s);
        shuffle(members, engine);
        for (std::size_t i = 0; i < members.size(); ++i)
            fold[members[i]] = static_cast<unsigned>((offset + i) % folds);
        // Class 1 carries on where class 0 stopped, which keeps total fold sizes within one of
        // each other: with 5 folds and 7 samples of class 0, class 1 starts at fold 2.
        offset = members.size();
    }
    return fold;
}

std::vector<float> permutedLabels(std::vector<float> labels, std::mt19937_64& engine)
{
    shuffle(labels, engine);
    return labels;
}

}  // namespace learn
}  // namespace velmora
