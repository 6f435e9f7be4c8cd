#include "common/Inflate.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace velmora {
namespace inflate {
namespace {

// A table entry: the bits its code and the extra bits after it take (bits
// 0-4), the bits of the code alone (5-8), for a link the index bits of the
// second-level table (9-11), its value (12-27: a byte, a base length or
// distance, a code-length symbol, the offset of a second-level table) and its
// kind (28-31). The extra bits are those between the code and the end.
constexpr std::uint32_t kLiteral = 1u << 31;
constexpr std::uint32_t kLink = 1u << 30;
constexpr std::uint32_t kEnd = 1u << 29;
constexpr std::uint32_t kInvalid = 1u << 28;

// The first level of lengths and literals: 10 bits, or 12 for a block whose
// literals take more than 5.5 bits on average (two then fit in one entry).
constexpr unsigned kLengthRoot = 10;
constexpr unsigned kWideLengthRoot = 12;
constexpr unsigned kDistanceRoot = 8;
constexpr unsigned kCodeRoot = 7;
constexpr unsigned kMaxBits = 15;

// Room after the text for one longest match and the overshoot of the copies
// (in symbols or bytes: enough for either).
constexpr std::size_t kSlack = 258 + 64;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code's lengths are stored.
constexpr std::uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class Alphabet { CodeLengths, Lengths, Distances };

// The entry of a symbol whose code takes `length` bits.
std::uint32_t entryOf(Alphabet alphabet, unsigned symbol, unsigned length)
{
    std::uint32_t value = 0;
    unsigned extra = 0;
    switch (alphabet) {
    case Alphabet::CodeLengths:
        value = symbol;
        break;
    case Alphabet::Lengths:
        if (symbol < 256) return kLiteral | symbol << 12 | length << 5 | length;
        if (symbol == 256) return kEnd | length << 5 | length;
        if (symbol >= 286) return kInvalid;  // 286 and 287 have codes in the fixed code only
        value = kLengthBase[symbol - 257];
        extra = kLengthExtra[symbol - 257];
        break;
    case Alphabet::Distances:
        if (symbol >= 30) return kInvalid;
        value = kDistanceBase[symbol];
        extra = kDistanceExtra[symbol];
        break;
    }
    return value << 12 | length << 5 | (length + extra);
}

// The bits of each byte in reverse order.
struct ReversedBytes {
    std::uint8_t of[256];
    ReversedBytes()
    {
        for (unsigned v = 0; v < 256; ++v) {
            unsigned r = 0;
            for (unsigned k = 0; k < 8; ++k) r |= (v >> k & 1) << (7 - k);
            of[v] = static_cast<std::uint8_t>(r);
        }
    }
};

// The low `bits` bits of code (at most 16) in reverse order.
unsigned reversed(unsigned code, unsigned bits)
{
    static const ReversedBytes bytes;
    const unsigned r = unsigned(bytes.of[code & 0xff]) << 8 | bytes.of[code >> 8 & 0xff];
    return r >> (16 - bits);
}

unsigned maxLengthOf(const unsigned* count)
{
    unsigned maxLength = 0;
    for (unsigned l = 1; l <= kMaxBits; ++l)
        if (count[l] != 0) maxLength = l;
    return maxLength;
}

// The codes of kMaxBits bits that lengths of these counts leave unused (0:
// the code is complete); -1 when they are over-subscribed.
int unusedCodes(const unsigned* count)
{
    int left = 1;
    for (unsigned l = 1; l <= kMaxBits; ++l) {
        left <<= 1;
        left -= static_cast<int>(count[l]);
        if (left < 0) return -1;
    }
    return left;
}

// True when lengths of this longest length and these unused codes make a
// code zlib accepts: not over-subscribed, and complete unless it is a code
// of lengths and distances with a single code of one bit; no code at all is
// allowed for lengths and distances (the caller checks that the end-of-block
// symbol has one).
bool acceptable(unsigned maxLength, int unused, Alphabet alphabet)
{
    if (maxLength == 0) return alphabet != Alphabet::CodeLengths;
    if (unused < 0) return false;
    return unused == 0 || (alphabet != Alphabet::CodeLengths && maxLength == 1);
}

bool acceptable(const unsigned* count, Alphabet alphabet)
{
    return acceptable(maxLengthOf(count), unusedCodes(count), alphabet);
}

// Builds the decoding table of the code of these lengths; false when zlib
// would not accept the code.
bool buildTable(const std::uint8_t* lengths, unsigned n, Alphabet alphabet, unsigned root,
                Table& table)
{
    unsigned count[kMaxBits + 1] = {};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    const unsigned maxLength = maxLengthOf(count);
    const int unused = unusedCodes(count);
    if (!acceptable(maxLength, unused, alphabet)) return false;
    table.rootBits = root;
    const unsigned size = 1u << root;
    // A complete code writes every entry of the first level (a code at most
    // `root` long, or a link); only the others leave some invalid.
    if (unused != 0) std::fill(table.entries, table.entries + size, kInvalid);
    // Canonical codes, in order of length, then of symbol.
    unsigned next[kMaxBits + 2] = {};
    for (unsigned l = 1, code = 0; l <= kMaxBits; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    unsigned codes[288];
    unsigned char subBits[1u << kWideLengthRoot];
    if (maxLength > root) std::fill(subBits, subBits + size, 0);
    for (unsigned s = 0; s < n; ++s) {
        const unsigned l = lengths[s];
        if (l == 0) continue;
        codes[s] = reversed(next[l]++, l);
        if (l > root) {
            unsigned char& sub = subBits[codes[s] & (size - 1)];
            sub = static_cast<unsigned char>(std::max<unsigned>(sub, l - root));
        }
    }
    // The second-level tables, after the first.
    unsigned offset = size;
    for (unsigned prefix = 0; prefix < size && maxLength > root; ++prefix) {
        if (subBits[prefix] == 0) continue;
        const unsigned entries = 1u << subBits[prefix];
        if (offset + entries > Table::kMaxEntries) return false;  // cannot be: bounded above
        table.entries[prefix] = kLink | offset << 12 | unsigned(subBits[prefix]) << 9;
        std::fill(table.entries + offset, table.entries + offset + entries, kInvalid);
        offset += entries;
    }
    for (unsigned s = 0; s < n; ++s) {
        const unsigned l = lengths[s];
        if (l == 0) continue;
        const std::uint32_t entry = entryOf(alphabet, s, l);
        if (l <= root) {
            for (unsigned k = codes[s]; k < size; k += 1u << l) table.entries[k] = entry;
        } else {
            const std::uint32_t link = table.entries[codes[s] & (size - 1)];
            const unsigned base = link >> 12 & 0xffff;
            const unsigned span = 1u << (link >> 9 & 7);
            for (unsigned k = codes[s] >> root; k < span; k += 1u << (l - root))
                table.entries[base + k] = entry;
        }
    }
    table.used = offset;
    return true;
}

// An entry of a FastTable, made for the text its block writes (bytes or
// 16-bit symbols). What it stands for has a value, a base plus the extra bits
// after its codes: `base + ((bits >> start) & mask(count))`, with the bits as
// they are at the entry's start.
// - byte 0: the bits the entry takes (codes and extra bits, a match's
//   distance included; a link takes none);
// - bytes 1 and 2: `start` and `count` (0 where there are no extra bits);
// - byte 3: the symbols it makes: literals (1 to 3), or a match's length
//   (its value: its distance);
// - bits 32-37, the kinds: literals have kLiterals (their text is the
//   table's word kText + i, copied like a match); the others have kSlow
//   (bit 63) and one of: a match that one wide copy does not make (kFastLongMatch, the
//   same fields), a length alone (kFastLength; its value: the length, its
//   distance read through the distance table), the end of the block
//   (kFastEnd), a link (kFastLink; its value: the index of the entry in the
//   second-level table) and an invalid code (kFastInvalid). A match that one
//   copy makes has none.
// - bits 48-62: `base`; literals have kLiteralReach, so that they pass the
//   same checks as a match.
constexpr std::uint64_t kLiterals = std::uint64_t(1) << 32;
constexpr std::uint64_t kSlow = std::uint64_t(1) << 63;
constexpr std::uint64_t kFastLongMatch = kSlow | std::uint64_t(1) << 33;
constexpr std::uint64_t kFastLength = kSlow | std::uint64_t(1) << 34;
constexpr std::uint64_t kFastEnd = kSlow | std::uint64_t(1) << 35;
constexpr std::uint64_t kFastLink = kSlow | std::uint64_t(1) << 36;
constexpr std::uint64_t kFastInvalid = kSlow | std::uint64_t(1) << 37;
// A match that one wide copy makes: at most this long, and at least this far
// back (symbols or bytes).
constexpr unsigned kWide = 16;
constexpr unsigned kLiteralReach = 2 * kWide;

std::uint64_t maskOf(unsigned bits) { return (std::uint64_t(1) << bits) - 1; }

std::uint64_t fastEntry(std::uint64_t kind, unsigned bits, unsigned start, unsigned count,
                        unsigned makes, unsigned base)
{
    return kind | bits | start << 8 | count << 16 | std::uint64_t(makes) << 24 |
           std::uint64_t(base) << 48;
}

// The text of literals held a byte each in `values`, the first lowest.
std::uint64_t literalText(std::uint32_t values, unsigned count, bool symbols)
{
    if (!symbols) return values;
    std::uint64_t text = 0;
    for (unsigned k = 0; k < count; ++k)
        text |= std::uint64_t(values >> (8 * k) & 0xff) << (16 * k);
    return text;
}

// The entry of one symbol of a lengths Table (and its text).
std::uint64_t fastEntryOf(std::uint32_t e, unsigned root, bool symbols, std::uint64_t& text)
{
    text = 0;
    if (e & kLiteral) {
        text = literalText(e >> 12 & 0xff, 1, symbols);
        return fastEntry(kLiterals, e & 31, 0, 0, 1, kLiteralReach);
    }
    if (e & kEnd) return (e & 31) | kFastEnd;
    if (e & kInvalid) return kFastInvalid;
    if (e & kLink) return fastEntry(kFastLink, 0, root, e >> 9 & 7, 0, e >> 12 & 0xffff);
    const unsigned code = e >> 5 & 15;
    const unsigned total = e & 31;
    return fastEntry(kFastLength, total, code, total - code, 0, e >> 12 & 0xffff);
}

// The FastTable of a code of lengths and literals, with the codes of the
// distances that go with it, for a block that writes bytes or symbols.
void buildFast(const Table& lengths, const Table& distances, FastTable& fast, bool symbols)
{
    const unsigned root = lengths.rootBits;
    const unsigned size = 1u << root;
    fast.rootBits = root;
    const std::uint32_t* const lt = lengths.entries;
    for (unsigned i = 0; i < size; ++i) {
        const std::uint32_t e = lt[i];
        std::uint64_t text = 0;
        std::uint64_t f = fastEntryOf(e, root, symbols, text);
        if (e & kLiteral) {
            // More literals whose codes are within the index too: the entry
            // at the bits after those before (higher bits zero) is that
            // symbol's wherever its code ends within them.
            unsigned bits = e & 31;
            std::uint32_t values = e >> 12 & 0xff;
            unsigned count = 1;
            while (count < 3) {
                const std::uint32_t next = lt[i >> bits];
                if ((next & kLiteral) == 0 || bits + (next & 31) > root) break;
                values |= (next >> 12 & 0xff) << (8 * count);
                bits += next & 31;
                ++count;
            }
            f = fastEntry(kLiterals, bits, 0, 0, count, kLiteralReach);
            text = literalText(values, count, symbols);
        } else if ((e & (kEnd | kInvalid | kLink)) == 0 && (e & 31) <= root) {
            // A length whose extra bits are within the index: its value, and
            // the distance's code when it is within the index too.
            const unsigned code = e >> 5 & 15;
            const unsigned total = e & 31;
            const unsigned length =
                (e >> 12 & 0xffff) + static_cast<unsigned>((i >> code) & maskOf(total - code));
            const std::uint32_t d = distances.entries[(i >> total) & maskOf(kDistanceRoot)];
            const unsigned dcode = d >> 5 & 15;
            if ((d & (kInvalid | kLink)) == 0 && total + dcode <= root && length < 256) {
                const unsigned dtotal = d & 31;
                f = fastEntry(length <= kWide ? 0 : kFastLongMatch, total + dtotal, total + dcode,
                              dtotal - dcode, length, d >> 12 & 0xffff);
            } else {
                f = fastEntry(kFastLength, total, 0, 0, 0, length);
            }
        }
        fast.words[i] = f;
        fast.words[FastTable::kText + i] = text;
    }
    for (unsigned i = size; i < lengths.used; ++i)
        fast.words[i] = fastEntryOf(lt[i], root, symbols, fast.words[FastTable::kText + i]);
}

struct FixedTables {
    Table lengths;
    Table distances;
    FastTable bytes;
    FastTable symbols;
    FixedTables()
    {
        std::uint8_t l[288];
        std::fill(l, l + 144, 8);
        std::fill(l + 144, l + 256, 9);
        std::fill(l + 256, l + 280, 7);
        std::fill(l + 280, l + 288, 8);
        buildTable(l, 288, Alphabet::Lengths, kLengthRoot, lengths);
        std::uint8_t d[32];
        std::fill(d, d + 32, 5);
        buildTable(d, 32, Alphabet::Distances, kDistanceRoot, distances);
        buildFast(lengths, distances, bytes, false);
        buildFast(lengths, distances, symbols, true);
    }
};

const FixedTables& fixedTables()
{
    static const FixedTables tables;
    return tables;
}

std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;  // little-endian machines only (x86-64, AArch64)
}

// Up to 57 bits at bit position `at` of the data, zeros past its end.
std::uint64_t peekBits(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    const std::size_t byte = at >> 3;
    std::uint64_t v = 0;
    if (byte + 8 <= size) {
        v = load64(data + byte);
    } else {
        for (std::size_t k = 0; byte + k < size && k < 8; ++k)
            v |= std::uint64_t(data[byte + k]) << (8 * k);
    }
    return v >> (at & 7);
}

// The Kraft sums of four 3-bit code lengths in units of 2^-7: a code-length
// code is complete when the sum over its lengths is 128.
struct KraftSums {
    std::uint16_t sum[1u << 12];
    KraftSums()
    {
        for (unsigned v = 0; v < (1u << 12); ++v) {
            unsigned total = 0;
            for (unsigned k = 0; k < 4; ++k) {
                const unsigned l = v >> (3 * k) & 7;
                if (l != 0) total += 128u >> l;
            }
            sum[v] = static_cast<std::uint16_t>(total);
        }
    }
};

const KraftSums& kraftSums()
{
    static const KraftSums sums;
    return sums;
}

// Whether the code-length code of a dynamic block header at bit `at` is
// complete: a table lookup that rejects almost every position that is not a
// header. The 12 bytes from bit `at + 13` on must be within the data.
bool completeCodeLengthCode(const std::uint8_t* data, std::size_t at)
{
    const std::size_t a = at + 13;
    const unsigned hclen = static_cast<unsigned>(load64(data + (a >> 3)) >> (a & 7) & 15);
    const std::size_t b = at + 17;
    const std::uint64_t lengths =
        load64(data + (b >> 3)) >> (b & 7) & ((std::uint64_t(1) << (3 * (hclen + 4))) - 1);
    const std::uint16_t* sum = kraftSums().sum;
    return sum[lengths & 4095] + sum[lengths >> 12 & 4095] + sum[lengths >> 24 & 4095] +
               sum[lengths >> 36 & 4095] + sum[lengths >> 48 & 4095] ==
           128;
}

// Whether a dynamic block's header at bit `at` is valid: the symbol counts,
// the code-length code, the lengths it codes, and the two codes they make.
bool validDynamicHeader(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    const std::uint64_t head = peekBits(data, size, at + 3);
    const unsigned nlen = static_cast<unsigned>(head & 31) + 257;
    const unsigned ndist = static_cast<unsigned>(head >> 5 & 31) + 1;
    const unsigned ncode = static_cast<unsigned>(head >> 10 & 15) + 4;
    if (nlen > 286 || ndist > 30) return false;
    // The code-length code: complete (its Kraft sum is 1, in units of 2^-7).
    const std::uint64_t lengthBits = peekBits(data, size, at + 17);
    std::uint8_t codeLengths[19] = {};
    unsigned count[8] = {};
    for (unsigned k = 0; k < ncode; ++k) {
        const unsigned l = static_cast<unsigned>(lengthBits >> (3 * k) & 7);
        codeLengths[kCodeOrder[k]] = static_cast<std::uint8_t>(l);
        ++count[l];
    }
    unsigned sum = 0;
    for (unsigned l = 1; l < 8; ++l) sum += count[l] * (128u >> l);
    if (sum != 128) return false;
    // Its table on 7 bits: the symbol and the length of each code.
    std::uint8_t table[128];
    unsigned next[8] = {};
    for (unsigned l = 1, code = 0; l < 8; ++l) {
        code = (code + (l > 1 ? count[l - 1] : 0)) << 1;
        next[l] = code;
    }
    for (unsigned symbol = 0; symbol < 19; ++symbol) {
        const unsigned l = codeLengths[symbol];
        if (l == 0) continue;
        for (unsigned k = reversed(next[l]++, l); k < 128; k += 1u << l)
            table[k] = static_cast<std::uint8_t>(symbol << 3 | l);
    }
    // The lengths it codes, with the Kraft sum of the length code so far (in
    // units of 2^-15: past 1, it is over-subscribed).
    std::size_t position = at + 17 + 3 * ncode;
    std::uint64_t bits = peekBits(data, size, position);
    unsigned left = 56;
    auto take = [&](unsigned n) {
        if (left < n) {
            bits = peekBits(data, size, position);
            left = 56;
        }
        const unsigned v = static_cast<unsigned>(bits & ((std::uint64_t(1) << n) - 1));
        bits >>= n;
        left -= n;
        position += n;
        return v;
    };
    std::uint8_t lengths[286 + 30];
    const unsigned total = nlen + ndist;
    std::uint32_t kraft = 0;
    for (unsigned i = 0; i < total;) {
        if (left < 7) {
            bits = peekBits(data, size, position);
            left = 56;
        }
        const unsigned e = table[bits & 127];
        take(e & 7);
        const unsigned symbol = e >> 3;
        if (symbol < 16) {
            if (i < nlen && symbol != 0) {
                kraft += 32768u >> symbol;
                if (kraft > 32768u) return false;
            }
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        unsigned repeat = 0;
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + take(2);
        } else if (symbol == 17) {
            repeat = 3 + take(3);
        } else {
            repeat = 11 + take(7);
        }
        if (i + repeat > total) return false;
        std::fill(lengths + i, lengths + i + repeat, value);
        if (value != 0 && i < nlen) {
            kraft += (32768u >> value) * (std::min(i + repeat, nlen) - i);
            if (kraft > 32768u) return false;
        }
        i += repeat;
    }
    if (position > size * 8 || lengths[256] == 0) return false;
    unsigned lengthCount[kMaxBits + 1] = {};
    for (unsigned s = 0; s < nlen; ++s) ++lengthCount[lengths[s]];
    lengthCount[0] = 0;
    if (!acceptable(lengthCount, Alphabet::Lengths)) return false;
    unsigned distanceCount[kMaxBits + 1] = {};
    for (unsigned s = 0; s < ndist; ++s) ++distanceCount[lengths[nlen + s]];
    distanceCount[0] = 0;
    return acceptable(distanceCount, Alphabet::Distances);
}

}  // namespace

template <typename T>
void Growing<T>::reserve(std::size_t capacity, std::size_t keep)
{
    if (capacity <= capacity_) return;
    std::unique_ptr<T[]> grown(new T[capacity]);
    if (keep > 0) std::memcpy(grown.get(), data_.get(), keep * sizeof(T));
    data_ = std::move(grown);
    capacity_ = capacity;
}

template class Growing<std::uint16_t>;
template class Growing<std::uint8_t>;

Decoder::Decoder(const std::uint8_t* data, std::size_t size, std::size_t limit)
    : data_(data),
      size_(size),
      limit_(limit),
      lengths_(std::make_unique<Table>()),
      distances_(std::make_unique<Table>()),
      fast_(std::make_unique<FastTable>())
{}

Decoder::~Decoder() = default;

void Decoder::start(std::size_t at, bool streamStart, std::size_t expected)
{
    next_ = data_ + std::min(at >> 3, size_);
    bits_ = 0;
    count_ = 0;
    pad_ = 0;
    symbolMode_ = !streamStart;
    symbolsUsed_ = 0;
    symbolsChecked_ = 0;
    bytesStart_ = 0;
    bytesUsed_ = 0;
    expected_ = std::min(expected, limit_);
    expected = expected_ + kSlack;
    if (symbolMode_) {
        symbols_.reserve(kWindow + expected, 0);
        for (std::size_t k = 0; k < kWindow; ++k)
            symbols_.data()[k] = static_cast<std::uint16_t>(kMarker + k);
        lastMarker_ = kWindow;
    } else {
        bytes_.reserve(expected, 0);
        lastMarker_ = 0;
    }
    // Drop the bits of the first byte before `at`.
    if ((at & 7) != 0 && (at >> 3) < size_) {
        bits_ = data_[at >> 3] >> (at & 7);
        count_ = 8 - static_cast<unsigned>(at & 7);
        ++next_;
    }
}

std::size_t Decoder::position() const
{
    return (static_cast<std::size_t>(next_ - data_) + pad_) * 8 - count_;
}

BlockType Decoder::nextType() const
{
    const std::size_t at = position();
    if (at + 3 > size_ * 8) return BlockType::Invalid;
    return static_cast<BlockType>(peekBits(data_, size_, at) >> 1 & 3);
}

bool Decoder::nextIsFinal() const { return (peekBits(data_, size_, position()) & 1) != 0; }

void Decoder::takeText(Growing<std::uint16_t>& symbols, Growing<std::uint8_t>& bytes,
                       std::size_t& bytesStart)
{
    symbols = std::move(symbols_);
    bytes = std::move(bytes_);
    bytesStart = bytesStart_;
}

void Decoder::giveBuffers(Growing<std::uint16_t>&& symbols, Growing<std::uint8_t>&& bytes)
{
    symbols_ = std::move(symbols);
    bytes_ = std::move(bytes);
}

// The bit reader's state in locals, for the loops.
struct Decoder::Bits {
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::uint64_t bits;
    unsigned count;
    std::size_t pad;

    // At least 56 bits; false when more than 8 bytes were made up past the
    // end (the text went on past the data).
    bool refill()
    {
        if (end - next >= 8) {
            bits |= load64(next) << count;
            next += (63 - count) >> 3;
            count |= 56;
            return true;
        }
        *this = refilledSlowly(*this);
        return pad <= 8;
    }
    // Near the end, a byte at a time (by value: the reader stays in registers).
    [[gnu::noinline]] static Bits refilledSlowly(Bits in)
    {
        in.bits &= in.count == 0 ? 0 : ~std::uint64_t(0) >> (64 - in.count);
        while (in.count <= 56) {
            if (in.next < in.end)
                in.bits |= std::uint64_t(*in.next++) << in.count;
            else
                ++in.pad;
            in.count += 8;
        }
        return in;
    }
    void drop(unsigned n)
    {
        bits >>= n;
        count -= n;
    }
    unsigned take(unsigned n)
    {
        const unsigned v = static_cast<unsigned>(bits & ((std::uint64_t(1) << n) - 1));
        drop(n);
        return v;
    }
};

Status Decoder::block()
{
    Bits in{next_, data_ + size_, bits_, count_, pad_};
    if (!in.refill()) return Status::Truncated;
    const bool final = in.take(1) != 0;
    const unsigned type = in.take(2);
    next_ = in.next;
    bits_ = in.bits;
    count_ = in.count;
    pad_ = in.pad;
    if (position() > size_ * 8) return Status::Truncated;
    Status status = Status::Block;
    if (type == 0) {
        status = storedBlock();
    } else if (type == 1) {
        const FixedTables& fixed = fixedTables();
        status = symbolMode_ ? huffmanBlock<std::uint16_t>(fixed.symbols, fixed.distances)
                             : huffmanBlock<std::uint8_t>(fixed.bytes, fixed.distances);
    } else if (type == 2) {
        status = readTables();
        if (status == Status::Block)
            status = symbolMode_ ? huffmanBlock<std::uint16_t>(*fast_, *distances_)
                                 : huffmanBlock<std::uint8_t>(*fast_, *distances_);
    } else {
        return Status::Bad;
    }
    if (status != Status::Block) return status;
    if (position() > size_ * 8) return Status::Truncated;
    if (symbolMode_) {
        // The last marker among the new symbols, looking from the end.
        std::uint16_t* s = symbols_.data();
        const std::size_t used = kWindow + symbolsUsed_;
        for (std::size_t k = used; k > symbolsChecked_ && k > lastMarker_; --k) {
            if (s[k - 1] >= 256) {
                lastMarker_ = k;
                break;
            }
        }
        symbolsChecked_ = used;
        if (used - lastMarker_ >= kWindow) switchToBytes();
    }
    return final ? Status::Final : Status::Block;
}

void Decoder::switchToBytes()
{
    // The window of what follows is the last 32 KiB of symbols, all bytes now.
    const std::size_t rest =
        std::max(expected_ - std::min(expected_, symbolsUsed_), std::size_t(1) << 16);
    bytes_.reserve(kWindow + rest + kSlack, 0);
    const std::uint16_t* from = symbols_.data() + kWindow + symbolsUsed_ - kWindow;
    std::uint8_t* to = bytes_.data();
    for (std::size_t k = 0; k < kWindow; ++k) to[k] = static_cast<std::uint8_t>(from[k]);
    bytesStart_ = kWindow;
    bytesUsed_ = kWindow;
    symbolMode_ = false;
}

template <typename Sym>
Growing<Sym>& Decoder::bufferOf()
{
    if constexpr (sizeof(Sym) == 2)
        return symbols_;
    else
        return bytes_;
}

template <typename Sym>
Sym* Decoder::makeRoom(Sym* out, std::size_t more)
{
    Growing<Sym>& buffer = bufferOf<Sym>();
    const std::size_t used = static_cast<std::size_t>(out - buffer.data());
    if (symbolsUsed_ + (bytesUsed_ - bytesStart_) > limit_) return nullptr;
    if (used + more + kSlack <= buffer.capacity()) return out;
    buffer.reserve(std::max(2 * buffer.capacity(), used + more + kSlack), used);
    return buffer.data() + used;
}

namespace {

// Copies a match of `length` symbols from `distance` back; the copies may
// write past the match into the slack. Whole words at a time where the
// source stays ahead of what the word writes.
template <typename Sym>
inline Sym* copyMatch(Sym* out, std::size_t distance, unsigned length)
{
    constexpr std::size_t kWords = 16 / sizeof(Sym);
    constexpr std::size_t kNarrow = 8 / sizeof(Sym);
    const Sym* from = out - distance;
    Sym* const stop = out + length;
    if (distance >= kWords) {
        std::memcpy(out, from, 16);
        std::memcpy(out + kWords, from + kWords, 16);
        if (length > 2 * kWords) {
            out += 2 * kWords;
            from += 2 * kWords;
            do {
                std::memcpy(out, from, 16);
                out += kWords;
                from += kWords;
            } while (out < stop);
        }
    } else if (distance >= kNarrow) {
        do {
            std::memcpy(out, from, 8);
            out += kNarrow;
            from += kNarrow;
        } while (out < stop);
    } else {
        for (unsigned k = 0; k < length; ++k) out[k] = from[k];
    }
    return stop;
}

// e rotated right by n bits: a field at bit n in its low bits, for the
// instructions that read only those (the shifts, the masks of extra bits).
inline std::uint64_t rotated(std::uint64_t e, unsigned n) { return e >> n | e << (64 - n); }

std::atomic<bool> bmi2Wanted{true};

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_INFLATE_BMI2 1
bool haveBmi2()
{
    static const bool have = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("bmi");
    return have && bmi2Wanted.load(std::memory_order_relaxed);
}
#endif

}  // namespace

// The low n bits of v (n below 64).
template <bool kBmi2>
inline std::uint64_t lowBits(std::uint64_t v, std::uint64_t n)
{
#if defined(VELMORA_INFLATE_BMI2)
    if constexpr (kBmi2) {
        std::uint64_t r;
        asm("bzhiq %2, %1, %0" : "=r"(r) : "r"(v), "r"(n));
        return r;
    }
#endif
    return v & ((std::uint64_t(1) << (n & 63)) - 1);
}

template <typename Sym, bool kBmi2, unsigned kRoot>
[[gnu::always_inline]] inline Status Decoder::huffmanLoop(const FastTable& lengthTable,
                                                          const Table& distanceTable)
{
    Growing<Sym>& buffer = bufferOf<Sym>();
    std::size_t& used = sizeof(Sym) == 2 ? symbolsUsed_ : bytesUsed_;
    const std::size_t before = sizeof(Sym) == 2 ? kWindow : 0;
    Sym* out = buffer.data() + before + used;
    Sym* base = buffer.data();
    Sym* limit = base + (buffer.capacity() - kSlack);
    // The reader in scalars, so that they stay in registers. Only the low
    // byte of `count` is the count of bits (the entries are taken from it
    // whole; it never goes below what they take).
    const std::uint8_t* next = next_;
    const std::uint8_t* const end = data_ + size_;
    // The last place a whole word can be read from (none when the data is
    // shorter than a word).
    const std::uintptr_t lastWord =
        size_ >= 8 ? reinterpret_cast<std::uintptr_t>(end) - 8 : std::uintptr_t(0);
    std::uint64_t bits = bits_;
    std::uint64_t count = count_;
    // At least 56 bits; false when the text went on past the data. The new
    // bits go above the old: an entry looked up before stays right.
    auto refill = [&]() {
        if (reinterpret_cast<std::uintptr_t>(next) <= lastWord) {
            bits |= load64(next) << (count & 63);
            next += 7 - ((count >> 3) & 7);
            count |= 56;
            return true;
        }
        const Bits slow =
            Bits::refilledSlowly(Bits{next, end, bits, static_cast<unsigned>(count & 0xff), pad_});
        next = slow.next;
        bits = slow.bits;
        count = slow.count;
        pad_ = slow.pad;
        return pad_ <= 8;
    };
    auto drop = [&](std::uint64_t e) {
        bits >>= (e & 63);
        count -= e;
    };
    const std::uint64_t* const lt = lengthTable.words;
    const std::uint64_t* const tt = lengthTable.words + FastTable::kText;
    const std::uint32_t* const dt = distanceTable.entries;
    constexpr std::uint64_t kLmask = (std::uint64_t(1) << kRoot) - 1;
    constexpr std::uint64_t kDmask = (std::uint64_t(1) << kDistanceRoot) - 1;
    // The value of an entry that is not kSlow (its base is all the bits from
    // bit 48 on), and of any entry.
    auto fastValueOf = [&](std::uint64_t e) {
        const std::uint64_t extra =
            lowBits<kBmi2>(bits >> (rotated(e, 8) & 63), rotated(e, 16) & 0xff);
        return static_cast<std::size_t>((e >> 48) + extra);
    };
    auto valueOf = [&](std::uint64_t e) { return fastValueOf(e & ~kSlow); };
    Status status = Status::Block;
    // Each step takes at most 48 bits, with at least 56 in the reader at its
    // start. The entry of the next step is looked up as soon as its bits are
    // there, before the copy of a match: the two overlap.
    std::uint64_t e = 0;
    const std::uint64_t* text = tt;  // the text of e, when it is literals
    if (refill()) {
        e = lt[bits & kLmask];
        text = tt + (bits & kLmask);
    } else {
        status = Status::Truncated;
    }
    while (status == Status::Block) {
        if (out >= limit) {
            used = static_cast<std::size_t>(out - base) - before;
            out = makeRoom(out, 258);
            if (out == nullptr) return Status::TooLarge;
            base = buffer.data();
            limit = base + (buffer.capacity() - kSlack);
        }
        if ((e & kSlow) == 0) {
            // Literals or a match, alike: a copy, from `distance` back or
            // from the literals' text.
            const std::size_t distance = fastValueOf(e);
            const std::size_t length = e >> 24 & 0xff;
            const bool literals = (e & kLiterals) != 0;
            const std::uint64_t* const words = text;
            drop(e);
            e = lt[bits & kLmask];
            text = tt + (bits & kLmask);
            if (!refill()) {
                status = Status::Truncated;
                break;
            }
            // (Where the copy is from, as an address: before the buffer for a
            // distance too far back.)
            const std::uintptr_t from =
                reinterpret_cast<std::uintptr_t>(out) - distance * sizeof(Sym);
            const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base);
            if (distance < kWide || from < first) {
                if (literals) {
                    std::memcpy(out, words, 8);
                } else if (from < first) {
                    status = Status::Bad;
                    break;
                } else {
                    copyMatch(out, distance, static_cast<unsigned>(length));
                }
                out += length;
                continue;
            }
            const std::uint8_t* source = literals ? reinterpret_cast<const std::uint8_t*>(words)
                                                  : reinterpret_cast<const std::uint8_t*>(from);
            std::memcpy(out, source, 16);
            if (sizeof(Sym) == 2) std::memcpy(out + 8, source + 16, 16);
            out += length;
            continue;
        }
        if (e & (kFastLongMatch & ~kSlow)) {
            const std::size_t distance = valueOf(e);
            const unsigned length = static_cast<unsigned>(e >> 24 & 0xff);
            drop(e);
            if (distance > static_cast<std::size_t>(out - base)) {
                status = Status::Bad;
                break;
            }
            e = lt[bits & kLmask];
            text = tt + (bits & kLmask);
            if (!refill()) {
                status = Status::Truncated;
                break;
            }
            out = copyMatch(out, distance, length);
            continue;
        }
        if (e & (kFastLink & ~kSlow)) {
            // A long code: its entry (one symbol) takes all its bits.
            const std::size_t at = valueOf(e);
            e = lt[at];
            text = tt + at;
            continue;
        }
        if (e & (kFastEnd & ~kSlow)) {
            drop(e);
            break;
        }
        if (e & (kFastInvalid & ~kSlow)) {
            status = Status::Bad;
            break;
        }
        // A length; its distance through the distance table.
        const unsigned length = static_cast<unsigned>(valueOf(e));
        drop(e);
        std::uint32_t d = dt[bits & kDmask];
        if (d & kLink) d = dt[(d >> 12 & 0xffff) + ((bits >> kDistanceRoot) & maskOf(d >> 9 & 7))];
        if (d & kInvalid) {
            status = Status::Bad;
            break;
        }
        const unsigned n = d & 31;
        const std::size_t distance =
            (d >> 12 & 0xffff) + static_cast<std::size_t>((bits & maskOf(n)) >> (d >> 5 & 15));
        bits >>= n;
        count -= n;
        if (distance > static_cast<std::size_t>(out - base)) {
            status = Status::Bad;
            break;
        }
        if (!refill()) {
            status = Status::Truncated;
            break;
        }
        e = lt[bits & kLmask];
        text = tt + (bits & kLmask);
        out = copyMatch(out, distance, length);
    }
    next_ = next;
    bits_ = bits;
    count_ = static_cast<unsigned>(count & 0xff);
    used = static_cast<std::size_t>(out - base) - before;
    if (status == Status::Block && symbolsUsed_ + (bytesUsed_ - bytesStart_) > limit_)
        status = Status::TooLarge;
    return status;
}

#ifdef VELMORA_INFLATE_BMI2
template <typename Sym>
__attribute__((target("bmi,bmi2"))) Status Decoder::huffmanLoopBmi2(const FastTable& lengthTable,
                                                                    const Table& distanceTable)
{
    if (lengthTable.rootBits == kWideLengthRoot)
        return huffmanLoop<Sym, true, kWideLengthRoot>(lengthTable, distanceTable);
    return huffmanLoop<Sym, true, kLengthRoot>(lengthTable, distanceTable);
}
#endif

template <typename Sym>
Status Decoder::huffmanLoopPlain(const FastTable& lengthTable, const Table& distanceTable)
{
    if (lengthTable.rootBits == kWideLengthRoot)
        return huffmanLoop<Sym, false, kWideLengthRoot>(lengthTable, distanceTable);
    return huffmanLoop<Sym, false, kLengthRoot>(lengthTable, distanceTable);
}

template <typename Sym>
Status Decoder::huffmanBlock(const FastTable& lengthTable, const Table& distanceTable)
{
#ifdef VELMORA_INFLATE_BMI2
    if (haveBmi2()) return huffmanLoopBmi2<Sym>(lengthTable, distanceTable);
#endif
    return huffmanLoopPlain<Sym>(lengthTable, distanceTable);
}

Status Decoder::storedBlock()
{
    // To the next byte boundary, then LEN, NLEN and the bytes.
    const std::size_t at = (position() + 7) >> 3;
    if (at + 4 > size_) return Status::Truncated;
    const unsigned length = data_[at] | unsigned(data_[at + 1]) << 8;
    const unsigned check = data_[at + 2] | unsigned(data_[at + 3]) << 8;
    if ((length ^ 0xffff) != check) return Status::Bad;
    if (at + 4 + length > size_) return Status::Truncated;
    if (symbolsUsed_ + (bytesUsed_ - bytesStart_) + length > limit_) return Status::TooLarge;
    const std::uint8_t* from = data_ + at + 4;
    if (symbolMode_) {
        std::uint16_t* out = makeRoom(symbols_.data() + kWindow + symbolsUsed_, length);
        if (out == nullptr) return Status::TooLarge;
        for (unsigned k = 0; k < length; ++k) out[k] = from[k];
        symbolsUsed_ += length;
    } else {
        std::uint8_t* out = makeRoom(bytes_.data() + bytesUsed_, length);
        if (out == nullptr) return Status::TooLarge;
        std::memcpy(out, from, length);
        bytesUsed_ += length;
    }
    next_ = data_ + at + 4 + length;
    bits_ = 0;
    count_ = 0;
    pad_ = 0;
    return Status::Block;
}

Status Decoder::readTables()
{
    Bits in{next_, data_ + size_, bits_, count_, pad_};
    if (!in.refill()) return Status::Truncated;
    const unsigned nlen = in.take(5) + 257;
    const unsigned ndist = in.take(5) + 1;
    const unsigned ncode = in.take(4) + 4;
    if (nlen > 286 || ndist > 30) return Status::Bad;
    std::uint8_t codeLengths[19] = {};
    for (unsigned k = 0; k < ncode; ++k) {
        if (in.count < 3 && !in.refill()) return Status::Truncated;
        codeLengths[kCodeOrder[k]] = static_cast<std::uint8_t>(in.take(3));
    }
    Table& codeTable = *distances_;  // built before the distances are
    if (!buildTable(codeLengths, 19, Alphabet::CodeLengths, kCodeRoot, codeTable))
        return Status::Bad;
    std::uint8_t lengths[286 + 30];
    const unsigned total = nlen + ndist;
    for (unsigned i = 0; i < total;) {
        if (in.count < 16 && !in.refill()) return Status::Truncated;
        const std::uint32_t e = codeTable.entries[in.bits & ((1u << kCodeRoot) - 1)];
        in.drop(e & 31);
        const unsigned symbol = e >> 12 & 0xff;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        unsigned repeat = 0;
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0) return Status::Bad;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (i + repeat > total) return Status::Bad;
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    next_ = in.next;
    bits_ = in.bits;
    count_ = in.count;
    pad_ = in.pad;
    if (position() > size_ * 8) return Status::Truncated;
    if (lengths[256] == 0) return Status::Bad;
    // The mean length of the literals' codes, each weighed by how often a
    // code of its length comes (2^-length), in units of 2^-15.
    std::uint64_t weight = 0, weighted = 0;
    for (unsigned s = 0; s < 256; ++s)
        if (lengths[s] != 0) {
            weight += 32768u >> lengths[s];
            weighted += std::uint64_t(lengths[s]) * (32768u >> lengths[s]);
        }
    const unsigned root = 2 * weighted > 11 * weight ? kWideLengthRoot : kLengthRoot;
    if (!buildTable(lengths, nlen, Alphabet::Lengths, root, *lengths_)) return Status::Bad;
    if (!buildTable(lengths + nlen, ndist, Alphabet::Distances, kDistanceRoot, *distances_))
        return Status::Bad;
    buildFast(*lengths_, *distances_, *fast_, symbolMode_);
    return Status::Block;
}

void useBmi2Loop(bool use) { bmi2Wanted.store(use); }

std::size_t findBlock(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t to,
                      bool finalToo)
{
    to = std::min(to, size * 8);
    // Without final blocks: BFINAL 0 as well.
    const std::uint64_t finalMask = finalToo ? 0xffffffffu : 0;
    for (std::size_t at = from; at < to; at += 32) {
        const std::uint64_t w = peekBits(data, size, at);
        // Dynamic: BTYPE 2, at most 286 length and 30 distance symbols.
        std::uint64_t dynamic = (~w | finalMask) & ~(w >> 1) & (w >> 2) &
                                ~((w >> 4) & (w >> 5) & (w >> 6) & (w >> 7)) &
                                ~((w >> 9) & (w >> 10) & (w >> 11) & (w >> 12)) & 0xffffffffu;
        // Stored: BTYPE 0 in the last two bits before a byte boundary.
        std::uint64_t stored = ~(w >> 1) & ~(w >> 2) &
                               std::uint64_t(0x0101010101010101) << ((5 - at) & 7) & 0xffffffffu;
        // The first stored block, then the first dynamic one before it.
        unsigned first = 32;
        const unsigned q0 = static_cast<unsigned>((5 - at) & 7);
        const std::size_t byte0 = (at + q0 + 3) >> 3;
        if (byte0 + 8 <= size) {
            // The lengths after the (at most four) candidates, all at once:
            // byte k of y is 0xff where bytes k, k + 1 of LEN are the one's
            // complement of those of NLEN.
            const std::uint64_t x = load64(data + byte0);
            const std::uint64_t y = x ^ (x >> 16);
            std::uint64_t agree = 0;
            for (unsigned k = 0; k < 4; ++k)
                agree |= std::uint64_t((y >> (8 * k) & 0xffff) == 0xffff) << (q0 + 8 * k);
            stored &= agree;
            if (stored != 0) first = static_cast<unsigned>(__builtin_ctzll(stored));
        } else {
            while (stored != 0) {
                const unsigned q = static_cast<unsigned>(__builtin_ctzll(stored));
                stored &= stored - 1;
                const std::size_t byte = (at + q + 3) >> 3;
                if (byte + 4 <= size && (data[byte] ^ data[byte + 2]) == 0xff &&
                    (data[byte + 1] ^ data[byte + 3]) == 0xff) {
                    first = q;
                    break;
                }
            }
        }
        if (first < 32) dynamic &= (std::uint64_t(1) << first) - 1;
        const bool nearEnd = at + 32 + 96 > size * 8;
        while (dynamic != 0) {
            const unsigned q = static_cast<unsigned>(__builtin_ctzll(dynamic));
            dynamic &= dynamic - 1;
            const std::size_t p = at + q;
            if ((nearEnd || completeCodeLengthCode(data, p)) && validDynamicHeader(data, size, p)) {
                first = q;
                break;
            }
        }
        if (first < 32) return std::min(at + first, to);
    }
    return to;
}

bool validHeader(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    const unsigned type = static_cast<unsigned>(peekBits(data, size, at) >> 1 & 3);
    if (type == 2) return validDynamicHeader(data, size, at);
    if (type != 0) return false;
    const std::size_t byte = (at + 3 + 7) >> 3;
    return byte + 4 <= size && (data[byte] ^ data[byte + 2]) == 0xff &&
           (data[byte + 1] ^ data[byte + 3]) == 0xff;
}

std::size_t boundaryKey(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    if ((peekBits(data, size, at) >> 1 & 3) != 0) return at;
    return ((at + 3 + 7) >> 3) * 8 - 3;
}

}  // namespace inflate
}  // namespace velmora
