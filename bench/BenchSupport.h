// Shared pieces of the benchmark program: options, timing and the table the
// stages print their figures in.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace bench {

struct Options {
    bool quick = false;      // skip the largest sizes
    unsigned threads = 0;    // 0: the host backend's default
    unsigned repeats = 3;    // best of this many timed runs
    bool cluster = true;     // the runs over MPI ranks
};

/// Seconds taken by f(), best of `repeats` runs after one untimed warm-up
/// when warm is true.
template <class F>
double bestSeconds(unsigned repeats, bool warm, F&& f)
{
    if (warm) f();
    double best = 1e300;
    for (unsigned r = 0; r < (repeats == 0 ? 1 : repeats); ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

inline void heading(const std::string& title) { std::printf("\n== %s\n", title.c_str()); }

/// Seconds since t0.
inline double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// The tab-separated fields of a line.
inline std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

/// One number printed by a printf pattern.
inline std::string format(const char* pattern, double value)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The target lines of a part of the benchmark, printed where they are
// measured and again under a heading of their own at its end.
class Targets {
public:
    void add(const std::string& what, bool met)
    {
        const std::string line = "target: " + what + ": " + (met ? "met" : "NOT met");
        std::printf("  %s\n", line.c_str());
        lines_.push_back(line);
    }
    void note(const std::string& what)
    {
        std::printf("  %s\n", what.c_str());
        lines_.push_back(what);
    }
    void print(const std::string& title) const
    {
        heading(title);
        for (const std::string& line : lines_) std::printf("  %s\n", line.c_str());
    }

private:
    std::vector<std::string> lines_;
};

/// The lines of a file (none when it cannot be read).
inline std::vector<std::string> linesOf(const std::string& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// One line of a kernel table: time, throughput and up to two ratios.
inline void row(const std::string& what, double seconds, double units, const char* unitName,
                double vsReference, double vsOneThread)
{
    std::printf("  %-34s %10.4f s  %10.3e %s/s", what.c_str(), seconds, units / seconds, unitName);
    if (vsReference > 0) std::printf("  x%7.1f ref", vsReference);
    if (vsOneThread > 0) std::printf("  x%5.2f 1-thread", vsOneThread);
    std::printf("\n");
}

}  // namespace bench
}  // namespace velmora
