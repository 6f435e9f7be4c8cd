// Host half of the top-scoring pair search: stages both class blocks, scores
// every gene pair with one tspKernel launch and returns the score matrices.
#pragma once

#include "kernels/Runtime.h"

#include <vector>

/// Returns [primary, secondary, direction], each genes1 x genes1, row-major,
/// allocated with new[] and owned by the caller (the direction matrix holds
/// 32-bit ints in a float array; release it as an int array, see
/// releaseTspResult). Cell (r, c) with r > c scores gene pair (c, r).
/// Throws GeneralException with origin "TSP" on failure.
std::vector<float*> TSP(const float* class1, const float* class2, unsigned genes1,
                        unsigned samples1, unsigned genes2, unsigned samples2,
                        velmora::Runtime& runtime);

/// The direction matrix (third array) as the int array it is.
inline const int* directionMatrix(const std::vector<float*>& tsp)
{
    return reinterpret_cast<const int*>(tsp[2]);
}

/// Releases the three arrays of a TSP result.
inline void releaseTspResult(std::vector<float*>& tsp)
{
    if (tsp.size() == 3) {
        delete[] tsp[0];
        delete[] tsp[1];
        delete[] reinterpret_cast<int*>(tsp[2]);
    }
    tsp.clear();
}
