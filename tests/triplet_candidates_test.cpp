// The triplet search without score matrices against the matrix search (TST,
// tripletPicks), record for record and bit for bit: on random and tie-heavy
// class blocks of many shapes, with samples whose three values are equal,
// with the third genes split as the ranks of a cluster split them, on the
// emulated device and on the real table; and its checks, failures and
// progress reports.
#include "RoutineTestSupport.h"
#include "TestSupport.h"

#include "emu/EmulatedRuntime.h"
#include "kernels/CellMath.h"
#include "kernels/cpu/HostRuntime.h"
#include "triplets/TST.h"
#include "triplets/TripletCandidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using routine_test::composed;
using routine_test::RecordingRuntime;
using routine_test::recordText;
using routine_test::sameRecords;
using velmora::HostRuntime;

enum class Data { Random, Ties, AllEqual, Ranks, PairTies };

const char* dataName(Data d)
{
    switch (d) {
    case Data::Random:
        return "random";
    case Data::Ties:
        return "tie-heavy";
    case Data::AllEqual:
        return "all-equal samples";
    case Data::Ranks:
        return "ranks with a few ties";
    case Data::PairTies:
        return "ranks with ties in single pairs";
    }
    return "?";
}

// samples x genes, sample-major. AllEqual: tie-heavy, and every fifth sample
// has one value for all genes. Ranks: a permutation per sample, with a few
// values copied to other genes; PairTies: a tenth of every sample's values.
std::vector<float> block(std::mt19937& rng, unsigned samples, unsigned genes, Data data)
{
    if (data == Data::Random || data == Data::Ties)
        return routine_test::randomBlock(rng, samples, genes, data == Data::Ties);
    std::vector<float> b = routine_test::randomBlock(rng, samples, genes, data == Data::AllEqual);
    for (unsigned s = 0; s < samples; ++s) {
        float* x = b.data() + std::size_t(s) * genes;
        if (data == Data::AllEqual && s % 5 == 2) std::fill(x, x + genes, 3.0f);
        if (data == Data::Ranks || data == Data::PairTies) {
            for (unsigned g = 0; g < genes; ++g) x[g] = static_cast<float>(g + 1);
            std::shuffle(x, x + genes, rng);
            if (data == Data::Ranks && genes > 1 && s % 3 == 0) x[rng() % genes] = x[rng() % genes];
            if (data == Data::PairTies && genes > 2)
                for (unsigned t = 0; t < genes / 10 + 1; ++t) x[rng() % genes] = x[rng() % genes];
        }
    }
    return b;
}

struct Shape {
    unsigned genes, n1, n2;
    Data data;
};

void PrintTo(const Shape& s, std::ostream* os)
{
    *os << s.genes << " genes, " << s.n1 << " + " << s.n2 << " samples, " << dataName(s.data);
}

// clang-format off
const Shape kShapes[] = {
    {3, 2, 2, Data::Random},      {9, 3, 4, Data::Ties},        {13, 1, 1, Data::Ties},
    {17, 1, 5, Data::Random},     {24, 6, 1, Data::AllEqual},   {30, 63, 64, Data::Ranks},
    {26, 64, 65, Data::Ties},     {21, 65, 63, Data::AllEqual}, {19, 200, 7, Data::Ranks},
    {23, 7, 200, Data::Ties},     {70, 12, 9, Data::Random},    {75, 9, 12, Data::AllEqual},
    {140, 20, 15, Data::Ranks},   {131, 10, 8, Data::Ties},     {90, 95, 33, Data::Ranks},
    {110, 95, 33, Data::PairTies}, {60, 40, 70, Data::PairTies},
};
// clang-format on

class AgainstMatrixSearch : public ::testing::TestWithParam<Shape> {};

TEST_P(AgainstMatrixSearch, SameRecordsBitForBitOnTheHost)
{
    const Shape s = GetParam();
    std::mt19937 rng(1000 + s.genes * 7 + s.n1);
    const auto b1 = block(rng, s.n1, s.genes, s.data);
    const auto b2 = block(rng, s.n2, s.genes, s.data);
    HostRuntime reference(4);
    const auto want = TST(b1.data(), b2.data(), s.genes, s.n1, s.genes, s.n2, reference);
    for (unsigned threads : {1u, 4u}) {
        HostRuntime rt(threads);
        const auto got =
            velmora::streamingTST(b1.data(), b2.data(), s.genes, s.n1, s.genes, s.n2, rt);
        EXPECT_TRUE(sameRecords(want, got)) << threads << " thread(s)";
        EXPECT_EQ(rt.counters().liveDevice + rt.counters().liveHost, 0);
    }
    // The cluster's split: every rank's picks as tripletPicks makes them.
    for (unsigned stride : {2u, 3u, 7u})
        for (unsigned first = 0; first < stride; ++first) {
            HostRuntime rt(4);
            EXPECT_TRUE(
                sameRecords(velmora::tripletPicks(b1.data(), b2.data(), s.genes, s.n1, s.genes,
                                                  s.n2, first, stride, reference),
                            velmora::streamingTripletPicks(b1.data(), b2.data(), s.genes, s.n1,
                                                           s.genes, s.n2, first, stride, rt)))
                << "first " << first << ", stride " << stride;
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgainstMatrixSearch, ::testing::ValuesIn(kShapes));

// The device source through the emulator, on smaller shapes (each CUDA thread
// is a real thread there).
class OnTheEmulatedDevice : public ::testing::TestWithParam<Shape> {};

TEST_P(OnTheEmulatedDevice, SameRecordsBitForBit)
{
    const Shape s = GetParam();
    std::mt19937 rng(77 + s.genes);
    const auto b1 = block(rng, s.n1, s.genes, s.data);
    const auto b2 = block(rng, s.n2, s.genes, s.data);
    HostRuntime host(4);
    const auto want = TST(b1.data(), b2.data(), s.genes, s.n1, s.genes, s.n2, host);
    velmora::emu::EmulatedRuntime emulated(velmora::emu::TurnOrder::Descending);
    const auto got =
        velmora::streamingTST(b1.data(), b2.data(), s.genes, s.n1, s.genes, s.n2, emulated);
    EXPECT_TRUE(sameRecords(want, got));
    EXPECT_TRUE(emulated.faults().empty()) << emulated.faults().front();
    EXPECT_EQ(emulated.liveDevice() + emulated.liveHost(), 0u);
    // Third genes split over two ranks.
    velmora::emu::EmulatedRuntime second(velmora::emu::TurnOrder::Ascending);
    EXPECT_TRUE(sameRecords(
        velmora::tripletPicks(b1.data(), b2.data(), s.genes, s.n1, s.genes, s.n2, 1, 2, host),
        velmora::streamingTripletPicks(b1.data(), b2.data(), s.genes, s.n1, s.genes, s.n2, 1, 2,
                                       second)));
    EXPECT_TRUE(second.faults().empty());
}

// clang-format off
const Shape kEmulatedShapes[] = {
    {5, 2, 3, Data::Ties},        {12, 1, 1, Data::Random},   {9, 63, 65, Data::AllEqual},
    {11, 64, 1, Data::Ranks},     {8, 200, 4, Data::Ties},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Emu, OnTheEmulatedDevice, ::testing::ValuesIn(kEmulatedShapes));

TEST(StreamingTST, RealTableMatchesTheMatrixSearch)
{
    const routine_test::RealTable t =
        routine_test::loadRealTable(std::string(VELMORA_TEST_DATA) + "/all_bt_top21.tsv");
    HostRuntime rt(4);
    const auto want =
        TST(t.class1.data(), t.class2.data(), t.genes, t.samples1, t.genes, t.samples2, rt);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(sameRecords(want, velmora::streamingTST(t.class1.data(), t.class2.data(), t.genes,
                                                        t.samples1, t.genes, t.samples2, rt)));
}

// Tiles of many rows, whose picks are made on several threads, in order.
TEST(StreamingTST, TilesOfManyRowsMatchTheMatrixSearch)
{
    std::mt19937 rng(12);
    const unsigned G = 700;
    const auto b1 = block(rng, 11, G, Data::Ranks);
    const auto b2 = block(rng, 9, G, Data::Ranks);
    HostRuntime rt(4);
    EXPECT_TRUE(sameRecords(TST(b1.data(), b2.data(), G, 11, G, 9, rt),
                            velmora::streamingTST(b1.data(), b2.data(), G, 11, G, 9, rt)));
}

TEST(StreamingTST, NaNValuesTakeTheSampleOrderEverywhere)
{
    std::mt19937 rng(9);
    auto b1 = block(rng, 6, 25, Data::Ties);
    auto b2 = block(rng, 5, 25, Data::Random);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    b1[3 * 25 + 4] = nan;
    b2[1 * 25 + 20] = nan;
    HostRuntime rt(4);
    EXPECT_TRUE(sameRecords(TST(b1.data(), b2.data(), 25, 6, 25, 5, rt),
                            velmora::streamingTST(b1.data(), b2.data(), 25, 6, 25, 5, rt)));
}

TEST(StreamingTST, ReportsProgressAfterEveryTile)
{
    std::mt19937 rng(4);
    const unsigned G = 150;
    const auto b1 = block(rng, 9, G, Data::Random);
    const auto b2 = block(rng, 8, G, Data::Random);
    HostRuntime rt(4);
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    velmora::streamingTripletPicks(b1.data(), b2.data(), G, 9, G, 8, 1, 2, rt,
                                   [&](std::size_t done, std::size_t total) {
                                       calls.push_back({done, total});
                                   });
    // Third genes 1, 3, ..., 149: C(148, 2) + C(146, 2) + ... triplets.
    std::size_t total = 0;
    for (unsigned k = 1; k < G; k += 2) total += std::size_t(G - 1 - k) * (G - 2 - k) / 2;
    const unsigned tile = velmora::tripletTileSlots(G, 2);
    ASSERT_EQ(calls.size(), (75 + tile - 1) / tile);
    for (std::size_t c = 0; c < calls.size(); ++c) {
        EXPECT_EQ(calls[c].second, total);
        if (c > 0) {
            EXPECT_GT(calls[c].first, calls[c - 1].first);
        }
    }
    EXPECT_EQ(calls.back().first, total);
}

TEST(StreamingTST, RejectsWhatTSTRejects)
{
    const std::vector<float> data(70000, 1.0f);
    struct Case {
        unsigned g1, n1, g2, n2;
        std::string message;
    };
    const Case cases[] = {
        {4, 2, 3, 2, "Number of genes for class 1 != class 2\n"},
        {4, 0, 4, 2, "Class 1 has no samples"},
        {4, 2, 4, 0, "Class 2 has no samples"},
        {65529, 1, 65529, 1, "Too many genes: 65529 genes exceed the supported maximum of 65528"},
    };
    // The matrix search and the streaming one, with the same words, before
    // either obtains anything.
    for (const Case& c : cases) {
        RecordingRuntime rt;
        EXPECT_EQ(velmora::test::thrownText([&] {
                      velmora::streamingTST(data.data(), data.data(), c.g1, c.n1, c.g2, c.n2, rt);
                  }),
                  composed(c.message, "TST"));
        EXPECT_EQ(velmora::test::thrownText(
                      [&] { TST(data.data(), data.data(), c.g1, c.n1, c.g2, c.n2, rt); }),
                  composed(c.message, "TST"));
        EXPECT_EQ(rt.counters().deviceAllocs + rt.counters().hostAllocs, 0) << c.message;
    }
    RecordingRuntime rt;
    EXPECT_EQ(velmora::test::thrownText([&] {
                  velmora::streamingTripletPicks(data.data(), data.data(), 5, 1, 5, 1, 0, 0, rt);
              }),
              composed("The third genes' stride must be at least 1", "TST"));
    // Fewer than three genes: nothing to find, nothing obtained.
    for (unsigned G : {0u, 1u, 2u}) {
        RecordingRuntime none;
        EXPECT_TRUE(velmora::streamingTST(data.data(), data.data(), G, 1, G, 1, none).empty());
        EXPECT_EQ(none.counters().deviceAllocs + none.counters().hostAllocs, 0);
    }
    // The device memory it needs, or the message.
    RecordingRuntime small;
    small.freeMemory = 1000;
    EXPECT_EQ(
        velmora::test::thrownText([&] {
            velmora::streamingTST(data.data(), data.data(), 20, 1, 20, 1, small);
        }).rfind("Too many genes for the device memory: 20 genes need 1 MB, 0 MB available", 0),
        0u);
    EXPECT_EQ(small.counters().deviceAllocs, 0);
}

TEST(StreamingTST, EveryFailingCallIsReportedAndReleasesEverything)
{
    std::mt19937 rng(5);
    const unsigned G = 90;  // two tiles of third genes
    const auto b1 = block(rng, 3, G, Data::Ties);
    const auto b2 = block(rng, 2, G, Data::Random);
    const auto search = [&](HostRuntime& rt) {
        velmora::streamingTST(b1.data(), b2.data(), G, 3, G, 2, rt);
    };
    const unsigned tiles =
        (G + velmora::tripletTileSlots(G, 2) - 1) / velmora::tripletTileSlots(G, 2);
    // On a device of its own memory the class blocks are staged and uploaded.
    const std::vector<long> separate =
        routine_test::driveEveryFailure("TST", search, routine_test::DeviceMemory::Separate);
    EXPECT_EQ(separate[0], 6);          // blocks, masks, candidate scores and columns
    EXPECT_EQ(separate[1], 4);          // staged blocks, candidate scores and columns
    EXPECT_EQ(separate[2], 2);          // the two class blocks
    EXPECT_EQ(separate[3], 2 * tiles);  // scores and columns of every tile
    EXPECT_EQ(separate[4], 2 * tiles);  // masks and candidates of every tile
    EXPECT_EQ(separate[5], tiles);
    // The host backend's device memory takes the class blocks unstaged.
    const std::vector<long> failures = routine_test::driveEveryFailure("TST", search);
    EXPECT_EQ(failures[0], 6);
    EXPECT_EQ(failures[1], 2);
    EXPECT_EQ(failures[2], 0);
    EXPECT_EQ(failures[3], 2 * tiles);
}

// Picks from hand-made candidates, in the maximum search's order: among
// equal scores the row first in the tree's order, and a row's best cell left
// the first of its list whose column is still there.
TEST(PickTriplets, TreeOrderAmongEqualRowsAndRemovedGenes)
{
    using velmora::cell::kNoColumn;
    const unsigned keep = 5, rowBegin = 2, genes = 140;
    const unsigned rows = genes - rowBegin;
    std::vector<float> values(std::size_t(rows) * keep, 0.0f);
    std::vector<unsigned> columns(std::size_t(rows) * keep, kNoColumn);
    auto put = [&](unsigned row, std::vector<std::pair<float, unsigned>> cells) {
        for (std::size_t q = 0; q < cells.size(); ++q) {
            values[std::size_t(row - rowBegin) * keep + q] = cells[q].first;
            columns[std::size_t(row - rowBegin) * keep + q] = cells[q].second;
        }
    };
    // Rows 3 and 130 tie at 1.5: the first chunk of 128 rows comes first.
    put(3, {{1.5f, 2}, {0.5f, 1}});
    put(130, {{1.5f, 2}, {1.0f, 100}});
    // Then rows 60 and 101 tie at 1.25: 60 comes first in the tree (its 7
    // bits read backwards are 30, those of 101 are 83); row 130 has lost
    // its column 2, and after pick 2 itself.
    put(101, {{1.25f, 100}, {0.75f, 40}});
    put(60, {{1.25f, 130}, {1.25f, 3}});
    std::vector<ScoreElement> out;
    velmora::pickTriplets(values.data(), columns.data(), rows, rowBegin, keep, 1, genes, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(recordText(out[0]), recordText({2, 3, 1, 1.5f, -1.0f}));
    EXPECT_EQ(recordText(out[1]), recordText({130, 60, 1, 1.25f, -1.0f}));
    EXPECT_EQ(recordText(out[2]), recordText({100, 101, 1, 1.25f, -1.0f}));
    // A third gene whose rows hold no cell gives no record.
    std::vector<float> none(std::size_t(rows) * keep, 0.0f);
    std::vector<unsigned> noColumns(std::size_t(rows) * keep, kNoColumn);
    out.clear();
    velmora::pickTriplets(none.data(), noColumns.data(), rows, rowBegin, keep, 1, genes, out);
    EXPECT_TRUE(out.empty());
}

// The picks against the plain greedy search over every row's candidates, on
// random lists with many equal scores and few genes (so that picks remove
// the columns of the leading rows' lists), and rows past the genes.
TEST(PickTriplets, SameAsEveryRowSearchedAtEveryPick)
{
    using velmora::cell::kNoColumn;
    using velmora::cell::treeOrderKey;
    std::mt19937 rng(91);
    const float scores[] = {0.25f, 0.5f, 1.5f, 2.0f};
    for (unsigned trial = 0; trial < 400; ++trial) {
        const unsigned keep = trial % 3 == 0 ? 1 : 5;
        const unsigned rowBegin = 2 + rng() % 5;
        const unsigned genes = rowBegin + 1 + rng() % (trial % 2 == 0 ? 20 : 300);
        const unsigned rows = genes - rowBegin + rng() % 3;  // some past the genes
        // Few columns: the first picks take most leading rows' cells away.
        const unsigned columnRange = trial % 4 < 2 ? 2 + rng() % 5 : 4 + rng() % 40;
        std::vector<float> values(std::size_t(rows) * keep, 0.0f);
        std::vector<unsigned> columns(std::size_t(rows) * keep, kNoColumn);
        // Or every row's best cell in column 0: once it is gone, the
        // leading rows' next cells need not lead.
        const bool shared = trial % 4 == 1;
        for (unsigned b = 0; b < rows; ++b) {
            // A list in candidate order: scores not increasing, distinct columns.
            const unsigned cells = rng() % (keep + 1);
            std::vector<std::pair<float, unsigned>> list;
            if (shared && cells > 0) list.push_back({4.0f, 0});
            for (unsigned q = static_cast<unsigned>(list.size()); q < cells; ++q) {
                const unsigned c = (shared ? 1 : 0) + rng() % columnRange;
                bool seen = false;
                for (const auto& e : list) seen |= e.second == c;
                if (!seen) list.push_back({scores[rng() % 4], c});
            }
            std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
                return velmora::cell::candidateBefore(x.first, x.second, y.first, y.second);
            });
            for (std::size_t q = 0; q < list.size(); ++q) {
                values[std::size_t(b) * keep + q] = list[q].first;
                columns[std::size_t(b) * keep + q] = list[q].second;
            }
        }
        std::vector<ScoreElement> want;
        std::vector<unsigned> removed;
        auto gone = [&](unsigned g) {
            return std::find(removed.begin(), removed.end(), g) != removed.end();
        };
        for (unsigned pick = 0; pick < 3; ++pick) {
            bool found = false;
            float best = 0.0f;
            unsigned bestRow = 0, bestColumn = 0;
            for (unsigned b = 0; b < rows && rowBegin + b < genes; ++b) {
                const unsigned r = rowBegin + b;
                if (gone(r)) continue;
                for (unsigned q = 0; q < keep; ++q) {
                    const unsigned c = columns[std::size_t(b) * keep + q];
                    if (c == kNoColumn) break;
                    if (gone(c)) continue;
                    const float v = values[std::size_t(b) * keep + q];
                    if (!found || v > best ||
                        (v == best && treeOrderKey(r) < treeOrderKey(bestRow))) {
                        found = true;
                        best = v;
                        bestRow = r;
                        bestColumn = c;
                    }
                    break;
                }
            }
            if (!found) break;
            want.push_back({bestColumn, bestRow, 7, best, -1.0f});
            removed.push_back(bestRow);
            removed.push_back(bestColumn);
        }
        std::vector<ScoreElement> got;
        velmora::pickTriplets(values.data(), columns.data(), rows, rowBegin, keep, 7, genes, got);
        ASSERT_TRUE(sameRecords(want, got)) << "trial " << trial;
    }
}

}  // namespace
