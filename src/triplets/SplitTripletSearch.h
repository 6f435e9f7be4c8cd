// The triplet search of a run split between its ranks.
#pragma once

#include "cluster/Cluster.h"
#include "common/ScoreElement.h"
#include "kernels/Runtime.h"
#include "triplets/TripletCandidates.h"

#include <vector>

namespace velmora {

/// TST's records (from the search without score matrices), the third genes dealt round the ranks of cluster (the cost
/// of a third gene falls with its index, so every R-th keeps the load even),
/// and the picks merged into the order of one search: the same records as one
/// process's TST, on every rank. progress follows this rank's share.
std::vector<ScoreElement> tripletsOver(Cluster& cluster, const float* class1, const float* class2,
                                       unsigned genes, unsigned samples1, unsigned samples2,
                                       Runtime& runtime, const TripletProgress& progress = {});

}  // namespace velmora
