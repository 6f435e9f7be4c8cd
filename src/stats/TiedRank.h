// Tied ranking: the smallest value gets rank 1, ties share the average rank.
#pragma once

#include <vector>

namespace velmora {
class ThreadPool;
}

/// ranks is cleared and refilled with one rank per value, in value order.
void tiedrank(const std::vector<float>& values, std::vector<float>& ranks);

/// Ranks each of the m groups of n consecutive values on its own; returns a
/// new[] array of n*m ranks owned by the caller. The groups are spread over
/// the threads of pool (null: the shared pool); an array too small to be
/// worth it is ranked on the calling thread. The result does not depend on
/// the threads.
float* TiedRank(const float* data, unsigned n, unsigned m, velmora::ThreadPool* pool = nullptr);

/// As TiedRank, but each value of data is replaced by its rank.
void tiedRankInPlace(float* data, unsigned n, unsigned m, velmora::ThreadPool* pool = nullptr);
