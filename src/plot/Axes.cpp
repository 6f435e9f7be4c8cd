// The square axes of a pair panel and of the ROC panel: a title, the square with round ticks
// on both axes (one range for both), the axis titles.
#include "plot/Drawing.h"

#include <algorithm>

namespace velmora {
namespace plot {

namespace {

// Round ticks for an axis of length side, coarsened until the labels along x leave a gap.
Ticks axisTicks(cairo_t* cr, const AxisRange& range, double side, double scale)
{
    // About one tick per 50 scaled units, held between 2 and 10: a side of 300 at scale 1 asks for
    // 6.
    const double wanted = side / (50 * scale);
    Ticks ticks = roundTicks(range, static_cast<unsigned>(std::min(std::max(wanted, 2.0), 10.0)));
    // Figure units per data unit, that is side / (hi - lo). Halving both ends first keeps the
    // difference finite for ranges near the limits of double; from 0 to 10 on a side of 300 it is
    // 300 / 5 * 0.5 = 30.
    const double perStep = side / (range.hi * 0.5 - range.lo * 0.5) * 0.5;
    for (int i = 0; i < 12; ++i) {
        const double spacing = ticks.step * perStep;
        if (spacing >= widestText(cr, tickLabels(ticks)) + 6 * scale) break;
        Ticks coarser = coarserTicks(range, ticks);
        // Crowded labels are accepted rather than an axis with fewer than two ticks.
        if (coarser.values.size() < 2) break;
        ticks = coarser;
    }
    return ticks;
}

}  // namespace

double PanelFrame::figureX(double x) const { return left + side * AxisRange{lo, hi}.fraction(x); }

// Cairo's y grows downwards, so the fraction is turned round: 0 lies on the bottom edge, 1 on the
// top.
double PanelFrame::figureY(double y) const
{
    return top + side * (1 - AxisRange{lo, hi}.fraction(y));
}

// Measures and places everything without drawing; drawSquareGrid and drawSquareAxes work from the
// result. The titles and the legend row fix the top margin, the axis texts the bottom one, and the
// square goes into what remains. The font set on cr changes on the way.
SquareLayout layoutSquare(cairo_t* cr, const std::string& title, const std::string& xTitle,
                          const std::string& yTitle, const AxisRange& range, const Rect& cell,
                          double s, bool legendRow)
{
    SquareLayout layout;
    layout.cell = cell;
    layout.scale = s;
    layout.tickSize = 10 * s;
    layout.axisSize = 11.5 * s;
    layout.titleSize = 12.5 * s;
    layout.tickLength = 4 * s;
    layout.labelGap = 3 * s;
    const double pad = 10 * s, gap = 6 * s;

    const std::string text = cleanText(title);
    const double titleWidth = cell.w - 2 * pad;
    layout.title = fitText(cr, text, layout.titleSize, 0.6 * layout.titleSize, titleWidth, true);
    // A long title of parts ("Pair 2 · Primary ... · ...") that one line would shrink below
    // 85% goes on two lines, split at the separator nearest its middle.
    const std::string separator = " \u00B7 ";
    std::size_t split = std::string::npos;
    for (std::size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator, at + 1)) {
        // The distance of a separator from the middle, in bytes. The larger value comes first
        // because an unsigned difference would wrap below zero.
        const auto off = [&](std::size_t a) {
            return a > text.size() / 2 ? a - text.size() / 2 : text.size() / 2 - a;
        };
        if (split == std::string::npos || off(at) < off(split)) split = at;
    }
    if (layout.title.size < 0.85 * layout.titleSize && split != std::string::npos) {
        const std::string first = text.substr(0, split),
                          second = text.substr(split + separator.size());
        setFont(cr, layout.titleSize, true);
        const double widest = std::max(textWidth(cr, first), textWidth(cr, second));
        // Both lines share one size, set by the wider one: at 12.5, with 200 of room and a widest
        // line of 250, it is 12.5 * 200 / 250 = 10. It stays between 60% and 100% of the title
        // size, and the 1e-9 prevents a division by zero.
        const double size = std::max(
            0.6 * layout.titleSize,
            std::min(layout.titleSize, layout.titleSize * titleWidth / std::max(widest, 1e-9)));
        layout.title = fitText(cr, first, size, size, titleWidth, true);
        layout.secondTitle = fitText(cr, second, size, size, titleWidth, true);
    }
    const LineMetrics titleLine = lineMetrics(cr);
    layout.titleBaseline = cell.y + pad + titleLine.ascent;
    layout.titleStep = layout.secondTitle.text.empty() ? 0 : 1.15 * titleLine.height();
    double top = pad + titleLine.height() + layout.titleStep + gap;
    if (legendRow) {
        setFont(cr, 11 * s);
        const LineMetrics legendLine = lineMetrics(cr);
        layout.legendMiddle = cell.y + top + legendLine.height() / 2;
        top += legendLine.height() + gap;
    }
    // lineMetrics is given only cr, so the font has to be set before each measurement.
    setFont(cr, layout.tickSize);
    layout.tickLine = lineMetrics(cr);
    setFont(cr, layout.axisSize);
    layout.axisLine = lineMetrics(cr);
    // Adds up the same distances that drawSquareAxes steps through below the square; if one
    // changes without the other, the x title no longer fits its margin.
    const double bottom = layout.tickLength + layout.labelGap + layout.tickLine.height() + gap +
                          layout.axisLine.height() + pad;
    const double right = 1.5 * pad;
    layout.frame.lo = range.lo;
    layout.frame.hi = range.hi;

    // The y tick labels take room on the left, and how many there are depends on the room
    // left: the second pass settles it.
    for (int pass = 0; pass < 2; ++pass) {
        const double left = pad + layout.axisLine.height() + gap + layout.labelWidth +
                            layout.labelGap + layout.tickLength;
        const double availW = cell.w - left - right, availH = cell.h - top - bottom;
        // The smaller room decides, as the panel must be square. The floor of 1 keeps the side
        // positive when the margins use up the cell.
        const double side = std::max(1.0, std::min(availW, availH));
        layout.frame.side = side;
        // Spare room is shared evenly: 400 of width for a side of 300 moves the square 50 to the
        // right. The max prevents a negative shift when the side was raised to 1.
        layout.frame.left = cell.x + left + std::max(0.0, availW - side) / 2;
        layout.frame.top = cell.y + top + std::max(0.0, availH - side) / 2;
        setFont(cr, layout.tickSize);
        layout.ticks = axisTicks(cr, range, side, s);
        layout.labels = tickLabels(layout.ticks);
        layout.labelWidth = widestText(cr, layout.labels);
    }
    const double side = layout.frame.side;
    // Fitted after the passes because the final side limits the length of both axis titles.
    layout.xTitle = fitText(cr, cleanText(xTitle), layout.axisSize, 0.7 * layout.axisSize, side);
    layout.yTitle = fitText(cr, cleanText(yTitle), layout.axisSize, 0.7 * layout.axisSize, side);
    return layout;
}

// Takes ticks and frame from the same layout as drawSquareAxes, so the grid lines meet the tick
// marks.
void drawSquareGrid(cairo_t* cr, const SquareLayout& layout)
{
    const PanelFrame& f = layout.frame;
    cairo_set_line_width(cr, 0.8 * layout.scale);
    setColour(cr, colourOf(0xE4E4E4));
    for (double v : layout.ticks.values) {
        addLine(cr, f.figureX(v), f.top, f.figureX(v), f.top + f.side);
        addLine(cr, f.left, f.figureY(v), f.left + f.side, f.figureY(v));
    }
    cairo_stroke(cr);
}

void drawSquareAxes(cairo_t* cr, const SquareLayout& layout)
{
    const PanelFrame& f = layout.frame;
    const double s = layout.scale;
    const double bottom = f.top + f.side;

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
    // Both axes have the same range, so one list of labels serves x and y; labels[t] belongs to
    // values[t].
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
    // Steps left from the square over marks, labels and gap. In text turned upwards the descenders
    // lie to the right of the baseline, so it moves one descent further to keep them out of the
    // gap.
    const double yTitleX = f.left - layout.tickLength - layout.labelGap - layout.labelWidth - gap -
                           lineMetrics(cr).descent;
    showTextUpwards(cr, layout.yTitle.text, yTitleX, f.top + f.side / 2, Align::Centre,
                    Anchor::Baseline);

    setFont(cr, layout.title.size, true);
    showText(cr, layout.title.text, layout.cell.x + layout.cell.w / 2, layout.titleBaseline,
             Align::Centre, Anchor::Baseline);
    // No new font is set, since layoutSquare asked for the same size for both title lines.
    showText(cr, layout.secondTitle.text, layout.cell.x + layout.cell.w / 2,
             layout.titleBaseline + layout.titleStep, Align::Centre, Anchor::Baseline);
}

void drawLabelBackground(cairo_t* cr, double x, double y, double w, double h, double radius)
{
    constexpr double kQuarter = 1.57079632679489661923;
    // Keeps opposite corners from overlapping: a box of 20 by 8 with radius 6 gets radius 4, and
    // its short sides become half circles.
    radius = std::min({radius, w / 2, h / 2});
    cairo_new_path(cr);
    // The corners go clockwise from the top right. cairo_arc draws a line from the current point
    // to the start of its arc, so the straight edges need no calls of their own.
    cairo_arc(cr, x + w - radius, y + radius, radius, -kQuarter, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, kQuarter);
    cairo_arc(cr, x + radius, y + h - radius, radius, kQuarter, 2 * kQuarter);
    cairo_arc(cr, x + radius, y + radius, radius, 2 * kQuarter, 3 * kQuarter);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_fill(cr);
}

}  // namespace plot
}  // namespace velmora
