// The deflate decoder against zlib on any bytes taken as raw deflate data:
// what one accepts, the other accepts with the same text; and decoded with
// the window unknown (symbols), a stream zlib accepts makes the same text
// with no markers (nothing refers to before its start).
#include "common/Inflate.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using velmora::inflate::Decoder;
using velmora::inflate::Status;

constexpr std::size_t kMostText = std::size_t(1) << 20;

// zlib's text of the raw stream; true when it reached the stream's end
// within kMostText.
bool zlibText(const std::uint8_t* data, std::size_t size, std::string& text)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::vector<unsigned char> out(1 << 16);
    int rc = Z_OK;
    while (rc == Z_OK && text.size() <= kMostText) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        text.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && text.size() <= kMostText;
}

// Ours, from the start: the status it ended with, and its text.
Status ourText(const std::uint8_t* data, std::size_t size, bool windowKnown, std::string& text,
               bool& markers)
{
    Decoder decoder(data, size, kMostText);
    decoder.start(0, windowKnown, 64);
    Status status = Status::Block;
    while (status == Status::Block) status = decoder.block();
    markers = false;
    for (std::size_t k = 0; k < decoder.symbolCount(); ++k) {
        const std::uint16_t s = decoder.symbols()[k];
        if (s >= 256) markers = true;
        text += static_cast<char>(s & 0xff);
    }
    text.append(reinterpret_cast<const char*>(decoder.bytes()), decoder.byteCount());
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string want;
    const bool zlibTakes = zlibText(data, size, want);
    for (bool bmi2 : {true, false}) {
        velmora::inflate::useBmi2Loop(bmi2);
        for (bool windowKnown : {true, false}) {
            std::string got;
            bool markers = false;
            const Status status = ourText(data, size, windowKnown, got, markers);
            if (windowKnown && (status == Status::Final) != zlibTakes) std::abort();
            if (zlibTakes && (status != Status::Final || got != want || markers)) std::abort();
        }
    }
    velmora::inflate::useBmi2Loop(true);
    return 0;
}
