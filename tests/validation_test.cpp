// The validations: the seeded draws, the choice of the voting pairs, the
// cross-validation that learns every fold again (against a leave-one-out
// written out plainly here), the permutation test, and their independence of
// the thread count and the backend.
#include "learn/Validation.h"
#include "TestSupport.h"
#include "common/ThreadPool.h"
#include "emu/EmulatedRuntime.h"
#include "kernels/CellMath.h"
#include "kernels/cpu/HostRuntime.h"
#include "learn/Resampling.h"
#include "learn/Training.h"
#include "pairs/LOOCV.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace velmora;

// A table ranked within samples (random values, so few ties): genes x
// samples, sample-major, and labels 0 for the first n0 samples.
struct Table {
    unsigned genes, samples;
    std::vector<float> ranks;
    std::vector<float> labels;
    learn::RankedTable view() const { return {ranks.data(), genes, samples}; }
};

Table randomTable(unsigned genes, unsigned n0, unsigned n1, std::uint32_t seed)
{
    Table t{genes, n0 + n1, {}, {}};
    std::mt19937 rng(seed);
    for (unsigned s = 0; s < t.samples; ++s) {
        std::vector<float> order(genes);
        for (unsigned g = 0; g < genes; ++g) order[g] = static_cast<float>(g + 1);
        std::shuffle(order.begin(), order.end(), rng);
        t.ranks.insert(t.ranks.end(), order.begin(), order.end());
        t.labels.push_back(s < n0 ? 0.0f : 1.0f);
    }
    return t;
}

// Gene a below gene b in every sample of class 0, above in every sample of
// class 1.
void plantPair(Table& t, unsigned a, unsigned b)
{
    for (unsigned s = 0; s < t.samples; ++s) {
        float& x = t.ranks[std::size_t(s) * t.genes + a];
        float& y = t.ranks[std::size_t(s) * t.genes + b];
        if ((x < y) != (t.labels[s] == 0.0f)) std::swap(x, y);
    }
}

TEST(Resampling, DrawsAreFixedByTheSeedAndTheRepetition)
{
    // The generator's first outputs for seed 1 are part of the documented
    // format of the draws: mix(1) and the engine seeded with mix(mix(1)).
    EXPECT_EQ(learn::mix(1), 0x910a2dec89025cc1ull);
    std::mt19937_64 e = learn::generatorFor(1, learn::Stream::Folds, 0);
    EXPECT_EQ(e(), std::mt19937_64(learn::mix(learn::mix(1)))());

    std::vector<float> labels(23, 0.0f);
    for (unsigned s = 15; s < 23; ++s) labels[s] = 1.0f;
    auto folds = [&](std::uint64_t seed, unsigned r) {
        std::mt19937_64 g = learn::generatorFor(seed, learn::Stream::Folds, r);
        return learn::stratifiedFolds(labels, 5, g);
    };
    EXPECT_EQ(folds(1, 0), folds(1, 0));
    EXPECT_NE(folds(1, 0), folds(2, 0));
    EXPECT_NE(folds(1, 0), folds(1, 1));
    // Stratified: each fold holds 3 of the 15 labelled 0 and 1 or 2 of the 8
    // labelled 1, the folds of class 1 starting where class 0's left off.
    const std::vector<unsigned> f = folds(7, 3);
    for (unsigned k = 0; k < 5; ++k) {
        unsigned zeros = 0, ones = 0;
        for (unsigned s = 0; s < 23; ++s)
            if (f[s] == k) (labels[s] == 0.0f ? zeros : ones) += 1;
        EXPECT_EQ(zeros, 3u) << k;
        EXPECT_EQ(ones, k < 3 ? 2u : 1u) << k;
    }
    // A permutation keeps the class sizes; uniform draws stay below n.
    std::mt19937_64 p = learn::generatorFor(1, learn::Stream::Permutations, 4);
    std::vector<float> permuted = learn::permutedLabels(labels, p);
    EXPECT_EQ(std::count(permuted.begin(), permuted.end(), 1.0f), 8);
    EXPECT_NE(permuted, labels);
    std::mt19937_64 u(3);
    for (std::uint64_t n : {1ull, 2ull, 3ull, 1000ull, (1ull << 63) + 5})
        for (int i = 0; i < 100; ++i) EXPECT_LT(learn::uniformBelow(u, n), n);
}

// The vote statistic written out: each sample's vote sum over the first k
// pairs, then |mean0 - mean1| / sqrt(var0 + var1 + 1e-9), variances over n - 1.
double plainVoteStatistic(const Table& t, const std::vector<ScoreElement>& pairs,
                          const std::vector<float>& learned, unsigned k)
{
    std::vector<double> sums[2];
    for (unsigned s = 0; s < t.samples; ++s) {
        double sum = 0;
        for (unsigned p = 0; p < k; ++p) {
            const float a = t.ranks[std::size_t(s) * t.genes + pairs[p].indexi];
            const float b = t.ranks[std::size_t(s) * t.genes + pairs[p].indexj];
            sum += a < b ? learned[p] : a > b ? 1.0 - learned[p] : 0.5;
        }
        sums[t.labels[s] == 1.0f].push_back(sum);
    }
    return test::plainVoteStatistic(sums);
}

// The voting pairs: the odd K of the range whose votes separate the classes
// best, each K with the leave-one-out error LOOCV gives it. Nine pairs, each
// planted and then broken in a different quarter of the samples: each alone
// errs, together they vote every sample right.
TEST(Voting, RangePicksTheLargestVoteStatistic)
{
    Table t = randomTable(20, 12, 12, 11);
    std::vector<ScoreElement> pairs;
    for (unsigned p = 0; p < 9; ++p) {
        plantPair(t, 2 * p, 2 * p + 1);
        for (unsigned s = 0; s < t.samples; ++s)
            if ((s + 3 * p) % 4 == 0)
                std::swap(t.ranks[std::size_t(s) * t.genes + 2 * p],
                          t.ranks[std::size_t(s) * t.genes + 2 * p + 1]);
        pairs.push_back({2 * p, 2 * p + 1, 0, 0.5f, 0.0f});
    }
    const std::vector<float> learned(9, 0.0f);  // gene i below gene j: class 0
    const learn::VotingChoice choice =
        learn::chooseVoting(t.view(), t.labels, pairs, nullptr, learned, {1, 9});
    ASSERT_EQ(choice.tried, (std::vector<unsigned>{1, 3, 5, 7, 9}));
    unsigned bestK = 0;
    double best = -1;
    for (std::size_t i = 0; i < choice.tried.size(); ++i) {
        const unsigned k = choice.tried[i];
        const double plain = plainVoteStatistic(t, pairs, learned, k);
        EXPECT_NEAR(choice.statistics[i], plain, 1e-9 * plain) << "K = " << k;
        EXPECT_EQ(
            choice.errors()[i],
            leaveOneOut(t.ranks.data(), t.genes, t.samples, t.labels, pairs, k, nullptr).errorRate);
        if (plain > best + 1e-7) {
            best = plain;
            bestK = k;
        }
    }
    EXPECT_EQ(choice.k, bestK);
    EXPECT_GT(choice.k, 1u);
    EXPECT_EQ(choice.figures.errorRate, choice.errors()[(choice.k - 1) / 2]);

    // Statistics within 1e-7 keep the smaller K: two pairs that vote 0.5 in
    // every sample (one gene against itself) shift every vote sum by 1.
    std::vector<ScoreElement> neutral(pairs.begin(), pairs.begin() + 3);
    neutral.push_back({19, 19, 0, 0.5f, 0.0f});
    neutral.push_back({18, 18, 0, 0.5f, 0.0f});
    const learn::VotingChoice tie =
        learn::chooseVoting(t.view(), t.labels, neutral, nullptr, learned, {3, 5});
    ASSERT_EQ(tie.statistics.size(), 2u);
    EXPECT_NEAR(tie.statistics[0], tie.statistics[1], 1e-12);
    EXPECT_EQ(tie.k, 3u);
    // K = 1 is the report's cross-validation.
    const learn::VotingChoice one =
        learn::chooseVoting(t.view(), t.labels, pairs, nullptr, learned, {1, 1});
    EXPECT_EQ(one.k, 1u);
    EXPECT_EQ(one.figures.errorRate,
              LOOCV(t.ranks.data(), t.genes, t.samples, t.labels, pairs, 1, nullptr));
}

// A leave-one-out that searches again without each sample, written out:
// every pair's primary and secondary score over the training samples, ten
// gene-disjoint pairs taken greedily in the maximum search's order (larger
// primary, then row, then column in its tree order), the best of them by
// primary and then secondary, its learned class, and the held-out sample's
// vote.
std::vector<int> plainLeaveOneOut(const Table& t)
{
    std::vector<int> called(t.samples);
    for (unsigned out = 0; out < t.samples; ++out) {
        auto x = [&](unsigned s, unsigned g) { return t.ranks[std::size_t(s) * t.genes + g]; };
        float n[2] = {0, 0};
        for (unsigned s = 0; s < t.samples; ++s)
            if (s != out) n[t.labels[s] == 1.0f] += 1;
        struct Cell {
            unsigned row, column;
            float primary, secondary;
        };
        std::vector<Cell> cells;
        for (unsigned r = 1; r < t.genes; ++r) {
            for (unsigned c = 0; c < r; ++c) {
                float below[2] = {0, 0},
                      sum[2] = {0, 0};  // x(row) < x(column), and x(row) - x(column)
                for (unsigned s = 0; s < t.samples; ++s) {
                    if (s == out) continue;
                    const int k = t.labels[s] == 1.0f;
                    sum[k] = sum[k] + (x(s, r) - x(s, c));
                    if (x(s, r) < x(s, c)) below[k] += 1;
                }
                float p = below[0] * (1.0f / n[0]) - below[1] * (1.0f / n[1]);
                float m = sum[0] * (1.0f / n[0]) - sum[1] * (1.0f / n[1]);
                cells.push_back({r, c, p < 0 ? -p : p, m < 0 ? -m : m});
            }
        }
        std::vector<Cell> picked;
        std::vector<bool> gone(t.genes, false);
        for (int pass = 0; pass < 10; ++pass) {
            const Cell* best = nullptr;
            for (const Cell& cell : cells) {
                if (gone[cell.row] || gone[cell.column] || !(cell.primary > 0)) continue;
                if (best == nullptr || cell.primary > best->primary ||
                    (cell.primary == best->primary &&
                     (cell::treeOrderKey(cell.row) < cell::treeOrderKey(best->row) ||
                      (cell.row == best->row &&
                       cell::treeOrderKey(cell.column) < cell::treeOrderKey(best->column)))))
                    best = &cell;
            }
            if (best == nullptr) break;
            picked.push_back(*best);
            gone[best->row] = gone[best->column] = true;
        }
        std::stable_sort(picked.begin(), picked.end(), [](const Cell& a, const Cell& b) {
            return a.primary > b.primary || (a.primary == b.primary && a.secondary > b.secondary);
        });
        if (picked.empty()) {
            called[out] = -1;
            continue;
        }
        const Cell& top = picked.front();
        // The rule: x(column) < x(row) more often in which class.
        float f[2] = {0, 0};
        for (unsigned s = 0; s < t.samples; ++s)
            if (s != out && x(s, top.column) < x(s, top.row)) f[t.labels[s] == 1.0f] += 1;
        f[0] = f[0] / n[0];
        f[1] = f[1] / n[1];
        const float learned = f[0] > f[1] ? 0.0f : f[1] > f[0] ? 1.0f : 0.5f;
        const float a = x(out, top.column), b = x(out, top.row);
        const float vote = a < b ? learned : a > b ? 1.0f - learned : 0.5f;
        called[out] = vote < 0.5f ? 0 : vote > 0.5f ? 1 : -1;
    }
    return called;
}

TEST(CrossValidation, LeaveOneOutFoldsEqualAPlainResearchPerFold)
{
    const Table t = randomTable(9, 7, 6, 5);
    HostRuntime rt(2);
    learn::LearnRecipe recipe;
    const learn::CrossValidation cv =
        learn::crossValidate(t.view(), t.labels, recipe, t.samples, 1, 1, rt, Cluster::alone());
    const std::vector<int> want = plainLeaveOneOut(t);
    ASSERT_EQ(cv.calls.size(), 1u);
    for (unsigned s = 0; s < t.samples; ++s)
        EXPECT_EQ(cv.calls[0][s].predicted, want[s]) << "sample " << s;
    unsigned wrong = 0, decided = 0;
    for (unsigned s = 0; s < t.samples; ++s)
        if (want[s] >= 0) {
            ++decided;
            wrong += want[s] != static_cast<int>(t.labels[s]);
        }
    EXPECT_EQ(cv.decided, decided);
    EXPECT_EQ(cv.misclassified, wrong);
}

// Genes chosen on all samples make noise look like a classifier; chosen
// inside every fold they do not. With a real signal both estimates are low.
TEST(CrossValidation, FilterChosenOnAllSamplesIsOptimistic)
{
    HostRuntime rt;
    learn::LearnRecipe recipe;
    recipe.numGenes = 50;
    Table noise = randomTable(3000, 12, 12, 21);
    const std::vector<unsigned> all = learn::everySample(noise.view());
    const learn::TrainingRun learned =
        learn::train(noise.view(), all, noise.labels, recipe, rt, Cluster::alone());
    ASSERT_TRUE(learned.found());
    const float optimistic = learned.voting.figures.errorRate;
    const learn::CrossValidation honest =
        learn::crossValidate(noise.view(), noise.labels, recipe, 6, 3, 1, rt, Cluster::alone());
    EXPECT_LT(optimistic, 0.2f);
    EXPECT_GT(honest.errorRate, optimistic + 0.2f);

    Table signal = randomTable(300, 12, 12, 22);
    plantPair(signal, 17, 250);
    plantPair(signal, 40, 120);
    const learn::TrainingRun real =
        learn::train(signal.view(), all, signal.labels, recipe, rt, Cluster::alone());
    const learn::CrossValidation check =
        learn::crossValidate(signal.view(), signal.labels, recipe, 6, 3, 1, rt, Cluster::alone());
    EXPECT_EQ(real.voting.figures.errorRate, 0.0f);
    EXPECT_LT(check.errorRate, 0.05f);
}

TEST(Validation, SameFiguresOnEveryThreadCountAndOnTheEmulatedDevice)
{
    const Table t = randomTable(40, 8, 7, 31);
    learn::LearnRecipe recipe;
    recipe.numGenes = 12;
    recipe.maxPairs = 3;
    recipe.voting = {1, 3};
    HostRuntime one(1), many(8);
    const learn::CrossValidation a =
        learn::crossValidate(t.view(), t.labels, recipe, 3, 2, 9, many, Cluster::alone());
    const learn::PermutationTest pa =
        learn::permutationTest(t.view(), t.labels, recipe, 0.5f, 4, 9, many, Cluster::alone());
    const learn::CrossValidation a1 =
        learn::crossValidate(t.view(), t.labels, recipe, 3, 2, 9, one, Cluster::alone());
    const learn::PermutationTest pa1 =
        learn::permutationTest(t.view(), t.labels, recipe, 0.5f, 4, 9, one, Cluster::alone());
    // The emulated device is no host memory: its repetitions run one by one
    // on it, through the kernels' device source.
    emu::EmulatedRuntime device(emu::TurnOrder::Ascending);
    const learn::CrossValidation b =
        learn::crossValidate(t.view(), t.labels, recipe, 3, 2, 9, device, Cluster::alone());
    const learn::PermutationTest pb =
        learn::permutationTest(t.view(), t.labels, recipe, 0.5f, 4, 9, device, Cluster::alone());
    EXPECT_EQ(pa.null, pa1.null);
    EXPECT_EQ(a.errorRate, a1.errorRate);
    EXPECT_TRUE(device.faults().empty());
    ASSERT_EQ(a.calls.size(), b.calls.size());
    for (std::size_t r = 0; r < a.calls.size(); ++r)
        for (std::size_t s = 0; s < a.calls[r].size(); ++s) {
            EXPECT_EQ(a.calls[r][s].predicted, b.calls[r][s].predicted);
            EXPECT_EQ(a.calls[r][s].meanVote, b.calls[r][s].meanVote);
        }
    EXPECT_EQ(pa.null, pb.null);
    EXPECT_EQ(pa.pValue, pb.pValue);
}

TEST(PermutationTest, PValueCountsThePermutationsAtLeastAsGood)
{
    HostRuntime rt;
    learn::LearnRecipe recipe;
    // A planted perfect pair: no permutation of 20 labels separates the
    // classes as well, so p is 1 / (B + 1).
    Table planted = randomTable(30, 10, 10, 41);
    plantPair(planted, 3, 20);
    const learn::PermutationTest p = learn::permutationTest(planted.view(), planted.labels, recipe,
                                                            1.0f, 99, 1, rt, Cluster::alone());
    EXPECT_EQ(p.atLeast, 0u);
    EXPECT_DOUBLE_EQ(p.pValue, 1.0 / 100.0);
    EXPECT_LT(p.percentile95, 1.0);
    // Noise: the observed best is an ordinary draw from the null.
    Table noise = randomTable(30, 10, 10, 42);
    const float observed = learn::train(noise.view(), learn::everySample(noise.view()),
                                        noise.labels, recipe, rt, Cluster::alone())
                               .best();
    const learn::PermutationTest n = learn::permutationTest(noise.view(), noise.labels, recipe,
                                                            observed, 99, 1, rt, Cluster::alone());
    EXPECT_GT(n.pValue, 0.05);
    unsigned atLeast = 0;
    for (float v : n.null) atLeast += v >= observed;
    EXPECT_EQ(n.atLeast, atLeast);
    EXPECT_DOUBLE_EQ(n.pValue, (1.0 + atLeast) / 100.0);
    // The null's median and nearest-rank 95th percentile.
    std::vector<float> sorted = n.null;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(n.median, sorted[49]);
    EXPECT_EQ(n.percentile95, sorted[94]);
}

// A caller stops a long validation by throwing from its progress callback:
// the repetitions not yet started are skipped and the exception comes back.
TEST(Validation, AThrowingProgressCallbackEndsTheRepetitions)
{
    struct Stop {};
    const Table t = randomTable(8, 4, 4, 43);
    learn::LearnRecipe recipe;
    HostRuntime host(4);
    unsigned calls = 0;
    const auto stopAtThree = [&](std::size_t) {
        if (++calls >= 3) throw Stop{};
    };
    EXPECT_THROW(learn::permutationTest(t.view(), t.labels, recipe, 1.0f, 2000, 1, host,
                                        Cluster::alone(), stopAtThree),
                 Stop);
    // Only the repetitions already running when it threw still report.
    EXPECT_GE(calls, 3u);
    EXPECT_LE(calls, 3u + ThreadPool::defaultThreads());
}

}  // namespace
