#pragma once
// ICU's root-locale lower-casing of UTF-8 text (invalid UTF-8 becomes U+FFFD), through ICU's
// common library, loaded the first time a text needs it. Nothing when ICU cannot be loaded or
// fails (on texts of gigabytes, or without memory).

#include <optional>
#include <string>
#include <string_view>

namespace morvex {

std::optional<std::string> icu_lower(std::string_view text);

}  // namespace morvex
