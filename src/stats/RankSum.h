// Wilcoxon rank-sum gene filter.
#pragma once

#include <vector>

/// Scores every gene of the sample-major matrix (G genes, S samples) and
/// returns three new[] arrays of G entries, owned by the caller:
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
