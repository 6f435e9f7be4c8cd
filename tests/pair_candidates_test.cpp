// The pair search without score matrices against the library's matrix path
// (TSP, then DisjointPairKernel), record for record and bit for bit: on
// crafted score matrices whose ties sit where the maximum search's tree
// decides them, on random and tie-heavy class blocks through every way the
// candidates are kept (in one pass on the host, by bands, on the emulated
// device), and on the real tables.
#include "RoutineTestSupport.h"
#include "TestSupport.h"

#include "emu/EmulatedRuntime.h"
#include "kernels/CellMath.h"
#include "kernels/LaunchLimits.h"
#include "kernels/PairGeometry.h"
#include "kernels/cpu/ReferenceKernels.h"
#include "pairs/DisjointPair.h"
#include "pairs/PairCandidates.h"
#include "pairs/TSP.h"
#include "parser/FileParser.h"
#include "search/SearchSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using routine_test::RecordingRuntime;
using velmora::HostRuntime;
using velmora::test::bitsOf;

constexpr unsigned kPairs = 10;

std::string text(const ScoreElement& e)
{
    return "(" + std::to_string(e.indexi) + ", " + std::to_string(e.indexj) + ") " +
           std::to_string(e.primary) + " / " + std::to_string(e.secondary);
}

::testing::AssertionResult sameRecords(const std::vector<ScoreElement>& want,
                                       const std::vector<ScoreElement>& got)
{
    if (want.size() != got.size())
        return ::testing::AssertionFailure()
               << want.size() << " records wanted, " << got.size() << " found";
    for (std::size_t r = 0; r < want.size(); ++r)
        if (want[r].indexi != got[r].indexi || want[r].indexj != got[r].indexj ||
            bitsOf(want[r].primary) != bitsOf(got[r].primary) ||
            bitsOf(want[r].secondary) != bitsOf(got[r].secondary))
            return ::testing::AssertionFailure()
                   << "record " << r << ": want " << text(want[r]) << ", got " << text(got[r]);
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- crafted matrices

// A G x G primary matrix (cells r > c) from a few values, so that equal
// scores are everywhere, with extra equal maxima planted at chosen cells.
std::vector<float> craftedMatrix(unsigned G, std::mt19937& rng,
                                 const std::vector<std::pair<unsigned, unsigned>>& top)
{
    const float few[] = {0.0f, 0.25f, 0.5f, 0.5f, 0.75f, -0.0f};
    std::vector<float> m(std::size_t(G) * G, 0.0f);
    for (unsigned r = 1; r < G; ++r)
        for (unsigned c = 0; c < r; ++c) m[std::size_t(r) * G + c] = few[rng() % 6];
    for (const auto& cell : top)
        if (cell.first < G && cell.second < cell.first)
            m[std::size_t(cell.first) * G + cell.second] = 1.0f;
    return m;
}

// The candidates of a whole matrix, from the plain loop.
velmora::PairCandidates candidatesOf(const std::vector<float>& m, unsigned G, unsigned keep)
{
    velmora::PairCandidates c;
    c.genes = G;
    c.keep = keep;
    c.values.resize(std::size_t(G) * keep);
    c.columns.resize(std::size_t(G) * keep);
    EXPECT_TRUE(velmora::reference::pairCandidatesKernel(
        velmora::pairgrid::candidatesShape(G),
        {m.data(), G, 0, G, keep, c.values.data(), c.columns.data()}));
    return c;
}

TEST(PairCandidates, SelectionEqualsTheMatrixPathOnCraftedTies)
{
    struct Case {
        const char* what;
        unsigned G;
        std::vector<std::pair<unsigned, unsigned>> top;  // cells holding 1.0
    };
    std::vector<std::pair<unsigned, unsigned>> many;
    for (unsigned r = 1; r < 290; r += 3)
        for (unsigned c = r % 7; c < r; c += 11) many.push_back({r, c});
    const Case cases[] = {
        {"two genes", 2, {{1, 0}}},
        {"three genes", 3, {{2, 0}, {2, 1}}},
        {"16 genes", 16, {{15, 3}, {9, 3}, {12, 7}}},
        {"17 genes", 17, {{16, 1}, {16, 2}}},
        {"ties in one chunk, odd and even columns", 127, {{100, 7}, {100, 8}, {100, 65}, {100, 2}}},
        {"ties in one chunk, odd and even rows", 128, {{91, 4}, {90, 4}, {123, 4}, {92, 4}}},
        {"ties across the chunk boundary", 129, {{128, 127}, {128, 0}, {127, 0}, {128, 64}}},
        {"ties across chunks of rows and columns",
         300,
         {{299, 130}, {299, 2}, {131, 3}, {257, 129}, {256, 128}, {200, 199}}},
        {"hundreds tied at 1.0", 300, many},
        {"nothing at 1.0", 2000, {}},
    };
    std::mt19937 rng(77);
    HostRuntime rt(4);
    for (const Case& c : cases) {
        const std::vector<float> primary = craftedMatrix(c.G, rng, c.top);
        std::vector<float> secondary(primary.size());
        for (float& v : secondary) v = static_cast<float>(rng() % 4);
        const auto want = DisjointPairKernel(primary.data(), secondary.data(), int(c.G), int(c.G),
                                             int(kPairs), rt);
        const auto got = velmora::selectFromCandidates(
            candidatesOf(primary, c.G, 2 * kPairs - 1), kPairs,
            [&](unsigned r, unsigned col) { return secondary[std::size_t(r) * c.G + col]; });
        EXPECT_TRUE(sameRecords(want, got)) << c.what;
        EXPECT_FALSE(want.empty()) << c.what;
    }
}

// ---------------------------------------------------------------- from class blocks

struct BlockCase {
    const char* what;
    unsigned genes, n1, n2;
    bool tieHeavy;
};

const BlockCase kBlockCases[] = {
    {"two genes", 2, 3, 2, false},
    {"three genes", 3, 4, 4, true},
    {"16 genes", 16, 5, 4, false},
    {"17 genes", 17, 6, 3, true},
    {"127 genes", 127, 7, 5, true},
    {"128 genes", 128, 5, 5, false},
    {"129 genes", 129, 4, 6, true},
    {"one sample per class: hundreds at 1.0", 300, 1, 1, false},
    {"two samples per class", 300, 2, 2, true},
    {"300 genes", 300, 20, 11, true},
    {"a few thousand genes", 2500, 12, 9, true},
};

// The matrix path: TSP's matrices, then the disjoint pairs on the device.
std::vector<ScoreElement> matrixPath(const std::vector<float>& b1, const std::vector<float>& b2,
                                     const BlockCase& c, HostRuntime& rt)
{
    std::vector<float*> m = TSP(b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, rt);
    auto pairs = DisjointPairKernel(m[0], m[1], int(c.genes), int(c.genes), int(kPairs), rt);
    releaseTspResult(m);
    return pairs;
}

std::vector<ScoreElement> streamed(const std::vector<float>& b1, const std::vector<float>& b2,
                                   const BlockCase& c, velmora::Runtime& rt, unsigned bandRows = 0,
                                   unsigned pairs = kPairs)
{
    const velmora::PairCandidates cand = velmora::scorePairCandidates(
        b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, pairs, rt, bandRows);
    return velmora::selectPairCandidates(cand, b1.data(), b2.data(), c.n1, c.n2, pairs);
}

// The host backend scoring band by band instead of in one pass.
class BandByBand : public HostRuntime {
public:
    bool fusesPairCandidates() const override { return false; }
};

TEST(PairCandidates, StreamedSearchEqualsTheMatrixPath)
{
    std::mt19937 rng(2024);
    HostRuntime host(4);
    BandByBand bands;
    for (const BlockCase& c : kBlockCases) {
        SCOPED_TRACE(c.what);
        const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
        const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
        const auto want = matrixPath(b1, b2, c, host);
        EXPECT_TRUE(sameRecords(want, streamed(b1, b2, c, host))) << "in one pass";
        EXPECT_TRUE(sameRecords(want, streamed(b1, b2, c, host, 32))) << "one pass per 32 rows";
        EXPECT_TRUE(sameRecords(want, streamed(b1, b2, c, bands))) << "by bands";
        if (c.genes > 16) {
            EXPECT_TRUE(sameRecords(want, streamed(b1, b2, c, bands, 16))) << "by bands of 16 rows";
        }
    }
}

TEST(PairCandidates, FewerPositivePairsThanAskedAndNone)
{
    HostRuntime rt(2);
    // Gene 1 separates the classes from gene 0; every other gene is equal in
    // every sample, so one pair is all there is.
    const BlockCase c{"one positive pair", 5, 2, 2, false};
    const std::vector<float> b1 = {1, 2, 3, 3, 3, 1, 2, 3, 3, 3};
    const std::vector<float> b2 = {2, 1, 3, 3, 3, 2, 1, 3, 3, 3};
    const auto want = matrixPath(b1, b2, c, rt);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_TRUE(sameRecords(want, streamed(b1, b2, c, rt)));
    const std::vector<float> flat(10, 4.0f);
    EXPECT_TRUE(streamed(flat, flat, c, rt).empty());
    EXPECT_TRUE(matrixPath(flat, flat, c, rt).empty());
}

// The device source of the band and candidates kernels, through the
// emulator, inside the whole search (fewer pairs on the larger table: every
// candidate slot is a pass of 128 emulated threads).
TEST(PairCandidates, EmulatedDeviceGivesTheHostRecords)
{
    std::mt19937 rng(99);
    HostRuntime host(2);
    struct Run {
        BlockCase c;
        unsigned bandRows, pairs;
    };
    for (const Run& run : {Run{{"40 genes", 40, 4, 3, true}, 16, kPairs},
                           Run{{"140 genes", 140, 3, 2, true}, 64, 3}}) {
        const BlockCase& c = run.c;
        SCOPED_TRACE(c.what);
        const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
        const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
        velmora::emu::EmulatedRuntime emu(velmora::emu::TurnOrder::Descending);
        EXPECT_TRUE(sameRecords(streamed(b1, b2, c, host, 0, run.pairs),
                                streamed(b1, b2, c, emu, run.bandRows, run.pairs)));
        EXPECT_TRUE(emu.faults().empty()) << emu.faults().front();
        EXPECT_EQ(emu.liveDevice(), 0u);
        EXPECT_EQ(emu.liveHost(), 0u);
    }
}

TEST(PairCandidates, EveryFailingCallIsReportedAndReleasesEverything)
{
    std::mt19937 rng(3);
    const BlockCase c{"40 genes", 40, 3, 4, false};
    const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
    const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
    const auto inOnePass = routine_test::driveEveryFailure("TSP", [&](HostRuntime& rt) {
        velmora::scorePairCandidates(b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, kPairs,
                                     rt);
    });
    // Four device buffers, four page-locked, two uploads, two downloads, one
    // pass and the wait for it.
    EXPECT_EQ(inOnePass, (std::vector<long>{4, 4, 2, 2, 1, 1}));
    const auto byBands = routine_test::driveEveryFailure("TSP", [&](HostRuntime& rt) {
        velmora::scorePairCandidates(b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, kPairs, rt,
                                     16);
    });
    // Three bands of 16 rows: three passes, six downloads.
    EXPECT_EQ(byBands, (std::vector<long>{4, 4, 2, 6, 3, 3}));
}

TEST(PairCandidates, RefusesWhatTheMatrixPathRefuses)
{
    RecordingRuntime rt;
    const std::vector<float> block(3 * 20, 1.0f);
    EXPECT_EQ(velmora::test::thrownText([&] {
                  velmora::scorePairCandidates(block.data(), block.data(), 20, 3, 19, 3, kPairs,
                                               rt);
              }),
              "Number of genes for class 1 != class 2\n <TSP>");
    EXPECT_EQ(velmora::test::thrownText([&] {
                  velmora::scorePairCandidates(block.data(), block.data(), 20, 0, 20, 3, kPairs,
                                               rt);
              }),
              "Class 1 has no samples <TSP>");
    rt.freeMemory = 1000;
    const std::string full = velmora::test::thrownText([&] {
        velmora::scorePairCandidates(block.data(), block.data(), 20, 3, 20, 3, kPairs, rt);
    });
    EXPECT_EQ(full.rfind("Too many genes for the device memory: 20 genes need ", 0), 0u) << full;
    EXPECT_EQ(rt.counters().deviceAllocs + rt.counters().hostAllocs, 0);
}

// ---------------------------------------------------------------- launch shapes

// The launches of bands rows r0 .. r0 + rows - 1, computed and checked, not
// run: each inside the device's limits, the band kernel's pieces covering the
// band's rows in order with the tiles of the whole band, the candidates
// kernel one row per kRowLanes threads.
::testing::AssertionResult bandLaunchesFit(unsigned r0, unsigned rows)
{
    namespace grid = velmora::pairgrid;
    const std::vector<velmora::PairBandLaunch> pieces = velmora::pairBandLaunches(r0, rows);
    std::uint64_t next = r0, tiles = 0;
    for (const velmora::PairBandLaunch& p : pieces) {
        const std::string problem = velmora::launchShapeProblem(p.shape);
        if (!problem.empty() || p.rowBegin != next || p.rows == 0 ||
            !grid::isBandShape(p.shape, p.rowBegin, p.rows))
            return ::testing::AssertionFailure()
                   << "band " << r0 << "+" << rows << ": piece " << p.rowBegin << "+" << p.rows
                   << " " << velmora::launchShapeText(p.shape) << " " << problem;
        next += p.rows;
        tiles += p.shape.grid.x;
    }
    if (next != std::uint64_t(r0) + rows)
        return ::testing::AssertionFailure()
               << "band " << r0 << "+" << rows << ": rows up to " << next << " launched";
    if (tiles != grid::bandTiles(r0, rows))
        return ::testing::AssertionFailure() << "band " << r0 << "+" << rows << ": " << tiles
                                             << " tiles launched of " << grid::bandTiles(r0, rows);
    const velmora::LaunchShape keep = grid::candidatesShape(rows);
    if (!velmora::launchShapeProblem(keep).empty() || grid::candidatesRows(keep) != rows)
        return ::testing::AssertionFailure()
               << "band " << r0 << "+" << rows << ": candidates " << velmora::launchShapeText(keep);
    return ::testing::AssertionSuccess();
}

// Every gene count a pair search takes, from 1 to the most a class block of
// one sample can address (2^32 - 16 genes): the bands the search makes (the
// first, the second, one in the middle and the last two) launch within a
// GPU's grid limits. Up to 1,048,560 genes a grid of P / 16 blocks in y
// still fitted; the sizes past it and up to the largest are the ones that
// matter here.
TEST(PairCandidates, LaunchShapesFitTheDeviceAtEveryGeneCount)
{
    const unsigned most = 0xfffffff0u;
    EXPECT_NO_THROW(velmora::search::checkClassBlock("TSP", 1, 1, most));
    EXPECT_THROW(velmora::search::checkClassBlock(
                     "TSP", 1, 1, velmora::search::paddedCount(std::uint64_t(most) + 1, 16)),
                 GeneralException);
    std::vector<unsigned> counts;
    for (unsigned g = 1; g <= 300; ++g) counts.push_back(g);
    for (double g = 301; g < most; g *= 1.37) counts.push_back(static_cast<unsigned>(g));
    for (unsigned g : {4096u, 4097u, 65528u, 65536u, 1048560u, 1048561u, 1048576u, 1048577u,
                       42949664u, 268435456u, most - 15, most})
        counts.push_back(g);
    for (const unsigned G : counts) {
        SCOPED_TRACE(G);
        const unsigned P = static_cast<unsigned>(velmora::search::paddedCount(G, 16));
        const unsigned B = velmora::pairBandRows(P);
        ASSERT_TRUE(B >= 16 && B % 16 == 0 && B <= P) << B;
        const unsigned bands = (P + B - 1) / B;
        for (const unsigned band : {0u, 1u, bands / 2, bands - 2, bands - 1}) {
            if (band >= bands) continue;
            const unsigned r0 = band * B;
            ASSERT_TRUE(bandLaunchesFit(r0, std::min(B, P - r0)));
        }
    }
}

// A band with more tiles than one grid holds is launched in pieces of whole
// tile rows; and every block of a band finds its own tile, at any size.
TEST(PairCandidates, BandTilesSplitAndDecodeAtAnySize)
{
    namespace grid = velmora::pairgrid;
    for (const auto& band : {std::pair<unsigned, unsigned>{0, 1u << 24},
                             std::pair<unsigned, unsigned>{1u << 31, 1u << 24},
                             std::pair<unsigned, unsigned>{0xfffffff0u - 1024, 1024}}) {
        SCOPED_TRACE(std::to_string(band.first) + "+" + std::to_string(band.second));
        ASSERT_TRUE(bandLaunchesFit(band.first, band.second));
        const auto pieces = velmora::pairBandLaunches(band.first, band.second);
        if (grid::bandTiles(band.first, band.second) > velmora::kMaxGridX) {
            EXPECT_GT(pieces.size(), 1u);
        }
        for (const velmora::PairBandLaunch& p : pieces) {
            const std::uint64_t q = grid::firstRowTiles(p.rowBegin);
            for (const std::uint64_t k :
                 {std::uint64_t(0), std::uint64_t(1), std::uint64_t(p.shape.grid.x) / 3,
                  std::uint64_t(p.shape.grid.x) - 1}) {
                unsigned t = 0, c = 0;
                grid::bandTileAt(k, p.rowBegin, t, c);
                ASSERT_LT(t, grid::tileRows(p.rows)) << k;
                ASSERT_LE(grid::tilesBefore(q, t), k);
                ASSERT_EQ(grid::tilesBefore(q, t) + c, k);
                ASSERT_LT(c, grid::rowTiles(p.rowBegin, p.rows, t)) << k;
            }
        }
    }
    // Small bands, block by block: every cell below the diagonal in exactly one tile.
    for (unsigned r0 = 0; r0 <= 320; r0 += 16) {
        for (unsigned rows = 16; rows <= 208; rows += 16) {
            const unsigned end = r0 + rows;
            std::vector<int> owner(std::size_t(rows) * end, 0);
            const std::uint64_t tiles = grid::bandTiles(r0, rows);
            for (std::uint64_t k = 0; k < tiles; ++k) {
                unsigned t = 0, c = 0;
                grid::bandTileAt(k, r0, t, c);
                bool belowDiagonal = false;
                for (unsigned i = r0 + t * grid::kTileRows;
                     i < std::min(end, r0 + (t + 1) * grid::kTileRows); ++i)
                    for (unsigned j = c * grid::kTileColumns;
                         j < std::min(i, (c + 1) * grid::kTileColumns); ++j) {
                        ++owner[std::size_t(i - r0) * end + j];
                        belowDiagonal = true;
                    }
                ASSERT_TRUE(belowDiagonal) << r0 << "+" << rows << " block " << k;
            }
            for (unsigned i = r0; i < end; ++i)
                for (unsigned j = 0; j < end; ++j)
                    ASSERT_EQ(owner[std::size_t(i - r0) * end + j], j < i ? 1 : 0)
                        << r0 << "+" << rows << " cell " << i << ", " << j;
        }
    }
}

// ---------------------------------------------------------------- the real tables

TEST(PairCandidates, RealTablesGiveTheMatrixPathRecords)
{
    const std::string folder = std::string(VELMORA_SOURCE_DIR) + "/../shared/data/";
    HostRuntime rt;
    for (const char* name : {"all_bt_top2000.tsv", "all_bt.tsv"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not here";
        SCOPED_TRACE(name);
        FileParser<float> parser(path, true, false);
        const unsigned G = static_cast<unsigned>(parser.Rows()) - 1;
        const BlockCase c{name, G, static_cast<unsigned>(parser.GetClassNum(0)),
                          static_cast<unsigned>(parser.GetClassNum(1)), false};
        parser.ConvertToRanks();
        const std::unique_ptr<float[]> p1(parser.GetClassColOrder(0));
        const std::unique_ptr<float[]> p2(parser.GetClassColOrder(1));
        const std::vector<float> b1(p1.get(), p1.get() + std::size_t(G) * c.n1);
        const std::vector<float> b2(p2.get(), p2.get() + std::size_t(G) * c.n2);
        const auto want = matrixPath(b1, b2, c, rt);
        ASSERT_EQ(want.size(), kPairs);
        EXPECT_TRUE(sameRecords(want, streamed(b1, b2, c, rt)));
    }
}

}  // namespace
