// The value readers of the command-line options and the text and number routines under them.
#include "front_end/cli/value_readers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "front_end/base/utf8.hpp"
#include "front_end/cli/command_line.hpp"
#include "front_end/cli/icu_lower.hpp"

namespace morvex {
namespace {

constexpr char kInvalidFloat[] = "invalid float literal";

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string ascii_lower_all(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The 25 characters of the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the white-space character that `text` starts with, or 0.
std::size_t leading_space(std::string_view text) {
    const std::optional<Utf8Sequence> first = first_sequence(text);
    return first && is_white_space(first->code_point) ? first->length : 0;
}

// Length of the white-space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view text) {
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const auto lead = static_cast<std::uint8_t>(text[text.size() - length]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::optional<Utf8Sequence> last = first_sequence(text.substr(text.size() - length));
        return last && last->length == length && is_white_space(last->code_point) ? length : 0;
    }
    return 0;
}

std::optional<float> special_value(std::string_view body) {
    const std::string lower = ascii_lower_all(body);
    if (lower == "inf" || lower == "infinity") return std::numeric_limits<float>::infinity();
    if (lower == "nan") return std::numeric_limits<float>::quiet_NaN();
    return std::nullopt;
}

// Digits, an optional "." with digits, at least one digit in all, then an optional exponent
// of "e"/"E", an optional sign and at least one digit; nothing after it.
bool is_decimal_form(std::string_view body) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == body.size();
}

// For a decimal form with a non-zero digit: whether its leading digit stands at 10^0 or
// above. Only called for values out of the float range, where that tells overflow from
// underflow.
bool at_least_one(std::string_view body) {
    std::int64_t position = 0;  // decimal exponent of the leading non-zero digit
    std::size_t i = 0;
    bool found = false;
    for (; i < body.size() && is_digit(body[i]); ++i) {
        if (found) {
            ++position;
        } else if (body[i] != '0') {
            found = true;
        }
    }
    if (i < body.size() && body[i] == '.') {
        for (++i; i < body.size() && is_digit(body[i]); ++i) {
            if (found) continue;
            --position;
            if (body[i] != '0') found = true;
        }
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
        constexpr std::int64_t kCap = 1'000'000'000'000'000;  // far beyond any digit count
        std::int64_t exponent = 0;
        for (; i < body.size(); ++i) exponent = std::min(kCap, exponent * 10 + (body[i] - '0'));
        position += negative ? -exponent : exponent;
    }
    return position >= 0;
}

// The correctly rounded value of a decimal form (no sign).
std::optional<float> decimal_value(std::string_view body) {
    float value = 0;
    const auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Rounded beyond the largest finite float, or below half the smallest subnormal.
        return at_least_one(body) ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string lower_case_full(std::string_view text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<std::uint8_t>(c) < 0x80; })) {
        return ascii_lower_all(text);
    }
    // ICU fails only on texts of gigabytes, without memory or when its library cannot be
    // loaded (the package depends on it); ASCII lowering is the fallback.
    if (auto lowered = icu_lower(text)) return std::move(*lowered);
    return ascii_lower_all(text);
}

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

Result<std::uint8_t> parse_u8(std::string_view text) {
    if (text.empty()) return error_message("cannot parse integer from empty string");
    if (text == "+" || text == "-") return error_message("invalid digit found in string");
    if (text.front() == '+') text.remove_prefix(1);
    unsigned value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return error_message("invalid digit found in string");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return error_message("number too large to fit in target type");
    }
    return static_cast<std::uint8_t>(value);
}

Result<bool> parse_bool(std::string_view text) {
    const std::string lower = lower_case_full(text);
    if (lower == "true" || lower == "yes" || lower == "1") return true;
    if (lower == "false" || lower == "no" || lower == "0") return false;
    return error_message("Expected a boolean (true/false), got '" + lower + "'");
}

Result<float> parse_f32(std::string_view text) {
    if (text.empty()) return error_message("cannot parse float from empty string");
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return error_message(kInvalidFloat);
    std::optional<float> magnitude = special_value(text);
    if (!magnitude) {
        if (!is_decimal_form(text)) return error_message(kInvalidFloat);
        magnitude = decimal_value(text);
        if (!magnitude) return error_message(kInvalidFloat);
    }
    return std::copysign(*magnitude, negative ? -1.0f : 1.0f);
}

Result<ShadowColor> parse_shadow_color(std::string_view text) {
    if (std::count(text.begin(), text.end(), ',') != 3) {
        return error_message(
            "--shadow_color expects four comma-separated u8 values, e.g. 255,0,0,200");
    }
    static constexpr std::array<const char*, 4> kChannels = {
        "shadow_color red channel", "shadow_color green channel", "shadow_color blue channel",
        "shadow_color alpha channel"};
    ShadowColor color{};
    for (std::size_t channel = 0; channel < 4; ++channel) {
        const std::size_t comma = std::min(text.find(','), text.size());
        auto value = parse_u8(trim_white_space(text.substr(0, comma)));
        if (!value) return with_context(std::move(value).error(), kChannels[channel]);
        color[channel] = value.value();
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    return color;
}

}  // namespace morvex
