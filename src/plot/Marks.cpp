#include "plot/Marks.h"

#include "plot/Text.h"

#include <algorithm>

namespace velmora {
namespace plot {

namespace {

constexpr double kFullTurn = 6.28318530717958647692;
// A triangle of half-width 1.15 r has about the circle's area, so neither class looks bigger;
// so has a diamond of half-diagonal 1.25 r.
constexpr double kTriangleScale = 1.15;
constexpr double kDiamondScale = 1.25;

// Okabe-Ito blue and orange: apart in hue for colour-blind readers, and far apart in
// lightness (CIE L* about 46 and 71) so that they stay apart in greyscale; samples of unknown
// class in a neutral grey (L* about 60) that neither class uses, with a shape of their own.
constexpr unsigned kFill[3] = {0x0072B2, 0xE69F00, 0x8C8C8C};
constexpr unsigned kEdge[3] = {0x00446B, 0x8A5F00, 0x3C3C3C};
// A vote of 0.5: a light grey (L* about 89), apart from both classes' fills in greyscale too.
constexpr unsigned kTie = 0xDCDCDC;

int colourIndex(int c) { return c == 0 ? 0 : c == kUnknownLabel ? 2 : 1; }

}  // namespace

std::uint32_t classColour(int c) { return kFill[colourIndex(c)]; }

std::uint32_t tieColour() { return kTie; }

std::string className(const ClassNames& names, int c)
{
    if (c != 0 && c != 1) return "unknown label";
    std::string name = cleanText(names[c]);
    if (name.empty() || name == std::to_string(c)) return "label " + std::to_string(c);
    return name;
}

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

Colour classFill(int c) { return colourOf(kFill[colourIndex(c)]); }

Colour classEdge(int c) { return colourOf(kEdge[colourIndex(c)]); }

std::string classLabel(const ClassNames& names, int c, unsigned long size)
{
    return className(names, c) + " (" + std::to_string(size) +
           (size == 1 ? " sample)" : " samples)");
}

Shape shapeOf(int c) { return c == 0 ? Shape::Circle : c == 1 ? Shape::Triangle : Shape::Diamond; }

void drawShape(cairo_t* cr, Shape shape, Colour fill, Colour edge, double x, double y, double r,
               double lineWidth)
{
    cairo_new_path(cr);
    switch (shape) {
    case Shape::Circle:
        cairo_arc(cr, x, y, r, 0, kFullTurn);
        break;
    case Shape::Triangle: {
        const double h = r * kTriangleScale;
        cairo_move_to(cr, x, y - h);
        cairo_line_to(cr, x + h, y + h);
        cairo_line_to(cr, x - h, y + h);
        break;
    }
    case Shape::Diamond: {
        const double h = r * kDiamondScale;
        cairo_move_to(cr, x, y - h);
        cairo_line_to(cr, x + h, y);
        cairo_line_to(cr, x, y + h);
        cairo_line_to(cr, x - h, y);
        break;
    }
    case Shape::Box:
        cairo_rectangle(cr, x - r, y - r, 2 * r, 2 * r);
        break;
    }
    cairo_close_path(cr);
    setColour(cr, fill);
    cairo_fill_preserve(cr);
    setColour(cr, edge);
    cairo_set_line_width(cr, lineWidth);
    cairo_stroke(cr);
}

void drawMarker(cairo_t* cr, int c, double x, double y, double r, double lineWidth)
{
    drawShape(cr, shapeOf(c), classFill(c), classEdge(c), x, y, r, lineWidth);
}

LegendEntry classEntry(const ClassNames& names, int c, unsigned long size)
{
    return LegendEntry{shapeOf(c), classFill(c), classEdge(c), classLabel(names, c, size)};
}

void drawLegend(cairo_t* cr, const std::vector<LegendEntry>& entries, double centreX,
                double middleY, double maxWidth, const LegendStyle& style)
{
    // Widths at the style's size; everything shrinks together when the row does not fit.
    const auto rowWidth = [&](double scale) {
        setFont(cr, style.fontSize * scale);
        const double mark = 2 * style.markRadius * scale, gap = 0.5 * style.fontSize * scale;
        double width = 0;
        for (std::size_t e = 0; e < entries.size(); ++e)
            width += mark + gap + textWidth(cr, entries[e].text) +
                     (e + 1 < entries.size() ? 2 * style.fontSize * scale : 0);
        return width;
    };
    double scale = 1;
    double width = rowWidth(scale);
    if (width > maxWidth && maxWidth > 0) {
        scale = std::max(0.5, maxWidth / width);
        width = rowWidth(scale);
    }
    setFont(cr, style.fontSize * scale);
    const double r = style.markRadius * scale, gap = 0.5 * style.fontSize * scale;
    double x = centreX - width / 2;
    for (const LegendEntry& entry : entries) {
        drawShape(cr, entry.shape, entry.fill, entry.edge, x + r, middleY, r,
                  style.lineWidth * scale);
        x += 2 * r + gap;
        setColour(cr, colourOf(0x222222));
        showText(cr, entry.text, x, middleY, Align::Start, Anchor::Middle);
        x += textWidth(cr, entry.text) + 2 * style.fontSize * scale;
    }
}

}  // namespace plot
}  // namespace velmora
