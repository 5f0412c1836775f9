/*
 * Builds exact-length, single-byte and line reads on read_some, which may deliver fewer bytes than
 * asked and returns 0 at the end of the data. Every path adds what it consumed to the offset, so
 * the limit holds across any mix of calls.
 */
#include "front_end/decoders/stream_reader.hpp"

#include <algorithm>
#include <string>

namespace morvex {

ContextError truncated(const StreamReader& in, const char* what) {
    return format_error(in.format, std::string("unexpected end of file in ") + what);
}

Status read_bytes(StreamReader& in, std::uint8_t* out, std::size_t count, const char* what) {
    // Subtracting avoids the overflow that offset + count could have; it relies on offset never
    // passing limit.
    if (in.limit - in.offset < count) return truncated(in, what);
    while (count > 0) {
        auto n = read_some(*in.file, out, count);
        MORVEX_TRY(n);
        if (n.value() == 0) return truncated(in, what);
        out += n.value();
        count -= n.value();
        in.offset += n.value();
    }
    return success();
}

Status skip_bytes(StreamReader& in, std::uint64_t count, const char* what) {
    if (in.limit - in.offset < count) return truncated(in, what);
    std::uint8_t scratch[4096];
    while (count > 0) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
        auto n = read_some(*in.file, scratch, step);
        MORVEX_TRY(n);
        if (n.value() == 0) return truncated(in, what);
        count -= n.value();
        in.offset += n.value();
    }
    return success();
}

Result<int> next_byte_slow(StreamReader& in) {
    // next_byte comes here when its buffer is used up or the limit is reached, so the limit is
    // tested again before the file is touched.
    if (in.offset >= in.limit) return -1;
    std::uint8_t byte = 0;
    auto n = read_some(*in.file, &byte, 1);
    MORVEX_TRY(n);
    if (n.value() == 0) return -1;
    ++in.offset;
    return int{byte};
}

Result<std::string> read_header_line(StreamReader& in) {
    std::string line;
    for (;;) {
        auto c = next_byte(in);
        MORVEX_TRY(c);
        if (c.value() < 0) return truncated(in, "header");
        if (c.value() == '\n') return line;
        // Tested before appending, so a line of exactly 4096 bytes still passes.
        if (line.size() >= 4096) return format_error(in.format, "header line too long");
        line += static_cast<char>(c.value());
    }
}

}  // namespace morvex
