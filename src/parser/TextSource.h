// Where the parser's text comes from: the bytes of a file, read at offsets
// by the thread that reads a piece of it, or text in memory; and the whole
// lines of one piece of it.
#pragma once

#include "common/ParallelGzip.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {
namespace parse {

/// The bytes of a file, in a buffer that is not cleared before it is filled.
class FileText {
public:
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    void resize(std::size_t size) { size_ = size; }  // within what was made room for

    /// Room for `more` bytes after the text; returns where they go.
    char* makeRoom(std::size_t more)
    {
        if (capacity_ - size_ < more) {
            const std::size_t capacity = std::max(size_ + more, 2 * capacity_);
            std::unique_ptr<char[]> bytes(new char[capacity]);
            if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
            bytes_ = std::move(bytes);
            capacity_ = capacity;
        }
        return bytes_.get() + size_;
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

/// Up to count bytes at offset (positional) or at the file position; fewer at
/// the end of the file, -1 on a read error.
long long readBytes(int fd, char* to, std::size_t count, std::size_t offset, bool positional);

/// Closes a file descriptor when it goes.
struct FileCloser {
    int fd;
    ~FileCloser();
};

/// The rest of a file from its current position, to its end, in chunks of
/// 1 MB (a regular file's size in one go); a read error ends the text, the
/// text read before the failing chunk stays.
void readToEnd(int fd, std::size_t size, FileText& text);

/// Text that one thread appends as it makes it (a file being decompressed)
/// while others read what is there so far, each from the offset it wants.
/// The text is kept in chunks that never move, so readers copy outside the
/// lock.
class StreamedText {
public:
    StreamedText() = default;
    StreamedText(const StreamedText&) = delete;
    StreamedText& operator=(const StreamedText&) = delete;

    /// Appends text; false when the readers have gone (cancel).
    bool append(const char* data, std::size_t size);
    /// The text is complete; a non-empty error says it broke off there.
    void finish(std::string error);
    /// No more reading: append refuses from now on.
    void cancel();

    /// Up to count bytes at offset, once they are there or the text is
    /// complete; fewer at the end; -1 when the text broke off before
    /// offset + count.
    long long read(char* to, std::size_t count, std::size_t offset);
    /// Waits until byte `offset` is there (true) or the text is complete
    /// without it (false).
    bool has(std::size_t offset);
    /// After finish: what broke the text off, if anything.
    std::string error();

private:
    static constexpr std::size_t kChunk = std::size_t(1) << 20;

    std::mutex mutex_;
    std::condition_variable grown_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t size_ = 0;
    bool finished_ = false;
    bool cancelled_ = false;
    std::string error_;
};

/// Where the text after the first accepted line comes from: a regular file,
/// read at offsets by the thread that reads a piece, text in memory, or text
/// that is still being decompressed (by another thread, or in chunks by the
/// readers themselves).
struct TextSource {
    int fd = -1;
    const char* text = nullptr;  // when fd < 0 and there is no stream
    std::size_t size = 0;        // of the text; of the file when it was opened; 0 for a stream
    StreamedText* stream = nullptr;
    ParallelInflater* inflater = nullptr;  // a stream too; size is the size it should have

    /// Text that is still being made: read as it comes.
    bool streamed() const { return stream != nullptr || inflater != nullptr; }
    /// A stream: waits until byte `offset` is there (true) or the text is
    /// complete without it (false).
    bool has(std::size_t offset) const
    {
        return stream ? stream->has(offset) : inflater->has(offset);
    }
    /// A stream: what broke the text off, if anything.
    std::string error() const
    {
        return stream ? stream->error() : inflater ? inflater->error() : std::string();
    }

    /// Up to count bytes at offset; fewer at the end, -1 on a read error.
    long long read(char* to, std::size_t count, std::size_t offset) const
    {
        if (stream) return stream->read(to, count, offset);
        if (inflater) return inflater->read(to, count, offset);
        if (fd >= 0) return readBytes(fd, to, count, offset, true);
        if (offset >= size) return 0;
        const std::size_t n = std::min(count, size - offset);
        std::memcpy(to, text + offset, n);
        return static_cast<long long>(n);
    }
};

/// The whole lines of the piece [from, to) of the text after `start` into
/// buffer: the lines that start in the piece (a line starts at `start` or
/// after a LF), the last one to its LF or the end of the text. False on a
/// read error.
bool fetchLines(const TextSource& source, std::size_t start, std::size_t from, std::size_t to,
                FileText& buffer, const char*& begin, const char*& end);

}  // namespace parse
}  // namespace velmora
