// The command line:
//   velmora input_filename algorithm [-N num_genes] [-p] [-o output_filename] [-d devicenum]
// with the long options of the extensions after the algorithm word (--model,
// --plot, --k, --cv, --repeats, --seed, --permutations), the algorithm word
// predict for applying a saved model, and velmora --help / --version.
#pragma once

#include "main/OutputFile.h"
#include "parser/SampleLabels.h"

#include <cstdint>
#include <string>

namespace velmora {

enum class Algorithm { Pair = 0, KPairs = 1, Triplet = 2, Predict = 3 };

/// The first K records of the disjoint-pair list vote (--k K), or K is chosen
/// from the odd values of first .. last (--k A:B).
struct VotingPairs {
    unsigned first = 0;  ///< 0: not given
    unsigned last = 0;
    bool ranged = false;  ///< given as A:B
    bool range() const { return ranged; }
};

/// The most permutations, and the most folds of all repeats together, a run
/// may ask for.
constexpr unsigned kMaxRepetitions = 10000000;

struct RunSettings {
    std::string inputFile;
    Algorithm algorithm = Algorithm::Pair;
    int numGenes = 0;         // -N; 1 or more turns the rank-sum filter on
    bool probeNames = false;  // -p
    int device = 0;           // -d, else CUDA_DEVICE, else 0
    bool deviceGiven = false;  // -d was given
    std::string reportFile;    // -o: the last one given

    std::string modelFile;        // --model: written by tsp and tst, read by predict
    std::string plotFile;         // --plot
    VotingPairs votingPairs;      // --k
    bool tieBySecondary = false;  // --tie-break secondary (default: index)
    std::string labelsFile;       // --labels: a sample sheet or a CLS file
    std::string labelColumn;      // --label-column (default: the sheet's second column)
    parse::ClassValues classes;   // --classes A,B
    bool classesGiven = false;
    bool noLabels = false;      // --no-labels (predict)
    unsigned folds = 0;         // --cv; 0: no external cross-validation
    unsigned repeats = 0;       // --repeats; 0: not given (1)
    std::uint64_t seed = 1;     // --seed
    unsigned permutations = 0;  // --permutations
};

/// Where a run writes: the report (standard output or -o), and the model and
/// the figure when asked for. Each target is created when its option is read.
struct RunOutputs {
    OutputFile report;
    OutputFile model;
    OutputFile plot;
    bool open = true;  ///< false: the targets are not touched (another process writes them)
};

enum class ParseOutcome {
    Run,      // settings are complete; go on with the run
    Usage,    // the usage text has been printed; exit status 1
    Failed,   // a one-line error has been printed on standard error; exit status 2
    Answered  // --help or --version has been answered on standard output; exit status 0
};

/// The usage text, on standard output.
void printUsage();

/// The usage text followed by the options of the extensions (--help).
void printHelp();

/// "velmora " and the version (--version).
std::string versionLine();

/// Reads the command line. Prints the algorithm line and one line per option
/// of the usage text on standard output as it goes, getopt's and the option
/// diagnostics on standard error. `cudaDevice` is the value of CUDA_DEVICE
/// (null when unset). -o, --model (for tsp and tst) and --plot open their
/// targets in `outputs`.
ParseOutcome parseCommandLine(int argc, char** argv, const char* cudaDevice, RunSettings& settings,
                              RunOutputs& outputs);

}  // namespace velmora
