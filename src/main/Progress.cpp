#include "main/Progress.h"

#include <cstdio>

#include <unistd.h>

namespace velmora {

Progress::Progress(std::string what, std::size_t total)
    : what_(std::move(what)), total_(total), shown_(::isatty(STDERR_FILENO) == 1)
{
    // Shown at once: what comes first may take a while (the memory of the
    // results is obtained before the first repetition ends).
    if (shown_) {
        last_ = std::chrono::steady_clock::now();
        draw();
    }
}

Progress::~Progress() { finish(); }

void Progress::advance(std::size_t n)
{
    done_ += n;
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100) && done_ < total_) return;
    last_ = now;
    draw();
}

void Progress::draw()
{
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    std::fprintf(stderr, "\rvelmora: %s [%s%s] %zu/%zu", what_.c_str(),
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, ' ').c_str(), done_,
                 total_);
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
