#pragma once
// Shared helpers for the tests: temporary directories, files, running the built tool with a
// chosen environment, a stand-in annotation program, and reading back PNG bytes.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "effects/rasteriser.hpp"
#include "effects/rgba8_image.hpp"
#include "front_end/decoders/decoder_table.hpp"

namespace morvex::testing {

struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
std::filesystem::path fixture(const std::string& name);  // tests/fixtures/<name>

struct RunResult {
    int exit_code = -1;  // valid when signal == 0
    int signal = 0;      // the signal that ended the tool, if any
    std::string out;     // standard output
    std::string err;     // standard error
};

struct RunOptions {
    std::vector<std::string> args;     // after the program name
    std::vector<std::string> env;      // the whole environment, "NAME=value"
    std::filesystem::path cwd;         // empty: the test's own
    std::vector<int> close_fds;        // descriptors among 0-2 to close in the tool
    std::vector<int> blocked_signals;  // blocked in the tool when it starts
    std::vector<int> ignored_signals;  // ignored in the tool when it starts
};

RunResult run_morvex(const RunOptions& options);

// A stand-in for the annotation program, written as an executable "swappy" into `dir`.
// behaviour: "save" (stores stdin into dir/received.png, then exits with exit_code),
// "discard" (reads and drops stdin), "exit-now" (exits without reading),
// "kill" (reads stdin, then kills itself with `signal`).
void install_swappy(const std::filesystem::path& dir, const std::string& behaviour,
                    int exit_code = 0, int signal = 0);

// A HOME directory layout with .config/morvex/config.json holding `json`.
void write_config(const std::filesystem::path& home, const std::string& json);

// The complete settings file of the documentation's example, in the object form.
extern const std::string kExampleSettings;

// The complete settings file with the given values, in the object form.
std::string config_json(const std::string& mode, bool rounded, float radius, bool shadow,
                        float blur, float dx, float dy, const std::string& color);

// The PNG standard's predictor of filter `type` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) from
// the bytes to the left (a), above (b) and above-left (c), written out as the standard gives
// it, for the tests of the filters and the unfiltering.
int png_predictor_by_the_rule(int type, int a, int b, int c);

// Decodes PNG bytes to 8-bit RGBA; fails the current test on a decoding error.
Rgba8Image decode_png_bytes(const std::string& png);
// Encodes an image as a PNG file for fixtures made on the fly.
std::string encode_png_bytes(const Rgba8Image& image);

// A temporary HOME whose settings switch both effects off, and a bin directory for a stand-in
// swappy (installed when `swappy_behaviour` is not empty), first on PATH.
struct ToolScene {
    TempDir dir;
    std::filesystem::path home = dir.path / "home";
    std::filesystem::path bin = dir.path / "bin";

    explicit ToolScene(const std::string& swappy_behaviour = "save");
    std::vector<std::string> env() const;
    RunResult run(std::vector<std::string> args) const;
    // Runs on `image` with both effects also switched off on the command line.
    RunResult run_effects_off(const std::string& image) const;
    // What the "save" stand-in received.
    std::string received() const;
    // Runs on `image` with the effects off and decodes what the stand-in received; the run
    // must succeed silently.
    Rgba8Image decode_through_tool(const std::string& image) const;
};

// An image's pixel bytes as text, for comparing with fixture files.
std::string pixel_bytes(const Rgba8Image& image);
// The one-line error of loading `path`; fails the current test when it loads.
std::string load_error(const std::string& path);
// Runs one decoder directly on a file.
Result<DecodedImage> decode_file(DecodeFunction decode, const std::string& path);
// The layout a decoder must deliver for a fixture (a path under tests/fixtures).
struct LayoutCase {
    const char* path;
    DecodeFunction decode;
    PixelLayout layout;
};
// Decodes the fixture directly and checks its layout and that its buffer has the layout's size.
void expect_delivered_layout(const LayoutCase& c);
// A decoded image's samples as numbers of type T (16-bit or float layouts).
template <class T>
std::vector<T> samples_of(const DecodedImage& image) {
    std::vector<T> out(image.data.size / sizeof(T));
    std::memcpy(out.data(), image.data.data(), image.data.size);
    return out;
}
// The path's extension with its dot ("shot.png" gives ".png").
std::string extension_of(const std::string& path);

// The box-blur passes into a new image of the source's size.
Rgba8Image box_blur_horizontal(const Rgba8Image& source, std::int32_t r);
Rgba8Image box_blur_vertical(const Rgba8Image& source, std::int32_t r);

// The coverage of the tile's pixel (x, y).
std::uint8_t coverage_at(const CoverageTile& tile, std::uint32_t x, std::uint32_t y);

// The pixel at (x, y) as four bytes.
std::vector<std::uint8_t> pixel(const Rgba8Image& image, std::uint32_t x, std::uint32_t y);

}  // namespace morvex::testing
