// FileParser: reads one delimited text file of expression values into an
// in-memory table (one row per data line, one column per field) and hands the
// table out as rows, columns, class counts, sample-major arrays, class blocks
// and within-sample ranks.
//
// File format, line by line:
//   - lines end at LF or CR LF (the CR is not part of the line, so a file
//     saved with CR LF line ends reads exactly like one with LF);
//   - blanks (the space character) at both ends of a line are ignored;
//   - empty lines and lines starting with "#" or "//" are skipped;
//   - fields are separated by runs of TABs and/or commas (an empty cell
//     produces no field, blanks are not separators);
//   - every accepted line must have as many fields as the first one;
//   - with row headers the first field of a line is its name;
//   - a value field is read like `std::istringstream >> T` in the "C" locale:
//     the longest number-looking prefix counts, the rest is ignored ("2.5abc"
//     reads 2.5); a field from which no number can
//     be read at all is an error.
#pragma once

#include "error/GeneralException.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "stats/TiedRank.h"

/// Writes value to a string stream with its output operator and reads it back
/// as Target with the input operator; the stream's state is ignored (a failed
/// read yields a value-initialised Target or whatever the stream stored).
template <typename Target, typename Source>
Target convert(const Source& value)
{
    std::stringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    Target result{};
    stream >> result;
    return result;
}

namespace velmora {
namespace parse {

/// Reads a number from field exactly as `std::istringstream >> T` does in the
/// "C" locale. Returns false when the stream reads no number at all; an
/// out-of-range value is a number (the stream stores the largest finite value
/// of the right sign) and is returned as such.
template <typename T>
bool streamReadNumber(const std::string& field, T& out)
{
    std::istringstream in(field);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    if (!in.fail()) {
        out = value;
        return true;
    }
    // On overflow the stream stores the extreme value and sets failbit; every
    // other failure leaves a zero.
    if (value == std::numeric_limits<T>::max() || value == std::numeric_limits<T>::lowest()) {
        out = value;
        return true;
    }
    return false;
}

/// Fast equivalents of streamReadNumber for the characters [begin, end):
/// the same accept/reject decision and the same bits. Common fields are
/// converted directly; anything unusual goes through the stream.
bool readNumber(const char* begin, const char* end, float& out);
bool readNumber(const char* begin, const char* end, double& out);

template <typename T>
bool readNumber(const char* begin, const char* end, T& out)
{
    return streamReadNumber(std::string(begin, end), out);
}

/// The error text for a field that holds no number: one printable line (a
/// trailing CR of the field is left out of the quote, control characters and
/// a leading byte order mark are shown as \xNN, a long field is cut short).
std::string notANumberMessage(const char* begin, const char* end, unsigned lineNumber);

}  // namespace parse
}  // namespace velmora

template <typename T>
class FileParser {
public:
    /// Reads and parses the whole file. Throws GeneralException (origin
    /// "FileParser", detail fileName) when the file cannot be opened, a line
    /// has a different number of fields from the first accepted line, or a
    /// value field holds no number.
    FileParser(std::string fileName, bool hasRowHeaders, bool hasHeaderRow);
    virtual ~FileParser() = default;

    FileParser(const FileParser&) = delete;
    FileParser& operator=(const FileParser&) = delete;

    /// Parses one physical line of the file into the table.
    void ParseLine(std::string line);

    /// Appends the fields of line (runs of delimiters separate, none at either
    /// end) to tokens; tokens is not cleared first.
    static void Tokenize(const std::string& line, std::vector<std::string>& tokens,
                         const std::string& delimiters);
    static std::string trim_right(const std::string& text, const std::string& set);
    static std::string trim_left(const std::string& text, const std::string& set);
    static std::string trim(const std::string& text, const std::string& set);

    std::string Class() const { return "FileParser"; }

    /// Number of rows, the label row included.
    int Rows() const { return static_cast<int>(matrix.size()); }
    /// Values per row.
    int Cols() const { return numCols; }

    std::vector<std::string> GetRowHeader() const { return rowHeaders; }
    /// The names of the fields of the first accepted line (generated as
    /// sample0, sample1, ... unless the file has a header row).
    std::vector<std::string> GetColumnHeader() const { return columnHeaders; }

    std::vector<T> GetRow(int i) const;
    /// Column i over all rows, the label first.
    std::vector<T> GetColumn(int i) const;

    /// Number of samples whose label, truncated to an int, equals c.
    int GetClassNum(int c) const;
    /// New[] class block of class c: the G gene values of each class-c sample,
    /// samples in file order (k-th sample's gene g at k * G + g).
    T* GetClassColOrder(int c) const;
    /// As above but only genes idx[0 .. m-1], in that order (k * m + p).
    T* GetClassColOrder(int c, int m, const int* idx) const;
    /// As above for the genes of the list, in its order.
    T* GetClassColOrder(int c, const std::vector<unsigned>& genes) const;
    /// New[] sample-major array of all genes: gene g of sample s at s * G + g.
    T* GetData() const;
    /// Replaces every gene value by its tied rank within its sample; the
    /// label row stays as it is.
    void ConvertToRanks();

private:
    using Span = std::pair<const char*, const char*>;

    static bool isBlank(char c) { return c == ' '; }
    static bool isDelimiter(char c) { return c == '\t' || c == ','; }
    static Span trimBlanks(Span s);

    void acceptLine(const char* begin, const char* end, unsigned lineNumber,
                    std::vector<Span>& fields);
    void appendRow(const std::vector<Span>& fields, unsigned lineNumber);

    bool labelIsClass(T label, int c) const;
    std::vector<int> classColumns(int c) const;
    int geneCount() const { return matrix.empty() ? 0 : Rows() - 1; }
    int sampleCount() const { return numCols < 0 ? 0 : numCols; }
    void checkRowWidths(const std::vector<int>& rows, const std::vector<int>& cols) const;
    void gather(const std::vector<int>& rows, const std::vector<int>& cols, T* out) const;

    std::string fileName;
    std::ifstream inputStream;
    std::vector<std::vector<T>> matrix;
    std::vector<std::string> columnHeaders;
    std::vector<std::string> rowHeaders;
    int numCols;
    bool hasRowHeaders;
    bool hasHeaderRow;
    // Physical lines seen so far (by the constructor and ParseLine); numbers
    // the line in error messages.
    unsigned linesSeen = 0;
};

// ---------------------------------------------------------------------------
// Construction and line parsing

template <typename T>
FileParser<T>::FileParser(std::string fileName_, bool hasRowHeaders_, bool hasHeaderRow_)
    : fileName(std::move(fileName_)), numCols(-1), hasRowHeaders(hasRowHeaders_),
      hasHeaderRow(hasHeaderRow_)
{
    inputStream.open(fileName, std::ios::in);
    if (!inputStream.is_open())
        throw GeneralException("File not found", fileName, Class());

    // The whole file in one go; a read error ends the text where it happened.
    std::string text;
    {
        std::error_code sizeError;
        const std::uintmax_t size = std::filesystem::file_size(fileName, sizeError);
        std::filebuf* buffer = inputStream.rdbuf();
        // A file of known size is read in one go (one byte more is asked for,
        // to see the end), anything else in chunks of 1 MB.
        std::size_t chunk = std::size_t(1) << 20;
        if (!sizeError && size < std::uintmax_t(text.max_size() / 2)) {
            chunk = static_cast<std::size_t>(size) + 1;
            text.reserve(chunk);
        }
        for (;; chunk = std::size_t(1) << 20) {
            const std::size_t used = text.size();
            text.resize(used + chunk);
            std::streamsize got = 0;
            try {
                got = buffer->sgetn(&text[used], static_cast<std::streamsize>(chunk));
            } catch (const std::ios_base::failure&) {
                // The file buffer reports read errors (a directory, an I/O
                // error) by throwing; the text read before this chunk stays.
                text.resize(used);
                break;
            }
            text.resize(used + static_cast<std::size_t>(got > 0 ? got : 0));
            if (got < static_cast<std::streamsize>(chunk))
                break;
        }
    }
    inputStream.close();

    const char* p = text.data();
    const char* const end = p + text.size();
    const std::size_t lineEstimate =
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    matrix.reserve(lineEstimate);
    rowHeaders.reserve(lineEstimate);

    std::vector<Span> fields;
    while (p < end) {
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char* lineEnd = found ? static_cast<const char*>(found) : end;
        ++linesSeen;
        acceptLine(p, lineEnd, linesSeen, fields);
        p = lineEnd == end ? end : lineEnd + 1;
    }
    matrix.shrink_to_fit();
    rowHeaders.shrink_to_fit();

    if (hasRowHeaders)
        --numCols;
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
    while (s.first < s.second && isBlank(*s.first))
        ++s.first;
    while (s.second > s.first && isBlank(s.second[-1]))
        --s.second;
    return s;
}

template <typename T>
void FileParser<T>::acceptLine(const char* begin, const char* end, unsigned lineNumber,
                               std::vector<Span>& fields)
{
    // A CR before the LF belongs to the line end: otherwise a blank line or
    // a delimiter at the end of a CR LF line would leave a field of one CR.
    if (end > begin && end[-1] == '\r')
        --end;
    const Span line = trimBlanks(Span(begin, end));
    begin = line.first;
    end = line.second;
    if (begin == end || *begin == '#' || (end - begin >= 2 && begin[0] == '/' && begin[1] == '/'))
        return;

    fields.clear();
    for (const char* p = begin; p < end;) {
        while (p < end && isDelimiter(*p))
            ++p;
        if (p == end)
            break;
        const char* fieldStart = p;
        while (p < end && !isDelimiter(*p))
            ++p;
        fields.emplace_back(fieldStart, p);
    }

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
        std::printf("Length of line %u is %u\n", static_cast<unsigned>(matrix.size()),
                    static_cast<unsigned>(fields.size()));
        std::fflush(stdout);
        throw GeneralException("Irregularly sized data file", fileName, Class());
    }
    appendRow(fields, lineNumber);
}

template <typename T>
void FileParser<T>::appendRow(const std::vector<Span>& fields, unsigned lineNumber)
{
    const std::size_t first = hasRowHeaders ? 1 : 0;
    std::vector<T> row;
    row.reserve(fields.size() > first ? fields.size() - first : 0);
    for (std::size_t i = first; i < fields.size(); ++i) {
        const Span f = trimBlanks(fields[i]);
        T value{};
        if (!velmora::parse::readNumber(f.first, f.second, value))
            throw GeneralException(velmora::parse::notANumberMessage(f.first, f.second, lineNumber),
                                   fileName, Class());
        row.push_back(value);
    }

    std::string name;
    if (hasRowHeaders) {
        // A line of delimiters only has no name field; an empty name keeps the
        // header list parallel to the rows.
        if (!fields.empty()) {
            const Span f = trimBlanks(fields[0]);
            name.assign(f.first, f.second);
        }
    } else {
        name = "probe" + std::to_string(matrix.size() + 1);
    }
    matrix.push_back(std::move(row));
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
        tokens.push_back(line.substr(start, stop == std::string::npos ? std::string::npos
                                                                       : stop - start));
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
    if (i < 0 || i >= Rows())
        throw GeneralException("Row index out of bounds", Class());
    return matrix[static_cast<std::size_t>(i)];
}

template <typename T>
std::vector<T> FileParser<T>::GetColumn(int i) const
{
    if (i < 0 || i >= Cols())
        throw GeneralException("Column index out of bounds", Class());
    const std::size_t col = static_cast<std::size_t>(i);
    std::vector<T> column;
    column.reserve(matrix.size());
    for (const std::vector<T>& row : matrix) {
        // Rows are all Cols() wide unless lines were added after construction.
        if (col >= row.size())
            throw GeneralException("Column index out of bounds", Class());
        column.push_back(row[col]);
    }
    return column;
}

template <typename T>
bool FileParser<T>::labelIsClass(T label, int c) const
{
    // Truncation toward zero; labels outside the int range (or NaN) belong
    // to no class.
    const double v = static_cast<double>(label);
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return false;
    return static_cast<int>(v) == c;
}

template <typename T>
int FileParser<T>::GetClassNum(int c) const
{
    if (matrix.empty())
        throw GeneralException("Row index out of bounds", Class());
    int count = 0;
    for (const T& label : matrix[0])
        if (labelIsClass(label, c))
            ++count;
    return count;
}

template <typename T>
std::vector<int> FileParser<T>::classColumns(int c) const
{
    if (matrix.empty())
        throw GeneralException("Row index out of bounds", Class());
    const std::vector<T>& labels = matrix[0];
    const std::size_t samples = std::min(labels.size(), static_cast<std::size_t>(sampleCount()));
    std::vector<int> cols;
    for (std::size_t j = 0; j < samples; ++j)
        if (labelIsClass(labels[j], c))
            cols.push_back(static_cast<int>(j));
    return cols;
}

template <typename T>
void FileParser<T>::checkRowWidths(const std::vector<int>& rows, const std::vector<int>& cols) const
{
    if (cols.empty())
        return;
    const std::size_t widest = static_cast<std::size_t>(*std::max_element(cols.begin(), cols.end()));
    for (int r : rows)
        if (widest >= matrix[static_cast<std::size_t>(r)].size())
            throw GeneralException("Column index out of bounds", Class());
}

template <typename T>
void FileParser<T>::gather(const std::vector<int>& rows, const std::vector<int>& cols, T* out) const
{
    // out[k * rows.size() + p] = matrix[rows[p]][cols[k]], done in bands of
    // rows so that the rows being read stay in cache across the columns.
    constexpr std::size_t band = 64;
    const std::size_t m = rows.size();
    const std::size_t n = cols.size();
    const T* rowData[band];
    for (std::size_t p0 = 0; p0 < m; p0 += band) {
        const std::size_t p1 = std::min(m, p0 + band);
        for (std::size_t p = p0; p < p1; ++p)
            rowData[p - p0] = matrix[static_cast<std::size_t>(rows[p])].data();
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t col = static_cast<std::size_t>(cols[k]);
            T* dst = out + k * m;
            for (std::size_t p = p0; p < p1; ++p)
                dst[p] = rowData[p - p0][col];
        }
    }
}

template <typename T>
T* FileParser<T>::GetClassColOrder(int c) const
{
    const std::vector<int> cols = classColumns(c);
    std::vector<int> rows(static_cast<std::size_t>(geneCount()));
    for (std::size_t g = 0; g < rows.size(); ++g)
        rows[g] = static_cast<int>(g) + 1;
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> block(new T[rows.size() * cols.size()]);
    gather(rows, cols, block.get());
    return block.release();
}

template <typename T>
T* FileParser<T>::GetClassColOrder(int c, int m, const int* idx) const
{
    const std::vector<int> cols = classColumns(c);
    if (m < 0)
        throw GeneralException("Row index out of bounds", Class());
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
        if (genes[p] >= geneRows)
            throw GeneralException("Row index out of bounds", Class());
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
    for (std::size_t g = 0; g < rows.size(); ++g)
        rows[g] = static_cast<int>(g) + 1;
    std::vector<int> cols(static_cast<std::size_t>(sampleCount()));
    for (std::size_t s = 0; s < cols.size(); ++s)
        cols[s] = static_cast<int>(s);
    checkRowWidths(rows, cols);
    std::unique_ptr<T[]> data(new T[rows.size() * cols.size()]);
    gather(rows, cols, data.get());
    return data.release();
}

template <typename T>
void FileParser<T>::ConvertToRanks()
{
    static_assert(std::is_same<T, float>::value, "ranks are single-precision floats");
    const std::size_t genes = static_cast<std::size_t>(geneCount());
    const std::size_t samples = static_cast<std::size_t>(sampleCount());
    if (genes == 0 || samples == 0)
        return;
    std::unique_ptr<float[]> data(GetData());
    std::unique_ptr<float[]> ranks(
        TiedRank(data.get(), static_cast<unsigned>(genes), static_cast<unsigned>(samples)));
    data.reset();

    // Back into the rows, in bands of rows (the reverse of gather).
    constexpr std::size_t band = 64;
    for (std::size_t g0 = 0; g0 < genes; g0 += band) {
        const std::size_t g1 = std::min(genes, g0 + band);
        for (std::size_t s = 0; s < samples; ++s) {
            const float* src = ranks.get() + s * genes;
            for (std::size_t g = g0; g < g1; ++g)
                matrix[g + 1][s] = src[g];
        }
    }
}
