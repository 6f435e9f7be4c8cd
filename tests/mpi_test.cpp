// Runs split over MPI ranks: the same report, byte for byte, as one process,
// and a rank that fails ends the run on every rank with one line.
#include "common/ScratchFolder.h"
#include "driver_support/RunProgram.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmora_test::ProgramResult;

#ifdef VELMORA_TEST_MPIEXEC
const std::string kMpiexec = VELMORA_TEST_MPIEXEC;
#else
const std::string kMpiexec;
#endif

// mpirun's own words: as root it must be allowed, and a small machine may
// hold more ranks than cores.
std::vector<std::string> launcher(unsigned ranks)
{
    std::vector<std::string> args{"--oversubscribe"};
    if (::geteuid() == 0) args.push_back("--allow-run-as-root");
    args.insert(args.end(), {"-np", std::to_string(ranks)});
    return args;
}

std::string table()
{
    std::string shared = std::string(VELMORA_SOURCE_DIR) + "/../shared/data/all_bt_top2000.tsv";
    if (::access(shared.c_str(), R_OK) == 0) return shared;
    return std::string(VELMORA_SOURCE_DIR) + "/examples/all_bt_example.tsv";
}

// The lines of standard error that velmora wrote, but the backend's.
std::vector<std::string> errorLines(const std::string& err)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("velmora: ", 0) == 0 && line.rfind("velmora: compute backend", 0) != 0)
            lines.push_back(line);
    return lines;
}

class Ranks : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override
    {
        if (kMpiexec.empty()) GTEST_SKIP() << "built without MPI";
    }
};

TEST_P(Ranks, ReportsEqualThoseOfOneProcess)
{
    const std::vector<std::vector<std::string>> runs = {
        {table(), "tst", "-p", "-N", "60"},
        {table(), "tsp", "-p"},
        {table(), "tsp", "-p", "-N", "200", "--permutations", "50", "--cv", "5"},
    };
    for (const std::vector<std::string>& run : runs) {
        const ProgramResult one = velmora_test::runVelmora(run, {{"VELMORA_THREADS", "2"}});
        ASSERT_EQ(one.status, 0) << one.err;
        std::vector<std::string> args = launcher(GetParam());
        args.push_back(VELMORA_BINARY);
        args.insert(args.end(), run.begin(), run.end());
        const ProgramResult many =
            velmora_test::runProgram(kMpiexec, args, {{"VELMORA_THREADS", "2"}});
        EXPECT_EQ(many.status, 0) << many.err;
        EXPECT_EQ(many.out, one.out) << run[1] << " on " << GetParam() << " ranks";
        EXPECT_TRUE(errorLines(many.err).empty()) << many.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Mpi, Ranks, ::testing::Values(1u, 2u, 3u));

// The third of three ranks cannot obtain its first buffer: every rank ends,
// with a failure status, and one line says why.
TEST(MpiFailure, RankThatCannotAllocateEndsTheRunOnEveryRank)
{
    if (kMpiexec.empty()) GTEST_SKIP() << "built without MPI";
    std::vector<std::string> args = launcher(2);
    args.insert(args.end(), {VELMORA_BINARY, table(), "tsp", "-p", ":", "-np", "1", "-x",
                             "VELMORA_FAIL_ALLOCATION=1", VELMORA_BINARY, table(), "tsp", "-p"});
    const ProgramResult r = velmora_test::runProgram(kMpiexec, args, {{"VELMORA_THREADS", "2"}});
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{"velmora: Memory allocating failure on the GPU. <TSP>"})
        << r.err;
    EXPECT_EQ(r.out.find("*** Run information"), std::string::npos);
}

// Few genes on many ranks: some ranks get no rows of the pair search at all,
// and every report is still that of one process.
TEST(MpiSplit, SmallGeneCountsOnManyRanks)
{
    if (kMpiexec.empty()) GTEST_SKIP() << "built without MPI";
    velmora::ScratchFolder box("velmora-mpi");
    struct Case {
        unsigned genes, ranks;
        const char* filter;
    };
    const Case cases[] = {{12, 2, nullptr}, {13, 2, nullptr}, {14, 2, nullptr},
                          {15, 2, nullptr}, {15, 2, "13"},    {17, 8, nullptr},
                          {47, 8, nullptr}, {95, 8, nullptr}, {95, 8, "40"}};
    std::uint32_t state = 9;
    for (const Case& c : cases) {
        std::string text;
        for (unsigned s = 0; s < 12; ++s) text += std::string(s ? "," : "") + (s < 6 ? "0" : "1");
        text += "\n";
        for (unsigned g = 0; g < c.genes; ++g) {
            for (unsigned s = 0; s < 12; ++s) {
                state = state * 1664525u + 1013904223u;
                text += std::string(s ? "," : "") + std::to_string(state >> 22);
            }
            text += "\n";
        }
        const std::string file = "g" + std::to_string(c.genes) + ".csv";
        ASSERT_TRUE(box.write(file, text));
        std::vector<std::string> run = {box.file(file), "tsp"};
        if (c.filter != nullptr) run.insert(run.end(), {"-N", c.filter});
        const ProgramResult one = velmora_test::runVelmora(run, {{"VELMORA_THREADS", "1"}});
        ASSERT_EQ(one.status, 0) << one.err;
        std::vector<std::string> args = {"60", kMpiexec};
        const std::vector<std::string> ranks = launcher(c.ranks);
        args.insert(args.end(), ranks.begin(), ranks.end());
        args.push_back(VELMORA_BINARY);
        args.insert(args.end(), run.begin(), run.end());
        const ProgramResult many =
            velmora_test::runProgram("/usr/bin/timeout", args, {{"VELMORA_THREADS", "1"}});
        EXPECT_EQ(many.status, 0) << c.genes << " genes on " << c.ranks << " ranks: " << many.err;
        EXPECT_EQ(many.out, one.out) << c.genes << " genes on " << c.ranks << " ranks";
    }
}

// A failure of rank 0 alone (the outputs only rank 0 opens, a model only it
// finds bad first) ends every rank with one line and status 2, and none of
// them waits for the others.
TEST(MpiFailure, FailureOfRankZeroAloneEndsEveryRank)
{
    if (kMpiexec.empty()) GTEST_SKIP() << "built without MPI";
    velmora::ScratchFolder box("velmora-mpi");
    ASSERT_TRUE(box.write("bad.json", "{\"format\": \"velmora-model\"}"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{table(), "tsp", "-p", "-o", "/nonexistent/report.txt"},
         "velmora: cannot open output file '/nonexistent/report.txt': No such file or directory"},
        {{table(), "tsp", "-p", "-N", "50", "--model", "/nonexistent/m.json"},
         "velmora: cannot open model file '/nonexistent/m.json': No such file or directory"},
        {{table(), "tst", "-p", "-N", "20", "--plot", "/nonexistent/f.svg"},
         "velmora: cannot open plot file '/nonexistent/f.svg': No such file or directory"},
        {{table(), "predict", "-p", "--model", box.file("bad.json")},
         "velmora: model file '" + box.file("bad.json") + "': missing member format_version"},
        {{table(), "tsp", "-p", "-N", "50", "--model", "/dev/full"},
         "velmora: cannot write model file '/dev/full': No space left on device"},
    };
    for (const auto& [run, line] : cases) {
        std::vector<std::string> args = {"60", kMpiexec};
        const std::vector<std::string> ranks = launcher(3);
        args.insert(args.end(), ranks.begin(), ranks.end());
        args.push_back(VELMORA_BINARY);
        args.insert(args.end(), run.begin(), run.end());
        const ProgramResult r =
            velmora_test::runProgram("/usr/bin/timeout", args, {{"VELMORA_THREADS", "1"}});
        EXPECT_EQ(r.status, 2) << line << "\n" << r.err;  // not timeout's 124
        EXPECT_EQ(errorLines(r.err), std::vector<std::string>{line}) << r.err;
        EXPECT_EQ(r.out.find("*** Run information"), std::string::npos);
    }
}

}  // namespace
