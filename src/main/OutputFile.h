// An output of a run: the report stream (standard output, or the file named
// with -o), the model file (--model) and the figure (--plot).
//
// An output file is never left looking complete after a failed run. The
// target is created (or truncated) when its option is processed, and the
// output is written to a temporary file in the same folder, which replaces
// the target only when the output is complete (commit). Anything that is not
// committed is removed.
// Targets that are not regular files (/dev/null, a FIFO, a terminal) are
// written directly, since they cannot be replaced by a rename. A run ended by
// SIGINT, SIGTERM or SIGHUP removes the temporary file on its way out.
#pragma once

#include <cstdio>
#include <string>

namespace velmora {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Makes `name` the report target, dropping any earlier target (which
    /// stays as it is: created and empty). On failure returns false with a
    /// one-line message in `error` that names the target as `kind`; the
    /// stream is then standard output again.
    bool open(const std::string& name, std::string& error, const std::string& kind = "output file");

    /// Where the report lines go.
    std::FILE* stream() const { return stream_ != nullptr ? stream_ : stdout; }

    /// True when the report goes to a file named with -o.
    bool toFile() const { return stream_ != nullptr; }

    /// Flushes the report and, for a file, puts it in place. On failure returns
    /// false with a one-line message in `error` and leaves no temporary file.
    bool commit(std::string& error);

    /// Drops an uncommitted report: the temporary file is removed.
    void discard();

private:
    void forgetTemporary();

    std::string kind_ = "output file";  // what the target is, in messages
    std::string name_;        // the target as given on the command line
    std::string target_;      // the path the temporary file is renamed to
    std::string temporary_;   // empty when writing directly to the target
    int signalSlot_ = -1;     // the temporary file's registration for removal on a signal
    std::FILE* stream_ = nullptr;
};

}  // namespace velmora
