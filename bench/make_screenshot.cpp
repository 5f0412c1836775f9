// make_screenshot WIDTH HEIGHT OUT.png [SEED]: writes a generated screenshot-like image.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "front_end/png/png_output.hpp"
#include "screenshot_generator.hpp"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: make_screenshot WIDTH HEIGHT OUT.png [SEED]\n");
        return 2;
    }
    const auto width = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto height = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    // Without SEED the picture is that of seed 1, and a SEED that isn't a number parses as 0.
    const auto seed =
        argc == 5 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 1u;
    // strtoul yields 0 for text without leading digits, so this check turns away words as well as
    // a literal 0.
    if (width == 0 || height == 0) {
        std::fprintf(stderr, "make_screenshot: width and height must be at least 1\n");
        return 2;
    }
    const morvex::Rgba8Image image = morvex::bench::generate_screenshot(width, height, seed);
    // Encoding comes before the file is opened, so an encoder error leaves an existing OUT.png
    // untouched.
    auto png = morvex::encode_png(image);
    if (!png) {
        std::fprintf(stderr, "make_screenshot: %s\n", morvex::one_line(png.error()).c_str());
        return 1;
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    const bool written =
        std::fwrite(png.value().data(), 1, png.value().size, out) == png.value().size;
    // Buffered bytes may reach the disk only at fclose, so its result counts too; it stands first
    // so that the file is closed even after a short write.
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
