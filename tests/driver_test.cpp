// The driver's own pieces, in process: the report lines, the report file that
// is put in place only when complete, and the command-line scanner's settings.
#include "main/Driver.h"
#include "common/ScratchFolder.h"
#include "kernels/cpu/HostRuntime.h"
#include "main/Options.h"
#include "main/OutputFile.h"
#include "main/Report.h"

#include "error/InternalError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using velmora::Algorithm;
using velmora::learn::TableInfo;
using velmora::learn::TrainingRun;

// Collects what a report writer puts on a stream.
template <typename Write>
std::string captured(Write write)
{
    // open_memstream allocates the buffer itself and moves it as the text grows, so `buffer` and
    // `size` can be relied on only after a flush or close.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    EXPECT_NE(out, nullptr);
    write(out);
    // Closing comes before the copy because it brings `buffer` and `size` up to date. The buffer
    // outlives the stream and belongs to the caller, hence the free below.
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

ScoreElement record(unsigned i, unsigned j, unsigned k, float primary, float secondary)
{
    // Value-initialised, so a field that is not set below is zero rather than stack garbage.
    ScoreElement e{};
    e.indexi = i;
    e.indexj = j;
    e.indexk = k;
    e.primary = primary;
    e.secondary = secondary;
    return e;
}

std::vector<std::string> headers(int genes)
{
    // Entry 0 is the header of the label row, so zero-based gene g has its name at entry g + 1:
    // headers(50) has 51 entries, and gene 7 is "gene8".
    std::vector<std::string> names{"class"};
    for (int g = 0; g < genes; ++g) names.push_back("gene" + std::to_string(g + 1));
    return names;
}

TEST(Report, PairReportMapsFilteredPositionsToFileGenes)
{
    // Kept genes 42, 7, ...: position 1 is gene 7 (line 8), position 0 gene 42 (line 43).
    TableInfo table;
    table.inputFile = "data/expr.tsv";
    table.genes = 50;
    table.samples = 9;
    table.rowHeaders = headers(50);
    TrainingRun run;
    run.recipe.numGenes = 3;
    run.class0 = 5;
    run.class1 = 4;
    // Zero-based gene numbers in the order that result positions refer to. The result below holds
    // positions 1 and 0, so the report must go through this list: position 1 is gene 7, printed as
    // 8, and position 0 is gene 42, printed as 43.
    run.kept = {42, 7, 3};
    run.searched = 3;
    run.results = {record(1, 0, 0, 0.5f, 2.25f)};

    const std::string text = captured([&](std::FILE* out) {
        velmora::writeRunInformation(out, table, run);
        velmora::writeClassifier(out, table, run);
        // 1/9 is 0.1111..., which also pins the rounding to four decimals.
        velmora::writeCrossValidation(out, 1.0f / 9.0f);
    });
    EXPECT_EQ(text,
              "\n*** Run information\n"
              "Algorithm: top-scoring pair\n"
              "Input file: 'data/expr.tsv'\n"
              "Num probes: 50\n"
              "Num samples: 9\n"
              "Class1 samples: 5 Class2 samples: 4\n"
              "Filtered for the top 3 differentially expressed genes\n"
              "\n*** Classifier:\n"
              "Indexi: 8\n"
              "Indexj: 43\n"
              "Primary: 0.5000\n"
              "Secondary: 2.2500\n"
              "Name1: 'gene8'\n"
              "Name2: 'gene43'\n"
              "\n*** Cross-validation:\n"
              "Error Rate: 0.1111\n");
}

// With `kept` left empty, result positions are gene numbers already: 2, 3 and 0 print as 3, 4 and
// 1. The triplet report has no line for the secondary score, so the -1 set here must not show up
// in the text.
TEST(Report, TripletReportWithoutFiltering)
{
    TableInfo table;
    table.inputFile = "t.csv";
    table.genes = 4;
    table.samples = 6;
    // Names are looked up by place, not by the number in their text. Gene 2 is entry 3, which
    // reads "probe4", because entry 0 is the label row's header.
    table.rowHeaders = {"probe1", "probe2", "probe3", "probe4", "probe5"};
    TrainingRun run;
    run.recipe.triplet = true;
    run.class0 = 3;
    run.class1 = 3;
    run.searched = 4;
    run.results = {record(2, 3, 0, 0.875f, -1.0f)};
    run.class0Probs = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // The sixths and thirds exercise rounding in the probability list: 1/6 prints as 0.1667 and
    // 1/3 as 0.3333.
    run.class1Probs = {0.0f, 0.5f, 1.0f / 6.0f, 0.0f, 0.0f, 1.0f / 3.0f};
    const std::string text = captured([&](std::FILE* out) {
        velmora::writeRunInformation(out, table, run);
        velmora::writeClassifier(out, table, run);
    });
    EXPECT_EQ(text,
              "\n*** Run information\n"
              "Algorithm: top-scoring triplet\n"
              "Input file: 't.csv'\n"
              "Num probes: 4\n"
              "Num samples: 6\n"
              "Class1 samples: 3 Class2 samples: 3\n"
              "No filtering for differentially expressed genes\n"
              "\n*** Classifier:\n"
              "Indexi: 3\n"
              "Indexj: 4\n"
              "Indexk: 1\n"
              "Primary: 0.8750\n"
              "Class1_probs: [ 1.0000 0.0000 0.0000 0.0000 0.0000 0.0000 \n"
              "Class2_probs: [ 0.0000 0.5000 0.1667 0.0000 0.0000 0.3333 \n"
              "Name1: 'probe4'\n"
              "Name2: 'probe5'\n"
              "Name3: 'probe2'\n");
}

TEST(Report, NotANumberPrintsWithoutASign)
{
    const float negativeNan = -std::numeric_limits<float>::quiet_NaN();
    // Guards the premise: without the sign bit the test would pass even if the writer printed the
    // sign, as printf may do with "-nan".
    ASSERT_TRUE(std::signbit(negativeNan));
    EXPECT_EQ(captured([&](std::FILE* out) { velmora::writeCrossValidation(out, negativeNan); }),
              "\n*** Cross-validation:\nError Rate: nan\n");
}

TEST(Report, NegativeFilterCountMeansNoFilteringAndNoPairsLine)
{
    TableInfo table;
    table.rowHeaders = headers(2);
    TrainingRun run;
    run.recipe.numGenes = -5;
    const std::string info =
        captured([&](std::FILE* out) { velmora::writeRunInformation(out, table, run); });
    // Searches for the one line instead of comparing the whole text, since the other table and run
    // fields are left at their defaults.
    EXPECT_NE(info.find("No filtering for differentially expressed genes\n"), std::string::npos);
    EXPECT_EQ(captured([](std::FILE* out) { velmora::writeNoPairs(out); }),
              "No pairs found.  Try different input settings\n");
}

TEST(Report, GeneOutsideTheTableIsAnErrorNotAGarbageName)
{
    TableInfo table;
    table.rowHeaders = headers(3);
    TrainingRun run;
    // headers(3) has four entries, so gene 2 reads the last one, entry 3. Gene 3 would need entry
    // 4 and must throw.
    EXPECT_EQ(velmora::reportedGene(table, run, 2).name, "gene3");
    EXPECT_THROW(velmora::reportedGene(table, run, 3), velmora::InternalError);
    // Two different bounds are checked with this list: position 0 is valid but leads to gene 5,
    // outside the table, while position 1 is already past the end of `kept` itself.
    run.kept = {5};
    EXPECT_THROW(velmora::reportedGene(table, run, 0), velmora::InternalError);
    EXPECT_THROW(velmora::reportedGene(table, run, 1), velmora::InternalError);
}

// ---------------------------------------------------------------------------
// The report file

class OutputFileTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running. With an empty `dir_` the paths
    // would turn into names such as "/out.txt" in the root folder.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    std::vector<std::string> entries() const { return folder_.entries(); }

    // A file that cannot be opened also reads as empty text, so a comparison with "" does not
    // prove that the file exists; the checks on `entries()` do that.
    static std::string contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    velmora::ScratchFolder folder_{"velmora-reportfile"};
    // Initialised from `folder_`, so it has to stay declared after it: members are constructed in
    // declaration order.
    const std::string dir_ = folder_.path();
};

TEST_F(OutputFileTest, TargetHoldsTheReportOnlyAfterCommit)
{
    const std::string target = dir_ + "/out.txt";
    {
        std::ofstream old(target);
        old << "an old report\n";
    }
    velmora::OutputFile report;
    std::string error;
    ASSERT_TRUE(report.open(target, error)) << error;
    EXPECT_TRUE(report.toFile());
    // The old content is gone as soon as -o is processed; the report goes elsewhere.
    EXPECT_EQ(contents(target), "");
    std::fputs("line 1\n", report.stream());
    // Pushes the line out of the stdio buffer. Without this, an empty target could merely mean
    // that nothing had been written yet.
    std::fflush(report.stream());
    EXPECT_EQ(contents(target), "");
    // The target and the temporary file, which sits in the same folder until the commit.
    EXPECT_EQ(entries().size(), 2u);

    ASSERT_TRUE(report.commit(error)) << error;
    EXPECT_EQ(contents(target), "line 1\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});

    // The finished file has ordinary permissions, not the temporary file's 0600.
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(OutputFileTest, UncommittedReportLeavesAnEmptyTargetAndNoTemporary)
{
    const std::string target = dir_ + "/out.txt";
    {
        // The inner scope ends the report's life without a commit, so its destructor has to remove
        // the temporary file before the checks below.
        velmora::OutputFile report;
        std::string error;
        ASSERT_TRUE(report.open(target, error)) << error;
        std::fputs("\n*** Run information\n", report.stream());
    }
    EXPECT_EQ(contents(target), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.txt"});
}

TEST_F(OutputFileTest, LaterTargetWinsAndEarlierStaysEmpty)
{
    velmora::OutputFile report;
    std::string error;
    ASSERT_TRUE(report.open(dir_ + "/first.txt", error)) << error;
    // Opening again replaces the first target. Its temporary file must go as well, which the final
    // list of exactly two names confirms.
    ASSERT_TRUE(report.open(dir_ + "/second.txt", error)) << error;
    std::fputs("report\n", report.stream());
    ASSERT_TRUE(report.commit(error)) << error;
    EXPECT_EQ(contents(dir_ + "/first.txt"), "");
    EXPECT_EQ(contents(dir_ + "/second.txt"), "report\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"first.txt", "second.txt"}));
}

TEST_F(OutputFileTest, ThroughASymbolicLinkTheLinkedFileGetsTheReport)
{
    const std::string real = dir_ + "/real.txt";
    const std::string link = dir_ + "/link.txt";
    { std::ofstream(real) << "old\n"; }
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    velmora::OutputFile report;
    std::string error;
    ASSERT_TRUE(report.open(link, error)) << error;
    std::fputs("new\n", report.stream());
    ASSERT_TRUE(report.commit(error)) << error;
    struct stat info {};
    // lstat looks at the link itself where stat would follow it. Had the report been moved onto
    // the link's own path, a regular file would stand here and real.txt would not hold the new
    // text.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(contents(real), "new\n");
}

TEST_F(OutputFileTest, UnopenableTargetsNameTheFileAndTheReason)
{
    struct Case {
        std::string name;
        std::string reason;
    };
    const std::vector<Case> cases{
        {dir_ + "/missing/out.txt", "No such file or directory"},
        {dir_, "Is a directory"},
        {"", "No such file or directory"},
    };
    for (const Case& c : cases) {
        velmora::OutputFile report;
        std::string error;
        EXPECT_FALSE(report.open(c.name, error));
        EXPECT_EQ(error, "cannot open output file '" + c.name + "': " + c.reason);
        EXPECT_FALSE(report.toFile());
        // After a failed open the stream is still standard output, so a caller always has
        // somewhere valid to write.
        EXPECT_EQ(report.stream(), stdout);
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(OutputFileTest, DevicesAreWrittenDirectlyAndWriteErrorsAreCaught)
{
    velmora::OutputFile sink;
    std::string error;
    ASSERT_TRUE(sink.open("/dev/null", error)) << error;
    std::fputs("discarded\n", sink.stream());
    EXPECT_TRUE(sink.commit(error)) << error;

    velmora::OutputFile full;
    // Linux's /dev/full opens normally but fails writes with ENOSPC. A short text can wait in the
    // stdio buffer without an error, so commit has to flush and check before it reports success.
    ASSERT_TRUE(full.open("/dev/full", error)) << error;
    std::fputs("no room\n", full.stream());
    EXPECT_FALSE(full.commit(error));
    EXPECT_EQ(error, "cannot write output file '/dev/full': No space left on device");
}

// ---------------------------------------------------------------------------
// The scanner's settings (its exact output is checked by cli_test)

struct Args {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w))
    {
        for (std::string& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

// `cudaDevice` takes the place of the CUDA_DEVICE setting, with null for unset, so the tests need
// not touch the real environment. Whatever the scanner prints is captured and dropped.
velmora::ParseOutcome parse(const std::vector<std::string>& words, const char* cudaDevice,
                            velmora::RunSettings& settings)
{
    Args args(words);
    velmora::RunOutputs outputs;
    testing::internal::CaptureStdout();
    const velmora::ParseOutcome outcome =
        velmora::parseCommandLine(args.argc(), args.argv.data(), cudaDevice, settings, outputs);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return outcome;
}

TEST(CommandLine, SettingsFollowTheOptionsAndTheLastRepeatWins)
{
    velmora::RunSettings s;
    // Both repeats and precedence are covered: -N 7 replaces -N 12, and -d 3 beats the "5" passed
    // for CUDA_DEVICE. The upper-case TST shows that the algorithm name is matched without regard
    // to case.
    ASSERT_EQ(parse({"velmora", "in.txt", "TST", "-N", "12", "-p", "-d", "3", "-N", "7"}, "5", s),
              velmora::ParseOutcome::Run);
    EXPECT_EQ(s.inputFile, "in.txt");
    EXPECT_EQ(s.algorithm, Algorithm::Triplet);
    EXPECT_EQ(s.numGenes, 7);
    EXPECT_TRUE(s.probeNames);
    EXPECT_EQ(s.device, 3);

    // Reuses the settings of the previous call on purpose: the 7 and the probe flag must be reset,
    // not carried over. A count that is not a number gives 0.
    ASSERT_EQ(parse({"velmora", "in.txt", "ktsp", "-N", "abc"}, "5", s), velmora::ParseOutcome::Run);
    EXPECT_EQ(s.algorithm, Algorithm::KPairs);
    EXPECT_EQ(s.numGenes, 0);
    EXPECT_FALSE(s.probeNames);
    EXPECT_EQ(s.device, 5);  // CUDA_DEVICE when -d is absent

    ASSERT_EQ(parse({"velmora", "in.txt", "tsp"}, nullptr, s), velmora::ParseOutcome::Run);
    EXPECT_EQ(s.algorithm, Algorithm::Pair);
    EXPECT_EQ(s.device, 0);
    EXPECT_EQ(s.numGenes, 0);
}

TEST(CommandLine, ScannerRestartsForEveryCommandLine)
{
    // A failed scan must not leave state behind for the next one.
    velmora::RunSettings s;
    testing::internal::CaptureStderr();
    // The scan fails inside a word, after accepting p and on reaching q. A scanner that kept its
    // place there would misread the next command line.
    EXPECT_EQ(parse({"velmora", "in.txt", "tsp", "-pq"}, nullptr, s), velmora::ParseOutcome::Usage);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(parse({"velmora", "in.txt", "tsp", "-N", "4"}, nullptr, s), velmora::ParseOutcome::Run);
    EXPECT_EQ(s.numGenes, 4);
    // The -p accepted before the failure must not leak into this run.
    EXPECT_FALSE(s.probeNames);
}

}  // namespace

// ---------------------------------------------------------------------------
// The run on a given backend

namespace {

// What a run printed on standard error, with standard output dropped.
struct RunOnBackend {
    int status = -1;
    std::string err;
};

RunOnBackend runOn(velmora::Runtime& runtime, std::vector<std::string> args)
{
    char errPattern[] = "/tmp/velmora-driver-err-XXXXXX";
    // mkstemp writes the final name into the array, which is why it is a writable char array and
    // is used again below for reading and unlinking.
    const int errFd = ::mkstemp(errPattern);
    const int nullFd = ::open("/dev/null", O_WRONLY);
    // Empties the stdio buffers while descriptors 1 and 2 still lead to their old places;
    // otherwise earlier test output would land in the redirected files.
    std::fflush(nullptr);
    const int savedOut = ::dup(1), savedErr = ::dup(2);
    ::dup2(nullFd, 1);
    ::dup2(errFd, 2);
    // Done before the pointers are taken, because inserting at the front moves the strings and
    // would leave earlier pointers wrong.
    args.insert(args.begin(), "velmora");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunOnBackend r;
    r.status = velmora::runVelmora(static_cast<int>(args.size()), argv.data(), runtime);
    // Must come before the descriptors are restored, so that text still buffered by the run goes
    // to the redirected files and not to the test's own output.
    std::fflush(nullptr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    ::close(nullFd);
    ::close(errFd);
    std::ifstream in(errPattern);
    std::stringstream text;
    text << in.rdbuf();
    r.err = text.str();
    ::unlink(errPattern);
    return r;
}

// A machine with one GPU: device 0 exists, no other.
class OneDevice : public velmora::HostRuntime {
public:
    // Records the request and accepts device 0 alone. The rest of the behaviour comes from the
    // host runtime, so a run can go on without a GPU.
    bool setDevice(int device) override
    {
        asked = device;
        return device == 0;
    }
    std::string lastError() const override { return "no such device: 1 device is present"; }
    // Stays -1 until setDevice is called, which lets a test tell "not asked" from a request for
    // device 0.
    int asked = -1;
};

}  // namespace

TEST(RunOnBackend, DeviceThatDoesNotExistIsAnErrorBeforeLoading)
{
    OneDevice runtime;
    // Both the file and the device are bad here, so the message shows which check comes first.
    const RunOnBackend r = runOn(runtime, {"no-such-file.csv", "tsp", "-d", "5"});
    EXPECT_EQ(runtime.asked, 5);
    EXPECT_EQ(r.status, 2);
    // The file is never opened: the device is checked first.
    EXPECT_EQ(r.err, "velmora: cannot use GPU device 5: no such device: 1 device is present\n");
    OneDevice fine;
    // The counterpart: device 0 is accepted, so the run gets as far as loading and fails there.
    // Both failures return 2, and only the message tells them apart.
    const RunOnBackend ok = runOn(fine, {"no-such-file.csv", "tsp", "-d", "0"});
    EXPECT_EQ(ok.status, 2);
    EXPECT_EQ(ok.err, "velmora: File not found: no-such-file.csv <FileParser>\n");
}
