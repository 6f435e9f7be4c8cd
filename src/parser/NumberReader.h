// Number reading: a fast path that gives exactly what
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {
namespace parse {

/// Reads a number from the characters [begin, end) exactly as
/// `std::istringstream >> float` does in the "C" locale: the same
/// accept/reject decision and the same bits. Returns false when the stream
/// reads no number at all; an out-of-range value is a number (the stream
/// stores the largest finite value of the right sign) and is returned as such.
bool readNumber(const char* begin, const char* end, float& out);

/// What `std::istringstream >> float` in the "C" locale makes of field: false
/// when it reads no number; an out-of-range value, which the stream stores as
/// the largest finite value of the right sign, counts as a number. The
/// fields readNumber cannot read exactly on its own go here.
bool streamReadNumber(const std::string& field, float& out);

namespace detail {

// The powers of ten that are exact in a float, and the largest mantissa that is.
constexpr int kMaxExactPower = 10;
constexpr std::uint64_t kMaxExactMantissa = std::uint64_t(1) << 24;
constexpr float kExactPowers[kMaxExactPower + 1] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                                    1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An exact mantissa times or over an exact power of ten: one correctly
// rounded operation gives the correctly rounded value, as strtof does.
inline float exactValue(std::uint64_t mantissa, int exponent, bool negative)
{
    const float m = static_cast<float>(mantissa);
    const float value = exponent < 0 ? m / kExactPowers[-exponent] : m * kExactPowers[exponent];
    return negative ? -value : value;
}

}  // namespace detail

/// The common field, [sign] digits [. digits] up to a field delimiter (TAB or
/// comma) or end, with a mantissa and a power of ten that readNumber takes
/// the exact path for: reads it as readNumber does and returns where it ends.
/// Anything else returns null (readNumber decides). Inline: the parser calls
/// it for every value.
inline const char* readPlainNumber(const char* p, const char* end, float& out)
{
    using namespace detail;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    std::uint64_t mantissa = 0;
    std::ptrdiff_t digits = 0;
    const char* run = p;
    while (p < end && isDigit(*p)) mantissa = mantissa * 10 + std::uint64_t(*p++ - '0');
    digits = p - run;
    int fractionDigits = 0;
    if (p < end && *p == '.') {
        run = ++p;
        while (p < end && isDigit(*p)) mantissa = mantissa * 10 + std::uint64_t(*p++ - '0');
        fractionDigits = static_cast<int>(p - run);
        digits += fractionDigits;
    }
    if (digits == 0 || digits > 19 || (p < end && *p != '\t' && *p != ',') ||
        mantissa > kMaxExactMantissa || fractionDigits > kMaxExactPower)
        return nullptr;
    out = exactValue(mantissa, -fractionDigits, negative);
    return p;
}

}  // namespace parse
}  // namespace velmora
