#pragma once
// StreamReader: forward-only reads from an ImageFile for the hand-written decoders. It counts
// the bytes consumed, can be bounded to a byte count (an ICO entry), and turns running out of
// data into "Format error decoding {format}: unexpected end of file in {what}".

#include <cstdint>
#include <string>

#include "front_end/decoders/decoded_image.hpp"
#include "front_end/decoders/image_file.hpp"

namespace morvex {

struct StreamReader {
    ImageFile* file = nullptr;
    const char* format = "";           // the format's name in messages
    std::uint64_t offset = 0;          // bytes consumed
    std::uint64_t limit = UINT64_MAX;  // bytes that may be consumed in all
};

ContextError truncated(const StreamReader& in, const char* what);

// Reads exactly `count` bytes, or fails (truncated, or the file's read error).
Status read_bytes(StreamReader& in, std::uint8_t* out, std::size_t count, const char* what);
// Skips `count` bytes.
Status skip_bytes(StreamReader& in, std::uint64_t count, const char* what);

// One text line of a header, without its line feed; at most 4096 bytes.
Result<std::string> read_header_line(StreamReader& in);

// The next byte, or -1 at the end of the data; fails only on a read error.
Result<int> next_byte_slow(StreamReader& in);
inline Result<int> next_byte(StreamReader& in) {
    ImageFile& f = *in.file;
    if (f.pos < f.end && in.offset < in.limit) {
        ++in.offset;
        return int{f.buffer.data()[f.pos++]};
    }
    return next_byte_slow(in);
}

}  // namespace morvex
