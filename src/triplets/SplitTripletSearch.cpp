/*
 * Each rank searches its own part of the third genes, the shares come back as bytes, and two
 * stable sorts give the merged picks the order of a single search.
 */
#include "triplets/SplitTripletSearch.h"

#include "error/ErrorLine.h"
#include "triplets/TST.h"

#include <algorithm>
#include <string>

namespace velmora {

std::vector<ScoreElement> tripletsOver(Cluster& cluster, const float* class1, const float* class2,
                                       unsigned genes, unsigned samples1, unsigned samples2,
                                       Runtime& runtime, const TripletProgress& progress)
{
    const unsigned G = genes;
    if (!cluster.many())
        return streamingTST(class1, class2, G, samples1, G, samples2, runtime, progress);
    const std::vector<std::string> shares = cluster.together(
        [&] {
            // First is the rank and stride the rank count: of 3 ranks, rank 1 takes third genes 1,
            // 4, 7 and so on.
            return toBytes(streamingTripletPicks(class1, class2, G, samples1, G, samples2,
                                                 cluster.rank(), cluster.size(), runtime,
                                                 progress));
        },
        errorLine);
    std::vector<ScoreElement> picks;
    for (const std::string& share : shares) {
        const std::vector<ScoreElement> part = fromBytes<ScoreElement>(share);
        picks.insert(picks.end(), part.begin(), part.end());
    }
    // By third gene, each rank's picks of one third gene staying in order.
    std::stable_sort(picks.begin(), picks.end(), [](const ScoreElement& a, const ScoreElement& b) {
        return a.indexk < b.indexk;
    });
    // Equal scores keep the third-gene order made above; without that sort, shares holding third
    // genes 0, 3 and then 1 would leave a tied 3 before 1.
    std::stable_sort(picks.begin(), picks.end(), sort_pred_tst);
    return picks;
}

}  // namespace velmora
