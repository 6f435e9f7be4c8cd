/*
 * Applies a model to the rows of another table and reports the outcome as text. resolveGenes turns
 * the model's genes into one flat list of rows, record after record, and predict walks that list
 * by fixed strides to vote on each sample. The resulting calls feed both summarize, which compares
 * them with the labels, and callsTable, which prints them line by line. The lists are matched by
 * position only, so sizes are compared before they are indexed and a mismatch ends in a
 * ModelError.
 */
#include "model/Prediction.h"
#include "common/QuotedText.h"

#include "common/Voting.h"
#include "kernels/CellMath.h"
#include "stats/Auc.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <unordered_map>

namespace velmora {
namespace model {

namespace {

// Cannot collide with a real row: a row is below an unsigned gene count, so it is at most one less
// than this value.
constexpr unsigned kNoRow = std::numeric_limits<unsigned>::max();

std::string quoted(const std::string& text) { return "'" + quotedText(text, kLongestQuote) + "'"; }

// Where a name occurs among the gene lines of the new table.
struct Occurrence {
    unsigned first = kNoRow;
    // Kept so that the error can name both places; a third or later occurrence is not recorded.
    unsigned second = kNoRow;
};

// Works in three steps: collect the names the records use, scan the table once, then list the rows
// in record order. Only the model's own names are tracked, so a name that repeats in the table but
// is not used by any record does no harm.
std::vector<unsigned> genesByName(const Model& model, const std::vector<std::string>& rowHeaders,
                                  unsigned fileGenes, const std::string& file)
{
    // The scan below reads rowHeaders[g + 1], so 3 gene lines need 4 headers, the first being that
    // of the label row.
    if (rowHeaders.size() != static_cast<std::size_t>(fileGenes) + 1)
        throw ModelError(file + " has " + std::to_string(fileGenes) + " gene lines but " +
                         std::to_string(rowHeaders.size()) + " row names");
    std::unordered_map<std::string, Occurrence> wanted;
    // Names on both sides pass through storedName, the form in which the model writer puts them
    // into the file, so that a header and a model gene compare alike. A gene used by several
    // records gets a single entry.
    for (const ModelRecord& record : model.records)
        for (const ModelGene& gene : record.genes) wanted[storedName(gene.name)];
    for (unsigned g = 0; g < fileGenes; ++g) {
        const auto it = wanted.find(storedName(rowHeaders[g + 1]));
        if (it == wanted.end()) continue;
        if (it->second.first == kNoRow)
            it->second.first = g;
        else if (it->second.second == kNoRow)
            it->second.second = g;
    }

    std::vector<unsigned> rows;
    for (const ModelRecord& record : model.records) {
        for (const ModelGene& gene : record.genes) {
            // The first loop made an entry for this name, so the lookup inserts nothing.
            const Occurrence& at = wanted[storedName(gene.name)];
            if (at.first == kNoRow)
                throw ModelError("gene " + quoted(gene.name) + " of the model is not in " + file);
            // A repeated name is refused rather than resolved to its first row, since nothing
            // tells which row is meant. Rows 4 and 9 are reported as genes 5 and 10.
            if (at.second != kNoRow)
                throw ModelError("gene " + quoted(gene.name) + " of the model occurs more than " +
                                 "once in " + file + " (genes " + std::to_string(at.first + 1) +
                                 " and " + std::to_string(at.second + 1) + ")");
            rows.push_back(at.first);
        }
    }
    return rows;
}

}  // namespace

std::vector<unsigned> resolveGenes(const Model& model, const std::vector<std::string>& rowHeaders,
                                   unsigned fileGenes, bool namesRead, const std::string& fileName)
{
    const std::string file = quoted(fileName);
    if (model.namesRead) {
        if (!namesRead)
            throw ModelError("the model finds its genes by name, but " + file +
                             " was read without gene names: use -p");
        return genesByName(model, rowHeaders, fileGenes, file);
    }
    // A bare number identifies a gene only in a table of the same layout. The count is the one
    // thing that can be compared here; a table of equal size with its genes in another order
    // passes.
    if (fileGenes != model.fileGenes)
        throw ModelError(file + " has " + std::to_string(fileGenes) +
                         " genes, but the model was trained on " + std::to_string(model.fileGenes) +
                         " without gene names and finds its genes by number");
    std::vector<unsigned> rows;
    for (const ModelRecord& record : model.records)
        for (const ModelGene& gene : record.genes) {
            // Equal counts do not prove that the model's own indices lie within them, and predict
            // reads the table at these rows.
            if (gene.index >= fileGenes)
                throw ModelError("gene " + std::to_string(gene.index + 1ull) +
                                 " of the model is beyond the " + std::to_string(fileGenes) +
                                 " genes of " + file);
            rows.push_back(gene.index);
        }
    return rows;
}

void checkVotingRecords(const Model& model, unsigned k)
{
    if (model.kind == ModelKind::Triplet) {
        if (k != 1)
            throw ModelError("--k " + std::to_string(k) +
                             ": a triplet model votes with its first record only (--k 1)");
        return;
    }
    // A pair model without records refuses every k, as 1 already exceeds 0.
    if (k < 1 || k > model.records.size())
        throw ModelError("--k " + std::to_string(k) + " is outside 1.." +
                         std::to_string(model.records.size()) +
                         ", the number of records in the model");
}

std::vector<Call> predict(const Model& model, unsigned k, const float* data, unsigned genes,
                          unsigned samples, const std::vector<unsigned>& rows,
                          std::vector<float>* votes)
{
    // Comes first because the pair branch divides by k and indexes records up to k - 1.
    checkVotingRecords(model, k);
    const std::size_t perRecord = model.kind == ModelKind::Pair ? 2 : 3;
    std::size_t expected = 0;
    // Checks all records, also those beyond k, because rows covers the whole model: 3 pair records
    // need 6 rows even when only one votes.
    for (const ModelRecord& record : model.records) {
        if (record.genes.size() != perRecord)
            throw ModelError("a record of the model has " + std::to_string(record.genes.size()) +
                             " genes instead of " + std::to_string(perRecord));
        expected += perRecord;
    }
    if (rows.size() != expected)
        throw ModelError(std::to_string(rows.size()) + " gene rows given for the " +
                         std::to_string(expected) + " genes of the model");
    for (unsigned row : rows)
        if (row >= genes)
            throw ModelError("gene row " + std::to_string(row + 1ull) + " is beyond the " +
                             std::to_string(genes) + " genes of the table");

    std::vector<Call> calls;
    calls.reserve(samples);
    if (votes != nullptr) votes->clear();
    // The counter is a size_t so that s * genes is computed in that width and does not wrap in 32
    // bits for a large table.
    for (std::size_t s = 0; s < samples; ++s) {
        const float* x = data + s * genes;
        float mean;
        if (model.kind == ModelKind::Pair) {
            float sum = 0.0f;
            for (std::size_t p = 0; p < k; ++p) {
                // Record p owns entries 2p and 2p + 1, in that order; swapping them would reverse
                // the comparison and with it the vote.
                const float vote = voting::pairVote(x[rows[2 * p]], x[rows[2 * p + 1]],
                                                    model.records[p].pair.learnedClass);
                if (votes != nullptr) votes->push_back(vote);
                sum = sum + vote;
            }
            // Votes of 1, 0 and 0.5 sum to 1.5, and 1.5 / 3 = 0.5 leaves the sample undecided.
            mean = sum / static_cast<float>(k);
        } else {
            float w[cell::kOrderings];
            cell::tripletWeights(x[rows[0]], x[rows[1]], x[rows[2]], w);
            const std::array<float, kOrderings>& orderingVotes = model.records[0].triplet.votes;
            float held = 0.0f;
            mean = 0.0f;
            // Weights of 0.5 on two orderings with votes 0.2 and 0.6 would give 0.1 + 0.3 = 0.4,
            // which is class 0. The total weight is kept in held only to notice that no ordering
            // applied; the mean is not divided by it.
            for (int o = 0; o < kOrderings; ++o) {
                held = held + w[o];
                mean = mean + w[o] * orderingVotes[o];
            }
            // Without this the untouched mean of 0 would be read as a call for class 0.
            if (held == 0.0f) mean = 0.5f;
            if (votes != nullptr) votes->push_back(mean);
        }
        calls.push_back({voting::callOf(mean), mean});
    }
    return calls;
}

Summary summarize(const std::vector<Call>& calls, const std::vector<float>& labels)
{
    if (calls.size() != labels.size())
        throw ModelError(std::to_string(labels.size()) + " labels for " +
                         std::to_string(calls.size()) + " calls");
    Summary summary;
    summary.samples = static_cast<unsigned>(calls.size());
    for (std::size_t s = 0; s < calls.size(); ++s) {
        // A NaN label differs from both numbers and is skipped here too.
        if (labels[s] != 0.0f && labels[s] != 1.0f) continue;
        const int truth = labels[s] == 1.0f ? 1 : 0;
        ++summary.labelled;
        // Besides counting the undecided, this guards the table below, whose second index must be
        // 0 or 1.
        if (calls[s].predicted != 0 && calls[s].predicted != 1) {
            ++summary.undecided;
            continue;
        }
        ++summary.decided;
        ++summary.table[truth][calls[s].predicted];
        if (calls[s].predicted != truth) ++summary.misclassified;
    }
    // With no decided sample the rate would be 0/0, so NaN is set explicitly; a rate of 0 would
    // look like a perfect result.
    summary.errorRate = summary.decided == 0 ? std::numeric_limits<float>::quiet_NaN()
                                             : static_cast<float>(summary.misclassified) /
                                                   static_cast<float>(summary.decided);
    const auto share = [](unsigned part, unsigned whole) {
        return whole == 0 ? std::numeric_limits<double>::quiet_NaN()
                          : static_cast<double>(part) / whole;
    };
    // Each row of the table is one true class: with table[1] = {1, 3}, the sensitivity is 3 / (1 +
    // 3) = 0.75. Undecided samples are in neither count.
    summary.sensitivity = share(summary.table[1][1], summary.table[1][0] + summary.table[1][1]);
    summary.specificity = share(summary.table[0][0], summary.table[0][0] + summary.table[0][1]);
    std::vector<float> means;
    std::vector<int> classes;
    // Runs over all samples again, because undecided ones have a mean vote that can be ranked.
    // Labels other than 0 and 1 become -1, which keeps the two lists the same length.
    for (std::size_t s = 0; s < calls.size(); ++s) {
        means.push_back(calls[s].meanVote);
        classes.push_back(labels[s] == 1.0f ? 1 : labels[s] == 0.0f ? 0 : -1);
    }
    summary.auc = areaUnderCurve(means, classes);
    return summary;
}

std::string callsHeader(unsigned records)
{
    std::string header = "sample\tlabel\tpredicted\tmean_vote";
    for (unsigned r = 0; r < records; ++r) header += "\tvote" + std::to_string(r + 1);
    return header + "\n";
}

std::string callLine(const std::string& sample, float label, const Call& call, const float* votes,
                     unsigned records, const std::array<std::string, 2>& classNames)
{
    // NaN prints as "nan" whatever its sign bit.
    const auto value = [](float v) {
        const double d = static_cast<double>(v);
        char text[32];
        std::snprintf(text, sizeof text, "%.4f", std::isnan(d) ? std::fabs(d) : d);
        return std::string(text);
    };
    std::string head;
    // One name is enough to switch to names. A label of 2 then prints as NA, while the numeric
    // form below prints it as 2.
    if (!classNames[0].empty() || !classNames[1].empty()) {
        const auto named = [&](int c) { return c == 0 || c == 1 ? classNames[c] : "NA"; };
        head = "\t" +
               named(label == 0.0f   ? 0
                     : label == 1.0f ? 1
                                     : -1) +
               "\t" + named(call.predicted) + "\t";
    } else {
        char text[64];
        // NaN is handled apart because %g would print it as "nan" instead of NA.
        if (std::isnan(label))
            std::snprintf(text, sizeof text, "\tNA\t%s\t",
                          call.predicted == 0 ? "0" : (call.predicted == 1 ? "1" : "NA"));
        else
            std::snprintf(text, sizeof text, "\t%g\t%s\t", static_cast<double>(label),
                          call.predicted == 0 ? "0" : (call.predicted == 1 ? "1" : "NA"));
        head = text;
    }
    std::string line = sample + head + value(call.meanVote);
    // votes is not touched when records is 0.
    for (unsigned r = 0; r < records; ++r) line += "\t" + value(votes[r]);
    return line + "\n";
}

std::string callsTable(const std::vector<Call>& calls, const std::vector<float>& labels,
                       const std::vector<float>& votes, unsigned records,
                       const std::vector<std::string>& names,
                       const std::array<std::string, 2>& classNames)
{
    if (calls.size() != labels.size())
        throw ModelError(std::to_string(labels.size()) + " labels for " +
                         std::to_string(calls.size()) + " calls");
    // The loop below takes the votes of sample s from s * records on: with 2 records, the third
    // sample reads entries 4 and 5. With records 0 the votes must be empty.
    if (votes.size() != calls.size() * records || (!names.empty() && names.size() != calls.size()))
        throw ModelError("the votes or names do not match the " + std::to_string(calls.size()) +
                         " calls");
    std::string text = callsHeader(records);
    for (std::size_t s = 0; s < calls.size(); ++s)
        text += callLine(names.empty() ? std::to_string(s + 1) : names[s], labels[s], calls[s],
                         votes.data() + s * records, records, classNames);
    return text;
}

std::string summaryText(const Summary& summary, const std::array<std::string, 2>& classNames)
{
    const bool named = !classNames[0].empty() || !classNames[1].empty();
    const auto nameOf = [&](int c) { return named ? classNames[c] : std::to_string(c); };
    char line[256];
    std::string text;
    std::snprintf(line, sizeof line,
                  "%u samples, %u of them labelled 0 or 1: %u decided, %u undecided\n",
                  summary.samples, summary.labelled, summary.decided, summary.undecided);
    text += line;
    // Returns before the AUC and the per-label lines, even if the AUC is defined.
    if (summary.decided == 0) {
        text += "error rate: nan (no labelled sample was decided)\n";
        return text;
    }
    std::snprintf(line, sizeof line,
                  "error rate: %.4f (%u of %u decided samples misclassified; %u undecided)\n",
                  static_cast<double>(summary.errorRate), summary.misclassified, summary.decided,
                  summary.undecided);
    text += line;
    // Clears the sign of a NaN, which some C libraries would print as "-nan". One of the two
    // shares is NaN when only one class has decided samples.
    const auto shown = [](double v) { return std::isnan(v) ? std::fabs(v) : v; };
    std::snprintf(line, sizeof line,
                  "sensitivity: %.4f (label 1 called 1), specificity: %.4f (label 0 called 0)\n",
                  shown(summary.sensitivity), shown(summary.specificity));
    text += line;
    if (!std::isnan(summary.auc)) {
        std::snprintf(line, sizeof line, "AUC: %.4f (the mean votes; ties count 1/2)\n",
                      summary.auc);
        text += line;
    }
    // A first row of {4, 1} reads "label 0: 4 predicted 0, 1 predicted 1".
    for (int truth = 0; truth < 2; ++truth) {
        text += (named ? nameOf(truth) + " (label " + std::to_string(truth) + ")"
                       : "label " + nameOf(truth)) +
                ": " + std::to_string(summary.table[truth][0]) + " predicted " + nameOf(0) + ", " +
                std::to_string(summary.table[truth][1]) + " predicted " + nameOf(1) + "\n";
    }
    return text;
}

}  // namespace model
}  // namespace velmora
