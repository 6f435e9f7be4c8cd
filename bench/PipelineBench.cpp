/*
 * Times the stages of a tsp run inside one process and prints them as tables. The pipeline
 * benchmark loads a table once and hands its ranked data from stage to stage, keeping one Stage
 * record per step; the order is fixed, because the later steps read the ranks, score matrices and
 * kept genes that the earlier ones produced. The loading benchmark instead repeats only parse and
 * rank, on a pool of one thread and on a larger pool, for a generated table and for the table
 * given. A table that cannot be found costs a printed line, not an exception.
 */
#include "PipelineBench.h"

#include "SyntheticTable.h"
#include "common/ScoreElement.h"
#include "common/ScratchFolder.h"
#include "common/ThreadPool.h"
#include "error/GeneralException.h"
#include "kernels/cpu/HostRuntime.h"
#include "pairs/DisjointPair.h"
#include "pairs/LOOCV.h"
#include "pairs/TSP.h"
#include "parser/FileParser.h"
#include "stats/RankSum.h"
#include "triplets/TST.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident set of this process so far, in bytes.
double peakBytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, hence the factor 1024.
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

struct Stage {
    // Not owned: the text must outlive the vector of stages. The names are literals except the
    // triplet stage's, which points into a local buffer of runPipelineBenchmark.
    const char* name;
    double seconds;
    bool inPairRun;  // part of a `tsp` run without filtering
};

// The triples grow with the cube of the gene count: 150 genes already make 150 x 149 x 148 / 6 =
// 551,300 unordered triples.
constexpr unsigned kTripletGenes = 150;

// The generated table: the probe count of the largest common expression array.
constexpr unsigned kSyntheticProbes = 54675;
constexpr unsigned kSyntheticSamples = 100;

// Both fields start far above real times, so the first measured load replaces them. Each keeps its
// own minimum, so the two may come from different loads.
struct LoadTimes {
    double parse = 1e300;
    double rank = 1e300;
};

// Best parse and best rank time of `repeats` loads after one untimed one.
LoadTimes timeLoading(const std::string& path, ThreadPool& pool, unsigned repeats)
{
    LoadTimes best;
    // The bound is inclusive because round 0 is the untimed load: 3 repeats make 4 loads. Zero
    // repeats count as 1, so that the result holds a measured time.
    for (unsigned r = 0; r <= (repeats == 0 ? 1 : repeats); ++r) {
        const auto t0 = Clock::now();
        // A new parser in each round gives ConvertToRanks freshly parsed values to rank.
        FileParser<float> parser(path, true, false, {&pool});
        const double parse = since(t0);
        const auto t1 = Clock::now();
        parser.ConvertToRanks(&pool);
        const double rank = since(t1);
        if (r == 0) continue;
        best.parse = std::min(best.parse, parse);
        best.rank = std::min(best.rank, rank);
    }
    return best;
}

void loadingRows(const std::string& label, const std::string& path, ThreadPool& one,
                 ThreadPool& all, unsigned repeats)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::printf("  (%s skipped: '%s' not found)\n", label.c_str(), path.c_str());
        return;
    }
    const double mb = static_cast<double>(st.st_size) / 1e6;
    const LoadTimes a = timeLoading(path, one, repeats);
    const LoadTimes b = timeLoading(path, all, repeats);
    std::printf("  %s, %.1f MB\n", label.c_str(), mb);
    // Both stages are rated by the size of the text file, the ranking too, so their MB/s can be
    // compared. For 50 MB, 2 s on one thread and 0.5 s on all print 25 MB/s, 100 MB/s and x4.00.
    auto line = [mb](const char* stage, double s1, double sn) {
        std::printf("    %-12s %9.4f s %8.1f MB/s   %9.4f s %8.1f MB/s   x%5.2f\n", stage, s1,
                    mb / s1, sn, mb / sn, s1 / sn);
    };
    line("parse", a.parse, b.parse);
    line("rank", a.rank, b.rank);
    line("parse + rank", a.parse + a.rank, b.parse + b.rank);
}

}  // namespace

void runLoadingBenchmark(const std::string& path, const Options& options)
{
    ThreadPool one(1);
    ThreadPool all(options.threads == 0 ? ThreadPool::defaultThreads() : options.threads);
    heading("Loading (parse, rank): 1 thread against " + std::to_string(all.size()) + " threads");
    std::printf("    %-12s %26s   %26s   speed-up\n", "", "1 thread", "all threads");

    namespace fs = std::filesystem;
    {
        const ScratchFolder scratch("velmora-bench");
        // 100 * 3 / 4 = 75 samples go to class 0 and 25 to class 1. The text of 5,467,500 values
        // is freed at the end of this block, before the table at path is loaded.
        const std::string text =
            syntheticTable(kSyntheticProbes, kSyntheticSamples, kSyntheticSamples * 3 / 4);
        if (scratch.path().empty() || !scratch.write("table.tsv", text)) {
            std::printf("  (generated table skipped: cannot write a scratch file)\n");
        } else {
            loadingRows("generated " + std::to_string(kSyntheticProbes) + " x " +
                            std::to_string(kSyntheticSamples),
                        scratch.file("table.tsv"), one, all, options.repeats);
        }
    }
    loadingRows(fs::path(path).filename().string(), path, one, all, options.repeats);
}

bool runPipelineBenchmark(const std::string& path, const Options& options)
{
    struct stat st;
    // Besides proving that the file exists, st supplies the size behind the parse rate and the
    // memory bound below.
    if (stat(path.c_str(), &st) != 0) {
        std::printf("\n(pipeline stages skipped: '%s' not found)\n", path.c_str());
        return false;
    }
    heading("Pipeline stages on '" + path + "' (host backend, all threads)");

    // Built before the first clock reading, so that starting the backend is not charged to a
    // stage.
    HostRuntime runtime(options.threads);
    std::vector<Stage> stages;

    // Parse and rank on all threads, as in the program.
    auto t0 = Clock::now();
    FileParser<float> parser(path, true, false);
    stages.push_back({"parse", since(t0), true});
    const double parseRate = static_cast<double>(st.st_size) / stages.back().seconds;

    // Row 0 holds the class labels, which is why GetRow(0) goes to the filter and to LOOCV, and
    // why there is one gene fewer than rows.
    const unsigned genes = static_cast<unsigned>(parser.Rows() - 1);
    const unsigned samples = static_cast<unsigned>(parser.Cols());
    const unsigned n0 = static_cast<unsigned>(parser.GetClassNum(0));
    const unsigned n1 = static_cast<unsigned>(parser.GetClassNum(1));

    t0 = Clock::now();
    parser.ConvertToRanks();
    stages.push_back({"rank", since(t0), true});

    // The filter is not part of an unfiltered run; timed for completeness and
    // to feed the triplet search with its top genes.
    std::unique_ptr<float[]> data(parser.GetData());
    t0 = Clock::now();
    std::vector<float*> rankSum = RankSum(data.get(), genes, samples, parser.GetRow(0), true);
    stages.push_back({"filter (rank-sum, all genes)", since(t0), false});

    t0 = Clock::now();
    std::unique_ptr<float[]> block0(parser.GetClassColOrder(0));
    std::unique_ptr<float[]> block1(parser.GetClassColOrder(1));
    stages.push_back({"class blocks", since(t0), true});

    t0 = Clock::now();
    std::vector<float*> scores = TSP(block0.get(), block1.get(), genes, n0, genes, n1, runtime);
    stages.push_back({"pair search (TSP)", since(t0), true});

    t0 = Clock::now();
    std::vector<ScoreElement> pairs =
        DisjointPairKernel(scores[0], scores[1], static_cast<int>(genes), static_cast<int>(genes),
                           10, runtime);
    stages.push_back({"disjoint selection (10 passes)", since(t0), true});
    // Read at this point because the mark cannot fall again: cross-validation and the triplet
    // search might raise it above what the pair search needed.
    const double peakAfterPairs = peakBytes();
    releaseTspResult(scores);

    t0 = Clock::now();
    const float errorRate = LOOCV(data.get(), genes, samples, parser.GetRow(0), pairs, 1, nullptr);
    stages.push_back({"cross-validation (LOOCV)", since(t0), true});

    // Triplet search on the top genes of the filter (the full triplet space of
    // a 12,625-gene table is out of reach for any backend).
    const unsigned tripletGenes = genes < kTripletGenes ? genes : kTripletGenes;
    const int* kept = keptGenes(rankSum);
    // The t0 in this name means class 0 of the triplet search, not a clock reading. The kept list
    // comes from rankSum, so rankSum is released only after both blocks are built.
    std::unique_ptr<float[]> t0block(
        parser.GetClassColOrder(0, static_cast<int>(tripletGenes), kept));
    std::unique_ptr<float[]> t1block(
        parser.GetClassColOrder(1, static_cast<int>(tripletGenes), kept));
    t0 = Clock::now();
    std::vector<ScoreElement> triplets =
        TST(t0block.get(), t1block.get(), tripletGenes, n0, tripletGenes, n1, runtime);
    // Declared at function level because the stage stores only the pointer, and the name is
    // printed further down.
    char tripletName[64];
    std::snprintf(tripletName, sizeof tripletName, "triplet search (TST, %u genes)", tripletGenes);
    stages.push_back({tripletName, since(t0), false});
    releaseRankSum(rankSum);

    double pairRun = 0;
    const Stage* slowest = nullptr;
    // The parse stage carries the mark, so slowest is set after this loop and pairRun is the sum
    // that the percentages refer to.
    for (const Stage& s : stages) {
        if (!s.inPairRun) continue;
        pairRun += s.seconds;
        if (slowest == nullptr || s.seconds > slowest->seconds) slowest = &s;
    }

    std::printf("  %u genes x %u samples (%u + %u), %.1f MB of text, %s\n", genes, samples, n0, n1,
                static_cast<double>(st.st_size) / 1e6, runtime.describe().c_str());
    for (const Stage& s : stages) {
        if (s.inPairRun)
            std::printf("  %-36s %9.4f s  %5.1f%% of the tsp run\n", s.name, s.seconds,
                        100.0 * s.seconds / pairRun);
        else
            std::printf("  %-36s %9.4f s  (not in an unfiltered tsp run)\n", s.name, s.seconds);
    }
    std::printf("  unfiltered tsp run (stages marked)     %9.4f s; slowest stage: %s (%.1f%%)\n",
                pairRun, slowest->name, 100.0 * slowest->seconds / pairRun);
    std::printf("  parse rate (all threads)               %9.1f MB/s\n", parseRate / 1e6);
    // The indices rely on parse and rank being the first two stages pushed; a stage added before
    // them would change this figure.
    std::printf("  parse + rank                           %9.4f s\n",
                stages[0].seconds + stages[1].seconds);

    // One score matrix is genes x genes floats of 4 bytes. For 12,625 genes that is 637.6 MB, and
    // the bound of nine matrices about 5,738 MB plus the input.
    const double matrix = 4.0 * genes * static_cast<double>(genes);
    const double bound = 9.0 * matrix + static_cast<double>(st.st_size);
    std::printf("  peak memory after the pair search      %9.1f MB = %.2f score matrices "
                "(bound: 9 matrices + input = %.1f MB)\n",
                peakAfterPairs / 1e6, peakAfterPairs / matrix, bound / 1e6);
    // Genes are numbered from 1 here, so "0 and 0" can only mean that no pair was selected.
    std::printf("  best pair: genes %u and %u, primary %.4f; LOOCV error %.4f; %zu triplets\n",
                pairs.empty() ? 0u : pairs[0].indexi + 1, pairs.empty() ? 0u : pairs[0].indexj + 1,
                pairs.empty() ? 0.0 : static_cast<double>(pairs[0].primary),
                static_cast<double>(errorRate), triplets.size());
    return true;
}

}  // namespace bench
}  // namespace velmora
