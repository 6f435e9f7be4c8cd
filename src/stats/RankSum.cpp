// Wilcoxon rank-sum gene filter: the normal approximation of the rank sum of
// the second class, with the continuity correction towards its mean and no
// correction for ties, as a z-score per gene; all in single precision.
#include "stats/RankSum.h"

#include "error/GeneralException.h"
#include "stats/TiedRank.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

namespace {

using Score = std::pair<float, int>;

// Ordinary lexicographic order on (z, gene). A NaN z (only possible with
// labels other than 0 and 1) is placed below every number so that the
// ordering stays strict and weak.
bool scoreLess(const Score& a, const Score& b)
{
    const bool aNan = std::isnan(a.first);
    const bool bNan = std::isnan(b.first);
    if (aNan || bNan) {
        // With exactly one NaN, a comes first only if it is the NaN; two NaNs fall back to the
        // gene index.
        if (aNan != bNan)
            return aNan;
        return a.second < b.second;
    }
    if (a.first < b.first)
        return true;
    if (b.first < a.first)
        return false;
    // Gene indices are distinct within a list, so no two entries compare equal and the sorted
    // order is fully determined.
    return a.second < b.second;
}

}  // namespace

namespace velmora {

std::vector<float> sampleRanks(const float* matrix, unsigned G, unsigned S)
{
    const std::size_t genes = G;
    const std::size_t samples = S;
    std::vector<float> all(genes * samples);
    std::vector<float> x(samples);
    std::vector<float> ranks;
    for (std::size_t g = 0; g < genes; ++g) {
        // Gathers one gene across the samples, turning the sample-major input into gene-major
        // output. With 3 genes and 2 samples, gene 1 is read from matrix[1] and matrix[4], and its
        // ranks land in all[2] and all[3].
        for (std::size_t s = 0; s < samples; ++s) x[s] = matrix[genes * s + g];
        tiedrank(x, ranks);
        std::copy(ranks.begin(), ranks.end(), all.begin() + g * samples);
    }
    return all;
}

GeneScores scoreRankedGenes(const std::vector<float>& ranks, unsigned G, unsigned S,
                            const std::vector<float>& labels, bool absolute)
{
    // The loop over samples indexes labels up to S, so the counts must agree. The size of ranks is
    // not checked: it must hold G * S values laid out as sampleRanks leaves them.
    if (static_cast<std::size_t>(S) != labels.size())
        throw GeneralException("Number of samples != number of class labels\n", "RankSum");

    const std::size_t genes = G;
    const std::size_t samples = S;
    const float n = static_cast<float>(labels.size());
    // The sum is the size of class 1 only when labels are 0 or 1. The rank sum below takes in
    // every nonzero label, so the two agree only under that rule.
    float m1 = 0.0f;
    for (float label : labels)
        m1 += label;
    const float m0 = n - m1;
    // With n = 5 and m1 = 2, mu is 6 and sigma is sqrt(3), about 1.73. A gene whose class 1
    // samples hold ranks 4 and 5 has R = 9 and z = 2.5 / 1.73, about 1.44.
    const float mu = (1.0f + n) * m1 / 2.0f;
    const float sigma = std::sqrt(m0 * m1 * (n + 1.0f) / 12.0f);

    std::vector<Score> pairs;
    pairs.reserve(genes);
    for (std::size_t g = 0; g < genes; ++g) {
        const float* r = ranks.data() + g * samples;
        float R = 0.0f;
        for (std::size_t s = 0; s < samples; ++s)
            if (labels[s] != 0.0f) R += r[s];

        // Stays 0 when R equals mu. With no sample in class 1 both are 0, so the zero sigma is
        // never divided by.
        float z = 0.0f;
        // Tied ranks and mu are multiples of one half, so while floats hold them exactly, R
        // differs from mu by at least 0.5 and the correction cannot flip the sign of z.
        if (R > mu)
            z = (R - mu - 0.5f) / sigma;
        else if (R < mu)
            z = (R - mu + 0.5f) / sigma;
        // Folding the sign before the sort ranks genes lower in class 1 alongside those higher in
        // it; both score lists then carry the folded values.
        if (absolute && z < 0.0f)
            z = -z;
        pairs.emplace_back(z, static_cast<int>(g));
    }

    if (pairs.size() != genes)
        throw GeneralException("Error! Incorrect number of wilcox scores calculated\n", "RankSum");

    GeneScores result;
    result.scores.resize(genes);
    // Must run before the sort, while pairs is still in gene order.
    for (std::size_t g = 0; g < genes; ++g)
        result.scores[g] = pairs[g].first;

    // Swapping the arguments gives descending order for the gene index too: genes 3 and 7 with
    // equal z come out as 7, then 3. NaN scores end up last.
    std::sort(pairs.begin(), pairs.end(),
              [](const Score& a, const Score& b) { return scoreLess(b, a); });
    result.sortedScores.resize(genes);
    result.order.resize(genes);
    for (std::size_t c = 0; c < genes; ++c) {
        result.sortedScores[c] = pairs[c].first;
        result.order[c] = static_cast<unsigned>(pairs[c].second);
    }
    return result;
}

GeneScores scoreGenes(const float* matrix, unsigned G, unsigned S, const std::vector<float>& labels,
                      bool absolute)
{
    // Checked here as well so that a wrong label count fails before the matrix is read and ranked.
    if (static_cast<std::size_t>(S) != labels.size())
        throw GeneralException("Number of samples != number of class labels\n", "RankSum");
    return scoreRankedGenes(sampleRanks(matrix, G, S), G, S, labels, absolute);
}

}  // namespace velmora

// Labels by value, as the routine's documented signature has them.
std::vector<float*> RankSum(
    const float* matrix, const unsigned& G, const unsigned& S,
    std::vector<float> labels,  // NOLINT(performance-unnecessary-value-param)
    bool absolute)
{
    const velmora::GeneScores scored = velmora::scoreGenes(matrix, G, S, labels, absolute);
    const std::size_t genes = G;
    // The smart pointers free the arrays already made if a later allocation throws.
    std::unique_ptr<float[]> scores(new float[genes]);
    std::unique_ptr<float[]> sortedScores(new float[genes]);
    std::unique_ptr<int[]> order(new int[genes]);
    std::copy(scored.scores.begin(), scored.scores.end(), scores.get());
    std::copy(scored.sortedScores.begin(), scored.sortedScores.end(), sortedScores.get());
    for (std::size_t c = 0; c < genes; ++c)
        order[c] = static_cast<int>(scored.order[c]);

    std::vector<float*> result;
    // Reserving first means no push_back has to allocate, and so throw, after an array has left
    // its smart pointer.
    result.reserve(3);
    result.push_back(scores.release());
    result.push_back(sortedScores.release());
    result.push_back(reinterpret_cast<float*>(order.release()));
    return result;
}
