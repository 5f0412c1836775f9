// The value readers behind the effect options and the text routines under them, each given
// the whole input as one argument (arguments reach them only as valid UTF-8).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "front_end/base/utf8.hpp"
#include "front_end/cli/command_line.hpp"
#include "front_end/cli/value_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!morvex::is_valid_utf8(text)) return -1;

    (void)morvex::parse_bool(text);
    (void)morvex::parse_f32(text);
    (void)morvex::parse_shadow_color(text);
    (void)morvex::parse_u8(text);

    const std::string lower = morvex::lower_case_full(text);
    if (!morvex::is_valid_utf8(lower)) __builtin_trap();

    const std::string_view trimmed = morvex::trim_white_space(text);
    // The trimmed text is a piece of the input itself.
    if (trimmed.size() > text.size()) __builtin_trap();
    if (!trimmed.empty() && (trimmed.data() < text.data() ||
                             trimmed.data() + trimmed.size() > text.data() + text.size())) {
        __builtin_trap();
    }
    return 0;
}
