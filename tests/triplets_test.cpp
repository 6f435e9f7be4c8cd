// The host side of the triplet classifier: TST (per-third-gene search with
// up to three disjoint picks) and CalculateTSTProbabilities.
#include "RoutineTestSupport.h"

#include "error/GeneralException.h"
#include "search/SearchSupport.h"
#include "kernels/cpu/HostRuntime.h"
#include "kernels/cpu/ReferenceKernels.h"
#include "triplets/TST.h"
#include "triplets/TSTProbabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

namespace {

using routine_test::RecordingRuntime;
using routine_test::composed;
using routine_test::sameShape;
using velmora::HostRuntime;

// One sample per class; each sample lists genes 0, 1, 2, ... in order.
std::vector<ScoreElement> tstOnSamples(const std::vector<float>& s1, const std::vector<float>& s2)
{
    RecordingRuntime rt;
    const unsigned G = static_cast<unsigned>(s1.size());
    auto result = TST(s1.data(), s2.data(), G, 1, G, 1, rt);
    EXPECT_EQ(rt.counters().liveDevice, 0);
    EXPECT_EQ(rt.counters().liveHost, 0);
    return result;
}

void expectTriplet(const ScoreElement& e, unsigned k, unsigned i, unsigned j, float primary)
{
    EXPECT_EQ(e.indexk, k);
    EXPECT_EQ(e.indexi, i);
    EXPECT_EQ(e.indexj, j);
    EXPECT_EQ(e.primary, primary);
    EXPECT_EQ(e.secondary, -1.0f);
}

TEST(TST, SortPredComparesPrimaryOnly)
{
    const ScoreElement a{1, 2, 0, 1.5f, -1.0f}, b{4, 5, 3, 1.0f, 7.0f}, c{7, 8, 6, 1.5f, 9.0f};
    EXPECT_TRUE(sort_pred_tst(a, b));
    EXPECT_FALSE(sort_pred_tst(b, a));
    EXPECT_FALSE(sort_pred_tst(a, c));
    EXPECT_FALSE(sort_pred_tst(c, a));
}

TEST(TST, ThreeGeneExamples)
{
    // Genes i = 2, j = 1, k = 0, so (a, b, c) = (x2, x1, x0).
    // (1, 2, 3) against (3, 2, 1): orderings 0 and 5, score 2.
    auto r = tstOnSamples({3, 2, 1}, {1, 2, 3});
    ASSERT_EQ(r.size(), 1u);
    expectTriplet(r[0], 0, 1, 2, 2.0f);
    // (1, 1, 2) against (1, 2, 3): |0.5 - 1| + |0.5 - 0| = 1.
    r = tstOnSamples({2, 1, 1}, {3, 2, 1});
    ASSERT_EQ(r.size(), 1u);
    expectTriplet(r[0], 0, 1, 2, 1.0f);
    // The same ordering in both classes scores 0: no record.
    EXPECT_TRUE(tstOnSamples({3, 2, 1}, {30, 20, 10}).empty());
}

TEST(TST, FewerThanThreeGenesGiveNothing)
{
    for (unsigned G : {0u, 1u, 2u}) {
        const std::vector<float> s1 = {1, 2}, s2 = {2, 1};
        RecordingRuntime rt;
        EXPECT_TRUE(TST(s1.data(), s2.data(), G, 1, G, 1, rt).empty()) << "G=" << G;
        EXPECT_EQ(rt.counters().liveDevice + rt.counters().liveHost, 0);
    }
}

TEST(TST, FlatIndexDecodedWithUnpaddedGeneCount)
{
    // G = 10 pads to 16. Genes 2 and 3 swap places in the second class, so
    // only triplets holding both differ: for k = 0 and k = 1 the single
    // positive cell is (3, 2), flat index 32 in the 10 x 10 numbering.
    std::vector<float> s1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<float> s2 = {1, 2, 4, 3, 5, 6, 7, 8, 9, 10};
    RecordingRuntime rt;
    const auto r = TST(s1.data(), s2.data(), 10, 1, 10, 1, rt);
    ASSERT_EQ(r.size(), 3u);  // one each for k = 0, 1, 2
    expectTriplet(r[0], 0, 2, 3, 2.0f);
    expectTriplet(r[1], 1, 2, 3, 2.0f);
    EXPECT_EQ(r[2].indexk, 2u);
    EXPECT_EQ(r[2].indexi, 3u);
    EXPECT_GT(r[2].indexj, 3u);

    // Launch shapes: one 2 x 2 grid of 8 x 8 blocks per third gene.
    ASSERT_EQ(rt.tripletLaunches.size(), 10u);
    for (unsigned k = 0; k < 10; ++k) {
        const auto& l = rt.tripletLaunches[k];
        EXPECT_TRUE(sameShape(l.shape.grid, 2, 2, 1));
        EXPECT_TRUE(sameShape(l.shape.block, 8, 8, 1));
        EXPECT_EQ(l.args.k, k);
        EXPECT_EQ(l.args.m, 16u);
    }
    for (const auto& l : rt.maxLaunches) {
        EXPECT_EQ(l.args.n, 16u);
        EXPECT_EQ(l.args.m, 10u);
        EXPECT_TRUE(sameShape(l.shape.block, 128, 1, 1));
        EXPECT_TRUE(l.shape.grid.x == 16 || l.shape.grid.x == 1);
    }
}

// Per third gene k, the reference triplet score matrix (side P) of the staged blocks.
std::vector<std::vector<float>> referenceTripletScores(const std::vector<float>& c1, unsigned n1,
                                                       const std::vector<float>& c2, unsigned n2,
                                                       unsigned G)
{
    const unsigned P = static_cast<unsigned>(velmora::search::paddedCount(G, 8));
    const auto s1 = routine_test::staged(c1, n1, G, P);
    const auto s2 = routine_test::staged(c2, n2, G, P);
    velmora::LaunchShape shape;
    shape.grid = {P / 8, P / 8, 1};
    shape.block = {8, 8, 1};
    std::vector<std::vector<float>> out;
    for (unsigned k = 0; k < G; ++k) {
        std::vector<float> m(std::size_t(P) * P);
        velmora::reference::tstKernel(shape, {s1.data(), s2.data(), n1, n2, P, k, m.data()});
        out.push_back(std::move(m));
    }
    return out;
}

// Checks a TST result against greedy picking on the reference matrices: for
// each third gene, up to three picks, each the largest value among cells
// r > c > k of genes not picked before for that k, stopping at a best of 0
// or less. Equal best cells may be picked in any order. The result must be
// sorted by primary, descending, with records of equal primary in order of
// third gene and pick.
void expectGreedyTriplets(const std::vector<std::vector<float>>& scores, unsigned G,
                          const std::vector<ScoreElement>& result, bool* paddingWouldWin)
{
    const unsigned P = static_cast<unsigned>(velmora::search::paddedCount(G, 8));
    for (std::size_t q = 1; q < result.size(); ++q) {
        EXPECT_GE(result[q - 1].primary, result[q].primary) << q;
        if (result[q - 1].primary == result[q].primary) {
            EXPECT_LE(result[q - 1].indexk, result[q].indexk) << q;
        }
    }
    *paddingWouldWin = false;
    for (unsigned k = 0; k < G; ++k) {
        std::vector<ScoreElement> picks;
        for (const auto& e : result)
            if (e.indexk == k) picks.push_back(e);
        const std::vector<float>& m = scores[k];
        float paddingBest = 0.0f, realBest = 0.0f;
        for (unsigned r = 0; r < P; ++r)
            for (unsigned c = 0; c < P; ++c) {
                if (r >= G) paddingBest = std::max(paddingBest, m[r * P + c]);
                else realBest = std::max(realBest, m[r * P + c]);
            }
        if (paddingBest > realBest) *paddingWouldWin = true;

        std::vector<bool> used(G, false);
        std::size_t q = 0;
        for (int pick = 0; pick < 3; ++pick) {
            float best = -std::numeric_limits<float>::infinity();
            for (unsigned r = k + 1; r < G; ++r)
                for (unsigned c = k + 1; c < r; ++c)
                    if (!used[r] && !used[c] && m[r * P + c] > best) best = m[r * P + c];
            if (!(best > 0.0f)) break;
            ASSERT_LT(q, picks.size()) << "k=" << k << " pick " << pick;
            const ScoreElement& e = picks[q++];
            ASSERT_LT(e.indexk, e.indexi);
            ASSERT_LT(e.indexi, e.indexj);
            ASSERT_LT(e.indexj, G);
            EXPECT_FALSE(used[e.indexi] || used[e.indexj]) << "k=" << k << " pick " << pick;
            EXPECT_EQ(e.primary, best) << "k=" << k << " pick " << pick;
            EXPECT_EQ(e.primary, m[e.indexj * P + e.indexi]);
            EXPECT_EQ(e.secondary, -1.0f);
            used[e.indexi] = used[e.indexj] = true;
        }
        EXPECT_EQ(q, picks.size()) << "k=" << k;
    }
}

TEST(TST, GreedyPicksOnRandomBlocksNeverUsePaddingRows)
{
    struct Case {
        unsigned genes, n1, n2;
        bool tieHeavy;
    };
    // G = 9 pads to 16: seven padding rows, whose cells do score.
    const Case cases[] = {{9, 3, 4, false}, {9, 5, 5, true}, {8, 4, 3, false},
                          {13, 6, 2, true}, {3, 2, 2, false}};
    std::mt19937 rng(31337);
    bool paddingSeen = false;
    for (const Case& c : cases) {
        SCOPED_TRACE("G=" + std::to_string(c.genes) + (c.tieHeavy ? " ties" : " random"));
        const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
        const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
        RecordingRuntime rt;
        const auto result = TST(b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, rt);
        bool paddingWouldWin = false;
        expectGreedyTriplets(referenceTripletScores(b1, c.n1, b2, c.n2, c.genes), c.genes, result,
                             &paddingWouldWin);
        const unsigned P = static_cast<unsigned>(velmora::search::paddedCount(c.genes, 8));
        EXPECT_EQ(rt.launchedClass1, routine_test::staged(b1, c.n1, c.genes, P));
        EXPECT_EQ(rt.launchedClass2, routine_test::staged(b2, c.n2, c.genes, P));
        paddingSeen = paddingSeen || paddingWouldWin;
        EXPECT_LE(result.size(), 3u * c.genes);
        EXPECT_EQ(rt.counters().liveDevice + rt.counters().liveHost, 0);
    }
    // The fixture must be able to show an unmasked padding row.
    EXPECT_TRUE(paddingSeen);
}

TEST(TST, RealTableMatchesPlainRecomputation)
{
    const routine_test::RealTable t =
        routine_test::loadRealTable(std::string(VELMORA_TEST_DATA) + "/all_bt_top21.tsv");
    ASSERT_EQ(t.genes, 21u);
    RecordingRuntime rt;
    const auto result =
        TST(t.class1.data(), t.class2.data(), t.genes, t.samples1, t.genes, t.samples2, rt);
    ASSERT_FALSE(result.empty());
    bool paddingWouldWin = false;
    expectGreedyTriplets(
        referenceTripletScores(t.class1, t.samples1, t.class2, t.samples2, t.genes), t.genes,
        result, &paddingWouldWin);

    // The probabilities of the best triplet give the same score, rescaled.
    std::vector<float> p1, p2;
    const ScoreElement& best = result[0];
    const float rescaled =
        CalculateTSTProbabilities(t.class1.data(), t.class2.data(), t.genes, t.samples1, t.genes,
                                  t.samples2, best.indexi, best.indexj, best.indexk, p1, p2);
    EXPECT_NEAR(rescaled, (best.primary + 2.0f) / 4.0f, 1e-5f);
}

TEST(TST, RefusesWhatTheDeviceMemoryCannotHold)
{
    const std::vector<float> block(70000, 1.0f);
    // 20 genes pad to 24: two class blocks of one sample (24 values each), one
    // 24 x 24 matrix, three rows of 24 and three scalars: 699 words, 2,796 bytes.
    RecordingRuntime small;
    small.freeMemory = 2795;
    try {
        TST(block.data(), block.data(), 20, 1, 20, 1, small);
        ADD_FAILURE() << "no exception";
    } catch (const GeneralException& e) {
        EXPECT_EQ(e.what(), composed("Too many genes for the device memory: 20 genes need 1 MB, "
                                     "0 MB available",
                                     "TST"));
    }
    EXPECT_EQ(small.counters().deviceAllocs, 0);
    small.freeMemory = 2796;
    EXPECT_NO_THROW(TST(block.data(), block.data(), 20, 1, 20, 1, small));
}

TEST(TST, EveryFailingCallIsReportedAndReleasesEverything)
{
    std::mt19937 rng(5);
    const auto b1 = routine_test::randomBlock(rng, 3, 6, false);
    const auto b2 = routine_test::randomBlock(rng, 2, 6, false);
    HostRuntime clean;
    TST(b1.data(), b2.data(), 6, 3, 6, 2, clean);
    const auto search = [&](HostRuntime& rt) { TST(b1.data(), b2.data(), 6, 3, 6, 2, rt); };
    // On a device of its own memory: nine device buffers, seven page-locked,
    // two uploads of the class blocks and two (mask and zero) per third gene.
    const std::vector<long> separate =
        routine_test::driveEveryFailure("TST", search, routine_test::DeviceMemory::Separate);
    EXPECT_EQ(separate[0], 9);
    EXPECT_EQ(separate[1], 7);
    EXPECT_EQ(separate[2], 2 + 2 * 6);
    // The host backend's device memory takes the class blocks unstaged; every
    // download of a clean run.
    const std::vector<long> failures = routine_test::driveEveryFailure("TST", search);
    EXPECT_EQ(failures[0], 9);
    EXPECT_EQ(failures[1], 5);
    EXPECT_EQ(failures[2], 2 * 6);
    EXPECT_EQ(failures[3], clean.counters().fromDevice);
    EXPECT_GT(failures[3], 6 * 3);  // more than one pick for some third gene
    EXPECT_EQ(failures[4], clean.counters().launches);
    EXPECT_EQ(failures[5], clean.counters().synchronizations);
}

// ---------------------------------------------------------------- probabilities

struct ProbCase {
    const char* name;
    std::vector<std::array<float, 3>> class1, class2;  // (a, b, c) per sample
    std::vector<float> p1, p2;
    float score;
};

TEST(TSTProbabilities, OrderingFrequenciesAndScore)
{
    const float h = 0.5f, s = 1.0f / 6.0f;
    const ProbCase cases[] = {
        {"opposite orders", {{1, 2, 3}, {4, 5, 6}}, {{3, 2, 1}}, {1, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 1}, 1.0f},
        {"same frequencies", {{1, 2, 3}, {3, 2, 1}}, {{6, 5, 4}, {4, 5, 6}}, {h, 0, 0, 0, 0, h},
         {h, 0, 0, 0, 0, h}, 0.5f},
        {"three equal", {{2, 2, 2}}, {{1, 2, 3}}, {s, s, s, s, s, s}, {1, 0, 0, 0, 0, 0},
         11.0f / 12.0f},
        {"a = b < c", {{1, 1, 2}}, {{1, 2, 3}}, {h, 0, h, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, 0.75f},
        {"b = c < a", {{3, 1, 1}, {1, 2, 3}}, {{3, 2, 1}, {3, 2, 1}}, {h, 0, 0, 0.25f, 0, 0.25f},
         {0, 0, 0, 0, 0, 1}, 0.875f},
    };
    for (const ProbCase& c : cases) {
        // Genes 0, 1, 2 hold a, b, c; the triplet is (i, j, k) = (0, 1, 2).
        std::vector<float> b1, b2;
        for (const auto& v : c.class1) b1.insert(b1.end(), v.begin(), v.end());
        for (const auto& v : c.class2) b2.insert(b2.end(), v.begin(), v.end());
        std::vector<float> p1, p2;
        const float score = CalculateTSTProbabilities(
            b1.data(), b2.data(), 3, unsigned(c.class1.size()), 3, unsigned(c.class2.size()), 0, 1,
            2, p1, p2);
        EXPECT_EQ(p1, c.p1) << c.name;
        EXPECT_EQ(p2, c.p2) << c.name;
        EXPECT_NEAR(score, c.score, 1e-6f) << c.name;
    }
}

TEST(TSTProbabilities, AppendsAndStepsWithTheFirstGeneCount)
{
    // Two genes per sample; the triplet (1, 0, 1) repeats gene 1, so every
    // sample has a = c and shares its weight between two orderings.
    const std::vector<float> b1 = {5, 1, 6, 2};  // a = c < b in both samples
    const std::vector<float> b2 = {1, 5, 2, 6};  // b < a = c
    std::vector<float> p1 = {42.0f}, p2 = {7.0f, 8.0f};
    // The second gene count is not used: both blocks step by the first one.
    const float score = CalculateTSTProbabilities(b1.data(), b2.data(), 2, 2, 99, 2, 1, 0, 1, p1, p2);
    EXPECT_EQ(p1, (std::vector<float>{42.0f, 0, 0.5f, 0, 0, 0.5f, 0}));
    EXPECT_EQ(p2, (std::vector<float>{7.0f, 8.0f, 0, 0, 0.5f, 0.5f, 0, 0}));
    EXPECT_EQ(score, 1.0f);
}

TEST(TSTProbabilities, RejectsEmptyClassAndOutOfRangeGene)
{
    const std::vector<float> b = {1, 2, 3};
    struct Case {
        unsigned n1, n2, i, j, k;
        std::string message;
    };
    const Case cases[] = {
        {0, 1, 0, 1, 2, "Class 1 has no samples"},
        {1, 0, 0, 1, 2, "Class 2 has no samples"},
        {1, 1, 0, 3, 2, "Triplet (0, 3, 2) names a gene outside the 3 genes of the class blocks"},
    };
    for (const Case& c : cases) {
        std::vector<float> p1, p2;
        try {
            CalculateTSTProbabilities(b.data(), b.data(), 3, c.n1, 3, c.n2, c.i, c.j, c.k, p1, p2);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const GeneralException& e) {
            EXPECT_EQ(e.what(), composed(c.message, "TST"));
        }
        EXPECT_TRUE(p1.empty() && p2.empty()) << c.message;
    }
}

}  // namespace
