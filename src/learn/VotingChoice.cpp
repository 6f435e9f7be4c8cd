#include "learn/VotingChoice.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace learn {

namespace {

// A before b: the lower error, NaN the highest of all.
bool lowerError(float a, float b)
{
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

std::vector<float> VotingChoice::errors() const
{
    std::vector<float> out;
    for (const LoocvFigures& f : triedFigures) out.push_back(f.errorRate);
    return out;
}

const LoocvFigures* VotingChoice::at(unsigned wanted) const
{
    for (std::size_t t = 0; t < tried.size(); ++t)
        if (tried[t] == wanted) return &triedFigures[t];
    return nullptr;
}

VotingChoice chooseVoting(const RankedTable& table, const std::vector<float>& labels,
                          const std::vector<ScoreElement>& pairs, const std::vector<unsigned>* map,
                          Voting voting)
{
    VotingChoice choice;
    const unsigned found = static_cast<unsigned>(pairs.size());
    for (unsigned k = voting.first | 1u; k <= std::min(voting.last, found); k += 2)
        choice.tried.push_back(k);
    if (choice.tried.empty()) choice.tried.push_back(found % 2 == 1 ? found : found - 1);
    bool first = true;
    for (unsigned k : choice.tried) {
        const LoocvFigures f =
            leaveOneOut(table.ranks, table.genes, table.samples, labels, pairs, k, map);
        choice.triedFigures.push_back(f);
        if (first || lowerError(f.errorRate, choice.figures.errorRate)) {
            choice.k = k;
            choice.figures = f;
            first = false;
        }
    }
    return choice;
}

}  // namespace learn
}  // namespace velmora
