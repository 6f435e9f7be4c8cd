/*
 * Measures how much longer a gzip-compressed table takes to load than the same table as plain
 * text. The benchmark reads the table once, writes it to two scratch files, one a single gzip
 * member and one in BGZF blocks, and loads all three through FileParser on pools of different
 * sizes. loadTime takes one measurement, keepBest folds it into the fastest seen so far, and the
 * all-thread figures are held back for the summary lines at the end. A return added after the
 * scratch files are written must call removeScratch first.
 */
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
    // Negative window bits ask zlib for bare deflate data with no header or trailer; writeGzip
    // adds its own around each body.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound is the worst-case size, so the single deflate call below can finish without a
    // loop that supplies more output space.
    body.assign(deflateBound(&z, static_cast<uLong>(text.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&body[0]);
    z.avail_out = static_cast<uInt>(body.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    // avail_out is what deflate left unused; cutting it off leaves just the compressed bytes.
    body.resize(body.size() - z.avail_out);
    deflateEnd(&z);
    return done;
}

void appendLittle(std::string& out, std::uint32_t v, int bytes)
{
    // Lowest byte first, as gzip stores its numbers: 125 in two bytes becomes 0x7d, 0x00.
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
    // Without blocks the piece size is one more than the text, so the first piece is already short
    // and the loop ends after one member.
    const std::size_t blockText = blocked ? 65280 : text.size() + 1;
    for (std::size_t at = 0;; at += blockText) {
        const std::string piece = text.substr(at, blockText);
        std::string body;
        if (!deflateRaw(piece, body)) return false;
        if (blocked) {
            // The explicit length is needed because the literal holds zero bytes, at which a plain
            // conversion to string would stop.
            out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
            // BGZF stores the whole member's size minus one: the 16 bytes above, this 2-byte
            // field, the body, and 8 bytes of checksum and length. A body of 100 bytes gives 18 +
            // 100 + 8 - 1 = 125. Text of 65,280 bytes leaves 256 bytes of overhead before the
            // 16-bit field would run out.
            appendLittle(out, static_cast<std::uint32_t>(18 + body.size() + 8 - 1), 2);
        } else {
            out += std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
        }
        out += body;
        // Checksum and length both describe the uncompressed piece, not the body.
        appendLittle(out, crcOf(piece), 4);
        appendLittle(out, static_cast<std::uint32_t>(piece.size()), 4);
        // A short piece is the last. Text of exactly 130,560 bytes makes two full blocks and then
        // an empty piece, for which substr at the very end is still valid.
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

// The times of one load: the parse alone, and the loading step of a run (the
// parse, then the ranks of every sample).
struct LoadTime {
    // The huge start values lose to any real time in keepBest. A load without ranks leaves step at
    // 1e300, so it cannot disturb the best step.
    double parse = 1e300;
    double step = 1e300;
};

LoadTime loadTime(const std::string& path, ThreadPool& pool, Inflater inflater, bool rank)
{
    parse::LoadOptions options;
    options.pool = &pool;
    options.inflater = inflater;
    const auto t0 = Clock::now();
    // The constructor does the reading and parsing, so the clock is read right after it.
    FileParser<float> parser(path, true, false, options);
    LoadTime time;
    time.parse = since(t0);
    if (parser.Rows() < 1) std::printf("  (no rows read from '%s')\n", path.c_str());
    if (rank) {
        parser.ConvertToRanks(&pool);
        // Counted from the same t0, so step includes the parse.
        time.step = since(t0);
    }
    return time;
}

void keepBest(LoadTime& best, const LoadTime& t)
{
    // Each field is minimised by itself; the best parse and the best step may come from different
    // loads.
    best.parse = std::min(best.parse, t.parse);
    best.step = std::min(best.step, t.step);
}

}  // namespace

void runCompressedLoadingBenchmark(const std::string& path, const Options& options)
{
    namespace fs = std::filesystem;
    if (!fs::exists(path)) {
        std::printf("\n(compressed loading skipped: '%s' not found)\n", path.c_str());
        return;
    }
    // The process id keeps two benchmarks running at once from writing to the same scratch files.
    const std::string stem = "velmora_bench_" + std::to_string(::getpid()) + "_";
    const fs::path gzip = fs::temp_directory_path() / (stem + "gzip.tsv.gz");
    const fs::path bgzf = fs::temp_directory_path() / (stem + "bgzf.tsv.gz");
    auto removeScratch = [&] {
        // With an error code, remove does not throw for a file that was never written.
        std::error_code ec;
        fs::remove(gzip, ec);
        fs::remove(bgzf, ec);
    };
    {
        // The inner scope frees the text before any load is timed.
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
    // At least 25 rounds: the default of 3 repeats is raised to 5 and multiplied by 5, while 8
    // repeats give 40.
    const unsigned repeats = std::max(5u, options.repeats) * 5;
    const std::string name = fs::path(path).filename().string();
    char title[256];
    std::snprintf(title, sizeof title,
                  "Loading a .gz of %s (%.1f MB, %.1f MB as gzip -6 writes it) against the plain "
                  "file; best of %u, taking turns (each first in every other round)",
                  name.c_str(), plainMb, gzMb, repeats);
    heading(title);
    std::printf(
        "    load: the parse of the table (the text read, its values in place); loading step:\n"
        "    the load and the ranks of every sample, as a run loads its table\n");
    std::printf("    default: chunks on the threads (one thread: one chunk, the member whole)\n");
    std::printf("    %-8s %9s %12s %8s %18s %22s %16s\n", "load", "plain", ".gz default", "ratio",
                ".gz zlib stream", velmora::haveLibdeflate() ? ".gz libdeflate whole" : "",
                "BGZF default");

    // Sorted and without duplicates, so no count is timed twice: 8 threads give 1, 2, 8, while 1
    // thread gives 1, 2. The value of all is always in the list, which the summary figures depend
    // on.
    std::vector<unsigned> threadCounts = {1, 2, all};
    std::sort(threadCounts.begin(), threadCounts.end());
    threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());
    double allRatio = 0, allBlocked = 0, firstPlain = 0, firstGz = 0;
    struct StepRow {
        unsigned threads;
        LoadTime plain, gz;
    };
    std::vector<StepRow> steps;
    for (unsigned threads : threadCounts) {
        // One pool serves every load at this thread count, so starting its threads is not part of
        // a load's time.
        ThreadPool pool(threads);
        LoadTime plain, automatic, zlib, whole, blocked;
        // The ratio of the .gz load to the plain load of the same round: its
        // median does not pick each side's luckiest load.
        std::vector<double> paired;
        // One round with buffers not yet used (as in a run that loads one
        // table), then the loads in turn, the plain and the .gz load changing
        // places every round. The single-threaded decoders (zlib's stream,
        // libdeflate's whole member) are timed in rounds of their own after
        // those: while one runs, the other threads are idle for tens of
        // milliseconds, and on a shared machine the load after that can find
        // threads late to start by milliseconds.
        for (unsigned r = 0; r <= repeats; ++r) {
            // Alternating the order keeps either load from always running in the other's wake.
            // Round 1 starts with the .gz file, round 2 with the plain one.
            const bool plainFirst = r % 2 == 0;
            LoadTime p, a;
            if (plainFirst) p = loadTime(path, pool, Inflater::Auto, true);
            a = loadTime(gzip.string(), pool, Inflater::Auto, true);
            if (!plainFirst) p = loadTime(path, pool, Inflater::Auto, true);
            const LoadTime b = loadTime(bgzf.string(), pool, Inflater::Auto, false);
            // Round 0 is the extra one in r <= repeats. Its times count only as the first loads
            // reported for all threads, and stay out of the best times and the paired ratios.
            if (r == 0) {
                if (threads == all) {
                    firstPlain = p.parse;
                    firstGz = a.parse;
                }
                continue;
            }
            paired.push_back(a.parse / p.parse);
            keepBest(plain, p);
            keepBest(automatic, a);
            keepBest(blocked, b);
        }
        // These loads skip the ranks, since only their parse times are printed.
        for (unsigned r = 0; r < repeats; ++r) {
            keepBest(zlib, loadTime(gzip.string(), pool, Inflater::Zlib, false));
            if (velmora::haveLibdeflate())
                keepBest(whole, loadTime(gzip.string(), pool, Inflater::Libdeflate, false));
        }
        // This compares the best .gz load with the best plain load, which may come from different
        // rounds, unlike the paired ratios.
        const double ratio = automatic.parse / plain.parse;
        if (threads == all) {
            allRatio = ratio;
            allBlocked = blocked.parse / plain.parse;
        }
        steps.push_back({threads, plain, automatic});
        std::printf("    %-8s %6.1f ms %9.1f ms %7.2fx %12.1f ms x%4.1f",
                    (std::to_string(threads) + (threads == 1 ? " thread" : " threads")).c_str(),
                    plain.parse * 1e3, automatic.parse * 1e3, ratio, zlib.parse * 1e3,
                    zlib.parse / plain.parse);
        if (velmora::haveLibdeflate())
            std::printf(" %15.1f ms x%4.1f", whole.parse * 1e3, whole.parse / plain.parse);
        else
            std::printf(" %22s", "");
        std::printf(" %9.1f ms x%4.1f\n", blocked.parse * 1e3, blocked.parse / plain.parse);
        // Sorting lets the median and quartiles be picked by index: with 25 rounds, positions 12,
        // 6 and 18.
        std::sort(paired.begin(), paired.end());
        std::printf("    %-8s %28s x%.2f (quartiles x%.2f-x%.2f)\n", "",
                    "each round's ratio: median", paired[paired.size() / 2],
                    paired[paired.size() / 4], paired[3 * paired.size() / 4]);
    }
    std::printf("    %-8s %9s %12s %8s\n", "step", "plain", ".gz default", "ratio");
    double allStepRatio = 0;
    for (const StepRow& row : steps) {
        // Ranking costs time on both sides, so this ratio can differ from that of the parse alone.
        const double ratio = row.gz.step / row.plain.step;
        if (row.threads == all) allStepRatio = ratio;
        std::printf(
            "    %-8s %6.1f ms %9.1f ms %7.2fx\n",
            (std::to_string(row.threads) + (row.threads == 1 ? " thread" : " threads")).c_str(),
            row.plain.step * 1e3, row.gz.step * 1e3, ratio);
    }
    std::printf(
        "  first loads on %u threads (buffers not yet used): plain %.1f ms, .gz %.1f ms "
        "(x%.2f)\n",
        all, firstPlain * 1e3, firstGz * 1e3, firstGz / firstPlain);
    // The verdict uses the unrounded ratio: 380 ms against 200 ms prints x1.90 and met, while
    // 2.004 prints x2.00 and NOT met.
    std::printf(
        "  target: .gz load of %s at most twice the plain load (%u threads, best of %u): "
        "x%.2f, %s\n",
        name.c_str(), all, repeats, allRatio, allRatio <= 2.0 ? "met" : "NOT met");
    std::printf(
        "  the whole loading step (load + ranks) of the .gz against the plain one "
        "(%u threads): x%.2f, %s\n",
        all, allStepRatio, allStepRatio <= 2.0 ? "within twice" : "NOT within twice");
    std::printf("  the load of BGZF blocks (bgzip) against the plain one: x%.2f, %s\n", allBlocked,
                allBlocked <= 2.0 ? "met" : "NOT met");
    removeScratch();
}

}  // namespace bench
}  // namespace velmora
