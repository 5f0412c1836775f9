// Fax pages in TIFF, group 4 and two-dimensional group 3, laid out as some fax software writes
// them: the directory first and no strip sizes, so that libtiff takes the strip to run to the
// end of the file and a cut page reaches the codec itself. The whole page decodes; a page cut
// before its end-of-page code is refused with the codec's reason, never delivered with rows
// that the library made up.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "front_end/base/context_error.hpp"
#include "front_end/decoders/image_input.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using namespace morvex::testing;

struct FaxPage {
    const char* path;     // under tests/fixtures
    const char* codec;    // libtiff's decoding routine, named in its messages
    std::size_t trailer;  // end-of-page bytes whose loss leaves every row
};

constexpr FaxPage kPages[] = {
    {"tiff/fax_g4_page.tif", "Fax4Decode", 3},
    {"tiff/fax_g3_page.tif", "Fax3Decode2D", 0},
};

std::uint32_t le_at(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Where the one strip starts: the StripOffsets entry of the first directory (at offset 8).
std::size_t strip_offset(const std::string& tiff) {
    const std::uint32_t count = le_at(tiff, 8, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 10 + 12 * std::size_t{i};
        if (le_at(tiff, entry, 2) == 273) return le_at(tiff, entry + 8, 4);
    }
    ADD_FAILURE() << "no StripOffsets";
    return tiff.size();
}

TEST(FaxPages, WholePageDecodesToItsPixels) {
    ToolScene scene;
    for (const FaxPage& page : kPages) {
        const Rgba8Image image = scene.decode_through_tool(fixture(page.path).string());
        EXPECT_EQ(image.width, 64u) << page.path;
        EXPECT_EQ(image.height, 40u) << page.path;
        EXPECT_EQ(pixel_bytes(image), read_file(fixture(std::string(page.path) + ".rgba")))
            << page.path;
    }
}

TEST(FaxPages, EveryCutBeforeTheEndOfPageIsRefused) {
    TempDir dir;
    for (const FaxPage& page : kPages) {
        const std::string whole = read_file(fixture(page.path));
        const std::string expected = read_file(fixture(std::string(page.path) + ".rgba"));
        const std::size_t data = strip_offset(whole);
        ASSERT_LT(data, whole.size()) << page.path;
        const std::string path = (dir.path / "cut.tif").string();
        const std::string chain =
            "Failed to open image '" + path + "': Format error decoding Tiff: ";
        for (std::size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(std::string(page.path) + " cut to " + std::to_string(n) + " bytes");
            write_file(path, whole.substr(0, n));
            auto image = load_image(path);
            if (n >= whole.size() - page.trailer) {
                // Only the end-of-page code is missing: every row is there.
                ASSERT_TRUE(image.ok()) << one_line(image.error());
                EXPECT_EQ(pixel_bytes(image.value()), expected);
                continue;
            }
            ASSERT_FALSE(image.ok());
            const std::string line = one_line(image.error());
            EXPECT_TRUE(line.starts_with(chain)) << line;
            if (n > data) {
                // Cut within the coded rows: the codec's own words on what it met.
                EXPECT_TRUE(line.starts_with(chain + page.codec + ": ")) << line;
            }
        }
    }
}

// Through the tool: a page cut halfway through its data gives the one stage-2 line.
TEST(FaxPages, HalfAPageGivesTheStageTwoLine) {
    ToolScene scene("save");
    const std::string whole = read_file(fixture("tiff/fax_g4_page.tif"));
    const std::size_t data = strip_offset(whole);
    const std::string path = (scene.dir.path / "half.tif").string();
    write_file(path, whole.substr(0, data + (whole.size() - data) / 2));
    const RunResult r = scene.run_effects_off(path);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.signal, 0);
    const std::string reason =
        "Fax4Decode: Premature EOL at line 19 of strip 0 (got 4, expected 64)";
    EXPECT_EQ(r.err, "Error processing '" + path + "': Failed to open image '" + path +
                         "': Format error decoding Tiff: " + reason + ": " + reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(scene.bin / "received.png"));
}

}  // namespace
}  // namespace morvex
