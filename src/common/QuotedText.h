// Text taken from an input file, made fit to be quoted in a one-line message.
#pragma once

#include <cstddef>
#include <string>

namespace velmora {

/// The bytes [begin, end) as a message may quote them: control characters
/// (below 0x20, and 0x7f; a NUL would cut the message short) and a leading
/// UTF-8 byte order mark, which no terminal shows, are written as \xNN with
/// lower-case hex digits; everything else is kept as it is. Text of more than
/// `longest` bytes is cut after them, never inside a UTF-8 character, and
/// "..." marks the cut (0: never cut).
std::string quotedText(const char* begin, const char* end, std::size_t longest);

/// The same for a whole string.
std::string quotedText(const std::string& text, std::size_t longest = 0);

/// The longest stretch of a file's text a message quotes.
constexpr std::size_t kLongestQuote = 200;

/// A file's name as every message names it: between single quotes, made
/// fit for one line.
std::string quotedName(const std::string& name);

}  // namespace velmora
