#include "main/Loading.h"

#include "main/RunError.h"
#include "model/Model.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

namespace velmora {

namespace {

std::string quoted(const std::string& fileName) { return "'" + fileName + "'"; }

// What the searches cannot be given: checked right after loading, before
// anything is ranked.
void checkForTraining(const FileParser<float>& parser, const RunSettings& settings)
{
    const std::string file = quoted(settings.inputFile);
    checkTableShape(parser, settings.inputFile);
    if (parser.GetClassNum(0) == 0) throw RunError("no samples of Class1 (label 0) in " + file);
    if (parser.GetClassNum(1) == 0) throw RunError("no samples of Class2 (label 1) in " + file);
    // The rank-sum filter counts the second class by summing the labels, and
    // the pair's cross-validation takes no other labels: refused before the
    // search, so no report is started that cannot be finished.
    const char* needsBinaryLabels = settings.numGenes >= 1                  ? "-N"
                                    : settings.algorithm == Algorithm::Pair ? "tsp"
                                    : settings.folds != 0                   ? "--cv"
                                    : settings.permutations != 0            ? "--permutations"
                                                                            : nullptr;
    if (settings.folds > static_cast<unsigned>(parser.Cols()))
        throw RunError("--cv " + std::to_string(settings.folds) + " is more than the " +
                       std::to_string(parser.Cols()) + " samples in " + file);
    // A model read with names finds its genes by name in a new file: each
    // must name one gene, as the model stores names (a Latin-1 name and its
    // UTF-8 spelling are one name there).
    if (!settings.modelFile.empty() && settings.probeNames) {
        const std::vector<std::string> names = parser.GetRowHeader();
        std::unordered_map<std::string, std::size_t> first;
        for (std::size_t g = 1; g < names.size(); ++g) {
            const auto seen = first.emplace(model::storedName(names[g]), g);
            if (!seen.second)
                throw RunError("--model with -p finds genes by name, but '" +
                               model::printableText(names[g]) + "' names genes " +
                               std::to_string(seen.first->second) + " and " + std::to_string(g) +
                               " in " + file);
        }
    }
    if (needsBinaryLabels != nullptr) {
        const std::vector<float> labels = parser.GetRow(0);
        for (std::size_t s = 0; s < labels.size(); ++s) {
            if (labels[s] != 0.0f && labels[s] != 1.0f) {
                char value[64];
                std::snprintf(value, sizeof value, "%g", static_cast<double>(labels[s]));
                throw RunError(std::string(needsBinaryLabels) +
                               " needs class labels of 0 or 1, but sample " +
                               std::to_string(s + 1) + " has the label " + value + " in " + file);
            }
        }
    }
}

}  // namespace

void checkTableShape(const FileParser<float>& parser, const std::string& inputFile)
{
    const std::string file = quoted(inputFile);
    if (parser.Rows() < 1) {
        // A folder opens like a file and reads as nothing.
        struct stat info {};
        if (::stat(inputFile.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            throw RunError(file + " is a directory, not a file");
        throw RunError("no data in " + file);
    }
    if (parser.Cols() < 1) throw RunError("no value columns in " + file);
    if (parser.Rows() < 2)
        throw RunError("no gene lines in " + file + " (only the class label line)");
}

LoadedTable loadTrainingTable(const RunSettings& settings)
{
    LoadedTable table;
    std::printf("Loading in data from file '%s'\n", settings.inputFile.c_str());
    table.parser =
        std::make_unique<FileParser<float>>(settings.inputFile, settings.probeNames, false);
    std::puts("Finished loading data");
    const FileParser<float>& parser = *table.parser;
    checkForTraining(parser, settings);
    table.info.inputFile = settings.inputFile;
    table.info.namesRead = settings.probeNames;
    table.info.genes = static_cast<unsigned>(parser.Rows()) - 1;
    table.info.samples = static_cast<unsigned>(parser.Cols());
    table.info.rowHeaders = parser.GetRowHeader();
    table.labels = parser.GetRow(0);
    table.ranks = learn::rankWithinSamples(parser);
    return table;
}

std::vector<float> geneValues(const LoadedTable& table, unsigned g)
{
    return table.parser->GetRow(static_cast<int>(g) + 1);
}

}  // namespace velmora
