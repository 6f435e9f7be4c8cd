// The host backend's kernels against the plain loops, bit for bit, and the
// host runtime's threads, buffers and selection cache.
#include "TestSupport.h"

#include "common/ThreadPool.h"
#include "kernels/CellMath.h"
#include "kernels/LaunchLimits.h"
#include "kernels/PairGeometry.h"
#include "kernels/cpu/CpuKernels.h"
#include "kernels/cpu/HostRuntime.h"
#include "kernels/cpu/PairPacking.h"
#include "kernels/cpu/ReferenceKernels.h"
#include "search/SearchSupport.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velmora;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// The NaN the x86 FPU itself produces (inf - inf, 0 * inf): sign bit set.
// Where two NaNs of different bits meet in one addition, which one survives
// depends on the operand order the compiler picked for that addition, in the
// plain loops as much as in the twins, so the score-kernel inputs use this
// NaN: then every NaN of a computation has the same bits.
const float kMachineNaN = -std::numeric_limits<float>::quiet_NaN();

// ------------------------------------------------------------------ helpers

// Every way a twin can run: each instruction set (AVX2 and AVX-512 only where
// the CPU has them; twins without an AVX-512 path run their AVX2 one), on the
// calling thread alone and on a pool of four.
struct Way {
    cpu::Isa isa;
    unsigned threads;
};

ThreadPool& sharedPool()
{
    static ThreadPool pool(4);
    return pool;
}

std::vector<Way> ways()
{
    std::vector<Way> w = {{cpu::Isa::Portable, 1}, {cpu::Isa::Portable, 4}};
    if (cpu::avx2Supported()) {
        w.push_back({cpu::Isa::Avx2, 1});
        w.push_back({cpu::Isa::Avx2, 4});
    }
    if (cpu::avx512Supported()) {
        w.push_back({cpu::Isa::Avx512, 1});
        w.push_back({cpu::Isa::Avx512, 4});
    }
    return w;
}

cpu::KernelExec execFor(const Way& w)
{
    cpu::KernelExec e;
    e.isa = w.isa;
    e.pool = w.threads > 1 ? &sharedPool() : nullptr;
    return e;
}

std::string describe(const Way& w)
{
    return std::string(cpu::isaName(w.isa)) + ", " + std::to_string(w.threads) + " thread(s)";
}

// Bitwise comparison that names the first differing element.
template <class T>
::testing::AssertionResult sameBits(const std::vector<T>& want, const std::vector<T>& got)
{
    if (want.size() != got.size()) return ::testing::AssertionFailure() << "sizes differ";
    if (std::memcmp(want.data(), got.data(), want.size() * sizeof(T)) == 0)
        return ::testing::AssertionSuccess();
    for (std::size_t e = 0; e < want.size(); ++e)
        if (std::memcmp(&want[e], &got[e], sizeof(T)) != 0)
            return ::testing::AssertionFailure()
                   << "element " << e << ": want " << want[e] << ", got " << got[e];
    return ::testing::AssertionFailure();
}

enum class Data {
    Ranks,     // a permutation of 1..G per sample
    Ties,      // small integers 1..3: many equal values, many triple ties
    Special,   // ties plus -0.0, +0.0, negatives, infinity and NaN
    Extremes,  // finite values across the whole range, +0.0 but no -0.0
    Halves,    // multiples of 0.5 from 0 to 32767.5, the range of tied ranks
    PairTies,  // ranks, a tenth of each sample's genes given another's value
};

const char* dataName(Data d)
{
    return d == Data::Ranks      ? "ranks"
           : d == Data::Ties     ? "ties"
           : d == Data::Special  ? "special"
           : d == Data::Extremes ? "extremes"
           : d == Data::PairTies ? "ranks with ties in single pairs"
                                 : "halves";
}

// A staged class block: n samples of row stride m, genes from G on are
// padding (0.0).
std::vector<float> classBlock(unsigned n, unsigned m, unsigned G, Data d, std::mt19937& rng)
{
    std::vector<float> x(static_cast<std::size_t>(n) * m, 0.0f);
    const float special[] = {1.0f, 2.0f, 2.0f, -0.0f, 0.0f, -1.5f, kInf, kMachineNaN};
    // Differences that overflow, that are subnormal, and equal values.
    const float extremes[] = {std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(),
                              2 * std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::min(),
                              0.0f,
                              -2.5f};
    // The ends of the range, neighbours that differ by 0.5, and a few more.
    const float halves[] = {0.0f, 0.5f, 1.5f, 2.0f, 16384.5f, 32767.0f, 32767.5f, 7.5f};
    for (unsigned s = 0; s < n; ++s) {
        float* row = x.data() + static_cast<std::size_t>(s) * m;
        if (d == Data::Ranks || d == Data::PairTies) {
            for (unsigned g = 0; g < G; ++g) row[g] = static_cast<float>(g + 1);
            std::shuffle(row, row + G, rng);
            // Equal values in a few pairs of genes, never all of them.
            if (d == Data::PairTies && G > 2)
                for (unsigned t = 0; t < G / 10 + 1; ++t) row[rng() % G] = row[rng() % G];
        } else {
            for (unsigned g = 0; g < G; ++g)
                row[g] = d == Data::Ties       ? static_cast<float>(1 + rng() % 3)
                         : d == Data::Special  ? special[rng() % 8]
                         : d == Data::Extremes ? extremes[rng() % 8]
                                               : halves[rng() % 8];
        }
    }
    return x;
}

unsigned padTo(unsigned genes, unsigned edge)
{
    return static_cast<unsigned>(velmora::search::paddedCount(genes, edge));
}

// ------------------------------------------------------------------ pair kernel

struct PairOut {
    std::vector<float> primary, secondary;
    std::vector<int> direction;
    explicit PairOut(unsigned m)
        : primary(static_cast<std::size_t>(m) * m, 99.0f),
          secondary(static_cast<std::size_t>(m) * m, 99.0f),
          direction(static_cast<std::size_t>(m) * m, 99)
    {
    }
    PairKernelArgs args(const std::vector<float>& c1, const std::vector<float>& c2, unsigned n1,
                        unsigned n2, unsigned m)
    {
        return {c1.data(), c2.data(), n1, n2, m, primary.data(), secondary.data(), direction.data()};
    }
};

void expectPairMatches(const LaunchShape& shape, const std::vector<float>& c1,
                       const std::vector<float>& c2, unsigned n1, unsigned n2, unsigned m,
                       const std::string& what)
{
    PairOut want(m);
    reference::tspKernel(shape, want.args(c1, c2, n1, n2, m));
    for (const Way& w : ways()) {
        PairOut got(m);
        cpu::tspKernel(shape, got.args(c1, c2, n1, n2, m), execFor(w));
        SCOPED_TRACE(what + ", " + describe(w));
        EXPECT_TRUE(sameBits(want.primary, got.primary)) << "primary";
        EXPECT_TRUE(sameBits(want.secondary, got.secondary)) << "secondary";
        EXPECT_TRUE(sameBits(want.direction, got.direction)) << "direction";
    }
}

TEST(PairKernel, MatchesReferenceBitForBit)
{
    struct Case {
        unsigned G, n1, n2;
        Data data;
    };
    const Case cases[] = {
        {1, 3, 2, Data::Ranks},    {16, 5, 4, Data::Ranks},   {17, 9, 7, Data::Ranks},
        {45, 12, 5, Data::Ranks},  {100, 20, 13, Data::Ranks}, {23, 8, 8, Data::Ties},
        {70, 11, 6, Data::Ties},   {33, 10, 9, Data::Special}, {40, 0, 5, Data::Ranks},
        {19, 4, 0, Data::Ties},    {8, 1, 1, Data::Special},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        const unsigned m = padTo(c.G, 16);
        const auto c1 = classBlock(c.n1, m, c.G, c.data, rng);
        const auto c2 = classBlock(c.n2, m, c.G, c.data, rng);
        const LaunchShape shape{{m / 16, m / 16, 1}, {16, 16, 1}};
        expectPairMatches(shape, c1, c2, c.n1, c.n2, m,
                          "G=" + std::to_string(c.G) + " n=" + std::to_string(c.n1) + "/" +
                              std::to_string(c.n2) + " " + dataName(c.data));
    }
}

TEST(PairKernel, HonoursTheLaunchShape)
{
    // Grids that cover less than the matrix, uneven blocks, fewer rows than
    // columns and the reverse: only cells i < rows, j < cols are written.
    std::mt19937 rng(5);
    const unsigned m = 48;
    const auto c1 = classBlock(7, m, 41, Data::Ranks, rng);
    const auto c2 = classBlock(6, m, 41, Data::Ties, rng);
    const LaunchShape shapes[] = {
        {{3, 3, 1}, {16, 16, 1}}, {{2, 3, 1}, {16, 16, 1}}, {{3, 1, 1}, {16, 16, 1}},
        {{5, 4, 1}, {9, 11, 1}},  {{1, 48, 1}, {47, 1, 1}},  {{0, 3, 1}, {16, 16, 1}},
    };
    for (const LaunchShape& s : shapes)
        expectPairMatches(s, c1, c2, 7, 6, m,
                          "grid " + std::to_string(s.grid.x) + "x" + std::to_string(s.grid.y) +
                              " block " + std::to_string(s.block.x) + "x" + std::to_string(s.block.y));
    // A row stride that is no multiple of 16 (or of 8).
    const unsigned odd = 37;
    const auto o1 = classBlock(6, odd, odd, Data::Ranks, rng);
    const auto o2 = classBlock(5, odd, odd, Data::Special, rng);
    expectPairMatches({{1, 1, 1}, {odd, odd, 1}}, o1, o2, 6, 5, odd, "m=37");
}

TEST(PairKernel, WorkedExampleAndEmptyCells)
{
    // Cell (1, 0): first class (x1, x0) = (1, 2), (3, 2); second (1, 2), (1, 3).
    const unsigned m = 16;
    std::vector<float> c1(2 * m, 0.0f), c2(2 * m, 0.0f);
    c1[0] = 2; c1[1] = 1; c1[m + 0] = 2; c1[m + 1] = 3;
    c2[0] = 2; c2[1] = 1; c2[m + 0] = 3; c2[m + 1] = 1;
    const LaunchShape shape{{1, 1, 1}, {16, 16, 1}};
    for (const Way& w : ways()) {
        SCOPED_TRACE(describe(w));
        PairOut out(m);
        cpu::tspKernel(shape, out.args(c1, c2, 2, 2, m), execFor(w));
        EXPECT_EQ(out.primary[1 * m + 0], 0.5f);
        EXPECT_EQ(out.secondary[1 * m + 0], 1.5f);
        EXPECT_EQ(out.direction[1 * m + 0], 0);
        // Diagonal and above: 0.0, 0.0 and 1; two padding genes likewise.
        for (unsigned at : {0u, 1u, 1u * m + 1, 5u * m + 9, 9u * m + 5}) {
            EXPECT_EQ(out.primary[at], 0.0f) << at;
            EXPECT_EQ(out.secondary[at], 0.0f) << at;
            EXPECT_EQ(out.direction[at], 1) << at;
        }
    }
}

// ------------------------------------------------------------------ pair bands and candidates

struct Candidates {
    std::vector<float> values;
    std::vector<unsigned> columns;
    Candidates(unsigned rows, unsigned keep)
        : values(std::size_t(rows) * keep, 99.0f), columns(values.size(), 99u)
    {}
};

// Bands of a staged pair of class blocks: the band twin against the plain
// loop and against the primary scores of the full pair kernel; the candidates
// of every band row (from the band, and straight from the blocks in one pass)
// against the plain loop.
void expectBandsMatch(const std::vector<float>& c1, const std::vector<float>& c2, unsigned n1,
                      unsigned n2, unsigned m, unsigned G, const std::string& what)
{
    PairOut full(m);
    reference::tspKernel({{m / 16, m / 16, 1}, {16, 16, 1}}, full.args(c1, c2, n1, n2, m));
    struct Band {
        unsigned begin, rows;
    };
    // {13, 7}: a tile of four rows that crosses from one packed block of 16
    // rows into the next.
    const Band bands[] = {{0, m},       {0, 16}, {16, m - 16 > 32 ? 32 : m - 16},
                          {m - 16, 16}, {3, 5},  {13, 7}};
    for (const Band& band : bands) {
        if (band.rows == 0 || band.begin + band.rows > m) continue;
        const std::string where =
            what + " band " + std::to_string(band.begin) + "+" + std::to_string(band.rows);
        const LaunchShape shape = pairgrid::bandShape(band.begin, band.rows);
        const LaunchShape perRow = pairgrid::candidatesShape(band.rows);
        const PairBandKernelArgs args{c1.data(), c2.data(),  n1,        n2,
                                      m,         band.begin, band.rows, nullptr};
        std::vector<float> want(std::size_t(band.rows) * m, 99.0f);
        PairBandKernelArgs plain = args;
        plain.primary = want.data();
        reference::pairBandKernel(shape, plain);
        // The cells below the diagonal are the pair kernel's; the others are
        // left as they were.
        std::vector<float> fromFull(want.size(), 99.0f);
        for (unsigned b = 0; b < band.rows; ++b)
            for (unsigned j = 0; j < band.begin + b; ++j)
                fromFull[std::size_t(b) * m + j] =
                    full.primary[std::size_t(band.begin + b) * m + j];
        EXPECT_TRUE(sameBits(fromFull, want)) << where << ": plain band against the pair kernel";
        for (unsigned keep : {1u, 3u, 19u}) {
            Candidates expected(band.rows, keep);
            ASSERT_TRUE(reference::pairCandidatesKernel(
                perRow, {want.data(), m, band.begin, G, keep, expected.values.data(),
                         expected.columns.data()}));
            Candidates direct(band.rows, keep);
            reference::pairCandidates({c1.data(), c2.data(), n1, n2, m, band.begin, band.rows, G,
                                       keep, direct.values.data(), direct.columns.data()});
            EXPECT_TRUE(sameBits(expected.values, direct.values)) << where << " keep " << keep;
            EXPECT_EQ(expected.columns, direct.columns) << where << " keep " << keep;
            for (const Way& w : ways()) {
                SCOPED_TRACE(where + " keep " + std::to_string(keep) + ", " + describe(w));
                std::vector<float> got(want.size(), 99.0f);
                if (keep == 1) {
                    PairBandKernelArgs twin = args;
                    twin.primary = got.data();
                    ASSERT_TRUE(cpu::pairBandKernel(shape, twin, execFor(w)));
                    EXPECT_TRUE(sameBits(want, got)) << "band";
                }
                Candidates fromBand(band.rows, keep);
                ASSERT_TRUE(
                    cpu::pairCandidatesKernel(perRow,
                                              {want.data(), m, band.begin, G, keep,
                                               fromBand.values.data(), fromBand.columns.data()},
                                              execFor(w)));
                EXPECT_TRUE(sameBits(expected.values, fromBand.values))
                    << "candidates from the band";
                EXPECT_EQ(expected.columns, fromBand.columns) << "candidates from the band";
                Candidates fused(band.rows, keep);
                ASSERT_TRUE(
                    cpu::pairCandidates({c1.data(), c2.data(), n1, n2, m, band.begin, band.rows, G,
                                         keep, fused.values.data(), fused.columns.data()},
                                        execFor(w)));
                EXPECT_TRUE(sameBits(expected.values, fused.values)) << "candidates in one pass";
                EXPECT_EQ(expected.columns, fused.columns) << "candidates in one pass";
            }
        }
    }
}

TEST(PairBandKernel, BandsAndCandidatesMatchReferenceBitForBit)
{
    struct Case {
        unsigned G, n1, n2;
        Data data;
    };
    const Case cases[] = {
        {2, 1, 1, Data::Ranks},     {17, 5, 4, Data::Ranks},    {45, 12, 5, Data::Ranks},
        {100, 20, 13, Data::Ranks}, {23, 8, 8, Data::Ties},     {150, 11, 6, Data::Ties},
        {33, 10, 9, Data::Special}, {40, 0, 5, Data::Ranks},    {260, 3, 2, Data::Ties},
        {37, 9, 7, Data::Extremes}, {64, 4, 5, Data::Extremes}, {70, 13, 9, Data::Halves},
    };
    std::mt19937 rng(31);
    for (const Case& c : cases) {
        const unsigned m = padTo(c.G, 16);
        const auto c1 = classBlock(c.n1, m, c.G, c.data, rng);
        const auto c2 = classBlock(c.n2, m, c.G, c.data, rng);
        expectBandsMatch(c1, c2, c.n1, c.n2, m, c.G,
                         "G=" + std::to_string(c.G) + " n=" + std::to_string(c.n1) + "/" +
                             std::to_string(c.n2) + " " + dataName(c.data));
    }
}

// The 16-bit codes keep the order of the values they stand for, and a
// table gets them only when every value has one: a multiple of 0.5 from 0
// to 32767.5, finite, not -0.0.
TEST(PairPacking, SixteenBitCodesOnlyWhereEveryValueHasOne)
{
    const unsigned n1 = 3, n2 = 2, m = 20;
    cpu::KernelExec exec;
    exec.isa = cpu::Isa::Portable;
    std::mt19937 rng(5);
    std::vector<float> c1(n1 * m), c2(n2 * m);
    for (float& v : c1) v = static_cast<float>(rng() % 65536) * 0.5f;
    for (float& v : c2) v = static_cast<float>(rng() % 65536) * 0.5f;
    c1[0] = 32767.5f;
    c2[1] = 0.0f;
    {
        const cpu::pairs::Packed p =
            cpu::pairs::packClasses(c1.data(), n1, c2.data(), n2, m, 2, exec, true);
        ASSERT_NE(p.codes[0], nullptr);
        ASSERT_NE(p.codes[1], nullptr);
        for (unsigned c = 0; c < 2; ++c)
            for (std::size_t k = 0; k < std::size_t(2) * p.n[c] * cpu::pairs::kBlock; ++k)
                ASSERT_EQ(p.codes[c][k], static_cast<int>(p.pack[c][k] * 2.0f) - 32768) << k;
        const cpu::pairs::Packed without =
            cpu::pairs::packClasses(c1.data(), n1, c2.data(), n2, m, 2, exec);
        EXPECT_EQ(without.codes[0], nullptr) << "codes not asked for";
    }
    for (const float bad : {32768.0f, 1.25f, -0.5f, -0.0f, kInf, kNaN}) {
        std::vector<float> withBad = c2;
        withBad[m + 19] = bad;
        const cpu::pairs::Packed p =
            cpu::pairs::packClasses(c1.data(), n1, withBad.data(), n2, m, 2, exec, true);
        EXPECT_EQ(p.codes[0], nullptr) << bad;
        EXPECT_EQ(p.codes[1], nullptr) << bad;
    }
    std::int16_t a = 0, b = 0;
    ASSERT_TRUE(cpu::pairs::halfCode(16383.5f, a));
    ASSERT_TRUE(cpu::pairs::halfCode(16384.0f, b));
    EXPECT_LT(a, b);
}

// The counting forms of the pair arithmetic that the device kernels use give
// pairCount's bits: a word of sign bits per up to 32 samples, an integer count
// that becomes the float count pairCount would hold (exact up to 2^24, then
// stuck there), and a packed number per candidate whose order is
// candidateBefore's.
TEST(CellMath, CountingFormsAgreeWithThePlainArithmetic)
{
    std::mt19937 rng(12);
    const float special[] = {0.0f,  -0.0f, 1.0f,        -1.0f,  0.5f,   kInf,
                             -kInf, kNaN,  kMachineNaN, 1e-45f, 3.0e38f};
    auto value = [&]() {
        return rng() % 4 == 0 ? special[rng() % 11] : static_cast<float>(rng() % 7) * 0.5f;
    };
    for (int round = 0; round < 2000; ++round) {
        const unsigned n = 1 + rng() % 32;
        float count = 0.0f;
        unsigned bits = 0;
        for (unsigned s = 0; s < n; ++s) {
            const float a = value(), b = value();
            cell::pairCount(a, b, count);
            bits = cell::pairSignShift(cell::pairDifference(a, b), bits);
        }
        ASSERT_EQ(static_cast<float>(cell::pairSignCount(bits)), count) << round;
    }
    // Past 2^24 the float count stops: 2^24 + 1 rounds back to 2^24.
    for (const unsigned n : {1u, 3u, 95u, 1u << 24, (1u << 24) + 1, 1u << 26}) {
        for (const unsigned c :
             {0u, 1u, 7u, (1u << 24) - 1, 1u << 24, (1u << 24) + 1, (1u << 24) + 2, 1u << 25}) {
            float count = 0.0f;
            if (c > (1u << 24) - 4) {
                count = static_cast<float>((1u << 24) - 4);
                for (unsigned k = (1u << 24) - 4; k < c && k < (1u << 24) + 8; ++k)
                    count = count + 1.0f;
            } else {
                for (unsigned k = 0; k < c; ++k) count = count + 1.0f;
            }
            EXPECT_EQ(test::bitsOf(cell::pairCountFraction(c, n)),
                      test::bitsOf(cell::pairFraction(count, n)))
                << c << " of " << n;
        }
    }
    // Candidate order: equal scores everywhere, columns across chunks.
    const float scores[] = {0.25f, 0.5f, 0.5f, 1.0f, kInf, 1e-45f, 0.0f, -0.0f, -1.0f, kNaN};
    for (int round = 0; round < 20000; ++round) {
        const float v = scores[rng() % 10], w = scores[rng() % 10];
        const unsigned c = rng() % 700, d = rng() % 700;
        const unsigned long long p = cell::packedCandidate(v, cell::treeOrderKey(c));
        const unsigned long long q = cell::packedCandidate(w, cell::treeOrderKey(d));
        ASSERT_EQ(p == 0, !cell::pickable(v)) << v;
        if (p == 0) continue;
        EXPECT_EQ(test::bitsOf(cell::packedScore(p)), test::bitsOf(v));
        EXPECT_EQ(cell::packedColumn(p), c);
        if (q == 0) {
            EXPECT_GT(p, q);
        } else {
            ASSERT_EQ(p > q, cell::candidateBefore(v, c, w, d))
                << v << " " << c << " / " << w << " " << d;
        }
    }
}

// A row of equal scores keeps its cells in the maximum search's tree order
// of the columns: earlier chunk of 128 first, inside a chunk by the slot
// number read backwards (0, 64, 32, 96, 16, ...).
TEST(PairCandidatesKernel, EqualScoresInTreeOrder)
{
    const unsigned m = 272, row = 270, keep = 9;
    std::vector<float> band(m, 0.0f);
    for (unsigned j = 0; j < row; ++j) band[j] = 0.5f;
    band[200] = 0.75f;  // the best, though in the second chunk
    band[269] = -1.0f;  // never a candidate
    band[3] = 0.0f;
    for (const Way& w : ways()) {
        Candidates got(1, keep);
        ASSERT_TRUE(cpu::pairCandidatesKernel(
            {{1, 1, 1}, {pairgrid::kRowLanes, 1, 1}},
            {band.data(), m, row, 271, keep, got.values.data(), got.columns.data()}, execFor(w)));
        EXPECT_EQ(got.columns, (std::vector<unsigned>{200, 0, 64, 32, 96, 16, 80, 48, 112}))
            << describe(w);
        EXPECT_EQ(got.values[0], 0.75f);
        EXPECT_EQ(got.values[keep - 1], 0.5f);
    }
    // A row past the real genes has no candidates.
    Candidates none(1, 2);
    ASSERT_TRUE(cpu::pairCandidatesKernel(
        {{1, 1, 1}, {pairgrid::kRowLanes, 1, 1}},
        {band.data(), m, row, row, 2, none.values.data(), none.columns.data()}));
    EXPECT_EQ(none.columns, (std::vector<unsigned>{cell::kNoColumn, cell::kNoColumn}));
    EXPECT_EQ(none.values, (std::vector<float>{0.0f, 0.0f}));
}

// ------------------------------------------------------------------ tie kernels

// Listed rows of a staged pair of class blocks, each with thresholds that keep
// every pickable cell, only the cells tying with or beating one of the row's
// own scores, or nothing: the tie band against the full pair kernel's cells
// and against the plain loop, and the tie candidates of the band against the
// plain loop, for every way the twins run.
void expectTieKernelsMatch(const std::vector<float>& c1, const std::vector<float>& c2, unsigned n1,
                           unsigned n2, unsigned m, unsigned G, const std::string& what)
{
    PairOut full(m);
    reference::tspKernel({{m / 16, m / 16, 1}, {16, 16, 1}}, full.args(c1, c2, n1, n2, m));
    std::vector<unsigned> rows;
    std::vector<float> thresholds;
    // Rows of no cell too: 0, a padding row, one past the last.
    for (unsigned i : {G - 1, 0u, G / 2, 1u, G, m - 1, G > 2 ? G - 2 : 0u}) {
        const float own = i < G && i > 0 ? full.primary[std::size_t(i) * m + i / 2] : 0.5f;
        for (float t : {0.0f, own, 2.0f}) {
            rows.push_back(i);
            thresholds.push_back(t);
        }
    }
    const unsigned count = static_cast<unsigned>(rows.size());
    const std::size_t cells = std::size_t(count) * m;
    for (unsigned cols : {m, m - 16}) {
        if (cols == 0) continue;
        const LaunchShape shape{{count, cols, 1}, {1, 1, 1}};
        std::vector<float> wantP(cells, 99.0f), wantS(cells, 99.0f);
        const PairTieBandKernelArgs plain{
            c1.data(),   c2.data(),         n1, n2,           m,
            rows.data(), thresholds.data(), G,  wantP.data(), wantS.data()};
        reference::pairTieBandKernel(shape, plain);
        // The kept cells are the pair kernel's, bit for bit; the others 0.0.
        std::vector<float> fullP(cells, 99.0f), fullS(cells, 99.0f);
        for (unsigned b = 0; b < count; ++b)
            for (unsigned j = 0; j < cols; ++j) {
                const std::size_t at = std::size_t(b) * m + j, cell = std::size_t(rows[b]) * m + j;
                const bool kept = j < rows[b] && rows[b] < G &&
                                  cell::reachesThreshold(full.primary[cell], thresholds[b]);
                fullP[at] = kept ? full.primary[cell] : 0.0f;
                fullS[at] = kept ? full.secondary[cell] : 0.0f;
            }
        EXPECT_TRUE(sameBits(fullP, wantP)) << what << ", cols " << cols << ": plain primary";
        EXPECT_TRUE(sameBits(fullS, wantS)) << what << ", cols " << cols << ": plain secondary";
        for (const Way& w : ways()) {
            SCOPED_TRACE(what + ", cols " + std::to_string(cols) + ", " + describe(w));
            std::vector<float> gotP(cells, 99.0f), gotS(cells, 99.0f);
            PairTieBandKernelArgs twin = plain;
            twin.primary = gotP.data();
            twin.secondary = gotS.data();
            ASSERT_TRUE(cpu::pairTieBandKernel(shape, twin, execFor(w)));
            EXPECT_TRUE(sameBits(wantP, gotP)) << "tie band primary";
            EXPECT_TRUE(sameBits(wantS, gotS)) << "tie band secondary";
        }
    }
    std::vector<float> bandP(cells), bandS(cells);
    reference::pairTieBandKernel({{count, m, 1}, {1, 1, 1}},
                                 {c1.data(), c2.data(), n1, n2, m, rows.data(), thresholds.data(),
                                  G, bandP.data(), bandS.data()});
    for (unsigned keep : {1u, 3u, 19u}) {
        const std::size_t slots = std::size_t(count) * keep;
        std::vector<float> wantV(slots, 99.0f), wantS(slots, 99.0f);
        std::vector<unsigned> wantC(slots, 99u);
        const PairTieCandidatesKernelArgs plain{bandP.data(), bandS.data(), m,           keep,
                                                wantV.data(), wantS.data(), wantC.data()};
        ASSERT_TRUE(reference::pairTieCandidatesKernel({{count, 1, 1}, {128, 1, 1}}, plain));
        for (const Way& w : ways()) {
            SCOPED_TRACE(what + " keep " + std::to_string(keep) + ", " + describe(w));
            std::vector<float> gotV(slots, 99.0f), gotS(slots, 99.0f);
            std::vector<unsigned> gotC(slots, 99u);
            PairTieCandidatesKernelArgs twin = plain;
            twin.values = gotV.data();
            twin.secondaries = gotS.data();
            twin.columns = gotC.data();
            ASSERT_TRUE(
                cpu::pairTieCandidatesKernel({{count, 1, 1}, {128, 1, 1}}, twin, execFor(w)));
            EXPECT_TRUE(sameBits(wantV, gotV)) << "tie candidate scores";
            EXPECT_TRUE(sameBits(wantS, gotS)) << "tie candidate secondary scores";
            EXPECT_EQ(wantC, gotC) << "tie candidate columns";
        }
    }
}

TEST(PairTieKernels, BandAndCandidatesMatchReferenceBitForBit)
{
    struct Case {
        unsigned G, n1, n2;
        Data data;
    };
    const Case cases[] = {
        {2, 1, 1, Data::Ranks},    {17, 5, 4, Data::Ranks},  {100, 20, 13, Data::Ranks},
        {23, 8, 8, Data::Ties},    {600, 11, 6, Data::Ties}, {33, 10, 9, Data::Special},
        {40, 0, 5, Data::Ranks},   {260, 1, 1, Data::Ties},  {37, 9, 7, Data::Extremes},
        {70, 13, 9, Data::Halves},
    };
    std::mt19937 rng(41);
    for (const Case& c : cases) {
        const unsigned m = padTo(c.G, 16);
        const auto c1 = classBlock(c.n1, m, c.G, c.data, rng);
        const auto c2 = classBlock(c.n2, m, c.G, c.data, rng);
        expectTieKernelsMatch(c1, c2, c.n1, c.n2, m, c.G,
                              "G=" + std::to_string(c.G) + " n=" + std::to_string(c.n1) + "/" +
                                  std::to_string(c.n2) + " " + dataName(c.data));
    }
}

// Equal primary scores by secondary score, a NaN after every number, -0.0
// with +0.0; equal secondary scores in the tree order of the columns.
TEST(PairTieKernels, SecondaryOrderOfOneRow)
{
    const unsigned m = 144, keep = 8;
    std::vector<float> primary(m, 0.0f), secondary(m, 0.0f);
    const float kNaNs[] = {kNaN, kMachineNaN};
    for (unsigned j = 0; j < 140; ++j) {
        primary[j] = 0.5f;
        secondary[j] = 1.0f;
    }
    primary[139] = 0.75f;  // the best, whatever its secondary score
    secondary[139] = 0.0f;
    secondary[5] = kNaNs[0];
    secondary[6] = kNaNs[1];
    secondary[130] = 3.0f;  // the largest gap, in the second chunk
    secondary[7] = -0.0f;
    primary[8] = -1.0f;  // never a candidate
    secondary[8] = 9.0f;
    primary[9] = kNaN;
    secondary[9] = 9.0f;
    for (const Way& w : ways()) {
        std::vector<float> values(keep), seconds(keep);
        std::vector<unsigned> columns(keep);
        ASSERT_TRUE(cpu::pairTieCandidatesKernel({{1, 1, 1}, {128, 1, 1}},
                                                 {primary.data(), secondary.data(), m, keep,
                                                  values.data(), seconds.data(), columns.data()},
                                                 execFor(w)));
        EXPECT_EQ(columns, (std::vector<unsigned>{139, 130, 0, 64, 32, 96, 16, 80})) << describe(w);
        EXPECT_EQ(seconds[1], 3.0f);
    }
    // With the cells of secondary 1.0 gone, +0.0 (column 3) and -0.0 (7) tie
    // and go by column, and the NaNs come last, by column too.
    secondary[3] = 0.0f;
    for (unsigned j = 0; j < 140; ++j)
        if (secondary[j] == 1.0f) primary[j] = 0.0f;
    std::vector<float> values(keep), seconds(keep);
    std::vector<unsigned> columns(keep);
    ASSERT_TRUE(reference::pairTieCandidatesKernel(
        {{1, 1, 1}, {128, 1, 1}}, {primary.data(), secondary.data(), m, keep, values.data(),
                                   seconds.data(), columns.data()}));
    EXPECT_EQ(columns,
              (std::vector<unsigned>{139, 130, 3, 7, 6, 5, cell::kNoColumn, cell::kNoColumn}));
    EXPECT_EQ(values[6], 0.0f);
    EXPECT_EQ(seconds[6], 0.0f);
}

// ------------------------------------------------------------------ triplet kernel

void expectTripletMatches(const LaunchShape& shape, const std::vector<float>& c1,
                          const std::vector<float>& c2, unsigned n1, unsigned n2, unsigned m,
                          unsigned k, const std::string& what)
{
    std::vector<float> want(static_cast<std::size_t>(m) * m, 99.0f);
    reference::tstKernel(shape, {c1.data(), c2.data(), n1, n2, m, k, want.data()});
    for (const Way& w : ways()) {
        std::vector<float> got(static_cast<std::size_t>(m) * m, 99.0f);
        cpu::tstKernel(shape, {c1.data(), c2.data(), n1, n2, m, k, got.data()}, execFor(w));
        EXPECT_TRUE(sameBits(want, got)) << what << ", " << describe(w);
    }
}

TEST(TripletKernel, MatchesReferenceBitForBit)
{
    struct Case {
        unsigned G, n1, n2;
        Data data;
    };
    const Case cases[] = {
        {3, 4, 3, Data::Ranks},    {8, 6, 5, Data::Ranks},    {9, 7, 4, Data::Ties},
        {29, 12, 9, Data::Ranks},  {45, 10, 7, Data::Ties},   {37, 9, 6, Data::Special},
        {20, 0, 4, Data::Ranks},   {16, 3, 0, Data::Ties},    {50, 33, 15, Data::Ranks},
    };
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        const unsigned m = padTo(c.G, 8);
        const auto c1 = classBlock(c.n1, m, c.G, c.data, rng);
        const auto c2 = classBlock(c.n2, m, c.G, c.data, rng);
        const LaunchShape shape{{m / 8, m / 8, 1}, {8, 8, 1}};
        std::vector<unsigned> ks = {0, 1, c.G / 2, c.G - 1, m - 1};
        if (c.G >= 3) ks.push_back(c.G - 3);
        for (unsigned k : ks)
            expectTripletMatches(shape, c1, c2, c.n1, c.n2, m, k,
                                 "G=" + std::to_string(c.G) + " k=" + std::to_string(k) + " " +
                                     dataName(c.data));
    }
}

TEST(TripletKernel, RareTiesAndUnevenShapes)
{
    // Ranks with a few ties between genes, so that most rows are counted and
    // a few lanes meet a == b == c; and grids that do not cover the matrix.
    std::mt19937 rng(3);
    const unsigned G = 61, m = 64;
    auto c1 = classBlock(40, m, G, Data::Ranks, rng);
    auto c2 = classBlock(25, m, G, Data::Ranks, rng);
    for (int t = 0; t < 60; ++t) {
        auto& c = t % 2 ? c1 : c2;
        const unsigned n = t % 2 ? 40 : 25;
        const unsigned s = rng() % n, g = rng() % G, h = rng() % G;
        c[static_cast<std::size_t>(s) * m + g] = c[static_cast<std::size_t>(s) * m + h];
    }
    const LaunchShape shapes[] = {{{8, 8, 1}, {8, 8, 1}}, {{5, 8, 1}, {8, 8, 1}},
                                  {{8, 3, 1}, {8, 8, 1}}, {{7, 9, 1}, {9, 7, 1}}};
    for (const LaunchShape& s : shapes)
        for (unsigned k : {0u, 2u, 17u, 40u})
            expectTripletMatches(s, c1, c2, 40, 25, m, k,
                                 "grid " + std::to_string(s.grid.x) + "x" +
                                     std::to_string(s.grid.y) + " k=" + std::to_string(k));
    // A row stride that is no multiple of 8.
    const unsigned odd = 21;
    const auto o1 = classBlock(9, odd, odd, Data::Ranks, rng);
    const auto o2 = classBlock(7, odd, odd, Data::Ties, rng);
    for (unsigned k : {0u, 5u, 18u})
        expectTripletMatches({{3, 3, 1}, {7, 7, 1}}, o1, o2, 9, 7, odd, k, "m=21 k=" + std::to_string(k));
}

TEST(TripletKernel, WorkedExamples)
{
    // Genes k = 0, j = 1, i = 2; one sample per class, (a, b, c) = (x2, x1, x0).
    struct Case {
        float a1, b1, c1, a2, b2, c2, score;
    };
    const Case cases[] = {
        {1, 2, 3, 3, 2, 1, 2.0f},  // ordering 0 against ordering 5
        {1, 1, 2, 1, 2, 3, 1.0f},  // 0.5 / 0.5 against 1.0
    };
    const unsigned m = 8;
    const LaunchShape shape{{1, 1, 1}, {8, 8, 1}};
    for (const Case& c : cases) {
        std::vector<float> x1(m, 0.0f), x2(m, 0.0f);
        x1[2] = c.a1; x1[1] = c.b1; x1[0] = c.c1;
        x2[2] = c.a2; x2[1] = c.b2; x2[0] = c.c2;
        for (const Way& w : ways()) {
            std::vector<float> out(m * m, 99.0f);
            cpu::tstKernel(shape, {x1.data(), x2.data(), 1, 1, m, 0, out.data()}, execFor(w));
            EXPECT_EQ(out[2 * m + 1], c.score) << describe(w);
            EXPECT_EQ(out[1 * m + 0], 0.0f);  // j <= k
            EXPECT_EQ(out[1 * m + 2], 0.0f);  // i <= j
        }
    }
}

// ------------------------------------------------------------------ triplet masks and candidates

struct TileCase {
    unsigned G, n1, n2;
    Data data;
    unsigned kFirst, kStride, kCount;
    unsigned keep;
};

void PrintTo(const TileCase& c, std::ostream* os)
{
    *os << c.G << " genes, " << c.n1 << " + " << c.n2 << " samples, " << dataName(c.data)
        << ", third genes " << c.kFirst << " + " << c.kStride << " s, s < " << c.kCount << ", keep "
        << c.keep;
}

// Ranks with a sprinkle of ties, and in every seventh sample one value for
// every gene (three equal values in every triplet of that sample).
void addTies(std::vector<float>& x, unsigned n, unsigned m, unsigned G, std::mt19937& rng)
{
    for (unsigned s = 0; s < n; ++s) {
        float* row = x.data() + static_cast<std::size_t>(s) * m;
        if (s % 7 == 3) std::fill(row, row + G, 5.0f);
        if (s % 2 == 0 && G > 1) row[rng() % G] = row[rng() % G];
    }
}

class TripletTile : public ::testing::TestWithParam<TileCase> {};

// The twins against the plain loops: the masks word for word, and the
// candidates of rows from just above the first third gene to past the
// genes, on both instruction sets and thread counts.
TEST_P(TripletTile, TwinsMatchReferenceBitForBit)
{
    const TileCase c = GetParam();
    std::mt19937 rng(400 + c.G * 3 + c.n1);
    const unsigned m = padTo(c.G, 8);
    auto x1 = classBlock(c.n1, m, c.G, c.data, rng);
    auto x2 = classBlock(c.n2, m, c.G, c.data, rng);
    if (c.data == Data::Ranks) {
        addTies(x1, c.n1, m, c.G, rng);
        addTies(x2, c.n2, m, c.G, rng);
    }
    const unsigned w1 = (c.n1 + 63) / 64, w2 = (c.n2 + 63) / 64;
    const std::size_t words = std::size_t(c.kCount) * c.G * (w1 + w2);
    unsigned nan = 0;
    for (float v : x1) nan |= v != v;
    for (float v : x2) nan |= v != v;
    const LaunchShape maskShape{{unsigned((c.G * (w1 + w2) + 127) / 128), c.kCount, 1},
                                {128, 1, 1}};
    std::vector<unsigned long long> less(words, 7), equal(words, 7);
    ASSERT_TRUE(reference::tripletMaskKernel(
        maskShape, {x1.data(), x2.data(), c.n1, c.n2, m, c.G, c.kFirst, c.kStride, c.kCount, w1, w2,
                    less.data(), equal.data()}));
    // Rows from the first that can hold a cell to the padded count.
    const unsigned rowBegin = c.kFirst + 2 < m ? c.kFirst + 2 : m - 1;
    const unsigned rows = m - rowBegin;
    const unsigned perBlock = cell::kTripletSlotsPerBlock;
    const LaunchShape shape{{rows, (c.kCount + perBlock - 1) / perBlock, 1}, {128, 1, 1}};
    const std::size_t slots = std::size_t(c.kCount) * rows * c.keep;
    std::vector<float> want(slots, 99.0f);
    std::vector<unsigned> wantColumns(slots, 99u);
    ASSERT_TRUE(reference::tripletCandidatesKernel(
        shape,
        {x1.data(), x2.data(), c.n1, c.n2, m, c.G, c.kFirst, c.kStride, c.kCount, w1, w2,
         less.data(), equal.data(), rowBegin, c.keep, nan, want.data(), wantColumns.data()}));
    for (const Way& w : ways()) {
        SCOPED_TRACE(describe(w));
        std::vector<unsigned long long> l(words, 9), e(words, 9);
        ASSERT_TRUE(cpu::tripletMaskKernel(maskShape,
                                           {x1.data(), x2.data(), c.n1, c.n2, m, c.G, c.kFirst,
                                            c.kStride, c.kCount, w1, w2, l.data(), e.data()},
                                           execFor(w)));
        EXPECT_TRUE(l == less) << "less masks";
        EXPECT_TRUE(e == equal) << "equal masks";
        std::vector<float> got(slots, 98.0f);
        std::vector<unsigned> gotColumns(slots, 98u);
        ASSERT_TRUE(cpu::tripletCandidatesKernel(
            shape,
            {x1.data(), x2.data(), c.n1, c.n2, m, c.G, c.kFirst, c.kStride, c.kCount, w1, w2,
             less.data(), equal.data(), rowBegin, c.keep, nan, got.data(), gotColumns.data()},
            execFor(w)));
        EXPECT_TRUE(sameBits(want, got)) << "scores";
        EXPECT_TRUE(sameBits(wantColumns, gotColumns)) << "columns";
    }
}

// clang-format off
const TileCase kTileCases[] = {
    {7, 1, 1, Data::Ranks, 0, 1, 7, 5},        {40, 63, 64, Data::Ranks, 0, 1, 38, 5},
    {45, 65, 200, Data::Ranks, 3, 2, 20, 5},   {70, 64, 65, Data::Ties, 0, 1, 64, 5},
    {33, 200, 1, Data::Ties, 1, 3, 9, 8},      {25, 9, 7, Data::Special, 0, 1, 20, 5},
    {130, 20, 13, Data::Ranks, 0, 1, 128, 5},  {150, 12, 130, Data::Halves, 10, 1, 40, 1},
    {90, 5, 6, Data::Ranks, 0, 1, 3, 5},       {60, 40, 30, Data::PairTies, 0, 1, 50, 5},
    {70, 64, 65, Data::PairTies, 2, 3, 20, 5}, {45, 100, 9, Data::PairTies, 0, 1, 40, 3},
    {50, 30, 20, Data::Extremes, 0, 1, 40, 5}, {30, 300, 20, Data::PairTies, 0, 1, 25, 5},
    {7, 32768, 3, Data::Ranks, 0, 1, 5, 5},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Shapes, TripletTile, ::testing::ValuesIn(kTileCases));

// Shapes the kernels do not take: no blocks of 128, too many candidates a row.
TEST(TripletTile, RefusesShapesTheKernelsDoNotTake)
{
    std::vector<float> x(16, 1.0f);
    std::vector<unsigned long long> less(64), equal(64);
    std::vector<float> values(64);
    std::vector<unsigned> columns(64);
    const TripletMaskKernelArgs mask{x.data(), x.data(), 1, 1, 8,           8,           0,
                                     1,        2,        1, 1, less.data(), equal.data()};
    EXPECT_FALSE(cpu::tripletMaskKernel({{1, 2, 1}, {64, 1, 1}}, mask));
    EXPECT_FALSE(cpu::tripletMaskKernel({{1, 3, 1}, {128, 1, 1}}, mask));  // grid.y != anchors
    EXPECT_TRUE(cpu::tripletMaskKernel({{1, 2, 1}, {128, 1, 1}}, mask));
    TripletCandidatesKernelArgs cand{
        x.data(),      x.data(),      1, 1, 8, 8, 0, 1, 2, 1, 1, less.data(), equal.data(), 2, 9, 0,
        values.data(), columns.data()};
    EXPECT_FALSE(cpu::tripletCandidatesKernel({{6, 1, 1}, {128, 1, 1}}, cand));  // keep 9
    EXPECT_FALSE(reference::tripletCandidatesKernel({{6, 1, 1}, {128, 1, 1}}, cand));
    cand.keep = 5;
    EXPECT_FALSE(cpu::tripletCandidatesKernel({{6, 1, 1}, {8, 8, 1}}, cand));
    EXPECT_TRUE(cpu::tripletCandidatesKernel({{6, 1, 1}, {128, 1, 1}}, cand));
}

// ------------------------------------------------------------------ max and clear kernels

struct MaxOut {
    std::vector<float> maxima;
    std::vector<unsigned> indices;
    explicit MaxOut(unsigned rows) : maxima(rows, 99.0f), indices(rows, 99u) {}
};

// Row values from a small set, so equal maxima are common.
std::vector<float> scoreMatrix(unsigned rows, unsigned n, bool hostile, std::mt19937& rng)
{
    const float plain[] = {0.0f, 0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    const float odd[] = {0.0f, 0.5f, 1.0f, -0.0f, -0.25f, kNaN, 1.0f, 0.75f};
    std::vector<float> x(static_cast<std::size_t>(rows) * n);
    for (float& v : x) v = hostile ? odd[rng() % 8] : plain[rng() % 6];
    return x;
}

TEST(MaxKernel, MatchesReferenceBitForBit)
{
    std::mt19937 rng(7);
    for (unsigned n : {0u, 1u, 3u, 8u, 100u, 127u, 128u, 129u, 255u, 300u, 1000u}) {
        for (bool hostile : {false, true}) {
            const unsigned rows = std::max(1u, std::min(n, 64u));
            const auto x = scoreMatrix(rows, n, hostile, rng);
            std::vector<float> mask(rows);
            for (float& v : mask) v = rng() % 4 == 0 ? (rng() % 2 ? 1.0f : kNaN) : 0.0f;
            for (unsigned m : {n, n + 5, 3u}) {
                for (unsigned blocks : {rows, 1u}) {
                    const LaunchShape shape{{blocks, 1, 1}, {128, 1, 1}};
                    MaxOut want(rows);
                    reference::maxKernel(shape, {x.data(), n, m, want.maxima.data(),
                                                 want.indices.data(), mask.data()});
                    for (const Way& w : ways()) {
                        MaxOut got(rows);
                        cpu::maxKernel(shape, {x.data(), n, m, got.maxima.data(),
                                               got.indices.data(), mask.data()},
                                       execFor(w));
                        const std::string what = "n=" + std::to_string(n) + " m=" +
                                                 std::to_string(m) + " blocks=" +
                                                 std::to_string(blocks) +
                                                 (hostile ? " hostile, " : ", ") + describe(w);
                        EXPECT_TRUE(sameBits(want.maxima, got.maxima)) << what;
                        EXPECT_TRUE(sameBits(want.indices, got.indices)) << what;
                    }
                }
            }
        }
    }
}

TEST(MaxKernel, TieRulesAndWorkedExamples)
{
    struct Case {
        const char* what;
        std::vector<float> row;
        float mask;
        unsigned m;  // multiplier; the row is row b = 1 of a two-row launch
        float value;
        unsigned index;
    };
    std::vector<float> chunked(300, 0.25f);
    chunked[40] = 0.9f;   // first chunk
    chunked[170] = 0.9f;  // an equal maximum in the second chunk
    const Case cases[] = {
        {"row 2,7,7", {2, 7, 7}, 0.0f, 3, 7.0f, 1 * 3 + 2},
        {"equal maximum in a later chunk", chunked, 0.0f, 300, 0.9f, 300 + 40},
        {"all-zero row", std::vector<float>(200, 0.0f), 0.0f, 1000, 0.0f, 1000},
        {"masked row", {5, 6, 7}, 1.0f, 3, 0.0f, 0},
        {"NaN mask", {5, 6, 7}, kNaN, 3, 0.0f, 0},
        {"no columns", {}, 0.0f, 3, -0.000001f, 0},
    };
    for (const Case& c : cases) {
        const unsigned n = static_cast<unsigned>(c.row.size());
        std::vector<float> x(2 * static_cast<std::size_t>(n), 0.0f);
        std::copy(c.row.begin(), c.row.end(), x.begin() + n);
        const std::vector<float> mask = {0.0f, c.mask};
        const LaunchShape shape{{2, 1, 1}, {128, 1, 1}};
        for (const Way& w : ways()) {
            MaxOut got(2);
            cpu::maxKernel(shape, {x.data(), n, c.m, got.maxima.data(), got.indices.data(), mask.data()},
                           execFor(w));
            EXPECT_EQ(got.maxima[1], c.value) << c.what << ", " << describe(w);
            EXPECT_EQ(got.indices[1], c.index) << c.what << ", " << describe(w);
        }
    }
}

TEST(ClearKernel, MatchesReferenceAndWorkedExample)
{
    std::mt19937 rng(9);
    for (unsigned n : {1u, 3u, 16u, 130u, 300u}) {
        const auto x = scoreMatrix(n, n, true, rng);
        for (int t = 0; t < 4; ++t) {
            const unsigned a = rng() % n, b = rng() % n;
            std::vector<float> want = x, got = x;
            std::vector<float> wantMask(n, 0.0f), gotMask(n, 0.0f);
            const LaunchShape shape{{1, 1, 1}, {128, 1, 1}};
            reference::clearKernel(shape, {want.data(), n, a, b, wantMask.data()});
            for (const Way& w : ways()) {
                std::vector<float> g = got, gm = gotMask;
                cpu::clearKernel(shape, {g.data(), n, a, b, gm.data()}, execFor(w));
                EXPECT_TRUE(sameBits(want, g)) << "n=" << n << " " << describe(w);
                EXPECT_TRUE(sameBits(wantMask, gm)) << "n=" << n << " " << describe(w);
            }
        }
    }
    // 3 x 3 of 1.0, a = 0, b = 2: row 2 and column 0 cleared, mask 2 set.
    std::vector<float> x(9, 1.0f), mask(3, 0.0f);
    cpu::clearKernel({{1, 1, 1}, {128, 1, 1}}, {x.data(), 3, 0, 2, mask.data()});
    EXPECT_EQ(x, (std::vector<float>{0, 1, 1, 0, 1, 1, 0, 0, 0}));
    EXPECT_EQ(mask, (std::vector<float>{0, 0, 1}));
}

// ------------------------------------------------------------------ host runtime

// A matrix held in the host runtime's device memory, with its row mask and
// the outputs of both maximum launches.
struct DeviceSelection {
    HostRuntime& rt;
    unsigned n;
    float* matrix = nullptr;
    float* mask = nullptr;
    float* maxima = nullptr;
    unsigned* indices = nullptr;
    float* best = nullptr;
    unsigned* winner = nullptr;
    float* zero = nullptr;

    DeviceSelection(HostRuntime& runtime, unsigned side) : rt(runtime), n(side)
    {
        const std::size_t side4 = static_cast<std::size_t>(n) * 4;
        EXPECT_TRUE(rt.malloc(reinterpret_cast<void**>(&matrix), side4 * n));
        EXPECT_TRUE(rt.malloc(reinterpret_cast<void**>(&mask), side4));
        EXPECT_TRUE(rt.malloc(reinterpret_cast<void**>(&maxima), side4));
        EXPECT_TRUE(rt.malloc(reinterpret_cast<void**>(&indices), side4));
        EXPECT_TRUE(rt.malloc(reinterpret_cast<void**>(&best), 4));
        EXPECT_TRUE(rt.malloc(reinterpret_cast<void**>(&winner), 4));
        EXPECT_TRUE(rt.malloc(reinterpret_cast<void**>(&zero), 4));
    }
    ~DeviceSelection()
    {
        for (void* p : {static_cast<void*>(matrix), static_cast<void*>(mask),
                        static_cast<void*>(maxima), static_cast<void*>(indices),
                        static_cast<void*>(best), static_cast<void*>(winner),
                        static_cast<void*>(zero)})
            rt.free(p);
    }
    template <class T>
    void upload(T* dst, const std::vector<T>& src)
    {
        ASSERT_TRUE(rt.memcpy(dst, src.data(), src.size() * sizeof(T), CopyKind::HostToDevice));
    }
    template <class T>
    std::vector<T> download(const T* src, std::size_t count)
    {
        std::vector<T> out(count);
        EXPECT_TRUE(rt.memcpy(out.data(), src, count * sizeof(T), CopyKind::DeviceToHost));
        return out;
    }
};

// Random selection sequences (row maxima, maximum of the maxima, clears of
// the winning cell's genes, stray clears and uploads) through the runtime,
// against the same sequence on plain host vectors with the reference loops.
TEST(HostRuntime, SelectionCacheAgreesWithReference)
{
    std::mt19937 rng(2024);
    for (unsigned n : {16u, 40u, 200u}) {
        for (bool hostile : {false, true}) {
            for (unsigned threads : {1u, 3u}) {
                HostRuntime rt(threads);
                DeviceSelection dev(rt, n);
                std::vector<float> x = scoreMatrix(n, n, hostile, rng);
                std::vector<float> mask(n, 0.0f);
                const std::vector<float> zero = {0.0f};
                dev.upload(dev.matrix, x);
                dev.upload(dev.mask, mask);
                dev.upload(dev.zero, zero);
                const unsigned m = n - 1;
                const LaunchShape rows{{n, 1, 1}, {128, 1, 1}}, one{{1, 1, 1}, {128, 1, 1}};
                const LaunchShape clear{{1, 1, 1}, {128, 1, 1}};
                std::vector<float> maxima(n), best(1);
                std::vector<unsigned> indices(n), winner(1);
                unsigned steps = 0;
                for (int step = 0; step < 3 * static_cast<int>(n); ++step) {
                    const std::string what = "n=" + std::to_string(n) + " step " +
                                             std::to_string(step) + (hostile ? " hostile" : "");
                    reference::maxKernel(rows, {x.data(), n, m, maxima.data(), indices.data(), mask.data()});
                    rt.launch(rows, MaxKernelArgs{dev.matrix, n, m, dev.maxima, dev.indices, dev.mask});
                    ASSERT_TRUE(sameBits(maxima, dev.download(dev.maxima, n))) << what;
                    ASSERT_TRUE(sameBits(indices, dev.download(dev.indices, n))) << what;
                    reference::maxKernel(one, {maxima.data(), n, m, best.data(), winner.data(), zero.data()});
                    rt.launch(one, MaxKernelArgs{dev.maxima, n, m, dev.best, dev.winner, dev.zero});
                    ASSERT_TRUE(sameBits(winner, dev.download(dev.winner, 1))) << what;
                    ++steps;
                    const unsigned w = winner[0] < n ? winner[0] : 0;
                    const unsigned r = indices[w] / m, c = indices[w] % m;
                    const unsigned choice = rng() % 10;
                    if (choice < 7 && r < n && c < n) {
                        // The routines' step: both genes of the winning cell.
                        for (auto ab : {std::make_pair(c, r), std::make_pair(r, c)}) {
                            reference::clearKernel(clear, {x.data(), n, ab.first, ab.second, mask.data()});
                            rt.launch(clear, ClearKernelArgs{dev.matrix, n, ab.first, ab.second, dev.mask});
                        }
                    } else if (choice < 9) {
                        const unsigned a = rng() % n, b = rng() % n;
                        reference::clearKernel(clear, {x.data(), n, a, b, mask.data()});
                        rt.launch(clear, ClearKernelArgs{dev.matrix, n, a, b, dev.mask});
                    } else {
                        // Fresh values for one row, and an unmasked row.
                        const unsigned b = rng() % n;
                        const auto fresh = scoreMatrix(1, n, hostile, rng);
                        std::copy(fresh.begin(), fresh.end(), x.begin() + static_cast<std::size_t>(b) * n);
                        ASSERT_TRUE(rt.memcpy(dev.matrix + static_cast<std::size_t>(b) * n, fresh.data(),
                                              n * sizeof(float), CopyKind::HostToDevice));
                        mask[b] = 0.0f;
                        dev.upload(dev.mask, mask);
                    }
                    if (std::all_of(mask.begin(), mask.end(), [](float v) { return v != 0.0f; })) {
                        std::fill(mask.begin(), mask.end(), 0.0f);
                        dev.upload(dev.mask, mask);
                    }
                }
                ASSERT_TRUE(sameBits(x, dev.download(dev.matrix, static_cast<std::size_t>(n) * n)));
                // The cache must really save work: far fewer rows scanned than
                // launched (the one-block launches are not counted).
                if (!hostile) {
                    EXPECT_LT(rt.selectionRowsScanned(), steps * static_cast<unsigned long long>(n) / 2);
                }
            }
        }
    }
}

TEST(HostRuntime, LargeBuffersRoundTripAndAreReleased)
{
    HostRuntime rt(4);
    const std::size_t count = (std::size_t(24) << 20) / sizeof(float) + 123;  // above the mapping threshold
    std::vector<float> src(count);
    for (std::size_t e = 0; e < count; ++e) src[e] = static_cast<float>(e % 9973) * 0.5f;
    void* dev = nullptr;
    void* pinned = nullptr;
    ASSERT_TRUE(rt.malloc(&dev, count * sizeof(float)));
    ASSERT_TRUE(rt.mallocHost(&pinned, count * sizeof(float)));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(dev) % 64, 0u);
    ASSERT_TRUE(rt.memcpy(dev, src.data(), count * sizeof(float), CopyKind::HostToDevice));
    ASSERT_TRUE(rt.memcpy(pinned, dev, count * sizeof(float), CopyKind::DeviceToHost));
    EXPECT_EQ(std::memcmp(pinned, src.data(), count * sizeof(float)), 0);
    EXPECT_EQ(rt.counters().liveDevice, 1);
    EXPECT_EQ(rt.counters().liveHost, 1);
    rt.free(dev);
    rt.freeHost(pinned);
    EXPECT_EQ(rt.counters().liveDevice, 0);
    EXPECT_EQ(rt.counters().liveHost, 0);
    // A size no machine has is refused, not wrapped around.
    void* huge = nullptr;
    EXPECT_FALSE(rt.malloc(&huge, std::size_t(-1) - 100));
    EXPECT_EQ(huge, nullptr);
    EXPECT_EQ(rt.counters().liveDevice, 0);
}

// Launch shapes a kernel does not take run nothing and say so: a GPU refuses
// them. A maximum search with 256-thread blocks would read past the tree's
// 128 slots.
TEST(HostRuntime, RefusesLaunchShapesTheKernelsDoNotTake)
{
    HostRuntime rt(2);
    const unsigned n = 300;
    std::vector<float> x(2 * n, 0.5f), mask(2, 0.0f), maxima(2, 99.0f);
    std::vector<unsigned> indices(2, 99u);
    const MaxKernelArgs max{x.data(), n, n, maxima.data(), indices.data(), mask.data()};
    const ClearKernelArgs clear{x.data(), n, 0, 1, mask.data()};
    for (const LaunchShape& shape : {LaunchShape{{2, 1, 1}, {256, 1, 1}},
                                     LaunchShape{{2, 1, 1}, {64, 1, 1}},
                                     LaunchShape{{2, 1, 1}, {128, 2, 1}}}) {
        EXPECT_FALSE(rt.launch(shape, max));
        EXPECT_FALSE(cpu::maxKernel(shape, max));
        EXPECT_FALSE(reference::maxKernel(shape, max));
        const LaunchShape one{{1, 1, 1}, shape.block};
        EXPECT_FALSE(rt.launch(one, clear));
        EXPECT_FALSE(cpu::clearKernel(one, clear));
        EXPECT_FALSE(reference::clearKernel(one, clear));
    }
    EXPECT_EQ(maxima, std::vector<float>(2, 99.0f));
    EXPECT_EQ(indices, std::vector<unsigned>(2, 99u));
    EXPECT_EQ(x, std::vector<float>(2 * n, 0.5f));
    EXPECT_EQ(mask, std::vector<float>(2, 0.0f));

    const unsigned m = 16;
    std::vector<float> c(4 * m, 1.0f), scores(m * m, 99.0f);
    const TripletKernelArgs triplet{c.data(), c.data(), 2, 2, m, 0, scores.data()};
    EXPECT_FALSE(rt.launch({{4, 4, 1}, {4, 4, 1}}, triplet));
    EXPECT_EQ(scores, std::vector<float>(m * m, 99.0f));
    EXPECT_TRUE(rt.launch({{2, 2, 1}, {8, 8, 1}}, triplet));
    EXPECT_TRUE(rt.launch({{1, 1, 1}, {128, 1, 1}}, ClearKernelArgs{x.data(), 2, 0, 1, mask.data()}));
}

// The pair band twin takes only the band kernel's own launch, and the
// candidates twin only blocks of whole rows (eight threads each).
TEST(HostRuntime, RefusesPairLaunchShapesTheKernelsDoNotTake)
{
    HostRuntime rt(2);
    const unsigned m = 64;
    std::vector<float> c(3 * m, 1.0f), band(32 * m, 99.0f), values(32 * 3, 99.0f);
    std::vector<unsigned> columns(32 * 3, 99u);
    const PairBandKernelArgs args{c.data(), c.data(), 3, 3, m, 16, 32, band.data()};
    const LaunchShape want = pairgrid::bandShape(16, 32);
    const unsigned tiles = want.grid.x, threads = want.block.x;
    for (const LaunchShape& shape :
         {LaunchShape{{tiles + 1, 1, 1}, {threads, 1, 1}},
          LaunchShape{{tiles, 1, 1}, {threads / 2, 1, 1}},
          LaunchShape{{1, tiles, 1}, {threads, 1, 1}}, LaunchShape{{2, 4, 1}, {16, 16, 1}}}) {
        EXPECT_FALSE(rt.launch(shape, args));
        EXPECT_FALSE(cpu::pairBandKernel(shape, args));
    }
    EXPECT_EQ(band, std::vector<float>(32 * m, 99.0f));
    EXPECT_TRUE(rt.launch(want, args));
    const PairCandidatesKernelArgs keep{band.data(), m, 16, 40, 3, values.data(), columns.data()};
    for (const LaunchShape& shape :
         {LaunchShape{{32, 1, 1}, {12, 1, 1}}, LaunchShape{{1, 1, 1}, {512, 1, 1}},
          LaunchShape{{4, 1, 1}, {8, 2, 1}}}) {
        EXPECT_FALSE(rt.launch(shape, keep));
        EXPECT_FALSE(reference::pairCandidatesKernel(shape, keep));
    }
    EXPECT_EQ(columns, std::vector<unsigned>(32 * 3, 99u));
    EXPECT_TRUE(rt.launch(pairgrid::candidatesShape(32), keep));
}

// A shape no GPU takes fails before it is issued, on every backend, with the
// launch failure, the kernel and the shape; the others go through.
TEST(LaunchShapes, ImpossibleShapesAreRefusedBeforeTheLaunch)
{
    struct Case {
        LaunchShape shape;
        const char* problem;  // empty: launched
    };
    // clang-format off
    const Case cases[] = {
        {{{0, 1, 1}, {64, 1, 1}},             "empty grid"},
        {{{1, 1, 1}, {0, 1, 1}},              "empty block"},
        {{{2147483648u, 1, 1}, {1, 1, 1}},    "grid x over 2147483647"},
        {{{1, 65536, 1}, {16, 16, 1}},        "grid y over 65535"},
        {{{1, 1, 65536}, {1, 1, 1}},          "grid z over 65535"},
        {{{1, 1, 1}, {1025, 1, 1}},           "block over 1024 x 1024 x 64"},
        {{{1, 1, 1}, {1, 1, 65}},             "block over 1024 x 1024 x 64"},
        {{{1, 1, 1}, {64, 32, 1}},            "more than 1024 threads per block"},
        {{{2147483647u, 65535, 65535}, {1024, 1, 1}}, ""},
        {{{1, 1, 1}, {16, 16, 4}},            ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(launchShapeText(c.shape));
        EXPECT_EQ(launchShapeProblem(c.shape), c.problem);
    }
    HostRuntime rt(1);
    const unsigned m = 16;
    std::vector<float> x(m * 2, 1.0f), band(m * m, 0.0f);
    const PairBandKernelArgs args{x.data(), x.data(), 2, 2, m, 0, 16, band.data()};
    EXPECT_EQ(test::thrownText([&] {
                  search::launchOrThrow(rt, LaunchShape{{1, 65536, 1}, {16, 16, 1}}, args, "TSP");
              }),
              "Kernel launch failure on the GPU. (pairBandKernel (1,65536,1) x (16,16,1): grid y "
              "over 65535) <TSP>");
    EXPECT_EQ(rt.counters().launches, 0);
    search::launchOrThrow(rt, pairgrid::bandShape(0, 16), args, "TSP");
    EXPECT_EQ(rt.counters().launches, 1);
}

TEST(HostRuntime, DescribesItsThreads)
{
    EXPECT_EQ(HostRuntime(3).describe(), "host backend, 3 CPU threads");
    EXPECT_EQ(HostRuntime(1).threads(), 1u);
}

}  // namespace
