// Owning handles for cairo objects, so that every path out of a drawing releases them.
#pragma once

#include <cairo.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace velmora {
namespace plot {

struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextRelease {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

using SurfaceHandle = std::unique_ptr<cairo_surface_t, SurfaceRelease>;
using ContextHandle = std::unique_ptr<cairo_t, ContextRelease>;

/// Throws std::runtime_error naming what failed when status is not success.
inline void throwOnFailure(cairo_status_t status, const char* what)
{
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("plot: cannot ") + what + ": " +
                                 cairo_status_to_string(status));
}

/// A context on surface, checked.
inline ContextHandle contextFor(cairo_surface_t* surface)
{
    ContextHandle cr(cairo_create(surface));
    throwOnFailure(cairo_status(cr.get()), "start drawing");
    return cr;
}

}  // namespace plot
}  // namespace velmora
