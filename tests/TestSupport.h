// Small helpers shared by the unit tests.
#pragma once

#include "error/GeneralException.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace velmora {
namespace test {

/// The bits of a float, for comparisons that must be exact (NaN, -0.0).
inline std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

/// The what() text of the GeneralException that f throws, or a marker text
/// when it throws nothing.
inline std::string thrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const GeneralException& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

}  // namespace test
}  // namespace velmora
