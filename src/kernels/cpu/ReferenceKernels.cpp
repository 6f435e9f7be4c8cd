#include "kernels/cpu/ReferenceKernels.h"

#include "kernels/CellMath.h"

namespace velmora {
namespace reference {

void tspKernel(const LaunchShape& shape, const PairKernelArgs& a)
{
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    for (unsigned i = 0; i < rows; ++i) {
        for (unsigned j = 0; j < cols; ++j) {
            float p1 = 0.0f, mu1 = 0.0f, p2 = 0.0f, mu2 = 0.0f;
            if (i > j) {
                float count = 0.0f, sum = 0.0f;
                for (unsigned s = 0; s < a.n1; ++s)
                    cell::pairAccumulate(a.class1[s * a.m + i], a.class1[s * a.m + j], count, sum);
                cell::pairClassStats(count, sum, a.n1, p1, mu1);
                count = 0.0f;
                sum = 0.0f;
                for (unsigned s = 0; s < a.n2; ++s)
                    cell::pairAccumulate(a.class2[s * a.m + i], a.class2[s * a.m + j], count, sum);
                cell::pairClassStats(count, sum, a.n2, p2, mu2);
            }
            const unsigned at = i * a.m + j;
            cell::pairResult(p1, mu1, p2, mu2, a.primary[at], a.secondary[at], a.direction[at]);
        }
    }
}

void tstKernel(const LaunchShape& shape, const TripletKernelArgs& a)
{
    const unsigned rows = shape.grid.x * shape.block.x;
    const unsigned cols = shape.grid.y * shape.block.y;
    const unsigned k = a.k;
    for (unsigned i = 0; i < rows; ++i) {
        for (unsigned j = 0; j < cols; ++j) {
            float score = 0.0f;
            if (j > k && i > j) {
                float sums1[cell::kOrderings] = {0, 0, 0, 0, 0, 0};
                float sums2[cell::kOrderings] = {0, 0, 0, 0, 0, 0};
                float w[cell::kOrderings];
                for (unsigned s = 0; s < a.n1; ++s) {
                    const float* x = a.class1 + s * a.m;
                    cell::tripletWeights(x[i], x[j], x[k], w);
                    cell::tripletAccumulate(w, sums1);
                }
                for (unsigned s = 0; s < a.n2; ++s) {
                    const float* x = a.class2 + s * a.m;
                    cell::tripletWeights(x[i], x[j], x[k], w);
                    cell::tripletAccumulate(w, sums2);
                }
                score = cell::tripletScore(sums1, a.n1, sums2, a.n2);
            }
            a.scores[i * a.m + j] = score;
        }
    }
}

bool maxKernel(const LaunchShape& shape, const MaxKernelArgs& a)
{
    if (shape.block.x != cell::kMaxBlock || shape.block.y != 1 || shape.block.z != 1) return false;
    for (unsigned b = 0; b < shape.grid.x; ++b) {
        if (cell::rowMasked(a.mask[b])) {
            a.maxima[b] = 0.0f;
            a.indices[b] = 0u;
            continue;
        }
        float best = cell::kMaxStart;
        unsigned bestIndex = 0u;
        for (unsigned base = 0; base < a.n; base += cell::kMaxBlock) {
            float value[cell::kMaxBlock];
            unsigned index[cell::kMaxBlock];
            const unsigned filled = a.n - base < cell::kMaxBlock ? a.n - base : cell::kMaxBlock;
            for (unsigned t = 0; t < cell::kMaxBlock; ++t) {
                value[t] = 0.0f;
                index[t] = 0u;
            }
            for (unsigned t = 0; t < filled; ++t) {
                value[t] = a.matrix[b * a.n + base + t];
                index[t] = b * a.m + base + t;
            }
            for (unsigned s = cell::kMaxBlock / 2; s > 0; s /= 2)
                for (unsigned t = 0; t < s; ++t)
                    cell::maxTreeStep(value[t], index[t], value[t + s], index[t + s]);
            cell::maxMergeChunk(best, bestIndex, value[0], index[0]);
        }
        a.maxima[b] = best;
        a.indices[b] = bestIndex;
    }
    return true;
}

bool clearKernel(const LaunchShape& shape, const ClearKernelArgs& a)
{
    if (shape.block.x != cell::kMaxBlock || shape.block.y != 1 || shape.block.z != 1) return false;
    for (unsigned base = 0; base < a.n; base += cell::kMaxBlock) {
        const unsigned filled = a.n - base < cell::kMaxBlock ? a.n - base : cell::kMaxBlock;
        for (unsigned t = 0; t < filled; ++t) {
            a.matrix[a.n * a.b + base + t] = 0.0f;
            a.matrix[a.n * (base + t) + a.a] = 0.0f;
        }
    }
    a.mask[a.b] = 1.0f;
    return true;
}

}  // namespace reference
}  // namespace velmora
