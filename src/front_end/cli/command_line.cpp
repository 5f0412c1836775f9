// The option scan: every option takes the next argument as its value, the last occurrence
// wins, and the first problem ends the scan.
#include "front_end/cli/command_line.hpp"

#include <array>
#include <optional>

#include "front_end/base/utf8.hpp"

namespace morvex {
namespace {

// Selects the reader in store_value and the field it writes.
enum class ValueKind { path, boolean, number, colour };

// One option as data: the scan matches the name, and store_value writes through the member pointer
// that suits the kind. Path and colour rows leave both pointers null, as store_value names their
// fields itself.
struct OptionRow {
    std::string_view name;
    ValueKind kind;
    const char* missing_value;             // plain message when no value follows
    const char* number_context = nullptr;  // for numbers: the context over the float error
    std::optional<bool> CliOptions::*boolean_field = nullptr;
    std::optional<float> CliOptions::*number_field = nullptr;
};

// A boolean row must set boolean_field, and a number row number_context and number_field, because
// store_value uses them unchecked.
const std::array<OptionRow, 8> kOptions = {{
    {"--image", ValueKind::path, "Expected a path after --image"},
    {"--rounded_corners", ValueKind::boolean, "Expected true/false after --rounded_corners",
     nullptr, &CliOptions::rounded_corners},
    {"--corner_radius", ValueKind::number, "Expected a number after --corner_radius",
     "--corner_radius must be a number", nullptr, &CliOptions::corner_radius},
    {"--drop_shadow", ValueKind::boolean, "Expected true/false after --drop_shadow", nullptr,
     &CliOptions::drop_shadow},
    {"--shadow_blur_radius", ValueKind::number, "Expected a number after --shadow_blur_radius",
     "--shadow_blur_radius must be a number", nullptr, &CliOptions::shadow_blur_radius},
    {"--shadow_offset_x", ValueKind::number, "Expected a number after --shadow_offset_x",
     "--shadow_offset_x must be a number", nullptr, &CliOptions::shadow_offset_x},
    {"--shadow_offset_y", ValueKind::number, "Expected a number after --shadow_offset_y",
     "--shadow_offset_y must be a number", nullptr, &CliOptions::shadow_offset_y},
    {"--shadow_color", ValueKind::colour, "Expected r,g,b,a after --shadow_color"},
}};

// The whole argument must match, case included, so "--image=x" finds nothing and yields null.
const OptionRow* find_option(std::string_view argument) {
    for (const OptionRow& row : kOptions) {
        if (row.name == argument) return &row;
    }
    return nullptr;
}

// Reads `value` with the option's reader and stores it in the option's field.
Status store_value(const OptionRow& option, const std::string& value, CliOptions& options) {
    switch (option.kind) {
        case ValueKind::path:
            options.image = value;
            return success();
        case ValueKind::boolean: {
            auto flag = parse_bool(value);
            MORVEX_TRY(flag);
            options.*option.boolean_field = flag.value();
            return success();
        }
        case ValueKind::number: {
            auto number = parse_f32(value);
            // The context names the option over the bare parse error. Boolean and colour errors
            // are passed on as their readers gave them.
            if (!number) return with_context(std::move(number).error(), option.number_context);
            options.*option.number_field = number.value();
            return success();
        }
        case ValueKind::colour: {
            auto colour = parse_shadow_color(value);
            MORVEX_TRY(colour);
            options.shadow_color = colour.value();
            return success();
        }
    }
    return success();
}

}  // namespace

Result<CliOptions> parse_args(const std::vector<std::string>& args) {
    // Every argument is text; the first that is not gives its place (0 for the program name).
    for (std::size_t place = 0; place < args.size(); ++place) {
        // This loop finishes before options are looked at, so a malformed last argument is
        // reported even if an unknown option comes earlier.
        if (!is_valid_utf8(args[place])) {
            return error_message("Argument " + std::to_string(place) +
                                 " is not valid UTF-8: " + lossy_utf8(args[place]));
        }
    }

    CliOptions options;
    // Counts the arguments after the program name; the empty test keeps size() - 1 from wrapping.
    const std::size_t n = args.empty() ? 0 : args.size() - 1;
    // Steps over option and value pairs, with the option at i + 1 and its value at i + 2. A value
    // is taken whatever it looks like: "--image --drop_shadow" makes "--drop_shadow" the path.
    for (std::size_t i = 0; i < n; i += 2) {
        const std::string& argument = args[i + 1];
        const OptionRow* option = find_option(argument);
        if (!option) return error_message("Unknown argument: " + argument);
        // True when the option is the last argument: with the program name and "--image", n is 1
        // and i is 0, so the scan returns before reading args[2]. The lookup comes first, so an
        // unknown last argument is reported as unknown.
        if (i + 1 == n) return error_message(option->missing_value);
        Status stored = store_value(*option, args[i + 2], options);
        MORVEX_TRY(stored);
    }
    // Tested after the scan, so a problem with a given option is reported ahead of a missing
    // image.
    if (!options.image) return error_message("Missing --image <path>");
    return options;
}

}  // namespace morvex
