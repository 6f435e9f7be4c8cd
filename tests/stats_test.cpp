// Tied ranking and the rank-sum gene filter.
#include "stats/RankSum.h"
#include "stats/TiedRank.h"

#include "common/ThreadPool.h"
#include "error/GeneralException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmora::test::bitsOf;
using velmora::test::thrownText;

// The plain version: sort (value, position) pairs, walk the runs with a
// single-precision run sum.
std::vector<float> plainTiedRank(const std::vector<float>& values)
{
    // An empty input passes straight through: n is 0, so the guard below skips the first rank,
    // neither loop over the runs does anything, t stays 1, and the result is an empty vector.
    const std::size_t n = values.size();
    std::vector<std::pair<float, std::size_t>> sorted;
    for (std::size_t i = 0; i < n; ++i)
        sorted.emplace_back(values[i], i);
    // Pairs with equal values fall back to the position, which has no effect on the ranks because
    // the whole run shares one. NaN would break the ordering std::sort needs, so the callers in
    // these tests keep NaN out of the input.
    std::sort(sorted.begin(), sorted.end());
    std::vector<float> rankOfSorted(n);
    // r is the 1-based rank of the current sorted entry, t the length of the run it belongs to,
    // and sum the ranks of that run so far. For {3, 1, 3} the sorted values are 1, 3, 3: the
    // second entry starts a run with r = 2 and sum = 2, the third makes t = 2 and sum = 5, so both
    // get 5 / 2 = 2.5.
    unsigned r = 1, t = 1;
    float sum = 1.0f;
    if (n > 0)
        rankOfSorted[0] = 1.0f;
    for (std::size_t j = 1; j < n; ++j) {
        // Comparing with == makes -0.0 and 0.0 one run, although their bits differ.
        if (sorted[j].first == sorted[j - 1].first) {
            t += 1;
            r += 1;
            sum += static_cast<float>(r);
        } else {
            // A run is closed by the first larger value at j and fills the entries j - t to j - 1.
            // A run of one already got its rank when it began, so it is skipped here.
            if (t > 1)
                for (std::size_t k = j - t; k < j; ++k)
                    rankOfSorted[k] = sum / static_cast<float>(t);
            r += 1;
            // The sum starts again at the rank of the new run's first entry, so that it covers
            // exactly the t entries of that run.
            sum = static_cast<float>(r);
            t = 1;
            rankOfSorted[j] = static_cast<float>(r);
        }
    }
    // The last run has no larger value after it to close it, so its shared rank is written here.
    if (t > 1)
        for (std::size_t k = n - t; k < n; ++k)
            rankOfSorted[k] = sum / static_cast<float>(t);
    // Until now the ranks stand in sorted order; the stored positions carry each one back to the
    // entry it came from.
    std::vector<float> ranks(n);
    for (std::size_t j = 0; j < n; ++j)
        ranks[sorted[j].second] = rankOfSorted[j];
    return ranks;
}

// Compares bits, so a rounding difference or a -0.0 in place of 0.0 fails where == might pass. got
// must point to at least want.size() entries, as no length comes with it. A failed ASSERT leaves
// this helper but not the test that called it.
void expectSameBits(const float* got, const std::vector<float>& want, const std::string& what)
{
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << ", entry " << i;
}


// ---------------------------------------------------------------------------
// Tied ranking

TEST(TiedRank, Examples)
{
    struct Case {
        std::vector<float> values;
        std::vector<float> ranks;
    };
    const Case cases[] = {
        {{10, 30, 20}, {1, 3, 2}},
        {{3, 1, 3}, {2.5f, 1, 2.5f}},
        {{5, 5, 5, 5}, {2.5f, 2.5f, 2.5f, 2.5f}},
        {{1, 2, 2, 2, 7}, {1, 3, 3, 3, 5}},
        {{4, 9, 9}, {1, 2.5f, 2.5f}},
        {{-0.0f, 0.0f, -1.0f}, {2.5f, 2.5f, 1}},
        {{0.0f, 2.0f, -0.0f, 2.0f, 1.0f}, {1.5f, 4.5f, 1.5f, 4.5f, 3}},
        {{42}, {1}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // The output starts with seven entries, more than any case has, so the comparison fails
        // unless tiedrank also cuts the vector to the size of the input.
        std::vector<float> ranks = {99, 99, 99, 99, 99, 99, 99};
        tiedrank(c.values, ranks);
        EXPECT_EQ(ranks, c.ranks);
    }
    // Ranking a vector into itself.
    std::vector<float> same = {3, 1, 3};
    // Input and output are the same vector here, so values must not be overwritten while they are
    // still needed for the ranking.
    tiedrank(same, same);
    EXPECT_EQ(same, (std::vector<float>{2.5f, 1, 2.5f}));
}

TEST(TiedRank, GroupsAreRankedOnTheirOwn)
{
    // Three values per group and two groups: {3, 1, 2} and {10, 10, 0}. Ranks start again at 1 in
    // the second group, where the two tens share (2 + 3) / 2 = 2.5.
    const float data[] = {3, 1, 2, 10, 10, 0};
    std::unique_ptr<float[]> ranks(TiedRank(data, 3, 2));
    EXPECT_EQ(std::vector<float>(ranks.get(), ranks.get() + 6),
              (std::vector<float>{3, 1, 2, 2.5f, 2.5f, 1}));
    // Groups of no values still give an array, not null, which the caller owns and frees like any
    // other.
    std::unique_ptr<float[]> none(TiedRank(data, 0, 5));
    EXPECT_NE(none.get(), nullptr);
}

TEST(TiedRank, RunSumIsSinglePrecision)
{
    // 8192 equal values: past 2^24 the float run sum rounds, so the shared
    // rank is not the exact 4096.5.
    const std::vector<float> values(8192, 1.0f);
    std::vector<float> ranks;
    tiedrank(values, ranks);
    // The exact sum is 8192 * 8193 / 2 = 33558528, and the running sum passes 2^24 = 16777216 at r
    // = 5793. From there a float cannot hold odd sums, so the result depends on adding the ranks
    // one by one in rising order, as this loop does.
    float sum = 1.0f;
    for (unsigned r = 2; r <= 8192; ++r)
        sum += static_cast<float>(r);
    const float expected = sum / 8192.0f;
    // Guards the test itself: if the float sum came out exact, the comparison below could not tell
    // single from double precision.
    ASSERT_NE(expected, 4096.5f);
    for (float r : ranks)
        ASSERT_EQ(bitsOf(r), bitsOf(expected));
}

// The fast grouped ranking against the plain pair sort, bit for bit, on
// random, tie-heavy and awkward values, small groups and large ones.
TEST(TiedRank, MatchesPlainRankingBitForBit)
{
    // The seed is fixed, and the sources below share this generator by reference. The data of a
    // case therefore depends on all draws before it; adding a size or a source changes the values
    // of the later cases.
    std::mt19937 rng(12345);
    std::normal_distribution<float> normal(7.0f, 2.0f);
    // Seven possible values, halved to -1.5 up to 1.5, so that a group of more than seven must
    // contain ties.
    std::uniform_int_distribution<int> few(-3, 3);
    std::uniform_int_distribution<std::uint32_t> anyBits;
    // The two zeros must tie, while the smallest denormals must stay apart from them: flushing
    // denormals to zero would merge three ranks into one. With ten values, larger groups also hold
    // repeated infinities.
    const float awkward[] = {0.0f,
                             -0.0f,
                             std::numeric_limits<float>::denorm_min(),
                             -std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::max(),
                             -std::numeric_limits<float>::max(),
                             1.0f,
                             -1.0f};

    const std::function<float()> sources[] = {
        [&] { return normal(rng); },
        [&] { return static_cast<float>(few(rng)) * 0.5f; },
        [&] { return awkward[rng() % 10]; },
        [&] {
            // Any bit pattern may come up, negative and denormal numbers included; NaN patterns
            // are drawn again because plainTiedRank cannot sort them.
            float f;
            do {
                const std::uint32_t b = anyBits(rng);
                std::memcpy(&f, &b, sizeof f);
            } while (std::isnan(f));
            return f;
        },
        [&] { return rng() % 4 == 0 ? normal(rng) : 2.0f; },
    };
    const unsigned sizes[] = {1, 2, 7, 128, 511, 512, 700, 12625};
    for (std::size_t s = 0; s < std::size(sources); ++s) {
        for (unsigned n : sizes) {
            // The largest size gets three groups instead of five, which keeps the plain sort
            // affordable and still puts groups before and after another.
            const unsigned m = n > 1000 ? 3 : 5;
            std::vector<float> data(static_cast<std::size_t>(n) * m);
            for (float& v : data)
                v = sources[s]();
            std::unique_ptr<float[]> ranks(TiedRank(data.data(), n, m));
            for (unsigned g = 0; g < m; ++g) {
                // Cuts out group g as a vector of its own: for n = 7 and g = 1 these are the
                // entries 7 to 13. The plain ranking then knows nothing of the neighbouring
                // groups.
                const std::vector<float> group(data.begin() + g * n, data.begin() + (g + 1) * n);
                const std::string what =
                    "source " + std::to_string(s) + ", n " + std::to_string(n) + ", group " +
                    std::to_string(g);
                expectSameBits(ranks.get() + static_cast<std::size_t>(g) * n, plainTiedRank(group),
                               what);
                // The same group goes through the single-vector entry point too, so both ways in
                // are held to one reference.
                std::vector<float> single;
                tiedrank(group, single);
                expectSameBits(single.data(), plainTiedRank(group), what + " (tiedrank)");
            }
        }
    }
}

// Spread over threads, the groups get the same bits as ranked one by one,
// whatever the pool, into a new array or in place: shapes from many tiny
// groups to few large ones, random and tie-heavy values.
TEST(TiedRank, ThreadsGiveTheSameBits)
{
    // The pools are built once and reused for each shape below, so a pool must also give right
    // results after earlier work of another shape.
    std::vector<std::unique_ptr<velmora::ThreadPool>> pools;
    for (unsigned threads : {1u, 2u, 7u, velmora::ThreadPool::defaultThreads()})
        pools.push_back(std::make_unique<velmora::ThreadPool>(threads));
    std::mt19937 rng(99);
    std::normal_distribution<float> normal(7.0f, 2.0f);
    struct Shape {
        unsigned n, m;
    };
    // The last shape has many groups and no values at all: data and want are empty, and what is
    // tested is that the calls return normally for every pool.
    const Shape shapes[] = {{1, 40000}, {3, 20000}, {700, 60}, {12625, 9}, {20000, 3}, {0, 100000}};
    for (const Shape& shape : shapes) {
        for (bool ties : {false, true}) {
            const std::string what = "n " + std::to_string(shape.n) + ", m " +
                                     std::to_string(shape.m) + (ties ? ", ties" : "");
            std::vector<float> data(static_cast<std::size_t>(shape.n) * shape.m);
            // With ties the values are 0, 0.25, 0.5, 0.75 or 1, so a group of more than five must
            // hold equal ones.
            for (float& v : data) v = ties ? static_cast<float>(rng() % 5) * 0.25f : normal(rng);
            std::vector<float> want;
            for (unsigned g = 0; g < shape.m; ++g) {
                // The offset is widened before the multiplication, so that g * n is not computed
                // in unsigned.
                const auto first = data.begin() + static_cast<std::ptrdiff_t>(g) * shape.n;
                const std::vector<float> ranks =
                    plainTiedRank(std::vector<float>(first, first + shape.n));
                // The reference is ranked group by group and appended in order, the layout the
                // grouped ranking writes as well.
                want.insert(want.end(), ranks.begin(), ranks.end());
            }
            for (const auto& pool : pools) {
                const std::string threads = ", " + std::to_string(pool->size()) + " threads";
                std::unique_ptr<float[]> ranks(TiedRank(data.data(), shape.n, shape.m, pool.get()));
                expectSameBits(ranks.get(), want, what + threads);
                // Ranking in place destroys its input, so each pool gets a fresh copy of data.
                std::vector<float> inPlace = data;
                tiedRankInPlace(inPlace.data(), shape.n, shape.m, pool.get());
                expectSameBits(inPlace.data(), want, what + threads + ", in place");
            }
            std::unique_ptr<float[]> shared(TiedRank(data.data(), shape.n, shape.m));
            expectSameBits(shared.get(), want, what + ", the shared pool");
        }
    }
}

TEST(TiedRank, NaNsDoNotBreakTheRanking)
{
    // Not defined by the ranking rule, but it must stay a permutation-like
    // result with every other value ranked among the non-NaNs.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> values(2000);
    std::mt19937 rng(3);
    // About a third of the entries are NaN and the rest take 50 values, so NaNs meet long runs of
    // ties. Just the range 1 to 2000 is checked afterwards, since a NaN has no defined place.
    for (float& v : values)
        v = rng() % 3 == 0 ? nan : static_cast<float>(rng() % 50);
    std::unique_ptr<float[]> ranks(TiedRank(values.data(), 2000, 1));
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_GE(ranks[i], 1.0f);
        EXPECT_LE(ranks[i], 2000.0f);
    }
}

// ---------------------------------------------------------------------------
// Rank-sum filter

struct RankSumResult {
    // Holds copies of the three arrays, so the tests can look at them after the originals have
    // been released. scores is in gene order; sorted and order run by position in the ranking.
    std::vector<float> scores, sorted;
    std::vector<int> order;
};

RankSumResult runRankSum(const std::vector<float>& matrix, unsigned G, unsigned S,
                         const std::vector<float>& labels, bool absolute)
{
    std::vector<float*> r = RankSum(matrix.data(), G, S, labels, absolute);
    EXPECT_EQ(r.size(), 3u);
    RankSumResult out;
    // The arrays must be copied out before releaseRankSum, which also leaves the vector of
    // pointers empty.
    out.scores.assign(r[0], r[0] + G);
    out.sorted.assign(r[1], r[1] + G);
    out.order.assign(keptGenes(r), keptGenes(r) + G);
    releaseRankSum(r);
    EXPECT_TRUE(r.empty());
    return out;
}

// Sample-major matrix from per-gene rows: rows[g][s] goes to s * G + g.
std::vector<float> sampleMajor(const std::vector<std::vector<float>>& rows)
{
    // Rows must be as long as the first one, which sets S. The rows {1, 2} and {3, 4} give {1, 3,
    // 2, 4}: both genes of sample 0, then both of sample 1.
    const std::size_t G = rows.size(), S = rows.empty() ? 0 : rows[0].size();
    std::vector<float> m(G * S);
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t s = 0; s < S; ++s)
            m[s * G + g] = rows[g][s];
    return m;
}

TEST(RankSum, ContinuityCorrectionAndZeroAtTheMean)
{
    // Four samples, the third of class 1: mu = 2.5, sigma = sqrt(1.25).
    const std::vector<float> labels = {0, 0, 1, 0};
    const std::vector<std::vector<float>> genes = {
        {1, 2, 3, 4},     // R = 3: 0.5 above mu, corrected to 0
        {4, 3, 1, 2},     // R = 1: z = (1 - 2.5 + 0.5) / sigma
        {1, 2, 4, 3},     // R = 4: z = (4 - 2.5 - 0.5) / sigma
        {5, 5, 5, 5},     // all tied: R = 2.5 = mu
        {1, 9, 9, 0},     // R = 3.5 (tie of ranks 3, 4)
    };
    const RankSumResult r = runRankSum(sampleMajor(genes), 5, 4, labels, false);
    // With n = 4 samples and m1 = 1 of class 1, mu = (1 + 4) * 1 / 2 = 2.5 and the variance is (4
    // - 1) * 1 * 5 / 12 = 1.25. R is simply the rank of the third value.
    const float sigma = std::sqrt(1.25f);
    const std::vector<float> expected = {0.0f, (1.0f - 2.5f + 0.5f) / sigma,
                                         (4.0f - 2.5f - 0.5f) / sigma, 0.0f,
                                         (3.5f - 2.5f - 0.5f) / sigma};
    expectSameBits(r.scores.data(), expected, "scores");
    EXPECT_EQ(r.order, (std::vector<int>{2, 4, 3, 0, 1}));
    expectSameBits(r.sorted.data(),
                   {expected[2], expected[4], expected[3], expected[0], expected[1]}, "sorted");

    // Two of each class: mu = 5, ranks 2 and 3 for class 1 sum to it exactly.
    const RankSumResult even = runRankSum(sampleMajor({{10, 20, 30, 40}}), 1, 4, {0, 1, 1, 0}, true);
    // Comparing bits demands a positive zero; -0.0 would equal 0.0 under == but fails here.
    EXPECT_EQ(bitsOf(even.scores[0]), bitsOf(0.0f));
}

TEST(RankSum, SignAndAbsoluteFlag)
{
    // Eight samples, four per class. Gene 0 is higher in class 1, gene 1 much
    // lower, gene 2 a little higher.
    const std::vector<float> labels = {0, 0, 0, 0, 1, 1, 1, 1};
    // The class 1 rank sums are 25, 10 and 23 against mu = 18. After the correction of 0.5 the
    // numerators are 6.5, -7.5 and 4.5, so gene 1 comes last with signs and first without them.
    const std::vector<std::vector<float>> genes = {
        {1, 2, 3, 5, 4, 6, 7, 8},
        {5, 6, 7, 8, 1, 2, 3, 4},
        {1, 2, 4, 6, 3, 5, 7, 8},
    };
    const std::vector<float> matrix = sampleMajor(genes);
    const RankSumResult plain = runRankSum(matrix, 3, 8, labels, false);
    EXPECT_GT(plain.scores[0], 0.0f);
    EXPECT_LT(plain.scores[1], 0.0f);
    EXPECT_GT(plain.scores[2], 0.0f);
    EXPECT_GT(-plain.scores[1], plain.scores[0]);
    EXPECT_EQ(plain.order, (std::vector<int>{0, 2, 1}));

    const RankSumResult absolute = runRankSum(matrix, 3, 8, labels, true);
    EXPECT_EQ(bitsOf(absolute.scores[1]), bitsOf(-plain.scores[1]));
    EXPECT_EQ(absolute.order, (std::vector<int>{1, 0, 2}));
}

TEST(RankSum, EqualScoresListTheHigherGeneFirst)
{
    // Genes 0, 2 and 3 score the same (the last through a tie), gene 4
    // lower, gene 1 lowest.
    const std::vector<float> labels = {1, 0, 1, 0, 0};
    // With samples 0 and 2 in class 1, the rank sums are 9 for genes 0, 2 and 3 (gene 3 as 4.5 +
    // 4.5), 8 for gene 4 and 3 for gene 1.
    const std::vector<std::vector<float>> genes = {
        {5, 1, 4, 2, 3}, {1, 5, 2, 4, 3}, {50, 10, 40, 20, 30}, {9, 1, 9, 2, 3}, {5, 1, 3, 2, 4},
    };
    const RankSumResult r = runRankSum(sampleMajor(genes), 5, 5, labels, false);
    EXPECT_EQ(r.scores[0], r.scores[2]);
    EXPECT_EQ(r.scores[0], r.scores[3]);
    EXPECT_GT(r.scores[0], r.scores[4]);
    EXPECT_EQ(r.order, (std::vector<int>{3, 2, 0, 4, 1}));
}

TEST(RankSum, AllLabelsZeroGiveZeroScoresInDescendingGeneOrder)
{
    std::vector<float> matrix(6 * 4);
    std::mt19937 rng(5);
    for (float& v : matrix)
        v = static_cast<float>(rng() % 100);
    // With no sample in class 1, R and mu are both 0 and so is sigma. The score must be a plain
    // zero, not the NaN of 0 / 0.
    const RankSumResult r = runRankSum(matrix, 6, 4, {0, 0, 0, 0}, false);
    for (float z : r.scores)
        EXPECT_EQ(bitsOf(z), bitsOf(0.0f));
    EXPECT_EQ(r.order, (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

TEST(RankSum, NoGenesAndBadSampleCounts)
{
    // No genes means no matrix is needed, yet three non-null arrays still come back and have to be
    // released.
    std::vector<float*> none = RankSum(nullptr, 0, 3, {0, 1, 1}, true);
    ASSERT_EQ(none.size(), 3u);
    for (float* p : none)
        EXPECT_NE(p, nullptr);
    releaseRankSum(none);

    const std::string error = "Number of samples != number of class labels\n <RankSum>";
    // A matrix of two genes and three samples, tried with one label too few and one too many.
    const std::vector<float> matrix(6, 1.0f);
    EXPECT_EQ(thrownText([&] { RankSum(matrix.data(), 2, 3, {0, 1}, true); }), error);
    EXPECT_EQ(thrownText([&] { RankSum(matrix.data(), 2, 3, {0, 1, 0, 1}, true); }), error);
}

TEST(RankSum, LabelsOtherThanZeroOrOneStillGiveAFullOrder)
{
    // Not meaningful statistics, but every gene appears exactly once.
    std::vector<float> matrix(20 * 3);
    std::mt19937 rng(9);
    for (float& v : matrix)
        v = static_cast<float>(rng() % 7);
    // The labels sum to 8, more than the 3 samples, so the formula's variance is (3 - 8) * 8 * 4 /
    // 12, which is negative, and its root is NaN. The order must stay a permutation of the genes
    // even then.
    const RankSumResult r = runRankSum(matrix, 20, 3, {2, 5, 1}, false);
    std::vector<int> sorted = r.order;
    std::sort(sorted.begin(), sorted.end());
    for (int g = 0; g < 20; ++g)
        EXPECT_EQ(sorted[g], g);

    // m1 is the plain label sum (2), R counts every sample whose label is not
    // 0: n = 3, mu = 4, R = 3.
    const RankSumResult two = runRankSum({3, 1, 2}, 1, 3, {2, 0, 0}, false);
    const float sigma = std::sqrt(1.0f * 2.0f * 4.0f / 12.0f);
    EXPECT_EQ(bitsOf(two.scores[0]), bitsOf((3.0f - 4.0f + 0.5f) / sigma));
}

// A larger random case against the formula written out plainly.
TEST(RankSum, MatchesPlainComputationOnRandomData)
{
    const unsigned G = 300, S = 37;
    std::mt19937 rng(77);
    std::vector<float> labels(S);
    for (float& l : labels)
        l = static_cast<float>(rng() % 2);
    std::vector<float> matrix(G * S);
    for (float& v : matrix)
        v = static_cast<float>(rng() % 12);  // many ties, many equal scores

    // All steps below stay in float and add in sample order, since the scores are compared bit for
    // bit and a double in between could round differently.
    const float n = static_cast<float>(S);
    float m1 = 0.0f;
    for (float l : labels)
        m1 += l;
    const float mu = (1.0f + n) * m1 / 2.0f;
    const float sigma = std::sqrt((n - m1) * m1 * (n + 1.0f) / 12.0f);
    std::vector<std::pair<float, int>> pairs;
    for (unsigned g = 0; g < G; ++g) {
        std::vector<float> x(S);
        for (unsigned s = 0; s < S; ++s)
            x[s] = matrix[G * s + g];
        const std::vector<float> ranks = plainTiedRank(x);
        float R = 0.0f;
        for (unsigned s = 0; s < S; ++s)
            if (labels[s] != 0.0f)
                R += ranks[s];
        // Equality is tested first, so a rank sum at mu gives 0 without a division by sigma.
        // Otherwise the correction of 0.5 pulls R towards mu from either side.
        float z = R == mu ? 0.0f : R > mu ? (R - mu - 0.5f) / sigma : (R - mu + 0.5f) / sigma;
        pairs.emplace_back(std::fabs(z), static_cast<int>(g));
    }
    // The scores are copied in gene order before the sort below rearranges the pairs.
    std::vector<float> scores;
    for (const auto& p : pairs)
        scores.push_back(p.first);
    // Descending pairs put the larger score first and, for equal scores, the higher gene number,
    // which is the tie rule the filter is held to.
    std::sort(pairs.begin(), pairs.end(), std::greater<>());

    const RankSumResult r = runRankSum(matrix, G, S, labels, true);
    expectSameBits(r.scores.data(), scores, "scores");
    for (unsigned c = 0; c < G; ++c) {
        ASSERT_EQ(r.order[c], pairs[c].second) << "position " << c;
        ASSERT_EQ(bitsOf(r.sorted[c]), bitsOf(pairs[c].first)) << "position " << c;
    }
}

}  // namespace
