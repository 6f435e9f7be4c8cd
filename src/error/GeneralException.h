// The single error type of velmora: one composed, human-readable text that
// names what went wrong and which component raised it.
#pragma once

#include <exception>
#include <string>

class GeneralException : public std::exception {
public:
    // text = message + " <" + origin + ">"
    GeneralException(std::string message, std::string origin) noexcept;
    // text = message + ": " + detail + " <" + origin + ">"
    GeneralException(std::string message, std::string detail, std::string origin) noexcept;
    ~GeneralException() noexcept override;

    const char* what() const noexcept override;

private:
    std::string text;
};
