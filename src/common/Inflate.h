// A deflate decoder (RFC 1951) for stretches of one stream: from any block
// boundary, with the 32 KiB of text before it unknown. Until the text it
// makes no longer refers to that window, it writes 16-bit symbols: a byte,
// or a marker naming a byte of the window; after that, plain bytes. The
// markers are replaced once the window is known (the stretch before has been
// decoded). A stretch that starts where the stream does knows its (empty)
// window and writes bytes from the start.
//
// It is as strict as zlib about what a valid stream is: the same
// over-subscribed and incomplete codes, repeat codes, symbol counts,
// distances too far back and stored lengths are errors, so that a stream
// this decoder accepts is one zlib accepts with the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora {
namespace inflate {

/// The size of the window a back-reference may reach into.
constexpr std::size_t kWindow = std::size_t(1) << 15;
/// A symbol at or above kMarker stands for byte (symbol - kMarker) of the
/// unknown window (0: the oldest byte, 32 KiB before the stretch starts);
/// below 256 it is that byte.
constexpr std::uint16_t kMarker = 0x8000;

/// What decoding one block came to.
enum class Status {
    Block,      // a block ended; more follow
    Final,      // the final block ended
    Bad,        // not valid deflate data
    Truncated,  // the data ends inside the block
    TooLarge,   // more text than the limit
};

/// The kinds of block (BTYPE).
enum class BlockType { Stored = 0, Fixed = 1, Dynamic = 2, Invalid = 3 };

/// A buffer of T that grows, keeping what it holds; not cleared.
template <typename T>
class Growing {
public:
    Growing() = default;
    Growing(Growing&& other) noexcept : data_(std::move(other.data_)), capacity_(other.capacity_)
    {
        other.capacity_ = 0;
    }
    Growing& operator=(Growing&& other) noexcept
    {
        data_ = std::move(other.data_);
        capacity_ = other.capacity_;
        other.capacity_ = 0;
        return *this;
    }
    T* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    /// At least `capacity` elements, the first `keep` kept.
    void reserve(std::size_t capacity, std::size_t keep);
    void release()
    {
        data_.reset();
        capacity_ = 0;
    }

private:
    std::unique_ptr<T[]> data_;
    std::size_t capacity_ = 0;
};

/// Decoding tables of one Huffman code: a first-level table indexed by the
/// next bits, with second-level tables for the longer codes.
struct Table {
    // Large enough for any valid code of its alphabet (see Inflate.cpp).
    static constexpr unsigned kMaxEntries = 2048 + 288 * 16;
    unsigned rootBits = 0;
    unsigned used = 0;  // entries of both levels
    std::uint32_t entries[kMaxEntries];
};

/// The table the decoder's loop reads the code of lengths and literals
/// through, made for the text its block writes (bytes or 16-bit symbols): an
/// entry holds what the next bits make, as far as they go: up to three
/// literals, or a whole match (its length, its extra bits and the code of its
/// distance) where those codes are short enough; otherwise one symbol, as in
/// the Table it was made from (the same two levels).
struct FastTable {
    unsigned rootBits = 0;
    /// The entries, then (from kText on) the text of each: the literals it
    /// makes (the first lowest; bytes or 16-bit symbols), anything for the
    /// others. One array: the decoder reaches both through one address. (Four
    /// words more: a text is copied 32 bytes at a time.)
    static constexpr unsigned kText = Table::kMaxEntries;
    std::uint64_t words[2 * Table::kMaxEntries + 4];
};

/// Decodes one stretch of a deflate stream held whole in memory.
class Decoder {
public:
    /// The compressed bytes [data, data + size); bit positions count from
    /// data (bit 0 is the lowest bit of data[0]). No stretch makes more than
    /// `limit` symbols and bytes.
    Decoder(const std::uint8_t* data, std::size_t size, std::size_t limit);
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    /// Starts a stretch at bit `at`, a block boundary: the start of the stream
    /// (an empty window, bytes from the start) or any later one (an unknown
    /// window, symbols until it is no longer used). `expected` is a guess of
    /// the text it will make.
    void start(std::size_t at, bool streamStart, std::size_t expected);

    /// Decodes the next block.
    Status block();

    /// The bit position: after the last block decoded, the start of the next.
    std::size_t position() const;
    /// The type of the block starting at the position; Invalid past the end.
    BlockType nextType() const;
    /// Whether the block starting at the position is the final one.
    bool nextIsFinal() const;

    /// The text so far: first `symbolCount()` symbols (none for a stretch
    /// that knew its window), then `byteCount()` bytes.
    const std::uint16_t* symbols() const { return symbols_.data() + kWindow; }
    std::size_t symbolCount() const { return symbolsUsed_; }
    const std::uint8_t* bytes() const { return bytes_.data() + bytesStart_; }
    std::size_t byteCount() const { return bytesUsed_ - bytesStart_; }
    /// The buffers of the text, for the caller to keep (the decoder starts
    /// afresh after this). The symbols begin at kWindow elements, the bytes
    /// at `bytesStart` bytes.
    void takeText(Growing<std::uint16_t>& symbols, Growing<std::uint8_t>& bytes,
                  std::size_t& bytesStart);
    /// Buffers to decode into (before start): kept, and grown when too small.
    void giveBuffers(Growing<std::uint16_t>&& symbols, Growing<std::uint8_t>&& bytes);

private:
    struct Bits;
    template <typename Sym>
    Status huffmanBlock(const FastTable& lengths, const Table& distances);
    // The loop of huffmanBlock, made for each size of the first level (its
    // mask a constant), and a second time for machines with BMI2 (shifts and
    // masks by a register's count in one instruction each).
    template <typename Sym, bool kBmi2, unsigned kRoot>
    Status huffmanLoop(const FastTable& lengths, const Table& distances);
    template <typename Sym>
    Status huffmanLoopBmi2(const FastTable& lengths, const Table& distances);  // x86 only
    template <typename Sym>
    Status huffmanLoopPlain(const FastTable& lengths, const Table& distances);
    Status storedBlock();
    Status readTables();
    void switchToBytes();
    template <typename Sym>
    Growing<Sym>& bufferOf();
    // Room for `more` after out (the buffer may move); null past the limit.
    template <typename Sym>
    Sym* makeRoom(Sym* out, std::size_t more);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t limit_;
    std::size_t expected_ = 0;

    // The bit reader.
    const std::uint8_t* next_ = nullptr;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;   // valid bits in bits_
    std::size_t pad_ = 0;  // zero bytes read past the end of the data

    bool symbolMode_ = false;
    Growing<std::uint16_t> symbols_;  // kWindow markers, then the symbols
    std::size_t symbolsUsed_ = 0;     // after the markers
    std::size_t symbolsChecked_ = 0;  // symbols looked at for markers so far
    std::size_t lastMarker_ = 0;      // 1 + index of the last marker seen, 0: none
    Growing<std::uint8_t> bytes_;
    std::size_t bytesStart_ = 0;  // bytes before the text: the window copied on a switch
    std::size_t bytesUsed_ = 0;   // window included

    std::unique_ptr<Table> lengths_;
    std::unique_ptr<Table> distances_;
    std::unique_ptr<FastTable> fast_;
};

/// Whether the decoders use the loop made for BMI2 where the machine has it
/// (the default) or the plain one everywhere (for the tests, which check
/// both against zlib).
void useBmi2Loop(bool use);

/// The first bit position in [from, to) where a dynamic block (its header and
/// code tables valid) or a stored block (its length and the one's complement
/// of it agree) could start; `to` when there is none. A stored block is
/// found at the position where its header would end at the byte its length
/// starts at: that is where decoding it starts the same way as from its true
/// header, whichever padding came before. Without `finalToo`, a dynamic block
/// must not be the final one (half the positions are left out at once).
std::size_t findBlock(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t to,
                      bool finalToo = true);

/// Whether a dynamic block's header (its code tables) or a stored block's
/// lengths at bit `at` are valid; false for the other kinds.
bool validHeader(const std::uint8_t* data, std::size_t size, std::size_t at);

/// The key of a block boundary for comparison with findBlock's positions:
/// the position itself for a dynamic block, the position findBlock names for
/// a stored one.
std::size_t boundaryKey(const std::uint8_t* data, std::size_t size, std::size_t at);

}  // namespace inflate
}  // namespace velmora
