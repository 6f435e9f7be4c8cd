// Loading the table of a run: the file read, checked and ranked within its
// samples, with what the report, the model and the figure say of it.
#pragma once

#include "learn/RankedTable.h"
#include "learn/TableInfo.h"
#include "main/Options.h"
#include "parser/FileParser.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora {

struct LoadedTable {
    std::unique_ptr<FileParser<float>> parser;  ///< the file as read (its own values)
    learn::TableInfo info;
    std::vector<float> labels;  ///< the label row
    learn::RankedData ranks;    ///< sample-major, ranked within samples
};

/// What every table must have to be searched or called: some data, value
/// columns and gene lines. Throws RunError naming the file.
void checkTableShape(const FileParser<float>& parser, const std::string& inputFile);

/// Reads the input file of a tsp, ktsp or tst run between the progress lines
/// "Loading in data from file ..." and "Finished loading data", checks it for
/// what the run asks (both classes, labels 0 and 1 where they are needed,
/// enough samples for --cv, one gene a name with --model -p) and ranks it.
/// Throws RunError, or the parser's GeneralException.
LoadedTable loadTrainingTable(const RunSettings& settings);

/// The file's own values of gene g (0-based) in every sample.
std::vector<float> geneValues(const LoadedTable& table, unsigned g);

}  // namespace velmora
