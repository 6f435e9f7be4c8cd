// The parser: number reading, the file read in pieces on several threads,
// the accessors and the layouts.
//
// Number reading: a fast path that gives exactly what
// `std::istringstream >> float` gives in the "C" locale.
//
// The stream skips leading white space, then collects the longest prefix of
// the shape  [sign] digits-and-one-point [e|E [sign] digits]  (the exponent
// letter only after at least one mantissa digit), and hands that text to
// strtof. It reads no number when the mantissa has no digit, or when an
// exponent letter was collected without a digit after it ("1e", "1e+"):
// strtof then stops short of the collected text and the stream fails. On
// overflow it stores the largest finite value of that sign (and fails, which
// the parser does not treat as "no number").
//
// Short numbers (a mantissa of at most 24 bits, a power of ten up to 10 either
// way) are one exact integer times or over one exact power of ten: a single
// IEEE operation, correctly rounded like strtof. Other numbers go to
// std::from_chars, which is correctly rounded too, on exactly the collected
// text (without a leading '+', which from_chars does not take). Whenever
// from_chars reports anything but full success (overflow, underflow to zero,
// ...), the field goes through the stream itself.
#include "parser/FileParser.h"

#include "common/SharedThreadPool.h"
#include "common/ThreadPool.h"
#include "stats/TiedRank.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace parse {
namespace {

bool isStreamSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What the stream would collect from a field.
struct Collected {
    const char* begin = nullptr;  // the collected text, minus a leading '+'
    const char* end = nullptr;
    bool negative = false;
    std::uint64_t mantissa = 0;   // all mantissa digits as one integer ...
    bool mantissaExact = true;    // ... while it fits (at most 19 digits)
    int exponent = 0;             // power of ten that scales the mantissa
    bool exponentSmall = true;    // the exponent is within +-100000
};

// Finds the text the stream would collect. Returns false when it holds no
// number.
bool collectNumber(const char* begin, const char* end, Collected& c)
{
    const char* p = begin;
    while (p < end && isStreamSpace(*p))
        ++p;
    if (p < end && *p == '+')
        c.begin = ++p;
    else {
        c.begin = p;
        if (p < end && *p == '-') {
            c.negative = true;
            ++p;
        }
    }

    std::size_t digits = 0;
    int fractionDigits = 0;
    bool point = false;
    for (; p < end; ++p) {
        if (isDigit(*p)) {
            ++digits;
            if (digits > 19)
                c.mantissaExact = false;
            else
                c.mantissa = c.mantissa * 10 + std::uint64_t(*p - '0');
            if (point)
                ++fractionDigits;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return false;

    long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p < end && (*p == '+' || *p == '-'))
            negativeExponent = *p++ == '-';
        const char* exponentDigits = p;
        for (; p < end && isDigit(*p); ++p)
            if (exponent < 100000)
                exponent = exponent * 10 + (*p - '0');
        if (p == exponentDigits)
            return false;
        if (exponent >= 100000)
            c.exponentSmall = false;
        if (negativeExponent)
            exponent = -exponent;
    }
    c.end = p;
    c.exponent = static_cast<int>(exponent) - fractionDigits;
    return true;
}

// The powers of ten that are exact in a float, and the largest mantissa that is.
constexpr int kMaxExactPower = 10;
constexpr std::uint64_t kMaxExactMantissa = std::uint64_t(1) << 24;
constexpr float kExactPowers[kMaxExactPower + 1] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                                    1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// An exact mantissa times or over an exact power of ten: one correctly
// rounded operation gives the correctly rounded value, as strtof does.
float exactValue(std::uint64_t mantissa, int exponent, bool negative)
{
    const float m = static_cast<float>(mantissa);
    const float value = exponent < 0 ? m / kExactPowers[-exponent] : m * kExactPowers[exponent];
    return negative ? -value : value;
}

}  // namespace

bool streamReadNumber(const std::string& field, float& out)
{
    std::istringstream in(field);
    in.imbue(std::locale::classic());
    float value = 0.0f;
    in >> value;
    // On overflow the stream stores the extreme value and sets failbit; every
    // other failure leaves a zero.
    if (!in.fail() || value == std::numeric_limits<float>::max() ||
        value == std::numeric_limits<float>::lowest()) {
        out = value;
        return true;
    }
    return false;
}

bool readNumber(const char* begin, const char* end, float& out)
{
    Collected c;
    if (!collectNumber(begin, end, c))
        return false;

    if (c.mantissaExact && c.exponentSmall && c.mantissa <= kMaxExactMantissa &&
        c.exponent >= -kMaxExactPower && c.exponent <= kMaxExactPower) {
        out = exactValue(c.mantissa, c.exponent, c.negative);
        return true;
    }

    float value = 0.0f;
    const std::from_chars_result result =
        std::from_chars(c.begin, c.end, value, std::chars_format::general);
    if (result.ec == std::errc() && result.ptr == c.end) {
        out = value;
        return true;
    }
    return streamReadNumber(std::string(begin, end), out);
}

namespace {

bool isFieldDelimiter(char c) { return c == '\t' || c == ','; }

// The common field, [sign] digits [. digits] up to a delimiter or end, with a
// mantissa and a power of ten that readNumber takes the exact path for:
// reads it as readNumber does and returns where it ends. Anything else
// returns null (readNumber decides).
const char* readPlainNumber(const char* p, const char* end, float& out)
{
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    std::uint64_t mantissa = 0;
    std::ptrdiff_t digits = 0;
    const char* run = p;
    while (p < end && isDigit(*p)) mantissa = mantissa * 10 + std::uint64_t(*p++ - '0');
    digits = p - run;
    int fractionDigits = 0;
    if (p < end && *p == '.') {
        run = ++p;
        while (p < end && isDigit(*p)) mantissa = mantissa * 10 + std::uint64_t(*p++ - '0');
        fractionDigits = static_cast<int>(p - run);
        digits += fractionDigits;
    }
    if (digits == 0 || digits > 19 || (p < end && !isFieldDelimiter(*p)) ||
        mantissa > kMaxExactMantissa || fractionDigits > kMaxExactPower)
        return nullptr;
    out = exactValue(mantissa, -fractionDigits, negative);
    return p;
}

}  // namespace

std::string notANumberMessage(const char* begin, const char* end, unsigned lineNumber)
{
    if (end > begin && end[-1] == '\r')
        --end;
    // The field is quoted on one readable line: control characters (a NUL
    // would cut the message short) and a leading byte order mark, which no
    // terminal shows, are written as \xNN, and a long field is cut.
    constexpr std::size_t kShown = 40;
    static const char kHex[] = "0123456789abcdef";
    const bool mark = end - begin >= 3 && std::string(begin, begin + 3) == "\xef\xbb\xbf";
    std::string shown;
    for (const char* p = begin; p < end; ++p) {
        // Cut after kShown bytes, but not inside a UTF-8 character.
        if (static_cast<std::size_t>(p - begin) >= kShown && (*p & 0xc0) != 0x80) {
            shown += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || (mark && p - begin < 3)) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        } else {
            shown += *p;
        }
    }
    return "Field '" + shown + "' on line " + std::to_string(lineNumber) + " is not a number";
}

}  // namespace parse
}  // namespace velmora

namespace {

// Pieces are at least this large unless asked for otherwise, and there are
// about this many per thread, so that unequal pieces even out.
constexpr std::size_t kMinPieceBytes = std::size_t(1) << 18;
constexpr std::size_t kPiecesPerThread = 4;
// Tables of fewer values are gathered and scattered on the calling thread;
// bands of this many rows are the units of the threads.
constexpr std::size_t kParallelValues = std::size_t(1) << 16;
constexpr std::size_t kBand = 64;
// The start of a regular file read to find its first accepted line; a piece
// whose last line goes on past its end is read on in steps of kLineStep.
constexpr std::size_t kHeadBytes = std::size_t(1) << 16;
constexpr std::size_t kLineStep = std::size_t(1) << 16;

// A line of another field count than the first accepted one: the line
// report on standard output, then the error.
[[noreturn]] void throwIrregular(std::size_t rows, std::size_t fields, const std::string& file,
                                 const std::string& origin)
{
    std::printf("Length of line %u is %u\n", static_cast<unsigned>(rows),
                static_cast<unsigned>(fields));
    std::fflush(stdout);
    throw GeneralException("Irregularly sized data file", file, origin);
}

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

// The bytes of a file, in a buffer that is not cleared before it is filled.
class FileText {
public:
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    void resize(std::size_t size) { size_ = size; }  // within what was made room for

    /// Room for `more` bytes after the text; returns where they go.
    char* makeRoom(std::size_t more)
    {
        if (capacity_ - size_ < more) {
            const std::size_t capacity = std::max(size_ + more, 2 * capacity_);
            std::unique_ptr<char[]> bytes(new char[capacity]);
            if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
            bytes_ = std::move(bytes);
            capacity_ = capacity;
        }
        return bytes_.get() + size_;
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Up to count bytes at offset (positional) or at the file position; fewer at
// the end of the file, -1 on a read error.
long long readBytes(int fd, char* to, std::size_t count, std::size_t offset, bool positional)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n =
            positional ? ::pread(fd, to + done, count - done, static_cast<off_t>(offset + done))
                       : ::read(fd, to + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// The rest of a file from its current position, to its end, in chunks of
// 1 MB (a regular file's size in one go); a read error ends the text, the
// text read before the failing chunk stays.
void readToEnd(int fd, std::size_t size, FileText& text)
{
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    // One byte more than the size is asked for, to see the end.
    for (std::size_t chunk = size > 0 ? size + 1 : kChunk;; chunk = kChunk) {
        char* to = text.makeRoom(chunk);
        const long long n = readBytes(fd, to, chunk, 0, false);
        if (n <= 0) break;
        text.resize(text.size() + static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < chunk) break;
    }
}

// Where the text after the first accepted line comes from: a regular file,
// read at offsets by the thread that reads a piece, or text in memory.
struct TextSource {
    int fd = -1;
    const char* text = nullptr;  // when fd < 0
    std::size_t size = 0;        // of the text; of the file when it was opened

    // Up to count bytes at offset; fewer at the end, -1 on a read error.
    long long read(char* to, std::size_t count, std::size_t offset) const
    {
        if (fd >= 0) return readBytes(fd, to, count, offset, true);
        if (offset >= size) return 0;
        const std::size_t n = std::min(count, size - offset);
        std::memcpy(to, text + offset, n);
        return static_cast<long long>(n);
    }
};

// The whole lines of the piece [from, to) of the text after `start` into
// buffer: the lines that start in the piece (a line starts at `start` or
// after a LF), the last one to its LF or the end of the text. False on a
// read error.
bool fetchLines(const TextSource& source, std::size_t start, std::size_t from, std::size_t to,
                FileText& buffer, const char*& begin, const char*& end)
{
    buffer.resize(0);
    // The byte before the piece shows whether its first byte starts a line.
    const std::size_t first = from == start ? from : from - 1;
    const std::size_t want = to - first;
    // Room for the usual end of the last line too.
    const long long got = source.read(buffer.makeRoom(want + kLineStep), want, first);
    if (got < 0) return false;
    buffer.resize(static_cast<std::size_t>(got));
    auto offsetOf = [&buffer](const void* p) {
        return static_cast<std::size_t>(static_cast<const char*>(p) - buffer.data());
    };
    std::size_t lineStart = 0;
    if (first != from) {
        const void* lf = std::memchr(buffer.data(), '\n', buffer.size());
        lineStart = lf ? offsetOf(lf) + 1 : buffer.size();
    }
    if (lineStart < buffer.size() && static_cast<std::size_t>(got) == want &&
        buffer.data()[buffer.size() - 1] != '\n') {
        for (;;) {
            const std::size_t used = buffer.size();
            const long long more = source.read(buffer.makeRoom(kLineStep), kLineStep, first + used);
            if (more < 0) return false;
            buffer.resize(used + static_cast<std::size_t>(more));
            if (const void* lf = std::memchr(buffer.data() + used, '\n', buffer.size() - used)) {
                buffer.resize(offsetOf(lf) + 1);
                break;
            }
            if (static_cast<std::size_t>(more) < kLineStep) break;
        }
    }
    begin = buffer.data() + lineStart;
    end = buffer.data() + buffer.size();
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and line parsing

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
FileParser<T>::FileParser(std::string path, bool withRowHeaders, bool withHeaderRow,
                          const velmora::parse::LoadOptions& options)
    : fileName(std::move(path)),
      numCols(-1),
      hasRowHeaders(withRowHeaders),
      hasHeaderRow(withHeaderRow)
{
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw GeneralException("File not found", fileName, Class());
    const FileCloser closer{fd};
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const std::size_t size =
        regular && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;

    // The lines up to the first accepted one, which fixes the field count of
    // all the others, are read on this thread, the rest in pieces. A regular
    // file is read as it is when opened, each piece by the thread that reads
    // its lines; anything else (and a file whose first accepted line is not
    // near its start) is read whole first.
    std::vector<Span> fields;
    // Accepts the lines of [p, end) up to the first accepted one; returns
    // where the rest starts. An unfinished last line waits for more text
    // unless the text is complete.
    const auto acceptFirstLine = [&](const char* p, const char* end, bool complete) {
        while (p < end && numCols == -1) {
            const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!found && !complete) break;
            const char* lineEnd = found ? static_cast<const char*>(found) : end;
            ++linesSeen;
            acceptLine(p, lineEnd, linesSeen, fields);
            p = lineEnd == end ? end : lineEnd + 1;
        }
        return p;
    };
    if (size > 0) {
        FileText head;
        const std::size_t want = std::min(size, kHeadBytes);
        const long long got = readBytes(fd, head.makeRoom(want), want, 0, true);
        if (got >= 0) {
            head.resize(static_cast<std::size_t>(got));
            // The head holds the whole file, or all there is of it now.
            const bool whole = static_cast<std::size_t>(got) < want || want == size;
            const char* p = acceptFirstLine(head.data(), head.data() + head.size(), whole);
            if (numCols != -1 || whole) {
                const std::size_t start = static_cast<std::size_t>(p - head.data());
                if (numCols != -1 && start < size) readPieces(fd, nullptr, size, start, options);
                if (hasRowHeaders) --numCols;
                return;
            }
            linesSeen = 0;
        }
    }

    FileText text;
    readToEnd(fd, size, text);
    const char* const end = text.data() + text.size();
    const char* p = acceptFirstLine(text.data(), end, true);
    if (p < end)
        readPieces(-1, text.data(), text.size(), static_cast<std::size_t>(p - text.data()),
                   options);

    if (hasRowHeaders) --numCols;
}

template <typename T>
void FileParser<T>::ParseLine(std::string line)
{
    ++linesSeen;
    std::vector<Span> fields;
    acceptLine(line.data(), line.data() + line.size(), linesSeen, fields);
}

template <typename T>
typename FileParser<T>::Span FileParser<T>::trimBlanks(Span s)
{
    while (s.first < s.second && isBlank(*s.first)) ++s.first;
    while (s.second > s.first && isBlank(s.second[-1])) --s.second;
    return s;
}

template <typename T>
bool FileParser<T>::lineContent(const char* begin, const char* end, Span& content)
{
    // A CR before the LF belongs to the line end: otherwise a blank line or
    // a delimiter at the end of a CR LF line would leave a field of one CR.
    if (end > begin && end[-1] == '\r') --end;
    content = trimBlanks(Span(begin, end));
    begin = content.first;
    end = content.second;
    return !(begin == end || *begin == '#' ||
             (end - begin >= 2 && begin[0] == '/' && begin[1] == '/'));
}

template <typename T>
void FileParser<T>::splitFields(Span line, std::vector<Span>& fields)
{
    fields.clear();
    for (const char* p = line.first; p < line.second;) {
        while (p < line.second && isDelimiter(*p)) ++p;
        if (p == line.second) break;
        const char* fieldStart = p;
        while (p < line.second && !isDelimiter(*p)) ++p;
        fields.emplace_back(fieldStart, p);
    }
}

template <typename T>
bool FileParser<T>::readValues(const std::vector<Span>& fields, Span& bad)
{
    const std::size_t first = hasRowHeaders ? 1 : 0;
    const std::size_t before = values_.size();
    for (std::size_t i = first; i < fields.size(); ++i) {
        const Span f = trimBlanks(fields[i]);
        T value{};
        if (!velmora::parse::readNumber(f.first, f.second, value)) {
            bad = f;
            values_.resize(before);
            return false;
        }
        values_.push_back(value);
    }
    return true;
}

template <typename T>
std::string FileParser<T>::rowName(const std::vector<Span>& fields) const
{
    // A line of delimiters only has no name field; an empty name keeps the
    // header list parallel to the rows.
    if (fields.empty()) return std::string();
    const Span f = trimBlanks(fields[0]);
    return std::string(f.first, f.second);
}

template <typename T>
void FileParser<T>::acceptLine(const char* begin, const char* end, unsigned lineNumber,
                               std::vector<Span>& fields)
{
    Span line;
    if (!lineContent(begin, end, line)) return;
    splitFields(line, fields);

    if (numCols == -1) {
        numCols = static_cast<int>(fields.size());
        if (hasHeaderRow) {
            for (const Span& f : fields) {
                const Span name = trimBlanks(f);
                columnHeaders.emplace_back(name.first, name.second);
            }
            return;
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            columnHeaders.push_back("sample" + std::to_string(i));
    } else if (numCols < 0 || fields.size() != static_cast<std::size_t>(numCols)) {
        throwIrregular(rowCount(), fields.size(), fileName, Class());
    }

    std::string name = hasRowHeaders ? rowName(fields) : "probe" + std::to_string(rowCount() + 1);
    Span bad;
    if (!readValues(fields, bad))
        throw GeneralException(velmora::parse::notANumberMessage(bad.first, bad.second, lineNumber),
                               fileName, Class());
    rowStarts_.push_back(values_.size());
    rowHeaders.push_back(std::move(name));
}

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

// ---------------------------------------------------------------------------
// Text helpers

template <typename T>
void FileParser<T>::Tokenize(const std::string& line, std::vector<std::string>& tokens,
                             const std::string& delimiters)
{
    std::string::size_type start = line.find_first_not_of(delimiters, 0);
    std::string::size_type stop = line.find_first_of(delimiters, start);
    while (start != std::string::npos || stop != std::string::npos) {
        tokens.push_back(
            line.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        start = line.find_first_not_of(delimiters, stop);
        stop = line.find_first_of(delimiters, start);
    }
}

template <typename T>
std::string FileParser<T>::trim_right(const std::string& text, const std::string& set)
{
    const std::string::size_type last = text.find_last_not_of(set);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

template <typename T>
std::string FileParser<T>::trim_left(const std::string& text, const std::string& set)
{
    const std::string::size_type first = text.find_first_not_of(set);
    return first == std::string::npos ? std::string() : text.substr(first);
}

template <typename T>
std::string FileParser<T>::trim(const std::string& text, const std::string& set)
{
    return trim_left(trim_right(text, set), set);
}

// ---------------------------------------------------------------------------
// Accessors

template <typename T>
std::vector<T> FileParser<T>::GetRow(int i) const
{
    if (i < 0 || i >= Rows()) throw GeneralException("Row index out of bounds", Class());
    const std::size_t r = static_cast<std::size_t>(i);
    return std::vector<T>(rowData(r), rowData(r) + rowWidth(r));
}

template <typename T>
std::vector<T> FileParser<T>::GetColumn(int i) const
{
    if (i < 0 || i >= Cols()) throw GeneralException("Column index out of bounds", Class());
    const std::size_t col = static_cast<std::size_t>(i);
    std::vector<T> column;
    column.reserve(rowCount());
    for (std::size_t r = 0; r < rowCount(); ++r) {
        // Rows are all Cols() wide unless lines were added after construction.
        if (col >= rowWidth(r)) throw GeneralException("Column index out of bounds", Class());
        column.push_back(rowData(r)[col]);
    }
    return column;
}

template <typename T>
bool FileParser<T>::labelIsClass(T label, int c) const
{
    // Truncation toward zero; labels outside the int range (or NaN) belong
    // to no class.
    const double v = static_cast<double>(label);
    if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
    return static_cast<int>(v) == c;
}

template <typename T>
int FileParser<T>::GetClassNum(int c) const
{
    if (rowCount() == 0) throw GeneralException("Row index out of bounds", Class());
    int count = 0;
    for (std::size_t j = 0; j < rowWidth(0); ++j)
        if (labelIsClass(rowData(0)[j], c)) ++count;
    return count;
}

template <typename T>
std::vector<int> FileParser<T>::classColumns(int c) const
{
    if (rowCount() == 0) throw GeneralException("Row index out of bounds", Class());
    const T* labels = rowData(0);
    const std::size_t samples = std::min(rowWidth(0), static_cast<std::size_t>(sampleCount()));
    std::vector<int> cols;
    for (std::size_t j = 0; j < samples; ++j)
        if (labelIsClass(labels[j], c)) cols.push_back(static_cast<int>(j));
    return cols;
}

template <typename T>
void FileParser<T>::checkRowWidths(const std::vector<int>& rows, const std::vector<int>& cols) const
{
    if (cols.empty()) return;
    const std::size_t widest =
        static_cast<std::size_t>(*std::max_element(cols.begin(), cols.end()));
    for (int r : rows)
        if (widest >= rowWidth(static_cast<std::size_t>(r)))
            throw GeneralException("Column index out of bounds", Class());
}

template <typename T>
void FileParser<T>::gather(const std::vector<int>& rows, const std::vector<int>& cols, T* out,
                           velmora::ThreadPool* pool) const
{
    // out[k * rows.size() + p] = row rows[p], column cols[k], done in bands of
    // rows so that the rows being read stay in cache across the columns.
    const std::size_t m = rows.size();
    const std::size_t n = cols.size();
    auto band = [&](std::size_t b, unsigned) {
        const std::size_t p0 = b * kBand;
        const std::size_t p1 = std::min(m, p0 + kBand);
        const T* bandRows[kBand];
        for (std::size_t p = p0; p < p1; ++p)
            bandRows[p - p0] = rowData(static_cast<std::size_t>(rows[p]));
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t col = static_cast<std::size_t>(cols[k]);
            T* dst = out + k * m;
            for (std::size_t p = p0; p < p1; ++p) dst[p] = bandRows[p - p0][col];
        }
    };
    const std::size_t bands = (m + kBand - 1) / kBand;
    if (pool)
        pool->parallelFor(bands, band);
    else
        for (std::size_t b = 0; b < bands; ++b) band(b, 0);
}

template <typename T>
T* FileParser<T>::GetClassColOrder(int c) const
{
    const std::vector<int> cols = classColumns(c);
    std::vector<int> rows(static_cast<std::size_t>(geneCount()));
    for (std::size_t g = 0; g < rows.size(); ++g) rows[g] = static_cast<int>(g) + 1;
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> block(new T[rows.size() * cols.size()]);
    gather(rows, cols, block.get());
    return block.release();
}

template <typename T>
T* FileParser<T>::GetClassColOrder(int c, int m, const int* idx) const
{
    const std::vector<int> cols = classColumns(c);
    if (m < 0) throw GeneralException("Row index out of bounds", Class());
    const int genes = geneCount();
    std::vector<int> rows(static_cast<std::size_t>(m));
    for (std::size_t p = 0; p < rows.size(); ++p) {
        if (idx[p] < 0 || idx[p] >= genes)
            throw GeneralException("Row index out of bounds", Class());
        rows[p] = idx[p] + 1;
    }
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> block(new T[rows.size() * cols.size()]);
    gather(rows, cols, block.get());
    return block.release();
}

template <typename T>
T* FileParser<T>::GetClassColOrder(int c, const std::vector<unsigned>& genes) const
{
    const std::vector<int> cols = classColumns(c);
    const std::size_t geneRows = static_cast<std::size_t>(geneCount());
    std::vector<int> rows(genes.size());
    for (std::size_t p = 0; p < rows.size(); ++p) {
        if (genes[p] >= geneRows) throw GeneralException("Row index out of bounds", Class());
        rows[p] = static_cast<int>(genes[p]) + 1;
    }
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> block(new T[rows.size() * cols.size()]);
    gather(rows, cols, block.get());
    return block.release();
}

template <typename T>
T* FileParser<T>::GetData() const
{
    std::vector<int> rows(static_cast<std::size_t>(geneCount()));
    for (std::size_t g = 0; g < rows.size(); ++g) rows[g] = static_cast<int>(g) + 1;
    std::vector<int> cols(static_cast<std::size_t>(sampleCount()));
    for (std::size_t s = 0; s < cols.size(); ++s) cols[s] = static_cast<int>(s);
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> data(new T[rows.size() * cols.size()]);
    gather(rows, cols, data.get());
    return data.release();
}

template <typename T>
void FileParser<T>::ConvertToRanks(velmora::ThreadPool* pool)
{
    const std::size_t genes = static_cast<std::size_t>(geneCount());
    const std::size_t samples = static_cast<std::size_t>(sampleCount());
    if (genes == 0 || samples == 0) return;
    // The sample-major copy (as GetData) and the rows it goes back into are
    // moved in bands of rows, on the pool's threads when the table is large.
    velmora::ThreadPool* bands = nullptr;
    if (genes * samples >= kParallelValues) bands = pool ? pool : &velmora::sharedThreadPool();
    std::vector<int> rows(genes);
    for (std::size_t g = 0; g < genes; ++g) rows[g] = static_cast<int>(g) + 1;
    std::vector<int> cols(samples);
    for (std::size_t s = 0; s < samples; ++s) cols[s] = static_cast<int>(s);
    checkRowWidths(rows, cols);
    std::unique_ptr<float[]> ranks(new float[genes * samples]);
    gather(rows, cols, ranks.get(), bands);
    tiedRankInPlace(ranks.get(), static_cast<unsigned>(genes), static_cast<unsigned>(samples),
                    pool);

    auto scatter = [&](std::size_t b, unsigned) {
        const std::size_t g0 = b * kBand;
        const std::size_t g1 = std::min(genes, g0 + kBand);
        for (std::size_t s = 0; s < samples; ++s) {
            const float* src = ranks.get() + s * genes;
            for (std::size_t g = g0; g < g1; ++g) values_[rowStarts_[g + 1] + s] = src[g];
        }
    };
    const std::size_t count = (genes + kBand - 1) / kBand;
    if (bands)
        bands->parallelFor(count, scatter);
    else
        for (std::size_t b = 0; b < count; ++b) scatter(b, 0);
}

template class FileParser<float>;
