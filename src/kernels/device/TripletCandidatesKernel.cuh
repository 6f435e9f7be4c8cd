// tripletCandidatesKernel: for a tile of third genes, the best `keep` cells
// of every row of each third gene's triplet score matrix, in the order the
// maximum search would pick them (TripletCandidatesKernelArgs).
//
// Block (bx, by) takes row i = rowBegin + bx and the slots S by .. S by + S - 1
// (S = cell::kTripletSlotsPerBlock, one per thread, the last block's past
// kCount idle). Thread t alone serves slot S by + t, third gene k: it walks
// the columns j = k + 1 .. i - 1 in increasing order and keeps its row's best
// cells in registers as packed candidates (cell::packedCandidate, whose order
// is the candidate order), sorted; nothing is merged between threads. At the
// end it stores the first `keep` of them (empty slots after the last cell).
//
// Masks. The words of the pair (i, k) are the thread's own, read once. The
// words of the pairs (i, j) are the same for every thread of the block: the
// block builds them from the class blocks, kTripletStageWords words at a
// time (one per thread, a chunk of columns), into shared memory, with each
// column's tie flag and counts; three barriers a chunk, taken by every
// thread. The words of the pairs (j, k) come from the launch's masks.
//
// Counting. A triplet none of whose three pairs has equal values in a
// sample is counted from two AND-and-popcounts per word (A = |Lac & Lba|, C
// = |Lac & Lbc|, see CellMath.h); one with equal values from every mask
// (cell::tripletCountWord), a class with a sample of three equal values in
// sample order. Either way its float score is the kernel's per-cell
// arithmetic. A launch with sampleOrder set, a class of
// cell::kTripletCountingLimit samples or more, or more than
// kTripletStageWords words sums every cell in sample order.
//
// Pruning. The exact L1 distance of the two classes' fractions times n1 n2
// is the integer S = sum over o of |n2 t1_o - n1 t2_o|, and a counted float
// score is within 1e-6 of S / (n1 n2). Once a thread's list is full, a
// tie-free cell whose S lies below the keep-th cell's score by more than
// kTripletScoreSlack cannot enter it and gets no float score; the lists are
// exactly those of scoring every cell. keep is at most
// cell::kTripletMaxKeep, and the block must have exactly S threads.
#pragma once

#include "kernels/CellMath.h"
#include "kernels/device/DeviceSupport.cuh"

// Words of the pairs (i, j) a block builds at a time, one per thread, and
// the most columns they cover.
constexpr unsigned int kTripletStageWords = velmora::cell::kMaxBlock;
constexpr unsigned int kTripletStageColumns = 64;

// How far below the keep-th cell's score, in score units, a cell's S / (n1
// n2) must lie to be left out: far more than the roundings of the fractions,
// their differences and the sum (16 units in the last place of 1, below 1e-6).
constexpr double kTripletScoreSlack = 1e-5;

// The pair (i, k) of a thread: its less words in registers when the word
// counts are compile-time constants (kW1 + kW2 > 0), read from the masks
// otherwise; its equal words from the masks.
template <unsigned int kW1, unsigned int kW2>
struct TripletRowPair {
    static constexpr unsigned int kHeld = kW1 + kW2 > 0 ? kW1 + kW2 : 1;
    unsigned long long less[kHeld];
    const unsigned long long* lessAt;
    const unsigned long long* equalAt;

    __device__ __forceinline__ unsigned long long lessWord(unsigned int w) const
    {
        if constexpr (kW1 + kW2 > 0)
            return less[w];
        else
            return lessAt[w];
    }
};

// Puts cell into the sorted list held (held[0] best, 0 for an empty slot):
// h'[q] = max(h[q], min(h[q - 1], cell)), every slot at once.
__device__ __forceinline__ void tripletCandidatesInsert(unsigned long long cell,
                                                        unsigned long long held[])
{
    VELMORA_UNROLL(8)
    for (unsigned int h = velmora::cell::kTripletMaxKeep - 1; h > 0; --h) {
        const unsigned long long above = held[h - 1] < cell ? held[h - 1] : cell;
        held[h] = held[h] > above ? held[h] : above;
    }
    held[0] = held[0] > cell ? held[0] : cell;
}

__device__ __forceinline__ int tripletAbs(int v) { return v < 0 ? -v : v; }

// Puts S into the sorted list top (top[0] largest, -1 for an empty slot) as
// tripletCandidatesInsert does; returns its keep-th entry.
__device__ __forceinline__ int tripletCandidatesTop(int top[], int S, unsigned int keep)
{
    VELMORA_UNROLL(8)
    for (unsigned int h = velmora::cell::kTripletMaxKeep - 1; h > 0; --h) {
        const int above = top[h - 1] < S ? top[h - 1] : S;
        top[h] = top[h] > above ? top[h] : above;
    }
    top[0] = top[0] > S ? top[0] : S;
    int last = -1;
    VELMORA_UNROLL(8)
    for (unsigned int h = 0; h < velmora::cell::kTripletMaxKeep; ++h)
        if (h + 1 == keep) last = top[h];
    return last;
}

// Every cell of the thread's row in sample order (no counting).
__device__ __forceinline__ void tripletCandidatesPlain(const float* class1, const float* class2,
                                                       unsigned int n1, unsigned int n2,
                                                       unsigned int m, unsigned int i,
                                                       unsigned int k, unsigned int end,
                                                       unsigned long long held[])
{
    for (unsigned int j = k + 1; j < end; ++j) {
        float sums1[velmora::cell::kOrderings], sums2[velmora::cell::kOrderings];
        velmora::cell::tripletSampleOrderSums(class1, n1, m, i, j, k, sums1);
        velmora::cell::tripletSampleOrderSums(class2, n2, m, i, j, k, sums2);
        const float score = velmora::cell::tripletScore(sums1, n1, sums2, n2);
        if (velmora::cell::pickable(score))
            tripletCandidatesInsert(
                velmora::cell::packedCandidate(score, velmora::cell::treeOrderKey(j)), held);
    }
}

// The counts of one cell (i, j, k) from the less words of its pairs (i, k)
// (ik), (i, j) (lij) and (j, k) (ljk): A = |Lac & Lba| and C = |Lac & Lbc|
// per class, and |Lbc| per class; tie when the pair (j, k) has an equal value
// in some sample (ejk, its equal words).
struct TripletCellCounts {
    int a1, a2, c1, c2, q1, q2;
    bool tie;
};

template <unsigned int kW1, unsigned int kW2>
__device__ __forceinline__ TripletCellCounts tripletCellCounts(const TripletRowPair<kW1, kW2>& ik,
                                                               const unsigned long long* lij,
                                                               const unsigned long long* ljk,
                                                               const unsigned long long* ejk,
                                                               unsigned int W1, unsigned int W)
{
    TripletCellCounts n{0, 0, 0, 0, 0, 0, false};
    unsigned long long tie = 0ull;
    if constexpr (kW1 + kW2 > 0 && (kW1 + kW2) % 2 == 0) {
        // Two words in one access: an even number of words a pair, so its
        // words start on 16 bytes.
        VELMORA_UNROLL(2)
        for (unsigned int w = 0; w < kW1 + kW2; w += 2) {
            const ulonglong2Values l = loadPair(ljk + w);
            const ulonglong2Values e = loadPair(ejk + w);
            const ulonglong2Values r = loadPair(lij + w);
            for (unsigned int h = 0; h < 2; ++h) {
                const unsigned long long a = ik.lessWord(w + h);
                tie |= e.v[h];
                if (w + h < kW1) {
                    n.a1 += velmora::cell::bitCount(a & r.v[h]);
                    n.c1 += velmora::cell::bitCount(a & l.v[h]);
                    n.q1 += velmora::cell::bitCount(l.v[h]);
                } else {
                    n.a2 += velmora::cell::bitCount(a & r.v[h]);
                    n.c2 += velmora::cell::bitCount(a & l.v[h]);
                    n.q2 += velmora::cell::bitCount(l.v[h]);
                }
            }
        }
    } else {
        VELMORA_UNROLL(4)
        for (unsigned int w = 0; w < W; ++w) {
            const unsigned long long a = ik.lessWord(w);
            const unsigned long long l = ljk[w];
            tie |= ejk[w];
            if (w < W1) {
                n.a1 += velmora::cell::bitCount(a & lij[w]);
                n.c1 += velmora::cell::bitCount(a & l);
                n.q1 += velmora::cell::bitCount(l);
            } else {
                n.a2 += velmora::cell::bitCount(a & lij[w]);
                n.c2 += velmora::cell::bitCount(a & l);
                n.q2 += velmora::cell::bitCount(l);
            }
        }
    }
    n.tie = tie != 0ull;
    return n;
}

// S of a cell without equal values (see the top of the file): L = n2 |Lac|1
// - n1 |Lac|2 of the pair (i, k), P the same of the pair (i, j); mn1 = -n1.
__device__ __forceinline__ int tripletDistance(const TripletCellCounts& n, int sn2, int mn1, int L,
                                               int P)
{
    const int X = n.a1 * sn2 + n.a2 * mn1;
    const int Y = n.c1 * sn2 + n.c2 * mn1;
    const int Q = n.q1 * sn2 + n.q2 * mn1;
    return tripletAbs(Y - X) + tripletAbs(L - Y) + tripletAbs(X) + tripletAbs(Q - Y) +
           tripletAbs(X - L - P) + tripletAbs(P - Q + Y - X);
}

// The float score of a cell without equal values: its class counts from A,
// C and the pairs' own (nL: |Lac| of the pair (i, k), p: |Lba| of (i, j)).
__device__ __forceinline__ float tripletCountedScore(const TripletCellCounts& c, unsigned int n1,
                                                     unsigned int n2, int nL1, int nL2, int p1,
                                                     int p2)
{
    float sums[2][velmora::cell::kOrderings];
    for (unsigned int cl = 0; cl < 2; ++cl) {
        velmora::cell::TripletClassCounts n;
        n.samples = static_cast<int>(cl == 0 ? n1 : n2);
        n.lessAC = cl == 0 ? nL1 : nL2;
        n.lessBA = cl == 0 ? p1 : p2;
        n.lessBC = cl == 0 ? c.q1 : c.q2;
        n.lessLess = cl == 0 ? c.a1 : c.a2;
        n.lessBelow = cl == 0 ? c.c1 : c.c2;
        n.equalAC = n.equalBA = n.equalBC = 0;
        n.lessEqual = n.lessAtC = n.equalBelow = n.allEqual = 0;
        int u[velmora::cell::kOrderings];
        velmora::cell::tripletHalfUnits(n, u);
        velmora::cell::tripletSumsOfHalfUnits(u, sums[cl]);
    }
    return velmora::cell::tripletScore(sums[0], n1, sums[1], n2);
}

// The float score of a cell with equal values in some pair: every mask
// (eik, eij: the equal words of the pairs (i, k) and (i, j)); a class with
// a sample of three equal values in sample order.
template <unsigned int kW1, unsigned int kW2>
__device__ __forceinline__ float tripletTiedScore(
    const float* class1, const float* class2, unsigned int n1, unsigned int n2, unsigned int m,
    unsigned int i, unsigned int j, unsigned int k, const TripletRowPair<kW1, kW2>& ik,
    const unsigned long long* lij, const unsigned long long* eij, const unsigned long long* ljk,
    const unsigned long long* ejk, unsigned int W1, unsigned int W)
{
    float sums[2][velmora::cell::kOrderings];
    for (unsigned int cl = 0; cl < 2; ++cl) {
        velmora::cell::TripletClassCounts n;
        n.samples = static_cast<int>(cl == 0 ? n1 : n2);
        n.lessAC = n.equalAC = n.lessBA = n.equalBA = n.lessBC = n.equalBC = 0;
        n.lessLess = n.lessEqual = n.lessBelow = n.lessAtC = n.equalBelow = 0;
        n.allEqual = 0;
        VELMORA_UNROLL(4)
        for (unsigned int w = 0; w < W; ++w)
            if ((w < W1) == (cl == 0))
                velmora::cell::tripletCountWord(ik.lessWord(w), ik.equalAt[w], lij[w], eij[w],
                                                ljk[w], ejk[w], n);
        if (n.allEqual > 0) {
            velmora::cell::tripletSampleOrderSums(cl == 0 ? class1 : class2, cl == 0 ? n1 : n2, m,
                                                  i, j, k, sums[cl]);
        } else {
            int u[velmora::cell::kOrderings];
            velmora::cell::tripletHalfUnits(n, u);
            velmora::cell::tripletSumsOfHalfUnits(u, sums[cl]);
        }
    }
    return velmora::cell::tripletScore(sums[0], n1, sums[1], n2);
}

// The number of the lowest bit set in x (x is not 0).
__device__ __forceinline__ unsigned int tripletLowestBit(unsigned long long x)
{
#if defined(__CUDA_ARCH__)
    return static_cast<unsigned int>(__ffsll(static_cast<long long>(x)) - 1);
#else
    return static_cast<unsigned int>(__builtin_ctzll(x));
#endif
}

// The counted walk of one block (see the top of the file). kW1, kW2: the
// words of each class when fixed at compile time (both 0: words1, words2).
// Every thread of the block calls it, active or not: it holds the barriers.
//
// Each chunk of columns takes two passes: the first tests every cell's S
// against the list's bound and marks the cells that may enter it, one bit a
// column; the second scores the marked cells, one after another, and
// inserts them. So the threads of a warp, each with its own list, score
// their few cells side by side instead of waiting on each other's.
template <unsigned int kW1, unsigned int kW2>
__device__ __forceinline__ void tripletCandidatesCounted(
    const float* class1, const float* class2, unsigned int n1, unsigned int n2, unsigned int m,
    unsigned int words1, unsigned int words2, const unsigned long long* less,
    const unsigned long long* equal, unsigned int slotAt, unsigned long long geneStride,
    unsigned int i, unsigned int k, bool active, unsigned int jFirst, unsigned int end,
    unsigned int keep, unsigned long long* stageLess, unsigned long long* stageEqual, int* stageP,
    int* stageCounts, unsigned int* stageTie, unsigned int* stageKey, unsigned long long held[])
{
    constexpr bool kFixed = kW1 + kW2 > 0;
    const unsigned int W1 = kFixed ? kW1 : words1;
    const unsigned int W = kFixed ? kW1 + kW2 : words1 + words2;
    const unsigned int t = threadIdx.x;
    const unsigned int J = kTripletStageWords / W < kTripletStageColumns ? kTripletStageWords / W
                                                                         : kTripletStageColumns;
    const int sn1 = static_cast<int>(n1), sn2 = static_cast<int>(n2), mn1 = -sn1;
    const bool filter = n1 > 0 && n2 > 0;  // n1, n2 < 64 kTripletStageWords: S fits
    const double scale = static_cast<double>(n1) * static_cast<double>(n2);

    // The thread's pair (i, k); the words of its pairs (j, k) start at
    // jkLess + j geneStride.
    TripletRowPair<kW1, kW2> ik;
    ik.lessAt = less + i * geneStride + slotAt;
    ik.equalAt = equal + i * geneStride + slotAt;
    const unsigned long long* jkLess = less + slotAt;
    const unsigned long long* jkEqual = equal + slotAt;
    int nL1 = 0, nL2 = 0;
    unsigned long long tieIK = 0ull;
    if constexpr (kFixed)
        for (unsigned int w = 0; w < TripletRowPair<kW1, kW2>::kHeld; ++w) ik.less[w] = 0ull;
    if (active) {
        VELMORA_UNROLL(4)
        for (unsigned int w = 0; w < W; ++w) {
            const unsigned long long l = ik.lessAt[w];
            if constexpr (kFixed) ik.less[w] = l;
            if (w < W1)
                nL1 += velmora::cell::bitCount(l);
            else
                nL2 += velmora::cell::bitCount(l);
            tieIK |= ik.equalAt[w];
        }
    }
    const int L = sn2 * nL1 - sn1 * nL2;
    // The bound: cells with S <= floor cannot enter the list. It comes from
    // the keep-th largest S of the marked cells that are sure to be pickable
    // (sTop, S >= margin): each of those has a float score within 1e-6 of S
    // / (n1 n2) and enters the list or falls below it, so the list's keep-th
    // score ends up at least (that S) / (n1 n2) - 1e-6, above the score of
    // any cell whose S is margin below it.
    int floor = -1;
    const int margin = static_cast<int>(kTripletScoreSlack * scale) + 2;
    int sTop[velmora::cell::kTripletMaxKeep];
    for (unsigned int h = 0; h < velmora::cell::kTripletMaxKeep; ++h) sTop[h] = -1;

    for (unsigned int c0 = jFirst; c0 < end; c0 += J) {
        const unsigned int cols = end - c0 < J ? end - c0 : J;
        // Every thread is done with the last chunk's words.
        __syncthreads();
        if (t < cols * W) {
            const unsigned int col = t / W, w = t % W;
            const bool second = w >= W1;
            const float* x = second ? class2 : class1;
            const unsigned int n = second ? n2 : n1;
            const unsigned int first = (second ? w - W1 : w) * 64u;
            const unsigned int j = c0 + col;
            unsigned long long lt = 0ull, eq = 0ull;
            VELMORA_UNROLL(8)
            for (unsigned int bit = 0; bit < 64u; ++bit) {
                if (first + bit >= n) break;
                const float* row = x + static_cast<unsigned long long>(first + bit) * m;
                velmora::cell::tripletMaskBit(row[j], row[i], bit, lt, eq);
            }
            stageLess[t] = lt;
            stageEqual[t] = eq;
        }
        __syncthreads();
        if (t < cols) {
            int p1 = 0, p2 = 0;
            unsigned long long e = 0ull;
            VELMORA_UNROLL(4)
            for (unsigned int w = 0; w < W; ++w) {
                if (w < W1)
                    p1 += velmora::cell::bitCount(stageLess[t * W + w]);
                else
                    p2 += velmora::cell::bitCount(stageLess[t * W + w]);
                e |= stageEqual[t * W + w];
            }
            stageP[t] = sn2 * p1 - sn1 * p2;
            stageCounts[2 * t] = p1;
            stageCounts[2 * t + 1] = p2;
            stageTie[t] = e != 0ull ? 1u : 0u;
            stageKey[t] = velmora::cell::treeOrderKey(c0 + t);
        }
        __syncthreads();
        if (!active) continue;
        // The columns of the chunk above k: the first pass.
        const unsigned int cFirst = k + 1 > c0 ? k + 1 - c0 : 0u;
        unsigned long long marked = 0ull;
        {
            const unsigned long long* ljk = jkLess + (c0 + cFirst) * geneStride;
            const unsigned long long* ejk = jkEqual + (c0 + cFirst) * geneStride;
            for (unsigned int c = cFirst; c < cols; ++c, ljk += geneStride, ejk += geneStride) {
                const TripletCellCounts n =
                    tripletCellCounts<kW1, kW2>(ik, stageLess + c * W, ljk, ejk, W1, W);
                bool mark = true;
                if (filter && !n.tie && (tieIK | stageTie[c]) == 0u) {
                    const int S = tripletDistance(n, sn2, mn1, L, stageP[c]);
                    mark = S > floor;
                    if (mark && S >= margin) {
                        const int last = tripletCandidatesTop(sTop, S, keep);
                        if (last >= 0 && last - margin > floor) floor = last - margin;
                    }
                }
                if (mark) marked |= 1ull << c;
            }
        }
        // The second: the marked cells, scored and inserted.
        while (marked != 0ull) {
            const unsigned int c = tripletLowestBit(marked);
            marked &= marked - 1ull;
            const unsigned int j = c0 + c;
            const unsigned long long* lij = stageLess + c * W;
            const unsigned long long* ljk = jkLess + j * geneStride;
            const unsigned long long* ejk = jkEqual + j * geneStride;
            const TripletCellCounts n = tripletCellCounts<kW1, kW2>(ik, lij, ljk, ejk, W1, W);
            float score;
            if (!n.tie && (tieIK | stageTie[c]) == 0u) {
                // The bound may have risen since the first pass.
                if (filter && tripletDistance(n, sn2, mn1, L, stageP[c]) <= floor) continue;
                score = tripletCountedScore(n, n1, n2, nL1, nL2, stageCounts[2 * c],
                                            stageCounts[2 * c + 1]);
            } else {
                score = tripletTiedScore<kW1, kW2>(class1, class2, n1, n2, m, i, j, k, ik, lij,
                                                   stageEqual + c * W, ljk, ejk, W1, W);
            }
            if (!velmora::cell::pickable(score)) continue;
            tripletCandidatesInsert(velmora::cell::packedCandidate(score, stageKey[c]), held);
        }
    }
}

__global__ void tripletCandidatesKernel(float* class1, float* class2, unsigned int n1,
                                        unsigned int n2, unsigned int m, unsigned int genes,
                                        unsigned int kFirst, unsigned int kStride,
                                        unsigned int kCount, unsigned int words1,
                                        unsigned int words2, unsigned long long* less,
                                        unsigned long long* equal, unsigned int rowBegin,
                                        unsigned int keep, unsigned int sampleOrder, float* values,
                                        unsigned int* columns)
{
    using velmora::cell::kTripletMaxKeep;
    using velmora::cell::kTripletSlotsPerBlock;

    __shared__ __align__(16) unsigned long long stageLess[kTripletStageWords];
    __shared__ __align__(16) unsigned long long stageEqual[kTripletStageWords];
    __shared__ int stageP[kTripletStageColumns];
    __shared__ int stageCounts[2 * kTripletStageColumns];
    __shared__ unsigned int stageTie[kTripletStageColumns];
    __shared__ unsigned int stageKey[kTripletStageColumns];

    const unsigned int b = blockIdx.x;
    const unsigned int t = threadIdx.x;
    const unsigned int i = rowBegin + b;
    const unsigned int rows = gridDim.x;
    const unsigned int s0 = blockIdx.y * kTripletSlotsPerBlock;
    if (s0 >= kCount) return;  // the whole block: no slot
    const unsigned int slot = s0 + t;
    const unsigned int k = kFirst + (slot < kCount ? slot : s0) * kStride;
    const unsigned int end = i < genes ? i : 0u;
    // This thread has cells; the block's first column.
    const bool active = slot < kCount && k + 1 < end;
    const unsigned int jFirst = kFirst + s0 * kStride + 1;
    const unsigned int words = words1 + words2;

    unsigned long long held[kTripletMaxKeep];
    for (unsigned int h = 0; h < kTripletMaxKeep; ++h) held[h] = 0ull;

    const bool counted = sampleOrder == 0 && n1 < velmora::cell::kTripletCountingLimit &&
                         n2 < velmora::cell::kTripletCountingLimit && words <= kTripletStageWords;
    if (!counted) {
        if (active) tripletCandidatesPlain(class1, class2, n1, n2, m, i, k, end, held);
    } else {
        // The words of the pair (g, slot) at g geneStride + slotAt.
        const unsigned int slotAt = (slot < kCount ? slot : s0) * words;
        const unsigned long long geneStride = static_cast<unsigned long long>(kCount) * words;
#define VELMORA_TRIPLET_COUNTED(W1, W2)                                                           \
    tripletCandidatesCounted<W1, W2>(                                                             \
        class1, class2, n1, n2, m, words1, words2, less, equal, slotAt, geneStride, i, k, active, \
        jFirst, end, keep, stageLess, stageEqual, stageP, stageCounts, stageTie, stageKey, held)
        if (words1 == 1 && words2 == 1)
            VELMORA_TRIPLET_COUNTED(1, 1);
        else if (words1 == 2 && words2 == 1)
            VELMORA_TRIPLET_COUNTED(2, 1);
        else if (words1 == 1 && words2 == 2)
            VELMORA_TRIPLET_COUNTED(1, 2);
        else if (words1 == 2 && words2 == 2)
            VELMORA_TRIPLET_COUNTED(2, 2);
        else
            VELMORA_TRIPLET_COUNTED(0, 0);
#undef VELMORA_TRIPLET_COUNTED
    }

    if (slot >= kCount) return;
    const unsigned long long list = (static_cast<unsigned long long>(slot) * rows + b) * keep;
    VELMORA_UNROLL(8)
    for (unsigned int q = 0; q < kTripletMaxKeep; ++q) {
        if (q >= keep) continue;
        const unsigned long long cell = held[q];
        values[list + q] = cell == 0ull ? 0.0f : velmora::cell::packedScore(cell);
        columns[list + q] =
            cell == 0ull ? velmora::cell::kNoColumn : velmora::cell::packedColumn(cell);
    }
}
