// tripletCandidatesKernel on the CPU.
//
// For every slot's third gene k and every row i of the launch, the best
// `keep` cells (i, j), k < j < i, in candidate order: the same lists as the
// device kernel and the plain loop, found with far less work.
//
// Counting. With a = x_i, b = x_j, c = x_k and no two equal values among the
// three pairs of a class, the class's six ordering sums are counts (see
// CellMath.h) that follow from two numbers per triplet,
//   A = |Lac & Lba| (b < a < c) and C = |Lac & Lbc| (a < c, b < c),
// and from counts of the pairs alone: nL = |Lac| for the row, pLij = |Lba|
// for the pair (i, j), pLjk = |Lbc| for the column:
//   t0 = C - A   t1 = nL - C   t2 = A   t3 = pLjk - C
//   t4 = n - nL - pLij + A     t5 = pLij - A - pLjk + C
// So a cell costs two AND-and-popcount per 64 samples and class. A triplet
// one of whose pairs has equal values somewhere is counted with every mask
// (cell::tripletCountWord), and a class with a sample whose three values are
// equal is summed in sample order; a launch marked sampleOrder (its caller
// found a NaN in the blocks), or with a class beyond the counting limit,
// sums every cell in sample order, as the device kernel does. Whether a pair
// has an equal value anywhere is one summary bit per pair: the equal masks
// of a pair (i, j) are kept only for the few pairs that have one. A block
// whose every value v has 2 v an integer from 0 to 65535 (ranks) is compared
// as 16-bit codes, 32 samples to an AVX-512 compare.
//
// Pruning. A row's candidates can only change for a cell that comes before
// its keep-th one. The exact L1 distance of the two classes' fractions,
// times n1 n2, is the integer S = sum over o of |n2 t1_o - n1 t2_o|, and the
// float score is within a few units in the last place of S / (n1 n2). So a
// cell whose S is clearly below the keep-th score of a full row cannot enter
// it; only the cells that pass this test (16 at a time in AVX-512 lanes with
// VPOPCNTQ, 8 in AVX2 lanes with nibble lookups) get their float score, from
// the counts and the kernel's per-cell arithmetic, and are inserted in
// candidate order; each insertion raises the row's bound at once. A cell with
// equal values in a pair is scored from every mask, unless the S of its less
// masks plus one class size per sample with an equal value stays below the
// bound. The lists are therefore exactly those of the plain loop.
//
// Seeds. The bound is only as good as the lists, so a unit first scores
// tiles of columns likely to lead them: the columns that lead the lists of
// the units done so far, and the genes whose pairs with the third genes
// differ most between the classes. A triplet without equal values scores at
// least twice the difference of its pair (j, k), S >= 2 |n2 |Lbc|1 - n1
// |Lbc|2|, which gives a row a bound before any cell is listed. Those columns
// are then skipped in the other tiles. Which columns they are changes only
// the work, never a list.
//
// Work. Units of 64 rows, largest rows first, on the pool's threads. A unit
// walks the columns in tiles of 64: it builds the less masks of the pairs
// (i, j) of the tile once and uses them for every slot; the masks of (i, k)
// and (j, k) come from the launch's mask buffer.
#include "kernels/CellMath.h"
#include "kernels/cpu/CpuKernels.h"
#include "kernels/cpu/TripletMasks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#if VELMORA_X86
#define VELMORA_AVX2_POPCNT __attribute__((target("avx2,popcnt")))
#endif

namespace velmora {
namespace cpu {

namespace {

using Word = unsigned long long;

// Columns of a tile, and rows of a unit.
constexpr unsigned kTile = 64;
constexpr unsigned kRows = 64;
// Columns of the widest pruning step (AVX-512: 16 cells).
constexpr unsigned kLanes = 16;
// How far a counted float score may lie from the exact distance: far more
// than the few roundings of the fractions, differences and sum (below 3e-6).
constexpr double kScoreSlack = 1e-5;
// Class sizes up to which the pruning test's 16-bit products are exact.
constexpr unsigned kFilterSamples = 32767;
// Seed columns of a unit at most (in tiles of kTile), how many of them come
// from the lists of units done before, and how many strong pairs per third
// gene are offered.
constexpr unsigned kSeeds = 2 * kTile;
constexpr unsigned kLeaders = kTile;
constexpr unsigned kStrong = 8;
// Samples with an equal value in a pair, counted up to here ("this many or
// more").
constexpr unsigned kManyTies = 255;

struct Plan;

// ------------------------------------------------------------------ the pruning test

// The constants of a segment's pruning test.
struct RowTest {
    std::int32_t coef, lr, gr, floor;
};

// The cells from .. to - 1 of a tile of one row and one slot: masks
// word-major (word q of column c at q * stride + c).
struct Segment {
    const Word* lik;      // the pair (i, k), words1 + words2 words
    const Word* pairRow;  // the pairs (i, j) of the tile, stride kTile
    const Word* kCols;    // the pairs (j, k) of the tile's columns
    std::size_t kStride;
    const std::int32_t* P;  // per column: n2 |Lba|1 - n1 |Lba|2
    const std::int32_t* Q;  // per column: n2 |Lbc|1 - n1 |Lbc|2
    unsigned from, to;
    unsigned words1, words2;
    RowTest t;
};

// The cells from .. to - 1 (and the others of their groups of 8 or 16
// columns) whose S exceeds the floor, bit c for column c.
using SegmentFn = Word (*)(const Segment&);

// S of one cell from its packed counts.
inline std::int32_t cellS(std::int32_t A, std::int32_t C, std::int32_t P, std::int32_t Q,
                          const RowTest& t)
{
    const std::int32_t n2 = static_cast<std::int16_t>(t.coef & 0xffff);
    const std::int32_t minusN1 = t.coef >> 16;
    const std::int32_t x = n2 * (A & 0xffff) + minusN1 * (A >> 16);
    const std::int32_t y = n2 * (C & 0xffff) + minusN1 * (C >> 16);
    const std::int32_t e[6] = {y - x, t.lr - y, x, Q - y, x + t.gr - P, P - Q + y - x};
    std::int32_t s = 0;
    for (std::int32_t v : e) s += v < 0 ? -v : v;
    return s;
}

// The packed counts A and C and the S of some cells of a segment (bit c:
// column c), for the few cells the pruning test did not settle.
using CountsFn = void (*)(const Segment&, Word cells, std::int32_t* A, std::int32_t* C,
                          std::int32_t* S);

__attribute__((always_inline)) inline void countsBody(const Segment& g, Word cells, std::int32_t* A,
                                                      std::int32_t* C, std::int32_t* S)
{
    const unsigned words = g.words1 + g.words2;
    for (; cells != 0; cells &= cells - 1) {
        const unsigned c = static_cast<unsigned>(__builtin_ctzll(cells));
        int a[2] = {0, 0}, b[2] = {0, 0};
        for (unsigned q = 0; q < words; ++q) {
            const unsigned cls = q < g.words1 ? 0 : 1;
            a[cls] += cell::bitCount(g.lik[q] & g.pairRow[q * kTile + c]);
            b[cls] += cell::bitCount(g.lik[q] & g.kCols[q * g.kStride + c]);
        }
        A[c] = a[0] | (a[1] << 16);
        C[c] = b[0] | (b[1] << 16);
        S[c] = cellS(A[c], C[c], g.P[c], g.Q[c], g.t);
    }
}

void countsPortable(const Segment& g, Word cells, std::int32_t* A, std::int32_t* C, std::int32_t* S)
{
    countsBody(g, cells, A, C, S);
}

#if VELMORA_X86
VELMORA_AVX2_POPCNT void countsPopcnt(const Segment& g, Word cells, std::int32_t* A,
                                      std::int32_t* C, std::int32_t* S)
{
    countsBody(g, cells, A, C, S);
}
#endif

Word segmentPortable(const Segment& g)
{
    const unsigned words = g.words1 + g.words2;
    Word bits = 0;
    for (unsigned c = g.from; c < g.to; ++c) {
        int a[2] = {0, 0}, b[2] = {0, 0};
        for (unsigned q = 0; q < words; ++q) {
            const unsigned cls = q < g.words1 ? 0 : 1;
            a[cls] += cell::bitCount(g.lik[q] & g.pairRow[q * kTile + c]);
            b[cls] += cell::bitCount(g.lik[q] & g.kCols[q * g.kStride + c]);
        }
        const std::int32_t S = cellS(a[0] | (a[1] << 16), b[0] | (b[1] << 16), g.P[c], g.Q[c], g.t);
        if (S > g.t.floor) bits |= Word(1) << c;
    }
    return bits;
}

#if VELMORA_X86
// The ones of every byte of v, by nibble lookup.
VELMORA_AVX2 inline __m256i byteCounts(__m256i v)
{
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                           2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

// Four cells from column base: packed A and C in the low half of each 64-bit
// lane. The byte counts of the words of a class are added up (at most 4
// words, 32 a byte) and then summed per lane with vpsadbw; with more words
// (W1 = 0) every word is summed on its own.
template <unsigned W1, unsigned W2>
VELMORA_AVX2 inline void fourCells(const Segment& g, unsigned base, __m256i& packedA,
                                   __m256i& packedC)
{
    const unsigned w1 = W1 != 0 ? W1 : g.words1;
    const unsigned words = W1 != 0 ? W1 + W2 : g.words1 + g.words2;
    const __m256i zero = _mm256_setzero_si256();
    __m256i sum[2][2] = {{zero, zero}, {zero, zero}};  // [A, C][class]
    for (unsigned q = 0; q < words; ++q) {
        const unsigned cls = q < w1 ? 0 : 1;
        const __m256i r = _mm256_set1_epi64x(static_cast<long long>(g.lik[q]));
        const __m256i x = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(g.pairRow + std::size_t(q) * kTile + base));
        const __m256i y =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.kCols + q * g.kStride + base));
        if (W1 != 0) {
            sum[0][cls] = _mm256_add_epi8(sum[0][cls], byteCounts(_mm256_and_si256(r, x)));
            sum[1][cls] = _mm256_add_epi8(sum[1][cls], byteCounts(_mm256_and_si256(r, y)));
        } else {
            sum[0][cls] = _mm256_add_epi64(
                sum[0][cls], _mm256_sad_epu8(byteCounts(_mm256_and_si256(r, x)), zero));
            sum[1][cls] = _mm256_add_epi64(
                sum[1][cls], _mm256_sad_epu8(byteCounts(_mm256_and_si256(r, y)), zero));
        }
    }
    if (W1 != 0)
        for (unsigned qn = 0; qn < 2; ++qn)
            for (unsigned cls = 0; cls < 2; ++cls)
                sum[qn][cls] = _mm256_sad_epu8(sum[qn][cls], zero);
    packedA = _mm256_or_si256(sum[0][0], _mm256_slli_epi64(sum[0][1], 16));
    packedC = _mm256_or_si256(sum[1][0], _mm256_slli_epi64(sum[1][1], 16));
}

// Popcounts by nibble lookup, four words side by side: on this machine
// faster than four POPCNT (measured in the benchmark's notes). Eight cells a
// step.
template <unsigned W1, unsigned W2>
VELMORA_AVX2 Word segmentAvx2(const Segment& g)
{
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i coef = _mm256_set1_epi32(g.t.coef);
    const __m256i lr = _mm256_set1_epi32(g.t.lr);
    const __m256i gr = _mm256_set1_epi32(g.t.gr);
    const __m256i floor = _mm256_set1_epi32(g.t.floor);
    Word bits = 0;
    for (unsigned c = g.from / 8 * 8; c < g.to; c += 8) {
        __m256i a0, c0, a1, c1;
        fourCells<W1, W2>(g, c, a0, c0);
        fourCells<W1, W2>(g, c + 4, a1, c1);
        const __m256i a = _mm256_inserti128_si256(
            _mm256_permutevar8x32_epi32(a0, even),
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(a1, even)), 1);
        const __m256i cc = _mm256_inserti128_si256(
            _mm256_permutevar8x32_epi32(c0, even),
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(c1, even)), 1);
        const __m256i x = _mm256_madd_epi16(a, coef);
        const __m256i y = _mm256_madd_epi16(cc, coef);
        const __m256i pp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.P + c));
        const __m256i qq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.Q + c));
        const __m256i e0 = _mm256_sub_epi32(y, x);
        const __m256i e1 = _mm256_sub_epi32(lr, y);
        const __m256i e3 = _mm256_sub_epi32(qq, y);
        const __m256i e4 = _mm256_sub_epi32(_mm256_add_epi32(x, gr), pp);
        const __m256i e5 = _mm256_add_epi32(_mm256_sub_epi32(pp, qq), e0);
        __m256i s = _mm256_add_epi32(_mm256_abs_epi32(e0), _mm256_abs_epi32(e1));
        s = _mm256_add_epi32(s, _mm256_abs_epi32(x));
        s = _mm256_add_epi32(s, _mm256_abs_epi32(e3));
        s = _mm256_add_epi32(s, _mm256_abs_epi32(e4));
        s = _mm256_add_epi32(s, _mm256_abs_epi32(e5));
        const unsigned pass = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(s, floor))));
        bits |= Word(pass) << c;
    }
    return bits;
}

// |v| per lane (the zero-masked form: the plain one trips GCC's
// uninitialised-value warning).
VELMORA_AVX512 inline __m512i absOf(__m512i v) { return _mm512_maskz_abs_epi32(0xffff, v); }

// Eight cells from column base: the packed counts in the low half of each
// 64-bit lane, from VPOPCNTQ of the ANDed words.
template <unsigned W1, unsigned W2>
VELMORA_AVX512 inline void eightCells(const Word* pairRow, const Word* kCols, std::size_t kStride,
                                      const __m512i* r, const Word* lik, unsigned w1,
                                      unsigned words, unsigned base, __m512i& packedA,
                                      __m512i& packedC)
{
    if (W1 != 0) {
        w1 = W1;
        words = W1 + W2;
    }
    __m512i sum[2][2] = {{_mm512_setzero_si512(), _mm512_setzero_si512()},
                         {_mm512_setzero_si512(), _mm512_setzero_si512()}};  // [A, C][class]
    for (unsigned q = 0; q < words; ++q) {
        const unsigned cls = q < w1 ? 0 : 1;
        const __m512i rq = W1 != 0 ? r[q] : _mm512_set1_epi64(static_cast<long long>(lik[q]));
        const __m512i x = _mm512_loadu_si512(pairRow + std::size_t(q) * kTile + base);
        const __m512i y = _mm512_loadu_si512(kCols + q * kStride + base);
        sum[0][cls] = _mm512_add_epi64(sum[0][cls], _mm512_popcnt_epi64(_mm512_and_si512(rq, x)));
        sum[1][cls] = _mm512_add_epi64(sum[1][cls], _mm512_popcnt_epi64(_mm512_and_si512(rq, y)));
    }
    packedA = _mm512_or_si512(sum[0][0], _mm512_maskz_slli_epi64(0xff, sum[0][1], 16));
    packedC = _mm512_or_si512(sum[1][0], _mm512_maskz_slli_epi64(0xff, sum[1][1], 16));
}

// Sixteen cells a step.
template <unsigned W1, unsigned W2>
VELMORA_AVX512 inline Word stepsAvx512(const Word* pairRow, const Word* kCols, std::size_t kStride,
                                       const std::int32_t* P, const std::int32_t* Q,
                                       const Word* lik, unsigned w1, unsigned words,
                                       const RowTest& t, unsigned from, unsigned to)
{
    const __m512i low =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i coef = _mm512_set1_epi32(t.coef);
    const __m512i lr = _mm512_set1_epi32(t.lr);
    const __m512i gr = _mm512_set1_epi32(t.gr);
    const __m512i floor = _mm512_set1_epi32(t.floor);
    // The words of the pair (i, k) in every lane (with more words than the
    // fixed shapes have, broadcast as they are used).
    __m512i r[W1 + W2 != 0 ? W1 + W2 : 1];
    for (unsigned q = 0; q < W1 + W2; ++q) r[q] = _mm512_set1_epi64(static_cast<long long>(lik[q]));
    Word bits = 0;
    for (unsigned c = from / kLanes * kLanes; c < to; c += kLanes) {
        __m512i a0, c0, a1, c1;
        eightCells<W1, W2>(pairRow, kCols, kStride, r, lik, w1, words, c, a0, c0);
        eightCells<W1, W2>(pairRow, kCols, kStride, r, lik, w1, words, c + 8, a1, c1);
        const __m512i a = _mm512_permutex2var_epi32(a0, low, a1);
        const __m512i cc = _mm512_permutex2var_epi32(c0, low, c1);
        const __m512i x = _mm512_madd_epi16(a, coef);
        const __m512i y = _mm512_madd_epi16(cc, coef);
        const __m512i pp = _mm512_loadu_si512(P + c);
        const __m512i qq = _mm512_loadu_si512(Q + c);
        const __m512i e0 = _mm512_sub_epi32(y, x);
        const __m512i e1 = _mm512_sub_epi32(lr, y);
        const __m512i e3 = _mm512_sub_epi32(qq, y);
        const __m512i e4 = _mm512_sub_epi32(_mm512_add_epi32(x, gr), pp);
        const __m512i e5 = _mm512_add_epi32(_mm512_sub_epi32(pp, qq), e0);
        __m512i s = _mm512_add_epi32(absOf(e0), absOf(e1));
        s = _mm512_add_epi32(s, absOf(x));
        s = _mm512_add_epi32(s, absOf(e3));
        s = _mm512_add_epi32(s, absOf(e4));
        s = _mm512_add_epi32(s, absOf(e5));
        bits |= Word(_cvtmask16_u32(_mm512_cmpgt_epi32_mask(s, floor))) << c;
    }
    return bits;
}

#endif

SegmentFn chooseSegment(unsigned words1, unsigned words2, Isa isa)
{
#if VELMORA_X86
    using Fn = SegmentFn;
    const bool small = words1 >= 1 && words1 <= 4 && words2 >= 1 && words2 <= 4;
    if (isa != Isa::Portable) {
        static const Fn table[4][4] = {
            {segmentAvx2<1, 1>, segmentAvx2<1, 2>, segmentAvx2<1, 3>, segmentAvx2<1, 4>},
            {segmentAvx2<2, 1>, segmentAvx2<2, 2>, segmentAvx2<2, 3>, segmentAvx2<2, 4>},
            {segmentAvx2<3, 1>, segmentAvx2<3, 2>, segmentAvx2<3, 3>, segmentAvx2<3, 4>},
            {segmentAvx2<4, 1>, segmentAvx2<4, 2>, segmentAvx2<4, 3>, segmentAvx2<4, 4>},
        };
        return small ? table[words1 - 1][words2 - 1] : segmentAvx2<0, 0>;
    }
#endif
    (void)words1;
    (void)words2;
    (void)isa;
    return segmentPortable;
}

// What a unit keeps of one row's list for one slot, and of the pair (i, k).
struct RowSlot {
    std::int32_t floor;   // see passFloor: never below base
    std::int32_t base;    // a floor that holds before the list is full (-1: none)
    unsigned held;        // cells in the list
    std::int32_t lr, gr;  // n2 |Lac|1 - n1 |Lac|2, and the same of a > c
    std::int32_t l1, l2;  // |Lac| per class
    unsigned tie;         // samples where the pair (i, k) has an equal value (kManyTies: or more)
};

// One slot's cells of a tile, row after row: the tile's pairs (i, j) and the
// slot's pairs (j, k) and (i, k).
struct RowsScan {
    const Word* pairLess;   // row r's words at r * words * kTile, word-major
    const std::int32_t* P;  // row r's at r * kTile
    const Word* pairTie;    // per row: columns whose pair (i, j) has a tie
    const unsigned* hi;     // per row: its columns are those below hi
    const RowSlot* state;   // per row
    const Word* lik;        // per row: the words of the pair (i, k)
    const Word* kCols;      // the pairs (j, k), word q of column c at q * kStride + c
    std::size_t kStride;
    const std::int32_t* Q;  // per column
    Word slotTie;           // columns whose pair (j, k) has a tie
    Word skip;              // columns done elsewhere
    unsigned lo;            // the columns above the third gene start here
    unsigned rowEnd;
    unsigned words1, words2;
    std::int32_t coef;
    SegmentFn segment;  // for the loop of the narrower paths
};

// From `row` on: the first row (or rowEnd) with a cell that needs more than
// the pruning test: flagged, cells of a pair with a tie (every cell of the
// row when its pair (i, k) has one), and pass, the cells that passed.
using RowsFn = unsigned (*)(const RowsScan&, unsigned row, Word& pass, Word& flagged);

inline Word columnRange(unsigned lo, unsigned hi)
{
    return (hi == kTile ? ~Word(0) : (Word(1) << hi) - 1) & ~((Word(1) << lo) - 1);
}

unsigned rowsWithSegment(const RowsScan& r, unsigned row, Word& pass, Word& flagged)
{
    const unsigned words = r.words1 + r.words2;
    for (; row < r.rowEnd; ++row) {
        const unsigned hi = r.hi[row];
        if (hi <= r.lo) continue;
        const Word valid = columnRange(r.lo, hi) & ~r.skip;
        if (valid == 0) continue;
        const RowSlot& st = r.state[row];
        // A row whose pair (i, k) has an equal value: every cell flagged.
        flagged = st.tie != 0 ? valid : (r.pairTie[row] | r.slotTie) & valid;
        Segment g;
        g.lik = r.lik + static_cast<std::size_t>(row) * words;
        g.pairRow = r.pairLess + static_cast<std::size_t>(row) * words * kTile;
        g.kCols = r.kCols;
        g.kStride = r.kStride;
        g.P = r.P + static_cast<std::size_t>(row) * kTile;
        g.Q = r.Q;
        g.from = r.lo;
        g.to = hi;
        g.words1 = r.words1;
        g.words2 = r.words2;
        g.t = {r.coef, st.lr, st.gr, st.floor};
        pass = r.segment(g) & valid & ~flagged;
        if ((pass | flagged) != 0) return row;
    }
    return r.rowEnd;
}

#if VELMORA_X86
template <unsigned W1, unsigned W2>
VELMORA_AVX512 unsigned rowsAvx512(const RowsScan& r, unsigned row, Word& pass, Word& flagged)
{
    const unsigned words = W1 != 0 ? W1 + W2 : r.words1 + r.words2;
    if (W1 == 0) {
        for (; row < r.rowEnd; ++row) {
            const unsigned hi = r.hi[row];
            if (hi <= r.lo) continue;
            const Word valid = columnRange(r.lo, hi) & ~r.skip;
            if (valid == 0) continue;
            const RowSlot& st = r.state[row];
            flagged = st.tie != 0 ? valid : (r.pairTie[row] | r.slotTie) & valid;
            const RowTest t{r.coef, st.lr, st.gr, st.floor};
            pass =
                stepsAvx512<W1, W2>(r.pairLess + static_cast<std::size_t>(row) * words * kTile,
                                    r.kCols, r.kStride, r.P + static_cast<std::size_t>(row) * kTile,
                                    r.Q, r.lik + static_cast<std::size_t>(row) * words, r.words1,
                                    words, t, r.lo, hi) &
                valid & ~flagged;
            if ((pass | flagged) != 0) return row;
        }
        return r.rowEnd;
    }
    // The fixed shapes: the loop over the row's steps written out here, its
    // constants set once.
    constexpr unsigned kWords = W1 + W2 != 0 ? W1 + W2 : 1;
    const __m512i low =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i coef = _mm512_set1_epi32(r.coef);
    const unsigned first = r.lo / kLanes * kLanes;
    for (; row < r.rowEnd; ++row) {
        const unsigned hi = r.hi[row];
        if (hi <= r.lo) continue;
        const Word valid = columnRange(r.lo, hi) & ~r.skip;
        if (valid == 0) continue;
        const RowSlot& st = r.state[row];
        const Word* lik = r.lik + static_cast<std::size_t>(row) * kWords;
        const Word* pairRow = r.pairLess + static_cast<std::size_t>(row) * kWords * kTile;
        const std::int32_t* P = r.P + static_cast<std::size_t>(row) * kTile;
        __m512i rq[kWords];
        for (unsigned q = 0; q < kWords; ++q)
            rq[q] = _mm512_set1_epi64(static_cast<long long>(lik[q]));
        const __m512i lr = _mm512_set1_epi32(st.lr);
        const __m512i gr = _mm512_set1_epi32(st.gr);
        const __m512i floor = _mm512_set1_epi32(st.floor);
        Word bits = 0;
        for (unsigned c = first; c < hi; c += kLanes) {
            __m512i a0, c0, a1, c1;
            eightCells<W1, W2>(pairRow, r.kCols, r.kStride, rq, lik, W1, kWords, c, a0, c0);
            eightCells<W1, W2>(pairRow, r.kCols, r.kStride, rq, lik, W1, kWords, c + 8, a1, c1);
            const __m512i a = _mm512_permutex2var_epi32(a0, low, a1);
            const __m512i cc = _mm512_permutex2var_epi32(c0, low, c1);
            const __m512i x = _mm512_madd_epi16(a, coef);
            const __m512i y = _mm512_madd_epi16(cc, coef);
            const __m512i pp = _mm512_loadu_si512(P + c);
            const __m512i qq = _mm512_loadu_si512(r.Q + c);
            const __m512i e0 = _mm512_sub_epi32(y, x);
            __m512i sum = _mm512_add_epi32(absOf(e0), absOf(_mm512_sub_epi32(lr, y)));
            sum = _mm512_add_epi32(sum, absOf(x));
            sum = _mm512_add_epi32(sum, absOf(_mm512_sub_epi32(qq, y)));
            sum = _mm512_add_epi32(sum, absOf(_mm512_sub_epi32(_mm512_add_epi32(x, gr), pp)));
            sum = _mm512_add_epi32(sum, absOf(_mm512_add_epi32(_mm512_sub_epi32(pp, qq), e0)));
            bits |= Word(_cvtmask16_u32(_mm512_cmpgt_epi32_mask(sum, floor))) << c;
        }
        flagged = st.tie != 0 ? valid : (r.pairTie[row] | r.slotTie) & valid;
        pass = bits & valid & ~flagged;
        if ((pass | flagged) != 0) return row;
    }
    return r.rowEnd;
}
#endif

RowsFn chooseRows(unsigned words1, unsigned words2, Isa isa)
{
#if VELMORA_X86
    if (isa == Isa::Avx512) {
        using Fn = RowsFn;
        static const Fn table[4][4] = {
            {rowsAvx512<1, 1>, rowsAvx512<1, 2>, rowsAvx512<1, 3>, rowsAvx512<1, 4>},
            {rowsAvx512<2, 1>, rowsAvx512<2, 2>, rowsAvx512<2, 3>, rowsAvx512<2, 4>},
            {rowsAvx512<3, 1>, rowsAvx512<3, 2>, rowsAvx512<3, 3>, rowsAvx512<3, 4>},
            {rowsAvx512<4, 1>, rowsAvx512<4, 2>, rowsAvx512<4, 3>, rowsAvx512<4, 4>},
        };
        if (words1 >= 1 && words1 <= 4 && words2 >= 1 && words2 <= 4)
            return table[words1 - 1][words2 - 1];
        return rowsAvx512<0, 0>;
    }
#endif
    (void)words1;
    (void)words2;
    (void)isa;
    return rowsWithSegment;
}

// ------------------------------------------------------------------ pair masks of a tile

// Where a row's pairs (i, j) of a tile go: the less words word-major (word q
// of column c at q * kTile + c), per column P = n2 |Lba|1 - n1 |Lba|2 and the
// counts |Lba| per class, and one bit per column whose pair has an equal
// value in some sample.
struct PairRow {
    Word* less;
    Word* equal;  // column c's words at c * words, written only for a pair with a tie
    std::int32_t *P, *L1, *L2;
    Word ties;
};

// Both class blocks as 16-bit codes, gene-major like GeneMajorBlocks (0
// past a class's samples), for blocks whose every value v has 2 v an integer
// from 0 to 65535, as ranks have: the code 2 v orders and equals as v does,
// and a compare takes 32 samples.
struct GeneCodes {
    std::unique_ptr<std::uint16_t[]> codes[2];
    unsigned first = 0;
    unsigned stride[2] = {0, 0};
    unsigned words[2] = {0, 0};
    Word last[2] = {0, 0};  // the bits of a class's last word that are samples

    const std::uint16_t* gene(unsigned c, unsigned g) const
    {
        return codes[c].get() + static_cast<std::size_t>(g - first) * stride[c];
    }
};

// The codes of the genes of gene-major blocks (b.first .. genes - 1); false,
// and nothing kept, when some value has none.
bool geneCodes(const GeneMajorBlocks& b, const unsigned n[2], unsigned genes,
               const KernelExec& exec, GeneCodes& out)
{
    std::atomic<bool> fits{true};
    const unsigned first = b.first;
    out.first = first;
    for (unsigned c = 0; c < 2; ++c) {
        out.stride[c] = b.stride[c];
        out.words[c] = b.words[c];
        out.last[c] = n[c] % 64 == 0 ? ~Word(0) : (Word(1) << (n[c] % 64)) - 1;
        out.codes[c].reset(
            new std::uint16_t[static_cast<std::size_t>(genes - first) * b.stride[c]]);
    }
    constexpr unsigned kBand = 256;
    const unsigned bands = (genes - first + kBand - 1) / kBand;
    detail::forEachUnit(
        exec, bands, 4.0 * (genes - first) * (b.stride[0] + b.stride[1]),
        [&](std::size_t u, unsigned) {
            const unsigned g0 = first + static_cast<unsigned>(u) * kBand;
            const unsigned g1 = std::min(genes, g0 + kBand);
            bool ok = true;
            for (unsigned c = 0; c < 2; ++c)
                for (unsigned g = g0; g < g1; ++g) {
                    const float* x = b.gene(c, g);
                    std::uint16_t* to = out.codes[c].get() + std::size_t(g - first) * b.stride[c];
                    for (unsigned s = 0; s < n[c]; ++s) {
                        const float twice = 2.0f * x[s];
                        ok &= twice >= 0.0f && twice <= 65535.0f && twice == std::floor(twice);
                        to[s] = ok ? static_cast<std::uint16_t>(twice) : 0;
                    }
                    std::fill(to + n[c], to + b.stride[c], std::uint16_t(0));
                }
            if (!ok) fits.store(false, std::memory_order_relaxed);
        });
    if (fits.load()) return true;
    for (unsigned c = 0; c < 2; ++c) out.codes[c].reset();
    return false;
}

// The pairs (i, genes[c]) for c = from .. to - 1, every genes[c] below i.
using PairRowFn = void (*)(const GeneMajorBlocks&, const GeneCodes&, unsigned i,
                           const unsigned* genes, unsigned from, unsigned to, std::int32_t n1,
                           std::int32_t n2, Isa isa, PairRow& out);

void pairRowWords(const GeneMajorBlocks& b, const GeneCodes&, unsigned i, const unsigned* genes,
                  unsigned from, unsigned to, std::int32_t n1, std::int32_t n2, Isa isa,
                  PairRow& out)
{
    const unsigned words = b.words[0] + b.words[1];
    Word less[2 * 64], equal[2 * 64];
    std::vector<Word> wide;  // for pairs of more than 128 words
    if (words > 2 * 64) wide.resize(2 * std::size_t(words));
    Word* lessWords = words > 2 * 64 ? wide.data() : less;
    Word* equalWords = words > 2 * 64 ? wide.data() + words : equal;
    for (unsigned c = from; c < to; ++c) {
        pairMaskWords(b, genes[c], i, isa, lessWords, equalWords);
        int l[2] = {0, 0};
        Word anyEqual = 0;
        for (unsigned q = 0; q < words; ++q) {
            out.less[std::size_t(q) * kTile + c] = lessWords[q];
            l[q < b.words[0] ? 0 : 1] += cell::bitCount(lessWords[q]);
            anyEqual |= equalWords[q];
        }
        out.P[c] = n2 * l[0] - n1 * l[1];
        out.L1[c] = l[0];
        out.L2[c] = l[1];
        if (anyEqual != 0) {
            out.ties |= Word(1) << c;
            std::copy(equalWords, equalWords + words, out.equal + std::size_t(c) * words);
        }
    }
}

#if VELMORA_X86
// The same from AVX-512 comparisons, 16 samples to a mask; equal values are
// only noted, not kept.
VELMORA_AVX512 void pairRowAvx512(const GeneMajorBlocks& b, const GeneCodes&, unsigned i,
                                  const unsigned* genes, unsigned from, unsigned to,
                                  std::int32_t n1, std::int32_t n2, Isa, PairRow& out)
{
    for (unsigned c = from; c < to; ++c) {
        const unsigned j = genes[c];
        int l[2] = {0, 0};
        __mmask16 anyEqual = 0;
        unsigned q = 0;
        Word* equal = out.equal + std::size_t(c) * (b.words[0] + b.words[1]);
        std::fill(equal, equal + b.words[0] + b.words[1], Word(0));
        for (unsigned cls = 0; cls < 2; ++cls) {
            const float* xa = b.gene(cls, i);
            const float* xg = b.gene(cls, j);
            for (unsigned w = 0; w < b.words[cls]; ++w, ++q) {
                Word word = 0;
                for (unsigned part = 0; part < 4; ++part) {
                    const __m512 va = _mm512_loadu_ps(xa + 64 * w + 16 * part);
                    const __m512 vg = _mm512_loadu_ps(xg + 64 * w + 16 * part);
                    word |= Word(_cvtmask16_u32(_mm512_cmp_ps_mask(vg, va, _CMP_LT_OQ)))
                            << (16 * part);
                    const __mmask16 eq = _mm512_cmp_ps_mask(vg, va, _CMP_EQ_OQ);
                    equal[q] |= Word(_cvtmask16_u32(eq)) << (16 * part);
                    anyEqual = _kor_mask16(anyEqual, eq);
                }
                out.less[std::size_t(q) * kTile + c] = word;
                l[cls] += static_cast<int>(_mm_popcnt_u64(word));
            }
        }
        out.P[c] = n2 * l[0] - n1 * l[1];
        out.L1[c] = l[0];
        out.L2[c] = l[1];
        if (_cvtmask16_u32(anyEqual) != 0) out.ties |= Word(1) << c;  // its words are kept
    }
}

// The same from the codes, 32 samples a compare.
VELMORA_AVX512 void pairRowCodesAvx512(const GeneMajorBlocks&, const GeneCodes& b, unsigned i,
                                       const unsigned* genes, unsigned from, unsigned to,
                                       std::int32_t n1, std::int32_t n2, Isa, PairRow& out)
{
    for (unsigned c = from; c < to; ++c) {
        const unsigned j = genes[c];
        int l[2] = {0, 0};
        Word anyEqual = 0;
        unsigned q = 0;
        Word* equalWords = out.equal + std::size_t(c) * (b.words[0] + b.words[1]);
        for (unsigned cls = 0; cls < 2; ++cls) {
            const std::uint16_t* xa = b.gene(cls, i);
            const std::uint16_t* xg = b.gene(cls, j);
            for (unsigned w = 0; w < b.words[cls]; ++w, ++q) {
                const __m512i a0 = _mm512_loadu_si512(xa + 64 * w);
                const __m512i a1 = _mm512_loadu_si512(xa + 64 * w + 32);
                const __m512i g0 = _mm512_loadu_si512(xg + 64 * w);
                const __m512i g1 = _mm512_loadu_si512(xg + 64 * w + 32);
                const Word word = Word(_cvtmask32_u32(_mm512_cmplt_epu16_mask(g0, a0))) |
                                  Word(_cvtmask32_u32(_mm512_cmplt_epu16_mask(g1, a1))) << 32;
                const Word equal = Word(_cvtmask32_u32(_mm512_cmpeq_epu16_mask(g0, a0))) |
                                   Word(_cvtmask32_u32(_mm512_cmpeq_epu16_mask(g1, a1))) << 32;
                // Past the class's samples both codes are 0: equal, not less.
                const Word real = w + 1 == b.words[cls] ? equal & b.last[cls] : equal;
                equalWords[q] = real;  // kept only where some word has a bit
                anyEqual |= real;
                out.less[std::size_t(q) * kTile + c] = word;
                l[cls] += static_cast<int>(_mm_popcnt_u64(word));
            }
        }
        out.P[c] = n2 * l[0] - n1 * l[1];
        out.L1[c] = l[0];
        out.L2[c] = l[1];
        if (anyEqual != 0) out.ties |= Word(1) << c;
    }
}

// The same for classes of W1 and W2 words: the codes of gene i in
// registers, the samples past a class's last one masked out of the compares.
template <unsigned W1, unsigned W2>
VELMORA_AVX512 void pairRowCodesFixed(const GeneMajorBlocks&, const GeneCodes& b, unsigned i,
                                      const unsigned* genes, unsigned from, unsigned to,
                                      std::int32_t n1, std::int32_t n2, Isa, PairRow& out)
{
    constexpr unsigned kWords = W1 + W2;
    __m512i a[kWords][2];
    __mmask32 real[kWords][2];
    for (unsigned q = 0; q < kWords; ++q) {
        const unsigned cls = q < W1 ? 0 : 1;
        const unsigned w = q < W1 ? q : q - W1;
        const std::uint16_t* xa = b.gene(cls, i) + 64 * w;
        a[q][0] = _mm512_loadu_si512(xa);
        a[q][1] = _mm512_loadu_si512(xa + 32);
        const Word bits = w + 1 == b.words[cls] ? b.last[cls] : ~Word(0);
        real[q][0] = _cvtu32_mask32(static_cast<unsigned>(bits));
        real[q][1] = _cvtu32_mask32(static_cast<unsigned>(bits >> 32));
    }
    for (unsigned c = from; c < to; ++c) {
        const unsigned j = genes[c];
        const std::uint16_t* xg[2] = {b.gene(0, j), b.gene(1, j)};
        int l[2] = {0, 0};
        Word anyEqual = 0;
        Word* equalWords = out.equal + std::size_t(c) * kWords;
        for (unsigned q = 0; q < kWords; ++q) {
            const unsigned cls = q < W1 ? 0 : 1;
            const std::uint16_t* g = xg[cls] + 64 * (q < W1 ? q : q - W1);
            const __m512i g0 = _mm512_loadu_si512(g);
            const __m512i g1 = _mm512_loadu_si512(g + 32);
            const Word word = _cvtmask64_u64(_mm512_kunpackd(_mm512_cmplt_epu16_mask(g1, a[q][1]),
                                                             _mm512_cmplt_epu16_mask(g0, a[q][0])));
            const Word equal = _cvtmask64_u64(
                _mm512_kunpackd(_mm512_mask_cmpeq_epu16_mask(real[q][1], g1, a[q][1]),
                                _mm512_mask_cmpeq_epu16_mask(real[q][0], g0, a[q][0])));
            equalWords[q] = equal;  // kept only where some word has a bit
            anyEqual |= equal;
            out.less[std::size_t(q) * kTile + c] = word;
            l[cls] += static_cast<int>(_mm_popcnt_u64(word));
        }
        out.P[c] = n2 * l[0] - n1 * l[1];
        out.L1[c] = l[0];
        out.L2[c] = l[1];
        if (anyEqual != 0) out.ties |= Word(1) << c;
    }
}
#endif

PairRowFn choosePairRow(Isa isa, bool codes, unsigned words1, unsigned words2)
{
#if VELMORA_X86
    if (isa == Isa::Avx512 && codes) {
        static const PairRowFn table[4][4] = {
            {pairRowCodesFixed<1, 1>, pairRowCodesFixed<1, 2>, pairRowCodesFixed<1, 3>,
             pairRowCodesFixed<1, 4>},
            {pairRowCodesFixed<2, 1>, pairRowCodesFixed<2, 2>, pairRowCodesFixed<2, 3>,
             pairRowCodesFixed<2, 4>},
            {pairRowCodesFixed<3, 1>, pairRowCodesFixed<3, 2>, pairRowCodesFixed<3, 3>,
             pairRowCodesFixed<3, 4>},
            {pairRowCodesFixed<4, 1>, pairRowCodesFixed<4, 2>, pairRowCodesFixed<4, 3>,
             pairRowCodesFixed<4, 4>},
        };
        if (words1 >= 1 && words1 <= 4 && words2 >= 1 && words2 <= 4)
            return table[words1 - 1][words2 - 1];
        return pairRowCodesAvx512;
    }
    if (isa == Isa::Avx512) return pairRowAvx512;
#endif
    (void)isa;
    (void)codes;
    (void)words1;
    (void)words2;
    return pairRowWords;
}

// ------------------------------------------------------------------ the launch

// A buffer whose elements are left as they are: each is written before it
// is read (by the threads that use it first).
template <class T>
class Buffer {
public:
    void obtain(std::size_t n) { data_.reset(new T[n]); }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](std::size_t e) { return data_[e]; }
    const T& operator[](std::size_t e) const { return data_[e]; }

private:
    std::unique_ptr<T[]> data_;
};

struct Plan {
    const TripletCandidatesKernelArgs* a = nullptr;
    unsigned rows = 0, slots = 0, words = 0, words1 = 0;
    bool counting = false;        // not sampleOrder, classes within the counting limit
    bool filter = false;          // the pruning test is exact
    bool integerKeys = false;     // a larger S always means a larger float score
    std::int32_t coef = 0;        // (n2, -n1) as two 16-bit halves
    double scale = 0.0;           // n1 n2
    std::int64_t widest = 0;      // max(n1, n2)
    Isa isa = Isa::Portable;      // of the pruning test and the pair masks
    Isa wordIsa = Isa::Portable;  // of single pairs' masks and counts: never AVX-512
    SegmentFn segment = segmentPortable;
    RowsFn rowsFn = rowsWithSegment;
    CountsFn counts = countsPortable;
    PairRowFn pairRow = pairRowWords;
    Buffer<int> less1, less2;   // slots x genes: |x_g < x_k| per class
    Buffer<std::int32_t> q;     // slots x qStride: n2 less1 - n1 less2 (0 past the genes)
    std::size_t qStride = 0;    // genes + kTile: the test reads whole steps
    Buffer<unsigned char> tie;  // slots x genes: samples with an equal value (at most kManyTies)
    Buffer<Word> kLess;         // slots x words x kStride: the less masks, word-major
    std::size_t kStride = 0;    // genes + kTile, zeros past the genes
    // Per slot, the kStrong genes whose pairs with its third gene differ most
    // between the classes, best first (kNoColumn past the last).
    std::vector<unsigned> strong;
    // The columns that led the lists of the units done so far (kNoColumn:
    // none yet), published by each unit as it ends.
    std::unique_ptr<std::atomic<unsigned>[]> leaders;
    GeneMajorBlocks blocks;
    GeneCodes codes;  // when every value has one (AVX-512 only)

    unsigned k(unsigned slot) const { return a->kFirst + slot * a->kStride; }
    std::size_t at(unsigned slot, unsigned g) const
    {
        return (static_cast<std::size_t>(g) * a->kCount + slot) * words;
    }
};

struct Scratch {
    std::vector<Word> pairLess;                // kRows x words x kTile columns
    std::vector<Word> pairEqual;               // kRows x kTile columns x words
    std::vector<std::int32_t> pairP;           // kRows x kTile (+ a step): see PairRow
    std::vector<std::int32_t> pairL1, pairL2;  // kRows x kTile
    std::vector<Word> pairTie;                 // per row of the unit, one bit per column
    std::vector<Word> slotTie;                 // per slot, one bit per column of the tile
    std::vector<RowSlot> state;                // slots x kRows
    std::vector<Word> lik;                     // slots x kRows x words: the masks of (i, k)
    unsigned hi[kRows];                        // per row: the columns of a tile below it
    std::vector<std::int32_t> keys;            // slots x kRows x keep: see keyOf
    // The seed columns, increasing, and those of one seed tile: per slot the
    // masks (j, k) of its columns word-major (stride kTile) and their Q.
    std::vector<unsigned> seedGenes;
    std::vector<unsigned char> seen;   // per gene, while the seeds are chosen
    std::vector<unsigned> seedSorted;  // all seed columns, increasing
    std::vector<Word> seedLess;
    std::vector<std::int32_t> seedQ;
    std::vector<int> seedL1, seedL2;
    std::vector<unsigned> tileGenes;          // a regular tile's genes
    std::vector<Word> lessWords, equalWords;  // one pair's words
    std::vector<Word> cellWords;              // two pairs' less words and a pair of zeros
    alignas(64) std::int32_t segA[kTile + kLanes];
    alignas(64) std::int32_t segC[kTile + kLanes];
    alignas(64) std::int32_t segS[kTile + kLanes];
};

Scratch& threadScratch(const Plan& p)
{
    thread_local Scratch s;
    const std::size_t pairWords = static_cast<std::size_t>(kRows) * kTile * p.words;
    if (s.pairLess.size() < pairWords) {
        s.pairLess.resize(pairWords, 0);
        s.pairEqual.resize(pairWords, 0);
    }
    const std::size_t cells = static_cast<std::size_t>(kRows) * kTile + kLanes;
    s.pairP.assign(cells, 0);
    s.pairL1.assign(cells, 0);
    s.pairL2.assign(cells, 0);
    s.pairTie.assign(kRows, 0);
    s.slotTie.assign(p.slots, 0);
    const std::size_t lists = static_cast<std::size_t>(kRows) * p.slots;
    s.state.assign(lists, RowSlot{-1, -1, 0, 0, 0, 0, 0, 0});
    if (s.lik.size() < lists * p.words) s.lik.resize(lists * p.words);
    s.keys.assign(lists * p.a->keep, 0);
    s.seedGenes.clear();
    s.seen.assign(p.a->genes, 0);
    const std::size_t seedWords = static_cast<std::size_t>(p.slots) * p.words * kTile;
    if (s.seedLess.size() < seedWords) s.seedLess.resize(seedWords, 0);
    s.seedQ.assign(static_cast<std::size_t>(p.slots) * kTile + kLanes, 0);
    s.seedL1.resize(static_cast<std::size_t>(p.slots) * kTile);
    s.seedL2.resize(static_cast<std::size_t>(p.slots) * kTile);
    s.tileGenes.resize(kTile);
    s.lessWords.resize(p.words);
    s.cellWords.assign(3 * std::size_t(p.words), 0);
    s.equalWords.resize(p.words);
    std::fill(s.segA, s.segA + kTile + kLanes, 0);
    std::fill(s.segC, s.segC + kTile + kLanes, 0);
    std::fill(s.segS, s.segS + kTile + kLanes, 0);
    return s;
}

// ------------------------------------------------------------------ one cell

// Every sample in order, as the kernel sums them.
float sampleOrderScore(const TripletCandidatesKernelArgs& a, unsigned i, unsigned j, unsigned k)
{
    float sums1[cell::kOrderings], sums2[cell::kOrderings];
    cell::tripletSampleOrderSums(a.class1, a.n1, a.m, i, j, k, sums1);
    cell::tripletSampleOrderSums(a.class2, a.n2, a.m, i, j, k, sums2);
    return cell::tripletScore(sums1, a.n1, sums2, a.n2);
}

// The words of a cell's three pairs: (i, k), (i, j) and (j, k), less and
// equal masks of each.
struct CellMasks {
    const Word *lik, *eik, *lij, *eij, *ljk, *ejk;
};

// From every mask of the three pairs; a class with three equal values in a
// sample in sample order. S is set to the cell's S where no pair has an
// equal value, to -1 otherwise.
__attribute__((always_inline)) inline float maskedBody(const Plan& p, unsigned slot, unsigned i,
                                                       unsigned j, const CellMasks& m,
                                                       std::int32_t& S)
{
    const TripletCandidatesKernelArgs& a = *p.a;
    cell::TripletClassCounts n[2] = {};
    n[0].samples = static_cast<int>(a.n1);
    n[1].samples = static_cast<int>(a.n2);
    for (unsigned q = 0; q < p.words; ++q)
        cell::tripletCountWord(m.lik[q], m.eik[q], m.lij[q], m.eij[q], m.ljk[q], m.ejk[q],
                               n[q < p.words1 ? 0 : 1]);
    float sums[2][cell::kOrderings];
    int u[2][cell::kOrderings];
    for (unsigned c = 0; c < 2; ++c) {
        if (n[c].allEqual > 0) {
            cell::tripletSampleOrderSums(c == 0 ? a.class1 : a.class2, c == 0 ? a.n1 : a.n2, a.m, i,
                                         j, p.k(slot), sums[c]);
        } else {
            cell::tripletHalfUnits(n[c], u[c]);
            cell::tripletSumsOfHalfUnits(u[c], sums[c]);
        }
    }
    S = -1;
    if (p.filter &&
        n[0].equalAC + n[0].equalBA + n[0].equalBC + n[1].equalAC + n[1].equalBA + n[1].equalBC ==
            0) {
        S = 0;
        for (int o = 0; o < cell::kOrderings; ++o) {
            const std::int32_t d = static_cast<std::int32_t>(a.n2) * (u[0][o] / 2) -
                                   static_cast<std::int32_t>(a.n1) * (u[1][o] / 2);
            S += d < 0 ? -d : d;
        }
    }
    return cell::tripletScore(sums[0], a.n1, sums[1], a.n2);
}

float maskedPortable(const Plan& p, unsigned slot, unsigned i, unsigned j, const CellMasks& m,
                     std::int32_t& S)
{
    return maskedBody(p, slot, i, j, m, S);
}

#if VELMORA_X86
VELMORA_AVX2_POPCNT float maskedFast(const Plan& p, unsigned slot, unsigned i, unsigned j,
                                     const CellMasks& m, std::int32_t& S)
{
    return maskedBody(p, slot, i, j, m, S);
}
#endif

float maskedScore(const Plan& p, unsigned slot, unsigned i, unsigned j, const CellMasks& m,
                  std::int32_t& S)
{
#if VELMORA_X86
    if (p.wordIsa != Isa::Portable) return maskedFast(p, slot, i, j, m, S);
#endif
    return maskedPortable(p, slot, i, j, m, S);
}

// The cell (i, j) from every mask: the pairs with the third gene from the
// launch's buffers, the pair (i, j)'s built here.
float maskedScore(const Plan& p, Scratch& w, unsigned slot, unsigned i, unsigned j, std::int32_t& S)
{
    const TripletCandidatesKernelArgs& a = *p.a;
    pairMaskWords(p.blocks, j, i, p.wordIsa, w.lessWords.data(), w.equalWords.data());
    const CellMasks m{a.less + p.at(slot, i), a.equal + p.at(slot, i), w.lessWords.data(),
                      w.equalWords.data(),    a.less + p.at(slot, j),  a.equal + p.at(slot, j)};
    return maskedScore(p, slot, i, j, m, S);
}

// A cell without equal values in its three pairs, from its counts: the
// class's six sums are the counts t_o (see the top of this file).
float pairwiseScore(const TripletCandidatesKernelArgs& a, const int A[2], const int C[2],
                    const int nL[2], const int pLij[2], const int pLjk[2])
{
    const int n[2] = {static_cast<int>(a.n1), static_cast<int>(a.n2)};
    float sums[2][cell::kOrderings];
    for (unsigned c = 0; c < 2; ++c) {
        const int t[cell::kOrderings] = {C[c] - A[c],
                                         nL[c] - C[c],
                                         A[c],
                                         pLjk[c] - C[c],
                                         n[c] - nL[c] - pLij[c] + A[c],
                                         pLij[c] - A[c] - pLjk[c] + C[c]};
        for (int o = 0; o < cell::kOrderings; ++o) sums[c][o] = static_cast<float>(t[o]);
    }
    return cell::tripletScore(sums[0], a.n1, sums[1], a.n2);
}

// A list entry's key: a cell whose S is below it comes after the entry for
// certain. The S of the entry itself where a larger S always means a larger
// float score; otherwise the S that keeps below its score minus the slack.
std::int32_t keyOf(const Plan& p, float v, std::int32_t S)
{
    if (p.integerKeys && S >= 0) return S;
    const double x = (static_cast<double>(v) - kScoreSlack) * p.scale;
    if (x <= 1.0) return 0;
    return static_cast<std::int32_t>(std::min(std::ceil(x) - 1.0, double(INT_MAX)));
}

// The largest S a cell may have and still be left out of a list: one below
// the smallest key of a full list (every entry comes before such a cell);
// -1, none, while the list is not full.
std::int32_t passFloor(const std::int32_t* keys, unsigned held, unsigned keep)
{
    if (held < keep) return -1;
    std::int32_t least = keys[0];
    for (unsigned q = 1; q < keep; ++q) least = std::min(least, keys[q]);
    return least - 1;
}

// One row's list for one slot: its cells in the launch's output, its keys
// and floor in the unit's scratch.
struct List {
    float* values;
    unsigned* columns;
    std::int32_t* keys;
    RowSlot* state;
    unsigned keep;

    bool has(unsigned j) const
    {
        for (unsigned q = 0; q < state->held; ++q)
            if (columns[q] == j) return true;
        return false;
    }

    // Puts (v, j) into the list in candidate order, with its key, and
    // renews the floor.
    void insert(float v, unsigned j, std::int32_t key)
    {
        if (!cell::pickable(v) || has(j)) return;
        unsigned n = state->held;
        unsigned at = n;
        while (at > 0 && cell::candidateBefore(v, j, values[at - 1], columns[at - 1])) --at;
        if (at >= keep) return;
        for (unsigned q = n < keep ? n : keep - 1; q > at; --q) {
            values[q] = values[q - 1];
            columns[q] = columns[q - 1];
            keys[q] = keys[q - 1];
        }
        values[at] = v;
        columns[at] = j;
        keys[at] = key;
        if (n < keep) state->held = ++n;
        state->floor = std::max(state->base, passFloor(keys, n, keep));
    }
};

// ------------------------------------------------------------------ a unit

// The columns of a tile: column c is gene genes[c], increasing in c; per
// slot s the masks (j, k) of its columns at kBase + s * kSlot (word q of
// column c at q * kStride + c) and their Q at qBase + s * qSlot.
struct Tile {
    const unsigned* genes;
    unsigned count;
    bool consecutive;  // genes[c] = genes[0] + c
    const Word* kBase;
    std::size_t kSlot, kStride;
    const std::int32_t* qBase;
    std::size_t qSlot;
    const int *l1Base, *l2Base;  // |Lbc| per class of column c for slot s at s * lSlot + c
    std::size_t lSlot;

    // The first column whose gene is above g, and the first whose gene is g
    // or above.
    unsigned above(unsigned g) const
    {
        if (consecutive) return g < genes[0] ? 0u : std::min(count, g - genes[0] + 1);
        return static_cast<unsigned>(std::upper_bound(genes, genes + count, g) - genes);
    }
    unsigned from(unsigned g) const
    {
        if (consecutive) return g < genes[0] ? 0u : std::min(count, g - genes[0]);
        return static_cast<unsigned>(std::lower_bound(genes, genes + count, g) - genes);
    }
};

class Unit {
public:
    Unit(const Plan& p, unsigned b0, unsigned b1)
        : p_(p),
          a_(*p.a),
          w_(threadScratch(p)),
          b0_(b0),
          i0_(a_.rowBegin + b0),
          // rows past the genes have no cell
          i1_(std::min(a_.rowBegin + b1, a_.genes))
    {}

    void run(unsigned b1);

private:
    List list(unsigned slot, unsigned i)
    {
        const std::size_t at =
            (static_cast<std::size_t>(slot) * p_.rows + (i - a_.rowBegin)) * a_.keep;
        const std::size_t own = static_cast<std::size_t>(slot) * kRows + (i - i0_);
        return {a_.values + at, a_.columns + at, w_.keys.data() + own * a_.keep,
                w_.state.data() + own, a_.keep};
    }

    void sampleOrder();
    void everyCellCounted();
    void chooseSeeds();
    Tile seedTile(unsigned first, unsigned count);
    void pairMasks(const Tile& tile);
    void pairFloors(const Tile& tile);
    void scan(const Tile& tile, Word skip);
    void offer(const Tile& tile, unsigned slot, unsigned row, Word pass, Word flagged);
    void publishLeaders();

    const Plan& p_;
    const TripletCandidatesKernelArgs& a_;
    Scratch& w_;
    unsigned b0_, i0_, i1_;
};

void Unit::run(unsigned b1)
{
    for (unsigned slot = 0; slot < p_.slots; ++slot)
        for (unsigned b = b0_; b < b1; ++b) {
            const std::size_t at = (static_cast<std::size_t>(slot) * p_.rows + b) * a_.keep;
            std::fill(a_.values + at, a_.values + at + a_.keep, 0.0f);
            std::fill(a_.columns + at, a_.columns + at + a_.keep, cell::kNoColumn);
        }
    if (i0_ >= i1_ || p_.slots == 0) return;
    if (p_.k(0) + 2 >= i1_) return;
    if (!p_.counting) return sampleOrder();
    if (!p_.filter) return everyCellCounted();

    // The pairs (i, k) side by side, as the tiles read them again and again.
    for (unsigned i = i0_; i < i1_; ++i)
        for (unsigned slot = 0; slot < p_.slots; ++slot) {
            if (p_.k(slot) + 1 >= i) break;
            const std::size_t own = static_cast<std::size_t>(slot) * kRows + (i - i0_);
            const std::size_t gi = static_cast<std::size_t>(slot) * a_.genes + i;
            RowSlot& r = w_.state[own];
            const std::int32_t n1 = static_cast<std::int32_t>(a_.n1);
            const std::int32_t n2 = static_cast<std::int32_t>(a_.n2);
            r.l1 = p_.less1[gi];
            r.l2 = p_.less2[gi];
            r.lr = n2 * r.l1 - n1 * r.l2;
            r.gr = n2 * (n1 - r.l1) - n1 * (n2 - r.l2);
            r.tie = p_.tie[gi];
            std::copy(a_.less + p_.at(slot, i), a_.less + p_.at(slot, i) + p_.words,
                      w_.lik.data() + own * p_.words);
        }
    chooseSeeds();
    const std::vector<unsigned>& seeds = w_.seedGenes;
    for (unsigned first = 0; first < seeds.size(); first += kTile) {
        const Tile tile =
            seedTile(first, std::min<unsigned>(kTile, static_cast<unsigned>(seeds.size()) - first));
        pairMasks(tile);
        if (first == 0 && p_.integerKeys) pairFloors(tile);
        scan(tile, 0);
    }
    const unsigned kMin = p_.k(0);
    for (unsigned j0 = kMin + 1; j0 + 1 < i1_; j0 += kTile) {
        const unsigned j1 = std::min(j0 + kTile, i1_ - 1);  // columns below the last row
        for (unsigned c = 0; c < kTile; ++c) w_.tileGenes[c] = j0 + c;
        const unsigned slots = p_.slots;
        Tile tile{w_.tileGenes.data(),
                  j1 - j0,
                  true,
                  p_.kLess.data() + j0,
                  std::size_t(p_.words) * p_.kStride,
                  p_.kStride,
                  p_.q.data() + j0,
                  p_.qStride,
                  p_.less1.data() + j0,
                  p_.less2.data() + j0,
                  a_.genes};
        // The seed tiles' columns are done.
        Word skip = 0;
        const std::vector<unsigned>& sorted = w_.seedSorted;
        for (auto s = std::lower_bound(sorted.begin(), sorted.end(), j0);
             s != sorted.end() && *s < j1; ++s)
            skip |= Word(1) << (*s - j0);
        for (unsigned slot = 0; slot < slots; ++slot) {
            Word ties = 0;
            const unsigned char* tie = p_.tie.data() + static_cast<std::size_t>(slot) * a_.genes;
            for (unsigned j = j0; j < j1; ++j)
                if (tie[j] != 0) ties |= Word(1) << (j - j0);
            w_.slotTie[slot] = ties;
        }
        pairMasks(tile);
        scan(tile, skip);
    }
    publishLeaders();
}

// Every cell in sample order (the launch says so, or a class is too large).
void Unit::sampleOrder()
{
    for (unsigned i = i0_; i < i1_; ++i)
        for (unsigned slot = 0; slot < p_.slots; ++slot) {
            const unsigned k = p_.k(slot);
            if (k + 1 >= i) break;
            List l = list(slot, i);
            for (unsigned j = k + 1; j < i; ++j) l.insert(sampleOrderScore(a_, i, j, k), j, 0);
        }
}

// Every cell from every mask, without the pruning test.
void Unit::everyCellCounted()
{
    for (unsigned i = i0_; i < i1_; ++i)
        for (unsigned slot = 0; slot < p_.slots; ++slot) {
            const unsigned k = p_.k(slot);
            if (k + 1 >= i) break;
            List l = list(slot, i);
            for (unsigned j = k + 1; j < i; ++j) {
                std::int32_t S;
                l.insert(maskedScore(p_, w_, slot, i, j, S), j, 0);
            }
        }
}

// The seed columns of this unit: the columns that led earlier units' lists,
// then the genes of each slot's strongest pairs, best first, as far as they
// can be a column of one of the unit's rows.
void Unit::chooseSeeds()
{
    std::vector<unsigned>& genes = w_.seedGenes;
    genes.clear();
    const unsigned kMin = p_.k(0);
    auto offer = [&](unsigned g) {
        if (g == cell::kNoColumn || g <= kMin || g + 1 >= i1_ || w_.seen[g] != 0 ||
            genes.size() >= kSeeds)
            return;
        w_.seen[g] = 1;
        genes.push_back(g);
    };
    for (unsigned h = 0; h < kLeaders; ++h) offer(p_.leaders[h].load(std::memory_order_relaxed));
    for (unsigned r = 0; r < kStrong; ++r)
        for (unsigned slot = 0; slot < p_.slots; ++slot)
            offer(p_.strong[static_cast<std::size_t>(slot) * kStrong + r]);
    for (unsigned g : genes) w_.seen[g] = 0;
    // Tiles in that order, each in increasing order of genes.
    for (std::size_t first = 0; first < genes.size(); first += kTile)
        std::sort(genes.begin() + first, genes.begin() + std::min(genes.size(), first + kTile));
    w_.seedSorted = genes;
    std::sort(w_.seedSorted.begin(), w_.seedSorted.end());
}

// Seed columns first .. first + count - 1 as a tile.
Tile Unit::seedTile(unsigned first, unsigned count)
{
    const unsigned* genes = w_.seedGenes.data() + first;
    const unsigned words = p_.words;
    for (unsigned slot = 0; slot < p_.slots; ++slot) {
        const Word* from = p_.kLess.data() + static_cast<std::size_t>(slot) * words * p_.kStride;
        Word* to = w_.seedLess.data() + static_cast<std::size_t>(slot) * words * kTile;
        std::int32_t* q = w_.seedQ.data() + static_cast<std::size_t>(slot) * kTile;
        int* l1 = w_.seedL1.data() + static_cast<std::size_t>(slot) * kTile;
        int* l2 = w_.seedL2.data() + static_cast<std::size_t>(slot) * kTile;
        const std::int32_t* qFrom = p_.q.data() + static_cast<std::size_t>(slot) * p_.qStride;
        const int* l1From = p_.less1.data() + static_cast<std::size_t>(slot) * a_.genes;
        const int* l2From = p_.less2.data() + static_cast<std::size_t>(slot) * a_.genes;
        const unsigned char* tie = p_.tie.data() + static_cast<std::size_t>(slot) * a_.genes;
        Word ties = 0;
        for (unsigned c = 0; c < count; ++c) {
            const unsigned g = genes[c];
            for (unsigned w = 0; w < words; ++w)
                to[std::size_t(w) * kTile + c] = from[w * p_.kStride + g];
            q[c] = qFrom[g];
            l1[c] = l1From[g];
            l2[c] = l2From[g];
            if (tie[g] != 0) ties |= Word(1) << c;
        }
        w_.slotTie[slot] = ties;
    }
    return Tile{genes, count,           false, w_.seedLess.data(), std::size_t(words) * kTile,
                kTile, w_.seedQ.data(), kTile, w_.seedL1.data(),   w_.seedL2.data(),
                kTile};
}

// The less masks of the pairs (i, j) of the tile for every row of the unit.
void Unit::pairMasks(const Tile& tile)
{
    for (unsigned i = i0_; i < i1_; ++i) {
        const unsigned row = i - i0_;
        const std::size_t cells = static_cast<std::size_t>(row) * kTile;
        PairRow out{w_.pairLess.data() + cells * p_.words,
                    w_.pairEqual.data() + cells * p_.words,
                    w_.pairP.data() + cells,
                    w_.pairL1.data() + cells,
                    w_.pairL2.data() + cells,
                    0};
        p_.pairRow(p_.blocks, p_.codes, i, tile.genes, 0, tile.from(i),
                   static_cast<std::int32_t>(a_.n1), static_cast<std::int32_t>(a_.n2), p_.isa, out);
        w_.pairTie[row] = out.ties;
    }
}

// Floors before any cell is listed. A cell without an equal value in its
// pairs has S >= 2 |Q| (the classes' orderings of j and k alone differ by
// that much), so where keep such cells of a row lie among the tile's columns,
// the keep-th largest 2 |Q| among them, T, is reached by keep cells the scan
// will list: a cell whose S is below T cannot enter. (That needs the integer
// keys: a larger S is a larger score.)
void Unit::pairFloors(const Tile& tile)
{
    const unsigned keep = a_.keep;
    const unsigned rows = i1_ - i0_;
    std::pair<std::int32_t, unsigned> order[kTile];  // (-|Q|, column)
    for (unsigned slot = 0; slot < p_.slots; ++slot) {
        const unsigned k = p_.k(slot);
        const unsigned lo = tile.above(k);
        if (lo >= tile.count) break;
        const std::int32_t* Q = tile.qBase + slot * tile.qSlot;
        unsigned n = 0;
        for (unsigned c = lo; c < tile.count; ++c)
            if (((w_.slotTie[slot] >> c) & 1u) == 0) order[n++] = {-std::abs(Q[c]), c};
        if (n < keep) continue;
        std::sort(order, order + n);
        for (unsigned row = 0; row < rows; ++row) {
            RowSlot& r = w_.state[static_cast<std::size_t>(slot) * kRows + row];
            const unsigned i = i0_ + row;
            if (k + 1 >= i || r.tie != 0) continue;
            unsigned found = 0;
            for (unsigned e = 0; e < n && found < keep; ++e) {
                const unsigned c = order[e].second;
                if (tile.genes[c] < i && ((w_.pairTie[row] >> c) & 1u) == 0) ++found;
                if (found == keep) {
                    r.base = std::max(r.base, -2 * order[e].first - 1);
                    r.floor = std::max(r.floor, r.base);
                }
            }
        }
    }
}

void Unit::scan(const Tile& tile, Word skip)
{
    if (tile.count == 0) return;
    const unsigned rows = i1_ - i0_;
    for (unsigned row = 0; row < rows; ++row) w_.hi[row] = tile.from(i0_ + row);
    const unsigned words = p_.words;
    RowsScan r;
    r.pairLess = w_.pairLess.data();
    r.P = w_.pairP.data();
    r.pairTie = w_.pairTie.data();
    r.hi = w_.hi;
    r.kStride = tile.kStride;
    r.skip = skip;
    r.rowEnd = rows;
    r.words1 = p_.words1;
    r.words2 = words - p_.words1;
    r.coef = p_.coef;
    r.segment = p_.segment;
    for (unsigned slot = 0; slot < p_.slots; ++slot) {
        r.lo = tile.above(p_.k(slot));
        if (r.lo >= tile.count) break;  // later slots have larger third genes
        const std::size_t own = static_cast<std::size_t>(slot) * kRows;
        r.state = w_.state.data() + own;
        r.lik = w_.lik.data() + own * words;
        r.kCols = tile.kBase + slot * tile.kSlot;
        r.Q = tile.qBase + slot * tile.qSlot;
        r.slotTie = w_.slotTie[slot];
        Word pass = 0, flagged = 0;
        for (unsigned row = p_.rowsFn(r, 0, pass, flagged); row < rows;
             row = p_.rowsFn(r, row + 1, pass, flagged))
            offer(tile, slot, row, pass, flagged);
    }
}

// The cells of one row and slot of a tile that the pruning test did not
// settle: flagged ones from every mask, passing ones from their counts.
void Unit::offer(const Tile& tile, unsigned slot, unsigned row, Word passing, Word flagged)
{
    const unsigned i = i0_ + row;
    List l = list(slot, i);
    const RowSlot& r = *l.state;
    const std::size_t cells = static_cast<std::size_t>(row) * kTile;
    const unsigned words = p_.words;
    {
        Segment g;
        g.lik = w_.lik.data() + (static_cast<std::size_t>(slot) * kRows + row) * words;
        g.pairRow = w_.pairLess.data() + cells * words;
        g.kCols = tile.kBase + slot * tile.kSlot;
        g.kStride = tile.kStride;
        g.P = w_.pairP.data() + cells;
        g.Q = tile.qBase + slot * tile.qSlot;
        g.words1 = p_.words1;
        g.words2 = words - p_.words1;
        g.t = {p_.coef, r.lr, r.gr, r.floor};
        p_.counts(g, passing | flagged, w_.segA, w_.segC, w_.segS);
    }
    if (flagged != 0) {
        // The masks of the three pairs from the unit's and the tile's copies;
        // a pair without an equal value has no equal bits.
        Word* lij = w_.cellWords.data();
        Word* ljk = lij + words;
        const Word* none = ljk + words;
        const std::size_t own = static_cast<std::size_t>(slot) * kRows + row;
        const Word* lik = w_.lik.data() + own * words;
        const Word* eik = r.tie != 0 ? a_.equal + p_.at(slot, i) : none;
        const Word* kCols = tile.kBase + slot * tile.kSlot;
        const unsigned char* jkTies = p_.tie.data() + static_cast<std::size_t>(slot) * a_.genes;
        for (Word todo = flagged; todo != 0; todo &= todo - 1) {
            const unsigned col = static_cast<unsigned>(__builtin_ctzll(todo));
            const unsigned j = tile.genes[col];
            const bool ijTie = ((w_.pairTie[row] >> col) & 1u) != 0;
            if (p_.integerKeys && !(r.tie != 0 && ijTie)) {
                // No sample has three equal values. A sample with an equal
                // value in one of the pairs has weights whose L1 distance
                // from the orderings the less masks alone count for it is
                // at most 1 (every pattern of three values, two of them
                // equal, checked), so it moves S by at most n2 (first
                // class) or n1: S with the ties is at most the S of the
                // less masks (from the pruning test) plus that much a
                // sample, and below the floor the cell cannot enter.
                unsigned ties = r.tie + jkTies[j];
                if (ijTie)
                    for (unsigned q = 0; q < words; ++q)
                        ties += static_cast<unsigned>(
                            cell::bitCount(w_.pairEqual[(cells + col) * words + q]));
                if (r.tie < kManyTies && jkTies[j] < kManyTies &&
                    std::int64_t(w_.segS[col]) + p_.widest * ties < std::int64_t(r.floor))
                    continue;
            }
            for (unsigned q = 0; q < words; ++q) {
                lij[q] = w_.pairLess[(cells * words) + std::size_t(q) * kTile + col];
                ljk[q] = kCols[q * tile.kStride + col];
            }
            const Word bit = Word(1) << col;
            const CellMasks m{
                lik,
                eik,
                lij,
                (w_.pairTie[row] & bit) != 0 ? w_.pairEqual.data() + (cells + col) * words : none,
                ljk,
                (w_.slotTie[slot] & bit) != 0 ? a_.equal + p_.at(slot, j) : none};
            std::int32_t S;
            const float v = maskedScore(p_, slot, i, j, m, S);
            l.insert(v, j, keyOf(p_, v, S));
        }
    }
    if (passing == 0) return;
    const int* L1 = tile.l1Base + slot * tile.lSlot;
    const int* L2 = tile.l2Base + slot * tile.lSlot;
    const int nL[2] = {r.l1, r.l2};
    // Larger S first, so that the floor rises as early as it can and the
    // cells after fall below it (with integer keys, once the list is full a
    // cell whose S is below the keep-th largest so far stops the rest). The
    // order is made a few cells at a time, as far as it is needed.
    std::uint64_t order[kTile];
    unsigned n = 0;
    for (Word todo = passing; todo != 0; todo &= todo - 1) {
        const unsigned col = static_cast<unsigned>(__builtin_ctzll(todo));
        order[n++] =
            (std::uint64_t(static_cast<std::uint32_t>(INT_MAX - w_.segS[col])) << 32) | col;
    }
    unsigned ordered = 0;
    for (unsigned e = 0; e < n; ++e) {
        if (e == ordered) {
            ordered = std::min(n, e + a_.keep + 2);
            std::partial_sort(order + e, order + ordered, order + n);
        }
        const unsigned col = static_cast<unsigned>(order[e] & 0xffffffffu);
        // The floor rises with every insertion.
        if (w_.segS[col] <= r.floor) break;
        const unsigned j = tile.genes[col];
        if (l.has(j)) continue;
        const int A[2] = {w_.segA[col] & 0xffff, w_.segA[col] >> 16};
        const int C[2] = {w_.segC[col] & 0xffff, w_.segC[col] >> 16};
        const int pLij[2] = {w_.pairL1[cells + col], w_.pairL2[cells + col]};
        const int pLjk[2] = {L1[col], L2[col]};
        const float v = pairwiseScore(a_, A, C, nL, pLij, pLjk);
        l.insert(v, j, keyOf(p_, v, w_.segS[col]));
    }
}

// The columns that lead this unit's lists most often, for the units after.
void Unit::publishLeaders()
{
    std::vector<unsigned> leading;
    for (unsigned slot = 0; slot < p_.slots; ++slot)
        for (unsigned i = i0_; i < i1_; ++i) {
            const List l = list(slot, i);
            for (unsigned q = 0; q < std::min(l.state->held, 2u); ++q)
                leading.push_back(l.columns[q]);
        }
    if (leading.empty()) return;
    std::sort(leading.begin(), leading.end());
    std::vector<std::pair<unsigned, unsigned>> tally;  // (count, column)
    for (std::size_t e = 0; e < leading.size();) {
        std::size_t f = e;
        while (f < leading.size() && leading[f] == leading[e]) ++f;
        tally.push_back({static_cast<unsigned>(f - e), leading[e]});
        e = f;
    }
    const std::size_t n = std::min<std::size_t>(kLeaders, tally.size());
    std::partial_sort(tally.begin(), tally.begin() + n, tally.end(),
                      [](const auto& x, const auto& y) {
                          return x.first != y.first ? x.first > y.first : x.second < y.second;
                      });
    for (std::size_t h = 0; h < n; ++h)
        p_.leaders[h].store(tally[h].second, std::memory_order_relaxed);
}

// A slot's tables of the pairs (g, k): the less masks word-major, the
// counts per class, Q and the samples with an equal value, for the genes a
// launch reads (above its first third gene; zeros past the last).
__attribute__((always_inline)) inline void slotTablesBody(Plan& p, unsigned s)
{
    const TripletCandidatesKernelArgs& a = *p.a;
    Word* wordMajor = p.kLess.data() + std::size_t(s) * p.words * p.kStride;
    for (unsigned q = 0; q < p.words; ++q)
        std::fill(wordMajor + q * p.kStride + a.genes, wordMajor + (q + 1) * p.kStride, Word(0));
    std::int32_t* qs = p.q.data() + std::size_t(s) * p.qStride;
    std::fill(qs + a.genes, qs + p.qStride, 0);
    for (unsigned g = p.k(0) + 1; g < a.genes; ++g) {
        const std::size_t at = p.at(s, g);
        int l1 = 0, l2 = 0;
        unsigned ties = 0;
        for (unsigned q = 0; q < p.words; ++q) {
            (q < p.words1 ? l1 : l2) += cell::bitCount(a.less[at + q]);
            ties += static_cast<unsigned>(cell::bitCount(a.equal[at + q]));
            wordMajor[q * p.kStride + g] = a.less[at + q];
        }
        const std::size_t idx = std::size_t(s) * a.genes + g;
        p.less1[idx] = l1;
        p.less2[idx] = l2;
        p.tie[idx] = static_cast<unsigned char>(std::min(ties, kManyTies));
        qs[g] = static_cast<std::int32_t>(a.n2) * l1 - static_cast<std::int32_t>(a.n1) * l2;
    }
}

using SlotTablesFn = void (*)(Plan&, unsigned);

void slotTablesPortable(Plan& p, unsigned s) { slotTablesBody(p, s); }

#if VELMORA_X86
VELMORA_AVX2_POPCNT void slotTablesPopcnt(Plan& p, unsigned s) { slotTablesBody(p, s); }
#else
void slotTablesPopcnt(Plan& p, unsigned s) { slotTablesBody(p, s); }
#endif

}  // namespace

bool tripletCandidatesKernel(const LaunchShape& shape, const TripletCandidatesKernelArgs& a,
                             const KernelExec& exec)
{
    if (!isTripletCandidatesShape(shape, a)) return false;
    Plan p;
    p.a = &a;
    p.rows = shape.grid.x;
    p.slots = static_cast<unsigned>(std::min<unsigned long long>(
        a.kCount, static_cast<unsigned long long>(shape.grid.y) * cell::kTripletSlotsPerBlock));
    p.words1 = a.words1;
    p.words = a.words1 + a.words2;
    p.isa = detail::effectiveWideIsa(exec);
    p.wordIsa = detail::effectiveIsa(exec);
    p.segment = chooseSegment(a.words1, a.words2, p.isa);
    p.rowsFn = chooseRows(a.words1, a.words2, p.isa);
#if VELMORA_X86
    if (p.wordIsa != Isa::Portable) p.counts = countsPopcnt;
#endif
    if (p.rows == 0) return true;
    p.counting = a.sampleOrder == 0 && a.n1 < cell::kTripletCountingLimit &&
                 a.n2 < cell::kTripletCountingLimit;
    p.filter = p.counting && a.n1 <= kFilterSamples && a.n2 <= kFilterSamples &&
               2ull * a.n1 * a.n2 < (1ull << 31);
    p.coef = static_cast<std::int32_t>((a.n2 & 0xffffu) | ((0x10000u - a.n1) << 16));
    p.scale = static_cast<double>(a.n1) * a.n2;
    p.widest = std::max(a.n1, a.n2);
    // Two cells' S differ by 1 at least, their float scores are within
    // kScoreSlack of S / (n1 n2): a larger S is a larger score while that
    // slack is well below half a step.
    p.integerKeys = p.filter && kScoreSlack * p.scale <= 0.5;
    p.qStride = a.genes + kTile;
    p.kStride = a.genes + kTile;

    p.leaders.reset(new std::atomic<unsigned>[kLeaders]);
    for (unsigned h = 0; h < kLeaders; ++h) p.leaders[h].store(cell::kNoColumn);
    if (p.counting && p.slots > 0) {
        // The launch reads the genes above its first third gene only.
        geneMajor(a.class1, a.class2, a.n1, a.n2, a.m, p.k(0) + 1, a.genes, exec, p.blocks);
        const unsigned n[2] = {a.n1, a.n2};
        p.pairRow = choosePairRow(
            p.isa, p.isa == Isa::Avx512 && geneCodes(p.blocks, n, a.genes, exec, p.codes), a.words1,
            a.words2);
        const std::size_t cells = static_cast<std::size_t>(p.slots) * a.genes;
        p.less1.obtain(cells);
        p.less2.obtain(cells);
        p.tie.obtain(cells);
        p.q.obtain(static_cast<std::size_t>(p.slots) * p.qStride);
        p.kLess.obtain(static_cast<std::size_t>(p.slots) * p.words * p.kStride);
        p.strong.assign(static_cast<std::size_t>(p.slots) * kStrong, cell::kNoColumn);
        const SlotTablesFn tables =
            p.wordIsa != Isa::Portable ? slotTablesPopcnt : slotTablesPortable;
        detail::forEachUnit(exec, p.slots, 20.0 * cells * p.words, [&](std::size_t s, unsigned) {
            tables(p, static_cast<unsigned>(s));
            // The strongest pairs (g, k), g > k: larger |Q| first, then the
            // smaller gene.
            std::pair<std::int32_t, unsigned> best[kStrong];
            unsigned n = 0;
            const std::int32_t* qs = p.q.data() + s * p.qStride;
            for (unsigned g = p.k(static_cast<unsigned>(s)) + 1; g < a.genes; ++g) {
                const std::pair<std::int32_t, unsigned> e{qs[g] < 0 ? -qs[g] : qs[g], g};
                if (n == kStrong && e.first <= best[n - 1].first) continue;
                unsigned at = n < kStrong ? n++ : kStrong - 1;
                while (at > 0 && best[at - 1].first < e.first) {
                    best[at] = best[at - 1];
                    --at;
                }
                best[at] = e;
            }
            for (unsigned r = 0; r < kStrong; ++r)
                p.strong[s * kStrong + r] = r < n ? best[r].second : cell::kNoColumn;
        });
    }

    const unsigned units = (p.rows + kRows - 1) / kRows;
    const double span = static_cast<double>(std::min(a.rowBegin + p.rows, a.genes));
    const double work = span * span * p.slots * p.words * 2.0 + 1e5;
    detail::forEachUnit(exec, units, work, [&](std::size_t u, unsigned) {
        // From the last rows down: they have the most columns.
        const unsigned b1 = p.rows - static_cast<unsigned>(u) * kRows;
        const unsigned b0 = b1 > kRows ? b1 - kRows : 0u;
        Unit(p, b0, b1).run(b1);
    });
    return true;
}

}  // namespace cpu
}  // namespace velmora
