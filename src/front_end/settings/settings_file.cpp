#include "front_end/settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "front_end/base/utf8.hpp"
#include "front_end/settings/json_reader.hpp"

namespace morvex {
namespace {

// Appends a relative component, with one "/" between unless `path` is empty or ends in one.
void append_component(std::string& path, std::string_view component) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += component;
}

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole file as UTF-8 text; failures are the operating system's error, a file beyond the
// size bound, or invalid UTF-8.
Result<std::string> read_text_file(const std::string& path) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return os_error(errno);
    const char* const too_large = "file is larger than 64 MiB";
    std::string text;
    // A regular file's size says at once whether it fits, and how much to take; anything else
    // (a device, a pipe, a file that grows) is stopped by the count below.
    struct stat info {};
    if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (static_cast<std::uint64_t>(info.st_size) > kSettingsFileLimit) {
            return error_message(too_large);
        }
        text.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (static_cast<std::size_t>(n) > kSettingsFileLimit - text.size()) {
            return error_message(too_large);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return error_message("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

std::optional<std::string> config_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return std::nullopt;
    std::string path = home;
    for (const std::string_view component : {".config", "morvex", "config.json"}) {
        append_component(path, component);
    }
    return path;
}

Result<Config> load_config() {
    constexpr const char* kOutermost = "Failed to load config";
    const std::optional<std::string> path = config_path();
    if (!path) return with_context(error_message("Could not determine HOME directory"), kOutermost);

    // Running out of memory is a failure of the step that was under way, like any other.
    auto text = out_of_memory_as_error([&] { return read_text_file(*path); });
    if (!text) {
        return with_context(
            with_context(std::move(text).error(), "Failed to read config at " + *path), kOutermost);
    }
    auto config = out_of_memory_as_error([&] { return parse_config_json(text.value()); });
    if (!config) {
        return with_context(
            with_context(std::move(config).error(), "Failed to parse JSON config at " + *path),
            kOutermost);
    }
    return std::move(config).value();
}

EffectsConfig merge_settings(const CliOptions& cli, const Config& config) {
    EffectsConfig merged = config.screenshot;
    if (merged.mode != "auto") return merged;
    if (cli.rounded_corners) merged.rounded_corners = *cli.rounded_corners;
    if (cli.corner_radius) merged.corner_radius = *cli.corner_radius;
    if (cli.drop_shadow) merged.drop_shadow = *cli.drop_shadow;
    if (cli.shadow_blur_radius) merged.shadow_blur_radius = *cli.shadow_blur_radius;
    if (cli.shadow_offset_x) merged.shadow_offset_x = *cli.shadow_offset_x;
    if (cli.shadow_offset_y) merged.shadow_offset_y = *cli.shadow_offset_y;
    if (cli.shadow_color) merged.shadow_color = *cli.shadow_color;
    return merged;
}

}  // namespace morvex
