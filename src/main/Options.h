// The command line: velmora input_filename algorithm [-N num_genes] [-p]
// [-o output_filename] [-d devicenum]
#pragma once

#include "main/ReportFile.h"

#include <string>

namespace velmora {

enum class Algorithm { Pair = 0, KPairs = 1, Triplet = 2 };

struct RunSettings {
    std::string inputFile;
    Algorithm algorithm = Algorithm::Pair;
    int numGenes = 0;         // -N; 1 or more turns the rank-sum filter on
    bool probeNames = false;  // -p
    int device = 0;           // -d, else CUDA_DEVICE, else 0
};

enum class ParseOutcome {
    Run,     // settings are complete; go on with the run
    Usage,   // the usage text has been printed; exit status 1
    Failed,  // a one-line error has been printed on standard error; exit status 2
};

/// The usage text, on standard output.
void printUsage();

/// Reads the command line. Prints the algorithm line and one line per option
/// on standard output as it goes, getopt's and the option diagnostics on
/// standard error. `cudaDevice` is the value of CUDA_DEVICE (null when unset).
/// An -o option makes `report` write to that file.
ParseOutcome parseCommandLine(int argc, char** argv, const char* cudaDevice, RunSettings& settings,
                              ReportFile& report);

}  // namespace velmora
