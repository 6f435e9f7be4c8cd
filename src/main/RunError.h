// An input or a request the run cannot go on with, found by the driver
// itself: one line naming the file or option, exit status 2.
#pragma once

#include <stdexcept>

namespace velmora {

class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velmora
