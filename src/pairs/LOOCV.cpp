#include "pairs/LOOCV.h"

#include "common/Voting.h"
#include "error/GeneralException.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

constexpr const char* kOrigin = "LOOCV";

}  // namespace

namespace velmora {

LoocvFigures leaveOneOut(const float* data, unsigned genes, unsigned samples,
                         const std::vector<float>& labels, const std::vector<ScoreElement>& pairs,
                         unsigned pairsUsed, const std::vector<unsigned>* geneMap)
{
    if (samples != labels.size())
        throw GeneralException("Number of samples for data != number of labels\n", kOrigin);

    float k0 = 0.0f;
    float k1 = 0.0f;
    for (float label : labels) {
        if (label == 0.0f)
            k0 = k0 + 1.0f;
        else if (label == 1.0f)
            k1 = k1 + 1.0f;
        else
            throw GeneralException("Invalid class label: must be all 0 or 1\n", kOrigin);
    }
    // An empty class leaves nothing to learn from in any fold: every sample
    // would go undecided and the rate would be 0/0.
    if (k0 == 0.0f) throw GeneralException("Class 1 has no samples", kOrigin);
    if (k1 == 0.0f) throw GeneralException("Class 2 has no samples", kOrigin);

    if (pairsUsed < 1 || pairsUsed > pairs.size())
        throw GeneralException("Number of pairs used must lie between 1 and the number of pairs (" +
                                   std::to_string(pairs.size()) + "), got " +
                                   std::to_string(pairsUsed),
                               kOrigin);

    // Gene rows of the voting pairs in the expression matrix.
    const std::size_t used = pairsUsed;
    std::vector<std::size_t> rowA(used), rowB(used);
    auto row = [&](unsigned position) -> std::size_t {
        if (geneMap == nullptr) return position;
        return position < geneMap->size() ? (*geneMap)[position] : genes;
    };
    for (std::size_t p = 0; p < used; ++p) {
        const std::size_t a = row(pairs[p].indexi);
        const std::size_t b = row(pairs[p].indexj);
        if (a >= genes || b >= genes)
            throw GeneralException("Pair " + std::to_string(p + 1) +
                                       " names a gene outside the expression matrix",
                                   kOrigin);
        rowA[p] = a;
        rowB[p] = b;
    }

    auto x = [&](std::size_t gene, std::size_t sample) { return data[sample * genes + gene]; };

    float decided = 0.0f;
    float misclassified = 0.0f;
    std::vector<float> learned(used);
    for (std::size_t s = 0; s < samples; ++s) {
        const bool leftOutIsClass0 = labels[s] == 0.0f;
        const float m0 = leftOutIsClass0 ? k0 - 1.0f : k0;
        const float m1 = leftOutIsClass0 ? k1 : k1 - 1.0f;

        for (std::size_t p = 0; p < used; ++p) {
            float c0 = 0.0f;
            float c1 = 0.0f;
            for (std::size_t t = 0; t < samples; ++t) {
                if (t == s) continue;
                if (x(rowA[p], t) < x(rowB[p], t)) {
                    if (labels[t] == 0.0f)
                        c0 = c0 + 1.0f;
                    else
                        c1 = c1 + 1.0f;
                }
            }
            // The class the fold's samples more often show with gene a below gene b.
            learned[p] = voting::majorityClass(c0 / m0, c1 / m1);
        }

        float sum = 0.0f;
        for (std::size_t p = 0; p < used; ++p)
            sum = sum + voting::pairVote(x(rowA[p], s), x(rowB[p], s), learned[p]);
        const int called = voting::callOf(sum / static_cast<float>(used));
        if (called < 0) continue;  // no decision for this sample
        decided = decided + 1.0f;
        if (static_cast<float>(called) != labels[s]) misclassified = misclassified + 1.0f;
    }
    LoocvFigures figures;
    figures.errorRate = misclassified / decided;
    figures.decided = decided;
    figures.misclassified = misclassified;
    return figures;
}

}  // namespace velmora

// Labels (and pairs) by value, as the routine's documented signature has them.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
float LOOCV(const float* data, unsigned genes, unsigned samples, std::vector<float> labels,
            std::vector<ScoreElement> pairs, int pairsUsed, const int* geneMap)
{
    // The map covers the positions the voting pairs name; a negative entry
    // names no gene and is refused like any index outside the matrix.
    std::vector<unsigned> map;
    if (geneMap != nullptr && pairsUsed >= 1 && static_cast<std::size_t>(pairsUsed) <= pairs.size()) {
        std::size_t size = 0;
        for (std::size_t p = 0; p < static_cast<std::size_t>(pairsUsed); ++p)
            size = std::max<std::size_t>(size, std::max(pairs[p].indexi, pairs[p].indexj) + std::size_t(1));
        map.assign(size, genes);  // positions no voting pair names: no gene
        for (std::size_t p = 0; p < static_cast<std::size_t>(pairsUsed); ++p)
            for (unsigned position : {pairs[p].indexi, pairs[p].indexj})
                map[position] = geneMap[position] < 0 ? genes : static_cast<unsigned>(geneMap[position]);
    }
    const unsigned used = pairsUsed < 1 ? 0u : static_cast<unsigned>(pairsUsed);
    return velmora::leaveOneOut(data, genes, samples, labels, pairs, used,
                                geneMap != nullptr ? &map : nullptr)
        .errorRate;
}
