// The command line: the input split at NUL bytes into the arguments after the program name,
// parsed as the tool parses its own, then merged with a fixed settings record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "front_end/cli/command_line.hpp"
#include "front_end/settings/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"morvex"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(std::move(current));

    auto cli = morvex::parse_args(args);
    if (!cli) {
        if (morvex::report_form(cli.error()).empty()) __builtin_trap();
        return 0;
    }
    if (!cli.value().image) __builtin_trap();  // success always names the image
    morvex::Config config;
    config.screenshot.mode = "auto";
    const morvex::EffectsConfig merged = morvex::merge_settings(cli.value(), config);
    if (merged.mode != "auto") __builtin_trap();
    return 0;
}
