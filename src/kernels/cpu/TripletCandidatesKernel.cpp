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
#include <climits>
#include <cmath>
#include <cstdint>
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

struct Plan {
    const TripletCandidatesKernelArgs* a = nullptr;
    unsigned rows = 0, slots = 0, words = 0, words1 = 0;
    unsigned qStride = 0;   // genes + kTile: the column test reads whole lanes
    bool counting = false;  // no NaN, classes within the counting limit
    bool filter = false;    // the pruning test is exact
    bool integerKeys = false;  // a larger S always means a larger float score
    std::int32_t coef = 0;  // (n2, -n1) as two 16-bit halves
    double scale = 0.0;     // n1 n2
    Isa isa = Isa::Portable;
    std::vector<int> less1, less2;   // slots x genes: |x_g < x_k| per class
    std::vector<std::int32_t> q;     // slots x qStride: n2 less1 - n1 less2
    std::vector<unsigned char> tie;  // slots x genes: an equal value in some sample
    GeneMajorBlocks blocks;

    unsigned k(unsigned slot) const { return a->kFirst + slot * a->kStride; }
    std::size_t at(unsigned slot, unsigned g) const
    {
        return (static_cast<std::size_t>(slot) * a->genes + g) * words;
    }
};

struct Scratch {
    std::vector<Word> pairLess, pairEqual;  // kTile x kTile x words: pair (row, column)
    std::vector<std::int32_t> pairP;        // kTile x kTile: n2 |Lba|1 - n1 |Lba|2
    std::vector<std::int32_t> pairL1, pairL2;  // kTile x kTile: |Lba| per class
    std::vector<std::int32_t> keys;         // kTile x slots x keep: see passFloor
    std::vector<Word> pairTie;              // per row of the unit, one bit per column
    std::vector<Word> slotTie;              // per slot, one bit per column of the tile
    std::vector<unsigned> held;             // kTile x slots: cells in each list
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

// From every mask of the three pairs; a class with three equal values in a
// sample in sample order.
__attribute__((always_inline)) inline float countedBody(const Plan& p, const Scratch& w,
                                                        unsigned slot, unsigned i, unsigned row,
                                                        unsigned j, unsigned col)
{
    const TripletCandidatesKernelArgs& a = *p.a;
    const Word* lik = a.less + p.at(slot, i);
    const Word* eik = a.equal + p.at(slot, i);
    const Word* ljk = a.less + p.at(slot, j);
    const Word* ejk = a.equal + p.at(slot, j);
    const std::size_t pair = (static_cast<std::size_t>(row) * kTile + col) * p.words;
    const Word* lij = w.pairLess.data() + pair;
    const Word* eij = w.pairEqual.data() + pair;
    cell::TripletClassCounts n[2] = {};
    n[0].samples = static_cast<int>(a.n1);
    n[1].samples = static_cast<int>(a.n2);
    for (unsigned q = 0; q < p.words; ++q)
        cell::tripletCountWord(lik[q], eik[q], lij[q], eij[q], ljk[q], ejk[q],
                               n[q < p.words1 ? 0 : 1]);
    float sums[2][cell::kOrderings];
    for (unsigned c = 0; c < 2; ++c) {
        if (n[c].allEqual > 0) {
            cell::tripletSampleOrderSums(c == 0 ? a.class1 : a.class2, c == 0 ? a.n1 : a.n2, a.m,
                                         i, j, p.k(slot), sums[c]);
        } else {
            int u[cell::kOrderings];
            cell::tripletHalfUnits(n[c], u);
            cell::tripletSumsOfHalfUnits(u, sums[c]);
        }
    }
    return cell::tripletScore(sums[0], a.n1, sums[1], a.n2);
}

float countedPortable(const Plan& p, const Scratch& w, unsigned slot, unsigned i, unsigned row,
                      unsigned j, unsigned col)
{
    return countedBody(p, w, slot, i, row, j, col);
}

#if VELMORA_X86
VELMORA_AVX2_POPCNT float countedFast(const Plan& p, const Scratch& w, unsigned slot, unsigned i,
                                      unsigned row, unsigned j, unsigned col)
{
    return countedBody(p, w, slot, i, row, j, col);
}
#endif

float countedScore(const Plan& p, const Scratch& w, unsigned slot, unsigned i, unsigned row,
                   unsigned j, unsigned col)
{
#if VELMORA_X86
    if (p.isa == Isa::Avx2) return countedFast(p, w, slot, i, row, j, col);
#endif
    return countedPortable(p, w, slot, i, row, j, col);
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

// Packed counts (first class | second class << 16) of A and C for the columns
// from .. to - 1 of a tile. W1, W2: words per class, 0 for any.
template <unsigned W1, unsigned W2>
__attribute__((always_inline)) inline void countBody(const Word* lik, const Word* pairRow,
                                                     const Word* kRow, unsigned from, unsigned to,
                                                     unsigned words1, unsigned words2,
                                                     std::int32_t* A, std::int32_t* C)
{
    const unsigned w1 = W1 != 0 ? W1 : words1;
    const unsigned w2 = W1 != 0 ? W2 : words2;
    const unsigned words = w1 + w2;
    Word r[W1 != 0 ? W1 + W2 : 1];
    if (W1 != 0)
        for (unsigned q = 0; q < words; ++q) r[q] = lik[q];
    for (unsigned c = from; c < to; ++c) {
        const Word* lij = pairRow + static_cast<std::size_t>(c) * words;
        const Word* ljk = kRow + static_cast<std::size_t>(c) * words;
        int a1 = 0, c1 = 0, a2 = 0, c2 = 0;
        for (unsigned q = 0; q < w1; ++q) {
            const Word rq = W1 != 0 ? r[q] : lik[q];
            a1 += __builtin_popcountll(rq & lij[q]);
            c1 += __builtin_popcountll(rq & ljk[q]);
        }
        for (unsigned q = w1; q < words; ++q) {
            const Word rq = W1 != 0 ? r[q] : lik[q];
            a2 += __builtin_popcountll(rq & lij[q]);
            c2 += __builtin_popcountll(rq & ljk[q]);
        }
        A[c] = a1 | (a2 << 16);
        C[c] = c1 | (c2 << 16);
    }
}

using CountFn = void (*)(const Word*, const Word*, const Word*, unsigned, unsigned, unsigned,
                         unsigned, std::int32_t*, std::int32_t*);

template <unsigned W1, unsigned W2>
void countPortable(const Word* lik, const Word* pairRow, const Word* kRow, unsigned from,
                   unsigned to, unsigned words1, unsigned words2, std::int32_t* A, std::int32_t* C)
{
    countBody<W1, W2>(lik, pairRow, kRow, from, to, words1, words2, A, C);
}

#if VELMORA_X86
template <unsigned W1, unsigned W2>
VELMORA_AVX2_POPCNT void countFast(const Word* lik, const Word* pairRow, const Word* kRow,
                                   unsigned from, unsigned to, unsigned words1, unsigned words2,
                                   std::int32_t* A, std::int32_t* C)
{
    countBody<W1, W2>(lik, pairRow, kRow, from, to, words1, words2, A, C);
}
#endif

template <unsigned W1, unsigned W2>
CountFn countFor(Isa isa)
{
#if VELMORA_X86
    if (isa == Isa::Avx2) return countFast<W1, W2>;
#endif
    (void)isa;
    return countPortable<W1, W2>;
}

// Word counts up to 4 per class have loops of their own.
CountFn chooseCount(unsigned words1, unsigned words2, Isa isa)
{
    using Row = CountFn (*)(Isa);
    static const Row table[4][4] = {
        {countFor<1, 1>, countFor<1, 2>, countFor<1, 3>, countFor<1, 4>},
        {countFor<2, 1>, countFor<2, 2>, countFor<2, 3>, countFor<2, 4>},
        {countFor<3, 1>, countFor<3, 2>, countFor<3, 3>, countFor<3, 4>},
        {countFor<4, 1>, countFor<4, 2>, countFor<4, 3>, countFor<4, 4>},
    };
    if (words1 >= 1 && words1 <= 4 && words2 >= 1 && words2 <= 4)
        return table[words1 - 1][words2 - 1](isa);
    return countFor<0, 0>(isa);
}

// The row's and column's constants of the pruning test.
struct RowTest {
    std::int32_t coef, lr, gr, floor;
};

// Lanes (bit l: column c + l) whose S exceeds the floor.
unsigned passPortable(const std::int32_t* A, const std::int32_t* C, const std::int32_t* P,
                      const std::int32_t* Q, const RowTest& t, std::int32_t* S)
{
    const std::int32_t n2 = static_cast<std::int16_t>(t.coef & 0xffff);
    const std::int32_t minusN1 = t.coef >> 16;
    unsigned bits = 0;
    for (unsigned l = 0; l < kLanes; ++l) {
        const std::int32_t x = n2 * (A[l] & 0xffff) + minusN1 * (A[l] >> 16);
        const std::int32_t y = n2 * (C[l] & 0xffff) + minusN1 * (C[l] >> 16);
        const std::int32_t e[6] = {y - x,          t.lr - y,         x,
                                   Q[l] - y,       x + t.gr - P[l],  P[l] - Q[l] + y - x};
        std::int32_t s = 0;
        for (std::int32_t v : e) s += v < 0 ? -v : v;
        S[l] = s;
        if (s > t.floor) bits |= 1u << l;
    }
    return bits;
}

#if VELMORA_X86
VELMORA_AVX2 unsigned passAvx2(const std::int32_t* A, const std::int32_t* C,
                               const std::int32_t* P, const std::int32_t* Q, const RowTest& t,
                               std::int32_t* S)
{
    const __m256i coef = _mm256_set1_epi32(t.coef);
    const __m256i x = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(A)), coef);
    const __m256i y = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(C)), coef);
    const __m256i pp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P));
    const __m256i qq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Q));
    const __m256i e0 = _mm256_sub_epi32(y, x);
    const __m256i e1 = _mm256_sub_epi32(_mm256_set1_epi32(t.lr), y);
    const __m256i e3 = _mm256_sub_epi32(qq, y);
    const __m256i e4 = _mm256_sub_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(t.gr)), pp);
    const __m256i e5 = _mm256_add_epi32(_mm256_sub_epi32(pp, qq), e0);
    __m256i s = _mm256_add_epi32(_mm256_abs_epi32(e0), _mm256_abs_epi32(e1));
    s = _mm256_add_epi32(s, _mm256_abs_epi32(x));
    s = _mm256_add_epi32(s, _mm256_abs_epi32(e3));
    s = _mm256_add_epi32(s, _mm256_abs_epi32(e4));
    s = _mm256_add_epi32(s, _mm256_abs_epi32(e5));
    _mm256_store_si256(reinterpret_cast<__m256i*>(S), s);
    const __m256i pass = _mm256_cmpgt_epi32(s, _mm256_set1_epi32(t.floor));
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(pass)));
}
#endif

// ------------------------------------------------------------------ a unit

// Rows row0 .. row1 - 1 of the launch (row0 = rowBegin + b0).
void runUnit(const Plan& p, unsigned b0, unsigned b1, CountFn count)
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

    for (unsigned j0 = kMin + 1; j0 + 1 < i1; j0 += kTile) {
        const unsigned j1 = std::min(j0 + kTile, i1 - 1);  // columns below the last row
        // The pairs (i, j), j < i, of the tile.
        for (unsigned i = i0; i < i1; ++i) {
            const unsigned row = i - i0;
            Word ties = 0;
            for (unsigned j = j0; j < j1 && j < i; ++j) {
                const unsigned col = j - j0;
                const std::size_t at = (static_cast<std::size_t>(row) * kTile + col) * words;
                Word* less = w.pairLess.data() + at;
                Word* equal = w.pairEqual.data() + at;
                pairMaskWords(p.blocks, j, i, p.isa, less, equal);
                int l1 = 0, l2 = 0;
                Word anyEqual = 0;
                for (unsigned q = 0; q < words; ++q) {
                    (q < p.words1 ? l1 : l2) += cell::bitCount(less[q]);
                    anyEqual |= equal[q];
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
                        const float v = countedScore(p, w, slot, i, row, j, j - j0);
                        insert(values, columns, keys, held, keep, v, j, keyOf(p, v, -1));
                    }
                    continue;
                }
                const unsigned from = lo - j0, to = hi - j0;
                count(a.less + p.at(slot, i),
                      w.pairLess.data() + static_cast<std::size_t>(row) * kTile * words,
                      a.less + p.at(slot, j0), from, to, p.words1, words - p.words1, w.segA,
                      w.segC);
                const Word valid = (to == kTile ? ~Word(0) : (Word(1) << to) - 1) &
                                   ~((Word(1) << from) - 1);
                const Word flagged = (w.pairTie[row] | w.slotTie[slot]) & valid;
                RowTest t;
                t.coef = p.coef;
                const std::int32_t n1 = static_cast<std::int32_t>(a.n1);
                const std::int32_t n2 = static_cast<std::int32_t>(a.n2);
                const std::int32_t l1 = p.less1[gi], l2 = p.less2[gi];
                t.lr = n2 * l1 - n1 * l2;
                t.gr = n2 * (n1 - l1) - n1 * (n2 - l2);
                t.floor = passFloor(keys, held, keep);
                const std::int32_t* P = w.pairP.data() + static_cast<std::size_t>(row) * kTile;
                const std::int32_t* L1 = w.pairL1.data() + static_cast<std::size_t>(row) * kTile;
                const std::int32_t* L2 = w.pairL2.data() + static_cast<std::size_t>(row) * kTile;
                const int* Q1 = p.less1.data() + static_cast<std::size_t>(slot) * a.genes;
                const int* Q2 = p.less2.data() + static_cast<std::size_t>(slot) * a.genes;
                const int nL[2] = {l1, l2};
                const std::int32_t* Q = p.q.data() + static_cast<std::size_t>(slot) * p.qStride + j0;
                Word passing = 0;
                for (unsigned g = from / kLanes * kLanes; g < to; g += kLanes) {
#if VELMORA_X86
                    if (p.isa == Isa::Avx2)
                        passing |= Word(passAvx2(w.segA + g, w.segC + g, P + g, Q + g, t,
                                                 w.segS + g))
                                   << g;
                    else
#endif
                        passing |= Word(passPortable(w.segA + g, w.segC + g, P + g, Q + g, t,
                                                     w.segS + g))
                                   << g;
                }
                passing &= valid & ~flagged;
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
                    for (Word b = passing; b != 0; b &= b - 1)
                        offer(w.segS[__builtin_ctzll(b)]);
                    if (n == keep)
                        for (Word b = passing; b != 0; b &= b - 1) {
                            const unsigned col = static_cast<unsigned>(__builtin_ctzll(b));
                            if (w.segS[col] < top[keep - 1]) passing &= ~(Word(1) << col);
                        }
                }
                for (Word todo = passing | flagged; todo != 0; todo &= todo - 1) {
                    const unsigned col = static_cast<unsigned>(__builtin_ctzll(todo)), j = j0 + col;
                    float v;
                    std::int32_t key;
                    if ((flagged >> col) & 1u) {
                        v = countedScore(p, w, slot, i, row, j, col);
                        key = keyOf(p, v, -1);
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
    p.slots = static_cast<unsigned>(
        std::min<unsigned long long>(a.kCount, static_cast<unsigned long long>(shape.grid.y) *
                                                   cell::kTripletSlotsPerBlock));
    p.words1 = a.words1;
    p.words = a.words1 + a.words2;
    p.isa = detail::effectiveIsa(exec);
    if (p.rows == 0) return true;
    p.counting = a.n1 < cell::kTripletCountingLimit && a.n2 < cell::kTripletCountingLimit &&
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

    if (p.counting && p.slots > 0) {
        geneMajor(a.class1, a.class2, a.n1, a.n2, a.m, a.genes, p.blocks);
        const std::size_t cells = static_cast<std::size_t>(p.slots) * a.genes;
        p.less1.assign(cells, 0);
        p.less2.assign(cells, 0);
        p.tie.assign(cells, 0);
        p.q.assign(static_cast<std::size_t>(p.slots) * p.qStride, 0);
        detail::forEachUnit(exec, p.slots, 20.0 * cells * p.words, [&](std::size_t s, unsigned) {
            for (unsigned g = 0; g < a.genes; ++g) {
                const std::size_t at = p.at(static_cast<unsigned>(s), g);
                int l1 = 0, l2 = 0;
                Word anyEqual = 0;
                for (unsigned q = 0; q < p.words; ++q) {
                    (q < p.words1 ? l1 : l2) += cell::bitCount(a.less[at + q]);
                    anyEqual |= a.equal[at + q];
                }
                const std::size_t idx = s * a.genes + g;
                p.less1[idx] = l1;
                p.less2[idx] = l2;
                p.tie[idx] = anyEqual != 0;
                p.q[s * p.qStride + g] = static_cast<std::int32_t>(a.n2) * l1 -
                                         static_cast<std::int32_t>(a.n1) * l2;
            }
        });
    }

    const CountFn count = chooseCount(a.words1, a.words2, p.isa);
    const unsigned units = (p.rows + kTile - 1) / kTile;
    const double span = static_cast<double>(std::min(a.rowBegin + p.rows, a.genes));
    const double work = span * span * p.slots * p.words * 2.0 + 1e5;
    detail::forEachUnit(exec, units, work, [&](std::size_t u, unsigned) {
        // From the last rows down: they have the most columns.
        const unsigned b1 = p.rows - static_cast<unsigned>(u) * kTile;
        const unsigned b0 = b1 > kTile ? b1 - kTile : 0u;
        runUnit(p, b0, b1, count);
    });
    return true;
}

}  // namespace cpu
}  // namespace velmora
