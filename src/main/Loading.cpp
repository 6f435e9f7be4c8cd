/*
 * Reads an expression table, attaches class labels to its samples, checks that the requested run
 * can work with them, and ranks the genes within each sample. readTable does the reading and
 * labelling and can serve a prediction too; loadTrainingTable builds on it, drops samples that a
 * label sheet leaves without a class, and fills the LoadedTable. Row 0 of the parser holds the
 * labels and gene g sits in row g + 1, which the code here relies on throughout. Labels, columns
 * and ranks of a LoadedTable share one sample order, so they must be filtered together.
 */
#include "main/Loading.h"
#include "common/QuotedText.h"

#include "main/RunError.h"
#include "model/Model.h"
#include "parser/SampleLabels.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <sys/stat.h>

namespace velmora {

namespace {

// What the searches cannot be given: checked right after loading, on the
// samples that have a class, before anything is ranked.
void checkForTraining(const FileParser<float>& parser, const RunSettings& settings,
                      const std::vector<float>& labels)
{
    // Takes the labels of the samples in use, not those of the whole file, so the counts below
    // leave out samples that a sheet gave no class.
    const std::string file = quotedName(settings.inputFile);
    checkTableShape(parser, settings.inputFile);
    const bool fromSheet = !settings.labelsFile.empty();
    const std::string where =
        fromSheet ? file + " (classes from " + quotedName(settings.labelsFile) + ")" : file;
    unsigned count[2] = {0, 0};
    for (float label : labels) {
        const double v = static_cast<double>(label);
        // The bounds come before the cast because converting an out-of-range value to int is
        // undefined, and NaN fails both comparisons. The cast truncates, so a label of 0.7 counts
        // towards class 0 and 1.5 towards class 1; runs that need exact labels refuse such values
        // further down.
        if (v > -2147483649.0 && v < 2147483648.0 &&
            (static_cast<int>(v) == 0 || static_cast<int>(v) == 1))
            ++count[static_cast<int>(v)];
    }
    if (count[0] == 0) throw RunError("no samples of Class1 (label 0) in " + where);
    if (count[1] == 0) throw RunError("no samples of Class2 (label 1) in " + where);
    // The rank-sum filter counts the second class by summing the labels, and
    // the pair's cross-validation takes no other labels: refused before the
    // search, so no report is started that cannot be finished.
    const char* needsBinaryLabels = settings.numGenes >= 1                  ? "-N"
                                    : settings.algorithm == Algorithm::Pair ? "tsp"
                                    : settings.folds != 0                   ? "--cv"
                                    : settings.permutations != 0            ? "--permutations"
                                                                            : nullptr;
    // As many folds as samples is still accepted: 20 samples allow --cv 20 but not --cv 21.
    if (settings.folds > labels.size())
        throw RunError("--cv " + std::to_string(settings.folds) + " is more than the " +
                       std::to_string(labels.size()) + " samples in " + where);
    // A model read with names finds its genes by name in a new file: each
    // must name one gene, as the model stores names (a Latin-1 name and its
    // UTF-8 spelling are one name there).
    if (!settings.modelFile.empty() &&
        (settings.probeNames || parse::hasGctName(settings.inputFile))) {
        const std::vector<std::string> names = parser.GetRowHeader();
        const model::NameClash clash = model::firstNameClash(names);
        // A second index of 0 means that no two names clash; otherwise it serves both as the index
        // into names and as the gene number in the message.
        if (clash.second != 0)
            throw RunError("--model with -p finds genes by name, but '" +
                           quotedText(names[clash.second]) + "' names genes " +
                           std::to_string(clash.first) + " and " + std::to_string(clash.second) +
                           " in " + file);
    }
    // Null when the run can take other labels, such as a plain tst without -N, --cv or
    // --permutations.
    if (needsBinaryLabels != nullptr) {
        for (std::size_t s = 0; s < labels.size(); ++s) {
            // An exact comparison, stricter than the truncating count above: 0.7 was counted there
            // and is refused here.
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

// The samples a sheet or CLS file gave no class, and its rows that name no
// sample of the table.
void noteUnmatched(const parse::SampleLabels& labels, const RunSettings& settings)
{
    // Chooses singular or plural wording for the whole note.
    const bool one = labels.unlabelled() == 1;
    const char* fate =
        settings.algorithm == Algorithm::Predict
            ? (one ? "it is called without a label" : "they are called without a label")
            : (one ? "it takes no part" : "they take no part");
    // Pushes out the progress lines still buffered on standard output, so that they come before
    // this note when both streams go to the same place.
    std::fflush(stdout);
    if (labels.unlabelled() != 0)
        std::fprintf(stderr,
                     "velmora: %zu %s of %s %s no class in %s (%zu not named there, %zu of "
                     "another value): %s\n",
                     labels.unlabelled(), one ? "sample" : "samples",
                     quotedName(settings.inputFile).c_str(), one ? "has" : "have",
                     quotedName(settings.labelsFile).c_str(), labels.missing, labels.otherValue,
                     fate);
    if (labels.unmatchedRows != 0) {
        std::string names;
        // Quotes at most five names and shortens each of them, so a sheet that matches nothing
        // still gives one readable line. Seven names print as five followed by "...".
        for (std::size_t n = 0; n < labels.unmatchedNames.size() && n < 5; ++n)
            names += (n == 0 ? "" : ", ") + quotedText(labels.unmatchedNames[n], kLongestQuote);
        if (labels.unmatchedNames.size() > 5) names += ", ...";
        std::fprintf(stderr, "velmora: %zu %s of %s name%s no sample of %s (%s)\n",
                     labels.unmatchedRows, labels.unmatchedRows == 1 ? "row" : "rows",
                     quotedName(settings.labelsFile).c_str(), labels.unmatchedRows == 1 ? "s" : "",
                     quotedName(settings.inputFile).c_str(), names.c_str());
    }
}

}  // namespace

void checkTableShape(const FileParser<float>& parser, const std::string& inputFile)
{
    const std::string file = quotedName(inputFile);
    // The checks run from the most basic to the most specific, so an empty file is reported as
    // having no data rather than as lacking columns or genes.
    if (parser.Rows() < 1) {
        // A folder opens like a file and reads as nothing.
        struct stat info {};
        if (::stat(inputFile.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            throw RunError(file + " is a directory, not a file");
        throw RunError("no data in " + file);
    }
    if (parser.Cols() < 1) throw RunError("no value columns in " + file);
    // Row 0 is the label row, so a table with one gene has two rows.
    if (parser.Rows() < 2)
        throw RunError("no gene lines in " + file + " (only the class label line)");
}

std::unique_ptr<FileParser<float>> readTable(const RunSettings& settings, bool speak,
                                             std::array<std::string, 2>* classNames)
{
    // Decides two things: whether unknown labels may stand in the label line, and whether a GCT
    // table may come without labels.
    const bool predict = settings.algorithm == Algorithm::Predict;
    const bool gct = parse::hasGctName(settings.inputFile);
    parse::TableForm form;
    form.rowNames = settings.probeNames;
    // The first line is read as labels only if no labels file is given and the table is not
    // declared to be without them.
    form.labelLine = settings.labelsFile.empty() && !settings.noLabels;
    form.unknownLabels = predict;
    auto parser = std::make_unique<FileParser<float>>(settings.inputFile, form);
    if (!settings.labelsFile.empty()) {
        // Comes before the sheet is read, so that an empty table is reported as such and not as a
        // failure to match samples.
        checkTableShape(*parser, settings.inputFile);
        parse::LabelRequest request;
        request.column = settings.labelColumn;
        request.classes = settings.classes;
        request.classesGiven = settings.classesGiven;
        const parse::SampleLabels labels =
            parse::readSampleLabels(settings.labelsFile, parser->sampleNames(),
                                    static_cast<std::size_t>(parser->Cols()), request);
        // The sheet's labels take the place of a label line, so callers read them with GetRow(0)
        // in either case.
        parser->setLabels(labels.labels);
        // Class names are filled in only on this path; without a labels file the caller's array
        // stays as it was.
        if (classNames != nullptr) *classNames = {labels.className[0], labels.className[1]};
        if (speak) noteUnmatched(labels, settings);
    } else if (gct && !predict) {
        // Reached by training runs alone: a prediction can call the samples of a GCT table without
        // knowing their classes.
        throw RunError(quotedName(settings.inputFile) +
                       " is a GCT table, which holds no labels: give them with --labels FILE (a "
                       "sample sheet or a CLS file)");
    }
    return parser;
}

LoadedTable loadTrainingTable(const RunSettings& settings, bool speak)
{
    // The checks run before the ranking, so a table that cannot be used is refused before that
    // work is done.
    LoadedTable table;
    std::printf("Loading in data from file '%s'\n", settings.inputFile.c_str());
    table.parser = readTable(settings, speak, &table.info.classNames);
    std::puts("Finished loading data");
    const FileParser<float>& parser = *table.parser;
    checkTableShape(parser, settings.inputFile);

    // With labels from a sheet, the samples it gives no class take no part.
    const std::vector<float> all = parser.GetRow(0);
    const bool fromSheet = !settings.labelsFile.empty();
    for (std::size_t s = 0; s < all.size(); ++s) {
        // Only a sheet marks a sample as unused with NaN. A NaN from a label line is kept and
        // reaches the label checks.
        if (fromSheet && std::isnan(all[s])) continue;
        table.columns.push_back(static_cast<unsigned>(s));
        table.labels.push_back(all[s]);
    }
    // Must follow the filtering above, since a class whose samples were all dropped would
    // otherwise still seem present.
    checkForTraining(parser, settings, table.labels);

    learn::TableInfo& info = table.info;
    info.inputFile = settings.inputFile;
    info.namesRead = settings.probeNames || parse::hasGctName(settings.inputFile);
    info.genes = static_cast<unsigned>(parser.Rows()) - 1;
    info.samples = static_cast<unsigned>(table.columns.size());
    info.rowHeaders = parser.GetRowHeader();
    // The name list may be shorter than the columns, for instance when the table has no header
    // line, hence the bounds test.
    for (unsigned s : table.columns)
        if (s < parser.sampleNames().size()) info.sampleNames.push_back(parser.sampleNames()[s]);

    // Ranks the whole file, unused samples included. Ranks are taken within a sample, so dropping
    // other samples afterwards does not change them.
    learn::RankedData ranks = learn::rankWithinSamples(parser);
    // With no sample dropped, the ranks are moved over instead of copied.
    if (table.columns.size() == all.size()) {
        table.ranks = std::move(ranks);
    } else {
        table.ranks.genes = ranks.genes;
        table.ranks.samples = info.samples;
        // Packs the used samples without gaps, in the order of table.columns. With 1000 genes and
        // columns {0, 2}, the second pass copies ranks 2000 to 2999 to positions 1000 to 1999.
        table.ranks.ranks.reset(new float[std::size_t(ranks.genes) * info.samples]);
        for (std::size_t t = 0; t < table.columns.size(); ++t)
            std::copy(ranks.ranks.get() + std::size_t(table.columns[t]) * ranks.genes,
                      ranks.ranks.get() + (std::size_t(table.columns[t]) + 1) * ranks.genes,
                      table.ranks.ranks.get() + t * ranks.genes);
    }
    return table;
}

std::vector<float> geneValues(const LoadedTable& table, unsigned g)
{
    // Skips the label row: gene 0 is row 1. The row covers all samples of the file, so it is then
    // reduced to the columns in use, in the same order as table.labels.
    const std::vector<float> row = table.parser->GetRow(static_cast<int>(g) + 1);
    std::vector<float> used;
    used.reserve(table.columns.size());
    for (unsigned s : table.columns) used.push_back(row[s]);
    return used;
}

}  // namespace velmora
