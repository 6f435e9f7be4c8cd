// What a figure marks its classes with: colours, the two marker shapes and the legend.
#pragma once

#include <cairo.h>

#include <string>

namespace velmora {
namespace plot {

struct Colour {
    double r = 0, g = 0, b = 0;
};

/// 0xRRGGBB as a colour.
Colour colourOf(unsigned rgb);
void setColour(cairo_t* cr, Colour colour);

/// Adds the segment from (x0, y0) to (x1, y1) to the current path.
void addLine(cairo_t* cr, double x0, double y0, double x1, double y1);

/// Class c's fill and, darker, its outline.
Colour classFill(int c);
Colour classEdge(int c);

/// "Class1 (n = 95)".
std::string classLabel(int c, unsigned long size);

/// Class c's marker centred on (x, y): a circle of radius r for Class1, a triangle of about the
/// same area for Class2 (its bounding box centred on the point too).
void drawMarker(cairo_t* cr, int c, double x, double y, double r, double lineWidth);

enum class Swatch { Marker, Box };
struct LegendStyle {
    double fontSize = 11;
    double markRadius = 4;
    double lineWidth = 0.8;
    Swatch swatch = Swatch::Marker;
};
/// One row "mark Class1 (n = ..)   mark Class2 (n = ..)" centred on (centreX, middleY), its font
/// shrunk (to half at most) when the row is wider than maxWidth.
void drawLegend(cairo_t* cr, const unsigned long sizes[2], double centreX, double middleY,
                double maxWidth, const LegendStyle& style);

}  // namespace plot
}  // namespace velmora
