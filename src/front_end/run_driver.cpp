/*
 * Drives one run from start-up to hand-off. prepare_process puts descriptors and signals into a
 * known state and has to come first; run then gathers arguments and settings, and process_image
 * loads the picture, applies the enabled effects, encodes it and passes it to swappy. Failures
 * travel up as values and are written to standard error in run.
 */
#include "front_end/run_driver.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>

#include "effects/drop_shadow.hpp"
#include "effects/rounded_corners.hpp"
#include "front_end/cli/command_line.hpp"
#include "front_end/decoders/image_input.hpp"
#include "front_end/png/png_output.hpp"
#include "front_end/settings/settings_file.hpp"
#include "front_end/standard_error.hpp"
#include "front_end/swappy_handoff.hpp"

namespace morvex {

void prepare_process() {
    // Ascending order matters: with 0 open and 1 closed, open() returns 1. Filling these slots
    // also keeps a file opened later from landing on a standard descriptor.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number, which is `fd` since the ones below are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) std::abort();
    }
    // A write to a pipe whose reader has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Ignored by whoever started the tool, SIGCHLD would have the kernel reap swappy itself,
    // and waiting for it would fail with ECHILD.
    std::signal(SIGCHLD, SIG_DFL);
}

namespace {

Status process_image_steps(const std::string& image_path, const EffectsConfig& settings) {
    auto loaded = load_image(image_path);
    MORVEX_TRY(loaded);
    Rgba8Image image = std::move(loaded).value();

    if (settings.rounded_corners) {
        // Checked before the image is moved into the effect.
        if (auto why = rounded_corners_limit(image.width, image.height, settings.corner_radius)) {
            return with_context(error_message(*why), "Failed to round corners");
        }
        image = apply_rounded_corners(std::move(image), settings.corner_radius);
    }
    if (settings.drop_shadow) {
        // Uses the dimensions of the image as it is now, after any corner rounding; the shadow is
        // likewise built from the rounded image.
        if (auto why = drop_shadow_limit(image.width, image.height, settings.shadow_blur_radius,
                                         settings.shadow_offset_x, settings.shadow_offset_y)) {
            return with_context(error_message(*why), "Failed to add drop shadow");
        }
        const ShadowColor& c = settings.shadow_color;
        image = apply_drop_shadow(std::move(image), settings.shadow_blur_radius,
                                  settings.shadow_offset_x, settings.shadow_offset_y, c[0], c[1],
                                  c[2], c[3]);
    }

    auto png = encode_png(std::move(image));  // the pixels are not needed after it
    MORVEX_TRY(png);
    // The span only refers to the bytes in `png`, which stays alive until the call returns.
    return send_to_swappy(byte_span(png.value()), image_path);
}

}  // namespace

Status process_image(const std::string& image_path, const EffectsConfig& settings) {
    // The steps run inside the wrapper, so a failed allocation in any of them, such as
    // encode_png's std::bad_alloc, is raised within its reach.
    return out_of_memory_as_error([&] { return process_image_steps(image_path, settings); });
}

int run(const std::vector<std::string>& args) {
    // Declared outside the try block because stage 2 uses them after it.
    std::string image_path;
    EffectsConfig settings;
    try {
        // Arguments come first, so a bad command line is reported without reading the settings
        // file.
        auto cli = parse_args(args);
        if (!cli) {
            write_standard_error("Error: " + report_form(cli.error()) + "\n");
            return 1;
        }
        auto config = load_config();
        if (!config) {
            write_standard_error("Error: " + report_form(config.error()) + "\n");
            return 1;
        }
        settings = merge_settings(cli.value(), config.value());
        // Dereferenced without a check: this relies on a successful parse_args having set the
        // image.
        image_path = *cli.value().image;
    } catch (const std::bad_alloc&) {
        // Outside the settings file's own steps, which report it in their chain.
        write_standard_error(kStageOneOutOfMemory);
        return 1;
    }
    Status done = process_image(image_path, settings);
    if (!done) {
        write_standard_error("Error processing '" + image_path + "': " + one_line(done.error()) +
                             "\n");
    }
    return 0;
}

}  // namespace morvex
