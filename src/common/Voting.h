// How a learned ordering votes: the arithmetic the leave-one-out figures and
// the predictions of a kept classifier share, so that both call a sample the
// same way.
#pragma once

namespace velmora {
namespace voting {

/// The class that shows an ordering more often, from each class's share of
/// samples with it: 0, 1, or 0.5 when the shares are equal (or one is not a
/// number).
inline float majorityClass(float share0, float share1)
{
    if (share0 > share1) return 0.0f;
    if (share1 > share0) return 1.0f;
    return 0.5f;
}

/// One pair's vote in a sample whose genes i and j have the values a and b:
/// the learned class when a < b, the other when a > b, 0.5 when neither.
inline float pairVote(float a, float b, float learned)
{
    if (a < b) return learned;
    if (a > b) return 1.0f - learned;
    return 0.5f;
}

/// The call of a mean vote: 0 below 0.5, 1 above, -1 (undecided) otherwise.
inline int callOf(float mean) { return mean < 0.5f ? 0 : (mean > 0.5f ? 1 : -1); }

}  // namespace voting
}  // namespace velmora
