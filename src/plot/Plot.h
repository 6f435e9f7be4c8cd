// Figures of a classifier, rendered into the bytes of an SVG, PNG or PDF file: the pair scatter
// (one panel per pair, the side of y = x that votes for each class marked), the triplet's
// ordering probabilities, and beside them the votes of a k-TSP classifier (pairs x samples) and
// the ROC curve of cross-validated votes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace plot {

enum class Format { Svg, Png, Pdf };

/// The format named by the extension of path (".svg", ".png", ".pdf", letters in any case);
/// false for anything else (no extension, ".jpg", a trailing dot, a folder name ...).
bool formatForPath(const std::string& path, Format& format);
/// ".svg, .png or .pdf", for error messages.
const char* supportedExtensions();

/// The class of a sample whose label is neither 0 nor 1 (a new sample of unknown class): drawn
/// as a grey diamond.
constexpr int kUnknownLabel = 2;

/// The colour of class c (0: label 0, 1: label 1) as 0xRRGGBB, for its markers, bars, vote
/// cells and legend; kUnknownLabel: the grey of the unknown samples.
std::uint32_t classColour(int c);
/// The colour of a vote cell that votes 0.5 (neither class), as 0xRRGGBB.
std::uint32_t tieColour();

/// What the figures call the two classes: "label 0" and "label 1" for the names "0" and "1" (or
/// empty ones), else the name itself ("Normal", "Cancer"); invalid UTF-8 and control characters
/// are shown as '?'.
using ClassNames = std::array<std::string, 2>;
/// Class c (0, 1 or kUnknownLabel: "unknown label") as the figures write it.
std::string className(const ClassNames& names, int c);

struct PairPanel {
    /// Gene i and gene j as the user knows them (name or "probe17").
    std::string xName, yName;
    /// Per sample: the file's own values of gene i and gene j.
    std::vector<double> x, y;
    /// Per sample: 0 or 1 (the sample's label), kUnknownLabel (label unknown, drawn grey);
    /// anything else is not drawn.
    std::vector<int> cls;
    /// The pair's learned class L: a sample with x < y (above y = x) votes L, one with x > y
    /// votes 1 - L, x = y votes 0.5. 0, 1 or 0.5 (no preference); NaN: the sides are not marked.
    double learnedClass = std::numeric_limits<double>::quiet_NaN();
    /// For the panel title of a training figure; NaN prints "nan". errorRate is the leave-one-
    /// out error of this pair voting alone.
    double primary = 0, secondary = 0, errorRate = 0;
};

/// Cross-validated votes: every sample's out-of-fold mean vote (0 to 1, towards class 1, the
/// positive class) in every repeat, pooled, and the sample's class.
struct OutOfFoldVotes {
    std::vector<double> meanVotes;
    /// Per entry of meanVotes: 0 or 1; any other entry (or a non-finite vote) is left out.
    std::vector<int> cls;
};

struct PairFigure {
    /// 1 panel, or K panels (k-TSP); with the vote and ROC panels after them, laid out in a grid
    /// of ceil(sqrt(cells)) columns.
    std::vector<PairPanel> panels;
    ClassNames classNames{{"0", "1"}};
    /// votes[p][s]: the class pair p votes for in sample s (0, 0.5 or 1; anything else leaves
    /// the cell white), as the classifier votes; one row per panel, one entry per sample of the
    /// panels, whose classes the first panel's cls gives. Empty: no vote panel.
    std::vector<std::vector<double>> votes;
    /// A figure of new samples (predict): per sample the classifier's call (0, 1, or -1 when
    /// undecided). The titles then say what was predicted instead of the training scores.
    std::vector<int> calls;
    /// With cross-validation: an ROC panel after the others. Empty: none.
    OutOfFoldVotes outOfFold;
    /// Size of the whole figure in pixels (PNG) or points (SVG, PDF); 0 = a default that
    /// depends on the number of panels.
    unsigned width = 0, height = 0;
};

struct TripletFigure {
    /// Gene i, j, k.
    std::array<std::string, 3> names;
    /// probs[c][o]: class c, ordering o (0: i<=j<=k, 1: i<=k<=j, 2: j<=i<=k, 3: j<=k<=i,
    /// 4: k<=i<=j, 5: k<=j<=i).
    std::array<std::array<double, 6>, 2> probs = {};
    /// Class sizes for the legend.
    std::array<unsigned, 2> samples = {};
    ClassNames classNames{{"0", "1"}};
    /// The triplet's primary score, for the title.
    double score = 0;
    /// With cross-validation: an ROC panel right of the bars. Empty: none.
    OutOfFoldVotes outOfFold;
    /// 0 = the default size.
    unsigned width = 0, height = 0;
};

/// The bytes of the file. Throws std::runtime_error with one line when cairo fails, when the
/// size is beyond kMaxSide (or a PNG beyond kMaxPixels), when a pair figure has no panel, when
/// a panel's x, y and cls differ in length, when votes is neither empty nor one row per panel
/// of one entry per sample, when calls is neither empty nor one per sample, or when the
/// out-of-fold votes and classes differ in length.
std::string renderPairFigure(const PairFigure& figure, Format format);
std::string renderTripletFigure(const TripletFigure& figure, Format format);

/// Drops the fonts and font configuration that cairo and fontconfig keep for
/// the life of the process (call it when no figure is being drawn): a leak
/// checker at exit then sees only real leaks.
void releaseDrawingCaches();

/// The size a figure gets when width/height are 0 (each one on its own).
void defaultSize(const PairFigure& figure, unsigned& width, unsigned& height);
void defaultSize(const TripletFigure& figure, unsigned& width, unsigned& height);

/// The largest width or height of a figure, and the most pixels of a PNG.
constexpr unsigned kMaxSide = 32767;
constexpr unsigned long long kMaxPixels = 100000000ull;

/// One point of an ROC curve.
struct RocPoint {
    double falsePositiveRate = 0, truePositiveRate = 0;
};

/// The ROC curve of scores: from (0, 0), one point per distinct score from the highest down
/// (every sample scoring at least that called positive), so that tied scores make one diagonal
/// step; the last point is (1, 1). The AUC is the share of (positive, negative) pairs whose
/// positive scores higher, ties counting 1/2: exactly the area under those points.
struct RocCurve {
    std::vector<RocPoint> points;
    double auc = std::numeric_limits<double>::quiet_NaN();
    /// The scores counted of each class (1 is the positive class).
    unsigned long long positives = 0, negatives = 0;
};

/// The curve of the finite scores whose cls is 0 or 1. Without a score of each class the curve
/// has no point and the AUC is NaN. Throws std::runtime_error (one line) when scores and cls
/// differ in length.
RocCurve rocCurve(const std::vector<double>& scores, const std::vector<int>& cls);

/// Where a square panel (a pair's scatter, the ROC curve) draws its data: a square in figure
/// coordinates (y grows downwards) whose two axes span the same range from lo to hi, so that
/// y = x runs corner to corner.
struct PanelFrame {
    double left = 0, top = 0, side = 0;
    double lo = 0, hi = 1;
    /// The figure coordinates of the data point (x, y).
    double figureX(double x) const;
    double figureY(double y) const;
};

/// A rectangle in figure coordinates.
struct Box {
    double left = 0, top = 0, width = 0, height = 0;
};

/// Where each panel of a figure draws its data, at the size the figure is rendered with.
struct FigureGeometry {
    /// The pair panels' squares (none in a triplet figure).
    std::vector<PanelFrame> pairs;
    /// The vote panel's cells: row p (pair p) of the rows from top to bottom, the samples in
    /// columns of equal width from left to right in the order drawn; empty when there is none.
    Box votes;
    std::size_t voteRows = 0, voteColumns = 0;
    /// The ROC panel's square (both axes rates, from lo to hi); side 0 when there is none.
    PanelFrame roc;
};

FigureGeometry figureGeometry(const PairFigure& figure);
FigureGeometry figureGeometry(const TripletFigure& figure);
/// figureGeometry(figure).pairs.
std::vector<PanelFrame> pairPanelFrames(const PairFigure& figure);

}  // namespace plot
}  // namespace velmora
