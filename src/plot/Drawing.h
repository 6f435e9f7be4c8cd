// The two figures drawn onto a cairo context; the surface (and so the file format) is the
// caller's.
#pragma once

#include "plot/Plot.h"

#include <cairo.h>

namespace velmora {
namespace plot {

/// Throws std::runtime_error when a panel's x, y and cls differ in length.
void checkPanels(const PairFigure& figure);

/// width and height with each 0 replaced by the figure's default.
template <class Figure>
void resolvedSize(const Figure& figure, unsigned& width, unsigned& height)
{
    unsigned w = 0, h = 0;
    defaultSize(figure, w, h);
    width = figure.width != 0 ? figure.width : w;
    height = figure.height != 0 ? figure.height : h;
}

/// Draws the whole figure, background included, into the rectangle (0, 0, width, height).
void drawPairFigure(cairo_t* cr, const PairFigure& figure, unsigned width, unsigned height);
void drawTripletFigure(cairo_t* cr, const TripletFigure& figure, unsigned width, unsigned height);

/// Sets up a context for drawing a figure: white background, text options.
void startFigure(cairo_t* cr, unsigned width, unsigned height);

/// "0.1234" (four decimals), "nan", "inf"; an exponent for magnitudes of a billion and more.
std::string fourDecimals(double v);

}  // namespace plot
}  // namespace velmora
