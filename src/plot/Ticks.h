// Axis ranges and ticks at round numbers.
#pragma once

#include <string>
#include <vector>

namespace velmora {
namespace plot {

/// The span of an axis: lo < hi, both finite.
struct AxisRange {
    double lo = 0, hi = 1;
    /// Where v lies: 0 at lo, 1 at hi (no overflow for any finite lo, hi and v).
    double fraction(double v) const;
};

/// The range of an axis showing data from lo to hi (finite, lo <= hi): 5% more on each side;
/// a single value gets a span around it.
AxisRange paddedRange(double lo, double hi);

/// Ticks at the multiples of step that lie in the range; step is 1, 2 or 5 times a power of ten.
struct Ticks {
    double step = 0;
    std::vector<double> values;
};

/// The ticks of the smallest round step that puts at most maxCount ticks (at least 2) in range.
/// Coarser by one round step each time the returned ticks are passed back as previous.
Ticks roundTicks(const AxisRange& range, unsigned maxCount);
Ticks coarserTicks(const AxisRange& range, const Ticks& previous);

/// A label per tick, with as many digits as the step needs.
std::vector<std::string> tickLabels(const Ticks& ticks);

}  // namespace plot
}  // namespace velmora
