// A progress bar on standard error for long work (the repetitions of the
// validations, a long triplet search), drawn only when standard error is a
// terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace velmora {

class Progress {
public:
    /// How the bar shows itself: at once with its count (repetitions), or,
    /// for work measured in units too many to count, only once it will take
    /// more than a few seconds, with the share done and the time left.
    enum class Style { Count, TimeLeft };

    Progress(std::string what, std::size_t total, Style style = Style::Count);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// n more units done (redraws at most ten times a second).
    void advance(std::size_t n);
    /// done of total units done.
    void set(std::size_t done, std::size_t total);
    /// The bar's last state and the end of its line.
    void finish();

private:
    void update();
    void draw();

    std::string what_;
    std::size_t total_;
    std::size_t done_ = 0;
    Style style_;
    bool terminal_;
    bool shown_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace velmora
