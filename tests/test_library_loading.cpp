// The decoders' libraries and ICU are loaded only when a file of their format is opened or a
// text needs Unicode lower-casing, not at start-up: one test, as the order of loads is what is
// checked and a library stays loaded once used. libspng, which the tests link themselves, is
// checked on the tool's executable: the dynamic loader's list of what it starts with.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "front_end/cli/command_line.hpp"
#include "front_end/decoders/image_input.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using namespace morvex::testing;

bool is_loaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

struct Step {
    const char* what;
    const char* soname;  // loaded by this step
};

TEST(LibraryLoading, EachLibraryIsLoadedWhenFirstNeeded) {
    const std::vector<const char*> all = {
        MORVEX_SONAME_JPEG, MORVEX_SONAME_GIF,     MORVEX_SONAME_WEBP, MORVEX_SONAME_WEBPDEMUX,
        MORVEX_SONAME_TIFF, MORVEX_SONAME_OPENEXR, MORVEX_SONAME_ICUUC};
    const auto loaded_now = [&] {
        std::vector<std::string> loaded;
        for (const char* soname : all) {
            if (is_loaded(soname)) loaded.push_back(soname);
        }
        return loaded;
    };
    EXPECT_EQ(loaded_now(), std::vector<std::string>{}) << "at start";
    ASSERT_TRUE(load_image(fixture("png/basn6a16.png").string()).ok());
    ASSERT_TRUE(load_image(fixture("png/basn4a08.png").string()).ok());
    ASSERT_TRUE(parse_bool("TRUE").ok());
    EXPECT_EQ(loaded_now(), std::vector<std::string>{}) << "after PNG files and ASCII text";

    const Step steps[] = {
        {"jpeg/baseline.jpg", MORVEX_SONAME_JPEG},
        {"gif/transparent.gif", MORVEX_SONAME_GIF},
        {"webp/lossy.webp", MORVEX_SONAME_WEBP},
        {"webp/animated.webp", MORVEX_SONAME_WEBPDEMUX},
        {"tiff/rgb8.tif", MORVEX_SONAME_TIFF},
        {"openexr/rgba_half.exr", MORVEX_SONAME_OPENEXR},
        {"", MORVEX_SONAME_ICUUC},
    };
    for (const Step& step : steps) {
        EXPECT_FALSE(is_loaded(step.soname)) << "before " << step.what;
        if (*step.what != '\0') {
            auto image = load_image(fixture(step.what).string());
            ASSERT_TRUE(image.ok()) << one_line(image.error());
        } else {
            auto value = parse_bool("\xC3\x84");  // U+00C4, lowered through ICU
            EXPECT_EQ(value.error().messages,
                      std::vector<std::string>{"Expected a boolean (true/false), got '\xC3\xA4'"});
        }
        EXPECT_TRUE(is_loaded(step.soname)) << "after " << (*step.what ? step.what : "U+00C4");
    }
}

TEST(LibraryLoading, TheToolStartsWithoutTheLibrariesItLoadsWhenNeeded) {
    const std::string command =
        std::string("LD_TRACE_LOADED_OBJECTS=1 '") + MORVEX_BINARY + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::string listed;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        listed.append(buffer, n);
    ASSERT_NE(listed.find("libc.so"), std::string::npos) << listed;
    for (const char* soname : {MORVEX_SONAME_SPNG, MORVEX_SONAME_JPEG, MORVEX_SONAME_GIF,
                               MORVEX_SONAME_WEBP, MORVEX_SONAME_WEBPDEMUX, MORVEX_SONAME_TIFF,
                               MORVEX_SONAME_OPENEXR, MORVEX_SONAME_ICUUC}) {
        EXPECT_EQ(listed.find(soname), std::string::npos) << soname << " in\n" << listed;
    }
}

}  // namespace
}  // namespace morvex
