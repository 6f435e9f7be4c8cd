// What a figure marks its classes with: colours, the marker shapes and the legend.
#pragma once

#include "plot/Plot.h"

#include <cairo.h>

#include <string>
#include <vector>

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

/// Class c's fill and, darker, its outline (c: 0, 1 or kUnknownLabel).
Colour classFill(int c);
Colour classEdge(int c);

/// "label 0 (95 samples)", "Normal (1 sample)".
std::string classLabel(const ClassNames& names, int c, unsigned long size);

enum class Shape { Circle, Triangle, Diamond, Box };

/// The marker of class c: a circle for class 0, a triangle for class 1, a diamond for an
/// unknown label, each of about the same area.
Shape shapeOf(int c);

/// A shape centred on (x, y) of radius r (a triangle's and a diamond's bounding box centred on
/// the point too), filled and outlined.
void drawShape(cairo_t* cr, Shape shape, Colour fill, Colour edge, double x, double y, double r,
               double lineWidth);
/// Class c's marker.
void drawMarker(cairo_t* cr, int c, double x, double y, double r, double lineWidth);

struct LegendEntry {
    Shape shape = Shape::Circle;
    Colour fill, edge;
    std::string text;
};
/// A marker entry of class c: its shape and colours, and classLabel.
LegendEntry classEntry(const ClassNames& names, int c, unsigned long size);

struct LegendStyle {
    double fontSize = 11;
    double markRadius = 4;
    double lineWidth = 0.8;
};
/// One row "mark text   mark text ..." centred on (centreX, middleY), its font shrunk (to half
/// at most) when the row is wider than maxWidth.
void drawLegend(cairo_t* cr, const std::vector<LegendEntry>& entries, double centreX,
                double middleY, double maxWidth, const LegendStyle& style);

}  // namespace plot
}  // namespace velmora
