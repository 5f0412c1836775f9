// Placeholder until the command line lands: only --image.
#include "front_end/command_line.hpp"

namespace morvex {

// Walks name and value pairs after the program name and skips names other than --image; a missing
// image is the one error.
Result<CliOptions> parse_args(const std::vector<std::string>& args) {
    CliOptions options;
    // The bound i + 1 < size keeps args[i + 1] in range, so a trailing name without a value is
    // ignored.
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--image") options.image = args[i + 1];
    }
    if (!options.image) return error_message("Missing --image <path>");
    return options;
}
Result<bool> parse_bool(std::string_view) { return false; }
Result<float> parse_f32(std::string_view) { return 0.0f; }
Result<ShadowColor> parse_shadow_color(std::string_view) { return ShadowColor{}; }

}  // namespace morvex
