// The pair search without score matrices: the matrix is scored in bands of
// rows, and every row keeps only the cells the disjoint-pair selection can
// still need; the selection then runs on those.
//
// Why a few cells per row suffice. The selection takes, again and again, the
// largest positive score left and removes both genes of its cell. Its maximum
// search is a knockout tournament (the tie rules of maxKernel), so among
// positive cells its choice is a fixed total order: larger score first; among
// equal scores the row that comes first in the tree's order of indices
// (cell::treeOrderKey), then, within that row, the column that comes first in
// the same order (cell::candidateBefore). With at most maxPairs picks, at most
// 2 x (maxPairs - 1) genes are removed before the last pick, so the best
// 2 x maxPairs - 1 cells of a row always hold the row's best cell whose
// column is still there. The secondary score is needed for the picked cells
// only and comes from the same per-cell arithmetic as the pair kernel's.
#pragma once

#include "common/ScoreElement.h"
#include "kernels/Backends.h"

#include <functional>
#include <vector>

namespace velmora {

/// The best cells of every row of the genes x genes pair score matrix, in
/// candidate order; a row's slots after its last cell hold no cell.
struct PairCandidates {
    unsigned genes = 0;
    unsigned keep = 0;              ///< slots per row: 2 x maxPairs - 1
    std::vector<float> values;      ///< genes x keep scores; 0.0 where no cell
    std::vector<unsigned> columns;  ///< genes x keep columns; cell::kNoColumn where no cell
};

/// Scores every pair of the two class blocks (genes values per sample,
/// sample-major, as TSP takes them) on the runtime, a band of rows at a
/// time, and keeps each row's candidates for at most maxPairs picks. Checks
/// and failures as TSP's (origin "TSP"): equal gene counts, no empty class,
/// class blocks within 32-bit indexing, buffers that fit in the memory still
/// free, and every allocation, copy, launch and wait. bandRows (a multiple
/// of 16) overrides the band's height, which otherwise follows from
/// pairBandBytes(); a backend that keeps candidates while it scores takes
/// all rows in one pass unless bandRows is given.
PairCandidates scorePairCandidates(const float* class1, const float* class2, unsigned genes1,
                                   unsigned samples1, unsigned genes2, unsigned samples2,
                                   unsigned maxPairs, Runtime& runtime = activeRuntime(),
                                   unsigned bandRows = 0);

/// The rows rowBegin .. rowEnd - 1 only (a multiple of 16, and a multiple of
/// 16 or the gene count), for a search split over processes; the other rows'
/// slots hold no cell. Merging every range's rows gives the whole search's
/// candidates.
PairCandidates scorePairCandidateRows(const float* class1, const float* class2, unsigned genes1,
                                      unsigned samples1, unsigned genes2, unsigned samples2,
                                      unsigned maxPairs, unsigned rowBegin, unsigned rowEnd,
                                      Runtime& runtime = activeRuntime(), unsigned bandRows = 0);

/// Row ranges of about equal work (row r holds r cells) for `parts` processes:
/// boundaries at multiples of 16 near genes x sqrt(p / parts).
std::vector<unsigned> balancedRowBoundaries(unsigned genes, unsigned parts);

/// The selection on candidates: up to maxPairs gene-disjoint cells taken in
/// the maximum search's order, each record's secondary score from
/// secondaryOf(row, column), sorted with sort_pred, stably.
std::vector<ScoreElement> selectFromCandidates(
    const PairCandidates& candidates, unsigned maxPairs,
    const std::function<float(unsigned row, unsigned column)>& secondaryOf);

/// The disjoint pairs DisjointPairKernel would select from the full score
/// matrices of TSP: the same records in the same order (sorted with
/// sort_pred, stably), each secondary score computed from the class blocks.
std::vector<ScoreElement> selectPairCandidates(const PairCandidates& candidates,
                                               const float* class1, const float* class2,
                                               unsigned samples1, unsigned samples2,
                                               unsigned maxPairs);

/// Memory the band of scores may take on the device.
std::size_t pairBandBytes();

/// Rows of a band of scores on the device for a padded gene count P (a
/// multiple of 16, at least 16, within pairBandBytes() where it can).
unsigned pairBandRows(unsigned P);

/// One launch of the band kernel: the rows it scores and its shape.
struct PairBandLaunch {
    unsigned rowBegin, rows;
    LaunchShape shape;
};

/// The launches of the band kernel that score the rows rowBegin .. rowBegin
/// + rows - 1 (rowBegin + rows within 32 bits): one launch, or, when the
/// band has more tiles than one grid holds, one per run of whole tile rows
/// that fits. The search makes these launches, then one of the candidates
/// kernel with pairgrid::candidatesShape(rows).
std::vector<PairBandLaunch> pairBandLaunches(unsigned rowBegin, unsigned rows);

}  // namespace velmora
