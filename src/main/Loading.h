// Loading the table of a run: the file read (in any of its forms), given its
// labels, checked and ranked within its samples, with what the report, the
// model and the figure say of it.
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
    std::vector<unsigned> columns;  ///< the file's value columns of the samples used
    std::vector<float> labels;      ///< their labels
    learn::RankedData ranks;        ///< their ranks, sample-major, within samples
};

/// What every table must have to be searched or called: some data, value
/// columns and gene lines. Throws RunError naming the file.
void checkTableShape(const FileParser<float>& parser, const std::string& inputFile);

/// Reads the input file in the form the settings and its name say: a label
/// line or none (--labels, --no-labels, a GCT table), a header line of
/// sample names or none, gzip-compressed or not; with --labels, the labels
/// come from the sheet or CLS file (notes on standard error, when `speak`,
/// count what did not match). A prediction reads NA in a label line as a
/// sample of unknown class.
std::unique_ptr<FileParser<float>> readTable(const RunSettings& settings, bool speak,
                                             std::array<std::string, 2>* classNames = nullptr);

/// Reads the input file of a tsp, ktsp or tst run between the progress lines
/// "Loading in data from file ..." and "Finished loading data", keeps the
/// samples that have a class (all of a table with a label line), checks them
/// for what the run asks (both classes, labels 0 and 1 where they are
/// needed, enough samples for --cv, one gene a name with --model -p) and
/// ranks them. Throws RunError, or the parser's GeneralException.
LoadedTable loadTrainingTable(const RunSettings& settings, bool speak);

/// The file's own values of gene g (0-based) in every sample used.
std::vector<float> geneValues(const LoadedTable& table, unsigned g);

}  // namespace velmora
