// The pair figure: one scatter panel per gene pair, gene i against gene j, with y = x and the
// class each side of it votes for; then the vote panel and the ROC panel when the figure has
// them, all in one grid under a shared legend.
#include "plot/CairoHandles.h"
#include "plot/Drawing.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora {
namespace plot {

namespace {

// The default room of one cell and of the shared legend above the grid, at scale 1; a
// prediction of several pairs says what was predicted in a heading above the legend.
constexpr double kCellWidth = 460, kCellHeight = 450, kLegendBand = 36, kHeadingBand = 30;
// A default figure of many panels is shrunk to stay within this on its longer side.
constexpr double kLongestDefault = 6000;
constexpr double kLegendSize = 11;  // the legend's font size at scale 1
constexpr double kSqrt2 = 1.41421356237309504880;

struct Grid {
    unsigned cols = 1, rows = 1;
};

// About square, columns first: ceil(sqrt(cells)) columns.
Grid gridFor(std::size_t cells)
{
    Grid grid;
    while (static_cast<std::size_t>(grid.cols) * grid.cols < cells) ++grid.cols;
    grid.rows =
        static_cast<unsigned>((std::max<std::size_t>(cells, 1) + grid.cols - 1) / grid.cols);
    return grid;
}

bool shownClass(int c) { return c == 0 || c == 1 || c == kUnknownLabel; }

bool drawn(const PairPanel& panel, std::size_t i)
{
    return shownClass(panel.cls[i]) && std::isfinite(panel.x[i]) && std::isfinite(panel.y[i]);
}

struct ClassSizes {
    unsigned long size[3] = {0, 0, 0};
    bool operator==(const ClassSizes& other) const
    {
        return size[0] == other.size[0] && size[1] == other.size[1] && size[2] == other.size[2];
    }
};

ClassSizes classSizes(const std::vector<int>& cls)
{
    ClassSizes sizes;
    for (int c : cls)
        if (shownClass(c)) ++sizes.size[c];
    return sizes;
}

bool isPrediction(const PairFigure& figure) { return !figure.calls.empty(); }

// A training figure names both classes always; samples of unknown class, and in a prediction
// figure every class, only when there are any.
std::vector<LegendEntry> legendEntries(const PairFigure& figure, const std::vector<int>& cls)
{
    const ClassSizes sizes = classSizes(cls);
    std::vector<LegendEntry> entries;
    for (int c : {0, 1, kUnknownLabel})
        if (sizes.size[c] > 0 || (c != kUnknownLabel && !isPrediction(figure)))
            entries.push_back(classEntry(figure.classNames, c, sizes.size[c]));
    return entries;
}

LegendStyle legendStyle(double s)
{
    LegendStyle style;
    style.fontSize = kLegendSize * s;
    style.markRadius = 4 * s;
    style.lineWidth = 0.8 * s;
    return style;
}

bool hasHeading(const PairFigure& figure)
{
    return isPrediction(figure) && figure.panels.size() > 1;
}

std::size_t cellCount(const PairFigure& figure)
{
    return figure.panels.size() + (figure.votes.empty() ? 0 : 1) +
           (figure.outOfFold.meanVotes.empty() ? 0 : 1);
}

// "40 label 0 · 22 label 1 · 2 undecided".
std::string countsText(const ClassNames& names, const unsigned long counts[3], const char* other)
{
    return std::to_string(counts[0]) + " " + className(names, 0) + " \u00B7 " +
           std::to_string(counts[1]) + " " + className(names, 1) + " \u00B7 " +
           std::to_string(counts[2]) + " " + other;
}

std::string predictedText(const PairFigure& figure)
{
    unsigned long counts[3] = {0, 0, 0};
    for (int call : figure.calls) ++counts[call == 0 ? 0 : call == 1 ? 1 : 2];
    const std::size_t k = figure.panels.size();
    return std::string("Predicted") +
           (k > 1 ? " by " + std::to_string(k) + " pairs" : std::string()) + ": " +
           countsText(figure.classNames, counts, "undecided");
}

bool validLearnedClass(double learned) { return learned == 0 || learned == 1 || learned == 0.5; }

std::string panelTitle(const PairFigure& figure, std::size_t index)
{
    const PairPanel& panel = figure.panels[index];
    const std::size_t count = figure.panels.size();
    std::string pair = count > 1 ? "Pair " + std::to_string(index + 1) : "";
    if (isPrediction(figure)) {
        if (count == 1) return predictedText(figure);
        if (!validLearnedClass(panel.learnedClass)) return pair;
        // What this pair votes in each new sample, by the rule the sides of y = x show.
        unsigned long counts[3] = {0, 0, 0};
        for (std::size_t s = 0; s < panel.cls.size(); ++s) {
            if (!shownClass(panel.cls[s])) continue;
            const double vote = panel.x[s] < panel.y[s]   ? panel.learnedClass
                                : panel.x[s] > panel.y[s] ? 1 - panel.learnedClass
                                                          : 0.5;
            ++counts[vote == 0 ? 0 : vote == 1 ? 1 : 2];
        }
        return pair + " \u00B7 votes " + countsText(figure.classNames, counts, "tied");
    }
    return (count > 1 ? pair + " \u00B7 " : "") + "Primary " + fourDecimals(panel.primary) +
           " \u00B7 secondary " + fourDigits(panel.secondary) + " \u00B7 leave-one-out error " +
           fourDecimals(panel.errorRate);
}

// How the figure is split: a heading (a prediction of several pairs), a legend band (when
// every panel has the same class sizes, else each panel shows its own) and a grid of equal
// cells below them: the pair panels, the vote panel, the ROC panel.
struct FigureLayout {
    double scale = 1;
    bool sharedLegend = true;
    double headingBand = 0, legendBand = 0;
    Grid grid;
    double cellW = 0, cellH = 0;
};

FigureLayout figureLayout(const PairFigure& figure, unsigned width, unsigned height)
{
    FigureLayout layout;
    layout.grid = gridFor(cellCount(figure));
    const double heading = hasHeading(figure) ? kHeadingBand : 0;
    const double natural =
        std::min(width / (layout.grid.cols * kCellWidth),
                 height / (layout.grid.rows * kCellHeight + kLegendBand + heading));
    layout.scale = std::min(std::max(natural, 0.5), 4.0);
    for (const PairPanel& panel : figure.panels)
        layout.sharedLegend =
            layout.sharedLegend && classSizes(panel.cls) == classSizes(figure.panels[0].cls);
    layout.headingBand = heading * layout.scale;
    layout.legendBand = layout.sharedLegend ? kLegendBand * layout.scale : 0;
    layout.cellW = width / static_cast<double>(layout.grid.cols);
    layout.cellH =
        std::max(0.0, (height - layout.headingBand - layout.legendBand) / layout.grid.rows);
    return layout;
}

Rect cellOf(const FigureLayout& layout, std::size_t index)
{
    const std::size_t col = index % layout.grid.cols, row = index / layout.grid.cols;
    return Rect{static_cast<double>(col) * layout.cellW,
                layout.headingBand + layout.legendBand + static_cast<double>(row) * layout.cellH,
                layout.cellW, layout.cellH};
}

SquareLayout layoutPanel(cairo_t* cr, const PairFigure& figure, std::size_t index, const Rect& cell,
                         double s, bool ownLegend)
{
    const PairPanel& panel = figure.panels[index];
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
    return layoutSquare(cr, panelTitle(figure, index), panel.xName, panel.yName, range, cell, s,
                        ownLegend);
}

double markerRadius(const PairPanel& panel, double s)
{
    std::size_t points = 0;
    for (std::size_t i = 0; i < panel.cls.size(); ++i) points += drawn(panel, i) ? 1 : 0;
    return (points > 500 ? 3.0 : 4.0) * s;
}

// The text of each side of y = x: above it (x < y) the pair votes its learned class, below it
// the other class.
struct SideTexts {
    std::string above, below;
};

SideTexts sideTexts(const ClassNames& names, double learned)
{
    if (learned == 0.5) return {"no preference (votes 0.5)", "no preference (votes 0.5)"};
    const int up = learned == 1 ? 1 : 0;
    return {"votes " + className(names, up), "votes " + className(names, 1 - up)};
}

// A label in the triangle above y = x (upper left of the square) or below it (lower right),
// at the place among a few along the square's edges where it covers the fewest points.
struct SideLabel {
    bool fits = false;
    double x = 0, y = 0, w = 0, h = 0;  // its box
};

SideLabel placeSideLabel(const PairPanel& panel, const PanelFrame& f, double w, double h,
                         bool above, double radius, double s)
{
    const double margin = 6 * s, clearance = 4 * s * kSqrt2;
    const double slack = f.side - clearance - w - h - 2 * margin;
    SideLabel best;
    if (slack < 0) return best;
    // Offsets (u, v) from the top left corner of the square, in the upper left triangle; the
    // lower right one gets them turned by half a turn about the square's centre.
    const double places[5][2] = {{margin, margin},
                                 {margin + 0.5 * slack, margin},
                                 {margin, margin + 0.5 * slack},
                                 {margin + slack, margin},
                                 {margin, margin + slack}};
    std::size_t fewest = 0;
    for (const auto& place : places) {
        double u = place[0], v = place[1];
        if (!above) {
            u = f.side - u - w;
            v = f.side - v - h;
        }
        const double x = f.left + u, y = f.top + v;
        std::size_t covered = 0;
        for (std::size_t i = 0; i < panel.cls.size(); ++i) {
            if (!drawn(panel, i)) continue;
            const double px = f.figureX(panel.x[i]), py = f.figureY(panel.y[i]);
            covered +=
                px > x - radius && px < x + w + radius && py > y - radius && py < y + h + radius
                    ? 1
                    : 0;
        }
        if (!best.fits || covered < fewest) {
            best = SideLabel{true, x, y, w, h};
            fewest = covered;
        }
    }
    return best;
}

void drawSideLabels(cairo_t* cr, const PairFigure& figure, const PairPanel& panel,
                    const SquareLayout& layout, double radius)
{
    if (!validLearnedClass(panel.learnedClass)) return;
    const double s = layout.scale;
    const SideTexts texts = sideTexts(figure.classNames, panel.learnedClass);
    // The largest of a few sizes at which both labels fit their triangles.
    for (double size : {10.5, 9.5, 8.5, 7.5}) {
        setFont(cr, size * s);
        const LineMetrics line = lineMetrics(cr);
        const double padX = 4 * s, padY = 2 * s, h = line.height() + 2 * padY;
        const SideLabel above = placeSideLabel(
            panel, layout.frame, textWidth(cr, texts.above) + 2 * padX, h, true, radius, s);
        const SideLabel below = placeSideLabel(
            panel, layout.frame, textWidth(cr, texts.below) + 2 * padX, h, false, radius, s);
        if (!above.fits || !below.fits) continue;
        for (const auto& label :
             {std::make_pair(above, &texts.above), std::make_pair(below, &texts.below)}) {
            const SideLabel& box = label.first;
            drawLabelBackground(cr, box.x, box.y, box.w, box.h, 3 * s);
            setColour(cr, colourOf(0x333333));
            showText(cr, *label.second, box.x + padX, box.y + padY, Align::Start, Anchor::Top);
        }
        return;
    }
}

void drawPanel(cairo_t* cr, const PairFigure& figure, const PairPanel& panel,
               const SquareLayout& layout, bool ownLegend)
{
    const PanelFrame& f = layout.frame;
    const double s = layout.scale;
    drawSquareGrid(cr, layout);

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

    const double radius = markerRadius(panel, s);
    for (std::size_t i = 0; i < panel.cls.size(); ++i)
        if (drawn(panel, i))
            drawMarker(cr, panel.cls[i], f.figureX(panel.x[i]), f.figureY(panel.y[i]), radius,
                       0.8 * s);
    drawSideLabels(cr, figure, panel, layout, radius);
    drawSquareAxes(cr, layout);

    if (ownLegend)
        drawLegend(cr, legendEntries(figure, panel.cls), layout.cell.x + layout.cell.w / 2,
                   layout.legendMiddle, layout.cell.w - 20 * s, legendStyle(s));
}

}  // namespace

void checkOutOfFold(const OutOfFoldVotes& votes)
{
    if (votes.meanVotes.size() != votes.cls.size())
        throw std::runtime_error("plot: " + std::to_string(votes.meanVotes.size()) +
                                 " out-of-fold votes and " + std::to_string(votes.cls.size()) +
                                 " classes");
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
        // The votes and the calls are per sample: then every panel shows the same samples.
        const bool perSample = !figure.votes.empty() || !figure.calls.empty();
        if (perSample && panel.cls.size() != figure.panels[0].cls.size())
            throw std::runtime_error("plot: pair " + std::to_string(p + 1) + " has " +
                                     std::to_string(panel.cls.size()) + " samples, pair 1 " +
                                     std::to_string(figure.panels[0].cls.size()));
    }
    const std::size_t samples = figure.panels.empty() ? 0 : figure.panels[0].cls.size();
    if (!figure.votes.empty()) {
        if (figure.votes.size() != figure.panels.size())
            throw std::runtime_error("plot: votes of " + std::to_string(figure.votes.size()) +
                                     " pairs for " + std::to_string(figure.panels.size()) +
                                     " pair panels");
        for (std::size_t p = 0; p < figure.votes.size(); ++p)
            if (figure.votes[p].size() != samples)
                throw std::runtime_error("plot: pair " + std::to_string(p + 1) + " has " +
                                         std::to_string(figure.votes[p].size()) + " votes for " +
                                         std::to_string(samples) + " samples");
    }
    if (!figure.calls.empty() && figure.calls.size() != samples)
        throw std::runtime_error("plot: " + std::to_string(figure.calls.size()) + " calls for " +
                                 std::to_string(samples) + " samples");
    checkOutOfFold(figure.outOfFold);
}

void defaultSize(const PairFigure& figure, unsigned& width, unsigned& height)
{
    const Grid grid = gridFor(cellCount(figure));
    const double w = grid.cols * kCellWidth, h = grid.rows * kCellHeight + kLegendBand +
                                                 (hasHeading(figure) ? kHeadingBand : 0);
    const double shrink = std::min(1.0, kLongestDefault / std::max(w, h));
    width = static_cast<unsigned>(std::max(1.0, std::round(w * shrink)));
    height = static_cast<unsigned>(std::max(1.0, std::round(h * shrink)));
}

void drawPairFigure(cairo_t* cr, const PairFigure& figure, unsigned width, unsigned height,
                    FigureGeometry* geometry)
{
    checkPanels(figure);
    startFigure(cr, width, height);
    const FigureLayout layout = figureLayout(figure, width, height);
    const double s = layout.scale;
    if (layout.headingBand > 0) {
        const FittedText heading =
            fitText(cr, predictedText(figure), 13.5 * s, 8 * s, width - 20 * s, true);
        const LineMetrics line = lineMetrics(cr);
        setColour(cr, colourOf(kTextColour));
        showText(cr, heading.text, width / 2.0,
                 layout.headingBand - 0.3 * s * kHeadingBand / 2 - line.descent, Align::Centre,
                 Anchor::Baseline);
    }
    if (layout.sharedLegend && !figure.panels.empty())
        drawLegend(cr, legendEntries(figure, figure.panels[0].cls), width / 2.0,
                   layout.headingBand + layout.legendBand * 0.55, width - 20 * s, legendStyle(s));
    std::size_t cell = 0;
    for (; cell < figure.panels.size(); ++cell) {
        const SquareLayout panel =
            layoutPanel(cr, figure, cell, cellOf(layout, cell), s, !layout.sharedLegend);
        drawPanel(cr, figure, figure.panels[cell], panel, !layout.sharedLegend);
        if (geometry != nullptr) geometry->pairs.push_back(panel.frame);
    }
    if (!figure.votes.empty()) {
        const Box grid = drawVotePanel(cr, figure, cellOf(layout, cell++), s);
        if (geometry != nullptr) {
            geometry->votes = grid;
            geometry->voteRows = figure.votes.size();
            geometry->voteColumns = voteOrder(figure.panels[0].cls, figure.votes).size();
        }
    }
    if (!figure.outOfFold.meanVotes.empty()) {
        const PanelFrame roc =
            drawRocPanel(cr, figure.outOfFold, figure.classNames, cellOf(layout, cell++), s);
        if (geometry != nullptr) geometry->roc = roc;
    }
}

std::vector<PanelFrame> pairPanelFrames(const PairFigure& figure)
{
    return figureGeometry(figure).pairs;
}

}  // namespace plot
}  // namespace velmora
