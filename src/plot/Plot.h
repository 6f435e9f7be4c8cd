// Figures of a classifier: the pair scatter (one panel per pair) and the triplet's ordering
// probabilities, rendered into the bytes of an SVG, PNG or PDF file.
#pragma once

#include <array>
#include <cstdint>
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

/// The colour of class c (0: Class1, 1: Class2) as 0xRRGGBB, for its markers, bars and legend.
std::uint32_t classColour(int c);

struct PairPanel {
    /// Gene i and gene j as the user knows them (name or "probe17").
    std::string xName, yName;
    /// Per sample: the file's own values of gene i and gene j.
    std::vector<double> x, y;
    /// Per sample: 0 (Class1) or 1 (Class2); anything else is not drawn.
    std::vector<int> cls;
    /// For the panel title; NaN prints "nan".
    double primary = 0, secondary = 0, errorRate = 0;
};

struct PairFigure {
    /// 1 panel, or K panels (k-TSP) laid out in a grid of ceil(sqrt(K)) columns.
    std::vector<PairPanel> panels;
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
    /// The triplet's primary score, for the title.
    double score = 0;
    /// 0 = the default size.
    unsigned width = 0, height = 0;
};

/// The bytes of the file. Throws std::runtime_error with one line when cairo fails, when the
/// size is beyond kMaxSide (or a PNG beyond kMaxPixels), when a pair figure has no panel or a
/// panel's x, y and cls differ in length.
std::string renderPairFigure(const PairFigure& figure, Format format);

/// Drops the fonts and font configuration that cairo and fontconfig keep for
/// the life of the process (call it when no figure is being drawn): a leak
/// checker at exit then sees only real leaks.
void releaseDrawingCaches();
std::string renderTripletFigure(const TripletFigure& figure, Format format);

/// The size a figure gets when width/height are 0 (each one on its own).
void defaultSize(const PairFigure& figure, unsigned& width, unsigned& height);
void defaultSize(const TripletFigure& figure, unsigned& width, unsigned& height);

/// The largest width or height of a figure, and the most pixels of a PNG.
constexpr unsigned kMaxSide = 32767;
constexpr unsigned long long kMaxPixels = 100000000ull;

/// Where a pair panel draws its points: a square in figure coordinates (y grows downwards)
/// whose two axes span the same data range, so y = x runs corner to corner.
struct PanelFrame {
    double left = 0, top = 0, side = 0;
    double lo = 0, hi = 1;
    /// The figure coordinates of the data point (x, y).
    double figureX(double x) const;
    double figureY(double y) const;
};

/// The frame of every panel of figure, at the size it is rendered with.
std::vector<PanelFrame> pairPanelFrames(const PairFigure& figure);

}  // namespace plot
}  // namespace velmora
