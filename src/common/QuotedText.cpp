/*
 * Escapes text in one pass over its bytes; the string and name forms both end in the pointer
 * version.
 */
#include "common/QuotedText.h"

namespace velmora {

std::string quotedText(const char* begin, const char* end, std::size_t longest)
{
    static const char kHex[] = "0123456789abcdef";
    const bool mark =
        end - begin >= 3 && begin[0] == '\xef' && begin[1] == '\xbb' && begin[2] == '\xbf';
    std::string shown;
    shown.reserve(static_cast<std::size_t>(end - begin));
    for (const char* p = begin; p < end; ++p) {
        // Cut after `longest` bytes, but not inside a UTF-8 character.
        if (longest != 0 && static_cast<std::size_t>(p - begin) >= longest && (*p & 0xc0) != 0x80) {
            // With longest 4 and a two-byte character at bytes 3 and 4, byte 4 is a continuation,
            // so the cut waits until byte 5.
            shown += "...";
            break;
        }
        // Unsigned, since a signed 0xef would be negative, pass as below 0x20 and index before
        // kHex.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || (mark && p - begin < 3)) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        } else {
            shown += *p;
        }
    }
    return shown;
}

std::string quotedText(const std::string& text, std::size_t longest)
{
    return quotedText(text.data(), text.data() + text.size(), longest);
}

std::string quotedName(const std::string& name) { return "'" + quotedText(name) + "'"; }

}  // namespace velmora
