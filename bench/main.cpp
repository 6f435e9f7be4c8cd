// velmora_bench: speed of the compute kernels (and, as stages are added, of
// the whole pipeline) on generated data of realistic shape.
//
//   velmora_bench [--quick] [--threads N] [--repeats N]
#include "BenchSupport.h"
#include "KernelBench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    velmora::bench::Options options;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--quick") {
            options.quick = true;
        } else if ((arg == "--threads" || arg == "--repeats") && a + 1 < argc) {
            const long v = std::strtol(argv[++a], nullptr, 10);
            if (v < 1) {
                std::fprintf(stderr, "velmora_bench: %s needs a number >= 1\n", arg.c_str());
                return 2;
            }
            (arg == "--threads" ? options.threads : options.repeats) = static_cast<unsigned>(v);
        } else {
            std::fprintf(stderr, "usage: velmora_bench [--quick] [--threads N] [--repeats N]\n");
            return 2;
        }
    }
    velmora::bench::runKernelBenchmarks(options);
    return 0;
}
