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

// Stands for "no value": an unset learned class, the AUC of a single class, an attribute that
// numberAttribute can't find. It compares unequal to itself, so the tests ask std::isnan, and an
// expected NaN must not go into EXPECT_EQ.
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
    // Only std::runtime_error is caught. Another exception type goes on through and fails the test
    // by itself, so the error tests also pin the type that the plot code throws.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // None of the expected messages occurs in this text, so a call that wrongly succeeds fails the
    // later search for its message.
    return "(nothing thrown)";
}

// The tests' own rule for which samples must appear as marks in a class colour: label 0 or 1 and
// both values finite. Samples with the unknown label don't count here, since they are drawn in
// another colour and checked separately.
bool isDrawable(const PairPanel& panel, std::size_t i)
{
    return (panel.cls[i] == 0 || panel.cls[i] == 1) && std::isfinite(panel.x[i]) &&
           std::isfinite(panel.y[i]);
}

std::size_t drawableOfClass(const PairPanel& panel, int c)
{
    std::size_t n = 0;
    // && binds tighter than ?:, so the whole condition picks 1 or 0 and that number is added.
    for (std::size_t i = 0; i < panel.cls.size(); ++i)
        n += isDrawable(panel, i) && panel.cls[i] == c ? 1 : 0;
    return n;
}

// Class 0 above the diagonal (y = x + gap), class 1 below, x uniform in [lo, hi].
PairPanel separatedPanel(unsigned n0, unsigned n1, double lo, double hi, double gap, unsigned seed)
{
    // The engine's sequence is fixed by the standard but the distributions' arithmetic is not, so
    // the exact coordinates may differ between standard libraries. What holds everywhere is the
    // side: jitter is at least 1, so with a positive gap a point lies at least gap away from y =
    // x.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi), jitter(1.0, 2.0);
    PairPanel panel;
    panel.xName = "geneA";
    panel.yName = "probe17";
    // Class 0 comes first, then class 1. The grid test counts on this order when it relabels
    // sample 0 of a panel and expects one class to shrink and the other to grow.
    for (unsigned s = 0; s < n0 + n1; ++s) {
        const int c = s < n0 ? 0 : 1;
        const double x = u(rng);
        panel.x.push_back(x);
        panel.y.push_back(c == 0 ? x + gap * jitter(rng) : x - gap * jitter(rng));
        panel.cls.push_back(c);
    }
    // These scores are part of the expected titles ("Primary 0.9789", "leave-one-out error
    // 0.0156"), so changing them here means changing TitlesAndLegendsNameWhatTheyShow too.
    panel.primary = 0.9789;
    panel.secondary = 220.5974;
    panel.errorRate = 0.0156;
    return panel;
}

// ---------------------------------------------------------------------------
// Reading the bytes back

struct SurfaceRelease {
    // Lets unique_ptr hold a cairo surface. Destroying drops one reference, and cairo accepts this
    // also for the error surface it returns in place of a null pointer.
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

// Borrows the bytes: the string must outlive the decoding. The number in at is how many bytes have
// been handed out so far, and it stays at or below the size.
struct ReadCursor {
    const std::string* bytes;
    std::size_t at;
};

// The callback through which cairo pulls the PNG. cairo asks for exact lengths, so it gets either
// the full number of bytes or an error.
cairo_status_t readBytes(void* closure, unsigned char* data, unsigned int length)
{
    auto* cursor = static_cast<ReadCursor*>(closure);
    // The difference can't wrap because at never passes the size. Bytes that end too early give a
    // read error, which becomes the surface's status and leaves DecodedPng::ok false.
    if (cursor->bytes->size() - cursor->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, cursor->bytes->data() + cursor->at, length);
    cursor->at += length;
    return CAIRO_STATUS_SUCCESS;
}

struct DecodedPng {
    bool ok = false;
    int width = 0, height = 0;
    std::size_t pixelsOf[2] = {0, 0};   // pixels of exactly each class colour
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
    // The pixel that covers the figure point (x, y).
    std::uint32_t at(double x, double y) const
    {
        // floor and not a plain cast, which cuts towards zero: x = -0.5 would become column 0 and
        // read a real pixel, while floor gives -1 and is refused below.
        const int col = static_cast<int>(std::floor(x)), row = static_cast<int>(std::floor(y));
        // Stored pixels are masked to 24 bits, so this value can't equal one of them, and a place
        // outside the image fails a colour comparison instead of matching white.
        if (col < 0 || row < 0 || col >= width || row >= height) return 0xFFFFFFFFu;
        return pixels[static_cast<std::size_t>(row) * width + col];
    }
};

DecodedPng decodePng(const std::string& bytes)
{
    DecodedPng png;
    ReadCursor cursor{&bytes, 0};
    Surface image(cairo_image_surface_create_from_png_stream(readBytes, &cursor));
    // cairo reports failure through the status of the surface, not through a null pointer, so this
    // is where broken PNG bytes are noticed.
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return png;
    // cairo wants pending drawing flushed before its pixel memory is read directly.
    cairo_surface_flush(image.get());
    png.ok = true;
    png.width = cairo_image_surface_get_width(image.get());
    png.height = cairo_image_surface_get_height(image.get());
    // Rows may be padded in memory, so a row's start is found by the stride and not by width * 4.
    const int stride = cairo_image_surface_get_stride(image.get());
    const unsigned char* data = cairo_image_surface_get_data(image.get());
    const cairo_format_t format = cairo_image_surface_get_format(image.get());
    // Both formats hold one 32-bit word per pixel with the colour in the low 24 bits, which the
    // loop below relies on. Other layouts would be misread, so they get no pixels.
    if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return png;
    for (int row = 0; row < png.height; ++row) {
        for (int col = 0; col < png.width; ++col) {
            std::uint32_t pixel;
            // cairo stores a pixel as a word in the machine's byte order. Copying it into a
            // uint32_t keeps the masks and shifts right on either byte order and avoids a cast to
            // a differently typed pointer.
            std::memcpy(&pixel, data + row * stride + col * 4, 4);
            png.pixels.push_back(pixel & 0xFFFFFFu);
            // ARGB32 colours are premultiplied by alpha, so a translucent pixel doesn't show its
            // real colour. It stays in pixels but isn't counted for a class.
            if (format == CAIRO_FORMAT_ARGB32 && (pixel >> 24) != 0xFF) continue;
            // Only exact matches count. Smoothed pixels at a mark's edge are blends, so the counts
            // are lower than the covered area, and the tests ask only for more than a minimum.
            for (int c = 0; c < 2; ++c)
                png.pixelsOf[c] += (pixel & 0xFFFFFFu) == classColour(c) ? 1 : 0;
        }
    }
    return png;
}

// Maps (x, y) to (a*x + c*y + e, b*x + d*y + f), with the fields in the order of SVG's matrix().
// The defaults are the identity, from which parseSvg starts.
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // This after inner.
    Affine after(const Affine& in) const
    {
        // The inner transform works first, on the point itself. With an outer scale by 2 (a = d =
        // 2) and an inner shift by 3 (e = 3), the new e is 2*3 + 0 + 0 = 6; the other order would
        // give 3.
        return Affine{a * in.a + c * in.b, b * in.a + d * in.b,     a * in.c + c * in.d,
                      b * in.c + d * in.d, a * in.e + c * in.f + e, b * in.e + d * in.f + f};
    }
};

// The centre of the box works for round marks, bars and legend swatches alike, so one list serves
// both the pair and the triplet tests.
struct SvgMark {
    int cls;
    double x, y;  // centre of the path's bounding box, in figure coordinates
};

// The box starts inside out, so the first point sets all four sides. A curve's control points are
// among the points too, which means the box can reach beyond the curve itself.
struct SvgPath {
    long fill = -1, stroke = -1;                    // 0xRRGGBB, or -1 for none
    std::vector<std::pair<double, double>> points;  // the outline's points, in figure coordinates
    double x0 = DBL_MAX, y0 = DBL_MAX, x1 = -DBL_MAX, y1 = -DBL_MAX;  // their bounding box
};

// Reading goes on after something unexpected and notes it in problems, so a test can show the
// first one. An ok of true says only that the bytes are XML with an svg root; the tests must look
// at problems as well.
struct ParsedSvg {
    bool ok = false;
    std::string width, height;
    std::vector<SvgMark> marks;  // every path filled with a class colour
    std::vector<SvgPath> paths;  // every path outside the definitions (glyphs are there)
    std::vector<std::string> problems;
};

std::string attribute(xmlNode* node, const char* name)
{
    // xmlGetProp returns a copy that the caller must free, hence the std::string made before
    // xmlFree. A missing attribute and an empty one both come back as "", and the callers treat
    // them alike.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return "";
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// "rgb(0%,44.7%,69.8%)", "rgb(0, 114, 178)" or "#0072b2" as 0xRRGGBB; -1 for anything else.
long parseColour(std::string text)
{
    // Without the blanks each number is followed directly by '%', ',' or ')', which is what the
    // stepping in the loop below expects.
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    // "#0072b2" has 7 characters, and the six after '#' read as hex give 0x0072B2, that is (0,
    // 114, 178).
    if (text.size() == 7 && text[0] == '#') return std::strtol(text.c_str() + 1, nullptr, 16);
    // This is also the way out for "none", which therefore reads as -1, the value for no paint.
    if (text.rfind("rgb(", 0) != 0) return -1;
    long rgb = 0;
    const char* p = text.c_str() + 4;
    for (int k = 0; k < 3; ++k) {
        char* end;
        double v = std::strtod(p, &end);
        if (end == p) return -1;
        if (*end == '%') {
            // A percentage becomes a byte value before rounding: 44.7% is 113.985 and rounds to
            // 114, 69.8% is 177.99 and rounds to 178. Cutting instead of rounding would give 113
            // and 177 and miss the class colour.
            v = v * 255 / 100;
            ++end;
        }
        rgb = rgb * 256 + std::lround(v);
        // Steps over the comma. After the third number it steps over the closing bracket, and p
        // isn't read again.
        p = end + 1;
    }
    return rgb;
}

// The fill or stroke colour from its attribute or from the style.
long colourOf(xmlNode* node, const std::string& property)
{
    // The attribute is asked first and the style only when it is empty, so both ways of writing a
    // colour in an SVG end in the same number.
    const std::string value = attribute(node, property.c_str());
    if (!value.empty()) return parseColour(value);
    // The added ';' lets the search find a property that stands first in the style. Searching with
    // ';' before and ':' after the name keeps "fill" from matching "fill-opacity".
    const std::string style = ";" + attribute(node, "style");
    const std::size_t at = style.find(";" + property + ":");
    if (at == std::string::npos) return -1;
    // Skips ';', the name and ':'. For ";fill:rgb(...)" the match is at 0 and the value starts at
    // 0 + 4 + 2 = 6. Without a later ';' the value runs to the end of the style.
    const std::size_t start = at + property.size() + 2, end = style.find(';', start);
    return parseColour(style.substr(start, end == std::string::npos ? end : end - start));
}

long fillOf(xmlNode* node) { return colourOf(node, "fill"); }

bool parseTransform(const std::string& text, Affine& m)
{
    // No transform is a success that leaves m as the parent's.
    if (text.empty()) return true;
    Affine t;
    // A blank in the pattern matches any run of blanks or none, so "matrix(1,0,0,1,5,5)" and
    // "matrix(1, 0, 0, 1, 5, 5)" both read. Other forms such as translate() or scale() give fewer
    // than six numbers; then false is returned and m stays unchanged.
    if (std::sscanf(text.c_str(), " matrix(%lf ,%lf ,%lf ,%lf ,%lf ,%lf )", &t.a, &t.b, &t.c, &t.d,
                    &t.e, &t.f) != 6)
        return false;
    // m holds the parent's transform on entry, so the node's own one is applied first and the
    // parent's after it, as SVG nests them.
    m = m.after(t);
    return true;
}

// The loop goes through the siblings and the recursion through the children. The transform is
// passed by value, so what one node adds reaches its own subtree and not its neighbours; the
// results gather in the one svg.
void collectMarks(xmlNode* node, Affine parent, ParsedSvg& svg)
{
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char*>(node->name);
        // What stands in these elements isn't drawn at its place in the file. Walking into them
        // would add glyph outlines and clipping shapes as paths that are not on the figure.
        if (name == "defs" || name == "clipPath" || name == "mask" || name == "pattern" ||
            name == "symbol")
            continue;
        Affine m = parent;
        // An unreadable transform is noted, and the walk continues with the parent's. Positions
        // below it may then be off, but the entry in problems tells the reason.
        if (!parseTransform(attribute(node, "transform"), m))
            svg.problems.push_back("transform " + attribute(node, "transform"));
        if (name == "path") {
            const long fill = fillOf(node);
            int cls = -1;
            // Compared as long because fill may be -1 for no paint, which must not turn into a
            // large unsigned colour. The class stays -1 when neither colour matches.
            for (int c = 0; c < 2; ++c) cls = fill == static_cast<long>(classColour(c)) ? c : cls;
            // Absolute M, L, C and Z only: every number pair is a point of the outline.
            const std::string d = attribute(node, "d");
            std::vector<double> numbers;
            const char* p = d.c_str();
            while (*p != '\0') {
                // strchr would also find the string's terminator, but the loop condition has
                // already ruled that out. A letter outside this set, such as H or a relative m,
                // isn't a number either and is reported below instead of being read wrongly.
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
            SvgPath path;
            path.fill = fill;
            path.stroke = colourOf(node, "stroke");
            // The bound k + 1 < size keeps an odd last number from being paired with something
            // past the end, and it also holds for an empty list, where size - 1 would wrap.
            for (std::size_t k = 0; k + 1 < numbers.size(); k += 2) {
                const double x = m.a * numbers[k] + m.c * numbers[k + 1] + m.e;
                const double y = m.b * numbers[k] + m.d * numbers[k + 1] + m.f;
                path.points.emplace_back(x, y);
                path.x0 = std::min(path.x0, x);
                path.x1 = std::max(path.x1, x);
                path.y0 = std::min(path.y0, y);
                path.y1 = std::max(path.y1, y);
            }
            // An empty list or an odd count can't be a list of points, so the path is reported and
            // left out of both lists.
            if (numbers.size() < 2 || numbers.size() % 2 != 0) {
                svg.problems.push_back("path data " + d);
            } else {
                // A path in a class colour is kept in both lists. This covers the vote panel's
                // cells too, so tests of point marks go through marksIn, or count svg.marks only
                // where no vote panel is drawn.
                if (cls >= 0)
                    svg.marks.push_back(
                        SvgMark{cls, (path.x0 + path.x1) / 2, (path.y0 + path.y1) / 2});
                svg.paths.push_back(std::move(path));
            }
        }
        // The children get this node's transform m. For a leaf, children is null and the call
        // returns at once.
        collectMarks(node->children, m, svg);
    }
}

ParsedSvg parseSvg(const std::string& bytes)
{
    ParsedSvg svg;
    // libxml2 is told to stay off the network and to print nothing, so broken XML shows only as a
    // null document, and ok stays false.
    xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "figure.svg", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return svg;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root != nullptr && std::strcmp(reinterpret_cast<const char*>(root->name), "svg") == 0) {
        svg.ok = true;
        svg.width = attribute(root, "width");
        svg.height = attribute(root, "height");
        // Starts below the root with the identity. The root's viewBox isn't read, so the
        // coordinates are the root's own units, which the tests compare directly with figure
        // points.
        collectMarks(root->children, Affine{}, svg);
    }
    // Frees the nodes too. By now svg holds only copied strings and numbers, so nothing in it
    // points into the document.
    xmlFreeDoc(doc);
    return svg;
}

// In the square or on its edge (cairo keeps coordinates to 1/256).
bool inside(const PanelFrame& f, double x, double y)
{
    // A step of 1/256 is about 0.0039, so 0.01 lets a rounded coordinate on the edge pass and
    // still notices a real offset.
    const double e = 0.01;
    return x >= f.left - e && x <= f.left + f.side + e && y >= f.top - e && y <= f.top + f.side + e;
}

// The marks of class c inside frame.
std::vector<SvgMark> marksIn(const ParsedSvg& svg, const PanelFrame& frame, int c)
{
    // Choosing by the centre leaves out the legend's marks, which have the same colours but lie
    // outside the squares.
    std::vector<SvgMark> marks;
    for (const SvgMark& m : svg.marks)
        if (m.cls == c && inside(frame, m.x, m.y)) marks.push_back(m);
    return marks;
}

// Asks the shell whether the tool is on the path. Tests that need it skip or leave out those
// checks, so a machine without poppler still runs the PNG and SVG ones.
bool pdfinfoInstalled() { return std::system("command -v pdfinfo >/dev/null 2>&1") == 0; }
bool pdftotextInstalled() { return std::system("command -v pdftotext >/dev/null 2>&1") == 0; }

// The output of a poppler tool (pdfinfo, pdftotext ...) run with the arguments before the
// PDF's path and those after it.
std::string popplerOutput(const std::string& tool, const std::string& bytes,
                          const std::string& after = "")
{
    // The process id keeps test processes that share a temporary directory apart, and the counter
    // does the same for the calls within one process.
    static int counter = 0;
    const fs::path path =
        fs::temp_directory_path() / ("velmora_plot_test_" + std::to_string(::getpid()) + "_" +
                                     std::to_string(counter++) + ".pdf");
    {
        // The inner block closes the stream, and so writes out its buffer, before the tool opens
        // the file. Without it the tool could see a PDF that is cut short.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string text;
    // tool may bring its own options ("pdftotext -bbox"), and after holds what must follow the
    // path, such as "-" for standard output. Error output is joined in so that it shows up in the
    // failure messages that print this text.
    const std::string command = tool + " '" + path.string() + "' " + after + " 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    // The overload with an error code doesn't throw, so a file that can't be removed doesn't fail
    // the test.
    std::error_code ec;
    fs::remove(path, ec);
    return text;
}

// pdfinfo's lines for the PDF bytes.
std::string pdfinfoOf(const std::string& bytes) { return popplerOutput("pdfinfo", bytes); }

// A word of a PDF's text as pdftotext reads it from the embedded fonts, with its box in
// figure coordinates (PDF points from the top left corner, as the figure draws them).
struct PdfWord {
    // phraseBoxes uses the same struct for a whole phrase, with the box drawn around its words.
    std::string text;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

std::string unescapeXml(std::string text)
{
    // "&amp;" must come last. The escaped form of the text "&lt;" is "&amp;lt;"; with this order
    // it ends as "&lt;", while replacing "&amp;" first would leave "&lt;" for a later pass, which
    // would make it "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    // The search goes on one place after the replacement, so a character just written isn't read
    // again: "&amp;amp;" becomes "&amp;" and stays so.
    for (const auto& entity : entities)
        for (std::size_t at = text.find(entity.first); at != std::string::npos;
             at = text.find(entity.first, at + 1))
            text.replace(at, std::strlen(entity.first), entity.second);
    return text;
}

// The value of name="..." in an element's text.
double numberAttribute(const std::string& element, const std::string& name)
{
    // The value starts after the name, '=' and the quote: for xMin="12.5" that is 4 + 2 characters
    // after the match. strtod stops at the closing quote, and a missing attribute gives NaN.
    const std::size_t at = element.find(name + "=\"");
    return at == std::string::npos ? kNan
                                   : std::strtod(element.c_str() + at + name.size() + 2, nullptr);
}

// Every word of the PDF, in pdftotext's reading order (-bbox: one <word> element each).
std::vector<PdfWord> pdfWords(const std::string& bytes)
{
    // The "-" sends pdftotext's result to standard output. When the tool is missing, the text is
    // only the shell's message, which has no <word> in it and gives an empty list; that is why the
    // tests ask pdftotextInstalled first.
    const std::string html = popplerOutput("pdftotext -bbox", bytes, "-");
    std::vector<PdfWord> words;
    for (std::size_t at = html.find("<word "); at != std::string::npos;
         at = html.find("<word ", at + 1)) {
        // Output that ends in the middle of a word stops the reading, and the words found so far
        // are kept.
        const std::size_t open = html.find('>', at), close = html.find("</word>", at);
        if (open == std::string::npos || close == std::string::npos) break;
        const std::string element = html.substr(at, open - at);
        words.push_back(PdfWord{unescapeXml(html.substr(open + 1, close - open - 1)),
                                numberAttribute(element, "xMin"), numberAttribute(element, "yMin"),
                                numberAttribute(element, "xMax"),
                                numberAttribute(element, "yMax")});
    }
    return words;
}

// Every place where phrase (words split at spaces) stands as consecutive words of one line,
// as the box around them.
std::vector<PdfWord> phraseBoxes(const std::vector<PdfWord>& words, const std::string& phrase)
{
    std::vector<std::string> tokens;
    // min turns "no further space" into the phrase's end, and the step to space + 1 then ends the
    // loop. "Pair 2" gives "Pair" from 0 to 4 and "2" from 5 to 6, then start is 7. Doubled spaces
    // give no empty token.
    for (std::size_t start = 0; start <= phrase.size();) {
        const std::size_t space = std::min(phrase.find(' ', start), phrase.size());
        if (space > start) tokens.push_back(phrase.substr(start, space - start));
        start = space + 1;
    }
    std::vector<PdfWord> boxes;
    // Written as a sum because words.size() - tokens.size() would wrap when the page has fewer
    // words than the phrase. An empty phrase finds nothing.
    for (std::size_t w = 0; !tokens.empty() && w + tokens.size() <= words.size(); ++w) {
        PdfWord box = words[w];
        bool match = true;
        for (std::size_t t = 0; t < tokens.size() && match; ++t) {
            const PdfWord& word = words[w + t];
            const double height = word.y1 - word.y0;
            // Words must be equal as a whole, so "Pair 1" isn't found in "Pair 12". A later word
            // must start on the first one's line and close behind the previous word: with a height
            // of 10 and a previous end at x = 100, its top may differ by less than 3 and its left
            // edge must lie between 99 and 110.
            match = word.text == tokens[t] &&
                    (t == 0 || (std::fabs(word.y0 - box.y0) < 0.3 * height &&
                                word.x0 > box.x1 - 0.1 * height && word.x0 < box.x1 + height));
            // The box grows even in the round that fails, which does no harm because a box without
            // a match is dropped. The left and top edges stay those of the first word.
            box.x1 = std::max(box.x1, word.x1);
            box.y1 = std::max(box.y1, word.y1);
        }
        if (match) {
            box.text = phrase;
            boxes.push_back(box);
        }
    }
    return boxes;
}

std::size_t phraseCount(const std::vector<PdfWord>& words, const std::string& phrase)
{
    return phraseBoxes(words, phrase).size();
}

// The value after "key:" on its line of pdfinfo's output.
std::string pdfinfoField(const std::string& info, const std::string& key)
{
    // The newline in front ties the key to the start of a line, and the colon keeps "Page" from
    // matching "Pages". The first line has no newline before it, so the rfind at position 0 looks
    // there.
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
        // ASSERT leaves only this helper: the remaining formats are skipped, while the calling
        // test goes on with its next statement.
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
    // Runs once, after the last test, when the surfaces held by the tests are gone.
    void TearDown() override { velmora::plot::releaseDrawingCaches(); }
};
// Initialising this variable registers the environment before main starts the tests. googletest
// takes over the object and deletes it, so there is no delete here.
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
    // The rules behind the table: case doesn't matter, only the last extension counts
    // ("pair.svg.png" is a PNG), a dot in a directory name doesn't count, and a file name that is
    // nothing but an extension (".svg") is refused. In the refused rows the format is only a
    // filler and isn't compared.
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
    // One pixel per figure point, which is why later tests can look up a pixel directly by figure
    // coordinates.
    EXPECT_EQ(png.width, 520);
    EXPECT_EQ(png.height, 410);
    // More than one pixel of the pure colour per point on average, for 40 points of class 0 and 25
    // of class 1. Blended edge pixels don't count.
    EXPECT_GT(png.pixelsOf[0], 40u);
    EXPECT_GT(png.pixelsOf[1], 25u);

    const ParsedSvg svg = parseSvg(renderPairFigure(figure, Format::Svg));
    ASSERT_TRUE(svg.ok);
    // The message is built only when the check fails, so front() isn't called on an empty list.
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
    // The skip stands last because it ends the test: the checks above have run by then, whether
    // the tool is there or not.
    if (!pdfinfoInstalled()) GTEST_SKIP() << "pdfinfo is not installed: page count not checked";
    const std::string info = pdfinfoOf(pdf);
    EXPECT_EQ(pdfinfoField(info, "Pages"), "1") << info;
    // Only the start is compared, because pdfinfo may add the name of a paper size after the
    // numbers.
    EXPECT_EQ(pdfinfoField(info, "Page size").rfind("520 x 410 pts", 0), 0u) << info;
}

TEST(PlotRender, TripletFigureInEveryFormat)
{
    TripletFigure figure;
    figure.names[0] = "CD3E";
    figure.names[1] = "HLA-DRA";
    figure.names[2] = "probe_1234_at";
    // Three names have 3! = 6 orderings, so there are six probabilities per class, and each row
    // adds up to 1. They must stay above 0: an empty bar leaves no path in the SVG, and the count
    // of 6 bars + 1 swatch = 7 below would fail.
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

    // A tall, narrow size unlike the default shows that the requested sides reach the PDF page and
    // aren't swapped.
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
    // Twice as many rows but less than twice the height, because the part shared by the whole
    // figure is there only once.
    EXPECT_LT(h4, 2 * h1);

    // A side that is 0 is filled in on its own: the given 333 stays and the height comes from the
    // default for four panels. The second half does the same with the sides changed round.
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
    // Multiplied in 64 bits, so a size far above the limit can't wrap round to a small product and
    // pass.
    EXPECT_LE(static_cast<unsigned long long>(wMany) * hMany, kMaxPixels);
}

TEST(PlotRender, ErrorsAreOneLine)
{
    // Most of the figures are built by copying an earlier one, mending its fault and adding
    // another. Changing one of them therefore changes those copied from it, and the order of these
    // blocks matters.
    PairFigure none;
    PairFigure uneven;
    uneven.panels.push_back(separatedPanel(2, 2, 0, 1, 0.1, 3));
    uneven.panels.push_back(separatedPanel(2, 2, 0, 1, 0.1, 4));
    // The second panel now has 4 x values, 3 y values and 4 labels. The messages count pairs from
    // 1, so this is "pair 2".
    uneven.panels[1].y.pop_back();
    PairFigure wide;
    wide.panels.push_back(separatedPanel(2, 2, 0, 1, 0.1, 5));
    // One more than the limit. The expected "32768 x" below ties the test to a kMaxSide of 32767.
    wide.width = kMaxSide + 1;
    PairFigure manyPixels = wide;
    manyPixels.width = 20000;
    manyPixels.height = 20000;
    TripletFigure tall;
    tall.height = 100000;
    PairFigure voteRows = uneven;
    // Gives the missing y value back, so the panels are sound and only the number of vote rows is
    // wrong: one row for two panels.
    voteRows.panels[1].y.push_back(0);
    voteRows.votes.assign(1, std::vector<double>(4, 0.5));
    PairFigure voteLength = voteRows;
    voteLength.votes.assign(2, std::vector<double>(4, 0.5));
    // The number of rows is now right, but the second row has 3 votes for 4 samples.
    voteLength.votes[1].pop_back();
    PairFigure unevenSamples = voteLength;
    unevenSamples.votes.clear();
    // Four calls fit pair 1, so what remains wrong is that pair 2, given one more sample below,
    // has 5.
    unevenSamples.calls.assign(4, 0);
    unevenSamples.panels[1].cls.push_back(0);
    unevenSamples.panels[1].x.push_back(0);
    unevenSamples.panels[1].y.push_back(0);
    PairFigure calls = voteRows;
    calls.votes.clear();
    calls.calls.assign(5, 1);
    PairFigure pairOutOfFold = wide;
    // Back to the default width, so the size is no longer at fault and the error must come from
    // the out-of-fold votes: 3 values for 2 classes.
    pairOutOfFold.width = 0;
    pairOutOfFold.outOfFold.meanVotes = {0.5, 1, 0};
    pairOutOfFold.outOfFold.cls = {0, 1};
    TripletFigure tripletOutOfFold;
    tripletOutOfFold.outOfFold = pairOutOfFold.outOfFold;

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
        {"votes of too few pairs", [&] { renderPairFigure(voteRows, Format::Svg); },
         "votes of 1 pairs for 2 pair panels"},
        {"votes of too few samples", [&] { renderPairFigure(voteLength, Format::Png); },
         "pair 2 has 3 votes for 4 samples"},
        {"pairs of other samples", [&] { renderPairFigure(unevenSamples, Format::Png); },
         "pair 2 has 5 samples, pair 1 4"},
        {"calls of other samples", [&] { renderPairFigure(calls, Format::Pdf); },
         "5 calls for 4 samples"},
        {"out-of-fold votes of a pair", [&] { renderPairFigure(pairOutOfFold, Format::Svg); },
         "3 out-of-fold votes and 2 classes"},
        {"out-of-fold votes of a triplet",
         [&] { renderTripletFigure(tripletOutOfFold, Format::Svg); },
         "3 out-of-fold votes and 2 classes"},
        {"geometry of uneven votes", [&] { figureGeometry(voteLength); }, "pair 2 has 3 votes"},
        {"geometry of a triplet", [&] { figureGeometry(tripletOutOfFold); }, "3 out-of-fold"},
    };
    for (const Case& c : cases) {
        const std::string message = runtimeErrorOf(c.render);
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.what << ": " << message;
        // The message must fit on one line.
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
    // The first four samples have a class but a non-finite value; the last two are finite but
    // carry the labels 3 and -1. The point at 1e9 also tests the axes: if it counted for the
    // range, the check against 1.5 times the spread would fail.
    const double xs[] = {50, kNan, 50, kInf, 50, 1e9};
    const double ys[] = {kNan, 50, -kInf, 50, 60, 1e9};
    const int labels[] = {0, 1, 0, 1, 3, -1};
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
            // A copy, because each mark found is erased from it below.
            std::vector<SvgMark> marks = marksIn(svg, f, cls);
            ASSERT_EQ(marks.size(), drawableOfClass(panel, cls)) << c.what << ", class " << cls;
            for (std::size_t i = 0; i < panel.cls.size(); ++i) {
                if (!isDrawable(panel, i) || panel.cls[i] != cls) continue;
                // Both axes share one range, so lo and hi must hold the sample's x and its y.
                EXPECT_LE(f.lo, std::min(panel.x[i], panel.y[i])) << c.what;
                EXPECT_GE(f.hi, std::max(panel.x[i], panel.y[i])) << c.what;
                // The mark at the sample's place (cairo keeps coordinates to 1/256).
                const double px = f.figureX(panel.x[i]), py = f.figureY(panel.y[i]);
                const auto hit = std::find_if(marks.begin(), marks.end(), [&](const SvgMark& m) {
                    return std::fabs(m.x - px) < 0.01 && std::fabs(m.y - py) < 0.01;
                });
                // ASSERT and not EXPECT, since hit is read and erased below and must not be the
                // end iterator.
                ASSERT_NE(hit, marks.end()) << c.what << ", sample " << i;
                // Above y = x in data is above the square's diagonal in the figure, where y
                // grows downwards: measured from the bottom-left corner, up beats right.
                const double up = f.top + f.side - hit->y, right = hit->x - f.left;
                // Both axes have the same scale, so comparing the two distances compares the
                // values. With the square's left edge at 50, its bottom at 340 and a mark at (110,
                // 250), up is 90 and right is 60: the point is above the diagonal, and y must be
                // greater than x.
                EXPECT_EQ(up > right, panel.y[i] > panel.x[i]) << c.what << ", sample " << i;
                // A mark can stand for one sample only, so two samples at the same place need two
                // marks.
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
        // 5% of padding on each side would give 1.1 times the spread, well below 1.5.
        EXPECT_LT(f.hi - f.lo, 1.5 * (hi - lo)) << c.what;
    }
}

TEST(PlotPairFigure, PanelsInAnAboutSquareGrid)
{
    struct Case {
        std::size_t panels;
        std::size_t cols;
    };
    // The columns are the square root of the panel count, rounded up: 5 panels give 3, 9 give 3
    // and 10 give 4.
    const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {9, 3}, {10, 4}};
    for (const Case& c : cases) {
        PairFigure figure;
        // The same class sizes in every panel: one shared legend.
        for (std::size_t p = 0; p < c.panels; ++p) {
            // Panel p spans 0 to 10 * (p + 1), so the panels have different ranges and each must
            // be drawn with its own.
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
        // For 5 panels in 3 columns the rows are (5 + 2) / 3 = 2, and panel 4 belongs in column 4
        // % 3 = 1 and row 4 / 3 = 1.
        for (std::size_t p = 0; p < frames.size(); ++p) {
            const PanelFrame& f = frames[p];
            EXPECT_GE(f.left, 0);
            EXPECT_GE(f.top, 0);
            EXPECT_LE(f.left + f.side, width);
            EXPECT_LE(f.top + f.side, height);
            const double centreX = f.left + f.side / 2, centreY = f.top + f.side / 2;
            const double cellW = width / static_cast<double>(c.cols);
            // The full height is divided here, including what the legend takes, so rowH is only
            // about a row's height. That is enough to tell which row a square's centre lies in.
            const double rowH = height / static_cast<double>(rows);
            EXPECT_EQ(static_cast<std::size_t>(centreX / cellW), p % c.cols)
                << "panel " << p << " of " << c.panels;
            EXPECT_EQ(static_cast<std::size_t>(centreY / rowH), p / c.cols)
                << "panel " << p << " of " << c.panels;
        }
        for (std::size_t a = 0; a < frames.size(); ++a)
            for (std::size_t b = a + 1; b < frames.size(); ++b) {
                const PanelFrame &p = frames[a], &q = frames[b];
                // Two squares don't overlap exactly when one ends before the other starts, along x
                // or along y.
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
            // Sample 0 changes from class 0 to class 1, so the second panel has 4 and 5 samples
            // while the others have 5 and 4. The number of points stays the same, and the extra
            // marks are the legends': two for each panel.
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
    // The scores keep the defaults of PairPanel, so these cases also draw a panel whose scores
    // nobody set.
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
    // Invalid bytes, a control character and a three-byte sequence without its last byte. A hex
    // escape takes in as many hex digits as follow it, so the blanks after the escapes are needed
    // to end them.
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
    // Some values are at the limits of double: DBL_MAX - (-DBL_MAX) overflows to infinity, 5% of
    // 5e-324, the smallest positive double, rounds to 0, and doubles near 1e16 are 2 apart. A
    // range made by plain subtraction and padding would turn out infinite or empty there.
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
        // Placing a point divides by the range's width in some form, so the range must be finite
        // and not empty even when there is no sample to take it from.
        EXPECT_TRUE(std::isfinite(f.lo) && std::isfinite(f.hi) && f.lo < f.hi) << c.what;
        EXPECT_GT(f.side, 0) << c.what;
        expectEveryFormatReadsBack(c.what,
                                   [&](Format format) { return renderPairFigure(figure, format); });

        const std::string bytes = renderPairFigure(figure, Format::Svg);
        // A non-finite coordinate would be written into the SVG as "nan" or "inf", so searching
        // the raw text catches it wherever it stands, also in elements that parseSvg passes over.
        EXPECT_EQ(bytes.find("nan"), std::string::npos) << c.what;
        EXPECT_EQ(bytes.find("inf"), std::string::npos) << c.what;
        const ParsedSvg svg = parseSvg(bytes);
        ASSERT_TRUE(svg.ok) << c.what;
        EXPECT_TRUE(svg.problems.empty()) << c.what << ": " << svg.problems.front();
        // cairo leaves out what falls off the page, and a cramped figure has its points there.
        if (!roomy(c.width, c.height)) continue;
        // Samples with equal values must still give one mark each: the case with all values equal
        // needs two marks per class at one place.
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
    // t is set back to plain before each case, so what one case breaks doesn't carry over into the
    // next.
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
            // NaN > 0 is false, so NaN and negative values count as no bar, while infinity counts
            // as one. In "out of range" class 0 has 1.7 and four times 1/6, which makes 5 bars,
            // and -0.5 gives none; with the swatch 6 marks are expected.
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
// What the pair panels say: the side of y = x each class gets, titles, class names

// The box of a phrase lies in the square's triangle above y = x (upper left) or below it.
bool inTriangle(const PanelFrame& f, const PdfWord& box, bool above)
{
    // Distance right plus distance down from the square's top left corner. The line y = x runs
    // from bottom left to top right, and on it this sum equals the side; a smaller sum is above
    // the line, a larger one below.
    const auto along = [&](double x, double y) { return (x - f.left) + (y - f.top); };
    const bool inSquare = box.x0 >= f.left && box.x1 <= f.left + f.side && box.y0 >= f.top &&
                          box.y1 <= f.top + f.side;
    // Only the corner nearest to the diagonal is tested, because the rest of the box is then on
    // the same side. In a square of side 300, a box whose lower right corner is 120 right and 42
    // down gives 162 < 300 and lies above. A box across the line is on neither side.
    return inSquare && (above ? along(box.x1, box.y1) < f.side : along(box.x0, box.y0) > f.side);
}

std::vector<PdfWord> boxesIn(const std::vector<PdfWord>& boxes, const PanelFrame& f)
{
    std::vector<PdfWord> in;
    // Only boxes wholly inside the square are kept, which leaves out titles and legends with the
    // same words.
    for (const PdfWord& b : boxes)
        if (b.x0 >= f.left && b.x1 <= f.left + f.side && b.y0 >= f.top && b.y1 <= f.top + f.side)
            in.push_back(b);
    return in;
}

TEST(PlotPairFigure, EachSideOfTheDiagonalSaysWhatItVotes)
{
    if (!pdftotextInstalled()) GTEST_SKIP() << "pdftotext is not installed: text not read";
    struct Case {
        const char* what;
        std::vector<double> learned;  // per panel
        ClassNames names;
        // Per panel: the label above y = x (x < y votes the learned class) and below it;
        // empty: no label.
        std::vector<std::pair<std::string, std::string>> sides;
    };
    const std::string none = "no preference (votes 0.5)";
    // The learned class is what x < y votes, so it labels the side above y = x and the other class
    // the side below. 0.5 puts the same text on both sides; NaN and 0.25 put none. An empty class
    // name falls back to "label 0".
    const Case cases[] = {
        {"learned class 1", {1}, {{"0", "1"}}, {{"votes label 1", "votes label 0"}}},
        {"learned class 0, named", {0}, {{"Normal", "Cancer"}}, {{"votes Normal", "votes Cancer"}}},
        {"no preference", {0.5}, {{"0", "1"}}, {{none, none}}},
        {"not given", {kNan}, {{"0", "1"}}, {{"", ""}}},
        {"not a learned class", {0.25}, {{"0", "1"}}, {{"", ""}}},
        {"a panel each",
         {1, 0, 0.5},
         {{"", "Tumour"}},
         {{"votes Tumour", "votes label 0"}, {"votes label 0", "votes Tumour"}, {none, none}}},
    };
    for (const Case& c : cases) {
        PairFigure figure;
        figure.classNames = c.names;
        for (std::size_t p = 0; p < c.learned.size(); ++p) {
            figure.panels.push_back(
                separatedPanel(30, 20, 2.0, 12.0, 0.8, 40 + static_cast<unsigned>(p)));
            figure.panels.back().learnedClass = c.learned[p];
        }
        const std::vector<PanelFrame> frames = pairPanelFrames(figure);
        const std::vector<PdfWord> words = pdfWords(renderPairFigure(figure, Format::Pdf));
        // Without this, a PDF that yields no words would pass the cases that expect no label.
        ASSERT_FALSE(words.empty()) << c.what;
        for (std::size_t p = 0; p < frames.size(); ++p) {
            const std::string what = std::string(c.what) + ", panel " + std::to_string(p + 1);
            const auto& side = c.sides[p];
            if (side.first.empty()) {
                EXPECT_TRUE(boxesIn(phraseBoxes(words, "votes"), frames[p]).empty()) << what;
                EXPECT_TRUE(boxesIn(phraseBoxes(words, "no preference"), frames[p]).empty())
                    << what;
                continue;
            }
            const std::vector<PdfWord> above = boxesIn(phraseBoxes(words, side.first), frames[p]),
                                       below = boxesIn(phraseBoxes(words, side.second), frames[p]);
            // With one text for both sides, each search finds the same two boxes. The two checks
            // together ask that exactly one of them is wholly above the diagonal and exactly one
            // wholly below, in either order.
            if (side.first == side.second) {
                ASSERT_EQ(above.size(), 2u) << what;
                EXPECT_NE(inTriangle(frames[p], above[0], true),
                          inTriangle(frames[p], above[1], true))
                    << what;
                EXPECT_NE(inTriangle(frames[p], above[0], false),
                          inTriangle(frames[p], above[1], false))
                    << what;
                continue;
            }
            ASSERT_EQ(above.size(), 1u) << what << ": " << side.first;
            ASSERT_EQ(below.size(), 1u) << what << ": " << side.second;
            EXPECT_TRUE(inTriangle(frames[p], above[0], true)) << what << ": " << side.first;
            EXPECT_TRUE(inTriangle(frames[p], below[0], false)) << what << ": " << side.second;
        }
    }
}

TEST(PlotPairFigure, SideLabelsAvoidThePoints)
{
    if (!pdftotextInstalled()) GTEST_SKIP() << "pdftotext is not installed: text not read";
    // Points crowd both corners away from y = x, where a label would go first, and the middle
    // of the diagonal; the edges next to the diagonal's ends stay free.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PairPanel panel;
    panel.xName = "geneA";
    panel.yName = "geneB";
    for (int s = 0; s < 120; ++s) {
        const int c = s % 2;
        // s % 2 picks the class and s % 3 the place, so the 120 samples fall evenly into six
        // groups of 20.
        const int where = s % 3;  // 0: a corner, 1: near the corner, 2: by the diagonal
        const double a = where == 0 ? u(rng) * 1.5 : where == 1 ? 1 + u(rng) * 2 : 4 + u(rng) * 2;
        // b is greater than a in each case: at least 8 against at most 3 near the corners, and at
        // least 0.5 more by the diagonal. Class 1 takes (a, b) and so lies above y = x, class 0
        // takes (b, a) and lies below, which is the reverse of separatedPanel.
        const double b = where == 2 ? a + 0.5 + u(rng) : 10 - u(rng) * 2;
        panel.x.push_back(c == 1 ? a : b);
        panel.y.push_back(c == 1 ? b : a);
        panel.cls.push_back(c);
    }
    panel.learnedClass = 1;
    PairFigure figure;
    figure.panels.push_back(panel);
    const PanelFrame f = pairPanelFrames(figure)[0];
    const std::vector<PdfWord> words = pdfWords(renderPairFigure(figure, Format::Pdf));
    for (const auto& side :
         {std::make_pair("votes label 1", true), std::make_pair("votes label 0", false)}) {
        const std::vector<PdfWord> boxes = phraseBoxes(words, side.first);
        ASSERT_EQ(boxes.size(), 1u) << side.first;
        EXPECT_TRUE(inTriangle(f, boxes[0], side.second)) << side.first;
        std::size_t covered = 0;
        for (std::size_t i = 0; i < panel.cls.size(); ++i) {
            // A point counts as covered when the square reaching 4 figure points to each side of
            // its centre overlaps the label's box, so the label must keep clear of the mark and
            // not just of its centre.
            const double x = f.figureX(panel.x[i]), y = f.figureY(panel.y[i]), r = 4;
            covered += x + r > boxes[0].x0 && x - r < boxes[0].x1 && y + r > boxes[0].y0 &&
                               y - r < boxes[0].y1
                           ? 1
                           : 0;
        }
        EXPECT_EQ(covered, 0u) << side.first << " at " << boxes[0].x0 << ", " << boxes[0].y0;
    }
}

TEST(PlotPairFigure, TitlesAndLegendsNameWhatTheyShow)
{
    if (!pdftotextInstalled()) GTEST_SKIP() << "pdftotext is not installed: text not read";
    struct Case {
        const char* what;
        std::size_t panels;
        ClassNames names;
        double secondary;
        std::vector<std::string> present, absent;
    };
    // The rows fix two rules. The secondary score loses decimals as it grows: 0.0000, 2.750,
    // 220.6, 11599. A class name that is empty or equals its own label's number is shown as "label
    // N", while class 0 named "1" is shown as it stands.
    const Case cases[] = {
        {"one pair",
         1,
         {{"0", "1"}},
         220.5974,
         {"Primary 0.9789 \u00B7 secondary 220.6 \u00B7 leave-one-out error 0.0156",
          "label 0 (40 samples)", "label 1 (25 samples)"},
         {"Error rate", "Class1", "Pair 1", "(n ="}},
        {"two pairs",
         2,
         {{"0", "1"}},
         11599.31,
         {"Pair 1 \u00B7 Primary 0.9789 \u00B7 secondary 11599 \u00B7 leave-one-out error 0.0156",
          "Pair 2"},
         {"Error rate"}},
        {"named classes",
         1,
         {{"Normal", "Cancer"}},
         2.75,
         {"secondary 2.750", "Normal (40 samples)", "Cancer (25 samples)"},
         {"label 0", "label 1"}},
        {"empty names", 1, {{"", ""}}, 0, {"secondary 0.0000", "label 0 (40 samples)"}, {}},
        {"a name like the other label",
         1,
         {{"1", "0"}},
         0,
         {"1 (40 samples)", "0 (25 samples)"},
         {"label 0", "label 1"}},
    };
    for (const Case& c : cases) {
        PairFigure figure;
        figure.classNames = c.names;
        for (std::size_t p = 0; p < c.panels; ++p) {
            // The same seed and class sizes in each panel lead to one shared legend, so its
            // entries must be found exactly once even with two pairs.
            figure.panels.push_back(separatedPanel(40, 25, 2.0, 12.0, 0.8, 50));
            figure.panels.back().secondary = c.secondary;
        }
        const std::vector<PdfWord> words = pdfWords(renderPairFigure(figure, Format::Pdf));
        for (const std::string& text : c.present)
            EXPECT_EQ(phraseCount(words, text), 1u) << c.what << ": " << text;
        for (const std::string& text : c.absent)
            EXPECT_EQ(phraseCount(words, text), 0u) << c.what << ": " << text;
    }

    TripletFigure triplet;
    triplet.names = {{"A", "B", "C"}};
    triplet.samples = {{95, 1}};
    triplet.classNames = {{"Normal", "1"}};
    const std::vector<PdfWord> words = pdfWords(renderTripletFigure(triplet, Format::Pdf));
    // The second class has the name "1", its own number, and a single sample, so it must read
    // "label 1" with "sample" in the singular.
    EXPECT_EQ(phraseCount(words, "Normal (95 samples)"), 1u);
    EXPECT_EQ(phraseCount(words, "label 1 (1 sample)"), 1u);
}

// ---------------------------------------------------------------------------
// The vote panel

// Votes of 0, 0.5 and 1 (ties of the sums on purpose: few pairs, many samples).
PairFigure votingFigure(std::size_t pairs, const std::vector<int>& cls, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> vote(0, 2);
    PairFigure figure;
    for (std::size_t p = 0; p < pairs; ++p) {
        // With no samples asked for, this gives an empty panel that already has its scores; the
        // names, labels and points are filled in here.
        PairPanel panel = separatedPanel(0, 0, 0, 1, 0.1, seed);
        panel.xName = "gene" + std::to_string(2 * p + 1);
        panel.yName = "gene" + std::to_string(2 * p + 2);
        panel.cls = cls;
        std::vector<double> votes;
        for (std::size_t s = 0; s < cls.size(); ++s) {
            panel.x.push_back(static_cast<double>(s));
            // A fixed spread of whole numbers. The votes are drawn at random and don't follow from
            // where the points lie, so a test can't take one from the other in these figures.
            panel.y.push_back(static_cast<double>((s * 7 + p) % cls.size()));
            votes.push_back(vote(rng) * 0.5);
        }
        panel.learnedClass = 1;
        figure.panels.push_back(panel);
        figure.votes.push_back(votes);
    }
    return figure;
}

// The samples as the vote panel should show them, found plainly: for each class in turn
// (0, 1, unknown) and each possible vote sum from low to high, the samples with both in
// sample order.
std::vector<std::size_t> plainVoteOrder(const PairFigure& figure)
{
    const std::vector<int>& cls = figure.panels[0].cls;
    std::vector<std::size_t> order;
    // Votes are 0, 0.5 or 1, so twice a sum is a whole number and can be compared exactly. With 3
    // pairs halves runs from 0 to 6, and votes of 1, 0.5 and 0 are found at 3. A sample with
    // another label matches no class and is left out.
    for (int c : {0, 1, kUnknownLabel})
        for (std::size_t halves = 0; halves <= 2 * figure.votes.size(); ++halves)
            for (std::size_t s = 0; s < cls.size(); ++s) {
                double sum = 0;
                for (const auto& row : figure.votes) sum += row[s];
                if (cls[s] == c && sum * 2 == static_cast<double>(halves)) order.push_back(s);
            }
    return order;
}

std::uint32_t voteColourOf(double vote)
{
    return vote == 0 ? classColour(0) : vote == 1 ? classColour(1) : tieColour();
}

TEST(PlotVoteFigure, SamplesByClassThenVoteSum)
{
    std::mt19937 rng(3);
    std::vector<int> cls;
    // Each fifth sample is unknown, and of the rest those with s divisible by 3 are class 1. Once
    // sample 5 is taken out below, 17 of class 0, 10 of class 1 and 6 unknown remain, 33 columns
    // in all.
    for (int s = 0; s < 34; ++s) cls.push_back(s % 5 == 4 ? kUnknownLabel : (s * 7) % 3 == 0);
    cls[5] = 9;  // neither a class nor unknown: left out
    PairFigure figure = votingFigure(3, cls, 11);
    figure.classNames = {{"0", "Tumour"}};
    const std::vector<std::size_t> order = plainVoteOrder(figure);
    std::size_t sizes[3] = {0, 0, 0};
    // The label itself is the index, so this relies on kUnknownLabel being 2; sizes[2] is read
    // below as the number of unknown samples.
    for (int c : cls)
        if (c == 0 || c == 1 || c == kUnknownLabel) ++sizes[c];

    const FigureGeometry geometry = figureGeometry(figure);
    ASSERT_EQ(geometry.voteRows, 3u);
    ASSERT_EQ(geometry.voteColumns, order.size());
    const Box& grid = geometry.votes;
    const double columnW = grid.width / static_cast<double>(order.size()), rowH = grid.height / 3.0;
    // The columns must be wide enough that the pixel at a cell's centre is clear of the lines
    // between classes and of blended edges, since the colours are compared exactly.
    ASSERT_GT(columnW, 4.0);

    // Each cell's centre in the PNG has the colour of its vote.
    const DecodedPng png = decodePng(renderPairFigure(figure, Format::Png));
    ASSERT_TRUE(png.ok);
    for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t col = 0; col < order.size(); ++col) {
            const double x = grid.left + (static_cast<double>(col) + 0.5) * columnW,
                         y = grid.top + (static_cast<double>(p) + 0.5) * rowH;
            EXPECT_EQ(png.at(x, y), voteColourOf(figure.votes[p][order[col]]))
                << "pair " << p << ", column " << col << " (sample " << order[col] << ")";
        }
    // A dark line between the classes, across every row.
    for (std::size_t boundary : {sizes[0], sizes[0] + sizes[1]}) {
        // The lines stand where class 0 ends and where class 1 ends, here at columns 17 and 27.
        const double x = grid.left + static_cast<double>(boundary) * columnW;
        for (std::size_t p = 0; p < 3; ++p) {
            const std::uint32_t pixel = png.at(x, grid.top + (static_cast<double>(p) + 0.5) * rowH);
            // The largest of red, green and blue must be small, which makes the pixel dark and not
            // just a strong colour.
            EXPECT_LT(std::max({pixel >> 16, (pixel >> 8) & 0xFFu, pixel & 0xFFu}), 0x50u)
                << "boundary at column " << boundary << ", pair " << p;
        }
    }

    // In the SVG each row's cells of a colour add up to its votes of that value.
    const ParsedSvg svg = parseSvg(renderPairFigure(figure, Format::Svg));
    ASSERT_TRUE(svg.ok);
    ASSERT_TRUE(svg.problems.empty()) << svg.problems.front();
    for (std::size_t p = 0; p < 3; ++p) {
        const double top = grid.top + static_cast<double>(p) * rowH;
        for (double vote : {0.0, 0.5, 1.0}) {
            // Widths are added up because neighbouring cells of one colour may be drawn as one
            // rectangle or as several. The row's top and bottom edges pick out its own cells and
            // leave out legend swatches of the same colour.
            double width = 0;
            for (const SvgPath& path : svg.paths)
                if (path.fill == static_cast<long>(voteColourOf(vote)) &&
                    std::fabs(path.y0 - top) < 0.01 && std::fabs(path.y1 - top - rowH) < 0.01 &&
                    path.x0 > grid.left - 0.01 && path.x1 < grid.left + grid.width + 0.01)
                    width += path.x1 - path.x0;
            const auto votes =
                static_cast<double>(std::count_if(order.begin(), order.end(), [&](std::size_t s) {
                    return figure.votes[p][s] == vote;
                }));
            // Looser than the 0.01 for one coordinate, because the rounding of many rectangles
            // adds up.
            EXPECT_NEAR(width, votes * columnW, 0.05) << "pair " << p << ", vote " << vote;
        }
    }

    if (!pdftotextInstalled()) GTEST_SKIP() << "pdftotext is not installed: text not read";
    const std::vector<PdfWord> words = pdfWords(renderPairFigure(figure, Format::Pdf));
    const std::string expected[] = {
        "Votes of 3 pairs in " + std::to_string(order.size()) + " samples",
        "label 0 (" + std::to_string(sizes[0]) + ")",
        "Tumour (" + std::to_string(sizes[1]) + ")",
        "unknown label (" + std::to_string(sizes[2]) + ")",
        "votes label 0",
        "votes Tumour",
        "gene1 vs gene2",
        "gene5 vs gene6"};
    // Once each outside the pair panels (whose sides say what they vote too).
    const FigureGeometry& g = geometry;
    // The pair panels also carry "votes label 0" and "votes Tumour" at the sides of their
    // diagonal, so boxes that start inside a pair's square are dropped before counting.
    const auto outsidePairs = [&](const std::string& text) {
        std::vector<PdfWord> boxes;
        for (const PdfWord& box : phraseBoxes(words, text))
            if (std::none_of(g.pairs.begin(), g.pairs.end(),
                             [&](const PanelFrame& f) { return inside(f, box.x0, box.y0); }))
                boxes.push_back(box);
        return boxes;
    };
    for (const std::string& text : expected) EXPECT_EQ(outsidePairs(text).size(), 1u) << text;
    // The rows' names beside their rows, the classes under their columns.
    for (std::size_t p = 0; p < 3; ++p) {
        const PdfWord name = phraseBoxes(
            words, "gene" + std::to_string(2 * p + 1) + " vs gene" + std::to_string(2 * p + 2))[0];
        EXPECT_LT(name.x1, grid.left);
        // The middle of the name may be at most half a row away from the row's middle, so it can't
        // belong to the neighbouring row.
        EXPECT_NEAR((name.y0 + name.y1) / 2, grid.top + (static_cast<double>(p) + 0.5) * rowH,
                    rowH / 2);
    }
    const PdfWord tumour = phraseBoxes(words, "Tumour (" + std::to_string(sizes[1]) + ")")[0];
    EXPECT_GT(tumour.y0, grid.top + grid.height);
    // Class 1's columns follow those of class 0, so their middle is at 17 + 10 / 2 = 22 columns
    // from the grid's left edge.
    EXPECT_NEAR((tumour.x0 + tumour.x1) / 2,
                grid.left + (static_cast<double>(sizes[0]) + sizes[1] / 2.0) * columnW, 1.0);
}

// ---------------------------------------------------------------------------
// ROC

// The curve's points and twice its AUC's numerator, counted plainly: each distinct score
// as a threshold, and every (positive, negative) pair.
struct PlainRoc {
    std::vector<RocPoint> points;
    double auc = kNan;
};

PlainRoc plainRoc(const std::vector<double>& scores, const std::vector<int>& cls)
{
    PlainRoc roc;
    std::vector<double> thresholds;
    double positives = 0, negatives = 0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (!std::isfinite(scores[i]) || (cls[i] != 0 && cls[i] != 1)) continue;
        thresholds.push_back(scores[i]);
        (cls[i] == 1 ? positives : negatives) += 1;
    }
    // Without a sample of each class a rate would divide by 0, so the points stay empty and the
    // AUC stays NaN. rocCurve must do the same.
    if (positives == 0 || negatives == 0) return roc;
    // From the highest score down and each value once, so the curve starts near (0, 0) and tied
    // samples enter together as one step.
    std::sort(thresholds.begin(), thresholds.end(), std::greater<double>());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    roc.points.push_back(RocPoint{0, 0});
    for (double t : thresholds) {
        double tp = 0, fp = 0;
        for (std::size_t i = 0; i < scores.size(); ++i)
            if (std::isfinite(scores[i]) && scores[i] >= t && (cls[i] == 0 || cls[i] == 1))
                (cls[i] == 1 ? tp : fp) += 1;
        roc.points.push_back(RocPoint{fp / negatives, tp / positives});
    }
    unsigned long long twice = 0;
    // Counts 2 for a positive scored above a negative and 1 for a tie, which keeps the sum whole.
    // For "one tie across" the four pairs give 2 + 2 + 1 + 2 = 7, and 7 / (2 * 2 * 2) = 0.875.
    for (std::size_t i = 0; i < scores.size(); ++i)
        for (std::size_t j = 0; j < scores.size(); ++j)
            if (cls[i] == 1 && cls[j] == 0 && std::isfinite(scores[i]) && std::isfinite(scores[j]))
                twice += scores[i] > scores[j] ? 2 : scores[i] == scores[j] ? 1 : 0;
    roc.auc = static_cast<double>(twice) / (2 * positives * negatives);
    return roc;
}

TEST(PlotRoc, CurveAndAucAsCountedPairByPair)
{
    struct Case {
        std::string what;
        std::vector<double> scores;
        std::vector<int> cls;
        double auc;  // NaN: only compared with the plain count
    };
    std::vector<Case> cases = {
        {"perfect", {0.9, 0.8, 0.3, 0.1}, {1, 1, 0, 0}, 1.0},
        {"reversed", {0.9, 0.8, 0.3, 0.1}, {0, 0, 1, 1}, 0.0},
        {"all tied", {0.5, 0.5, 0.5, 0.5, 0.5}, {1, 0, 0, 1, 0}, 0.5},
        {"one tie across", {1, 0.5, 0.5, 0}, {1, 1, 0, 0}, 0.875},
        {"one class", {0.1, 0.7}, {1, 1}, kNan},
        {"nothing counted", {kNan, 0.5, 0.2}, {1, 2, -1}, kNan},
        {"empty", {}, {}, kNan},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < 8; ++k) {
        // Odd rounds turn the scores into sixths, so at most 7 different values are spread over
        // the samples and ties between the classes are certain to be common. Even rounds keep the
        // scores as drawn.
        const bool ties = k % 2 == 1;
        Case c{std::string(ties ? "tie-heavy " : "random ") + std::to_string(k), {}, {}, kNan};
        const std::size_t n = 40 + 37 * static_cast<std::size_t>(k);
        for (std::size_t i = 0; i < n; ++i) {
            const int cls = u(rng) < 0.3 ? 1 : 0;
            // Mean votes of 3 pairs in 5 repeats pooled, or any value; leaning with the class.
            double score = ties ? std::round(std::min(1.0, u(rng) + 0.3 * cls) * 6) / 6
                                : std::min(1.0, u(rng) + 0.25 * cls);
            // Puts non-finite scores among the others, and the line after next does the same with
            // unknown labels, so the counts differ from the vector's length and both ways of being
            // left out are tested.
            if (i % 23 == 7) score = kNan;
            c.scores.push_back(score);
            c.cls.push_back(i % 31 == 3 ? kUnknownLabel : cls);
        }
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        const RocCurve curve = rocCurve(c.scores, c.cls);
        const PlainRoc plain = plainRoc(c.scores, c.cls);
        // An expected NaN needs its own branch, as NaN equals nothing, and the points must be
        // empty with it.
        if (std::isnan(plain.auc)) {
            EXPECT_TRUE(std::isnan(curve.auc)) << c.what;
            EXPECT_TRUE(curve.points.empty()) << c.what;
            continue;
        }
        // Equal to the last bit, which works when both sides divide the same whole numbers once.
        // The area added up from rounded rates below is allowed 1e-12 instead.
        EXPECT_EQ(curve.auc, plain.auc) << c.what;
        if (!std::isnan(c.auc)) {
            EXPECT_EQ(curve.auc, c.auc) << c.what;
        }
        ASSERT_EQ(curve.points.size(), plain.points.size()) << c.what;
        double area = 0;
        for (std::size_t k = 0; k < curve.points.size(); ++k) {
            EXPECT_EQ(curve.points[k].falsePositiveRate, plain.points[k].falsePositiveRate)
                << c.what << ", point " << k;
            EXPECT_EQ(curve.points[k].truePositiveRate, plain.points[k].truePositiveRate)
                << c.what << ", point " << k;
            // The area under the curve in trapezoids. With all scores tied the curve goes straight
            // from (0, 0) to (1, 1), and the only piece is 1 * (1 + 0) / 2 = 0.5.
            if (k > 0)
                area +=
                    (curve.points[k].falsePositiveRate - curve.points[k - 1].falsePositiveRate) *
                    (curve.points[k].truePositiveRate + curve.points[k - 1].truePositiveRate) / 2;
        }
        // The last threshold is the lowest score, at which each counted sample is called positive.
        EXPECT_EQ(curve.points.back().falsePositiveRate, 1.0) << c.what;
        EXPECT_EQ(curve.points.back().truePositiveRate, 1.0) << c.what;
        // The steps, diagonal through ties, enclose the AUC.
        EXPECT_NEAR(area, curve.auc, 1e-12) << c.what;
        unsigned long long positives = 0, negatives = 0;
        for (std::size_t i = 0; i < c.cls.size(); ++i)
            if (std::isfinite(c.scores[i])) {
                positives += c.cls[i] == 1 ? 1 : 0;
                negatives += c.cls[i] == 0 ? 1 : 0;
            }
        EXPECT_EQ(curve.positives, positives) << c.what;
        EXPECT_EQ(curve.negatives, negatives) << c.what;
    }
    // Vectors of different lengths must be refused with both lengths in the message, not read past
    // the shorter one.
    EXPECT_NE(runtimeErrorOf([] {
                  rocCurve({0.5, 0.2}, {1});
              }).find("2 scores and 1 classes"),
              std::string::npos);
}

// The stroked path of the ROC curve (its own near-black), as figure points.
const SvgPath* rocPath(const ParsedSvg& svg)
{
    // Known only by its stroke colour and having no fill, so another unfilled path with this
    // stroke would be taken for the curve if it came first. The pointer goes into svg.paths: a
    // caller that passes a temporary may only compare it with null.
    for (const SvgPath& path : svg.paths)
        if (path.stroke == 0x1A1A1A && path.fill == -1) return &path;
    return nullptr;
}

void expectCurveDrawn(const std::string& what, const std::string& svgBytes, const PanelFrame& f,
                      const RocCurve& curve)
{
    const ParsedSvg svg = parseSvg(svgBytes);
    ASSERT_TRUE(svg.ok) << what;
    const SvgPath* path = rocPath(svg);
    ASSERT_NE(path, nullptr) << what;
    // Each point of the curve must be one point of the path, none merged or added, so the two can
    // be compared by index.
    ASSERT_EQ(path->points.size(), curve.points.size()) << what;
    for (std::size_t k = 0; k < curve.points.size(); ++k) {
        EXPECT_NEAR(path->points[k].first, f.figureX(curve.points[k].falsePositiveRate), 0.01)
            << what << ", point " << k;
        EXPECT_NEAR(path->points[k].second, f.figureY(curve.points[k].truePositiveRate), 0.01)
            << what << ", point " << k;
    }
}

TEST(PlotRoc, PanelDrawsTheCurveAndItsAuc)
{
    // Out-of-fold mean votes of 3 pairs over 4 repeats: many ties.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> votes(0, 3);
    OutOfFoldVotes oof;
    for (int r = 0; r < 4; ++r)
        for (int s = 0; s < 50; ++s) {
            // 30 of class 0 and 20 of class 1, four times over: 120 negatives and 80 positives,
            // the numbers expected in the legend below.
            const int cls = s < 30 ? 0 : 1;
            // Class 1 gets one vote more, capped at 3, so its scores lean upwards. The possible
            // values are 0, 1/3, 2/3 and 1.
            oof.meanVotes.push_back(std::min(3, votes(rng) + cls) / 3.0);
            oof.cls.push_back(cls);
        }
    const RocCurve curve = rocCurve(oof.meanVotes, oof.cls);
    ASSERT_EQ(curve.points.size(), 5u);  // (0, 0) and the four distinct votes

    PairFigure pairs;
    pairs.panels.push_back(separatedPanel(30, 20, 0, 10, 0.5, 60));
    pairs.outOfFold = oof;
    const FigureGeometry pairGeometry = figureGeometry(pairs);
    ASSERT_GT(pairGeometry.roc.side, 0);
    expectCurveDrawn("pair figure", renderPairFigure(pairs, Format::Svg), pairGeometry.roc, curve);

    TripletFigure triplet;
    triplet.names = {{"A", "B", "C"}};
    triplet.outOfFold = oof;
    unsigned width, height;
    defaultSize(triplet, width, height);
    // With the ROC panel the default width has 1200 - 720 = 480 points beside the bars, as much as
    // the figure is high.
    EXPECT_EQ(width, 1200u);
    EXPECT_EQ(height, 480u);
    const FigureGeometry tripletGeometry = figureGeometry(triplet);
    // Right of the bars, which keep their 720 points.
    EXPECT_GT(tripletGeometry.roc.left, 720);
    EXPECT_LE(tripletGeometry.roc.left + tripletGeometry.roc.side, width);
    expectCurveDrawn("triplet figure", renderTripletFigure(triplet, Format::Svg),
                     tripletGeometry.roc, curve);

    // No ROC panel without out-of-fold votes.
    triplet.outOfFold = OutOfFoldVotes{};
    // A side of 0 is how the geometry says that there is no ROC panel.
    EXPECT_EQ(figureGeometry(triplet).roc.side, 0);
    EXPECT_EQ(rocPath(parseSvg(renderTripletFigure(triplet, Format::Svg))), nullptr);

    if (!pdftotextInstalled()) GTEST_SKIP() << "pdftotext is not installed: text not read";
    // The title is built from rocCurve's own result with four decimals, so this checks that the
    // panel prints that number; whether the number is right is tested above.
    const std::string title = "ROC of the out-of-fold votes \u00B7 AUC " + [&] {
        char text[32];
        std::snprintf(text, sizeof text, "%.4f", curve.auc);
        return std::string(text);
    }();
    const std::vector<PdfWord> words = pdfWords(renderPairFigure(pairs, Format::Pdf));
    EXPECT_EQ(phraseCount(words, title), 1u) << title;
    EXPECT_EQ(phraseCount(words, "positive: label 1 (80)"), 1u);
    EXPECT_EQ(phraseCount(words, "negative: label 0 (120)"), 1u);
    // A single class: no curve, and the panel says why.
    pairs.outOfFold.cls.assign(pairs.outOfFold.cls.size(), 0);
    // With a single class the panel stays, its title says "AUC nan", and a text takes the place of
    // the curve.
    const std::vector<PdfWord> single = pdfWords(renderPairFigure(pairs, Format::Pdf));
    EXPECT_EQ(phraseCount(single, "AUC nan"), 1u);
    EXPECT_EQ(phraseCount(single, "of both classes"), 1u);
    EXPECT_EQ(rocPath(parseSvg(renderPairFigure(pairs, Format::Svg))), nullptr);
}

// ---------------------------------------------------------------------------
// Predictions: new samples on the model's pairs

TEST(PlotPredictFigure, UnknownSamplesDrawnAndCallsCounted)
{
    std::vector<int> cls;
    // 45 samples, 15 each of unknown, class 0 and class 1, which gives the three "(15 samples)"
    // entries expected below.
    for (int s = 0; s < 45; ++s) cls.push_back(s % 3 == 0 ? kUnknownLabel : s % 3 == 1 ? 0 : 1);
    for (std::size_t pairs : {1u, 3u}) {
        const std::string what = std::to_string(pairs) + " pairs";
        PairFigure figure = votingFigure(pairs, cls, 21);
        figure.classNames = {{"Normal", "Cancer"}};
        if (pairs == 1) figure.votes.clear();
        for (std::size_t p = 0; p < pairs; ++p) {
            PairPanel& panel = figure.panels[p];
            std::mt19937 rng(30 + static_cast<unsigned>(p));
            std::uniform_real_distribution<double> u(0, 10);
            for (std::size_t s = 0; s < cls.size(); ++s) {
                panel.x[s] = u(rng);
                panel.y[s] = s % 11 == 0 ? panel.x[s] : u(rng);  // some on y = x: tied votes
            }
            // The second pair has learned the other class, so its titles come out right only if
            // each pair's own direction is used.
            panel.learnedClass = p == 1 ? 0 : 1;
        }
        unsigned long calls[3] = {0, 0, 0};
        for (std::size_t s = 0; s < cls.size(); ++s) {
            // A seventh of the samples are undecided (-1), the others alternate between the
            // classes. That makes 19 calls for class 0, 19 for class 1 and 7 undecided; the
            // undecided ones are counted in slot 2.
            const int call = s % 7 == 0 ? -1 : static_cast<int>(s % 2);
            figure.calls.push_back(call);
            ++calls[call < 0 ? 2 : call];
        }

        // Unknown samples as grey diamonds where they lie, labelled ones in their colours.
        const FigureGeometry geometry = figureGeometry(figure);
        const ParsedSvg svg = parseSvg(renderPairFigure(figure, Format::Svg));
        ASSERT_TRUE(svg.ok) << what;
        for (std::size_t p = 0; p < pairs; ++p) {
            const PanelFrame& f = geometry.pairs[p];
            std::vector<SvgPath> grey;
            for (const SvgPath& path : svg.paths)
                if (path.fill == static_cast<long>(classColour(kUnknownLabel)) &&
                    inside(f, (path.x0 + path.x1) / 2, (path.y0 + path.y1) / 2))
                    grey.push_back(path);
            std::size_t unknown = 0;
            for (std::size_t s = 0; s < cls.size(); ++s) {
                if (cls[s] != kUnknownLabel) continue;
                ++unknown;
                const double x = f.figureX(figure.panels[p].x[s]),
                             y = f.figureY(figure.panels[p].y[s]);
                // A diamond: from its top corner to its right one, at the centre's height
                // (cairo closes a path by moving back to its start).
                const bool found = std::any_of(grey.begin(), grey.end(), [&](const SvgPath& m) {
                    return std::fabs((m.x0 + m.x1) / 2 - x) < 0.01 &&
                           std::fabs((m.y0 + m.y1) / 2 - y) < 0.01 && m.points.size() == 5 &&
                           std::fabs(m.points[0].first - x) < 0.01 &&
                           std::fabs(m.points[1].second - y) < 0.01;
                });
                EXPECT_TRUE(found) << what << ", pair " << p << ", sample " << s;
            }
            // Together with the search above this shows that there is no grey mark beyond one for
            // each unknown sample.
            EXPECT_EQ(grey.size(), unknown) << what << ", pair " << p;
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(marksIn(svg, f, c).size(), drawableOfClass(figure.panels[p], c))
                    << what << ", pair " << p;
        }

        // continue and not GTEST_SKIP, which would leave the whole test and lose the SVG checks
        // for the three pairs.
        if (!pdftotextInstalled()) continue;
        const std::vector<PdfWord> words = pdfWords(renderPairFigure(figure, Format::Pdf));
        const std::string predicted =
            std::string(pairs == 1 ? "Predicted: " : "Predicted by 3 pairs: ") +
            std::to_string(calls[0]) + " Normal \u00B7 " + std::to_string(calls[1]) +
            " Cancer \u00B7 " + std::to_string(calls[2]) + " undecided";
        EXPECT_EQ(phraseCount(words, predicted), 1u) << what << ": " << predicted;
        EXPECT_EQ(phraseCount(words, "unknown label (15 samples)"), 1u) << what;
        EXPECT_EQ(phraseCount(words, "Normal (15 samples)"), 1u) << what;
        // The samples here are new ones with calls, and the model's leave-one-out error must not
        // be shown beside them.
        EXPECT_EQ(phraseCount(words, "leave-one-out"), 0u) << what;
        if (pairs == 1) {
            // No entry in the legend for a class no new sample has.
            figure.panels[0].cls.assign(cls.size(), kUnknownLabel);
            const std::vector<PdfWord> unknown = pdfWords(renderPairFigure(figure, Format::Pdf));
            EXPECT_EQ(phraseCount(unknown, "unknown label (45 samples)"), 1u);
            EXPECT_EQ(phraseCount(unknown, "(0 samples)"), 0u);
            continue;
        }
        // Each pair's title: what it votes by its side of y = x, counted plainly.
        for (std::size_t p = 0; p < pairs; ++p) {
            const PairPanel& panel = figure.panels[p];
            unsigned long votes[3] = {0, 0, 0};
            for (std::size_t s = 0; s < cls.size(); ++s) {
                const bool above = panel.x[s]<panel.y[s], below = panel.x[s]> panel.y[s];
                const int learned = static_cast<int>(panel.learnedClass);
                // Above the diagonal the pair votes its learned class, below the other one, and on
                // it neither (slot 2). For pair 2, which learned class 0, a point above counts for
                // class 0 and one below for class 1 - 0 = 1.
                ++votes[above ? learned : below ? 1 - learned : 2];
            }
            const std::string title = "Pair " + std::to_string(p + 1) + " \u00B7 votes " +
                                      std::to_string(votes[0]) + " Normal \u00B7 " +
                                      std::to_string(votes[1]) + " Cancer \u00B7 " +
                                      std::to_string(votes[2]) + " tied";
            EXPECT_EQ(phraseCount(words, title), 1u) << what << ": " << title;
        }
    }
}

// ---------------------------------------------------------------------------
// Everything in one figure

TEST(PlotRender, PairsVotesAndRocInOneGrid)
{
    struct Case {
        std::size_t pairs;
        bool votes, roc;
        unsigned cols;
    };
    // The extra panels are cells like the pairs, and the columns are again the rounded-up square
    // root: 5 pairs with both extras make 7 cells in 3 columns, 8 pairs make 10 cells in 4.
    const Case cases[] = {{1, false, true, 2}, {3, true, false, 2}, {3, true, true, 3},
                          {5, true, true, 3},  {7, true, true, 3},  {8, true, true, 4}};
    std::vector<int> cls;
    for (int s = 0; s < 24; ++s) cls.push_back(s % 3 == 0 ? 1 : 0);
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.pairs) + " pairs" + (c.votes ? ", votes" : "") +
                                 (c.roc ? ", ROC" : "");
        PairFigure figure = votingFigure(c.pairs, cls, 70);
        if (!c.votes) figure.votes.clear();
        if (c.roc) {
            // Only the layout matters here, so whatever finite numbers there are, one per sample,
            // will do as scores: the first pair's votes, or its x values when there are no votes.
            figure.outOfFold.meanVotes =
                figure.votes.empty() ? figure.panels[0].x : figure.votes[0];
            figure.outOfFold.cls = cls;
        }
        unsigned width, height;
        defaultSize(figure, width, height);
        const FigureGeometry g = figureGeometry(figure);
        ASSERT_EQ(g.pairs.size(), c.pairs) << what;
        // Cell k of the grid: column k % cols, row k / cols; the pairs first, then the votes,
        // then the ROC.
        const std::size_t cells = c.pairs + (c.votes ? 1 : 0) + (c.roc ? 1 : 0);
        const std::size_t rows = (cells + c.cols - 1) / c.cols;
        // The grid is taken to start 36 points below the top edge. This number repeats the
        // layout's own, so a change there has to be made here as well.
        const double cellW = width / static_cast<double>(c.cols), top = 36,
                     cellH = (height - top) / static_cast<double>(rows);
        // Checks that a panel lies wholly inside cell k. With 5 pairs and both extras in 3
        // columns, the votes are cell 5 (column 2, row 1) and the ROC is cell 6 (column 0, row 2).
        const auto expectInCell = [&](const std::string& panel, std::size_t k, double left,
                                      double boxTop, double right, double bottom) {
            const std::size_t rowIndex = k / c.cols;
            const auto row = static_cast<double>(rowIndex);
            EXPECT_GE(left, static_cast<double>(k % c.cols) * cellW) << what << ": " << panel;
            EXPECT_LE(right, static_cast<double>(k % c.cols + 1) * cellW) << what << ": " << panel;
            EXPECT_GE(boxTop, top + row * cellH) << what << ": " << panel;
            EXPECT_LE(bottom, top + (row + 1) * cellH) << what << ": " << panel;
        };
        for (std::size_t p = 0; p < c.pairs; ++p) {
            const PanelFrame& f = g.pairs[p];
            expectInCell("pair " + std::to_string(p + 1), p, f.left, f.top, f.left + f.side,
                         f.top + f.side);
        }
        if (c.votes) {
            EXPECT_EQ(g.voteRows, c.pairs) << what;
            EXPECT_EQ(g.voteColumns, cls.size()) << what;
            expectInCell("votes", c.pairs, g.votes.left, g.votes.top, g.votes.left + g.votes.width,
                         g.votes.top + g.votes.height);
        } else {
            EXPECT_EQ(g.voteRows, 0u) << what;
        }
        if (c.roc) {
            expectInCell("ROC", cells - 1, g.roc.left, g.roc.top, g.roc.left + g.roc.side,
                         g.roc.top + g.roc.side);
        } else {
            // A panel that isn't drawn must also be absent from the geometry, here by a side of 0
            // and above by a row count of 0.
            EXPECT_EQ(g.roc.side, 0) << what;
        }
        expectEveryFormatReadsBack(what,
                                   [&](Format format) { return renderPairFigure(figure, format); });
        if (pdfinfoInstalled()) {
            const std::string info = pdfinfoOf(renderPairFigure(figure, Format::Pdf));
            EXPECT_EQ(pdfinfoField(info, "Pages"), "1") << what << "\n" << info;
            EXPECT_EQ(
                pdfinfoField(info, "Page size")
                    .rfind(std::to_string(width) + " x " + std::to_string(height) + " pts", 0),
                0u)
                << what << "\n"
                << info;
        }
    }

    // Many pairs with both extra panels: the default stays within reach of a PNG.
    PairFigure many = votingFigure(2000, {0, 1}, 71);
    many.outOfFold.meanVotes = {0.0, 1.0};
    many.outOfFold.cls = {0, 1};
    unsigned wMany, hMany;
    defaultSize(many, wMany, hMany);
    EXPECT_LE(wMany, kMaxSide);
    EXPECT_LE(hMany, kMaxSide);
    EXPECT_LE(static_cast<unsigned long long>(wMany) * hMany, kMaxPixels);
}

// ---------------------------------------------------------------------------
// Axis ranges and ticks

TEST(PlotTicks, PaddedRangeHoldsTheData)
{
    struct Case {
        double lo, hi;
    };
    // Besides everyday values these are ranges without width, which need padding from somewhere
    // else than the spread, and the limits of double, where padding can round to nothing or
    // overflow.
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
        // Beyond DBL_MAX there is no finite double, so when the data touch that end the range can
        // only stop there, and the check above for holding the data has to do.
        if (c.hi < DBL_MAX) {
            EXPECT_GT(r.hi, c.hi) << c.lo << " " << c.hi;
        }
        EXPECT_EQ(r.fraction(r.lo), 0.0);
        EXPECT_EQ(r.fraction(r.hi), 1.0);
        // Halved before adding, because lo + hi would overflow for two values near DBL_MAX. For
        // 5e-324 both halves round to 0, so the range must reach below 0 for the fraction to be
        // above 0.
        const double mid = c.lo * 0.5 + c.hi * 0.5, f = r.fraction(mid);
        if (std::fabs(mid) < DBL_MAX) {
            EXPECT_TRUE(f > 0 && f < 1) << c.lo << " " << c.hi;
        } else {
            // For data at DBL_MAX alone the middle is itself the range's end, so its fraction is
            // exactly 0 or 1.
            EXPECT_TRUE(f == 0 || f == 1) << c.lo << " " << c.hi;
        }
    }
    // Everyday data get 5% on each side.
    const AxisRange r = paddedRange(2, 12);
    // The spread is 10 and 5% of it is 0.5, which gives 1.5 and 12.5.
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
            // Splits the step into a power of ten and a leading digit: for 0.2 the logarithm is
            // about -0.7, its floor is -1, the power is 0.1 and m is 2.
            const double power = std::pow(10.0, std::floor(std::log10(t.step)));
            const double m = t.step / power;
            EXPECT_TRUE(std::fabs(m - 1) < 1e-9 || std::fabs(m - 2) < 1e-9 ||
                        std::fabs(m - 5) < 1e-9)
                << what << ": step " << t.step;
            for (std::size_t k = 0; k < t.values.size(); ++k) {
                const double v = t.values[k];
                EXPECT_GE(v, c.lo - t.step * 1e-9) << what;
                EXPECT_LE(v, c.hi + t.step * 1e-9) << what;
                // v / step must be a whole number up to rounding, so the ticks are multiples of
                // the step and don't start at the range's end.
                EXPECT_NEAR(std::remainder(v / t.step, 1.0), 0.0, 1e-6) << what << ": " << v;
                if (k > 0) {
                    EXPECT_NEAR(v - t.values[k - 1], t.step, t.step * 1e-6) << what;
                }
            }
            // The next finer round step puts too many ticks in (counted plainly), unless it
            // is finer than the doubles around the range.
            const double finer = t.step / (std::fabs(m - 5) < 1e-9 ? 2.5 : 2);
            // Going down the row 5, 2, 1 divides by 2.5 from 5 to 2 and by 2 otherwise. This
            // counts the multiples of that finer step in the range: for 0 to 1 with at most 6
            // ticks the step is 0.2 with 6 ticks, and 0.1 would give 10 - 0 + 1 = 11.
            const double finerCount = std::floor(c.hi / finer) - std::ceil(c.lo / finer) + 1;
            const double magnitude = std::max(std::fabs(c.lo), std::fabs(c.hi));
            // The difference to the next smaller double is the spacing at the range's larger end.
            // Near 1e16 it is 2, so ticks at a finer step would fall on the same doubles, and the
            // count isn't asked for there.
            if (finer >= magnitude - std::nextafter(magnitude, 0.0)) {
                EXPECT_GT(finerCount, maxCount) << what << ": step " << t.step;
            }

            const std::vector<std::string> labels = tickLabels(t);
            ASSERT_EQ(labels.size(), t.values.size()) << what;
            for (std::size_t k = 0; k < labels.size(); ++k) {
                // Read back, a label must be within a thousandth of a step of its tick. Together
                // with the check that neighbours differ, this finds labels with too few digits.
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
    // A step of 0.1 would need 11 ticks, so 0.2 is taken, with ticks from -0.2 to 0.6. The tick at
    // zero must read "0.0" even if the arithmetic leaves it a trace below zero.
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
    // One '?' stands for each byte that can't be kept, so the cut three-byte sequence gives two
    // and the surrogate three. "a\xff" and "b" are separate literals because b is a hex digit and
    // would otherwise become part of the escape.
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

    // The number is how many characters are kept, without the ellipsis. With an odd number the
    // front gets one more: 5 keeps "abc" and "ij". Shortening "abcdef" to 5 would give 6
    // characters again, so it is left alone.
    EXPECT_EQ(shortened("abcdefghij", 4), "ab\u2026ij");
    EXPECT_EQ(shortened("abcdefghij", 5), "abc\u2026ij");
    EXPECT_EQ(shortened("abcdef", 5), "abcdef");  // an ellipsis would save nothing
    // Counted in code points and not in bytes: each of these letters has two bytes, and cutting by
    // bytes could split one in half.
    EXPECT_EQ(shortened("\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6", 3), "\u03b1\u03b2\u2026\u03b6");
    EXPECT_EQ(codePoints("\u03b1\u2264b"), 3u);
}

TEST(PlotText, FitTextShrinksThenShortens)
{
    // Nothing is drawn; the one-pixel surface is there only to give a cairo context in which text
    // can be measured.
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

    // At 80% of the width a size of about 8 is enough, which is above the minimum of 6, so the
    // text must stay whole.
    fit = fitText(cr, text, 10, 6, full * 0.8);
    EXPECT_EQ(fit.text, text);
    EXPECT_GT(fit.size, 6);
    EXPECT_LT(fit.size, 10);
    EXPECT_LE(fit.width, full * 0.8 * (1 + 1e-6));

    // 30% of the width would need a size of about 3. The size therefore stops at 6, where the
    // whole text would still take about 60%, and the rest of the way has to come from cutting the
    // middle out.
    fit = fitText(cr, text, 10, 6, full * 0.3);
    EXPECT_EQ(fit.size, 6);
    EXPECT_LE(fit.width, full * 0.3);
    EXPECT_NE(fit.text.find("\u2026"), std::string::npos) << fit.text;
    EXPECT_EQ(fit.text.rfind("AF", 0), 0u) << fit.text;  // start and end both kept
    EXPECT_EQ(fit.text.substr(fit.text.size() - 2), "at") << fit.text;
    // A cairo context keeps its first error, so one look at the end covers the calls made before
    // it.
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    cairo_destroy(cr);
}

}  // namespace
