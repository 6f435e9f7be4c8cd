// The table forms studies bring: a header line of sample names, tables
// without a label line, gzip-compressed files, GCT tables, and labels from a
// sample sheet or a CLS file.
#include "common/Gzip.h"
#include "common/ThreadPool.h"
#include "parser/FileParser.h"
#include "parser/SampleLabels.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Parser = FileParser<float>;
using velmora::Inflater;
using velmora::parse::LoadOptions;
using velmora::parse::TableForm;
using velmora::test::bitsOf;
using velmora::test::thrownText;

// A private folder of files, removed afterwards.
class Folder {
public:
    // The process id keeps test programs that run at the same time apart, and the counter keeps
    // apart the folders within one process.
    Folder()
    {
        static int counter = 0;
        dir_ = fs::temp_directory_path() / ("velmora_study_test_" + std::to_string(::getpid()) +
                                            "_" + std::to_string(counter++));
        fs::create_directories(dir_);
    }
    ~Folder()
    {
        // The error code overload reports a failed removal without throwing, as an exception must
        // not leave a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Writing a name again replaces the earlier file, which some tests rely on when they loop over
    // forms. Binary mode keeps CR LF and compressed bytes as given, and the stream is closed on
    // return, so the file is complete before a parser opens it.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::string path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Gives the path without creating anything, for files that are to be absent or made by other
    // means; an empty name leads to the folder itself.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

// text as gzip data, in `members` members one after the other, at a level.
std::string gzipped(const std::string& text, int members = 1, int level = 6)
{
    std::string out;
    // The division rounds down and adds one, so the last member is usually shorter: 10 bytes in 3
    // members go as 4, 4 and 2. A very short text can end up in fewer members than asked for.
    const std::size_t part = text.size() / static_cast<std::size_t>(members) + 1;
    // The test for an empty out lets an empty text through once, which gives a single member
    // holding no data.
    for (std::size_t at = 0; at < text.size() || out.empty(); at += part) {
        const std::string piece = text.substr(at, part);
        z_stream z{};
        // Adding 16 to the window bits makes zlib write the gzip header and trailer around the
        // deflate data.
        EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // The buffer is sized from deflateBound, so a single call with Z_FINISH can complete the
        // member and must return Z_STREAM_END.
        std::string buffer(deflateBound(&z, static_cast<uLong>(piece.size())) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        z.next_out = reinterpret_cast<Bytef*>(&buffer[0]);
        z.avail_out = static_cast<uInt>(buffer.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        // avail_out now says how much of the buffer was not used; that part is cut off before the
        // next member is appended.
        buffer.resize(buffer.size() - z.avail_out);
        deflateEnd(&z);
        out += buffer;
        if (text.empty()) break;
    }
    return out;
}

// text as BGZF, the blocked gzip of bgzip: members of at most 64 KB, each
// saying how long it is in an extra field, and an empty member at the end.
std::string bgzf(const std::string& text, std::size_t blockText = 65280)
{
    std::string out;
    // Appends the low bytes of v, lowest first, the byte order of gzip's number fields: 0x1234 in
    // two bytes becomes 0x34, 0x12.
    auto le = [&out](std::uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
    };
    // There is no end condition because the loop must run once past the text: that last round
    // finds an empty piece, writes the closing member and returns. An empty text gives just that
    // member.
    for (std::size_t at = 0;; at += blockText) {
        // The check matters in the last round, where at can lie beyond the end of the text and
        // substr would throw.
        const std::string piece = at < text.size() ? text.substr(at, blockText) : std::string();
        z_stream z{};
        // Negative window bits give raw deflate data without a wrapper; the header with its extra
        // field and the trailer are written by hand below.
        EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string body(deflateBound(&z, static_cast<uLong>(piece.size())) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        z.next_out = reinterpret_cast<Bytef*>(&body[0]);
        z.avail_out = static_cast<uInt>(body.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        body.resize(body.size() - z.avail_out);
        deflateEnd(&z);
        // The length is given because the header contains zero bytes, at which a string built from
        // the literal alone would stop.
        out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
        // The field holds the length of the whole member less one: 16 header bytes, these 2, the
        // body and 8 trailer bytes. An empty piece deflates to 2 bytes, so the field is 18 + 2 + 8
        // - 1 = 27. Two bytes can state at most 65536 for a member, which limits blockText.
        le(static_cast<std::uint32_t>(18 + body.size() + 8 - 1), 2);
        out += body;
        // The check sum and the size after it describe the uncompressed piece, not the body.
        le(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(piece.data()),
                                            static_cast<uInt>(piece.size()))),
           4);
        le(static_cast<std::uint32_t>(piece.size()), 4);
        if (piece.empty()) return out;
    }
}

// Builds the pools at the first call and hands out the same ones from then on, so the tests do not
// start threads for each case. The order is fixed: index 1 is the pool of three threads, which the
// pipe test picks.
const std::vector<velmora::ThreadPool*>& pools()
{
    static std::vector<std::unique_ptr<velmora::ThreadPool>> owned;
    static std::vector<velmora::ThreadPool*> all;
    if (all.empty()) {
        for (unsigned threads : {1u, 3u, velmora::ThreadPool::defaultThreads()}) {
            // Each pool is a heap object of its own, so the raw pointers in all stay valid when
            // owned grows.
            owned.push_back(std::make_unique<velmora::ThreadPool>(threads));
            all.push_back(owned.back().get());
        }
    }
    return all;
}

// Everything a load shows: the table (values as bits, NaN included), its
// names, or the error and what was printed before it.
struct Snapshot {
    // Empty when the load succeeded; otherwise the table fields below keep their defaults.
    std::string error;
    std::string printed;
    int cols = 0;
    // One inner vector per row, the label row first. Values are kept as bits because a NaN never
    // equals itself as a float, and unknown labels are NaN.
    std::vector<std::vector<std::uint32_t>> bits;
    std::vector<std::string> rowHeaders;
    std::vector<std::string> sampleNames;
};

// Runs make, which returns a parser, and records either its table or its error. A GeneralException
// is turned into text; an exception of another type passes through to the test.
template <class Make>
Snapshot snapshotOf(Make&& make)
{
    Snapshot out;
    testing::internal::CaptureStdout();
    std::unique_ptr<Parser> parser;
    try {
        parser = make();
    } catch (const GeneralException& e) {
        out.error = e.what();
    }
    // Fetched after the try block, so it also holds what was printed before an error, and it ends
    // the capture begun above.
    out.printed = testing::internal::GetCapturedStdout();
    // After an error the parser is still null and the table stays empty, so two failed loads are
    // equal when their messages and their output are.
    if (parser) {
        out.cols = parser->Cols();
        for (int r = 0; r < parser->Rows(); ++r) {
            out.bits.emplace_back();
            for (float v : parser->GetRow(r)) out.bits.back().push_back(bitsOf(v));
        }
        out.rowHeaders = parser->GetRowHeader();
        out.sampleNames = parser->sampleNames();
    }
    return out;
}

// Loads by a table form, which can ask for a header, a missing label line or unknown labels.
Snapshot snapshot(const std::string& path, const TableForm& form, const LoadOptions& options = {})
{
    return snapshotOf([&] { return std::make_unique<Parser>(path, form, options); });
}

// Loads through the constructor that takes no table form; its result serves as the reference for
// the other ways in.
Snapshot plainSnapshot(const std::string& path, bool rowNames, const LoadOptions& options = {})
{
    return snapshotOf([&] { return std::make_unique<Parser>(path, rowNames, false, options); });
}

void expectSame(const Snapshot& got, const Snapshot& want)
{
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.printed, want.printed);
    EXPECT_EQ(got.cols, want.cols);
    EXPECT_EQ(got.rowHeaders, want.rowHeaders);
    EXPECT_EQ(got.sampleNames, want.sampleNames);
    // The number of rows is asserted before the loop, which would otherwise index past the shorter
    // table.
    ASSERT_EQ(got.bits.size(), want.bits.size());
    for (std::size_t r = 0; r < want.bits.size(); ++r)
        ASSERT_EQ(got.bits[r], want.bits[r]) << "row " << r;
}

// The two settings the tests vary most; whatever else the form holds, such as the header
// detection, keeps its default.
TableForm form(bool rowNames, bool labelLine = true)
{
    TableForm f;
    f.rowNames = rowNames;
    f.labelLine = labelLine;
    return f;
}

// The tail of the parser's error messages; the tests append it to the text of an error or search
// for it, which checks that the file is named.
std::string origin(const std::string& path) { return ": " + path + " <FileParser>"; }

// A generated table with row names: a label line, then genes; comment lines
// and CR LF line ends here and there.
std::string generatedTable(std::size_t genes, std::size_t samples, unsigned seed,
                           const std::string& header = std::string())
{
    std::mt19937 rng(seed);
    std::string text = header;
    text += "class";
    // Labels run 0, 1, 1, 0, 1, 1 and so on, so from two samples up both classes occur.
    for (std::size_t s = 0; s < samples; ++s) text += s % 3 ? "\t1" : "\t0";
    text += "\n";
    for (std::size_t g = 0; g < genes; ++g) {
        // About one gene in fifty gets a comment line before it, so the line numbers of the file
        // run ahead of the gene numbers and errors must count lines of the file.
        if (rng() % 50 == 0) text += "# note\n";
        text += "g" + std::to_string(g);
        for (std::size_t s = 0; s < samples; ++s)
            text += "\t" + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100);
        // Roughly one line in nine ends in CR LF, so both line ends are mixed within one table.
        text += rng() % 9 == 0 ? "\r\n" : "\n";
    }
    return text;
}

// With 3 samples this gives ID_REF, GSM100, GSM101 and GSM102 joined by TABs. With an empty first
// there is no leading TAB, as the line is still empty when the first name is added.
std::string sampleHeader(std::size_t samples, const std::string& first = "ID_REF")
{
    std::string line = first;
    for (std::size_t s = 0; s < samples; ++s)
        line += (line.empty() ? "" : "\t") + ("GSM" + std::to_string(100 + s));
    return line + "\n";
}

// ---------------------------------------------------------------------------
// A header line of sample names

TEST(StudyHeader, RecognisedWithoutShiftingTheGenes)
{
    struct Case {
        const char* name;
        std::string header;
        bool rowNames;
        std::vector<std::string> samples;
    };
    // In the second case 101 and 103 read as numbers, but B2 does not, and one such field makes
    // the line a header. The comment line before it must not be taken for the first line.
    const Case cases[] = {
        {"row names, one field more", "ID_REF\tA\tB\tC\n", true, {"A", "B", "C"}},
        {"row names, some names numbers", "# c\nID_REF,101,B2,103\n", true, {"101", "B2", "103"}},
        {"no row names", " A , B ,C\n", false, {"A", "B", "C"}},
        {"CR LF", "id\tA\tB\tC\r\n", true, {"A", "B", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body =
            c.rowNames ? "class\t0\t1\t1\ng1\t1.5\t2\t3\ng2\t4\t5\t6\n" : "0,1,1\n1.5,2,3\n4,5,6\n";
        Folder folder;
        const std::string plain = folder.write("plain.tsv", body);
        const std::string headed = folder.write("headed.tsv", c.header + body);
        // The reference is the table without its header, so a gene shifted by a row or a column
        // would show up; the sample names are the one difference allowed.
        Snapshot want = plainSnapshot(plain, c.rowNames);
        want.sampleNames = c.samples;
        expectSame(snapshot(headed, form(c.rowNames)), want);
        // Without the header, the same table, and no sample names.
        want.sampleNames.clear();
        expectSame(snapshot(plain, form(c.rowNames)), want);
    }
    // A first line whose sample fields all read as numbers is the label line.
    Folder folder;
    // ID heads the name column and does not count: the sample fields 1, 2 and 3 are numbers, so
    // the line is kept as row 0 and no names are found.
    const std::string numeric = folder.write("n.tsv", "ID\t1\t2\t3\ng1\t4\t5\t6\n");
    const Snapshot s = snapshot(numeric, form(true));
    EXPECT_EQ(s.error, "");
    ASSERT_EQ(s.bits.size(), 2u);
    EXPECT_EQ(s.bits[0], (std::vector<std::uint32_t>{bitsOf(1), bitsOf(2), bitsOf(3)}));
    EXPECT_TRUE(s.sampleNames.empty());
}

TEST(StudyHeader, AHeaderOfTheWrongWidthNamesTheFileAndTheLine)
{
    struct Case {
        const char* name;
        std::string text;
        bool rowNames;
        std::string error;
    };
    const Case cases[] = {
        {"one name too many", "# c\nA,B,C,D\n0,1,1\n1,2,3\n", false,
         "The header on line 2 has 4 fields, but line 3 has 3"},
        {"row names: the name column missing", "A\tB\tC\nclass\t0\t1\t1\n", true,
         "The header on line 1 has 3 fields, but line 2 has 4 (with row names the header names "
         "their column too)"},
        {"row names: one too many", "ID\tA\tB\tC\tD\nclass\t0\t1\t1\n", true,
         "The header on line 1 has 5 fields, but line 2 has 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.write("h.tsv", c.text);
        EXPECT_EQ(snapshot(path, form(c.rowNames)).error, c.error + origin(path));
        // Asked for no header, the names are a line of fields that are no numbers.
        TableForm plain = form(c.rowNames);
        // With detection off, the header is read as values, so the failure is about a field and no
        // longer about the width.
        plain.detectHeader = false;
        EXPECT_NE(snapshot(path, plain).error.find("is not a number"), std::string::npos);
    }
}

// Without row names, a first field that is no number suggests -p; the
// plain constructor keeps its message as it was.
TEST(StudyHeader, AFirstFieldThatIsNoNumberSuggestsRowNames)
{
    const std::string hint = " (if each line starts with a name, use -p)";
    std::string large = "0,1,0\n";
    for (int g = 0; g < 20000; ++g) large += std::to_string(g) + ",1.5,2\n";
    struct Case {
        const char* name;
        std::string text;
        bool rowNames;
        std::string error;  // without the origin
    };
    const Case cases[] = {
        {"names after a header", "A,B,C\nclass,0,1\n", false,
         "Field 'class' on line 2 is not a number" + hint},
        {"names on a gene line", "0,1\ng1,2\n", false,
         "Field 'g1' on line 2 is not a number" + hint},
        {"not the first field", "0,1\n2,NA\n", false, "Field 'NA' on line 2 is not a number"},
        {"with row names", "c,0,1\ng1,NA,2\n", true, "Field 'NA' on line 2 is not a number"},
        {"in a later piece", large + "g9,1,2\n", false,
         "Field 'g9' on line 20002 is not a number" + hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.write("t.csv", c.text);
        // With pieces of 4096 bytes the large table is split many times. The message must still
        // give the line number within the whole file, and the hint must appear whichever piece
        // finds the bad field.
        for (velmora::ThreadPool* pool : pools())
            EXPECT_EQ(snapshot(path, form(c.rowNames), {pool, 4096}).error, c.error + origin(path));
        // Derives the message of the plain constructor by cutting off the hint where there is one.
        // The size is compared first, as the subtraction would wrap around for a shorter text.
        std::string plain = c.error;
        if (plain.size() > hint.size() &&
            plain.compare(plain.size() - hint.size(), hint.size(), hint) == 0)
            plain.resize(plain.size() - hint.size());
        // The plain constructor is given no table form, so the case that begins with a header line
        // is left out of this comparison.
        if (std::string(c.name) != "names after a header") {
            EXPECT_EQ(plainSnapshot(path, c.rowNames).error, plain + origin(path));
        }
    }
}

// ---------------------------------------------------------------------------
// No label line

TEST(StudyNoLabelLine, RowZeroIsUnknownUntilTheLabelsAreSet)
{
    Folder folder;
    const std::string unnamed = folder.write("u.csv", "A,B,C\n1,2,3\n4,5,6\n");
    const std::string named = folder.write("n.tsv", "ID\tA\tB\tC\ng1\t1\t2\t3\ng2\t4\t5\t6\n");
    const std::string withLabels =
        folder.write("l.tsv", "ID\tA\tB\tC\nclass\t0\t1\t0\ng1\t1\t2\t3\ng2\t4\t5\t6\n");
    const std::uint32_t nan = bitsOf(std::numeric_limits<float>::quiet_NaN());
    {
        const Snapshot s = snapshot(unnamed, form(false, false));
        ASSERT_EQ(s.error, "");
        ASSERT_EQ(s.bits.size(), 3u);
        // Without a label line row 0 still exists, filled with NaN for each sample, so the genes
        // start at row 1 whether or not the file has labels.
        EXPECT_EQ(s.bits[0], (std::vector<std::uint32_t>{nan, nan, nan}));
        EXPECT_EQ(s.bits[1], (std::vector<std::uint32_t>{bitsOf(1), bitsOf(2), bitsOf(3)}));
        // Genes are named by their row, as in the table with a label line.
        EXPECT_EQ(s.rowHeaders, (std::vector<std::string>{"probe1", "probe2", "probe3"}));
        EXPECT_EQ(s.sampleNames, (std::vector<std::string>{"A", "B", "C"}));
    }
    // The same genes, names and values as the table with its label line.
    Snapshot without = snapshot(named, form(true, false));
    const Snapshot with = snapshot(withLabels, form(true));
    ASSERT_EQ(without.error, "");
    // The label row has no name in the file, so its name is empty. Name and values are then copied
    // over from the labelled table, which lets expectSame compare the rest in one go.
    EXPECT_EQ(without.rowHeaders[0], "");
    without.rowHeaders[0] = with.rowHeaders[0];
    without.bits[0] = with.bits[0];
    expectSame(without, with);

    Parser p(named, form(true, false));
    EXPECT_FALSE(p.hasLabelLine());
    // While the labels are NaN no sample counts as class 0.
    EXPECT_EQ(p.GetClassNum(0), 0);
    // The sample labelled NaN belongs to neither class, so three samples give one in class 1 and
    // one in class 0.
    p.setLabels({1, std::numeric_limits<float>::quiet_NaN(), 0});
    EXPECT_EQ(p.GetClassNum(0), 1);
    EXPECT_EQ(p.GetClassNum(1), 1);
    // Sample A alone is in class 1, so the block holds its value for each gene, 1 and then 4,
    // without the label row. The caller owns the array.
    const std::unique_ptr<float[]> block(p.GetClassColOrder(1));
    EXPECT_EQ(block[0], 1.0f);
    EXPECT_EQ(block[1], 4.0f);
    // A list of labels must fit the number of samples; two labels for three samples throw, and the
    // message gives the count received.
    EXPECT_NE(thrownText([&] {
                  p.setLabels({0, 1});
              }).find("Labels for 2 samples"),
              std::string::npos);
}

// NA in the label line, when asked for, is an unknown label; elsewhere, and
// when not asked for, it is no number.
TEST(StudyNoLabelLine, NotAvailableLabelsAreUnknownWhenAskedFor)
{
    Folder folder;
    const std::string path = folder.write("t.tsv", "ID\tA\tB\tC\nclass\tNA\t1\tNaN\ng1\t1\t2\t3\n");
    // On the second line the first NA is a row name, which is fine; the second is a gene's value
    // and must fail although unknown labels are allowed.
    const std::string late = folder.write("l.tsv", "class\t0\t1\nNA\tNA\t2\n");
    TableForm f = form(true);
    f.unknownLabels = true;
    const Snapshot s = snapshot(path, f);
    ASSERT_EQ(s.error, "");
    const std::uint32_t nan = bitsOf(std::numeric_limits<float>::quiet_NaN());
    // NA and NaN end up as the same NaN bits, and the number between them is kept.
    EXPECT_EQ(s.bits[0], (std::vector<std::uint32_t>{nan, bitsOf(1), nan}));
    EXPECT_EQ(snapshot(late, f).error, "Field 'NA' on line 2 is not a number" + origin(late));
    EXPECT_EQ(snapshot(path, form(true)).error,
              "Field 'NA' on line 2 is not a number" + origin(path));
}

// ---------------------------------------------------------------------------
// gzip

// Every engine, pool and piece size reads the compressed file as the plain
// one: the table, or the first error in file order and what was printed.
TEST(StudyGzip, CompressedFilesReadLikeThePlainOnes)
{
    const std::string clean = generatedTable(9000, 20, 3, sampleHeader(20));
    std::string late = clean;
    // Searches backwards from just before the end for a TAB and puts NA behind it, so a value near
    // the end of the last line turns into something like NA45.6. The error thus comes after nearly
    // the whole file has been read.
    late.replace(late.rfind('\t', late.size() - 4), 1, "\tNA");
    std::string ragged = clean;
    // Finds the line of gene 4500, then the newline that ends it, and puts one more field before
    // that newline. The added 1 steps over the newline the search string starts with; without it
    // the field would land on the line before.
    ragged.insert(ragged.find('\n', ragged.find("\ng4500\t") + 1), "\t7");
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {{"clean", clean},
                          {"not a number late", late},
                          {"ragged", ragged},
                          {"no final newline", clean.substr(0, clean.size() - 1)}};
    const Inflater engines[] = {Inflater::Zlib, Inflater::Libdeflate, Inflater::Auto};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string plain = folder.write("t.tsv", c.text);
        // Each compressed variant below is held against this one load of the plain file with
        // default options.
        const Snapshot want = snapshot(plain, form(true));
        for (int members : {1, 3, 0}) {
            // 0: BGZF blocks, decompressed on the pool's threads.
            const std::string gz = folder.write(
                "t.tsv.gz", members == 0 ? bgzf(c.text, 7000) : gzipped(c.text, members));
            for (Inflater engine : engines) {
                for (velmora::ThreadPool* pool : pools()) {
                    // Pieces of 5000 bytes are far smaller than the decompressed table, so many
                    // lines cross from one piece into the next.
                    for (std::size_t pieceBytes : {std::size_t(0), std::size_t(5000)}) {
                        SCOPED_TRACE(std::to_string(members) + " members, engine " +
                                     std::to_string(static_cast<int>(engine)) + ", " +
                                     std::to_string(pool->size()) + " threads, pieces of " +
                                     std::to_string(pieceBytes));
                        Snapshot got = snapshot(gz, form(true), {pool, pieceBytes, engine});
                        // The messages name the file they were read from.
                        const std::size_t at = got.error.find(gz);
                        // The message names the compressed file; swapping in the plain path lets
                        // the two errors be compared as whole texts.
                        if (at != std::string::npos) got.error.replace(at, gz.size(), plain);
                        expectSame(got, want);
                    }
                }
            }
        }
    }
}

// A gzip member decompressed in chunks on the threads, as the default does
// for a large file: the same table, or the same first error, as the plain
// file, whatever the chunks, the threads and the compressor; data it does not
// take (several members) goes to the whole-file decoders.
TEST(StudyGzip, ChunkedMembersReadLikeThePlainFiles)
{
    const std::string clean = generatedTable(6000, 24, 11, sampleHeader(24));
    std::string late = clean;
    // Puts x7 in front of a value near the end of the last line, so the error lies in the last
    // chunks and the ones before must not hide it or report first.
    late.replace(late.rfind('\t', late.size() - 4), 1, "\tx7");
    std::string early = clean;
    // Gives gene 40 a field too many, so the load fails near the start while later chunks may
    // still be at work on other threads.
    early.insert(early.find('\n', early.find("\ng40\t") + 1), "\t7");
    // The first accepted line after more than the head the parser looks at.
    const std::string farHead = std::string(70000, '#') + "\n" + generatedTable(800, 6, 12);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {{"clean", clean},
                          {"not a number late", late},
                          {"ragged early", early},
                          {"no final newline", clean.substr(0, clean.size() - 1)},
                          {"first line far", farHead}};
    // Declared before the list that points to it, and alive for the whole test.
    velmora::ThreadPool two(2);
    // A copy of the list, so that the pool inserted next does not end up in the one shared by the
    // other tests.
    std::vector<velmora::ThreadPool*> threads = pools();
    threads.insert(threads.begin() + 1, &two);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string plain = folder.write("t.tsv", c.text);
        const Snapshot want = snapshot(plain, form(true));
        struct Compressed {
            std::string name;
            std::string bytes;
        };
        std::vector<Compressed> forms;
        // Different levels find different matches and split their blocks differently, so the chunk
        // limits fall in other places of the compressed data.
        for (int level : {1, 6, 9})
            forms.push_back({"zlib " + std::to_string(level), gzipped(c.text, 1, level)});
        // The gzip program, where it runs.
        const std::string gz = folder.path("by-gzip.tsv.gz");
        // The program is optional: when the shell command fails, for example because there is no
        // gzip, system returns non-zero and this form is left out.
        if (std::system(("gzip -c -6 '" + plain + "' > '" + gz + "' 2>/dev/null").c_str()) == 0) {
            std::ifstream in(gz, std::ios::binary);
            forms.push_back({"gzip -6", std::string((std::istreambuf_iterator<char>(in)),
                                                    std::istreambuf_iterator<char>())});
        }
        // The case that must fall back to the whole-file decoders; the result has to be the same
        // as for one member.
        forms.push_back({"two members", gzipped(c.text, 2)});
        for (const Compressed& f : forms) {
            // The forms share one file name, each replacing the one before.
            const std::string path = folder.write("t.tsv.gz", f.bytes);
            for (velmora::ThreadPool* pool : threads) {
                // (0: chosen from the size and the threads; on one, one chunk.)
                for (std::size_t chunk : {std::size_t(0), std::size_t(3001), std::size_t(40000)}) {
                    SCOPED_TRACE(f.name + ", " + std::to_string(pool->size()) +
                                 " threads, chunks of " + std::to_string(chunk));
                    // The piece size stays 0, so the size of the compressed chunks is the quantity
                    // that varies here.
                    LoadOptions options{pool, 0, Inflater::Parallel};
                    options.inflateChunkBytes = chunk;
                    Snapshot got = snapshot(path, form(true), options);
                    const std::size_t at = got.error.find(path);
                    if (at != std::string::npos) got.error.replace(at, path.size(), plain);
                    expectSame(got, want);
                }
            }
        }
    }
}

TEST(StudyGzip, FromAPipeAndUnderAPlainName)
{
    const std::string text = generatedTable(3000, 12, 9);
    Folder folder;
    const std::string plain = folder.write("t.tsv", text);
    const Snapshot want = plainSnapshot(plain, true);
    // A pipe whose name ends in ".gz" is decompressed as it comes.
    const std::string pipe = folder.path("pipe.gz");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string compressed = gzipped(text);
    // Opening a pipe for writing waits until a reader opens it, so the writer needs a thread of
    // its own; on the test's thread the load would never be reached.
    std::thread writer([&] {
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        std::size_t done = 0;
        while (fd >= 0 && done < compressed.size()) {
            // A pipe takes a limited amount at a time, so write may accept just part of the data;
            // done keeps track of where to go on.
            const ssize_t n = ::write(fd, compressed.data() + done, compressed.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the last writing end is what tells the reader that the data has ended.
        if (fd >= 0) ::close(fd);
    });
    const Snapshot piped = plainSnapshot(pipe, true, {pools()[1], 0});
    // The snapshot turns a failed load into text, so this join is reached in that case as well;
    // destroying a thread that was not joined would end the program.
    writer.join();
    expectSame(piped, want);
    // Plain text under a ".gz" name is read as it is, as before.
    expectSame(plainSnapshot(folder.write("plain.gz", text), true), want);
}

TEST(StudyGzip, BrokenDataIsAOneLineErrorNamingTheFile)
{
    const std::string text = generatedTable(4000, 16, 5);
    const std::string good = gzipped(text);
    std::string flipped = good;
    // Alters eight bytes in the middle, well away from the header and the trailer, so the fault
    // lies in the deflate data.
    for (std::size_t k = 0; k < 8; ++k) flipped[flipped.size() / 2 + k] ^= 0x5a;
    // Every block sound, the trailer wrong: the chunks are all decoded (and
    // the compressed data let go) before the check fails.
    std::string badCheck = good;
    // The last eight bytes of a gzip member are its check sum and then its size, so this changes
    // the lowest byte of the check sum.
    badCheck[badCheck.size() - 8] ^= 0x01;
    std::string badSize = good;
    // Four bytes from the end begins the size; the check sum before it stays right, so the size
    // has to be compared too.
    badSize[badSize.size() - 4] ^= 0x01;
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const std::string blocks = bgzf(text, 9000);
    std::string badBlock = blocks;
    for (std::size_t k = 0; k < 8; ++k) badBlock[badBlock.size() / 2 + k] ^= 0x5a;
    // Data that stops early must be told apart from data that is wrong. The header gzipped writes
    // takes 10 bytes, so a cut at 12 leaves two bytes of deflate data, and a cut of 3 at the end
    // leaves an incomplete trailer.
    const Case cases[] = {
        {"BGZF cut short", blocks.substr(0, blocks.size() / 2), "Truncated gzip data"},
        {"BGZF corrupt", badBlock, "Corrupt gzip data"},
        {"cut short", good.substr(0, good.size() / 2), "Truncated gzip data"},
        {"cut in the trailer", good.substr(0, good.size() - 3), "Truncated gzip data"},
        {"cut after the header", good.substr(0, 12), "Truncated gzip data"},
        {"corrupt", flipped, "Corrupt gzip data"},
        {"wrong check sum", badCheck, "Corrupt gzip data"},
        {"wrong size", badSize, "Corrupt gzip data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.write("t.tsv.gz", c.bytes);
        // (The default as a run has it too: chunks as the size and the
        // threads give them, one on one thread.)
        for (Inflater engine :
             {Inflater::Zlib, Inflater::Libdeflate, Inflater::Parallel, Inflater::Auto}) {
            for (velmora::ThreadPool* pool : pools()) {
                LoadOptions options{pool, 0, engine};
                // Auto keeps the chunk size it would choose itself, while for the other engines a
                // fixed 2000 bytes is set, small enough to split this data into many chunks.
                options.inflateChunkBytes = engine == Inflater::Auto ? 0 : 2000;
                const std::string error = snapshot(path, form(true), options).error;
                // rfind from position 0 finds the text just at the very start, so a result of 0
                // means the message begins with it.
                EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
                EXPECT_NE(error.find(origin(path)), std::string::npos) << error;
                EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            }
        }
        std::string content, reason;
        // The whole-file helper does not throw: it returns a status and puts the explanation into
        // reason.
        EXPECT_EQ(velmora::readWholeFile(path, content, reason),
                  velmora::ReadStatus::BadCompressed);
        // Drops the first letter before searching, so it does not matter whether the reason starts
        // with a capital.
        EXPECT_NE(reason.find(std::string(c.error).substr(1)), std::string::npos) << reason;
    }
}

TEST(StudyGzip, WholeFileHelper)
{
    Folder folder;
    // The long run of blanks shrinks to a tiny fraction when compressed, which makes the size
    // limit below a test of the decompressed length.
    const std::string text = "{\"a\": 1}\n" + std::string(300000, ' ') + "x";
    std::string got, reason;
    using velmora::ReadStatus;
    EXPECT_EQ(velmora::readWholeFile(folder.write("m.json", text), got, reason), ReadStatus::Ok);
    EXPECT_EQ(got, text);
    EXPECT_EQ(velmora::readWholeFile(folder.write("m.json.gz", gzipped(text, 2)), got, reason),
              ReadStatus::Ok);
    EXPECT_EQ(got, text);
    // The text has 300010 bytes, far over the limit of 1000, while the compressed file is small;
    // the limit must therefore hold for what comes out of the decoder.
    EXPECT_EQ(velmora::readWholeFile(folder.path("m.json.gz"), got, reason, 1000),
              ReadStatus::TooLarge);
    EXPECT_EQ(velmora::readWholeFile(folder.path("m.json"), got, reason, 1000),
              ReadStatus::TooLarge);
    EXPECT_EQ(velmora::readWholeFile(folder.path("none.gz"), got, reason), ReadStatus::CannotOpen);
    // An empty name gives the path of the folder itself, which must be told apart from a file that
    // cannot be opened.
    EXPECT_EQ(velmora::readWholeFile(folder.path(""), got, reason), ReadStatus::IsDirectory);
}

// ---------------------------------------------------------------------------
// GCT

TEST(StudyGct, NamedByNameWithAnyDescription)
{
    // The description column has to be dropped whatever it holds. An empty one must not pull the
    // values one column to the left, and a comma in one must not split it, although other tables
    // may use commas between fields.
    const std::string gct =
        "#1.2\n3\t2\nName\tDescription\tS1\tS2\n"
        "g1\t\t1.5\t2\n"                // an empty description
        "g2\tkinase 1, beta\t3\t4\r\n"  // commas and blanks in one
        "g3\tna\t5\t6\n";
    Folder folder;
    for (const std::string& name : {std::string("t.gct"), std::string("t.gct.gz")}) {
        SCOPED_TRACE(name);
        const std::string path = folder.write(name, name == "t.gct" ? gct : gzipped(gct));
        for (velmora::ThreadPool* pool : pools()) {
            // Three bytes are less than any line here, so pieces cannot match lines and each line
            // must still be read once and whole.
            for (std::size_t pieceBytes : {std::size_t(0), std::size_t(3)}) {
                // A default form is passed, so the layout is recognised from the file name, with
                // or without the .gz ending.
                const Snapshot s = snapshot(path, TableForm{}, {pool, pieceBytes});
                ASSERT_EQ(s.error, "");
                EXPECT_EQ(s.cols, 2);
                EXPECT_EQ(s.sampleNames, (std::vector<std::string>{"S1", "S2"}));
                // The format has no label line, so row 0 has an empty name and NaN labels until
                // labels are set, as in other tables without one.
                EXPECT_EQ(s.rowHeaders, (std::vector<std::string>{"", "g1", "g2", "g3"}));
                ASSERT_EQ(s.bits.size(), 4u);
                const std::uint32_t nan = bitsOf(std::numeric_limits<float>::quiet_NaN());
                EXPECT_EQ(s.bits[0], (std::vector<std::uint32_t>{nan, nan}));
                EXPECT_EQ(s.bits[1], (std::vector<std::uint32_t>{bitsOf(1.5f), bitsOf(2)}));
                EXPECT_EQ(s.bits[2], (std::vector<std::uint32_t>{bitsOf(3), bitsOf(4)}));
                EXPECT_EQ(s.bits[3], (std::vector<std::uint32_t>{bitsOf(5), bitsOf(6)}));
            }
        }
    }
}

TEST(StudyGct, WrongLinesAndCountsAreErrors)
{
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"no version line", "2\t2\nName\tDescription\tA\tB\n",
         "Not a GCT 1.2 table: line 1 is '2\\x092', not '#1.2'"},
        {"another version", "#1.3\n", "Not a GCT 1.2 table: line 1 is '#1.3', not '#1.2'"},
        {"counts not numbers", "#1.2\ntwo\t2\n",
         "GCT line 2 must hold the counts of genes and samples, not 'two\\x092'"},
        {"one count", "#1.2\n2\n", "GCT line 2 must hold the counts of genes and samples, not '2'"},
        {"samples disagree", "#1.2\n1\t3\nName\tDescription\tA\tB\ng\td\t1\t2\n",
         "GCT line 3 names 2 samples after Name and Description; line 2 says 3"},
        {"fewer genes", "#1.2\n3\t2\nName\tDescription\tA\tB\ng\td\t1\t2\n",
         "GCT line 2 says 3 genes, but the table has 1"},
        {"more genes", "#1.2\n0\t2\nName\tDescription\tA\tB\ng\td\t1\t2\n",
         "GCT line 2 says 0 genes, but the table has 1"},
        {"no header", "#1.2\n0\t2\n",
         "Not a GCT 1.2 table: it ends before its line of sample names"},
        {"a value missing", "#1.2\n1\t2\nName\tDescription\tA\tB\ng\td\t1\n",
         "Irregularly sized data file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.write("t.gct", c.text);
        const std::string error = snapshot(path, TableForm{}).error;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_NE(error.find(origin(path)), std::string::npos) << error;
    }
}

// ---------------------------------------------------------------------------
// Sample sheets and CLS files

velmora::parse::SampleLabels labelsFrom(const std::string& path,
                                        const std::vector<std::string>& names,
                                        const velmora::parse::LabelRequest& request = {})
{
    // The number of samples is taken from the names, so this suits tables that have names; the CLS
    // tests pass the count themselves.
    return velmora::parse::readSampleLabels(path, names, names.size(), request);
}

std::vector<std::uint32_t> bitsOfAll(const std::vector<float>& values)
{
    // Lets lists with unknown labels be compared: two NaNs of the same bits are equal here, though
    // not as floats.
    std::vector<std::uint32_t> bits;
    for (float v : values) bits.push_back(bitsOf(v));
    return bits;
}

const float kUnknown = std::numeric_limits<float>::quiet_NaN();

TEST(StudySheet, MatchedByNameInAnyOrder)
{
    const std::vector<std::string> samples = {"S1", "S2", "S3", "S4", "S5"};
    // The three counts are disjoint: missing is for samples without a row in the sheet, other for
    // samples whose row holds neither class, and unmatched for rows whose name is not in the
    // table.
    struct Case {
        const char* name;
        std::string sheet;
        std::string column;
        velmora::parse::ClassValues classes;
        std::vector<float> labels;
        std::size_t missing, other, unmatched;
    };
    // In the second case S1 says normal in lower case, which is not Normal, so it counts as other;
    // X9 is not in the table, and S2 and S3 have no row. In the third, a doubled quote stands for
    // one quote, so S3 holds A", which is neither class. In the last, S1 and S2 have rows without
    // a class and S4 and S5 have no row.
    const Case cases[] = {
        {"TAB, default column and values",
         "sample\tclass\tage\nS3\t1\t40\nS1\t0\t30\nS2\t1\t20\n",
         "",
         {},
         {0, 1, 1, kUnknown, kUnknown},
         2,
         0,
         0},
        {"comma, a column by name, named classes",
         "id,age,status\r\nS5,3,Cancer\r\nS4,4,Normal\r\nX9,5,Normal\r\nS1,1,normal\r\n\r\n",
         "status",
         {"Normal", "Cancer"},
         {kUnknown, kUnknown, kUnknown, 0, 1},
         2,
         1,
         1},
        {"quoted cells",
         "\"id\",\"group\"\n\"S2\",\"B\"\n \"S1\" , \"A, first\"\n\"S3\",\"A\"\"\"\n",
         "",
         {"A, first", "B"},
         {0, 1, kUnknown, kUnknown, kUnknown},
         2,
         1,
         0},
        {"short rows and empty cells",
         "id\tc\tx\nS1\nS2\t\t1\nS3\t1\n",
         "",
         {},
         {kUnknown, kUnknown, 1, kUnknown, kUnknown},
         2,
         2,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        // Each sheet is read plain and compressed, and both must give the same labels and counts.
        for (bool compressed : {false, true}) {
            const std::string path = compressed ? folder.write("s.tsv.gz", gzipped(c.sheet))
                                                : folder.write("s.tsv", c.sheet);
            velmora::parse::LabelRequest request;
            request.column = c.column;
            request.classes = c.classes;
            const velmora::parse::SampleLabels got = labelsFrom(path, samples, request);
            EXPECT_EQ(bitsOfAll(got.labels), bitsOfAll(c.labels));
            EXPECT_EQ(got.missing, c.missing);
            EXPECT_EQ(got.otherValue, c.other);
            EXPECT_EQ(got.unmatchedRows, c.unmatched);
            EXPECT_EQ(got.unmatchedNames.size(), c.unmatched);
            // A sample is unlabelled either way, by having no row or by having another value, but
            // a surplus row in the sheet does not count.
            EXPECT_EQ(got.unlabelled(), c.missing + c.other);
            EXPECT_EQ(got.className[0], c.classes.class0);
            EXPECT_EQ(got.className[1], c.classes.class1);
        }
    }
}

TEST(StudySheet, Errors)
{
    struct Case {
        const char* name;
        std::string sheet;
        std::vector<std::string> samples;
        std::string column;
        std::string error;
    };
    const Case cases[] = {
        {"a sample twice",
         "id\tc\nS1\t0\nS2\t1\nS1\t1\n",
         {"S1", "S2"},
         "",
         "The sample sheet names sample 'S1' twice (lines 2 and 4)"},
        {"no such column",
         "id\tc\nS1\t0\n",
         {"S1"},
         "group",
         "The sample sheet has no column 'group' (its columns: 'id', 'c')"},
        {"one column only",
         "\nid\nS1\n",
         {"S1"},
         "",
         "The sample sheet has no second column (line 2 is its header)"},
        {"empty", "\n\n", {"S1"}, "", "The sample sheet is empty"},
        {"no names in the table",
         "id\tc\nS1\t0\n",
         {},
         "",
         "A sample sheet matches samples by name, but the table has no header line"},
        {"a name twice in the table",
         "id\tc\nS1\t0\n",
         {"S1", "S1"},
         "",
         "The table names sample 'S1' twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.write("s.tsv", c.sheet);
        velmora::parse::LabelRequest request;
        request.column = c.column;
        // When the case has no names, a count of 2 is passed instead, which describes a table that
        // has samples but no header line.
        const std::string error = thrownText([&] {
            velmora::parse::readSampleLabels(path, c.samples,
                                             c.samples.empty() ? 2 : c.samples.size(), request);
        });
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_NE(error.find(origin(path)), std::string::npos) << error;
    }
    Folder folder;
    EXPECT_EQ(thrownText([&] {
                  labelsFrom(folder.path("none.tsv"), {"S1"});
              }).rfind("Cannot open the sample sheet (", 0),
              0u);

    // --classes A,B
    struct ClassCase {
        const char* text;
        bool good;
        const char* class0;
        const char* class1;
    };
    // Blanks around the names are trimmed. Exactly two names are accepted, both non-empty and
    // different from each other.
    const ClassCase classCases[] = {{"Normal,Cancer", true, "Normal", "Cancer"},
                                    {" a , b ", true, "a", "b"},
                                    {"a,a", false, "", ""},
                                    {"a,", false, "", ""},
                                    {"a", false, "", ""},
                                    {"a,b,c", false, "", ""}};
    for (const ClassCase& c : classCases) {
        SCOPED_TRACE(c.text);
        velmora::parse::ClassValues values;
        std::string reason;
        EXPECT_EQ(velmora::parse::parseClassValues(c.text, values, reason), c.good);
        // The reason is filled exactly when the text is refused, so a caller can show it as it is.
        EXPECT_EQ(reason.empty(), c.good);
        if (c.good) {
            EXPECT_EQ(values.class0, c.class0);
            EXPECT_EQ(values.class1, c.class1);
        }
    }
}

TEST(StudyCls, ClassesByNameOrNumberInTableOrder)
{
    struct Case {
        const char* name;
        std::string cls;
        // Tells whether the caller chose the classes; if not, the names on the file's second line
        // become class 0 and class 1 in their order.
        bool classesGiven;
        velmora::parse::ClassValues classes;
        std::vector<float> labels;
        const char* class0;
        const char* class1;
        std::size_t other;
    };
    const Case cases[] = {
        {"names",
         "4 2 1\n# Normal Cancer\nNormal Cancer Cancer Normal\n",
         false,
         {},
         {0, 1, 1, 0},
         "Normal",
         "Cancer",
         0},
        {"numbers over two lines, TABs",
         "4\t2\t1\r\n#\tNormal\tCancer\r\n0\t1\r\n1 0\r\n",
         false,
         {},
         {0, 1, 1, 0},
         "Normal",
         "Cancer",
         0},
        {"classes chosen",
         "4 3 1\n# A B C\nA B C C\n",
         true,
         {"C", "A"},
         {1, kUnknown, 0, 0},
         "C",
         "A",
         1},
        {"classes chosen by number",
         "3 2 1\n# A B\nA B B\n",
         true,
         {"1", "0"},
         {1, 0, 0},
         "B",
         "A",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.write("l.cls", c.cls);
        velmora::parse::LabelRequest request;
        request.classesGiven = c.classesGiven;
        request.classes = c.classes;
        // A CLS file has no sample names, so an empty list is passed and the labels follow the
        // order of the table; the count is what ties the two together.
        const velmora::parse::SampleLabels got =
            velmora::parse::readSampleLabels(path, {}, c.labels.size(), request);
        EXPECT_EQ(bitsOfAll(got.labels), bitsOfAll(c.labels));
        EXPECT_EQ(got.className[0], c.class0);
        EXPECT_EQ(got.className[1], c.class1);
        EXPECT_EQ(got.otherValue, c.other);
        // Without names no sample can lack a row, so missing stays 0 and unknown labels show up in
        // otherValue alone.
        EXPECT_EQ(got.missing, 0u);
    }
}

TEST(StudyCls, CountsThatDisagreeAreErrors)
{
    struct Case {
        const char* name;
        std::string cls;
        std::size_t samples;
        std::string error;
    };
    const Case cases[] = {
        {"fewer classes than samples", "4 2 1\n# A B\nA B A\n", 4,
         "The CLS file lists 3 classes, but line 1 says 4 samples"},
        {"more classes than samples", "2 2 1\n# A B\nA B A\n", 2,
         "The CLS file lists 3 classes, but line 1 says 2 samples"},
        {"another table", "3 2 1\n# A B\nA B A\n", 4,
         "The CLS file is for 3 samples, but the table has 4"},
        {"names disagree with the count", "3 3 1\n# A B\nA B A\n", 3,
         "CLS line 2 names 2 classes, but line 1 says 3"},
        {"an unknown class", "3 2 1\n# A B\nA B Z\n", 3,
         "The CLS file's class 'Z' of sample 3 is none of its classes"},
        {"a bad first line", "3 2\n# A B\nA B A\n", 3, "Not a CLS file: line 1 must be"},
        {"continuous", "#numeric\n#x\n1 2 3\n", 3, "Not a CLS file: line 1 must be"},
        {"no '#' line", "3 2 1\nA B\nA B A\n", 3, "Not a categorical CLS file: line 2"},
        {"too short", "3 2 1\n", 3, "Not a CLS file: it needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.write("l.cls", c.cls);
        const std::string error =
            thrownText([&] { velmora::parse::readSampleLabels(path, {}, c.samples, {}); });
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_NE(error.find(origin(path)), std::string::npos) << error;
    }
}

// ---------------------------------------------------------------------------
// The real table in every form

std::string sharedTable(const std::string& name)
{
    return std::string(VELMORA_SOURCE_DIR) + "/../shared/data/" + name;
}

// The fields of the lines of a plain table, comments and blank lines left out.
std::vector<std::vector<std::string>> fieldsOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        // The CR goes first, because blanks before it could not be trimmed from the end otherwise.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Trims blanks but not TABs, so an empty field at either end is not lost here.
        line = Parser::trim(line, " ");
        if (line.empty() || line[0] == '#' || line.compare(0, 2, "//") == 0) continue;
        rows.emplace_back();
        // rows.back() is the empty vector just added, so the fields land directly in the new row.
        Parser::Tokenize(line, rows.back(), "\t,");
    }
    return rows;
}

TEST(StudyRealData, EveryFormOfAllBtGivesThePlainTable)
{
    const std::string source = sharedTable("all_bt.tsv");
    // The table lies outside the test's own folder and may be absent; the test is then skipped and
    // does not fail.
    if (!fs::exists(source)) GTEST_SKIP() << source << " is not available";
    const std::vector<std::vector<std::string>> rows = fieldsOf(source);
    ASSERT_GT(rows.size(), 2u);
    // The first field of a line is its name, so the samples are one fewer.
    const std::size_t samples = rows[0].size() - 1;
    std::vector<std::string> names;
    for (std::size_t s = 0; s < samples; ++s) names.push_back("S" + std::to_string(s + 1));

    // Joins the fields with TABs from index from on: 0 keeps the name of the line, 1 leaves it out
    // for the formats that place it elsewhere.
    auto join = [](const std::vector<std::string>& fields, std::size_t from) {
        std::string line;
        for (std::size_t i = from; i < fields.size(); ++i)
            line += (i > from ? "\t" : "") + fields[i];
        return line;
    };
    std::string header = "ID_REF";
    for (const std::string& n : names) header += "\t" + n;
    std::string genes;  // the gene lines as they are
    // Starts at 1 because row 0 is the label line, which is added separately so that it can also
    // be left out.
    for (std::size_t r = 1; r < rows.size(); ++r) genes += join(rows[r], 0) + "\n";

    // A sheet in another order, with a column before the classes.
    std::vector<std::size_t> order(samples);
    // Starts as the identity and is then shuffled with a fixed seed. An entry is the sample's
    // index in the table, so name and class are looked up by the same number and stay together
    // whatever the order.
    for (std::size_t s = 0; s < samples; ++s) order[s] = s;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::string sheet = "sample,batch,type\n";
    for (std::size_t s : order)
        sheet += names[s] + ",b" + std::to_string(s % 3) + "," +
                 (rows[0][s + 1] == "0" ? "B-cell" : "T-cell") + "\n";
    std::string gct = "#1.2\n" + std::to_string(rows.size() - 1) + "\t" + std::to_string(samples) +
                      "\nName\tDescription";
    for (const std::string& n : names) gct += "\t" + n;
    gct += "\n";
    // The descriptions alternate between empty and one with a comma, the two that could shift the
    // columns of the values.
    for (std::size_t r = 1; r < rows.size(); ++r)
        gct +=
            rows[r][0] + "\t" + (r % 2 ? "" : "a gene, described") + "\t" + join(rows[r], 1) + "\n";
    // The labels go in as the numbers 0 and 1 in table order, while the second line gives them the
    // names the request asks for.
    std::string cls = std::to_string(samples) + " 2 1\n# B-cell T-cell\n" + join(rows[0], 1) + "\n";

    Folder folder;
    const std::string headerTable =
        folder.write("header.tsv", header + "\n" + join(rows[0], 0) + "\n" + genes);
    // Has a header but no label line, so the classes can come from the sheet alone.
    const std::string gzTable = folder.write("nolabels.tsv.gz", gzipped(header + "\n" + genes));
    const std::string sheetFile = folder.write("sheet.csv", sheet);
    const std::string gctFile = folder.write("table.gct", gct);
    const std::string clsFile = folder.write("labels.cls", cls);

    const Snapshot want = plainSnapshot(source, true);
    ASSERT_EQ(want.error, "");
    // Serves both label files: the column picks the classes in the sheet, and the two names fix
    // which of them is 0 and which is 1.
    velmora::parse::LabelRequest request;
    request.column = "type";
    request.classes = {"B-cell", "T-cell"};
    request.classesGiven = true;

    // The table is loaded first, since reading the labels needs its sample names and their number.
    // The labels are set before the parser is returned, so the snapshot sees them in row 0.
    auto withLabels = [&](const std::string& path, const TableForm& f, const std::string& labels) {
        return snapshotOf([&] {
            auto p = std::make_unique<Parser>(path, f);
            const velmora::parse::SampleLabels got =
                velmora::parse::readSampleLabels(labels, p->sampleNames(), p->Cols(), request);
            // The label files were made from this very table, so every sample must get a label and
            // no row of the sheet may be left over.
            EXPECT_EQ(got.unlabelled(), 0u);
            EXPECT_EQ(got.unmatchedRows, 0u);
            p->setLabels(got.labels);
            return p;
        });
    };
    struct Form {
        const char* name;
        Snapshot got;
    };
    // The three loads run while this array is built, before any check on them; a failed one
    // arrives as a snapshot with its error set.
    Form forms[] = {
        {"header line", snapshot(headerTable, form(true))},
        {"sheet and gzip", withLabels(gzTable, form(true, false), sheetFile)},
        {"GCT and CLS", withLabels(gctFile, TableForm{}, clsFile)},
    };
    for (Form& f : forms) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(f.got.error, "");
        EXPECT_EQ(f.got.sampleNames, names);
        // The label row's name is the label line's, where there is one.
        f.got.rowHeaders[0] = want.rowHeaders[0];
        // The names were checked just above and the plain table has none, so they are cleared
        // before the whole snapshots are compared.
        f.got.sampleNames.clear();
        expectSame(f.got, want);
    }
}

}  // namespace
