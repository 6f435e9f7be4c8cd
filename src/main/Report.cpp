/*
 * Prints the run report to a stdio stream as blocks of text, one function for each block, with
 * scores at four decimals. Genes are shown through reportedGene, which turns a position in the
 * search into the number and name of the gene in the file. writeClassifier chooses the pair or the
 * triplet layout from the run's recipe. The functions keep no state between calls, so the order of
 * the blocks is the order in which the caller writes them.
 */
#include "main/Report.h"

#include "error/InternalError.h"

#include <cmath>
#include <cstring>
#include <map>

namespace velmora {

namespace {

// A score as "%.4f" prints it. A NaN (the error rate when no sample was
// decided) prints as "nan" whatever its sign bit, which differs between
// platforms and backends.
double printable(double v) { return std::isnan(v) ? std::fabs(v) : v; }

// Writes the text as it stands, so a '%' in it is not taken for a format.
void writeText(std::FILE* out, const char* text) { std::fwrite(text, 1, std::strlen(text), out); }

// Each number is followed by a space, the last one too: 0.5 and 0.25 give "0.5000 0.2500 " before
// the line ends.
void writeProbabilities(std::FILE* out, const char* label, const std::vector<float>& probs)
{
    writeText(out, label);
    for (float p : probs) std::fprintf(out, "%.4f ", printable(p));
    std::fputc('\n', out);
}

}  // namespace

ReportedGene reportedGene(const learn::TableInfo& table, const learn::TrainingRun& run,
                          unsigned position)
{
    // This bound applies only when a filter left a list of kept genes; without one, the row check
    // below is what limits the position.
    VELMORA_ASSERT(run.kept.empty() || position < run.kept.size(),
                   "a gene position beyond the genes searched in the report");
    // Entry 0 of the row headers belongs to the label row, so the row is both the index of the
    // name and the 1-based number: file gene 7, counted from 0, is shown as 8 with rowHeaders[8].
    // Widening before the addition keeps the largest unsigned value from wrapping to row 0.
    const std::size_t row = std::size_t(run.fileGene(position)) + 1;
    VELMORA_ASSERT(row < table.rowHeaders.size(), "a gene outside the table in the report");
    return {static_cast<unsigned>(row), table.rowHeaders[row]};
}

void writeRunInformation(std::FILE* out, const learn::TableInfo& table,
                         const learn::TrainingRun& run)
{
    writeText(out, "\n*** Run information\n");
    writeText(out, run.recipe.triplet ? "Algorithm: top-scoring triplet\n"
                                      : "Algorithm: top-scoring pair\n");
    std::fprintf(out, "Input file: '%s'\n", table.inputFile.c_str());
    std::fprintf(out, "Num probes: %u\n", table.genes);
    std::fprintf(out, "Num samples: %u\n", table.samples);
    // The report counts the classes from 1 and the code from 0, so class0 appears as Class1 and
    // class1 as Class2.
    std::fprintf(out, "Class1 samples: %u Class2 samples: %u\n", run.class0, run.class1);
    // A filter counts as requested from numGenes 1 upwards. The line prints the number of genes
    // searched, which is kept apart from the number requested.
    if (run.recipe.numGenes >= 1)
        std::fprintf(out, "Filtered for the top %u differentially expressed genes\n", run.searched);
    else
        writeText(out, "No filtering for differentially expressed genes\n");
}

namespace {

void writePairClassifier(std::FILE* out, const learn::TableInfo& table,
                         const learn::TrainingRun& run)
{
    // The best record comes first. There must be one: front() on an empty list is undefined, so a
    // search without results has to go to writeNoPairs instead.
    const ScoreElement& best = run.results.front();
    const ReportedGene first = reportedGene(table, run, best.indexi);
    const ReportedGene second = reportedGene(table, run, best.indexj);
    writeText(out, "\n*** Classifier:\n");
    std::fprintf(out, "Indexi: %u\n", first.number);
    std::fprintf(out, "Indexj: %u\n", second.number);
    std::fprintf(out, "Primary: %.4f\n", printable(best.primary));
    std::fprintf(out, "Secondary: %.4f\n", printable(best.secondary));
    std::fprintf(out, "Name1: '%s'\n", first.name.c_str());
    std::fprintf(out, "Name2: '%s'\n", second.name.c_str());
}

void writeTripletClassifier(std::FILE* out, const learn::TableInfo& table,
                            const learn::TrainingRun& run)
{
    // Three genes can be ordered in 3 * 2 * 1 = 6 ways, one probability for each. The check and
    // the gene lookups come before the first write of the block.
    VELMORA_ASSERT(run.class0Probs.size() == 6 && run.class1Probs.size() == 6,
                   "a triplet without six ordering probabilities per class");
    const ScoreElement& best = run.results.front();
    const ReportedGene first = reportedGene(table, run, best.indexi);
    const ReportedGene second = reportedGene(table, run, best.indexj);
    const ReportedGene third = reportedGene(table, run, best.indexk);
    writeText(out, "\n*** Classifier:\n");
    std::fprintf(out, "Indexi: %u\n", first.number);
    std::fprintf(out, "Indexj: %u\n", second.number);
    std::fprintf(out, "Indexk: %u\n", third.number);
    std::fprintf(out, "Primary: %.4f\n", printable(best.primary));
    // Here too the printed class number is one higher than the field's: Class1_probs shows
    // class0Probs.
    writeProbabilities(out, "Class1_probs: [ ", run.class0Probs);
    writeProbabilities(out, "Class2_probs: [ ", run.class1Probs);
    std::fprintf(out, "Name1: '%s'\n", first.name.c_str());
    std::fprintf(out, "Name2: '%s'\n", second.name.c_str());
    std::fprintf(out, "Name3: '%s'\n", third.name.c_str());
}

}  // namespace

void writeClassifier(std::FILE* out, const learn::TableInfo& table, const learn::TrainingRun& run)
{
    if (run.recipe.triplet)
        writeTripletClassifier(out, table, run);
    else
        writePairClassifier(out, table, run);
}

void writeCrossValidation(std::FILE* out, float errorRate)
{
    writeText(out, "\n*** Cross-validation:\n");
    std::fprintf(out, "Error Rate: %.4f\n", printable(errorRate));
}

void writeNoPairs(std::FILE* out) { writeText(out, "No pairs found.  Try different input settings\n"); }

void writeVotingPairs(std::FILE* out, const learn::TableInfo& table, const learn::TrainingRun& run,
                      bool range)
{
    const learn::VotingChoice& choice = run.voting;
    const std::vector<ScoreElement>& pairs = run.results;
    writeText(out, "\n*** k-TSP classifier:\n");
    if (range) {
        // The range is read off the ends of the list, so tried must not be empty and has to be in
        // ascending order for "K = 3 to 9" to be true.
        std::fprintf(out, "Chosen from: K = %u to %u, odd, the largest vote statistic\n",
                     choice.tried.front(), choice.tried.back());
        // tried, triedFigures and statistics are parallel lists: entry t of each belongs to the
        // same K.
        for (std::size_t t = 0; t < choice.tried.size(); ++t)
            std::fprintf(out, "Error Rate at K = %u: %.4f, vote statistic: %.4f\n", choice.tried[t],
                         printable(choice.triedFigures[t].errorRate), choice.statistics[t]);
    }
    std::fprintf(out, "Pairs used: %u\n", choice.k);
    for (unsigned p = 0; p < choice.k; ++p) {
        const ReportedGene first = reportedGene(table, run, pairs[p].indexi);
        const ReportedGene second = reportedGene(table, run, pairs[p].indexj);
        std::fprintf(out, "Pair %u: %u %u '%s' '%s'\n", p + 1, first.number, second.number,
                     first.name.c_str(), second.name.c_str());
    }
    std::fprintf(out, "Error Rate: %.4f\n", printable(choice.figures.errorRate));
}

void writeExternalCrossValidation(std::FILE* out, const learn::TableInfo& table,
                                  const learn::CrossValidation& cv, bool chosenFrom)
{
    writeText(out, "\n*** External cross-validation:\n");
    std::fprintf(out, "Folds: %u\n", cv.folds);
    std::fprintf(out, "Repeats: %u\n", cv.repeats);
    std::fprintf(out, "Seed: %llu\n", static_cast<unsigned long long>(cv.seed));
    std::fprintf(out, "Error Rate: %.4f\n", printable(cv.errorRate));
    std::fprintf(out, "Sensitivity: %.4f\n", printable(cv.sensitivity));
    std::fprintf(out, "Specificity: %.4f\n", printable(cv.specificity));
    std::fprintf(out, "Balanced accuracy: %.4f\n", printable(cv.balancedAccuracy));
    std::fprintf(out, "Undecided: %u\n", cv.undecided);
    std::fprintf(out, "AUC: %.4f\n", printable(cv.auc));
    // A single repeat has no spread, so the line appears from two repeats on.
    if (cv.repeats > 1)
        std::fprintf(out, "Error Rate over repeats: sd %.4f, min %.4f, max %.4f\n",
                     printable(cv.errorSd), printable(cv.errorMin), printable(cv.errorMax));
    // Tells the reader which class the figures above refer to: sensitivity is about label 1, the
    // positive class, and specificity about label 0.
    if (table.namedClasses())
        std::fprintf(out, "Classes: %s (label 0), %s (label 1, the positive class)\n",
                     table.classNames[0].c_str(), table.classNames[1].c_str());
    if (chosenFrom) {
        // Counts the folds of all repeats by the K they chose; the map lists them in ascending K.
        // Folds {3, 5} and {3, 0} give "K = 3 in 2 folds, K = 5 in 1 fold", as a 0 marks a fold
        // that found no pair and is not counted.
        std::map<unsigned, unsigned> times;
        for (const std::vector<unsigned>& repeat : cv.foldK)
            for (unsigned k : repeat)
                if (k != 0) ++times[k];
        writeText(out, "K chosen:");
        // Starts as a space after the colon and becomes a comma once an entry has been written, so
        // no comma trails.
        const char* separator = " ";
        for (const auto& [k, count] : times) {
            std::fprintf(out, "%sK = %u in %u fold%s", separator, k, count, count == 1 ? "" : "s");
            separator = ", ";
        }
        writeText(out, times.empty() ? " none (no fold found a pair)\n" : "\n");
    }
}

void writePermutationTest(std::FILE* out, const learn::PermutationTest& t)
{
    writeText(out, "\n*** Permutation test:\n");
    std::fprintf(out, "Permutations: %u\n", t.permutations);
    std::fprintf(out, "Seed: %llu\n", static_cast<unsigned long long>(t.seed));
    std::fprintf(out, "Observed: %.4f\n", printable(t.observed));
    // At four decimals a value below 0.00005 prints as 0.0000; the number of permutations printed
    // above tells how fine the value can be.
    std::fprintf(out, "P-value: %.4f\n", t.pValue);
    std::fprintf(out, "Null median: %.4f\n", t.median);
    std::fprintf(out, "Null 95th percentile: %.4f\n", t.percentile95);
}

}  // namespace velmora
