// The figures drawn onto a cairo context; the surface (and so the file format) is the caller's.
// Each panel draws into a cell of the figure: the pair scatter and the ROC curve share the
// square axes, the vote panel and the triplet bars have their own layout.
#pragma once

#include "plot/Marks.h"
#include "plot/Plot.h"
#include "plot/Text.h"
#include "plot/Ticks.h"

#include <cairo.h>

#include <string>
#include <vector>

namespace velmora {
namespace plot {

constexpr unsigned kTextColour = 0x222222;

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

/// Throws std::runtime_error (one line) when a panel's x, y and cls differ in length, when the
/// votes, the calls or the out-of-fold votes do not match the samples.
void checkPanels(const PairFigure& figure);
void checkOutOfFold(const OutOfFoldVotes& votes);

/// width and height with each 0 replaced by the figure's default.
template <class Figure>
void resolvedSize(const Figure& figure, unsigned& width, unsigned& height)
{
    unsigned w = 0, h = 0;
    defaultSize(figure, w, h);
    width = figure.width != 0 ? figure.width : w;
    height = figure.height != 0 ? figure.height : h;
}

/// Draws the whole figure, background included, into the rectangle (0, 0, width, height);
/// geometry, when not null, receives where the panels drew their data.
void drawPairFigure(cairo_t* cr, const PairFigure& figure, unsigned width, unsigned height,
                    FigureGeometry* geometry = nullptr);
void drawTripletFigure(cairo_t* cr, const TripletFigure& figure, unsigned width, unsigned height,
                       FigureGeometry* geometry = nullptr);

/// Sets up a context for drawing a figure: white background, text options.
void startFigure(cairo_t* cr, unsigned width, unsigned height);

/// "0.1234" (four decimals), "nan", "inf"; an exponent for magnitudes of a billion and more.
std::string fourDecimals(double v);
/// Four significant digits without an exponent up to a billion, at most four decimals and none
/// for 1000 and more: "220.6", "11599", "0.5000".
std::string fourDigits(double v);

/// A square panel with axes in a cell: a title on top, optionally room for a legend row under
/// it, the square with ticks and axis titles below.
struct SquareLayout {
    PanelFrame frame;
    Ticks ticks;
    std::vector<std::string> labels;
    /// The title on one line, or on two (secondTitle) when one line would shrink it much.
    FittedText title, secondTitle, xTitle, yTitle;
    Rect cell;
    double scale = 1;
    double tickSize = 10, axisSize = 11.5, titleSize = 12.5;
    double tickLength = 4, labelGap = 3, labelWidth = 0;
    double titleBaseline = 0, titleStep = 0, legendMiddle = 0;
    LineMetrics tickLine, axisLine;
};
SquareLayout layoutSquare(cairo_t* cr, const std::string& title, const std::string& xTitle,
                          const std::string& yTitle, const AxisRange& range, const Rect& cell,
                          double scale, bool legendRow);
/// The grid lines at the ticks, under the data.
void drawSquareGrid(cairo_t* cr, const SquareLayout& layout);
/// The frame, ticks, tick labels, axis titles and the title, over the data.
void drawSquareAxes(cairo_t* cr, const SquareLayout& layout);

/// The vote panel of a pair figure with votes, in cell; returns where its cells are.
Box drawVotePanel(cairo_t* cr, const PairFigure& figure, const Rect& cell, double scale);
/// The samples in the order the vote panel draws them: label 0, label 1, then unknown labels,
/// each by vote sum (a vote that is not a number counts 0.5) from low to high, ties in sample
/// order; samples of other classes are left out.
std::vector<std::size_t> voteOrder(const std::vector<int>& cls,
                                   const std::vector<std::vector<double>>& votes);

/// The ROC panel of out-of-fold votes in cell; returns its square.
PanelFrame drawRocPanel(cairo_t* cr, const OutOfFoldVotes& votes, const ClassNames& names,
                        const Rect& cell, double scale);

/// A white, slightly transparent box behind a label, so that it reads over grid lines and
/// points.
void drawLabelBackground(cairo_t* cr, double x, double y, double w, double h, double radius);

}  // namespace plot
}  // namespace velmora
