// The command line of the velmora binary: usage text, option lines and
// diagnostics, exit statuses, and the one-line errors for inputs the run
// cannot use. Standard output, standard error and the status are compared
// exactly; each case runs in a fresh folder holding in.csv (a copy of
// tests/data/e2e_tsp.csv) and the case's own files.
#include "driver_support/HandWorkedReports.h"
#include "driver_support/RunProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmora_test::Environment;
using velmora_test::kBackendLine;
using velmora_test::kUsage;
using velmora_test::ProgramResult;
using velmora_test::ScratchFolder;

using Files = std::vector<std::pair<std::string, std::string>>;

// One run of the binary, written as data: args, env and inputs go in, and out, err, status and
// outputs are what must come back. The table in cliCases fills these fields by position, so their
// order here is the order in each brace list. A new field belongs at the end, where the existing
// rows leave it at its default instead of shifting every value by one.
struct CliCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores only, as GoogleTest demands.
    const char* name;
    // Everything after the program name. The expected diagnostics start with the algorithm word as
    // it was typed here ("TSP: option requires an argument" for "TSP", "tsp: ..." for "tsp"), so
    // changing its case in args changes err as well.
    std::vector<std::string> args;
    Environment env;
    Files inputs;   // written before the run, besides in.csv
    std::string out;
    std::string err;
    // The table expects 0 for a run that reports a result, 1 for usage text or a search that finds
    // nothing, and 2 for an input or output file the run cannot use.
    int status;
    Files outputs;  // files the run must leave, with their content
};

// Progress lines for the unchanged file name 'in.csv'. Cases that load another file spell the two
// lines out, and cases that stop during loading have only the first of them.
const std::string kLoadIn = "Loading in data from file 'in.csv'\nFinished loading data\n";
// This line belongs to the report, not to the progress: with -o it moves into the output file, as
// KtspNoPairsLineGoesToTheReportFile expects. The two blanks after the full stop are part of the
// text.
const std::string kNoPairs = "No pairs found.  Try different input settings\n";
// Unlike kNoPairs this line is progress, so it stays on standard output even when -o names a file.
const std::string kKtsp = "kTSP is not implemented in this version.  Try the MATLAB version\n";
// The progress of a pair search that found something. Where nothing is found the closing "Finished
// running velmora" is missing, as the expected text of TooFewGenesForATriplet shows for triplets.
const std::string kPairRun = "Running TSP algorithm on GPU\nFinding disjoint pairs\nFinished running velmora\n";

// The whole report for in.csv without a filter. It is shared by the cases that expect it on
// standard output and by the one that expects it in old.txt, so both places are held to the same
// bytes.
std::string unfilteredReport()
{
    return velmora_test::handWorkedTspReport("in.csv", velmora_test::kNoFiltering, "probe2",
                                             "probe4");
}

// Standard output of a run whose -N value turns the filter off. The announcement still shows the
// number as it was parsed ("many" gives 0, "-4" stays -4), but no "Filtering for differentially
// expressed genes" line stands between loading and the search, and the report says that nothing
// was filtered.
std::string unfilteredRun(const std::string& nLine)
{
    return "Performing TSP algorithm\nFiltering for top " + nLine +
           " differentially expressed genes\n" + kLoadIn + kPairRun + unfilteredReport();
}

// Three orders are fixed by these texts. Lines for options read before a bad one stay ahead of the
// usage text. "Set output file" appears only once the file could be opened, so it is absent for
// nowhere/out.txt but present for /dev/full, which fails at writing. The backend line is on
// standard error only in runs that reach a TSP or TST search, so the kTSP cases lack it.
const std::vector<CliCase>& cliCases()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Neighbouring literals join before + is applied, which is why each sum needs a
    // std::string such as kLoadIn or kUsage among its first two operands.
    static const std::vector<CliCase> cases{
        // Usage text: status 1, nothing loaded.
        {"NoArguments", {}, {}, {}, kUsage, "", 1, {}},
        {"OnlyTheFileName", {"in.csv"}, {}, {}, kUsage, "", 1, {}},
        {"MixedCaseAlgorithmIsInvalid", {"in.csv", "Tsp"}, {}, {},
         "Invalid algorithm selection 'Tsp'\n" + kUsage, "", 1, {}},
        {"OptionsBeforeThePositionalArguments", {"-N", "50", "in.csv", "tsp"}, {}, {},
         "Invalid algorithm selection '50'\n" + kUsage, "", 1, {}},
        {"UnknownOption", {"in.csv", "tsp", "-x"}, {}, {}, "Performing TSP algorithm\n" + kUsage,
         "tsp: invalid option -- 'x'\nUnknown option `-x'.\n", 1, {}},
        {"MissingNumberOfGenes", {"in.csv", "TSP", "-p", "-N"}, {}, {},
         "Performing TSP algorithm\nLooking for probe names in input file\n" + kUsage,
         "TSP: option requires an argument -- 'N'\nOption -N requires an argument.\n", 1, {}},
        {"MissingOutputFile", {"in.csv", "tst", "-o"}, {}, {}, "Performing TST algorithm\n" + kUsage,
         "tst: option requires an argument -- 'o'\nOption -o requires an argument.\n", 1, {}},
        {"MissingDevice", {"in.csv", "ktsp", "-d"}, {}, {}, "Performing kTSP algorithm\n" + kUsage,
         "ktsp: option requires an argument -- 'd'\nOption -d requires an argument.\n", 1, {}},
        {"ControlCharacterOption", {"in.csv", "tsp", "-\x01"}, {}, {},
         "Performing TSP algorithm\n" + kUsage,
         "tsp: invalid option -- '\x01'\nUnknown option character `\\x1'.\n", 1, {}},
        {"NonAsciiOption", {"in.csv", "tsp", "-\xe9"}, {}, {}, "Performing TSP algorithm\n" + kUsage,
         "tsp: invalid option -- '\xe9'\nUnknown option character `\\xe9'.\n", 1, {}},
        {"EarlierOptionsStillTakeEffect", {"in.csv", "tsp", "-o", "early.txt", "-q"}, {}, {},
         "Performing TSP algorithm\nSet output file to be 'early.txt'\n" + kUsage,
         "tsp: invalid option -- 'q'\nUnknown option `-q'.\n", 1, {{"early.txt", ""}}},

        // -N below 1, or not a number: no filtering.
        {"ZeroGenesMeansNoFilter", {"in.csv", "tsp", "-N", "0"}, {}, {}, unfilteredRun("0"),
         kBackendLine, 0, {}},
        {"NegativeGenesMeansNoFilter", {"in.csv", "tsp", "-N", "-4"}, {}, {}, unfilteredRun("-4"),
         kBackendLine, 0, {}},
        {"NonNumberGenesMeansNoFilter", {"in.csv", "tsp", "-N", "many"}, {}, {}, unfilteredRun("0"),
         kBackendLine, 0, {}},

        {"HugeFilterKeepsEveryGene", {"in.csv", "ktsp", "-N", "99999999999"}, {}, {},
         "Performing kTSP algorithm\nFiltering for top 2147483647 differentially expressed genes\n" +
             kLoadIn + "Filtering for differentially expressed genes\n" + kKtsp + kNoPairs,
         "velmora: -N 2147483647 is more than the 4 genes in 'in.csv'; keeping all 4\n", 1, {}},

        // The device: -d wins over CUDA_DEVICE. kTSP loads, ranks and finds nothing.
        {"DeviceOptionOverridesEnvironment", {"in.csv", "ktsp", "-d", "1"}, {{"CUDA_DEVICE", "2"}}, {},
         "Performing kTSP algorithm\nSet device num to be 1\n" + kLoadIn + kKtsp + kNoPairs, "", 1, {}},
        {"KtspNoPairsLineGoesToTheReportFile", {"in.csv", "KTSP", "-o", "out.txt"}, {}, {},
         "Performing kTSP algorithm\nSet output file to be 'out.txt'\n" + kLoadIn + kKtsp, "", 1,
         {{"out.txt", kNoPairs}}},
        {"LastOutputFileWins", {"in.csv", "ktsp", "-o", "first.txt", "-o", "second.txt"}, {}, {},
         "Performing kTSP algorithm\nSet output file to be 'first.txt'\n"
         "Set output file to be 'second.txt'\n" + kLoadIn + kKtsp,
         "", 1, {{"first.txt", ""}, {"second.txt", kNoPairs}}},
        {"ReportFileReplacesAnOldOne", {"in.csv", "tsp", "-o", "old.txt"}, {},
         {{"old.txt", "an old report\n"}},
         "Performing TSP algorithm\nSet output file to be 'old.txt'\n" + kLoadIn + kPairRun,
         kBackendLine, 0, {{"old.txt", unfilteredReport()}}},

        // One sample per class: every fold leaves a class empty, its frequency
        // is 0/0, the pair abstains and no sample is decided.
        {"NoSampleDecidedInCrossValidation", {"two.csv", "tsp"}, {}, {{"two.csv", "0,1\n1,2\n2,1\n"}},
         "Performing TSP algorithm\nLoading in data from file 'two.csv'\nFinished loading data\n" +
             kPairRun +
             "\n*** Run information\nAlgorithm: top-scoring pair\nInput file: 'two.csv'\n"
             "Num probes: 2\nNum samples: 2\nClass1 samples: 1 Class2 samples: 1\n"
             "No filtering for differentially expressed genes\n"
             "\n*** Classifier:\nIndexi: 1\nIndexj: 2\nPrimary: 1.0000\nSecondary: 2.0000\n"
             "Name1: 'probe2'\nName2: 'probe3'\n"
             "\n*** Cross-validation:\nError Rate: nan\n",
         kBackendLine, 0, {}},
        {"TooFewGenesForATriplet", {"one.csv", "tst"}, {}, {{"one.csv", "0,1,1\n1,2,3\n3,2,1\n"}},
         "Performing TST algorithm\nLoading in data from file 'one.csv'\nFinished loading data\n"
         "Running TST algorithm on GPU\n" + kNoPairs,
         kBackendLine, 1, {}},

        // Output files that cannot be used: status 2, nothing loaded.
        {"OutputFolderMissing", {"in.csv", "tsp", "-N", "3", "-o", "nowhere/out.txt"}, {}, {},
         "Performing TSP algorithm\nFiltering for top 3 differentially expressed genes\n",
         "velmora: cannot open output file 'nowhere/out.txt': No such file or directory\n", 2, {}},
        {"OutputIsAFolder", {"in.csv", "tsp", "-o", "."}, {}, {}, "Performing TSP algorithm\n",
         "velmora: cannot open output file '.': Is a directory\n", 2, {}},
        {"OutputIsTheInput", {"in.csv", "tsp", "-o", "./in.csv"}, {}, {}, "Performing TSP algorithm\n",
         "velmora: output file './in.csv' is the input file 'in.csv'\n", 2, {}},
        {"OutputDiskFull", {"in.csv", "ktsp", "-o", "/dev/full"}, {}, {},
         "Performing kTSP algorithm\nSet output file to be '/dev/full'\n" + kLoadIn + kKtsp,
         "velmora: cannot write output file '/dev/full': No space left on device\n", 2, {}},

        // Errors of the file: one line on standard error, status 2.
        {"MissingInputFile", {"missing.csv", "tsp"}, {}, {},
         "Performing TSP algorithm\nLoading in data from file 'missing.csv'\n",
         "velmora: File not found: missing.csv <FileParser>\n", 2, {}},
        {"IrregularInputFile", {"bad.csv", "tsp", "-o", "out.txt"}, {}, {{"bad.csv", "0,1\n1,2\n3\n"}},
         "Performing TSP algorithm\nSet output file to be 'out.txt'\n"
         "Loading in data from file 'bad.csv'\nLength of line 2 is 1\n",
         "velmora: Irregularly sized data file: bad.csv <FileParser>\n", 2, {{"out.txt", ""}}},
        {"NoDataLine", {"empty.csv", "tst"}, {}, {{"empty.csv", "# nothing here\n\n  \n// nor here\n"}},
         "Performing TST algorithm\nLoading in data from file 'empty.csv'\nFinished loading data\n",
         "velmora: no data in 'empty.csv'\n", 2, {}},
        {"NoValueColumns", {"names.csv", "tsp", "-p"}, {}, {{"names.csv", "class\nA\nB\n"}},
         "Performing TSP algorithm\nLooking for probe names in input file\n"
         "Loading in data from file 'names.csv'\nFinished loading data\n",
         "velmora: no value columns in 'names.csv'\n", 2, {}},
        {"OnlyTheLabelLine", {"labels.csv", "tsp"}, {}, {{"labels.csv", "0,1,0,1\n"}},
         "Performing TSP algorithm\nLoading in data from file 'labels.csv'\nFinished loading data\n",
         "velmora: no gene lines in 'labels.csv' (only the class label line)\n", 2, {}},
        {"NoSampleOfClass1", {"ones.csv", "tsp"}, {}, {{"ones.csv", "1,1,1\n1,2,3\n3,2,1\n"}},
         "Performing TSP algorithm\nLoading in data from file 'ones.csv'\nFinished loading data\n",
         "velmora: no samples of Class1 (label 0) in 'ones.csv'\n", 2, {}},
        {"NoSampleOfClass2", {"zeros.csv", "tst"}, {}, {{"zeros.csv", "0,0.5,0\n1,2,3\n3,2,1\n"}},
         "Performing TST algorithm\nLoading in data from file 'zeros.csv'\nFinished loading data\n",
         "velmora: no samples of Class2 (label 1) in 'zeros.csv'\n", 2, {}},
        {"FilterNeedsLabelsZeroAndOne", {"half.csv", "tsp", "-N", "2"}, {},
         {{"half.csv", "0,1.5,1,0\n1,2,3,4\n4,3,2,1\n2,2,1,1\n"}},
         "Performing TSP algorithm\nFiltering for top 2 differentially expressed genes\n"
         "Loading in data from file 'half.csv'\nFinished loading data\n",
         "velmora: -N needs class labels of 0 or 1, but sample 2 has the label 1.5 in 'half.csv'\n",
         2, {}},
    };
    return cases;
}

// GoogleTest finds this by the namespace of CliCase, so it must stay beside the struct. Without it
// a parameter would be printed as its raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: each test makes its own folder, so cases can run in any order or alone.
class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, OutputErrorsAndStatus)
{
    const CliCase& c = GetParam();
    ScratchFolder folder;
    // Without a folder the files below would be written to some other place, so the test ends here
    // rather than going on.
    ASSERT_FALSE(folder.path().empty());
    // Kept in memory for the whole test, because the copy in the folder is compared with it again
    // after the run. The cast to std::string lets the path macro be joined with +.
    const std::string input =
        velmora_test::readFile(std::string(VELMORA_TEST_DATA) + "/e2e_tsp.csv");
    velmora_test::writeFile(folder.file("in.csv"), input);
    // The case's own files come after in.csv and before the run, which is how
    // ReportFileReplacesAnOldOne gets an old.txt to replace.
    for (const auto& [name, text] : c.inputs) velmora_test::writeFile(folder.file(name), text);

    const ProgramResult r = velmora_test::runVelmora(c.args, c.env, folder.path());
    // Checked apart from the status, so that a run ended by a signal shows up as that and not
    // merely as an odd exit status.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);

    // The input is never touched, and exactly the expected files are left:
    // no temporary report file.
    EXPECT_EQ(velmora_test::readFile(folder.file("in.csv")), input);
    // Collects the names the folder should hold: in.csv, the case's inputs, then those outputs
    // that are not in the list yet.
    std::vector<std::string> expected{"in.csv"};
    for (const auto& [name, text] : c.inputs) expected.push_back(name);
    for (const auto& [name, text] : c.outputs) {
        // A name with a slash is no direct entry of the folder, so it takes part in neither the
        // listing nor the content check.
        if (name.find('/') != std::string::npos) continue;
        // An output may replace an input. For old.txt the name is already in the list from inputs,
        // and adding it twice would make the comparison of listings fail; its new content is still
        // checked below.
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            expected.push_back(name);
        EXPECT_EQ(velmora_test::readFile(folder.file(name)), text) << name;
    }
    // The comparison is about which names exist, not their order, so both lists are sorted first.
    std::vector<std::string> left = folder.entries();
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// Each row becomes one test, for example Cases/CommandLine.OutputErrorsAndStatus/NoArguments,
// which can be picked alone with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(cliCases()),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; });

// Option lines in the order given, progress on standard output, the whole
// triplet report in the file only.
TEST(CommandLineRun, TripletWithFilterAndOutputFile)
{
    // The example is read where it lies in the source tree, by its full path. That path therefore
    // appears in the expected output, and the folder starts out empty.
    const std::string example = std::string(VELMORA_SOURCE_DIR) + "/examples/all_bt_example.tsv";
    ScratchFolder folder;
    const ProgramResult r = velmora_test::runVelmora(
        {example, "tst", "-N", "100", "-o", "report.txt", "-p"}, {}, folder.path());
    // The checks after this read the report file, so a failed run stops here and shows its
    // standard error.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kBackendLine);
    // The three option lines follow the order -N, -o, -p of the arguments. Comparing the whole
    // text also proves that no part of the report reaches standard output.
    EXPECT_EQ(r.out, "Performing TST algorithm\n"
                     "Filtering for top 100 differentially expressed genes\n"
                     "Set output file to be 'report.txt'\n"
                     "Looking for probe names in input file\n"
                     "Loading in data from file '" + example + "'\n"
                     "Finished loading data\n"
                     "Filtering for differentially expressed genes\n"
                     "Running TST algorithm on GPU\n"
                     "Finished running velmora\n");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"report.txt"});

    const std::string report = velmora_test::readFile(folder.file("report.txt"));
    // The counts describe the file as loaded: 400 probes although 100 are kept by the filter, and
    // 95 + 33 = 128 samples.
    const std::string head = "\n*** Run information\n"
                             "Algorithm: top-scoring triplet\n"
                             "Input file: '" + example + "'\n"
                             "Num probes: 400\n"
                             "Num samples: 128\n"
                             "Class1 samples: 95 Class2 samples: 33\n"
                             "Filtered for the top 100 differentially expressed genes\n"
                             "\n*** Classifier:\n";
    // A report shorter than head gives a shorter substr and fails here, before the loop below
    // starts reading at head.size().
    ASSERT_EQ(report.substr(0, head.size()), head);
    // Then exactly these lines, each once, in this order, and nothing after.
    std::vector<std::string> lines;
    std::size_t at = head.size();
    // Cuts the rest into lines that must each end in a newline. The assertion on npos also ends
    // the loop: npos + 1 wraps to 0, so without it an unterminated last line would start the scan
    // over without end.
    while (at < report.size()) {
        const std::size_t end = report.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        lines.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    // Only the beginnings are fixed; the indices, scores and names after them are left open.
    const std::vector<std::string> starts{"Indexi: ",         "Indexj: ",         "Indexk: ",
                                          "Primary: ",        "Class1_probs: [ ", "Class2_probs: [ ",
                                          "Name1: '",         "Name2: '",         "Name3: '"};
    // Must stop the test on a mismatch, because the loops below index lines by the positions in
    // starts, including the fixed positions 4 and 5.
    ASSERT_EQ(lines.size(), starts.size()) << report;
    // rfind with position 0 can match only at the very start of the line, so it serves as a prefix
    // test.
    for (std::size_t n = 0; n < starts.size(); ++n)
        EXPECT_EQ(lines[n].rfind(starts[n], 0), 0u) << lines[n];
    // Six probabilities per class, each followed by a blank, no closing bracket.
    for (std::size_t n : {4u, 5u}) {
        const std::string values = lines[n].substr(starts[n].size());
        // Each value takes seven characters: one digit, the point, four more digits and the blank,
        // in the form "0.1250 ". Six of them make 42, so a closing bracket would show as extra
        // length.
        EXPECT_EQ(values.size(), 6u * 7u) << lines[n];
        // The bound keeps v + 6 inside the text even when the length check above has failed, since
        // that check does not stop the test.
        for (std::size_t v = 0; v + 7 <= values.size(); v += 7) {
            EXPECT_EQ(values[v + 1], '.') << lines[n];
            EXPECT_EQ(values[v + 6], ' ') << lines[n];
        }
    }
}

}  // namespace
