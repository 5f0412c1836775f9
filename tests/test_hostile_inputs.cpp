// Hostile input from the outside: damaged and oversized images, settings files and values
// meant to break the tool, and surroundings that fail. Every case must end in the documented
// line or report and exit status, with no signal and bounded memory.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "front_end/base/context_error.hpp"
#include "front_end/decoders/image_input.hpp"
#include "front_end/settings/json_reader.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using namespace morvex::testing;

bool under_sanitizer() {
    return std::getenv("MORVEX_UNDER_SANITIZER") != nullptr;
}

// One run of the tool with its peak memory, optionally under an address-space limit.
struct Outcome {
    int exit_code = -1;  // valid when signal == 0
    int signal = 0;
    std::string out;
    std::string err;
    long peak_rss_kib = 0;
};

Outcome run_measured(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     rlim_t address_space = 0) {
    const TempDir capture;
    const std::string out_path = (capture.path / "out").string();
    const std::string err_path = (capture.path / "err").string();
    const char* binary = std::getenv("MORVEX_BINARY");
    std::string program = binary ? binary : MORVEX_BINARY;
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = env;
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
        if (address_space != 0) {
            const rlimit limit{address_space, address_space};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    Outcome result;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.peak_rss_kib = usage.ru_maxrss;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// The tool in a scene of a temporary HOME and stand-in swappy, measured.
Outcome run_in(const ToolScene& scene, const std::vector<std::string>& args,
               rlim_t address_space = 0) {
    return run_measured(args, scene.env(), address_space);
}

std::string stage_two_line(const std::string& path, const std::string& chain) {
    return "Error processing '" + path + "': " + chain + "\n";
}

// The tool ended by itself, wrote nothing to standard output, and said at most one line: a
// stage-2 line for `path` whose chain starts with `chain_start`.
void expect_clean_stage_two(const Outcome& r, const std::string& path,
                            const std::string& chain_start, const std::string& what) {
    EXPECT_EQ(r.signal, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    if (r.err.empty()) return;
    EXPECT_TRUE(r.err.starts_with("Error processing '" + path + "': " + chain_start))
        << what << "\n"
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << what;
}

std::uint32_t crc32_of(const std::string& bytes, std::size_t from, std::size_t to) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= static_cast<std::uint8_t>(bytes[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

std::uint32_t get_be32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

std::string png_chunk(const std::string& type, const std::string& data) {
    std::string chunk(4, '\0');
    put_be32(chunk, 0, static_cast<std::uint32_t>(data.size()));
    chunk += type + data + std::string(4, '\0');
    put_be32(chunk, chunk.size() - 4, crc32_of(chunk, 4, chunk.size() - 4));
    return chunk;
}

std::string zlib_stream(const std::string& raw) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(raw.size() > (1u << 28) ? 1 : 9);
    std::string out(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
    out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// An 8-bit RGBA PNG of the given size whose single IDAT holds `raw` compressed.
std::string png_with_idat(std::uint32_t width, std::uint32_t height, const std::string& raw) {
    std::string ihdr(13, '\0');
    put_be32(ihdr, 0, width);
    put_be32(ihdr, 4, height);
    ihdr[8] = 8;
    ihdr[9] = 6;
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", zlib_stream(raw)) + png_chunk("IEND", "");
}

// The image fixtures of one format directory, smallest first (no expected-pixel files and no
// huge-header files, which other tests cover).
std::vector<fs::path> image_fixtures(const std::string& format) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fixture(format))) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || !image_extension(p.string())) continue;
        const std::string name = p.filename().string();
        if (name.ends_with(".rgba") || name.starts_with("huge") || name.ends_with(".py") ||
            name.starts_with("LICENSE") || name.ends_with(".txt")) {
            continue;
        }
        files.push_back(p);
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return fs::file_size(a) != fs::file_size(b) ? fs::file_size(a) < fs::file_size(b) : a < b;
    });
    return files;
}

const char* const kFormats[] = {"bmp",     "dds", "farbfeld", "gif", "hdr", "ico",  "jpeg",
                                "openexr", "png", "pnm",      "qoi", "tga", "tiff", "webp"};

// --- Damaged images -----------------------------------------------------------------------

// The whole tool on cut and bit-flipped copies of every format's smallest fixtures: each run
// delivers a picture or writes the one stage-2 line, never a crash or a second line.
TEST(HostileImages, CutAndFlippedFilesOfEveryFormatEndInTheStageTwoLine) {
    ToolScene scene("discard");
    std::mt19937 rng(1234);
    for (const char* format : kFormats) {
        const std::vector<fs::path> files = image_fixtures(format);
        ASSERT_FALSE(files.empty()) << format;
        for (std::size_t k = 0; k < std::min<std::size_t>(files.size(), 2); ++k) {
            const std::string whole = read_file(files[k]);
            const std::string path =
                (scene.dir.path / ("damaged" + files[k].extension().string())).string();
            std::vector<std::pair<std::string, std::string>> variants = {
                {"empty", ""},
                {"first 8 bytes", whole.substr(0, 8)},
                {"first half", whole.substr(0, whole.size() / 2)},
                {"last byte gone", whole.substr(0, whole.size() - 1)},
            };
            for (int flip = 0; flip < 6; ++flip) {
                std::string bytes = whole;
                // Half the flips land in the first 64 bytes, where the headers are.
                const std::size_t span =
                    flip % 2 ? bytes.size() : std::min<std::size_t>(64, bytes.size());
                const std::size_t at = rng() % span;
                const int bit = static_cast<int>(rng() % 8);
                bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
                variants.emplace_back(
                    "bit " + std::to_string(bit) + " of byte " + std::to_string(at), bytes);
            }
            for (const auto& [what, bytes] : variants) {
                write_file(path, bytes);
                const Outcome r = run_in(scene, {"--image", path});
                expect_clean_stage_two(r, path, "Failed to open image '" + path + "'",
                                       files[k].string() + ": " + what);
            }
        }
    }
}

// PNG chunks checked by CRC would hide most flips; here the CRC is made right again, so the
// decoder meets the damaged header, palette and compressed data themselves.
TEST(HostileImages, PngFlipsBehindValidChecksums) {
    TempDir dir;
    const std::string path = (dir.path / "flipped.png").string();
    std::mt19937 rng(99);
    for (const fs::path& file : image_fixtures("png")) {
        const std::string whole = read_file(file);
        // Chunk boundaries: data from at + 8 to at + 8 + length, CRC after it.
        std::vector<std::pair<std::size_t, std::uint32_t>> chunks;
        for (std::size_t at = 8; at + 12 <= whole.size();) {
            const std::uint32_t length = get_be32(whole, at);
            if (length > whole.size() - at - 12) break;
            chunks.emplace_back(at, length);
            at += 12 + std::size_t{length};
        }
        ASSERT_FALSE(chunks.empty()) << file;
        for (int round = 0; round < 40; ++round) {
            const auto [at, length] = chunks[rng() % chunks.size()];
            if (length == 0) continue;
            std::string bytes = whole;
            const std::size_t pos = at + 8 + rng() % length;
            bytes[pos] = static_cast<char>(bytes[pos] ^ (1 << (rng() % 8)));
            put_be32(bytes, at + 8 + length, crc32_of(bytes, at + 4, at + 8 + length));
            write_file(path, bytes);
            auto image = load_image(path);
            if (image.ok()) {
                EXPECT_EQ(image.value().pixels.size,
                          rgba_byte_count(image.value().width, image.value().height))
                    << file;
            } else {
                EXPECT_TRUE(one_line(image.error()).starts_with("Failed to open image '" + path))
                    << file;
            }
        }
    }
}

// Headers that declare enormous pictures are refused by the allowance before the pixels are
// allocated: the tool's peak memory stays small.
TEST(HostileImages, DecompressionBombsAreRefusedWithoutTakingTheMemory) {
    ToolScene scene("discard");
    // The sanitizer runtime alone takes some tens of MiB.
    const long limit_kib = under_sanitizer() ? 400 * 1024 : 64 * 1024;
    std::vector<std::pair<std::string, std::string>> bombs;
    bombs.reserve(16);
    auto header_only = [](std::uint32_t w, std::uint32_t h) {
        std::string png = png_with_idat(1, 1, std::string(5, '\0'));
        put_be32(png, 16, w);
        put_be32(png, 20, h);
        put_be32(png, 29, crc32_of(png, 12, 29));
        return png;
    };
    bombs.emplace_back("above.png", header_only(16384, 8193));
    bombs.emplace_back("bomb.png", header_only(100000, 100000));
    for (const char* name : {"gif/huge.gif", "jpeg/huge.jpg", "openexr/huge.exr", "qoi/huge.qoi",
                             "tiff/huge.tif", "webp/huge.webp"}) {
        bombs.emplace_back(fs::path(name).filename().string(), read_file(fixture(name)));
    }
    bombs.emplace_back("huge.ppm", "P6 100000 100000 255\n");
    bombs.emplace_back("huge.ff", std::string("farbfeld\0\0\x20\0\0\0\x20\x01", 16));
    bombs.emplace_back("huge.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n");
    // The largest size a PNG header can state, which would overflow the library's own size
    // arithmetic.
    bombs.emplace_back("widest.png", header_only(0x7FFFFFFF, 0x7FFFFFFF));
    for (const auto& [name, bytes] : bombs) {
        const std::string path = (scene.dir.path / name).string();
        write_file(path, bytes);
        const Outcome r = run_in(scene, {"--image", path});
        EXPECT_EQ(r.signal, 0) << name;
        EXPECT_EQ(r.exit_code, 0) << name;
        const std::string chain = "Failed to open image '" + path + "': ";
        EXPECT_EQ(r.err, stage_two_line(path, chain + "Memory limit exceeded")) << name;
        EXPECT_LT(r.peak_rss_kib, limit_kib) << name;
        std::printf("%s: peak %ld KiB\n", name.c_str(), r.peak_rss_kib);
    }
}

// A small PNG whose compressed data inflates to 64 MiB: only what the picture needs is
// inflated, and the rest is no reason to hold the whole stream.
TEST(HostileImages, InflationBombInASmallPictureStaysSmall) {
    ToolScene scene("discard");
    const std::string path = (scene.dir.path / "zip_bomb.png").string();
    write_file(path, png_with_idat(2, 2, std::string(std::size_t{64} << 20, '\0')));
    const Outcome r = run_in(scene, {"--image", path});
    expect_clean_stage_two(r, path, "Failed to open image '" + path + "'", "inflation bomb");
    EXPECT_LT(r.peak_rss_kib, (under_sanitizer() ? 400 : 64) * 1024L);
    std::printf("inflation bomb: peak %ld KiB\n", r.peak_rss_kib);
}

// A legitimate picture of exactly the allowance (16384 x 8192 RGBA, 512 MiB) goes through.
// The peak stays near two such buffers: the decoded pixels, and the filtered scanlines that
// the PNG writer compresses in one piece.
TEST(HostileImages, PictureOfExactlyTheAllowanceGoesThroughNearItsSize) {
    if (under_sanitizer()) {
        GTEST_SKIP() << "512 MiB of pixels under the sanitizer's shadow memory and slowdown";
    }
    ToolScene scene("discard");
    const std::string path = (scene.dir.path / "exact.png").string();
    {
        const std::size_t row = 1 + std::size_t{16384} * 4;
        write_file(path, png_with_idat(16384, 8192, std::string(row * 8192, '\0')));
    }
    const Outcome r = run_in(scene, {"--image", path});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_GT(r.peak_rss_kib, 256 * 1024L);
    EXPECT_LT(r.peak_rss_kib, 1200 * 1024L);
    std::printf("exact allowance: peak %ld KiB\n", r.peak_rss_kib);
}

// Files that are no regular image: a directory, an empty file, a device that never ends.
TEST(HostileImages, PathsThatAreNoImageFile) {
    ToolScene scene("discard");
    const std::string directory = (scene.dir.path / "folder.png").string();
    fs::create_directories(directory);
    Outcome r = run_in(scene, {"--image", directory});
    expect_clean_stage_two(r, directory, "Failed to open image '" + directory + "'", "directory");
    EXPECT_FALSE(r.err.empty());

    const std::string empty = (scene.dir.path / "empty.qoi").string();
    write_file(empty, "");
    r = run_in(scene, {"--image", empty});
    expect_clean_stage_two(r, empty, "Failed to open image '" + empty + "'", "empty file");
    EXPECT_FALSE(r.err.empty());
}

// The decoders that take the whole file into memory, and say why they stop on an endless one.
bool reads_whole_file(std::string_view extension) {
    return extension == "jpg" || extension == "webp" || extension == "tif" || extension == "exr" ||
           extension == "qoi";
}

// /dev/zero behind a name with an image extension: a decoder that reads the whole file first
// meets a file without end, and stops at the allowance. Under an address-space limit the run
// must still end in the stage-2 line instead of being killed; under the sanitizers, which
// reserve more address space than the limit allows, it runs without the limit.
TEST(HostileImages, EndlessFileEndsInAnErrorUnderAMemoryLimit) {
    const rlim_t limit = under_sanitizer() ? 0 : rlim_t{1} << 30;
    ToolScene scene("discard");
    for (const char* ext : {"png", "jpg", "gif", "webp", "tif", "exr", "qoi", "bmp", "tga", "dds",
                            "ico", "hdr", "ff", "pnm"}) {
        const std::string path = (scene.dir.path / (std::string("zero.") + ext)).string();
        fs::create_symlink("/dev/zero", path);
        const Outcome r = run_in(scene, {"--image", path}, limit);
        const std::string chain =
            reads_whole_file(ext) ? "Failed to open image '" + path + "': Memory limit exceeded\n"
                                  : "";
        expect_clean_stage_two(r, path, chain, path);
        EXPECT_FALSE(r.err.empty()) << path;
    }
}

// --- Hostile settings ----------------------------------------------------------------------

const char* const kScreenshot =
    "\"screenshot\": {\"mode\": \"auto\", \"rounded_corners\": true, \"corner_radius\": 3, "
    "\"drop_shadow\": false, \"shadow_blur_radius\": 1, \"shadow_offset_x\": 0, "
    "\"shadow_offset_y\": 0, \"shadow_color\": [1, 2, 3, 4]}";

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "") {
    std::string text(depth, open);
    text += inner;
    text.append(depth, close);
    return text;
}

std::string nested_objects(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6 + 2);
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "0";
    text.append(depth, '}');
    return text;
}

// A skipped member is walked without recursion: a million levels are accepted.
TEST(HostileSettings, MillionLevelsInASkippedMemberAreAccepted) {
    const std::size_t depth = 1000000;
    for (const std::string& skipped : {nested(depth, '[', ']'), nested_objects(depth),
                                       nested(depth / 2, '[', ']', nested_objects(depth / 2))}) {
        const std::string text = "{\"other\": " + skipped + ", " + kScreenshot + "}";
        auto config = parse_config_json(text);
        ASSERT_TRUE(config.ok()) << one_line(config.error());
        EXPECT_EQ(config.value().screenshot.corner_radius, 3.0f);
        EXPECT_EQ(config.value().screenshot.shadow_color[3], 4);
    }
    // Left open, the same depth is an end-of-text error, not a stack overflow.
    const std::string open = "{\"other\": " + std::string(depth, '[');
    auto config = parse_config_json(open);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(one_line(config.error()),
              "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
}

// Where the reader reads, a record never nests deeper than three levels, so deep brackets meet
// a type error at the first level that expects something else.
TEST(HostileSettings, DeepNestingWhereTheReaderReads) {
    const std::size_t depth = 1000000;
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {nested(depth, '[', ']'), "invalid type: sequence, expected a string at line 1 column 2"},
        {"{\"screenshot\": " + nested(depth, '[', ']') + "}",
         "invalid type: sequence, expected a string at line 1 column 16"},
        {"{\"screenshot\": {\"mode\": " + nested(depth, '{', '}') + "}}",
         "invalid type: map, expected a string at line 1 column 24"},
    };
    for (const Case& c : cases) {
        auto config = parse_config_json(c.text);
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(one_line(config.error()), c.message);
    }
}

// The same million levels through the tool itself, with its ordinary stack.
TEST(HostileSettings, DeeplyNestedSettingsFileThroughTheTool) {
    ToolScene scene("discard");
    write_config(scene.home, "{\"other\": " + nested(1000000, '[', ']') + ", " + kScreenshot + "}");
    const std::string missing = (scene.dir.path / "missing.png").string();
    const Outcome r = run_in(scene, {"--image", missing});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, stage_two_line(missing, "Failed to open image '" + missing +
                                                 "': No such file or directory (os error 2)"));
}

// Radii and offsets beyond what the effects can make give a clear stage-2 line from the limit
// checks, whether they come from the settings file or the command line; values that only
// narrow the canvas go through.
TEST(HostileSettings, HugeRadiiAndOffsetsAreStageTwoLines) {
    ToolScene scene("discard");
    const std::string image = (scene.dir.path / "shot.png").string();
    write_file(image, encode_png_bytes(blank_image(3, 2)));
    struct Case {
        std::vector<std::string> options;
        std::string chain_start;  // empty: the picture goes through
    };
    const std::string shadow = "Failed to add drop shadow: ";
    const std::string corners = "Failed to round corners: ";
    const Case cases[] = {
        {{"--drop_shadow", "true", "--shadow_blur_radius", "1e30"}, shadow + "blur radius 1e+30"},
        {{"--drop_shadow", "true", "--shadow_blur_radius", "inf"}, shadow + "blur radius inf"},
        {{"--drop_shadow", "true", "--shadow_blur_radius", "6e8"}, shadow},
        {{"--drop_shadow", "true", "--shadow_offset_x", "3e9"}, shadow},
        {{"--drop_shadow", "true", "--shadow_offset_x", "6e8"}, shadow},
        {{"--drop_shadow", "true", "--shadow_offset_y", "inf"}, shadow},
        {{"--drop_shadow", "true", "--shadow_offset_y", "3e9"}, shadow},
        {{"--rounded_corners", "true", "--corner_radius", "-inf"}, corners + "corner radius -inf"},
        {{"--rounded_corners", "true", "--corner_radius", "-3e38"}, corners},
        {{"--drop_shadow", "true", "--shadow_offset_x", "-inf", "--shadow_offset_y", "-1e30"}, ""},
        {{"--drop_shadow", "true", "--shadow_blur_radius", "nan"}, ""},
        {{"--drop_shadow", "true", "--shadow_blur_radius", "-1e30"}, ""},
        {{"--rounded_corners", "true", "--corner_radius", "1e30"}, ""},
        {{"--rounded_corners", "true", "--corner_radius", "nan"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--image", image};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = run_in(scene, args);
        const std::string what = ::testing::PrintToString(c.options);
        expect_clean_stage_two(r, image, c.chain_start, what);
        if (c.chain_start.empty()) {
            EXPECT_EQ(r.err, "") << what;
        } else {
            EXPECT_FALSE(r.err.empty()) << what;
        }
    }
    // The same refusal for a value written in the file: 1e39 reads as infinity.
    std::string file = config_json("off", false, 0, true, 0, 0, 0, "0, 0, 0, 255");
    const std::string blur = "\"shadow_blur_radius\": 0";
    file.replace(file.find(blur), blur.size(), "\"shadow_blur_radius\": 1e39");
    write_config(scene.home, file);
    const Outcome r = run_in(scene, {"--image", image});
    expect_clean_stage_two(r, image, shadow + "blur radius inf", "blur 1e39 in the file");
    EXPECT_FALSE(r.err.empty());
}

// A blur that the limit checks allow but that needs canvases beyond the memory at hand ends
// in "Out of memory", not in a crash.
TEST(HostileSettings, BlurBeyondTheMemoryAtHandIsOutOfMemory) {
    if (under_sanitizer()) {
        GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
    }
    ToolScene scene("discard");
    const std::string image = (scene.dir.path / "dot.png").string();
    write_file(image, encode_png_bytes(blank_image(1, 1)));
    // 20000 gives a canvas of 40001 x 40001 pixels (6.4 GB a buffer), refused at the first
    // buffer; 9000 one of 18001 x 18001 (1.3 GB a buffer), of which the first fits into the
    // 2 GiB and the second no longer does.
    for (const char* blur : {"20000", "9000"}) {
        const Outcome r =
            run_in(scene, {"--image", image, "--drop_shadow", "true", "--shadow_blur_radius", blur},
                   rlim_t{2} << 30);
        EXPECT_EQ(r.signal, 0) << blur;
        EXPECT_EQ(r.exit_code, 0) << blur;
        EXPECT_EQ(r.err, stage_two_line(image, "Out of memory")) << blur;
    }
}

TEST(HostileSettings, UnreadableSettingsFile) {
    ToolScene scene("discard");
    const fs::path config = scene.home / ".config/morvex/config.json";
    fs::permissions(config, fs::perms::none);
    const int fd = ::open(config.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "running with the privilege to read any file (root): mode 000 does not "
                        "stop reading";
    }
    const Outcome r = run_in(scene, {"--image", (scene.dir.path / "x.png").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: Failed to load config\n\nCaused by:\n    0: Failed to read config at " +
                  config.string() + "\n    1: Permission denied (os error 13)\n");
}

// The tool's address space while it reads its settings: taken from /proc while it waits on a
// settings file that is a FIFO, which is then closed without a byte.
rlim_t address_space_in_stage_one(const ToolScene& scene) {
    const TempDir home;
    const fs::path file = home.path / ".config/morvex/config.json";
    fs::create_directories(file.parent_path());
    if (::mkfifo(file.c_str(), 0600) != 0) return 0;
    std::vector<std::string> env = scene.env();
    env[0] = "HOME=" + home.path.string();
    std::string program =
        std::getenv("MORVEX_BINARY") ? std::getenv("MORVEX_BINARY") : MORVEX_BINARY;
    std::string arg = "--image", image = "/nonexistent.png";
    char* argv[] = {program.data(), arg.data(), image.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    // Opening the FIFO for writing succeeds once the tool has opened it for reading.
    int fd = -1;
    int status = 0;
    while ((fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return 0;
        ::usleep(1000);
    }
    const std::string proc = read_file("/proc/" + std::to_string(pid) + "/status");
    ::close(fd);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::size_t at = proc.find("VmSize:");
    return at == std::string::npos ? 0 : rlim_t{std::stoul(proc.substr(at + 7))} << 10;
}

// Memory that runs out in stage 1 is a report with exit status 1, in the chain of the step that
// ran out; never a signal. The settings file here holds a 40 MiB mode text: reading it takes
// 40 MiB, and the reader needs as much again for the text it keeps.
TEST(HostileSettings, MemoryRunningOutInStageOneIsAReport) {
    if (under_sanitizer()) {
        GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
    }
    ToolScene scene("discard");
    const rlim_t base = address_space_in_stage_one(scene);
    ASSERT_GT(base, 0u);
    const fs::path file = scene.home / ".config/morvex/config.json";
    std::string text = config_json("auto", false, 0, false, 0, 0, 0, "0, 0, 0, 0");
    const std::string mode = "\"mode\": \"auto\"";
    text.replace(text.find(mode), mode.size(),
                 "\"mode\": \"" + std::string(std::size_t{40} << 20, 'a') + "\"");
    write_file(file, text);
    const std::string report_head = "Error: Failed to load config\n\nCaused by:\n    0: ";
    struct Case {
        rlim_t headroom;
        std::string step;
    };
    const Case cases[] = {
        {rlim_t{20} << 20, "Failed to read config at "},
        {rlim_t{60} << 20, "Failed to parse JSON config at "},
    };
    for (const Case& c : cases) {
        const Outcome r = run_in(scene, {"--image", "/nonexistent.png"}, base + c.headroom);
        EXPECT_EQ(r.signal, 0) << c.step;
        EXPECT_EQ(r.exit_code, 1) << c.step;
        EXPECT_EQ(r.err, report_head + c.step + file.string() + "\n    1: Out of memory\n");
    }
    // With room for both the run goes on to the image.
    const Outcome r = run_in(scene, {"--image", "/nonexistent.png"}, base + (rlim_t{200} << 20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // An endless or oversized file under a limit well below its size: the size bound, no signal.
    for (const bool endless : {true, false}) {
        fs::remove(file);
        if (endless) {
            fs::create_symlink("/dev/zero", file);
        } else {
            write_file(file, "");
            fs::resize_file(file, std::uint64_t{300} << 20);
        }
        const Outcome big = run_in(scene, {"--image", "/nonexistent.png"}, rlim_t{400000} << 10);
        EXPECT_EQ(big.signal, 0) << endless;
        EXPECT_EQ(big.exit_code, 1) << endless;
        EXPECT_EQ(big.err, report_head + "Failed to read config at " + file.string() +
                               "\n    1: file is larger than 64 MiB\n");
    }
}

// --- A failing hand-off ---------------------------------------------------------------------

// swappy on PATH but not startable, or PATH set to nothing: the spawn message with the
// operating system's reason.
TEST(HostileSurroundings, SwappyThatCannotBeStarted) {
    struct Case {
        std::string what;
        std::string reason;
    };
    const Case cases[] = {
        {"not executable", "Permission denied (os error 13)"},
        {"a directory", "Permission denied (os error 13)"},
        {"empty PATH", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        ToolScene scene("");
        std::vector<std::string> env = scene.env();
        if (c.what == "not executable") {
            write_file(scene.bin / "swappy", "#!/bin/sh\ncat >/dev/null\n");
            fs::permissions(scene.bin / "swappy", fs::perms::owner_read | fs::perms::owner_write);
            env[1] = "PATH=" + scene.bin.string();
        } else if (c.what == "a directory") {
            fs::create_directories(scene.bin / "swappy");
            env[1] = "PATH=" + scene.bin.string();
        } else {
            env[1] = "PATH=";
        }
        const std::string image = (scene.dir.path / "shot.png").string();
        write_file(image, encode_png_bytes(blank_image(2, 2)));
        const Outcome r = run_measured({"--image", image}, env);
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.err, stage_two_line(image,
                                        "Failed to spawn swappy. Is it installed and in "
                                        "PATH?: " +
                                            c.reason))
            << c.what;
    }
}

// A swappy that closes its input at once but lives on: the write fails with a broken pipe,
// the tool is not ended by the signal and does not wait for the child.
TEST(HostileSurroundings, SwappyClosingItsInputAndStaying) {
    ToolScene scene("");
    write_file(scene.bin / "swappy", "#!/bin/sh\nexec 0<&-\nsleep 2\n");
    fs::permissions(scene.bin / "swappy", fs::perms::owner_all);
    const std::string image = (scene.dir.path / "noise.png").string();
    Rgba8Image noisy = blank_image(600, 600);
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < noisy.pixels.size; ++i) {
        noisy.pixels.data()[i] = static_cast<std::uint8_t>(rng());
    }
    write_file(image, encode_png_bytes(noisy));
    const Outcome r = run_in(scene, {"--image", image});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, stage_two_line(image,
                                    "Failed to write image data to swappy: Broken pipe "
                                    "(os error 32)"));
}

}  // namespace
}  // namespace morvex
