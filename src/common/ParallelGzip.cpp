#include "common/ParallelGzip.h"

#include "common/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <zlib.h>

#ifdef VELMORA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace velmora {

using inflate::BlockType;
using inflate::Decoder;
using inflate::Growing;
using inflate::kMarker;
using inflate::kWindow;
using inflate::Status;

std::size_t PiecedText::copy(char* to, std::size_t count, std::size_t offset) const
{
    if (offset >= size_) return 0;
    count = std::min(count, size_ - offset);
    // The last part that starts at or before offset.
    auto part = std::upper_bound(parts_.begin(), parts_.end(), offset,
                                 [](std::size_t at, const Part& p) { return at < p.offset; });
    --part;
    std::size_t done = 0;
    for (; done < count; ++part) {
        const std::size_t at = offset + done - part->offset;
        const std::size_t n = std::min(count - done, part->size - at);
        std::memcpy(to + done, part->data + at, n);
        done += n;
    }
    return done;
}

std::string PiecedText::joined() const
{
    std::string all(size_, '\0');
    copy(&all[0], size_, 0);
    return all;
}

void PiecedText::add(const char* data, std::size_t size)
{
    if (size == 0) return;
    parts_.push_back({data, size, size_});
    size_ += size;
}

void PiecedText::keep(Growing<std::uint16_t>&& symbols, Growing<std::uint8_t>&& bytes)
{
    symbolBuffers_.push_back(std::move(symbols));
    byteBuffers_.push_back(std::move(bytes));
}

namespace {

std::uint32_t crcOf(std::uint32_t crc, const void* data, std::size_t size)
{
#ifdef VELMORA_HAVE_LIBDEFLATE
    return libdeflate_crc32(crc, data, size);
#else
    const Bytef* p = static_cast<const Bytef*>(data);
    while (size > 0) {
        const std::size_t n = std::min(size, std::size_t(1) << 30);
        crc = static_cast<std::uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
        p += n;
        size -= n;
    }
    return crc;
#endif
}

std::uint32_t crcJoined(std::uint32_t first, std::uint32_t second, std::size_t secondSize)
{
    return static_cast<std::uint32_t>(
        crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

std::uint32_t little32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// The end of the member's header: where its deflate data starts. False for
// a header this does not take (not gzip, a header CRC, reserved flags) and
// for BGZF (its blocks are members of their own, decompressed each apart).
bool headerEnd(const std::uint8_t* d, std::size_t size, std::size_t& end)
{
    if (size < 18 || d[0] != 0x1f || d[1] != 0x8b || d[2] != 8) return false;
    const unsigned flags = d[3];
    if ((flags & 0xe2) != 0) return false;  // reserved bits, FHCRC
    std::size_t at = 10;
    if (flags & 4) {
        if (at + 2 > size) return false;
        const std::size_t extra = std::size_t(d[at]) | std::size_t(d[at + 1]) << 8;
        at += 2;
        if (at + extra > size) return false;
        for (std::size_t f = at; f + 4 <= at + extra;) {
            if (d[f] == 'B' && d[f + 1] == 'C') return false;
            f += 4 + (std::size_t(d[f + 2]) | std::size_t(d[f + 3]) << 8);
        }
        at += extra;
    }
    for (unsigned flag : {8u, 16u}) {  // FNAME, FCOMMENT: zero-terminated
        if ((flags & flag) == 0) continue;
        while (at < size && d[at] != 0) ++at;
        ++at;
    }
    if (at + 8 > size) return false;
    end = at;
    return true;
}

enum class Outcome { Done, Rejected };

// The buffers of the chunks of one load, kept for the next one: fresh pages
// from the system cost about as much as decoding into them (a page fault
// takes microseconds, and threads that take pages at once wait on each
// other), and a load's chunks are all decoded at once.
class KeptBuffers {
public:
    static KeptBuffers& shared()
    {
        static KeptBuffers kept;
        return kept;
    }

    // The smallest kept buffer of at least `capacity` elements, or none.
    template <typename T>
    Growing<T> take(std::size_t capacity)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Growing<T>>& list = listOf<T>();
        std::size_t best = list.size();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].capacity() >= capacity &&
                (best == list.size() || list[i].capacity() < list[best].capacity()))
                best = i;
        if (best == list.size()) return Growing<T>();
        Growing<T> buffer = std::move(list[best]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
        total_ -= buffer.capacity() * sizeof(T);
        return buffer;
    }

    // Keeps a buffer while all kept stay within kKept bytes.
    template <typename T>
    void give(Growing<T>&& buffer)
    {
        const std::size_t bytes = buffer.capacity() * sizeof(T);
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes == 0 || total_ + bytes > kKept) return;
        total_ += bytes;
        listOf<T>().push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t kKept = std::size_t(64) << 20;

    template <typename T>
    std::vector<Growing<T>>& listOf()
    {
        if constexpr (sizeof(T) == 2)
            return symbols_;
        else
            return bytes_;
    }

    std::mutex mutex_;
    std::vector<Growing<std::uint16_t>> symbols_;
    std::vector<Growing<std::uint8_t>> bytes_;
    std::size_t total_ = 0;
};

}  // namespace

// The bytes of count symbols through the table of a chunk. (Locals: the
// stores could change anything the loop reads through a member.)
inline void translate(const std::uint16_t* from, std::size_t count, const std::uint8_t* table,
                      std::uint8_t* to)
{
    // Eight at a time, as two words of four bytes (made independently, so
    // that their lookups overlap), written after all eight symbols are read:
    // the text may be made in place of its symbols.
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const std::uint16_t* s = from + k;
        const std::uint32_t low = std::uint32_t(table[s[0]]) | std::uint32_t(table[s[1]]) << 8 |
                                  std::uint32_t(table[s[2]]) << 16 |
                                  std::uint32_t(table[s[3]]) << 24;
        const std::uint32_t high = std::uint32_t(table[s[4]]) | std::uint32_t(table[s[5]]) << 8 |
                                   std::uint32_t(table[s[6]]) << 16 |
                                   std::uint32_t(table[s[7]]) << 24;
        std::memcpy(to + k, &low, 4);
        std::memcpy(to + k + 4, &high, 4);
    }
    for (; k < count; ++k) to[k] = table[from[k]];
}

// The text is checked in cells of this many bytes of each chunk, by the
// readers whose reads cover them whole (the others at the end).
constexpr std::size_t kCell = std::size_t(1) << 14;

struct ParallelInflater::Chunk {
    enum class State { Waiting, Decoding, Decoded, Joined };

    std::size_t index = 0;
    std::size_t from = 0;  // the bit range it starts in
    std::size_t to = 0;
    std::size_t expected = 0;  // a guess of its text
    std::atomic<State> state{State::Waiting};
    // What decoding it found.
    bool found = false;        // a block start in the range
    std::size_t start = 0;     // its position
    bool failed = false;       // an error after the start was taken
    bool final = false;        // it ended with the final block ...
    std::size_t finalEnd = 0;  // ... there
    std::size_t endKey = 0;    // otherwise: the key of the boundary it stopped at
    bool stopFinal = false;    // ... and the final bit of the block there
    bool firstFinal = false;   // its first block was taken as the final one
    // Its text: symbols (after the kWindow markers the decoder started
    // with), then bytes.
    Growing<std::uint16_t> symbols;
    std::size_t symbolCount = 0;
    Growing<std::uint8_t> bytes;
    std::size_t bytesStart = 0;
    std::size_t byteCount = 0;
    // Once joined: the text before it, and the byte of every symbol, in the
    // place of the markers the decoder started with (64 KiB: a byte for each
    // 16-bit value; the symbols themselves come after).
    std::size_t before = 0;
    const std::uint8_t* table = nullptr;
    // The CRC-32 of each cell of its text, and whether a reader took it.
    std::unique_ptr<std::atomic<bool>[]> cellTaken;
    std::unique_ptr<std::uint32_t[]> cellCrc;
    std::size_t cells = 0;

    std::size_t length() const { return symbolCount + byteCount; }
    std::size_t cellSize(std::size_t j) const { return std::min(kCell, length() - j * kCell); }
    // Bytes [at, at + n) of its text, once joined.
    void copy(char* out, std::size_t at, std::size_t n) const
    {
        std::uint8_t* to = reinterpret_cast<std::uint8_t*>(out);
        if (at < symbolCount) {
            const std::size_t m = std::min(n, symbolCount - at);
            translate(symbols.data() + kWindow + at, m, table, to);
            to += m;
            at += m;
            n -= m;
        }
        if (n > 0) std::memcpy(to, bytes.data() + bytesStart + (at - symbolCount), n);
    }
};

namespace {

using Chunk = ParallelInflater::Chunk;

// Decodes blocks from the decoder's start until the first boundary at or
// after the chunk's end that findBlock could name (fixed blocks are passed),
// or the final block. A start not yet confirmed is rejected on an error
// before two blocks other than fixed ones have been decoded, a final block
// that does not end at the trailer, or a stop before a block whose header
// is not valid.
Outcome run(Decoder& decoder, Chunk& chunk, const std::uint8_t* data, std::size_t size,
            bool confirmed)
{
    unsigned strong = 0;
    for (bool first = true;; first = false) {
        const BlockType type = decoder.nextType();
        Status status = decoder.block();
        if (status != Status::Block && status != Status::Final) {
            if (!confirmed) return Outcome::Rejected;
            chunk.failed = true;
            return Outcome::Done;
        }
        // A stored block found by its lengths starts where its header would
        // end at them: the final bit read there may be padding. Ending just
        // before the trailer, it is the final one. (The join checks the bit
        // against the one the chunk before stopped at.)
        if (first && type == BlockType::Stored && decoder.position() / 8 + 8 == size)
            status = Status::Final;
        if (first) chunk.firstFinal = status == Status::Final;
        if (type != BlockType::Fixed && ++strong >= 2) confirmed = true;
        if (status == Status::Final) {
            const std::size_t end = decoder.position();
            if (!confirmed && (end + 7) / 8 + 8 != size) return Outcome::Rejected;
            chunk.final = true;
            chunk.finalEnd = end;
            return Outcome::Done;
        }
        const BlockType next = decoder.nextType();
        if (next == BlockType::Fixed || next == BlockType::Invalid) continue;
        const std::size_t key = inflate::boundaryKey(data, size, decoder.position());
        if (key >= chunk.to) {
            if (!confirmed && !inflate::validHeader(data, size, decoder.position()))
                return Outcome::Rejected;
            chunk.endKey = key;
            chunk.stopFinal = decoder.nextIsFinal();
            return Outcome::Done;
        }
    }
}

void decodeChunk(Chunk& chunk, const std::uint8_t* data, std::size_t size, std::size_t limit)
{
    Decoder decoder(data, size, limit);
    KeptBuffers& kept = KeptBuffers::shared();
    // (The decoder makes room for a little more than expected: a buffer of
    // the same chunk of an earlier load fits.)
    if (chunk.index == 0)
        decoder.giveBuffers(Growing<std::uint16_t>(), kept.take<std::uint8_t>(chunk.expected));
    else
        decoder.giveBuffers(kept.take<std::uint16_t>(kWindow + chunk.expected),
                            Growing<std::uint8_t>());
    if (chunk.index == 0) {
        decoder.start(chunk.from, true, chunk.expected);
        chunk.found = true;
        chunk.start = chunk.from;
        run(decoder, chunk, data, size, true);
    } else {
        // The final block is looked for only when no other starts in the
        // range (it is one block among many, found again from the start).
        bool finalToo = false;
        for (std::size_t at = chunk.from;;) {
            const std::size_t candidate = inflate::findBlock(data, size, at, chunk.to, finalToo);
            if (candidate >= chunk.to) {
                if (finalToo) return;
                finalToo = true;
                at = chunk.from;
                continue;
            }
            decoder.start(candidate, false, chunk.expected);
            chunk.failed = false;
            chunk.final = false;
            if (run(decoder, chunk, data, size, false) == Outcome::Done) {
                chunk.found = true;
                chunk.start = candidate;
                break;
            }
            at = candidate + 1;
        }
    }
    chunk.symbolCount = decoder.symbolCount();
    chunk.byteCount = decoder.byteCount();
    decoder.takeText(chunk.symbols, chunk.bytes, chunk.bytesStart);
}

}  // namespace

ParallelInflater::ParallelInflater(const char* data, std::size_t size, unsigned threads,
                                   std::size_t chunkBytes)
    : data_(reinterpret_cast<const std::uint8_t*>(data)), size_(size)
{
    std::size_t header = 0;
    if (!headerEnd(data_, size_, header)) return;
    wantCrc_ = little32(data_ + size_ - 8);
    sizeHint_ = little32(data_ + size_ - 4);
    // The deflate data lies between the header and the trailer.
    const std::size_t end = size_ - 8;
    const std::size_t area = end - header;
    std::size_t regular = chunkBytes;
    std::size_t first = chunkBytes;
    if (chunkBytes == 0) {
        // A chunk for each thread. The one that reads the first lines decodes
        // the first chunk (the fastest: its window is known) and reads its
        // pieces while the others decode theirs.
        regular = std::max(kParallelChunkBytes, area / std::max(1u, threads) + 1);
        first = regular;
    }
    std::vector<std::size_t> starts = {header};
    // On one thread, one chunk: the member whole (its window always known).
    const bool whole = chunkBytes == 0 && threads <= 1;
    for (std::size_t at = header + first; at < end && !whole; at += regular) starts.push_back(at);
    // A short last chunk goes to the one before.
    if (starts.size() > 1 && end - starts.back() < regular / 2) starts.pop_back();
    if (starts.size() < 2 && !whole) return;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        auto chunk = std::make_unique<Chunk>();
        chunk->index = k;
        chunk->from = starts[k] * 8;
        chunk->to = (k + 1 < starts.size() ? starts[k + 1] : end) * 8;
        const double share = static_cast<double>(chunk->to - chunk->from) / (8.0 * area);
        chunk->expected = std::min<std::size_t>(
            sizeHint_, static_cast<std::size_t>(1.25 * share * sizeHint_) + (1u << 16));
        chunks_.push_back(std::move(chunk));
    }
    tail_.reset(new std::uint8_t[kWindow]());
    joined_.assign(chunks_.size(), nullptr);
    usable_ = true;
}

ParallelInflater::~ParallelInflater()
{
    for (auto& chunk : chunks_) {
        KeptBuffers::shared().give(std::move(chunk->symbols));
        KeptBuffers::shared().give(std::move(chunk->bytes));
    }
}

void ParallelInflater::notify()
{
    // Under the lock: a thread about to wait has looked, or waits already.
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    changed_.notify_all();
}

void ParallelInflater::breakOff()
{
    broken_.store(true);
    notify();
}

void ParallelInflater::poke() { notify(); }

void ParallelInflater::reserveFirst() { firstReserved_.store(true); }

void ParallelInflater::decodeFirst()
{
    if (!usable_ || firstTaken_.exchange(true)) return;
    const ReadingData reading(*this);
    decode(*chunks_[0]);
}

void ParallelInflater::leaveData()
{
    // (The count goes up before ended_ is looked at, in help: a thread that
    // comes in after the last one left sees ended_ and reads nothing.)
    if (insideData_.fetch_sub(1) == 1 && ended_.load() && !broken_.load() && dataDone_ &&
        !dataReleased_.exchange(true))
        dataDone_();
}

void ParallelInflater::decode(Chunk& c)
{
    c.state.store(Chunk::State::Decoding, std::memory_order_relaxed);
    running_.fetch_add(1);
    try {
        decodeChunk(c, data_, size_, sizeHint_);
    } catch (const std::bad_alloc&) {
        c.failed = true;
        c.found = true;
    }
    running_.fetch_sub(1);
    c.state.store(Chunk::State::Decoded, std::memory_order_release);
    requestJoin();
}

bool ParallelInflater::canHelp() const
{
    if (broken_.load() || ended_.load()) return false;
    if (!firstTaken_.load() && !firstReserved_.load()) return true;
    return nextDecode_.load() < chunks_.size();
}

bool ParallelInflater::help(bool eager)
{
    const ReadingData reading(*this);
    if (broken_.load() || ended_.load()) return false;
    if (!firstTaken_.load() && !firstReserved_.load() && !firstTaken_.exchange(true)) {
        decode(*chunks_[0]);
        return true;
    }
    if (nextDecode_.load() >= chunks_.size() || (!eager && running_.load() > 0)) return false;
    const std::size_t i = nextDecode_.fetch_add(1);
    if (i >= chunks_.size()) return false;
    decode(*chunks_[i]);
    return true;
}

void ParallelInflater::requestJoin()
{
    // The thread that finds no request before its own serves them all,
    // its own and those that come while it joins; the others go on.
    if (joinRequests_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    unsigned served = 0;
    do {
        served = joinRequests_.load(std::memory_order_acquire);
        bool changed = false;
        try {
            changed = join();
        } catch (const std::bad_alloc&) {
            broken_.store(true);
            changed = true;
        }
        if (changed) notify();
    } while (joinRequests_.fetch_sub(served, std::memory_order_acq_rel) != served);
}

bool ParallelInflater::join()
{
    bool changed = false;
    auto decoded = [this](std::size_t i) {
        return chunks_[i]->state.load(std::memory_order_acquire) == Chunk::State::Decoded;
    };
    while (!broken_.load() && !ended_.load()) {
        const std::size_t count = joinedCount_.load(std::memory_order_relaxed);
        if (count == 0) {
            if (!decoded(0)) return changed;
            nextJoin_ = 1;
            joinChunk(*chunks_[0]);
            changed = true;
            continue;
        }
        // The next chunk that found a start must start where the last ended.
        // (Its state is looked at once: it may change meanwhile.)
        if (nextJoin_ == chunks_.size()) {
            broken_.store(true);
            return true;
        }
        Chunk& next = *chunks_[nextJoin_];
        if (!decoded(nextJoin_)) return changed;
        if (!next.found) {
            ++nextJoin_;
            continue;
        }
        const Chunk& last = *joined_[count - 1];
        if (next.start != last.endKey || next.firstFinal != last.stopFinal) {
            broken_.store(true);
            return true;
        }
        ++nextJoin_;
        joinChunk(next);
        changed = true;
    }
    return changed;
}

void ParallelInflater::joinChunk(Chunk& c)
{
    if (c.failed) {
        broken_.store(true);
        return;
    }
    if (c.symbolCount > 0) {
        // The table of the symbols' bytes, where the markers were.
        std::uint8_t* table = reinterpret_cast<std::uint8_t*>(c.symbols.data());
        for (unsigned v = 0; v < 256; ++v) table[v] = static_cast<std::uint8_t>(v);
        std::memcpy(table + kMarker, tail_.get(), kWindow);
        c.table = table;
        // Early in a text, a marker may name a byte before its start.
        const std::size_t known = std::min(kWindow, joinedSize_);
        if (known < kWindow) {
            const std::uint16_t* s = c.symbols.data() + kWindow;
            for (std::size_t k = 0; k < c.symbolCount; ++k)
                if (s[k] >= kMarker && std::size_t(s[k] - kMarker) < kWindow - known) {
                    broken_.store(true);
                    return;
                }
        }
    }
    c.before = joinedSize_;
    c.cells = (c.length() + kCell - 1) / kCell;
    c.cellTaken.reset(new std::atomic<bool>[c.cells]);
    for (std::size_t j = 0; j < c.cells; ++j)
        c.cellTaken[j].store(false, std::memory_order_relaxed);
    c.cellCrc.reset(new std::uint32_t[c.cells]);
    // The new tail: the last 32 KiB of the text with this chunk's.
    const std::size_t m = std::min(kWindow, c.length());
    std::uint8_t* t = tail_.get();
    std::memmove(t, t + m, kWindow - m);
    c.copy(reinterpret_cast<char*>(t + kWindow - m), c.length() - m, m);
    c.state.store(Chunk::State::Joined, std::memory_order_relaxed);
    joinedSize_ += c.length();
    const std::size_t count = joinedCount_.load(std::memory_order_relaxed);
    joined_[count] = &c;
    joinedCount_.store(count + 1, std::memory_order_release);
    if (c.final) {
        if ((c.finalEnd + 7) / 8 + 8 != size_)
            broken_.store(true);  // something follows the member: not for this
        else
            ended_.store(true);
    }
}

std::size_t ParallelInflater::joinedText() const
{
    const std::size_t count = joinedCount();
    if (count == 0) return 0;
    const Chunk& last = *joined_[count - 1];
    return last.before + last.length();
}

bool ParallelInflater::ready(std::size_t offset, std::size_t count) const
{
    // (ended_ first: once it is set, every chunk is counted.)
    return ended_.load() || offset + count <= joinedText();
}

long long ParallelInflater::read(char* to, std::size_t count, std::size_t offset, bool eager)
{
    for (;;) {
        if (broken_.load()) return -1;
        if (ready(offset, count)) break;
        if (!help(eager))
            waitUntil(
                [&] { return broken_.load() || ready(offset, count) || (eager && canHelp()); });
    }
    const std::size_t chunks = joinedCount();
    const std::size_t text = joinedText();
    if (offset >= text) return 0;
    const std::size_t n = std::min(count, text - offset);
    // The chunks of [offset, offset + n): the last that starts at or before
    // offset on. Joined chunks do not change: no lock. The cells the read
    // covers whole that no one has checked yet are checked here.
    auto first =
        std::upper_bound(joined_.begin(), joined_.begin() + static_cast<std::ptrdiff_t>(chunks),
                         offset, [](std::size_t at, const Chunk* c) { return at < c->before; });
    for (auto it = first - 1;
         it != joined_.begin() + static_cast<std::ptrdiff_t>(chunks) && (*it)->before < offset + n;
         ++it) {
        const Chunk* c = *it;
        const std::size_t a = std::max(offset, c->before) - c->before;
        const std::size_t b = std::min(offset + n, c->before + c->length()) - c->before;
        char* out = to + (c->before + a - offset);
        c->copy(out, a, b - a);
        std::size_t j = (a + kCell - 1) / kCell;
        for (; j < c->cells && j * kCell + c->cellSize(j) <= b; ++j)
            if (!c->cellTaken[j].exchange(true))
                c->cellCrc[j] = crcOf(0, out + (j * kCell - a), c->cellSize(j));
        // The cell the read ends in, from its start on: its rest too, so that
        // the cells the reads of a text in pieces cover are all checked.
        if (j < c->cells && j * kCell < b && !c->cellTaken[j].exchange(true)) {
            char rest[kCell];
            const std::size_t restSize = j * kCell + c->cellSize(j) - b;
            c->copy(rest, b, restSize);
            c->cellCrc[j] = crcJoined(crcOf(0, out + (j * kCell - a), b - j * kCell),
                                      crcOf(0, rest, restSize), restSize);
        }
    }
    return static_cast<long long>(n);
}

bool ParallelInflater::has(std::size_t offset)
{
    for (;;) {
        // Chunks left to decode first: the reads can wait, they do not
        // hold anything up.
        if (nextDecode_.load() < chunks_.size() && help(true)) continue;
        if (offset < joinedText()) return true;
        if (ended_.load() || broken_.load()) return offset < joinedText();
        if (!help(true))
            waitUntil([&] {
                return broken_.load() || ended_.load() || offset < joinedText() || canHelp();
            });
    }
}

std::string ParallelInflater::error()
{
    return broken_.load() ? "corrupt gzip data (its chunks do not meet)" : std::string();
}

bool ParallelInflater::complete(ThreadPool& pool)
{
    if (!usable_) return false;
    firstReserved_.store(false);
    notify();
    // (Usually the reads have seen to all of it.)
    if (!broken_.load() && !ended_.load())
        pool.parallelFor(pool.size(), [this](std::size_t, unsigned) {
            while (!broken_.load() && !ended_.load())
                if (!help(true))
                    waitUntil([this] { return broken_.load() || ended_.load() || canHelp(); });
        });
    if (broken_.load() || (joinedText() & 0xffffffffu) != sizeHint_) return false;
    const std::size_t chunks = joinedCount();
    // The cells no read covered.
    std::vector<std::pair<const Chunk*, std::size_t>> left;
    for (std::size_t i = 0; i < chunks; ++i) {
        const Chunk* c = joined_[i];
        for (std::size_t j = 0; j < c->cells; ++j)
            if (!c->cellTaken[j].exchange(true)) left.emplace_back(c, j);
    }
    constexpr std::size_t kBand = 16;
    const std::size_t bands = (left.size() + kBand - 1) / kBand;
    auto check = [&left](std::size_t band, unsigned) {
        std::unique_ptr<char[]> text(new char[kCell]);
        for (std::size_t i = band * kBand; i < std::min(left.size(), (band + 1) * kBand); ++i) {
            const Chunk& c = *left[i].first;
            const std::size_t j = left[i].second;
            c.copy(text.get(), j * kCell, c.cellSize(j));
            c.cellCrc[j] = crcOf(0, text.get(), c.cellSize(j));
        }
    };
    if (bands > 1)
        pool.parallelFor(bands, check);
    else if (bands == 1)
        check(0, 0);
    std::uint32_t crc = 0;
#if ZLIB_VERNUM >= 0x12c0
    // Whole cells join through one operator, made once (a join by size
    // costs some thirty times as much).
    const uLong wholeCell = crc32_combine_gen(static_cast<z_off_t>(kCell));
#endif
    for (std::size_t i = 0; i < chunks; ++i) {
        const Chunk* c = joined_[i];
        for (std::size_t j = 0; j < c->cells; ++j) {
#if ZLIB_VERNUM >= 0x12c0
            if (c->cellSize(j) == kCell) {
                crc = static_cast<std::uint32_t>(crc32_combine_op(crc, c->cellCrc[j], wholeCell));
                continue;
            }
#endif
            crc = crcJoined(crc, c->cellCrc[j], c->cellSize(j));
        }
    }
    return crc == wantCrc_;
}

PiecedText ParallelInflater::take()
{
    PiecedText out;
    std::unique_ptr<std::uint8_t[]> table(new std::uint8_t[std::size_t(1) << 16]);
    const std::size_t chunks = joinedCount();
    for (std::size_t i = 0; i < chunks; ++i) {
        Chunk* c = joined_[i];
        // The symbols become bytes in place (byte k is written after symbol k
        // was read, below symbol k + 1), over the table: a copy of it is used.
        char* text = reinterpret_cast<char*>(c->symbols.data());
        if (c->symbolCount > 0) std::memcpy(table.get(), c->table, std::size_t(1) << 16);
        translate(c->symbols.data() + kWindow, c->symbolCount, table.get(),
                  reinterpret_cast<std::uint8_t*>(text));
        out.add(text, c->symbolCount);
        out.add(reinterpret_cast<const char*>(c->bytes.data() + c->bytesStart), c->byteCount);
        out.keep(std::move(c->symbols), std::move(c->bytes));
    }
    joinedCount_.store(0);
    return out;
}

bool inflateParallel(const char* data, std::size_t size, ThreadPool& pool, PiecedText& text,
                     std::size_t chunkBytes)
{
    try {
        ParallelInflater inflater(data, size, pool.size(), chunkBytes);
        if (!inflater.complete(pool)) return false;
        text = inflater.take();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace velmora
