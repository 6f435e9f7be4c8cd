// The host side of the pair classifier: TSP (pair scores), DisjointPairKernel
// (greedy disjoint selection) and LOOCV, on the host backend.
#include "RoutineTestSupport.h"
#include "TestSupport.h"

#include "error/GeneralException.h"
#include "search/SearchSupport.h"
#include "kernels/cpu/HostRuntime.h"
#include "kernels/cpu/ReferenceKernels.h"
#include "pairs/DisjointPair.h"
#include "pairs/LOOCV.h"
#include "pairs/TSP.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using routine_test::RecordingRuntime;
using routine_test::composed;
using routine_test::sameShape;
using velmora::HostRuntime;

// Owns a TSP result for the length of a test.
struct TspResult {
    std::vector<float*> arrays;
    ~TspResult() { releaseTspResult(arrays); }
    const float* primary() const { return arrays[0]; }
    const float* secondary() const { return arrays[1]; }
    const int* direction() const { return directionMatrix(arrays); }
};

// The three matrices of one tspKernel launch over the whole padded matrix,
// computed by the reference loops, compacted to G x G.
struct ReferencePairScores {
    std::vector<float> primary, secondary;
    std::vector<int> direction;
};

ReferencePairScores referencePairScores(const std::vector<float>& c1, unsigned n1,
                                        const std::vector<float>& c2, unsigned n2, unsigned G)
{
    const unsigned P = static_cast<unsigned>(velmora::search::paddedCount(G, 16));
    const std::vector<float> s1 = routine_test::staged(c1, n1, G, P);
    const std::vector<float> s2 = routine_test::staged(c2, n2, G, P);
    std::vector<float> pm(std::size_t(P) * P), sm(std::size_t(P) * P);
    std::vector<int> dm(std::size_t(P) * P);
    velmora::LaunchShape shape;
    shape.grid = {P / 16, P / 16, 1};
    shape.block = {16, 16, 1};
    velmora::reference::tspKernel(
        shape, {s1.data(), s2.data(), n1, n2, P, pm.data(), sm.data(), dm.data()});
    ReferencePairScores out;
    for (std::size_t r = 0; r < G; ++r)
        for (std::size_t c = 0; c < G; ++c) {
            out.primary.push_back(pm[r * P + c]);
            out.secondary.push_back(sm[r * P + c]);
            out.direction.push_back(dm[r * P + c]);
        }
    return out;
}

// ---------------------------------------------------------------- TSP

TEST(TSP, WorkedCellAndUntouchedUpperTriangle)
{
    // Gene 1 against gene 0. Class 1: (x1, x0) = (1, 2) and (3, 2); class 2:
    // (1, 2) and (1, 3). Blocks hold gene 0 first in every sample.
    const std::vector<float> c1 = {2, 1, 2, 3};
    const std::vector<float> c2 = {2, 1, 3, 1};
    RecordingRuntime rt;
    TspResult r{TSP(c1.data(), c2.data(), 2, 2, 2, 2, rt)};
    ASSERT_EQ(r.arrays.size(), 3u);
    EXPECT_EQ(r.primary()[1 * 2 + 0], 0.5f);
    EXPECT_EQ(r.secondary()[1 * 2 + 0], 1.5f);
    EXPECT_EQ(r.direction()[1 * 2 + 0], 0);
    for (int cell : {0, 1, 3}) {  // on and above the diagonal
        EXPECT_EQ(r.primary()[cell], 0.0f);
        EXPECT_EQ(r.secondary()[cell], 0.0f);
        EXPECT_EQ(r.direction()[cell], 1);
    }
    EXPECT_EQ(rt.counters().liveDevice, 0);
    EXPECT_EQ(rt.counters().liveHost, 0);
}

TEST(TSP, MatchesReferenceAcrossPaddingBoundary)
{
    struct Case {
        unsigned genes, n1, n2;
        bool tieHeavy;
        unsigned gridEdge;  // blocks per side of the launch
    };
    const Case cases[] = {
        {16, 5, 3, false, 1}, {16, 4, 4, true, 1}, {17, 6, 2, false, 2},
        {17, 3, 7, true, 2},  {1, 2, 2, false, 1}, {33, 9, 11, true, 3},
    };
    std::mt19937 rng(20240611);
    for (const Case& c : cases) {
        SCOPED_TRACE("G=" + std::to_string(c.genes) + (c.tieHeavy ? " ties" : " random"));
        const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
        const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
        RecordingRuntime rt;
        TspResult r{TSP(b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, rt)};
        const ReferencePairScores ref = referencePairScores(b1, c.n1, b2, c.n2, c.genes);
        const std::size_t bytes = std::size_t(c.genes) * c.genes * 4;
        EXPECT_EQ(std::memcmp(r.primary(), ref.primary.data(), bytes), 0);
        EXPECT_EQ(std::memcmp(r.secondary(), ref.secondary.data(), bytes), 0);
        EXPECT_EQ(std::memcmp(r.direction(), ref.direction.data(), bytes), 0);

        // The kernel read the blocks with zero padding.
        const unsigned P = c.gridEdge * 16;
        EXPECT_EQ(rt.launchedClass1, routine_test::staged(b1, c.n1, c.genes, P));
        EXPECT_EQ(rt.launchedClass2, routine_test::staged(b2, c.n2, c.genes, P));

        ASSERT_EQ(rt.pairLaunches.size(), 1u);
        const auto& launch = rt.pairLaunches[0];
        EXPECT_TRUE(sameShape(launch.shape.grid, c.gridEdge, c.gridEdge, 1));
        EXPECT_TRUE(sameShape(launch.shape.block, 16, 16, 1));
        EXPECT_EQ(launch.args.m, c.gridEdge * 16);
        EXPECT_EQ(launch.args.n1, c.n1);
        EXPECT_EQ(launch.args.n2, c.n2);
        EXPECT_EQ(rt.counters().liveDevice, 0);
        EXPECT_EQ(rt.counters().liveHost, 0);
    }
}

TEST(TSP, RejectsBadInputBeforeObtainingAnything)
{
    const std::vector<float> block(70000, 1.0f);
    struct Case {
        unsigned g1, n1, g2, n2;
        std::string message;
    };
    const Case cases[] = {
        {4, 2, 5, 2, "Number of genes for class 1 != class 2\n"},
        {4, 0, 4, 2, "Class 1 has no samples"},
        {4, 2, 4, 0, "Class 2 has no samples"},
        {65521, 1, 65521, 1, "Too many genes: 65521 genes exceed the supported maximum of 65520"},
    };
    for (const Case& c : cases) {
        RecordingRuntime rt;
        try {
            TspResult r{TSP(block.data(), block.data(), c.g1, c.n1, c.g2, c.n2, rt)};
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const GeneralException& e) {
            EXPECT_EQ(e.what(), composed(c.message, "TSP"));
        }
        EXPECT_EQ(rt.counters().deviceAllocs, 0) << c.message;
        EXPECT_EQ(rt.counters().hostAllocs, 0) << c.message;
    }
}

TEST(TSP, RejectsSearchLargerThanDeviceMemory)
{
    // 100 genes pad to 112: 2 x 3 x 112 x 4 bytes of class blocks and three
    // 112 x 112 matrices, 153,216 bytes in all.
    const std::vector<float> block(300, 1.0f);
    RecordingRuntime rt;
    rt.freeMemory = 153215;
    try {
        TspResult r{TSP(block.data(), block.data(), 100, 3, 100, 3, rt)};
        ADD_FAILURE() << "no exception";
    } catch (const GeneralException& e) {
        EXPECT_EQ(e.what(), composed("Too many genes for the device memory: 100 genes need 1 MB, "
                                     "0 MB available",
                                     "TSP"));
    }
    EXPECT_EQ(rt.counters().deviceAllocs, 0);
    rt.freeMemory = 153216;
    TspResult fits{TSP(block.data(), block.data(), 100, 3, 100, 3, rt)};
    EXPECT_EQ(fits.arrays.size(), 3u);
}

TEST(TSP, EveryFailingCallIsReportedAndReleasesEverything)
{
    std::mt19937 rng(7);
    const auto b1 = routine_test::randomBlock(rng, 3, 20, false);
    const auto b2 = routine_test::randomBlock(rng, 4, 20, false);
    const auto search = [&](HostRuntime& rt) {
        TspResult r{TSP(b1.data(), b2.data(), 20, 3, 20, 4, rt)};
    };
    // Five device buffers, three page-locked ones for the matrices, three
    // downloads, one launch and the wait for it; the host backend's device
    // memory takes the class blocks without staging.
    EXPECT_EQ(routine_test::driveEveryFailure("TSP", search),
              (std::vector<long>{5, 3, 0, 3, 1, 1}));
    // On a device of its own memory, two page-locked blocks and two uploads more.
    EXPECT_EQ(routine_test::driveEveryFailure("TSP", search, routine_test::DeviceMemory::Separate),
              (std::vector<long>{5, 5, 2, 3, 1, 1}));
}

// ---------------------------------------------------------------- DisjointPairKernel

// A G x G matrix with the given cells set.
std::vector<float> matrixWith(unsigned G, std::initializer_list<std::pair<unsigned, float>> cells)
{
    std::vector<float> m(std::size_t(G) * G, 0.0f);
    for (const auto& [at, v] : cells) m[at] = v;
    return m;
}

TEST(DisjointPair, SortPredOrdersByPrimaryThenSecondary)
{
    const ScoreElement hi{0, 1, 0, 0.9f, 0.1f}, lo{2, 3, 0, 0.5f, 0.8f},
        hiMoreSecondary{4, 5, 0, 0.9f, 0.4f};
    EXPECT_TRUE(sort_pred(hi, lo));
    EXPECT_FALSE(sort_pred(lo, hi));
    EXPECT_TRUE(sort_pred(hiMoreSecondary, hi));
    EXPECT_FALSE(sort_pred(hi, hiMoreSecondary));
    EXPECT_FALSE(sort_pred(hi, hi));
}

TEST(DisjointPair, TwoGenesGiveOneRecord)
{
    const std::vector<float> primary = {0, 0, 0.75f, 0};
    const std::vector<float> secondary = {0, 0, 2.5f, 0};
    RecordingRuntime rt;
    const auto pairs = DisjointPairKernel(primary.data(), secondary.data(), 2, 2, 10, rt);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].indexi, 0u);
    EXPECT_EQ(pairs[0].indexj, 1u);
    EXPECT_EQ(pairs[0].primary, 0.75f);
    EXPECT_EQ(pairs[0].secondary, 2.5f);
    // Two passes (the second finds only zeros): two maximum searches each,
    // two clears after the first.
    ASSERT_EQ(rt.maxLaunches.size(), 4u);
    ASSERT_EQ(rt.clearLaunches.size(), 2u);
    const auto& rows = rt.maxLaunches[0];
    EXPECT_TRUE(sameShape(rows.shape.grid, 16, 1, 1));
    EXPECT_TRUE(sameShape(rows.shape.block, 128, 1, 1));
    EXPECT_EQ(rows.args.n, 16u);
    EXPECT_EQ(rows.args.m, 2u);
    const auto& overall = rt.maxLaunches[1];
    EXPECT_TRUE(sameShape(overall.shape.grid, 1, 1, 1));
    EXPECT_EQ(overall.args.matrix, rows.args.maxima);
    EXPECT_EQ(overall.args.m, 2u);
    EXPECT_EQ(rt.clearLaunches[0].args.a, 0u);
    EXPECT_EQ(rt.clearLaunches[0].args.b, 1u);
    EXPECT_EQ(rt.clearLaunches[1].args.a, 1u);
    EXPECT_EQ(rt.clearLaunches[1].args.b, 0u);
}

TEST(DisjointPair, NothingPositiveGivesNoPairs)
{
    struct Case {
        const char* name;
        unsigned genes;
        int rows, maxPairs;
        std::vector<float> primary;
    };
    const Case cases[] = {
        {"all zero", 5, 5, 10, std::vector<float>(25, 0.0f)},
        {"negative only", 3, 3, 10, matrixWith(3, {{3, -0.5f}, {7, -1.0f}})},
        {"one gene", 1, 1, 10, {0.0f}},
        {"no passes", 3, 3, 0, matrixWith(3, {{3, 0.5f}})},
        {"score in an unstaged row", 4, 2, 10, matrixWith(4, {{3 * 4 + 0, 0.9f}})},
    };
    for (const Case& c : cases) {
        RecordingRuntime rt;
        EXPECT_TRUE(DisjointPairKernel(c.primary.data(), nullptr, c.genes, c.rows, c.maxPairs, rt)
                        .empty())
            << c.name;
        EXPECT_EQ(rt.counters().liveDevice, 0) << c.name;
        EXPECT_EQ(rt.counters().liveHost, 0) << c.name;
    }
}

TEST(DisjointPair, DecodesFlatIndexWithUnpaddedGeneCount)
{
    // G = 10 pads to 16. Cell (3, 2) has flat index 32 in the 10 x 10 matrix;
    // the secondary matrix differs at 32 and at the padded position 3*16 + 2.
    std::vector<float> primary = matrixWith(10, {{32, 0.6f}});
    std::vector<float> secondary(100, 0.0f);
    secondary[32] = 1.25f;
    secondary[50] = 9.0f;
    RecordingRuntime rt;
    const auto pairs = DisjointPairKernel(primary.data(), secondary.data(), 10, 10, 10, rt);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].indexi, 2u);
    EXPECT_EQ(pairs[0].indexj, 3u);
    EXPECT_EQ(pairs[0].secondary, 1.25f);
}

TEST(DisjointPair, EqualPrimariesOrderedBySecondaryOtherwiseBySelection)
{
    // Three disjoint cells of equal primary score.
    const unsigned G = 6;
    const std::vector<float> primary =
        matrixWith(G, {{1 * G + 0, 0.8f}, {3 * G + 2, 0.8f}, {5 * G + 4, 0.8f}});
    RecordingRuntime rt;
    const auto selected = DisjointPairKernel(primary.data(), nullptr, G, G, 10, rt);
    ASSERT_EQ(selected.size(), 3u);
    ASSERT_EQ(rt.clearLaunches.size(), 6u);
    for (std::size_t q = 0; q < 3; ++q) {
        EXPECT_EQ(selected[q].secondary, 0.0f);
        EXPECT_EQ(selected[q].indexi, rt.clearLaunches[2 * q].args.a);
        EXPECT_EQ(selected[q].indexj, rt.clearLaunches[2 * q].args.b);
    }

    // Secondary scores rising in selection order reverse the list.
    std::vector<float> rising(G * G, 0.0f);
    for (std::size_t q = 0; q < 3; ++q)
        rising[selected[q].indexj * G + selected[q].indexi] = 0.1f * float(q + 1);
    const auto bySecondary = DisjointPairKernel(primary.data(), rising.data(), G, G, 10, rt);
    ASSERT_EQ(bySecondary.size(), 3u);
    for (std::size_t q = 0; q < 3; ++q) {
        EXPECT_EQ(bySecondary[q].indexi, selected[2 - q].indexi);
        EXPECT_EQ(bySecondary[q].indexj, selected[2 - q].indexj);
    }

    // Equal secondary scores keep the selection order.
    std::vector<float> equal(G * G, 0.3f);
    const auto stable = DisjointPairKernel(primary.data(), equal.data(), G, G, 10, rt);
    ASSERT_EQ(stable.size(), 3u);
    for (std::size_t q = 0; q < 3; ++q) {
        EXPECT_EQ(stable[q].indexi, selected[q].indexi);
        EXPECT_EQ(stable[q].indexj, selected[q].indexj);
    }
}

// Checks that pairs, in selection order, are what greedy selection on the
// G x G matrix m gives: each pick holds the largest value among the cells of
// genes not yet used, selection stops at the first non-positive best or after
// maxPairs picks. Any of several equal best cells may be picked.
void expectGreedySelection(const std::vector<float>& m, unsigned G, int maxPairs,
                           const std::vector<ScoreElement>& pairs)
{
    std::vector<bool> used(G, false);
    std::size_t q = 0;
    for (int pass = 0; pass < maxPairs; ++pass) {
        float best = -std::numeric_limits<float>::infinity();
        for (unsigned r = 0; r < G; ++r)
            for (unsigned c = 0; c < G; ++c)
                if (!used[r] && !used[c] && m[r * G + c] > best) best = m[r * G + c];
        if (!(best > 0.0f)) break;
        ASSERT_LT(q, pairs.size()) << "selection ended early at pass " << pass;
        const ScoreElement& p = pairs[q++];
        ASSERT_LT(p.indexj, G);
        ASSERT_LT(p.indexi, p.indexj);
        EXPECT_FALSE(used[p.indexi] || used[p.indexj]) << "gene reused at pass " << pass;
        EXPECT_EQ(p.primary, m[p.indexj * G + p.indexi]);
        EXPECT_EQ(p.primary, best) << "pass " << pass;
        used[p.indexi] = used[p.indexj] = true;
    }
    EXPECT_EQ(q, pairs.size());
}

TEST(DisjointPair, GreedyDisjointSelectionOnRandomMatrices)
{
    struct Case {
        unsigned genes;
        int maxPairs;
        bool tieHeavy;
        std::size_t expectedPairs;  // every lower cell is positive
    };
    const Case cases[] = {
        {7, 10, false, 3}, {20, 4, false, 4}, {33, 10, true, 10}, {150, 10, false, 10},
        {9, 10, true, 4},
    };
    std::mt19937 rng(99);
    for (const Case& c : cases) {
        SCOPED_TRACE("G=" + std::to_string(c.genes));
        std::vector<float> m(std::size_t(c.genes) * c.genes, 0.0f);
        std::uniform_int_distribution<int> few(1, 3);
        std::uniform_real_distribution<float> many(0.01f, 1.0f);
        for (unsigned r = 0; r < c.genes; ++r)
            for (unsigned col = 0; col < r; ++col)
                m[r * c.genes + col] = c.tieHeavy ? 0.25f * float(few(rng)) : many(rng);
        RecordingRuntime rt;
        const auto pairs = DisjointPairKernel(m.data(), nullptr, c.genes, c.genes, c.maxPairs, rt);
        EXPECT_EQ(pairs.size(), c.expectedPairs);
        expectGreedySelection(m, c.genes, c.maxPairs, pairs);
        // Without secondary scores the list is in selection order, which the
        // first clear launch of every pass names as (column, row).
        ASSERT_EQ(rt.clearLaunches.size(), 2 * pairs.size());
        for (std::size_t q = 0; q < pairs.size(); ++q) {
            EXPECT_EQ(pairs[q].indexi, rt.clearLaunches[2 * q].args.a) << q;
            EXPECT_EQ(pairs[q].indexj, rt.clearLaunches[2 * q].args.b) << q;
        }
    }
}

TEST(DisjointPair, RejectsUnsupportedShapes)
{
    const std::vector<float> m(16, 0.5f);
    struct Case {
        int genes, rows;
        std::string message;
    };
    const Case cases[] = {
        {0, 0, "Number of genes must be at least 1, got 0"},
        {-3, 0, "Number of genes must be at least 1, got -3"},
        {4, 5, "Number of rows must lie between 0 and the number of genes (4), got 5"},
        {4, -1, "Number of rows must lie between 0 and the number of genes (4), got -1"},
        {65521, 0, "Too many genes: 65521 genes exceed the supported maximum of 65520"},
    };
    for (const Case& c : cases) {
        RecordingRuntime rt;
        try {
            DisjointPairKernel(m.data(), nullptr, c.genes, c.rows, 10, rt);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const GeneralException& e) {
            EXPECT_EQ(e.what(), composed(c.message, "DisjointPair"));
        }
        EXPECT_EQ(rt.counters().deviceAllocs + rt.counters().hostAllocs, 0) << c.message;
    }
}

// A device that accepts the maximum search but does not run it leaves the
// fresh (garbage) buffers as they are: that is an error, not "nothing found".
TEST(DisjointPair, SearchThatDidNotRunIsAnError)
{
    class SilentMax : public routine_test::RecordingRuntime {
    public:
        bool launch(const velmora::LaunchShape&, const velmora::MaxKernelArgs&) override { return true; }
        using RecordingRuntime::launch;
    };
    SilentMax rt;
    const std::vector<float> m = matrixWith(5, {{1 * 5 + 0, 0.5f}});
    EXPECT_EQ(velmora::test::thrownText([&] { DisjointPairKernel(m.data(), m.data(), 5, 5, 10, rt); }),
              "The maximum search on the GPU reported a cell outside the score matrix. <DisjointPair>");
    EXPECT_EQ(rt.counters().liveDevice, 0);
    EXPECT_EQ(rt.counters().liveHost, 0);
}

TEST(DisjointPair, EveryFailingCallIsReportedAndReleasesEverything)
{
    // Two disjoint positive cells: three passes, the last finds nothing.
    const std::vector<float> m = matrixWith(5, {{1 * 5 + 0, 0.5f}, {4 * 5 + 3, 0.7f}});
    const std::vector<long> failures =
        routine_test::driveEveryFailure("DisjointPair", [&](HostRuntime& rt) {
            DisjointPairKernel(m.data(), m.data(), 5, 5, 10, rt);
        });
    // Seven device buffers, six page-locked, three uploads, three downloads per
    // pass; two maximum launches and one wait per pass, two clears per pick.
    EXPECT_EQ(failures, (std::vector<long>{7, 6, 3, 9, 3 * 2 + 2 * 2, 3}));
}

// ---------------------------------------------------------------- TSP + selection on real data

TEST(PairSearch, RealTableMatchesPlainRecomputation)
{
    const routine_test::RealTable t =
        routine_test::loadRealTable(std::string(VELMORA_TEST_DATA) + "/all_bt_top21.tsv");
    ASSERT_EQ(t.genes, 21u);
    ASSERT_EQ(t.samples1 + t.samples2, 128u);
    RecordingRuntime rt;
    TspResult r{TSP(t.class1.data(), t.class2.data(), t.genes, t.samples1, t.genes, t.samples2,
                    rt)};
    const ReferencePairScores ref =
        referencePairScores(t.class1, t.samples1, t.class2, t.samples2, t.genes);
    const std::size_t bytes = std::size_t(t.genes) * t.genes * 4;
    ASSERT_EQ(std::memcmp(r.primary(), ref.primary.data(), bytes), 0);
    ASSERT_EQ(std::memcmp(r.secondary(), ref.secondary.data(), bytes), 0);

    const std::vector<float> primary(r.primary(), r.primary() + t.genes * t.genes);
    const auto inSelectionOrder = DisjointPairKernel(r.primary(), nullptr, t.genes, t.genes, 10, rt);
    expectGreedySelection(primary, t.genes, 10, inSelectionOrder);

    const auto pairs = DisjointPairKernel(r.primary(), r.secondary(), t.genes, t.genes, 10, rt);
    ASSERT_EQ(pairs.size(), inSelectionOrder.size());
    std::set<std::pair<unsigned, unsigned>> a, b;
    for (std::size_t q = 0; q < pairs.size(); ++q) {
        a.insert({inSelectionOrder[q].indexi, inSelectionOrder[q].indexj});
        b.insert({pairs[q].indexi, pairs[q].indexj});
        EXPECT_EQ(pairs[q].secondary, r.secondary()[pairs[q].indexj * t.genes + pairs[q].indexi]);
        if (q > 0) {
            EXPECT_FALSE(sort_pred(pairs[q], pairs[q - 1])) << "out of order at " << q;
        }
    }
    EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------- LOOCV

// Samples of two genes (a = gene 0, b = gene 1), sample-major.
struct TwoGeneData {
    std::vector<float> values;
    std::vector<float> labels;
    void add(float a, float b, float label)
    {
        values.push_back(a);
        values.push_back(b);
        labels.push_back(label);
    }
    unsigned samples() const { return static_cast<unsigned>(labels.size()); }
};

const std::vector<ScoreElement> kPair01 = {{0, 1, 0, 1.0f, 0.0f}};

TEST(LOOCV, ErrorRateCases)
{
    struct Case {
        const char* name;
        std::vector<std::array<float, 3>> samples;  // a, b, label
        float expected;
    };
    const Case cases[] = {
        {"perfect pair", {{1, 2, 0}, {1, 3, 0}, {2, 1, 1}, {3, 1, 1}}, 0.0f},
        // The label-1 sample is left out with an empty training class: no
        // decision. The odd label-0 sample is misclassified: 1 of 4 decided.
        {"single-sample class", {{1, 2, 0}, {1, 2, 0}, {1, 2, 0}, {2, 1, 0}, {2, 1, 1}}, 0.25f},
        // The (5, 5) sample gets vote 0.5 and no decision: 1 of 6 decided.
        {"equal values abstain",
         {{1, 2, 0}, {1, 2, 0}, {1, 2, 0}, {2, 1, 0}, {2, 1, 1}, {2, 1, 1}, {5, 5, 1}},
         1.0f / 6.0f},
        // Every sample misclassified by the pair learned without it.
        {"always wrong", {{1, 2, 0}, {2, 1, 0}, {1, 2, 1}, {2, 1, 1}}, 1.0f},
    };
    for (const Case& c : cases) {
        TwoGeneData d;
        for (const auto& s : c.samples) d.add(s[0], s[1], s[2]);
        EXPECT_EQ(LOOCV(d.values.data(), 2, d.samples(), d.labels, kPair01, 1, nullptr), c.expected)
            << c.name;
    }
}

TEST(LOOCV, NoDecisionAtAllIsNotANumber)
{
    TwoGeneData d;
    for (float label : {0.0f, 0.0f, 1.0f, 1.0f}) d.add(3, 3, label);
    EXPECT_TRUE(std::isnan(LOOCV(d.values.data(), 2, d.samples(), d.labels, kPair01, 1, nullptr)));
}

TEST(LOOCV, GeneMapAndSeveralVotingPairs)
{
    // Three genes. Gene 0 below gene 2 goes with label 0, above it with
    // label 1; gene 0 against gene 1 is misleading in every fold.
    const std::vector<float> data = {
        1, 9, 2,  //
        5, 0, 6,  // label 0
        4, 9, 3,  //
        8, 0, 7,  // label 1
    };
    const std::vector<float> labels = {0, 0, 1, 1};
    // Pair positions (0, 1) mapped to rows 0 and 2.
    const int map[] = {0, 2, 1};
    EXPECT_EQ(LOOCV(data.data(), 3, 4, labels, kPair01, 1, map), 0.0f);
    EXPECT_EQ(LOOCV(data.data(), 3, 4, labels, kPair01, 1, nullptr), 1.0f);
    // Only the leading pairsUsed pairs vote; a right and a wrong vote average
    // to 0.5 and leave every sample undecided.
    const std::vector<ScoreElement> two = {{0, 2, 0, 1.0f, 0.0f}, {0, 1, 0, 0.5f, 0.0f}};
    EXPECT_EQ(LOOCV(data.data(), 3, 4, labels, two, 1, nullptr), 0.0f);
    EXPECT_TRUE(std::isnan(LOOCV(data.data(), 3, 4, labels, two, 2, nullptr)));
}

TEST(LOOCV, RejectsBadInput)
{
    TwoGeneData d;
    for (float label : {0.0f, 0.0f, 1.0f, 1.0f}) d.add(1, 2, label);
    struct Case {
        std::vector<float> labels;
        std::vector<ScoreElement> pairs;
        int pairsUsed;
        std::string message;
    };
    const Case cases[] = {
        {{0, 0, 1}, kPair01, 1, "Number of samples for data != number of labels\n"},
        {{0, 0, 2, 1}, kPair01, 1, "Invalid class label: must be all 0 or 1\n"},
        {{0, 0.5f, 1, 1}, kPair01, 1, "Invalid class label: must be all 0 or 1\n"},
        {{1, 1, 1, 1}, kPair01, 1, "Class 1 has no samples"},
        {{0, 0, 0, 0}, kPair01, 1, "Class 2 has no samples"},
        {{0, 0, 1, 1}, kPair01, 0,
         "Number of pairs used must lie between 1 and the number of pairs (1), got 0"},
        {{0, 0, 1, 1}, kPair01, 2,
         "Number of pairs used must lie between 1 and the number of pairs (1), got 2"},
        {{0, 0, 1, 1}, {{0, 2, 0, 1.0f, 0.0f}}, 1,
         "Pair 1 names a gene outside the expression matrix"},
    };
    for (const Case& c : cases) {
        try {
            LOOCV(d.values.data(), 2, 4, c.labels, c.pairs, c.pairsUsed, nullptr);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const GeneralException& e) {
            EXPECT_EQ(e.what(), composed(c.message, "LOOCV"));
        }
    }
}

}  // namespace
