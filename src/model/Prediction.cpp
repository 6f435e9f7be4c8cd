#include "model/Prediction.h"

#include "common/Voting.h"
#include "kernels/CellMath.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <unordered_map>

namespace velmora {
namespace model {

namespace {

constexpr unsigned kNoRow = std::numeric_limits<unsigned>::max();

std::string quoted(const std::string& text) { return "'" + printableQuote(text) + "'"; }

// Where a name occurs among the gene lines of the new table.
struct Occurrence {
    unsigned first = kNoRow;
    unsigned second = kNoRow;
};

std::vector<unsigned> genesByName(const Model& model, const std::vector<std::string>& rowHeaders,
                                  unsigned fileGenes, const std::string& file)
{
    if (rowHeaders.size() != static_cast<std::size_t>(fileGenes) + 1)
        throw ModelError(file + " has " + std::to_string(fileGenes) + " gene lines but " +
                         std::to_string(rowHeaders.size()) + " row names");
    std::unordered_map<std::string, Occurrence> wanted;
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
            const Occurrence& at = wanted[storedName(gene.name)];
            if (at.first == kNoRow)
                throw ModelError("gene " + quoted(gene.name) + " of the model is not in " + file);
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
    if (fileGenes != model.fileGenes)
        throw ModelError(file + " has " + std::to_string(fileGenes) +
                         " genes, but the model was trained on " + std::to_string(model.fileGenes) +
                         " without gene names and finds its genes by number");
    std::vector<unsigned> rows;
    for (const ModelRecord& record : model.records)
        for (const ModelGene& gene : record.genes) {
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
    if (k < 1 || k > model.records.size())
        throw ModelError("--k " + std::to_string(k) + " is outside 1.." +
                         std::to_string(model.records.size()) +
                         ", the number of records in the model");
}

std::vector<Call> predict(const Model& model, unsigned k, const float* data, unsigned genes,
                          unsigned samples, const std::vector<unsigned>& rows)
{
    checkVotingRecords(model, k);
    const std::size_t perRecord = model.kind == ModelKind::Pair ? 2 : 3;
    std::size_t expected = 0;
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
    for (std::size_t s = 0; s < samples; ++s) {
        const float* x = data + s * genes;
        float mean;
        if (model.kind == ModelKind::Pair) {
            float sum = 0.0f;
            for (std::size_t p = 0; p < k; ++p)
                sum = sum + voting::pairVote(x[rows[2 * p]], x[rows[2 * p + 1]],
                                             model.records[p].pair.learnedClass);
            mean = sum / static_cast<float>(k);
        } else {
            float w[cell::kOrderings];
            cell::tripletWeights(x[rows[0]], x[rows[1]], x[rows[2]], w);
            const std::array<float, kOrderings>& votes = model.records[0].triplet.votes;
            float held = 0.0f;
            mean = 0.0f;
            for (int o = 0; o < kOrderings; ++o) {
                held = held + w[o];
                mean = mean + w[o] * votes[o];
            }
            if (held == 0.0f) mean = 0.5f;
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
        if (labels[s] != 0.0f && labels[s] != 1.0f) continue;
        const int truth = labels[s] == 1.0f ? 1 : 0;
        ++summary.labelled;
        if (calls[s].predicted != 0 && calls[s].predicted != 1) {
            ++summary.undecided;
            continue;
        }
        ++summary.decided;
        ++summary.table[truth][calls[s].predicted];
        if (calls[s].predicted != truth) ++summary.misclassified;
    }
    summary.errorRate = summary.decided == 0 ? std::numeric_limits<float>::quiet_NaN()
                                             : static_cast<float>(summary.misclassified) /
                                                   static_cast<float>(summary.decided);
    return summary;
}

std::string callsHeader() { return "sample\tlabel\tpredicted\tmean_vote\n"; }

std::string callLine(unsigned sampleNumber, float label, const Call& call)
{
    // NaN prints as "nan" whatever its sign bit.
    const double mean = static_cast<double>(call.meanVote);
    char line[128];
    std::snprintf(line, sizeof line, "%u\t%g\t%s\t%.4f\n", sampleNumber, static_cast<double>(label),
                  call.predicted == 0 ? "0" : (call.predicted == 1 ? "1" : "NA"),
                  std::isnan(mean) ? std::fabs(mean) : mean);
    return line;
}

std::string callsTable(const std::vector<Call>& calls, const std::vector<float>& labels)
{
    if (calls.size() != labels.size())
        throw ModelError(std::to_string(labels.size()) + " labels for " +
                         std::to_string(calls.size()) + " calls");
    std::string text = callsHeader();
    for (std::size_t s = 0; s < calls.size(); ++s)
        text += callLine(static_cast<unsigned>(s + 1), labels[s], calls[s]);
    return text;
}

std::string summaryText(const Summary& summary)
{
    char line[256];
    std::string text;
    std::snprintf(line, sizeof line,
                  "%u samples, %u of them labelled 0 or 1: %u decided, %u undecided\n",
                  summary.samples, summary.labelled, summary.decided, summary.undecided);
    text += line;
    if (summary.decided == 0) {
        text += "error rate: nan (no labelled sample was decided)\n";
        return text;
    }
    std::snprintf(line, sizeof line, "error rate: %.4f (%u of %u decided samples misclassified)\n",
                  static_cast<double>(summary.errorRate), summary.misclassified, summary.decided);
    text += line;
    for (int truth = 0; truth < 2; ++truth) {
        std::snprintf(line, sizeof line, "label %d: %u predicted 0, %u predicted 1\n", truth,
                      summary.table[truth][0], summary.table[truth][1]);
        text += line;
    }
    return text;
}

}  // namespace model
}  // namespace velmora
