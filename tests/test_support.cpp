#include "test_support.hpp"

#include <cairo.h>

#include "effects/box_blur.hpp"
#include "front_end/decoders/image_input.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace morvex::testing {
namespace {

// The layout's name, for readable failure messages.
const char* layout_name(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::L8:
            return "L8";
        case PixelLayout::La8:
            return "La8";
        case PixelLayout::Rgb8:
            return "Rgb8";
        case PixelLayout::Rgba8:
            return "Rgba8";
        case PixelLayout::L16:
            return "L16";
        case PixelLayout::La16:
            return "La16";
        case PixelLayout::Rgb16:
            return "Rgb16";
        case PixelLayout::Rgba16:
            return "Rgba16";
        case PixelLayout::Rgb32F:
            return "Rgb32F";
        case PixelLayout::Rgba32F:
            return "Rgba32F";
    }
    return "Unknown";
}

}  // namespace

// Reads one byte per pixel, stepping rows by cairo's stride, which may be wider than the tile.
// With a stride of 16, pixel (5, 2) is byte 2 * 16 + 5 = 37. The caller keeps x and y inside the
// tile.
std::uint8_t coverage_at(const CoverageTile& tile, std::uint32_t x, std::uint32_t y) {
    const unsigned char* data = cairo_image_surface_get_data(tile.surface.get());
    const int stride = cairo_image_surface_get_stride(tile.surface.get());
    return data[std::size_t{y} * static_cast<std::size_t>(stride) + x];
}

Rgba8Image box_blur_horizontal(const Rgba8Image& source, std::int32_t r) {
    // The target's bytes start uninitialised, so the result holds nothing but what the pass writes
    // into it.
    Rgba8Image target{source.width, source.height,
                      uninitialised_bytes(rgba_byte_count(source.width, source.height))};
    box_blur_horizontal_into(source, r, target);
    return target;
}

Rgba8Image box_blur_vertical(const Rgba8Image& source, std::int32_t r) {
    Rgba8Image target{source.width, source.height,
                      uninitialised_bytes(rgba_byte_count(source.width, source.height))};
    box_blur_vertical_into(source, r, target);
    return target;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string
    // and is copied to path only after success.
    std::string pattern = (std::filesystem::temp_directory_path() / "morvex-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken permissions off the directory. Without owner write and search access
    // its entries could not be deleted. Errors go into a discarded code because a destructor must
    // not throw.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // Truncation lets a test rewrite the same path with shorter content and leave no tail of the
    // earlier bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, not an exception; decode_through_tool relies
// on this to notice that nothing was delivered.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(MORVEX_SOURCE_DIR) / "tests" / "fixtures" / name;
}

namespace {

// Collects both pipes together until each reaches end of file, then closes them. Reading one to
// its end first could deadlock: the child would block on the other pipe once it was full. End of
// file comes only when every holder of a write end has closed it, including programs the child
// started that inherited it.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up may be reported without POLLIN, so it also leads to a read, which then
            // returns 0 and closes the slot.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished slot can stay in the array while
                // the other is still read.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

RunResult run_morvex(const RunOptions& options) {
    // The environment variable, when set, takes precedence over the path compiled in.
    const char* binary = std::getenv("MORVEX_BINARY");
    std::string program = binary ? binary : MORVEX_BINARY;
    int out_pipe[2], err_pipe[2];
    // Close-on-exec removes the original pipe descriptors from the tool. The copies made by dup2
    // on 1 and 2 do not carry the flag and stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_store is complete, since a later push_back could move the
    // strings and leave them dangling.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = options.env;
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Standard input is empty, so the tool cannot wait on the terminal of the test run.
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Closing comes after the dup2 calls, which would otherwise open these descriptors again.
        for (int fd : options.close_fds) ::close(fd);
        // _exit leaves without running the parent's exit handlers or flushing its copied stdio
        // buffers. The caller sees 126 for a failed chdir and 127 for a failed execve.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        // Ignored signals stay ignored across execve. SIGPIPE is reset just before this, so it is
        // ignored only when listed here.
        for (int signal : options.ignored_signals) ::signal(signal, SIG_IGN);
        // The mask replaces the inherited one, so an empty list starts the tool with no signal
        // blocked. It too survives execve.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : options.blocked_signals) sigaddset(&blocked, signal);
        ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends must be closed by now, or drain would never see end of file.
    // Draining precedes waitpid because a child blocked on a full pipe cannot exit.
    RunResult result;
    drain(out_pipe[0], err_pipe[0], result.out, result.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit leaves signal at 0; a death by signal leaves exit_code at -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

void install_swappy(const std::filesystem::path& dir, const std::string& behaviour, int exit_code,
                    int signal) {
    std::string body = "#!/bin/sh\n";
    // The script accepts exactly the two arguments "-f -". Anything else prints the arguments to
    // standard error and exits with 99, before the chosen behaviour runs.
    body +=
        "[ \"$1\" = \"-f\" ] && [ \"$2\" = \"-\" ] && [ $# -eq 2 ] || { echo \"bad args: $*\" >&2; "
        "exit 99; }\n";
    if (behaviour == "save") {
        // The single quotes keep a directory name with spaces as one word in the shell.
        body += "cat > '" + (dir / "received.png").string() + "'\n";
        body += "exit " + std::to_string(exit_code) + "\n";
    } else if (behaviour == "discard") {
        body += "cat > /dev/null\nexit " + std::to_string(exit_code) + "\n";
    } else if (behaviour == "exit-now") {
        body += "exit " + std::to_string(exit_code) + "\n";
    } else if (behaviour == "kill") {
        body += "cat > /dev/null\nkill -" + std::to_string(signal) + " $$\n";
    } else {
        throw std::runtime_error("unknown stand-in behaviour " + behaviour);
    }
    const auto path = dir / "swappy";
    write_file(path, body);
    // The file needs its execute bit to be started as a program; this replaces the mode with
    // owner-only access.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void write_config(const std::filesystem::path& home, const std::string& json) {
    write_file(home / ".config" / "morvex" / "config.json", json);
}

std::string config_json(const std::string& mode, bool rounded, float radius, bool shadow,
                        float blur, float dx, float dy, const std::string& color) {
    std::ostringstream s;
    // Nine significant digits are enough for any float to read back unchanged; 0.1f is written as
    // 0.100000001. The mode and colour text are inserted as given, without escaping.
    s.precision(9);
    s << "{\n  \"screenshot\": {\n    \"mode\": \"" << mode << "\",\n"
      << "    \"rounded_corners\": " << (rounded ? "true" : "false") << ",\n"
      << "    \"corner_radius\": " << radius << ",\n"
      << "    \"drop_shadow\": " << (shadow ? "true" : "false") << ",\n"
      << "    \"shadow_blur_radius\": " << blur << ",\n"
      << "    \"shadow_offset_x\": " << dx << ",\n"
      << "    \"shadow_offset_y\": " << dy << ",\n"
      << "    \"shadow_color\": [" << color << "]\n  }\n}\n";
    return s.str();
}

Rgba8Image decode_png_bytes(const std::string& png) {
    Rgba8Image image;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    // Each later step runs only while rc is 0, so the message names the first of these steps to
    // fail. After a failed header the returned image is still the default one.
    int rc = spng_get_ihdr(ctx, &ihdr);
    if (rc == 0) rc = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if (rc == 0) {
        image = blank_image(ihdr.width, ihdr.height);
        rc = spng_decode_image(ctx, image.pixels.data(), size, SPNG_FMT_RGBA8, 0);
    }
    spng_ctx_free(ctx);
    EXPECT_EQ(rc, 0) << "PNG did not decode: " << spng_strerror(rc);
    return image;
}

int png_predictor_by_the_rule(int type, int a, int b, int c) {
    switch (type) {
        case 1:
            return a;
        case 2:
            return b;
        case 3:
            // The sum is taken in int, so it does not wrap at 255: 200 and 101 give 150, rounded
            // down.
            return (a + b) / 2;
        case 4: {
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            // Ties go to a, then b, then c. With a = 10, b = 25, c = 20, p is 15 and the distances
            // are 5, 10 and 5, so the result is 10, not 20.
            if (pa <= pb && pa <= pc) return a;
            return pb <= pc ? b : c;
        }
        default:
            return 0;
    }
}

std::string encode_png_bytes(const Rgba8Image& image) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    int rc = spng_encode_image(ctx, image.pixels.data(), image.pixels.size, SPNG_FMT_PNG,
                               SPNG_ENCODE_FINALIZE);
    std::size_t len = 0;
    // The encoder hands over ownership of this malloc'd buffer, so its bytes are copied into the
    // string before it is freed. A failed encode returns an empty string.
    void* buffer = rc == 0 ? spng_get_png_buffer(ctx, &len, &rc) : nullptr;
    std::string out(static_cast<const char*>(buffer), buffer ? len : 0);
    std::free(buffer);
    spng_ctx_free(ctx);
    EXPECT_EQ(rc, 0) << "PNG did not encode: " << spng_strerror(rc);
    return out;
}

ToolScene::ToolScene(const std::string& swappy_behaviour) {
    // The directory is made even when no script is installed, so PATH still names an existing
    // place.
    std::filesystem::create_directories(bin);
    write_config(home, config_json("auto", false, 12, false, 20, 0, 8, "0, 0, 0, 128"));
    if (!swappy_behaviour.empty()) install_swappy(bin, swappy_behaviour);
}

std::vector<std::string> ToolScene::env() const {
    // The scene's bin comes first so that its swappy is found before an installed one. The system
    // directories remain because the script calls cat.
    return {"HOME=" + home.string(), "PATH=" + bin.string() + ":/usr/bin:/bin"};
}

RunResult ToolScene::run(std::vector<std::string> args) const {
    RunOptions options;
    options.args = std::move(args);
    options.env = env();
    return run_morvex(options);
}

RunResult ToolScene::run_effects_off(const std::string& image) const {
    return run({"--image", image, "--rounded_corners", "false", "--drop_shadow", "false"});
}

std::string ToolScene::received() const {
    return read_file(bin / "received.png");
}

Rgba8Image ToolScene::decode_through_tool(const std::string& image) const {
    // Removes the result of an earlier run, so that a run delivering nothing cannot pass off the
    // previous image as its own.
    std::filesystem::remove(bin / "received.png");
    const RunResult r = run_effects_off(image);
    EXPECT_EQ(r.exit_code, 0) << image;
    EXPECT_EQ(r.err, "") << image;
    const std::string png = received();
    if (png.empty()) {
        ADD_FAILURE() << "nothing reached swappy for " << image;
        return {};
    }
    return decode_png_bytes(png);
}

const std::string kExampleSettings = R"({
  "screenshot": {
    "mode": "auto",
    "rounded_corners": true,
    "corner_radius": 12,
    "drop_shadow": true,
    "shadow_blur_radius": 20,
    "shadow_offset_x": 0,
    "shadow_offset_y": 8,
    "shadow_color": [0, 0, 0, 128]
  }
}
)";

std::string pixel_bytes(const Rgba8Image& image) {
    return {reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size};
}

std::string load_error(const std::string& path) {
    auto image = load_image(path);
    EXPECT_FALSE(image.ok()) << path;
    return image.ok() ? "" : one_line(image.error());
}

Result<DecodedImage> decode_file(DecodeFunction decode, const std::string& path) {
    auto file = open_image_file(path);
    // An open failure is returned as it is, and the decoder is not called.
    if (!file) return std::move(file).error();
    return decode(file.value());
}

void expect_delivered_layout(const LayoutCase& c) {
    auto image = decode_file(c.decode, fixture(c.path).string());
    // A failed ASSERT returns from this function only; the calling test carries on.
    ASSERT_TRUE(image.ok()) << c.path << ": " << one_line(image.error());
    // Comparing names as strings makes a mismatch print something like La8 against L8.
    EXPECT_EQ(layout_name(image.value().layout), std::string(layout_name(c.layout))) << c.path;
    EXPECT_EQ(image.value().data.size,
              decoded_size(image.value().width, image.value().height, c.layout))
        << c.path;
}

std::string extension_of(const std::string& path) {
    // The path must contain a dot: without one, rfind gives npos and substr throws.
    return path.substr(path.rfind('.'));
}

std::vector<std::uint8_t> pixel(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    // Rows are packed without padding, four bytes to a pixel. At width 10, pixel (3, 2) starts at
    // byte (2 * 10 + 3) * 4 = 92. Widening y first keeps the product from wrapping at 32 bits.
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace morvex::testing
