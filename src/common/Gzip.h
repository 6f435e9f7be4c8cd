// Compressed input: gzip data decompressed as it is read (zlib), whole at
// once (libdeflate, where it is built in: faster, but only for data held in
// memory) or in chunks on several threads (ParallelGzip.h), and the whole
// content of a file that may be compressed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

/// True when the file's name says it is gzip-compressed: it ends in ".gz".
bool hasGzipName(const std::string& path);

/// True when the bytes start like gzip data (the two magic bytes).
bool looksLikeGzip(const char* data, std::size_t size);

/// How gzip data is decompressed.
enum class Inflater {
    Auto,        // a regular file: Parallel; anything else: Zlib
    Zlib,        // streamed with zlib
    Libdeflate,  // whole with libdeflate (Zlib where it is not built in)
    Parallel,    // one member in chunks on the threads (on one thread: one chunk, the
                 // member whole), else (or when that fails) Libdeflate
};

/// True when this build has libdeflate.
bool haveLibdeflate();

/// Decompresses the gzip data read from fd (from its current position to its
/// end; concatenated members follow each other), handing the text to sink in
/// stretches as it comes; sink returns false to stop early. `head` is
/// compressed data already read from fd, taken first. Returns an empty string
/// on success (or when sink stopped it), otherwise a one-line reason:
/// "truncated gzip data", "corrupt gzip data (...)" or a read error.
std::string inflateFrom(int fd, const std::string& head,
                        const std::function<bool(const char*, std::size_t)>& sink);

/// A large buffer of bytes, not cleared, taken straight from the system in
/// large pages where it can (the pages of a fresh buffer are a good part of
/// the cost of filling it).
class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t capacity);
    ~LargeBuffer();
    LargeBuffer(LargeBuffer&& other) noexcept;
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

private:
    void release();

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

class ThreadPool;

/// Decompresses the gzip data [data, data + size) whole with libdeflate into
/// text (textSize bytes). Data made of BGZF blocks (as bgzip writes it: each
/// member says how long it is) is decompressed block by block on the threads
/// of pool, when one is given. False when libdeflate is not built in or the
/// data is not valid (zlib, through inflateFrom, then tells why).
bool inflateWhole(const char* data, std::size_t size, LargeBuffer& text, std::size_t& textSize,
                  ThreadPool* pool = nullptr);

/// What became of readWholeFile.
enum class ReadStatus { Ok, CannotOpen, IsDirectory, ReadError, TooLarge, BadCompressed };

/// The whole content of the file at path into text, decompressed when its
/// name ends in ".gz" and it starts like gzip data. On failure, reason is a
/// one-line explanation without the file name (strerror's text, or what is
/// wrong with the compressed data). A file whose content is more than
/// `largest` bytes is TooLarge (0: no limit).
ReadStatus readWholeFile(const std::string& path, std::string& text, std::string& reason,
                         std::size_t largest = 0);

}  // namespace velmora
