// Libraries opened by soname: the holder, the typed function tables, the messages of a library
// or function that is missing, and the format error a decoder makes of a library it cannot load.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "front_end/base/shared_library.hpp"
#include "front_end/decoders/decoder_library.hpp"

namespace morvex {
namespace {

using Messages = std::vector<std::string>;

constexpr const char* kMissing = "libmorvex-missing.so.0";

// What the loader itself says about a soname it cannot open.
std::string loader_says(const char* soname) {
    dlerror();
    if (void* handle = dlopen(soname, RTLD_NOW)) {
        dlclose(handle);
        return "";
    }
    return dlerror();
}

bool is_loaded(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

struct MathFunctions {
    decltype(&ldexp) scale;
    decltype(&hypot) hypotenuse;
};

Status bind_math(const SharedLibrary& library, MathFunctions& f) {
    MORVEX_BIND(library, f.scale, ldexp);
    MORVEX_BIND(library, f.hypotenuse, hypot);
    return success();
}

// The second name is not in the library: the table as a whole fails with its message.
struct PartlyMissing {
    decltype(&ldexp) scale;
    decltype(&ldexp) missing;
};

Status bind_partly_missing(const SharedLibrary& library, PartlyMissing& f) {
    MORVEX_BIND(library, f.scale, ldexp);
    MORVEX_TRY(bind_function(library, f.missing, "morvex_no_such_function"));
    return success();
}

TEST(SharedLibrary, TableOfFunctionsCallsTheLibrary) {
    auto loaded = load_library("libm.so.6", bind_math);
    ASSERT_TRUE(loaded.ok()) << one_line(loaded.error());
    const MathFunctions& math = loaded.value().functions;
    EXPECT_EQ(math.scale(3.0, 4), 48.0);
    EXPECT_EQ(math.hypotenuse(3.0, 4.0), 5.0);
    EXPECT_EQ(loaded.value().library.soname, "libm.so.6");
}

TEST(SharedLibrary, MissingLibraryOrFunctionIsAnErrorWithTheLoadersMessage) {
    const std::string said = loader_says(kMissing);
    ASSERT_FALSE(said.empty());
    auto opened = open_shared_library(kMissing);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().messages,
              Messages{std::string("cannot load ") + kMissing + ": " + said});
    auto table = load_library(kMissing, bind_math);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().messages, opened.error().messages);

    auto partly = load_library("libm.so.6", bind_partly_missing);
    ASSERT_FALSE(partly.ok());
    ASSERT_EQ(partly.error().messages.size(), 1u);
    const std::string& message = partly.error().messages[0];
    const std::string prefix = "cannot find morvex_no_such_function in libm.so.6: ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    EXPECT_NE(message.find("morvex_no_such_function", prefix.size()), std::string::npos) << message;
}

TEST(SharedLibrary, DecoderMakesTheFormatErrorOfALibraryItCannotLoad) {
    const auto loaded = load_library(kMissing, bind_math);
    auto functions = decoder_functions("Jpeg", loaded);
    ASSERT_FALSE(functions.ok());
    const std::string reason =
        std::string("cannot load ") + kMissing + ": " + loader_says(kMissing);
    EXPECT_EQ(functions.error().messages,
              (Messages{"Format error decoding Jpeg: " + reason, reason}));

    const auto present = load_library("libm.so.6", bind_math);
    auto found = decoder_functions("Jpeg", present);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value(), &present.value().functions);
}

// A holder closes its library once, when the last holder it was moved to goes.
TEST(SharedLibrary, LibraryIsClosedWhenItsHolderGoes) {
    const char* soname = MORVEX_SONAME_WEBPDEMUX;  // opened by nothing else in this program
    ASSERT_FALSE(is_loaded(soname));
    {
        auto opened = open_shared_library(soname);
        ASSERT_TRUE(opened.ok()) << one_line(opened.error());
        SharedLibrary first = std::move(opened).value();
        EXPECT_TRUE(is_loaded(soname));
        SharedLibrary second = std::move(first);
        EXPECT_EQ(first.handle, nullptr);
        SharedLibrary third;
        third = std::move(second);
        EXPECT_TRUE(is_loaded(soname));
    }
    EXPECT_FALSE(is_loaded(soname));
}

// Headers that rename their functions (ICU adds its version) are looked up by the new name.
#define morvex_renamed_strlen strlen
TEST(SharedLibrary, FunctionsAreLookedUpByTheirNameAfterMacroExpansion) {
    EXPECT_STREQ(MORVEX_SYMBOL_NAME(morvex_renamed_strlen), "strlen");
    const std::string icu = MORVEX_SYMBOL_NAME(u_strToLower);
    EXPECT_NE(icu, "u_strToLower");
    EXPECT_EQ(icu.substr(0, 13), "u_strToLower_");
}

}  // namespace
}  // namespace morvex
