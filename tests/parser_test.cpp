// FileParser: file format, number reading, reading on several threads,
// accessors and layouts.
#include "parser/FileParser.h"

#include "common/ThreadPool.h"
#include "stats/TiedRank.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

using velmora::test::bitsOf;
using velmora::test::thrownText;

// A file with the given bytes in a private directory, removed afterwards.
class TempFile {
public:
    // The process id and a counter kept across instances make the directory name unique, so two
    // live TempFiles, or two test processes running side by side, do not share a file.
    explicit TempFile(const std::string& contents)
    {
        static int counter = 0;
        dir_ = fs::temp_directory_path() /
               ("velmora_parser_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(dir_);
        path_ = (dir_ / "expr.txt").string();
        // Binary mode puts CR, LF and NUL bytes on disk as given. The stream is a local, so it is
        // flushed and closed when the constructor ends and the file is complete before path() can
        // be used.
        std::ofstream out(path_, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    ~TempFile()
    {
        // The error_code form reports a failure through ec instead of throwing. An exception
        // leaving a destructor would end the program. remove_all also takes whatever else a test
        // put in the directory, such as the pipe made by PipeReadsLikeARegularFile.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

private:
    fs::path dir_;
    std::string path_;
};

// What `std::istringstream >> float` makes of a field in the "C" locale:
// whether it read a number (overflow, which stores the largest finite value
// of the right sign, counts as a number) and the value. The fast reader must
// give the same answer and the same bits.
bool streamReads(const std::string& field, float& value)
{
    std::istringstream in(field);
    in.imbue(std::locale::classic());
    // An empty field fails before the stream stores anything, so the result must start as
    // something other than a largest finite value, or the test below would take the empty field
    // for an overflow.
    value = 0.0f;
    in >> value;
    // The stream sets its fail state both for overflow and for text without a number, and the
    // stored value tells them apart: "1e999" leaves FLT_MAX and is accepted, "NA" leaves 0 and is
    // rejected.
    return !in.fail() || value == std::numeric_limits<float>::max() ||
           value == std::numeric_limits<float>::lowest();
}

// The format, step by step, the slow way: getline, Tokenize, trim and the
// stream for every value. The fast constructor must give the same table.
struct LiteralTable {
    std::vector<std::vector<float>> rows;
    std::vector<std::string> rowHeaders;
    std::vector<std::string> columnHeaders;
    // Stays -1 until a line that is neither blank nor a comment fixes the number of fields. During
    // the parse it includes the row-name field; that one is subtracted at the end.
    int numCols = -1;
    std::string error;   // what() of the exception the file must raise, if any
    std::string stdoutText;
};

// Stops at the first error and returns what was collected so far, with numCols not yet reduced.
// The table is therefore meaningful only when error is empty, and the tests compare it only then.
LiteralTable literalParse(const std::string& path, bool hasRowHeaders, bool hasHeaderRow)
{
    LiteralTable t;
    std::ifstream in(path);
    std::string line;
    unsigned lineNumber = 0;
    const std::string delimiters = "\t,";
    const std::string origin = " <FileParser>";
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error message is the position in
        // the file and not the index of the row.
        ++lineNumber;
        // The CR has to go before the trim and the split. In "0,1,\r" it would otherwise form a
        // third field, and "   \r" would not be seen as blank, because the trim removes spaces
        // only.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();  // CR LF line ends
        // Trimming comes before the comment test, so an indented "  // note" is skipped as well.
        line = Parser::trim(line, " ");
        if (line.empty() || line[0] == '#' || line.compare(0, 2, "//") == 0)
            continue;
        std::vector<std::string> fields;
        // Runs of delimiters yield no empty fields: "1,2,,3" gives three fields and ",0.5,,1.5,"
        // gives two. A missing value thus shows up as a line that is too short.
        Parser::Tokenize(line, fields, delimiters);
        if (t.numCols == -1) {
            t.numCols = static_cast<int>(fields.size());
            if (hasHeaderRow) {
                for (const std::string& f : fields)
                    t.columnHeaders.push_back(Parser::trim(f, " "));
                // A header row supplies names and the width but no data. Without the flag the
                // first accepted line goes on to be read as row 0.
                continue;
            }
            // One name is made per field, the row-name field included. With row headers there is
            // therefore one column name more than there are value columns, and "sample0" stands
            // for the names.
            for (std::size_t i = 0; i < fields.size(); ++i)
                t.columnHeaders.push_back("sample" + convert<std::string>(i));
        } else if (static_cast<int>(fields.size()) != t.numCols) {
            t.stdoutText = "Length of line " + std::to_string(t.rows.size()) + " is " +
                           std::to_string(fields.size()) + "\n";
            t.error = "Irregularly sized data file: " + path + origin;
            return t;
        }
        std::vector<float> row;
        for (std::size_t i = hasRowHeaders ? 1 : 0; i < fields.size(); ++i) {
            const std::string f = Parser::trim(fields[i], " ");
            float v;
            if (!streamReads(f, v)) {
                // Just one CR was taken off the line end, so a field can still end in one, for
                // instance where a CR stands before a delimiter. The message leaves it out.
                std::string shown = f;
                if (!shown.empty() && shown.back() == '\r')
                    shown.pop_back();
                t.error = "Field '" + shown + "' on line " + std::to_string(lineNumber) +
                          " is not a number: " + path + origin;
                return t;
            }
            row.push_back(v);
        }
        // Name and row are added only after all values of the line were read, so a failed line
        // leaves neither behind. The name is built before the row is pushed, hence the + 1 that
        // makes the first one "probe1".
        t.rowHeaders.push_back(hasRowHeaders ? Parser::trim(fields.at(0), " ")
                                             : "probe" + convert<std::string>(t.rows.size() + 1));
        t.rows.push_back(row);
    }
    // The row-name field is not a value column. For a file without any accepted line this turns -1
    // into -2, a result the parser has to reproduce.
    if (hasRowHeaders)
        --t.numCols;
    return t;
}

// A table of the shared data folder beside the checkout.
std::string sharedTable(const std::string& name)
{
    // Existence is not checked here. Each caller asks fs::exists first and skips the test or
    // leaves the table out.
    return std::string(VELMORA_SOURCE_DIR) + "/../shared/data/" + name;
}

// The size checks are ASSERTs because the loops index t.rows with the parser's dimensions. A
// failing ASSERT leaves this helper only; the calling test carries on.
void expectSameTable(const Parser& p, const LiteralTable& t)
{
    ASSERT_EQ(p.Cols(), t.numCols);
    ASSERT_EQ(p.Rows(), static_cast<int>(t.rows.size()));
    EXPECT_EQ(p.GetRowHeader(), t.rowHeaders);
    EXPECT_EQ(p.GetColumnHeader(), t.columnHeaders);
    for (int r = 0; r < p.Rows(); ++r) {
        // Values are compared as bits, so -0 against 0 counts as a difference that operator== on
        // floats would hide.
        const std::vector<float> row = p.GetRow(r);
        ASSERT_EQ(row.size(), t.rows[r].size()) << "row " << r;
        for (std::size_t c = 0; c < row.size(); ++c)
            ASSERT_EQ(bitsOf(row[c]), bitsOf(t.rows[r][c])) << "row " << r << " column " << c;
    }
}


// ---------------------------------------------------------------------------
// Number reading

TEST(ParserNumbers, TrickyFieldsReadExactlyLikeTheStream)
{
    struct Case {
        const char* field;
        bool accepted;
        float value;  // checked bit for bit when accepted
    };
    // The stream collects characters first and converts afterwards. In "2.5abc" it stops at 'a'
    // and reads 2.5, but in "1ex" it has already taken the 'e' and fails instead of falling back
    // to 1. 3.40282357e38 lies just above the midpoint over FLT_MAX, so it overflows and is stored
    // as FLT_MAX. The value with 51 decimals and e50 is 0.1: digits and exponent must be combined
    // before deciding on underflow.
    const Case cases[] = {
        {"2.5abc", true, 2.5f},   {"+.5", true, 0.5f},      {".5e3x", true, 500.0f},
        {"1e999", true, FLT_MAX}, {"-1e999", true, -FLT_MAX}, {"3.40282357e38", true, FLT_MAX},
        {"0x1p3", true, 0.0f},    {"-0", true, -0.0f},      {"00012", true, 12.0f},
        {"1.e5", true, 1e5f},     {"5.", true, 5.0f},       {"1e5e5", true, 1e5f},
        {"1E+5+", true, 1e5f},    {".5.5", true, 0.5f},     {"1 2", true, 1.0f},
        {"7\r", true, 7.0f},      {"\v3", true, 3.0f},      {"1e-50", true, 0.0f},
        {"1e-45", true, 1.4e-45f}, {"1e-0000000000000000000009999", true, 0.0f},
        {"0.000000000000000000000000000000000000000000000000001e50", true, 0.1f},
        {"3.4028235e38", true, FLT_MAX},
        {"1e", false, 0},         {"1e+", false, 0},        {"1.5E-", false, 0},
        {"1ex", false, 0},        {".", false, 0},          {"-", false, 0},
        {"+", false, 0},          {"-.", false, 0},         {"+-1", false, 0},
        {"--1", false, 0},        {"e5", false, 0},         {".e5", false, 0},
        {"inf", false, 0},        {"-infinity", false, 0},  {"nan", false, 0},
        {"NA", false, 0},         {"\r", false, 0},         {"sample1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("field '") + c.field + "'");
        const std::string field = c.field;
        // No field in the table reads as -7, so a reader that reports success without storing a
        // value is caught by the comparison.
        float expected = -7.0f;
        // The table is checked against the stream before the fast reader is run. A wrong
        // expectation, or a stream that behaves differently, is then not mistaken for an error of
        // the reader.
        ASSERT_EQ(streamReads(field, expected), c.accepted) << "the table disagrees with the stream";
        if (c.accepted) {
            ASSERT_EQ(bitsOf(expected), bitsOf(c.value)) << "the table disagrees with the stream";
        }

        float fast = -7.0f;
        // The reader gets the field as a begin and an end pointer. When a field is rejected only
        // the return value is checked, not what is left in fast.
        EXPECT_EQ(velmora::parse::readNumber(field.data(), field.data() + field.size(), fast),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(bitsOf(fast), bitsOf(expected));
        }
    }
}

// Both readers must agree on accepting a field, and on the bits if it is accepted. Many of these
// fields hold no number, so rejection is tested as heavily as the value.
void compareRandomFields(std::mt19937& rng, int count)
{
    // Mostly number-like fields, with the characters that change what the
    // stream collects.
    const std::string alphabet = "0123456789012345678901234567890123456789..eE+-+- \r\vxa";
    // Lengths run from 1 to 12, so the empty field is not among those tried.
    std::uniform_int_distribution<std::size_t> length(1, 12);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < count; ++i) {
        std::string field;
        const std::size_t n = length(rng);
        for (std::size_t k = 0; k < n; ++k)
            field += alphabet[pick(rng)];
        float expected = 0.0f;
        const bool accepted = streamReads(field, expected);
        float fast = 0.0f;
        ASSERT_EQ(velmora::parse::readNumber(field.data(), field.data() + field.size(), fast),
                  accepted)
            << "field '" << field << "'";
        if (accepted) {
            ASSERT_EQ(bitsOf(fast), bitsOf(expected)) << "field '" << field << "'";
        }
    }
}

// Runs three batches of count fields each: long decimals, short ones with an exponent, and printed
// floats. All of them are well-formed numbers, so a rejection by either reader is a failure.
void compareRandomDecimals(std::mt19937& rng, int count)
{
    // Long mantissas, near-halfway values and exponents at the edges of the
    // range: correct rounding must agree everywhere.
    std::uniform_int_distribution<int> digitCount(1, 40);
    std::uniform_int_distribution<int> digit(0, 9);
    // The draw is divided by 8 when used, and integer division gives exponents from -41 to 40.
    // Together with up to 40 digits this reaches overflow as well as the denormal range.
    std::uniform_int_distribution<int> exponent(-330, 320);
    // Zero comes up one time in four: that is the share of negative numbers, and the share of
    // fields that go without an exponent in this batch.
    std::uniform_int_distribution<int> coin(0, 3);
    for (int i = 0; i < count; ++i) {
        std::string field = coin(rng) == 0 ? "-" : "";
        const int n = digitCount(rng);
        // A position from 0 to n: 0 puts the point in front, as in ".123". For n the loop below
        // never meets it and the field has no point at all.
        const int point = std::uniform_int_distribution<int>(0, n)(rng);
        for (int k = 0; k < n; ++k) {
            if (k == point)
                field += '.';
            field += static_cast<char>('0' + digit(rng));
        }
        if (coin(rng) != 0) field += "e" + std::to_string(exponent(rng) / 8);
        float expected = 0.0f;
        // There is at least one digit and any exponent is complete, so the stream must accept the
        // field. Overflow counts as accepted too.
        ASSERT_TRUE(streamReads(field, expected)) << field;
        float fast = 0.0f;
        ASSERT_TRUE(velmora::parse::readNumber(field.data(), field.data() + field.size(), fast));
        ASSERT_EQ(bitsOf(fast), bitsOf(expected)) << "field '" << field << "'";
    }
    // Short decimals around the limits of exact arithmetic: mantissas near
    // 2^24, powers of ten just inside and outside the exact range.
    std::uniform_int_distribution<int> shortDigits(1, 17);
    std::uniform_int_distribution<int> shortExponent(-25, 25);
    for (int i = 0; i < count; ++i) {
        std::string field = coin(rng) == 0 ? "-" : "";
        const int n = shortDigits(rng);
        for (int k = 0; k < n; ++k)
            field += static_cast<char>('0' + digit(rng));
        // Counting back 0 to n places from the end keeps the point behind the sign. For "-123"
        // with n = 3 it lands at index 1 to 4, giving anything from "-.123" to "-123.".
        if (coin(rng) != 0)
            field.insert(field.size() - std::uniform_int_distribution<std::size_t>(0, n)(rng), ".");
        field += "e" + std::to_string(shortExponent(rng));
        float expected = 0.0f;
        ASSERT_TRUE(streamReads(field, expected)) << field;
        float fast = 0.0f;
        ASSERT_TRUE(velmora::parse::readNumber(field.data(), field.data() + field.size(), fast));
        ASSERT_EQ(bitsOf(fast), bitsOf(expected)) << "field '" << field << "'";
    }
    // Printed floats read back to themselves, as through the stream.
    std::uniform_int_distribution<std::uint32_t> anyBits;
    // Drawing the bit pattern rather than a value covers denormals, both zeros and all magnitudes
    // about evenly per exponent.
    for (int i = 0; i < count; ++i) {
        std::uint32_t b = anyBits(rng);
        float f;
        std::memcpy(&f, &b, sizeof f);
        // Infinities and NaNs are left out because they print as text such as "inf", which the
        // readers reject.
        if (!std::isfinite(f))
            continue;
        char text[64];
        // Nine significant digits identify a float uniquely. "%.6e" prints seven, which may read
        // back as a neighbour of f, so the result is compared with what the stream makes of the
        // text and not with f.
        std::snprintf(text, sizeof text, i % 2 ? "%.9g" : "%.6e", static_cast<double>(f));
        float expected = 0.0f;
        ASSERT_TRUE(streamReads(std::string(text), expected)) << text;
        float fast = 0.0f;
        ASSERT_TRUE(velmora::parse::readNumber(text, text + std::strlen(text), fast));
        ASSERT_EQ(bitsOf(fast), bitsOf(expected)) << "field '" << text << "'";
    }
}

TEST(ParserNumbers, RandomFieldsMatchTheStream)
{
    // With a fixed seed and the same standard library the same fields come up on each run, so a
    // failure can be repeated.
    std::mt19937 rng(20240611);
    compareRandomFields(rng, 200000);
    compareRandomDecimals(rng, 50000);
}

// For text without a number convert<float> gives 0, which the result alone does not tell apart
// from a real zero; overflow gives FLT_MAX as with the stream.
TEST(ParserNumbers, ConvertRoundTripsThroughTheStream)
{
    EXPECT_EQ(convert<std::string>(0), "0");
    EXPECT_EQ(convert<std::string>(12345), "12345");
    EXPECT_EQ(bitsOf(convert<float>(std::string("2.5abc"))), bitsOf(2.5f));
    EXPECT_EQ(bitsOf(convert<float>(std::string("1e999"))), bitsOf(FLT_MAX));
    EXPECT_EQ(bitsOf(convert<float>(std::string("NA"))), bitsOf(0.0f));
}

// ---------------------------------------------------------------------------
// File format

struct FormatCase {
    const char* name;
    // A std::string and not a char pointer, because one case has a NUL in the middle. That case
    // passes the length 10 explicitly, as the contents would otherwise end at the NUL.
    std::string contents;
    bool rowHeaders;
    bool headerRow;
};

// Each file parses to the same table as the literal step-by-step reading,
// or fails in the same way, with the same line on standard output.
TEST(ParserFormat, FastConstructorEqualsLiteralReading)
{
    // Each line of the "delimiters" case has exactly two fields however they are separated.
    // "header without flag" must fail at 's1', since the names are then read as data. "ragged
    // beats not a number" fixes the order of the two checks within one line. The last cases have
    // no data rows and pin down the column counts -1 and -2 and a table with names only.
    const FormatCase cases[] = {
        {"skipped lines", "\n   \n# comment\n  // note\n0,1\n\n  #x,1\n1.5,2\n//\n", false, false},
        {"delimiters", "0.5,1.5\n0.5\t1.5\n0.5, 1.5\n,0.5,,1.5,\n\t0.5\t\t1.5\t\n 0.5 ,\t 1.5 \n", false,
         false},
        {"CR LF", "0,1\r\n2.5,3\r\n#c\r\n\r\n4,5\r\n", false, false},
        {"CR LF after a delimiter", "0,1,\r\n2.5\t3\t\r\n \r\n", false, false},
        {"no final newline", "0,1\n2,3", false, false},
        {"row names", "class\t0\t1\ng1\t1\t2\n  g 2 \t3\t4\n", true, false},
        {"row names CR LF", "class\t0\t1\r\ng1\t1\t2\r\n", true, false},
        {"header row", " a , b ,c\n1,2,3\n4,5,6\n", false, true},
        {"header row and names", "id,s1,s2\nclass,0,1\ng1,7,8\n", true, true},
        {"tricky values", "0,1,1\n2.5abc,+.5,1e999\n-0,00012,\v3\n0x1p3,1e-50,.5e3x\n", false, false},
        {"embedded NUL", std::string("0,1\n2\0x,3\n", 10), false, false},
        {"ragged short", "1,2,3,4\n5,6,7,8\n1,2,,3\n", false, false},
        {"ragged long", "0\t1\n1\t2\t3\n", false, false},
        {"ragged with names", "class,0,1\ng1,1,2,3\n", true, false},
        {"not a number", "0,1\n1,2\n1,NA\n", false, false},
        {"not a number CR LF", "0,1\r\n1,NA\r\n", false, false},
        {"header without flag", "id\ts1\ts2\nclass\t0\t1\n", true, false},
        {"incomplete exponent", "# c\n0,1\n1e,2\n", false, false},
        {"ragged beats not a number", "0,1\nNA,2,3\n", false, false},
        {"empty", "", false, false},
        {"only comments", "# a\n\n   \n// b\n", false, false},
        {"only comments with names", "# a\n", true, false},
        {"only a header row", "a,b,c\n", true, true},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.contents);
        const LiteralTable expected = literalParse(file.path(), c.rowHeaders, c.headerRow);
        // The row length is printed to standard output before the exception is thrown. The capture
        // therefore starts before the constructor, and the exception is caught here so that the
        // capture is ended in any case.
        testing::internal::CaptureStdout();
        std::unique_ptr<Parser> parser;
        std::string error;
        try {
            parser = std::make_unique<Parser>(file.path(), c.rowHeaders, c.headerRow);
        } catch (const GeneralException& e) {
            error = e.what();
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, expected.stdoutText);
        EXPECT_EQ(error, expected.error);
        // parser is null if the constructor threw although the literal reading found no error. The
        // comparison of the messages has reported that already, and dereferencing must be avoided.
        if (expected.error.empty() && parser)
            expectSameTable(*parser, expected);
    }
}

// Random files of number-like fields, near the edges of the shortcuts the
// reader takes (long mantissas, many decimals, signs, points, blanks, other
// characters after the number), read like the literal reading, on one piece
// and on pieces of a few lines.
TEST(ParserFormat, RandomFilesEqualLiteralReading)
{
    std::mt19937 rng(4242);
    // Leading zeros are as likely as any other digit, and n = 0 gives an empty string.
    auto digits = [&](int n) {
        std::string d;
        for (int k = 0; k < n; ++k) d += static_cast<char>('0' + rng() % 10);
        return d;
    };
    auto field = [&]() -> std::string {
        switch (rng() % 12) {
        case 0:
            return digits(1 + static_cast<int>(rng() % 25));
        case 1:
            // Either side of the point may be empty. If both are, the field is a lone "." and the
            // file must fail in the same way for both readings.
            return digits(static_cast<int>(rng() % 4)) + "." + digits(static_cast<int>(rng() % 14));
        case 2:
            return (rng() % 2 ? "-" : "+") + digits(1 + static_cast<int>(rng() % 9)) + "." +
                   digits(static_cast<int>(rng() % 6));
        case 3:
            // Gives 16777210 to 16777219, on both sides of 2^24 = 16777216. Above it not every
            // integer is a float: 16777217 lies halfway between two of them and rounds to
            // 16777216.
            return "1677721" + digits(1) + (rng() % 2 ? ".0" : "");
        case 4:
            return digits(2) + "." + digits(3) + (rng() % 2 ? "e" : "E") + digits(1);
        case 5:
            return " " + digits(1) + "." + digits(2) + (rng() % 2 ? " " : "");
        case 6:
            return digits(1) + "." + digits(2) + "x";
        case 7:
            // A lone "." comes up in one of 40 draws of this kind, so some files stop with a
            // number error while many others are read to the end.
            return rng() % 40 == 0 ? "." : "-" + digits(1);
        case 8: {
            // 9 to 12 decimals, the last few of them nonzero.
            const int decimals = 9 + static_cast<int>(rng() % 4);
            // At most 8 of at least 9 decimals, so the number of zeros is 1 or more and the
            // conversion to size_t cannot wrap around.
            const int nonzero = 1 + static_cast<int>(rng() % 8);
            return "0." + std::string(static_cast<std::size_t>(decimals - nonzero), '0') +
                   digits(nonzero);
        }
        case 9:
            // The first is 2^64, one more than a 64-bit unsigned integer holds. The digits of the
            // second, taken without the point, make 2^64 + 1, so gathering digits regardless of
            // the point overflows as well.
            return rng() % 2 ? "18446744073709551616" : "1844674407370955161.7";
        default:
            return digits(1 + static_cast<int>(rng() % 2)) + "." +
                   digits(1 + static_cast<int>(rng() % 5));
        }
    };
    for (int fileIndex = 0; fileIndex < 300; ++fileIndex) {
        std::string text;
        const int width = 1 + static_cast<int>(rng() % 6);
        for (int line = 0; line < 30; ++line) {
            if (rng() % 10 == 0) text += rng() % 2 ? "# c\n" : "\n";
            // About one line in 200 gets an extra field. If it is the first accepted line, it sets
            // the width and the next normal line is the irregular one.
            const int fields = rng() % 200 == 0 ? width + 1 : width;
            for (int f = 0; f < fields; ++f) {
                // A delimiter in front of the first field, or two in a row, must not change the
                // number of fields.
                if (f > 0 || rng() % 8 == 0) text += rng() % 3 ? "\t" : (rng() % 2 ? "," : ",\t");
                text += field();
            }
            text += rng() % 6 == 0 ? "\r\n" : "\n";
        }
        // The whole text is attached to a failure message, since the file itself is removed at the
        // end of the iteration.
        SCOPED_TRACE(text);
        TempFile file(text);
        const LiteralTable expected = literalParse(file.path(), false, false);
        // The literal reading is done once per file; both piece sizes must reproduce its table, or
        // its error and printed line.
        for (std::size_t pieceBytes : {std::size_t(0), std::size_t(60)}) {
            testing::internal::CaptureStdout();
            std::string error;
            std::unique_ptr<Parser> parser;
            try {
                parser = std::make_unique<Parser>(file.path(), false, false,
                                                  velmora::parse::LoadOptions{nullptr, pieceBytes});
            } catch (const GeneralException& e) {
                error = e.what();
            }
            // These are ASSERTs in the test body, so the test stops at the first file that differs
            // instead of printing up to 600 failures.
            ASSERT_EQ(testing::internal::GetCapturedStdout(), expected.stdoutText);
            ASSERT_EQ(error, expected.error);
            if (parser) expectSameTable(*parser, expected);
        }
    }
}

// The same tables, spelled out, so that the literal reading above is not
// the only witness.
TEST(ParserFormat, TablesAndHeaders)
{
    {
        // Holds a comment, a blank line, an indented comment, a CR LF end and the delimiter pair
        // "\t,", which separates 2 from 3 as a single one would.
        TempFile file("# two genes\n0,1,0,1\n\n1.5, 2\t,3,4\n  // skip\n5,6,7,8\r\n");
        Parser p(file.path(), false, false);
        // The line of labels counts as row 0, so two genes make three rows.
        EXPECT_EQ(p.Rows(), 3);
        EXPECT_EQ(p.Cols(), 4);
        EXPECT_EQ(p.GetRowHeader(), (std::vector<std::string>{"probe1", "probe2", "probe3"}));
        EXPECT_EQ(p.GetColumnHeader(),
                  (std::vector<std::string>{"sample0", "sample1", "sample2", "sample3"}));
        EXPECT_EQ(p.GetRow(1), (std::vector<float>{1.5f, 2, 3, 4}));
        EXPECT_EQ(p.GetRow(2), (std::vector<float>{5, 6, 7, 8}));
    }
    {
        TempFile file("class\t0\t1\t1\ng1\t1\t2\t3\ng2 \t4\t5\t6\n");
        Parser p(file.path(), true, false);
        EXPECT_EQ(p.Rows(), 3);
        EXPECT_EQ(p.Cols(), 3);
        EXPECT_EQ(p.GetRowHeader(), (std::vector<std::string>{"class", "g1", "g2"}));
        // Four names for three value columns: the generated names cover the field of row names
        // too.
        EXPECT_EQ(p.GetColumnHeader(),
                  (std::vector<std::string>{"sample0", "sample1", "sample2", "sample3"}));
        EXPECT_EQ(p.GetRow(2), (std::vector<float>{4, 5, 6}));
    }
    {
        TempFile file("name, a ,b\nclass,0,1\n");
        Parser p(file.path(), true, true);
        // The header row is not a row of the table; what remains is the line of labels.
        EXPECT_EQ(p.Rows(), 1);
        EXPECT_EQ(p.Cols(), 2);
        // The entry over the row names is kept, so the name of value column c is at index c + 1.
        EXPECT_EQ(p.GetColumnHeader(), (std::vector<std::string>{"name", "a", "b"}));
        EXPECT_EQ(p.GetRowHeader(), (std::vector<std::string>{"class"}));
    }
}

TEST(ParserFormat, Failures)
{
    const std::string missing = "/nonexistent/velmora/expr.txt";
    EXPECT_EQ(thrownText([&] { Parser p(missing, true, false); }),
              "File not found: " + missing + " <FileParser>");

    {
        TempFile file("1,2,3,4\n1,2,3,4\n1,2,,3\n");
        testing::internal::CaptureStdout();
        const std::string text = thrownText([&] { Parser p(file.path(), false, false); });
        // The 2 counts the rows read before the faulty line, which is the third line of the file.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Length of line 2 is 3\n");
        EXPECT_EQ(text, "Irregularly sized data file: " + file.path() + " <FileParser>");
    }
    {
        TempFile file("# labels\n0,1\n\n1,NA\r\n");
        // The comment and the blank line are counted, which makes the faulty line number 4. The CR
        // does not appear in the quoted field.
        EXPECT_EQ(thrownText([&] { Parser p(file.path(), false, false); }),
                  "Field 'NA' on line 4 is not a number: " + file.path() + " <FileParser>");
    }
    {
        // A directory opens but cannot be read: reading ends at once and the
        // table is empty, as with a read error at the start of a file.
        TempFile file("");
        // The file is created for the sake of its directory, whose path is what is opened here.
        Parser p(fs::path(file.path()).parent_path().string(), true, false);
        EXPECT_EQ(p.Rows(), 0);
        // The initial -1 less one for the row names, as no line ever set a width.
        EXPECT_EQ(p.Cols(), -2);
    }
    {
        // Sample names without the header-row flag are data, and not numbers.
        TempFile file("id\tS1\tS2\nclass\t0\t1\n");
        // The first field, "id", is taken as a row name and not read as a number, so the error
        // names 'S1'.
        EXPECT_EQ(thrownText([&] { Parser p(file.path(), true, false); }),
                  "Field 'S1' on line 1 is not a number: " + file.path() + " <FileParser>");
    }
}

// ParseLine continues the table and the line count the constructor left off with. It applies the
// same rules for blanks, blank lines and errors as reading from the file.
TEST(ParserFormat, ParseLineCountsPhysicalLines)
{
    TempFile file("0,1\n# note\n2,3\n");
    Parser p(file.path(), false, false);
    p.ParseLine("  4 , 5  ");
    p.ParseLine("");
    EXPECT_EQ(p.Rows(), 3);
    EXPECT_EQ(p.GetRow(2), (std::vector<float>{4, 5}));
    EXPECT_EQ(p.GetRowHeader().back(), "probe3");
    EXPECT_EQ(thrownText([&] { p.ParseLine("6,x"); }),
              "Field 'x' on line 6 is not a number: " + file.path() + " <FileParser>");
    // A failed line adds nothing.
    EXPECT_EQ(p.Rows(), 3);
    EXPECT_EQ(p.GetRowHeader().size(), 3u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(thrownText([&] { p.ParseLine("6"); }),
              "Irregularly sized data file: " + file.path() + " <FileParser>");
    // A length error names the row count, still 3 here because the failed line before it added
    // nothing, while a number error names the line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Length of line 3 is 1\n");
}

// Tokenize appends and leaves what is already in the vector, so a caller reusing one has to clear
// it. Trimming is a separate step: the blank in " c" survives the split.
TEST(ParserFormat, TokenizeAndTrim)
{
    struct Case {
        const char* line;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"a,b", {"a", "b"}},          {",,a,,\tb\t,", {"a", "b"}}, {"a b, c", {"a b", " c"}},
        {"", {}},                     {",\t,", {}},                {"x", {"x"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tokens = {"kept"};
        Parser::Tokenize(c.line, tokens, "\t,");
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(tokens, expected) << "line '" << c.line << "'";
    }
    EXPECT_EQ(Parser::trim_right("  a b  ", " "), "  a b");
    EXPECT_EQ(Parser::trim_left("  a b  ", " "), "a b  ");
    // The second argument is the set of characters to remove. With a space alone, the trim stops
    // at the first tab even though more blanks could follow.
    EXPECT_EQ(Parser::trim(" \ta b\t ", " "), "\ta b\t");
    EXPECT_EQ(Parser::trim("    ", " "), "");
}

// ---------------------------------------------------------------------------
// Accessors and layouts

TEST(ParserAccess, ClassCountsBlocksAndBounds)
{
    // Labels 0,1,0,1; genes g0..g2; value of gene g in sample s = 10 g + s.
    TempFile file("0,1,0,1\n0,1,2,3\n10,11,12,13\n20,21,22,23\n");
    Parser p(file.path(), false, false);
    EXPECT_EQ(p.GetClassNum(0), 2);
    EXPECT_EQ(p.GetClassNum(1), 2);
    // A class that no sample belongs to has the count 0 and is not an error.
    EXPECT_EQ(p.GetClassNum(2), 0);

    // The caller owns the returned array, which needs delete[]; hence unique_ptr<float[]>. Samples
    // of the class follow each other in column order, each with its genes together and without its
    // label: sample 0 gives 0, 10, 20 and sample 2 gives 2, 12, 22.
    std::unique_ptr<float[]> block0(p.GetClassColOrder(0));
    EXPECT_EQ(std::vector<float>(block0.get(), block0.get() + 6),
              (std::vector<float>{0, 10, 20, 2, 12, 22}));
    std::unique_ptr<float[]> block1(p.GetClassColOrder(1));
    EXPECT_EQ(std::vector<float>(block1.get(), block1.get() + 6),
              (std::vector<float>{1, 11, 21, 3, 13, 23}));
    // The same layout for all samples regardless of class: 3 genes times 4 samples, again without
    // the row of labels.
    std::unique_ptr<float[]> data(p.GetData());
    EXPECT_EQ(std::vector<float>(data.get(), data.get() + 12),
              (std::vector<float>{0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23}));
    // Indices count genes from 0 and do not include the row of labels, so 2 means table row 3.
    // Class 1 consists of samples 1 and 3, which gives 21, 1 and then 23, 3.
    const int idx[] = {2, 0};
    std::unique_ptr<float[]> filtered(p.GetClassColOrder(1, 2, idx));
    EXPECT_EQ(std::vector<float>(filtered.get(), filtered.get() + 4),
              (std::vector<float>{21, 1, 23, 3}));

    // Unlike the blocks, GetColumn and GetRow work on the whole table: entry 0 of a column is the
    // label.
    EXPECT_EQ(p.GetColumn(3), (std::vector<float>{1, 3, 13, 23}));
    EXPECT_EQ(p.GetRow(p.Rows() - 1), (std::vector<float>{20, 21, 22, 23}));
    const std::string row = "Row index out of bounds <FileParser>";
    const std::string column = "Column index out of bounds <FileParser>";
    EXPECT_EQ(thrownText([&] { p.GetRow(-1); }), row);
    EXPECT_EQ(thrownText([&] { p.GetRow(p.Rows()); }), row);
    EXPECT_EQ(thrownText([&] { p.GetColumn(-1); }), column);
    EXPECT_EQ(thrownText([&] { p.GetColumn(p.Cols()); }), column);
    // With three genes, 3 is the first index outside. It is reported as a row error, and the valid
    // 0 before it does not help.
    const int outside[] = {0, 3};
    // The delete[] matters only if no exception comes: the array is then freed and the comparison
    // of the texts reports the failure.
    EXPECT_EQ(thrownText([&] { delete[] p.GetClassColOrder(0, 2, outside); }), row);
}

TEST(ParserAccess, LabelsTruncateTowardZero)
{
    // 0.9 and -0.5 are class 0, 1.7 class 1, 2 and the huge ones no class.
    TempFile file("0.9,-0.5,1.7,2,1e10,-3e38,-1.2\n1,2,3,4,5,6,7\n8,9,10,11,12,13,14\n");
    Parser p(file.path(), false, false);
    EXPECT_EQ(p.GetClassNum(0), 2);
    EXPECT_EQ(p.GetClassNum(1), 1);
    EXPECT_EQ(p.GetClassNum(2), 1);
    EXPECT_EQ(p.GetClassNum(-1), 1);
    // 1e10 does not fit an int, and converting such a float is undefined in C++. It must not end
    // up counted under the largest int, nor -3e38 under a small one.
    EXPECT_EQ(p.GetClassNum(2147483647), 0);
    // Columns 0 and 1 truncate to class 0, so the block is 1, 8 followed by 2, 9.
    std::unique_ptr<float[]> block0(p.GetClassColOrder(0));
    EXPECT_EQ(std::vector<float>(block0.get(), block0.get() + 4), (std::vector<float>{1, 8, 2, 9}));
    std::unique_ptr<float[]> block1(p.GetClassColOrder(1));
    EXPECT_EQ(std::vector<float>(block1.get(), block1.get() + 2), (std::vector<float>{3, 10}));
}

TEST(ParserAccess, FilteredBlockFollowsTheIndexOrder)
{
    // Five genes; gene g of sample s = 100 g + s.
    TempFile file("1,0,1\n0,1,2\n100,101,102\n200,201,202\n300,301,302\n400,401,402\n");
    Parser p(file.path(), false, false);
    // The indices are neither sorted nor adjacent. The block must list gene 4 before gene 0 for
    // each of the samples 0 and 2.
    const int idx[] = {4, 0};
    std::unique_ptr<float[]> block(p.GetClassColOrder(1, 2, idx));
    EXPECT_EQ(std::vector<float>(block.get(), block.get() + 4), (std::vector<float>{400, 0, 402, 2}));
    // A selection of no genes still returns an array that is not null and that the caller has to
    // free.
    std::unique_ptr<float[]> none(p.GetClassColOrder(0, 0, idx));
    EXPECT_NE(none.get(), nullptr);
}

TEST(ParserAccess, ConvertToRanksRanksEachSampleAndKeepsLabels)
{
    TempFile file("0,1\n3,5\n1,5\n3,-2\n");
    Parser p(file.path(), false, false);
    // Replaces the values in place, so all accessors return ranks from here on. In sample 0 the
    // genes 3, 1, 3 become 2.5, 1, 2.5: the two 3s take positions 2 and 3 and share the mean.
    p.ConvertToRanks();
    // The labels must survive the ranking, since the class accessors go on reading them from row
    // 0.
    EXPECT_EQ(p.GetRow(0), (std::vector<float>{0, 1}));
    EXPECT_EQ(p.GetColumn(0), (std::vector<float>{0, 2.5f, 1, 2.5f}));
    EXPECT_EQ(p.GetColumn(1), (std::vector<float>{1, 2.5f, 2.5f, 1}));
    std::unique_ptr<float[]> data(p.GetData());
    EXPECT_EQ(std::vector<float>(data.get(), data.get() + 6),
              (std::vector<float>{2.5f, 1, 2.5f, 2.5f, 2.5f, 1}));
}

TEST(ParserAccess, TablesWithoutRowsOrValuesAreSafe)
{
    const std::string row = "Row index out of bounds <FileParser>";
    const std::string column = "Column index out of bounds <FileParser>";
    struct Case {
        const char* contents;
        bool rowHeaders;
        bool headerRow;
        int rows;
        int cols;
    };
    // Without an accepted line Cols() is -1, or -2 with row names. "a,b,c" sets a width of 3, less
    // one for the names. Lines with a name alone give 0 columns. Lines of delimiters alone have no
    // fields yet count as rows, and 0 - 1 makes Cols() -1.
    const Case cases[] = {
        {"", false, false, 0, -1},
        {"# nothing\n", true, false, 0, -2},
        {"a,b,c\n", true, true, 0, 2},
        {"class\ng1\ng2\n", true, false, 3, 0},
        {",\n\t\n", true, false, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        TempFile file(c.contents);
        Parser p(file.path(), c.rowHeaders, c.headerRow);
        EXPECT_EQ(p.Rows(), c.rows);
        EXPECT_EQ(p.Cols(), c.cols);
        EXPECT_EQ(p.GetRowHeader().size(), static_cast<std::size_t>(c.rows));
        // The smallest index past the end, or 0 where the column count is negative; in each case
        // there is no such column.
        EXPECT_EQ(thrownText([&] { p.GetColumn(std::max(c.cols, 0)); }), column);
        std::unique_ptr<float[]> data(p.GetData());
        EXPECT_NE(data.get(), nullptr);
        // Ranking a table without rows or without columns must go through without an exception;
        // the checks below rely on the table still being usable.
        p.ConvertToRanks();
        // Without a row there are no labels to look at, so the class functions throw the row
        // error, even for a selection of no genes. With rows but no columns they find no samples
        // and return 0 or an empty block.
        if (c.rows == 0) {
            EXPECT_EQ(thrownText([&] { p.GetRow(0); }), row);
            EXPECT_EQ(thrownText([&] { p.GetClassNum(0); }), row);
            EXPECT_EQ(thrownText([&] { delete[] p.GetClassColOrder(0); }), row);
            EXPECT_EQ(thrownText([&] { delete[] p.GetClassColOrder(1, 0, nullptr); }), row);
        } else {
            EXPECT_EQ(p.GetClassNum(0), 0);
            std::unique_ptr<float[]> block(p.GetClassColOrder(0));
            EXPECT_NE(block.get(), nullptr);
        }
    }
}

// ---------------------------------------------------------------------------
// The real table

TEST(ParserRealData, Top2000MatchesLiteralReadingAndPlainAccessors)
{
    const std::string path = sharedTable("all_bt_top2000.tsv");
    if (!fs::exists(path))
        GTEST_SKIP() << path << " is not available";

    Parser p(path, true, false);
    const LiteralTable expected = literalParse(path, true, false);
    ASSERT_TRUE(expected.error.empty()) << expected.error;
    expectSameTable(p, expected);
    // The row of labels and 2000 genes. The class counts below add up to the 128 samples, so each
    // sample is in class 0 or 1.
    ASSERT_EQ(p.Rows(), 2001);
    ASSERT_EQ(p.Cols(), 128);
    EXPECT_EQ(p.GetClassNum(0), 95);
    EXPECT_EQ(p.GetClassNum(1), 33);

    // The accessors against their plain definitions through GetColumn.
    const std::size_t G = static_cast<std::size_t>(p.Rows() - 1);
    const int S = p.Cols();
    // Rebuilds a block the slow way, sample by sample. A negative c takes all samples, and a null
    // idx all genes. Gene g is at g + 1 in a column because the label comes first.
    auto plainBlock = [&](int c, const std::vector<int>* idx) {
        std::vector<float> out;
        const std::vector<float> labels = p.GetRow(0);
        for (int j = 0; j < S; ++j) {
            if (c >= 0 && static_cast<int>(labels[j]) != c)
                continue;
            const std::vector<float> col = p.GetColumn(j);
            if (idx)
                for (int g : *idx)
                    out.push_back(col[g + 1]);
            else
                out.insert(out.end(), col.begin() + 1, col.end());
        }
        return out;
    };
    // got is a bare pointer without a length: as many entries as want has are read, so the array
    // must be at least that long. A failing ASSERT leaves just the lambda.
    auto expectBits = [](const float* got, const std::vector<float>& want) {
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << "entry " << i;
    };
    // Genes are drawn with replacement and left in the order drawn, so repeated and unsorted
    // indices are tested as well.
    std::vector<int> idx(300);
    std::mt19937 rng(7);
    for (int& g : idx)
        g = static_cast<int>(rng() % G);

    // plainBlock reads the table anew on each call, so the same checks hold for the values before
    // the ranking and for the ranks after it.
    auto checkAll = [&] {
        std::unique_ptr<float[]> data(p.GetData());
        expectBits(data.get(), plainBlock(-1, nullptr));
        for (int c = 0; c < 2; ++c) {
            std::unique_ptr<float[]> block(p.GetClassColOrder(c));
            expectBits(block.get(), plainBlock(c, nullptr));
            std::unique_ptr<float[]> filtered(
                p.GetClassColOrder(c, static_cast<int>(idx.size()), idx.data()));
            expectBits(filtered.get(), plainBlock(c, &idx));
        }
    };
    checkAll();

    // Ranks: every sample ranked on its own with tiedrank.
    std::vector<std::vector<float>> expectedRanks;
    // Must be computed before ConvertToRanks overwrites the values. The label is taken off so that
    // it does not take part in the ranking, and put back to match GetColumn.
    for (int j = 0; j < S; ++j) {
        std::vector<float> col = p.GetColumn(j);
        std::vector<float> genes(col.begin() + 1, col.end()), ranks;
        tiedrank(genes, ranks);
        ranks.insert(ranks.begin(), col[0]);
        expectedRanks.push_back(ranks);
    }
    p.ConvertToRanks();
    for (int j = 0; j < S; ++j) {
        const std::vector<float> col = p.GetColumn(j);
        expectBits(col.data(), expectedRanks[j]);
    }
    checkAll();
}

// ---------------------------------------------------------------------------
// Reading on several threads

// Pools of 1, 2, 7 and all threads, made once for the whole program.
const std::vector<velmora::ThreadPool*>& testPools()
{
    // owned keeps the pools alive until the program ends, and pools lends them out as plain
    // pointers that callers must not delete.
    static std::vector<std::unique_ptr<velmora::ThreadPool>> owned;
    static std::vector<velmora::ThreadPool*> pools;
    if (pools.empty()) {
        // The order matters: onePool() takes the first entry, and tests pick 2 threads with index
        // 1 and 7 threads with index 2.
        for (unsigned threads : {1u, 2u, 7u, velmora::ThreadPool::defaultThreads()}) {
            owned.push_back(std::make_unique<velmora::ThreadPool>(threads));
            pools.push_back(owned.back().get());
        }
    }
    return pools;
}

velmora::ThreadPool& onePool() { return *testPools().front(); }

// Everything a load shows: the table (values as bits), or the error and what
// was printed before it; then what one more line of Cols() fields without a
// number given to ParseLine throws and prints (it names the next line number,
// or the row count).
struct Loaded {
    std::string error;
    std::string printed;
    int rows = 0;
    int cols = 0;
    // Kept as bits so that whole rows can be compared with == and still tell -0 from 0.
    std::vector<std::vector<std::uint32_t>> bits;
    std::vector<std::string> rowHeaders;
    std::vector<std::string> columnHeaders;
    std::string nextLine;
};

// Turns success and failure alike into a value, so that two ways of reading one file can be
// compared field by field. On an exception the table members keep their defaults.
Loaded load(const std::string& path, bool rowHeaders, bool headerRow,
            const velmora::parse::LoadOptions& options)
{
    Loaded out;
    testing::internal::CaptureStdout();
    std::unique_ptr<Parser> parser;
    try {
        parser = std::make_unique<Parser>(path, rowHeaders, headerRow, options);
    } catch (const GeneralException& e) {
        out.error = e.what();
    }
    out.printed = testing::internal::GetCapturedStdout();
    if (parser) {
        Parser& p = *parser;
        out.rows = p.Rows();
        out.cols = p.Cols();
        for (int r = 0; r < p.Rows(); ++r) {
            out.bits.emplace_back();
            for (float v : p.GetRow(r)) out.bits.back().push_back(bitsOf(v));
        }
        out.rowHeaders = p.GetRowHeader();
        out.columnHeaders = p.GetColumnHeader();
        // Starts with one field and adds the rest from c = 1, so the line is not blank even where
        // Cols() is zero or negative.
        std::string line = "x";
        for (int c = 1; c < p.Cols(); ++c) line += ",x";
        // A second capture, apart from the one around the constructor, so that what ParseLine
        // prints goes into nextLine and not into printed.
        testing::internal::CaptureStdout();
        out.nextLine = thrownText([&] { p.ParseLine(line); });
        out.nextLine += testing::internal::GetCapturedStdout();
        // Read again after ParseLine: a row added by that line would show up here, while bits
        // still holds the rows of the file.
        out.rows = p.Rows();
    }
    return out;
}

// The file read as one piece on the calling thread.
Loaded loadOnePiece(const std::string& path, bool rowHeaders, bool headerRow)
{
    return load(path, rowHeaders, headerRow, {&onePool(), 0});
}

void expectSameLoad(const Loaded& got, const Loaded& want)
{
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.printed, want.printed);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.cols, want.cols);
    EXPECT_EQ(got.rowHeaders, want.rowHeaders);
    EXPECT_EQ(got.columnHeaders, want.columnHeaders);
    EXPECT_EQ(got.nextLine, want.nextLine);
    // The sizes must agree before the loop indexes got.bits; an error in one load and not in the
    // other ends here.
    ASSERT_EQ(got.bits.size(), want.bits.size());
    for (std::size_t r = 0; r < want.bits.size(); ++r)
        ASSERT_EQ(got.bits[r], want.bits[r]) << "row " << r;
}

// Loads path with every pool and each piece size and compares with the
// one-piece reading.
void expectSameOnEveryPool(const std::string& path, bool rowHeaders, bool headerRow,
                           const std::vector<std::size_t>& pieceSizes)
{
    // The reference is read once per file. The one-thread pool is also among those compared, so
    // small pieces are tried without concurrency too.
    const Loaded want = loadOnePiece(path, rowHeaders, headerRow);
    for (velmora::ThreadPool* pool : testPools()) {
        for (std::size_t pieceBytes : pieceSizes) {
            SCOPED_TRACE(std::to_string(pool->size()) + " threads, pieces of " +
                         std::to_string(pieceBytes) + " bytes");
            expectSameLoad(load(path, rowHeaders, headerRow, {pool, pieceBytes}), want);
        }
    }
}

// A generated expression file: a class line, then named genes, with comment
// and blank lines, CR LF line ends and blanks around fields here and there.
// lines are the physical lines without their LF; data[d] is the index of the
// line of gene d.
struct Generated {
    std::vector<std::string> lines;
    // Needed because skipped lines lie between the genes. The class line has no entry here.
    std::vector<std::size_t> data;
    bool finalNewline = true;

    std::string text() const
    {
        std::string t;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            t += lines[i];
            if (i + 1 < lines.size() || finalNewline) t += '\n';
        }
        return t;
    }
    // Line number of gene d, counted from 1.
    unsigned lineOf(std::size_t d) const { return static_cast<unsigned>(data[d]) + 1; }

    // Gene d's last value becomes a field that holds no number.
    void notANumber(std::size_t d, const std::string& field)
    {
        std::string& line = lines[data[d]];
        // The CR is set aside and put back at the very end, so the line end stays as it was.
        // "g3\t1.5,2\r" with "NA3" becomes "g3\t1.5,NA3\r": everything up to the last delimiter is
        // kept.
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        line = line.substr(0, line.find_last_of("\t,") + 1) + field + (cr ? "\r" : "");
    }
    // Gene d gets one value more than the others.
    void extraField(std::size_t d)
    {
        std::string& line = lines[data[d]];
        // The new value goes in front of the CR; behind it, the CR would become part of the
        // previous field. No line is added or removed, so lineOf still holds.
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        line += ",7.5";
        if (cr) line += '\r';
    }
};

Generated generateTable(std::size_t genes, std::size_t samples, unsigned seed)
{
    std::mt19937 rng(seed);
    Generated g;
    g.lines.push_back("# generated");
    std::string labels = "class";
    // One sample in three is of class 1, starting with the first; 24 samples give 8.
    for (std::size_t s = 0; s < samples; ++s) labels += s % 3 == 0 ? "\t1" : "\t0";
    g.lines.push_back(labels);
    // Each of these reads as a number although some have odd forms or trailing characters, so a
    // generated file is free of errors until one is planted.
    const char* odd[] = {"2.5abc", "+.5", "1e999", "-0", "00012", " 3 ", "1.e5", "7\v"};
    for (std::size_t d = 0; d < genes; ++d) {
        // In 4 of 16 cases a line that must be skipped is put before the gene: blank, an indented
        // comment, a comment with slashes, or blanks before a CR.
        switch (rng() % 16) {
        case 0:
            g.lines.push_back("");
            break;
        case 1:
            g.lines.push_back("  # note " + std::to_string(d));
            break;
        case 2:
            g.lines.push_back("// note");
            break;
        case 3:
            g.lines.push_back("   \r");
            break;
        default:
            break;
        }
        std::string line = "g" + std::to_string(d);
        for (std::size_t s = 0; s < samples; ++s) {
            line += rng() % 5 == 0 ? "," : "\t";
            if (rng() % 50 == 0) {
                line += odd[rng() % 8];
            } else {
                // The values lie between 0 and 14 and have at most 5 decimals, so 32 characters
                // are ample.
                char value[32];
                std::snprintf(value, sizeof value, "%.*f", static_cast<int>(1 + rng() % 5),
                              static_cast<double>(rng() % 1400000) / 100000.0);
                line += value;
            }
        }
        if (rng() % 7 == 0) line += '\r';
        // Taken before the push, when the size of lines is the index the gene's line is about to
        // get.
        g.data.push_back(g.lines.size());
        g.lines.push_back(line);
    }
    return g;
}

TEST(ParserThreads, ProjectFilesReadTheSameOnEveryPool)
{
    std::vector<std::string> paths;
    for (const char* folder : {VELMORA_TEST_DATA, VELMORA_SOURCE_DIR "/fuzz/corpus"})
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file()) paths.push_back(entry.path().string());
    // Guards against passing on folders that are empty or nearly so.
    ASSERT_GE(paths.size(), 10u);
    const bool modes[3][2] = {{false, false}, {true, false}, {false, true}};
    // The files need not suit the mode they are read in. Where a load fails, the same error and
    // the same printed line are expected from each pool.
    for (const std::string& path : paths) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(path + (mode[0] ? " with row headers" : "") +
                         (mode[1] ? " with a header row" : ""));
            expectSameOnEveryPool(path, mode[0], mode[1], {0, 1, 16, 100});
        }
    }
}

TEST(ParserThreads, SharedTableReadsTheSameOnEveryPool)
{
    const std::string path = sharedTable("all_bt_top2000.tsv");
    if (!fs::exists(path)) GTEST_SKIP() << path << " is not available";
    expectSameOnEveryPool(path, true, false, {0, 4096, 100000});
}

// A small file cut at every possible place: comment, blank and CR LF lines,
// delimiters at line ends and a missing final newline at piece boundaries.
TEST(ParserThreads, EveryCutOfASmallFile)
{
    const std::string body =
        "\n# lead comment\r\n   \nclass,0,1,1\n g1 , 1.5 ,2\t,3\r\n\n# c\n"
        "g2,4,5,6,\r\n// x\r\n  \r\ng3\t7\t8\t9\n#\n#\ng4,1e999,-0,.5\r\n"
        "\t\r\n,g5,,10,11,12\n   # tail\ng6,13,14,15";
    struct Case {
        const char* name;
        std::string contents;
    };
    const Case cases[] = {
        {"clean", body},
        {"final newline", body + "\n"},
        {"final CR LF", body + "\r\n"},
        {"not a number late", body + "\ng7,1,x,3\n"},
        {"not a number early, ragged late", "class,0,1\n# c\ng1,NA,1\n\ng2,1,2\ng3,1\n"},
        {"ragged early, not a number late", "class,0,1\n# c\ng1,1\n\ng2,1,2\ng3,NA,2\n"},
        {"ragged after a comment", body + "\n# c\r\ng7,1,2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.contents);
        // All cases start with a "class" line. Without row headers "class" is read as a number and
        // fails, so that half checks an error on the first accepted line at each cut.
        for (bool rowHeaders : {true, false}) {
            const Loaded want = loadOnePiece(file.path(), rowHeaders, false);
            // From a single byte up to more than the whole file, so a cut is tried inside line
            // ends, in comments and between the CR and the LF.
            for (std::size_t pieceBytes = 1; pieceBytes <= c.contents.size() + 1; ++pieceBytes) {
                // Indices into testPools(): 2 and 7 threads.
                for (std::size_t k : {1u, 2u}) {
                    SCOPED_TRACE("pieces of " + std::to_string(pieceBytes) + " bytes, " +
                                 std::to_string(testPools()[k]->size()) + " threads");
                    const velmora::parse::LoadOptions options{testPools()[k], pieceBytes};
                    expectSameLoad(load(file.path(), rowHeaders, false, options), want);
                }
            }
        }
    }
}

// Errors planted in the first, a middle and the last piece of a large file,
// alone and several at once: the first in file order is reported, with its
// line, and with the row count printed before an irregular-file error.
TEST(ParserThreads, FirstErrorInFileOrderWins)
{
    const std::size_t genes = 6000;
    const Generated clean = generateTable(genes, 24, 11);
    {
        TempFile file(clean.text());
        // Guards the purpose of the test: a smaller file might be read in one piece and the
        // comparison would prove nothing about several.
        ASSERT_GT(clean.text().size(), std::size_t(3) << 18) << "too small for several pieces";
        const LiteralTable literal = literalParse(file.path(), true, false);
        ASSERT_TRUE(literal.error.empty()) << literal.error;
        testing::internal::CaptureStdout();
        Parser p(file.path(), true, false, {testPools()[2], 0});
        testing::internal::GetCapturedStdout();
        expectSameTable(p, literal);
        // ParseLine goes on counting after the last line of the file.
        EXPECT_EQ(loadOnePiece(file.path(), true, false).nextLine,
                  "Field 'x' on line " + std::to_string(clean.lines.size() + 1) +
                      " is not a number: " + file.path() + " <FileParser>");
        expectSameOnEveryPool(file.path(), true, false, {0, 1000});
    }

    struct Plant {
        std::size_t gene;
        bool ragged;  // a field too many; otherwise a field that is no number
    };
    struct Case {
        const char* name;
        // Must be in file order, because the first entry is taken as the error to expect.
        std::vector<Plant> plants;
        bool finalNewline;
    };
    const std::size_t middle = genes / 2, last = genes - 1;
    const Case cases[] = {
        {"first piece", {{3, false}}, true},
        {"middle piece", {{middle, false}}, true},
        {"last line", {{last, false}}, false},
        {"ragged in a later piece", {{middle + 700, true}}, true},
        {"ragged on the last line", {{last, true}}, false},
        {"not a number before ragged", {{middle, false}, {middle + 1, true}, {last, true}}, true},
        {"ragged before not a number", {{40, true}, {middle, false}, {last, false}}, true},
        {"every piece", {{10, false}, {1000, true}, {middle, false}, {last, true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case plants its errors in a fresh copy, so none carries over to the next.
        Generated g = clean;
        g.finalNewline = c.finalNewline;
        for (const Plant& plant : c.plants) {
            if (plant.ragged)
                g.extraField(plant.gene);
            else
                g.notANumber(plant.gene, "NA" + std::to_string(plant.gene));
        }
        TempFile file(g.text());
        // The first plant is the error, named by its line, or preceded by the
        // count of the rows before it: the class line and the genes before.
        const Plant& first = c.plants.front();
        const std::string origin = ": " + file.path() + " <FileParser>";
        // The planted text contains the gene number, so the message shows which of several errors
        // was reported, not merely that one was.
        const std::string error =
            first.ragged ? "Irregularly sized data file" + origin
                         : "Field 'NA" + std::to_string(first.gene) + "' on line " +
                               std::to_string(g.lineOf(first.gene)) + " is not a number" + origin;
        const std::string printed =
            first.ragged ? "Length of line " + std::to_string(first.gene + 1) + " is 26\n" : "";
        const Loaded want = loadOnePiece(file.path(), true, false);
        // The one-piece reading is checked against the expected texts first; only then does it
        // serve as the reference for the pools.
        EXPECT_EQ(want.error, error);
        EXPECT_EQ(want.printed, printed);
        expectSameOnEveryPool(file.path(), true, false, {0, 1000, 50000});
    }
}

// A file larger than the blocks it is read in on several threads.
TEST(ParserThreads, LargeFileReadInBlocks)
{
    Generated g = generateTable(34000, 24, 5);
    g.finalNewline = false;
    ASSERT_GT(g.text().size(), std::size_t(5) << 20);
    {
        TempFile file(g.text());
        expectSameOnEveryPool(file.path(), true, false, {0});
    }
    // An error on the last line, which has no newline: all blocks have to be gone through to find
    // it, and its line number depends on counting the lines of all of them.
    g.notANumber(g.data.size() - 1, "NA");
    TempFile file(g.text());
    expectSameOnEveryPool(file.path(), true, false, {0});
}

// The first accepted line is looked for near the start of the file; a file
// where it lies further on (after a long preamble, or as a very long line) is
// read whole first, with the same result.
TEST(ParserThreads, FirstLineFarFromTheStart)
{
    // More than 65536 bytes of comments and blank lines, so the first accepted line starts beyond
    // that point.
    std::string preamble;
    for (int i = 0; preamble.size() < 70000; ++i)
        preamble += i % 3 ? "# preamble line " + std::to_string(i) + "\n" : "\n";
    std::string table = "class,0,1,1\ng1,1,2,3\ng2,4,5,6\r\n# c\ng3,7,8,9\n";
    // 65531 characters and the newline fill offsets 0 to 65531. The class line starts at 65532, so
    // "clas" lies before offset 65536 and the rest after it.
    std::string straddle(65536 - 5, '#');
    straddle += "\nclass,0,1,1\ng1,1,2,3\n";
    std::string wide = "class";
    // Two characters for each of 40000 samples make the first line alone more than 80000 bytes
    // long.
    for (int s = 0; s < 40000; ++s) wide += s % 2 ? "\t1" : "\t0";
    wide += "\n";
    for (int g = 0; g < 3; ++g) {
        wide += "g" + std::to_string(g);
        for (int s = 0; s < 40000; ++s) wide += "\t" + std::to_string((s * 7 + g) % 13) + ".5";
        wide += "\n";
    }
    struct Case {
        const char* name;
        std::string contents;
    };
    const Case cases[] = {
        {"long preamble", preamble + table},
        {"long preamble, not a number", preamble + table + "g4,1,x,3\n"},
        {"first line across the head", straddle},
        {"only a long preamble", preamble},
        {"a first line longer than the head", wide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.contents);
        const LiteralTable literal = literalParse(file.path(), true, false);
        const Loaded want = loadOnePiece(file.path(), true, false);
        // The one-piece reading is held against the literal one first, so the comparison of pools
        // below does not rest on a reference with the same mistake.
        EXPECT_EQ(want.error, literal.error);
        EXPECT_EQ(want.printed, literal.stdoutText);
        if (literal.error.empty()) {
            testing::internal::CaptureStdout();
            Parser p(file.path(), true, false, {&onePool(), 0});
            testing::internal::GetCapturedStdout();
            expectSameTable(p, literal);
        }
        expectSameOnEveryPool(file.path(), true, false, {0, 999, 70000});
    }
}

// A file that is not a regular one (a pipe) is read to its end in chunks:
// the same table as the regular file with the same bytes.
TEST(ParserThreads, PipeReadsLikeARegularFile)
{
    const std::string text = generateTable(8000, 24, 23).text();
    ASSERT_GT(text.size(), std::size_t(1) << 20) << "shorter than one chunk";
    TempFile file(text);
    const std::string pipe = (fs::path(file.path()).parent_path() / "pipe").string();
    // The pipe lies in the directory of the TempFile and is removed along with it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for writing waits until it is opened for reading, and writes wait while it is
    // full. On the thread that loads, this would block for good.
    std::thread writer([&] {
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        std::size_t done = 0;
        while (fd >= 0 && done < text.size()) {
            // A write to a pipe may take fewer bytes than offered, so the loop goes on from done
            // until all are written or an error comes.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the write end is what lets the reader see the end of the data.
        if (fd >= 0) ::close(fd);
    });
    Loaded got = load(pipe, true, false, {testPools()[2], 0});
    // Comes before the ASSERT below: returning from the test with a thread not yet joined would
    // end the program.
    writer.join();
    // The messages name the file they were read from.
    const std::size_t at = got.nextLine.find(pipe);
    ASSERT_NE(at, std::string::npos) << got.nextLine;
    // With the names made equal, the rest of the message, including the line number after the last
    // line, has to match.
    got.nextLine.replace(at, pipe.size(), file.path());
    expectSameLoad(got, loadOnePiece(file.path(), true, false));
}

// Ranks on every pool against ranks on one thread, bit for bit, on the real
// table and on a tie-heavy one large enough to be spread over threads.
TEST(ParserThreads, RanksDoNotDependOnThePool)
{
    std::vector<std::string> tables;
    const std::string shared = sharedTable("all_bt_top2000.tsv");
    if (fs::exists(shared)) tables.push_back(shared);
    std::string ties = "class";
    for (int s = 0; s < 300; ++s) ties += s % 2 ? ",1" : ",0";
    ties += "\n";
    std::mt19937 rng(17);
    for (int g = 0; g < 700; ++g) {
        ties += "g" + std::to_string(g);
        // Only eight values are possible, 0 to 3 with or without .5, so among 700 genes each
        // sample has long runs of ties.
        for (int s = 0; s < 300; ++s)
            ties += "," + std::to_string(rng() % 4) + (rng() % 2 ? ".5" : "");
        ties += "\n";
    }
    TempFile tieFile(ties);
    tables.push_back(tieFile.path());

    for (const std::string& path : tables) {
        SCOPED_TRACE(path);
        // Reads the file afresh, because ranking overwrites the table, and does so on one thread,
        // so that the pool can affect nothing but the ranking.
        auto ranked = [&](velmora::ThreadPool* pool) {
            Parser p(path, true, false, {&onePool(), 0});
            p.ConvertToRanks(pool);
            std::vector<std::vector<std::uint32_t>> bits;
            for (int r = 0; r < p.Rows(); ++r) {
                bits.emplace_back();
                for (float v : p.GetRow(r)) bits.back().push_back(bitsOf(v));
            }
            return bits;
        };
        const auto want = ranked(&onePool());
        // Makes sure each table is large enough: the generated one has 701 rows of 300 values,
        // 210300 in all, against a limit of 131072.
        ASSERT_GT(want.size() * want[0].size(), std::size_t(1) << 17);
        for (velmora::ThreadPool* pool : testPools()) {
            SCOPED_TRACE(std::to_string(pool->size()) + " threads");
            EXPECT_EQ(ranked(pool), want);
        }
        // A null pool is a valid argument and must lead to the same ranks.
        EXPECT_EQ(ranked(nullptr), want);
    }
}

}  // namespace
