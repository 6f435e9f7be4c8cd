#include "main/Driver.h"

#include "cluster/Cluster.h"
#include "common/ThreadPool.h"
#include "error/ErrorLine.h"
#include "kernels/Backends.h"
#include "learn/ModelOf.h"
#include "learn/Training.h"
#include "main/Extensions.h"
#include "main/Figures.h"
#include "main/Loading.h"
#include "main/Options.h"
#include "main/OutputFile.h"
#include "main/PredictRun.h"
#include "main/Progress.h"
#include "main/Report.h"
#include "main/RunError.h"
#include "model/Model.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace velmora {

namespace {

void printError(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "velmora: %s\n", message.c_str());
}

void printBackend(const Runtime& runtime, const Cluster& cluster)
{
    if (!cluster.root()) return;
    std::fflush(stdout);
    if (cluster.many())
        std::fprintf(stderr, "velmora: compute backend: %s, on each of %u MPI ranks\n",
                     runtime.describe().c_str(), cluster.size());
    else
        std::fprintf(stderr, "velmora: compute backend: %s\n", runtime.describe().c_str());
}

std::string standardOutputError()
{
    return std::string("cannot write to standard output: ") +
           std::strerror(errno != 0 ? errno : EIO);
}

// Puts every output of the run in place, or none: each is written out and
// flushed before any is renamed over its target. Progress lines are output
// too: when they could not be written the run has failed, and no file is
// put in place. On a run of several ranks rank 0 does it, and a failure ends
// every rank.
void commitAll(RunOutputs& outputs, Cluster& cluster)
{
    cluster.together(
        [&] {
            if (!outputs.open) return std::string();
            if (outputs.report.toFile() || outputs.model.toFile() || outputs.plot.toFile()) {
                errno = 0;
                if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
                    throw RunError(standardOutputError());
            }
            std::string error;
            OutputFile* const files[] = {&outputs.report, &outputs.model, &outputs.plot};
            for (OutputFile* file : files)
                if ((file == &outputs.report || file->toFile()) && !file->prepare(error))
                    throw RunError(error);
            for (OutputFile* file : files)
                if (!file->publish(error)) throw RunError(error);
            return std::string();
        },
        errorLine);
}

void discardAll(RunOutputs& outputs)
{
    outputs.report.discard();
    outputs.model.discard();
    outputs.plot.discard();
}

// The command line; its diagnostics come from rank 0 only, and every rank
// goes on as rank 0 does (only rank 0 opens the outputs, so only it can fail
// to).
ParseOutcome readCommandLine(int argc, char** argv, Cluster& cluster, RunSettings& settings,
                             RunOutputs& outputs)
{
    const int savedErr = cluster.root() ? -1 : ::dup(2);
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
    if (!cluster.many()) return parsed;
    const std::vector<std::string> outcomes =
        cluster.together([&] { return std::string(1, static_cast<char>(parsed)); }, errorLine);
    return static_cast<ParseOutcome>(outcomes.front().at(0));
}

// The device of this rank, then the table, on every rank of the run; a failure
// on any of them ends the run on all.
LoadedTable loadEverywhere(RunSettings& settings, Runtime& runtime, Cluster& cluster)
{
    LoadedTable table;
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
            table = loadTrainingTable(settings, cluster.root());
            checkValidationMemory(settings, table.info.samples);
            return std::string();
        },
        errorLine);
    return table;
}

// "Filtering for differentially expressed genes", with a note when -N asks
// for more genes than the file has.
void announceFilter(const RunSettings& settings, unsigned fileGenes, const Cluster& cluster)
{
    std::puts("Filtering for differentially expressed genes");
    if (static_cast<unsigned>(settings.numGenes) > fileGenes && cluster.root()) {
        std::fflush(stdout);
        std::fprintf(stderr, "velmora: -N %d is more than the %u genes in '%s'; keeping all %u\n",
                     settings.numGenes, fileGenes, settings.inputFile.c_str(), fileGenes);
    }
}

// The run's training on all its samples, with its progress lines.
learn::TrainingRun trainOnAll(const RunSettings& settings, const LoadedTable& table,
                              Runtime& runtime, Cluster& cluster)
{
    learn::LearnRecipe recipe = recipeOf(settings);
    recipe.everyTripletRule = !settings.modelFile.empty();
    learn::TrainingAids aids;
    aids.onStep = [&](learn::TrainingStep step) {
        switch (step) {
        case learn::TrainingStep::Filtering:
            announceFilter(settings, table.info.genes, cluster);
            break;
        case learn::TrainingStep::Searching:
            printBackend(runtime, cluster);
            std::puts(recipe.triplet ? "Running TST algorithm on GPU"
                                     : "Running TSP algorithm on GPU");
            break;
        case learn::TrainingStep::Selecting:
            std::puts("Finding disjoint pairs");
            break;
        }
    };
    // A long triplet search shows how far it has come, with the time left.
    Progress progress("triplet search", 0, Progress::Style::TimeLeft);
    if (recipe.triplet && cluster.root())
        aids.searchProgress = [&](std::size_t done, std::size_t total) {
            progress.set(done, total);
        };
    const learn::RankedTable ranks = table.ranks.view();
    learn::TrainingRun run = learn::train(ranks, learn::everySample(ranks), table.labels, recipe,
                                          runtime, cluster, aids);
    progress.finish();
    return run;
}

// The report, the blocks of the extensions, the model and the figure of a
// run that found its classifier.
void writeOutputs(const RunSettings& settings, const LoadedTable& table,
                  const learn::TrainingRun& run, Runtime& runtime, Cluster& cluster,
                  RunOutputs& outputs)
{
    std::puts("Finished running velmora");
    std::FILE* out = outputs.report.stream();
    writeRunInformation(out, table.info, run);
    writeClassifier(out, table.info, run);
    if (!run.recipe.triplet) writeCrossValidation(out, run.loocv.errorRate);

    model::Model m = learn::modelOf(run, table.info, VELMORA_VERSION, runtime.describe());
    writeExtensions(settings, table, run, runtime, cluster, out, m);
    if (!settings.modelFile.empty()) {
        const std::string text = model::toJson(m);
        std::fwrite(text.data(), 1, text.size(), outputs.model.stream());
    }
    if (!settings.plotFile.empty()) {
        const std::string bytes = figureOf(table, run, m, settings.plotFile);
        std::fwrite(bytes.data(), 1, bytes.size(), outputs.plot.stream());
    }
    commitAll(outputs, cluster);
}

int run(int argc, char** argv, RunOutputs& outputs, Runtime& runtime, Cluster& cluster)
{
    RunSettings settings;
    switch (readCommandLine(argc, argv, cluster, settings, outputs)) {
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
        // Every rank calls the samples; a failure on any ends them all.
        std::string summary;
        cluster.together(
            [&] {
                summary = runPrediction(settings, outputs, cluster.root());
                return std::string();
            },
            errorLine);
        commitAll(outputs, cluster);
        // How the calls match the labels, once they are in place.
        if (!summary.empty() && cluster.root()) {
            std::fflush(stdout);
            std::fwrite(summary.data(), 1, summary.size(), stderr);
        }
        return 0;
    }

    const LoadedTable table = loadEverywhere(settings, runtime, cluster);
    learn::TrainingRun trained;
    if (settings.algorithm == Algorithm::KPairs) {
        if (settings.numGenes >= 1) announceFilter(settings, table.info.genes, cluster);
        std::puts("kTSP is not implemented in this version.  Try the MATLAB version");
    } else {
        trained = trainOnAll(settings, table, runtime, cluster);
    }
    if (!trained.found()) {
        writeNoPairs(outputs.report.stream());
        commitAll(outputs, cluster);
        return 1;
    }
    const VotingPairs& asked = settings.votingPairs;
    if (asked.first != 0 && !asked.range() && asked.first > trained.results.size())
        throw RunError("--k " + std::to_string(asked.first) + " asks for more pairs than the " +
                       std::to_string(trained.results.size()) + " the search found");
    writeOutputs(settings, table, trained, runtime, cluster, outputs);
    return 0;
}

}  // namespace

int runVelmora(int argc, char** argv)
{
    // The ranks of a run share the machine's cores: known before the backend
    // is made.
    const unsigned threads = Cluster::get().threadShare();
    ThreadPool::setProcessShare(threads);
    return runVelmora(argc, argv, activeRuntime(threads));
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
        status = run(argc, argv, outputs, runtime, cluster);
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
