// The area under the ROC curve of scores that should be larger for class 1.
#pragma once

#include <vector>

namespace velmora {

/// The chance that a sample of class 1 scores above one of class 0, ties
/// counting one half, over every such pair (classes[s] is 0 or 1; any other
/// value, or a NaN score, leaves sample s out). NaN when either class has no sample. Exact: the
/// count of pairs is summed in integers of half-units.
double areaUnderCurve(const std::vector<float>& scores, const std::vector<int>& classes);

}  // namespace velmora
