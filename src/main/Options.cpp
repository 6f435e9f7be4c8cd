/*
 * Turns the command line into a RunSettings and opens the outputs that it names. parseCommandLine
 * first scans the options without acting on them to learn whether any extension is asked for, then
 * scans again to store the values, and last checks how they combine. That first answer decides
 * when files are opened: a plain run opens its report as soon as -o is read, an extended run waits
 * until the options are known to be valid together. Both scans share getopt's global state, which
 * has to be reset before each of them.
 */
#include "main/Options.h"

#include "common/QuotedText.h"
#include "main/OutputTargets.h"
#include "parser/SampleLabels.h"
#include "plot/Plot.h"

#include <getopt.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

void printUsage()
{
    std::puts("Usage: velmora input_filename algorithm [-N num_genes] [-p] [-o output_filename] "
              "[-d devicenum]\n");
    std::puts("\tinput_filename (required)\t\tcomma or TAB-delimited file of expression data");
    std::puts("\talgorithm (required)\t\t\tmust be one of the following: tsp, tst");
    std::puts("\t-N num_genes (optional)\t\t\tFilter for the top differentially expressed genes");
    std::puts("\t-p (optional)\t\t\t\tLook for probe names in input file (row headers)");
    std::puts("\t-o output_filename (optional)\t\tWrite output to this filename");
    std::puts("\t-d device_num (optional)\t\tUse GPU device device_num (defaults to 0)");
    std::printf("\n");
}

namespace {

// atoi without its undefined behaviour: values beyond the range of int are
// clamped to it.
int toInt(const char* text)
{
    // Text without leading digits gives 0 and trailing text is ignored: "abc" is 0 and "12x" is
    // 12. strtol itself stops at the limits of long, so the clamps below also cover longer
    // numbers.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Accepts the words all in lower case or all in upper case, not mixed. On a match it prints the
// progress line at once; otherwise algorithm is left unchanged.
bool selectAlgorithm(const char* word, Algorithm& algorithm)
{
    if (std::strcmp(word, "tsp") == 0 || std::strcmp(word, "TSP") == 0) {
        std::puts("Performing TSP algorithm");
        algorithm = Algorithm::Pair;
        return true;
    }
    if (std::strcmp(word, "ktsp") == 0 || std::strcmp(word, "KTSP") == 0) {
        std::puts("Performing kTSP algorithm");
        algorithm = Algorithm::KPairs;
        return true;
    }
    if (std::strcmp(word, "tst") == 0 || std::strcmp(word, "TST") == 0) {
        std::puts("Performing TST algorithm");
        algorithm = Algorithm::Triplet;
        return true;
    }
    return false;
}

// Restarts getopt's scan, so the scanner can be run more than once in a process.
void resetOptionScanner()
{
#ifdef __GLIBC__
    // In glibc, 0 makes getopt start afresh, including its internal position inside a group of
    // short options; setting 1 would not reset that.
    optind = 0;
#else
    optind = 1;
#endif
    // Restores getopt's own messages, which asksForExtensions turns off for its silent scan.
    opterr = 1;
}

// The long options of the extensions; their codes lie past every character.
enum LongOption {
    // The order matters: the error branch of parseCommandLine takes the codes from ModelOption to
    // TieBreakOption as options with an argument and those from HelpOption on as options without
    // one. A new option has to go into the matching group.
    ModelOption = 256,
    PlotOption,
    VotingOption,
    FoldsOption,
    RepeatsOption,
    SeedOption,
    PermutationsOption,
    LabelsOption,
    LabelColumnOption,
    ClassesOption,
    TieBreakOption,
    HelpOption,
    VersionOption,
    NoLabelsOption,
};

// The null third field makes getopt_long return the code in the fourth. The all-zero entry ends
// the table and must stay last.
const option kLongOptions[] = {
    {"model", required_argument, nullptr, ModelOption},
    {"plot", required_argument, nullptr, PlotOption},
    {"k", required_argument, nullptr, VotingOption},
    {"cv", required_argument, nullptr, FoldsOption},
    {"repeats", required_argument, nullptr, RepeatsOption},
    {"seed", required_argument, nullptr, SeedOption},
    {"permutations", required_argument, nullptr, PermutationsOption},
    {"labels", required_argument, nullptr, LabelsOption},
    {"label-column", required_argument, nullptr, LabelColumnOption},
    {"classes", required_argument, nullptr, ClassesOption},
    {"tie-break", required_argument, nullptr, TieBreakOption},
    {"no-labels", no_argument, nullptr, NoLabelsOption},
    {"help", no_argument, nullptr, HelpOption},
    {"version", no_argument, nullptr, VersionOption},
    {nullptr, 0, nullptr, 0},
};

const char* longName(int code)
{
    // The closing entry has a null name and is passed over, so an unknown code gives an empty
    // string and never a null pointer.
    for (const option& o : kLongOptions)
        if (o.name != nullptr && o.val == code) return o.name;
    return "";
}

// A one-line error of an option's value or use (exit status 2).
ParseOutcome failed(const std::string& message)
{
    // Flushes the progress lines first, so that the error appears after them when both streams
    // share a terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "velmora: %s\n", message.c_str());
    return ParseOutcome::Failed;
}

// A whole number written with digits only, no larger than limit.
bool wholeNumber(const char* text, std::uint64_t limit, std::uint64_t& value)
{
    // An empty text is refused here, because the loop below would accept it as 0. Signs, spaces
    // and decimal points fail the digit test.
    if (*text == '\0') return false;
    value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        // Tests for overflow before multiplying. With a limit of 1000000000 and value at
        // 100000000, a further digit 0 passes, as (1000000000 - 0) / 10 is 100000000, while a
        // digit 1 gives 99999999 and is refused. The limit must be at least 9, or the subtraction
        // could wrap.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// A count of at least `least`, at most a billion.
bool countAtLeast(const char* text, unsigned least, unsigned& count)
{
    std::uint64_t value = 0;
    // On failure count keeps its earlier value. The limit of a billion also makes the cast to
    // unsigned lossless.
    if (!wholeNumber(text, 1000000000u, value) || value < least) return false;
    count = static_cast<unsigned>(value);
    return true;
}

// --k K or --k A:B.
bool votingPairs(const char* text, VotingPairs& k)
{
    // "5" sets first and last to 5, and "3:9" sets 3 and 9 and marks a range. "5:" fails on its
    // empty second part and "1:2:3" on the colon left in "2:3". Odd numbers and reversed ranges
    // are judged later, in checkCombinations.
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        if (!countAtLeast(text, 1, k.first)) return false;
        k.last = k.first;
        return true;
    }
    const std::string first(text, colon);
    k.ranged = true;
    return countAtLeast(first.c_str(), 1, k.first) && countAtLeast(colon + 1, 1, k.last);
}

// Opens the report of the plain command line when -o is read; never the
// input file.
bool openReportNow(OutputFile& target, bool open, const char* name, const RunSettings& settings,
                   std::string& error)
{
    // With opening switched off, the option is accepted without touching or comparing any file.
    if (!open) return true;
    // Must come before the open, which empties the target: with the report and the input in one
    // file, the data would be gone before it is read.
    if (sameFile(name, settings.inputFile)) {
        error = "output file " + quotedName(name) + " is the input file " +
                quotedName(settings.inputFile);
        return false;
    }
    return target.open(name, error, "output file", OpenTarget::Now);
}

// The outputs of a run with extensions, once every option has been read:
// checked against each other and against the inputs, then opened to be put
// in place only when the run is complete (an existing file stays as it is
// until then).
bool openOutputsAtPublish(const RunSettings& s, RunOutputs& outputs, std::string& error)
{
    // The model file changes sides: a training run writes it, a prediction reads it. It is
    // therefore listed among the targets here or among the inputs below.
    const bool writesModel = s.algorithm != Algorithm::Predict && !s.modelFile.empty();
    std::vector<NamedFile> targets;
    if (!s.reportFile.empty()) targets.push_back({"output file", s.reportFile});
    if (writesModel) targets.push_back({"model file", s.modelFile});
    if (!s.plotFile.empty()) targets.push_back({"plot file", s.plotFile});
    std::vector<NamedFile> inputs = {{"the input file", s.inputFile}};
    if (!s.labelsFile.empty()) inputs.push_back({"the labels file", s.labelsFile});
    if (s.algorithm == Algorithm::Predict && !s.modelFile.empty())
        inputs.push_back({"the model file", s.modelFile});
    // An empty text means no clash. The check comes before any file is opened, and it is made even
    // when opening is switched off.
    error = clashOf(targets, inputs);
    if (!error.empty()) return false;
    if (!outputs.open) return true;
    // A report for standard output is held too, so that a run whose other
    // outputs fail prints none.
    if (s.reportFile.empty()
            ? !outputs.report.holdStandardOutput(error)
            : !outputs.report.open(s.reportFile, error, "output file", OpenTarget::AtPublish))
        return false;
    // Each failed open ends the function with the reason in error, so the plot file is not opened
    // once the model file has failed.
    if (writesModel && !outputs.model.open(s.modelFile, error, "model file", OpenTarget::AtPublish))
        return false;
    if (!s.plotFile.empty() &&
        !outputs.plot.open(s.plotFile, error, "plot file", OpenTarget::AtPublish))
        return false;
    return true;
}

// True when the command line asks for an extension (a long option, or the
// word predict): read without effects, before the real reading.
bool asksForExtensions(int argc, char** argv)
{
    // Reads argv[2], so the caller must have made sure that there are at least three arguments.
    if (std::strcmp(argv[2], "predict") == 0) return true;
    resetOptionScanner();
    // Silences getopt during this scan; otherwise a wrong option would be reported here and again
    // in the real scan.
    opterr = 0;
    bool asked = false;
    int option;
    // Uses the same argument window and option tables as the real scan, so the two agree on which
    // words are options and which are values. Short options and the error code '?' are below 256
    // and do not count as extensions.
    while ((option = getopt_long(argc - 2, argv + 2, "N:o:d:p", kLongOptions, nullptr)) != -1)
        if (option >= ModelOption) asked = true;
    resetOptionScanner();
    return asked;
}

const char* algorithmWord(Algorithm a)
{
    switch (a) {
    case Algorithm::Pair:
        return "tsp";
    case Algorithm::KPairs:
        return "ktsp";
    case Algorithm::Triplet:
        return "tst";
    case Algorithm::Predict:
        return "predict";
    }
    return "";
}

// The extension options that do not apply to the algorithm, in one line.
ParseOutcome checkCombinations(const RunSettings& s)
{
    const std::string word = algorithmWord(s.algorithm);
    // ktsp is left out on purpose of the test below: it takes neither cross-validation nor
    // permutations.
    const bool search = s.algorithm == Algorithm::Pair || s.algorithm == Algorithm::Triplet;
    // Reports the first broken rule and stops. These tests need the finished settings, because an
    // option may come before or after the one it depends on.
    if (s.algorithm == Algorithm::Predict) {
        if (s.modelFile.empty()) return failed("predict needs --model FILE, the model to apply");
        if (s.numGenes != 0)
            return failed("-N does not apply to predict (the model keeps its genes)");
        if (s.deviceGiven) return failed("-d does not apply to predict");
        if (s.votingPairs.range()) return failed("--k of predict takes one number, not a range");
    }
    // --plot and --model are checked as they are read, before their files are opened.
    if (s.votingPairs.first != 0 && s.algorithm != Algorithm::Pair &&
        s.algorithm != Algorithm::Predict)
        return failed("--k applies to tsp and predict, not " + word);
    // Names the first of the three options that is set, in the order --cv, --repeats,
    // --permutations.
    if (!search && (s.folds != 0 || s.repeats != 0 || s.permutations != 0))
        return failed(std::string(s.folds != 0     ? "--cv"
                                  : s.repeats != 0 ? "--repeats"
                                                   : "--permutations") +
                      " applies to tsp and tst, not " + word);
    // Relies on 0 meaning "not given": --repeats takes at least 1 and --cv at least 2.
    if (s.repeats != 0 && s.folds == 0) return failed("--repeats needs --cv");
    if (s.algorithm == Algorithm::KPairs && !s.labelsFile.empty())
        return failed("--labels applies to tsp, tst and predict, not ktsp");
    if (s.labelsFile.empty() && !s.labelColumn.empty())
        return failed("--label-column needs --labels, the sample sheet it names a column of");
    if (s.labelsFile.empty() && s.classesGiven)
        return failed("--classes needs --labels, the sample sheet or CLS file of the classes");
    if (s.noLabels && s.algorithm != Algorithm::Predict)
        return failed("--no-labels applies to predict, not " + word +
                      " (a training run needs its labels)");
    if (s.noLabels && !s.labelsFile.empty())
        return failed("--no-labels and --labels say different things: give one of them");
    if (s.tieBySecondary && s.algorithm != Algorithm::Pair)
        return failed("--tie-break applies to tsp, not " + word);
    if (s.permutations > kMaxRepetitions)
        return failed("--permutations " + std::to_string(s.permutations) +
                      " is more than the maximum of " + std::to_string(kMaxRepetitions));
    // Both counts can reach a billion, and their product of 10^18 fits in 64 bits but not in 32. A
    // missing --repeats counts as one round, so --cv 10 alone is 10 folds.
    const std::uint64_t folds = std::uint64_t(s.folds) * (s.repeats != 0 ? s.repeats : 1);
    if (folds > kMaxRepetitions)
        return failed("--cv " + std::to_string(s.folds) + " with --repeats " +
                      std::to_string(s.repeats) + " learns " + std::to_string(folds) +
                      " folds, more than the maximum of " + std::to_string(kMaxRepetitions));
    if (s.algorithm == Algorithm::Pair && s.votingPairs.first != 0) {
        const VotingPairs& k = s.votingPairs;
        // Only a single K has to be odd; a range may start or end on an even number.
        if (!k.range() && k.first % 2 == 0)
            return failed("--k " + std::to_string(k.first) +
                          ": k-TSP votes with an odd number of pairs");
        // Comes before the search for an odd number, so that 9:3 is called reversed and not empty
        // of odd numbers.
        if (k.first > k.last)
            return failed("--k " + std::to_string(k.first) + ":" + std::to_string(k.last) +
                          " is a reversed range");
        // Setting the lowest bit gives the smallest odd number not below first. For 4:4 that is 5,
        // beyond the end, so the range is refused; for 4:6 it is 5 and the range stands.
        if (k.range() && (k.first | 1u) > k.last)
            return failed("--k " + std::to_string(k.first) + ":" + std::to_string(k.last) +
                          " holds no odd number");
    }
    return ParseOutcome::Run;
}

}  // namespace

void printHelp()
{
    printUsage();
    std::puts("Options of the extensions (after the algorithm word):");
    std::puts("\t--model FILE\t\t\t\ttsp, tst: write the learned classifier to FILE (JSON)");
    std::puts("\t--plot FILE\t\t\t\ttsp, tst, predict: draw the classifier (or the new samples on");
    std::puts("\t\t\t\t\t\tits pairs) to FILE (.svg, .png or .pdf)");
    std::puts("\t--k K | --k A:B\t\t\t\ttsp: a k-TSP classifier of the first K pairs (K odd),");
    std::puts("\t\t\t\t\t\tor the odd K from A to B of lowest error");
    std::puts("\t--cv K\t\t\t\t\ttsp, tst: K-fold cross-validation that relearns every fold");
    std::puts("\t--repeats R\t\t\t\twith --cv: R repetitions on other folds (default 1)");
    std::puts(
        "\t--permutations B\t\t\ttsp, tst: permutation test of the best score, B label "
        "permutations");
    std::puts("\t--seed S\t\t\t\tseed of the folds and permutations (default 1)");
    std::puts("\t--labels FILE\t\t\t\tthe classes from a sample sheet or a CLS file; the table");
    std::puts("\t\t\t\t\t\tthen has a header line of sample names and no label line");
    std::puts(
        "\t--label-column NAME\t\t\twith --labels: the sheet's class column (default: the second)");
    std::puts(
        "\t--classes A,B\t\t\t\twith --labels: the values of class 0 and class 1 (default 0,1)");
    std::puts("\t--tie-break index|secondary\t\ttsp: pairs of equal primary score in the search's");
    std::puts("\t\t\t\t\t\torder (default), or the larger secondary score first");
    std::puts("Applying a saved classifier:");
    std::puts("\tvelmora input_filename predict --model FILE [-p] [-o output_filename] [--k K]");
    std::puts("\t\t[--plot FILE]");
    std::puts(
        "\t\t[--labels FILE | --no-labels]\t\tNA in the label line: a sample of unknown class;");
    std::puts("\t\t\t\t\t\t--no-labels: the table has no label line");
    std::puts("Also: velmora --help, velmora --version");
}

std::string versionLine() { return std::string("velmora ") + VELMORA_VERSION; }

// Returns Run when the program should go on, Answered after a help or version text, Usage after
// the usage text, and Failed after a one-line error. Only after Run are the settings complete and
// checked. Files are opened along the way only if outputs.open is set.
ParseOutcome parseCommandLine(int argc, char** argv, const char* cudaDevice, RunSettings& settings,
                              RunOutputs& outputs)
{
    // Clears what an earlier call may have left, since the option checks take 0 and empty text as
    // "not given".
    settings = RunSettings{};
    // A default that -d can override later. deviceGiven stays false here, so a prediction refuses
    // an explicit -d but not this value.
    if (cudaDevice != nullptr) settings.device = toInt(cudaDevice);

    // velmora --help and velmora --version, with or without more words.
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        printHelp();
        return ParseOutcome::Answered;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(versionLine().c_str());
        return ParseOutcome::Answered;
    }
    // Three words are the least that can work: program, input file and algorithm. Everything below
    // may therefore read argv[2].
    if (argc < 3) {
        printUsage();
        return ParseOutcome::Usage;
    }
    settings.inputFile = argv[1];
    // Tested apart from the other words because it must print no progress line; it is accepted in
    // lower case only.
    if (std::strcmp(argv[2], "predict") == 0) {
        settings.algorithm = Algorithm::Predict;
    } else if (!selectAlgorithm(argv[2], settings.algorithm)) {
        std::printf("Invalid algorithm selection '%s'\n", argv[2]);
        printUsage();
        return ParseOutcome::Usage;
    }
    // A prediction writes its table to standard output: no progress lines.
    const bool quiet = settings.algorithm == Algorithm::Predict;
    // Has to be known before the real scan, because -o may stand ahead of the first long option
    // and must not empty its file in an extended run.
    const bool extended = asksForExtensions(argc, argv);

    // The options come after the two positional arguments; the scanner sees
    // the algorithm word as the program name.
    resetOptionScanner();
    int option;
    std::string error;
    while ((option = getopt_long(argc - 2, argv + 2, "N:o:d:p", kLongOptions, nullptr)) != -1) {
        switch (option) {
        case 'N':
            // Read leniently, unlike the counts of the long options: "-N 50x" filters for 50
            // genes.
            settings.numGenes = toInt(optarg);
            if (!quiet)
                std::printf("Filtering for top %d differentially expressed genes\n",
                            settings.numGenes);
            break;
        case 'o': {
            // The plain command line's report is emptied when -o is read; a
            // run with extensions opens all its outputs once they are known.
            settings.reportFile = optarg;
            // A plain run fails right here if the report cannot be opened, before any later option
            // is read.
            if (!extended && !openReportNow(outputs.report, outputs.open, optarg, settings, error))
                return failed(error);
            if (!quiet) std::printf("Set output file to be '%s'\n", optarg);
            break;
        }
        case 'd':
            settings.device = toInt(optarg);
            settings.deviceGiven = true;
            if (!quiet) std::printf("Set device num to be %d\n", settings.device);
            break;
        case 'p':
            settings.probeNames = true;
            if (!quiet) std::puts("Looking for probe names in input file");
            break;
        case ModelOption:
            settings.modelFile = optarg;
            if (settings.modelFile.empty()) return failed("--model needs a file name");
            // The algorithm is already set when options are read, because its word stands at a
            // fixed place before them.
            if (settings.algorithm == Algorithm::KPairs)
                return failed("--model applies to tsp, tst and predict, not ktsp");
            break;
        case PlotOption: {
            plot::Format format;
            // Checks the name only; the format found is dropped and worked out again from the
            // stored name when the figure is drawn.
            if (!plot::formatForPath(optarg, format))
                return failed(std::string("--plot '") + optarg +
                              "': the figure's format comes from the file's extension, one of " +
                              plot::supportedExtensions());
            settings.plotFile = optarg;
            if (settings.algorithm == Algorithm::KPairs)
                return failed("--plot applies to tsp, tst and predict, not ktsp");
            break;
        }
        case VotingOption:
            if (!votingPairs(optarg, settings.votingPairs))
                return failed(std::string("--k '") + optarg +
                              "' is not a number of pairs K >= 1 or a range A:B");
            break;
        case FoldsOption:
            // A single fold would leave no samples to learn from, so 2 is the least.
            if (!countAtLeast(optarg, 2, settings.folds))
                return failed(std::string("--cv '") + optarg +
                              "' is not a number of folds of at least 2");
            break;
        case RepeatsOption:
            if (!countAtLeast(optarg, 1, settings.repeats))
                return failed(std::string("--repeats '") + optarg +
                              "' is not a number of repetitions of at least 1");
            break;
        case SeedOption:
            // The limit is the largest 64-bit value, so any seed that fits the field is accepted,
            // 0 included.
            if (!wholeNumber(optarg, ~std::uint64_t(0), settings.seed))
                return failed(std::string("--seed '") + optarg +
                              "' is not a whole number from 0 to 18446744073709551615");
            break;
        case PermutationsOption:
            if (!countAtLeast(optarg, 1, settings.permutations))
                return failed(std::string("--permutations '") + optarg +
                              "' is not a number of permutations of at least 1");
            break;
        case LabelsOption:
            settings.labelsFile = optarg;
            if (settings.labelsFile.empty()) return failed("--labels needs a file name");
            break;
        case LabelColumnOption:
            settings.labelColumn = optarg;
            if (settings.labelColumn.empty()) return failed("--label-column needs a column name");
            break;
        case ClassesOption: {
            std::string reason;
            // The parser supplies the reason for a refusal, which is added to the option's own
            // text. classesGiven records that the option was used, so that --classes without
            // --labels can be refused.
            if (!parse::parseClassValues(optarg, settings.classes, reason))
                return failed(std::string("--classes '") + optarg + "': " + reason);
            settings.classesGiven = true;
            break;
        }
        case NoLabelsOption:
            settings.noLabels = true;
            break;
        case TieBreakOption:
            if (std::strcmp(optarg, "index") == 0)
                settings.tieBySecondary = false;
            else if (std::strcmp(optarg, "secondary") == 0)
                settings.tieBySecondary = true;
            else
                return failed(std::string("--tie-break '") + optarg +
                              "' is neither 'index' nor 'secondary'");
            break;
        case HelpOption:
            // Ends the scan at once, leaving later options unread. As --help is itself a long
            // option, the run counts as extended, so an earlier -o has not opened its file.
            printHelp();
            return ParseOutcome::Answered;
        case VersionOption:
            std::puts(versionLine().c_str());
            return ParseOutcome::Answered;
        default: {
            // getopt has already printed its own diagnostic.
            const int code = optopt & 0xff;
            std::fflush(stdout);
            // The branches depend on what getopt leaves in optopt: the letter of a short option,
            // the code of a known long option used wrongly, or 0 for a long option that it could
            // not match.
            if (optopt == 'N' || optopt == 'o' || optopt == 'd')
                std::fprintf(stderr, "Option -%c requires an argument.\n", optopt);
            else if (optopt >= ModelOption && optopt <= TieBreakOption)
                std::fprintf(stderr, "Option --%s requires an argument.\n", longName(optopt));
            else if (optopt >= HelpOption)
                std::fprintf(stderr, "Option --%s takes no argument.\n", longName(optopt));
            else if (optopt == 0) {
                // An unknown or ambiguous long option: the word itself.
                std::string word = argv[2 + optind - 1];
                // optind counts from argv + 2 and has already moved past the bad word, hence the
                // index 2 + optind - 1. Cutting at '=' turns "--foo=3" into "--foo"; without a '='
                // the word stays whole.
                word = word.substr(0, word.find('='));
                std::fprintf(stderr, "Unknown option `%s'.\n", word.c_str());
            } else if (std::isprint(code))
                std::fprintf(stderr, "Unknown option `-%c'.\n", code);
            else
                std::fprintf(stderr, "Unknown option character `\\x%x'.\n", code);
            printUsage();
            return ParseOutcome::Usage;
        }
        }
    }
    const ParseOutcome combined = checkCombinations(settings);
    // A plain run stops here, as its report was opened when -o was read. A broken combination also
    // returns here, before an extended run has opened any output.
    if (combined != ParseOutcome::Run || !extended) return combined;
    if (!openOutputsAtPublish(settings, outputs, error)) return failed(error);
    return ParseOutcome::Run;
}

}  // namespace velmora
