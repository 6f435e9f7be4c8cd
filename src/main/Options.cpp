#include "main/Options.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// True when both names lead to one existing file.
bool sameFile(const char* a, const char* b)
{
    struct stat sa {}, sb {};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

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
    optind = 0;
#else
    optind = 1;
#endif
    opterr = 1;
}

}  // namespace

ParseOutcome parseCommandLine(int argc, char** argv, const char* cudaDevice, RunSettings& settings,
                              ReportFile& report)
{
    settings = RunSettings{};
    if (cudaDevice != nullptr) settings.device = toInt(cudaDevice);

    if (argc < 3) {
        printUsage();
        return ParseOutcome::Usage;
    }
    settings.inputFile = argv[1];
    if (!selectAlgorithm(argv[2], settings.algorithm)) {
        std::printf("Invalid algorithm selection '%s'\n", argv[2]);
        printUsage();
        return ParseOutcome::Usage;
    }

    // The options come after the two positional arguments; the scanner sees
    // the algorithm word as the program name.
    resetOptionScanner();
    int option;
    while ((option = getopt(argc - 2, argv + 2, "N:o:d:p")) != -1) {
        switch (option) {
        case 'N':
            settings.numGenes = toInt(optarg);
            std::printf("Filtering for top %d differentially expressed genes\n", settings.numGenes);
            break;
        case 'o': {
            std::string error;
            // Opening the report empties the file: never the input's.
            if (sameFile(optarg, settings.inputFile.c_str())) {
                std::fflush(stdout);
                std::fprintf(stderr, "velmora: output file '%s' is the input file '%s'\n", optarg,
                             settings.inputFile.c_str());
                return ParseOutcome::Failed;
            }
            if (!report.open(optarg, error)) {
                std::fflush(stdout);
                std::fprintf(stderr, "velmora: %s\n", error.c_str());
                return ParseOutcome::Failed;
            }
            std::printf("Set output file to be '%s'\n", optarg);
            break;
        }
        case 'd':
            settings.device = toInt(optarg);
            std::printf("Set device num to be %d\n", settings.device);
            break;
        case 'p':
            settings.probeNames = true;
            std::puts("Looking for probe names in input file");
            break;
        default: {
            // getopt has already printed its own diagnostic.
            const int code = optopt & 0xff;
            std::fflush(stdout);
            if (optopt == 'N' || optopt == 'o' || optopt == 'd')
                std::fprintf(stderr, "Option -%c requires an argument.\n", optopt);
            else if (std::isprint(code))
                std::fprintf(stderr, "Unknown option `-%c'.\n", code);
            else
                std::fprintf(stderr, "Unknown option character `\\x%x'.\n", code);
            printUsage();
            return ParseOutcome::Usage;
        }
        }
    }
    return ParseOutcome::Run;
}

}  // namespace velmora
