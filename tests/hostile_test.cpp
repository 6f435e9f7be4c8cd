// Hostile input for the velmora binary: files and command lines a user can get
// wrong. Every run must end by itself (no signal) with the documented status;
// an error is one line on standard error that names the problem and the file
// or option; no report is presented unless the run produced one; and an -o
// target is either a complete report, the no-pairs line, or empty, with no
// temporary file left behind.
//
// The option errors of the command line (usage text, unknown options, missing
// values, output files that cannot be opened) are covered byte for byte in
// cli_test.cpp and are not repeated here.
#include "common/ScratchFolder.h"
#include "driver_support/RunProgram.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velmora_test::ProgramResult;

const std::string kBackendPrefix = "velmora: compute backend: ";
const std::string kNoPairs = "No pairs found.  Try different input settings\n";
const std::string kReportStart = "\n*** Run information\n";

// A private folder for one run, removed with everything below it.
using Sandbox = velmora::ScratchFolder;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Standard error without the lines that only inform: the compute backend,
// and an -N beyond the gene count being reduced.
std::vector<std::string> diagnostics(const std::string& err)
{
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(err)) {
        const bool note = line.rfind(kBackendPrefix, 0) == 0 ||
                          (line.rfind("velmora: -N ", 0) == 0 &&
                           line.find("; keeping all ") != std::string::npos);
        if (!note) lines.push_back(line);
    }
    return lines;
}

// What a run must leave as its result.
enum class Outcome {
    Error,    // status 2, one diagnostic line, no report
    NoPairs,  // status 1, the no-pairs line on the report stream
    Report,   // status 0, a complete report
};

using Setup = std::function<void(const Sandbox&)>;

struct HostileCase {
    const char* name;
    Setup setup;                        // writes the case's files into the sandbox
    std::vector<std::string> args;      // run in the sandbox
    Outcome outcome;
    std::vector<std::string> errWords;  // the diagnostic line holds each of these
    std::vector<std::string> outWords;  // standard output holds each of these
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Setup files(const std::vector<std::pair<std::string, std::string>>& contents)
{
    return [contents](const Sandbox& box) {
        for (const auto& [name, text] : contents) box.write(name, text);
    };
}

Setup file(const std::string& name, const std::string& text) { return files({{name, text}}); }

// Eight samples, five genes, labels 0 and 1 (tests/data/e2e_filter.csv
// without its comments): a table on which both searches find something.
const std::string kGood =
    "0,0,0,0,1,1,1,1\n"
    "10,10,50,40,20,10,30,50\n"
    "50,50,40,50,50,40,10,30\n"
    "20,40,30,10,10,20,40,10\n"
    "30,20,20,30,40,50,20,40\n"
    "40,30,10,20,30,30,50,20\n";

// genes lines of "1,2" under a label line "0,1": cheap to write, as many
// genes as wanted.
Setup manyGenes(const std::string& name, std::uint64_t genes)
{
    return [name, genes](const Sandbox& box) {
        std::ofstream out(box.file(name), std::ios::binary);
        out << "0,1\n";
        const std::string line = "1,2\n";
        std::string chunk;
        for (int i = 0; i < 4096; ++i) chunk += line;
        std::uint64_t left = genes;
        for (; left >= 4096; left -= 4096) out << chunk;
        for (; left > 0; --left) out << line;
    };
}

// A model trained on kGood (as in.csv, with names when `names`), edited
// before it is written to m.json, and the table the model is applied to as
// new.csv.
Setup trainedModel(const std::function<std::string(std::string)>& edit, const std::string& table,
                   bool names = false)
{
    return [edit, table, names](const Sandbox& box) {
        std::string good = kGood;
        if (names) {
            std::istringstream in(kGood);
            good.clear();
            int n = 0;
            for (std::string line; std::getline(in, line); ++n)
                good += (n == 0 ? "class" : "g" + std::to_string(n)) + "," + line + "\n";
        }
        box.write("in.csv", good);
        std::vector<std::string> args{"in.csv", "tsp", "--model", "m.json"};
        if (names) args.push_back("-p");
        const ProgramResult r = velmora_test::runVelmora(args, {}, box.path());
        EXPECT_EQ(r.status, 0) << r.err;
        box.write("m.json", edit(velmora_test::readFile(box.file("m.json"))));
        ::unlink(box.file("in.csv").c_str());
        box.write("new.csv", table);
    };
}

std::string unchanged(const std::string& text) { return text; }

// The setup, then a hard or a symbolic link `link` to its file `target`.
Setup withLink(const Setup& setup, const std::string& target, const std::string& link,
               bool symbolic)
{
    return [=](const Sandbox& box) {
        setup(box);
        std::error_code ec;
        if (symbolic)
            fs::create_symlink(target, box.file(link), ec);
        else
            fs::create_hard_link(box.file(target), box.file(link), ec);
        EXPECT_FALSE(ec) << ec.message();
    };
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// One line of `fields` comma-separated values after a four-sample label line.
Setup longLine(const std::string& name, std::size_t fields)
{
    return [name, fields](const Sandbox& box) {
        std::string text = "0,1,0,1\n";
        text.reserve(text.size() + 2 * fields + 1);
        for (std::size_t i = 0; i < fields; ++i) text += "7,";
        text.back() = '\n';
        box.write(name, text);
    };
}

// A gene whose name is megabytes long.
Setup longName(const std::string& name, std::size_t length)
{
    return [name, length](const Sandbox& box) {
        box.write(name, "class\t0\t0\t1\t1\n" + std::string(length, 'n') +
                            "\t1\t2\t5\t6\ng2\t5\t6\t1\t2\n");
    };
}

// Bytes no text editor wrote: NUL, control characters, invalid UTF-8.
std::string garbage()
{
    std::string bytes;
    std::uint32_t state = 12345;
    for (int i = 0; i < 2000; ++i) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>((state >> 16) & 0xff));
    }
    return std::string("\x00\x01\xff\xfe", 4) + bytes;
}

// clang-format off
const std::vector<HostileCase>& hostileCases()
{
    static const std::vector<HostileCase> cases{
        // The file cannot be read.
        {"MissingFile", files({}), {"absent.tsv", "tsp"}, Outcome::Error,
         {"File not found", "absent.tsv"}, {}},
        {"PathThroughAFile", file("in.csv", kGood), {"in.csv/more.csv", "tst"}, Outcome::Error,
         {"File not found", "in.csv/more.csv"}, {}},
        {"DirectoryGivenAsFile", [](const Sandbox& box) { fs::create_directory(box.file("data")); },
         {"data", "tsp"}, Outcome::Error, {"data", "directory"}, {}},
        {"EmptyFile", file("empty.csv", ""), {"empty.csv", "tsp"}, Outcome::Error,
         {"no data", "empty.csv"}, {}},
        {"DevNull", files({}), {"/dev/null", "tst", "-p"}, Outcome::Error, {"no data", "/dev/null"}, {}},
        {"OnlyComments", file("c.csv", "# header\n   # indented\n// more\n\n   \n"), {"c.csv", "tsp", "-p"},
         Outcome::Error, {"no data", "c.csv"}, {}},

        // Cells that are not numbers.
        // A first line of sample names is a header line: the label line
        // follows it (two genes, one gene: nothing to find here).
        {"HeaderRowOfSampleNames", file("h.csv", "s1,s2,s3,s4\n0,1,0,1\n1,2,3,4\n4,3,2,1\n"),
         {"h.csv", "tsp"}, Outcome::NoPairs, {}, {}},
        {"HeaderRowWithProbeNames", file("h.tsv", "id\tA\tB\tC\tD\nlabel\t0\t1\t0\t1\ng\t1\t2\t3\t4\n"),
         {"h.tsv", "tst", "-p"}, Outcome::NoPairs, {}, {}},
        {"HeaderOfTheWrongWidth", file("h.csv", "s1,s2,s3\n0,1,0,1\n1,2,3,4\n"), {"h.csv", "tsp"},
         Outcome::Error, {"header on line 1 has 3 fields, but line 2 has 4", "h.csv"}, {}},
        {"NamedTableWithoutRowNames", file("n.tsv", "class\t0\t1\t0\t1\ng1\t1\t2\t3\t4\n"),
         {"n.tsv", "tsp"}, Outcome::Error, {"'g1'", "line 2", "use -p", "n.tsv"}, {}},
        {"NotAvailableCell", file("na.csv", "0,1,0,1\n1,2,3,4\n1,NA,3,4\n"), {"na.csv", "tsp"},
         Outcome::Error, {"'NA'", "line 3", "not a number", "na.csv"}, {}},
        {"Infinity", file("inf.csv", "0,1,0,1\n1,2,3,4\n1,2,inf,4\n"), {"inf.csv", "tsp", "-N", "1"},
         Outcome::Error, {"'inf'", "line 3", "not a number", "inf.csv"}, {}},
        {"NotANumberLabel", file("nan.csv", "0,1,NaN,1\n1,2,3,4\n4,3,2,1\n"), {"nan.csv", "tst"},
         Outcome::Error, {"'NaN'", "line 1", "not a number", "nan.csv"}, {}},
        // Garbage reads as a header line of the wrong width.
        {"BinaryGarbage", file("bin.dat", garbage()), {"bin.dat", "tsp"}, Outcome::Error,
         {"header on line 1", "bin.dat"}, {}},
        {"LongWordInACell", file("w.csv", "0,1,0,1\n1,2," + std::string(1'000'000, 'w') + ",4\n"),
         {"w.csv", "tsp"}, Outcome::Error, {"Field 'wwww", "...' on line 2 is not a number", "w.csv"}, {}},
        // A byte order mark before the first line is not part of it.
        {"ByteOrderMark", file("bom.csv", "\xef\xbb\xbf" + kGood), {"bom.csv", "tsp"}, Outcome::Report,
         {}, {"Indexi: "}},

        // Rows of different lengths.
        {"EmptyCell", file("e.csv", "0,1,0,1\n1,,3,4\n"), {"e.csv", "tsp"}, Outcome::Error,
         {"Irregularly sized data file", "e.csv"}, {"Length of line 1 is 3\n"}},
        {"RaggedLongerLine", file("r.tsv", "0\t1\t0\t1\n1\t2\t3\t4\n1\t2\t3\t4\t5\n"), {"r.tsv", "tst"},
         Outcome::Error, {"Irregularly sized data file", "r.tsv"}, {"Length of line 2 is 5\n"}},
        {"TabsOnlyLine", file("t.tsv", "0\t1\t0\t1\n1\t2\t3\t4\n\t\t\t\n"), {"t.tsv", "tsp"},
         Outcome::Error, {"Irregularly sized data file", "t.tsv"}, {"Length of line 2 is 0\n"}},
        {"LineOfTwentyMegabytes", longLine("long.csv", 10'000'000), {"long.csv", "tsp"},
         Outcome::Error, {"Irregularly sized data file", "long.csv"},
         {"Length of line 1 is 10000000\n"}},
        {"DelimitersOnly", file("d.csv", ",,,\n,\t,\n"), {"d.csv", "tsp", "-p"}, Outcome::Error,
         {"no value columns", "d.csv"}, {}},
        {"SpaceSeparated", file("s.txt", "0 1 0 1\n1 2 3 4\n4 3 2 1\n"), {"s.txt", "tsp"},
         Outcome::Error, {"no samples", "Class2", "s.txt"}, {}},

        // Labels.
        {"LabelTwoWithFilter", file("l.csv", "0,1,2,1,0\n1,2,3,4,5\n5,4,3,2,1\n"),
         {"l.csv", "tsp", "-N", "2"}, Outcome::Error, {"-N", "label 2", "l.csv"}, {}},
        {"LabelTwoWithFilterTriplet", file("l.csv", "0,1,1,0,2\n1,2,3,4,5\n5,4,3,2,1\n9,9,1,1,1\n"),
         {"l.csv", "tst", "-N", "3"}, Outcome::Error, {"-N", "label 2", "l.csv"}, {}},
        // A pair run cross-validates, which takes labels 0 and 1 only: other
        // labels are refused before the search.
        {"LabelTwoInAPairRun", file("l.csv", "0,1,2,1,0\n1,5,3,6,2\n5,1,3,2,6\n"),
         {"l.csv", "tsp"}, Outcome::Error, {"tsp needs", "sample 3 has the label 2", "l.csv"}, {}},
        {"LabelHalfInAPairRun", file("l.csv", "0,1,0.5,1,0\n1,5,3,6,2\n5,1,3,2,6\n"),
         {"l.csv", "tsp"}, Outcome::Error, {"tsp needs", "sample 3 has the label 0.5", "l.csv"}, {}},
        {"LabelMinusOneInAPairRun", file("l.csv", "0,1,1,0,-1\n1,5,3,6,2\n5,1,3,2,6\n"),
         {"l.csv", "tsp"}, Outcome::Error, {"tsp needs", "sample 5 has the label -1", "l.csv"}, {}},
        // The triplet run counts a label of 0.5 with class 0 (truncation).
        {"LabelHalfInATripletRun", file("l.csv", "0,1,0.5,1,0\n1,5,3,6,2\n5,1,3,2,6\n2,2,2,3,1\n"),
         {"l.csv", "tst"}, Outcome::Report, {}, {"Class1 samples: 3 Class2 samples: 2\n"}},
        // Without filter and cross-validation, a sample of another label is in
        // neither class block.
        {"LabelTwoInATripletRun", file("l.csv", "0,1,2,1,0,0,1\n1,5,3,6,2,1,6\n5,1,3,2,6,5,2\n2,2,2,3,3,3,1\n"),
         {"l.csv", "tst"}, Outcome::Report, {}, {"Class1 samples: 3 Class2 samples: 3\n"}},
        {"NoSampleOfEitherClass", file("z.csv", "2,3,2,3\n1,2,3,4\n4,3,2,1\n"), {"z.csv", "tst"},
         Outcome::Error, {"no samples", "z.csv"}, {}},
        {"OnlyClassZero", file("z.csv", "0,0,0\n1,2,3\n3,2,1\n"), {"z.csv", "tsp", "-N", "2"},
         Outcome::Error, {"no samples", "Class2", "z.csv"}, {}},

        // Tiny tables.
        {"OneGenePair", file("g.csv", "0,1,0,1\n1,2,3,4\n"), {"g.csv", "tsp"}, Outcome::NoPairs, {}, {}},
        {"OneGeneTriplet", file("g.csv", "0,1,0,1\n1,2,3,4\n"), {"g.csv", "tst"}, Outcome::NoPairs, {}, {}},
        {"TwoGenesPair", file("g.csv", "0,0,1,1\n1,2,5,6\n5,6,1,2\n"), {"g.csv", "tsp"}, Outcome::Report,
         {}, {"Primary: 1.0000\n", "Error Rate: 0.0000\n"}},
        {"TwoGenesTriplet", file("g.csv", "0,0,1,1\n1,2,5,6\n5,6,1,2\n"), {"g.csv", "tst"},
         Outcome::NoPairs, {}, {}},
        {"ThreeGenesTriplet", file("g.csv", "0,0,1,1\n1,2,5,6\n5,6,1,2\n3,4,3,4\n"), {"g.csv", "tst"},
         Outcome::Report, {}, {"Indexk: "}},
        // Leaving out the only sample of a class leaves no training sample of
        // it: no fold decides, and the error rate is not a number.
        {"OneSamplePerClass", file("g.csv", "0,1\n1,2\n2,1\n"), {"g.csv", "tsp"}, Outcome::Report, {},
         {"Primary: 1.0000\n", "Error Rate: nan\n"}},
        {"OneSamplePerClassFiltered", file("g.csv", "0,1\n1,2\n2,1\n"), {"g.csv", "tsp", "-N", "1"},
         Outcome::NoPairs, {}, {}},
        {"AllGenesEqual", file("q.csv", "0,1,0,1\n3,3,3,3\n3,3,3,3\n3,3,3,3\n"), {"q.csv", "tsp", "-N", "2"},
         Outcome::NoPairs, {}, {}},

        // Extreme values: beyond the float range they read as the largest
        // float of their sign.
        {"HugeValues", file("big.csv", "0,0,1,1\n-1e999,-3e38,1e999,3e38\n1e38,1e39,-1e38,-1e999\n7,7,7,7\n"),
         {"big.csv", "tsp"}, Outcome::Report, {}, {"Primary: 1.0000\n"}},
        {"HugeName", longName("names.tsv", 5'000'000), {"names.tsv", "tsp", "-p"}, Outcome::Report, {},
         {"Name1: 'nnnnnnnn"}},

        // Sizes beyond what the searches support: refused before the search
        // obtains anything.
        // The pair search holds no score matrix: past the triplet search's
        // limit of 2^32 matrix cells it still runs (every gene equal here).
        {"PairSearchPastTheMatrixLimit", manyGenes("wide.csv", 65521), {"wide.csv", "tsp"},
         Outcome::NoPairs, {}, {}},
        {"TooManyGenesForTriplets", manyGenes("wide.csv", 65529), {"wide.csv", "tst"}, Outcome::Error,
         {"Too many genes", "65529", "65528", "TST"}, {}},
        {"PairSearchAfterAHugeFilter", manyGenes("wide.csv", 70000),
         {"wide.csv", "tsp", "-N", "80000"}, Outcome::NoPairs, {}, {}},

        // -N that is not a number, or not a positive one: no filtering.
        {"FilterEmpty", file("in.csv", kGood), {"in.csv", "tsp", "-N", ""}, Outcome::Report, {},
         {"No filtering for differentially expressed genes\n"}},
        {"FilterJunk", file("in.csv", kGood), {"in.csv", "tst", "-N", "all"}, Outcome::Report, {},
         {"No filtering for differentially expressed genes\n"}},
        {"FilterHugeNegative", file("in.csv", kGood), {"in.csv", "tsp", "-N", "-99999999999999"},
         Outcome::Report, {}, {"No filtering for differentially expressed genes\n"}},

        // Applying a model: the model file, the new table, --k.
        {"PredictWithoutAModel", file("new.csv", kGood), {"new.csv", "predict"}, Outcome::Error,
         {"predict needs --model"}, {}},
        {"ModelFileMissing", file("new.csv", kGood), {"new.csv", "predict", "--model", "absent.json"},
         Outcome::Error, {"cannot open model file 'absent.json'"}, {}},
        {"ModelFileNotJson", files({{"new.csv", kGood}, {"m.json", "velmora, not JSON\n"}}),
         {"new.csv", "predict", "--model", "m.json"}, Outcome::Error, {"m.json", "not JSON"}, {}},
        {"ModelOfAnotherFormat",
         trainedModel([](const std::string& t) { return replaced(t, "\"velmora-model\"", "\"other\""); }, kGood),
         {"new.csv", "predict", "--model", "m.json"}, Outcome::Error, {"m.json", "not a velmora model"}, {}},
        {"ModelOfAnotherVersion",
         trainedModel([](const std::string& t) { return replaced(t, "\"format_version\": 1", "\"format_version\": 2"); }, kGood),
         {"new.csv", "predict", "--model", "m.json"}, Outcome::Error, {"m.json", "format version 2"}, {}},
        {"ModelTruncated",
         trainedModel([](const std::string& t) { return t.substr(0, t.size() / 2); }, kGood),
         {"new.csv", "predict", "--model", "m.json"}, Outcome::Error, {"m.json", "truncated"}, {}},
        {"ModelGeneOutsideItsGenes",
         trainedModel([](const std::string& t) { return replaced(t, "\"number\": ", "\"number\": 9"); }, kGood),
         {"new.csv", "predict", "--model", "m.json"}, Outcome::Error, {"m.json", "outside 1..5"}, {}},
        {"NewTableWithOtherGeneCount", trainedModel(unchanged, "0,1\n1,2\n2,1\n"),
         {"new.csv", "predict", "--model", "m.json"}, Outcome::Error,
         {"'new.csv' has 2 genes", "trained on 5"}, {}},
        {"NewTableMissingAGene", trainedModel(unchanged, "class,0,1\ng1,1,2\ng3,2,1\n", true),
         {"new.csv", "predict", "-p", "--model", "m.json"}, Outcome::Error, {"not in 'new.csv'"}, {}},
        {"NewTableWithoutNames", trainedModel(unchanged, kGood, true),
         {"new.csv", "predict", "--model", "m.json"}, Outcome::Error, {"use -p"}, {}},
        {"NewTableWithoutSamples", trainedModel(unchanged, "class\ng1\ng2\n", true),
         {"new.csv", "predict", "-p", "--model", "m.json"}, Outcome::Error, {"no value columns", "new.csv"}, {}},
        // Folds: at most one per sample; more than the smaller class holds
        // are fine (some folds then hold none of it).
        {"MoreFoldsThanSamples", file("in.csv", kGood), {"in.csv", "tsp", "--cv", "9"},
         Outcome::Error, {"--cv 9 is more than the 8 samples", "in.csv"}, {}},
        {"AFoldPerSample", file("in.csv", kGood), {"in.csv", "tst", "--cv", "8", "--repeats", "2"},
         Outcome::Report, {}, {"\n*** External cross-validation:\nFolds: 8\nRepeats: 2\n"}},
        {"ModelOfATableWithADuplicatedName",
         file("in.tsv", "class\t0\t0\t1\t1\ng1\t1\t2\t5\t6\ng2\t5\t6\t1\t2\ng1\t3\t3\t3\t3\n"),
         {"in.tsv", "tsp", "-p", "--model", "m.json"}, Outcome::Error,
         {"--model with -p", "'g1' names genes 1 and 3", "in.tsv"}, {}},
        // Outputs that would destroy an input or each other are refused
        // before any file is opened; what a failed run with extensions names
        // as an output stays as it was (checkRun compares).
        {"PredictOutputIsTheModel", trainedModel(unchanged, kGood),
         {"new.csv", "predict", "--model", "m.json", "-o", "m.json"}, Outcome::Error,
         {"output file 'm.json' is the model file 'm.json'"}, {}},
        {"PredictOutputIsAHardLinkToTheModel",
         withLink(trainedModel(unchanged, kGood), "m.json", "hard.json", false),
         {"new.csv", "predict", "--model", "m.json", "-o", "hard.json"}, Outcome::Error,
         {"output file 'hard.json' is the model file 'm.json'"}, {}},
        {"PredictOutputIsASymbolicLinkToTheModel",
         withLink(trainedModel(unchanged, kGood), "m.json", "soft.json", true),
         {"new.csv", "predict", "--model", "soft.json", "-o", "m.json"}, Outcome::Error,
         {"output file 'm.json' is the model file 'soft.json'"}, {}},
        {"ReportAndModelOnOneFile", file("in.csv", kGood),
         {"in.csv", "tsp", "-o", "same.json", "--model", "same.json"}, Outcome::Error,
         {"model file 'same.json' and output file 'same.json' are one file"}, {}},
        {"ModelAndFigureOnOneFile", file("in.csv", kGood),
         {"in.csv", "tsp", "--model", "x.svg", "--plot", "x.svg"}, Outcome::Error,
         {"plot file 'x.svg' and model file 'x.svg' are one file"}, {}},
        {"ReportAndFigureOnOneFile", file("in.csv", kGood),
         {"in.csv", "tst", "--plot", "x.svg", "-o", "x.svg"}, Outcome::Error,
         {"plot file 'x.svg' and output file 'x.svg' are one file"}, {}},
        {"GoodModelKeptByARunThatFailsOnABadValue",
         files({{"in.csv", kGood}, {"m.json", "a good model\n"}}),
         {"in.csv", "tsp", "--model", "m.json", "--cv", "1"}, Outcome::Error, {"--cv '1'"}, {}},
        {"GoodFigureKeptByARunThatFailsOnAFormat",
         files({{"in.csv", kGood}, {"f.png", "a good figure\n"}}),
         {"in.csv", "tsp", "--plot", "f.png", "--plot", "fig.jpg"}, Outcome::Error,
         {"--plot 'fig.jpg'"}, {}},
        {"GoodModelKeptByARunThatFailsLater",
         files({{"in.csv", kGood}, {"m.json", "a good model\n"}}),
         {"in.csv", "tsp", "--model", "m.json", "--k", "9"}, Outcome::Error,
         {"--k 9 asks for more pairs"}, {}},
        {"ModelOnAFullDisk", file("in.csv", kGood), {"in.csv", "tsp", "--model", "/dev/full"},
         Outcome::Error, {"cannot write model file '/dev/full': No space left on device"}, {}},
        {"PermutationsBeyondTheMaximum", file("in.csv", kGood),
         {"in.csv", "tsp", "--permutations", "1000000000"}, Outcome::Error,
         {"--permutations 1000000000 is more than the maximum of 10000000"}, {}},
        {"FoldsBeyondTheMaximum", file("in.csv", kGood),
         {"in.csv", "tsp", "--cv", "64", "--repeats", "10000000"}, Outcome::Error,
         {"640000000 folds", "maximum of 10000000"}, {}},
        // Results that could not be held: refused before anything is learned.
        {"OutOfFoldCallsBeyondTheMemory", [](const Sandbox& box) {
             std::string labels, values;
             for (int s = 0; s < 2000; ++s) {
                 labels += std::string(s ? "," : "") + (s % 2 ? "1" : "0");
                 values += std::string(s ? "," : "") + std::to_string(s % 7);
             }
             box.write("wide.csv", labels + "\n" + values + "\n" + values + "\n");
         },
         {"wide.csv", "tsp", "--cv", "2", "--repeats", "5000000"}, Outcome::Error,
         {"--cv 2 with --repeats 5000000 keeps the out-of-fold calls of 2000 samples",
          "MB of memory available"}, {}},
        {"OneNameInLatin1AndInUtf8",
         file("in.tsv", "class\t0\t0\t1\t1\ncaf\xe9\t1\t2\t5\t6\ncaf\xc3\xa9\t5\t6\t1\t2\n"),
         {"in.tsv", "tsp", "-p", "--model", "m.json"}, Outcome::Error,
         {"--model with -p", "names genes 1 and 2", "in.tsv"}, {}},
        {"VotingPairsBeyondTheRecords", trainedModel(unchanged, kGood),
         {"new.csv", "predict", "--model", "m.json", "--k", "5"}, Outcome::Error, {"--k 5", "records"}, {}},

        // Names with printf directives are printed as they are.
        {"FormatDirectivesInNames", file("%s%n%x.csv", kGood), {"%s%n%x.csv", "tsp", "-N", "3"},
         Outcome::Report, {}, {"Input file: '%s%n%x.csv'\n"}},
        {"FormatDirectivesInAMissingName", files({}), {"%n%n%s.csv", "tsp"}, Outcome::Error,
         {"File not found", "%n%n%s.csv"}, {}},
    };
    return cases;
}
// clang-format on

bool addressSanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Runs velmora in folder with at most 4 GB of address space (through
// prlimit), so that an input which makes it obtain more memory than a run of
// this size needs fails in a test instead of exhausting the machine.
// AddressSanitizer reserves far more address space up front, so sanitized
// builds run without the limit.
ProgramResult runLimited(const std::vector<std::string>& args, const std::string& folder)
{
    const std::string prlimit = "/usr/bin/prlimit";
    if (addressSanitized() || ::access(prlimit.c_str(), X_OK) != 0)
        return velmora_test::runVelmora(args, {}, folder);
    std::vector<std::string> limited{"--as=" + std::to_string(std::uint64_t(4) << 30), VELMORA_BINARY};
    limited.insert(limited.end(), args.begin(), args.end());
    return velmora_test::runProgram(prlimit, limited, {}, folder);
}

// Checks one finished run against its case; `reportFile` is the -o target
// (empty when the report went to standard output).
// Every file of the folder with what it holds.
std::map<std::string, std::string> snapshot(const Sandbox& box)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : box.entries())
        files[name] = fs::is_regular_file(box.file(name)) ? velmora_test::readFile(box.file(name))
                                                          : std::string();
    return files;
}

void checkRun(const HostileCase& c, const ProgramResult& r, const Sandbox& box,
              const std::map<std::string, std::string>& beforeFiles, const std::string& reportFile)
{
    std::vector<std::string> before;
    for (const auto& file : beforeFiles) before.push_back(file.first);
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    const std::vector<std::string> diag = diagnostics(r.err);
    const bool failed = c.outcome == Outcome::Error;
    switch (c.outcome) {
    case Outcome::Error:
        EXPECT_EQ(r.status, 2);
        break;
    case Outcome::NoPairs: EXPECT_EQ(r.status, 1); break;
    case Outcome::Report: EXPECT_EQ(r.status, 0); break;
    }

    if (failed) {
        // One line, ended by a newline, from velmora, naming the problem.
        ASSERT_EQ(diag.size(), 1u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        const std::string& line = diag[0];
        EXPECT_EQ(line.rfind("velmora: ", 0), 0u) << line;
        for (const std::string& word : c.errWords)
            EXPECT_NE(line.find(word), std::string::npos) << "'" << word << "' not in: " << line;
        for (char ch : line)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                << "control character " << int(ch) << " in: " << line;
    } else {
        for (const std::string& word : c.errWords)
            EXPECT_NE(r.err.find(word), std::string::npos) << "'" << word << "' not in: " << r.err;
        for (const std::string& line : diag)
            EXPECT_EQ(line.rfind("velmora: ", 0), 0u) << line;
    }
    for (const std::string& word : c.outWords) {
        if (c.outcome == Outcome::Report && !reportFile.empty()) continue;  // in the file
        EXPECT_NE(r.out.find(word), std::string::npos) << "'" << word << "' not in standard output";
    }

    // What stands where the report goes.
    const std::string stream =
        reportFile.empty() ? r.out : velmora_test::readFile(box.file(reportFile));
    const std::size_t classifier = stream.find("*** Classifier");
    switch (c.outcome) {
    case Outcome::Error:
        EXPECT_EQ(r.out.find("*** Classifier"), std::string::npos);
        EXPECT_EQ(r.out.find("*** Run information"), std::string::npos);
        break;
    case Outcome::NoPairs:
        if (reportFile.empty()) {
            EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), kNoPairs.size())), kNoPairs);
        } else {
            EXPECT_EQ(stream, kNoPairs);
        }
        EXPECT_EQ(stream.find("*** Classifier"), std::string::npos);
        break;
    case Outcome::Report: {
        const std::size_t start = stream.find(kReportStart);
        ASSERT_NE(start, std::string::npos) << stream.substr(0, 2000);
        if (!reportFile.empty()) {
            EXPECT_EQ(start, 0u);
        }
        EXPECT_NE(classifier, std::string::npos);
        for (const std::string& word : c.outWords)
            EXPECT_NE(stream.find(word, start), std::string::npos) << "'" << word << "' not in the report";
        // Nothing after the last line of a complete report but the blocks of
        // the extensions asked for.
        const bool triplet = stream.find("Algorithm: top-scoring triplet\n", start) != std::string::npos;
        const std::string last = triplet ? "Name3: '" : "\n*** Cross-validation:\nError Rate: ";
        const std::size_t at = stream.find(last, start);
        ASSERT_NE(at, std::string::npos);
        const std::size_t end = stream.find('\n', at + last.size());
        const std::size_t blocks = stream.find("\n*** ", at + 1);
        EXPECT_TRUE(end == stream.size() - 1 || blocks == end + 1) << stream.substr(at);
        break;
    }
    }

    // The targets of the run: the -o file, and a model or figure asked for.
    // A failed run of the plain command line leaves its report as -o created
    // it (empty); one with extensions leaves every target as it was before.
    std::vector<std::string> targets;
    if (!reportFile.empty()) targets.push_back(reportFile);
    bool extended = c.args.size() > 1 && c.args[1] == "predict";
    for (std::size_t a = 0; a < c.args.size(); ++a) {
        extended = extended || c.args[a].rfind("--", 0) == 0;
        if (a + 1 < c.args.size() &&
            ((c.args[a] == "--model" && c.args[1] != "predict") || c.args[a] == "--plot"))
            targets.push_back(c.args[a + 1]);
    }
    for (const std::string& target : targets) {
        if (!failed) continue;
        const auto old = beforeFiles.find(target);
        if (extended && old == beforeFiles.end()) {
            EXPECT_FALSE(velmora_test::fileExists(box.file(target))) << target;
        } else if (extended) {
            EXPECT_EQ(velmora_test::readFile(box.file(target)), old->second) << target;
        } else if (velmora_test::fileExists(box.file(target))) {
            EXPECT_EQ(velmora_test::readFile(box.file(target)), "") << target;
        }
    }
    // Nothing else is left behind: no temporary file.
    std::vector<std::string> left = box.entries();
    std::vector<std::string> expected = before;
    for (const std::string& target : targets) {
        left.erase(std::remove(left.begin(), left.end(), target), left.end());
        expected.erase(std::remove(expected.begin(), expected.end(), target), expected.end());
    }
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, EndsCleanlyWithTheDocumentedResult)
{
    const HostileCase& c = GetParam();
    Sandbox box;
    ASSERT_FALSE(box.path().empty());
    c.setup(box);
    const std::map<std::string, std::string> before = snapshot(box);
    checkRun(c, runLimited(c.args, box.path()), box, before, "");
}

TEST_P(HostileInput, ReportFileIsCompleteOrEmpty)
{
    const HostileCase& c = GetParam();
    if (std::find(c.args.begin(), c.args.end(), "-o") != c.args.end())
        GTEST_SKIP() << "the case names its own -o target";
    Sandbox box;
    ASSERT_FALSE(box.path().empty());
    c.setup(box);
    box.write("report.txt", "an old report\n");
    const std::map<std::string, std::string> before = snapshot(box);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "report.txt"});
    checkRun(c, runLimited(args, box.path()), box, before, "report.txt");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Sizes.

// An unfiltered pair search of 60,000 genes, in an address space of 1 GB:
// the score matrices it does not hold would take 86 GB.
TEST(HostileSizes, SixtyThousandGenesPairSearchRunsInLittleMemory)
{
    if (addressSanitized()) GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
    const std::string prlimit = "/usr/bin/prlimit";
    if (::access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
    Sandbox box;
    {
        std::ofstream out(box.file("wide.csv"), std::ios::binary);
        out << "0,0,0,0,1,1,1,1\n";
        std::uint32_t state = 7;
        for (int g = 0; g < 60000; ++g) {
            for (int s = 0; s < 8; ++s) {
                state = state * 1664525u + 1013904223u;
                out << (s == 0 ? "" : ",") << (state >> 20);
            }
            out << '\n';
        }
    }
    const ProgramResult r = velmora_test::runProgram(
        prlimit,
        {"--as=" + std::to_string(std::uint64_t(1) << 30), VELMORA_BINARY, "wide.csv", "tsp"}, {},
        box.path());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Num probes: 60000\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n*** Cross-validation:\nError Rate: "), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// The same table spelled differently gives the same run, byte for byte.

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Delimiters alternate between a comma, a TAB and a run of both, with blanks
// around the fields and a delimiter before the first and after the last.
std::string mixedDelimiters(const std::string& text)
{
    std::string out;
    int n = 0;
    bool lineStart = true;
    for (char ch : text) {
        if (lineStart && ch != '\n') out += "\t ";
        lineStart = false;
        if (ch == ',') {
            static const char* const spellings[] = {" ,", "\t", ",\t, ", " \t\t"};
            out += spellings[n++ % 4];
        } else if (ch == '\n') {
            out += " ,\n";
            lineStart = true;
        } else {
            out += ch;
        }
    }
    return out;
}

TEST(HostileSpellings, LineEndsDelimitersAndCommentsDoNotChangeTheReport)
{
    const std::string plain = kGood;
    const std::string comment(std::size_t(30'000'000), '#');
    const std::vector<std::pair<const char*, std::string>> spellings{
        {"CR LF", replaceAll(plain, "\n", "\r\n")},
        {"TABs", replaceAll(plain, ",", "\t")},
        {"TABs and commas", mixedDelimiters(plain)},
        {"mixed with CR LF", replaceAll(mixedDelimiters(plain), "\n", "\r\n")},
        {"no final newline", plain.substr(0, plain.size() - 1)},
        {"comments and a 30 MB comment line",
         "# expression table\n\n   \n" + comment + "\n" + plain.substr(0, 16) + "// gene lines\n" +
             plain.substr(16) + "   # trailing comment\n\n"},
    };
    const std::vector<std::vector<std::string>> runs{
        {"data.csv", "tsp", "-o", "report.txt"},
        {"data.csv", "tst", "-N", "4", "-o", "report.txt"},
    };
    for (const std::vector<std::string>& args : runs) {
        Sandbox reference;
        reference.write("data.csv", plain);
        const ProgramResult expected = velmora_test::runVelmora(args, {}, reference.path());
        ASSERT_EQ(expected.status, 0) << expected.err;
        const std::string expectedReport = velmora_test::readFile(reference.file("report.txt"));
        ASSERT_EQ(expectedReport.rfind(kReportStart, 0), 0u);
        for (const auto& [name, text] : spellings) {
            SCOPED_TRACE(std::string(name) + ", " + args[1]);
            Sandbox box;
            box.write("data.csv", text);
            const ProgramResult r = velmora_test::runVelmora(args, {}, box.path());
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, expected.out);
            EXPECT_EQ(r.err, expected.err);
            EXPECT_EQ(velmora_test::readFile(box.file("report.txt")), expectedReport);
        }
    }
}

// A report folder on a full file system: the report cannot be written, the
// run says so, and no partial report or temporary file is left. The full file
// system is a tiny tmpfs mounted in a private mount namespace (root only).
TEST(HostileFiles, FullDiskLeavesNoPartialReport)
{
    const std::string unshare = "/usr/bin/unshare";
    if (::geteuid() != 0 || ::access(unshare.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs root and " << unshare << " to mount a full file system";
    Sandbox box;
    box.write("in.csv", kGood);
    fs::create_directory(box.file("full"));
    // The tmpfs lives only as long as the namespace, so the script reports
    // what the run left in it.
    const std::string script =
        "mount -t tmpfs -o size=16k tmpfs full || exit 99\n"
        "cat /dev/zero > full/filler 2>/dev/null\n"
        "\"$0\" \"$@\"\n"
        "echo \"[status $?]\"\n"
        "echo \"[left $(ls -A full | tr '\\n' ' ')]\"\n"
        "echo \"[size $(wc -c < full/report.txt)]\"\n";
    const ProgramResult r = velmora_test::runProgram(
        unshare, {"-m", "/bin/sh", "-c", script, VELMORA_BINARY, "in.csv", "tsp", "-o", "full/report.txt"},
        {}, box.path());
    if (r.status != 0 || r.out.find("[status ") == std::string::npos)
        GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here: " << r.err;
    EXPECT_NE(r.out.find("[status 2]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[left filler report.txt ]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[size 0]\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("*** Classifier"), std::string::npos);
    EXPECT_EQ(diagnostics(r.err),
              std::vector<std::string>{
                  "velmora: cannot write output file 'full/report.txt': No space left on device"});
}

// A file the user may not read. Root reads files whatever their mode, so as
// root the run is made as the unprivileged user 65534 (through setpriv).
TEST(HostileFiles, UnreadableFileIsNotFound)
{
    Sandbox box;
    box.write("secret.csv", kGood);
    box.write("report.txt", "an old report\n");
    ASSERT_EQ(::chmod(box.file("secret.csv").c_str(), 0), 0);
    std::vector<std::string> args{"secret.csv", "tsp", "-o", "report.txt"};
    ProgramResult r;
    if (::geteuid() != 0) {
        r = velmora_test::runVelmora(args, {}, box.path());
    } else {
        const std::string setpriv = "/usr/bin/setpriv";
        if (::access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "root, and no " << setpriv;
        ASSERT_EQ(::chmod(box.path().c_str(), 0777), 0);
        ASSERT_EQ(::chmod(box.file("report.txt").c_str(), 0666), 0);
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   VELMORA_BINARY});
        r = velmora_test::runProgram(setpriv, args, {}, box.path());
        if (r.status == 126 || r.status == 127 || r.err.find("velmora: ") == std::string::npos)
            GTEST_SKIP() << "user 65534 cannot run the binary here: " << r.err;
    }
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "velmora: File not found: secret.csv <FileParser>\n");
    EXPECT_EQ(velmora_test::readFile(box.file("report.txt")), "");
    EXPECT_EQ(box.entries(), (std::vector<std::string>{"report.txt", "secret.csv"}));
}

// A run ended by SIGINT, SIGTERM or SIGHUP in the middle of a long search
// ends with that signal and leaves the -o target as it was created (empty),
// with no temporary report beside it.
TEST(HostileSignals, EndedRunLeavesNoTemporaryReport)
{
    // 2,500 genes x 24 samples: an unfiltered triplet search of many seconds.
    std::ostringstream table;
    std::uint32_t state = 12345;
    for (int g = 0; g <= 2500; ++g) {
        for (int s = 0; s < 24; ++s) {
            state = state * 1664525u + 1013904223u;
            if (s > 0) table << ',';
            table << (g == 0 ? s % 2 : static_cast<int>(state >> 16) % 1000);
        }
        table << '\n';
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Sandbox box;
        box.write("big.csv", table.str());
        velmora_test::BackgroundRun run({box.file("big.csv"), "tst", "-o", box.file("report.txt")});
        // The temporary report exists from the option scan on; the table
        // loads in milliseconds, so half a second later the search runs.
        std::vector<std::string> during;
        for (int wait = 0; wait < 6000 && during.size() < 3; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            during = box.entries();
        }
        std::sort(during.begin(), during.end());
        ASSERT_EQ(during.size(), 3u);  // the input, the target and the temporary report
        EXPECT_EQ(during[0].rfind(".velmora-output-", 0), 0u) << during[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        run.signal(sig);
        const int status = run.wait();
        EXPECT_TRUE(WIFSIGNALED(status));
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        std::vector<std::string> after = box.entries();
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, (std::vector<std::string>{"big.csv", "report.txt"}));
        EXPECT_EQ(velmora_test::readFile(box.file("report.txt")), "");
    }
}

}  // namespace
