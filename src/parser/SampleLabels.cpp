/*
 * Turns a label file kept beside a table into one float per sample: 0, 1 or NaN. The file name
 * alone picks the reader, and both readers load the whole text through readText and cut it into
 * lines. The sheet reader finds a sample's place by name, so row order is free; the CLS reader
 * goes by position and therefore insists that the counts agree with the table. A file that cannot
 * be used ends in fail, which throws, while parseClassValues reports through its return value.
 */
#include "parser/SampleLabels.h"

#include "common/Gzip.h"
#include "common/QuotedText.h"
#include "error/GeneralException.h"

#include <cctype>
#include <limits>
#include <unordered_map>

namespace velmora {
namespace parse {
namespace {

const char* const kOrigin = "FileParser";
constexpr std::size_t kShown = 40;

std::string quote(const std::string& text) { return "'" + quotedText(text, kShown) + "'"; }

// Being noreturn, this lets the cases in readText end without a return or a break.
[[noreturn]] void fail(const std::string& message, const std::string& path)
{
    throw GeneralException(message, path, kOrigin);
}

std::string readText(const std::string& path, const char* what)
{
    std::string text, reason;
    switch (readWholeFile(path, text, reason)) {
    case ReadStatus::Ok:
        return text;
    case ReadStatus::CannotOpen:
        fail(std::string("Cannot open the ") + what + " (" + reason + ")", path);
    case ReadStatus::IsDirectory:
        fail(std::string("The ") + what + " is a directory", path);
    case ReadStatus::BadCompressed:
        // Here the reason is the whole message, so it gets a capital letter. The cast matters
        // because std::toupper is undefined for negative char values.
        reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
        fail(reason, path);
    default:
        fail(std::string("Cannot read the ") + what + " (" + reason + ")", path);
    }
}

// The lines of a text without their line ends (LF or CR LF).
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::size_t stop = end;
        if (stop > at && text[stop - 1] == '\r') --stop;
        lines.push_back(text.substr(at, stop - at));
        // A final LF adds no empty line, since at then equals the text size. Blank lines in
        // between are kept, so index + 1 is the line number that messages quote.
        at = end + 1;
    }
    return lines;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The cells of a sheet line: split at every delimiter (empty cells count),
// blanks around a cell dropped, a cell in double quotes unquoted ("" inside
// stands for one quote, and delimiters inside are part of the cell).
std::vector<std::string> cellsOf(const std::string& line, char delimiter)
{
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    bool wasQuoted = false;
    // The loop runs one step past the end, where c acts as a delimiter, so the last cell is stored
    // by the same branch as the others. Hence a line gives at least one cell, and "a,," gives
    // three.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const char c = i < line.size() ? line[i] : delimiter;
        if (quoted) {
            // The doubled quote must be tested before the single one, or the first of the pair
            // would close the cell. The cell "x ""y""" becomes x "y".
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else if (i == line.size()) {
                quoted = false;  // an unclosed quote ends with the line
                // Stepping back makes the loop visit the end position again, now outside quotes,
                // so that the cell is stored; without it the last cell would be lost.
                --i;
            } else {
                cell += c;
            }
        } else if (c == delimiter) {
            cells.push_back(wasQuoted ? cell : trimmed(cell));
            cell.clear();
            wasQuoted = false;
        } else if (c == '"' && trimmed(cell).empty()) {
            // Only blanks stood before this quote, and they are not part of the cell. A quote
            // after other text, as in 5" pipe, opens nothing and is kept as a character.
            cell.clear();
            quoted = true;
            wasQuoted = true;
        } else if (!(wasQuoted && (c == ' ' || c == '\t'))) {
            cell += c;
        }
    }
    return cells;
}

bool isBlankLine(const std::string& line) { return trimmed(line).empty(); }

// The fields of a CLS line: runs of blanks and TABs separate.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos) return words;
        const std::size_t end = line.find_first_of(" \t", at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // end is npos after a word that reaches the line's end; the next search from there finds
        // nothing and ends the loop.
        at = end;
    }
}

bool readCount(const std::string& word, std::size_t& out)
{
    // Twelve digits stay below 10^12, so the sum cannot overflow a 64-bit size_t.
    if (word.empty() || word.size() > 12) return false;
    out = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

SampleLabels readSheet(const std::string& path, const std::vector<std::string>& sampleNames,
                       std::size_t samples, const LabelRequest& request)
{
    // Also guards the indexing below: positions in sampleNames are used for labels and named,
    // which have samples entries.
    if (sampleNames.size() != samples)
        fail(
            "A sample sheet matches samples by name, but the table has no header line of "
            "sample names",
            path);
    const std::vector<std::string> lines = linesOf(readText(path, "sample sheet"));
    std::size_t headerAt = 0;
    while (headerAt < lines.size() && isBlankLine(lines[headerAt])) ++headerAt;
    if (headerAt == lines.size()) fail("The sample sheet is empty", path);
    const std::string& headerLine = lines[headerAt];
    // The header decides for the whole sheet, and a TAB wins, so a TAB-delimited header may have
    // commas within its column names.
    const char delimiter = headerLine.find('\t') != std::string::npos ? '\t' : ',';
    const std::vector<std::string> header = cellsOf(headerLine, delimiter);

    std::size_t column = 1;
    if (!request.column.empty()) {
        // header.size() stands for not found. If a column name repeats, its first column is taken.
        column = header.size();
        for (std::size_t c = 0; c < header.size(); ++c)
            if (header[c] == request.column) {
                column = c;
                break;
            }
        if (column == header.size()) {
            std::string names;
            for (const std::string& h : header) names += (names.empty() ? "" : ", ") + quote(h);
            fail("The sample sheet has no column " + quote(request.column) +
                     " (its columns: " + names + ")",
                 path);
        }
    } else if (header.size() < 2) {
        fail("The sample sheet has no second column (line " + std::to_string(headerAt + 1) +
                 " is its header)",
             path);
    }

    std::unordered_map<std::string, std::size_t> tableIndex;
    for (std::size_t s = 0; s < sampleNames.size(); ++s)
        if (!tableIndex.emplace(sampleNames[s], s).second)
            fail("The table names sample " + quote(sampleNames[s]) +
                     " twice, so the sheet cannot tell them apart",
                 path);

    SampleLabels result;
    result.className[0] = request.classes.class0;
    result.className[1] = request.classes.class1;
    result.labels.assign(samples, std::numeric_limits<float>::quiet_NaN());
    // A NaN label cannot tell a sample the sheet leaves out from one with another value; this
    // vector keeps the two counts apart.
    std::vector<bool> named(samples, false);
    std::unordered_map<std::string, std::size_t> sheetLine;
    for (std::size_t l = headerAt + 1; l < lines.size(); ++l) {
        if (isBlankLine(lines[l])) continue;
        const std::vector<std::string> cells = cellsOf(lines[l], delimiter);
        const std::string& name = cells[0];
        // emplace keeps an existing entry, so on a repeat seen.first->second is the line of the
        // first mention. Coming before the table lookup, the check also refuses repeats of names
        // the table lacks.
        const auto seen = sheetLine.emplace(name, l + 1);
        if (!seen.second)
            fail("The sample sheet names sample " + quote(name) + " twice (lines " +
                     std::to_string(seen.first->second) + " and " + std::to_string(l + 1) + ")",
                 path);
        const auto at = tableIndex.find(name);
        if (at == tableIndex.end()) {
            ++result.unmatchedRows;
            result.unmatchedNames.push_back(name);
            continue;
        }
        named[at->second] = true;
        // A row may stop before the class column and then has an empty value. parseClassValues
        // lets no empty class value through, so such a sample counts as otherValue and stays NaN.
        const std::string value = column < cells.size() ? cells[column] : std::string();
        if (value == request.classes.class0)
            result.labels[at->second] = 0.0f;
        else if (value == request.classes.class1)
            result.labels[at->second] = 1.0f;
        else
            ++result.otherValue;
    }
    for (std::size_t s = 0; s < samples; ++s)
        if (!named[s]) ++result.missing;
    return result;
}

SampleLabels readCls(const std::string& path, std::size_t samples, const LabelRequest& request)
{
    const std::vector<std::string> all = linesOf(readText(path, "CLS file"));
    // Blank lines are dropped, but the others keep their number in the file for the messages.
    std::vector<std::pair<std::size_t, std::string>> lines;  // line number, text
    for (std::size_t l = 0; l < all.size(); ++l)
        if (!isBlankLine(all[l])) lines.emplace_back(l + 1, all[l]);
    if (lines.size() < 3)
        fail("Not a CLS file: it needs the counts, the '#' line of class names and the classes",
             path);

    const std::vector<std::string> counts = wordsOf(lines[0].second);
    std::size_t n = 0, k = 0, one = 0;
    if (counts.size() != 3 || !readCount(counts[0], n) || !readCount(counts[1], k) ||
        !readCount(counts[2], one) || one != 1 || k < 1)
        fail("Not a CLS file: line " + std::to_string(lines[0].first) +
                 " must be the sample count, the class count and 1, not " + quote(lines[0].second),
             path);
    std::vector<std::string> names = wordsOf(lines[1].second);
    if (names.empty() || names[0].empty() || names[0][0] != '#')
        fail("Not a categorical CLS file: line " + std::to_string(lines[1].first) +
                 " must start with '#' and name the classes",
             path);
    // Both "# A B" and "#A B" give the names A and B: a lone # is removed as a word, otherwise
    // only the first character goes.
    if (names[0] == "#")
        names.erase(names.begin());
    else
        names[0].erase(0, 1);
    if (names.size() != k)
        fail("CLS line " + std::to_string(lines[1].first) + " names " +
                 std::to_string(names.size()) + " classes, but line " +
                 std::to_string(lines[0].first) + " says " + std::to_string(k),
             path);
    // The classes may be spread over several lines; they are joined in order, so word s belongs to
    // sample s.
    std::vector<std::string> values;
    for (std::size_t l = 2; l < lines.size(); ++l) {
        const std::vector<std::string> words = wordsOf(lines[l].second);
        values.insert(values.end(), words.begin(), words.end());
    }
    if (values.size() != n)
        fail("The CLS file lists " + std::to_string(values.size()) + " classes, but line " +
                 std::to_string(lines[0].first) + " says " + std::to_string(n) + " samples",
             path);
    if (n != samples)
        fail("The CLS file is for " + std::to_string(n) + " samples, but the table has " +
                 std::to_string(samples),
             path);

    // A class by its name, or by its number when no name is that word.
    auto classOf = [&](const std::string& word) -> std::size_t {
        // Names go first, since a name can itself be a number: with the names 1 and 0, the word 0
        // is index 1. With the names A and B it matches neither and is read as index 0. The result
        // k, which is no valid index, means not found.
        for (std::size_t c = 0; c < names.size(); ++c)
            if (names[c] == word) return c;
        std::size_t number = 0;
        if (readCount(word, number) && number < k) return number;
        return k;
    };
    std::size_t chosen[2] = {0, 1};
    if (request.classesGiven) {
        chosen[0] = classOf(request.classes.class0);
        chosen[1] = classOf(request.classes.class1);
        for (int c = 0; c < 2; ++c)
            if (chosen[c] == k)
                fail("The CLS file has no class " +
                         quote(c == 0 ? request.classes.class0 : request.classes.class1),
                     path);
    } else if (k < 2) {
        fail("The CLS file has only one class", path);
    }

    SampleLabels result;
    // Taken from names and not from the request, so a class asked for by number is still reported
    // by its name.
    result.className[0] = names[chosen[0]];
    result.className[1] = names[chosen[1]];
    result.labels.assign(samples, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t s = 0; s < samples; ++s) {
        const std::size_t c = classOf(values[s]);
        if (c == k)
            fail("The CLS file's class " + quote(values[s]) + " of sample " +
                     std::to_string(s + 1) + " is none of its classes",
                 path);
        // Labels follow the order of chosen, not of the file: with the classes A, B, C and a
        // request for C,A, chosen is 2 and 0. C then gives 0, A gives 1, and B stays NaN and adds
        // to otherValue.
        if (c == chosen[0])
            result.labels[s] = 0.0f;
        else if (c == chosen[1])
            result.labels[s] = 1.0f;
        else
            ++result.otherValue;
    }
    return result;
}

}  // namespace

bool parseClassValues(const std::string& text, ClassValues& out, std::string& reason)
{
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) {
        reason = "needs two values separated by one comma, e.g. Normal,Cancer";
        return false;
    }
    // Trimming comes before the checks, so "A, A" is refused as the same value twice and "A, " as
    // having an empty one.
    const std::string a = trimmed(text.substr(0, comma));
    const std::string b = trimmed(text.substr(comma + 1));
    if (a.empty() || b.empty()) {
        reason = "has an empty value";
        return false;
    }
    if (a == b) {
        reason = "names the same value for both classes";
        return false;
    }
    // Written only after the checks, so a refused text leaves the caller's values as they were.
    out.class0 = a;
    out.class1 = b;
    return true;
}

// Upper and lower case differ here: a name ending in .CLS is not recognised, and readSampleLabels
// reads it as a sample sheet. The size test keeps the subtraction from wrapping when the path is
// shorter than the tail.
bool hasClsName(const std::string& path)
{
    auto endsWith = [&path](const std::string& tail) {
        return path.size() >= tail.size() &&
               path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith(".cls") || endsWith(".cls.gz");
}

SampleLabels readSampleLabels(const std::string& path, const std::vector<std::string>& sampleNames,
                              std::size_t samples, const LabelRequest& request)
{
    if (hasClsName(path)) return readCls(path, samples, request);
    return readSheet(path, sampleNames, samples, request);
}

}  // namespace parse
}  // namespace velmora
