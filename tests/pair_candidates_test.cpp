// The pair search without score matrices against the library's matrix path
// (TSP, then DisjointPairKernel), record for record and bit for bit: on
// crafted score matrices whose ties sit where the maximum search's tree
// decides them, on random and tie-heavy class blocks through every way the
// candidates are kept (in one pass on the host, by bands, on the emulated
// device), and on the real tables.
#include "RoutineTestSupport.h"
#include "TestSupport.h"

#include "emu/EmulatedRuntime.h"
#include "error/InternalError.h"
#include "kernels/CellMath.h"
#include "kernels/LaunchLimits.h"
#include "kernels/PairGeometry.h"
#include "kernels/cpu/ReferenceKernels.h"
#include "pairs/DisjointPair.h"
#include "pairs/PairCandidates.h"
#include "pairs/TSP.h"
#include "parser/FileParser.h"
#include "search/SearchSupport.h"
#include "stats/RankSum.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using routine_test::RecordingRuntime;
using routine_test::sameRecords;
using velmora::HostRuntime;
using velmora::test::bitsOf;

constexpr unsigned kPairs = 10;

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
    const auto search = [&](unsigned bandRows) {
        return [&, bandRows](HostRuntime& rt) {
            velmora::scorePairCandidates(b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, kPairs,
                                         rt, bandRows);
        };
    };
    using routine_test::DeviceMemory;
    // Four device buffers, two page-locked ones for the candidates, two
    // downloads, one pass and the wait for it: the class blocks are written
    // straight into the host backend's device memory.
    EXPECT_EQ(routine_test::driveEveryFailure("TSP", search(0)),
              (std::vector<long>{4, 2, 0, 2, 1, 1}));
    // A device of its own memory stages both blocks too: two more page-locked
    // buffers and their uploads.
    EXPECT_EQ(routine_test::driveEveryFailure("TSP", search(0), DeviceMemory::Separate),
              (std::vector<long>{4, 4, 2, 2, 1, 1}));
    // Three bands of 16 rows: three passes, six downloads.
    EXPECT_EQ(routine_test::driveEveryFailure("TSP", search(16), DeviceMemory::Separate),
              (std::vector<long>{4, 4, 2, 6, 3, 3}));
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

// ================================================================ the secondary order

using velmora::PairOrder;

// The plain version of a selection: pass after pass, the first of every
// pickable cell of the full primary and secondary matrices (cell (r, c),
// r > c, of the pair (c, r)) whose genes are both free, in the order. The
// records in the order they were taken.
std::vector<ScoreElement> greedyOverEveryCell(const float* primary, const float* secondary,
                                              unsigned G, unsigned pairs, PairOrder order)
{
    const auto key = velmora::cell::treeOrderKey;
    // True when cell (r, c) comes before cell (q, d).
    const auto before = [&](unsigned r, unsigned c, unsigned q, unsigned d) {
        const float a = primary[std::size_t(r) * G + c], b = primary[std::size_t(q) * G + d];
        if (a != b) return a > b;
        if (order == PairOrder::Secondary) {
            const float s = secondary[std::size_t(r) * G + c],
                        t = secondary[std::size_t(q) * G + d];
            if (std::isnan(s) != std::isnan(t)) return std::isnan(t);  // numbers before a NaN
            if (!std::isnan(s) && s != t) return s > t;
        }
        if (r != q) return key(r) < key(q);
        return key(c) < key(d);
    };
    std::vector<char> used(G, 0);
    std::vector<ScoreElement> taken;
    while (taken.size() < pairs) {
        bool found = false;
        unsigned bestR = 0, bestC = 0;
        for (unsigned r = 1; r < G; ++r) {
            if (used[r]) continue;
            for (unsigned c = 0; c < r; ++c)
                if (!used[c] && primary[std::size_t(r) * G + c] > 0.0f &&
                    (!found || before(r, c, bestR, bestC))) {
                    found = true;
                    bestR = r;
                    bestC = c;
                }
        }
        if (!found) break;
        used[bestR] = used[bestC] = 1;
        const std::size_t at = std::size_t(bestR) * G + bestC;
        taken.push_back({bestC, bestR, 0, primary[at], secondary[at]});
    }
    return taken;
}

// What a resolver was asked for.
struct Asked {
    unsigned calls = 0, rows = 0;
};

// Tie lists from full matrices: each row's cells reaching its threshold,
// sorted in the secondary order, the first keep of them.
velmora::TieRows tiesFromMatrices(const std::vector<float>& primary,
                                  const std::vector<float>& secondary, unsigned G, unsigned keep,
                                  const std::vector<unsigned>& rows,
                                  const std::vector<float>& thresholds, Asked& asked)
{
    ++asked.calls;
    asked.rows += static_cast<unsigned>(rows.size());
    velmora::TieRows t;
    for (std::size_t q = 0; q < rows.size(); ++q) {
        const unsigned r = rows[q];
        std::vector<std::pair<float, unsigned>> cells;  // (secondary, column) at the threshold
        std::vector<unsigned> above;
        for (unsigned c = 0; c < r; ++c) {
            const float p = primary[std::size_t(r) * G + c];
            if (p > 0.0f && p >= thresholds[q])
                cells.push_back({secondary[std::size_t(r) * G + c], c});
        }
        std::sort(cells.begin(), cells.end(), [&](const auto& a, const auto& b) {
            return velmora::cell::tieBefore(primary[std::size_t(r) * G + a.second], a.first,
                                            a.second, primary[std::size_t(r) * G + b.second],
                                            b.first, b.second);
        });
        for (unsigned k = 0; k < keep; ++k) {
            const bool has = k < cells.size();
            t.values.push_back(has ? primary[std::size_t(r) * G + cells[k].second] : 0.0f);
            t.secondaries.push_back(has ? cells[k].first : 0.0f);
            t.columns.push_back(has ? cells[k].second : velmora::cell::kNoColumn);
        }
    }
    return t;
}

TEST(SecondaryOrder, PlainIndexOrderIsTheMatrixPaths)
{
    // The plain version in the index order is DisjointPairKernel: its tree
    // order of rows and columns is the one the secondary order falls back on.
    std::mt19937 rng(11);
    HostRuntime rt(2);
    std::vector<std::pair<unsigned, unsigned>> many;
    for (unsigned r = 1; r < 290; r += 3)
        for (unsigned c = r % 7; c < r; c += 11) many.push_back({r, c});
    for (unsigned G : {2u, 17u, 129u, 300u}) {
        const std::vector<float> primary = craftedMatrix(G, rng, many);
        const std::vector<float> secondary(primary.size(), 1.0f);
        auto plain =
            greedyOverEveryCell(primary.data(), secondary.data(), G, kPairs, PairOrder::Index);
        std::stable_sort(plain.begin(), plain.end(), sort_pred);
        EXPECT_TRUE(sameRecords(
            DisjointPairKernel(primary.data(), secondary.data(), int(G), int(G), int(kPairs), rt),
            plain))
            << G << " genes";
    }
}

TEST(SecondaryOrder, SelectionEqualsThePlainVersionOnCraftedTies)
{
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        unsigned G, pairs;
        std::vector<std::pair<unsigned, unsigned>> top;  // cells holding 1.0
        std::vector<float> seconds;                      // the secondary scores drawn from
        bool resolves;                                   // some row is surely searched again
    };
    std::vector<std::pair<unsigned, unsigned>> many, wide, everyCell;
    for (unsigned r = 1; r < 290; r += 3)
        for (unsigned c = r % 7; c < r; c += 11) many.push_back({r, c});
    // Rows 200 and 250 with 60 cells at 1.0 each, row 201 with 30.
    for (unsigned c = 0; c < 60; ++c) wide.push_back({200, 3 * c});
    for (unsigned c = 0; c < 60; ++c) wide.push_back({250, 2 * c + 1});
    for (unsigned c = 0; c < 30; ++c) wide.push_back({201, 5 * c});
    for (unsigned r = 1; r < 70; ++r)
        for (unsigned c = 0; c < r; ++c) everyCell.push_back({r, c});
    const std::vector<float> few = {0.0f, 1.0f, 2.0f, 2.0f};
    const std::vector<float> odd = {2.0f, -0.0f, 0.0f, kNaN, 3.0f, 3.0f, kNaN};
    const std::vector<float> spread = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f};
    // clang-format off
    const Case cases[] = {
        {"two genes", 2, kPairs, {{1, 0}}, few, false},
        {"three genes", 3, kPairs, {{2, 0}, {2, 1}}, few, false},
        {"ties in one chunk", 127, kPairs, {{100, 7}, {100, 8}, {100, 65}, {100, 2}}, few, false},
        {"ties across the chunk boundary", 129, kPairs, {{128, 127}, {128, 0}, {127, 0}, {128, 64}}, few, false},
        {"hundreds tied at 1.0, few secondary values", 300, kPairs, many, few, false},
        {"hundreds tied at 1.0, NaN and -0.0", 300, kPairs, many, odd, false},
        {"rows with more ties than candidates", 300, kPairs, wide, spread, true},
        {"rows with more ties than candidates, NaN and -0.0", 300, kPairs, wide, odd, true},
        {"every cell at 1.0", 70, kPairs, everyCell, few, true},
        {"every cell at 1.0, one pair", 70, 1, everyCell, spread, true},
        {"nothing at 1.0", 2000, kPairs, {}, spread, false},
    };
    // clang-format on
    std::mt19937 rng(78);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> primary = craftedMatrix(c.G, rng, c.top);
        std::vector<float> secondary(primary.size());
        for (float& v : secondary) v = c.seconds[rng() % c.seconds.size()];
        const unsigned keep = 2 * c.pairs - 1;
        Asked asked;
        const auto got = velmora::selectFromCandidates(
            candidatesOf(primary, c.G, keep), c.pairs, PairOrder::Secondary,
            [&](unsigned r, unsigned col) { return secondary[std::size_t(r) * c.G + col]; },
            [&](const std::vector<unsigned>& rows, const std::vector<float>& thresholds) {
                return tiesFromMatrices(primary, secondary, c.G, keep, rows, thresholds, asked);
            });
        const auto want = greedyOverEveryCell(primary.data(), secondary.data(), c.G, c.pairs,
                                              PairOrder::Secondary);
        EXPECT_TRUE(sameRecords(want, got));
        EXPECT_FALSE(want.empty());
        if (c.resolves) {
            EXPECT_GT(asked.rows, 0u) << "no row was searched again";
        }
        // A row is searched again at most once.
        EXPECT_LE(asked.rows, c.G);
    }
}

// A host backend that counts the launches of the tie kernels; it keeps the
// candidates in one pass or scores band by band.
class CountingHost : public HostRuntime {
public:
    explicit CountingHost(bool fuses) : HostRuntime(3), fuses_(fuses) {}
    bool fusesPairCandidates() const override { return fuses_; }
    bool launch(const velmora::LaunchShape& s, const velmora::PairTieBandKernelArgs& a) override
    {
        ++tieBands;
        return HostRuntime::launch(s, a);
    }
    using HostRuntime::launch;
    unsigned tieBands = 0;

private:
    bool fuses_;
};

std::vector<ScoreElement> plainSecondary(const std::vector<float>& b1, const std::vector<float>& b2,
                                         const BlockCase& c, HostRuntime& rt,
                                         unsigned pairs = kPairs)
{
    std::vector<float*> m = TSP(b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, rt);
    auto taken = greedyOverEveryCell(m[0], m[1], c.genes, pairs, PairOrder::Secondary);
    releaseTspResult(m);
    return taken;
}

std::vector<ScoreElement> streamedSecondary(const std::vector<float>& b1,
                                            const std::vector<float>& b2, const BlockCase& c,
                                            velmora::Runtime& rt, unsigned bandRows,
                                            unsigned tieRows, unsigned pairs = kPairs)
{
    const velmora::PairCandidates cand = velmora::scorePairCandidates(
        b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, pairs, rt, bandRows);
    return velmora::selectPairCandidates(cand, b1.data(), b2.data(), c.n1, c.n2, pairs,
                                         PairOrder::Secondary, rt, tieRows);
}

TEST(SecondaryOrder, StreamedSearchEqualsThePlainVersion)
{
    std::vector<BlockCase> cases(std::begin(kBlockCases), std::end(kBlockCases));
    // Primary scores 0 or 1 only: rows full of ties at 1.0, searched again.
    cases.push_back({"one sample per class, 90 genes", 90, 1, 1, true});
    cases.push_back({"one sample per class, 700 genes", 700, 1, 1, false});
    std::mt19937 rng(4048);
    HostRuntime plain(4);
    CountingHost host(true), bands(false);
    unsigned resolvedCases = 0;
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
        const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
        const auto want = plainSecondary(b1, b2, c, plain);
        const unsigned before = host.tieBands;
        EXPECT_TRUE(sameRecords(want, streamedSecondary(b1, b2, c, host, 0, 0))) << "in one pass";
        resolvedCases += host.tieBands > before ? 1 : 0;
        EXPECT_TRUE(sameRecords(want, streamedSecondary(b1, b2, c, host, 32, 16)))
            << "one pass per 32 rows, tie bands of 16 rows";
        EXPECT_TRUE(sameRecords(want, streamedSecondary(b1, b2, c, bands, 0, 0))) << "by bands";
        if (c.genes > 16) {
            EXPECT_TRUE(sameRecords(want, streamedSecondary(b1, b2, c, bands, 16, 48)))
                << "by bands of 16 rows, tie bands of 48";
        }
        // The index order through the same call is the index order's own.
        const velmora::PairCandidates cand = velmora::scorePairCandidates(
            b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, kPairs, host);
        EXPECT_TRUE(sameRecords(
            velmora::selectPairCandidates(cand, b1.data(), b2.data(), c.n1, c.n2, kPairs),
            velmora::selectPairCandidates(cand, b1.data(), b2.data(), c.n1, c.n2, kPairs,
                                          PairOrder::Index, host, 0)));
    }
    EXPECT_GE(resolvedCases, 3u) << "too few cases searched rows again";
}

TEST(SecondaryOrder, RowRangesMergedGiveTheWholeSearchsPairs)
{
    std::mt19937 rng(707);
    HostRuntime rt(3);
    for (const BlockCase& c : {BlockCase{"300 genes", 300, 20, 11, true},
                               BlockCase{"one sample per class, 200 genes", 200, 1, 1, true},
                               BlockCase{"a few thousand genes", 2500, 12, 9, true}}) {
        SCOPED_TRACE(c.what);
        const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
        const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
        const auto want = plainSecondary(b1, b2, c, rt);
        for (unsigned parts : {2u, 3u}) {
            const std::vector<unsigned> bounds = velmora::balancedRowBoundaries(c.genes, parts);
            velmora::PairCandidates merged;
            for (unsigned p = 0; p < parts; ++p) {
                const velmora::PairCandidates part = velmora::scorePairCandidateRows(
                    b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, kPairs, bounds[p],
                    bounds[p + 1], rt, p == 1 ? 16 : 0);
                if (p == 0) merged = part;
                const std::size_t first = std::size_t(bounds[p]) * part.keep;
                const std::size_t last = std::size_t(bounds[p + 1]) * part.keep;
                std::copy(part.values.begin() + first, part.values.begin() + last,
                          merged.values.begin() + first);
                std::copy(part.columns.begin() + first, part.columns.begin() + last,
                          merged.columns.begin() + first);
            }
            EXPECT_TRUE(sameRecords(
                want, velmora::selectPairCandidates(merged, b1.data(), b2.data(), c.n1, c.n2,
                                                    kPairs, PairOrder::Secondary, rt, 0)))
                << parts << " ranges";
        }
    }
}

// The device source of the four kernels, through the emulator, in the whole
// search and selection.
TEST(SecondaryOrder, EmulatedDeviceGivesTheHostRecords)
{
    std::mt19937 rng(98);
    HostRuntime host(2);
    struct Run {
        BlockCase c;
        unsigned bandRows, tieRows, pairs;
    };
    for (const Run& run : {Run{{"one sample per class, 40 genes", 40, 1, 1, false}, 16, 16, 4},
                           Run{{"ties, 50 genes", 50, 2, 2, true}, 32, 0, 3}}) {
        const BlockCase& c = run.c;
        SCOPED_TRACE(c.what);
        const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
        const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
        velmora::emu::EmulatedRuntime emu(velmora::emu::TurnOrder::Descending);
        const auto want = plainSecondary(b1, b2, c, host, run.pairs);
        EXPECT_TRUE(sameRecords(
            want, streamedSecondary(b1, b2, c, emu, run.bandRows, run.tieRows, run.pairs)));
        EXPECT_TRUE(emu.faults().empty()) << emu.faults().front();
        EXPECT_EQ(emu.liveDevice(), 0u);
        EXPECT_EQ(emu.liveHost(), 0u);
        const auto& launches = emu.launches();
        EXPECT_TRUE(std::any_of(launches.begin(), launches.end(), [](const auto& l) {
            return l.kernel == "pairTieCandidatesKernel";
        })) << "no row was searched again";
    }
}

TEST(SecondaryOrder, EveryFailingCallIsReportedAndReleasesEverything)
{
    std::mt19937 rng(5);
    const BlockCase c{"one sample per class", 40, 1, 1, false};
    const auto b1 = routine_test::randomBlock(rng, c.n1, c.genes, c.tieHeavy);
    const auto b2 = routine_test::randomBlock(rng, c.n2, c.genes, c.tieHeavy);
    HostRuntime scorer(2);
    const velmora::PairCandidates cand = velmora::scorePairCandidates(
        b1.data(), b2.data(), c.genes, c.n1, c.genes, c.n2, kPairs, scorer);
    const auto select = [&](HostRuntime& rt) {
        velmora::selectPairCandidates(cand, b1.data(), b2.data(), c.n1, c.n2, kPairs,
                                      PairOrder::Secondary, rt, 16);
    };
    // Two class blocks, then seven buffers per round of rows searched again;
    // on the host side two staging blocks (on a device of its own memory)
    // and five per round.
    const auto separate = routine_test::driveEveryFailure("DisjointPair", select,
                                                          routine_test::DeviceMemory::Separate);
    const auto counts = routine_test::driveEveryFailure("DisjointPair", select);
    ASSERT_EQ(counts.size(), 6u);
    EXPECT_GE(counts[0], 9);
    EXPECT_EQ((counts[0] - 2) % 7, 0) << counts[0];
    EXPECT_EQ(counts[1] / 5, (counts[0] - 2) / 7) << counts[1];
    EXPECT_EQ(counts[4], 2 * ((counts[0] - 2) / 7)) << "two launches per round";
    // A device of its own memory stages the two class blocks and uploads them.
    EXPECT_EQ(separate[0], counts[0]);
    EXPECT_EQ(separate[1], counts[1] + 2);
    EXPECT_EQ(separate[2], counts[2] + 2);
    EXPECT_THROW(
        {
            HostRuntime rt(1);
            velmora::selectPairCandidates(cand, b1.data(), b2.data(), c.n1, c.n2, kPairs,
                                          PairOrder::Secondary, rt, 24);
        },
        velmora::InternalError);
}

// ---------------------------------------------------------------- the real tables

struct RealBlocks {
    unsigned genes = 0, n1 = 0, n2 = 0;
    std::vector<float> b1, b2;
    std::vector<std::string> names;  // of the genes in the blocks
};

// A table's class blocks as the driver builds them: ranks within samples,
// all genes or the `keep` genes of largest rank-sum |z|.
bool loadBlocks(const std::string& path, unsigned keep, RealBlocks& out)
{
    if (::access(path.c_str(), R_OK) != 0) return false;
    FileParser<float> parser(path, true, false);
    const unsigned G = static_cast<unsigned>(parser.Rows()) - 1;
    const unsigned samples = static_cast<unsigned>(parser.Cols());
    out.n1 = static_cast<unsigned>(parser.GetClassNum(0));
    out.n2 = static_cast<unsigned>(parser.GetClassNum(1));
    const std::vector<float> labels = parser.GetRow(0);
    parser.ConvertToRanks();
    std::vector<unsigned> genes(G);
    for (unsigned g = 0; g < G; ++g) genes[g] = g;
    if (keep > 0) {
        const std::unique_ptr<float[]> ranks(parser.GetData());
        genes = velmora::scoreGenes(ranks.get(), G, samples, labels, true).order;
        genes.resize(std::min(keep, G));
    }
    out.genes = static_cast<unsigned>(genes.size());
    const std::unique_ptr<float[]> p1(parser.GetClassColOrder(0, genes));
    const std::unique_ptr<float[]> p2(parser.GetClassColOrder(1, genes));
    out.b1.assign(p1.get(), p1.get() + std::size_t(out.genes) * out.n1);
    out.b2.assign(p2.get(), p2.get() + std::size_t(out.genes) * out.n2);
    const std::vector<std::string> headers = parser.GetRowHeader();
    for (unsigned g : genes) out.names.push_back(headers[g + 1]);
    return true;
}

TEST(SecondaryOrder, RealTablesGiveThePlainVersionsPairs)
{
    const std::string shared = std::string(VELMORA_SOURCE_DIR) + "/../shared/data/";
    const std::string bundled = std::string(VELMORA_SOURCE_DIR) + "/examples/";
    struct Table {
        std::string path;
        unsigned keep;  // -N; 0: every gene
    };
    HostRuntime rt;
    for (const Table& t :
         {Table{bundled + "all_bt_example.tsv", 0}, Table{bundled + "all_bt_example.tsv", 200},
          Table{shared + "all_bt_top2000.tsv", 0}, Table{shared + "all_bt_top2000.tsv", 200},
          Table{shared + "all_bt.tsv", 200}, Table{shared + "all_bt.tsv", 0}}) {
        SCOPED_TRACE(t.path + " -N " + std::to_string(t.keep));
        RealBlocks r;
        if (!loadBlocks(t.path, t.keep, r)) GTEST_SKIP() << t.path << " is not here";
        const BlockCase c{"real", r.genes, r.n1, r.n2, false};
        const auto want = plainSecondary(r.b1, r.b2, c, rt);
        ASSERT_EQ(want.size(), kPairs);
        EXPECT_TRUE(sameRecords(want, streamedSecondary(r.b1, r.b2, c, rt, 0, 0)));
    }
}

// On the ALL table filtered to 200 genes the index order reports
// 39389_at/38511_at (secondary 11,599); the perfect pair of the largest
// secondary score is 38319_at/41723_s_at (13,572).
TEST(SecondaryOrder, AllTableFilteredTo200GenesGivesThePerfectPairOfLargestGap)
{
    RealBlocks r;
    const std::string path = std::string(VELMORA_SOURCE_DIR) + "/../shared/data/all_bt.tsv";
    if (!loadBlocks(path, 200, r)) GTEST_SKIP() << path << " is not here";
    HostRuntime rt;
    const velmora::PairCandidates cand = velmora::scorePairCandidates(
        r.b1.data(), r.b2.data(), r.genes, r.n1, r.genes, r.n2, kPairs, rt);
    const auto index = velmora::selectPairCandidates(cand, r.b1.data(), r.b2.data(), r.n1, r.n2,
                                                     kPairs, PairOrder::Index, rt, 0);
    const auto secondary = velmora::selectPairCandidates(cand, r.b1.data(), r.b2.data(), r.n1, r.n2,
                                                         kPairs, PairOrder::Secondary, rt, 0);
    ASSERT_FALSE(index.empty());
    ASSERT_FALSE(secondary.empty());
    const auto names = [&](const ScoreElement& e) {
        return r.names[e.indexi] + "/" + r.names[e.indexj];
    };
    EXPECT_EQ(names(index.front()), "39389_at/38511_at");
    EXPECT_NEAR(index.front().secondary, 11599.0156f, 0.01f);
    EXPECT_EQ(names(secondary.front()), "38319_at/41723_s_at");
    EXPECT_EQ(secondary.front().primary, 1.0f);
    EXPECT_NEAR(secondary.front().secondary, 13572.0f, 1.0f);
    // No pair of the largest primary score has a larger secondary score.
    std::vector<float*> m = TSP(r.b1.data(), r.b2.data(), r.genes, r.n1, r.genes, r.n2, rt);
    float top = 0.0f, gap = 0.0f;
    for (unsigned i = 1; i < r.genes; ++i)
        for (unsigned j = 0; j < i; ++j) top = std::max(top, m[0][std::size_t(i) * r.genes + j]);
    for (unsigned i = 1; i < r.genes; ++i)
        for (unsigned j = 0; j < i; ++j)
            if (m[0][std::size_t(i) * r.genes + j] == top)
                gap = std::max(gap, m[1][std::size_t(i) * r.genes + j]);
    releaseTspResult(m);
    EXPECT_EQ(secondary.front().primary, top);
    EXPECT_EQ(bitsOf(secondary.front().secondary), bitsOf(gap));
}

}  // namespace
