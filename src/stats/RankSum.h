// Wilcoxon rank-sum gene filter.
#pragma once

#include <vector>

namespace velmora {

/// Rank-sum z-scores of every gene and the filter's order of the genes.
struct GeneScores {
    std::vector<float> scores;        ///< z-score of gene g at position g
    std::vector<float> sortedScores;  ///< z-scores in the filter's order (largest first)
    std::vector<unsigned> order;      ///< 0-based genes in that order
};

/// Scores every gene of the sample-major matrix (genes x samples values)
/// against the class labels and orders the genes from most to least
/// differentially expressed. Throws GeneralException with origin "RankSum"
/// when the label count differs from samples.
GeneScores scoreGenes(const float* matrix, unsigned genes, unsigned samples,
                      const std::vector<float>& labels, bool absolute);

/// The tied ranks of every gene's values across the samples, gene by gene:
/// gene g's samples ranks at g * samples. They do not depend on the labels,
/// so a filter run for many labellings takes them once.
std::vector<float> sampleRanks(const float* matrix, unsigned genes, unsigned samples);

/// scoreGenes on ranks that sampleRanks gave.
GeneScores scoreRankedGenes(const std::vector<float>& ranks, unsigned genes, unsigned samples,
                            const std::vector<float>& labels, bool absolute);

}  // namespace velmora

/// scoreGenes as three new[] arrays of G entries, owned by the caller:
///   [0] z-score of gene g at position g,
///   [1] z-scores in the filter's order (largest first),
///   [2] 0-based gene indices in that order: an int array carried as float*
///       (read it with keptGenes(), release it with releaseRankSum()).
/// Throws GeneralException with origin "RankSum" on failure.
std::vector<float*> RankSum(const float* matrix, const unsigned& G, const unsigned& S,
                            std::vector<float> labels, bool absolute);

/// The kept-gene list (third array) as the int array it is.
inline const int* keptGenes(const std::vector<float*>& rankSum)
{
    return reinterpret_cast<const int*>(rankSum[2]);
}

/// Releases the three arrays of a RankSum result.
inline void releaseRankSum(std::vector<float*>& rankSum)
{
    if (rankSum.size() == 3) {
        delete[] rankSum[0];
        delete[] rankSum[1];
        delete[] reinterpret_cast<int*>(rankSum[2]);
    }
    rankSum.clear();
}
