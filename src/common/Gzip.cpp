/*
 * Turns gzip data into text along two routes, and reads whole files that may be compressed.
 * inflateFrom streams through zlib in fixed-size pieces, from bytes already read and then from a
 * descriptor; inflateWhole needs all the compressed bytes in memory and fills a LargeBuffer with
 * libdeflate, spreading BGZF members over a thread pool. readWholeFile tries inflateWhole first
 * and falls back to inflateFrom, which yields either the text or the reason it is bad.
 * inflateWhole sets its outputs only on success, so the fallback starts with nothing to undo.
 */
#include "common/Gzip.h"

#include "common/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#ifdef VELMORA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace velmora {
namespace {

constexpr std::size_t kInChunk = std::size_t(1) << 18;
constexpr std::size_t kOutChunk = std::size_t(1) << 20;

// Reads up to count bytes at the file position; -1 on a read error.
long long readSome(int fd, char* to, std::size_t count)
{
    // Only an interrupted read is repeated. A short count is passed on as it is, so callers go on
    // reading until they get 0.
    for (;;) {
        const ssize_t n = ::read(fd, to, count);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

}  // namespace

bool hasGzipName(const std::string& path)
{
    // The size test comes first because size() - 3 would wrap around for a shorter name.
    return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

bool looksLikeGzip(const char* data, std::size_t size)
{
    // The casts matter where char is signed: 0x8b would compare as a negative number and never
    // match.
    return size >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
           static_cast<unsigned char>(data[1]) == 0x8b;
}

bool haveLibdeflate()
{
#ifdef VELMORA_HAVE_LIBDEFLATE
    return true;
#else
    return false;
#endif
}

std::string inflateFrom(int fd, const std::string& head,
                        const std::function<bool(const char*, std::size_t)>& sink)
{
    // The zeroed fields make zlib use its own allocator and start with no input.
    z_stream z{};
    // 15 + 16: a gzip wrapper, the largest window.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "cannot start zlib";
    // Made only after inflateInit2 succeeded; from here on each return path frees zlib's state.
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &inflateEnd);
    std::unique_ptr<unsigned char[]> in(new unsigned char[kInChunk]);
    std::unique_ptr<unsigned char[]> out(new unsigned char[kOutChunk]);
    std::size_t headUsed = 0;
    bool inputEnded = false;
    bool inMember = false;  // inside a member that has not ended yet
    for (;;) {
        if (z.avail_in == 0 && !inputEnded) {
            // The head goes in before the descriptor is read, in pieces of at most kInChunk:
            // 600,000 bytes go in as 262,144, 262,144 and 75,712.
            if (headUsed < head.size()) {
                const std::size_t n = std::min(kInChunk, head.size() - headUsed);
                std::memcpy(in.get(), head.data() + headUsed, n);
                headUsed += n;
                z.next_in = in.get();
                z.avail_in = static_cast<uInt>(n);
            } else if (fd < 0) {
                // A negative fd means that head is the whole input.
                inputEnded = true;
            } else {
                const long long n = readSome(fd, reinterpret_cast<char*>(in.get()), kInChunk);
                if (n < 0) return std::string("cannot read: ") + std::strerror(errno);
                if (n == 0) inputEnded = true;
                z.next_in = in.get();
                z.avail_in = static_cast<uInt>(n);
            }
        }
        if (z.avail_in == 0 && inputEnded) {
            // Input that ends between members, or that has no bytes at all, is a success; only an
            // end within a member is an error.
            if (inMember) return "truncated gzip data";
            return std::string();
        }
        z.next_out = out.get();
        z.avail_out = static_cast<uInt>(kOutChunk);
        // Bytes left after a finished member count as the start of another, so trailing bytes that
        // are not gzip end in an error.
        if (z.avail_in > 0) inMember = true;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = kOutChunk - z.avail_out;
        // The text goes out before rc is looked at, so sink may already hold the text ahead of a
        // fault when an error is returned.
        if (produced > 0 && !sink(reinterpret_cast<const char*>(out.get()), produced))
            return std::string();
        if (rc == Z_STREAM_END) {
            // Another member may follow.
            inMember = false;
            // The reset leaves next_in and avail_in alone, so input not yet used becomes the start
            // of the next member.
            if (inflateReset(&z) != Z_OK) return "cannot restart zlib";
            continue;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0) continue;  // needs more input
        if (rc != Z_OK)
            return std::string("corrupt gzip data") +
                   (z.msg ? std::string(" (") + z.msg + ")" : "");
    }
}

LargeBuffer::LargeBuffer(std::size_t capacity) : capacity_(capacity)
{
    // From 4 MiB on the buffer is mapped; smaller ones, and those whose mapping fails, come from
    // new[].
    constexpr std::size_t kMapped = std::size_t(4) << 20;
    if (capacity >= kMapped) {
        void* p =
            ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
#ifdef MADV_HUGEPAGE
            ::madvise(p, capacity, MADV_HUGEPAGE);
#endif
            data_ = static_cast<char*>(p);
            // release() must free the memory the way it was obtained, and this flag is its only
            // record of that.
            mapped_ = true;
            return;
        }
    }
    // A capacity of 0 still gets one byte, so data() is not null although capacity() stays 0.
    data_ = new char[capacity > 0 ? capacity : 1];
}

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(other.data_), capacity_(other.capacity_), mapped_(other.mapped_)
{
    // Without this both objects would free the same memory. The source's mapped_ may go stale,
    // since release() tests data_ first.
    other.data_ = nullptr;
    other.capacity_ = 0;
}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept
{
    if (this != &other) {
        // Must come before the fields are overwritten: munmap needs the old address and the old
        // capacity.
        release();
        data_ = other.data_;
        capacity_ = other.capacity_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    return *this;
}

void LargeBuffer::release()
{
    if (data_ == nullptr) return;
    if (mapped_)
        ::munmap(data_, capacity_);
    else
        delete[] data_;
    data_ = nullptr;
}

#ifdef VELMORA_HAVE_LIBDEFLATE
namespace {

// One BGZF member. The text offsets are running sums, so a member's text ends where the next one's
// starts.
struct Block {
    std::size_t at;    // where the member starts in the data
    std::size_t size;  // its compressed size
    std::size_t text;  // where its text starts
};

// Reads a little-endian number of at most 4 bytes, from the highest byte down: 0x34 0x12 gives
// 0x1234.
std::uint32_t little(const unsigned char* p, int bytes)
{
    std::uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | p[k];
    return v;
}

// The members of BGZF data: each gzip header holds an extra field with the
// subfield "BC" giving the member's size. False when the data is not BGZF
// from start to end.
bool bgzfBlocks(const char* data, std::size_t size, std::vector<Block>& blocks,
                std::size_t& textSize)
{
    const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
    std::size_t at = 0;
    textSize = 0;
    while (at < size) {
        // ID1 ID2 CM FLG(FEXTRA) MTIME(4) XFL OS XLEN(2), then the subfields.
        if (size - at < 18 || d[at] != 0x1f || d[at + 1] != 0x8b || d[at + 2] != 8 ||
            (d[at + 3] & 4) == 0)
            return false;
        const std::size_t extra = little(d + at + 10, 2);
        // The whole extra field must lie within the data before the loop below reads its
        // subfields.
        if (size - at < 12 + extra) return false;
        std::size_t member = 0;
        // Each subfield is two identifying bytes, a 2-byte length and its content. BC stores the
        // member's size minus one, so a stored 27 means 28 bytes.
        for (std::size_t f = at + 12; f + 4 <= at + 12 + extra;) {
            const std::size_t length = little(d + f + 2, 2);
            if (d[f] == 'B' && d[f + 1] == 'C' && length == 2 && f + 6 <= at + 12 + extra)
                member = little(d + f + 4, 2) + std::size_t(1);
            f += 4 + length;
        }
        // A member without a BC subfield still has size 0 here and fails, as does one that would
        // run past the data.
        if (member < 18 + extra || member > size - at) return false;
        blocks.push_back({at, member, textSize});
        // A member's last four bytes hold the size of its text; adding it gives the next member's
        // text offset.
        textSize += little(d + at + member - 4, 4);
        at += member;
    }
    return !blocks.empty();
}

bool inflateBlocks(const char* data, const std::vector<Block>& blocks, std::size_t textSize,
                   LargeBuffer& text, ThreadPool& pool)
{
    // Every block has its own range of this buffer, fixed beforehand, so the workers need no lock
    // and may finish in any order.
    LargeBuffer out(std::max(textSize, std::size_t(1)));
    // One decompressor per worker, made on its first band, because threads cannot share one at the
    // same time.
    std::vector<libdeflate_decompressor*> decompressors(pool.size(), nullptr);
    std::atomic<bool> good{true};
    // Bands of blocks are the units: a block is small (64 KB of text at most).
    constexpr std::size_t kBand = 32;
    // Rounded up: 70 blocks make 3 bands, the last with 6 blocks.
    const std::size_t bands = (blocks.size() + kBand - 1) / kBand;
    pool.parallelFor(bands, [&](std::size_t band, unsigned worker) {
        libdeflate_decompressor*& d = decompressors[worker];
        if (d == nullptr) d = libdeflate_alloc_decompressor();
        if (d == nullptr) {
            good = false;
            return;
        }
        const std::size_t last = std::min(blocks.size(), (band + 1) * kBand);
        // Testing good here lets the other workers stop soon after one block fails.
        for (std::size_t b = band * kBand; b < last && good; ++b) {
            const Block& block = blocks[b];
            const std::size_t want =
                (b + 1 < blocks.size() ? blocks[b + 1].text : textSize) - block.text;
            std::size_t got = 0;
            if (libdeflate_gzip_decompress(d, data + block.at, block.size, out.data() + block.text,
                                           want, &got) != LIBDEFLATE_SUCCESS ||
                got != want)
                good = false;
        }
    });
    // Freed before the result is judged, so a failure does not leak them.
    for (libdeflate_decompressor* d : decompressors)
        if (d != nullptr) libdeflate_free_decompressor(d);
    if (!good) return false;
    text = std::move(out);
    return true;
}

}  // namespace
#endif

bool inflateWhole(const char* data, std::size_t size, LargeBuffer& text, std::size_t& textSize,
                  ThreadPool* pool)
{
#ifdef VELMORA_HAVE_LIBDEFLATE
    std::vector<Block> blocks;
    std::size_t blockText = 0;
    // Without a pool of several threads, BGZF data takes the loop below like other concatenated
    // members. A failed check may leave some entries in blocks, which are then not used.
    if (pool != nullptr && pool->size() > 1 && bgzfBlocks(data, size, blocks, blockText)) {
        if (!inflateBlocks(data, blocks, blockText, text, *pool)) return false;
        textSize = blockText;
        return true;
    }
    // A gzip header and trailer alone take 10 + 8 bytes; the test also keeps size - 4 from
    // wrapping around.
    if (size < 18) return false;
    // The last four bytes: the size of the last member's text, modulo 2^32;
    // the size of the whole text when there is one member below 4 GiB.
    const unsigned char* tail = reinterpret_cast<const unsigned char*>(data + size - 4);
    // Widened before shifting, since a high last byte shifted by 24 would overflow an int.
    const std::size_t lastSize = std::size_t(tail[0]) | std::size_t(tail[1]) << 8 |
                                 std::size_t(tail[2]) << 16 | std::size_t(tail[3]) << 24;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) return false;
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> owner(
        d, &libdeflate_free_decompressor);
    // Only a first guess, at least 64 KiB; one that is too small costs a retry, not a failure.
    LargeBuffer out(std::max(lastSize, std::size_t(1) << 16));
    std::size_t used = 0, consumed = 0;
    // One member per pass. With two members of 100,000 bytes of text each, the first fills the
    // buffer, the second finds no room, the buffer doubles to 200,000 and the second is tried
    // again.
    while (consumed < size) {
        std::size_t in = 0, got = 0;
        const libdeflate_result r =
            libdeflate_gzip_decompress_ex(d, data + consumed, size - consumed, out.data() + used,
                                          out.capacity() - used, &in, &got);
        if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
            // A member larger than the guess: more room, and that member again.
            LargeBuffer grown(2 * out.capacity());
            // Only the text of finished members is kept; consumed has not moved, so the failed
            // member starts over at used.
            if (used > 0) std::memcpy(grown.data(), out.data(), used);
            out = std::move(grown);
            continue;
        }
        // A pass that took no input would repeat forever, so it counts as a failure.
        if (r != LIBDEFLATE_SUCCESS || in == 0) return false;
        used += got;
        consumed += in;
    }
    text = std::move(out);
    textSize = used;
    return true;
#else
    (void)data;
    (void)size;
    (void)text;
    (void)textSize;
    (void)pool;
    return false;
#endif
}

ReadStatus readWholeFile(const std::string& path, std::string& text, std::string& reason,
                         std::size_t largest)
{
    text.clear();
    reason.clear();
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno != 0 ? errno : EIO);
        return ReadStatus::CannotOpen;
    }
    const Closer closer{fd};
    struct stat info {};
    // Opening a directory for reading succeeds, so it has to be caught here. When fstat itself
    // fails, the reading goes on.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        reason = "a directory";
        return ReadStatus::IsDirectory;
    }
    std::string raw;
    std::unique_ptr<char[]> buffer(new char[kInChunk]);
    for (;;) {
        const long long n = readSome(fd, buffer.get(), kInChunk);
        if (n < 0) {
            reason = std::strerror(errno != 0 ? errno : EIO);
            return ReadStatus::ReadError;
        }
        if (n == 0) break;
        raw.append(buffer.get(), static_cast<std::size_t>(n));
        // The compressed bytes of a file of at most `largest` bytes are fewer,
        // unless it is tiny; a device that never ends stops here.
        if (largest != 0 && raw.size() > largest + 4096 &&
            !(hasGzipName(path) && looksLikeGzip(raw.data(), raw.size()))) {
            reason = "larger than the limit";
            return ReadStatus::TooLarge;
        }
    }
    // Both the name and the magic bytes must agree; plain text named ".gz" is returned as it is.
    if (!hasGzipName(path) || !looksLikeGzip(raw.data(), raw.size())) {
        // The loop lets up to 4096 bytes too many through: with a limit of 1000, a file of 3000
        // bytes passes there and is refused here.
        if (largest != 0 && raw.size() > largest) {
            reason = "larger than the limit";
            return ReadStatus::TooLarge;
        }
        text = std::move(raw);
        return ReadStatus::Ok;
    }
    LargeBuffer whole;
    std::size_t wholeSize = 0;
    if (inflateWhole(raw.data(), raw.size(), whole, wholeSize)) {
        if (largest != 0 && wholeSize > largest) {
            reason = "larger than the limit";
            return ReadStatus::TooLarge;
        }
        text.assign(whole.data(), wholeSize);
        return ReadStatus::Ok;
    }
    // zlib, for the reason when the data is bad, and where there is no libdeflate.
    bool tooLarge = false;
    reason = inflateFrom(-1, raw, [&](const char* data, std::size_t size) {
        // Checked before appending, so text never grows past the limit.
        if (largest != 0 && text.size() + size > largest) {
            tooLarge = true;
            return false;
        }
        text.append(data, size);
        return true;
    });
    // Tested before reason, because inflateFrom returns an empty string for a stopped sink just as
    // for success.
    if (tooLarge) {
        text.clear();
        reason = "larger than the limit";
        return ReadStatus::TooLarge;
    }
    if (!reason.empty()) {
        // Drops the text that was delivered before the fault was found.
        text.clear();
        return ReadStatus::BadCompressed;
    }
    return ReadStatus::Ok;
}

}  // namespace velmora
