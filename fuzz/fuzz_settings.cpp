// The settings file's text, as load_config hands it over: only valid UTF-8 reaches the reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "front_end/base/utf8.hpp"
#include "front_end/settings/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!morvex::is_valid_utf8(text)) return -1;  // not worth keeping in the corpus
    auto config = morvex::parse_config_json(text);
    if (!config) {
        // Every failure is one non-empty message.
        if (morvex::one_line(config.error()).empty()) __builtin_trap();
    }
    return 0;
}
