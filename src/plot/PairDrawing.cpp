// The pair figure: one scatter panel per gene pair, gene i against gene j, with y = x.
#include "plot/CairoHandles.h"
#include "plot/Drawing.h"
#include "plot/Marks.h"
#include "plot/Text.h"
#include "plot/Ticks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace velmora {
namespace plot {

namespace {

// The default room of one panel and of the shared legend above the grid, at scale 1.
constexpr double kCellWidth = 460, kCellHeight = 450, kLegendBand = 36;
// A default figure of many panels is shrunk to stay within this on its longer side.
constexpr double kLongestDefault = 6000;
constexpr unsigned kTextColour = 0x222222;
constexpr double kLegendSize = 11;  // the legend's font size at scale 1

struct Grid {
    unsigned cols = 1, rows = 1;
};

// About square, columns first: ceil(sqrt(K)) columns.
Grid gridFor(std::size_t panels)
{
    Grid grid;
    while (static_cast<std::size_t>(grid.cols) * grid.cols < panels) ++grid.cols;
    grid.rows =
        static_cast<unsigned>((std::max<std::size_t>(panels, 1) + grid.cols - 1) / grid.cols);
    return grid;
}

bool drawn(const PairPanel& panel, std::size_t i)
{
    return (panel.cls[i] == 0 || panel.cls[i] == 1) && std::isfinite(panel.x[i]) &&
           std::isfinite(panel.y[i]);
}

struct ClassSizes {
    unsigned long size[2] = {0, 0};
    bool operator==(const ClassSizes& other) const
    {
        return size[0] == other.size[0] && size[1] == other.size[1];
    }
};

ClassSizes classSizes(const PairPanel& panel)
{
    ClassSizes sizes;
    for (int c : panel.cls)
        if (c == 0 || c == 1) ++sizes.size[c];
    return sizes;
}

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

// The legend of the figure or of one panel, at scale s.
LegendStyle legendStyle(double s)
{
    LegendStyle style;
    style.fontSize = kLegendSize * s;
    style.markRadius = 4 * s;
    style.lineWidth = 0.8 * s;
    return style;
}

// How the figure is split: a legend band on top (when every panel has the same class sizes,
// else each panel shows its own) and a grid of equal cells below it.
struct FigureLayout {
    double scale = 1;
    bool sharedLegend = true;
    double legendBand = 0;
    Grid grid;
    double cellW = 0, cellH = 0;
};

FigureLayout figureLayout(const PairFigure& figure, unsigned width, unsigned height)
{
    FigureLayout layout;
    layout.grid = gridFor(figure.panels.size());
    const double natural = std::min(width / (layout.grid.cols * kCellWidth),
                                    height / (layout.grid.rows * kCellHeight + kLegendBand));
    layout.scale = std::min(std::max(natural, 0.5), 4.0);
    for (const PairPanel& panel : figure.panels)
        layout.sharedLegend =
            layout.sharedLegend && classSizes(panel) == classSizes(figure.panels[0]);
    layout.legendBand = layout.sharedLegend ? kLegendBand * layout.scale : 0;
    layout.cellW = width / static_cast<double>(layout.grid.cols);
    layout.cellH = std::max(0.0, (height - layout.legendBand) / layout.grid.rows);
    return layout;
}

Rect cellOf(const FigureLayout& layout, std::size_t index)
{
    const std::size_t col = index % layout.grid.cols, row = index / layout.grid.cols;
    return Rect{static_cast<double>(col) * layout.cellW,
                layout.legendBand + static_cast<double>(row) * layout.cellH, layout.cellW,
                layout.cellH};
}

std::string panelTitle(const PairPanel& panel, std::size_t index, std::size_t count)
{
    std::string title = count > 1 ? "Pair " + std::to_string(index + 1) + " \u00B7 " : "";
    return title + "Primary " + fourDecimals(panel.primary) + " \u00B7 Secondary " +
           fourDecimals(panel.secondary) + " \u00B7 Error rate " + fourDecimals(panel.errorRate);
}

// Round ticks for an axis of length side, coarsened until the labels along x leave a gap.
Ticks axisTicks(cairo_t* cr, const AxisRange& range, double side, double scale)
{
    const double wanted = side / (50 * scale);
    Ticks ticks = roundTicks(range, static_cast<unsigned>(std::min(std::max(wanted, 2.0), 10.0)));
    const double perStep = side / (range.hi * 0.5 - range.lo * 0.5) * 0.5;
    for (int i = 0; i < 12; ++i) {
        const double spacing = ticks.step * perStep;
        if (spacing >= widestText(cr, tickLabels(ticks)) + 6 * scale) break;
        Ticks coarser = coarserTicks(range, ticks);
        if (coarser.values.size() < 2) break;
        ticks = coarser;
    }
    return ticks;
}

struct PanelLayout {
    PanelFrame frame;
    Ticks ticks;
    std::vector<std::string> labels;
    FittedText title, xTitle, yTitle;
    Rect cell;
    double scale = 1;
    double tickSize = 10, axisSize = 11.5, titleSize = 12.5, legendSize = 11;
    double tickLength = 4, labelGap = 3, labelWidth = 0;
    double titleBaseline = 0, legendMiddle = 0;
    LineMetrics tickLine, axisLine;
};

PanelLayout layoutPanel(cairo_t* cr, const PairPanel& panel, std::size_t index, std::size_t count,
                        const Rect& cell, double s, bool ownLegend)
{
    PanelLayout layout;
    layout.cell = cell;
    layout.scale = s;
    layout.tickSize = 10 * s;
    layout.axisSize = 11.5 * s;
    layout.titleSize = 12.5 * s;
    layout.legendSize = kLegendSize * s;
    layout.tickLength = 4 * s;
    layout.labelGap = 3 * s;
    const double pad = 10 * s, gap = 6 * s;

    layout.title = fitText(cr, cleanText(panelTitle(panel, index, count)), layout.titleSize,
                           0.6 * layout.titleSize, cell.w - 2 * pad, true);
    const LineMetrics titleLine = lineMetrics(cr);
    layout.titleBaseline = cell.y + pad + titleLine.ascent;
    double top = pad + titleLine.height() + gap;
    if (ownLegend) {
        setFont(cr, layout.legendSize);
        const LineMetrics legendLine = lineMetrics(cr);
        layout.legendMiddle = cell.y + top + legendLine.height() / 2;
        top += legendLine.height() + gap;
    }
    setFont(cr, layout.tickSize);
    layout.tickLine = lineMetrics(cr);
    setFont(cr, layout.axisSize);
    layout.axisLine = lineMetrics(cr);
    const double bottom = layout.tickLength + layout.labelGap + layout.tickLine.height() + gap +
                          layout.axisLine.height() + pad;
    const double right = 1.5 * pad;

    // Both axes span the drawn points' x and y values together.
    double lo = 0, hi = 0;
    bool any = false;
    for (std::size_t i = 0; i < panel.cls.size(); ++i) {
        if (!drawn(panel, i)) continue;
        const double a = std::min(panel.x[i], panel.y[i]), b = std::max(panel.x[i], panel.y[i]);
        lo = any ? std::min(lo, a) : a;
        hi = any ? std::max(hi, b) : b;
        any = true;
    }
    const AxisRange range = any ? paddedRange(lo, hi) : AxisRange{0, 1};
    layout.frame.lo = range.lo;
    layout.frame.hi = range.hi;

    // The y tick labels take room on the left, and how many there are depends on the room
    // left: the second pass settles it.
    for (int pass = 0; pass < 2; ++pass) {
        const double left = pad + layout.axisLine.height() + gap + layout.labelWidth +
                            layout.labelGap + layout.tickLength;
        const double availW = cell.w - left - right, availH = cell.h - top - bottom;
        const double side = std::max(1.0, std::min(availW, availH));
        layout.frame.side = side;
        layout.frame.left = cell.x + left + std::max(0.0, availW - side) / 2;
        layout.frame.top = cell.y + top + std::max(0.0, availH - side) / 2;
        setFont(cr, layout.tickSize);
        layout.ticks = axisTicks(cr, range, side, s);
        layout.labels = tickLabels(layout.ticks);
        layout.labelWidth = widestText(cr, layout.labels);
    }
    const double side = layout.frame.side;
    layout.xTitle =
        fitText(cr, cleanText(panel.xName), layout.axisSize, 0.7 * layout.axisSize, side);
    layout.yTitle =
        fitText(cr, cleanText(panel.yName), layout.axisSize, 0.7 * layout.axisSize, side);
    return layout;
}

void drawPanel(cairo_t* cr, const PairPanel& panel, const PanelLayout& layout, bool ownLegend)
{
    const PanelFrame& f = layout.frame;
    const double s = layout.scale;
    const double bottom = f.top + f.side, right = f.left + f.side;

    cairo_set_line_width(cr, 0.8 * s);
    setColour(cr, colourOf(0xE4E4E4));
    for (double v : layout.ticks.values) {
        addLine(cr, f.figureX(v), f.top, f.figureX(v), bottom);
        addLine(cr, f.left, f.figureY(v), right, f.figureY(v));
    }
    cairo_stroke(cr);

    // y = x: the square's diagonal, as both axes span the same range.
    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.side, f.side);
    cairo_clip(cr);
    const double dashes[2] = {5 * s, 4 * s};
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_set_line_width(cr, 1.2 * s);
    setColour(cr, colourOf(0x666666));
    addLine(cr, f.figureX(f.lo), f.figureY(f.lo), f.figureX(f.hi), f.figureY(f.hi));
    cairo_stroke(cr);
    cairo_restore(cr);

    std::size_t points = 0;
    for (std::size_t i = 0; i < panel.cls.size(); ++i) points += drawn(panel, i) ? 1 : 0;
    const double radius = (points > 500 ? 3.0 : 4.0) * s;
    for (std::size_t i = 0; i < panel.cls.size(); ++i)
        if (drawn(panel, i))
            drawMarker(cr, panel.cls[i], f.figureX(panel.x[i]), f.figureY(panel.y[i]), radius,
                       0.8 * s);

    setColour(cr, colourOf(0x333333));
    cairo_set_line_width(cr, 1.0 * s);
    cairo_rectangle(cr, f.left, f.top, f.side, f.side);
    for (double v : layout.ticks.values) {
        addLine(cr, f.figureX(v), bottom, f.figureX(v), bottom + layout.tickLength);
        addLine(cr, f.left, f.figureY(v), f.left - layout.tickLength, f.figureY(v));
    }
    cairo_stroke(cr);

    setColour(cr, colourOf(kTextColour));
    setFont(cr, layout.tickSize);
    for (std::size_t t = 0; t < layout.labels.size(); ++t) {
        const double v = layout.ticks.values[t];
        showText(cr, layout.labels[t], f.figureX(v), bottom + layout.tickLength + layout.labelGap,
                 Align::Centre, Anchor::Top);
        showText(cr, layout.labels[t], f.left - layout.tickLength - layout.labelGap, f.figureY(v),
                 Align::End, Anchor::Middle);
    }

    const double gap = 6 * s;
    setFont(cr, layout.xTitle.size);
    showText(cr, layout.xTitle.text, f.left + f.side / 2,
             bottom + layout.tickLength + layout.labelGap + layout.tickLine.height() + gap,
             Align::Centre, Anchor::Top);
    setFont(cr, layout.yTitle.size);
    const double yTitleX = f.left - layout.tickLength - layout.labelGap - layout.labelWidth - gap -
                           lineMetrics(cr).descent;
    showTextUpwards(cr, layout.yTitle.text, yTitleX, f.top + f.side / 2, Align::Centre,
                    Anchor::Baseline);

    setFont(cr, layout.title.size, true);
    showText(cr, layout.title.text, layout.cell.x + layout.cell.w / 2, layout.titleBaseline,
             Align::Centre, Anchor::Baseline);

    if (ownLegend) {
        const ClassSizes sizes = classSizes(panel);
        drawLegend(cr, sizes.size, layout.cell.x + layout.cell.w / 2, layout.legendMiddle,
                   layout.cell.w - 20 * s, legendStyle(s));
    }
}

}  // namespace

double PanelFrame::figureX(double x) const { return left + side * AxisRange{lo, hi}.fraction(x); }

double PanelFrame::figureY(double y) const
{
    return top + side * (1 - AxisRange{lo, hi}.fraction(y));
}

void checkPanels(const PairFigure& figure)
{
    for (std::size_t p = 0; p < figure.panels.size(); ++p) {
        const PairPanel& panel = figure.panels[p];
        if (panel.x.size() != panel.cls.size() || panel.y.size() != panel.cls.size())
            throw std::runtime_error("plot: pair " + std::to_string(p + 1) + " has " +
                                     std::to_string(panel.x.size()) + " x values, " +
                                     std::to_string(panel.y.size()) + " y values and " +
                                     std::to_string(panel.cls.size()) + " classes");
    }
}

void defaultSize(const PairFigure& figure, unsigned& width, unsigned& height)
{
    const Grid grid = gridFor(figure.panels.size());
    double w = grid.cols * kCellWidth, h = grid.rows * kCellHeight + kLegendBand;
    const double shrink = std::min(1.0, kLongestDefault / std::max(w, h));
    width = static_cast<unsigned>(std::max(1.0, std::round(w * shrink)));
    height = static_cast<unsigned>(std::max(1.0, std::round(h * shrink)));
}

void drawPairFigure(cairo_t* cr, const PairFigure& figure, unsigned width, unsigned height)
{
    checkPanels(figure);
    startFigure(cr, width, height);
    const FigureLayout layout = figureLayout(figure, width, height);
    if (layout.sharedLegend && !figure.panels.empty()) {
        const double s = layout.scale;
        drawLegend(cr, classSizes(figure.panels[0]).size, width / 2.0, layout.legendBand * 0.55,
                   width - 20 * s, legendStyle(s));
    }
    for (std::size_t p = 0; p < figure.panels.size(); ++p) {
        const PanelLayout panel =
            layoutPanel(cr, figure.panels[p], p, figure.panels.size(), cellOf(layout, p),
                        layout.scale, !layout.sharedLegend);
        drawPanel(cr, figure.panels[p], panel, !layout.sharedLegend);
    }
}

std::vector<PanelFrame> pairPanelFrames(const PairFigure& figure)
{
    checkPanels(figure);
    unsigned width, height;
    resolvedSize(figure, width, height);
    SurfaceHandle surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    throwOnFailure(cairo_surface_status(surface.get()), "measure the figure");
    ContextHandle cr = contextFor(surface.get());
    startFigure(cr.get(), width, height);
    const FigureLayout layout = figureLayout(figure, width, height);
    std::vector<PanelFrame> frames;
    for (std::size_t p = 0; p < figure.panels.size(); ++p)
        frames.push_back(layoutPanel(cr.get(), figure.panels[p], p, figure.panels.size(),
                                     cellOf(layout, p), layout.scale, !layout.sharedLegend)
                             .frame);
    return frames;
}

}  // namespace plot
}  // namespace velmora
