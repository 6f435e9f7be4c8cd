#include "plot/Marks.h"

#include "plot/Plot.h"
#include "plot/Text.h"

#include <algorithm>

namespace velmora {
namespace plot {

namespace {

constexpr double kFullTurn = 6.28318530717958647692;
// A triangle of half-width 1.15 r has about the circle's area, so neither class looks bigger.
constexpr double kTriangleScale = 1.15;

// Okabe-Ito blue and orange: apart in hue for colour-blind readers, and far apart in
// lightness (CIE L* about 46 and 71) so that they stay apart in greyscale.
constexpr unsigned kFill[2] = {0x0072B2, 0xE69F00};
constexpr unsigned kEdge[2] = {0x00446B, 0x8A5F00};

}  // namespace

std::uint32_t classColour(int c) { return kFill[c == 0 ? 0 : 1]; }

Colour colourOf(unsigned rgb)
{
    return Colour{((rgb >> 16) & 0xFFu) / 255.0, ((rgb >> 8) & 0xFFu) / 255.0,
                  (rgb & 0xFFu) / 255.0};
}

void setColour(cairo_t* cr, Colour colour)
{
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
}

void addLine(cairo_t* cr, double x0, double y0, double x1, double y1)
{
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
}

Colour classFill(int c) { return colourOf(kFill[c == 0 ? 0 : 1]); }

Colour classEdge(int c) { return colourOf(kEdge[c == 0 ? 0 : 1]); }

std::string classLabel(int c, unsigned long size)
{
    return std::string(c == 0 ? "Class1" : "Class2") + " (n = " + std::to_string(size) + ")";
}

void drawMarker(cairo_t* cr, int c, double x, double y, double r, double lineWidth)
{
    cairo_new_path(cr);
    if (c == 0) {
        cairo_arc(cr, x, y, r, 0, kFullTurn);
    } else {
        const double h = r * kTriangleScale;
        cairo_move_to(cr, x, y - h);
        cairo_line_to(cr, x + h, y + h);
        cairo_line_to(cr, x - h, y + h);
    }
    cairo_close_path(cr);
    setColour(cr, classFill(c));
    cairo_fill_preserve(cr);
    setColour(cr, classEdge(c));
    cairo_set_line_width(cr, lineWidth);
    cairo_stroke(cr);
}

void drawLegend(cairo_t* cr, const unsigned long sizes[2], double centreX, double middleY,
                double maxWidth, const LegendStyle& style)
{
    const std::string labels[2] = {classLabel(0, sizes[0]), classLabel(1, sizes[1])};
    // Widths at the style's size; everything shrinks together when the row does not fit.
    double scale = 1;
    double width = 0;
    for (int pass = 0; pass < 2; ++pass) {
        setFont(cr, style.fontSize * scale);
        const double mark = 2 * style.markRadius * scale, gap = 0.5 * style.fontSize * scale;
        width = 2 * (mark + gap) + textWidth(cr, labels[0]) + textWidth(cr, labels[1]) +
                2 * style.fontSize * scale;
        if (pass == 0 && width > maxWidth && maxWidth > 0)
            scale = std::max(0.5, maxWidth / width);
        else
            break;
    }
    setFont(cr, style.fontSize * scale);
    const double r = style.markRadius * scale, gap = 0.5 * style.fontSize * scale;
    double x = centreX - width / 2;
    for (int c = 0; c < 2; ++c) {
        if (style.swatch == Swatch::Marker) {
            drawMarker(cr, c, x + r, middleY, r, style.lineWidth * scale);
        } else {
            cairo_new_path(cr);
            cairo_rectangle(cr, x, middleY - r, 2 * r, 2 * r);
            setColour(cr, classFill(c));
            cairo_fill_preserve(cr);
            setColour(cr, classEdge(c));
            cairo_set_line_width(cr, style.lineWidth * scale);
            cairo_stroke(cr);
        }
        x += 2 * r + gap;
        setColour(cr, colourOf(0x222222));
        showText(cr, labels[c], x, middleY, Align::Start, Anchor::Middle);
        x += textWidth(cr, labels[c]) + 2 * style.fontSize * scale;
    }
}

}  // namespace plot
}  // namespace velmora
