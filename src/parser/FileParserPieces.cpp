// The parser's table: the text after the first accepted line, cut into
// pieces of whole lines, read on several threads into rows of their own and
// joined in file order.
#include "parser/FileParser.h"

#include "common/SharedThreadPool.h"
#include "common/ThreadPool.h"
#include "parser/TextSource.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>

using velmora::parse::fetchLines;
using velmora::parse::FileText;
using velmora::parse::isDelimiter;
using velmora::parse::lineContent;
using velmora::parse::poolOf;
using velmora::parse::TextSource;
using velmora::parse::threadsOf;
using velmora::parse::trimBlanks;

namespace {

// Pieces are at least this large unless asked for otherwise, and there are
// about this many per thread, so that unequal pieces even out.
constexpr std::size_t kMinPieceBytes = std::size_t(1) << 18;
constexpr std::size_t kPiecesPerThread = 4;
// The pieces of a text that is still being decompressed: small enough that
// the threads start soon after the text does, and finish soon after it ends.
constexpr std::size_t kStreamPieceBytes = std::size_t(1) << 20;

}  // namespace

namespace velmora {
namespace parse {

unsigned threadsOf(const LoadOptions& options)
{
    return options.pool ? options.pool->size() : ThreadPool::defaultThreads();
}

ThreadPool& poolOf(const LoadOptions& options)
{
    return options.pool ? *options.pool : sharedThreadPool();
}

}  // namespace parse
}  // namespace velmora

// What one thread made of one piece of the text: its rows up to the first
// line in error, and that error.
template <typename T>
struct FileParser<T>::Piece {
    enum class Fault { None, WrongWidth, NotANumber, ReadError };

    std::size_t index = 0;
    // The lowest index of a piece in error so far: a later piece stops, its
    // rows would never be used.
    const std::atomic<std::size_t>* firstFault = nullptr;

    Values values;  // of its rows, each as wide as the first accepted line
    std::size_t rows = 0;
    std::vector<std::string> names;  // with row headers only
    unsigned lines = 0;              // physical lines read, a line in error included
    Fault fault = Fault::None;
    std::size_t faultFields = 0;  // the field count of a line of the wrong width
    std::string faultField;       // the field that holds no number
    bool faultFirst = false;      // ... and it is its line's first field
};

template <typename T>
std::size_t FileParser<T>::scanFields(Span line, Values& row, Span& name, Span& bad,
                                      std::size_t& badIndex) const
{
    // The fields as splitFields (splitGctFields) finds them, each value read
    // where it stands.
    const std::size_t first = leadingFields_;
    const char* p = line.first;
    const char* const end = line.second;
    std::size_t count = 0;
    if (gct_) {
        // The name and the description end at one TAB each.
        for (; count < 2; ++count) {
            const void* tab = std::memchr(p, '\t', static_cast<std::size_t>(end - p));
            const char* fieldEnd = tab ? static_cast<const char*>(tab) : end;
            if (count == 0) name = trimBlanks(Span(p, fieldEnd));
            if (tab == nullptr) return count + 1;
            p = fieldEnd + 1;
        }
    }
    for (;; ++count) {
        while (p < end && isDelimiter(*p)) ++p;
        if (p == end) return count;
        if (count >= first && bad.first == nullptr) {
            float value;
            if (const char* stop = velmora::parse::readPlainNumber(p, end, value)) {
                row.push_back(value);
                p = stop;
                continue;
            }
        }
        const char* start = p;
        while (p < end && !isDelimiter(*p)) ++p;
        const Span field = trimBlanks(Span(start, p));
        if (count < first) {
            name = field;
        } else if (bad.first == nullptr) {
            float value;
            if (velmora::parse::readNumber(field.first, field.second, value)) {
                row.push_back(value);
            } else {
                bad = field;
                badIndex = count;
            }
        }
    }
}

template <typename T>
void FileParser<T>::readPiece(const char* begin, const char* end, Piece& piece) const
{
    // numCols is the field count of the first accepted line here; a line of
    // any other count is an error, and it is one before any of its values is.
    const std::size_t width = static_cast<std::size_t>(numCols);
    for (const char* p = begin; p < end;) {
        if (piece.firstFault->load(std::memory_order_relaxed) < piece.index) return;
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char* lineEnd = found ? static_cast<const char*>(found) : end;
        ++piece.lines;
        Span line;
        const bool accepted = lineContent(p, lineEnd, line);
        p = lineEnd == end ? end : lineEnd + 1;
        if (!accepted) continue;
        Span name(nullptr, nullptr);
        Span bad(nullptr, nullptr);
        std::size_t badIndex = 0;
        const std::size_t count = scanFields(line, piece.values, name, bad, badIndex);
        if (count != width) {
            piece.fault = Piece::Fault::WrongWidth;
            piece.faultFields = count;
            return;
        }
        if (bad.first != nullptr) {
            piece.fault = Piece::Fault::NotANumber;
            piece.faultField.assign(bad.first, bad.second);
            piece.faultFirst = badIndex == 0;
            return;
        }
        ++piece.rows;
        if (hasRowHeaders)
            piece.names.push_back(name.first ? std::string(name.first, name.second)
                                             : std::string());
    }
}

template <typename T>
void FileParser<T>::readPieces(const TextSource& source, std::size_t start,
                               const velmora::parse::LoadOptions& options)
{
    readPieces(source, start, nullptr, options);
}

template <typename T>
bool FileParser<T>::readPieces(const TextSource& source, std::size_t start,
                               const std::function<bool(std::size_t&)>* head,
                               const velmora::parse::LoadOptions& options)
{
    // Piece i holds the lines that start in [start + i * pieceBytes, + pieceBytes).
    // The pieces of a text of known size are counted before they are read;
    // those of a stream are handed out in turn, each once its first byte is
    // there, to loops running on all the threads, until the text ends. The
    // head of a text decompressed in chunks is read on the first of them
    // while the others decode (see below).
    const bool streamed = source.streamed();
    const std::size_t threads = threadsOf(options);
    std::size_t pieceBytes = options.pieceBytes;
    std::size_t count = 0;
    if (!streamed) {
        const std::size_t bytes = source.size - start;
        if (pieceBytes == 0)
            pieceBytes = threads <= 1
                             ? bytes
                             : std::max(kMinPieceBytes, bytes / (threads * kPiecesPerThread));
        count = bytes / pieceBytes + (bytes % pieceBytes != 0 ? 1 : 0);
    } else if (pieceBytes == 0) {
        // A stream of known size is cut as text in memory would be.
        pieceBytes = source.size > 0
                         ? std::max(kMinPieceBytes, source.size / (threads * kPiecesPerThread))
                         : kStreamPieceBytes;
    }

    std::atomic<std::size_t> firstFault{streamed ? std::numeric_limits<std::size_t>::max() : count};
    std::deque<Piece> pieces(count);
    std::mutex piecesMutex;
    velmora::ThreadPool* pool = (streamed ? threads > 1 : count > 1) ? &poolOf(options) : nullptr;
    std::vector<FileText> buffers(pool ? pool->size() : 1);
    auto read = [&](Piece& piece, std::size_t i, unsigned worker) {
        piece.index = i;
        piece.firstFault = &firstFault;
        const std::size_t from = start + i * pieceBytes;
        const std::size_t to =
            streamed || source.size - from > pieceBytes ? from + pieceBytes : source.size;
        const char* begin = nullptr;
        const char* end = nullptr;
        if (fetchLines(source, start, from, to, buffers[worker], begin, end))
            readPiece(begin, end, piece);
        else
            piece.fault = Piece::Fault::ReadError;
        if (piece.fault == Piece::Fault::None) return;
        std::size_t lowest = firstFault.load();
        while (i < lowest && !firstFault.compare_exchange_weak(lowest, i)) {}
    };
    if (!streamed) {
        auto readCounted = [&](std::size_t i, unsigned worker) { read(pieces[i], i, worker); };
        if (pool)
            pool->parallelFor(count, readCounted);
        else
            readCounted(0, 0);
    } else {
        std::atomic<std::size_t> next{0};
        // With a head to read first, one loop reads it (it says where the
        // pieces start, and whether there are any) while the others help
        // the chunks along.
        std::atomic<bool> headDone{head == nullptr};
        bool withPieces = true;
        std::exception_ptr headError;
        auto loop = [&](std::size_t unit, unsigned worker) {
            if (head != nullptr) {
                if (unit == 0) {
                    try {
                        withPieces = (*head)(start);
                    } catch (...) {
                        headError = std::current_exception();
                        withPieces = false;
                    }
                    headDone.store(true);
                    source.inflater->poke();
                } else {
                    source.inflater->helpUntil([&headDone] { return headDone.load(); });
                }
                if (!withPieces) return;
            }
            for (;;) {
                const std::size_t i = next.fetch_add(1);
                if (firstFault.load() < i || !source.has(start + i * pieceBytes)) return;
                Piece* piece = nullptr;
                {
                    std::lock_guard<std::mutex> lock(piecesMutex);
                    while (pieces.size() <= i) pieces.emplace_back();
                    piece = &pieces[i];
                }
                read(*piece, i, worker);
            }
        };
        if (pool)
            pool->parallelFor(pool->size(), loop);
        else
            loop(0, 0);
        if (headError) std::rethrow_exception(headError);
        if (!withPieces) return false;
        count = pieces.size();
    }
    std::vector<FileText>().swap(buffers);

    // The first piece in error holds the first error of the file: the pieces
    // before it are complete, and give its line number and the rows before it.
    std::vector<std::size_t> firstRow(count);
    std::vector<std::size_t> firstValue(count);
    std::size_t rows = rowCount();
    std::size_t valueCount = values_.size();
    unsigned lines = linesSeen;
    for (std::size_t i = 0; i < count; ++i) {
        const Piece& piece = pieces[i];
        firstRow[i] = rows;
        firstValue[i] = valueCount;
        rows += piece.rows;
        valueCount += piece.values.size();
        lines += piece.lines;
        if (piece.fault == Piece::Fault::WrongWidth) irregular(rows, piece.faultFields);
        if (piece.fault == Piece::Fault::NotANumber) {
            const std::string& f = piece.faultField;
            throw GeneralException(
                notANumber(Span(f.data(), f.data() + f.size()), lines, piece.faultFirst), fileName,
                Class());
        }
        if (piece.fault == Piece::Fault::ReadError) {
            // Compressed text that breaks off is an error.
            if (streamed) throwCompressed(source.error());
            // As with a file that cannot be read from the start: no lines.
            values_.clear();
            rowStarts_.assign(1, 0);
            rowHeaders.clear();
            columnHeaders.clear();
            sampleNames_.clear();
            numCols = -1;
            linesSeen = 0;
            return true;
        }
    }
    if (streamed) {
        const std::string error = source.error();
        if (!error.empty()) throwCompressed(error);
    }

    // Every piece copies its values into place and names its rows, all as
    // wide as the first accepted line less its leading fields.
    const std::size_t first = leadingFields_;
    const std::size_t width = static_cast<std::size_t>(numCols);
    const std::size_t perRow = width > first ? width - first : 0;
    values_.resize(valueCount);
    rowStarts_.resize(rows + 1);
    rowHeaders.resize(rows);
    auto join = [&](std::size_t i, unsigned) {
        Piece& piece = pieces[i];
        if (!piece.values.empty())
            std::memcpy(values_.data() + firstValue[i], piece.values.data(),
                        piece.values.size() * sizeof(T));
        for (std::size_t k = 0; k < piece.rows; ++k) {
            const std::size_t r = firstRow[i] + k;
            rowStarts_[r + 1] = firstValue[i] + (k + 1) * perRow;
            rowHeaders[r] =
                hasRowHeaders ? std::move(piece.names[k]) : "probe" + std::to_string(r + 1);
        }
        Values().swap(piece.values);
        std::vector<std::string>().swap(piece.names);
    };
    if (pool && count > 1)
        pool->parallelFor(count, join);
    else
        for (std::size_t i = 0; i < count; ++i) join(i, 0);
    linesSeen = lines;
    return true;
}

template struct FileParser<float>::Piece;
template std::size_t FileParser<float>::scanFields(Span, Values&, Span&, Span&, std::size_t&) const;
template void FileParser<float>::readPiece(const char*, const char*, Piece&) const;
template void FileParser<float>::readPieces(const TextSource&, std::size_t,
                                            const velmora::parse::LoadOptions&);
template bool FileParser<float>::readPieces(const TextSource&, std::size_t,
                                            const std::function<bool(std::size_t&)>*,
                                            const velmora::parse::LoadOptions&);
