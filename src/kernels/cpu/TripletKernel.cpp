// tstKernel on the CPU.
//
// For the launch's third gene k, row i (the largest gene) of the matrix holds
// the triplets (i, j, k) for k < j < i. A vector holds 8 neighbouring cells
// (i, j..j+7) of one row, read as 8 neighbouring genes of one sample, and
// every lane keeps its own six sums per class.
//
// Two ways to get a lane's six sums, with the same bits:
//
//  * In order (always exact): every sample in turn gets its six ordering
//    weights and they are added to the sums, exactly as the kernel does.
//    Since <= is a total preorder on non-NaN floats, h (the number of
//    orderings that hold) is 1 for three distinct values, 2 when exactly two
//    are equal and 6 when all three are, and 0 when a NaN is among them (each
//    ordering compares all three values). So the kernel's weight 1.0 * (1/h)
//    is 1.0, 0.5 or the float nearest 1/6, chosen here by the equalities.
//
//  * By counting (used whenever it gives the same bits): a sum that only ever
//    receives 0, 0.5 and 1.0 is a multiple of 0.5 below 2^23 at every step,
//    so each float addition is exact and the result is the exact count of
//    half-units over 2, whatever the order of the samples. Weights of 1/6 come
//    only from samples in which all three values are equal; lanes that meet
//    one (and launches with a NaN anywhere) take the in-order path. With
//    a = x_i, b = x_j, c = x_k of one sample, the relation of a to c is the
//    same for the whole row, so the row's samples are split once into
//    a < c, a > c and a == c, and per lane only b is compared:
//      a < c:  o2 += [b<a]+[b<=a]   o1 += [c<b]+[c<=b]   o0 += 2 - o1 - o2
//      a > c:  o3 += [b<c]+[b<=c]   o4 += [a<b]+[a<=b]   o5 += 2 - o3 - o4
//      a == c: o2, o3 += [b<a]      o1, o4 += [b>a]      (b == a: all six 1/6)
//    in half-units (a full weight counts 2, a half weight 1).
#include "kernels/cpu/CpuKernels.h"
#include "kernels/cpu/ReferenceKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velmora {
namespace cpu {

namespace {

constexpr unsigned kLanes = 8;
constexpr int kOrd = cell::kOrderings;
// Counting is exact while every half-unit count stays a float integer and
// every partial sum a multiple of 0.5 below 2^23.
constexpr unsigned kCountingLimit = 1u << 22;

struct TripletPlan {
    const float* x[2];
    unsigned n[2];
    float r[2];
    unsigned ld;           // row stride of x (a multiple of 8)
    unsigned m, k, rows, cols;
    unsigned jBase;        // first computed column, k + 1
    unsigned jAlign;       // jBase rounded down to a multiple of 8
    unsigned blocks;       // column vectors of the longest row
    bool counting;         // no NaN anywhere and classes small enough
    float* scores;
};

// The 8 columns of vector v, sample s: x_c[s * ld + jAlign + 8v + lane].
inline const float* columns(const TripletPlan& p, unsigned c, unsigned v)
{
    return p.x[c] + p.jAlign + static_cast<std::size_t>(v) * kLanes;
}

// Per-worker scratch for one row.
struct RowScratch {
    std::vector<float> a, c;                    // x_i and x_k of every sample
    std::vector<unsigned> lt, gt, eq;           // samples with a < c, a > c, a == c
    std::vector<float> sums;                    // [class][block][ordering][lane]
};

inline float* sumsAt(const TripletPlan& p, RowScratch& w, unsigned c, unsigned v)
{
    return w.sums.data() + ((static_cast<std::size_t>(c) * p.blocks + v) * kOrd) * kLanes;
}

// Splits the samples of class c for row i by the relation of x_i to x_k.
// Also keeps x_i and x_k of every sample for the in-order path.
void splitSamples(const TripletPlan& p, unsigned c, unsigned i, RowScratch& w)
{
    const unsigned n = p.n[c];
    const float* x = p.x[c];
    w.lt.clear();
    w.gt.clear();
    w.eq.clear();
    for (unsigned s = 0; s < n; ++s) {
        const float a = x[static_cast<std::size_t>(s) * p.ld + i];
        const float cc = x[static_cast<std::size_t>(s) * p.ld + p.k];
        w.a[s] = a;
        w.c[s] = cc;
        if (a < cc)
            w.lt.push_back(s);
        else if (cc < a)
            w.gt.push_back(s);
        else if (a == cc)
            w.eq.push_back(s);
        // a NaN: no ordering holds for any cell, the sample adds nothing
    }
}

// ------------------------------------------------------------------ portable

// In order, through the kernel's own per-cell arithmetic.
void inOrderPortable(const TripletPlan& p, unsigned c, unsigned v, const RowScratch& w, float* out)
{
    const unsigned n = p.n[c];
    const float* pk = columns(p, c, v);
    float sums[kLanes][kOrd];
    for (unsigned l = 0; l < kLanes; ++l)
        for (int o = 0; o < kOrd; ++o) sums[l][o] = 0.0f;
    for (unsigned s = 0; s < n; ++s) {
        const float* b = pk + static_cast<std::size_t>(s) * p.ld;
        for (unsigned l = 0; l < kLanes; ++l) {
            float wt[kOrd];
            cell::tripletWeights(w.a[s], b[l], w.c[s], wt);
            cell::tripletAccumulate(wt, sums[l]);
        }
    }
    for (int o = 0; o < kOrd; ++o)
        for (unsigned l = 0; l < kLanes; ++l) out[o * kLanes + l] = sums[l][o];
}

// By counting; returns a mask of lanes that met a triple tie (those lanes'
// sums are not valid and must be redone in order).
unsigned countingPortable(const TripletPlan& p, unsigned c, unsigned v, const RowScratch& w,
                          float* out)
{
    const float* pk = columns(p, c, v);
    std::int32_t u[kOrd][kLanes] = {};
    std::int32_t eLt[kLanes] = {}, eGt[kLanes] = {}, tie[kLanes] = {};
    for (unsigned s : w.lt) {
        const float* b = pk + static_cast<std::size_t>(s) * p.ld;
        const float a = w.a[s], cc = w.c[s];
        for (unsigned l = 0; l < kLanes; ++l) {
            u[2][l] += (b[l] < a) + (b[l] <= a);
            u[1][l] += (cc < b[l]) + (cc <= b[l]);
        }
    }
    for (unsigned l = 0; l < kLanes; ++l)
        u[0][l] = 2 * static_cast<std::int32_t>(w.lt.size()) - u[1][l] - u[2][l];
    for (unsigned s : w.gt) {
        const float* b = pk + static_cast<std::size_t>(s) * p.ld;
        const float a = w.a[s], cc = w.c[s];
        for (unsigned l = 0; l < kLanes; ++l) {
            u[3][l] += (b[l] < cc) + (b[l] <= cc);
            u[4][l] += (a < b[l]) + (a <= b[l]);
        }
    }
    for (unsigned l = 0; l < kLanes; ++l)
        u[5][l] = 2 * static_cast<std::int32_t>(w.gt.size()) - u[3][l] - u[4][l];
    for (unsigned s : w.eq) {
        const float* b = pk + static_cast<std::size_t>(s) * p.ld;
        const float a = w.a[s];
        for (unsigned l = 0; l < kLanes; ++l) {
            eLt[l] += b[l] < a;
            eGt[l] += a < b[l];
            tie[l] |= b[l] == a;
        }
    }
    unsigned ties = 0;
    for (unsigned l = 0; l < kLanes; ++l) {
        u[2][l] += eLt[l];
        u[3][l] += eLt[l];
        u[1][l] += eGt[l];
        u[4][l] += eGt[l];
        if (tie[l]) ties |= 1u << l;
    }
    for (int o = 0; o < kOrd; ++o)
        for (unsigned l = 0; l < kLanes; ++l)
            out[o * kLanes + l] = static_cast<float>(u[o][l]) * 0.5f;
    return ties;
}

void scoresPortable(const TripletPlan& p, const float* s1, const float* s2, float* score)
{
    for (unsigned l = 0; l < kLanes; ++l) {
        float a[kOrd], b[kOrd];
        for (int o = 0; o < kOrd; ++o) {
            a[o] = s1[o * kLanes + l];
            b[o] = s2[o * kLanes + l];
        }
        score[l] = cell::tripletScore(a, p.n[0], b, p.n[1]);
    }
}

// ------------------------------------------------------------------ AVX2

#if VELMORA_X86
VELMORA_AVX2 void inOrderAvx2(const TripletPlan& p, unsigned c, unsigned v, const RowScratch& w,
                              float* out)
{
    const unsigned n = p.n[c];
    const float* pk = columns(p, c, v);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(1.0f / 2.0f);
    const __m256 sixth = _mm256_set1_ps(1.0f / 6.0f);
    __m256 acc[kOrd];
    for (int o = 0; o < kOrd; ++o) acc[o] = _mm256_setzero_ps();
    for (unsigned s = 0; s < n; ++s) {
        const __m256 A = _mm256_set1_ps(w.a[s]);
        const __m256 C = _mm256_set1_ps(w.c[s]);
        const __m256 B = _mm256_loadu_ps(pk + static_cast<std::size_t>(s) * p.ld);
        const __m256 AC = _mm256_cmp_ps(A, C, _CMP_LE_OQ);
        const __m256 CA = _mm256_cmp_ps(C, A, _CMP_LE_OQ);
        const __m256 AB = _mm256_cmp_ps(A, B, _CMP_LE_OQ);
        const __m256 BA = _mm256_cmp_ps(B, A, _CMP_LE_OQ);
        const __m256 BC = _mm256_cmp_ps(B, C, _CMP_LE_OQ);
        const __m256 CB = _mm256_cmp_ps(C, B, _CMP_LE_OQ);
        const __m256 eqAB = _mm256_and_ps(AB, BA);
        const __m256 eqBC = _mm256_and_ps(BC, CB);
        const __m256 eqAC = _mm256_and_ps(AC, CA);
        const __m256 anyEq = _mm256_or_ps(_mm256_or_ps(eqAB, eqBC), eqAC);
        const __m256 allEq = _mm256_and_ps(eqAB, eqBC);
        const __m256 wv = _mm256_blendv_ps(_mm256_blendv_ps(one, half, anyEq), sixth, allEq);
        const __m256 BCw = _mm256_and_ps(BC, wv);
        const __m256 CBw = _mm256_and_ps(CB, wv);
        acc[0] = _mm256_add_ps(acc[0], _mm256_and_ps(AB, BCw));                      // a<=b<=c
        acc[1] = _mm256_add_ps(acc[1], _mm256_and_ps(AC, CBw));                      // a<=c<=b
        acc[2] = _mm256_add_ps(acc[2], _mm256_and_ps(BA, _mm256_and_ps(AC, wv)));    // b<=a<=c
        acc[3] = _mm256_add_ps(acc[3], _mm256_and_ps(CA, BCw));                      // b<=c<=a
        acc[4] = _mm256_add_ps(acc[4], _mm256_and_ps(AB, _mm256_and_ps(CA, wv)));    // c<=a<=b
        acc[5] = _mm256_add_ps(acc[5], _mm256_and_ps(BA, CBw));                      // c<=b<=a
    }
    for (int o = 0; o < kOrd; ++o) _mm256_storeu_ps(out + o * kLanes, acc[o]);
}

// Subtracting an all-ones compare mask adds 1 to a lane's count.
#define VELMORA_COUNT(acc, cmp) acc = _mm256_sub_epi32(acc, _mm256_castps_si256(cmp))

// Counting over G neighbouring column blocks at once; writes each block's
// sums and returns, per block, the lanes that met a triple tie.
template <int G>
VELMORA_AVX2 void countingAvx2(const TripletPlan& p, unsigned c, unsigned v, const RowScratch& w,
                               float* const* out, unsigned* ties)
{
    const float* pk[G];
    for (int g = 0; g < G; ++g) pk[g] = columns(p, c, v + g);
    __m256i u0[G], u1[G], u2[G], u3[G], u4[G], u5[G];
    for (int g = 0; g < G; ++g) u1[g] = u2[g] = u3[g] = u4[g] = _mm256_setzero_si256();
    for (unsigned s : w.lt) {
        const __m256 A = _mm256_set1_ps(w.a[s]);
        const __m256 C = _mm256_set1_ps(w.c[s]);
        const std::size_t at = static_cast<std::size_t>(s) * p.ld;
        for (int g = 0; g < G; ++g) {
            const __m256 B = _mm256_loadu_ps(pk[g] + at);
            VELMORA_COUNT(u2[g], _mm256_cmp_ps(B, A, _CMP_LT_OQ));
            VELMORA_COUNT(u2[g], _mm256_cmp_ps(B, A, _CMP_LE_OQ));
            VELMORA_COUNT(u1[g], _mm256_cmp_ps(C, B, _CMP_LT_OQ));
            VELMORA_COUNT(u1[g], _mm256_cmp_ps(C, B, _CMP_LE_OQ));
        }
    }
    const __m256i twoLt = _mm256_set1_epi32(2 * static_cast<int>(w.lt.size()));
    for (int g = 0; g < G; ++g) u0[g] = _mm256_sub_epi32(_mm256_sub_epi32(twoLt, u1[g]), u2[g]);
    for (unsigned s : w.gt) {
        const __m256 A = _mm256_set1_ps(w.a[s]);
        const __m256 C = _mm256_set1_ps(w.c[s]);
        const std::size_t at = static_cast<std::size_t>(s) * p.ld;
        for (int g = 0; g < G; ++g) {
            const __m256 B = _mm256_loadu_ps(pk[g] + at);
            VELMORA_COUNT(u3[g], _mm256_cmp_ps(B, C, _CMP_LT_OQ));
            VELMORA_COUNT(u3[g], _mm256_cmp_ps(B, C, _CMP_LE_OQ));
            VELMORA_COUNT(u4[g], _mm256_cmp_ps(A, B, _CMP_LT_OQ));
            VELMORA_COUNT(u4[g], _mm256_cmp_ps(A, B, _CMP_LE_OQ));
        }
    }
    const __m256i twoGt = _mm256_set1_epi32(2 * static_cast<int>(w.gt.size()));
    for (int g = 0; g < G; ++g) u5[g] = _mm256_sub_epi32(_mm256_sub_epi32(twoGt, u3[g]), u4[g]);
    __m256 tie[G];
    for (int g = 0; g < G; ++g) tie[g] = _mm256_setzero_ps();
    if (!w.eq.empty()) {
        __m256i eLt[G], eGt[G];
        for (int g = 0; g < G; ++g) eLt[g] = eGt[g] = _mm256_setzero_si256();
        for (unsigned s : w.eq) {
            const __m256 A = _mm256_set1_ps(w.a[s]);
            const std::size_t at = static_cast<std::size_t>(s) * p.ld;
            for (int g = 0; g < G; ++g) {
                const __m256 B = _mm256_loadu_ps(pk[g] + at);
                VELMORA_COUNT(eLt[g], _mm256_cmp_ps(B, A, _CMP_LT_OQ));
                VELMORA_COUNT(eGt[g], _mm256_cmp_ps(A, B, _CMP_LT_OQ));
                tie[g] = _mm256_or_ps(tie[g], _mm256_cmp_ps(A, B, _CMP_EQ_OQ));
            }
        }
        for (int g = 0; g < G; ++g) {
            u2[g] = _mm256_add_epi32(u2[g], eLt[g]);
            u3[g] = _mm256_add_epi32(u3[g], eLt[g]);
            u1[g] = _mm256_add_epi32(u1[g], eGt[g]);
            u4[g] = _mm256_add_epi32(u4[g], eGt[g]);
        }
    }
    const __m256 halfUnit = _mm256_set1_ps(0.5f);
    for (int g = 0; g < G; ++g) {
        float* o = out[g];
        _mm256_storeu_ps(o + 0 * kLanes, _mm256_mul_ps(_mm256_cvtepi32_ps(u0[g]), halfUnit));
        _mm256_storeu_ps(o + 1 * kLanes, _mm256_mul_ps(_mm256_cvtepi32_ps(u1[g]), halfUnit));
        _mm256_storeu_ps(o + 2 * kLanes, _mm256_mul_ps(_mm256_cvtepi32_ps(u2[g]), halfUnit));
        _mm256_storeu_ps(o + 3 * kLanes, _mm256_mul_ps(_mm256_cvtepi32_ps(u3[g]), halfUnit));
        _mm256_storeu_ps(o + 4 * kLanes, _mm256_mul_ps(_mm256_cvtepi32_ps(u4[g]), halfUnit));
        _mm256_storeu_ps(o + 5 * kLanes, _mm256_mul_ps(_mm256_cvtepi32_ps(u5[g]), halfUnit));
        ties[g] = static_cast<unsigned>(_mm256_movemask_ps(tie[g]));
    }
}
#undef VELMORA_COUNT

VELMORA_AVX2 void scoresAvx2(const TripletPlan& p, const float* s1, const float* s2, float* score)
{
    const __m256 r1 = _mm256_set1_ps(p.r[0]);
    const __m256 r2 = _mm256_set1_ps(p.r[1]);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 total = _mm256_setzero_ps();
    for (int o = 0; o < kOrd; ++o) {
        const __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(s1 + o * kLanes), r1);
        const __m256 p2 = _mm256_mul_ps(_mm256_loadu_ps(s2 + o * kLanes), r2);
        const __m256 d = _mm256_sub_ps(p1, p2);
        const __m256 below = _mm256_cmp_ps(d, zero, _CMP_LT_OQ);
        total = _mm256_add_ps(total, _mm256_blendv_ps(d, _mm256_xor_ps(d, sign), below));
    }
    _mm256_storeu_ps(score, total);
}
#endif

// The six sums of every column block of row i for class c.
void classSums(const TripletPlan& p, unsigned c, unsigned i, unsigned vecs, RowScratch& w, Isa isa)
{
    splitSamples(p, c, i, w);
    if (!p.counting) {
        for (unsigned v = 0; v < vecs; ++v) {
#if VELMORA_X86
            if (isa == Isa::Avx2) {
                inOrderAvx2(p, c, v, w, sumsAt(p, w, c, v));
                continue;
            }
#endif
            inOrderPortable(p, c, v, w, sumsAt(p, w, c, v));
        }
        return;
    }
    unsigned v = 0;
    while (v < vecs) {
        unsigned ties[4] = {0, 0, 0, 0};
        unsigned group = 1;
#if VELMORA_X86
        if (isa == Isa::Avx2) {
            float* out[4];
            group = std::min(4u, vecs - v);
            for (unsigned g = 0; g < group; ++g) out[g] = sumsAt(p, w, c, v + g);
            switch (group) {
                case 4: countingAvx2<4>(p, c, v, w, out, ties); break;
                case 3: countingAvx2<3>(p, c, v, w, out, ties); break;
                case 2: countingAvx2<2>(p, c, v, w, out, ties); break;
                default: countingAvx2<1>(p, c, v, w, out, ties); break;
            }
        } else
#endif
        {
            ties[0] = countingPortable(p, c, v, w, sumsAt(p, w, c, v));
        }
        for (unsigned g = 0; g < group; ++g) {
            if (ties[g] == 0) continue;
            // A lane met a == b == c: its 1/6 weights make the sums depend on
            // the order of the samples, so this block is summed in order.
#if VELMORA_X86
            if (isa == Isa::Avx2) {
                inOrderAvx2(p, c, v + g, w, sumsAt(p, w, c, v + g));
                continue;
            }
#endif
            inOrderPortable(p, c, v + g, w, sumsAt(p, w, c, v + g));
        }
        v += group;
    }
}

void tripletRow(const TripletPlan& p, unsigned i, RowScratch& w, Isa isa)
{
    float* out = p.scores + static_cast<std::size_t>(i) * p.m;
    const float empty = cell::tripletEmptyScore();
    std::fill(out, out + p.cols, empty);
    const unsigned jEnd = std::min(i, p.cols);
    if (jEnd <= p.jBase) return;
    // Vectors start at jAlign; their lanes j <= k are computed and dropped.
    const unsigned vecs = (jEnd - p.jAlign + kLanes - 1) / kLanes;
    classSums(p, 0, i, vecs, w, isa);
    classSums(p, 1, i, vecs, w, isa);
    for (unsigned v = 0; v < vecs; ++v) {
        alignas(32) float score[kLanes];
#if VELMORA_X86
        if (isa == Isa::Avx2)
            scoresAvx2(p, sumsAt(p, w, 0, v), sumsAt(p, w, 1, v), score);
        else
#endif
            scoresPortable(p, sumsAt(p, w, 0, v), sumsAt(p, w, 1, v), score);
        const unsigned j0 = p.jAlign + v * kLanes;
        const unsigned first = std::max(j0, p.jBase);
        const unsigned last = std::min(j0 + kLanes, jEnd);
        std::copy(score + (first - j0), score + (last - j0), out + first);
    }
}

#if VELMORA_X86
VELMORA_AVX2 bool hasNaNAvx2(const float* x, std::size_t count)
{
    __m256 any = _mm256_setzero_ps();
    std::size_t e = 0;
    for (; e + 8 <= count; e += 8) {
        const __m256 v = _mm256_loadu_ps(x + e);
        any = _mm256_or_ps(any, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    bool found = _mm256_movemask_ps(any) != 0;
    for (; e < count; ++e) found = found || std::isnan(x[e]);
    return found;
}
#endif

bool hasNaN(const float* x, std::size_t count, Isa isa)
{
#if VELMORA_X86
    if (isa == Isa::Avx2) return hasNaNAvx2(x, count);
#endif
    (void)isa;
    bool found = false;
    for (std::size_t e = 0; e < count; ++e) found |= x[e] != x[e];
    return found;
}

// Scratch kept by each thread from launch to launch (a search launches the
// kernel once per third gene).
RowScratch& threadScratch(const TripletPlan& p)
{
    thread_local RowScratch w;
    const unsigned nmax = std::max(p.n[0], p.n[1]);
    if (w.a.size() < nmax) {
        w.a.resize(nmax);
        w.c.resize(nmax);
        w.lt.reserve(nmax);
        w.gt.reserve(nmax);
        w.eq.reserve(nmax);
    }
    const std::size_t sums = static_cast<std::size_t>(2) * p.blocks * kOrd * kLanes;
    if (w.sums.size() < sums) w.sums.resize(sums);
    return w;
}

}  // namespace

bool tstKernel(const LaunchShape& shape, const TripletKernelArgs& a, const KernelExec& exec)
{
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    if (rows == 0 || cols == 0) return true;
    const std::uint64_t m = a.m;
    if (!detail::withinFastPath(rows, cols, m, a.n1, a.n2)) {
        reference::tstKernel(shape, a);
        return true;
    }
    const Isa isa = detail::effectiveIsa(exec);

    TripletPlan p;
    p.x[0] = a.class1;
    p.x[1] = a.class2;
    p.n[0] = a.n1;
    p.n[1] = a.n2;
    p.r[0] = cell::reciprocalOf(a.n1);
    p.r[1] = cell::reciprocalOf(a.n2);
    p.ld = a.m;
    p.m = a.m;
    p.k = a.k;
    p.rows = rows;
    p.cols = cols;
    p.scores = a.scores;
    // Computed cells have k < j < min(i, cols) and i < rows.
    const unsigned jEndMax = std::min(rows - 1, cols);
    const bool anyCell = a.k + 1 < jEndMax;  // then k < m as well
    p.jBase = a.k + 1;
    p.jAlign = anyCell ? p.jBase / kLanes * kLanes : 0;
    p.blocks = anyCell ? (jEndMax - p.jAlign + kLanes - 1) / kLanes : 0;
    p.counting = false;

    // Vectors of 8 columns are read straight from the class blocks; a row
    // stride that is not a multiple of 8 would let the last one run past the
    // end, so such blocks are copied to a padded stride first.
    std::vector<float> padded[2];
    if (anyCell && a.m % kLanes != 0) {
        p.ld = (a.m + kLanes - 1) / kLanes * kLanes;
        for (unsigned c = 0; c < 2; ++c) {
            padded[c].assign(static_cast<std::size_t>(p.n[c]) * p.ld, 0.0f);
            for (unsigned s = 0; s < p.n[c]; ++s)
                std::copy(p.x[c] + static_cast<std::size_t>(s) * a.m,
                          p.x[c] + static_cast<std::size_t>(s) * a.m + a.m,
                          padded[c].data() + static_cast<std::size_t>(s) * p.ld);
            p.x[c] = padded[c].data();
        }
    }
    if (anyCell)
        p.counting = a.n1 < kCountingLimit && a.n2 < kCountingLimit &&
                     !hasNaN(p.x[0], static_cast<std::size_t>(a.n1) * p.ld, isa) &&
                     !hasNaN(p.x[1], static_cast<std::size_t>(a.n2) * p.ld, isa);

    // Rows from the bottom up (the longest first); two rows per unit.
    constexpr unsigned kRowsPerUnit = 2;
    const unsigned units = (rows + kRowsPerUnit - 1) / kRowsPerUnit;
    const double span = anyCell ? static_cast<double>(jEndMax - p.jBase) : 0.0;
    // About 4 cell-samples per nanosecond on one thread, and the per-row
    // split of the samples.
    const double work = 0.5 * span * span * (a.n1 + a.n2) / 4.0 + 4.0 * rows * (a.n1 + a.n2);
    detail::forEachUnit(exec, units, work, [&](std::size_t u, unsigned) {
        RowScratch& w = threadScratch(p);
        const unsigned top = rows - static_cast<unsigned>(u) * kRowsPerUnit;
        const unsigned bottom = top >= kRowsPerUnit ? top - kRowsPerUnit : 0u;
        for (unsigned i = top; i-- > bottom;) tripletRow(p, i, w, isa);
    });
    return true;
}

}  // namespace cpu
}  // namespace velmora
