// The extensions, through the velmora binary: --model on a training run,
// predict on new samples, k-TSP, the external cross-validation and the
// permutation test, --help and --version.
#include "TestSupport.h"
#include "driver_support/HandWorkedReports.h"
#include "driver_support/RunProgram.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velmora_test::ProgramResult;
using velmora_test::readFile;
using velmora_test::runVelmora;
using velmora_test::ScratchFolder;
using velmora_test::writeFile;

// Eight samples, four genes A B C D, worked by hand:
//   class 0: A < B in every sample; C < D in two, C = D in two;
//   class 1: A > B in three, A = B in one (s8); C < D in two, C > D in two.
// The search finds (A, B) with primary 0.75 (B below A in 3 of 4 class-1
// samples, never in class 0) and then (C, D) with 0.5; every other pair
// scores 0. Their rules over all samples: A < B in 4/4 of class 0 and 0/4 of
// class 1, so (A, B) votes class 0 for A < B; C < D in 2/4 of both classes,
// so (C, D) votes 0.5 whatever the sample (learned class 0.5).
const std::string kTable =
    "class\t0\t0\t0\t0\t1\t1\t1\t1\n"
    "A\t1\t1\t1\t1\t2\t2\t2\t1\n"
    "B\t2\t2\t2\t2\t1\t1\t1\t1\n"
    "C\t3\t3\t3\t3\t3\t3\t4\t4\n"
    "D\t4\t4\t3\t3\t4\t4\t3\t3\n";

nlohmann::json readJson(const std::string& path) { return nlohmann::json::parse(readFile(path)); }

std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    return fields;
}

TEST(ModelFile, HoldsTheRecordsTheirRulesAndTheCrossValidation)
{
    ScratchFolder box;
    writeFile(box.file("train.tsv"), kTable);
    const ProgramResult r =
        runVelmora({"train.tsv", "tsp", "-p", "--model", "m.json"}, {}, box.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The report is the one without --model, byte for byte.
    const ProgramResult plain = runVelmora({"train.tsv", "tsp", "-p"}, {}, box.path());
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, plain.err);

    const nlohmann::json m = readJson(box.file("m.json"));
    EXPECT_EQ(m["format"], "velmora-model");
    EXPECT_EQ(m["format_version"], 1);
    EXPECT_EQ(m["algorithm"], "tsp");
    EXPECT_EQ(m["training"]["genes"], 4);
    EXPECT_EQ(m["training"]["class0_samples"], 4);
    EXPECT_EQ(m["training"]["class1_samples"], 4);
    const nlohmann::json& records = m["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["genes"][0]["name"], "A");
    EXPECT_EQ(records[0]["genes"][1]["name"], "B");
    EXPECT_EQ(records[0]["genes"][0]["number"], 1);
    EXPECT_EQ(records[0]["primary"], 0.75);
    EXPECT_EQ(records[0]["rule"]["class0_fraction"], 1.0);
    EXPECT_EQ(records[0]["rule"]["class1_fraction"], 0.0);
    EXPECT_EQ(records[0]["rule"]["learned_class"], 0.0);
    EXPECT_EQ(records[1]["genes"][0]["name"], "C");
    EXPECT_EQ(records[1]["primary"], 0.5);
    EXPECT_EQ(records[1]["rule"]["learned_class"], 0.5);
    // Leave-one-out as the report gives it: s8 (A = B) undecided, the other
    // seven right.
    EXPECT_NE(r.out.find("Error Rate: 0.0000\n"), std::string::npos);
    EXPECT_EQ(m["cross_validation"]["error_rate"], 0.0);
    EXPECT_EQ(m["cross_validation"]["decided"], 7);
    EXPECT_EQ(m["cross_validation"]["misclassified"], 0);
    EXPECT_EQ(box.entries().size(), 2u);  // no temporary file left
}

// What the hand-worked rules give: (A, B) alone, and with (C, D) voting 0.5.
// Each line ends with the voting records' own votes.
const std::string kCallsOnePair =
    "sample\tlabel\tpredicted\tmean_vote\tvote1\n"
    "1\t0\t0\t0.0000\t0.0000\n2\t0\t0\t0.0000\t0.0000\n"
    "3\t0\t0\t0.0000\t0.0000\n4\t0\t0\t0.0000\t0.0000\n"
    "5\t1\t1\t1.0000\t1.0000\n6\t1\t1\t1.0000\t1.0000\n"
    "7\t1\t1\t1.0000\t1.0000\n8\t1\tNA\t0.5000\t0.5000\n";
const std::string kCallsTwoPairs =
    "sample\tlabel\tpredicted\tmean_vote\tvote1\tvote2\n"
    "1\t0\t0\t0.2500\t0.0000\t0.5000\n2\t0\t0\t0.2500\t0.0000\t0.5000\n"
    "3\t0\t0\t0.2500\t0.0000\t0.5000\n4\t0\t0\t0.2500\t0.0000\t0.5000\n"
    "5\t1\t1\t0.7500\t1.0000\t0.5000\n6\t1\t1\t0.7500\t1.0000\t0.5000\n"
    "7\t1\t1\t0.7500\t1.0000\t0.5000\n8\t1\tNA\t0.5000\t0.5000\t0.5000\n";

TEST(Predict, TrainingFileItselfGetsTheClassesOfTheLearnedRule)
{
    ScratchFolder box;
    writeFile(box.file("train.tsv"), kTable);
    ASSERT_EQ(runVelmora({"train.tsv", "tsp", "-p", "--model", "m.json"}, {}, box.path()).status,
              0);

    const ProgramResult one =
        runVelmora({"train.tsv", "predict", "-p", "--model", "m.json"}, {}, box.path());
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, kCallsOnePair);
    EXPECT_EQ(one.err,
              "8 samples, 8 of them labelled 0 or 1: 7 decided, 1 undecided\n"
              "error rate: 0.0000 (0 of 7 decided samples misclassified; 1 undecided)\n"
              "sensitivity: 1.0000 (label 1 called 1), specificity: 1.0000 (label 0 called 0)\n"
              "AUC: 1.0000 (the mean votes; ties count 1/2)\n"
              "label 0: 4 predicted 0, 0 predicted 1\n"
              "label 1: 0 predicted 0, 3 predicted 1\n");

    const ProgramResult two = runVelmora(
        {"train.tsv", "predict", "-p", "--model", "m.json", "--k", "2", "-o", "calls.tsv"}, {},
        box.path());
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.out, "");
    EXPECT_EQ(readFile(box.file("calls.tsv")), kCallsTwoPairs);
}

TEST(Predict, GenesAreFoundByNameInAnyRowOrder)
{
    ScratchFolder box;
    writeFile(box.file("train.tsv"), kTable);
    ASSERT_EQ(runVelmora({"train.tsv", "tsp", "-p", "--model", "m.json"}, {}, box.path()).status,
              0);
    // The same samples, the gene lines reversed and one more gene, labels
    // unknown (NA) for two samples.
    writeFile(box.file("new.tsv"),
              "class\t0\t0\t0\t0\t1\t1\tNA\tNA\n"
              "D\t4\t4\t3\t3\t4\t4\t3\t3\n"
              "E\t9\t9\t9\t9\t9\t9\t9\t9\n"
              "C\t3\t3\t3\t3\t3\t3\t4\t4\n"
              "B\t2\t2\t2\t2\t1\t1\t1\t1\n"
              "A\t1\t1\t1\t1\t2\t2\t2\t1\n");
    const ProgramResult r =
        runVelmora({"new.tsv", "predict", "-p", "--model", "m.json"}, {}, box.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = kCallsOnePair;
    want.replace(want.find("\n7\t1\t1"), 6, "\n7\tNA\t1");
    want.replace(want.find("\n8\t1\tNA"), 7, "\n8\tNA\tNA");
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err.rfind("8 samples, 6 of them labelled 0 or 1: 6 decided, 0 undecided\n", 0), 0u)
        << r.err;

    // Any other label is no label: the line may be a gene's.
    std::string seven = readFile(box.file("new.tsv"));
    seven.replace(seven.find("NA\tNA"), 5, "7\t7");
    writeFile(box.file("seven.tsv"), seven);
    const ProgramResult refused =
        runVelmora({"seven.tsv", "predict", "-p", "--model", "m.json"}, {}, box.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "velmora: the label line of 'seven.tsv' holds 7 for sample 7: labels are 0, 1 or "
              "NA; if its first line is a gene, use --no-labels\n");
    EXPECT_EQ(refused.out, "");
}

// The bundled example with -p -N 200: the model's first record is the
// report's classifier, with its cross-validated error, and the model applies
// to the table's samples.
TEST(Predict, BundledExampleRoundTrip)
{
    const std::string example = std::string(VELMORA_SOURCE_DIR) + "/examples/all_bt_example.tsv";
    ScratchFolder box;
    const ProgramResult train =
        runVelmora({example, "tsp", "-p", "-N", "200", "--model", box.file("m.json")});
    ASSERT_EQ(train.status, 0) << train.err;
    const nlohmann::json m = readJson(box.file("m.json"));
    // The model's first record is the report's classifier.
    const nlohmann::json& best = m["records"][0];
    EXPECT_NE(
        train.out.find("Indexi: " + std::to_string(best["genes"][0]["number"].get<int>()) + "\n"),
        std::string::npos);
    EXPECT_NE(train.out.find("Name2: '" + best["genes"][1]["name"].get<std::string>() + "'\n"),
              std::string::npos);
    char line[64];
    std::snprintf(line, sizeof line, "Error Rate: %.4f\n",
                  m["cross_validation"]["error_rate"].get<double>());
    EXPECT_NE(train.out.find(line), std::string::npos);
    EXPECT_EQ(m["records"].size(), 10u);
    EXPECT_EQ(m["filter"]["kept"].size(), 200u);

    const ProgramResult calls =
        runVelmora({example, "predict", "-p", "--model", box.file("m.json"), "--k", "3"});
    ASSERT_EQ(calls.status, 0) << calls.err;
    EXPECT_EQ(std::count(calls.out.begin(), calls.out.end(), '\n'), 129);
    EXPECT_NE(calls.err.find("128 samples, 128 of them labelled 0 or 1"), std::string::npos);
}

// Values of the extension options that cannot be used: one line naming the
// option, status 2, nothing loaded and no output written (an -o target read
// before the line is found stays empty).
TEST(Options, BadValuesAreRefusedBeforeAnythingIsLoaded)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"in.tsv", "predict", "--model", "m.json", "--k", "0"},
         "velmora: --k '0' is not a number of pairs K >= 1 or a range A:B\n"},
        {{"in.tsv", "predict", "--model", "m.json", "--k", "2:3"},
         "velmora: --k of predict takes one number, not a range\n"},
        {{"in.tsv", "tsp", "--model", "no/m.json"},
         "velmora: cannot open model file 'no/m.json': No such file or directory\n"},
        {{"in.tsv", "tsp", "--model", "in.tsv"},
         "velmora: model file 'in.tsv' is the input file 'in.tsv'\n"},
        {{"in.tsv", "ktsp", "--model", "m.json"},
         "velmora: --model applies to tsp, tst and predict, not ktsp\n"},
        {{"in.tsv", "predict", "-p"}, "velmora: predict needs --model FILE, the model to apply\n"},
        {{"in.tsv", "predict", "--model", "m.json", "-N", "3"},
         "velmora: -N does not apply to predict (the model keeps its genes)\n"},
        {{"in.tsv", "tsp", "--k", "0"},
         "velmora: --k '0' is not a number of pairs K >= 1 or a range A:B\n"},
        {{"in.tsv", "tsp", "--k", "4"},
         "velmora: --k 4: k-TSP votes with an odd number of pairs\n"},
        {{"in.tsv", "tsp", "--k", "5:3"}, "velmora: --k 5:3 is a reversed range\n"},
        {{"in.tsv", "tsp", "--k", "4:4"}, "velmora: --k 4:4 holds no odd number\n"},
        {{"in.tsv", "tsp", "--k", "1:x"},
         "velmora: --k '1:x' is not a number of pairs K >= 1 or a range A:B\n"},
        {{"in.tsv", "tst", "--k", "3"}, "velmora: --k applies to tsp and predict, not tst\n"},
        {{"in.tsv", "tsp", "--cv", "1"},
         "velmora: --cv '1' is not a number of folds of at least 2\n"},
        {{"in.tsv", "tsp", "--cv", "ten"},
         "velmora: --cv 'ten' is not a number of folds of at least 2\n"},
        {{"in.tsv", "tsp", "--cv", "5", "--repeats", "0"},
         "velmora: --repeats '0' is not a number of repetitions of at least 1\n"},
        {{"in.tsv", "tsp", "--repeats", "3"}, "velmora: --repeats needs --cv\n"},
        {{"in.tsv", "tst", "--permutations", "0"},
         "velmora: --permutations '0' is not a number of permutations of at least 1\n"},
        {{"in.tsv", "tsp", "--permutations", "1e3"},
         "velmora: --permutations '1e3' is not a number of permutations of at least 1\n"},
        {{"in.tsv", "tsp", "--plot", "pair.jpg"},
         "velmora: --plot 'pair.jpg': the figure's format comes from the file's extension, one of "
         ".svg, .png or .pdf\n"},
        {{"in.tsv", "tsp", "--plot", "no/pair.png"},
         "velmora: cannot open plot file 'no/pair.png': No such file or directory\n"},
        {{"in.tsv", "ktsp", "--plot", "p.svg"},
         "velmora: --plot applies to tsp, tst and predict, not ktsp\n"},
        {{"in.tsv", "tsp", "--seed", "-1"},
         "velmora: --seed '-1' is not a whole number from 0 to 18446744073709551615\n"},
        {{"in.tsv", "tsp", "--seed", "18446744073709551616"},
         "velmora: --seed '18446744073709551616' is not a whole number from 0 to "
         "18446744073709551615\n"},
        {{"in.tsv", "tsp", "--tie-break", "name"},
         "velmora: --tie-break 'name' is neither 'index' nor 'secondary'\n"},
        {{"in.tsv", "tst", "--tie-break", "secondary"},
         "velmora: --tie-break applies to tsp, not tst\n"},
        {{"in.tsv", "tsp", "--permutations", "10000001"},
         "velmora: --permutations 10000001 is more than the maximum of 10000000\n"},
        {{"in.tsv", "tsp", "--cv", "64", "--repeats", "10000000"},
         "velmora: --cv 64 with --repeats 10000000 learns 640000000 folds, more than the "
         "maximum of 10000000\n"},
    };
    for (const Case& c : cases) {
        ScratchFolder box;
        writeFile(box.file("in.tsv"), kTable);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.txt"});
        const ProgramResult r = runVelmora(args, {}, box.path());
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Loading"), std::string::npos) << r.out;
        std::vector<std::string> left = box.entries();
        std::sort(left.begin(), left.end());
        if (left.size() == 2 && left[1] == "out.txt") {
            EXPECT_EQ(readFile(box.file("out.txt")), "");
            left.pop_back();
        }
        EXPECT_EQ(left, std::vector<std::string>{"in.tsv"}) << c.err;
    }
    // An unknown long option is an option error like an unknown letter.
    const ProgramResult unknown = runVelmora({"in.tsv", "tsp", "--modle=m.json"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err,
              "tsp: unrecognized option '--modle=m.json'\nUnknown option `--modle'.\n");
    EXPECT_EQ(unknown.out, "Performing TSP algorithm\n" + velmora_test::kUsage);
    const ProgramResult missing = runVelmora({"in.tsv", "tsp", "--model"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "tsp: option '--model' requires an argument\nOption --model requires an argument.\n");
}

// The blocks of the validations on the bundled example: after the report,
// the same with one thread and with eight, the k-TSP block with K = 1 giving
// the report's own error rate, and the figures in the model file.
TEST(Validation, BlocksFollowTheReportAndDoNotDependOnTheThreads)
{
    const std::string example = std::string(VELMORA_SOURCE_DIR) + "/examples/all_bt_example.tsv";
    ScratchFolder box;
    const std::vector<std::string> args{example,
                                        "tsp",
                                        "-p",
                                        "-N",
                                        "100",
                                        "--k",
                                        "1:5",
                                        "--cv",
                                        "4",
                                        "--repeats",
                                        "2",
                                        "--permutations",
                                        "30",
                                        "--seed",
                                        "7",
                                        "--model",
                                        box.file("m.json")};
    const ProgramResult one = runVelmora(args, {{"VELMORA_THREADS", "1"}});
    const ProgramResult eight = runVelmora(args, {{"VELMORA_THREADS", "8"}});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(eight.status, 0) << eight.err;
    EXPECT_EQ(one.out, eight.out);
    const ProgramResult plain = runVelmora({example, "tsp", "-p", "-N", "100"});
    ASSERT_EQ(one.out.rfind(plain.out, 0), 0u) << "the report comes first, unchanged";
    const std::string blocks = one.out.substr(plain.out.size());
    const std::size_t k = blocks.find("\n*** k-TSP classifier:\n");
    const std::size_t cv =
        blocks.find("\n*** External cross-validation:\nFolds: 4\nRepeats: 2\nSeed: 7\n");
    const std::size_t p = blocks.find("\n*** Permutation test:\nPermutations: 30\nSeed: 7\n");
    EXPECT_EQ(k, 0u) << blocks;
    EXPECT_LT(k, cv);
    EXPECT_LT(cv, p);
    EXPECT_NE(p, std::string::npos);
    // No permutation of the labels scores as well as the real ones: 1 / 31.
    EXPECT_NE(blocks.find("\nP-value: 0.0323\n"), std::string::npos) << blocks;

    const nlohmann::json m = readJson(box.file("m.json"));
    EXPECT_EQ(m["external_cross_validation"]["calls"].size(), 2u);
    EXPECT_EQ(m["external_cross_validation"]["calls"][0].size(), 128u);
    // The null kept as its histogram: 100 bins counting the 30 permutations.
    EXPECT_FALSE(m["permutation_test"].contains("null"));
    const nlohmann::json& counts = m["permutation_test"]["null_histogram"]["counts"];
    ASSERT_EQ(counts.size(), 100u);
    unsigned permutations = 0;
    for (unsigned c : counts) permutations += c;
    EXPECT_EQ(permutations, 30u);
    EXPECT_EQ(m["voting_records"], m["k_tsp"]["k"]);

    // K = 1: the report's own cross-validation.
    const ProgramResult single = runVelmora({example, "tsp", "-p", "-N", "100", "--k", "1"});
    const std::string rate = plain.out.substr(plain.out.rfind("Error Rate: "));
    EXPECT_EQ(single.out, plain.out + "\n*** k-TSP classifier:\nPairs used: 1\nPair 1: " +
                              single.out.substr(single.out.find("Pair 1: ") + 8,
                                                single.out.find('\n', single.out.find("Pair 1: ")) -
                                                    single.out.find("Pair 1: ") - 8) +
                              "\n" + rate);
}

// The figure of a run: written only after the whole run, in the format its
// extension names, one panel per voting pair.
// The bundled example in the forms studies keep their tables in. Each gives
// the plain form's report, but for its Input file line.
struct ExampleForms {
    std::vector<std::string> names;   // the samples, S1 ...
    std::vector<std::string> labels;  // "0" or "1"
    std::vector<std::string> genes;   // each gene line: name, then its values
};

ExampleForms exampleForms(const std::string& path)
{
    ExampleForms f;
    std::istringstream in(readFile(path));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields = fieldsOf(line);
    for (std::size_t s = 1; s < fields.size(); ++s) {
        f.names.push_back("S" + std::to_string(s));
        f.labels.push_back(fields[s]);
    }
    while (std::getline(in, line))
        if (!line.empty()) f.genes.push_back(line);
    return f;
}

std::string withoutInputLine(const std::string& report)
{
    const std::size_t at = report.find("Input file: ");
    if (at == std::string::npos) return report;
    return report.substr(0, at) + report.substr(report.find('\n', at) + 1);
}

TEST(StudyForms, EachFormGivesThePlainReport)
{
    const std::string example = std::string(VELMORA_SOURCE_DIR) + "/examples/all_bt_example.tsv";
    const ExampleForms f = exampleForms(example);
    ScratchFolder box;
    std::string header = "ID_REF", noLabels = "ID_REF";
    for (const std::string& n : f.names) header += "\t" + n;
    noLabels = header;
    header += "\n" + std::string("class");
    for (const std::string& l : f.labels) header += "\t" + l;
    std::string body;
    for (const std::string& g : f.genes) body += g + "\n";
    writeFile(box.file("header.tsv"), header + "\n" + body);
    writeFile(box.file("bare.tsv"), noLabels + "\n" + body);
    // The sheet names the classes B-cell and T-cell, its rows in another order.
    std::string sheet = "sample\tlineage\n";
    for (std::size_t s = f.names.size(); s-- > 0;)
        sheet += f.names[s] + "\t" + (f.labels[s] == "0" ? "B-cell" : "T-cell") + "\n";
    writeFile(box.file("sheet.tsv"), sheet);
    const ProgramResult zipped =
        velmora_test::runProgram("/bin/gzip", {"-k", box.file("bare.tsv")});
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    std::string gct = "#1.2\n" + std::to_string(f.genes.size()) + "\t" +
                      std::to_string(f.names.size()) + "\nName\tDescription";
    for (const std::string& n : f.names) gct += "\t" + n;
    gct += "\n";
    for (const std::string& g : f.genes) {
        const std::size_t tab = g.find('\t');
        gct += g.substr(0, tab) + "\tprobe set" + g.substr(tab) + "\n";
    }
    writeFile(box.file("table.gct"), gct);
    std::string cls = std::to_string(f.names.size()) + " 2 1\n# B-cell T-cell\n";
    for (std::size_t s = 0; s < f.labels.size(); ++s) cls += (s ? " " : "") + f.labels[s];
    writeFile(box.file("classes.cls"), cls + "\n");

    for (const std::vector<std::string>& search :
         {std::vector<std::string>{"tsp", "-p", "-N", "200"},
          std::vector<std::string>{"tst", "-p", "-N", "25"}}) {
        std::vector<std::string> args = {example};
        args.insert(args.end(), search.begin(), search.end());
        const ProgramResult plain = runVelmora(args, {}, box.path());
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::vector<std::vector<std::string>> forms = {
            {"header.tsv"},
            {"bare.tsv.gz", "--labels", "sheet.tsv", "--label-column", "lineage", "--classes",
             "B-cell,T-cell"},
            {"table.gct", "--labels", "classes.cls"}};
        for (const std::vector<std::string>& form : forms) {
            std::vector<std::string> a = {form[0]};
            a.insert(a.end(), search.begin(), search.end());
            a.insert(a.end(), form.begin() + 1, form.end());
            const ProgramResult r = runVelmora(a, {}, box.path());
            ASSERT_EQ(r.status, 0) << form[0] << ": " << r.err;
            EXPECT_EQ(withoutInputLine(r.out.substr(r.out.find("\n*** Run information"))),
                      withoutInputLine(plain.out.substr(plain.out.find("\n*** Run information"))))
                << form[0];
        }
    }

    // A model of named classes calls the samples of a table without labels
    // by their names, and names the classes.
    ASSERT_EQ(runVelmora({"bare.tsv.gz", "tsp", "-p", "-N", "200", "--labels", "sheet.tsv",
                          "--classes", "B-cell,T-cell", "--model", "m.json"},
                         {}, box.path())
                  .status,
              0);
    EXPECT_EQ(readJson(box.file("m.json"))["training"]["class_names"],
              (nlohmann::json{"B-cell", "T-cell"}));
    const ProgramResult calls = runVelmora(
        {"bare.tsv", "predict", "-p", "--no-labels", "--model", "m.json"}, {}, box.path());
    ASSERT_EQ(calls.status, 0) << calls.err;
    EXPECT_EQ(calls.out.rfind("sample\tlabel\tpredicted\tmean_vote\tvote1\nS1\tNA\tB-cell\t", 0),
              0u)
        << calls.out.substr(0, 200);
    EXPECT_EQ(calls.err, "");  // no labels, no summary
    // Without --no-labels, its first gene line would be read as labels.
    const ProgramResult refused =
        runVelmora({"bare.tsv", "predict", "-p", "--model", "m.json"}, {}, box.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("use --no-labels"), std::string::npos) << refused.err;
}

// Pairs of equal primary score: the index order keeps the maximum search's
// choice, the secondary order the pair of the largest rank gap; the k-TSP
// block and the model follow it.
TEST(TieBreak, SecondaryOrderPicksTheLargestRankGapAmongPerfectPairs)
{
    const std::string all = std::string(VELMORA_SOURCE_DIR) + "/../shared/data/all_bt.tsv";
    if (!velmora_test::fileExists(all)) GTEST_SKIP() << "no " << all;
    ScratchFolder box;
    const ProgramResult index = runVelmora({all, "tsp", "-p", "-N", "200"});
    const ProgramResult secondary =
        runVelmora({all, "tsp", "-p", "-N", "200", "--tie-break", "secondary", "--k", "3",
                    "--model", box.file("m.json")});
    ASSERT_EQ(index.status, 0) << index.err;
    ASSERT_EQ(secondary.status, 0) << secondary.err;
    EXPECT_NE(index.out.find("Name1: '39389_at'\nName2: '38511_at'\n"), std::string::npos);
    EXPECT_NE(secondary.out.find("Primary: 1.0000\nSecondary: 13571.9609\n"
                                 "Name1: '38319_at'\nName2: '41723_s_at'\n"),
              std::string::npos)
        << secondary.out;
    EXPECT_NE(secondary.out.find("Pair 1: 8399 11834 '38319_at' '41723_s_at'\n"),
              std::string::npos);
    const nlohmann::json m = readJson(box.file("m.json"));
    EXPECT_EQ(m["records"][0]["genes"][0]["name"], "38319_at");
    // The records come in the order they were picked: primary, then secondary.
    for (std::size_t r = 1; r < m["records"].size(); ++r) {
        const double p0 = m["records"][r - 1]["primary"], p1 = m["records"][r]["primary"];
        EXPECT_TRUE(p0 > p1 || (p0 == p1 && m["records"][r - 1]["secondary"].get<double>() >=
                                                m["records"][r]["secondary"].get<double>()));
    }
}

// The bundled example as numbers: its labels, and each sample's gene values
// (gene g of sample s at s * genes + g).
struct ExampleTable {
    std::vector<float> labels;
    std::vector<float> values;
    unsigned genes = 0;
};

ExampleTable readExample(const std::string& path)
{
    ExampleTable t;
    std::istringstream in(readFile(path));
    std::vector<std::vector<float>> rows;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = fieldsOf(line);
        std::vector<float> row;
        for (std::size_t f = 1; f < fields.size(); ++f) row.push_back(std::stof(fields[f]));
        rows.push_back(row);
    }
    t.labels = rows[0];
    t.genes = static_cast<unsigned>(rows.size() - 1);
    for (std::size_t s = 0; s < t.labels.size(); ++s)
        for (unsigned g = 0; g < t.genes; ++g) t.values.push_back(rows[g + 1][s]);
    return t;
}

// The AUC written out: every positive against every negative, ties one half.
double plainAuc(const std::vector<double>& scores, const std::vector<int>& classes)
{
    double wins = 0, pairs = 0;
    for (std::size_t a = 0; a < scores.size(); ++a)
        for (std::size_t b = 0; b < scores.size(); ++b)
            if (classes[a] == 1 && classes[b] == 0) {
                pairs += 1;
                wins += scores[a] > scores[b] ? 1.0 : scores[a] == scores[b] ? 0.5 : 0.0;
            }
    return wins / pairs;
}

std::string fourDecimals(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// The figures of the k-TSP and cross-validation blocks, recomputed from the
// model file and the table: each K's vote statistic and the K chosen, the
// AUC of the out-of-fold votes, the spread of the repeats' errors, and the K
// of every fold; then predict's AUC from its own calls.
TEST(Validation, FiguresAgreeWithTheModelFileAndTheTable)
{
    const std::string example = std::string(VELMORA_SOURCE_DIR) + "/examples/all_bt_example.tsv";
    const ExampleTable t = readExample(example);
    ScratchFolder box;
    const ProgramResult r = runVelmora({example, "tsp", "-p", "-N", "200", "--k", "1:9", "--cv",
                                        "4", "--repeats", "3", "--model", box.file("m.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json m = readJson(box.file("m.json"));

    // Each K's statistic from the records' genes and learned classes.
    const nlohmann::json& records = m["records"];
    double best = -1;
    unsigned bestK = 0;
    for (const nlohmann::json& tried : m["k_tsp"]["errors"]) {
        const unsigned k = tried["k"];
        std::vector<double> sums[2];
        for (std::size_t s = 0; s < t.labels.size(); ++s) {
            double sum = 0;
            for (unsigned p = 0; p < k; ++p) {
                const unsigned i = records[p]["genes"][0]["number"].get<unsigned>() - 1;
                const unsigned j = records[p]["genes"][1]["number"].get<unsigned>() - 1;
                const double learned = records[p]["rule"]["learned_class"];
                const float a = t.values[s * t.genes + i], b = t.values[s * t.genes + j];
                sum += a < b ? learned : a > b ? 1 - learned : 0.5;
            }
            sums[t.labels[s] == 1.0f].push_back(sum);
        }
        const double statistic = velmora::test::plainVoteStatistic(sums);
        EXPECT_NEAR(tried["vote_statistic"].get<double>(), statistic, 1e-9 * statistic) << k;
        EXPECT_NE(r.out.find("K = " + std::to_string(k) + ": " +
                             fourDecimals(tried["error_rate"].get<double>()) +
                             ", vote statistic: " + fourDecimals(statistic) + "\n"),
                  std::string::npos)
            << k;
        if (statistic > best + 1e-7) {
            best = statistic;
            bestK = k;
        }
    }
    EXPECT_EQ(m["k_tsp"]["k"], bestK);
    EXPECT_EQ(m["voting_records"], bestK);

    // The out-of-fold calls of every repeat.
    const nlohmann::json& cv = m["external_cross_validation"];
    std::vector<double> votes;
    std::vector<int> classes;
    std::vector<double> errors;
    for (const nlohmann::json& repeat : cv["calls"]) {
        double decided = 0, wrong = 0;
        for (std::size_t s = 0; s < repeat.size(); ++s) {
            votes.push_back(repeat[s]["mean_vote"]);
            classes.push_back(t.labels[s] == 1.0f ? 1 : 0);
            if (repeat[s]["predicted"].is_null()) continue;
            decided += 1;
            wrong += repeat[s]["predicted"].get<int>() != classes.back() ? 1 : 0;
        }
        errors.push_back(wrong / decided);
    }
    const double auc = plainAuc(votes, classes);
    EXPECT_NEAR(cv["auc"].get<double>(), auc, 1e-12);
    EXPECT_NE(r.out.find("\nAUC: " + fourDecimals(auc) + "\n"), std::string::npos) << r.out;
    const double mean = (errors[0] + errors[1] + errors[2]) / 3;
    double squares = 0;
    for (double e : errors) squares += (e - mean) * (e - mean);
    EXPECT_NE(r.out.find("Error Rate over repeats: sd " + fourDecimals(std::sqrt(squares / 2)) +
                         ", min " + fourDecimals(*std::min_element(errors.begin(), errors.end())) +
                         ", max " + fourDecimals(*std::max_element(errors.begin(), errors.end()))),
              std::string::npos)
        << r.out;
    std::map<unsigned, unsigned> times;
    ASSERT_EQ(cv["fold_k"].size(), 3u);
    for (const nlohmann::json& repeat : cv["fold_k"]) {
        ASSERT_EQ(repeat.size(), 4u);
        for (unsigned k : repeat) ++times[k];
    }
    std::string chosen = "K chosen:";
    for (const auto& [k, n] : times)
        chosen += (chosen.size() > 9 ? ", K = " : " K = ") + std::to_string(k) + " in " +
                  std::to_string(n) + (n == 1 ? " fold" : " folds");
    EXPECT_NE(r.out.find(chosen + "\n"), std::string::npos) << r.out;

    // predict's AUC from its own calls table.
    const ProgramResult p = runVelmora({example, "predict", "-p", "--model", box.file("m.json")});
    ASSERT_EQ(p.status, 0) << p.err;
    std::istringstream calls(p.out);
    std::string line;
    std::getline(calls, line);
    std::vector<double> means;
    std::vector<int> truths;
    while (std::getline(calls, line)) {
        const std::vector<std::string> fields = fieldsOf(line);
        ASSERT_EQ(fields.size(), 4 + m["voting_records"].get<std::size_t>());
        truths.push_back(std::stoi(fields[1]));
        means.push_back(std::stod(fields[3]));
    }
    // The table prints the mean votes to four decimals; with K pairs voting
    // they are multiples of 1 / (2K), which four decimals keep apart.
    EXPECT_NE(p.err.find("AUC: " + fourDecimals(plainAuc(means, truths)) + " "), std::string::npos)
        << p.err;
}

TEST(Plot, FigureOfEachRunInItsFormat)
{
    ScratchFolder box;
    writeFile(box.file("train.tsv"), kTable);
    const ProgramResult png =
        runVelmora({"train.tsv", "tsp", "-p", "--plot", "pair.png"}, {}, box.path());
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(readFile(box.file("pair.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
    const ProgramResult pdf =
        runVelmora({"train.tsv", "tst", "-p", "--plot", "triplet.PDF"}, {}, box.path());
    ASSERT_EQ(pdf.status, 0) << pdf.err;
    EXPECT_EQ(readFile(box.file("triplet.PDF")).substr(0, 5), "%PDF-");
    const ProgramResult svg =
        runVelmora({"train.tsv", "tsp", "-p", "--k", "1:3", "--plot", "pairs.svg"}, {}, box.path());
    ASSERT_EQ(svg.status, 0) << svg.err;
    const std::string figure = readFile(box.file("pairs.svg"));
    EXPECT_EQ(figure.rfind("<?xml", 0), 0u);
    // K = 1 is chosen (the planted pair alone makes no error): one panel.
    EXPECT_NE(svg.out.find("Pairs used: 1\n"), std::string::npos);
    std::vector<std::string> names = box.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"pair.png", "pairs.svg", "train.tsv", "triplet.PDF"}));
    // Three voting pairs, three panels in a grid of two columns: a wider
    // figure (the PNG header's width, bytes 16 to 19, big-endian).
    const std::string example = std::string(VELMORA_SOURCE_DIR) + "/examples/all_bt_example.tsv";
    ASSERT_EQ(runVelmora({example, "tsp", "-p", "-N", "50", "--plot", box.file("one.png")}).status,
              0);
    ASSERT_EQ(
        runVelmora({example, "tsp", "-p", "-N", "50", "--k", "3", "--plot", box.file("three.png")})
            .status,
        0);
    auto width = [](const std::string& png) {
        return (unsigned char)png[16] << 24 | (unsigned char)png[17] << 16 |
               (unsigned char)png[18] << 8 | (unsigned char)png[19];
    };
    EXPECT_GT(width(readFile(box.file("three.png"))), width(readFile(box.file("one.png"))));
    for (const char* f : {"one.png", "three.png"}) ::unlink(box.file(f).c_str());
    // A run that finds nothing leaves the figure empty.
    writeFile(box.file("flat.tsv"), "class\t0\t1\nA\t1\t1\nB\t1\t1\n");
    const ProgramResult none =
        runVelmora({"flat.tsv", "tsp", "-p", "--plot", "none.svg"}, {}, box.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(readFile(box.file("none.svg")), "");
}

TEST(Options, HelpAndVersion)
{
    const ProgramResult help = runVelmora({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(velmora_test::kUsage, 0), 0u);
    for (const char* word : {"--model FILE", "--plot FILE", "--k K", "--cv K", "--repeats R",
                             "--permutations B", "--seed S", "predict --model FILE"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    EXPECT_EQ(help.err, "");
    // After the algorithm word too (its line comes first), and nothing runs.
    const ProgramResult late = runVelmora({"in.csv", "tsp", "--help"});
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.out, "Performing TSP algorithm\n" + help.out);

    const ProgramResult version = runVelmora({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velmora " VELMORA_TEST_VERSION "\n");
}

}  // namespace
