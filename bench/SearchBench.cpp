// The search figures. Each measured run is a child process started by the
// launcher: the pair search alone and the whole unfiltered tsp run, on the
// matrix path and on the streaming search, are this program again in a child
// mode (runBenchChild); the other runs are the velmora binary itself. The
// children report on standard output, one "key<TAB>values" line each, into a
// file of a scratch folder that is removed at the end.
#include "SearchBench.h"

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "SyntheticTable.h"
#include "common/ScoreElement.h"
#include "common/ScratchFolder.h"
#include "common/ThreadPool.h"
#include "error/GeneralException.h"
#include "kernels/Backends.h"
#include "pairs/DisjointPair.h"
#include "pairs/LOOCV.h"
#include "pairs/PairCandidates.h"
#include "pairs/TSP.h"
#include "parser/FileParser.h"
#include "search/SearchSupport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gene-disjoint pairs a tsp run selects (as the driver).
constexpr unsigned kMaxPairs = 10;

// The generated table: the probe count of the largest common expression
// array, two classes of 50.
constexpr unsigned kLargeProbes = 54675;
constexpr unsigned kLargeSamples = 100;
constexpr unsigned kLargeClass0 = 50;

// The targets.
constexpr double kQuarter = 0.25;                 // streaming run against the matrix run
constexpr double kLargeRunSeconds = 5.0;          // whole run on the generated table
constexpr double kLargeRunBytes = 1e9;            // its peak memory
constexpr double kPermutationSeconds = 30.0;      // tsp -N 200 --permutations 1000
constexpr double kCrossValidationSeconds = 10.0;  // tsp -N 200 --cv 10 --repeats 10

// Decimal megabytes, in line with the 1e9 bytes of the memory target: that limit would print as
// 1000.0.
double megabytes(double bytes) { return bytes / 1e6; }

// ================================================================== the child

// The streaming search selects in the index order unless it is the
// secondary path.
enum class Path { Matrix, Streaming, Secondary };

// An unknown name leaves path as it was and returns false, which runBenchChild answers with its
// usage line. A new path needs its word here and a branch in searchPairs.
bool pathNamed(const std::string& name, Path& path)
{
    if (name == "matrix")
        path = Path::Matrix;
    else if (name == "streaming")
        path = Path::Streaming;
    else if (name == "secondary")
        path = Path::Secondary;
    else
        return false;
    return true;
}

struct Blocks {
    // The gene count leaves out the label row. Both class arrays cover the same genes and differ
    // only in their number of samples.
    unsigned genes = 0, samples0 = 0, samples1 = 0;
    std::unique_ptr<float[]> class0, class1;
};

// The class blocks of a ranked table, all genes.
void takeBlocks(const FileParser<float>& parser, const std::string& file, Blocks& blocks)
{
    // Two rows are the least that work, the labels and one gene. The exception ends the child with
    // status 2, and its text reaches the parent through the standard error file that runOnce
    // reads.
    if (parser.Rows() < 2 || parser.GetClassNum(0) == 0 || parser.GetClassNum(1) == 0)
        throw GeneralException("'" + file + "' needs gene lines and samples of both classes",
                               "velmora_bench");
    blocks.genes = static_cast<unsigned>(parser.Rows() - 1);
    blocks.samples0 = static_cast<unsigned>(parser.GetClassNum(0));
    blocks.samples1 = static_cast<unsigned>(parser.GetClassNum(1));
    blocks.class0.reset(parser.GetClassColOrder(0));
    blocks.class1.reset(parser.GetClassColOrder(1));
}

// The tsp search of one path: the scoring, then the disjoint-pair selection,
// each timed.
std::vector<ScoreElement> searchPairs(Path path, const Blocks& b, Runtime& runtime, double& scoring,
                                      double& selecting)
{
    const unsigned G = b.genes;
    // The one clock variable is restarted between the two stages, so scoring and selecting do not
    // overlap. Both are output parameters and hold values only after a normal return.
    auto t0 = Clock::now();
    if (path == Path::Matrix) {
        std::vector<float*> scores =
            TSP(b.class0.get(), b.class1.get(), G, b.samples0, G, b.samples1, runtime);
        scoring = since(t0);
        t0 = Clock::now();
        std::vector<ScoreElement> pairs;
        // The matrices are raw pointers that only releaseTspResult frees, so an exception from the
        // selection has to release them before it travels on.
        try {
            pairs = DisjointPairKernel(scores[0], scores[1], static_cast<int>(G),
                                       static_cast<int>(G), static_cast<int>(kMaxPairs), runtime);
        } catch (...) {
            releaseTspResult(scores);
            throw;
        }
        // Released before the clock is read, so the matrix path's selection time includes giving
        // the matrices back.
        releaseTspResult(scores);
        selecting = since(t0);
        return pairs;
    }
    // The scoring is told how many pairs the selection will take; both calls must get the same
    // kMaxPairs. The candidates are destroyed on return, which falls outside the selecting time
    // but inside the whole search time taken by childSearch.
    const PairCandidates candidates = scorePairCandidates(
        b.class0.get(), b.class1.get(), G, b.samples0, G, b.samples1, kMaxPairs, runtime);
    scoring = since(t0);
    t0 = Clock::now();
    // Both orders start from the same candidates, so this call is the only difference between the
    // streaming and the secondary path, and it is what secondaryOrderSection compares.
    std::vector<ScoreElement> pairs =
        path == Path::Secondary
            ? selectPairCandidates(candidates, b.class0.get(), b.class1.get(), b.samples0,
                                   b.samples1, kMaxPairs, PairOrder::Secondary, runtime, 0)
            : selectPairCandidates(candidates, b.class0.get(), b.class1.get(), b.samples0,
                                   b.samples1, kMaxPairs);
    selecting = since(t0);
    return pairs;
}

// Copies the representation with memcpy, which is defined behaviour where a pointer cast would not
// be. The value 1.0f gives 3f800000, for example.
std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Writes six fields per pair, in the order readReport expects them. The bits let the parent
// compare scores exactly, where six decimals could hide a difference; the decimal primary is only
// for display.
void printRecords(const std::vector<ScoreElement>& pairs)
{
    for (const ScoreElement& e : pairs)
        std::printf("record\t%u\t%u\t%08x\t%08x\t%.6f\n", e.indexi, e.indexj, bitsOf(e.primary),
                    bitsOf(e.secondary), static_cast<double>(e.primary));
}

// The parent takes the gene and sample counts from these lines and needs them for its cell-samples
// rate.
void printShape(const Blocks& b, const Runtime& runtime)
{
    std::printf("backend\t%s\n", runtime.describe().c_str());
    std::printf("shape\t%u\t%u\t%u\n", b.genes, b.samples0, b.samples1);
}

// The pair search alone, best of `repeats`, with the memory the first search
// adds to what the process holds before it (the class blocks and the
// backend). Later searches may find the allocator holding what an earlier one
// released, so their peak is not a run's.
int childSearch(Path path, const std::string& file, unsigned repeats)
{
    Blocks blocks;
    {
        // The parser lives only in this block, so that the parsed table is gone before the memory
        // reading and only the class blocks remain.
        FileParser<float> parser(file, true, false);
        parser.ConvertToRanks();
        takeBlocks(parser, file, blocks);
    }
    // Fetched before the memory is read, so that the backend counts as held already and not as
    // added by the search.
    Runtime& runtime = activeRuntime();
    printShape(blocks, runtime);
    // Without a successful reset the high-water mark could still be that of the parse. The flag
    // goes out with the figures, and ChildReport::own() then gives no value.
    const bool reset = resetPeakMemory();
    const double before = statusBytes("VmRSS");
    double best = 1e300, scoring = 0, selecting = 0, peak = -1;
    std::vector<ScoreElement> pairs;
    double bestScoring = 0, bestSelecting = 0;
    // The caller passes at least 1. With 0 no search would run, and best would be printed at its
    // starting value of 1e300.
    for (unsigned r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        pairs = searchPairs(path, blocks, runtime, scoring, selecting);
        const double took = since(t0);
        // The stage times are taken over together with the total, so that the three printed
        // figures describe the same search instead of mixing separate minima.
        if (took < best) {
            best = took;
            bestScoring = scoring;
            bestSelecting = selecting;
        }
        if (r == 0) peak = statusBytes("VmHWM");
    }
    // The best search, and its two stages.
    std::printf("search\t%.6f\n", best);
    std::printf("stage\tpair scores\t%.6f\n", bestScoring);
    std::printf("stage\tdisjoint selection\t%.6f\n", bestSelecting);
    // Fields: whether the reset worked, resident bytes before the search, peak bytes after the
    // first one. The parent subtracts the second from the third.
    std::printf("memory\t%d\t%.0f\t%.0f\n", reset ? 1 : 0, before, peak);
    printRecords(pairs);
    return 0;
}

// A whole unfiltered tsp run as the driver makes it, stage by stage, without
// the report: parse, rank, class blocks, search, leave-one-out.
int childRun(Path path, const std::string& file)
{
    // Fetched before the first stage starts, so the backend's start is in no stage. The parent
    // shows it within the remainder called process start and exit.
    Runtime& runtime = activeRuntime();
    std::vector<std::pair<const char*, double>> stages;
    auto t0 = Clock::now();
    FileParser<float> parser(file, true, false);
    const std::vector<float> labels = parser.GetRow(0);
    stages.push_back({"parse", since(t0)});

    t0 = Clock::now();
    parser.ConvertToRanks();
    // Taking the ranked array counts as ranking. The unique_ptr owns it until leave-one-out has
    // used it at the end.
    const std::unique_ptr<float[]> ranks(parser.GetData());
    stages.push_back({"rank", since(t0)});

    t0 = Clock::now();
    Blocks blocks;
    takeBlocks(parser, file, blocks);
    stages.push_back({"class blocks", since(t0)});

    double scoring = 0, selecting = 0;
    // The two stage times come from the clocks inside searchPairs, so the stages have the same
    // limits here as in the search mode.
    const std::vector<ScoreElement> pairs = searchPairs(path, blocks, runtime, scoring, selecting);
    stages.push_back({"pair scores", scoring});
    stages.push_back({"disjoint selection", selecting});

    t0 = Clock::now();
    // Stays at -1 when no pair was selected, since there is nothing to cross-validate; the parent
    // then shows -1.0000 as the error.
    float errorRate = -1;
    if (!pairs.empty())
        errorRate = leaveOneOut(ranks.get(), blocks.genes, static_cast<unsigned>(parser.Cols()),
                                labels, pairs, 1, nullptr)
                        .errorRate;
    stages.push_back({"cross-validation (LOOCV)", since(t0)});

    // Printing waits until the last stage is over, so that output is not charged to any of them.
    printShape(blocks, runtime);
    for (const auto& stage : stages) std::printf("stage\t%s\t%.6f\n", stage.first, stage.second);
    std::printf("loocv\t%.4f\n", static_cast<double>(errorRate));
    printRecords(pairs);
    return 0;
}

// ================================================================== the parent

// A series of runs of one command: the fastest, the slowest, the highest peak.
struct Series {
    bool complete = false;  // every run ended with status 0
    std::string failure;    // why not
    unsigned runs = 0;
    double best = 1e300;  // seconds, fork to exit
    double slowest = 0;
    double peakBytes = 0;             // the highest ru_maxrss of the runs
    std::vector<std::string> output;  // the fastest run's standard output
};

// One more run of the series; false (with the failure) when it did not end
// with status 0.
bool runOnce(Series& series, const std::string& program, const std::vector<std::string>& args,
             const ScratchFolder& scratch, const std::string& tag)
{
    // The file names depend only on the tag, so runs of one series share them. The output has to
    // be read right after the run, before the next one uses the same files.
    const std::string out = scratch.file(tag + ".out"), err = scratch.file(tag + ".err");
    const ChildRun run = runChild(program, args, out, err);
    // A run that started but ended badly is described by its status and the first line of its
    // standard error, such as "exit status 2: velmora_bench: ...".
    if (!run.ran || run.status != 0) {
        const std::vector<std::string> message = linesOf(err);
        series.complete = false;
        series.failure = !run.ran ? std::string("the run could not be started")
                                  : "exit status " + std::to_string(run.status) +
                                        (message.empty() ? std::string() : ": " + message.front());
        return false;
    }
    // Set at the first success only. A failure after earlier successes clears it, and the callers
    // stop there, so complete means that no run of the series failed.
    if (series.runs == 0) series.complete = true;
    ++series.runs;
    series.slowest = std::max(series.slowest, run.seconds);
    series.peakBytes = std::max(series.peakBytes, run.peakBytes);
    // The output is kept together with the best time, so that the stage times read from it belong
    // to the run whose total is shown. The peak and the slowest time cover all runs instead.
    if (run.seconds < series.best) {
        series.best = run.seconds;
        series.output = linesOf(out);
    }
    return true;
}

Series runSeries(const std::string& program, const std::vector<std::string>& args, unsigned repeats,
                 const ScratchFolder& scratch, const std::string& tag)
{
    Series series;
    // One failure ends the series and leaves it incomplete, even when earlier runs succeeded; the
    // callers then report the failure rather than a partial best.
    for (unsigned r = 0; r < repeats; ++r)
        if (!runOnce(series, program, args, scratch, tag)) break;
    return series;
}

// For display only: directories are cut from the program and from arguments with a slash, so
// /data/a.tsv becomes a.tsv. Nothing is quoted, and the line is not what is executed.
std::string commandLine(const std::string& program, const std::vector<std::string>& args)
{
    std::string line = fs::path(program).filename().string();
    for (const std::string& a : args)
        line += " " + (a.find('/') != std::string::npos ? fs::path(a).filename().string() : a);
    return line;
}

// What a child of this program reported.
struct ChildReport {
    std::string backend;
    unsigned genes = 0, samples0 = 0, samples1 = 0;
    std::vector<std::pair<std::string, double>> stages;
    std::vector<std::string> records;  // "indexi indexj primary-bits secondary-bits"
    std::string bestPair = "-", bestPrimary = "-";
    std::string loocv;
    // Negative values here and below stand for figures that the child did not report.
    double search = -1;
    bool peakReset = false;
    double before = -1, peak = -1;

    double cellSamples() const
    {
        // Gene pairs times samples: 1,000 genes and 50 + 50 samples give 499,500 x 100 =
        // 49,950,000. The product starts with a double because 54,675 genes and 100 samples reach
        // about 1.5e11, beyond 32 bits.
        return 0.5 * genes * (genes - 1.0) * (static_cast<double>(samples0) + samples1);
    }
    /// Memory the search added to what the child held before it.
    double own() const { return peakReset && before >= 0 && peak >= 0 ? peak - before : -1; }
};

// Turns the lines of printShape, childSearch, childRun and printRecords back into values. Lines
// with an unknown key or too few fields are passed over, so a changed format shows up as default
// values and must be changed on both sides.
ChildReport readReport(const std::vector<std::string>& lines)
{
    ChildReport report;
    for (const std::string& line : lines) {
        const std::vector<std::string> f = fieldsOf(line);
        if (f.empty()) continue;
        const std::string& key = f[0];
        if (key == "backend" && f.size() >= 2) {
            report.backend = f[1];
        } else if (key == "shape" && f.size() >= 4) {
            report.genes = static_cast<unsigned>(std::stoul(f[1]));
            report.samples0 = static_cast<unsigned>(std::stoul(f[2]));
            report.samples1 = static_cast<unsigned>(std::stoul(f[3]));
        } else if (key == "stage" && f.size() >= 3) {
            report.stages.push_back({f[1], std::stod(f[2])});
        } else if (key == "record" && f.size() >= 6) {
            // Only the first record gives the best pair, since the children print pairs in the
            // order of selection.
            if (report.records.empty()) {
                // 1-based, as the report numbers genes.
                report.bestPair = std::to_string(std::stoul(f[1]) + 1) + " and " +
                                  std::to_string(std::stoul(f[2]) + 1);
                report.bestPrimary = f[5];
            }
            // The decimal primary is left out, so that comparing two record lists rests on gene
            // indices and exact bits alone.
            report.records.push_back(f[1] + " " + f[2] + " " + f[3] + " " + f[4]);
        } else if (key == "loocv" && f.size() >= 2) {
            report.loocv = f[1];
        } else if (key == "search" && f.size() >= 2) {
            report.search = std::stod(f[1]);
        } else if (key == "memory" && f.size() >= 4) {
            report.peakReset = f[1] == "1";
            report.before = std::stod(f[2]);
            report.peak = std::stod(f[3]);
        }
    }
    return report;
}

// Takes the negative result of own() as not measured.
std::string memoryText(double bytes)
{
    return bytes < 0 ? std::string("n/a") : format("%.1f MB", megabytes(bytes));
}

// What the runs share.
struct Context {
    std::string self;     // this program, for its child modes
    std::string velmora;  // the velmora binary
    // The three pointers refer to objects that runSearchBenchmarks owns, or was given, and that
    // outlive every section; a Context must not be kept longer.
    const Options* options = nullptr;
    unsigned repeats = 1;
    ScratchFolder* scratch = nullptr;
    Targets* targets = nullptr;
};

void failed(const std::string& what, const Series& series)
{
    std::printf("  %s FAILED: %s\n", what.c_str(), series.failure.c_str());
}

// ------------------------------------------------------------------ 1. the search alone

// Score matrices the matrix path held at its peak, from its measured memory.
struct MatrixPeak {
    double matrices = 0;  // peak memory of the search / (4 P^2); 0 when not measured
};

MatrixPeak pairSearchSection(const std::string& table, const Context& c)
{
    heading("Pair search on '" + table +
            "', unfiltered: the matrix path against the streaming search");
    std::printf(
        "  each path in a child process of its own, best of %u searches; memory: the child's "
        "peak (ru_maxrss) and what the first search added to the class blocks before it\n",
        c.repeats);
    const std::string repeats = std::to_string(c.repeats);
    // The series has length 1 because the repeats happen inside the child. The time to show is
    // therefore the child's own search figure, not series.best, which would include its parse and
    // start.
    const Series matrix = runSeries(c.self, {"--child", "search", "matrix", table, repeats}, 1,
                                    *c.scratch, "search-matrix");
    const Series streaming = runSeries(c.self, {"--child", "search", "streaming", table, repeats},
                                       1, *c.scratch, "search-streaming");
    MatrixPeak peak;
    if (!matrix.complete) failed("matrix path", matrix);
    if (!streaming.complete) failed("streaming search", streaming);
    if (!matrix.complete || !streaming.complete) {
        // A failed search is entered as a missed target, so that it shows in the closing summary.
        // The peak returned is then 0, and largeTableSection falls back on its own matrix count.
        c.targets->add("the streaming search gives the matrix path's records (a search failed)",
                       false);
        return peak;
    }
    const ChildReport m = readReport(matrix.output);
    const ChildReport s = readReport(streaming.output);
    // The division below uses the padded gene count, as the side of the matrices held in memory,
    // not the plain one.
    const double padded = static_cast<double>(search::paddedCount(m.genes, 16));
    std::printf("  %u genes x %u samples (%u + %u), G (G - 1) / 2 = %.0f cells, %s\n", m.genes,
                m.samples0 + m.samples1, m.samples0, m.samples1, 0.5 * m.genes * (m.genes - 1.0),
                m.backend.c_str());
    std::printf("  (every peak includes the launcher's %.1f MB at the fork)\n",
                megabytes(launcherPeakBytes()));
    std::printf("    %-44s %10s  %16s  %12s  %14s\n", "", "time", "cell-samples/s", "child peak",
                "search added");
    auto line = [](const char* what, const ChildReport& r, const Series& series) {
        std::printf("    %-44s %8.4f s  %16.3e  %12s  %14s\n", what, r.search,
                    r.cellSamples() / r.search, memoryText(series.peakBytes).c_str(),
                    memoryText(r.own()).c_str());
    };
    line("matrix path (TSP + DisjointPairKernel)", m, matrix);
    line("streaming (scorePairCandidates + selection)", s, streaming);
    std::printf("  streaming against the matrix path: x%.1f the speed", m.search / s.search);
    // An unmeasured value is -1, and a zero cannot be divided by, so the memory ratio is printed
    // only when both figures are positive.
    if (m.own() > 0 && s.own() > 0)
        std::printf(", 1/%.0f of the memory the search adds", m.own() / s.own());
    std::printf("\n");
    if (m.own() > 0) {
        // Floats take 4 bytes: with a padded side of 10,000 one matrix is 400 MB, and 2.4 GB added
        // by the search would print as 6.00 matrices.
        peak.matrices = m.own() / (4.0 * padded * padded);
        std::printf("  the matrix path added %.2f score matrices of %u x %u floats\n",
                    peak.matrices, static_cast<unsigned>(padded), static_cast<unsigned>(padded));
    }
    // Two empty lists would compare equal, so at least one record is required. The comparison
    // covers order, gene indices and the bits of both scores.
    const bool same = !m.records.empty() && m.records == s.records;
    std::printf("  records: %zu and %zu; best pair: genes %s, primary %s\n", m.records.size(),
                s.records.size(), m.bestPair.c_str(), m.bestPrimary.c_str());
    c.targets->add(
        "the streaming search gives the matrix path's records (indices, primary and "
        "secondary bits)",
        same);
    return peak;
}

// ------------------------------------------------------------------ 2. whole runs

void wholeRunSection(const std::string& table, const Context& c)
{
    heading("Whole unfiltered tsp -p run on '" + table +
            "': the matrix path against the streaming search");
    std::printf(
        "  each run a child process of its own, the two alternating, best of %u each; "
        "whole time: fork to exit\n",
        c.repeats);
    Series matrix, streaming;
    // The paths take turns, so that a slow change in the machine's load falls on both. A failure
    // of either one ends the loop, because the comparison needs both series.
    for (unsigned r = 0; r < c.repeats; ++r) {
        if (!runOnce(matrix, c.self, {"--child", "run", "matrix", table}, *c.scratch,
                     "run-matrix") ||
            !runOnce(streaming, c.self, {"--child", "run", "streaming", table}, *c.scratch,
                     "run-streaming"))
            break;
    }
    if (!matrix.complete) failed("matrix run", matrix);
    if (!streaming.complete) failed("streaming run", streaming);
    if (!matrix.complete || !streaming.complete) {
        c.targets->add(
            "the streaming run takes at most a quarter of the matrix run's time (a run "
            "failed)",
            false);
        return;
    }
    const ChildReport m = readReport(matrix.output);
    const ChildReport s = readReport(streaming.output);
    std::printf("    %-28s %24s   %24s\n", "stage", "matrix path", "streaming search");
    auto stageLine = [](const std::string& name, double a, double wholeA, double b, double wholeB) {
        std::printf("    %-28s %10.4f s  %6.1f%%     %10.4f s  %6.1f%%\n", name.c_str(), a,
                    100.0 * a / wholeA, b, 100.0 * b / wholeB);
    };
    double sumM = 0, sumS = 0;
    // Stages are matched by position, which holds because childRun pushes the same names in the
    // same order for either path. A stage that only one path had would shift the columns.
    for (std::size_t i = 0; i < m.stages.size() && i < s.stages.size(); ++i) {
        stageLine(m.stages[i].first, m.stages[i].second, matrix.best, s.stages[i].second,
                  streaming.best);
        sumM += m.stages[i].second;
        sumS += s.stages[i].second;
    }
    // What is left of the time from fork to exit after the stages: loading the program, starting
    // the backend, printing and exit. A whole run of 2.00 s with stages of 1.90 s leaves 0.10 s.
    stageLine("process start and exit", matrix.best - sumM, matrix.best, streaming.best - sumS,
              streaming.best);
    stageLine("whole run", matrix.best, matrix.best, streaming.best, streaming.best);
    std::printf("    %-28s %12s               %12s\n", "peak memory (ru_maxrss)",
                memoryText(matrix.peakBytes).c_str(), memoryText(streaming.peakBytes).c_str());
    std::printf("    %-28s %12.4f s             %12.4f s\n", "slowest whole run", matrix.slowest,
                streaming.slowest);
    const bool same = !m.records.empty() && m.records == s.records;
    std::printf("  records of the two runs: %s; LOOCV error %s and %s\n",
                same ? "identical" : "DIFFERENT", m.loocv.c_str(), s.loocv.c_str());
    // Smaller is better here: 0.200 prints as x5.0 and meets the limit of 0.25. The target also
    // asks for identical records, so a fast run with other pairs misses it.
    const double ratio = streaming.best / matrix.best;
    std::printf(
        "  streaming run / matrix run: %.3f of the time (x%.1f), 1/%.0f of the peak memory\n",
        ratio, 1.0 / ratio, matrix.peakBytes / streaming.peakBytes);
    c.targets->add(format("the streaming run takes at most a quarter of the matrix run's time "
                          "(%.3f)",
                          ratio),
                   ratio <= kQuarter && same);

    // The program itself, for comparison with the stages above.
    const std::vector<std::string> args = {table, "tsp", "-p"};
    // Only a comparison for the reader: this run enters no target, and a failure is printed
    // without changing the summary.
    const Series binary = runSeries(c.velmora, args, c.repeats, *c.scratch, "run-velmora");
    if (!binary.complete)
        failed(commandLine(c.velmora, args), binary);
    else
        std::printf("  the velmora binary, same run (%s): %.4f s (slowest %.4f s), peak %s\n",
                    commandLine(c.velmora, args).c_str(), binary.best, binary.slowest,
                    memoryText(binary.peakBytes).c_str());
}

// ------------------------------------------------------------------ 2b. the secondary order

constexpr double kSecondaryOrderRatio = 1.5;  // secondary order's search against the index order's

// "genes a and b, primary p, secondary s" of a child's first record.
std::string firstPair(const ChildReport& r)
{
    // The record holds the two indices and the bits in hexadecimal, separated by blanks, as
    // readReport joined them.
    if (r.records.empty()) return "no pair";
    std::istringstream in(r.records.front());
    unsigned i = 0, j = 0;
    std::string primaryBits, secondaryBits;
    in >> i >> j >> primaryBits >> secondaryBits;
    // The inverse of bitsOf: the text 3f000000 becomes the number 0.5. Decoding the bits spares
    // the child a decimal field for the secondary score.
    const auto asFloat = [](const std::string& hex) {
        const std::uint32_t bits = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return static_cast<double>(v);
    };
    char text[160];
    std::snprintf(text, sizeof text, "genes %u and %u, primary %.4f, secondary %.4f", i + 1, j + 1,
                  asFloat(primaryBits), asFloat(secondaryBits));
    return text;
}

// The streaming search with the index order's selection and with the
// secondary order's, side by side: the children alternate, and each reports
// the best of its searches.
void secondaryOrderSection(const std::string& table, const std::string& label, const Context& c)
{
    heading("Pair search on " + label +
            ", unfiltered: the secondary order against the index order");
    std::printf(
        "  the two orders in child processes of their own, alternating, %u of each, best of %u "
        "searches in each\n",
        c.repeats, c.repeats);
    const std::string repeats = std::to_string(c.repeats);
    Series index, secondary;
    // The repeats apply twice: with 3, each order gets 3 children of 3 searches, 9 searches in
    // all.
    for (unsigned r = 0; r < c.repeats; ++r) {
        if (!runOnce(index, c.self, {"--child", "search", "streaming", table, repeats}, *c.scratch,
                     "order-index") ||
            !runOnce(secondary, c.self, {"--child", "search", "secondary", table, repeats},
                     *c.scratch, "order-secondary"))
            break;
    }
    if (!index.complete) failed("index order", index);
    if (!secondary.complete) failed("secondary order", secondary);
    // One text serves the failed and the measured entry. The 1.5 is written out in words, so it
    // has to be changed together with kSecondaryOrderRatio.
    const std::string what =
        "the secondary order's search takes at most 1.5 times the index "
        "order's on " +
        label;
    if (!index.complete || !secondary.complete) {
        c.targets->add(what + " (a search failed)", false);
        return;
    }
    // The output kept is that of the child with the shortest whole run, parse included. The search
    // time is thus the best within that child, not necessarily the least over all children.
    const ChildReport i = readReport(index.output);
    const ChildReport s = readReport(secondary.output);
    // Looks a stage up by the name the child printed; a name that is not there gives -1.
    auto stage = [](const ChildReport& r, const char* name) {
        for (const auto& st : r.stages)
            if (st.first == name) return st.second;
        return -1.0;
    };
    std::printf("    %-20s %10s  %12s  %12s  %12s\n", "", "search", "pair scores", "selection",
                "child peak");
    auto line = [&](const char* name, const ChildReport& r, const Series& series) {
        std::printf("    %-20s %8.4f s  %10.4f s  %10.4f s  %12s\n", name, r.search,
                    stage(r, "pair scores"), stage(r, "disjoint selection"),
                    memoryText(series.peakBytes).c_str());
    };
    line("index order", i, index);
    line("secondary order", s, secondary);
    std::printf("  best pair, index order:     %s\n", firstPair(i).c_str());
    std::printf("  best pair, secondary order: %s\n", firstPair(s).c_str());
    // Above 1 the secondary order is slower: 0.60 s against 0.50 s gives 1.200, within the limit.
    const double ratio = s.search / i.search;
    std::printf("  secondary order / index order: %.3f of the time\n", ratio);
    c.targets->add(what + format(" (%.3f)", ratio), ratio <= kSecondaryOrderRatio);
}

// ------------------------------------------------------------------ 3. the generated table

bool hasLine(const std::vector<std::string>& lines, const std::string& wanted)
{
    // Matches the whole line exactly, so trailing blanks or added words in the report would count
    // as a line that is not there.
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

void largeTableSection(const Context& c, const MatrixPeak& measured)
{
    heading("Generated table of " + std::to_string(kLargeProbes) + " probes x " +
            std::to_string(kLargeSamples) + " samples (" + std::to_string(kLargeClass0) + " + " +
            std::to_string(kLargeSamples - kLargeClass0) + "), unfiltered tsp -p");
    const std::string table = c.scratch->file("generated_" + std::to_string(kLargeProbes) + ".tsv");
    {
        // The text lives only in this block and is freed before the runs start.
        const std::string text = syntheticTable(kLargeProbes, kLargeSamples, kLargeClass0);
        std::ofstream out(table, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the test below, because the last buffered bytes are written only now and a
        // full disk may show up no earlier.
        out.close();
        if (!out) {
            std::printf("  (skipped: cannot write '%s')\n", table.c_str());
            // Recorded as a note and not as a missed target: nothing was run, so there is no
            // figure to judge.
            c.targets->note("(the generated table's targets were not measured)");
            return;
        }
        std::printf(
            "  written from a fixed seed to a temporary file, %.1f MB, removed after "
            "these runs\n",
            megabytes(static_cast<double>(text.size())));
    }
    const std::vector<std::string> args = {table, "tsp", "-p"};
    const Series run = runSeries(c.velmora, args, c.repeats, *c.scratch, "large-velmora");
    if (!run.complete) {
        failed(commandLine(c.velmora, args), run);
        c.targets->add("the whole run on the generated table (failed)", false);
    } else {
        // An exit status of 0 does not show that the report was finished, so the heading of its
        // cross-validation block is looked for as well. Both targets below depend on it.
        const bool whole = hasLine(run.output, "*** Cross-validation:");
        std::printf(
            "  the velmora binary (%s), best of %u: %.4f s (slowest %.4f s), peak %s; "
            "report %s\n",
            commandLine(c.velmora, args).c_str(), run.runs, run.best, run.slowest,
            memoryText(run.peakBytes).c_str(), whole ? "complete" : "INCOMPLETE");
        c.targets->add(
            format("the whole run on the generated table takes at most 5 s (%.2f s)", run.best),
            whole && run.best <= kLargeRunSeconds);
        c.targets->add(format("its peak memory is at most 1 GB (%.3f GB)", run.peakBytes / 1e9),
                       whole && run.peakBytes <= kLargeRunBytes);
    }

    // One child does all the repeats, so the generated table is parsed only once for these
    // searches. The result is informative and has no target.
    const Series alone =
        runSeries(c.self, {"--child", "search", "streaming", table, std::to_string(c.repeats)}, 1,
                  *c.scratch, "large-search");
    if (!alone.complete) {
        failed("streaming search alone", alone);
    } else {
        const ChildReport s = readReport(alone.output);
        std::printf(
            "  the streaming search alone, best of %u: %.4f s, %.3e cell-samples/s, "
            "%s added to the class blocks, child peak %s\n",
            c.repeats, s.search, s.cellSamples() / s.search, memoryText(s.own()).c_str(),
            memoryText(alone.peakBytes).c_str());
    }
    // Still needs the table, so it comes before the removal.
    secondaryOrderSection(table, "the generated table", c);
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // end the benchmark.
    std::error_code ec;
    fs::remove(table, ec);

    const double padded = static_cast<double>(search::paddedCount(kLargeProbes, 16));
    // Uses the count measured on the given table, or 6 matrices when there was none. Six matrices
    // of 54,675 x 54,675 floats, before padding, take 6 x 4 x 54,675^2 bytes, about 72 GB.
    const double matrices = measured.matrices > 0 ? measured.matrices : 6.0;
    const double physical = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) *
                            static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::printf(
        "  the matrix path is not run here: %.2f score matrices of %.0f x %.0f floats "
        "(as it added on the table above) would need about %.0f GB; this machine has "
        "%.0f GB\n",
        matrices, padded, padded, matrices * 4.0 * padded * padded / 1e9, physical / 1e9);
}

// ------------------------------------------------------------------ 4. validations

// The first line in `lines` after `header` that starts with `key`.
std::string figureAfter(const std::vector<std::string>& lines, const std::string& header,
                        const std::string& key)
{
    // The header must match a whole line, the key only the start of one. The search stops at the
    // next line that begins with ***, so that a figure of the same name in a later block is not
    // taken. Either one absent gives an empty string.
    const auto at = std::find(lines.begin(), lines.end(), header);
    if (at == lines.end()) return std::string();
    for (auto it = at + 1; it != lines.end() && it->rfind("***", 0) != 0; ++it)
        if (it->rfind(key, 0) == 0) return *it;
    return std::string();
}

void validationSection(const std::string& table, const Context& c)
{
    heading("Validations of tsp -N 200 on '" + table +
            "': whole runs of the velmora binary, best of " + std::to_string(c.repeats));
    struct Validation {
        // The first two fields make up the command and its label; the next two say what the output
        // must contain, which ties them to the exact wording of the velmora report.
        const char* what;
        std::vector<std::string> options;
        const char* header;  // the block's first line
        const char* figure;  // a line of the block to show
        double limit;        // seconds; 0: no target
        bool inQuick;
    };
    const Validation validations[] = {
        {"1,000 permutations",
         {"--permutations", "1000"},
         "*** Permutation test:",
         "P-value:",
         kPermutationSeconds,
         false},
        {"10-fold cross-validation, 10 repeats",
         {"--cv", "10", "--repeats", "10"},
         "*** External cross-validation:",
         "Error Rate:",
         kCrossValidationSeconds,
         true},
        {"k-TSP, K chosen from 1 to 9",
         {"--k", "1:9"},
         "*** k-TSP classifier:",
         "Pairs used:",
         0,
         true},
    };
    for (const Validation& v : validations) {
        // The skip is printed, so that a quick run's table still shows which validations exist.
        if (c.options->quick && !v.inQuick) {
            std::printf("  %-38s (not run with --quick)\n", v.what);
            continue;
        }
        // The common part selects 200 genes for each validation; the entry's own options follow
        // it.
        std::vector<std::string> args = {table, "tsp", "-N", "200", "-p"};
        args.insert(args.end(), v.options.begin(), v.options.end());
        const Series run = runSeries(c.velmora, args, c.repeats, *c.scratch, "validation");
        const std::string name = std::string(v.what) + " (" + commandLine(c.velmora, args) + ")";
        if (!run.complete) {
            failed(name, run);
            if (v.limit > 0)
                c.targets->add(std::string(v.what) + format(" within %.0f s (failed)", v.limit),
                               false);
            continue;
        }
        // The block proves that the validation really ran, since its options only add output after
        // the ordinary report. The figure is shown for the reader and does not decide the target.
        const bool block = hasLine(run.output, v.header);
        const std::string figure = figureAfter(run.output, v.header, v.figure);
        std::printf("  %s\n", name.c_str());
        std::printf("    %.4f s (slowest %.4f s), peak %s; '%s' %s%s%s\n", run.best, run.slowest,
                    memoryText(run.peakBytes).c_str(), v.header, block ? "is there" : "is MISSING",
                    figure.empty() ? "" : "; ", figure.c_str());
        // With a limit, the entry needs both the block and the time. Without one, only an absent
        // block makes an entry, so a complete k-TSP run leaves no line among the targets.
        if (v.limit > 0)
            c.targets->add(std::string(v.what) + format(" within %.0f s", v.limit) +
                               format(" (%.2f s)", run.best),
                           block && run.best <= v.limit);
        else if (!block)
            c.targets->add(std::string(v.what) + ": its block after the report", false);
    }
}

// ------------------------------------------------------------------ 5. MPI ranks

#ifdef VELMORA_BENCH_MPIEXEC
constexpr const char* kMpiexec = VELMORA_BENCH_MPIEXEC;
#else
// The null pointer marks a build without an MPI launcher; clusterSection tests for it before it
// runs anything.
constexpr const char* kMpiexec = nullptr;
#endif

constexpr unsigned kClusterGenes = 4000;
constexpr unsigned kClusterGenesQuick = 1500;
// Serves both as the end of the doubling loop and as the divisor that gives the default threads
// per rank.
constexpr unsigned kMostRanks = 8;
constexpr unsigned kClusterRuns = 2;
constexpr double kFourRankSpeedUp = 3.0;

// The same triplet search as one process and over 1, 2, 4 and 8 ranks, every
// rank with the same threads: the most ranks that fit on the cores decide how
// many, unless --threads says. Ranks are not bound to cores (each rank's
// threads need theirs), and each run is the best of at most two: they are long.
void clusterSection(const std::string& table, const Context& c)
{
    const unsigned cores = ThreadPool::usableCores();
    // On 32 cores this gives 4 threads per rank, so that 8 ranks fill the machine. On 4 cores the
    // division gives 0, which is raised to 1.
    const unsigned threads =
        c.options->threads != 0 ? c.options->threads : std::max(1u, cores / kMostRanks);
    const unsigned genes = c.options->quick ? kClusterGenesQuick : kClusterGenes;
    const std::vector<std::string> run = {table, "tst", "-p", "-N", std::to_string(genes)};
    // Takes the smaller number: 5 repeats become 2 runs, and 1 stays 1.
    const unsigned runs = std::min(c.repeats, kClusterRuns);
    heading("tst -p -N " + std::to_string(genes) + " on '" + table +
            "' over MPI ranks: whole runs, " + std::to_string(threads) +
            " thread(s) per rank, best of " + std::to_string(runs));
    if (kMpiexec == nullptr) {
        std::printf("  (skipped: built without MPI)\n");
        return;
    }
    // Runs the binary through env, because a series takes a program and arguments but no
    // environment. The thread count is thus set for this run the same way as for the ranks below.
    std::vector<std::string> alone = {"VELMORA_THREADS=" + std::to_string(threads), c.velmora};
    alone.insert(alone.end(), run.begin(), run.end());
    // Its output is the reference that every rank count is compared with, so without it the
    // section ends.
    const Series one = runSeries("/usr/bin/env", alone, runs, *c.scratch, "cluster");
    const std::string oneName = "one process, no mpirun (" + commandLine(c.velmora, run) + ")";
    if (!one.complete) {
        failed(oneName, one);
        c.targets->add("4 ranks at least 3x as fast as 1 (the run alone failed)", false);
        return;
    }
    std::printf("  %-34s %9.2f s\n", oneName.c_str(), one.best);
    std::printf("  %-8s %10s %9s  %s\n", "ranks", "seconds", "speed-up", "report");
    double oneRank = 0, fourRanks = 0;
    bool fourSame = false;
    for (unsigned ranks = 1; ranks <= kMostRanks; ranks *= 2) {
        // Rank counts that would share cores are left out, as their speed-up would mean little.
        // With 8 cores and --threads 4, 1 and 2 ranks run, 4 and 8 are skipped, and the target is
        // entered as not measured.
        if (ranks * threads > cores) {
            std::printf("  %-8u (skipped: needs %u cores, %u here)\n", ranks, ranks * threads,
                        cores);
            continue;
        }
        std::vector<std::string> args;
        // Open MPI's mpirun refuses to start for root without this option, which matters in
        // containers.
        if (::geteuid() == 0) args.push_back("--allow-run-as-root");
        // The -x option of mpirun passes the variable on to every rank, so that all use the same
        // number of threads.
        args.insert(args.end(), {"--bind-to", "none", "-np", std::to_string(ranks), "-x",
                                 "VELMORA_THREADS=" + std::to_string(threads), c.velmora});
        args.insert(args.end(), run.begin(), run.end());
        const Series many = runSeries(kMpiexec, args, runs, *c.scratch, "cluster");
        if (!many.complete) {
            failed(std::to_string(ranks) + " ranks", many);
            continue;
        }
        // Speed-ups refer to one rank under mpirun, not to the plain process, so that the cost of
        // the MPI start is on both sides. If that run failed, the column shows a dash.
        if (ranks == 1) oneRank = many.best;
        // Compares the complete standard output line by line, so the ranks must reproduce the
        // report exactly, not just its best triplet.
        const bool same = many.output == one.output;
        if (ranks == 4) {
            fourRanks = many.best;
            fourSame = same;
        }
        std::printf("  %-8u %10.2f %9s  %s\n", ranks, many.best,
                    oneRank > 0 ? format("x%.2f", oneRank / many.best).c_str() : "-",
                    same ? "identical to one process" : "DIFFERS from one process");
    }
    // Needs both the run with 1 rank and the one with 4. For example, 60 s and 18 s give x3.33,
    // which meets the limit of 3 only if the report was the same too.
    if (oneRank > 0 && fourRanks > 0)
        c.targets->add(format("4 ranks at least %.0fx as fast as 1 at the same threads per rank",
                              kFourRankSpeedUp) +
                           format(" (x%.2f", oneRank / fourRanks) +
                           (fourSame ? ", same report)" : ", report DIFFERS)"),
                       fourSame && oneRank / fourRanks >= kFourRankSpeedUp);
    else
        c.targets->add("4 ranks at least 3x as fast as 1 (not measured)", false);
}

void printLoad()
{
    // This file exists on Linux; where it cannot be opened, nothing is printed. The line read
    // keeps its own line end, so the format has none.
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char load[64] = {0};
        if (std::fgets(load, sizeof load, f) != nullptr)
            std::printf("  load average now: %s", load);
        std::fclose(f);
    }
}

}  // namespace

void runSearchBenchmarks(const std::string& path, const Options& options)
{
    heading("Search and validation figures (host backend; measured runs in child processes)");
    printLoad();
    struct stat st;
    // Without the table only the generated one can be measured, so this flag guards each section
    // that reads the given file.
    const bool haveTable = ::stat(path.c_str(), &st) == 0;
    // Declared ahead of the sections because all child output and the generated table go into it;
    // it is removed when this function returns.
    ScratchFolder scratch("velmora-bench");
    // Both are needed for every measurement, so nothing is run and no target is entered when
    // either is unavailable.
    if (!launcherRunning() || scratch.path().empty()) {
        std::printf("  (skipped: %s)\n", !launcherRunning() ? "the launcher of child processes "
                                                              "did not start"
                                                            : "no scratch folder");
        return;
    }
    Targets targets;
    Context c;
    // The path of this program, started again with --child so that runBenchChild handles the run.
    c.self = runningProgram();
    c.velmora = VELMORA_BINARY_PATH;
    c.options = &options;
    c.repeats = options.repeats;
    c.scratch = &scratch;
    c.targets = &targets;

    // Starts at 0 matrices, which largeTableSection reads as not measured when the table sections
    // did not run.
    MatrixPeak peak;
    if (haveTable) {
        peak = pairSearchSection(path, c);
        wholeRunSection(path, c);
        secondaryOrderSection(path, "'" + path + "'", c);
    } else {
        std::printf("  (the table figures skipped: '%s' not found)\n", path.c_str());
    }
    if (options.quick)
        std::printf("\n(the generated %u-probe table is not run with --quick)\n", kLargeProbes);
    else
        largeTableSection(c, peak);
    if (haveTable) validationSection(path, c);
    if (haveTable && options.cluster) clusterSection(path, c);
    targets.print("Targets");
    // Printed at the start and again here, so that the reader can judge whether other work on the
    // machine may have disturbed the figures.
    printLoad();
}

// Entry point of the child mode. argv[1] is the --child switch, followed by the mode, the path's
// name, the file and, for a search, the repeats. Returns 0 on success and 2 for wrong arguments or
// a failed run.
int runBenchChild(int argc, char** argv)
{
    Path path = Path::Matrix;
    const std::string mode = argc > 2 ? argv[2] : "";
    // The exact argument counts are what make it possible to read argv[3] to argv[5] below; the
    // test of the path's name runs only when one of the two modes fits.
    const bool search = mode == "search" && argc == 6;
    const bool run = mode == "run" && argc == 5;
    if ((!search && !run) || !pathNamed(argv[3], path)) {
        std::fprintf(stderr,
                     "velmora_bench: --child search matrix|streaming|secondary FILE REPEATS, or "
                     "--child run matrix|streaming FILE\n");
        return 2;
    }
    try {
        int status = 0;
        if (search) {
            // Text that is not a number gives 0 from strtol, and anything below 1 is raised to 1,
            // so childSearch makes at least one search.
            const long repeats = std::strtol(argv[5], nullptr, 10);
            status = childSearch(path, argv[4], repeats < 1 ? 1u : static_cast<unsigned>(repeats));
        } else {
            status = childRun(path, argv[4]);
        }
        // Standard output goes to a file and is buffered, so a write error may appear only at this
        // flush. Without the test a cut-off report could end with status 0 and be read as
        // complete.
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "velmora_bench: cannot write the child's figures\n");
            return 2;
        }
        return status;
    } catch (const std::exception& e) {  // GeneralException among them
        // Goes to standard error, apart from the figures; runOnce puts its first line into the
        // failure text of the series.
        std::fprintf(stderr, "velmora_bench: %s\n", e.what());
    }
    return 2;
}

}  // namespace bench
}  // namespace velmora
