#include "main/OutputFile.h"

#include "common/QuotedText.h"
#include "common/TemporaryFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The path a rename must replace: the file itself, not a symbolic link to it.
std::string resolvedPath(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string resolved(real);
    std::free(real);
    return resolved;
}

std::string describeErrno(int err) { return std::strerror(err != 0 ? err : EIO); }

// Writes all of [data, data + size) to fd; the error number of a failure.
int writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& name, std::string& error, const std::string& kind,
                      OpenTarget when)
{
    discard();
    kind_ = kind;
    const std::string cannotOpen = "cannot open " + kind_ + " " + quotedName(name) + ": ";

    struct stat info {};
    errno = 0;
    if (when == OpenTarget::Now) {
        // Create or truncate the target now, so that a name that cannot be
        // written fails before anything is loaded, and so that an old report
        // under this name cannot be mistaken for the result of this run.
        std::FILE* direct = std::fopen(name.c_str(), "w");
        if (direct == nullptr) {
            error = cannotOpen + describeErrno(errno);
            return false;
        }
        if (::fstat(::fileno(direct), &info) != 0 || !S_ISREG(info.st_mode))
            return openDirect(name, direct, error);
        std::fclose(direct);
        mode_ = info.st_mode & 07777;
    } else if (::stat(name.c_str(), &info) == 0) {
        // Left as it is until the output is published: it must be a file this
        // run may write.
        if (S_ISDIR(info.st_mode)) {
            error = cannotOpen + describeErrno(EISDIR);
            return false;
        }
        if (::access(name.c_str(), W_OK) != 0) {
            error = cannotOpen + describeErrno(errno);
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            std::FILE* direct = std::fopen(name.c_str(), "w");
            if (direct == nullptr) {
                error = cannotOpen + describeErrno(errno);
                return false;
            }
            return openDirect(name, direct, error);
        }
        mode_ = info.st_mode & 07777;
    } else {
        // A new file: it gets the permissions fopen would have given it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }

    const std::string target = resolvedPath(name);
    const std::string folder = folderOf(target);
    if (when == OpenTarget::AtPublish && ::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = cannotOpen + describeErrno(errno);
        return false;
    }
    std::string pattern = folder + "/.velmora-output-XXXXXX";
    errno = 0;
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = "cannot create a temporary file in " + quotedName(folder) + " for " + kind_ + " " +
                quotedName(name) + ": " + describeErrno(errno);
        return false;
    }
    std::FILE* stream = ::open_memstream(&buffer_, &size_);
    if (stream == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        error = cannotOpen + describeErrno(err);
        return false;
    }
    name_ = name;
    target_ = target;
    temporary_ = pattern;
    temporaryFd_ = fd;
    signalSlot_ = registerTemporaryFile(temporary_);
    stream_ = stream;
    return true;
}

bool OutputFile::openDirect(const std::string& name, std::FILE* direct, std::string& error)
{
    // A device or a pipe, written as it is: the output is held in memory and
    // written in one go, so that a failure comes with its own reason.
    temporaryFd_ = ::dup(::fileno(direct));
    const int err = errno;
    std::fclose(direct);
    if (temporaryFd_ < 0) {
        error = "cannot open " + kind_ + " " + quotedName(name) + ": " + describeErrno(err);
        return false;
    }
    stream_ = ::open_memstream(&buffer_, &size_);
    if (stream_ == nullptr) {
        error = "cannot open " + kind_ + " " + quotedName(name) + ": " + describeErrno(errno);
        discard();
        return false;
    }
    name_ = name;
    target_ = name;
    direct_ = true;
    return true;
}

bool OutputFile::holdStandardOutput(std::string& error)
{
    discard();
    stream_ = ::open_memstream(&buffer_, &size_);
    if (stream_ == nullptr) {
        error = "cannot hold the report for standard output: " + describeErrno(errno);
        return false;
    }
    held_ = true;
    return true;
}

bool OutputFile::fail(std::string& error, int err)
{
    error = "cannot write " + kind_ + " " + quotedName(name_) + ": " + describeErrno(err);
    discard();
    return false;
}

bool OutputFile::prepare(std::string& error)
{
    if (held_) return true;
    if (name_.empty()) {
        errno = 0;
        const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
        if (failed) {
            error = "cannot write the report to standard output: " + describeErrno(errno);
            return false;
        }
        return true;
    }
    if (prepared_) return true;
    // The memory stream's buffer is complete once the stream is closed; its
    // bytes then go to the temporary file, with the system's own reason for
    // any failure (a full disk says so).
    const bool held = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!held) return fail(error, ENOMEM);
    int err = writeAll(temporaryFd_, buffer_, size_);
    if (!direct_) {
        if (err == 0 && ::fchmod(temporaryFd_, mode_) != 0) err = errno;
        if (err == 0 && ::fsync(temporaryFd_) != 0 && errno != EINVAL) err = errno;
    }
    if (::close(temporaryFd_) != 0 && err == 0) err = errno;
    temporaryFd_ = -1;
    std::free(buffer_);
    buffer_ = nullptr;
    size_ = 0;
    if (err != 0) return fail(error, err);
    prepared_ = true;
    return true;
}

bool OutputFile::publish(std::string& error)
{
    if (held_) {
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        errno = 0;
        const bool failed = !closed || std::fwrite(buffer_, 1, size_, stdout) != size_ ||
                            std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
        const int err = closed ? errno : ENOMEM;
        discard();
        if (failed) {
            error = "cannot write the report to standard output: " + describeErrno(err);
            return false;
        }
        return true;
    }
    if (name_.empty()) return true;  // standard output
    if (!prepared_ && !prepare(error)) return false;
    if (direct_) {
        name_.clear();
        direct_ = false;
        prepared_ = false;
        return true;
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(error, errno);
    forgetTemporary();
    name_.clear();
    target_.clear();
    prepared_ = false;
    return true;
}

void OutputFile::discard()
{
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    std::free(buffer_);
    buffer_ = nullptr;
    size_ = 0;
    if (temporaryFd_ >= 0) ::close(temporaryFd_);
    temporaryFd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    forgetTemporary();
    name_.clear();
    target_.clear();
    direct_ = false;
    held_ = false;
    prepared_ = false;
}

void OutputFile::forgetTemporary()
{
    unregisterTemporaryFile(signalSlot_);
    signalSlot_ = -1;
    temporary_.clear();
}

}  // namespace velmora
