#include "main/Driver.h"

#include "common/ScoreElement.h"
#include "error/GeneralException.h"
#include "kernels/Backends.h"
#include "main/Options.h"
#include "main/Report.h"
#include "main/ReportFile.h"
#include "pairs/LOOCV.h"
#include "pairs/PairCandidates.h"
#include "parser/FileParser.h"
#include "stats/RankSum.h"
#include "triplets/TST.h"
#include "triplets/TSTProbabilities.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace velmora {

std::string singleLine(const std::string& text)
{
    std::string line;
    line.reserve(text.size());
    for (char c : text)
        if (c != '\n') line += c;
    return line;
}

namespace {

// An input the run cannot go on with, found by the driver itself.
class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Gene-disjoint pairs a pair search selects.
constexpr unsigned kMaxPairs = 10;

void printError(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "velmora: %s\n", message.c_str());
}

void printBackend(const Runtime& runtime)
{
    std::fflush(stdout);
    std::fprintf(stderr, "velmora: compute backend: %s\n", runtime.describe().c_str());
}

std::string quoted(const std::string& fileName) { return "'" + fileName + "'"; }

// What the searches cannot be given: checked right after loading, before
// anything is ranked.
void checkTable(const FileParser<float>& parser, const RunSettings& settings)
{
    const std::string file = quoted(settings.inputFile);
    if (parser.Rows() < 1) {
        // A folder opens like a file and reads as nothing.
        struct stat info {};
        if (::stat(settings.inputFile.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            throw RunError(file + " is a directory, not a file");
        throw RunError("no data in " + file);
    }
    if (parser.Cols() < 1) throw RunError("no value columns in " + file);
    if (parser.Rows() < 2)
        throw RunError("no gene lines in " + file + " (only the class label line)");
    if (parser.GetClassNum(0) == 0) throw RunError("no samples of Class1 (label 0) in " + file);
    if (parser.GetClassNum(1) == 0) throw RunError("no samples of Class2 (label 1) in " + file);
    // The rank-sum filter counts the second class by summing the labels, and
    // the pair's cross-validation takes no other labels: refused before the
    // search, so no report is started that cannot be finished.
    const char* needsBinaryLabels = settings.numGenes >= 1                  ? "-N"
                                    : settings.algorithm == Algorithm::Pair ? "tsp"
                                                                            : nullptr;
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

std::string standardOutputError()
{
    return std::string("cannot write to standard output: ") +
           std::strerror(errno != 0 ? errno : EIO);
}

// Puts the report in place. Progress lines are output too: when they could not
// be written the run has failed, and a report file is not put in place.
void commitReport(ReportFile& report)
{
    if (report.toFile()) {
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
            throw RunError(standardOutputError());
    }
    std::string error;
    if (!report.commit(error)) throw RunError(error);
}

int run(int argc, char** argv, ReportFile& report, Runtime& runtime)
{
    RunSettings settings;
    switch (parseCommandLine(argc, argv, std::getenv("CUDA_DEVICE"), settings, report)) {
    case ParseOutcome::Run: break;
    case ParseOutcome::Usage: return 1;
    case ParseOutcome::Failed: return 2;
    }

    if (!runtime.setDevice(settings.device)) {
        const std::string reason = runtime.lastError();
        throw RunError("cannot use GPU device " + std::to_string(settings.device) +
                       (reason.empty() ? std::string() : ": " + reason));
    }

    std::printf("Loading in data from file '%s'\n", settings.inputFile.c_str());
    FileParser<float> parser(settings.inputFile, settings.probeNames, false);
    std::puts("Finished loading data");
    checkTable(parser, settings);

    const unsigned c0 = static_cast<unsigned>(parser.GetClassNum(0));
    const unsigned c1 = static_cast<unsigned>(parser.GetClassNum(1));
    const unsigned fileGenes = static_cast<unsigned>(parser.Rows()) - 1;
    const unsigned samples = static_cast<unsigned>(parser.Cols());
    parser.ConvertToRanks();

    // The class blocks the search gets: all genes, or the best by rank sum.
    std::vector<unsigned> kept;
    unsigned genes = fileGenes;
    std::unique_ptr<float[]> block0;
    std::unique_ptr<float[]> block1;
    if (settings.numGenes >= 1) {
        std::puts("Filtering for differentially expressed genes");
        genes = static_cast<unsigned>(settings.numGenes);
        if (genes > fileGenes) {
            std::fflush(stdout);
            std::fprintf(stderr, "velmora: -N %d is more than the %u genes in '%s'; keeping all %u\n",
                         settings.numGenes, fileGenes, settings.inputFile.c_str(), fileGenes);
            genes = fileGenes;
        }
        {
            const std::unique_ptr<float[]> data(parser.GetData());
            kept = scoreGenes(data.get(), fileGenes, samples, parser.GetRow(0), true).order;
        }
        kept.resize(genes);
        block0.reset(parser.GetClassColOrder(0, kept));
        block1.reset(parser.GetClassColOrder(1, kept));
    } else {
        block0.reset(parser.GetClassColOrder(0));
        block1.reset(parser.GetClassColOrder(1));
    }

    std::vector<ScoreElement> results;
    std::vector<float> class0Probs;
    std::vector<float> class1Probs;
    switch (settings.algorithm) {
    case Algorithm::Pair: {
        printBackend(runtime);
        std::puts("Running TSP algorithm on GPU");
        const PairCandidates candidates = scorePairCandidates(block0.get(), block1.get(), genes, c0,
                                                              genes, c1, kMaxPairs, runtime);
        std::puts("Finding disjoint pairs");
        results = selectPairCandidates(candidates, block0.get(), block1.get(), c0, c1, kMaxPairs);
        break;
    }
    case Algorithm::KPairs:
        std::puts("kTSP is not implemented in this version.  Try the MATLAB version");
        break;
    case Algorithm::Triplet:
        printBackend(runtime);
        std::puts("Running TST algorithm on GPU");
        results = TST(block0.get(), block1.get(), genes, c0, genes, c1, runtime);
        if (!results.empty()) {
            ScoreElement& best = results.front();
            best.primary = CalculateTSTProbabilities(block0.get(), block1.get(), genes, c0, genes,
                                                     c1, best.indexi, best.indexj, best.indexk,
                                                     class0Probs, class1Probs);
        }
        break;
    }

    if (results.empty()) {
        writeNoPairs(report.stream());
        commitReport(report);
        return 1;
    }

    ReportContext context;
    context.algorithm = settings.algorithm;
    context.inputFile = settings.inputFile;
    context.numProbes = fileGenes;
    context.numSamples = samples;
    context.class0 = c0;
    context.class1 = c1;
    context.filteredGenes = settings.numGenes >= 1 ? static_cast<int>(genes) : 0;
    context.keptGenes = kept;
    context.rowHeaders = parser.GetRowHeader();

    std::puts("Finished running velmora");
    std::FILE* out = report.stream();
    writeRunInformation(out, context);
    if (settings.algorithm == Algorithm::Triplet) {
        writeTripletClassifier(out, context, results.front(), class0Probs, class1Probs);
    } else {
        writePairClassifier(out, context, results.front());
        // Cross-validated on every gene of the file; the kept-gene list maps
        // the filtered positions back.
        const std::unique_ptr<float[]> data(parser.GetData());
        const LoocvFigures loocv = leaveOneOut(data.get(), fileGenes, samples, parser.GetRow(0),
                                               results, 1, kept.empty() ? nullptr : &kept);
        writeCrossValidation(out, loocv.errorRate);
    }
    commitReport(report);
    return 0;
}

}  // namespace

int runVelmora(int argc, char** argv) { return runVelmora(argc, argv, activeRuntime()); }

int runVelmora(int argc, char** argv, Runtime& runtime)
{
    ReportFile report;
    int status = 2;
    try {
        status = run(argc, argv, report, runtime);
    } catch (const GeneralException& e) {
        report.discard();
        printError(singleLine(e.what()));
        return 2;
    } catch (const RunError& e) {
        report.discard();
        printError(e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        report.discard();
        printError("out of memory");
        return 2;
    } catch (const std::exception& e) {
        report.discard();
        printError(singleLine(e.what()));
        return 2;
    }
    // Progress lines and the usage text are output too: a full disk or a
    // closed pipe is an error.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        printError(standardOutputError());
        return 2;
    }
    return status;
}

}  // namespace velmora
