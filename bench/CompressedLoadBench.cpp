#include "CompressedLoadBench.h"

#include "common/Gzip.h"
#include "common/ThreadPool.h"
#include "parser/FileParser.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora {
namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Raw deflate data of text at level 6 (gzip's default); false when zlib fails.
bool deflateRaw(const std::string& text, std::string& body)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    body.assign(deflateBound(&z, static_cast<uLong>(text.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&body[0]);
    z.avail_out = static_cast<uInt>(body.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    body.resize(body.size() - z.avail_out);
    deflateEnd(&z);
    return done;
}

void appendLittle(std::string& out, std::uint32_t v, int bytes)
{
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}

std::uint32_t crcOf(const std::string& text)
{
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// One gzip member (as gzip -6 writes it), or BGZF (as bgzip writes it:
// members of 65,280 bytes of text, each with its size in an extra field, and
// an empty member at the end).
bool writeGzip(const std::string& text, const std::string& to, bool blocked)
{
    std::string out;
    const std::size_t blockText = blocked ? 65280 : text.size() + 1;
    for (std::size_t at = 0;; at += blockText) {
        const std::string piece = text.substr(at, blockText);
        std::string body;
        if (!deflateRaw(piece, body)) return false;
        if (blocked) {
            out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
            appendLittle(out, static_cast<std::uint32_t>(18 + body.size() + 8 - 1), 2);
        } else {
            out += std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
        }
        out += body;
        appendLittle(out, crcOf(piece), 4);
        appendLittle(out, static_cast<std::uint32_t>(piece.size()), 4);
        if (piece.size() < blockText) break;
    }
    if (blocked) {
        // The empty block that ends BGZF data.
        std::string body;
        if (!deflateRaw(std::string(), body)) return false;
        out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
        appendLittle(out, static_cast<std::uint32_t>(18 + body.size() + 8 - 1), 2);
        out += body;
        appendLittle(out, 0, 8);
    }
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
    const std::string stem = "velmora_bench_" + std::to_string(::getpid()) + "_";
    const fs::path gzip = fs::temp_directory_path() / (stem + "gzip.tsv.gz");
    const fs::path bgzf = fs::temp_directory_path() / (stem + "bgzf.tsv.gz");
    auto removeScratch = [&] {
        std::error_code ec;
        fs::remove(gzip, ec);
        fs::remove(bgzf, ec);
    };
    {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (!writeGzip(text, gzip.string(), false) || !writeGzip(text, bgzf.string(), true)) {
            std::printf("\n(compressed loading skipped: cannot write '%s')\n", gzip.c_str());
            removeScratch();
            return;
        }
    }
    const double plainMb = static_cast<double>(fs::file_size(path)) / 1e6;
    const double gzMb = static_cast<double>(fs::file_size(gzip)) / 1e6;
    const unsigned all = options.threads == 0 ? ThreadPool::defaultThreads() : options.threads;
    const unsigned repeats = std::max(3u, options.repeats) * 3;
    char title[256];
    std::snprintf(title, sizeof title,
                  "Loading a .gz of %s (%.1f MB, %.1f MB compressed) against the plain file; "
                  "best of %u, taking turns",
                  fs::path(path).filename().c_str(), plainMb, gzMb, repeats);
    heading(title);
    std::printf("    %-8s %10s %20s %24s %16s   %s\n", "threads", "plain", "gzip: zlib stream",
                velmora::haveLibdeflate() ? "gzip: libdeflate whole" : "(no libdeflate)",
                "BGZF: default", "gzip default / plain");

    std::vector<unsigned> threadCounts = {1, 2, all};
    std::sort(threadCounts.begin(), threadCounts.end());
    threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());
    double allRatio = 0, allBlocked = 0;
    for (unsigned threads : threadCounts) {
        ThreadPool pool(threads);
        double plain = 1e300, zlib = 1e300, whole = 1e300, automatic = 1e300, blocked = 1e300;
        // One untimed round, then the loads in turn.
        for (unsigned r = 0; r <= repeats; ++r) {
            const double p = loadSeconds(path, pool, Inflater::Auto);
            const double z = loadSeconds(gzip.string(), pool, Inflater::Zlib);
            const double w = velmora::haveLibdeflate()
                                 ? loadSeconds(gzip.string(), pool, Inflater::Libdeflate)
                                 : 1e300;
            const double a = loadSeconds(gzip.string(), pool, Inflater::Auto);
            const double b = loadSeconds(bgzf.string(), pool, Inflater::Auto);
            if (r == 0) continue;
            plain = std::min(plain, p);
            zlib = std::min(zlib, z);
            whole = std::min(whole, w);
            automatic = std::min(automatic, a);
            blocked = std::min(blocked, b);
        }
        const double ratio = automatic / plain;
        if (threads == all) {
            allRatio = ratio;
            allBlocked = blocked / plain;
        }
        std::printf("    %-8u %7.1f ms %12.1f ms x%4.1f", threads, plain * 1e3, zlib * 1e3,
                    zlib / plain);
        if (velmora::haveLibdeflate())
            std::printf(" %16.1f ms x%4.1f", whole * 1e3, whole / plain);
        else
            std::printf(" %24s", "-");
        std::printf(" %8.1f ms x%4.1f   x%4.2f\n", blocked * 1e3, blocked / plain, ratio);
    }
    std::printf(
        "  target: a .gz (gzip -6, one member) loads in at most twice the plain time "
        "(all %u threads, default engine): x%.2f, %s\n",
        all, allRatio, allRatio <= 2.0 ? "met" : "NOT met");
    std::printf("  the same for BGZF blocks (bgzip): x%.2f, %s\n", allBlocked,
                allBlocked <= 2.0 ? "met" : "NOT met");
    removeScratch();
}

}  // namespace bench
}  // namespace velmora
