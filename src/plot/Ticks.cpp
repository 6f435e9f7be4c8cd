#include "plot/Ticks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace velmora {
namespace plot {

namespace {

// Ticks beyond this many mean the step lost against the range's magnitude: none are drawn.
constexpr double kMostTicks = 1000;

double clampFinite(double v) { return std::min(std::max(v, -DBL_MAX), DBL_MAX); }

// The smallest of 1, 2, 5 times a power of ten that is not below x (x > 0, finite); the
// largest finite one (1e308) when there is none.
double roundStepAtLeast(double x)
{
    const double e = std::floor(std::log10(x));
    for (int k = -1; k <= 1; ++k) {
        const double power = std::pow(10.0, e + k);
        for (double m : {1.0, 2.0, 5.0}) {
            const double step = m * power;
            if (step >= x * (1 - 1e-12) && step > 0 && std::isfinite(step)) return step;
        }
    }
    return 1e308;
}

Ticks ticksWithStep(const AxisRange& range, double step)
{
    Ticks ticks;
    ticks.step = step;
    if (!(step > 0) || !std::isfinite(step)) return ticks;
    const double first = std::ceil(range.lo / step), last = std::floor(range.hi / step);
    if (!(last - first < kMostTicks)) return ticks;
    const int count = static_cast<int>(last - first) + 1;
    for (int i = 0; i < count; ++i)
        ticks.values.push_back((first + i) * step + 0.0);  // + 0.0: no "-0"
    return ticks;
}

}  // namespace

double AxisRange::fraction(double v) const { return (v * 0.5 - lo * 0.5) / (hi * 0.5 - lo * 0.5); }

AxisRange paddedRange(double lo, double hi)
{
    const double half = hi * 0.5 - lo * 0.5;
    AxisRange range;
    if (half > 0) {
        const double pad = half * 0.1;
        range.lo = clampFinite(lo - pad);
        range.hi = clampFinite(hi + pad);
    } else {
        double around = std::fabs(lo) * 0.1;
        if (!(around > 0) || lo + around == lo) around = 1;
        range.lo = clampFinite(lo - around);
        range.hi = clampFinite(lo + around);
    }
    if (!(range.hi * 0.5 - range.lo * 0.5 > 0) || !std::isfinite(range.lo) ||
        !std::isfinite(range.hi))
        range = AxisRange{};
    return range;
}

Ticks roundTicks(const AxisRange& range, unsigned maxCount)
{
    maxCount = std::max(maxCount, 2u);
    // No finer than the doubles are at the range's magnitude, so that ticks stay distinct.
    const double magnitude = std::max(std::fabs(range.lo), std::fabs(range.hi));
    const double spacing = magnitude - std::nextafter(magnitude, 0.0);
    // A span over maxCount + 1 steps holds more than maxCount ticks however it is placed: the
    // answer is that step or one of the next few.
    const double finest =
        std::max((range.hi * 0.5 - range.lo * 0.5) / (maxCount + 1.0) * 2, spacing);
    if (!(finest > 0) || !std::isfinite(finest)) return Ticks{};
    Ticks ticks = ticksWithStep(range, roundStepAtLeast(finest));
    for (int i = 0; i < 8 && ticks.values.size() > maxCount; ++i)
        ticks = coarserTicks(range, ticks);
    return ticks;
}

Ticks coarserTicks(const AxisRange& range, const Ticks& previous)
{
    if (!(previous.step > 0) || !std::isfinite(previous.step)) return Ticks{};
    // The round steps grow by 2, 2.5 and 2: 1.5 times a step lands in front of the next.
    return ticksWithStep(range, roundStepAtLeast(previous.step * 1.5));
}

std::vector<std::string> tickLabels(const Ticks& ticks)
{
    std::vector<std::string> labels;
    if (ticks.values.empty()) return labels;
    double largest = 0;
    for (double v : ticks.values) largest = std::max(largest, std::fabs(v));
    const double step = ticks.step;
    // Plain decimals for everyday magnitudes, significant digits (with an exponent when
    // printf picks one) for the rest.
    const bool plain = largest < 1e7 && step >= 1e-6;
    int digits;
    if (plain) {
        digits = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    } else {
        const double top = std::floor(std::log10(largest > 0 ? largest : step));
        digits =
            static_cast<int>(std::min(17.0, std::max(1.0, top - std::floor(std::log10(step)) + 1)));
    }
    for (double v : ticks.values) {
        char text[64];
        if (plain)
            std::snprintf(text, sizeof text, "%.*f", digits, v);
        else
            std::snprintf(text, sizeof text, "%.*g", digits, v);
        labels.emplace_back(text);
    }
    return labels;
}

}  // namespace plot
}  // namespace velmora
