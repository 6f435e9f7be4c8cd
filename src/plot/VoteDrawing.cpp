// The vote panel of a k-TSP classifier: pairs x samples, each cell the class the pair votes
// for in the sample, the samples grouped by class and ordered by their vote sum.
#include "plot/Drawing.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora {
namespace plot {

namespace {

int groupOf(int c) { return c == 0 ? 0 : c == 1 ? 1 : c == kUnknownLabel ? 2 : -1; }

// The colour of a vote; anything but 0, 0.5 and 1 leaves the cell white.
unsigned voteColour(double vote)
{
    if (vote == 0) return classColour(0);
    if (vote == 1) return classColour(1);
    if (vote == 0.5) return tieColour();
    return 0xFFFFFF;
}

}  // namespace

std::vector<std::size_t> voteOrder(const std::vector<int>& cls,
                                   const std::vector<std::vector<double>>& votes)
{
    std::vector<double> sums(cls.size(), 0);
    for (const std::vector<double>& row : votes)
        for (std::size_t s = 0; s < cls.size() && s < row.size(); ++s)
            sums[s] += std::isnan(row[s]) ? 0.5 : row[s];
    std::vector<std::size_t> order;
    for (std::size_t s = 0; s < cls.size(); ++s)
        if (groupOf(cls[s]) >= 0) order.push_back(s);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (groupOf(cls[a]) != groupOf(cls[b])) return groupOf(cls[a]) < groupOf(cls[b]);
        return sums[a] < sums[b];
    });
    return order;
}

Box drawVotePanel(cairo_t* cr, const PairFigure& figure, const Rect& cell, double s)
{
    const std::vector<int>& cls = figure.panels[0].cls;
    const std::vector<std::size_t> order = voteOrder(cls, figure.votes);
    const std::size_t rows = figure.votes.size(), columns = order.size();
    const double pad = 10 * s, gap = 6 * s;

    const std::string title = "Votes of " + std::to_string(rows) +
                              (rows == 1 ? " pair in " : " pairs in ") + std::to_string(columns) +
                              (columns == 1 ? " sample" : " samples");
    const FittedText fittedTitle = fitText(cr, title, 12.5 * s, 7.5 * s, cell.w - 2 * pad, true);
    const LineMetrics titleLine = lineMetrics(cr);
    const double titleBaseline = cell.y + pad + titleLine.ascent;
    setFont(cr, 11 * s);
    const LineMetrics keyLine = lineMetrics(cr);
    setFont(cr, 10 * s);
    const LineMetrics groupLine = lineMetrics(cr);
    setFont(cr, 11.5 * s);
    const LineMetrics axisLine = lineMetrics(cr);
    // Under the title a block, centred in the room left: the key, the grid, the classes under
    // it and what the columns are. The rows fill the room up to a height that keeps a few
    // pairs from looking like a bar chart.
    const double above = keyLine.height() + 2 * gap,
                 below = 5 * s + groupLine.height() + gap + axisLine.height();
    const double roomTop = cell.y + pad + titleLine.height() + gap,
                 room = std::max(1.0, cell.y + cell.h - pad - roomTop);
    const double rowH = std::max(
        0.5 * s,
        std::min((room - above - below) / static_cast<double>(std::max<std::size_t>(rows, 1)),
                 60 * s));
    const double blockTop =
        roomTop + std::max(0.0, room - above - below - rowH * static_cast<double>(rows)) / 2;
    const double keyMiddle = blockTop + keyLine.height() / 2;

    // The pairs' names on the left, right-aligned, in at most 45% of the width.
    std::vector<std::string> names;
    for (const PairPanel& panel : figure.panels)
        names.push_back(cleanText(panel.xName) + " vs " + cleanText(panel.yName));
    const double nameSize = std::min(10 * s, 0.8 * rowH);
    const bool showNames = nameSize >= 4 * s;
    setFont(cr, nameSize);
    const double nameWidth =
        showNames ? std::min(widestText(cr, names), 0.45 * (cell.w - 2 * pad)) : 0;
    Box grid;
    grid.left = cell.x + pad + nameWidth + (showNames ? gap : 0);
    grid.width = std::max(1.0, cell.x + cell.w - 1.5 * pad - grid.left);
    grid.height = rowH * static_cast<double>(rows);
    grid.top = blockTop + above;
    const double columnW = grid.width / static_cast<double>(std::max<std::size_t>(columns, 1));

    // The cells, one rectangle per run of equal votes along a row.
    for (std::size_t p = 0; p < rows; ++p) {
        const double y = grid.top + rowH * static_cast<double>(p);
        std::size_t start = 0;
        while (start < columns) {
            const unsigned colour = voteColour(figure.votes[p][order[start]]);
            std::size_t end = start + 1;
            while (end < columns && voteColour(figure.votes[p][order[end]]) == colour) ++end;
            cairo_new_path(cr);
            cairo_rectangle(cr, grid.left + columnW * static_cast<double>(start), y,
                            columnW * static_cast<double>(end - start), rowH);
            setColour(cr, colourOf(colour));
            cairo_fill(cr);
            start = end;
        }
    }
    // Rows apart, the frame, and a line between the classes.
    cairo_set_line_width(cr, 1.0 * s);
    if (rowH > 6 * s) {
        setColour(cr, colourOf(0xFFFFFF));
        for (std::size_t p = 1; p < rows; ++p) {
            const double y = grid.top + rowH * static_cast<double>(p);
            addLine(cr, grid.left, y, grid.left + grid.width, y);
        }
        cairo_stroke(cr);
    }
    setColour(cr, colourOf(0x333333));
    cairo_rectangle(cr, grid.left, grid.top, grid.width, grid.height);
    cairo_stroke(cr);

    // Each class's columns, labelled under the grid, and the separators between them.
    setFont(cr, 10 * s);
    std::size_t first = 0;
    while (first < columns) {
        const int group = groupOf(cls[order[first]]);
        std::size_t end = first + 1;
        while (end < columns && groupOf(cls[order[end]]) == group) ++end;
        const double x0 = grid.left + columnW * static_cast<double>(first),
                     x1 = grid.left + columnW * static_cast<double>(end);
        if (first > 0) {
            setColour(cr, colourOf(0x111111));
            cairo_set_line_width(cr, 2.0 * s);
            addLine(cr, x0, grid.top - 4 * s, x0, grid.top + grid.height + 4 * s);
            cairo_stroke(cr);
        }
        const std::string label = className(figure.classNames, group == 2 ? kUnknownLabel : group) +
                                  " (" + std::to_string(end - first) + ")";
        const FittedText fitted = fitText(cr, label, 10 * s, 6 * s, std::max(0.0, x1 - x0 - 2 * s));
        setColour(cr, colourOf(kTextColour));
        showText(cr, fitted.text, (x0 + x1) / 2, grid.top + grid.height + 5 * s, Align::Centre,
                 Anchor::Top);
        first = end;
    }

    setColour(cr, colourOf(kTextColour));
    if (showNames) {
        for (std::size_t p = 0; p < rows; ++p) {
            const FittedText name = fitText(cr, names[p], nameSize, 0.7 * nameSize, nameWidth);
            showText(cr, name.text, grid.left - gap,
                     grid.top + rowH * (static_cast<double>(p) + 0.5), Align::End, Anchor::Middle);
        }
    }
    const FittedText axis =
        fitText(cr, "samples by class, then by vote sum", 11.5 * s, 7 * s, grid.width);
    showText(cr, axis.text, grid.left + grid.width / 2,
             grid.top + grid.height + 5 * s + groupLine.height() + gap, Align::Centre, Anchor::Top);

    const std::vector<LegendEntry> key = {
        {Shape::Box, classFill(0), classEdge(0), "votes " + className(figure.classNames, 0)},
        {Shape::Box, colourOf(tieColour()), colourOf(0x8C8C8C), "0.5 (tie)"},
        {Shape::Box, classFill(1), classEdge(1), "votes " + className(figure.classNames, 1)}};
    LegendStyle style;
    style.fontSize = 11 * s;
    style.markRadius = 5 * s;
    style.lineWidth = 0.8 * s;
    // Over the grid's middle when it fits there, else over the cell's.
    double keyWidth = 2 * pad;
    setFont(cr, style.fontSize);
    for (const LegendEntry& entry : key)
        keyWidth += 2 * style.markRadius + 2.5 * style.fontSize + textWidth(cr, entry.text);
    const double gridMiddle = grid.left + grid.width / 2;
    const double keyCentre =
        gridMiddle + keyWidth / 2 <= cell.x + cell.w ? gridMiddle : cell.x + cell.w / 2;
    drawLegend(cr, key, keyCentre, keyMiddle, cell.w - 2 * pad, style);

    setColour(cr, colourOf(kTextColour));
    setFont(cr, fittedTitle.size, true);
    showText(cr, fittedTitle.text, cell.x + cell.w / 2, titleBaseline, Align::Centre,
             Anchor::Baseline);
    return grid;
}

}  // namespace plot
}  // namespace velmora
