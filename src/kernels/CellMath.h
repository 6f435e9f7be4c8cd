// Per-cell arithmetic of the four kernels, written once and read by both
// compilers: nvcc for the __global__ kernels and the host compiler for their
// CPU twins. Thread indices, shared memory, barriers and the loops over cells
// stay in the kernel files; everything that decides a result bit is here.
//
// Rules that keep the backends bit for bit equal:
//  - single precision only, plain + - * / and comparisons (no intrinsics);
//  - no FMA contraction (-ffp-contract=off on the host, --fmad=false for nvcc);
//  - absolute values as "negate when below 0.0", never fabsf, so -0.0 stays -0.0;
//  - the same operation order per cell on both sides.
#pragma once

#include <cstring>

#if defined(__CUDACC__)
#define VELMORA_HD __host__ __device__ inline
#else
#define VELMORA_HD inline
#endif

namespace velmora {
namespace cell {

// ---------------------------------------------------------------- shared

/// |v| as the kernels define it: v negated when it is below 0.0.
VELMORA_HD float absBelowZero(float v) { return v < 0.0f ? -v : v; }

/// True when the sign bit of v is set (-0.0 and negative values).
VELMORA_HD bool signBitSet(float v)
{
    unsigned u;
    memcpy(&u, &v, sizeof u);
    return (u >> 31) != 0u;
}

/// Single-precision reciprocal of a class size, correctly rounded.
VELMORA_HD float reciprocalOf(unsigned count) { return 1.0f / static_cast<float>(count); }

// ---------------------------------------------------------------- pair score

/// One sample of one class for the cell (i, j): d = x_i - x_j is added to the
/// sum, and 1.0 to the count when d is negative (its sign bit is set). Equal
/// values give d = +0.0 and are not counted.
VELMORA_HD void pairAccumulate(float xi, float xj, float& count, float& sum)
{
    const float d = xi - xj;
    sum = sum + d;
    if (signBitSet(d)) count = count + 1.0f;
}

/// d = x_i - x_j, the difference of one sample of the cell (i, j).
VELMORA_HD float pairDifference(float xi, float xj) { return xi - xj; }

/// The count alone, for searches that need only the primary score: the same
/// d and the same test as pairAccumulate.
VELMORA_HD void pairCount(float xi, float xj, float& count)
{
    const float d = pairDifference(xi, xj);
    if (signBitSet(d)) count = count + 1.0f;
}

/// The fraction of a class's n samples with x_i < x_j, through the
/// reciprocal of n.
VELMORA_HD float pairFraction(float count, unsigned n) { return count * reciprocalOf(n); }

/// One sample of a cell for kernels that count many samples at once: the
/// bit pairCount tests (the sign bit of d = pairDifference(x_i, x_j))
/// shifted into the low end of a word of such bits, one per sample; a word
/// holds 32.
VELMORA_HD unsigned pairSignShift(float d, unsigned bits)
{
#if defined(__CUDA_ARCH__)
    // (bits << 1) | (d's bits >> 31) in one funnel shift, straight from d's register.
    unsigned shifted;
    asm("shf.l.wrap.b32 %0, %1, %2, 1;" : "=r"(shifted) : "f"(d), "r"(bits));
    return shifted;
#else
    unsigned u;
    memcpy(&u, &d, sizeof u);
    return (bits << 1) | (u >> 31);
#endif
}

/// The samples a word of pairSignShift bits counts.
VELMORA_HD unsigned pairSignCount(unsigned bits)
{
#if defined(__CUDA_ARCH__)
    return static_cast<unsigned>(__popc(bits));
#else
    return static_cast<unsigned>(__builtin_popcount(bits));
#endif
}

/// pairFraction of the count pairCount accumulates, from the same count kept
/// as an integer. The float count is exact up to 2^24 and stays there (2^24
/// + 1 rounds back to 2^24), so it is min(count, 2^24) as a float.
VELMORA_HD float pairCountFraction(unsigned count, unsigned n)
{
    const unsigned exact = 1u << 24;
    return pairFraction(static_cast<float>(count < exact ? count : exact), n);
}

/// Class statistics from the accumulated count and sum: the fraction of samples
/// with x_i < x_j and the mean difference, both through the reciprocal of n.
VELMORA_HD void pairClassStats(float count, float sum, unsigned n, float& fraction, float& mean)
{
    const float r = reciprocalOf(n);
    fraction = count * r;
    mean = sum * r;
}

/// The primary score from the two classes' fractions.
VELMORA_HD float pairPrimary(float p1, float p2) { return absBelowZero(p1 - p2); }

/// The cell's three outputs from the two classes' statistics. Cells on or
/// above the diagonal pass 0.0 for all four and get 0.0, 0.0 and 1.
VELMORA_HD void pairResult(float p1, float mu1, float p2, float mu2, float& primary,
                           float& secondary, int& direction)
{
    const float dp = p1 - p2;
    const float dmu = mu1 - mu2;
    primary = absBelowZero(dp);
    secondary = absBelowZero(dmu);
    direction = dp < 0.0f ? 0 : 1;
}

// ---------------------------------------------------------------- pair candidates

/// Where the maximum search puts an index x among equal values: the earlier
/// chunk of 128 first (a later chunk only equal to the running best does not
/// displace it), then, inside a chunk, the slot whose 7-bit number read
/// backwards is smaller (the last halving step pits slot 0 against slot 1 and
/// the left keeps ties, so even slots beat odd ones, then slots 0 mod 4 beat
/// 2 mod 4, and so on). Smaller keys come first; distinct indices have
/// distinct keys, and the key of a key is the index again.
VELMORA_HD unsigned treeOrderKey(unsigned x)
{
    unsigned reversed = 0;
    for (int bit = 0; bit < 7; ++bit) reversed |= ((x >> bit) & 1u) << (6 - bit);
    return (x & ~127u) | reversed;
}

/// Marks a candidate slot that holds no cell.
constexpr unsigned kNoColumn = 0xffffffffu;

/// The order in which the maximum search would pick the cells of one row:
/// larger score first, equal scores in the tree order of their columns. True
/// when (v, c) comes before (w, d). A slot without a cell carries the score
/// 0.0 and comes after every positive score.
VELMORA_HD bool candidateBefore(float v, unsigned c, float w, unsigned d)
{
    return v > w || (v == w && treeOrderKey(c) < treeOrderKey(d));
}

/// Only a positive score can be picked (the selection stops at the first best
/// score that is 0.0 or less; NaN is never positive).
VELMORA_HD bool pickable(float score) { return score > 0.0f; }

// ---------------------------------------------------------------- secondary order

/// Where the secondary order puts a secondary score s against t: the larger
/// first, a NaN after every number. True when s comes strictly before t;
/// equal values (-0.0 and +0.0 among them) and two NaNs come together.
VELMORA_HD bool secondaryBefore(float s, float t) { return s > t || (s == s && t != t); }

/// The secondary order of the pickable cells of one row: larger primary
/// score first, then the secondary score (secondaryBefore), then the tree
/// order of the columns. True when (p, s, c) comes before (q, t, d); the
/// order is total over distinct columns.
VELMORA_HD bool tieBefore(float p, float s, unsigned c, float q, float t, unsigned d)
{
    if (p > q) return true;
    if (!(p == q)) return false;
    if (secondaryBefore(s, t)) return true;
    if (secondaryBefore(t, s)) return false;
    return treeOrderKey(c) < treeOrderKey(d);
}

/// A cell a row's tie resolution keeps: pickable, its primary score not
/// below the row's threshold.
VELMORA_HD bool reachesThreshold(float primary, float threshold)
{
    return pickable(primary) && primary >= threshold;
}

/// The candidate order of one row's cells as one number: a pickable score's
/// bits above the complement of its column's tree order key (cell::
/// treeOrderKey), and 0 for a cell that cannot be picked. Positive floats
/// order as their bits do, so of two cells of a row the larger number comes
/// first in candidate order (candidateBefore), and 0 after every cell.
VELMORA_HD unsigned long long packedCandidate(float score, unsigned orderKey)
{
    unsigned long long packed;
#if defined(__CUDA_ARCH__)
    // One move joins the two words, straight from the score's register.
    asm("mov.b64 %0, {%1, %2};" : "=l"(packed) : "r"(~orderKey), "f"(score));
#else
    unsigned u;
    memcpy(&u, &score, sizeof u);
    packed = (static_cast<unsigned long long>(u) << 32) | static_cast<unsigned>(~orderKey);
#endif
    return pickable(score) ? packed : 0ull;
}

/// The score and the column of a packed candidate other than 0.
VELMORA_HD float packedScore(unsigned long long packed)
{
    const unsigned u = static_cast<unsigned>(packed >> 32);
    float v;
    memcpy(&v, &u, sizeof v);
    return v;
}

VELMORA_HD unsigned packedColumn(unsigned long long packed)
{
    return treeOrderKey(~static_cast<unsigned>(packed));
}

// ---------------------------------------------------------------- triplet score

constexpr int kOrderings = 6;

/// The six ordering weights of one sample's values a (gene i), b (gene j) and
/// c (gene k), every comparison non-strict:
///   0: a<=b<=c  1: a<=c<=b  2: b<=a<=c  3: b<=c<=a  4: c<=a<=b  5: c<=b<=a
/// Each ordering that holds gets 1.0; when h > 1 orderings hold, each weight
/// is multiplied by the single-precision reciprocal of h (0.5 for a tie of
/// two values, 1/6 for three equal values). A NaN satisfies no ordering.
VELMORA_HD void tripletWeights(float a, float b, float c, float w[kOrderings])
{
    w[0] = (a <= b && b <= c) ? 1.0f : 0.0f;
    w[1] = (a <= c && c <= b) ? 1.0f : 0.0f;
    w[2] = (b <= a && a <= c) ? 1.0f : 0.0f;
    w[3] = (b <= c && c <= a) ? 1.0f : 0.0f;
    w[4] = (c <= a && a <= b) ? 1.0f : 0.0f;
    w[5] = (c <= b && b <= a) ? 1.0f : 0.0f;
    float h = 0.0f;
    for (int o = 0; o < kOrderings; ++o) h = h + w[o];
    if (h > 1.0f) {
        const float rh = 1.0f / h;
        for (int o = 0; o < kOrderings; ++o) w[o] = w[o] * rh;
    }
}

/// Adds one sample's weights to a class's six sums.
VELMORA_HD void tripletAccumulate(const float w[kOrderings], float sums[kOrderings])
{
    for (int o = 0; o < kOrderings; ++o) sums[o] = sums[o] + w[o];
}

/// The triplet score from both classes' sums: fractions through the
/// reciprocal of each class size, then |P1[0]-P2[0]| + ... + |P1[5]-P2[5]|
/// summed in ordering order.
VELMORA_HD float tripletScore(const float sums1[kOrderings], unsigned n1,
                              const float sums2[kOrderings], unsigned n2)
{
    const float r1 = reciprocalOf(n1);
    const float r2 = reciprocalOf(n2);
    float score = 0.0f;
    for (int o = 0; o < kOrderings; ++o) {
        const float p1 = sums1[o] * r1;
        const float p2 = sums2[o] * r2;
        score = score + absBelowZero(p1 - p2);
    }
    return score;
}

/// Score of a cell outside i > j > k, whose sums all stay 0.0.
VELMORA_HD float tripletEmptyScore()
{
    float score = 0.0f;
    for (int o = 0; o < kOrderings; ++o) score = score + absBelowZero(0.0f - 0.0f);
    return score;
}

// ---------------------------------------------------------------- triplet counts
//
// The six ordering sums of a triplet by counting instead of in sample order.
// For a pair of genes (x, y) and a class, one bit per sample says x < y and
// one says x == y, 64 samples to a word. With a = x_i, b = x_j, c = x_k, the
// samples of a class split by the relation of a to c (the pair (i, k)), and
// within each part the relation of b to a (pair (i, j)) or to c (pair (j, k))
// decides the ordering:
//   a < c:  o2 += [b<a]+[b<=a]   o1 += [c<b]+[c<=b]   o0 += 2 - o1 - o2
//   a > c:  o3 += [b<c]+[b<=c]   o4 += [a<b]+[a<=b]   o5 += 2 - o3 - o4
//   a == c: o2, o3 += [b<a]      o1, o4 += [b>a]      (b == a: all three equal)
// in half-units (a full weight counts 2, a half weight 1). A sum that only
// ever receives 0, 0.5 and 1.0 is a multiple of 0.5 below 2^23 at every step,
// so each float addition is exact and the kernel's sum is the count, whatever
// the order of the samples: half the number of half-units. A sample whose
// three values are all equal gives 1/6 to every ordering instead, and those
// additions round; a class that has one takes the kernel's sample order.
// A NaN satisfies no ordering; the counting assumes there is none.

/// Samples of one class for one triplet, counted from the bit masks. Sets
/// of samples: Lac (a < c), Eac (a == c), Lba (b < a), Eab (b == a), Lbc
/// (b < c), Ebc (b == c).
struct TripletClassCounts {
    int samples;     ///< the class size (every sample has three non-NaN values)
    int lessAC;      ///< |Lac|
    int equalAC;     ///< |Eac|
    int lessBA;      ///< |Lba|
    int equalBA;     ///< |Eab|
    int lessBC;      ///< |Lbc|
    int equalBC;     ///< |Ebc|
    int lessLess;    ///< |Lac & Lba|: b < a < c
    int lessEqual;   ///< |Lac & Eab|: b = a < c
    int lessBelow;   ///< |Lac & Lbc|: a < c and b < c
    int lessAtC;     ///< |Lac & Ebc|: a < c = b
    int equalBelow;  ///< |Eac & Lba|: b < a = c
    int allEqual;    ///< |Eac & Eab|: a = b = c
};

/// Ones in a 64-bit word.
VELMORA_HD int bitCount(unsigned long long word)
{
#if defined(__CUDA_ARCH__)
    return __popcll(word);
#else
    return __builtin_popcountll(word);
#endif
}

/// The six ordering sums in half-units (valid when allEqual is 0).
VELMORA_HD void tripletHalfUnits(const TripletClassCounts& n, int u[kOrderings])
{
    const int aboveLess = n.lessBA - n.lessLess - n.equalBelow;    // a > c, b < a
    const int aboveEqual = n.equalBA - n.lessEqual - n.allEqual;   // a > c, b = a
    const int aboveBelow = n.lessBC - n.lessBelow - n.equalBelow;  // a > c, b < c
    const int aboveAtC = n.equalBC - n.lessAtC - n.allEqual;       // a > c, b = c
    const int equalAbove = n.equalAC - n.equalBelow - n.allEqual;  // a = c < b
    const int greaterAC = n.samples - n.lessAC - n.equalAC;
    u[0] = 2 * n.lessBelow + n.lessAtC - 2 * n.lessLess - n.lessEqual;
    u[1] = 2 * n.lessAC - 2 * n.lessBelow - n.lessAtC + equalAbove;
    u[2] = 2 * n.lessLess + n.lessEqual + n.equalBelow;
    u[3] = 2 * aboveBelow + aboveAtC + n.equalBelow;
    u[4] = 2 * greaterAC - 2 * aboveLess - aboveEqual + equalAbove;
    u[5] = 2 * aboveLess + aboveEqual - 2 * aboveBelow - aboveAtC;
}

/// The kernel's six sums from half-units: each exactly half of them.
VELMORA_HD void tripletSumsOfHalfUnits(const int u[kOrderings], float sums[kOrderings])
{
    for (int o = 0; o < kOrderings; ++o) sums[o] = static_cast<float>(u[o]) * 0.5f;
}

/// Sets bit `bit` of the pair masks of genes g and a in one sample: less when
/// x_g < x_a, equal when x_g == x_a (a NaN sets neither).
VELMORA_HD void tripletMaskBit(float xg, float xa, unsigned bit, unsigned long long& less,
                               unsigned long long& equal)
{
    if (xg < xa) less |= 1ull << bit;
    if (xg == xa) equal |= 1ull << bit;
}

/// Adds one word of a class's masks to its counts: the pair (i, k) gives
/// Lac and Eac, the pair (i, j) Lba and Eab, the pair (j, k) Lbc and Ebc.
VELMORA_HD void tripletCountWord(unsigned long long lac, unsigned long long eac,
                                 unsigned long long lba, unsigned long long eab,
                                 unsigned long long lbc, unsigned long long ebc,
                                 TripletClassCounts& n)
{
    n.lessAC += bitCount(lac);
    n.equalAC += bitCount(eac);
    n.lessBA += bitCount(lba);
    n.equalBA += bitCount(eab);
    n.lessBC += bitCount(lbc);
    n.equalBC += bitCount(ebc);
    n.lessLess += bitCount(lac & lba);
    n.lessEqual += bitCount(lac & eab);
    n.lessBelow += bitCount(lac & lbc);
    n.lessAtC += bitCount(lac & ebc);
    n.equalBelow += bitCount(eac & lba);
    n.allEqual += bitCount(eac & eab);
}

/// A class's six sums in the kernel's own sample order (x the staged block,
/// row stride m): for a class with a sample whose three values are equal.
VELMORA_HD void tripletSampleOrderSums(const float* x, unsigned n, unsigned m, unsigned i,
                                       unsigned j, unsigned k, float sums[kOrderings])
{
    float w[kOrderings];
    for (int o = 0; o < kOrderings; ++o) sums[o] = 0.0f;
    for (unsigned s = 0; s < n; ++s) {
        const float* row = x + s * m;
        tripletWeights(row[i], row[j], row[k], w);
        tripletAccumulate(w, sums);
    }
}

/// The most candidates per row the triplet candidates kernel keeps.
constexpr unsigned kTripletMaxKeep = 8;

/// Third genes one block of the triplet candidates kernel serves: one per
/// thread of its 128.
constexpr unsigned kTripletSlotsPerBlock = 128;

/// Classes up to this size are counted; larger ones take the sample order
/// (every half-unit count stays a float integer, every sum below 2^23).
constexpr unsigned kTripletCountingLimit = 1u << 22;

// ---------------------------------------------------------------- max / clear

/// Threads per block and chunk length of the maximum and clear kernels.
constexpr unsigned kMaxBlock = 128;

/// Starting value of a row's running best (minus one millionth).
constexpr float kMaxStart = -0.000001f;

/// One compare-and-take step of the halving tree: slot t takes the value and
/// index of slot t + s only when its own value is strictly less, so an equal
/// value never displaces it and a NaN in slot t + s is never taken.
VELMORA_HD void maxTreeStep(float& value, unsigned& index, float otherValue, unsigned otherIndex)
{
    if (value < otherValue) {
        value = otherValue;
        index = otherIndex;
    }
}

/// Thread 0's merge of a chunk's winner into the running best: only a strictly
/// greater value replaces it, so an earlier chunk keeps an equal maximum.
VELMORA_HD void maxMergeChunk(float& best, unsigned& bestIndex, float chunkValue,
                              unsigned chunkIndex)
{
    if (chunkValue > best) {
        best = chunkValue;
        bestIndex = chunkIndex;
    }
}

/// A mask entry other than 0.0 (NaN included) excludes the row.
VELMORA_HD bool rowMasked(float maskEntry) { return maskEntry != 0.0f; }

}  // namespace cell
}  // namespace velmora
