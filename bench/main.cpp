// velmora_bench: speed of the compute kernels, of the whole pipeline, of
// loading (plain and compressed), of the pair search and of the validations,
// on generated data of realistic shape and on the real tables.
//
//   velmora_bench [--quick] [--threads N] [--repeats N] [--table FILE] [--no-kernels]
//                 [--no-search] [--no-cluster] [--loading-only] [--no-triplets]
//                 [--triplets-only] [--tst-matrix-unfiltered]
//
// velmora_bench --child ... is one of the measured child processes the search
// figures start (SearchBench.h).
#include "BenchSupport.h"
#include "ChildProcess.h"
#include "CompressedLoadBench.h"
#include "KernelBench.h"
#include "PipelineBench.h"
#include "SearchBench.h"
#include "TripletBench.h"
#include "error/GeneralException.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "triplets") == 0)
        return velmora::bench::runTripletChild(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return velmora::bench::runBenchChild(argc, argv);
    velmora::bench::Options options;
    std::string table = std::string(VELMORA_SOURCE_DIR) + "/../shared/data/all_bt.tsv";
    bool kernels = true;
    bool searches = true;
    bool loadingOnly = false;
    bool triplets = true;
    bool pipeline = true;
    bool measureMatrix = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--no-kernels") {
            kernels = false;
        } else if (arg == "--no-search") {
            searches = false;
        } else if (arg == "--loading-only") {
            loadingOnly = true;
            kernels = false;
            searches = false;
            triplets = false;
        } else if (arg == "--triplets-only") {
            kernels = false;
            searches = false;
            pipeline = false;
        } else if (arg == "--no-triplets") {
            triplets = false;
        } else if (arg == "--tst-matrix-unfiltered") {
            measureMatrix = true;
        } else if (arg == "--no-cluster") {
            options.cluster = false;
        } else if (arg == "--table" && a + 1 < argc) {
            table = argv[++a];
        } else if ((arg == "--threads" || arg == "--repeats") && a + 1 < argc) {
            const long v = std::strtol(argv[++a], nullptr, 10);
            if (v < 1) {
                std::fprintf(stderr, "velmora_bench: %s needs a number >= 1\n", arg.c_str());
                return 2;
            }
            (arg == "--threads" ? options.threads : options.repeats) = static_cast<unsigned>(v);
        } else {
            std::fprintf(
                stderr,
                "usage: velmora_bench [--quick] [--threads N] [--repeats N] [--table FILE] "
                "[--no-kernels] [--no-search] [--no-cluster] [--loading-only] [--no-triplets] "
                "[--triplets-only] [--tst-matrix-unfiltered]\n");
            return 2;
        }
    }
    // Before anything is allocated or any thread started: the launcher's
    // children must not inherit a large image (ChildProcess.h).
    if ((searches || triplets) && !velmora::bench::startLauncher(options.threads))
        std::fprintf(stderr,
                     "velmora_bench: cannot start child processes; the search figures "
                     "are left out\n");
    int status = 0;
    try {
        if (kernels) velmora::bench::runKernelBenchmarks(options);
        if (pipeline) {
            if (!loadingOnly) velmora::bench::runPipelineBenchmark(table, options);
            velmora::bench::runLoadingBenchmark(table, options);
            velmora::bench::runCompressedLoadingBenchmark(table, options);
        }
        if (searches) velmora::bench::runSearchBenchmarks(table, options);
        if (triplets) velmora::bench::runTripletBenchmarks(table, options, measureMatrix);
    } catch (const GeneralException& e) {
        std::fprintf(stderr, "velmora_bench: %s\n", e.what());
        status = 1;
    }
    velmora::bench::stopLauncher();
    return status;
}
