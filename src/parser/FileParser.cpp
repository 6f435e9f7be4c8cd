// Number reading for the parser: a fast path that gives exactly what
// `std::istringstream >> float` gives in the "C" locale.
//
// The stream skips leading white space, then collects the longest prefix of
// the shape  [sign] digits-and-one-point [e|E [sign] digits]  (the exponent
// letter only after at least one mantissa digit), and hands that text to
// strtof. It reads no number when the mantissa has no digit, or when an
// exponent letter was collected without a digit after it ("1e", "1e+"):
// strtof then stops short of the collected text and the stream fails. On
// overflow it stores the largest finite value of that sign (and fails, which
// the parser does not treat as "no number").
//
// Short numbers (a mantissa of at most 24 bits, a power of ten up to 10 either
// way) are one exact integer times or over one exact power of ten: a single
// IEEE operation, correctly rounded like strtof. Other numbers go to
// std::from_chars, which is correctly rounded too, on exactly the collected
// text (without a leading '+', which from_chars does not take). Whenever
// from_chars reports anything but full success (overflow, underflow to zero,
// ...), the field goes through the stream itself.
#include "parser/FileParser.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace velmora {
namespace parse {
namespace {

bool isStreamSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What the stream would collect from a field.
struct Collected {
    const char* begin = nullptr;  // the collected text, minus a leading '+'
    const char* end = nullptr;
    bool negative = false;
    std::uint64_t mantissa = 0;   // all mantissa digits as one integer ...
    bool mantissaExact = true;    // ... while it fits (at most 19 digits)
    int exponent = 0;             // power of ten that scales the mantissa
    bool exponentSmall = true;    // the exponent is within +-100000
};

// Finds the text the stream would collect. Returns false when it holds no
// number.
bool collectNumber(const char* begin, const char* end, Collected& c)
{
    const char* p = begin;
    while (p < end && isStreamSpace(*p))
        ++p;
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
            if (point)
                ++fractionDigits;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return false;

    long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p < end && (*p == '+' || *p == '-'))
            negativeExponent = *p++ == '-';
        const char* exponentDigits = p;
        for (; p < end && isDigit(*p); ++p)
            if (exponent < 100000)
                exponent = exponent * 10 + (*p - '0');
        if (p == exponentDigits)
            return false;
        if (exponent >= 100000)
            c.exponentSmall = false;
        if (negativeExponent)
            exponent = -exponent;
    }
    c.end = p;
    c.exponent = static_cast<int>(exponent) - fractionDigits;
    return true;
}

// Powers of ten that are exact in the type, and the largest mantissa that is.
template <typename F>
struct Exact;
template <>
struct Exact<float> {
    static constexpr int maxPower = 10;
    static constexpr std::uint64_t maxMantissa = std::uint64_t(1) << 24;
};
template <>
struct Exact<double> {
    static constexpr int maxPower = 22;
    static constexpr std::uint64_t maxMantissa = std::uint64_t(1) << 53;
};

template <typename F>
F exactPowerOfTen(int k)
{
    F power = 1;
    for (int i = 0; i < k; ++i)
        power *= 10;  // every step is exact for k <= Exact<F>::maxPower
    return power;
}

template <typename F>
bool readFloating(const char* begin, const char* end, F& out)
{
    Collected c;
    if (!collectNumber(begin, end, c))
        return false;

    // An exact mantissa times or over an exact power of ten: one correctly
    // rounded operation gives the correctly rounded value, as strtof does.
    if (c.mantissaExact && c.exponentSmall && c.mantissa <= Exact<F>::maxMantissa &&
        c.exponent >= -Exact<F>::maxPower && c.exponent <= Exact<F>::maxPower) {
        static const struct Powers {
            F value[Exact<F>::maxPower + 1];
            Powers()
            {
                for (int k = 0; k <= Exact<F>::maxPower; ++k)
                    value[k] = exactPowerOfTen<F>(k);
            }
        } powers;
        const F mantissa = static_cast<F>(c.mantissa);
        F value = c.exponent < 0 ? mantissa / powers.value[-c.exponent]
                                 : mantissa * powers.value[c.exponent];
        out = c.negative ? -value : value;
        return true;
    }

    F value{};
    const std::from_chars_result result =
        std::from_chars(c.begin, c.end, value, std::chars_format::general);
    if (result.ec == std::errc() && result.ptr == c.end) {
        out = value;
        return true;
    }
    return streamReadNumber(std::string(begin, end), out);
}

}  // namespace

bool readNumber(const char* begin, const char* end, float& out)
{
    return readFloating(begin, end, out);
}

bool readNumber(const char* begin, const char* end, double& out)
{
    return readFloating(begin, end, out);
}

std::string notANumberMessage(const char* begin, const char* end, unsigned lineNumber)
{
    if (end > begin && end[-1] == '\r')
        --end;
    // The field is quoted on one readable line: control characters (a NUL
    // would cut the message short) and a leading byte order mark, which no
    // terminal shows, are written as \xNN, and a long field is cut.
    constexpr std::size_t kShown = 40;
    static const char kHex[] = "0123456789abcdef";
    const bool mark = end - begin >= 3 && std::string(begin, begin + 3) == "\xef\xbb\xbf";
    std::string shown;
    for (const char* p = begin; p < end; ++p) {
        // Cut after kShown bytes, but not inside a UTF-8 character.
        if (static_cast<std::size_t>(p - begin) >= kShown && (*p & 0xc0) != 0x80) {
            shown += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || (mark && p - begin < 3)) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        } else {
            shown += *p;
        }
    }
    return "Field '" + shown + "' on line " + std::to_string(lineNumber) + " is not a number";
}

}  // namespace parse
}  // namespace velmora
