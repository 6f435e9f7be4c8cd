// The host routines TSP, DisjointPairKernel and TST driven through the
// emulated device (the kernels' own device source on host threads, one real
// thread per CUDA thread), against the host backend, on a slice of a real
// expression table: 40 probes of the ALL B-cell / T-cell data, 10 samples of
// each class (tests/data/emu_all_bt_slice.tsv), ranked within each sample.
// With 10 samples per class the primary scores are multiples of 1/10, so
// the selections are full of ties that the maximum kernel's tree decides.
#include "RoutineTestSupport.h"
#include "emu/EmulatedRuntime.h"
#include "emu/Launcher.h"
#include "kernels/cpu/HostRuntime.h"
#include "pairs/DisjointPair.h"
#include "pairs/TSP.h"
#include "triplets/TST.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace {

using routine_test::sameRecords;

using velmora::HostRuntime;
using velmora::emu::EmulatedRuntime;
using velmora::emu::TurnOrder;

// Two class blocks, sample-major: gene g of sample s at s * genes + g.
struct Table {
    unsigned genes = 0;
    unsigned samples1 = 0, samples2 = 0;
    std::vector<float> class1, class2;
};

// Ranks of values, 1 for the smallest, ties sharing their average rank.
std::vector<float> ranksOf(const std::vector<float>& values)
{
    std::vector<unsigned> order(values.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return values[a] < values[b]; });
    std::vector<float> ranks(values.size());
    for (std::size_t lo = 0; lo < order.size();) {
        std::size_t hi = lo;
        while (hi + 1 < order.size() && values[order[hi + 1]] == values[order[lo]]) ++hi;
        const float rank = static_cast<float>(lo + hi + 2) / 2.0f;
        for (std::size_t p = lo; p <= hi; ++p) ranks[order[p]] = rank;
        lo = hi + 1;
    }
    return ranks;
}

// The first `genes` probes of the slice, ranked per sample over those genes.
Table loadSlice(unsigned genes)
{
    const std::string path = std::string(VELMORA_TEST_DATA) + "/emu_all_bt_slice.tsv";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<std::vector<float>> rows;  // row 0 the labels
    std::string line;
    while (std::getline(in, line) && rows.size() < genes + 1) {
        std::istringstream fields(line);
        std::string name, field;
        std::getline(fields, name, '\t');
        std::vector<float> row;
        while (std::getline(fields, field, '\t')) row.push_back(std::stof(field));
        rows.push_back(row);
    }
    if (rows.size() != genes + 1) throw std::runtime_error(path + ": too few probes");

    Table t;
    t.genes = genes;
    const std::vector<float>& labels = rows[0];
    for (std::size_t s = 0; s < labels.size(); ++s) {
        std::vector<float> sample(genes);
        for (unsigned g = 0; g < genes; ++g) sample[g] = rows[g + 1].at(s);
        const std::vector<float> r = ranksOf(sample);
        std::vector<float>& block = static_cast<int>(labels[s]) == 0 ? t.class1 : t.class2;
        block.insert(block.end(), r.begin(), r.end());
    }
    t.samples1 = static_cast<unsigned>(t.class1.size() / genes);
    t.samples2 = static_cast<unsigned>(t.class2.size() / genes);
    return t;
}

std::vector<std::string> kernelsOf(const EmulatedRuntime& rt)
{
    std::vector<std::string> names;
    for (const auto& l : rt.launches()) names.push_back(l.kernel);
    return names;
}

bool isShape(const velmora::LaunchShape& s, velmora::Dim3 grid, velmora::Dim3 block)
{
    return s.grid.x == grid.x && s.grid.y == grid.y && s.grid.z == grid.z &&
           s.block.x == block.x && s.block.y == block.y && s.block.z == block.z;
}

// The checks every emulated run ends with.
void expectCleanRun(const EmulatedRuntime& rt)
{
    for (const std::string& f : rt.faults()) ADD_FAILURE() << "emulated device: " << f;
    EXPECT_EQ(rt.liveDevice(), 0u) << "device buffers left behind";
    EXPECT_EQ(rt.liveHost(), 0u) << "page-locked buffers left behind";
    EXPECT_GT(rt.turns(), 0u);
}

class EmulatedRoutines : public ::testing::TestWithParam<TurnOrder> {
protected:
    TurnOrder order() const { return GetParam(); }
};

TEST_P(EmulatedRoutines, TspScoreMatricesMatchHostBackend)
{
    const Table t = loadSlice(40);
    ASSERT_EQ(t.samples1, 10u);
    ASSERT_EQ(t.samples2, 10u);
    const unsigned G = t.genes, P = 48;

    HostRuntime host;
    std::vector<float*> want =
        TSP(t.class1.data(), t.class2.data(), G, t.samples1, G, t.samples2, host);
    EmulatedRuntime emu(order());
    std::vector<float*> got =
        TSP(t.class1.data(), t.class2.data(), G, t.samples1, G, t.samples2, emu);

    ASSERT_EQ(got.size(), 3u);
    const std::size_t bytes = std::size_t(G) * G * 4;
    EXPECT_EQ(std::memcmp(got[0], want[0], bytes), 0) << "primary";
    EXPECT_EQ(std::memcmp(got[1], want[1], bytes), 0) << "secondary";
    EXPECT_EQ(std::memcmp(got[2], want[2], bytes), 0) << "direction";
    releaseTspResult(got);
    releaseTspResult(want);

    ASSERT_EQ(emu.launches().size(), 1u);
    EXPECT_EQ(emu.launches()[0].kernel, "tspKernel");
    EXPECT_TRUE(isShape(emu.launches()[0].shape, {P / 16, P / 16, 1}, {16, 16, 1}));
    expectCleanRun(emu);
}

struct PairSelection {
    unsigned genes;
    int maxPairs;
};

void PrintTo(const PairSelection& p, std::ostream* os)
{
    *os << p.genes << " genes, " << p.maxPairs << " pairs";
}

class EmulatedDisjointPairs
    : public ::testing::TestWithParam<std::tuple<PairSelection, TurnOrder>> {};

TEST_P(EmulatedDisjointPairs, SelectedPairsMatchHostBackend)
{
    const PairSelection sel = std::get<0>(GetParam());
    const Table t = loadSlice(sel.genes);
    const unsigned G = t.genes, P = (G + 15) / 16 * 16;

    HostRuntime host;
    std::vector<float*> scores =
        TSP(t.class1.data(), t.class2.data(), G, t.samples1, G, t.samples2, host);
    const std::vector<ScoreElement> want =
        DisjointPairKernel(scores[0], scores[1], int(G), int(G), sel.maxPairs, host);
    EmulatedRuntime emu(std::get<1>(GetParam()));
    const std::vector<ScoreElement> got =
        DisjointPairKernel(scores[0], scores[1], int(G), int(G), sel.maxPairs, emu);
    releaseTspResult(scores);

    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(sameRecords(got, want));

    // Each pass: row maxima, their maximum, and (after a pick) two clears.
    const auto& launches = emu.launches();
    ASSERT_FALSE(launches.empty());
    for (const auto& l : launches) {
        if (l.kernel == "maxKernel") {
            EXPECT_TRUE(isShape(l.shape, {P, 1, 1}, {128, 1, 1}) ||
                        isShape(l.shape, {1, 1, 1}, {128, 1, 1}));
        } else {
            EXPECT_TRUE(l.kernel == "clearKernel" && isShape(l.shape, {1, 1, 1}, {128, 1, 1}))
                << l.kernel;
        }
    }
    const auto names = kernelsOf(emu);
    EXPECT_EQ(std::count(names.begin(), names.end(), "clearKernel"), 2 * long(want.size()));
    expectCleanRun(emu);
}

std::string selectionName(
    const ::testing::TestParamInfo<std::tuple<PairSelection, TurnOrder>>& info)
{
    return std::to_string(std::get<0>(info.param).genes) + "_genes_" +
           velmora::emu::toString(std::get<1>(info.param));
}

// 40 genes (padded 48): ten pairs out of many; 16 genes: eight pairs
// exhaust the matrix before the ten passes are over.
INSTANTIATE_TEST_SUITE_P(RealSlice, EmulatedDisjointPairs,
                         ::testing::Combine(::testing::Values(PairSelection{40, 10},
                                                              PairSelection{16, 10}),
                                            ::testing::Values(TurnOrder::Ascending,
                                                              TurnOrder::Descending)),
                         selectionName);

// Every third gene costs one triplet launch and up to three full selection
// steps on the emulated device, so the triplet search runs on 12 genes
// (padded 16, the padding rows masked).
TEST_P(EmulatedRoutines, TstRecordsMatchHostBackend)
{
    const Table t = loadSlice(12);
    const unsigned G = t.genes, P = 16;

    HostRuntime host;
    const std::vector<ScoreElement> want =
        TST(t.class1.data(), t.class2.data(), G, t.samples1, G, t.samples2, host);
    EmulatedRuntime emu(order());
    const std::vector<ScoreElement> got =
        TST(t.class1.data(), t.class2.data(), G, t.samples1, G, t.samples2, emu);

    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(sameRecords(got, want));

    const auto names = kernelsOf(emu);
    EXPECT_EQ(std::count(names.begin(), names.end(), "tstKernel"), long(G));
    for (const auto& l : emu.launches()) {
        if (l.kernel == "tstKernel") {
            EXPECT_TRUE(isShape(l.shape, {P / 8, P / 8, 1}, {8, 8, 1}));
        }
    }
    expectCleanRun(emu);
}

INSTANTIATE_TEST_SUITE_P(RealSlice, EmulatedRoutines,
                         ::testing::Values(TurnOrder::Ascending, TurnOrder::Descending),
                         [](const ::testing::TestParamInfo<TurnOrder>& info) {
                             return std::string(velmora::emu::toString(info.param));
                         });

}  // namespace
