// The pieces of a line of a table: where its content is, and its fields.
// Inline, since the parser calls them for every line and field.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

namespace velmora {
namespace parse {

/// A stretch of text, [first, second).
using Span = std::pair<const char*, const char*>;

inline bool isBlank(char c) { return c == ' '; }
inline bool isDelimiter(char c) { return c == '\t' || c == ','; }

/// s without the blanks at both ends.
inline Span trimBlanks(Span s)
{
    while (s.first < s.second && isBlank(*s.first)) ++s.first;
    while (s.second > s.first && isBlank(s.second[-1])) --s.second;
    return s;
}

/// The content of a physical line without its CR and outer blanks; false
/// when the line is skipped (empty or a comment).
inline bool lineContent(const char* begin, const char* end, Span& content)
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

/// The fields of a line's content: runs of delimiters separate, none at
/// either end; blanks are kept. fields is cleared first.
inline void splitFields(Span line, std::vector<Span>& fields)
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

/// The fields of a line of a GCT table: its name and its description end at
/// one TAB each (either may be empty, and a description may hold commas),
/// the values after them are split as splitFields splits. fields is cleared
/// first.
inline void splitGctFields(Span line, std::vector<Span>& fields)
{
    fields.clear();
    const char* p = line.first;
    for (int k = 0; k < 2; ++k) {
        const void* tab = std::memchr(p, '\t', static_cast<std::size_t>(line.second - p));
        if (tab == nullptr) {
            fields.emplace_back(p, line.second);
            return;
        }
        fields.emplace_back(p, static_cast<const char*>(tab));
        p = static_cast<const char*>(tab) + 1;
    }
    std::vector<Span> values;
    splitFields(Span(p, line.second), values);
    fields.insert(fields.end(), values.begin(), values.end());
}

}  // namespace parse
}  // namespace velmora
