// Names as a model file stores them, and text from a file made safe for a
// one-line message.
#include "model/Model.h"

#include <cstdio>
#include <string>
#include <unordered_map>

namespace velmora {
namespace model {

namespace {

// most U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    // These bound the second byte alone, where overlong forms, surrogates and values past the top
    // of Unicode show; later bytes take the full 0x80..0xBF. E0 80 80 fails because 0x80 is below
    // the raised low of 0xA0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the bytes after the lead are read, so a sequence cut off by the end of the
    // text counts as invalid.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

bool isUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::string storedName(const std::string& name)
{
    // A name that is not UTF-8 is taken as Latin-1: each byte from 0x80 up becomes the two-byte
    // form of that code point, so 0xE9 turns into C3 A9. That at most doubles the length, hence
    // the reserve.
    if (isUtf8(name)) return name;
    std::string out;
    out.reserve(name.size() * 2);
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

NameClash firstNameClash(const std::vector<std::string>& rowHeaders)
{
    // Keyed by the stored form, since headers that differ as bytes can be stored alike: a lone E9
    // and the pair C3 A9 clash. Header 0 is skipped, and emplace keeps the earlier entry, so the
    // result holds the first holder and its repeat.
    std::unordered_map<std::string, std::size_t> first;
    for (std::size_t g = 1; g < rowHeaders.size(); ++g) {
        const auto seen = first.emplace(storedName(rowHeaders[g]), g);
        if (!seen.second) return {seen.first->second, g};
    }
    return {};
}

}  // namespace model
}  // namespace velmora
