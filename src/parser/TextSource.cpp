/*
 * Delivers text by offset, so that several threads can each take their own piece. StreamedText
 * hands text from the one thread that makes it to waiting readers, with size_, guarded by the
 * mutex, marking how much may be read. fetchLines works on whichever source it is given and fits a
 * byte range to whole lines. A waiting reader is released only by enough text or by finish, so the
 * producer must call finish at the end, also after an error.
 */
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
        // A signal interrupted the call before it moved any byte, so the same read is tried again.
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
        // A short read means the end was reached: a file of 100 bytes is asked for 101, gives 100
        // and stops here.
        if (static_cast<std::size_t>(n) < chunk) break;
    }
}

bool StreamedText::append(const char* data, std::size_t size)
{
    while (size > 0) {
        char* to = nullptr;
        std::size_t room = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancelled_) return false;
            if (size_ == chunks_.size() * kChunk) chunks_.emplace_back(new char[kChunk]);
            // The pointer is used after the lock is released, which relies on a single appending
            // thread.
            to = chunks_.back().get() + size_ % kChunk;
            room = kChunk - size_ % kChunk;
        }
        // Beyond size_: no reader looks here before it is published below.
        const std::size_t n = std::min(room, size);
        std::memcpy(to, data, n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            size_ += n;
        }
        grown_.notify_all();
        data += n;
        size -= n;
    }
    return true;
}

void StreamedText::finish(std::string error)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        error_ = std::move(error);
    }
    grown_.notify_all();
}

void StreamedText::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    grown_.notify_all();
}

long long StreamedText::read(char* to, std::size_t count, std::size_t offset)
{
    std::vector<const char*> chunks;
    std::size_t n = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        grown_.wait(lock, [&] { return finished_ || size_ >= offset + count; });
        // A broken text gives -1 even when part of the range exists, so the reader cannot take the
        // break for a normal end.
        if (finished_ && !error_.empty() && size_ < offset + count) return -1;
        if (offset >= size_) return 0;
        n = std::min(count, size_ - offset);
        // The pointers are gathered under the lock because append may make the vector reallocate;
        // the arrays themselves stay put. An offset 10 bytes before the end of chunk 0 and a count
        // of 30 take chunks 0 and 1, copied as 10 and 20 bytes.
        for (std::size_t c = offset / kChunk; c * kChunk < offset + n; ++c)
            chunks.push_back(chunks_[c].get());
    }
    std::size_t done = 0;
    for (std::size_t k = 0; done < n; ++k) {
        const std::size_t at = (offset + done) % kChunk;
        const std::size_t part = std::min(n - done, kChunk - at);
        std::memcpy(to + done, chunks[k] + at, part);
        done += part;
    }
    return static_cast<long long>(n);
}

bool StreamedText::has(std::size_t offset)
{
    std::unique_lock<std::mutex> lock(mutex_);
    grown_.wait(lock, [&] { return finished_ || size_ > offset; });
    return size_ > offset;
}

std::string StreamedText::error()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// A line belongs to the piece that holds its first byte. With the text ab LF cd LF ef and the
// pieces [0,4) and [4,8), the first piece reads on past its end and gives ab and cd; the second
// starts inside cd, skips past its LF and gives ef.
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
    // Nothing more is read when no line starts in this piece, or when the read came back short,
    // which means the end of the text.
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
    // Set last, because makeRoom may move the text. Both point into buffer and hold only until it
    // is filled again.
    begin = buffer.data() + lineStart;
    end = buffer.data() + buffer.size();
    return true;
}

}  // namespace parse
}  // namespace velmora
