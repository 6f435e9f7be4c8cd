// The parser's table: construction, the lines before the first accepted one,
// the lines parsed one at a time, and the text helpers of its interface. The
// rest of the file is read in pieces (FileParserPieces.cpp); the accessors
// and layouts are in FileParserAccess.cpp.
#include "parser/FileParser.h"

#include "parser/TextSource.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using velmora::parse::FileCloser;
using velmora::parse::FileText;
using velmora::parse::lineContent;
using velmora::parse::readBytes;
using velmora::parse::readToEnd;
using velmora::parse::splitFields;
using velmora::parse::throwIrregular;
using velmora::parse::trimBlanks;

namespace {

// The start of a regular file read to find its first accepted line.
constexpr std::size_t kHeadBytes = std::size_t(1) << 16;

}  // namespace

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

template class FileParser<float>;
