/*
 * Carries a prediction from the model file to the report. The model is read and its voting count
 * settled before the table is loaded; then the model's genes are located among the table's rows
 * and the samples are called. The calls go to the report stream, a figure to the plot stream if
 * one was asked for, and the summary goes back to the caller as text.
 */
#include "main/PredictRun.h"

#include "common/QuotedText.h"

#include "main/Figures.h"
#include "main/Loading.h"
#include "main/RunError.h"
#include "model/Model.h"
#include "model/Prediction.h"
#include "parser/FileParser.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

namespace {

// A label line holds 0, 1 or NA; anything else is likely a gene line.
void checkLabelLine(const std::vector<float>& labels, const std::string& inputFile)
{
    for (std::size_t s = 0; s < labels.size(); ++s) {
        // A NaN equals neither 0 nor 1, so a missing label needs its own test to pass.
        if (labels[s] == 0.0f || labels[s] == 1.0f || std::isnan(labels[s])) continue;
        char value[64];
        std::snprintf(value, sizeof value, "%g", static_cast<double>(labels[s]));
        throw RunError("the label line of " + quotedName(inputFile) + " holds " + value +
                       " for sample " + std::to_string(s + 1) +
                       ": labels are 0, 1 or NA; if its first line is a gene, use --no-labels");
    }
}

}  // namespace

std::string runPrediction(const RunSettings& settings, RunOutputs& outputs, bool speak)
{
    const model::Model m = model::readModelFile(settings.modelFile);
    // A first value of 0 in the settings leaves the choice to the model's own voting count.
    const unsigned k =
        settings.votingPairs.first != 0 ? settings.votingPairs.first : m.votingRecords;
    model::checkVotingRecords(m, k);

    std::array<std::string, 2> sheetNames;
    const std::unique_ptr<FileParser<float>> parser = readTable(settings, speak, &sheetNames);
    checkTableShape(*parser, settings.inputFile);
    // Row 0 holds the labels, so a table of 101 rows has 100 genes.
    const unsigned genes = static_cast<unsigned>(parser->Rows()) - 1;
    const unsigned samples = static_cast<unsigned>(parser->Cols());
    const bool namesRead = settings.probeNames || parse::hasGctName(settings.inputFile);
    // predict and the figure share this mapping, so both look at the same genes of the table.
    const std::vector<unsigned> rows =
        model::resolveGenes(m, parser->GetRowHeader(), genes, namesRead, settings.inputFile);
    if (!m.namesRead && speak) {
        // What standard output still buffers is written first, so the note does not appear ahead
        // of earlier text when both streams end in one place.
        std::fflush(stdout);
        std::fprintf(stderr,
                     "velmora: the model was trained without gene names: its genes are matched "
                     "by number in %s\n",
                     quotedName(settings.inputFile).c_str());
    }
    const std::vector<float> labels = parser->GetRow(0);
    // Labels taken from another file, or switched off, skip this check: its message speaks of the
    // input file's own first line.
    if (settings.labelsFile.empty() && !settings.noLabels)
        checkLabelLine(labels, settings.inputFile);

    // The rules compare two or three genes of one sample, which ranks within
    // the sample leave as they are: the file's own values are called.
    const std::unique_ptr<float[]> data(parser->GetData());
    std::vector<float> votes;
    const std::vector<model::Call> calls =
        model::predict(m, k, data.get(), genes, samples, rows, &votes);

    // One named class is enough for the model's names to win over those read with the table, even
    // if its other name is empty.
    const bool modelNamed = !m.classNames[0].empty() || !m.classNames[1].empty();
    const std::array<std::string, 2>& classNames = modelNamed ? m.classNames : sheetNames;
    const std::string table =
        model::callsTable(calls, labels, votes, k, parser->sampleNames(), classNames);
    std::fwrite(table.data(), 1, table.size(), outputs.report.stream());
    if (!settings.plotFile.empty()) {
        if (m.kind != model::ModelKind::Pair)
            throw RunError("--plot of predict draws the pairs of a pair model; '" +
                           settings.modelFile + "' holds a triplet");
        // The figure points into locals of this function, so it has to be drawn before they go out
        // of scope.
        PredictionFigure figure;
        figure.model = &m;
        figure.records = k;
        figure.rows = rows;
        figure.data = data.get();
        figure.genes = genes;
        figure.samples = samples;
        figure.labels = &labels;
        figure.calls = &calls;
        figure.votes = &votes;
        const std::string bytes = predictionFigureOf(figure, settings.plotFile);
        std::fwrite(bytes.data(), 1, bytes.size(), outputs.plot.stream());
    }
    const model::Summary summary = model::summarize(calls, labels);
    return summary.labelled > 0 ? model::summaryText(summary, classNames) : std::string();
}

}  // namespace velmora
