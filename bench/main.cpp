// velmora_bench: speed of the compute kernels (and, as stages are added, of
// the whole pipeline) on generated data of realistic shape.
//
//   velmora_bench [--quick] [--threads N] [--repeats N] [--table FILE] [--no-kernels]
#include "BenchSupport.h"
#include "error/GeneralException.h"
#include "KernelBench.h"
#include "PipelineBench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    velmora::bench::Options options;
    std::string table = std::string(VELMORA_SOURCE_DIR) + "/../shared/data/all_bt.tsv";
    bool kernels = true;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--no-kernels") {
            kernels = false;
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
            std::fprintf(stderr, "usage: velmora_bench [--quick] [--threads N] [--repeats N] [--table FILE] "
                                 "[--no-kernels]\n");
            return 2;
        }
    }
    try {
        if (kernels) velmora::bench::runKernelBenchmarks(options);
        velmora::bench::runPipelineBenchmark(table, options);
        velmora::bench::runLoadingBenchmark(table, options);
    } catch (const GeneralException& e) {
        std::fprintf(stderr, "velmora_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
