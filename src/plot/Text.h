// Text on a figure: DejaVu Sans with unhinted metrics, so that a figure lays out the same on
// every surface, and helpers that fit a text into the room it has.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {
namespace plot {

/// Sets the font options every figure draws with (unhinted metrics and outlines).
void prepareText(cairo_t* cr);
/// DejaVu Sans at size (figure units).
void setFont(cairo_t* cr, double size, bool bold = false);

/// text with each byte that is not part of valid UTF-8, and each control character, as '?'.
std::string cleanText(const std::string& text);
/// The number of code points of valid UTF-8 text.
std::size_t codePoints(const std::string& text);
/// Valid UTF-8 text cut to keep code points around a middle ellipsis (unchanged when it has
/// no more than keep + 1); the start and the end of gene names tell them apart best.
std::string shortened(const std::string& text, std::size_t keep);

/// Advance width of valid UTF-8 text in the current font.
double textWidth(cairo_t* cr, const std::string& text);

/// The largest advance width among texts in the current font.
double widestText(cairo_t* cr, const std::vector<std::string>& texts);

struct LineMetrics {
    double ascent = 0, descent = 0;
    double height() const { return ascent + descent; }
};
/// Ascent and descent of the current font.
LineMetrics lineMetrics(cairo_t* cr);

struct FittedText {
    std::string text;
    double size = 0;
    double width = 0;
};
/// Valid UTF-8 text at the largest size in [minSize, size] at which it fits maxWidth; if it
/// does not fit at minSize, shortened in the middle until it does.
FittedText fitText(cairo_t* cr, const std::string& text, double size, double minSize,
                   double maxWidth, bool bold = false);

enum class Align { Start, Centre, End };
enum class Anchor { Baseline, Middle, Top };
/// Draws text in the current font, x placed by align and y by anchor.
void showText(cairo_t* cr, const std::string& text, double x, double y, Align align, Anchor anchor);
/// The same, turned a quarter to read upwards around (x, y).
void showTextUpwards(cairo_t* cr, const std::string& text, double x, double y, Align align,
                     Anchor anchor);

}  // namespace plot
}  // namespace velmora
