// A progress bar on standard error for the long repetitions (permutations,
// cross-validation), drawn only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace velmora {

class Progress {
public:
    Progress(std::string what, std::size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// n more repetitions done (redraws at most ten times a second).
    void advance(std::size_t n);
    /// The bar's last state and the end of its line.
    void finish();

private:
    void draw();

    std::string what_;
    std::size_t total_;
    std::size_t done_ = 0;
    bool shown_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace velmora
