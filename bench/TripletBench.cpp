// The triplet search figures. The searches alone are this program again in a
// child mode (runTripletChild); the whole unfiltered run is the velmora
// binary itself. The children report on standard output, one
// "key<TAB>values" line each, into files of a scratch folder that is removed
// at the end.
#include "TripletBench.h"

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "common/ScoreElement.h"
#include "common/ScratchFolder.h"
#include "common/ThreadPool.h"
#include "error/GeneralException.h"
#include "kernels/Backends.h"
#include "main/Report.h"
#include "parser/FileParser.h"
#include "stats/RankSum.h"
#include "triplets/TST.h"
#include "triplets/TSTProbabilities.h"
#include "triplets/TripletCandidates.h"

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
#include <vector>

namespace velmora {
namespace bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The targets.
constexpr unsigned kFilteredGenes = 3000;
constexpr double kSpeedUp = 6.0;        // streaming search against the matrix search at -N 3000
constexpr double kWholeSeconds = 90.0;  // unfiltered tst -p, fork to exit
constexpr double kWholeBytes = 1e9;     // its peak memory

// ================================================================== the child

// FNV-1a over every record's fields, in order.
std::uint64_t recordsHash(const std::vector<ScoreElement>& records)
{
    std::uint64_t h = 1469598103934665603ull;
    auto add = [&h](const void* p, std::size_t n) {
        for (std::size_t b = 0; b < n; ++b) {
            h ^= static_cast<const unsigned char*>(p)[b];
            h *= 1099511628211ull;
        }
    };
    // Field by field rather than whole records, so that padding bytes cannot enter the hash. It
    // works on the bytes of the scores, so two searches agree only if their scores are equal to
    // the last bit and their records come in the same order.
    for (const ScoreElement& e : records) {
        add(&e.indexi, sizeof e.indexi);
        add(&e.indexj, sizeof e.indexj);
        add(&e.indexk, sizeof e.indexk);
        add(&e.primary, sizeof e.primary);
        add(&e.secondary, sizeof e.secondary);
    }
    return h;
}

// Loads, ranks and, with numGenes of 1 or more, filters the table, then times one search and
// prints its figures and report as key lines for readSearch. A numGenes of 0 or less searches all
// the genes. Both searches get the same blocks, so a difference in records comes from the search
// itself.
int childTriplets(bool matrix, const std::string& file, long numGenes)
{
    FileParser<float> parser(file, true, false);
    const std::vector<float> labels = parser.GetRow(0);
    const unsigned fileGenes = static_cast<unsigned>(parser.Rows()) - 1;
    // Row 0 holds the class labels, hence one gene fewer than there are rows.
    const unsigned samples = static_cast<unsigned>(parser.Cols());
    if (fileGenes < 1 || parser.GetClassNum(0) == 0 || parser.GetClassNum(1) == 0)
        throw GeneralException("'" + file + "' needs gene lines and samples of both classes",
                               "velmora_bench");
    parser.ConvertToRanks();
    const unsigned n0 = static_cast<unsigned>(parser.GetClassNum(0));
    const unsigned n1 = static_cast<unsigned>(parser.GetClassNum(1));
    unsigned genes = fileGenes;
    std::vector<unsigned> kept;
    std::unique_ptr<float[]> block0, block1;
    if (numGenes >= 1) {
        // The table may hold fewer genes than asked for: 3000 asked of 2000 gives 2000, and the
        // shape line reports that number.
        genes = std::min<unsigned>(fileGenes, static_cast<unsigned>(numGenes));
        // The array is owned here and freed at the end of this block, before memory is measured.
        const std::unique_ptr<float[]> ranks(parser.GetData());
        kept = scoreGenes(ranks.get(), fileGenes, samples, labels, true).order;
        kept.resize(genes);
        block0.reset(parser.GetClassColOrder(0, kept));
        block1.reset(parser.GetClassColOrder(1, kept));
    } else {
        block0.reset(parser.GetClassColOrder(0));
        block1.reset(parser.GetClassColOrder(1));
    }

    // Fetched before the clock starts, so that any time this takes stays out of the search figure.
    Runtime& runtime = activeRuntime();
    // The peak is reset after loading, as VmHWM would otherwise still hold the high mark of
    // parsing and ranking. The memory line starts with 1 or 0 to tell whether the reset worked.
    const bool reset = resetPeakMemory();
    const double before = statusBytes("VmRSS");
    const auto t0 = Clock::now();
    std::vector<ScoreElement> records =
        matrix ? TST(block0.get(), block1.get(), genes, n0, genes, n1, runtime)
               : streamingTST(block0.get(), block1.get(), genes, n0, genes, n1, runtime);
    const double search = since(t0);
    // Read before the report is built, so that the report's buffers don't count towards the
    // search.
    const double peak = statusBytes("VmHWM");

    std::printf("backend\t%s\n", runtime.describe().c_str());
    std::printf("threads\t%u\n", ThreadPool::defaultThreads());
    std::printf("shape\t%u\t%u\t%u\n", genes, n0, n1);
    std::printf("search\t%.6f\n", search);
    std::printf("memory\t%d\t%.0f\t%.0f\n", reset ? 1 : 0, before, peak);
    // Printed before the first record gets its new primary score below, so the hash covers the
    // records just as the search returned them.
    std::printf("records\t%zu\t%016llx\n", records.size(),
                static_cast<unsigned long long>(recordsHash(records)));
    // A search without records ends well but prints no report lines, and filteredSection does not
    // count an empty report as a match.
    if (records.empty()) return 0;

    // The report's blocks, as the driver writes them for the best triplet.
    ScoreElement best = records.front();
    // Filled by the call below along with the new primary score; all three go into the run that
    // the report is written from.
    std::vector<float> p0, p1;
    best.primary = CalculateTSTProbabilities(block0.get(), block1.get(), genes, n0, genes, n1,
                                             best.indexi, best.indexj, best.indexk, p0, p1);
    learn::TableInfo info;
    info.inputFile = file;
    info.genes = fileGenes;
    info.samples = samples;
    info.rowHeaders = parser.GetRowHeader();
    learn::TrainingRun run;
    run.recipe.triplet = true;
    run.recipe.numGenes = numGenes;
    run.class0 = n0;
    run.class1 = n1;
    // Stays unset for an unfiltered search, where gene indices are already those of the file.
    if (numGenes >= 1) run.kept = kept;
    run.searched = genes;
    run.results = records;
    run.results.front() = best;
    run.class0Probs = p0;
    run.class1Probs = p1;
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    if (out == nullptr) throw GeneralException("cannot write the report", "velmora_bench");
    writeRunInformation(out, info, run);
    writeClassifier(out, info, run);
    // The stream has to be closed before text and length are read, since open_memstream brings
    // them up to date only on a flush or close. The buffer is then ours to free.
    std::fclose(out);
    std::istringstream lines(std::string(text, length));
    std::free(text);
    // The key in front of each line keeps the report's own text from being taken for a figure by
    // readSearch.
    for (std::string line; std::getline(lines, line);) std::printf("report\t%s\n", line.c_str());
    return 0;
}

// ================================================================== the parent

// A run of a child; failure holds why it did not end with status 0.
struct Measured {
    bool ok = false;
    std::string failure;
    double seconds = 0, peakBytes = 0;
    std::vector<std::string> output;
};

// Runs the program with its two output streams sent to files named after tag, so each run in a
// scratch folder needs a tag of its own to keep its files. A failure carries the first line of
// standard error, where a search child puts its exception's message, as in "exit status 2:
// velmora_bench: ...".
Measured measure(const std::string& program, const std::vector<std::string>& args,
                 const ScratchFolder& scratch, const std::string& tag)
{
    Measured m;
    const std::string out = scratch.file(tag + ".out"), err = scratch.file(tag + ".err");
    const ChildRun run = runChild(program, args, out, err);
    m.seconds = run.seconds;
    m.peakBytes = run.peakBytes;
    m.output = linesOf(out);
    m.ok = run.ran && run.status == 0;
    if (!m.ok) {
        const std::vector<std::string> message = linesOf(err);
        m.failure = !run.ran ? std::string("the run could not be started")
                             : "exit status " + std::to_string(run.status) +
                                   (message.empty() ? std::string() : ": " + message.front());
    }
    return m;
}

// What a search child reported (or the kept reference file holds).
struct SearchReport {
    // Set by the shape line alone; unfilteredSection uses it to tell whether there is a kept
    // reference.
    bool read = false;
    std::string backend;
    unsigned threads = 0, genes = 0, n0 = 0, n1 = 0;
    double search = -1, peakBytes = -1;
    std::string records;              // "count hash"
    std::vector<std::string> report;  // the report's lines

    // The number of gene triplets, g choose 3, times the samples. 3000 genes give 4,495,501,000
    // triplets; the product before the division passes 32 bits, so it is worked out in double.
    double tripletSamples() const
    {
        const double g = genes;
        return g * (g - 1) * (g - 2) / 6.0 * (static_cast<double>(n0) + n1);
    }
    // A core here means a thread of the pool. The lower bound of 1 avoids dividing by zero when no
    // threads line was read.
    double perCore(double seconds) const
    {
        return tripletSamples() / seconds / std::max(1u, threads);
    }
};

// Takes both a child's output and the kept reference file. Lines with other keys are passed over,
// which lets the file open with a "#" line; "peak" is found only in that file, added there by
// unfilteredSection.
SearchReport readSearch(const std::vector<std::string>& lines)
{
    SearchReport r;
    for (const std::string& line : lines) {
        const std::vector<std::string> f = fieldsOf(line);
        if (f.empty()) continue;
        if (f[0] == "backend" && f.size() >= 2) r.backend = f[1];
        if (f[0] == "threads" && f.size() >= 2) r.threads = std::stoul(f[1]);
        if (f[0] == "shape" && f.size() >= 4) {
            r.genes = std::stoul(f[1]);
            r.n0 = std::stoul(f[2]);
            r.n1 = std::stoul(f[3]);
            r.read = true;
        }
        if (f[0] == "search" && f.size() >= 2) r.search = std::stod(f[1]);
        if (f[0] == "peak" && f.size() >= 2) r.peakBytes = std::stod(f[1]);
        if (f[0] == "records" && f.size() >= 3) r.records = f[1] + " " + f[2];
        // Cut from the raw line after the seven characters of "report" and its tab, so that tabs
        // within the report's text survive.
        if (f[0] == "report") r.report.push_back(line.size() > 7 ? line.substr(7) : std::string());
    }
    return r;
}

// The report lines from "*** Run information" on, without the input file's
// line (whose path depends on where the table was named from).
std::vector<std::string> comparable(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& line : lines) {
        if (line == "*** Run information") in = true;
        if (in && line.rfind("Input file:", 0) != 0) out.push_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The command as shown to the reader, with paths cut to their file names: "/data/all_bt.tsv",
// "tst", "-p" becomes "velmora all_bt.tsv tst -p". It is for printing, not for running.
std::string commandOf(const std::vector<std::string>& args)
{
    std::string line = "velmora";
    for (const std::string& a : args)
        line += " " + (a.find('/') != std::string::npos ? fs::path(a).filename().string() : a);
    return line;
}

// Runs the two searches one after the other, so that they don't compete for cores, and compares
// their speed and results. If either fails, the target is still added as not met rather than left
// out of the list.
void filteredSection(const std::string& table, const std::string& self,
                     const ScratchFolder& scratch, Targets& targets)
{
    const std::string n = std::to_string(kFilteredGenes);
    heading("tst -p -N " + n + " on '" + table +
            "': the matrix search against the search without score matrices");
    std::printf(
        "  each search alone in a child process of its own (load, rank and filter not "
        "timed)\n");
    const Measured m =
        measure(self, {"--child", "triplets", "matrix", table, n}, scratch, "filtered-matrix");
    const Measured s = measure(self, {"--child", "triplets", "streaming", table, n}, scratch,
                               "filtered-streaming");
    if (!m.ok || !s.ok) {
        std::printf("  %s FAILED: %s\n", !m.ok ? "matrix search" : "streaming search",
                    (!m.ok ? m : s).failure.c_str());
        targets.add("at least 6x the matrix search's speed at -N " + n + " (a search failed)",
                    false);
        return;
    }
    const SearchReport a = readSearch(m.output), b = readSearch(s.output);
    std::printf("  %u genes, %u + %u samples, %.3e triplets; %s\n", a.genes, a.n0, a.n1,
                a.tripletSamples() / (a.n0 + a.n1), a.backend.c_str());
    std::printf("    %-30s %10s %26s %12s\n", "", "search", "triplet-samples/s/core", "child peak");
    std::printf("    %-30s %8.3f s %26.3e %9.1f MB\n", "matrix search (TST)", a.search,
                a.perCore(a.search), m.peakBytes / 1e6);
    std::printf("    %-30s %8.3f s %26.3e %9.1f MB\n", "without matrices (streamingTST)", b.search,
                b.perCore(b.search), s.peakBytes / 1e6);
    // Speed counts only if the results agree: the same record count and hash, and the same report,
    // which must not be empty.
    const bool same = a.records == b.records && a.report == b.report && !a.report.empty();
    std::printf("  records (count, hash): %s and %s; reports %s\n", a.records.c_str(),
                b.records.c_str(), a.report == b.report ? "identical" : "DIFFERENT");
    // Matrix seconds over streaming seconds: 12 s against 2 s gives 6.0, just enough. The target
    // tests the unrounded ratio, so 5.96 prints as x6.0 and is still not met.
    const double ratio = a.search / b.search;
    targets.add(format("at least 6x the matrix search's speed at -N 3000 (x%.1f", ratio) +
                    (same ? ", same records and report)" : ", records DIFFER)"),
                same && ratio >= kSpeedUp);
}

// Judges the whole run by its time, its memory and its report, which is compared with the matrix
// search's kept one. That search takes minutes, so it is repeated only when measureMatrix is set.
void unfilteredSection(const std::string& table, const std::string& self,
                       const ScratchFolder& scratch, bool measureMatrix, Targets& targets)
{
    heading("Unfiltered tst -p on '" + table + "': the whole run of the velmora binary");
    SearchReport reference;
    if (measureMatrix) {
        std::printf("  the matrix search, unfiltered, now (this takes minutes)\n");
        const Measured m =
            measure(self, {"--child", "triplets", "matrix", table, "0"}, scratch, "matrix-all");
        if (!m.ok) {
            std::printf("  matrix search FAILED: %s\n", m.failure.c_str());
        } else {
            // Opened only after the search succeeded, so a failed one leaves the earlier reference
            // as it was. The stream closes at the end of this block, before the file is read back
            // below.
            std::ofstream out(tripletReferencePath());
            out << "# The matrix search (TST) on all_bt.tsv, unfiltered: velmora_bench "
                   "--child triplets matrix FILE 0, kept by velmora_bench "
                   "--tst-matrix-unfiltered\n";
            for (const std::string& line : m.output) out << line << "\n";
            // The child prints no "peak" line; this one is the parent's measurement of the whole
            // child.
            out << "peak\t" << format("%.0f", m.peakBytes) << "\n";
            std::printf("  written to '%s'\n", tripletReferencePath().c_str());
        }
    }
    // Read from the file even when it was written just now, so fresh and kept figures take the
    // same path.
    reference = readSearch(linesOf(tripletReferencePath()));
    if (!reference.read)
        std::printf(
            "  (no kept figures of the matrix search in '%s': run velmora_bench "
            "--tst-matrix-unfiltered once)\n",
            tripletReferencePath().c_str());

    const std::vector<std::string> args = {table, "tst", "-p"};
    const Measured run = measure(VELMORA_BINARY_PATH, args, scratch, "whole");
    if (!run.ok) {
        std::printf("  %s FAILED: %s\n", commandOf(args).c_str(), run.failure.c_str());
        targets.add("unfiltered tst -p within 90 s and 1 GB (the run failed)", false);
        return;
    }
    // The binary prints its report without keys, while the reference had them removed by
    // readSearch, so both can go through comparable.
    const std::vector<std::string> report = comparable(run.output);
    std::printf("  %s: %.2f s from fork to exit, peak %.1f MB\n", commandOf(args).c_str(),
                run.seconds, run.peakBytes / 1e6);
    if (reference.read) {
        // Copied for its genes and samples. The thread count is replaced because the reference may
        // have been measured with another number of threads than this run uses.
        SearchReport whole = reference;
        whole.threads = ThreadPool::defaultThreads();
        std::printf(
            "  matrix search alone, as kept: %.1f s on %u threads, peak %.1f MB, "
            "%.3e triplet-samples/s/core\n",
            reference.search, reference.threads, reference.peakBytes / 1e6,
            reference.perCore(reference.search));
        // The speed-up sets the kept search alone against this entire run, loading included, and
        // is not adjusted for differing thread counts.
        std::printf(
            "  this run, whole: %.3e triplet-samples/s/core on %u threads; x%.1f the "
            "matrix search's speed\n",
            whole.perCore(run.seconds), whole.threads, reference.search / run.seconds);
    }
    // Without a reference this is false, so the time target cannot be met however fast the run
    // was. The memory target does not depend on it.
    const bool same = reference.read && comparable(reference.report) == report;
    std::printf("  report: %s the matrix search's\n", !reference.read ? "not compared with"
                                                      : same          ? "identical to"
                                                                      : "DIFFERENT from");
    targets.add(format("unfiltered tst -p takes at most 90 s (%.1f s", run.seconds) +
                    (same ? ", same report as the matrix search)" : ", report not the same)"),
                same && run.seconds <= kWholeSeconds);
    targets.add(format("its peak memory is at most 1 GB (%.3f GB)", run.peakBytes / 1e9),
                run.peakBytes <= kWholeBytes);
}

}  // namespace

// Lies in the source tree given at build time, not in the scratch folder, so the figures outlast
// the run that made them.
std::string tripletReferencePath()
{
    return std::string(VELMORA_SOURCE_DIR) + "/bench/data/tst_matrix_all_bt.tsv";
}

// The checks come before any target is added, so a skipped benchmark prints its reason and no
// target lines.
void runTripletBenchmarks(const std::string& path, const Options& options, bool measureMatrix)
{
    heading("Triplet search figures (host backend; measured runs in child processes)");
    ScratchFolder scratch("velmora-bench");
    if (!launcherRunning() || scratch.path().empty()) {
        std::printf("  (skipped: %s)\n",
                    !launcherRunning() ? "no launcher of child processes" : "no scratch folder");
        return;
    }
    if (!fs::exists(path)) {
        std::printf("  (skipped: '%s' not found)\n", path.c_str());
        return;
    }
    Targets targets;
    const std::string self = runningProgram();
    filteredSection(path, self, scratch, targets);
    if (options.quick)
        std::printf("\n(the unfiltered run is not made with --quick)\n");
    else
        unfilteredSection(path, self, scratch, measureMatrix, targets);
    targets.print("Triplet targets");
}

// Expects the program name, --child, triplets, the mode, FILE and N, six in all. An N that isn't a
// number reads as 0 and so means all genes. Wrong usage, an exception and failed output all give
// status 2, which measure reports as a failure.
int runTripletChild(int argc, char** argv)
{
    if (argc != 6 ||
        (std::strcmp(argv[3], "matrix") != 0 && std::strcmp(argv[3], "streaming") != 0)) {
        std::fprintf(stderr, "velmora_bench: --child triplets matrix|streaming FILE N\n");
        return 2;
    }
    try {
        const int status = childTriplets(std::strcmp(argv[3], "matrix") == 0, argv[4],
                                         std::strtol(argv[5], nullptr, 10));
        // Output to a file is buffered, so a full disk may show only here; without the check,
        // cut-off figures could pass for a good run.
        if (std::fflush(stdout) != 0) return 2;
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_bench: %s\n", e.what());
    }
    return 2;
}

}  // namespace bench
}  // namespace velmora
