// The one line velmora prints for an error that ends a run.
#pragma once

#include <exception>
#include <string>

namespace velmora {

/// The text with every newline removed (error texts may hold one before the
/// origin).
std::string singleLine(const std::string& text);

/// The line for an exception: its what() on one line, "out of memory" for a
/// failed allocation, "unknown error" for anything else.
std::string errorLine(const std::exception_ptr& error);

}  // namespace velmora
