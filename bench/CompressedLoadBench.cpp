#include "CompressedLoadBench.h"

#include "common/Gzip.h"
#include "common/ThreadPool.h"
#include "parser/FileParser.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

bool writeCompressed(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return false;
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (!done) return false;
    std::ofstream file(to, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file);
}

double loadSeconds(const std::string& path, ThreadPool& pool, Inflater inflater)
{
    parse::LoadOptions options;
    options.pool = &pool;
    options.inflater = inflater;
    const auto t0 = Clock::now();
    FileParser<float> parser(path, true, false, options);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (parser.Rows() < 1) std::printf("  (no rows read from '%s')\n", path.c_str());
    return s;
}

}  // namespace

void runCompressedLoadingBenchmark(const std::string& path, const Options& options)
{
    namespace fs = std::filesystem;
    if (!fs::exists(path)) {
        std::printf("\n(compressed loading skipped: '%s' not found)\n", path.c_str());
        return;
    }
    const fs::path scratch =
        fs::temp_directory_path() / ("velmora_bench_" + std::to_string(::getpid()) + "_" +
                                     fs::path(path).filename().string() + ".gz");
    if (!writeCompressed(path, scratch.string())) {
        std::printf("\n(compressed loading skipped: cannot write '%s')\n", scratch.c_str());
        std::error_code ec;
        fs::remove(scratch, ec);
        return;
    }
    const double plainMb = static_cast<double>(fs::file_size(path)) / 1e6;
    const double gzMb = static_cast<double>(fs::file_size(scratch)) / 1e6;
    const unsigned all = options.threads == 0 ? ThreadPool::defaultThreads() : options.threads;
    heading("Loading a .gz of " + fs::path(path).filename().string() + " (" +
            std::to_string(plainMb).substr(0, 5) + " MB, " + std::to_string(gzMb).substr(0, 4) +
            " MB compressed) against the plain file; best of " +
            std::to_string(std::max(3u, options.repeats) * 3) + ", taking turns");
    std::printf("    %-8s %10s %16s %20s   %s\n", "threads", "plain", "gz, zlib stream",
                velmora::haveLibdeflate() ? "gz, libdeflate whole" : "(no libdeflate)",
                "default engine / plain");

    std::vector<unsigned> threadCounts = {1, 2, all};
    std::sort(threadCounts.begin(), threadCounts.end());
    threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());
    const unsigned repeats = std::max(3u, options.repeats) * 3;
    double allRatio = 0;
    for (unsigned threads : threadCounts) {
        ThreadPool pool(threads);
        double plain = 1e300, zlib = 1e300, whole = 1e300, automatic = 1e300;
        // One untimed round, then the loads in turn.
        for (unsigned r = 0; r <= repeats; ++r) {
            const double p = loadSeconds(path, pool, Inflater::Auto);
            const double z = loadSeconds(scratch.string(), pool, Inflater::Zlib);
            const double w = velmora::haveLibdeflate()
                                 ? loadSeconds(scratch.string(), pool, Inflater::Libdeflate)
                                 : 1e300;
            const double a = loadSeconds(scratch.string(), pool, Inflater::Auto);
            if (r == 0) continue;
            plain = std::min(plain, p);
            zlib = std::min(zlib, z);
            whole = std::min(whole, w);
            automatic = std::min(automatic, a);
        }
        const double ratio = automatic / plain;
        if (threads == all) allRatio = ratio;
        std::printf("    %-8u %8.1f ms %8.1f ms x%4.1f", threads, plain * 1e3, zlib * 1e3,
                    zlib / plain);
        if (velmora::haveLibdeflate())
            std::printf(" %10.1f ms x%4.1f", whole * 1e3, whole / plain);
        else
            std::printf(" %18s", "-");
        std::printf("   x%4.2f\n", ratio);
    }
    std::printf(
        "  target: a .gz loads in at most twice the plain time (all %u threads, default "
        "engine): x%.2f, %s\n",
        all, allRatio, allRatio <= 2.0 ? "met" : "NOT met");
    std::error_code ec;
    fs::remove(scratch, ec);
}

}  // namespace bench
}  // namespace velmora
