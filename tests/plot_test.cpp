// Figures: formats by extension, the bytes of each format read back (PNG by cairo, SVG by
// libxml2, PDF by pdfinfo), marker placement against y = x, degenerate data, round ticks.
#include "plot/Plot.h"
#include "plot/Text.h"
#include "plot/Ticks.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <unistd.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace velmora::plot;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const char* formatName(Format format)
{
    return format == Format::Svg ? "svg" : format == Format::Png ? "png" : "pdf";
}

// The message of the std::runtime_error that f throws, or a marker text.
template <typename F>
std::string runtimeErrorOf(F f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

bool isDrawable(const PairPanel& panel, std::size_t i)
{
    return (panel.cls[i] == 0 || panel.cls[i] == 1) && std::isfinite(panel.x[i]) &&
           std::isfinite(panel.y[i]);
}

std::size_t drawableOfClass(const PairPanel& panel, int c)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < panel.cls.size(); ++i)
        n += isDrawable(panel, i) && panel.cls[i] == c ? 1 : 0;
    return n;
}

// Class 0 above the diagonal (y = x + gap), class 1 below, x uniform in [lo, hi].
PairPanel separatedPanel(unsigned n0, unsigned n1, double lo, double hi, double gap, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi), jitter(1.0, 2.0);
    PairPanel panel;
    panel.xName = "geneA";
    panel.yName = "probe17";
    for (unsigned s = 0; s < n0 + n1; ++s) {
        const int c = s < n0 ? 0 : 1;
        const double x = u(rng);
        panel.x.push_back(x);
        panel.y.push_back(c == 0 ? x + gap * jitter(rng) : x - gap * jitter(rng));
        panel.cls.push_back(c);
    }
    panel.primary = 0.9789;
    panel.secondary = 220.5974;
    panel.errorRate = 0.0156;
    return panel;
}

// ---------------------------------------------------------------------------
// Reading the bytes back

struct SurfaceRelease {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

struct ReadCursor {
    const std::string* bytes;
    std::size_t at;
};

cairo_status_t readBytes(void* closure, unsigned char* data, unsigned int length)
{
    auto* cursor = static_cast<ReadCursor*>(closure);
    if (cursor->bytes->size() - cursor->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, cursor->bytes->data() + cursor->at, length);
    cursor->at += length;
    return CAIRO_STATUS_SUCCESS;
}

struct DecodedPng {
    bool ok = false;
    int width = 0, height = 0;
    std::size_t pixelsOf[2] = {0, 0};  // pixels of exactly each class colour
};

DecodedPng decodePng(const std::string& bytes)
{
    DecodedPng png;
    ReadCursor cursor{&bytes, 0};
    Surface image(cairo_image_surface_create_from_png_stream(readBytes, &cursor));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return png;
    cairo_surface_flush(image.get());
    png.ok = true;
    png.width = cairo_image_surface_get_width(image.get());
    png.height = cairo_image_surface_get_height(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    const unsigned char* data = cairo_image_surface_get_data(image.get());
    const cairo_format_t format = cairo_image_surface_get_format(image.get());
    if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return png;
    for (int row = 0; row < png.height; ++row) {
        for (int col = 0; col < png.width; ++col) {
            std::uint32_t pixel;
            std::memcpy(&pixel, data + row * stride + col * 4, 4);
            if (format == CAIRO_FORMAT_ARGB32 && (pixel >> 24) != 0xFF) continue;
            for (int c = 0; c < 2; ++c)
                png.pixelsOf[c] += (pixel & 0xFFFFFFu) == classColour(c) ? 1 : 0;
        }
    }
    return png;
}

struct Affine {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // This after inner.
    Affine after(const Affine& in) const
    {
        return Affine{a * in.a + c * in.b, b * in.a + d * in.b,     a * in.c + c * in.d,
                      b * in.c + d * in.d, a * in.e + c * in.f + e, b * in.e + d * in.f + f};
    }
};

struct SvgMark {
    int cls;
    double x, y;  // centre of the path's bounding box, in figure coordinates
};

struct ParsedSvg {
    bool ok = false;
    std::string width, height;
    std::vector<SvgMark> marks;  // every path filled with a class colour
    std::vector<std::string> problems;
};

std::string attribute(xmlNode* node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return "";
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// "rgb(0%,44.7%,69.8%)", "rgb(0, 114, 178)" or "#0072b2" as 0xRRGGBB; -1 for anything else.
long parseColour(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    if (text.size() == 7 && text[0] == '#') return std::strtol(text.c_str() + 1, nullptr, 16);
    if (text.rfind("rgb(", 0) != 0) return -1;
    long rgb = 0;
    const char* p = text.c_str() + 4;
    for (int k = 0; k < 3; ++k) {
        char* end;
        double v = std::strtod(p, &end);
        if (end == p) return -1;
        if (*end == '%') {
            v = v * 255 / 100;
            ++end;
        }
        rgb = rgb * 256 + std::lround(v);
        p = end + 1;
    }
    return rgb;
}

// The fill colour from a fill attribute or from the style.
long fillOf(xmlNode* node)
{
    const std::string fill = attribute(node, "fill");
    if (!fill.empty()) return parseColour(fill);
    const std::string style = attribute(node, "style");
    const std::size_t at = style.find("fill:");
    if (at == std::string::npos) return -1;
    const std::size_t end = style.find(';', at);
    return parseColour(style.substr(at + 5, end == std::string::npos ? end : end - at - 5));
}

bool parseTransform(const std::string& text, Affine& m)
{
    if (text.empty()) return true;
    Affine t;
    if (std::sscanf(text.c_str(), " matrix(%lf ,%lf ,%lf ,%lf ,%lf ,%lf )", &t.a, &t.b, &t.c, &t.d,
                    &t.e, &t.f) != 6)
        return false;
    m = m.after(t);
    return true;
}

void collectMarks(xmlNode* node, Affine parent, ParsedSvg& svg)
{
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char*>(node->name);
        if (name == "defs" || name == "clipPath" || name == "mask" || name == "pattern" ||
            name == "symbol")
            continue;
        Affine m = parent;
        if (!parseTransform(attribute(node, "transform"), m))
            svg.problems.push_back("transform " + attribute(node, "transform"));
        if (name == "path") {
            const long fill = fillOf(node);
            int cls = -1;
            for (int c = 0; c < 2; ++c) cls = fill == static_cast<long>(classColour(c)) ? c : cls;
            if (cls >= 0) {
                // Absolute M, L, C and Z only: every number pair is a point of the outline.
                const std::string d = attribute(node, "d");
                std::vector<double> numbers;
                const char* p = d.c_str();
                while (*p != '\0') {
                    if (std::strchr("MLCZ ,", *p) != nullptr) {
                        ++p;
                        continue;
                    }
                    char* end;
                    const double v = std::strtod(p, &end);
                    if (end == p) {
                        svg.problems.push_back("path data " + d);
                        break;
                    }
                    numbers.push_back(v);
                    p = end;
                }
                double x0 = DBL_MAX, y0 = DBL_MAX, x1 = -DBL_MAX, y1 = -DBL_MAX;
                for (std::size_t k = 0; k + 1 < numbers.size(); k += 2) {
                    const double x = m.a * numbers[k] + m.c * numbers[k + 1] + m.e;
                    const double y = m.b * numbers[k] + m.d * numbers[k + 1] + m.f;
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x);
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y);
                }
                if (numbers.size() < 2 || numbers.size() % 2 != 0)
                    svg.problems.push_back("path data " + d);
                else
                    svg.marks.push_back(SvgMark{cls, (x0 + x1) / 2, (y0 + y1) / 2});
            }
        }
        collectMarks(node->children, m, svg);
    }
}

ParsedSvg parseSvg(const std::string& bytes)
{
    ParsedSvg svg;
    xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "figure.svg", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return svg;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root != nullptr && std::strcmp(reinterpret_cast<const char*>(root->name), "svg") == 0) {
        svg.ok = true;
        svg.width = attribute(root, "width");
        svg.height = attribute(root, "height");
        collectMarks(root->children, Affine{}, svg);
    }
    xmlFreeDoc(doc);
    return svg;
}

// In the square or on its edge (cairo keeps coordinates to 1/256).
bool inside(const PanelFrame& f, double x, double y)
{
    const double e = 0.01;
    return x >= f.left - e && x <= f.left + f.side + e && y >= f.top - e && y <= f.top + f.side + e;
}

// The marks of class c inside frame.
std::vector<SvgMark> marksIn(const ParsedSvg& svg, const PanelFrame& frame, int c)
{
    std::vector<SvgMark> marks;
    for (const SvgMark& m : svg.marks)
        if (m.cls == c && inside(frame, m.x, m.y)) marks.push_back(m);
    return marks;
}

bool pdfinfoInstalled() { return std::system("command -v pdfinfo >/dev/null 2>&1") == 0; }

// pdfinfo's lines for the PDF bytes.
std::string pdfinfoOf(const std::string& bytes)
{
    static int counter = 0;
    const fs::path path =
        fs::temp_directory_path() / ("velmora_plot_test_" + std::to_string(::getpid()) + "_" +
                                     std::to_string(counter++) + ".pdf");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string text;
    const std::string command = "pdfinfo '" + path.string() + "' 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    std::error_code ec;
    fs::remove(path, ec);
    return text;
}

// The value after "key:" on its line of pdfinfo's output.
std::string pdfinfoField(const std::string& info, const std::string& key)
{
    const std::size_t at = info.find("\n" + key + ":");
    const std::size_t start = at == std::string::npos ? info.rfind(key + ":", 0) : at + 1;
    if (start == std::string::npos) return "";
    std::size_t value = start + key.size() + 1;
    value = info.find_first_not_of(' ', value);
    return info.substr(value, info.find('\n', value) - value);
}

// Renders in every format and checks that each one reads back as a whole file.
void expectEveryFormatReadsBack(const std::string& what,
                                const std::function<std::string(Format)>& render)
{
    for (Format format : {Format::Svg, Format::Png, Format::Pdf}) {
        std::string bytes;
        ASSERT_NO_THROW(bytes = render(format)) << what << " as " << formatName(format);
        if (format == Format::Png)
            EXPECT_TRUE(decodePng(bytes).ok) << what;
        else if (format == Format::Svg)
            EXPECT_TRUE(parseSvg(bytes).ok) << what;
        else
            EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u) << what;
    }
}

// cairo and fontconfig keep fonts and their configuration for the life of the process, in
// a form the leak checker cannot follow; dropping them at the end leaves only real leaks (and
// a cairo object still alive then makes cairo abort, which fails the run as a leak would).
class ReleaseFontCaches : public ::testing::Environment {
public:
    void TearDown() override { velmora::plot::releaseDrawingCaches(); }
};
const auto* const kReleaseFontCaches = ::testing::AddGlobalTestEnvironment(new ReleaseFontCaches);

// ---------------------------------------------------------------------------
// Formats

TEST(PlotFormat, ChosenByTheExtension)
{
    struct Case {
        const char* path;
        bool ok;
        Format format;
    };
    const Case cases[] = {
        {"pair.svg", true, Format::Svg},      {"PAIR.SVG", true, Format::Svg},
        {"out/pair.Png", true, Format::Png},  {"./a.b.pdf", true, Format::Pdf},
        {"/tmp/x.PdF", true, Format::Pdf},    {"pair.svg.png", true, Format::Png},
        {"dir.pdf/x.svg", true, Format::Svg}, {"", false, Format::Svg},
        {"pair", false, Format::Svg},         {"pair.", false, Format::Svg},
        {"pair.jpg", false, Format::Svg},     {"pair.svgz", false, Format::Svg},
        {"pair.ps", false, Format::Svg},      {"dir.svg/", false, Format::Svg},
        {"dir.png/pair", false, Format::Svg}, {".svg", false, Format::Svg},
        {"out/.png", false, Format::Svg},     {"svg", false, Format::Svg},
        {"pair. svg", false, Format::Svg},    {".", false, Format::Svg},
        {"..", false, Format::Svg},
    };
    for (const Case& c : cases) {
        // A value no case expects, so that a false answer that writes anyway is seen.
        Format format = static_cast<Format>(99);
        EXPECT_EQ(formatForPath(c.path, format), c.ok) << '"' << c.path << '"';
        if (c.ok) {
            EXPECT_EQ(format, c.format) << c.path;
        } else {
            EXPECT_EQ(static_cast<int>(format), 99) << c.path;
        }
    }
    const std::string named = supportedExtensions();
    for (const char* extension : {".svg", ".png", ".pdf"})
        EXPECT_NE(named.find(extension), std::string::npos) << named;
}

// ---------------------------------------------------------------------------
// Every format

TEST(PlotRender, PairFigureInEveryFormat)
{
    PairFigure figure;
    figure.panels.push_back(separatedPanel(40, 25, 2.0, 12.0, 0.8, 1));
    figure.width = 520;
    figure.height = 410;
    const PairPanel& panel = figure.panels[0];

    const DecodedPng png = decodePng(renderPairFigure(figure, Format::Png));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 520);
    EXPECT_EQ(png.height, 410);
    EXPECT_GT(png.pixelsOf[0], 40u);
    EXPECT_GT(png.pixelsOf[1], 25u);

    const ParsedSvg svg = parseSvg(renderPairFigure(figure, Format::Svg));
    ASSERT_TRUE(svg.ok);
    EXPECT_TRUE(svg.problems.empty()) << svg.problems.front();
    EXPECT_EQ(svg.width, "520pt");
    EXPECT_EQ(svg.height, "410pt");
    const std::vector<PanelFrame> frames = pairPanelFrames(figure);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(marksIn(svg, frames[0], 0).size(), 40u);
    EXPECT_EQ(marksIn(svg, frames[0], 1).size(), 25u);
    // Besides the points only the legend's two marks.
    EXPECT_EQ(svg.marks.size(), panel.cls.size() + 2);

    const std::string pdf = renderPairFigure(figure, Format::Pdf);
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
    if (!pdfinfoInstalled()) GTEST_SKIP() << "pdfinfo is not installed: page count not checked";
    const std::string info = pdfinfoOf(pdf);
    EXPECT_EQ(pdfinfoField(info, "Pages"), "1") << info;
    EXPECT_EQ(pdfinfoField(info, "Page size").rfind("520 x 410 pts", 0), 0u) << info;
}

TEST(PlotRender, TripletFigureInEveryFormat)
{
    TripletFigure figure;
    figure.names[0] = "CD3E";
    figure.names[1] = "HLA-DRA";
    figure.names[2] = "probe_1234_at";
    figure.probs = {{{0.05, 0.4, 0.1, 0.2, 0.15, 0.1}, {0.3, 0.05, 0.25, 0.1, 0.2, 0.1}}};
    figure.samples[0] = 95;
    figure.samples[1] = 33;
    figure.score = 0.6123;

    unsigned width, height;
    defaultSize(figure, width, height);
    const DecodedPng png = decodePng(renderTripletFigure(figure, Format::Png));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, static_cast<int>(width));
    EXPECT_EQ(png.height, static_cast<int>(height));
    EXPECT_GT(png.pixelsOf[0], 100u);
    EXPECT_GT(png.pixelsOf[1], 100u);

    // A bar per class and ordering, and a legend swatch per class.
    const ParsedSvg svg = parseSvg(renderTripletFigure(figure, Format::Svg));
    ASSERT_TRUE(svg.ok);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(std::count_if(svg.marks.begin(), svg.marks.end(),
                                [&](const SvgMark& m) { return m.cls == c; }),
                  7)
            << "class " << c;

    figure.width = 300;
    figure.height = 900;
    const std::string pdf = renderTripletFigure(figure, Format::Pdf);
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    if (!pdfinfoInstalled()) GTEST_SKIP() << "pdfinfo is not installed: page count not checked";
    const std::string info = pdfinfoOf(pdf);
    EXPECT_EQ(pdfinfoField(info, "Pages"), "1") << info;
    EXPECT_EQ(pdfinfoField(info, "Page size").rfind("300 x 900 pts", 0), 0u) << info;
}

TEST(PlotRender, DefaultSizeFillsInZeroes)
{
    PairFigure figure;
    figure.panels.push_back(separatedPanel(3, 3, 0, 1, 0.1, 2));
    unsigned w1, h1;
    defaultSize(figure, w1, h1);
    EXPECT_GT(w1, 200u);
    EXPECT_GT(h1, 200u);
    for (int k = 0; k < 3; ++k) figure.panels.push_back(figure.panels[0]);
    unsigned w4, h4;
    defaultSize(figure, w4, h4);
    EXPECT_EQ(w4, 2 * w1);  // a 2 x 2 grid of the same cells under one legend
    EXPECT_GT(h4, h1);
    EXPECT_LT(h4, 2 * h1);

    figure.width = 333;
    DecodedPng png = decodePng(renderPairFigure(figure, Format::Png));
    EXPECT_EQ(png.width, 333);
    EXPECT_EQ(png.height, static_cast<int>(h4));
    figure.width = 0;
    figure.height = 222;
    png = decodePng(renderPairFigure(figure, Format::Png));
    EXPECT_EQ(png.width, static_cast<int>(w4));
    EXPECT_EQ(png.height, 222);

    // Very many panels: the default stays within reach of a PNG.
    figure.panels.assign(2000, figure.panels[0]);
    unsigned wMany, hMany;
    defaultSize(figure, wMany, hMany);
    EXPECT_LE(wMany, kMaxSide);
    EXPECT_LE(hMany, kMaxSide);
    EXPECT_LE(static_cast<unsigned long long>(wMany) * hMany, kMaxPixels);
}

TEST(PlotRender, ErrorsAreOneLine)
{
    PairFigure none;
    PairFigure uneven;
    uneven.panels.push_back(separatedPanel(2, 2, 0, 1, 0.1, 3));
    uneven.panels.push_back(separatedPanel(2, 2, 0, 1, 0.1, 4));
    uneven.panels[1].y.pop_back();
    PairFigure wide;
    wide.panels.push_back(separatedPanel(2, 2, 0, 1, 0.1, 5));
    wide.width = kMaxSide + 1;
    PairFigure manyPixels = wide;
    manyPixels.width = 20000;
    manyPixels.height = 20000;
    TripletFigure tall;
    tall.height = 100000;

    struct Case {
        const char* what;
        std::function<void()> render;
        const char* mentions;
    };
    const Case cases[] = {
        {"no panel", [&] { renderPairFigure(none, Format::Svg); }, "at least one pair"},
        {"uneven panel", [&] { renderPairFigure(uneven, Format::Png); },
         "pair 2 has 4 x values, 3 y values"},
        {"uneven frames", [&] { pairPanelFrames(uneven); }, "pair 2"},
        {"too wide", [&] { renderPairFigure(wide, Format::Pdf); }, "32768 x"},
        {"too many pixels", [&] { renderPairFigure(manyPixels, Format::Png); }, "20000 x 20000"},
        {"too tall", [&] { renderTripletFigure(tall, Format::Svg); }, "x 100000"},
    };
    for (const Case& c : cases) {
        const std::string message = runtimeErrorOf(c.render);
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << c.what;
    }
    // The same size is fine where no pixels are stored.
    EXPECT_NO_THROW(renderPairFigure(manyPixels, Format::Svg));
}

// ---------------------------------------------------------------------------
// Pair panels: where the points go

TEST(PlotPairFigure, EachPointOnItsSideOfTheDiagonal)
{
    struct Case {
        const char* what;
        PairPanel panel;
    };
    std::vector<Case> cases = {
        {"everyday values", separatedPanel(12, 9, 3.0, 14.0, 0.6, 10)},
        {"negative values", separatedPanel(7, 11, -50.0, -10.0, 2.0, 11)},
        {"large values", separatedPanel(10, 10, 2e6, 3e6, 4e4, 12)},
        {"narrow spread", separatedPanel(6, 6, 5.0, 5.002, 2e-4, 13)},
        {"one class only", separatedPanel(9, 0, 0.0, 1.0, 0.05, 14)},
    };
    // Samples that are not drawn: other labels and non-finite values.
    PairPanel mixed = separatedPanel(8, 8, 0.0, 100.0, 5.0, 15);
    const double xs[] = {50, kNan, 50, kInf, 50, 1e9};
    const double ys[] = {kNan, 50, -kInf, 50, 60, 1e9};
    const int labels[] = {0, 1, 0, 1, 2, -1};
    for (int k = 0; k < 6; ++k) {
        mixed.x.push_back(xs[k]);
        mixed.y.push_back(ys[k]);
        mixed.cls.push_back(labels[k]);
    }
    cases.push_back({"samples not drawn", mixed});

    for (const Case& c : cases) {
        PairFigure figure;
        figure.panels.push_back(c.panel);
        const PairPanel& panel = figure.panels[0];
        const std::vector<PanelFrame> frames = pairPanelFrames(figure);
        ASSERT_EQ(frames.size(), 1u);
        const PanelFrame& f = frames[0];
        const ParsedSvg svg = parseSvg(renderPairFigure(figure, Format::Svg));
        ASSERT_TRUE(svg.ok) << c.what;
        ASSERT_TRUE(svg.problems.empty()) << c.what << ": " << svg.problems.front();

        for (int cls = 0; cls < 2; ++cls) {
            std::vector<SvgMark> marks = marksIn(svg, f, cls);
            ASSERT_EQ(marks.size(), drawableOfClass(panel, cls)) << c.what << ", class " << cls;
            for (std::size_t i = 0; i < panel.cls.size(); ++i) {
                if (!isDrawable(panel, i) || panel.cls[i] != cls) continue;
                EXPECT_LE(f.lo, std::min(panel.x[i], panel.y[i])) << c.what;
                EXPECT_GE(f.hi, std::max(panel.x[i], panel.y[i])) << c.what;
                // The mark at the sample's place (cairo keeps coordinates to 1/256).
                const double px = f.figureX(panel.x[i]), py = f.figureY(panel.y[i]);
                const auto hit = std::find_if(marks.begin(), marks.end(), [&](const SvgMark& m) {
                    return std::fabs(m.x - px) < 0.01 && std::fabs(m.y - py) < 0.01;
                });
                ASSERT_NE(hit, marks.end()) << c.what << ", sample " << i;
                // Above y = x in data is above the square's diagonal in the figure, where y
                // grows downwards: measured from the bottom-left corner, up beats right.
                const double up = f.top + f.side - hit->y, right = hit->x - f.left;
                EXPECT_EQ(up > right, panel.y[i] > panel.x[i]) << c.what << ", sample " << i;
                marks.erase(hit);
            }
        }
        // The axes show the data, not a range dwarfing it.
        double lo = DBL_MAX, hi = -DBL_MAX;
        for (std::size_t i = 0; i < panel.cls.size(); ++i)
            if (isDrawable(panel, i)) {
                lo = std::min({lo, panel.x[i], panel.y[i]});
                hi = std::max({hi, panel.x[i], panel.y[i]});
            }
        EXPECT_LT(f.hi - f.lo, 1.5 * (hi - lo)) << c.what;
    }
}

TEST(PlotPairFigure, PanelsInAnAboutSquareGrid)
{
    struct Case {
        std::size_t panels;
        std::size_t cols;
    };
    const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {9, 3}, {10, 4}};
    for (const Case& c : cases) {
        PairFigure figure;
        // The same class sizes in every panel: one shared legend.
        for (std::size_t p = 0; p < c.panels; ++p) {
            const double scale = static_cast<double>(p + 1);
            const unsigned seed = 20 + static_cast<unsigned>(p);
            figure.panels.push_back(separatedPanel(5, 4, 0.0, 10.0 * scale, 0.5 * scale, seed));
        }
        const std::vector<PanelFrame> frames = pairPanelFrames(figure);
        ASSERT_EQ(frames.size(), c.panels);
        unsigned width, height;
        defaultSize(figure, width, height);
        // Panel p in column p % cols and row p / cols.
        const std::size_t rows = (c.panels + c.cols - 1) / c.cols;
        for (std::size_t p = 0; p < frames.size(); ++p) {
            const PanelFrame& f = frames[p];
            EXPECT_GE(f.left, 0);
            EXPECT_GE(f.top, 0);
            EXPECT_LE(f.left + f.side, width);
            EXPECT_LE(f.top + f.side, height);
            const double centreX = f.left + f.side / 2, centreY = f.top + f.side / 2;
            const double cellW = width / static_cast<double>(c.cols);
            const double rowH = height / static_cast<double>(rows);
            EXPECT_EQ(static_cast<std::size_t>(centreX / cellW), p % c.cols)
                << "panel " << p << " of " << c.panels;
            EXPECT_EQ(static_cast<std::size_t>(centreY / rowH), p / c.cols)
                << "panel " << p << " of " << c.panels;
        }
        for (std::size_t a = 0; a < frames.size(); ++a)
            for (std::size_t b = a + 1; b < frames.size(); ++b) {
                const PanelFrame &p = frames[a], &q = frames[b];
                const bool apart = p.left + p.side <= q.left || q.left + q.side <= p.left ||
                                   p.top + p.side <= q.top || q.top + q.side <= p.top;
                EXPECT_TRUE(apart) << "panels " << a << " and " << b << " of " << c.panels;
            }

        // Each panel's points in its own square, and two legend marks for the figure.
        const ParsedSvg svg = parseSvg(renderPairFigure(figure, Format::Svg));
        ASSERT_TRUE(svg.ok);
        std::size_t points = 0;
        for (std::size_t p = 0; p < frames.size(); ++p)
            for (int cls = 0; cls < 2; ++cls) {
                EXPECT_EQ(marksIn(svg, frames[p], cls).size(),
                          drawableOfClass(figure.panels[p], cls))
                    << "panel " << p << " of " << c.panels;
                points += drawableOfClass(figure.panels[p], cls);
            }
        EXPECT_EQ(svg.marks.size(), points + 2) << c.panels << " panels";

        // Class sizes that differ between panels: a legend in each panel.
        if (c.panels > 1) {
            figure.panels[1].cls[0] = 1;
            const ParsedSvg own = parseSvg(renderPairFigure(figure, Format::Svg));
            EXPECT_EQ(own.marks.size(), points + 2 * c.panels) << c.panels << " panels";
        }
    }
}

// ---------------------------------------------------------------------------
// Degenerate input

PairPanel panelOf(std::vector<double> x, std::vector<double> y, std::vector<int> cls)
{
    PairPanel panel;
    panel.xName = "geneA";
    panel.yName = "geneB";
    panel.x = std::move(x);
    panel.y = std::move(y);
    panel.cls = std::move(cls);
    return panel;
}

// A requested size (0: the default) with room for the whole figure on the page.
bool roomy(unsigned width, unsigned height)
{
    return (width == 0 || width >= 200) && (height == 0 || height >= 200);
}

TEST(PlotPairFigure, DegenerateInputRenders)
{
    PairPanel oddText = separatedPanel(4, 4, 0.0, 1.0, 0.1, 30);
    oddText.xName = "bad\xff\xfe bytes\x01 and a \xe2\x89 cut sequence";
    oddText.yName = std::string(600, 'G') + "\u03b1\u2264\u03b2";
    oddText.primary = kNan;
    oddText.secondary = -kInf;
    oddText.errorRate = 1e300;
    PairPanel noNames = separatedPanel(3, 3, 0.0, 1.0, 0.1, 31);
    noNames.xName.clear();
    noNames.yName.clear();

    struct Case {
        const char* what;
        PairPanel panel;
        unsigned width = 0, height = 0;
    };
    const Case cases[] = {
        {"one sample", panelOf({1.5}, {2.5}, {0})},
        {"no sample", panelOf({}, {}, {})},
        {"all values equal", panelOf({7, 7, 7, 7}, {7, 7, 7, 7}, {0, 1, 0, 1})},
        {"all zero", panelOf({0, 0, 0}, {0, 0, 0}, {1, 0, 1})},
        {"no point of Class2", panelOf({1, 2, 3}, {2, 3, 4}, {0, 0, 0})},
        {"nothing drawable", panelOf({kNan, 1, kInf}, {1, -kInf, 2}, {0, 1, 7})},
        {"non-finite among finite",
         panelOf({kNan, 1, 2, kInf, 3}, {4, kNan, 1, 2, -kInf}, {0, 1, 1, 0, 0})},
        {"extreme magnitudes", panelOf({-DBL_MAX, DBL_MAX, 0}, {DBL_MAX, -DBL_MAX, 1}, {0, 1, 0})},
        {"largest value alone", panelOf({DBL_MAX}, {DBL_MAX}, {1})},
        {"subnormal values", panelOf({5e-324, 1e-320, 0}, {1e-320, 0, 5e-324}, {0, 1, 1})},
        {"one subnormal value", panelOf({5e-324, 5e-324}, {5e-324, 5e-324}, {0, 1})},
        {"spread below the precision", panelOf({1e16, 1e16 + 2}, {1e16 + 2, 1e16}, {0, 1})},
        {"odd names and scores", oddText},
        {"no names", noNames},
        {"one pixel", separatedPanel(5, 5, 0.0, 1.0, 0.1, 32), 1, 1},
        {"small", separatedPanel(5, 5, 0.0, 1.0, 0.1, 33), 40, 30},
        {"wide and low", separatedPanel(5, 5, 0.0, 1.0, 0.1, 34), 2000, 60},
    };
    for (const Case& c : cases) {
        PairFigure figure;
        figure.panels.push_back(c.panel);
        figure.width = c.width;
        figure.height = c.height;
        const std::vector<PanelFrame> frames = pairPanelFrames(figure);
        ASSERT_EQ(frames.size(), 1u) << c.what;
        const PanelFrame& f = frames[0];
        EXPECT_TRUE(std::isfinite(f.lo) && std::isfinite(f.hi) && f.lo < f.hi) << c.what;
        EXPECT_GT(f.side, 0) << c.what;
        expectEveryFormatReadsBack(c.what,
                                   [&](Format format) { return renderPairFigure(figure, format); });

        const std::string bytes = renderPairFigure(figure, Format::Svg);
        EXPECT_EQ(bytes.find("nan"), std::string::npos) << c.what;
        EXPECT_EQ(bytes.find("inf"), std::string::npos) << c.what;
        const ParsedSvg svg = parseSvg(bytes);
        ASSERT_TRUE(svg.ok) << c.what;
        EXPECT_TRUE(svg.problems.empty()) << c.what << ": " << svg.problems.front();
        // cairo leaves out what falls off the page, and a cramped figure has its points there.
        if (!roomy(c.width, c.height)) continue;
        for (int cls = 0; cls < 2; ++cls)
            EXPECT_EQ(marksIn(svg, f, cls).size(), drawableOfClass(figure.panels[0], cls))
                << c.what << ", class " << cls;
    }
}

TEST(PlotTripletFigure, DegenerateInputRenders)
{
    TripletFigure plain;
    plain.names[0] = "A";
    plain.names[1] = "B";
    plain.names[2] = "C";
    for (int c = 0; c < 2; ++c)
        for (int o = 0; o < 6; ++o) plain.probs[c][o] = 1.0 / 6;
    plain.samples[0] = 10;
    plain.samples[1] = 12;

    struct Case {
        const char* what;
        TripletFigure figure;
    };
    std::vector<Case> cases;
    cases.push_back({"zeros", TripletFigure{}});
    TripletFigure t = plain;
    t.probs[0][2] = kNan;
    t.probs[1][0] = kNan;
    t.probs[1][5] = kNan;
    t.score = kNan;
    cases.push_back({"nan probabilities", t});
    t = plain;
    t.probs[0][0] = -0.5;
    t.probs[0][1] = 1.7;
    t.probs[1][3] = kInf;
    t.probs[1][4] = -kInf;
    t.score = -1e300;
    cases.push_back({"out of range", t});
    t = plain;
    t.names[0] = std::string(400, 'x');
    t.names[1] = "AFFX-HUMGAPDH/M33197_5_at";
    t.names[2] = "\xc0\xaf\xff\x7f";
    cases.push_back({"long and invalid names", t});
    t = plain;
    t.names[0].clear();
    t.names[1].clear();
    t.names[2].clear();
    cases.push_back({"no names", t});
    for (unsigned size : {1u, 30u}) {
        t = plain;
        t.names[0] = "AFFX-HUMGAPDH/M33197_5_at";
        t.width = size;
        t.height = size;
        cases.push_back({"tiny", t});
    }
    t = plain;
    t.width = 4000;
    t.height = 120;
    cases.push_back({"wide and low", t});

    for (const Case& c : cases) {
        expectEveryFormatReadsBack(
            c.what, [&](Format format) { return renderTripletFigure(c.figure, format); });
        const std::string bytes = renderTripletFigure(c.figure, Format::Svg);
        EXPECT_EQ(bytes.find("nan"), std::string::npos) << c.what;
        const ParsedSvg svg = parseSvg(bytes);
        ASSERT_TRUE(svg.ok) << c.what;
        EXPECT_TRUE(svg.problems.empty()) << c.what << ": " << svg.problems.front();
        if (!roomy(c.figure.width, c.figure.height)) continue;
        // A bar for each probability above 0 (cairo writes no empty fill), and the legend's
        // swatch.
        for (int cls = 0; cls < 2; ++cls) {
            const auto& probs = c.figure.probs[cls];
            const long bars =
                std::count_if(probs.begin(), probs.end(), [](double p) { return p > 0; });
            EXPECT_EQ(std::count_if(svg.marks.begin(), svg.marks.end(),
                                    [&](const SvgMark& m) { return m.cls == cls; }),
                      bars + 1)
                << c.what << ", class " << cls;
        }
    }
}

// ---------------------------------------------------------------------------
// Axis ranges and ticks

TEST(PlotTicks, PaddedRangeHoldsTheData)
{
    struct Case {
        double lo, hi;
    };
    const Case cases[] = {{0.9, 10.6},
                          {-53, -7},
                          {0, 0},
                          {7, 7},
                          {-3, -3},
                          {5e-324, 5e-324},
                          {1e16, 1e16},
                          {DBL_MAX, DBL_MAX},
                          {-DBL_MAX, DBL_MAX},
                          {-DBL_MAX, -DBL_MAX},
                          {1e-300, 2e-300}};
    for (const Case& c : cases) {
        const AxisRange r = paddedRange(c.lo, c.hi);
        EXPECT_TRUE(std::isfinite(r.lo) && std::isfinite(r.hi)) << c.lo << " " << c.hi;
        EXPECT_LT(r.lo, r.hi) << c.lo << " " << c.hi;
        EXPECT_LE(r.lo, c.lo);
        EXPECT_GE(r.hi, c.hi);
        // Room around the data unless the data touch the ends of the doubles.
        if (c.lo > -DBL_MAX) {
            EXPECT_LT(r.lo, c.lo) << c.lo << " " << c.hi;
        }
        if (c.hi < DBL_MAX) {
            EXPECT_GT(r.hi, c.hi) << c.lo << " " << c.hi;
        }
        EXPECT_EQ(r.fraction(r.lo), 0.0);
        EXPECT_EQ(r.fraction(r.hi), 1.0);
        const double mid = c.lo * 0.5 + c.hi * 0.5, f = r.fraction(mid);
        if (std::fabs(mid) < DBL_MAX) {
            EXPECT_TRUE(f > 0 && f < 1) << c.lo << " " << c.hi;
        } else {
            EXPECT_TRUE(f == 0 || f == 1) << c.lo << " " << c.hi;
        }
    }
    // Everyday data get 5% on each side.
    const AxisRange r = paddedRange(2, 12);
    EXPECT_DOUBLE_EQ(r.lo, 1.5);
    EXPECT_DOUBLE_EQ(r.hi, 12.5);
}

TEST(PlotTicks, SmallestRoundStepWithinTheCount)
{
    struct Case {
        double lo, hi;
    };
    const Case cases[] = {
        {0, 1},           {0.45, 10.6},           {-53, -7},   {1.9e6, 3.2e6},
        {4.9998, 5.0022}, {-1e-9, 1e-9},          {0, 1e-300}, {-DBL_MAX, DBL_MAX},
        {1e16, 1e16 + 4}, {123456789, 123456791}, {-0.3, 0.7}};
    for (const Case& c : cases) {
        const AxisRange range{c.lo, c.hi};
        for (unsigned maxCount : {3u, 6u, 10u}) {
            const Ticks t = roundTicks(range, maxCount);
            const std::string what = std::to_string(c.lo) + " .. " + std::to_string(c.hi) +
                                     ", at most " + std::to_string(maxCount);
            ASSERT_GE(t.values.size(), 2u) << what;
            EXPECT_LE(t.values.size(), maxCount) << what;
            const double power = std::pow(10.0, std::floor(std::log10(t.step)));
            const double m = t.step / power;
            EXPECT_TRUE(std::fabs(m - 1) < 1e-9 || std::fabs(m - 2) < 1e-9 ||
                        std::fabs(m - 5) < 1e-9)
                << what << ": step " << t.step;
            for (std::size_t k = 0; k < t.values.size(); ++k) {
                const double v = t.values[k];
                EXPECT_GE(v, c.lo - t.step * 1e-9) << what;
                EXPECT_LE(v, c.hi + t.step * 1e-9) << what;
                EXPECT_NEAR(std::remainder(v / t.step, 1.0), 0.0, 1e-6) << what << ": " << v;
                if (k > 0) {
                    EXPECT_NEAR(v - t.values[k - 1], t.step, t.step * 1e-6) << what;
                }
            }
            // The next finer round step puts too many ticks in (counted plainly), unless it
            // is finer than the doubles around the range.
            const double finer = t.step / (std::fabs(m - 5) < 1e-9 ? 2.5 : 2);
            const double finerCount = std::floor(c.hi / finer) - std::ceil(c.lo / finer) + 1;
            const double magnitude = std::max(std::fabs(c.lo), std::fabs(c.hi));
            if (finer >= magnitude - std::nextafter(magnitude, 0.0)) {
                EXPECT_GT(finerCount, maxCount) << what << ": step " << t.step;
            }

            const std::vector<std::string> labels = tickLabels(t);
            ASSERT_EQ(labels.size(), t.values.size()) << what;
            for (std::size_t k = 0; k < labels.size(); ++k) {
                EXPECT_NEAR(std::strtod(labels[k].c_str(), nullptr), t.values[k], t.step * 1e-3)
                    << what << ": " << labels[k];
                if (k > 0) {
                    EXPECT_NE(labels[k], labels[k - 1]) << what;
                }
            }
        }
    }
    // Labels carry the digits the step needs, and no "-0".
    const std::vector<std::string> labels = tickLabels(roundTicks(AxisRange{-0.3, 0.7}, 6));
    EXPECT_EQ(labels, (std::vector<std::string>{"-0.2", "0.0", "0.2", "0.4", "0.6"}));
}

// ---------------------------------------------------------------------------
// Text

TEST(PlotText, CleanAndShortenedTextStaysValid)
{
    struct Clean {
        const char* in;
        const char* out;
    };
    const Clean cleans[] = {
        {"probe_1234_at", "probe_1234_at"},
        {"\u03b1 \u2264 \u03b2", "\u03b1 \u2264 \u03b2"},
        {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},  // four bytes, valid
        {"a\xff"
         "b",
         "a?b"},
        {"tab\there\x7f", "tab?here?"},
        {"cut \xe2\x89", "cut ??"},    // sequence cut short
        {"\xc0\xaf", "??"},            // overlong '/'
        {"\xed\xa0\x80", "???"},       // surrogate
        {"\xf4\x90\x80\x80", "????"},  // past U+10FFFF
        {"\x80lead", "?lead"},
    };
    for (const Clean& c : cleans) EXPECT_EQ(cleanText(c.in), c.out) << c.in;

    EXPECT_EQ(shortened("abcdefghij", 4), "ab\u2026ij");
    EXPECT_EQ(shortened("abcdefghij", 5), "abc\u2026ij");
    EXPECT_EQ(shortened("abcdef", 5), "abcdef");  // an ellipsis would save nothing
    EXPECT_EQ(shortened("\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6", 3), "\u03b1\u03b2\u2026\u03b6");
    EXPECT_EQ(codePoints("\u03b1\u2264b"), 3u);
}

TEST(PlotText, FitTextShrinksThenShortens)
{
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    cairo_t* cr = cairo_create(surface.get());
    prepareText(cr);
    setFont(cr, 10);
    const std::string text = "AFFX-HUMGAPDH/M33197_5_at";
    const double full = textWidth(cr, text);
    ASSERT_GT(full, 0);

    FittedText fit = fitText(cr, text, 10, 6, full + 1);
    EXPECT_EQ(fit.text, text);
    EXPECT_EQ(fit.size, 10);

    fit = fitText(cr, text, 10, 6, full * 0.8);
    EXPECT_EQ(fit.text, text);
    EXPECT_GT(fit.size, 6);
    EXPECT_LT(fit.size, 10);
    EXPECT_LE(fit.width, full * 0.8 * (1 + 1e-6));

    fit = fitText(cr, text, 10, 6, full * 0.3);
    EXPECT_EQ(fit.size, 6);
    EXPECT_LE(fit.width, full * 0.3);
    EXPECT_NE(fit.text.find("\u2026"), std::string::npos) << fit.text;
    EXPECT_EQ(fit.text.rfind("AF", 0), 0u) << fit.text;  // start and end both kept
    EXPECT_EQ(fit.text.substr(fit.text.size() - 2), "at") << fit.text;
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    cairo_destroy(cr);
}

}  // namespace
