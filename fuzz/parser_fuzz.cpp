// libFuzzer target for the expression file parser.
//
// Each input is written to a scratch file and parsed three ways (plain, with
// row headers, with a header row). A GeneralException is an accepted outcome;
// anything else that escapes, a sanitizer report, or a broken invariant of
// the table (checked below) is a finding. Each way is also read in pieces of
// a few bytes on three threads, which must give the same table or the same
// error. The fast number reader is compared, bit for bit, with the stream
// reading it stands in for.
#include "common/ThreadPool.h"
#include "error/GeneralException.h"
#include "parser/FileParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "parser_fuzz: invariant broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

void require(bool condition, const char* what)
{
    if (!condition) fail(what);
}

// One scratch file for the whole session, rewritten for every input.
class ScratchFile {
public:
    ScratchFile()
    {
        const char* folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path_ = std::string(folder) + "/velmora-parser-fuzz-XXXXXX";
        fd_ = ::mkstemp(path_.data());
        if (fd_ < 0) fail("cannot create the scratch file");
    }
    ~ScratchFile()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void write(const std::uint8_t* data, std::size_t size)
    {
        if (::ftruncate(fd_, 0) != 0) fail("cannot empty the scratch file");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) fail("cannot write the scratch file");
            done += static_cast<std::size_t>(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

template <typename F>
bool throwsGeneral(F f)
{
    try {
        f();
    } catch (const GeneralException&) {
        return true;
    }
    return false;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The table as the accessors show it, checked for consistency; then the rank
// conversion and its invariants.
void exercise(FileParser<float>& parser, bool rowHeaders, bool headerRow)
{
    const int rows = parser.Rows();
    const int cols = parser.Cols();
    const std::vector<std::string> names = parser.GetRowHeader();
    const std::vector<std::string> columnNames = parser.GetColumnHeader();

    require(rows >= 0, "negative row count");
    require(names.size() == static_cast<std::size_t>(rows), "one row header per row");
    if (rowHeaders && cols == -1 && columnNames.empty()) {
        // The first accepted line held delimiters only: no name field, no
        // value, so the field count less the name is -1. Such rows are empty.
        for (int r = 0; r < rows; ++r)
            require(parser.GetRow(r).empty(), "rows of a line without fields are empty");
        require(throwsGeneral([&] { parser.GetColumn(0); }), "no column to hand out");
        return;
    } else if (cols < 0) {
        // No line was accepted: -1, or -2 with row headers.
        require(cols == (rowHeaders ? -2 : -1), "column count without an accepted line");
        require(rows == 0 && columnNames.empty(), "rows without an accepted line");
    } else {
        require(columnNames.size() == static_cast<std::size_t>(cols) + (rowHeaders ? 1 : 0),
                "one column header per field of the first line");
    }
    if (!headerRow && !rowHeaders)
        for (int r = 0; r < rows; ++r)
            require(names[static_cast<std::size_t>(r)] == "probe" + std::to_string(r + 1),
                    "generated row header");

    require(throwsGeneral([&] { parser.GetRow(-1); }), "GetRow(-1) throws");
    require(throwsGeneral([&] { parser.GetRow(rows); }), "GetRow(Rows()) throws");
    require(throwsGeneral([&] { parser.GetColumn(-1); }), "GetColumn(-1) throws");
    require(throwsGeneral([&] { parser.GetColumn(cols < 0 ? 0 : cols); }),
            "GetColumn(Cols()) throws");

    if (rows == 0) {
        require(throwsGeneral([&] { parser.GetClassNum(0); }), "GetClassNum without rows throws");
        return;
    }
    std::vector<std::vector<float>> table;
    for (int r = 0; r < rows; ++r) {
        table.push_back(parser.GetRow(r));
        require(table.back().size() == static_cast<std::size_t>(cols), "every row Cols() wide");
    }
    for (int c = 0; c < cols; ++c) {
        const std::vector<float> column = parser.GetColumn(c);
        require(column.size() == static_cast<std::size_t>(rows), "column length");
        for (int r = 0; r < rows; ++r)
            require(sameBits(column[static_cast<std::size_t>(r)],
                             table[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]),
                    "column agrees with rows");
    }

    const int c0 = parser.GetClassNum(0);
    const int c1 = parser.GetClassNum(1);
    require(c0 >= 0 && c1 >= 0 && c0 + c1 <= cols, "class counts");

    const std::size_t genes = static_cast<std::size_t>(rows - 1);
    const std::size_t samples = static_cast<std::size_t>(cols);
    auto label = [&](std::size_t s) { return table[0][s]; };
    auto inClass = [&](std::size_t s, int c) {
        const double v = static_cast<double>(label(s));
        return v > -2147483649.0 && v < 2147483648.0 && static_cast<int>(v) == c;
    };

    {
        const std::unique_ptr<float[]> data(parser.GetData());
        for (std::size_t s = 0; s < samples; ++s)
            for (std::size_t g = 0; g < genes; ++g)
                require(sameBits(data[s * genes + g], table[g + 1][s]), "sample-major layout");
    }
    for (int c = 0; c < 2; ++c) {
        const std::unique_ptr<float[]> block(parser.GetClassColOrder(c));
        // The filtered form with the genes in reverse order (at most three).
        const int m = static_cast<int>(genes < 3 ? genes : 3);
        std::vector<int> idx;
        for (int p = 0; p < m; ++p) idx.push_back(static_cast<int>(genes) - 1 - p);
        const std::unique_ptr<float[]> filtered(parser.GetClassColOrder(c, m, idx.data()));
        std::size_t k = 0;
        for (std::size_t s = 0; s < samples; ++s) {
            if (!inClass(s, c)) continue;
            for (std::size_t g = 0; g < genes; ++g)
                require(sameBits(block[k * genes + g], table[g + 1][s]), "class block layout");
            for (std::size_t p = 0; p < idx.size(); ++p)
                require(sameBits(filtered[k * idx.size() + p],
                                 table[static_cast<std::size_t>(idx[p]) + 1][s]),
                        "filtered class block layout");
            ++k;
        }
        require(k == static_cast<std::size_t>(c == 0 ? c0 : c1), "class block size");
    }

    parser.ConvertToRanks();
    const std::vector<float> labelsAfter = parser.GetRow(0);
    for (std::size_t s = 0; s < samples; ++s)
        require(sameBits(labelsAfter[s], table[0][s]), "the label row survives ranking");
    std::vector<std::vector<float>> ranked;
    for (std::size_t g = 0; g < genes; ++g) ranked.push_back(parser.GetRow(static_cast<int>(g) + 1));
    for (std::size_t s = 0; s < samples; ++s) {
        double sum = 0.0;
        for (std::size_t g = 0; g < genes; ++g) {
            const float rank = ranked[g][s];
            require(rank >= 1.0f && rank <= static_cast<float>(genes), "rank within 1 .. G");
            require(rank * 2.0f == static_cast<float>(static_cast<long>(rank * 2.0f)),
                    "ranks are whole or halves");
            sum += static_cast<double>(rank);
        }
        require(sum == static_cast<double>(genes) * static_cast<double>(genes + 1) / 2.0,
                "the ranks of a sample add up to G(G+1)/2");
    }
}

// The outcome of one reading: the table, or the error text.
struct Outcome {
    std::string error;
    int cols = 0;
    std::vector<std::vector<float>> rows;
    std::vector<std::string> rowHeaders;
    std::vector<std::string> columnHeaders;
};

Outcome read(const std::string& path, bool rowHeaders, bool headerRow,
             const velmora::parse::LoadOptions& options)
{
    Outcome out;
    try {
        FileParser<float> parser(path, rowHeaders, headerRow, options);
        out.cols = parser.Cols();
        for (int r = 0; r < parser.Rows(); ++r) out.rows.push_back(parser.GetRow(r));
        out.rowHeaders = parser.GetRowHeader();
        out.columnHeaders = parser.GetColumnHeader();
    } catch (const GeneralException& e) {
        out.error = e.what();
    }
    return out;
}

void requireSame(const Outcome& a, const Outcome& b)
{
    require(a.error == b.error, "pieces and threads give the same error");
    require(a.cols == b.cols && a.rows.size() == b.rows.size(),
            "pieces and threads give the same shape");
    require(a.rowHeaders == b.rowHeaders && a.columnHeaders == b.columnHeaders,
            "pieces and threads give the same headers");
    for (std::size_t r = 0; r < a.rows.size(); ++r) {
        require(a.rows[r].size() == b.rows[r].size(), "pieces and threads give the same rows");
        for (std::size_t c = 0; c < a.rows[r].size(); ++c)
            require(sameBits(a.rows[r][c], b.rows[r][c]), "pieces and threads give the same bits");
    }
}

// The fast reader must give the stream's answer for every piece of the input.
void compareNumberReaders(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && text[i] != '\n' && text[i] != ',' && text[i] != '\t') continue;
        if (i - start <= 64) {
            float fast = 0.0f, slow = 0.0f;
            const bool fastOk = velmora::parse::readNumber(text + start, text + i, fast);
            const bool slowOk =
                velmora::parse::streamReadNumber(std::string(text + start, text + i), slow);
            require(fastOk == slowOk, "fast and stream readers agree on what is a number");
            if (fastOk) require(sameBits(fast, slow), "fast and stream readers give the same bits");
        }
        start = i + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile scratch;
    scratch.write(data, size);
    compareNumberReaders(data, size);

    // Both readings print the irregular-file line; their error texts are
    // compared.
    static velmora::ThreadPool one(1);
    static velmora::ThreadPool three(3);
    const bool modes[3][2] = {{false, false}, {true, false}, {false, true}};
    for (const auto& mode : modes) {
        const std::size_t pieceBytes = 1 + size % 7;
        requireSame(read(scratch.path(), mode[0], mode[1], {&three, pieceBytes}),
                    read(scratch.path(), mode[0], mode[1], {&one, 0}));

        std::unique_ptr<FileParser<float>> parser;
        try {
            parser = std::make_unique<FileParser<float>>(scratch.path(), mode[0], mode[1]);
        } catch (const GeneralException&) {
            continue;
        }
        try {
            exercise(*parser, mode[0], mode[1]);
        } catch (const GeneralException& e) {
            // The accessors throw only for the indices probed above; any
            // other refusal of a table the constructor accepted is a fault.
            std::fprintf(stderr, "parser_fuzz: unexpected refusal: %s\n", e.what());
            std::abort();
        }
    }
    return 0;
}
