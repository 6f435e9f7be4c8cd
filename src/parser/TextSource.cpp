#include "parser/TextSource.h"

#include <cerrno>

#include <unistd.h>

namespace velmora {
namespace parse {
namespace {

// A piece whose last line goes on past its end is read on in steps of this
// many bytes.
constexpr std::size_t kLineStep = std::size_t(1) << 16;

}  // namespace

long long readBytes(int fd, char* to, std::size_t count, std::size_t offset, bool positional)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n =
            positional ? ::pread(fd, to + done, count - done, static_cast<off_t>(offset + done))
                       : ::read(fd, to + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

FileCloser::~FileCloser() { ::close(fd); }

void readToEnd(int fd, std::size_t size, FileText& text)
{
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    // One byte more than the size is asked for, to see the end.
    for (std::size_t chunk = size > 0 ? size + 1 : kChunk;; chunk = kChunk) {
        char* to = text.makeRoom(chunk);
        const long long n = readBytes(fd, to, chunk, 0, false);
        if (n <= 0) break;
        text.resize(text.size() + static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < chunk) break;
    }
}

bool fetchLines(const TextSource& source, std::size_t start, std::size_t from, std::size_t to,
                FileText& buffer, const char*& begin, const char*& end)
{
    buffer.resize(0);
    // The byte before the piece shows whether its first byte starts a line.
    const std::size_t first = from == start ? from : from - 1;
    const std::size_t want = to - first;
    // Room for the usual end of the last line too.
    const long long got = source.read(buffer.makeRoom(want + kLineStep), want, first);
    if (got < 0) return false;
    buffer.resize(static_cast<std::size_t>(got));
    auto offsetOf = [&buffer](const void* p) {
        return static_cast<std::size_t>(static_cast<const char*>(p) - buffer.data());
    };
    std::size_t lineStart = 0;
    if (first != from) {
        const void* lf = std::memchr(buffer.data(), '\n', buffer.size());
        lineStart = lf ? offsetOf(lf) + 1 : buffer.size();
    }
    if (lineStart < buffer.size() && static_cast<std::size_t>(got) == want &&
        buffer.data()[buffer.size() - 1] != '\n') {
        for (;;) {
            const std::size_t used = buffer.size();
            const long long more = source.read(buffer.makeRoom(kLineStep), kLineStep, first + used);
            if (more < 0) return false;
            buffer.resize(used + static_cast<std::size_t>(more));
            if (const void* lf = std::memchr(buffer.data() + used, '\n', buffer.size() - used)) {
                buffer.resize(offsetOf(lf) + 1);
                break;
            }
            if (static_cast<std::size_t>(more) < kLineStep) break;
        }
    }
    begin = buffer.data() + lineStart;
    end = buffer.data() + buffer.size();
    return true;
}

}  // namespace parse
}  // namespace velmora
