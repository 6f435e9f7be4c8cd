// Applying a model to a new table: finding the model's genes among its rows,
// each sample's call, and the text the caller prints.
#pragma once

#include "model/Model.h"

#include <string>
#include <vector>

namespace velmora {
namespace model {

/// The row of the new table (0-based gene index) of every gene the records
/// use, record after record in the order of ModelRecord::genes (pairs: entries
/// 2r and 2r + 1 for record r; triplets: 3r to 3r + 2). A model trained with
/// names finds its genes by name and needs a table read with names; one
/// trained without finds them by number and needs the same gene count.
/// rowHeaders as the parser gives them: entry 0 names the label row, entry
/// g + 1 gene g. Throws ModelError naming fileName and, where one is at
/// fault, the gene.
std::vector<unsigned> resolveGenes(const Model& model, const std::vector<std::string>& rowHeaders,
                                   unsigned fileGenes, bool namesRead, const std::string& fileName);

/// Throws ModelError (naming --k) unless k records can vote: 1 to the number of
/// records for a pair model, exactly 1 for a triplet model.
void checkVotingRecords(const Model& model, unsigned k);

/// Every sample's call. data is sample-major (gene g of sample s at
/// s * genes + g); rows comes from resolveGenes. Pair models: each of the first
/// k records votes its learned class L when x(i) < x(j), 1 - L when
/// x(i) > x(j) and 0.5 otherwise; the votes are summed in record order and
/// divided by k. Triplet models: the sum, in ordering order, of the sample's
/// ordering weight times that ordering's vote (0.5 when no ordering holds, as
/// with a NaN). Below 0.5 is class 0, above it class 1.
/// Throws ModelError for a k checkVotingRecords refuses or rows that do not fit.
/// votes, when given, gets every voting record's own vote in every sample:
/// samples x k values, sample by sample (a triplet's is its mean vote).
std::vector<Call> predict(const Model& model, unsigned k, const float* data, unsigned genes,
                          unsigned samples, const std::vector<unsigned>& rows,
                          std::vector<float>* votes = nullptr);

/// How the calls compare with the table's labels, over the samples labelled
/// exactly 0 or 1.
struct Summary {
    unsigned samples = 0;        // all samples
    unsigned labelled = 0;       // labelled 0 or 1
    unsigned decided = 0;        // labelled and given class 0 or 1
    unsigned undecided = 0;      // labelled and left undecided
    unsigned misclassified = 0;  // decided and given the other class
    float errorRate = 0.0f;      // misclassified / decided in float; NaN when none is decided
    unsigned table[2][2] = {{0, 0}, {0, 0}};  // [label][predicted class] of the decided
    /// Label 1 is the positive class: the share of the decided labelled 1
    /// called 1, and of the decided labelled 0 called 0 (NaN when none).
    double sensitivity = 0, specificity = 0;
    /// The AUC of the labelled samples' mean votes (undecided ones included);
    /// NaN unless both classes are labelled.
    double auc = 0;
};

/// Summary of calls against labels (one per call). Throws ModelError when the
/// counts differ.
Summary summarize(const std::vector<Call>& calls, const std::vector<float>& labels);

/// "sample\tlabel\tpredicted\tmean_vote", then "\tvote1" .. "\tvoteK" for K
/// voting records, and a newline.
std::string callsHeader(unsigned records);

/// One sample's line: its name, the label as %g, the class or NA, the mean
/// vote and each voting record's vote as %.4f; ends with a newline. With
/// class names, the label and the class are the names of classes 0 and 1
/// (any other label NA).
std::string callLine(const std::string& sample, float label, const Call& call, const float* votes,
                     unsigned records, const std::array<std::string, 2>& classNames = {});

/// The header and one line per sample (votes: samples x records, as predict
/// gives them; names: one per sample, or empty for the 1-based numbers).
std::string callsTable(const std::vector<Call>& calls, const std::vector<float>& labels,
                       const std::vector<float>& votes, unsigned records,
                       const std::vector<std::string>& names = {},
                       const std::array<std::string, 2>& classNames = {});

/// A few lines for standard error on how the calls match the labels, each
/// ending with a newline and without a program-name prefix; classes named
/// by classNames when given.
std::string summaryText(const Summary& summary, const std::array<std::string, 2>& classNames = {});

}  // namespace model
}  // namespace velmora
