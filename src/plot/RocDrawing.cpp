// The ROC curve of cross-validated votes: the curve through every distinct score, its AUC
// counted over the (positive, negative) pairs, and the panel that draws them.
#include "plot/Drawing.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace velmora {
namespace plot {

// Sorts the usable scores downwards and walks them one group of equal scores at a time, adding one
// point per group. For positives at 0.9 and 0.5 and negatives at 0.5 and 0.2, the points are (0,
// 0), (0, 0.5), (0.5, 1), (1, 1); the doubled wins are 0 + 3 + 4 = 7 and the AUC is 7 / (2 * 2 *
// 2) = 0.875.
RocCurve rocCurve(const std::vector<double>& scores, const std::vector<int>& cls)
{
    if (scores.size() != cls.size())
        throw std::runtime_error("plot: " + std::to_string(scores.size()) + " scores and " +
                                 std::to_string(cls.size()) + " classes");
    std::vector<std::pair<double, int>> ranked;
    RocCurve curve;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        // Leaving out NaN also keeps the sort valid, since NaN has no consistent place under the
        // comparison.
        if (!std::isfinite(scores[i]) || (cls[i] != 0 && cls[i] != 1)) continue;
        ranked.emplace_back(scores[i], cls[i]);
        ++(cls[i] == 1 ? curve.positives : curve.negatives);
    }
    // Returning here avoids dividing by a class size of zero. The counts already made stay in the
    // result; the missing points are what tells drawRocPanel that there is no curve.
    if (curve.positives == 0 || curve.negatives == 0) return curve;
    // The order within equal scores is left open and does not matter, because each group is
    // counted as a whole.
    std::sort(ranked.begin(), ranked.end(),
              [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
                  return a.first > b.first;
              });
    // Twice the Mann-Whitney count: a negative below a positive counts 2, beside one 1.
    unsigned long long positivesAbove = 0, negativesAbove = 0, twiceWins = 0;
    const double positives = static_cast<double>(curve.positives),
                 negatives = static_cast<double>(curve.negatives);
    curve.points.push_back(RocPoint{0, 0});
    std::size_t first = 0;
    while (first < ranked.size()) {
        unsigned long long tiedPositives = 0, tiedNegatives = 0;
        std::size_t end = first;
        // Ties are exact equality, so scores that differ only by rounding make separate points.
        // The first entry equals itself, so each group has at least one member and the outer loop
        // advances.
        while (end < ranked.size() && ranked[end].first == ranked[first].first) {
            ++(ranked[end].second == 1 ? tiedPositives : tiedNegatives);
            ++end;
        }
        // Must come before positivesAbove is updated: each tied negative earns 2 per positive
        // strictly above it and 1 per positive beside it. After the update the tied positives
        // would count 3 instead of 1.
        twiceWins += tiedNegatives * (2 * positivesAbove + tiedPositives);
        positivesAbove += tiedPositives;
        negativesAbove += tiedNegatives;
        curve.points.push_back(RocPoint{static_cast<double>(negativesAbove) / negatives,
                                        static_cast<double>(positivesAbove) / positives});
        first = end;
    }
    curve.auc = static_cast<double>(twiceWins) / (2 * positives * negatives);
    return curve;
}

// Draws from back to front: grid, area, chance line, curve, notes, axes. Without a curve the grid,
// chance line and axes still appear, with a note saying what is needed. The returned frame is the
// one the data was drawn with, and s scales line widths, dashes, font sizes and margins alike.
PanelFrame drawRocPanel(cairo_t* cr, const OutOfFoldVotes& votes, const ClassNames& names,
                        const Rect& cell, double s)
{
    const RocCurve curve = rocCurve(votes.meanVotes, votes.cls);
    // The axis range reaches 0.02 past both ends, so that the parts of the curve running along
    // rate 0 or 1 are not cut in half by the clip at the frame.
    const SquareLayout layout =
        layoutSquare(cr, "ROC of the out-of-fold votes \u00B7 AUC " + fourDecimals(curve.auc),
                     "false positive rate (1 \u2212 specificity)",
                     "true positive rate (sensitivity)", AxisRange{-0.02, 1.02}, cell, s, false);
    const PanelFrame& f = layout.frame;
    drawSquareGrid(cr, layout);

    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.side, f.side);
    cairo_clip(cr);
    if (!curve.points.empty()) {
        // The area under the curve, lightly, then chance and the curve over it.
        cairo_new_path(cr);
        // The curve ends at (1, 1), so going down to (1, 0) and closing the path along the x axis
        // encloses exactly the area under it.
        cairo_move_to(cr, f.figureX(0), f.figureY(0));
        for (const RocPoint& p : curve.points)
            cairo_line_to(cr, f.figureX(p.falsePositiveRate), f.figureY(p.truePositiveRate));
        cairo_line_to(cr, f.figureX(1), f.figureY(0));
        cairo_close_path(cr);
        setColour(cr, colourOf(0xEDEDED));
        cairo_fill(cr);
    }
    const double dashes[2] = {5 * s, 4 * s};
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_set_line_width(cr, 1.2 * s);
    setColour(cr, colourOf(0x888888));
    addLine(cr, f.figureX(0), f.figureY(0), f.figureX(1), f.figureY(1));
    cairo_stroke(cr);
    // Back to solid lines, or the curve below would be dashed as well.
    cairo_set_dash(cr, nullptr, 0, 0);
    if (!curve.points.empty()) {
        // With no current point, cairo treats the first line_to as a move_to, so the curve needs
        // no separate start.
        cairo_new_path(cr);
        for (const RocPoint& p : curve.points)
            cairo_line_to(cr, f.figureX(p.falsePositiveRate), f.figureY(p.truePositiveRate));
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_width(cr, 2.0 * s);
        setColour(cr, colourOf(0x1A1A1A));
        cairo_stroke(cr);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    }
    cairo_restore(cr);

    // What was counted, where a curve above chance leaves room (bottom right), else top left.
    std::vector<std::string> notes;
    if (curve.points.empty()) {
        notes.push_back("needs out-of-fold votes");
        notes.push_back("of both classes");
    } else {
        notes.push_back("positive: " + className(names, 1) + " (" +
                        std::to_string(curve.positives) + ")");
        notes.push_back("negative: " + className(names, 0) + " (" +
                        std::to_string(curve.negatives) + ")");
    }
    const double margin = 8 * s, padX = 4 * s, padY = 2 * s;
    double size = 10 * s;
    setFont(cr, size);
    const double widest = widestText(cr, notes);
    const double room = 0.6 * f.side - 2 * padX;
    // Width grows in proportion to the font size, so one scaling is enough: with s = 1 and a side
    // of 300 the room is 172, and a note 215 wide goes from size 10 to 8. The floor of 6 * s can
    // leave very long class names wider than the room, which is why the fit is tested again before
    // drawing.
    if (widest > room && widest > 0) size = std::max(6 * s, size * room / widest);
    setFont(cr, size);
    const LineMetrics line = lineMetrics(cr);
    // Measured again, because the font size may just have changed.
    const double w = widestText(cr, notes) + 2 * padX,
                 h = line.height() * static_cast<double>(notes.size()) + 2 * padY;
    // An AUC of exactly 0.5 goes bottom right. The NaN of an empty curve would too, but the
    // position below tests for missing points first and centres the notes.
    const bool bottomRight = !(curve.auc < 0.5);
    const double x = curve.points.empty() ? f.left + (f.side - w) / 2
                     : bottomRight        ? f.left + f.side - margin - w
                                          : f.left + margin,
                 y = curve.points.empty() ? f.top + (f.side - h) / 2
                     : bottomRight        ? f.top + f.side - margin - h
                                          : f.top + margin;
    // Notes that would still cover too much of the panel are left out altogether rather than drawn
    // over the data.
    if (w <= f.side - 2 * margin && h <= f.side / 2) {
        drawLabelBackground(cr, x, y, w, h, 3 * s);
        setColour(cr, colourOf(0x333333));
        for (std::size_t n = 0; n < notes.size(); ++n)
            showText(cr, notes[n], x + padX, y + padY + line.height() * static_cast<double>(n),
                     Align::Start, Anchor::Top);
    }
    // Drawn last and after the restore, so the axes lie over the data and their labels outside the
    // square are not clipped.
    drawSquareAxes(cr, layout);
    return f;
}

}  // namespace plot
}  // namespace velmora
