/*
 * Turns a captured exception into one printable line by rethrowing it and dropping newlines from
 * its text.
 */
#include "error/ErrorLine.h"

#include <new>

namespace velmora {

std::string singleLine(const std::string& text)
{
    std::string line;
    line.reserve(text.size());
    for (char c : text)
        if (c != '\n') line += c;
    return line;
}

std::string errorLine(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must stay ahead of the next.
        return "out of memory";
    } catch (const std::exception& e) {
        return singleLine(e.what());
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace velmora
