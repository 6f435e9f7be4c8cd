// The parser's table: construction, the lines before the first accepted one,
// the lines parsed one at a time, and the text helpers of its interface. The
// rest of the file is read in pieces (FileParserPieces.cpp); the accessors
// and layouts are in FileParserAccess.cpp.
#include "parser/FileParser.h"

#include "common/ParallelGzip.h"
#include "common/QuotedText.h"
#include "parser/TextSource.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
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

bool velmora::parse::hasGctName(const std::string& path)
{
    auto endsWith = [&path](const char* tail) {
        const std::size_t n = std::strlen(tail);
        return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
    };
    return endsWith(".gct") || endsWith(".gct.gz");
}

template <typename T>
FileParser<T>::FileParser(std::string path, bool withRowHeaders, bool withHeaderRow,
                          const velmora::parse::LoadOptions& options)
    : fileName(std::move(path)),
      numCols(-1),
      hasRowHeaders(withRowHeaders),
      hasHeaderRow(withHeaderRow),
      leadingFields_(withRowHeaders ? 1 : 0)
{
    load(options);
}

template <typename T>
FileParser<T>::FileParser(std::string path, const velmora::parse::TableForm& form,
                          const velmora::parse::LoadOptions& options)
    : fileName(std::move(path)), numCols(-1), hasRowHeaders(form.rowNames), hasHeaderRow(false)
{
    using Kind = velmora::parse::TableForm::Kind;
    gct_ =
        form.kind == Kind::Gct || (form.kind == Kind::Auto && velmora::parse::hasGctName(fileName));
    if (gct_) {
        hasRowHeaders = true;
        leadingFields_ = 2;
        labelLine_ = false;
    } else {
        leadingFields_ = form.rowNames ? 1 : 0;
        detectHeader_ = form.detectHeader;
        labelLine_ = form.labelLine;
        hintRowNames_ = form.hintRowNames && !form.rowNames;
        unknownLabels_ = form.unknownLabels && form.labelLine;
    }
    load(options);
    if (gct_) checkGctCounts();
}

template <typename T>
const char* FileParser<T>::acceptHead(const char* p, const char* end, bool complete,
                                      std::vector<Span>& fields)
{
    while (p < end && numCols == -1) {
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!found && !complete) break;
        const char* lineEnd = found ? static_cast<const char*>(found) : end;
        ++linesSeen;
        acceptLine(p, lineEnd, linesSeen, fields);
        p = lineEnd == end ? end : lineEnd + 1;
    }
    return p;
}

template <typename T>
void FileParser<T>::restartHead()
{
    linesSeen = 0;
    columnHeaders.clear();
    sampleNames_.clear();
    headerFields_ = 0;
    headerLine_ = 0;
    gctStage_ = 0;
}

template <typename T>
void FileParser<T>::load(const velmora::parse::LoadOptions& options)
{
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw GeneralException("File not found", fileName, Class());
    const FileCloser closer{fd};
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const std::size_t size =
        regular && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    const int leading = static_cast<int>(leadingFields_);

    // A compressed file: a name ending in ".gz" and the gzip magic bytes.
    // What is read of anything else to see them is read as its text.
    FileText text;
    if (velmora::hasGzipName(fileName)) {
        char magic[2];
        const long long got = readBytes(fd, magic, 2, 0, regular);
        if (got == 2 && velmora::looksLikeGzip(magic, 2)) {
            loadCompressed(fd, regular, regular ? std::string() : std::string(magic, 2), options);
            numCols -= leading;
            return;
        }
        if (!regular && got > 0) {
            std::memcpy(text.makeRoom(static_cast<std::size_t>(got)), magic,
                        static_cast<std::size_t>(got));
            text.resize(static_cast<std::size_t>(got));
        }
    }

    // The lines up to the first accepted one, which fixes the field count of
    // all the others, are read on this thread, the rest in pieces. A regular
    // file is read as it is when opened, each piece by the thread that reads
    // its lines; anything else (and a file whose first accepted line is not
    // near its start) is read whole first.
    std::vector<Span> fields;
    if (size > 0) {
        FileText head;
        const std::size_t want = std::min(size, kHeadBytes);
        const long long got = readBytes(fd, head.makeRoom(want), want, 0, true);
        if (got >= 0) {
            head.resize(static_cast<std::size_t>(got));
            // The head holds the whole file, or all there is of it now.
            const bool whole = static_cast<std::size_t>(got) < want || want == size;
            const char* p = acceptHead(head.data(), head.data() + head.size(), whole, fields);
            if (numCols != -1 || whole) {
                const std::size_t start = static_cast<std::size_t>(p - head.data());
                if (numCols != -1 && start < size)
                    readPieces(velmora::parse::TextSource{fd, nullptr, size, nullptr}, start,
                               options);
                numCols -= leading;
                return;
            }
            restartHead();
        }
    }

    readToEnd(fd, size, text);
    parseText(text.data(), text.size(), options);
    numCols -= leading;
}

template <typename T>
void FileParser<T>::parseText(const char* text, std::size_t size,
                              const velmora::parse::LoadOptions& options)
{
    std::vector<Span> fields;
    const char* const end = text + size;
    const char* p = acceptHead(text, end, true, fields);
    if (p < end)
        readPieces(velmora::parse::TextSource{-1, text, size, nullptr},
                   static_cast<std::size_t>(p - text), options);
}

template <typename T>
void FileParser<T>::irregular(std::size_t rows, std::size_t fields)
{
    if (holdIrregular_) {
        heldIrregular_ = true;
        heldRows_ = rows;
        heldFields_ = fields;
        throw GeneralException("Irregularly sized data file", fileName, Class());
    }
    throwIrregular(rows, fields, fileName, Class());
}

template <typename T>
void FileParser<T>::throwCompressed(const std::string& reason) const
{
    std::string message = reason.empty() ? std::string("unreadable gzip data") : reason;
    message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    throw GeneralException(message, fileName, Class());
}

template <typename T>
void FileParser<T>::loadCompressed(int fd, bool regular, const std::string& head,
                                   const velmora::parse::LoadOptions& options)
{
    using velmora::Inflater;
    // In chunks on the threads (on one thread: one chunk) when asked for, or
    // for a regular file; whole with libdeflate; streamed with zlib.
    const bool parallel =
        options.inflater == Inflater::Parallel || (options.inflater == Inflater::Auto && regular);
    const bool whole = parallel || (velmora::haveLibdeflate() &&
                                    (options.inflater == Inflater::Libdeflate ||
                                     (options.inflater == Inflater::Auto && regular)));
    if (!whole) {
        loadStreamed(fd, head, options);
        return;
    }
    // Whole: the compressed bytes, then the text, then its pieces. A regular
    // file is mapped for the chunks (its pages are taken as they are needed,
    // on the threads that need them), else read.
    struct stat info {};
    const std::size_t size = regular && ::fstat(fd, &info) == 0 && info.st_size > 0
                                 ? static_cast<std::size_t>(info.st_size)
                                 : 0;
    FileText compressed;
    const char* data = nullptr;
    std::size_t dataSize = 0;
    // (A mapping read by every thread takes a while to undo: it is undone as
    // soon as the chunks no longer read it, while the text is still read.)
    struct Mapping {
        void* at = MAP_FAILED;
        std::size_t size = 0;
        std::atomic<bool> released{false};
        void release()
        {
            ::munmap(at, size);
            released.store(true);
        }
        ~Mapping()
        {
            if (at != MAP_FAILED && !released.load()) ::munmap(at, size);
        }
    } mapping;
    auto getData = [&](bool mapped) {
        if (mapped) {
            mapping.at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            mapping.size = size;
            mapping.released.store(false);
        }
        if (mapping.at != MAP_FAILED) {
            data = static_cast<const char*>(mapping.at);
            dataSize = size;
            return;
        }
        if (!head.empty()) {
            std::memcpy(compressed.makeRoom(head.size()), head.data(), head.size());
            compressed.resize(head.size());
        }
        readToEnd(fd, size, compressed);
        data = compressed.data();
        dataSize = compressed.size();
    };
    getData(parallel && size > 0 && head.empty());
    if (parallel) {
        const bool mapped = mapping.at != MAP_FAILED;
        if (loadParallel(data, dataSize, options,
                         mapped ? std::function<void()>([&mapping] { mapping.release(); })
                                : std::function<void()>()))
            return;
        // What follows reads the data again.
        if (mapped && mapping.released.load()) getData(true);
    }
    velmora::LargeBuffer text;
    std::size_t textSize = 0;
    velmora::ThreadPool* pool =
        velmora::parse::threadsOf(options) > 1 ? &velmora::parse::poolOf(options) : nullptr;
    if (velmora::inflateWhole(data, dataSize, text, textSize, pool)) {
        parseText(text.data(), textSize, options);
        return;
    }
    // zlib reads what libdeflate does not, or says what is wrong with it.
    loadStreamed(-1, std::string(data, dataSize), options);
}

template <typename T>
bool FileParser<T>::loadParallel(const char* data, std::size_t size,
                                 const velmora::parse::LoadOptions& options,
                                 const std::function<void()>& dataDone)
{
    // The pieces are read while the chunks are decompressed, by the same
    // threads; the head is read on one of them, from the first chunk, while
    // the others decode the rest. Only a text that checks out against the
    // trailer counts, with what was made of it or the error found in it;
    // otherwise all is forgotten, and the data is decompressed in one go.
    velmora::ParallelInflater inflater(data, size, velmora::parse::threadsOf(options),
                                       options.inflateChunkBytes);
    if (!inflater.usable()) return false;
    inflater.whenDataDone(dataDone);
    const velmora::parse::TextSource source{-1, nullptr, inflater.sizeHint(), nullptr, &inflater};
    bool wholeText = false;
    const std::function<bool(std::size_t&)> head = [&](std::size_t& start) {
        inflater.decodeFirst();
        FileText text;
        const long long got = inflater.read(text.makeRoom(kHeadBytes), kHeadBytes, 0, false);
        if (got < 0) return false;  // broken off: said below
        text.resize(static_cast<std::size_t>(got));
        const bool whole = text.size() < kHeadBytes;
        std::vector<Span> fields;
        const char* p = acceptHead(text.data(), text.data() + text.size(), whole, fields);
        if (numCols != -1 || whole) {
            start = static_cast<std::size_t>(p - text.data());
            return numCols != -1;
        }
        restartHead();
        wholeText = true;
        return false;
    };
    inflater.reserveFirst();
    std::exception_ptr failure;
    holdIrregular_ = true;
    heldIrregular_ = false;
    try {
        if (!readPieces(source, 0, &head, options) && wholeText) {
            // A first accepted line far from the start: the whole text first.
            inflater.complete(velmora::parse::poolOf(options));
            FileText text;
            constexpr std::size_t kStep = std::size_t(1) << 20;
            for (;;) {
                const long long got = inflater.read(text.makeRoom(kStep), kStep, text.size());
                if (got < 0) break;  // broken off: said below
                text.resize(text.size() + static_cast<std::size_t>(got));
                if (static_cast<std::size_t>(got) < kStep) {
                    parseText(text.data(), text.size(), options);
                    break;
                }
            }
        }
        const std::string error = source.error();
        if (!error.empty()) throwCompressed(error);
    } catch (const GeneralException&) {
        failure = std::current_exception();
    } catch (...) {
        holdIrregular_ = false;
        throw;
    }
    holdIrregular_ = false;
    if (inflater.complete(velmora::parse::poolOf(options))) {
        if (heldIrregular_) throwIrregular(heldRows_, heldFields_, fileName, Class());
        if (failure) std::rethrow_exception(failure);
        return true;
    }
    heldIrregular_ = false;
    restartHead();
    values_.clear();
    rowStarts_.assign(1, 0);
    rowHeaders.clear();
    numCols = -1;
    return false;
}

template <typename T>
void FileParser<T>::loadStreamed(int fd, const std::string& head,
                                 const velmora::parse::LoadOptions& options)
{
    // One thread decompresses into the stream while the pieces are read from
    // it on the others as soon as their text is there.
    velmora::parse::StreamedText stream;
    std::thread producer([&stream, fd, &head] {
        std::string error;
        try {
            error = velmora::inflateFrom(fd, head, [&stream](const char* data, std::size_t size) {
                return stream.append(data, size);
            });
        } catch (const std::bad_alloc&) {
            error = "out of memory while decompressing";
        } catch (...) {
            error = "cannot decompress";
        }
        stream.finish(std::move(error));
    });
    struct Joiner {
        velmora::parse::StreamedText& stream;
        std::thread& thread;
        ~Joiner()
        {
            stream.cancel();
            thread.join();
        }
    } joiner{stream, producer};
    parseStream(velmora::parse::TextSource{-1, nullptr, 0, &stream}, options);
}

template <typename T>
void FileParser<T>::parseStream(const velmora::parse::TextSource& source,
                                const velmora::parse::LoadOptions& options)
{
    // The head, as with a regular file.
    std::vector<Span> fields;
    {
        FileText text;
        const std::size_t want = kHeadBytes;
        const long long got = source.read(text.makeRoom(want), want, 0);
        if (got < 0) throwCompressed(source.error());
        text.resize(static_cast<std::size_t>(got));
        const bool whole = static_cast<std::size_t>(got) < want;
        const char* p = acceptHead(text.data(), text.data() + text.size(), whole, fields);
        if (numCols != -1 || whole) {
            const std::size_t start = static_cast<std::size_t>(p - text.data());
            if (numCols != -1) readPieces(source, start, options);
            const std::string error = source.error();
            if (!error.empty()) throwCompressed(error);
            return;
        }
        restartHead();
    }
    // A first accepted line far from the start: the whole text first (the
    // chunks on all the threads).
    if (source.inflater) source.inflater->complete(velmora::parse::poolOf(options));
    FileText text;
    constexpr std::size_t kStep = std::size_t(1) << 20;
    for (;;) {
        const long long got = source.read(text.makeRoom(kStep), kStep, text.size());
        if (got < 0) throwCompressed(source.error());
        text.resize(text.size() + static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < kStep) break;
    }
    parseText(text.data(), text.size(), options);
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
    const std::size_t before = values_.size();
    // The label line is the first row read (the others may come in pieces).
    const bool labels = unknownLabels_ && rowCount() == 0;
    for (std::size_t i = leadingFields_; i < fields.size(); ++i) {
        const Span f = trimBlanks(fields[i]);
        T value{};
        if (labels && isUnknownLabel(f)) {
            values_.push_back(std::numeric_limits<T>::quiet_NaN());
            continue;
        }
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
bool FileParser<T>::isUnknownLabel(Span field)
{
    const std::string text(field.first, field.second);
    return text == "NA" || text == "NaN";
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
void FileParser<T>::splitLine(Span line, std::vector<Span>& fields) const
{
    if (gct_)
        velmora::parse::splitGctFields(line, fields);
    else
        splitFields(line, fields);
}

template <typename T>
std::string FileParser<T>::notANumber(Span field, unsigned lineNumber, bool first) const
{
    std::string message = velmora::parse::notANumberMessage(field.first, field.second, lineNumber);
    if (first && hintRowNames_) message += velmora::parse::rowNamesHint();
    return message;
}

namespace {

// A word tables write for a missing value: a cell of a data line, never a
// sample's name.
bool missingValueWord(const char* begin, const char* end)
{
    std::string word(begin, end);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* missing : {"na", "nan", "n/a", "-nan", "inf", "-inf", "+inf", "infinity",
                                "-infinity", "null", "none", ".", "?", "-"})
        if (word == missing) return true;
    return false;
}

}  // namespace

template <typename T>
bool FileParser<T>::isHeader(const std::vector<Span>& fields) const
{
    // A sample field that is no number and no missing-value word names a
    // sample; a line of numbers and NA is a label or gene line.
    for (std::size_t i = leadingFields_; i < fields.size(); ++i) {
        const Span f = trimBlanks(fields[i]);
        float value;
        if (!velmora::parse::readNumber(f.first, f.second, value) &&
            !missingValueWord(f.first, f.second))
            return true;
    }
    return false;
}

template <typename T>
void FileParser<T>::takeHeader(const std::vector<Span>& fields, unsigned lineNumber)
{
    headerFields_ = fields.size();
    headerLine_ = lineNumber;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Span name = trimBlanks(fields[i]);
        columnHeaders.emplace_back(name.first, name.second);
        if (i >= leadingFields_) sampleNames_.emplace_back(name.first, name.second);
    }
}

template <typename T>
void FileParser<T>::fixFieldCount(std::size_t fields)
{
    numCols = static_cast<int>(fields);
    if (labelLine_ || hasHeaderRow) return;
    // The label row of a table without a label line: no sample has a class.
    const std::size_t width = fields > leadingFields_ ? fields - leadingFields_ : 0;
    values_.resize(values_.size() + width, std::numeric_limits<T>::quiet_NaN());
    rowStarts_.push_back(values_.size());
    rowHeaders.push_back(hasRowHeaders ? std::string() : "probe1");
}

template <typename T>
void FileParser<T>::acceptGctLine(const char* begin, const char* end, unsigned lineNumber,
                                  std::vector<Span>& fields)
{
    if (end > begin && end[-1] == '\r') --end;
    const Span line = trimBlanks(Span(begin, end));
    const std::string text(line.first, line.second);
    const std::string where = "line " + std::to_string(lineNumber);
    const std::string shown = "'" + velmora::quotedText(text, 40) + "'";
    if (gctStage_ == 0) {
        if (text != "#1.2")
            throw GeneralException(
                "Not a GCT 1.2 table: " + where + " is " + shown + ", not '#1.2'", fileName,
                Class());
    } else if (gctStage_ == 1) {
        splitFields(line, fields);
        std::size_t counts[2] = {0, 0};
        bool good = fields.size() == 2;
        for (std::size_t i = 0; good && i < 2; ++i) {
            const Span f = trimBlanks(fields[i]);
            good = f.first < f.second && f.second - f.first <= 12;
            for (const char* p = f.first; good && p < f.second; ++p) {
                good = *p >= '0' && *p <= '9';
                counts[i] = counts[i] * 10 + static_cast<std::size_t>(*p - '0');
            }
        }
        if (!good)
            throw GeneralException(
                "GCT " + where + " must hold the counts of genes and samples, not " + shown,
                fileName, Class());
        gctGenes_ = counts[0];
        gctSamples_ = counts[1];
    } else {
        velmora::parse::splitGctFields(line, fields);
        if (fields.size() != gctSamples_ + 2)
            throw GeneralException("GCT " + where + " names " +
                                       std::to_string(fields.size() < 2 ? 0 : fields.size() - 2) +
                                       " samples after Name and Description; line 2 says " +
                                       std::to_string(gctSamples_),
                                   fileName, Class());
        takeHeader(fields, lineNumber);
        fixFieldCount(fields.size());
    }
    ++gctStage_;
}

template <typename T>
void FileParser<T>::checkGctCounts() const
{
    if (gctStage_ < 3)
        throw GeneralException("Not a GCT 1.2 table: it ends before its line of sample names",
                               fileName, Class());
    const std::size_t genes = rowCount() - 1;
    if (genes != gctGenes_)
        throw GeneralException("GCT line 2 says " + std::to_string(gctGenes_) +
                                   " genes, but the table has " + std::to_string(genes),
                               fileName, Class());
}

template <typename T>
void FileParser<T>::acceptLine(const char* begin, const char* end, unsigned lineNumber,
                               std::vector<Span>& fields)
{
    if (gct_ && gctStage_ < 3) {
        acceptGctLine(begin, end, lineNumber, fields);
        return;
    }
    // A table saved with a byte order mark (UTF-8's, as spreadsheets write
    // it) starts after it.
    if (detectHeader_ && lineNumber == 1 && end - begin >= 3 &&
        std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0)
        begin += 3;
    Span line;
    if (!lineContent(begin, end, line)) return;
    splitLine(line, fields);

    if (numCols == -1) {
        if (detectHeader_ && headerFields_ == 0 && isHeader(fields)) {
            takeHeader(fields, lineNumber);
            return;
        }
        if (headerFields_ != 0 && fields.size() != headerFields_) {
            std::string message = "The header on line " + std::to_string(headerLine_) + " has " +
                                  std::to_string(headerFields_) + " fields, but line " +
                                  std::to_string(lineNumber) + " has " +
                                  std::to_string(fields.size());
            if (hasRowHeaders && headerFields_ + 1 == fields.size())
                message += " (with row names the header names their column too)";
            throw GeneralException(message, fileName, Class());
        }
        fixFieldCount(fields.size());
        if (hasHeaderRow) {
            for (const Span& f : fields) {
                const Span name = trimBlanks(f);
                columnHeaders.emplace_back(name.first, name.second);
            }
            return;
        }
        if (headerFields_ == 0)
            for (std::size_t i = 0; i < fields.size(); ++i)
                columnHeaders.push_back("sample" + std::to_string(i));
    } else if (numCols < 0 || fields.size() != static_cast<std::size_t>(numCols)) {
        irregular(rowCount(), fields.size());
    }

    std::string name = hasRowHeaders ? rowName(fields) : "probe" + std::to_string(rowCount() + 1);
    Span bad;
    if (!readValues(fields, bad))
        throw GeneralException(
            notANumber(bad, lineNumber,
                       !fields.empty() && bad.first == trimBlanks(fields[0]).first),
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
