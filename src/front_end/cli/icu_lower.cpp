#include "front_end/cli/icu_lower.hpp"

#include <unicode/ustring.h>

#include <cstdint>
#include <limits>

#include "front_end/base/shared_library.hpp"

namespace morvex {
namespace {

// The functions of ICU's common library used here, under the versioned names its header
// gives them.
struct IcuFunctions {
    decltype(&u_strFromUTF8WithSub) from_utf8;
    decltype(&u_strToLower) to_lower;
    decltype(&u_strToUTF8WithSub) to_utf8;
};

Status bind_icu(const SharedLibrary& library, IcuFunctions& f) {
    MORVEX_BIND(library, f.from_utf8, u_strFromUTF8WithSub);
    MORVEX_BIND(library, f.to_lower, u_strToLower);
    MORVEX_BIND(library, f.to_utf8, u_strToUTF8WithSub);
    return success();
}

const IcuFunctions* icu_functions() {
    static const auto loaded = load_library(MORVEX_SONAME_ICUUC, bind_icu);
    return loaded ? &loaded.value().functions : nullptr;
}

}  // namespace

std::optional<std::string> icu_lower(std::string_view text) {
    const IcuFunctions* icu = icu_functions();
    if (icu == nullptr) return std::nullopt;
    // Every UTF-8 byte gives at most one UTF-16 unit; lower-casing may lengthen the text,
    // so its output length is asked for when the first guess is short.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
        return std::nullopt;
    }
    const auto length = static_cast<int32_t>(text.size());
    UErrorCode status = U_ZERO_ERROR;
    std::u16string wide(text.size(), u'\0');
    int32_t wide_length = 0;
    icu->from_utf8(wide.data(), length, &wide_length, text.data(), length, 0xFFFD, nullptr,
                   &status);
    if (U_FAILURE(status)) return std::nullopt;

    std::u16string lowered(static_cast<std::size_t>(wide_length) + 8, u'\0');
    status = U_ZERO_ERROR;
    int32_t lowered_length = icu->to_lower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                           wide.data(), wide_length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lowered.assign(static_cast<std::size_t>(lowered_length), u'\0');
        status = U_ZERO_ERROR;
        lowered_length =
            icu->to_lower(lowered.data(), lowered_length, wide.data(), wide_length, "", &status);
    }
    if (U_FAILURE(status)) return std::nullopt;

    // Each UTF-16 unit gives at most three UTF-8 bytes.
    if (lowered_length > std::numeric_limits<int32_t>::max() / 3) return std::nullopt;
    std::string out(static_cast<std::size_t>(lowered_length) * 3, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    icu->to_utf8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
                 lowered_length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

}  // namespace morvex
