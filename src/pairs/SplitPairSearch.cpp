/*
 * Splits the candidate search by rows: each rank scores one range into a full-size table, the
 * ranges are exchanged as raw bytes, and each is copied back at its own row offset.
 */
#include "pairs/SplitPairSearch.h"

#include "error/ErrorLine.h"

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {

PairCandidates pairCandidatesOver(Cluster& cluster, const float* class1, const float* class2,
                                  unsigned genes, unsigned samples1, unsigned samples2,
                                  unsigned maxPairs, Runtime& runtime)
{
    const unsigned G = genes;
    if (!cluster.many())
        return scorePairCandidates(class1, class2, G, samples1, G, samples2, maxPairs, runtime);
    // Every rank must get the same boundaries, since the shares carry no lengths and the reader
    // derives them from here.
    const std::vector<unsigned> bounds = balancedRowBoundaries(G, cluster.size());
    PairCandidates mine;
    const std::vector<std::string> shares = cluster.together(
        [&] {
            mine =
                scorePairCandidateRows(class1, class2, G, samples1, G, samples2, maxPairs,
                                       bounds[cluster.rank()], bounds[cluster.rank() + 1], runtime);
            // Widened before multiplying, so that rows times slots cannot wrap at 32 bits.
            const std::size_t first = std::size_t(bounds[cluster.rank()]) * mine.keep;
            const std::size_t last = std::size_t(bounds[cluster.rank() + 1]) * mine.keep;
            return toBytes(std::vector<float>(mine.values.begin() + first,
                                              mine.values.begin() + last)) +
                   toBytes(std::vector<unsigned>(mine.columns.begin() + first,
                                                 mine.columns.begin() + last));
        },
        errorLine);
    // Rank r's rows bounds[r] .. bounds[r + 1] - 1, scores then columns.
    for (unsigned r = 0; r < cluster.size(); ++r) {
        // With maxPairs 2, keep is 3, so a share of rows 48 to 63 has 48 slots: 192 bytes of
        // scores, then 192 of columns, both copied to index 144 onwards. The keep used here was
        // set by this rank's own scoring above.
        const std::size_t slots = std::size_t(bounds[r + 1] - bounds[r]) * mine.keep;
        const std::vector<float> values = fromBytes<float>(shares[r].substr(0, slots * 4));
        const std::vector<unsigned> columns = fromBytes<unsigned>(shares[r].substr(slots * 4));
        std::copy(values.begin(), values.end(),
                  mine.values.begin() + std::size_t(bounds[r]) * mine.keep);
        std::copy(columns.begin(), columns.end(),
                  mine.columns.begin() + std::size_t(bounds[r]) * mine.keep);
    }
    return mine;
}

}  // namespace velmora
