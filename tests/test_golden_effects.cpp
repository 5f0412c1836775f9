// The effects through the built tool against golden canvases: every case of
// tests/fixtures/effects/manifest.txt is run on its input with its options, and the PNG handed
// to swappy must hold the golden canvas byte for byte. The canvases come from a separate numpy
// reading of the effect rules (fixtures/effects/reference.py, written out by make_golden.py),
// so a misreading shared by the tool's own parts and their tests still shows here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace morvex {
namespace {

using namespace morvex::testing;

// One manifest line: "<name> <input> <width> <height> <options...>".
struct GoldenCase {
    std::string name;
    std::string input;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::string> options;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<GoldenCase> golden_cases() {
    std::ifstream in(fixture("effects/manifest.txt"));
    std::vector<GoldenCase> cases;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty()) continue;
        std::istringstream words(line);
        GoldenCase c;
        if (!(words >> c.name >> c.input >> c.width >> c.height)) {
            // Kept with no size, so that the case fails instead of vanishing.
            c = GoldenCase{"malformed_line_" + std::to_string(number), "", 0, 0, {}};
        }
        for (std::string word; words >> word;) c.options.push_back(word);
        cases.push_back(std::move(c));
    }
    return cases;
}

std::string bytes_of(const std::string& pixels, std::size_t offset) {
    std::ostringstream s;
    s << "(";
    for (std::size_t k = 0; k < 4; ++k) {
        s << (k ? ", " : "") << int{static_cast<unsigned char>(pixels[offset + k])};
    }
    s << ")";
    return s.str();
}

TEST(GoldenEffectsManifest, ListsTheCases) {
    const std::vector<GoldenCase> cases = golden_cases();
    EXPECT_GE(cases.size(), 12u) << "tests/fixtures/effects/manifest.txt";
}

class GoldenEffects : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenEffects, ToolReproducesTheCanvas) {
    const GoldenCase& c = GetParam();
    ASSERT_GT(c.width, 0u) << "malformed manifest line";
    const std::string golden = read_file(fixture("effects/" + c.name + ".rgba"));
    ASSERT_EQ(golden.size(), std::size_t{c.width} * c.height * 4) << c.name << ".rgba";

    const ToolScene scene;
    std::vector<std::string> args = {"--image", fixture("effects/" + c.input).string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = scene.run(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.err, "");
    const Rgba8Image out = decode_png_bytes(scene.received());
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, c.height);

    const std::string got = pixel_bytes(out);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < golden.size(); i += 4) {
        if (got.compare(i, 4, golden, i, 4) == 0) continue;
        if (++differing <= 10) {
            const std::size_t p = i / 4;
            ADD_FAILURE() << c.name << " pixel (" << p % c.width << ", " << p / c.width
                          << "): tool " << bytes_of(got, i) << ", reference "
                          << bytes_of(golden, i);
        }
    }
    EXPECT_EQ(differing, 0u) << "pixels of " << c.name << " that differ";
}

INSTANTIATE_TEST_SUITE_P(Manifest, GoldenEffects, ::testing::ValuesIn(golden_cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace morvex
