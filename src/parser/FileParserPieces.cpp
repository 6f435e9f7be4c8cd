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

using velmora::parse::fetchLines;
using velmora::parse::FileText;
using velmora::parse::isDelimiter;
using velmora::parse::lineContent;
using velmora::parse::TextSource;
using velmora::parse::throwIrregular;
using velmora::parse::trimBlanks;

namespace {

// Pieces are at least this large unless asked for otherwise, and there are
// about this many per thread, so that unequal pieces even out.
constexpr std::size_t kMinPieceBytes = std::size_t(1) << 18;
constexpr std::size_t kPiecesPerThread = 4;

// The threads of a load, and its pool (asked for only when there is work for
// several threads: the shared pool is created on first use).
unsigned threadsOf(const velmora::parse::LoadOptions& options)
{
    return options.pool ? options.pool->size() : velmora::ThreadPool::defaultThreads();
}

velmora::ThreadPool& poolOf(const velmora::parse::LoadOptions& options)
{
    return options.pool ? *options.pool : velmora::sharedThreadPool();
}

}  // namespace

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
};

template <typename T>
std::size_t FileParser<T>::scanFields(Span line, Values& row, Span& name, Span& bad) const
{
    // The fields as splitFields finds them, each value read where it stands.
    const std::size_t first = hasRowHeaders ? 1 : 0;
    const char* p = line.first;
    const char* const end = line.second;
    std::size_t count = 0;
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
            if (velmora::parse::readNumber(field.first, field.second, value))
                row.push_back(value);
            else
                bad = field;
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
        const std::size_t count = scanFields(line, piece.values, name, bad);
        if (count != width) {
            piece.fault = Piece::Fault::WrongWidth;
            piece.faultFields = count;
            return;
        }
        if (bad.first != nullptr) {
            piece.fault = Piece::Fault::NotANumber;
            piece.faultField.assign(bad.first, bad.second);
            return;
        }
        ++piece.rows;
        if (hasRowHeaders)
            piece.names.push_back(name.first ? std::string(name.first, name.second)
                                             : std::string());
    }
}

template <typename T>
void FileParser<T>::readPieces(int fd, const char* text, std::size_t size, std::size_t start,
                               const velmora::parse::LoadOptions& options)
{
    const TextSource source{fd, text, size};
    const std::size_t bytes = size - start;
    std::size_t pieceBytes = options.pieceBytes;
    if (pieceBytes == 0) {
        const std::size_t threads = threadsOf(options);
        pieceBytes =
            threads <= 1 ? bytes : std::max(kMinPieceBytes, bytes / (threads * kPiecesPerThread));
    }
    // Piece i holds the lines that start in [start + i * pieceBytes, + pieceBytes).
    const std::size_t count = bytes / pieceBytes + (bytes % pieceBytes != 0 ? 1 : 0);

    std::atomic<std::size_t> firstFault{count};
    std::vector<Piece> pieces(count);
    velmora::ThreadPool* pool = count > 1 ? &poolOf(options) : nullptr;
    std::vector<FileText> buffers(pool ? pool->size() : 1);
    auto read = [&](std::size_t i, unsigned worker) {
        Piece& piece = pieces[i];
        piece.index = i;
        piece.firstFault = &firstFault;
        const std::size_t from = start + i * pieceBytes;
        const std::size_t to = size - from > pieceBytes ? from + pieceBytes : size;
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
    if (pool)
        pool->parallelFor(count, read);
    else
        read(0, 0);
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
        if (piece.fault == Piece::Fault::WrongWidth)
            throwIrregular(rows, piece.faultFields, fileName, Class());
        if (piece.fault == Piece::Fault::NotANumber) {
            const std::string& f = piece.faultField;
            throw GeneralException(
                velmora::parse::notANumberMessage(f.data(), f.data() + f.size(), lines), fileName,
                Class());
        }
        if (piece.fault == Piece::Fault::ReadError) {
            // As with a file that cannot be read from the start: no lines.
            values_.clear();
            rowStarts_.assign(1, 0);
            rowHeaders.clear();
            columnHeaders.clear();
            numCols = -1;
            linesSeen = 0;
            return;
        }
    }

    // Every piece copies its values into place and names its rows, all as
    // wide as the first accepted line less its name.
    const std::size_t first = hasRowHeaders ? 1 : 0;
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
    if (pool)
        pool->parallelFor(count, join);
    else
        join(0, 0);
    linesSeen = lines;
}

template struct FileParser<float>::Piece;
template std::size_t FileParser<float>::scanFields(Span, Values&, Span&, Span&) const;
template void FileParser<float>::readPiece(const char*, const char*, Piece&) const;
template void FileParser<float>::readPieces(int, const char*, std::size_t, std::size_t,
                                            const velmora::parse::LoadOptions&);
