/*
 * Computes the area by sorting the usable samples by score and counting, in one upward walk, the
 * pairs that class 1 wins or ties.
 */
#include "stats/Auc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace velmora {

double areaUnderCurve(const std::vector<float>& scores, const std::vector<int>& classes)
{
    std::vector<std::pair<float, int>> samples;
    // A length mismatch drops the surplus entries. NaN scores must go before the sort, whose
    // comparison would not be a valid ordering with them.
    for (std::size_t s = 0; s < scores.size() && s < classes.size(); ++s)
        if ((classes[s] == 0 || classes[s] == 1) && !std::isnan(scores[s]))
            samples.emplace_back(scores[s], classes[s]);
    std::sort(samples.begin(), samples.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Walk the scores upwards in runs of equal scores: each positive beats
    // every negative below its run and ties with the negatives in it.
    std::uint64_t negativesBelow = 0, halves = 0, positives = 0;
    for (std::size_t i = 0; i < samples.size();) {
        std::size_t j = i;
        std::uint64_t runNegatives = 0, runPositives = 0;
        while (j < samples.size() && !(samples[i].first < samples[j].first)) {
            (samples[j].second == 1 ? runPositives : runNegatives) += 1;
            ++j;
        }
        // For negatives at 1 and 2 and positives at 2 and 3, this adds 3, then 4; 7 halves over 4
        // pairs give 0.875.
        halves += runPositives * (2 * negativesBelow + runNegatives);
        negativesBelow += runNegatives;
        positives += runPositives;
        i = j;
    }
    // Without both classes there are no pairs to divide by.
    if (positives == 0 || negativesBelow == 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(halves) / 2.0 /
           (static_cast<double>(positives) * static_cast<double>(negativesBelow));
}

}  // namespace velmora
