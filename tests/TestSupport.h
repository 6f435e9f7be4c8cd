// Small helpers shared by the unit tests.
#pragma once

#include "error/GeneralException.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace velmora {
namespace test {

/// The k-TSP vote statistic written out, from each class's vote sums:
/// |mean0 - mean1| / sqrt(var0 + var1 + 1e-9), the variances over n - 1.
inline double plainVoteStatistic(const std::vector<double> (&sums)[2])
{
    double mean[2] = {0, 0}, var[2] = {0, 0};
    for (int c = 0; c < 2; ++c) {
        for (double v : sums[c]) mean[c] += v / static_cast<double>(sums[c].size());
        for (double v : sums[c])
            var[c] += (v - mean[c]) * (v - mean[c]) / static_cast<double>(sums[c].size() - 1);
    }
    return std::fabs(mean[0] - mean[1]) / std::sqrt(var[0] + var[1] + 1e-9);
}

/// The bits of a float, for comparisons that must be exact (NaN, -0.0).
inline std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

/// The what() text of the GeneralException that f throws, or a marker text
/// when it throws nothing.
inline std::string thrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const GeneralException& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

}  // namespace test
}  // namespace velmora
