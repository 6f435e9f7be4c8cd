// The triplet search without score matrices: the third genes are taken in
// tiles, and for each one every row of its triplet score matrix keeps only
// the cells the three gene-disjoint picks can still need; the picks are then
// made from those on the host, exactly as maxKernel and clearKernel make
// them on the full matrix.
//
// Why five cells per row suffice. A third gene's picks take, again and again,
// the largest positive score left and remove both genes of its cell. The
// maximum search is a knockout tournament, so among positive cells its choice
// is a fixed total order: larger score first; among equal scores the row that
// comes first in the tree's order of indices (cell::treeOrderKey), then,
// within the row, the column that comes first in the same order
// (cell::candidateBefore). Before the third pick at most four genes are
// removed, so a row's best 2 x 3 - 1 = 5 cells always hold the row's best
// cell whose column is still there.
//
// The cells are scored from bit masks of the gene pairs (the ordering counts
// of CellMath.h), with the same bits as the kernel's sample-order sums; the
// fractions, the scores, the picks and the records are the matrix search's.
// Memory: the class blocks, the masks of a tile's third genes against every
// gene and the candidates of a tile's rows, all linear in the genes.
#pragma once

#include "common/ScoreElement.h"
#include "kernels/Runtime.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace velmora {

/// Told after every tile of third genes how many of the search's triplets
/// (cells i > j > k of its third genes) are done, and how many there are.
using TripletProgress = std::function<void(std::size_t done, std::size_t total)>;

/// What tripletPicks returns for the same arguments: the picks of the third
/// genes first, first + stride, ... in the order they are picked (third genes
/// in increasing order, up to three picks each), not sorted, with every check
/// and failure of TST's (origin "TST"). progress, when set, is called on the
/// calling thread.
std::vector<ScoreElement> streamingTripletPicks(const float* class1, const float* class2,
                                                unsigned genes1, unsigned samples1, unsigned genes2,
                                                unsigned samples2, unsigned first, unsigned stride,
                                                Runtime& runtime,
                                                const TripletProgress& progress = {});

/// What TST returns: all third genes' picks, sorted with sort_pred_tst,
/// stably.
std::vector<ScoreElement> streamingTST(const float* class1, const float* class2, unsigned genes1,
                                       unsigned samples1, unsigned genes2, unsigned samples2,
                                       Runtime& runtime, const TripletProgress& progress = {});

/// Up to three gene-disjoint picks for third gene k, appended to out in pick
/// order, from the candidates of rows rowBegin .. rowBegin + rows - 1 (keep
/// slots each, in candidate order; a row's slots after its last cell hold
/// cell::kNoColumn): the cells maxKernel and clearKernel would pick from the
/// whole matrix, as records indexi = column, indexj = row, indexk = k.
void pickTriplets(const float* values, const unsigned* columns, unsigned rows, unsigned rowBegin,
                  unsigned keep, unsigned k, unsigned genes, std::vector<ScoreElement>& out);

/// Third genes per tile for a search over `genes` genes with `words` mask
/// words (64 samples of a class each) per pair: a multiple of 8, at most 128.
unsigned tripletTileSlots(unsigned genes, unsigned words);

}  // namespace velmora
