#include "main/PredictRun.h"

#include "main/Loading.h"
#include "model/Model.h"
#include "model/Prediction.h"
#include "parser/FileParser.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

std::string runPrediction(const RunSettings& settings, RunOutputs& outputs)
{
    const model::Model m = model::readModelFile(settings.modelFile);
    const unsigned k =
        settings.votingPairs.first != 0 ? settings.votingPairs.first : m.votingRecords;
    model::checkVotingRecords(m, k);

    FileParser<float> parser(settings.inputFile, settings.probeNames, false);
    checkTableShape(parser, settings.inputFile);
    const unsigned genes = static_cast<unsigned>(parser.Rows()) - 1;
    const unsigned samples = static_cast<unsigned>(parser.Cols());
    const std::vector<unsigned> rows = model::resolveGenes(m, parser.GetRowHeader(), genes,
                                                           settings.probeNames, settings.inputFile);

    // The rules compare two or three genes of one sample, which ranks within
    // the sample leave as they are: the file's own values are called.
    const std::unique_ptr<float[]> data(parser.GetData());
    std::vector<float> votes;
    const std::vector<model::Call> calls =
        model::predict(m, k, data.get(), genes, samples, rows, &votes);
    const std::vector<float> labels = parser.GetRow(0);

    const std::string table = model::callsTable(calls, labels, votes, k);
    std::fwrite(table.data(), 1, table.size(), outputs.report.stream());
    const model::Summary summary = model::summarize(calls, labels);
    return summary.labelled > 0 ? model::summaryText(summary) : std::string();
}

}  // namespace velmora
