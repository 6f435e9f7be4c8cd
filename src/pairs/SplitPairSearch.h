// The pair search of a run split between its ranks: every rank scores a
// share of the rows, and every rank then holds the candidates of all rows.
#pragma once

#include "cluster/Cluster.h"
#include "pairs/PairCandidates.h"

namespace velmora {

/// scorePairCandidates, the rows split between the ranks of cluster so that
/// each scores about the same number of cells (balancedRowBoundaries); the
/// same candidates as one process's search, on every rank.
PairCandidates pairCandidatesOver(Cluster& cluster, const float* class1, const float* class2,
                                  unsigned genes, unsigned samples1, unsigned samples2,
                                  unsigned maxPairs, Runtime& runtime);

}  // namespace velmora
