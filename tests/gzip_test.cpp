// The deflate decoder and the decompression of a gzip member in chunks,
// against zlib: texts that make every kind of block, compressed by zlib at
// several levels and strategies and by the gzip program, cut into chunks of
// many sizes; and data zlib refuses.
#include "common/Inflate.h"
#include "common/ParallelGzip.h"
#include "common/ThreadPool.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using velmora::ThreadPool;
using velmora::inflate::BlockType;
using velmora::inflate::Decoder;
using velmora::inflate::Status;

const std::uint8_t* bytesOf(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// zlib's text of gzip data (windowBits 31) or of raw deflate data (-15): true
// when zlib takes it all (a raw stream up to its final block).
bool zlibText(const std::string& data, int windowBits, std::string& text)
{
    text.clear();
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::vector<unsigned char> out(1 << 16);
    int rc = Z_OK;
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        text.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        if (rc == Z_STREAM_END && windowBits > 0 && z.avail_in > 0) {
            // Another member.
            if (inflateReset(&z) != Z_OK) break;
            continue;
        }
        if (rc != Z_OK) break;
        if (text.size() > (std::size_t(64) << 20)) break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// text compressed by zlib as one gzip member; with full flushes every
// `flushEvery` bytes (each makes an empty stored block, the next block
// starts on a byte).
std::string zlibGzip(const std::string& text, int level, int strategy, std::size_t flushEvery = 0)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, strategy), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 4096 +
                        (flushEvery ? 16 * (text.size() / flushEvery + 1) : 0),
                    '\0');
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const std::size_t step = flushEvery ? flushEvery : text.size() + 1;
    for (std::size_t at = 0;; at += step) {
        const std::size_t n = std::min(step, text.size() - std::min(at, text.size()));
        z.next_in =
            reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + std::min(at, text.size())));
        z.avail_in = static_cast<uInt>(n);
        const bool last = at + step >= text.size();
        EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), last ? Z_STREAM_END : Z_OK);
        if (last) break;
    }
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// text compressed by the gzip program at a level; empty when it cannot run.
std::string programGzip(const std::string& text, int level)
{
    const fs::path dir = fs::temp_directory_path();
    const std::string stem = "velmora_gzip_test_" + std::to_string(::getpid());
    const fs::path in = dir / (stem + ".txt");
    const fs::path out = dir / (stem + ".gz");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const std::string command = "gzip -c -n -" + std::to_string(level) + " < '" + in.string() +
                                "' > '" + out.string() + "' 2>/dev/null";
    std::string gz;
    if (std::system(command.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        gz.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::error_code ec;
    fs::remove(in, ec);
    fs::remove(out, ec);
    return gz;
}

// Texts: a numeric table, random bytes (stored blocks), long runs, and a mix
// of the three in stretches of a few KB to tens of KB.
std::string tableText(std::size_t rows, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(2.0, 14.0);
    std::string text = "class";
    for (int s = 0; s < 24; ++s) text += s < 16 ? "\t0" : "\t1";
    text += '\n';
    char field[32];
    for (std::size_t r = 0; r < rows; ++r) {
        text += std::to_string(1000 + r) + "_at";
        for (int s = 0; s < 24; ++s) {
            std::snprintf(field, sizeof field, "\t%.5f", value(rng));
            text += field;
        }
        text += '\n';
    }
    return text;
}

std::string randomText(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(rng() & 0xff);
    return text;
}

std::string runsText(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) text.append(1 + rng() % 700, static_cast<char>('a' + rng() % 3));
    return text.substr(0, size);
}

std::string mixedText(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string text;
    for (unsigned k = 0; text.size() < size; ++k) {
        const std::size_t n = 2000 + rng() % 40000;
        if (k % 3 == 0) text += tableText(n / 200 + 1, seed + k).substr(0, n);
        if (k % 3 == 1) text += randomText(n, seed + k);
        if (k % 3 == 2) text += runsText(n, seed + k);
    }
    return text.substr(0, size);
}

// Bytes drawn with weights growing by 1.6 each (codes of up to 15 bits; deep
// second-level tables) between copies of every length and of distances from
// 1 to 32 KiB back (long length and distance codes, overlapping and long
// copies).
std::string codesText(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<double> weights;
    for (int k = 0; k < 40; ++k) weights.push_back(std::pow(1.6, k));
    std::discrete_distribution<int> byte(weights.begin(), weights.end());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    while (text.size() < size) {
        if (text.size() > 300 && rng() % 3 == 0) {
            const double most = static_cast<double>(std::min<std::size_t>(32768, text.size()));
            const std::size_t distance =
                std::min(text.size(), static_cast<std::size_t>(std::pow(most, unit(rng))));
            const std::size_t length = 3 + static_cast<std::size_t>(std::pow(256.0, unit(rng)));
            for (std::size_t k = 0; k < length; ++k) text += text[text.size() - distance];
        } else {
            for (unsigned n = 1 + rng() % 20; n > 0; --n)
                text += static_cast<char>(' ' + byte(rng));
        }
    }
    return text.substr(0, size);
}

struct Case {
    std::string name;
    std::string text;
    std::string gz;
};

// Every text in every compressed form.
const std::vector<Case>& cases()
{
    static std::vector<Case> all;
    if (!all.empty()) return all;
    struct Text {
        const char* name;
        std::string text;
    };
    const Text texts[] = {{"table", tableText(2500, 1)},
                          {"random", randomText(150000, 2)},
                          {"runs", runsText(200000, 3)},
                          {"mixed", mixedText(400000, 4)},
                          {"codes", codesText(250000, 5)}};
    struct Form {
        const char* name;
        int level;
        int strategy;
        std::size_t flushEvery;
    };
    const Form forms[] = {
        {"zlib1", 1, Z_DEFAULT_STRATEGY, 0},      {"zlib6", 6, Z_DEFAULT_STRATEGY, 0},
        {"zlib9", 9, Z_DEFAULT_STRATEGY, 0},      {"fixed", 6, Z_FIXED, 0},
        {"huffman", 6, Z_HUFFMAN_ONLY, 0},        {"rle", 6, Z_RLE, 0},
        {"flushes", 6, Z_DEFAULT_STRATEGY, 9973}, {"stored", 0, Z_DEFAULT_STRATEGY, 0}};
    for (const Text& t : texts) {
        for (const Form& f : forms)
            all.push_back({std::string(t.name) + "_" + f.name, t.text,
                           zlibGzip(t.text, f.level, f.strategy, f.flushEvery)});
        for (int level : {1, 6, 9}) {
            std::string gz = programGzip(t.text, level);
            if (!gz.empty())
                all.push_back({std::string(t.name) + "_gzip" + std::to_string(level), t.text, gz});
        }
    }
    return all;
}

const Case& caseNamed(const std::string& name)
{
    for (const Case& c : cases())
        if (c.name == name) return c;
    ADD_FAILURE() << "no case " << name;
    return cases().front();
}

// Where the deflate data of a gzip member starts (a header with no FHCRC).
std::size_t headerEnd(const std::string& gz)
{
    const std::uint8_t* d = bytesOf(gz);
    std::size_t at = 10;
    if (d[3] & 4) at += 2 + (d[10] | std::size_t(d[11]) << 8);
    for (unsigned flag : {8u, 16u})
        if (d[3] & flag) {
            while (d[at] != 0) ++at;
            ++at;
        }
    return at;
}

ThreadPool& pool(unsigned threads)
{
    static std::vector<std::unique_ptr<ThreadPool>> pools;
    for (auto& p : pools)
        if (p->size() == threads) return *p;
    pools.push_back(std::make_unique<ThreadPool>(threads));
    return *pools.back();
}

// The decoder's two loops (the one made for BMI2, where the machine has it,
// and the plain one): each test runs with either.
class InflateLoops : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { velmora::inflate::useBmi2Loop(GetParam()); }
    void TearDown() override { velmora::inflate::useBmi2Loop(true); }
};

INSTANTIATE_TEST_SUITE_P(Inflate, InflateLoops, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Bmi2Loop" : "PlainLoop";
                         });

TEST_P(InflateLoops, DecodesFromTheStartAsZlibDoes)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string want;
        ASSERT_TRUE(zlibText(c.gz, 31, want));
        ASSERT_EQ(want, c.text);
        Decoder decoder(bytesOf(c.gz), c.gz.size(), std::size_t(1) << 30);
        decoder.start(headerEnd(c.gz) * 8, true, 1000);
        Status status = Status::Block;
        while (status == Status::Block) status = decoder.block();
        ASSERT_EQ(status, Status::Final);
        EXPECT_EQ(decoder.symbolCount(), 0u);
        ASSERT_EQ(decoder.byteCount(), want.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoder.bytes()), decoder.byteCount()),
                  want);
        // The trailer follows the final block.
        EXPECT_EQ((decoder.position() + 7) / 8 + 8, c.gz.size());
    }
}

// From any block boundary, with the window unknown: the symbols are the
// text's bytes, or markers of the bytes before the boundary; and the finder
// names every boundary it can (dynamic and stored blocks).
TEST_P(InflateLoops, DecodesFromAnyBoundaryWithMarkersAndFindsItsStart)
{
    std::size_t seen[3] = {};
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* d = bytesOf(c.gz);
        // The boundaries, with the text before each.
        std::vector<std::pair<std::size_t, std::size_t>> boundaries;
        Decoder whole(d, c.gz.size(), std::size_t(1) << 30);
        whole.start(headerEnd(c.gz) * 8, true, c.text.size());
        while (whole.block() == Status::Block)
            boundaries.emplace_back(whole.position(), whole.byteCount());
        for (std::size_t i = 0; i < boundaries.size(); i += 1 + boundaries.size() / 12) {
            const std::size_t at = boundaries[i].first;
            const std::size_t before = boundaries[i].second;
            Decoder part(d, c.gz.size(), std::size_t(1) << 30);
            part.start(at, false, 1000);
            const BlockType next = part.nextType();
            ++seen[static_cast<int>(next)];
            if (next != BlockType::Fixed) {
                const std::size_t key = velmora::inflate::boundaryKey(d, c.gz.size(), at);
                EXPECT_EQ(velmora::inflate::findBlock(d, c.gz.size(), key, key + 1), key)
                    << "boundary " << i << " at " << at;
            }
            Status status = Status::Block;
            while (status == Status::Block) status = part.block();
            ASSERT_EQ(status, Status::Final);
            const std::size_t length = part.symbolCount() + part.byteCount();
            ASSERT_EQ(length, c.text.size() - before);
            for (std::size_t k = 0; k < part.symbolCount(); ++k) {
                const std::uint16_t s = part.symbols()[k];
                const unsigned char want = static_cast<unsigned char>(c.text[before + k]);
                if (s < 256) {
                    ASSERT_EQ(s, want) << "symbol " << k;
                } else {
                    // Byte (s - kMarker) of the 32 KiB before the boundary.
                    const std::size_t back =
                        velmora::inflate::kWindow - (s - velmora::inflate::kMarker);
                    ASSERT_LE(back, before) << "symbol " << k;
                    ASSERT_EQ(static_cast<unsigned char>(c.text[before - back]), want)
                        << "symbol " << k;
                }
            }
            for (std::size_t k = 0; k < part.byteCount(); ++k)
                ASSERT_EQ(part.bytes()[k],
                          static_cast<unsigned char>(c.text[before + part.symbolCount() + k]));
        }
    }
    // The texts made blocks of every kind.
    EXPECT_GT(seen[0], 0u);
    EXPECT_GT(seen[1], 0u);
    EXPECT_GT(seen[2], 0u);
}

// The whole member in chunks of many sizes, on 1, 3 and many threads: the
// chunks' starts fall in every kind of block and header.
TEST(ParallelGzip, ChunksMakeZlibsText)
{
    const std::size_t sizes[] = {1000, 4093, 16411, 65537, 0};
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (std::size_t chunk : sizes) {
            for (unsigned threads : {1u, 3u, ThreadPool::defaultThreads()}) {
                SCOPED_TRACE(std::to_string(chunk) + " bytes a chunk, " + std::to_string(threads) +
                             " threads");
                velmora::PiecedText text;
                const bool ok =
                    velmora::inflateParallel(c.gz.data(), c.gz.size(), pool(threads), text, chunk);
                // Data of less than two chunks is left to the other decoders,
                // as is small data when the sizes are chosen on several
                // threads (on one, the member is one chunk).
                if (!ok && ((chunk == 0 && threads > 1) || c.gz.size() < 2 * chunk + 64)) continue;
                ASSERT_TRUE(ok);
                EXPECT_EQ(text.size(), c.text.size());
                EXPECT_TRUE(text.joined() == c.text);
            }
        }
    }
}

TEST(ParallelGzip, ChunkStartsEverywhere)
{
    // Chunk sizes that put the starts all over a text of mixed blocks.
    const Case& c = caseNamed("mixed_flushes");
    for (std::size_t chunk = 1500; chunk < 60000; chunk = chunk * 23 / 20 + 7) {
        SCOPED_TRACE(chunk);
        velmora::PiecedText text;
        ASSERT_TRUE(velmora::inflateParallel(c.gz.data(), c.gz.size(), pool(3), text, chunk));
        EXPECT_TRUE(text.joined() == c.text);
        // Reads at any offset and length, across parts.
        std::mt19937 rng(static_cast<unsigned>(chunk));
        std::string piece(5000, '\0');
        for (int k = 0; k < 20; ++k) {
            const std::size_t at = rng() % (c.text.size() + 10);
            const std::size_t n = text.copy(&piece[0], 1 + rng() % 5000, at);
            ASSERT_EQ(piece.substr(0, n), c.text.substr(std::min(at, c.text.size()), n));
        }
    }
}

TEST(ParallelGzip, TinyAndUnusualData)
{
    // Tiny texts, several members, a header with a name and a comment, a
    // header CRC (left to the whole-file decoders), trailing bytes.
    const std::string table = tableText(800, 9);
    std::string named = zlibGzip(table, 6, Z_DEFAULT_STRATEGY);
    named[3] = 8 | 16;
    named.insert(10, std::string("t.tsv\0a comment\0", 16));
    std::string withCrc = zlibGzip(table, 6, Z_DEFAULT_STRATEGY);
    withCrc[3] = 2;
    const std::uint32_t headerCrc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(withCrc.data()), 10));
    withCrc.insert(10, std::string{static_cast<char>(headerCrc & 0xff),
                                   static_cast<char>(headerCrc >> 8 & 0xff)});
    struct Unusual {
        const char* name;
        std::string gz;
        bool taken;  // decompressed in chunks
    };
    const Unusual all[] = {
        {"empty", zlibGzip("", 6, Z_DEFAULT_STRATEGY), false},
        {"one byte", zlibGzip("a", 6, Z_DEFAULT_STRATEGY), false},
        {"one line", zlibGzip("x\t1\n", 9, Z_DEFAULT_STRATEGY), false},
        {"name and comment", named, true},
        {"header CRC", withCrc, false},
        {"two members",
         zlibGzip(table, 6, Z_DEFAULT_STRATEGY) + zlibGzip(table, 1, Z_DEFAULT_STRATEGY), false},
        {"trailing zeros", zlibGzip(table, 6, Z_DEFAULT_STRATEGY) + std::string(16, '\0'), false},
    };
    for (const Unusual& u : all) {
        SCOPED_TRACE(u.name);
        std::string want;
        const bool zlibTakes = zlibText(u.gz, 31, want);
        for (unsigned threads : {1u, 3u}) {
            velmora::PiecedText text;
            const bool ok =
                velmora::inflateParallel(u.gz.data(), u.gz.size(), pool(threads), text, 1000);
            EXPECT_EQ(ok, u.taken);
            if (ok) {
                EXPECT_TRUE(zlibTakes);
                EXPECT_TRUE(text.joined() == want);
            }
        }
    }
}

// A chunk in which the only block that starts is the final one: it is found
// when no other start is (the first look leaves final blocks out).
TEST(ParallelGzip, AChunkWhoseOnlyStartIsTheFinalBlock)
{
    // A first block, an empty fixed block (a partial flush: no start the
    // finder names), then the rest in one final block (room for 64 Ki
    // symbols).
    const std::string text = tableText(400, 21);
    const std::size_t firstPart = 20000;
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string gz(deflateBound(&z, static_cast<uLong>(text.size())) + 4096, '\0');
    z.next_out = reinterpret_cast<Bytef*>(&gz[0]);
    z.avail_out = static_cast<uInt>(gz.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(firstPart);
    ASSERT_EQ(deflate(&z, Z_PARTIAL_FLUSH), Z_OK);
    z.avail_in = static_cast<uInt>(text.size() - firstPart);
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    gz.resize(gz.size() - z.avail_out);
    deflateEnd(&z);
    // Where the final block starts.
    const std::uint8_t* d = bytesOf(gz);
    Decoder decoder(d, gz.size(), std::size_t(1) << 30);
    decoder.start(headerEnd(gz) * 8, true, text.size());
    std::size_t finalStart = 0;
    while (!decoder.nextIsFinal()) {
        ASSERT_EQ(decoder.block(), Status::Block);
        finalStart = decoder.position();
    }
    ASSERT_EQ(decoder.nextType(), BlockType::Dynamic);
    ASSERT_GT(finalStart / 8, headerEnd(gz) + 1000);
    ASSERT_GT(gz.size() - finalStart / 8, 3 * (finalStart / 8 - headerEnd(gz)) / 2);
    // Chunk 1 holds the final block's start and no other.
    const std::size_t chunk = (finalStart / 8 - headerEnd(gz)) * 2 / 3;
    const std::size_t from = (headerEnd(gz) + chunk) * 8;
    EXPECT_EQ(velmora::inflate::findBlock(d, gz.size(), from, finalStart + 1), finalStart);
    EXPECT_NE(velmora::inflate::findBlock(d, gz.size(), from, finalStart + 1, false), finalStart);
    for (unsigned threads : {1u, 3u}) {
        velmora::PiecedText got;
        ASSERT_TRUE(velmora::inflateParallel(gz.data(), gz.size(), pool(threads), got, chunk));
        EXPECT_TRUE(got.joined() == text);
    }
}

// Reads of any size check the cells of text they cover, the one they end in
// included: the trailer's check then holds whatever the reads were, and the
// text is zlib's. On one thread with the chunks' size chosen, the member is
// one chunk, whatever its size.
TEST(ParallelGzip, ReadsInPiecesCheckTheirCells)
{
    for (const char* name : {"table_zlib6", "codes_zlib9", "mixed_flushes", "random_stored"}) {
        const Case& c = caseNamed(name);
        SCOPED_TRACE(c.name);
        for (std::size_t piece :
             {std::size_t(1), std::size_t(4093), std::size_t(16384), std::size_t(70001)}) {
            SCOPED_TRACE(piece);
            for (unsigned threads : {1u, 3u}) {
                velmora::ParallelInflater inflater(c.gz.data(), c.gz.size(), threads,
                                                   threads == 1 ? 0 : 5000);
                ASSERT_TRUE(inflater.usable());
                std::string text;
                std::string buffer(piece, '\0');
                // (A read of one byte at a time only at the start: it is slow.)
                const std::size_t stop = piece == 1 ? 40000 : c.text.size();
                for (std::size_t at = 0; at < stop;) {
                    const long long n = inflater.read(&buffer[0], piece, at);
                    ASSERT_GT(n, 0);
                    text.append(buffer, 0, static_cast<std::size_t>(n));
                    at += static_cast<std::size_t>(n);
                }
                EXPECT_TRUE(text == c.text.substr(0, stop));
                ASSERT_TRUE(inflater.complete(pool(threads)));
                EXPECT_TRUE(inflater.take().joined() == c.text);
            }
        }
    }
    for (const char* tiny : {"", "a", "x\t1\n"}) {
        const std::string gz = zlibGzip(tiny, 6, Z_DEFAULT_STRATEGY);
        velmora::ParallelInflater inflater(gz.data(), gz.size(), 1);
        ASSERT_TRUE(inflater.usable());
        ASSERT_TRUE(inflater.complete(pool(1)));
        EXPECT_EQ(inflater.take().joined(), tiny);
    }
}

// The inflater says when it no longer reads the data: after that, the data
// may go (here its pages are made unreadable, so that a read would fault),
// and the text is still all there and checks out.
TEST(ParallelGzip, TheDataIsLetGoOnceEveryChunkIsDecoded)
{
    for (const char* name : {"table_zlib6", "mixed_flushes", "random_stored"}) {
        const Case& c = caseNamed(name);
        SCOPED_TRACE(c.name);
        const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t length = (c.gz.size() + pageSize - 1) / pageSize * pageSize;
        for (std::size_t chunk : {std::size_t(3000), std::size_t(0)}) {
            for (unsigned threads : {1u, 3u, ThreadPool::defaultThreads()}) {
                SCOPED_TRACE(std::to_string(chunk) + " bytes a chunk, " + std::to_string(threads) +
                             " threads");
                void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                ASSERT_NE(pages, MAP_FAILED);
                std::memcpy(pages, c.gz.data(), c.gz.size());
                {
                    velmora::ParallelInflater inflater(static_cast<const char*>(pages), c.gz.size(),
                                                       threads, chunk);
                    std::atomic<int> calls{0};
                    inflater.whenDataDone([&] {
                        ++calls;
                        EXPECT_EQ(::mprotect(pages, length, PROT_NONE), 0);
                    });
                    if (inflater.usable()) {
                        EXPECT_TRUE(inflater.complete(pool(threads)));
                        EXPECT_EQ(calls.load(), 1);
                        EXPECT_TRUE(inflater.take().joined() == c.text);
                    }
                }
                ::munmap(pages, length);
            }
        }
    }
}

// Data zlib refuses, or takes with another text: cut short anywhere, bits
// flipped anywhere. Never a text other than zlib's; the decoder alone is as
// strict as zlib about the deflate data.
TEST(ParallelGzip, BrokenDataIsNeverTaken)
{
    std::mt19937 rng(5);
    for (const char* name : {"table_zlib6", "random_zlib6", "runs_rle", "mixed_fixed",
                             "mixed_flushes", "table_huffman"}) {
        const Case& c = caseNamed(name);
        SCOPED_TRACE(c.name);
        std::vector<std::string> broken;
        for (std::size_t cut : {std::size_t(5), std::size_t(12), c.gz.size() / 3, c.gz.size() / 2,
                                c.gz.size() - 9, c.gz.size() - 8, c.gz.size() - 3, c.gz.size() - 1})
            broken.push_back(c.gz.substr(0, cut));
        for (int f = 0; f < 60; ++f) {
            std::string flipped = c.gz;
            const std::size_t at = headerEnd(c.gz) + rng() % (c.gz.size() - headerEnd(c.gz));
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << (rng() % 8)));
            broken.push_back(flipped);
        }
        for (const std::string& b : broken) {
            std::string want;
            const bool zlibTakes = zlibText(b, 31, want);
            velmora::PiecedText text;
            const bool ok = velmora::inflateParallel(b.data(), b.size(), pool(3), text, 3000);
            if (ok) {
                ASSERT_TRUE(zlibTakes);
                ASSERT_TRUE(text.joined() == want);
            }
            // The deflate data alone, from its start: valid for both or for
            // neither, with the same text.
            if (b.size() <= headerEnd(c.gz)) continue;
            const std::string raw = b.substr(headerEnd(c.gz));
            std::string rawWant;
            const bool zlibRaw = zlibText(raw, -15, rawWant);
            Decoder decoder(bytesOf(raw), raw.size(), std::size_t(64) << 20);
            decoder.start(0, true, 1000);
            Status status = Status::Block;
            while (status == Status::Block) status = decoder.block();
            ASSERT_EQ(status == Status::Final, zlibRaw);
            if (zlibRaw) {
                ASSERT_TRUE(std::string(reinterpret_cast<const char*>(decoder.bytes()),
                                        decoder.byteCount()) == rawWant);
            }
        }
    }
}

}  // namespace
