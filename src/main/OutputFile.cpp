#include "main/OutputFile.h"

#include "common/TemporaryFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

std::string describeErrno(int err)
{
    return std::strerror(err != 0 ? err : EIO);
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& name, std::string& error, const std::string& kind)
{
    discard();
    kind_ = kind;

    // Create or truncate the target now, so that a name that cannot be
    // written fails before anything is loaded, and so that an old report
    // under this name cannot be mistaken for the result of this run.
    errno = 0;
    std::FILE* direct = std::fopen(name.c_str(), "w");
    if (direct == nullptr) {
        error = "cannot open " + kind_ + " '" + name + "': " + describeErrno(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(::fileno(direct), &info) != 0 || !S_ISREG(info.st_mode)) {
        // A device or a pipe: write to it as it is.
        name_ = name;
        target_ = name;
        stream_ = direct;
        return true;
    }
    std::fclose(direct);

    const std::string target = resolvedPath(name);
    const std::string folder = folderOf(target);
    std::string pattern = folder + "/.velmora-report-XXXXXX";
    errno = 0;
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = "cannot create a temporary file in '" + folder + "' for " + kind_ + " '" + name +
                "': " + describeErrno(errno);
        return false;
    }
    // The finished report gets the permissions the target was created with.
    (void)::fchmod(fd, info.st_mode & 07777);
    std::FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        error = "cannot open " + kind_ + " '" + name + "': " + describeErrno(err);
        return false;
    }
    name_ = name;
    target_ = target;
    temporary_ = pattern;
    signalSlot_ = registerTemporaryFile(temporary_);
    stream_ = stream;
    return true;
}

bool OutputFile::commit(std::string& error)
{
    if (stream_ == nullptr) {
        errno = 0;
        const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
        if (failed) {
            error = "cannot write the report to standard output: " + describeErrno(errno);
            return false;
        }
        return true;
    }

    errno = 0;
    bool failed = std::fflush(stream_) != 0 || std::ferror(stream_) != 0;
    int err = errno;
    if (std::fclose(stream_) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    stream_ = nullptr;
    if (!failed && !temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        failed = true;
        err = errno;
    }
    if (failed) {
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        forgetTemporary();
        error = "cannot write " + kind_ + " '" + name_ + "': " + describeErrno(err);
        return false;
    }
    forgetTemporary();
    return true;
}

void OutputFile::discard()
{
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    forgetTemporary();
    name_.clear();
    target_.clear();
}

void OutputFile::forgetTemporary()
{
    unregisterTemporaryFile(signalSlot_);
    signalSlot_ = -1;
    temporary_.clear();
}

}  // namespace velmora
