#include "main/Driver.h"

#include "cluster/Cluster.h"
#include "common/ScoreElement.h"
#include "error/GeneralException.h"
#include "kernels/Backends.h"
#include "learn/Learner.h"
#include "learn/Validation.h"
#include "main/Options.h"
#include "main/OutputFile.h"
#include "main/PredictRun.h"
#include "main/Progress.h"
#include "main/Report.h"
#include "main/RunModel.h"
#include "main/TrainingRun.h"
#include "model/Model.h"
#include "pairs/LOOCV.h"
#include "pairs/PairCandidates.h"
#include "parser/FileParser.h"
#include "plot/Plot.h"
#include "stats/RankSum.h"
#include "triplets/TST.h"
#include "triplets/TSTProbabilities.h"
#include "triplets/TripletCandidates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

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
    const Cluster& cluster = Cluster::get();
    if (!cluster.root()) return;
    std::fflush(stdout);
    if (cluster.many())
        std::fprintf(stderr, "velmora: compute backend: %s, on each of %u MPI ranks\n",
                     runtime.describe().c_str(), cluster.size());
    else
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
                                    : settings.folds != 0                   ? "--cv"
                                    : settings.permutations != 0            ? "--permutations"
                                                                            : nullptr;
    if (settings.folds > static_cast<unsigned>(parser.Cols()))
        throw RunError("--cv " + std::to_string(settings.folds) + " is more than the " +
                       std::to_string(parser.Cols()) + " samples in " + file);
    // A model read with names finds its genes by name in a new file: each
    // must name one gene.
    if (!settings.modelFile.empty() && settings.probeNames) {
        const std::vector<std::string> names = parser.GetRowHeader();
        std::unordered_map<std::string, std::size_t> first;
        for (std::size_t g = 1; g < names.size(); ++g) {
            const auto seen = first.emplace(names[g], g);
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

std::string standardOutputError()
{
    return std::string("cannot write to standard output: ") +
           std::strerror(errno != 0 ? errno : EIO);
}

// Puts the report in place. Progress lines are output too: when they could not
// be written the run has failed, and a report file is not put in place.
void commitReport(OutputFile& report)
{
    if (report.toFile()) {
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
            throw RunError(standardOutputError());
    }
    std::string error;
    if (!report.commit(error)) throw RunError(error);
}

// Puts an output file in place; an output that was not asked for is left.
void commitOutput(OutputFile& output)
{
    if (!output.toFile()) return;
    std::string error;
    if (!output.commit(error)) throw RunError(error);
}

void discardAll(RunOutputs& outputs)
{
    outputs.report.discard();
    outputs.model.discard();
    outputs.plot.discard();
}

// The figure of the run: the voting pairs' values, or the best triplet's
// ordering probabilities.
std::string figureOf(const TrainingRun& run, const std::vector<float>& errorRates, unsigned panels,
                     plot::Format format)
{
    const auto nameOf = [&](unsigned position) {
        return run.rowHeaders[run.fileGene(position) + 1];
    };
    if (run.settings->algorithm == Algorithm::Triplet) {
        plot::TripletFigure figure;
        const ScoreElement& best = run.results.front();
        figure.names = {nameOf(best.indexi), nameOf(best.indexj), nameOf(best.indexk)};
        for (int o = 0; o < 6; ++o) {
            figure.probs[0][o] = run.class0Probs[o];
            figure.probs[1][o] = run.class1Probs[o];
        }
        figure.samples = {run.class0, run.class1};
        figure.score = best.primary;
        return plot::renderTripletFigure(figure, format);
    }
    plot::PairFigure figure;
    for (unsigned p = 0; p < panels; ++p) {
        const ScoreElement& e = run.results[p];
        plot::PairPanel panel;
        panel.xName = nameOf(e.indexi);
        panel.yName = nameOf(e.indexj);
        const unsigned gi = run.fileGene(e.indexi), gj = run.fileGene(e.indexj);
        for (unsigned s = 0; s < run.samples; ++s) {
            panel.x.push_back(run.values[std::size_t(s) * run.fileGenes + gi]);
            panel.y.push_back(run.values[std::size_t(s) * run.fileGenes + gj]);
            panel.cls.push_back(run.labels[s] == 0.0f ? 0 : run.labels[s] == 1.0f ? 1 : -1);
        }
        panel.primary = e.primary;
        panel.secondary = e.secondary;
        panel.errorRate = errorRates[p];
        figure.panels.push_back(std::move(panel));
    }
    return plot::renderPairFigure(figure, format);
}

// What every search starts from: the table checked, its ranks, the class
// blocks of all genes or of the genes the rank-sum filter keeps.
void prepare(FileParser<float>& parser, const RunSettings& settings, TrainingRun& run)
{
    checkTable(parser, settings);
    run.class0 = static_cast<unsigned>(parser.GetClassNum(0));
    run.class1 = static_cast<unsigned>(parser.GetClassNum(1));
    run.fileGenes = static_cast<unsigned>(parser.Rows()) - 1;
    run.samples = static_cast<unsigned>(parser.Cols());
    run.labels = parser.GetRow(0);
    const unsigned fileGenes = run.fileGenes, samples = run.samples;
    // The figure shows the file's own values, not their ranks.
    if (!settings.plotFile.empty()) {
        const std::unique_ptr<float[]> values(parser.GetData());
        run.values.assign(values.get(), values.get() + std::size_t(fileGenes) * samples);
    }
    parser.ConvertToRanks();
    {
        const std::unique_ptr<float[]> ranks(parser.GetData());
        run.ranks.assign(ranks.get(), ranks.get() + std::size_t(fileGenes) * samples);
    }

    // The class blocks the search gets: all genes, or the best by rank sum.
    run.genes = fileGenes;
    if (settings.numGenes >= 1) {
        std::puts("Filtering for differentially expressed genes");
        run.genes = static_cast<unsigned>(settings.numGenes);
        if (run.genes > fileGenes) {
            if (Cluster::get().root()) {
                std::fflush(stdout);
                std::fprintf(stderr,
                             "velmora: -N %d is more than the %u genes in '%s'; keeping all %u\n",
                             settings.numGenes, fileGenes, settings.inputFile.c_str(), fileGenes);
            }
            run.genes = fileGenes;
        }
        run.kept = scoreGenes(run.ranks.data(), fileGenes, samples, run.labels, true).order;
        run.kept.resize(run.genes);
        run.block0.reset(parser.GetClassColOrder(0, run.kept));
        run.block1.reset(parser.GetClassColOrder(1, run.kept));
    } else {
        run.block0.reset(parser.GetClassColOrder(0));
        run.block1.reset(parser.GetClassColOrder(1));
    }
}

// The pair search, its rows split between the ranks of a run.
PairCandidates pairCandidatesOf(const TrainingRun& run, Runtime& runtime)
{
    Cluster& cluster = Cluster::get();
    const unsigned G = run.genes;
    if (!cluster.many())
        return scorePairCandidates(run.block0.get(), run.block1.get(), G, run.class0, G, run.class1,
                                   kMaxPairs, runtime);
    const std::vector<unsigned> bounds = balancedRowBoundaries(G, cluster.size());
    PairCandidates mine;
    const std::vector<std::string> shares = cluster.together(
        [&] {
            mine = scorePairCandidateRows(run.block0.get(), run.block1.get(), G, run.class0, G,
                                          run.class1, kMaxPairs, bounds[cluster.rank()],
                                          bounds[cluster.rank() + 1], runtime);
            const std::size_t first = std::size_t(bounds[cluster.rank()]) * mine.keep;
            const std::size_t last = std::size_t(bounds[cluster.rank() + 1]) * mine.keep;
            return toBytes(std::vector<float>(mine.values.begin() + first,
                                              mine.values.begin() + last)) +
                   toBytes(std::vector<unsigned>(mine.columns.begin() + first,
                                                 mine.columns.begin() + last));
        },
        errorLine);
    // Rank r's rows bounds[r] .. bounds[r + 1] - 1, scores then columns.
    for (unsigned r = 0; r < cluster.size(); ++r) {
        const std::size_t slots = std::size_t(bounds[r + 1] - bounds[r]) * mine.keep;
        const std::vector<float> values = fromBytes<float>(shares[r].substr(0, slots * 4));
        const std::vector<unsigned> columns = fromBytes<unsigned>(shares[r].substr(slots * 4));
        std::copy(values.begin(), values.end(),
                  mine.values.begin() + std::size_t(bounds[r]) * mine.keep);
        std::copy(columns.begin(), columns.end(),
                  mine.columns.begin() + std::size_t(bounds[r]) * mine.keep);
    }
    return mine;
}

// The triplet search, its third genes dealt round the ranks of a run (the
// cost of a third gene falls with its index, so every R-th keeps the load
// even), and the picks merged into the order of one search.
std::vector<ScoreElement> tripletsOf(const TrainingRun& run, Runtime& runtime)
{
    Cluster& cluster = Cluster::get();
    const unsigned G = run.genes;
    if (!cluster.many())
        return streamingTST(run.block0.get(), run.block1.get(), G, run.class0, G, run.class1,
                            runtime);
    const std::vector<std::string> shares = cluster.together(
        [&] {
            return toBytes(streamingTripletPicks(run.block0.get(), run.block1.get(), G, run.class0,
                                                 G, run.class1, cluster.rank(), cluster.size(),
                                                 runtime));
        },
        errorLine);
    std::vector<ScoreElement> picks;
    for (const std::string& share : shares) {
        const std::vector<ScoreElement> part = fromBytes<ScoreElement>(share);
        picks.insert(picks.end(), part.begin(), part.end());
    }
    // By third gene, each rank's picks of one third gene staying in order.
    std::stable_sort(picks.begin(), picks.end(), [](const ScoreElement& a, const ScoreElement& b) {
        return a.indexk < b.indexk;
    });
    std::stable_sort(picks.begin(), picks.end(), sort_pred_tst);
    return picks;
}

int run(int argc, char** argv, RunOutputs& outputs, Runtime& runtime)
{
    RunSettings settings;
    // The command line's diagnostics come from rank 0 only.
    const int savedErr = Cluster::get().root() ? -1 : ::dup(2);
    if (savedErr >= 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
    }
    const ParseOutcome parsed =
        parseCommandLine(argc, argv, std::getenv("CUDA_DEVICE"), settings, outputs);
    if (savedErr >= 0) {
        std::fflush(stderr);
        ::dup2(savedErr, 2);
        ::close(savedErr);
    }
    switch (parsed) {
    case ParseOutcome::Run:
        break;
    case ParseOutcome::Usage:
        return 1;
    case ParseOutcome::Failed:
        return 2;
    case ParseOutcome::Answered:
        return 0;
    }
    if (settings.algorithm == Algorithm::Predict) {
        const int status = runPrediction(settings, outputs);
        commitReport(outputs.report);
        return status;
    }

    // Every rank of a run loads and ranks the file; a failure on any of them
    // ends the run on all.
    Cluster& cluster = Cluster::get();
    std::unique_ptr<FileParser<float>> loaded;
    TrainingRun run;
    run.settings = &settings;
    cluster.together(
        [&] {
            // The ranks of a machine take its GPUs in turn, unless -d or
            // CUDA_DEVICE names one.
            if (cluster.many() && !settings.deviceGiven && std::getenv("CUDA_DEVICE") == nullptr)
                settings.device =
                    static_cast<int>(cluster.localRank()) % std::max(1, runtime.deviceCount());
            if (!runtime.setDevice(settings.device)) {
                const std::string reason = runtime.lastError();
                throw RunError("cannot use GPU device " + std::to_string(settings.device) +
                               (reason.empty() ? std::string() : ": " + reason));
            }
            std::printf("Loading in data from file '%s'\n", settings.inputFile.c_str());
            loaded =
                std::make_unique<FileParser<float>>(settings.inputFile, settings.probeNames, false);
            std::puts("Finished loading data");
            prepare(*loaded, settings, run);
            return std::string();
        },
        errorLine);
    FileParser<float>& parser = *loaded;
    const unsigned fileGenes = run.fileGenes, samples = run.samples;
    const unsigned c0 = run.class0, c1 = run.class1;
    const unsigned genes = run.genes;

    switch (settings.algorithm) {
    case Algorithm::Pair: {
        printBackend(runtime);
        std::puts("Running TSP algorithm on GPU");
        const PairCandidates candidates = pairCandidatesOf(run, runtime);
        std::puts("Finding disjoint pairs");
        run.results =
            selectPairCandidates(candidates, run.block0.get(), run.block1.get(), c0, c1, kMaxPairs);
        break;
    }
    case Algorithm::KPairs:
        std::puts("kTSP is not implemented in this version.  Try the MATLAB version");
        break;
    case Algorithm::Triplet:
        printBackend(runtime);
        std::puts("Running TST algorithm on GPU");
        run.results = tripletsOf(run, runtime);
        if (!run.results.empty()) {
            ScoreElement& best = run.results.front();
            best.primary = CalculateTSTProbabilities(run.block0.get(), run.block1.get(), genes, c0,
                                                     genes, c1, best.indexi, best.indexj,
                                                     best.indexk, run.class0Probs, run.class1Probs);
        }
        break;
    case Algorithm::Predict:
        break;
    }

    if (run.results.empty()) {
        writeNoPairs(outputs.report.stream());
        commitReport(outputs.report);
        return 1;
    }
    const VotingPairs& asked = settings.votingPairs;
    if (asked.first != 0 && !asked.range() && asked.first > run.results.size())
        throw RunError("--k " + std::to_string(asked.first) + " asks for more pairs than the " +
                       std::to_string(run.results.size()) + " the search found");
    run.backend = runtime.describe();
    run.rowHeaders = parser.GetRowHeader();

    ReportContext context;
    context.algorithm = settings.algorithm;
    context.inputFile = settings.inputFile;
    context.numProbes = fileGenes;
    context.numSamples = samples;
    context.class0 = c0;
    context.class1 = c1;
    context.filteredGenes = settings.numGenes >= 1 ? static_cast<int>(genes) : 0;
    context.keptGenes = run.kept;
    context.rowHeaders = run.rowHeaders;

    std::puts("Finished running velmora");
    std::FILE* out = outputs.report.stream();
    writeRunInformation(out, context);
    LoocvFigures loocv;
    const std::vector<unsigned>* map = run.kept.empty() ? nullptr : &run.kept;
    if (settings.algorithm == Algorithm::Triplet) {
        writeTripletClassifier(out, context, run.results.front(), run.class0Probs, run.class1Probs);
    } else {
        writePairClassifier(out, context, run.results.front());
        // Cross-validated on every gene of the file; the kept-gene list maps
        // the filtered positions back.
        loocv = leaveOneOut(run.ranks.data(), fileGenes, samples, run.labels, run.results, 1, map);
        writeCrossValidation(out, loocv.errorRate);
    }

    // The blocks of the extensions, after the report.
    const learn::RankedTable table{run.ranks.data(), fileGenes, samples};
    learn::LearnRecipe recipe;
    recipe.triplet = settings.algorithm == Algorithm::Triplet;
    recipe.numGenes = settings.numGenes;
    recipe.maxPairs = kMaxPairs;
    if (asked.first != 0) recipe.voting = {asked.first, asked.last};
    nlohmann::json extra = nlohmann::json::object();
    unsigned voting = 1;
    if (asked.first != 0) {
        const learn::VotingChoice choice =
            learn::chooseVoting(table, run.labels, run.results, map, recipe.voting);
        voting = choice.k;
        writeVotingPairs(out, context, run.results, choice, asked.range());
        nlohmann::json block = {{"k", choice.k}, {"error_rate", choice.figures.errorRate}};
        if (asked.range()) {
            block["range"] = {asked.first, asked.last};
            nlohmann::json errors = nlohmann::json::array();
            for (std::size_t t = 0; t < choice.tried.size(); ++t)
                errors.push_back({{"k", choice.tried[t]}, {"error_rate", choice.errors[t]}});
            block["errors"] = errors;
        }
        extra["k_tsp"] = block;
    }
    if (settings.folds != 0) {
        const unsigned repeats = settings.repeats != 0 ? settings.repeats : 1;
        Progress progress("cross-validation", std::size_t(repeats) * settings.folds);
        const learn::CrossValidation cv =
            learn::crossValidate(table, run.labels, recipe, settings.folds, repeats, settings.seed,
                                 runtime, [&](std::size_t n) { progress.advance(n); });
        progress.finish();
        writeExternalCrossValidation(out, cv);
        nlohmann::json calls = nlohmann::json::array();
        for (const std::vector<model::Call>& repetition : cv.calls) {
            nlohmann::json row = nlohmann::json::array();
            for (const model::Call& c : repetition)
                row.push_back({{"predicted", c.predicted < 0 ? nlohmann::json(nullptr)
                                                             : nlohmann::json(c.predicted)},
                               {"mean_vote", c.meanVote}});
            calls.push_back(row);
        }
        extra["external_cross_validation"] = {{"folds", cv.folds},
                                              {"repeats", cv.repeats},
                                              {"seed", cv.seed},
                                              {"decided", cv.decided},
                                              {"misclassified", cv.misclassified},
                                              {"undecided", cv.undecided},
                                              {"error_rate", cv.errorRate},
                                              {"sensitivity", cv.sensitivity},
                                              {"specificity", cv.specificity},
                                              {"balanced_accuracy", cv.balancedAccuracy},
                                              {"calls", calls}};
    }
    if (settings.permutations != 0) {
        Progress progress("permutations", settings.permutations);
        const learn::PermutationTest test = learn::permutationTest(
            table, run.labels, recipe, run.results.front().primary, settings.permutations,
            settings.seed, runtime, [&](std::size_t n) { progress.advance(n); });
        progress.finish();
        writePermutationTest(out, test);
        extra["permutation_test"] = {{"permutations", test.permutations},
                                     {"seed", test.seed},
                                     {"observed", test.observed},
                                     {"at_least_observed", test.atLeast},
                                     {"p_value", test.pValue},
                                     {"null_median", test.median},
                                     {"null_95th_percentile", test.percentile95},
                                     {"null", test.null}};
    }

    if (!settings.modelFile.empty()) {
        model::Model m = settings.algorithm == Algorithm::Triplet ? tripletModel(run)
                                                                  : pairModel(run, loocv, voting);
        m.extra = extra;
        const std::string text = model::toJson(m);
        std::fwrite(text.data(), 1, text.size(), outputs.model.stream());
    }
    if (!settings.plotFile.empty()) {
        plot::Format format;
        plot::formatForPath(settings.plotFile, format);
        std::vector<float> errors;
        if (settings.algorithm == Algorithm::Pair) {
            // Each panel's pair on its own, cross-validated like the best.
            for (unsigned p = 0; p < voting; ++p)
                errors.push_back(p == 0 ? loocv.errorRate
                                        : leaveOneOut(run.ranks.data(), fileGenes, samples,
                                                      run.labels, {run.results[p]}, 1, map)
                                              .errorRate);
        }
        const std::string bytes = figureOf(run, errors, voting, format);
        plot::releaseDrawingCaches();
        std::fwrite(bytes.data(), 1, bytes.size(), outputs.plot.stream());
    }
    commitReport(outputs.report);
    commitOutput(outputs.model);
    commitOutput(outputs.plot);
    return 0;
}

}  // namespace

int runVelmora(int argc, char** argv)
{
    // The ranks of a run share the machine's cores: known before the backend
    // is made.
    Cluster::get();
    return runVelmora(argc, argv, activeRuntime());
}

int runVelmora(int argc, char** argv, Runtime& runtime)
{
    // In a run of several processes only rank 0 prints and writes; the others
    // keep standard error for a failure of their own.
    Cluster& cluster = Cluster::get();
    if (!cluster.root()) std::freopen("/dev/null", "w", stdout);
    RunOutputs outputs;
    outputs.open = cluster.root();
    int status = 2;
    try {
        status = run(argc, argv, outputs, runtime);
    } catch (const ClusterFailure& e) {
        // Agreed by every rank: rank 0 says it, once.
        discardAll(outputs);
        if (cluster.root()) printError(e.what());
        return 2;
    } catch (...) {
        // ModelError and the figures' errors among them: one line each. A
        // failure outside a shared step ends every rank of the run.
        discardAll(outputs);
        printError(errorLine(std::current_exception()));
        if (cluster.many()) cluster.abort(2);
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
