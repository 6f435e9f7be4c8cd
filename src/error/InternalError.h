// A broken invariant: a bug in velmora, not a mistake of the user's.
//
// User errors (a bad file, a bad option value, a model that does not fit)
// are GeneralException or the driver's own one-line errors. InternalError is
// thrown only where the program's own code broke a promise it makes to
// itself, and its line says so, with the place in the source, so that it is
// reported as a bug rather than read as a problem with the input.
#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

class InternalError : public std::logic_error {
public:
    /// what() is "internal error: " + message + " (file:line); please report this bug".
    InternalError(const std::string& message, const char* file, int line);
};

}  // namespace velmora

/// Throws velmora::InternalError with the message when the condition is false.
#define VELMORA_ASSERT(condition, message)                                               \
    do {                                                                                 \
        if (!(condition)) throw ::velmora::InternalError((message), __FILE__, __LINE__); \
    } while (false)

/// Throws velmora::InternalError with the message.
#define VELMORA_FAIL(message) throw ::velmora::InternalError((message), __FILE__, __LINE__)
