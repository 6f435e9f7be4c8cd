// Tied ranking: the smallest value gets rank 1, ties share the average rank.
#pragma once

#include <vector>

/// ranks is cleared and refilled with one rank per value, in value order.
void tiedrank(const std::vector<float>& values, std::vector<float>& ranks);

/// Ranks each of the m groups of n consecutive values on its own; returns a
/// new[] array of n*m ranks owned by the caller.
float* TiedRank(const float* data, unsigned n, unsigned m);
