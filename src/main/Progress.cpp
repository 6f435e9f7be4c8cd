#include "main/Progress.h"

#include <cstdio>

#include <unistd.h>

namespace velmora {

namespace {

// A search shows its bar once it has run this long and has at least as long
// to go.
constexpr double kWorthShowing = 2.0;

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

Progress::Progress(std::string what, std::size_t total, Style style)
    : what_(std::move(what)),
      total_(total),
      style_(style),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now())
{
    // A count is shown at once: what comes first may take a while (the memory
    // of the results is obtained before the first repetition ends).
    if (terminal_ && style_ == Style::Count) {
        shown_ = true;
        last_ = start_;
        draw();
    }
}

Progress::~Progress() { finish(); }

void Progress::advance(std::size_t n)
{
    done_ += n;
    update();
}

void Progress::set(std::size_t done, std::size_t total)
{
    done_ = done;
    total_ = total;
    update();
}

void Progress::update()
{
    if (!terminal_ || finished_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!shown_) {
        // Worth a bar only when the work has already taken a while and the
        // rate so far says as much again is left.
        const double elapsed = secondsSince(start_);
        if (elapsed < kWorthShowing || done_ == 0 || done_ >= total_) return;
        const double left = elapsed * static_cast<double>(total_ - done_) / done_;
        if (left < kWorthShowing) return;
        shown_ = true;
    } else if (now - last_ < std::chrono::milliseconds(100) && done_ < total_) {
        return;
    }
    last_ = now;
    draw();
}

void Progress::draw()
{
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    const std::string bar =
        std::string(filled, '#') + std::string(kWidth - std::min(filled, kWidth), ' ');
    if (style_ == Style::Count) {
        std::fprintf(stderr, "\rvelmora: %s [%s] %zu/%zu", what_.c_str(), bar.c_str(), done_,
                     total_);
    } else {
        const double share = total_ == 0 ? 1.0 : static_cast<double>(done_) / total_;
        const double elapsed = secondsSince(start_);
        const double left = done_ == 0 ? 0.0 : elapsed * (1.0 - share) / share;
        std::fprintf(stderr, "\rvelmora: %s [%s] %3.0f%%, about %.0f s left   ", what_.c_str(),
                     bar.c_str(), 100.0 * share, left);
    }
    std::fflush(stderr);
}

void Progress::finish()
{
    if (!shown_ || finished_) return;
    finished_ = true;
    draw();
    std::fputc('\n', stderr);
}

}  // namespace velmora
