#include "parser/NumberReader.h"

#include <charconv>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>

namespace velmora {
namespace parse {
namespace {

using detail::isDigit;

bool isStreamSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What the stream would collect from a field.
struct Collected {
    const char* begin = nullptr;  // the collected text, minus a leading '+'
    const char* end = nullptr;
    bool negative = false;
    std::uint64_t mantissa = 0;  // all mantissa digits as one integer ...
    bool mantissaExact = true;   // ... while it fits (at most 19 digits)
    int exponent = 0;            // power of ten that scales the mantissa
    bool exponentSmall = true;   // the exponent is within +-100000
};

// Finds the text the stream would collect. Returns false when it holds no
// number.
bool collectNumber(const char* begin, const char* end, Collected& c)
{
    const char* p = begin;
    while (p < end && isStreamSpace(*p)) ++p;
    if (p < end && *p == '+')
        c.begin = ++p;
    else {
        c.begin = p;
        if (p < end && *p == '-') {
            c.negative = true;
            ++p;
        }
    }

    std::size_t digits = 0;
    int fractionDigits = 0;
    bool point = false;
    for (; p < end; ++p) {
        if (isDigit(*p)) {
            ++digits;
            if (digits > 19)
                c.mantissaExact = false;
            else
                c.mantissa = c.mantissa * 10 + std::uint64_t(*p - '0');
            if (point) ++fractionDigits;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;

    long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p < end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
        const char* exponentDigits = p;
        for (; p < end && isDigit(*p); ++p)
            if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        if (p == exponentDigits) return false;
        if (exponent >= 100000) c.exponentSmall = false;
        if (negativeExponent) exponent = -exponent;
    }
    c.end = p;
    c.exponent = static_cast<int>(exponent) - fractionDigits;
    return true;
}

}  // namespace

using detail::exactValue;
using detail::kMaxExactMantissa;
using detail::kMaxExactPower;

bool streamReadNumber(const std::string& field, float& out)
{
    std::istringstream in(field);
    in.imbue(std::locale::classic());
    float value = 0.0f;
    in >> value;
    // On overflow the stream stores the extreme value and sets failbit; every
    // other failure leaves a zero.
    if (!in.fail() || value == std::numeric_limits<float>::max() ||
        value == std::numeric_limits<float>::lowest()) {
        out = value;
        return true;
    }
    return false;
}

bool readNumber(const char* begin, const char* end, float& out)
{
    Collected c;
    if (!collectNumber(begin, end, c)) return false;

    if (c.mantissaExact && c.exponentSmall && c.mantissa <= kMaxExactMantissa &&
        c.exponent >= -kMaxExactPower && c.exponent <= kMaxExactPower) {
        out = exactValue(c.mantissa, c.exponent, c.negative);
        return true;
    }

    float value = 0.0f;
    const std::from_chars_result result =
        std::from_chars(c.begin, c.end, value, std::chars_format::general);
    if (result.ec == std::errc() && result.ptr == c.end) {
        out = value;
        return true;
    }
    return streamReadNumber(std::string(begin, end), out);
}

}  // namespace parse
}  // namespace velmora
