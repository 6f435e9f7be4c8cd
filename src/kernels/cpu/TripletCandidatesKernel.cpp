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
// equal is summed in sample order; a launch with a NaN anywhere, or a class
// beyond the counting limit, sums every cell in sample order.
//
// Pruning. A row's candidates can only change for a cell that comes before
// its keep-th one. The exact L1 distance of the two classes' fractions,
// times n1 n2, is the integer S = sum over o of |n2 t1_o - n1 t2_o|, and the
// float score is within a few units in the last place of S / (n1 n2). So a
// cell whose S is clearly below the keep-th score of a full row cannot enter
// it; only the cells that pass this test (eight at a time, in vector lanes)
// get their float score, from the full counts and the kernel's per-cell
// arithmetic, and are inserted in candidate order. The lists are therefore
// exactly those of the plain loop.
//
// Work. Units of 64 rows, largest rows first, on the pool's threads. A unit
// walks the columns in tiles of 64: it builds the masks of the pairs (i, j)
// of the tile once and uses them for every slot; the masks of (i, k) and
// (j, k) come from the launch's mask buffer.
#include "kernels/CellMath.h"
#include "kernels/cpu/CpuKernels.h"
#include "kernels/cpu/TripletMasks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if VELMORA_X86
#define VELMORA_AVX2_POPCNT __attribute__((target("avx2,popcnt")))
#endif

namespace velmora {
namespace cpu {

namespace {

using Word = unsigned long long;

// Rows of a unit and columns of a pair tile.
constexpr unsigned kTile = 64;
// Lanes of the pruning test.
constexpr unsigned kLanes = 8;
// How far a counted float score may lie from the exact distance: far more
// than the few roundings of the fractions, differences and sum (below 3e-6).
constexpr double kScoreSlack = 1e-5;
// Class sizes up to which the pruning test's 16-bit products are exact.
constexpr unsigned kFilterSamples = 32767;
// Columns a unit scores first in each row.
constexpr unsigned kHot = 8;

struct Plan {
    const TripletCandidatesKernelArgs* a = nullptr;
    unsigned rows = 0, slots = 0, words = 0, words1 = 0;
    unsigned qStride = 0;      // genes + kTile: the column test reads whole lanes
    bool counting = false;     // no NaN, classes within the counting limit
    bool filter = false;       // the pruning test is exact
    bool integerKeys = false;  // a larger S always means a larger float score
    std::int32_t coef = 0;     // (n2, -n1) as two 16-bit halves
    double scale = 0.0;        // n1 n2
    Isa isa = Isa::Portable;
    std::vector<int> less1, less2;   // slots x genes: |x_g < x_k| per class
    std::vector<std::int32_t> q;     // slots x qStride: n2 less1 - n1 less2
    std::vector<unsigned char> tie;  // slots x genes: an equal value in some sample
    std::vector<Word> kLess;         // slots x words x kStride: the less masks, word-major
    std::size_t kStride = 0;         // genes + kTile, zeros past the genes
    // Per slot, columns that held good cells in the units done so far: a
    // unit scores them first in each of its rows, so that its lists start
    // near their final bounds. Which columns they are changes only the work,
    // never a list.
    std::unique_ptr<std::atomic<unsigned>[]> hot;  // slots x kHot
    GeneMajorBlocks blocks;

    unsigned k(unsigned slot) const { return a->kFirst + slot * a->kStride; }
    std::size_t at(unsigned slot, unsigned g) const
    {
        return (static_cast<std::size_t>(g) * a->kCount + slot) * words;
    }
};

struct Scratch {
    std::vector<Word> pairLess;       // kTile rows x words x kTile columns: pair (row, column)
    std::vector<Word> pairEqual;      // kTile rows x kTile columns x words
    std::vector<std::int32_t> pairP;  // kTile x kTile: n2 |Lba|1 - n1 |Lba|2
    std::vector<std::int32_t> pairL1, pairL2;  // kTile x kTile: |Lba| per class
    std::vector<std::int32_t> keys;            // kTile x slots x keep: see passFloor
    std::vector<Word> pairTie;                 // per row of the unit, one bit per column
    std::vector<Word> slotTie;                 // per slot, one bit per column of the tile
    std::vector<unsigned> held;                // kTile x slots: cells in each list
    std::vector<Word> gathered;                // one pair's words
    std::vector<Word> seedLess, seedEqual;     // the masks of a seeded pair
    alignas(32) std::int32_t segA[kTile + kLanes];
    alignas(32) std::int32_t segC[kTile + kLanes];
    alignas(32) std::int32_t segS[kTile + kLanes];  // S of each cell
};

Scratch& threadScratch(const Plan& p)
{
    thread_local Scratch s;
    const std::size_t pairWords = static_cast<std::size_t>(kTile) * kTile * p.words;
    if (s.pairLess.size() < pairWords) {
        s.pairLess.resize(pairWords);
        s.pairEqual.resize(pairWords);
    }
    s.pairP.assign(static_cast<std::size_t>(kTile) * kTile + kLanes, 0);
    s.pairL1.assign(static_cast<std::size_t>(kTile) * kTile, 0);
    s.pairL2.assign(static_cast<std::size_t>(kTile) * kTile, 0);
    s.keys.assign(static_cast<std::size_t>(kTile) * p.slots * p.a->keep, 0);
    s.pairTie.assign(kTile, 0);
    s.slotTie.assign(p.slots, 0);
    s.held.assign(static_cast<std::size_t>(kTile) * p.slots, 0);
    s.gathered.resize(p.words);
    s.seedLess.resize(p.words);
    s.seedEqual.resize(p.words);
    std::fill(s.segA, s.segA + kTile + kLanes, 0);
    std::fill(s.segC, s.segC + kTile + kLanes, 0);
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

// From every mask of the three pairs (lij and eij: the words of the pair
// (i, j)); a class with three equal values in a sample in sample order. S is
// set to the cell's S where no pair has an equal value, to -1 otherwise.
__attribute__((always_inline)) inline float maskedBody(const Plan& p, unsigned slot, unsigned i,
                                                       unsigned j, const Word* lij, const Word* eij,
                                                       std::int32_t& S)
{
    const TripletCandidatesKernelArgs& a = *p.a;
    const Word* lik = a.less + p.at(slot, i);
    const Word* eik = a.equal + p.at(slot, i);
    const Word* ljk = a.less + p.at(slot, j);
    const Word* ejk = a.equal + p.at(slot, j);
    cell::TripletClassCounts n[2] = {};
    n[0].samples = static_cast<int>(a.n1);
    n[1].samples = static_cast<int>(a.n2);
    for (unsigned q = 0; q < p.words; ++q)
        cell::tripletCountWord(lik[q], eik[q], lij[q], eij[q], ljk[q], ejk[q],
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

float maskedPortable(const Plan& p, unsigned slot, unsigned i, unsigned j, const Word* lij,
                     const Word* eij, std::int32_t& S)
{
    return maskedBody(p, slot, i, j, lij, eij, S);
}

#if VELMORA_X86
VELMORA_AVX2_POPCNT float maskedFast(const Plan& p, unsigned slot, unsigned i, unsigned j,
                                     const Word* lij, const Word* eij, std::int32_t& S)
{
    return maskedBody(p, slot, i, j, lij, eij, S);
}
#endif

float maskedScore(const Plan& p, unsigned slot, unsigned i, unsigned j, const Word* lij,
                  const Word* eij, std::int32_t& S)
{
#if VELMORA_X86
    if (p.isa == Isa::Avx2) return maskedFast(p, slot, i, j, lij, eij, S);
#endif
    return maskedPortable(p, slot, i, j, lij, eij, S);
}

// The cell (i, j) of a column tile (row of the unit, column of the tile).
float countedScore(const Plan& p, Scratch& w, unsigned slot, unsigned i, unsigned row, unsigned j,
                   unsigned col, std::int32_t& S)
{
    const Word* eij = w.pairEqual.data() + (static_cast<std::size_t>(row) * kTile + col) * p.words;
    const Word* lessRow = w.pairLess.data() + static_cast<std::size_t>(row) * p.words * kTile;
    for (unsigned q = 0; q < p.words; ++q) w.gathered[q] = lessRow[std::size_t(q) * kTile + col];
    return maskedScore(p, slot, i, j, w.gathered.data(), eij, S);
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

// Puts (v, j) into a list in candidate order, with its key (see passFloor);
// true when it went in.
bool insert(float* values, unsigned* columns, std::int32_t* keys, unsigned& held, unsigned keep,
            float v, unsigned j, std::int32_t key)
{
    if (!cell::pickable(v)) return false;
    for (unsigned q = 0; q < held; ++q)
        if (columns[q] == j) return false;  // seeded before
    unsigned at = held;
    while (at > 0 && cell::candidateBefore(v, j, values[at - 1], columns[at - 1])) --at;
    if (at >= keep) return false;
    for (unsigned q = held < keep ? held : keep - 1; q > at; --q) {
        values[q] = values[q - 1];
        columns[q] = columns[q - 1];
        keys[q] = keys[q - 1];
    }
    values[at] = v;
    columns[at] = j;
    keys[at] = key;
    if (held < keep) ++held;
    return true;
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

// ------------------------------------------------------------------ the hot loops

// The constants of a segment's pruning test.
struct RowTest {
    std::int32_t coef, lr, gr, floor;
};

// The cells from .. to - 1 of a column tile of one row and one slot: masks
// word-major (word q of column c at q * stride + c).
struct Segment {
    const Word* lik;      // the pair (i, k), words1 + words2 words
    const Word* pairRow;  // the pairs (i, j) of the tile, stride kTile
    const Word* kCols;    // the pairs (j, k) from the tile's first column on
    std::size_t kStride;
    const std::int32_t* P;  // per column: n2 |Lba|1 - n1 |Lba|2
    const std::int32_t* Q;  // per column: n2 |Lbc|1 - n1 |Lbc|2
    unsigned from, to;
    unsigned words1, words2;
    RowTest t;
};

// For each cell of groups of 8 columns covering from .. to - 1: packed
// counts A and C (first class | second class << 16) and S; returns the cells
// whose S exceeds the floor, bit c for column c (cells outside the range too).
using SegmentFn = Word (*)(const Segment&, std::int32_t* A, std::int32_t* C, std::int32_t* S);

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

Word segmentPortable(const Segment& g, std::int32_t* A, std::int32_t* C, std::int32_t* S)
{
    const unsigned words = g.words1 + g.words2;
    Word bits = 0;
    for (unsigned c = g.from / kLanes * kLanes; c < g.to; ++c) {
        int a[2] = {0, 0}, b[2] = {0, 0};
        for (unsigned q = 0; q < words; ++q) {
            const unsigned cls = q < g.words1 ? 0 : 1;
            a[cls] += __builtin_popcountll(g.lik[q] & g.pairRow[q * kTile + c]);
            b[cls] += __builtin_popcountll(g.lik[q] & g.kCols[q * g.kStride + c]);
        }
        A[c] = a[0] | (a[1] << 16);
        C[c] = b[0] | (b[1] << 16);
        S[c] = cellS(A[c], C[c], g.P[c], g.Q[c], g.t);
        if (S[c] > g.t.floor) bits |= Word(1) << c;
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
// faster than four POPCNT (measured in the benchmark's notes).
template <unsigned W1, unsigned W2>
VELMORA_AVX2 Word segmentAvx2(const Segment& g, std::int32_t* A, std::int32_t* C, std::int32_t* S)
{
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i coef = _mm256_set1_epi32(g.t.coef);
    const __m256i lr = _mm256_set1_epi32(g.t.lr);
    const __m256i gr = _mm256_set1_epi32(g.t.gr);
    const __m256i floor = _mm256_set1_epi32(g.t.floor);
    Word bits = 0;
    for (unsigned c = g.from / kLanes * kLanes; c < g.to; c += kLanes) {
        __m256i a0, c0, a1, c1;
        fourCells<W1, W2>(g, c, a0, c0);
        fourCells<W1, W2>(g, c + 4, a1, c1);
        const __m256i a = _mm256_inserti128_si256(
            _mm256_permutevar8x32_epi32(a0, even),
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(a1, even)), 1);
        const __m256i cc = _mm256_inserti128_si256(
            _mm256_permutevar8x32_epi32(c0, even),
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(c1, even)), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(A + c), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(C + c), cc);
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
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(S + c), s);
        const unsigned pass = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(s, floor))));
        bits |= Word(pass) << c;
    }
    return bits;
}
#endif

SegmentFn chooseSegment(unsigned words1, unsigned words2, Isa isa)
{
#if VELMORA_X86
    if (isa == Isa::Avx2) {
        using Fn = SegmentFn;
        static const Fn table[4][4] = {
            {segmentAvx2<1, 1>, segmentAvx2<1, 2>, segmentAvx2<1, 3>, segmentAvx2<1, 4>},
            {segmentAvx2<2, 1>, segmentAvx2<2, 2>, segmentAvx2<2, 3>, segmentAvx2<2, 4>},
            {segmentAvx2<3, 1>, segmentAvx2<3, 2>, segmentAvx2<3, 3>, segmentAvx2<3, 4>},
            {segmentAvx2<4, 1>, segmentAvx2<4, 2>, segmentAvx2<4, 3>, segmentAvx2<4, 4>},
        };
        if (words1 >= 1 && words1 <= 4 && words2 >= 1 && words2 <= 4)
            return table[words1 - 1][words2 - 1];
        return segmentAvx2<0, 0>;
    }
#endif
    (void)words1;
    (void)words2;
    (void)isa;
    return segmentPortable;
}

// ------------------------------------------------------------------ a unit

// Rows rowBegin + b0 .. rowBegin + b1 - 1 of the launch.
void runUnit(const Plan& p, unsigned b0, unsigned b1, SegmentFn segment)
{
    const TripletCandidatesKernelArgs& a = *p.a;
    Scratch& w = threadScratch(p);
    const unsigned keep = a.keep;
    const unsigned words = p.words;
    auto listAt = [&](unsigned slot, unsigned b) {
        return (static_cast<std::size_t>(slot) * p.rows + b) * keep;
    };
    for (unsigned slot = 0; slot < p.slots; ++slot)
        for (unsigned b = b0; b < b1; ++b) {
            std::fill(a.values + listAt(slot, b), a.values + listAt(slot, b) + keep, 0.0f);
            std::fill(a.columns + listAt(slot, b), a.columns + listAt(slot, b) + keep,
                      cell::kNoColumn);
        }
    const unsigned i0 = a.rowBegin + b0;
    const unsigned i1 = std::min(a.rowBegin + b1, a.genes);  // rows past the genes have no cell
    if (i0 >= i1 || p.slots == 0) return;
    const unsigned kMin = p.k(0);
    if (kMin + 2 >= i1) return;

    if (!p.counting) {
        for (unsigned i = i0; i < i1; ++i)
            for (unsigned slot = 0; slot < p.slots; ++slot) {
                const unsigned k = p.k(slot);
                if (k + 1 >= i) break;
                const std::size_t list = listAt(slot, i - a.rowBegin);
                const std::size_t own = static_cast<std::size_t>(i - i0) * p.slots + slot;
                for (unsigned j = k + 1; j < i; ++j)
                    insert(a.values + list, a.columns + list, w.keys.data() + own * keep,
                           w.held[own], keep, sampleOrderScore(a, i, j, k), j, 0);
            }
        return;
    }

    // The hot columns first.
    for (unsigned i = i0; i < i1; ++i)
        for (unsigned slot = 0; slot < p.slots; ++slot) {
            const unsigned k = p.k(slot);
            if (k + 1 >= i) break;
            const std::size_t list = listAt(slot, i - a.rowBegin);
            const std::size_t own = static_cast<std::size_t>(i - i0) * p.slots + slot;
            for (unsigned h = 0; h < kHot; ++h) {
                const unsigned j =
                    p.hot[std::size_t(slot) * kHot + h].load(std::memory_order_relaxed);
                if (j <= k || j >= i) continue;
                pairMaskWords(p.blocks, j, i, p.isa, w.seedLess.data(), w.seedEqual.data());
                std::int32_t S;
                const float v =
                    maskedScore(p, slot, i, j, w.seedLess.data(), w.seedEqual.data(), S);
                insert(a.values + list, a.columns + list, w.keys.data() + own * keep, w.held[own],
                       keep, v, j, keyOf(p, v, S));
            }
        }

    Word less[64], equal[64];
    std::vector<Word> wide;  // for pairs of more than 64 words
    if (words > 64) wide.resize(2 * std::size_t(words));
    Word* lessWords = words > 64 ? wide.data() : less;
    Word* equalWords = words > 64 ? wide.data() + words : equal;
    for (unsigned j0 = kMin + 1; j0 + 1 < i1; j0 += kTile) {
        const unsigned j1 = std::min(j0 + kTile, i1 - 1);  // columns below the last row
        // The pairs (i, j), j < i, of the tile.
        for (unsigned i = i0; i < i1; ++i) {
            const unsigned row = i - i0;
            Word* lessRow = w.pairLess.data() + static_cast<std::size_t>(row) * words * kTile;
            Word ties = 0;
            for (unsigned j = j0; j < j1 && j < i; ++j) {
                const unsigned col = j - j0;
                pairMaskWords(p.blocks, j, i, p.isa, lessWords, equalWords);
                int l1 = 0, l2 = 0;
                Word anyEqual = 0;
                Word* eq =
                    w.pairEqual.data() + (static_cast<std::size_t>(row) * kTile + col) * words;
                for (unsigned q = 0; q < words; ++q) {
                    lessRow[std::size_t(q) * kTile + col] = lessWords[q];
                    eq[q] = equalWords[q];
                    (q < p.words1 ? l1 : l2) += __builtin_popcountll(lessWords[q]);
                    anyEqual |= equalWords[q];
                }
                const std::size_t cell = static_cast<std::size_t>(row) * kTile + col;
                w.pairP[cell] =
                    static_cast<std::int32_t>(a.n2) * l1 - static_cast<std::int32_t>(a.n1) * l2;
                w.pairL1[cell] = l1;
                w.pairL2[cell] = l2;
                if (anyEqual != 0) ties |= Word(1) << col;
            }
            w.pairTie[row] = ties;
        }
        for (unsigned slot = 0; slot < p.slots; ++slot) {
            Word ties = 0;
            const unsigned char* tie = p.tie.data() + static_cast<std::size_t>(slot) * a.genes;
            for (unsigned j = j0; j < j1; ++j)
                if (tie[j] != 0) ties |= Word(1) << (j - j0);
            w.slotTie[slot] = ties;
        }

        for (unsigned i = std::max(i0, j0 + 1); i < i1; ++i) {
            const unsigned row = i - i0;
            const unsigned hi = std::min(j1, i);
            for (unsigned slot = 0; slot < p.slots; ++slot) {
                const unsigned k = p.k(slot);
                const unsigned lo = std::max(j0, k + 1);
                if (lo >= hi) break;  // later slots have larger third genes
                const std::size_t list = listAt(slot, i - a.rowBegin);
                float* values = a.values + list;
                unsigned* columns = a.columns + list;
                const std::size_t own = static_cast<std::size_t>(row) * p.slots + slot;
                unsigned& held = w.held[own];
                std::int32_t* keys = w.keys.data() + own * keep;
                const std::size_t gi = static_cast<std::size_t>(slot) * a.genes + i;
                if (!p.filter || p.tie[gi] != 0) {
                    for (unsigned j = lo; j < hi; ++j) {
                        std::int32_t S;
                        const float v = countedScore(p, w, slot, i, row, j, j - j0, S);
                        insert(values, columns, keys, held, keep, v, j, keyOf(p, v, S));
                    }
                    continue;
                }
                const std::int32_t n1 = static_cast<std::int32_t>(a.n1);
                const std::int32_t n2 = static_cast<std::int32_t>(a.n2);
                const std::int32_t l1 = p.less1[gi], l2 = p.less2[gi];
                Segment g;
                g.lik = a.less + p.at(slot, i);
                g.pairRow = w.pairLess.data() + static_cast<std::size_t>(row) * words * kTile;
                g.kCols = p.kLess.data() + static_cast<std::size_t>(slot) * words * p.kStride + j0;
                g.kStride = p.kStride;
                g.P = w.pairP.data() + static_cast<std::size_t>(row) * kTile;
                g.Q = p.q.data() + static_cast<std::size_t>(slot) * p.qStride + j0;
                g.from = lo - j0;
                g.to = hi - j0;
                g.words1 = p.words1;
                g.words2 = words - p.words1;
                g.t.coef = p.coef;
                g.t.lr = n2 * l1 - n1 * l2;
                g.t.gr = n2 * (n1 - l1) - n1 * (n2 - l2);
                g.t.floor = passFloor(keys, held, keep);
                const Word valid =
                    (g.to == kTile ? ~Word(0) : (Word(1) << g.to) - 1) & ~((Word(1) << g.from) - 1);
                const Word flagged = (w.pairTie[row] | w.slotTie[slot]) & valid;
                Word passing = segment(g, w.segA, w.segC, w.segS) & valid & ~flagged;
                if (passing == 0 && flagged == 0) continue;
                // A cell already listed (a hot column) is not offered again.
                for (unsigned q = 0; q < held; ++q)
                    if (columns[q] >= j0 && columns[q] < j0 + kTile)
                        passing &= ~(Word(1) << (columns[q] - j0));
                // Where a larger S is a larger score, the keep-th largest S
                // among the list and the passing cells bounds the rest of
                // them too.
                if (p.integerKeys && (passing & (passing - 1)) != 0) {
                    std::int32_t top[cell::kTripletMaxKeep];
                    unsigned n = 0;
                    auto offer = [&](std::int32_t v) {
                        if (n == keep && v <= top[keep - 1]) return;
                        unsigned at = n < keep ? n++ : keep - 1;
                        while (at > 0 && top[at - 1] < v) {
                            top[at] = top[at - 1];
                            --at;
                        }
                        top[at] = v;
                    };
                    for (unsigned q = 0; q < held; ++q) offer(keys[q]);
                    for (Word b = passing; b != 0; b &= b - 1) offer(w.segS[__builtin_ctzll(b)]);
                    if (n == keep)
                        for (Word b = passing; b != 0; b &= b - 1) {
                            const unsigned col = static_cast<unsigned>(__builtin_ctzll(b));
                            if (w.segS[col] < top[keep - 1]) passing &= ~(Word(1) << col);
                        }
                }
                const std::int32_t* L1 = w.pairL1.data() + static_cast<std::size_t>(row) * kTile;
                const std::int32_t* L2 = w.pairL2.data() + static_cast<std::size_t>(row) * kTile;
                const int* Q1 = p.less1.data() + static_cast<std::size_t>(slot) * a.genes;
                const int* Q2 = p.less2.data() + static_cast<std::size_t>(slot) * a.genes;
                const int nL[2] = {l1, l2};
                for (Word todo = passing | flagged; todo != 0; todo &= todo - 1) {
                    const unsigned col = static_cast<unsigned>(__builtin_ctzll(todo)), j = j0 + col;
                    float v;
                    std::int32_t key;
                    if ((flagged >> col) & 1u) {
                        std::int32_t S;
                        v = countedScore(p, w, slot, i, row, j, col, S);
                        key = keyOf(p, v, S);
                    } else {
                        const int A[2] = {w.segA[col] & 0xffff, w.segA[col] >> 16};
                        const int C[2] = {w.segC[col] & 0xffff, w.segC[col] >> 16};
                        const int pLij[2] = {L1[col], L2[col]};
                        const int pLjk[2] = {Q1[j], Q2[j]};
                        v = pairwiseScore(a, A, C, nL, pLij, pLjk);
                        key = keyOf(p, v, w.segS[col]);
                    }
                    insert(values, columns, keys, held, keep, v, j, key);
                }
            }
        }
    }

    // The columns that lead this unit's lists most often, for the next units.
    std::vector<std::pair<unsigned, unsigned>> tally;  // (count, column)
    for (unsigned slot = 0; slot < p.slots; ++slot) {
        tally.clear();
        for (unsigned i = i0; i < i1; ++i) {
            const std::size_t list = listAt(slot, i - a.rowBegin);
            for (unsigned q = 0; q < std::min(keep, 2u); ++q) {
                const unsigned c = a.columns[list + q];
                if (c == cell::kNoColumn) break;
                auto it = std::find_if(tally.begin(), tally.end(),
                                       [c](const auto& t) { return t.second == c; });
                if (it == tally.end())
                    tally.push_back({1u, c});
                else
                    ++it->first;
            }
        }
        std::sort(tally.begin(), tally.end(), [](const auto& x, const auto& y) {
            return x.first != y.first ? x.first > y.first : x.second < y.second;
        });
        for (unsigned h = 0; h < kHot && h < tally.size(); ++h)
            p.hot[std::size_t(slot) * kHot + h].store(tally[h].second, std::memory_order_relaxed);
    }
}

bool hasNaN(const float* x, std::size_t count)
{
    bool found = false;
    for (std::size_t e = 0; e < count; ++e) found |= x[e] != x[e];
    return found;
}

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
    p.isa = detail::effectiveIsa(exec);
    if (p.rows == 0) return true;
    p.counting = a.sampleOrder == 0 && a.n1 < cell::kTripletCountingLimit &&
                 a.n2 < cell::kTripletCountingLimit &&
                 !hasNaN(a.class1, static_cast<std::size_t>(a.n1) * a.m) &&
                 !hasNaN(a.class2, static_cast<std::size_t>(a.n2) * a.m);
    p.filter = p.counting && a.n1 <= kFilterSamples && a.n2 <= kFilterSamples &&
               2ull * a.n1 * a.n2 < (1ull << 31);
    p.coef = static_cast<std::int32_t>((a.n2 & 0xffffu) | ((0x10000u - a.n1) << 16));
    p.scale = static_cast<double>(a.n1) * a.n2;
    // Two cells' S differ by 1 at least, their float scores are within
    // kScoreSlack of S / (n1 n2): a larger S is a larger score while that
    // slack is well below half a step.
    p.integerKeys = p.filter && kScoreSlack * p.scale <= 0.5;
    p.qStride = a.genes + kTile;
    p.kStride = a.genes + kTile;

    p.hot.reset(new std::atomic<unsigned>[std::size_t(p.slots) * kHot]);
    // Before any unit is done: the genes just above the third gene (a
    // filtered search lists its genes by the filter's order, best first).
    for (unsigned slot = 0; slot < p.slots; ++slot)
        for (unsigned h = 0; h < kHot; ++h)
            p.hot[std::size_t(slot) * kHot + h].store(p.k(slot) + 1 + h, std::memory_order_relaxed);
    if (p.counting && p.slots > 0) {
        geneMajor(a.class1, a.class2, a.n1, a.n2, a.m, a.genes, p.blocks);
        const std::size_t cells = static_cast<std::size_t>(p.slots) * a.genes;
        p.less1.assign(cells, 0);
        p.less2.assign(cells, 0);
        p.tie.assign(cells, 0);
        p.q.assign(static_cast<std::size_t>(p.slots) * p.qStride, 0);
        p.kLess.assign(static_cast<std::size_t>(p.slots) * p.words * p.kStride, 0);
        detail::forEachUnit(exec, p.slots, 20.0 * cells * p.words, [&](std::size_t s, unsigned) {
            Word* wordMajor = p.kLess.data() + s * p.words * p.kStride;
            for (unsigned g = 0; g < a.genes; ++g) {
                const std::size_t at = p.at(static_cast<unsigned>(s), g);
                int l1 = 0, l2 = 0;
                Word anyEqual = 0;
                for (unsigned q = 0; q < p.words; ++q) {
                    (q < p.words1 ? l1 : l2) += cell::bitCount(a.less[at + q]);
                    anyEqual |= a.equal[at + q];
                    wordMajor[q * p.kStride + g] = a.less[at + q];
                }
                const std::size_t idx = s * a.genes + g;
                p.less1[idx] = l1;
                p.less2[idx] = l2;
                p.tie[idx] = anyEqual != 0;
                p.q[s * p.qStride + g] =
                    static_cast<std::int32_t>(a.n2) * l1 - static_cast<std::int32_t>(a.n1) * l2;
            }
        });
    }

    const SegmentFn segment = chooseSegment(a.words1, a.words2, p.isa);
    const unsigned units = (p.rows + kTile - 1) / kTile;
    const double span = static_cast<double>(std::min(a.rowBegin + p.rows, a.genes));
    const double work = span * span * p.slots * p.words * 2.0 + 1e5;
    detail::forEachUnit(exec, units, work, [&](std::size_t u, unsigned) {
        // From the last rows down: they have the most columns.
        const unsigned b1 = p.rows - static_cast<unsigned>(u) * kTile;
        const unsigned b0 = b1 > kTile ? b1 - kTile : 0u;
        runUnit(p, b0, b1, segment);
    });
    return true;
}

}  // namespace cpu
}  // namespace velmora
