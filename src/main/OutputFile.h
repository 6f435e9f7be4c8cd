// An output of a run: the report stream (standard output, or the file named
// with -o), the model file (--model) and the figure (--plot).
//
// An output file is never left looking complete after a failed run. The
// output is held in memory and, when the run is done, written to a temporary
// file in the target's folder and flushed to disk (prepare), then renamed
// over the target (publish); a run with several outputs prepares them all
// before it publishes any. Anything that is not published is removed.
//
// The target itself is either created (or truncated) when its option is
// read, so that an old file under its name cannot be taken for this run's
// result (OpenTarget::Now, the report of the plain command line), or left as
// it is until the output is published, so that a failed run leaves an
// existing file untouched (OpenTarget::AtPublish); either way a name that
// cannot be written fails when the option is read. Targets that are not
// regular files (/dev/null, a FIFO, a terminal) are written directly, since
// they cannot be replaced by a rename. A run ended by SIGINT, SIGTERM or
// SIGHUP removes the temporary file on its way out.
#pragma once

#include <sys/types.h>
#include <cstdio>
#include <string>

namespace velmora {

enum class OpenTarget { Now, AtPublish };

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Makes `name` the target, dropping any earlier target (which stays as
    /// it is). On failure returns false with a one-line message in `error`
    /// that names the target as `kind`; the stream is then standard output
    /// again.
    bool open(const std::string& name, std::string& error, const std::string& kind = "output file",
              OpenTarget when = OpenTarget::Now);

    /// Makes standard output the target, the output held until it is
    /// published (a report that may yet be withdrawn). False when no memory
    /// stream can be had.
    bool holdStandardOutput(std::string& error);

    /// Where the output goes.
    std::FILE* stream() const { return stream_ != nullptr ? stream_ : stdout; }

    /// True when the output goes to a file named on the command line.
    bool toFile() const { return !name_.empty(); }

    /// Writes the output to its temporary file and flushes it to disk (for
    /// standard output: flushes it). On failure returns false with a one-line
    /// message naming the target and the system's reason, and leaves no
    /// temporary file.
    bool prepare(std::string& error);

    /// Puts a prepared output in place. On failure returns false as prepare.
    bool publish(std::string& error);

    /// prepare, then publish.
    bool commit(std::string& error) { return prepare(error) && publish(error); }

    /// Drops an output that was not published: its temporary file is removed.
    void discard();

private:
    void forgetTemporary();
    bool openDirect(const std::string& name, std::FILE* direct, std::string& error);
    bool fail(std::string& error, int err);

    std::string kind_ = "output file";  // what the target is, in messages
    std::string name_;                  // the target as given on the command line
    std::string target_;                // the path the temporary file is renamed to
    std::string temporary_;             // empty when writing directly to the target
    int temporaryFd_ = -1;  // the temporary file (or the target written directly) until prepared
    int signalSlot_ = -1;   // the temporary file's registration for removal on a signal
    bool direct_ = false;   // stream_ writes to the target itself
    bool held_ = false;     // standard output, held in memory until published
    bool prepared_ = false;
    mode_t mode_ = 0644;  // the finished file's permissions
    std::FILE* stream_ = nullptr;
    char* buffer_ = nullptr;  // what a memory stream holds
    std::size_t size_ = 0;
};

}  // namespace velmora
