#include "triplets/TSTProbabilities.h"

#include "error/GeneralException.h"

#include <cstddef>
#include <string>

namespace {

constexpr const char* kOrigin = "TST";
constexpr int kOrderings = 6;

// Relative frequencies of the six orderings of genes (i, j, k) over one class,
// appended to out in ordering order. Every comparison is non-strict, and a
// sample that satisfies several orderings (ties) shares its weight of 1
// equally among them.
void classProbabilities(const float* block, unsigned genes, unsigned samples, unsigned i,
                        unsigned j, unsigned k, std::vector<float>& out)
{
    float acc[kOrderings] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t s = 0; s < samples; ++s) {
        const float* x = block + s * genes;
        const float a = x[i];
        const float b = x[j];
        const float c = x[k];
        float w[kOrderings] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        int matches = 0;
        const bool holds[kOrderings] = {
            a <= b && b <= c,  // i lowest, then j, then k
            a <= c && c <= b,  // i, k, j
            b <= a && a <= c,  // j, i, k
            b <= c && c <= a,  // j, k, i
            c <= a && a <= b,  // k, i, j
            c <= b && b <= a,  // k, j, i
        };
        for (int o = 0; o < kOrderings; ++o) {
            if (holds[o]) {
                w[o] = 1.0f;
                ++matches;
            }
        }
        if (matches > 1)
            for (int o = 0; o < kOrderings; ++o) w[o] = w[o] / static_cast<float>(matches);
        for (int o = 0; o < kOrderings; ++o) acc[o] = acc[o] + w[o];
    }
    const float n = static_cast<float>(samples);
    for (int o = 0; o < kOrderings; ++o) out.push_back(acc[o] / n);
}

}  // namespace

float CalculateTSTProbabilities(const float* class1, const float* class2, unsigned genes1,
                                unsigned samples1, unsigned /*genes2*/, unsigned samples2,
                                unsigned i, unsigned j, unsigned k, std::vector<float>& probs1,
                                std::vector<float>& probs2)
{
    // Frequencies of an empty class would be 0/0.
    if (samples1 == 0) throw GeneralException("Class 1 has no samples", kOrigin);
    if (samples2 == 0) throw GeneralException("Class 2 has no samples", kOrigin);
    if (i >= genes1 || j >= genes1 || k >= genes1)
        throw GeneralException("Triplet (" + std::to_string(i) + ", " + std::to_string(j) + ", " +
                                   std::to_string(k) + ") names a gene outside the " +
                                   std::to_string(genes1) + " genes of the class blocks",
                               kOrigin);

    // Both blocks are stepped through with the first block's gene count.
    const std::size_t first1 = probs1.size();
    const std::size_t first2 = probs2.size();
    classProbabilities(class1, genes1, samples1, i, j, k, probs1);
    classProbabilities(class2, genes1, samples2, i, j, k, probs2);

    float sum = 0.0f;
    for (int o = 0; o < kOrderings; ++o) {
        const float d = probs1[first1 + o] - probs2[first2 + o];
        sum = sum + (d < 0.0f ? -d : d);
    }
    return (sum + 2.0f) / 4.0f;
}
