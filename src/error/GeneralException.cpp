#include "error/GeneralException.h"

#include <utility>

// Composition is plain concatenation: a message that ends in a newline keeps
// it, so the newline stands before the origin. The arguments are taken by
// value, as the interface of the error type documents.
// NOLINTBEGIN(performance-unnecessary-value-param)
GeneralException::GeneralException(std::string message, std::string origin) noexcept
{
    try {
        text = std::move(message) + " <" + origin + ">";
    } catch (...) {
        // Out of memory while composing an error text: keep whatever part fits.
    }
}

GeneralException::GeneralException(std::string message, std::string detail,
                                   std::string origin) noexcept
{
    try {
        text = std::move(message) + ": " + detail + " <" + origin + ">";
    } catch (...) {
    }
}

// NOLINTEND(performance-unnecessary-value-param)

GeneralException::~GeneralException() noexcept = default;

const char* GeneralException::what() const noexcept { return text.c_str(); }
