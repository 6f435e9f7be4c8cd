// Formats and surfaces: every figure is drawn once onto a cairo context, and only the surface
// under it decides whether the bytes are SVG, PNG or PDF; where the panels draw is found by
// drawing the figure onto a surface of one pixel.
#include "plot/CairoHandles.h"
#include "plot/Drawing.h"
#include "plot/Plot.h"
#include "plot/Text.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace velmora {
namespace plot {

namespace {

// cairo's stream callback: must not let an exception through cairo's C frames.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length)
{
    // The closure is the byte string that render() hands to cairo. A failed append becomes a write
    // error on the surface, which the status checks in render() turn back into an exception.
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    } catch (...) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
}

// Both limits are inclusive. The side limit holds for each format, the pixel limit for PNG alone:
// 10000 x 10000 is exactly 100000000 pixels and passes, while 12000 x 9000 has legal sides but
// 108000000 pixels and is refused.
void checkSize(unsigned width, unsigned height, Format format)
{
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width > kMaxSide || height > kMaxSide)
        throw std::runtime_error("plot: a figure of " + size + " is larger than " +
                                 std::to_string(kMaxSide) + " on a side");
    if (format == Format::Png && static_cast<unsigned long long>(width) * height > kMaxPixels)
        throw std::runtime_error("plot: a PNG of " + size + " pixels is larger than " +
                                 std::to_string(kMaxPixels) + " pixels");
}

// Runs draw once on a surface of the chosen format and returns the encoded bytes. The size is
// checked before cairo allocates anything, and each stage (create, draw, write) is followed by a
// status check, because cairo reports failures through a status rather than by throwing.
template <typename Draw>
std::string render(Format format, unsigned width, unsigned height, const Draw& draw)
{
    checkSize(width, height, format);
    // Declared before the surface: destroying an unfinished surface still writes into it.
    std::string bytes;
    SurfaceHandle surface;
    switch (format) {
    case Format::Svg:
        surface.reset(cairo_svg_surface_create_for_stream(appendBytes, &bytes, width, height));
        break;
    case Format::Pdf:
        surface.reset(cairo_pdf_surface_create_for_stream(appendBytes, &bytes, width, height));
        break;
    case Format::Png:
        surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width),
                                                 static_cast<int>(height)));
        break;
    }
    // Cairo's create functions return a surface in an error state instead of null, so a null
    // handle means that no case of the switch matched.
    if (!surface) throw std::runtime_error("plot: unknown output format");
    throwOnFailure(cairo_surface_status(surface.get()), "create the figure");
#if CAIRO_VERSION >= CAIRO_VERSION_ENCODE(1, 16, 0)
    // Points, as for the PDF; newer cairo would otherwise pick a unit of its own.
    if (format == Format::Svg)
        cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PT);
    if (format == Format::Pdf)
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "velmora");
#endif
    {
        // The context lives in its own block so that it is released before the surface is finished
        // or written below.
        ContextHandle cr = contextFor(surface.get());
        draw(cr.get());
        // A cairo context keeps its first error and ignores later drawing calls, so this one check
        // covers everything draw did.
        throwOnFailure(cairo_status(cr.get()), "draw the figure");
    }
    // An image surface has to be encoded explicitly while it is still usable. The SVG and PDF
    // surfaces stream their own output and write the rest of it when finished, so their status
    // means something only after the finish.
    if (format == Format::Png) {
        cairo_surface_flush(surface.get());
        throwOnFailure(cairo_surface_write_to_png_stream(surface.get(), appendBytes, &bytes),
                       "write the PNG");
    } else {
        cairo_surface_finish(surface.get());
        throwOnFailure(cairo_surface_status(surface.get()), "write the figure");
    }
    return bytes;
}

}  // namespace

// Looks only at the part after the last slash, so the dot in "runs.svg/figure" does not count,
// while "out/Fig.PNG" gives Png. On false, format is left untouched.
bool formatForPath(const std::string& path, Format& format)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A name that is only ".svg" has no stem: like ".profile", it has no extension.
    if (dot == std::string::npos || dot == 0) return false;
    std::string extension = name.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F are where char is signed.
    for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (extension == "svg")
        format = Format::Svg;
    else if (extension == "png")
        format = Format::Png;
    else if (extension == "pdf")
        format = Format::Pdf;
    else
        return false;
    return true;
}

const char* supportedExtensions() { return ".svg, .png or .pdf"; }

// NaN and the infinities are spelled out here because printf's text for them differs between
// platforms. From 1e9 on the exponent form is used, which keeps the result short and well within
// the buffer: 1e300 in plain notation would need over 300 characters.
std::string fourDecimals(double v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char text[64];
    std::snprintf(text, sizeof text, std::fabs(v) < 1e9 ? "%.4f" : "%.4e", v);
    return text;
}

// Aims at four significant digits with at most four decimals. The decimals are 3 minus the power
// of ten, held within 0 to 4: 12.346 has power 1 and gives "12.35", 1234.6 has power 3 and gives
// "1235", and 0.05 would want 5 decimals but gets 4, "0.0500".
std::string fourDigits(double v)
{
    if (!std::isfinite(v) || std::fabs(v) >= 1e9) return fourDecimals(v);
    const double magnitude = v == 0 ? -1 : std::floor(std::log10(std::fabs(v)));
    const int decimals = static_cast<int>(std::min(4.0, std::max(0.0, 3 - magnitude)));
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

void startFigure(cairo_t* cr, unsigned width, unsigned height)
{
    // Font options come first, so that text is measured and drawn with the same unhinted metrics.
    prepareText(cr);
    // A new RGB24 image starts out black, and SVG and PDF pages start with nothing painted, so the
    // white background is drawn explicitly.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
}

std::string renderPairFigure(const PairFigure& figure, Format format)
{
    if (figure.panels.empty())
        throw std::runtime_error("plot: a pair figure needs at least one pair");
    // Inconsistent input is rejected before a surface exists, so the drawing code can index the
    // samples without checking lengths again.
    checkPanels(figure);
    unsigned width, height;
    resolvedSize(figure, width, height);
    return render(format, width, height,
                  [&](cairo_t* cr) { drawPairFigure(cr, figure, width, height); });
}

std::string renderTripletFigure(const TripletFigure& figure, Format format)
{
    checkOutOfFold(figure.outOfFold);
    unsigned width, height;
    resolvedSize(figure, width, height);
    return render(format, width, height,
                  [&](cairo_t* cr) { drawTripletFigure(cr, figure, width, height); });
}

namespace {

// Where the panels of figure draw, found by drawing it onto a surface of one pixel.
template <class Figure, class Draw>
FigureGeometry measure(const Figure& figure, const Draw& draw)
{
    // Uses the same resolved size as rendering, so the coordinates match the rendered figure. Only
    // the surface is tiny: cairo discards what falls outside it, while the layout is computed from
    // width and height.
    unsigned width, height;
    resolvedSize(figure, width, height);
    SurfaceHandle surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    throwOnFailure(cairo_surface_status(surface.get()), "measure the figure");
    ContextHandle cr = contextFor(surface.get());
    FigureGeometry geometry;
    draw(cr.get(), width, height, &geometry);
    throwOnFailure(cairo_status(cr.get()), "measure the figure");
    return geometry;
}

}  // namespace

FigureGeometry figureGeometry(const PairFigure& figure)
{
    checkPanels(figure);
    return measure(figure, [&](cairo_t* cr, unsigned w, unsigned h, FigureGeometry* g) {
        drawPairFigure(cr, figure, w, h, g);
    });
}

FigureGeometry figureGeometry(const TripletFigure& figure)
{
    checkOutOfFold(figure.outOfFold);
    return measure(figure, [&](cairo_t* cr, unsigned w, unsigned h, FigureGeometry* g) {
        drawTripletFigure(cr, figure, w, h, g);
    });
}

void releaseDrawingCaches()
{
    // Cairo goes first because its cached fonts hold fontconfig objects, which must be let go
    // before fontconfig itself shuts down.
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace plot
}  // namespace velmora
