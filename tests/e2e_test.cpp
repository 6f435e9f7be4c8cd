// Whole runs of the velmora binary on small fixtures whose reports were worked
// out by hand, to standard output and to an -o file; and runs on the bundled
// example of real data.
#include "driver_support/HandWorkedReports.h"
#include "driver_support/RunProgram.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using velmora_test::kBackendLine;
using velmora_test::kNoFiltering;
using velmora_test::ProgramResult;
using velmora_test::runVelmora;
using velmora_test::ScratchFolder;

// Passed to each fixture run as the third argument of runVelmora. The cases name their input
// without a folder, because the report has to quote exactly the name given on the command line.
const std::string kData = VELMORA_TEST_DATA;

// The expected standard output is cut into pieces so that both tests can use one case. With -o an
// extra line belongs between the options and the loading messages, and the report moves to the
// file.
struct RunCase {
    const char* name;
    // The input file has to be args[0], since both tests quote that element in the expected
    // loading line.
    std::vector<std::string> args;  // file, algorithm, options (without -o)
    std::string options;            // standard output up to the option lines
    // Ends where the report begins; with -o it is the end of standard output.
    std::string search;             // standard output after "Finished loading data"
    std::string report;
    std::string err;                // standard error
};

// Fits only fixtures of eight samples, four in each class; the file, the filter line, the probe
// count and the classifier vary. In both triplet cases Primary is half the sum of the larger
// probability in each of the six columns: for e2e_tst.csv 0 + 0.5 + 0.125 + 0.125 + 0.25 + 0.5 =
// 1.5, which gives 0.7500.
std::string tstReport(const std::string& file, const std::string& filterLine, int probes,
                      const std::string& classifier)
{
    return "\n*** Run information\n"
           "Algorithm: top-scoring triplet\n"
           "Input file: '" + file + "'\n"
           "Num probes: " + std::to_string(probes) + "\n"
           "Num samples: 8\n"
           "Class1 samples: 4 Class2 samples: 4\n" +
           filterLine + "\n*** Classifier:\n" + classifier;
}

// Tied to e2e_filter.csv. Num probes stays 5 and the error rate stays 0.1250 whether or not the
// run filters, so a filter that changed either would fail the filtered cases.
std::string tspFilterReport(const std::string& filterLine, const std::string& classifier)
{
    return "\n*** Run information\n"
           "Algorithm: top-scoring pair\n"
           "Input file: 'e2e_filter.csv'\n"
           "Num probes: 5\n"
           "Num samples: 8\n"
           "Class1 samples: 4 Class2 samples: 4\n" +
           filterLine + "\n*** Classifier:\n" + classifier +
           "\n*** Cross-validation:\n"
           "Error Rate: 0.1250\n";
}

// The finishing message comes before the report, not after it, so the order in which the two are
// printed is checked as well.
const std::string kPairSearch =
    "Running TSP algorithm on GPU\nFinding disjoint pairs\nFinished running velmora\n";
const std::string kTripletSearch = "Running TST algorithm on GPU\nFinished running velmora\n";
// Printed once loading is over, unlike the option line about filtering, which names the requested
// count and comes before loading.
const std::string kFiltering = "Filtering for differentially expressed genes\n";

// In e2e_filter.csv the pair g2, g4 wins. Unfiltered it is positions 1 and 3;
// in the filter's order (g4, g2, g5, g3, g1) it is positions 0 and 1, so the
// report names g4 first.
const std::string kFilteredPair =
    "Indexi: 4\nIndexj: 2\nPrimary: 0.7500\nSecondary: 2.7500\nName1: 'probe5'\nName2: 'probe3'\n";

// Gene numbers follow the place in the file, even after filtering. In e2e_filter.csv g2 at
// position 1 is reported as index 2 and named probe3, and g4 at position 3 as index 4 and probe5.
// The filtered triplet 2, 5, 4 is therefore g2, g5, g4, the same three genes that -N 3 keeps.
const std::vector<RunCase>& runCases()
{
    // With -N 10 on five genes the option line still echoes 10 while the report says 5, and the
    // warning comes ahead of the backend line on standard error.
    static const std::vector<RunCase> cases{
        {"PairWithGeneratedNames", {"e2e_tsp.csv", "tsp"}, "Performing TSP algorithm\n",
         kPairSearch,
         velmora_test::handWorkedTspReport("e2e_tsp.csv", kNoFiltering, "probe2", "probe4"),
         kBackendLine},
        {"PairWithProbeNames", {"e2e_tsp_names.tsv", "TSP", "-p"},
         "Performing TSP algorithm\nLooking for probe names in input file\n", kPairSearch,
         velmora_test::handWorkedTspReport("e2e_tsp_names.tsv", kNoFiltering, "ALPHA", "GAMMA"),
         kBackendLine},
        {"Triplet", {"e2e_tst.csv", "tst"}, "Performing TST algorithm\n", kTripletSearch,
         tstReport("e2e_tst.csv", kNoFiltering, 4,
                   "Indexi: 2\nIndexj: 4\nIndexk: 1\nPrimary: 0.7500\n"
                   "Class1_probs: [ 0.0000 0.5000 0.1250 0.1250 0.2500 0.0000 \n"
                   "Class2_probs: [ 0.0000 0.2500 0.0000 0.0000 0.2500 0.5000 \n"
                   "Name1: 'probe3'\nName2: 'probe5'\nName3: 'probe2'\n"),
         kBackendLine},
        {"PairUnfiltered", {"e2e_filter.csv", "tsp"}, "Performing TSP algorithm\n", kPairSearch,
         tspFilterReport(kNoFiltering, "Indexi: 2\nIndexj: 4\nPrimary: 0.7500\nSecondary: "
                                       "2.7500\nName1: 'probe3'\nName2: 'probe5'\n"),
         kBackendLine},
        {"PairFilteredToThree", {"e2e_filter.csv", "tsp", "-N", "3"},
         "Performing TSP algorithm\nFiltering for top 3 differentially expressed genes\n",
         kFiltering + kPairSearch,
         tspFilterReport("Filtered for the top 3 differentially expressed genes\n", kFilteredPair),
         kBackendLine},
        {"PairFilterLargerThanTheFile", {"e2e_filter.csv", "tsp", "-N", "10"},
         "Performing TSP algorithm\nFiltering for top 10 differentially expressed genes\n",
         kFiltering + kPairSearch,
         tspFilterReport("Filtered for the top 5 differentially expressed genes\n", kFilteredPair),
         "velmora: -N 10 is more than the 5 genes in 'e2e_filter.csv'; keeping all 5\n" +
             kBackendLine},
        {"TripletFilteredToThree", {"e2e_filter.csv", "TST", "-N", "3"},
         "Performing TST algorithm\nFiltering for top 3 differentially expressed genes\n",
         kFiltering + kTripletSearch,
         tstReport("e2e_filter.csv", "Filtered for the top 3 differentially expressed genes\n", 5,
                   "Indexi: 2\nIndexj: 5\nIndexk: 4\nPrimary: 0.8750\n"
                   "Class1_probs: [ 0.0000 0.0000 0.0000 0.5000 0.0000 0.5000 \n"
                   "Class2_probs: [ 0.0000 0.2500 0.5000 0.2500 0.0000 0.0000 \n"
                   "Name1: 'probe3'\nName2: 'probe6'\nName3: 'probe5'\n"),
         kBackendLine},
    };
    return cases;
}

// GoogleTest finds this overload by argument-dependent lookup when it describes a parameter.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class HandWorkedRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(HandWorkedRun, ReportOnStandardOutput)
{
    const RunCase& c = GetParam();
    const ProgramResult r = runVelmora(c.args, {}, kData);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    // The whole stream is compared, so a stray, missing or reordered line fails the case.
    EXPECT_EQ(r.out, c.options + "Loading in data from file '" + c.args[0] +
                         "'\nFinished loading data\n" + c.search + c.report);
}

TEST_P(HandWorkedRun, ReportInTheOutputFile)
{
    const RunCase& c = GetParam();
    ScratchFolder folder;
    const std::string report = folder.file("report.txt");
    std::vector<std::string> args = c.args;
    // Appended last, so the line about the output file is expected after the case's own option
    // lines.
    args.insert(args.end(), {"-o", report});
    const ProgramResult r = runVelmora(args, {}, kData);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.options + "Set output file to be '" + report + "'\nLoading in data from file '" +
                         c.args[0] + "'\nFinished loading data\n" + c.search);
    EXPECT_EQ(velmora_test::readFile(report), c.report);
    // Nothing may be left beside the report, such as a temporary file.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"report.txt"});
}

// GoogleTest puts the returned name into the test name, so each case name must be unique and
// consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, HandWorkedRun, ::testing::ValuesIn(runCases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A failure after the classifier block: on standard output the block stays,
// the cross-validation block never comes; an -o file is left empty.
// A pair run takes class labels 0 and 1 only (its cross-validation knows no
// other): a sample labelled 2 is refused before the search, with nothing on
// the report stream. A triplet run counts that sample in neither class.
TEST(FailedRun, PairRunRefusesALabelOutsideTheClassesBeforeTheSearch)
{
    // Samples are counted from 1 here: the file has nine, and the last one carries the label 2.
    // The text is all of standard error, so the refusal must also come before the backend line.
    const std::string expectedErr =
        "velmora: tsp needs class labels of 0 or 1, but sample 9 has "
        "the label 2 in 'e2e_bad_label.csv'\n";
    const std::string loading =
        "Loading in data from file 'e2e_bad_label.csv'\nFinished loading data\n";

    const ProgramResult direct = runVelmora({"e2e_bad_label.csv", "tsp"}, {}, kData);
    EXPECT_EQ(direct.status, 2);
    EXPECT_EQ(direct.signal, 0);
    EXPECT_EQ(direct.err, expectedErr);
    EXPECT_EQ(direct.out, "Performing TSP algorithm\n" + loading);

    ScratchFolder folder;
    const std::string report = folder.file("report.txt");
    // Old content makes the later check for an empty file meaningful: had the run never opened the
    // file for writing, this text would still be there.
    velmora_test::writeFile(report, "an old report\n");
    const ProgramResult toFile = runVelmora({"e2e_bad_label.csv", "tsp", "-o", report}, {}, kData);
    EXPECT_EQ(toFile.status, 2);
    EXPECT_EQ(toFile.err, expectedErr);
    EXPECT_EQ(toFile.out,
              "Performing TSP algorithm\nSet output file to be '" + report + "'\n" + loading);
    EXPECT_EQ(velmora_test::readFile(report), "");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"report.txt"});

    const ProgramResult triplet = runVelmora({"e2e_bad_label.csv", "tst"}, {}, kData);
    EXPECT_EQ(triplet.status, 0);
    EXPECT_EQ(triplet.err, kBackendLine);
    // 5 + 3 = 8 of the 9 samples; the one labelled 2 raises the total but neither class count.
    EXPECT_NE(triplet.out.find("Num samples: 9\nClass1 samples: 5 Class2 samples: 3\n"),
              std::string::npos);
    EXPECT_NE(triplet.out.find("Name3: '"), std::string::npos);
}

// The bundled example of real data: the README's first command.
TEST(RealData, BundledExampleGivesACompletePairReport)
{
    const std::string example = std::string(VELMORA_SOURCE_DIR) + "/examples/all_bt_example.tsv";
    const ProgramResult r = runVelmora({example, "tsp", "-p", "-N", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kBackendLine);
    const std::string head = "Performing TSP algorithm\n"
                             "Looking for probe names in input file\n"
                             "Filtering for top 200 differentially expressed genes\n"
                             "Loading in data from file '" + example + "'\n"
                             "Finished loading data\n" + kFiltering + kPairSearch +
                             "\n*** Run information\n"
                             "Algorithm: top-scoring pair\n"
                             "Input file: '" + example + "'\n"
                             "Num probes: 400\n"
                             "Num samples: 128\n"
                             "Class1 samples: 95 Class2 samples: 33\n"
                             "Filtered for the top 200 differentially expressed genes\n"
                             "\n*** Classifier:\n";
    // substr stops at the end of a short output, so a truncated report fails the comparison
    // instead of throwing.
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    // The rest: the classifier lines and the cross-validation, in this order.
    const std::vector<std::string> lines{"Indexi: ", "Indexj: ", "Primary: ", "Secondary: ",
                                         "Name1: '", "Name2: '", "\n*** Cross-validation:\n",
                                         "Error Rate: "};
    // Start of the next expected line. Only the labels are fixed from here on; the values after
    // them are free.
    std::size_t at = head.size();
    for (const std::string& line : lines) {
        const std::size_t found = r.out.find(line, at);
        // Equality, not mere presence: each line must start right where the one before it ended,
        // so nothing can slip in between.
        ASSERT_EQ(found, at) << "expected '" << line << "' at " << at << " in\n" << r.out;
        // The cross-validation heading begins with a newline of its own, so the search for its end
        // starts one character later; otherwise it would stop at the blank line. If no newline is
        // left, npos + 1 wraps to 0 and the next check fails.
        at = r.out.find('\n', found + (line[0] == '\n' ? 1 : 0)) + 1;
    }
    // Nothing may follow the error rate line.
    EXPECT_EQ(at, r.out.size());
}

}  // namespace
