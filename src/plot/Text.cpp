/*
 * Cleans, measures, fits and shows the text of the figures through cairo's text calls. Widths and
 * line heights come from the font currently set on the context, so prepareText and then setFont
 * have to run before anything is measured or shown. fitText leaves the context at the size it
 * settled on, so its result can be shown straight away. Cutting text works on whole UTF-8 code
 * points and expects valid input, which cleanText provides.
 */
#include "plot/Text.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {
namespace plot {

namespace {

// In radians, as cairo_rotate takes its angle.
constexpr double kQuarterTurn = 1.57079632679489661923;

// Length of the valid UTF-8 sequence at text[i], or 0 (overlong forms, surrogates and code
// points past U+10FFFF are not valid).
std::size_t sequenceLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t n;
    unsigned cp;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII
    // characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; testing this first keeps the loop
    // below inside the string.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: E2 80 A6 starts as 0x2, becomes 0x80 and then
        // 0x2026, the ellipsis.
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // These cases have well-formed bytes but a forbidden value: E0 80 AF decodes to 0x2F, which
    // fits in one byte, and ED A0 80 to the surrogate 0xD800.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Byte offset of each code point of valid UTF-8 text, and the end.
std::vector<std::size_t> codePointStarts(const std::string& text)
{
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    while (i < text.size()) {
        starts.push_back(i);
        // An invalid byte has length 0 and is stepped over as one unit, so the loop still ends.
        i += std::max<std::size_t>(1, sequenceLength(text, i));
    }
    starts.push_back(text.size());
    return starts;
}

}  // namespace

// With hinting off, text widths scale in proportion to the font size, which fitText relies on when
// it computes a smaller size in one step.
void prepareText(cairo_t* cr)
{
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

void setFont(cairo_t* cr, double size, bool bold)
{
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // A zero or negative size would make the font matrix singular.
    cairo_set_font_size(cr, std::max(size, 0.01));
}

std::string cleanText(const std::string& text)
{
    std::string clean;
    clean.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequenceLength(text, i);
        const unsigned char b0 = static_cast<unsigned char>(text[i]);
        if (n == 0 || b0 < 0x20 || b0 == 0x7F) {
            clean += '?';
            i += 1;
        } else {
            clean.append(text, i, n);
            i += n;
        }
    }
    return clean;
}

std::size_t codePoints(const std::string& text) { return codePointStarts(text).size() - 1; }

// Keeps keep code points, the odd one at the front: "abcdefgh" with keep 5 becomes "abc…gh". Text
// at most one code point longer than keep is returned whole, since the ellipsis would take the
// place of a single character.
std::string shortened(const std::string& text, std::size_t keep)
{
    const std::vector<std::size_t> starts = codePointStarts(text);
    const std::size_t count = starts.size() - 1;
    if (count <= keep + 1) return text;
    const std::size_t head = (keep + 1) / 2, tail = keep - head;
    return text.substr(0, starts[head]) + "\u2026" + text.substr(starts[count - tail]);
}

double textWidth(cairo_t* cr, const std::string& text)
{
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    // The advance, unlike the inked width, includes leading and trailing spaces.
    return extents.x_advance;
}

double widestText(cairo_t* cr, const std::vector<std::string>& texts)
{
    double width = 0;
    for (const std::string& text : texts) width = std::max(width, textWidth(cr, text));
    return width;
}

LineMetrics lineMetrics(cairo_t* cr)
{
    cairo_font_extents_t extents;
    cairo_font_extents(cr, &extents);
    return LineMetrics{extents.ascent, extents.descent};
}

// Tries the full size, then a smaller one down to minSize, and only then cuts out the middle of
// the text.
FittedText fitText(cairo_t* cr, const std::string& text, double size, double minSize,
                   double maxWidth, bool bold)
{
    // Without this, a minimum above the wanted size would enlarge the text.
    minSize = std::min(minSize, size);
    setFont(cr, size, bold);
    FittedText fitted{text, size, textWidth(cr, text)};
    if (fitted.width <= maxWidth) return fitted;
    // Unhinted advances grow in proportion to the size.
    const double scaled = maxWidth > 0 ? size * maxWidth / fitted.width : 0;
    fitted.size = std::max(minSize, scaled);
    setFont(cr, fitted.size, bold);
    fitted.width = textWidth(cr, text);
    // The small tolerance stops rounding in the scaled size from shortening text that fits
    // exactly.
    if (fitted.width <= maxWidth * (1 + 1e-9)) return fitted;
    // The longest middle-shortened form that fits; the ellipsis alone when none does.
    std::size_t low = 0, high = codePoints(text);
    // Bisection: high is a count known not to fit, at first the whole text, and low is the largest
    // count found to fit, or 0.
    while (low + 1 < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (textWidth(cr, shortened(text, mid)) <= maxWidth)
            low = mid;
        else
            high = mid;
    }
    fitted.text = shortened(text, low);
    fitted.width = textWidth(cr, fitted.text);
    return fitted;
}

void showText(cairo_t* cr, const std::string& text, double x, double y, Align align, Anchor anchor)
{
    if (text.empty()) return;
    const double width = textWidth(cr, text);
    if (align == Align::Centre)
        x -= width / 2;
    else if (align == Align::End)
        x -= width;
    const LineMetrics line = lineMetrics(cr);
    // The baseline moves down so that the line's box is centred on y: with ascent 12 and descent 4
    // it lies at y + 4, and the box runs from y - 8 to y + 8.
    if (anchor == Anchor::Middle)
        y += (line.ascent - line.descent) / 2;
    else if (anchor == Anchor::Top)
        y += line.ascent;
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
    // Showing text leaves a current point behind its end; dropping it keeps a later line_to from
    // starting there.
    cairo_new_path(cr);
}

void showTextUpwards(cairo_t* cr, const std::string& text, double x, double y, Align align,
                     Anchor anchor)
{
    cairo_save(cr);
    // Moving the origin to (x, y) first makes the text turn about its own anchor point. The
    // negative angle is anticlockwise because y grows downwards, so the alignment applies along
    // the upward direction.
    cairo_translate(cr, x, y);
    cairo_rotate(cr, -kQuarterTurn);
    showText(cr, text, 0, 0, align, anchor);
    cairo_restore(cr);
}

}  // namespace plot
}  // namespace velmora
