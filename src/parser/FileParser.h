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
//
// A large file is read on several threads: the text after the first accepted
// line (which fixes the field count) is cut into pieces of whole lines, each
// thread reads pieces from the file into rows of their own, and the rows are
// joined in file order. The table, the error of a bad file (the first in file
// order, with the line it names) and what is printed before it are the same
// as when the lines are read one after the other, whatever the number of
// threads. A regular file is read as it is when it is opened.
//
// A file whose name ends in ".gz" and that holds gzip data is decompressed:
// whole with libdeflate first (a regular file, where libdeflate is built in),
// or streamed through zlib by a thread of its own while the pieces are read
// on the others as soon as their text is there. The forms of TableForm (a
// header line of sample names, no label line, GCT) come through the second
// constructor; the first reads the plain form only.
#pragma once

#include "common/Gzip.h"
#include "error/GeneralException.h"
#include "parser/LineText.h"
#include "parser/NumberReader.h"
#include "parser/ParserMessages.h"

#include <cstddef>
#include <functional>
#include <locale>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {
class ThreadPool;
namespace parse {
struct TextSource;
}
}  // namespace velmora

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

/// An allocator whose containers leave new floats unset (resize does not
/// clear what is about to be written anyway).
template <typename U>
struct UnsetAllocator : std::allocator<U> {
    // The allocator protocol's own names.
    template <typename V>
    struct rebind {                       // NOLINT(readability-identifier-naming)
        using other = UnsetAllocator<V>;  // NOLINT(readability-identifier-naming)
    };
    UnsetAllocator() = default;
    template <typename V>
    UnsetAllocator(const UnsetAllocator<V>&) noexcept
    {}
    template <typename V>
    void construct(V* p) noexcept
    {
        ::new (static_cast<void*>(p)) V;
    }
    template <typename V, typename... Args>
    void construct(V* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) V(std::forward<Args>(args)...);
    }
};

/// The forms of table studies bring, beyond the plain one (a label line,
/// then one line per gene).
struct TableForm {
    /// The first field of every line is a name (the driver's -p).
    bool rowNames = false;
    /// A first accepted line with a sample field that reads as no number is a
    /// header line of sample names (with row names it has one field more, the
    /// column of names, e.g. ID_REF). It must have as many fields as the line
    /// after it. It adds no row: row 0 is still the label row and row g + 1
    /// gene g.
    bool detectHeader = true;
    /// The table has a label line. Without one, every accepted line after
    /// the header is a gene; row 0 is then a label row of NaN (no class) until
    /// setLabels fills it, so that the rows, their names and the layouts are
    /// those of the same table with a label line.
    bool labelLine = true;
    /// Without row names, a first field that is no number gets a hint to use
    /// -p in its error.
    bool hintRowNames = true;
    /// In the label line, a field NA (or NaN) is an unknown label: NaN, in
    /// no class.
    bool unknownLabels = false;
    /// GCT 1.2: "#1.2", the counts of genes and samples, a header line of
    /// "Name", "Description" and the sample names, then per gene its name, a
    /// description and its values, TAB-delimited. Genes are named by Name;
    /// there is no label line (labelLine and detectHeader do not apply). Auto:
    /// a file whose name ends in ".gct" or ".gct.gz".
    enum class Kind { Auto, Delimited, Gct } kind = Kind::Auto;
};

/// True when the file's name says it is a GCT table (".gct" or ".gct.gz").
bool hasGctName(const std::string& path);

/// How a file is read.
struct LoadOptions {
    /// The threads that read the lines (null: the shared pool, which is not
    /// used at all for a file of a single piece).
    ThreadPool* pool = nullptr;
    /// The size of the pieces of text handed to the threads, in bytes, each
    /// piece extended to the end of its last line (0: chosen from the size of
    /// the file and the number of threads; a small file is one piece, read on
    /// the calling thread).
    std::size_t pieceBytes = 0;
    /// How a compressed file (a name ending in ".gz" and gzip data) is
    /// decompressed: streamed, with its pieces read on the threads as they
    /// come, or whole first.
    Inflater inflater = Inflater::Auto;
    /// The compressed bytes of a chunk decompressed on one thread
    /// (Inflater::Parallel; 0: chosen from the size and the threads).
    std::size_t inflateChunkBytes = 0;
};

/// The threads of a load, and its pool (asked for only when there is work for
/// several threads: the shared pool is created on first use).
unsigned threadsOf(const LoadOptions& options);
ThreadPool& poolOf(const LoadOptions& options);

}  // namespace parse
}  // namespace velmora

template <typename T>
class FileParser {
    static_assert(std::is_same<T, float>::value, "the table holds single-precision floats");

public:
    /// Reads and parses the whole file. Throws GeneralException (origin
    /// "FileParser", detail fileName) when the file cannot be opened, a line
    /// has a different number of fields from the first accepted line, or a
    /// value field holds no number.
    FileParser(std::string path, bool withRowHeaders, bool withHeaderRow,
               const velmora::parse::LoadOptions& options = {});
    /// Reads a table of the given form (see TableForm). Besides the errors
    /// above: a header line whose field count differs from the next accepted
    /// line's, and a GCT file whose first three lines or counts are wrong,
    /// name the file and the line. A file whose name ends in ".gz" and that
    /// holds gzip data is decompressed as it is read (by both constructors);
    /// truncated or corrupt data is an error naming the file.
    FileParser(std::string path, const velmora::parse::TableForm& form,
               const velmora::parse::LoadOptions& options = {});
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
    int Rows() const { return static_cast<int>(rowCount()); }
    /// Values per row.
    int Cols() const { return numCols; }

    std::vector<std::string> GetRowHeader() const { return rowHeaders; }
    /// The names of the fields of the first accepted line (generated as
    /// sample0, sample1, ... unless the file has a header row).
    std::vector<std::string> GetColumnHeader() const { return columnHeaders; }

    /// The sample names of the header line (without the name column's
    /// field), one per value column; empty when the table has none.
    const std::vector<std::string>& sampleNames() const { return sampleNames_; }
    /// False for a table read without a label line (row 0 is filled by
    /// setLabels).
    bool hasLabelLine() const { return labelLine_; }
    /// Replaces row 0, the labels, by labels (one per value column; NaN: no
    /// class). Throws GeneralException when the count differs from Cols() or
    /// the table has no rows.
    void setLabels(const std::vector<T>& labels);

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
    /// label row stays as it is. A large table is ranked on the threads of
    /// pool (null: the shared pool), with the same result.
    void ConvertToRanks(velmora::ThreadPool* pool = nullptr);

private:
    using Span = velmora::parse::Span;
    using Values = std::vector<T, velmora::parse::UnsetAllocator<T>>;
    struct Piece;

    // Reads the file (both constructors).
    void load(const velmora::parse::LoadOptions& options);
    // Accepts the lines of [p, end) up to the first accepted one; returns
    // where the rest starts. An unfinished last line waits for more text
    // unless the text is complete.
    const char* acceptHead(const char* p, const char* end, bool complete,
                           std::vector<Span>& fields);
    // The gzip data of fd: whole first or streamed.
    void loadCompressed(int fd, bool regular, const std::string& head,
                        const velmora::parse::LoadOptions& options);
    void loadStreamed(int fd, const std::string& head, const velmora::parse::LoadOptions& options);
    // A complete text in memory: its first accepted line here, the rest in pieces.
    void parseText(const char* text, std::size_t size, const velmora::parse::LoadOptions& options);
    // Gzip data in memory decompressed in chunks as its pieces are read;
    // false (nothing read) when it is not for that or does not check out.
    // `dataDone` (if any) is called once the data is no longer read.
    bool loadParallel(const char* data, std::size_t size,
                      const velmora::parse::LoadOptions& options,
                      const std::function<void()>& dataDone);
    // Text that comes as it is made: its first accepted line, then the pieces.
    void parseStream(const velmora::parse::TextSource& source,
                     const velmora::parse::LoadOptions& options);
    // Forgets what the lines before the first accepted one set, to read them again.
    void restartHead();
    [[noreturn]] void throwCompressed(const std::string& reason) const;
    // A line of another width (throwIrregular), or, while the text may still
    // be found wrong, the same error held: what it prints waits until then.
    [[noreturn]] void irregular(std::size_t rows, std::size_t fields);

    void acceptLine(const char* begin, const char* end, unsigned lineNumber,
                    std::vector<Span>& fields);
    // The first three lines of a GCT file.
    void acceptGctLine(const char* begin, const char* end, unsigned lineNumber,
                       std::vector<Span>& fields);
    void checkGctCounts() const;
    bool isHeader(const std::vector<Span>& fields) const;
    void takeHeader(const std::vector<Span>& fields, unsigned lineNumber);
    // Fixes the field count from the first data line (or a GCT's header) and
    // adds the label row of a table without a label line.
    void fixFieldCount(std::size_t fields);
    void splitLine(Span line, std::vector<Span>& fields) const;
    // The error text of a field that holds no number; first: it is the
    // line's first field.
    std::string notANumber(Span field, unsigned lineNumber, bool first) const;
    // The values of a line's fields after the table's values; false, with
    // the field, when one holds no number (the values of the line are taken
    // back).
    bool readValues(const std::vector<Span>& fields, Span& bad);
    static bool isUnknownLabel(Span field);
    std::string rowName(const std::vector<Span>& fields) const;
    // The fields of an accepted line: their count, the values appended to
    // values until a field holds no number (then bad), the name field.
    std::size_t scanFields(Span line, Values& values, Span& name, Span& bad,
                           std::size_t& badIndex) const;
    // The lines of the source after offset start, in pieces.
    void readPieces(const velmora::parse::TextSource& source, std::size_t start,
                    const velmora::parse::LoadOptions& options);
    // The same after a head read on one of the threads: it sets start and
    // says whether there are pieces at all (false: none were read).
    bool readPieces(const velmora::parse::TextSource& source, std::size_t start,
                    const std::function<bool(std::size_t&)>* head,
                    const velmora::parse::LoadOptions& options);
    void readPiece(const char* begin, const char* end, Piece& piece) const;

    bool labelIsClass(T label, int c) const;
    std::vector<int> classColumns(int c) const;
    int geneCount() const { return rowCount() == 0 ? 0 : Rows() - 1; }
    std::size_t rowCount() const { return rowStarts_.size() - 1; }
    std::size_t rowWidth(std::size_t r) const { return rowStarts_[r + 1] - rowStarts_[r]; }
    const T* rowData(std::size_t r) const { return values_.data() + rowStarts_[r]; }
    int sampleCount() const { return numCols < 0 ? 0 : numCols; }
    void checkRowWidths(const std::vector<int>& rows, const std::vector<int>& cols) const;
    // With a pool, bands of rows are gathered on its threads.
    void gather(const std::vector<int>& rows, const std::vector<int>& cols, T* out,
                velmora::ThreadPool* pool = nullptr) const;

    std::string fileName;
    // The table: row r is values[rowStarts_[r]] up to values[rowStarts_[r + 1]].
    Values values_;
    std::vector<std::size_t> rowStarts_ = std::vector<std::size_t>(1, 0);
    std::vector<std::string> columnHeaders;
    std::vector<std::string> rowHeaders;
    int numCols;
    bool hasRowHeaders;
    bool hasHeaderRow;
    // Physical lines seen so far (by the constructor and ParseLine); numbers
    // the line in error messages.
    unsigned linesSeen = 0;

    // Fields before the values: 1 with row names, 2 in a GCT (name and
    // description), else 0.
    std::size_t leadingFields_ = 0;
    bool detectHeader_ = false;
    bool labelLine_ = true;
    bool hintRowNames_ = false;
    bool unknownLabels_ = false;
    bool gct_ = false;
    std::vector<std::string> sampleNames_;
    // A header line taken: its field count and line.
    std::size_t headerFields_ = 0;
    unsigned headerLine_ = 0;
    // The GCT lines read so far (of the first three) and the counts of line 2.
    int gctStage_ = 0;
    // An error of width held while text decompressed in chunks is not yet
    // checked, and the rows and fields it names.
    bool holdIrregular_ = false;
    bool heldIrregular_ = false;
    std::size_t heldRows_ = 0;
    std::size_t heldFields_ = 0;
    std::size_t gctGenes_ = 0;
    std::size_t gctSamples_ = 0;
};

extern template class FileParser<float>;
