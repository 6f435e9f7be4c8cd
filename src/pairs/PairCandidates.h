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
//
// The secondary order (PairOrder::Secondary) selects from the same
// candidates: the argument holds for any fixed order of a row's cells, and a
// row's best 2 x maxPairs - 1 cells in that order can differ from its
// candidates only among the cells that tie with its last candidate. The
// selection looks for those only in the rows where such a tie meets the best
// score left, which tables with many perfect pairs have few of, and scores
// them on the runtime.
#pragma once

#include "common/ScoreElement.h"
#include "kernels/Runtime.h"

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
                                   unsigned maxPairs, Runtime& runtime, unsigned bandRows = 0);

/// The rows rowBegin .. rowEnd - 1 only (a multiple of 16, and a multiple of
/// 16 or the gene count), for a search split over processes; the other rows'
/// slots hold no cell. Merging every range's rows gives the whole search's
/// candidates.
PairCandidates scorePairCandidateRows(const float* class1, const float* class2, unsigned genes1,
                                      unsigned samples1, unsigned genes2, unsigned samples2,
                                      unsigned maxPairs, unsigned rowBegin, unsigned rowEnd,
                                      Runtime& runtime, unsigned bandRows = 0);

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

/// The order in which the selection takes the pairs.
///  - Index: the maximum search's order, as DisjointPairKernel takes them
///    (larger primary score first, equal scores in the tree order of rows,
///    then of columns); the secondary score only sorts the records.
///  - Secondary: larger primary score first, then the larger secondary score
///    (a NaN after every number), then the tree order as above. The records
///    come out in the order they were picked, which sort_pred keeps.
enum class PairOrder { Index, Secondary };

/// What ResolveTies gives for the rows it is asked for, in their order: each
/// row's best `keep` cells (keep: the candidates' slots per row) among those
/// whose primary score reaches the row's threshold, in the secondary order,
/// as primary scores, secondary scores and columns, rows.size() x keep each;
/// a row's slots after its last cell hold 0.0, 0.0 and cell::kNoColumn.
struct TieRows {
    std::vector<float> values;
    std::vector<float> secondaries;
    std::vector<unsigned> columns;
};
using ResolveTies =
    std::function<TieRows(const std::vector<unsigned>& rows, const std::vector<float>& thresholds)>;

/// selectFromCandidates in the given order. For the secondary order, each
/// record's secondary score and those of the cells competing with it come
/// from secondaryOf(row, column), except in rows whose candidates all reach
/// down to a tie with the best score left: those rows are passed, once, to
/// resolveTies with their last candidate's score as threshold. The index
/// order is selectFromCandidates above and never calls resolveTies.
std::vector<ScoreElement> selectFromCandidates(
    const PairCandidates& candidates, unsigned maxPairs, PairOrder order,
    const std::function<float(unsigned row, unsigned column)>& secondaryOf,
    const ResolveTies& resolveTies);

/// selectPairCandidates in the given order: the index order is
/// selectPairCandidates above, record for record. The secondary order gives
/// the pairs a greedy selection over every cell of the full primary and
/// secondary matrices of TSP would take in that order, with TSP's bits; the
/// rows it must search again for cells tying with their candidates are
/// scored on the runtime (pairTieBandKernel, pairTieCandidatesKernel), in
/// bands of bandRows rows (a multiple of 16; 0: as many as pairBandBytes()
/// allows for both scores). Failures as DisjointPairKernel's (origin
/// "DisjointPair").
std::vector<ScoreElement> selectPairCandidates(const PairCandidates& candidates,
                                               const float* class1, const float* class2,
                                               unsigned samples1, unsigned samples2,
                                               unsigned maxPairs, PairOrder order, Runtime& runtime,
                                               unsigned bandRows);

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
