/*
 * Decides how many leading pairs of a pair list vote, by trying odd counts on the training
 * samples. chooseVoting lists the candidates and gets leave-one-out figures for each, but
 * voteStatistic alone picks the winner; the error rates are only recorded. The results lie in
 * parallel vectors, where index t belongs to tried[t].
 */
#include "learn/VotingChoice.h"

#include "common/Voting.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace learn {

namespace {

// Two statistics closer than this are a tie, settled for the smaller K.
constexpr double kStatisticTie = 1e-7;

struct MeanVariance {
    double mean = 0, variance = 0;
};

// Over n - 1; a single value has no spread.
MeanVariance meanVariance(const std::vector<double>& values)
{
    MeanVariance m;
    if (values.empty()) return m;
    for (double v : values) m.mean += v;
    m.mean /= static_cast<double>(values.size());
    if (values.size() < 2) return m;
    for (double v : values) m.variance += (v - m.mean) * (v - m.mean);
    m.variance /= static_cast<double>(values.size() - 1);
    return m;
}

}  // namespace

double voteStatistic(const RankedTable& table, const std::vector<float>& labels,
                     const std::vector<ScoreElement>& pairs, const std::vector<unsigned>* map,
                     const std::vector<float>& learned, unsigned k)
{
    const auto gene = [&](unsigned position) {
        return map == nullptr ? position : (*map)[position];
    };
    std::vector<double> sums[2];
    for (unsigned s = 0; s < table.samples; ++s) {
        // Samples with other labels belong to neither class and are left out.
        if (labels[s] != 0.0f && labels[s] != 1.0f) continue;
        const float* x = table.ranks + std::size_t(s) * table.genes;
        float sum = 0.0f;
        for (unsigned p = 0; p < k; ++p)
            sum = sum +
                  voting::pairVote(x[gene(pairs[p].indexi)], x[gene(pairs[p].indexj)], learned[p]);
        sums[labels[s] == 1.0f ? 1 : 0].push_back(sum);
    }
    const MeanVariance c0 = meanVariance(sums[0]), c1 = meanVariance(sums[1]);
    // The small constant keeps the divisor above zero when neither class's votes vary. Means 3 and
    // 1 with variances of 0.5 each give about 2.
    return std::fabs(c0.mean - c1.mean) / std::sqrt(c0.variance + c1.variance + 1e-9);
}

std::vector<float> VotingChoice::errors() const
{
    std::vector<float> out;
    for (const LoocvFigures& f : triedFigures) out.push_back(f.errorRate);
    return out;
}

// The pointer leads into triedFigures, so it is valid only while this object lives and that vector
// is unchanged.
const LoocvFigures* VotingChoice::at(unsigned wanted) const
{
    for (std::size_t t = 0; t < tried.size(); ++t)
        if (tried[t] == wanted) return &triedFigures[t];
    return nullptr;
}

VotingChoice chooseVoting(const RankedTable& table, const std::vector<float>& labels,
                          const std::vector<ScoreElement>& pairs, const std::vector<unsigned>* map,
                          const std::vector<float>& learned, Voting voting)
{
    VotingChoice choice;
    const unsigned found = static_cast<unsigned>(pairs.size());
    // Setting the lowest bit raises an even first to the next odd number: a range of 4 to 9 with 8
    // pairs found tries 5 and 7.
    for (unsigned k = voting.first | 1u; k <= std::min(voting.last, found); k += 2)
        choice.tried.push_back(k);
    if (choice.tried.empty()) choice.tried.push_back(found % 2 == 1 ? found : found - 1);
    double best = 0;
    for (std::size_t t = 0; t < choice.tried.size(); ++t) {
        const unsigned k = choice.tried[t];
        const LoocvFigures f =
            leaveOneOut(table.ranks, table.genes, table.samples, labels, pairs, k, map);
        // A lone candidate has no rival, so its statistic is not computed and is recorded as 0.
        const double statistic =
            choice.tried.size() == 1 ? 0.0 : voteStatistic(table, labels, pairs, map, learned, k);
        choice.triedFigures.push_back(f);
        choice.statistics.push_back(statistic);
        // K rises from one candidate to the next, so demanding a gain beyond the tie width keeps
        // the smaller K. The first candidate is taken unconditionally.
        if (t == 0 || statistic > best + kStatisticTie) {
            choice.k = k;
            choice.figures = f;
            best = statistic;
        }
    }
    return choice;
}

}  // namespace learn
}  // namespace velmora
