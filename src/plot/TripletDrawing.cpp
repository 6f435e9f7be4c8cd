// The triplet figure: each class's probabilities of the six orderings of genes i, j and k,
// as bars grouped by ordering; with cross-validated votes, their ROC curve beside the bars.
#include "plot/Drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmora {
namespace plot {

namespace {

// The bars' default size, and the ROC panel's width beside them.
constexpr double kWidth = 720, kHeight = 480, kRocWidth = 480;

// Genes from lowest to highest value in each ordering: 0 is i, 1 is j, 2 is k.
constexpr int kOrderings[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// The six orderings written with the names, each name cut to keep code points: one line per
// ordering, or three ("A", "≤ B", "≤ C") when stacked.
std::vector<std::string> orderingLabels(const std::string names[3], std::size_t keep, bool stacked)
{
    // The result holds 6 entries, or 18 when stacked, with the three rows of one ordering next to
    // each other; drawBars relies on that order when it indexes them. For names A, B and C the
    // ordering {1, 2, 0} reads "B ≤ C ≤ A".
    std::vector<std::string> labels;
    for (const auto& order : kOrderings) {
        std::string label;
        for (int g = 0; g < 3; ++g) {
            const std::string name = (g > 0 ? "\u2264 " : "") + shortened(names[order[g]], keep);
            if (stacked)
                labels.push_back(name);
            else
                label += (g > 0 ? " " : "") + name;
        }
        if (!stacked) labels.push_back(label);
    }
    return labels;
}

// The bars in the rectangle (0, 0, w, h).
void drawBars(cairo_t* cr, const TripletFigure& figure, double w, double h)
{
    // The tighter of the two directions sets the scale, so 1440 x 480 still gives 1. Every length
    // and font size below is a multiple of s, and the limits 0.5 and 4 keep them from vanishing or
    // growing without end.
    const double s = std::min(std::max(std::min(w / kWidth, h / kHeight), 0.5), 4.0);
    const double pad = 12 * s, gap = 6 * s, tickLength = 4 * s, labelGap = 3 * s;
    const double tickSize = 10 * s, axisSize = 11.5 * s, labelSize = 11 * s, valueSize = 9 * s,
                 legendSize = 11 * s;

    const FittedText title = fitText(cr, "Triplet score " + fourDecimals(figure.score), 14 * s,
                                     8 * s, w - 2 * pad, true);
    // Read straight after fitText, before another setFont, because lineMetrics measures whatever
    // font is current.
    const LineMetrics titleLine = lineMetrics(cr);
    setFont(cr, legendSize);
    const LineMetrics legendLine = lineMetrics(cr);
    const double legendMiddle = pad + titleLine.height() + 8 * s + legendLine.height() / 2;
    setFont(cr, valueSize);
    const LineMetrics valueLine = lineMetrics(cr);
    // One value line is kept free above the plot, so that the number over a bar of probability 1
    // stays clear of the legend.
    const double plotTop = legendMiddle + legendLine.height() / 2 + 10 * s + valueLine.height();

    setFont(cr, tickSize);
    const LineMetrics tickLine = lineMetrics(cr);
    const AxisRange range{0, 1};
    // The height is only an estimate, with three tick lines standing in for the ordering labels.
    // Their real height depends on the group width, which depends on the tick labels' width, so
    // the ticks have to be chosen first.
    const double roughHeight = h - plotTop - pad - 3 * tickLine.height();
    // About one tick per 40 units: a rough height of 350 at scale 1 allows 8, for which roundTicks
    // picks step 0.2 and six ticks. The upper limit 11 is what step 0.1 needs from 0 to 1.
    // Limiting before the cast also keeps a negative height from being converted to unsigned.
    const Ticks ticks = roundTicks(
        range, static_cast<unsigned>(std::min(std::max(roughHeight / (40 * s), 2.0), 11.0)));
    const std::vector<std::string> tickText = tickLabels(ticks);
    const double tickWidth = widestText(cr, tickText);
    setFont(cr, axisSize);
    const LineMetrics axisLine = lineMetrics(cr);
    const double plotLeft = pad + axisLine.height() + gap + tickWidth + labelGap + tickLength;
    const double plotWidth = std::max(1.0, w - pad - plotLeft);
    const double groupWidth = plotWidth / 6;

    // Ordering labels: "A ≤ B ≤ C" on one line when it fits, at full or shrunk size; else
    // the three names stacked ("A", "≤ B", "≤ C"), shrunk, and cut in the middle when even
    // that is too wide.
    std::string names[3];
    // Starts at 1 so that the search for a cut below has a valid lower end even when all names are
    // empty. Keeping longest code points leaves each name whole.
    std::size_t longest = 1;
    for (int g = 0; g < 3; ++g) {
        names[g] = cleanText(figure.names[g]);
        longest = std::max(longest, codePoints(names[g]));
    }
    const double across = groupWidth - gap;
    double size = labelSize;
    std::vector<std::string> labels = orderingLabels(names, longest, false);
    setFont(cr, size);
    double labelWidth = widestText(cr, labels);
    bool stacked = false;
    if (labelWidth > across) {
        // Text width grows in proportion to font size, so this is the size at which the widest
        // label just fits. With room 90 and label size 11, a width of 100 gives 9.9 and stays on
        // one line, while 120 gives 8.25, below the limit of 8.8, and the names are stacked.
        const double shrunk = across > 0 ? size * across / labelWidth : 0;
        if (shrunk >= 0.8 * labelSize) {
            size = shrunk;
        } else {
            stacked = true;
            labels = orderingLabels(names, longest, true);
            setFont(cr, size);
            labelWidth = widestText(cr, labels);
            if (labelWidth > across)
                size = std::max(0.75 * labelSize, across > 0 ? size * across / labelWidth : 0);
            setFont(cr, size);
            if (widestText(cr, labels) > across) {
                // Bisection for the most code points that fit: high is known to be too wide, and
                // low either fits or is still 1. A cut to 1 is the last resort and is used without
                // being measured.
                std::size_t low = 1, high = longest;
                while (low + 1 < high) {
                    const std::size_t mid = low + (high - low) / 2;
                    if (widestText(cr, orderingLabels(names, mid, true)) <= across)
                        low = mid;
                    else
                        high = mid;
                }
                labels = orderingLabels(names, low, true);
            }
        }
    }
    // The branches above may have changed size without setting the font, and the line metrics must
    // belong to the final size.
    setFont(cr, size);
    const LineMetrics labelLine = lineMetrics(cr);
    const double lineStep = labelLine.height() * 1.1;
    // Two further line steps when stacked. The 8 * s covers the 6 * s between axis and labels and
    // leaves a little below them.
    const double labelBand = (stacked ? 2 * lineStep : 0) + labelLine.height() + 8 * s;
    const double plotBottom = std::max(plotTop + 1, h - pad - labelBand);
    const double plotHeight = plotBottom - plotTop;
    const double plotRight = plotLeft + plotWidth;
    // Cairo's y grows downwards, so 0 maps to plotBottom and 1 to plotTop; between 80 and 400, a
    // probability of 0.25 lies at 320.
    const auto yOf = [&](double p) { return plotBottom - plotHeight * p; };

    // The grid lines come before the bars, which then cover them.
    cairo_set_line_width(cr, 0.8 * s);
    setColour(cr, colourOf(0xE4E4E4));
    for (double v : ticks.values) addLine(cr, plotLeft, yOf(v), plotRight, yOf(v));
    cairo_stroke(cr);

    // Two bars and their gap take 0.68 of a group. In a group 100 wide the bars start at 16 and
    // 52, and 16 remains free on either side.
    const double barWidth = groupWidth * 0.32, barGap = groupWidth * 0.04;
    setFont(cr, valueSize);
    for (int o = 0; o < 6; ++o) {
        const double groupLeft = plotLeft + o * groupWidth;
        const double first = groupLeft + (groupWidth - 2 * barWidth - barGap) / 2;
        for (int c = 0; c < 2; ++c) {
            const double x = first + c * (barWidth + barGap);
            const double p = figure.probs[c][o];
            char text[32];
            double top = plotBottom;
            // A NaN gets no bar; its text stands on the axis, since top stays at plotBottom.
            if (std::isnan(p)) {
                std::snprintf(text, sizeof text, "nan");
            } else {
                // Only the bar is limited to the plot; the text below prints p itself, so a value
                // outside 0 to 1 still shows as it is.
                const double shown = std::min(std::max(p, 0.0), 1.0);
                top = yOf(shown);
                cairo_new_path(cr);
                cairo_rectangle(cr, x, top, barWidth, plotBottom - top);
                setColour(cr, classFill(c));
                cairo_fill_preserve(cr);
                setColour(cr, classEdge(c));
                cairo_set_line_width(cr, 0.8 * s);
                cairo_stroke(cr);
                std::snprintf(text, sizeof text, "%.2f", p);
            }
            // A value may overhang its bar by 0.4 of the gap on each side, so the two numbers of a
            // group cannot touch even at equal height. One that is wider is left out.
            if (textWidth(cr, text) <= barWidth + 0.8 * barGap) {
                setColour(cr, colourOf(kTextColour));
                showText(cr, text, x + barWidth / 2, top - 2 * s, Align::Centre, Anchor::Baseline);
            }
        }
    }

    setColour(cr, colourOf(0x333333));
    cairo_set_line_width(cr, 1.0 * s);
    addLine(cr, plotLeft, plotTop, plotLeft, plotBottom);
    addLine(cr, plotLeft, plotBottom, plotRight, plotBottom);
    for (double v : ticks.values) addLine(cr, plotLeft, yOf(v), plotLeft - tickLength, yOf(v));
    cairo_stroke(cr);

    setColour(cr, colourOf(kTextColour));
    setFont(cr, tickSize);
    for (std::size_t t = 0; t < tickText.size(); ++t)
        showText(cr, tickText[t], plotLeft - tickLength - labelGap, yOf(ticks.values[t]),
                 Align::End, Anchor::Middle);
    // The descent read below is that of the font fitText leaves set. Turned upwards, the text has
    // its descent on the right, so the baseline moves left by that much to keep clear of the tick
    // labels.
    const FittedText yTitle = fitText(cr, "Probability", axisSize, 0.6 * axisSize, plotHeight);
    showTextUpwards(cr, yTitle.text,
                    plotLeft - tickLength - labelGap - tickWidth - gap - lineMetrics(cr).descent,
                    plotTop + plotHeight / 2, Align::Centre, Anchor::Baseline);

    setFont(cr, size);
    for (int o = 0; o < 6; ++o) {
        const double centre = plotLeft + (o + 0.5) * groupWidth;
        const int rows = stacked ? 3 : 1;
        // Stacked, the second row of ordering 2 is labels[2 * 3 + 1].
        for (int r = 0; r < rows; ++r)
            showText(cr, labels[o * rows + r], centre, plotBottom + 6 * s + r * lineStep,
                     Align::Centre, Anchor::Top);
    }

    std::vector<LegendEntry> entries;
    for (int c = 0; c < 2; ++c) {
        entries.push_back(classEntry(figure.classNames, c, figure.samples[c]));
        entries.back().shape = Shape::Box;
    }
    LegendStyle style;
    style.fontSize = legendSize;
    style.markRadius = 5 * s;
    style.lineWidth = 0.8 * s;
    drawLegend(cr, entries, w / 2, legendMiddle, w - 2 * pad, style);

    setColour(cr, colourOf(kTextColour));
    // Other fonts have been set since the title was measured, so its fitted size and bold face are
    // set again.
    setFont(cr, title.size, true);
    showText(cr, title.text, w / 2, pad + titleLine.ascent, Align::Centre, Anchor::Baseline);
}

// The bars' share of the width when an ROC panel stands beside them.
double barsWidth(const TripletFigure& figure, double width)
{
    // 720 of 1200 parts, so at the default size the bars keep the 720 they have without a panel.
    return figure.outOfFold.meanVotes.empty() ? width : width * kWidth / (kWidth + kRocWidth);
}

}  // namespace

void defaultSize(const TripletFigure& figure, unsigned& width, unsigned& height)
{
    width = static_cast<unsigned>(kWidth + (figure.outOfFold.meanVotes.empty() ? 0 : kRocWidth));
    height = static_cast<unsigned>(kHeight);
}

void drawTripletFigure(cairo_t* cr, const TripletFigure& figure, unsigned width, unsigned height,
                       FigureGeometry* geometry)
{
    // Checked before anything is drawn.
    checkOutOfFold(figure.outOfFold);
    startFigure(cr, width, height);
    const double w = width, h = height, bars = barsWidth(figure, w);
    // The save and restore pair confines the clip to the bars; without it the ROC panel, which
    // lies outside that rectangle, would be cut away.
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, bars, h);
    cairo_clip(cr);
    drawBars(cr, figure, bars, h);
    cairo_restore(cr);
    // Without votes the caller's geometry is left untouched.
    if (figure.outOfFold.meanVotes.empty()) return;
    // The ROC cell's scale as a pair figure's cell of the same size would have it.
    const double s = std::min(std::max(std::min((w - bars) / 460, h / 450), 0.5), 4.0);
    const PanelFrame roc =
        drawRocPanel(cr, figure.outOfFold, figure.classNames, Rect{bars, 0, w - bars, h}, s);
    if (geometry != nullptr) geometry->roc = roc;
}

}  // namespace plot
}  // namespace velmora
