#include "error/InternalError.h"

#include <cstring>

namespace velmora {

namespace {

// The path below src/, as the tree names it, whatever folder it was built in.
std::string sourcePlace(const char* file, int line)
{
    const char* at = std::strstr(file, "src/");
    return std::string(at != nullptr ? at : file) + ":" + std::to_string(line);
}

}  // namespace

InternalError::InternalError(const std::string& message, const char* file, int line)
    : std::logic_error("internal error: " + message + " (" + sourcePlace(file, line) +
                       "); please report this bug")
{}

}  // namespace velmora
