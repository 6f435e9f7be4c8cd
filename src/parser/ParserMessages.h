// The parser's messages about a line of a table.
#pragma once

#include <cstddef>
#include <string>

namespace velmora {
namespace parse {

/// The error text for a field that holds no number: one printable line (a
/// trailing CR of the field is left out of the quote, control characters and
/// a leading byte order mark are shown as \xNN, a long field is cut short).
std::string notANumberMessage(const char* begin, const char* end, unsigned lineNumber);

/// What the error of a line's first field that holds no number adds when
/// the table was read without row names.
std::string rowNamesHint();

/// A line of another field count than the first accepted one: the line
/// report on standard output ("Length of line <rows> is <fields>"), then the
/// error "Irregularly sized data file" naming file, from origin.
[[noreturn]] void throwIrregular(std::size_t rows, std::size_t fields, const std::string& file,
                                 const std::string& origin);

}  // namespace parse
}  // namespace velmora
