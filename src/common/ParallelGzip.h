// A gzip member decompressed on several threads. Its deflate stream is cut
// into chunks; the thread that takes a chunk finds the first block that
// starts in it and decodes from there without the text before it (a
// back-reference into that unknown window is kept as a marker). In order,
// each chunk is then joined to the text: it must start where the chunk
// before it ended, and the last 32 KiB of the text before it become its
// window, which gives every marker its byte. A decoded chunk is published
// without a lock; one thread at a time joins (whichever asks when no other
// does; the others leave their chunks to it), and the joined chunks are read
// through an atomic count. Readers of the text take part: while the text
// they want is not there yet, they decode chunks themselves, so the parse of
// the first chunks overlaps the decoding of the later ones; a read replaces
// the markers as it copies, and checks the cells of text it covers whole,
// and the one it ends in, into the member's CRC-32.
#pragma once

#include "common/Inflate.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

class ThreadPool;

/// Text made of parts held in the buffers they were decoded into.
class PiecedText {
public:
    struct Part {
        const char* data;
        std::size_t size;
        std::size_t offset;  // in the text
    };

    std::size_t size() const { return size_; }
    /// Up to count bytes at offset into `to`; fewer at the end. Returns the
    /// count copied.
    std::size_t copy(char* to, std::size_t count, std::size_t offset) const;
    /// The whole text in one string.
    std::string joined() const;
    const std::vector<Part>& parts() const { return parts_; }

    void add(const char* data, std::size_t size);
    /// Keeps buffers that parts point into.
    void keep(inflate::Growing<std::uint16_t>&& symbols, inflate::Growing<std::uint8_t>&& bytes);

private:
    std::vector<Part> parts_;
    std::size_t size_ = 0;
    std::vector<inflate::Growing<std::uint16_t>> symbolBuffers_;
    std::vector<inflate::Growing<std::uint8_t>> byteBuffers_;
};

/// Chunks of at least this many compressed bytes by default: smaller data is
/// better decompressed in one go.
constexpr std::size_t kParallelChunkBytes = std::size_t(1) << 18;

/// The decompression of one gzip member held in memory, in chunks. The
/// buffers its chunks were decoded into are kept for the next one (up to
/// 64 MiB in all): fresh pages cost about as much as decoding into them.
class ParallelInflater {
public:
    /// The gzip data [data, data + size), to be read by about `threads`
    /// threads, in chunks of `chunkBytes` compressed bytes (0: chosen from
    /// the size and the threads; one chunk on one thread). The data must
    /// stay until this goes, or until the function given to whenDataDone is
    /// called.
    ParallelInflater(const char* data, std::size_t size, unsigned threads,
                     std::size_t chunkBytes = 0);
    ~ParallelInflater();
    ParallelInflater(const ParallelInflater&) = delete;
    ParallelInflater& operator=(const ParallelInflater&) = delete;

    /// False when the data is not for this: not a gzip member whose header
    /// it takes (no header CRC), BGZF blocks, or too small for two chunks
    /// (on one thread, with the chunks' size chosen: one chunk, the member).
    bool usable() const { return usable_; }
    /// The size the trailer gives (modulo 2^32): what the text should be.
    std::size_t sizeHint() const { return sizeHint_; }

    /// `done` is called once, on the thread that finished the last decoding,
    /// when the final chunk is joined and nothing reads the data any more:
    /// it may be released then (its text is all decoded; what is left is to
    /// read and check that). Set before anything is read.
    void whenDataDone(std::function<void()> done) { dataDone_ = std::move(done); }

    /// Keeps the first chunk for decodeFirst: the other threads take the
    /// others meanwhile.
    void reserveFirst();
    /// Decodes the first chunk on this thread, unless that was done: the
    /// first lines wait for it.
    void decodeFirst();
    /// Up to count bytes of the text at offset, once they are there or the
    /// text is complete; fewer at the end; -1 when the chunks do not make a
    /// text up to offset + count. While waiting, the caller helps: it
    /// decodes the next chunk, when `eager` (otherwise only when nothing else
    /// is in progress).
    long long read(char* to, std::size_t count, std::size_t offset, bool eager = true);
    /// Waits (helping) until byte `offset` is there (true) or the text ends
    /// before it (false).
    bool has(std::size_t offset);
    /// Non-empty when the chunks broke off: the data has to be decompressed
    /// in one go.
    std::string error();
    /// Helps until ready() is true; whoever makes it true calls poke().
    template <typename Ready>
    void helpUntil(Ready ready)
    {
        while (!ready())
            if (!help(true)) waitUntil([&] { return ready() || canHelp(); });
    }
    void poke();

    /// Does all that is left on the threads of pool, then checks the text
    /// against the trailer. True when the text is exactly the member's.
    bool complete(ThreadPool& pool);
    /// After complete() returned true: the text.
    PiecedText take();

    struct Chunk;  // one chunk and what became of it

private:
    // Decodes a chunk when there is one to decode (when not `eager`: only
    // when no other is being decoded); false when there is none now.
    bool help(bool eager);
    bool canHelp() const;
    // While one lives, its thread may read the data: the last to go after
    // the final chunk is joined calls dataDone_.
    struct ReadingData {
        explicit ReadingData(ParallelInflater& inflater) : of(inflater)
        {
            of.insideData_.fetch_add(1);
        }
        ReadingData(const ReadingData&) = delete;
        ReadingData& operator=(const ReadingData&) = delete;
        ~ReadingData() { of.leaveData(); }
        ParallelInflater& of;
    };
    void leaveData();
    void decode(Chunk& chunk);
    // Joins the chunks that can be joined now, on one thread at a time:
    // a thread that finds another joining leaves its chunk to that one.
    void requestJoin();
    // Joins in order what is decoded (the joining thread only); true when
    // something changed.
    bool join();
    void joinChunk(Chunk& chunk);
    void breakOff();
    // Wakes the threads waiting for a change.
    void notify();
    template <typename Done>
    void waitUntil(Done done)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, done);
    }
    // The joined text: its chunks (joined_[0, count)) and its size.
    std::size_t joinedCount() const { return joinedCount_.load(std::memory_order_acquire); }
    std::size_t joinedText() const;
    // Whether [offset, offset + count) is joined text or past its end.
    bool ready(std::size_t offset, std::size_t count) const;

    const std::uint8_t* data_;
    std::size_t size_;
    bool usable_ = false;
    std::size_t sizeHint_ = 0;
    std::uint32_t wantCrc_ = 0;

    // Only to wait for a change: the state below is read without it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::atomic<bool> firstTaken_{false};     // chunk 0 is being decoded or was
    std::atomic<bool> firstReserved_{false};  // ... or is kept for decodeFirst
    std::atomic<std::size_t> nextDecode_{1};  // the next chunk to decode after it
    std::atomic<unsigned> running_{0};        // chunks being decoded
    std::atomic<unsigned> joinRequests_{0};   // not yet served; the first serves them
    // Set by the joining thread alone, and published by joinedCount_:
    std::vector<Chunk*> joined_;  // in text order (room for every chunk)
    std::atomic<std::size_t> joinedCount_{0};
    std::size_t nextJoin_ = 0;              // the next chunk to look at for joining
    std::size_t joinedSize_ = 0;            // the text of the joined chunks
    std::unique_ptr<std::uint8_t[]> tail_;  // the last 32 KiB of the joined text
    std::atomic<bool> ended_{false};        // the final chunk is joined
    std::atomic<bool> broken_{false};
    std::atomic<unsigned> insideData_{0};  // threads that may read the data
    std::atomic<bool> dataReleased_{false};
    std::function<void()> dataDone_;
};

/// The whole member [data, data + size) on the threads of pool (see
/// ParallelInflater); false when it is not for this or the text does not
/// check out, and then the data has to be decompressed in one go.
bool inflateParallel(const char* data, std::size_t size, ThreadPool& pool, PiecedText& text,
                     std::size_t chunkBytes = 0);

}  // namespace velmora
