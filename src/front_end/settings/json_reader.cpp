#include "front_end/settings/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "front_end/base/utf8.hpp"

namespace morvex {
namespace {

// ---------------------------------------------------------------------------------------------
// Messages

enum class Syntax {
    eof_value,
    eof_object,
    eof_list,
    eof_string,
    expected_colon,
    expected_comma_or_brace,
    expected_comma_or_bracket,
    expected_ident,
    expected_value,
    key_must_be_string,
    trailing_comma,
    trailing_characters,
    invalid_number,
    number_out_of_range,
    invalid_escape,
    control_character,
    lone_leading_surrogate,
    unexpected_end_of_hex_escape,
    recursion_limit,
};

constexpr std::array<std::string_view, 19> kSyntaxMessages = {
    "EOF while parsing a value",
    "EOF while parsing an object",
    "EOF while parsing a list",
    "EOF while parsing a string",
    "expected `:`",
    "expected `,` or `}`",
    "expected `,` or `]`",
    "expected ident",
    "expected value",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid number",
    "number out of range",
    "invalid escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// ---------------------------------------------------------------------------------------------
// The cursor and its two ways of failing

struct Reader {
    std::string_view text;
    std::size_t index = 0;   // the next byte to read
    int depth_budget = 128;  // arrays and objects that are read (not skipped) spend one each
    std::string failure;     // the message with its position, once the reading failed
};

bool at_end(const Reader& r) {
    return r.index >= r.text.size();
}

// The byte at the cursor, or -1 at the end of the text.
int peek(const Reader& r) {
    return at_end(r) ? -1 : static_cast<unsigned char>(r.text[r.index]);
}

// The byte at the cursor, which is taken in; -1 at the end of the text.
int next(Reader& r) {
    const int c = peek(r);
    if (c >= 0) ++r.index;
    return c;
}

// `p` counts the bytes up to and including the character meant (the text's length at its end).
std::string with_position(std::string message, std::string_view text, std::size_t p) {
    const std::string_view before = text.substr(0, p);
    const std::size_t last_line_feed = before.rfind('\n');
    const std::size_t line_start =
        last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    const auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
    return message + " at line " + std::to_string(line) + " column " +
           std::to_string(p - line_start);
}

bool fail_at(Reader& r, std::string message, std::size_t p) {
    r.failure = with_position(std::move(message), r.text, p);
    return false;
}

// Positioned at the last character taken in.
bool fail_after_read(Reader& r, std::string message) {
    return fail_at(r, std::move(message), r.index);
}
bool fail_after_read(Reader& r, Syntax code) {
    return fail_after_read(r, std::string(kSyntaxMessages[static_cast<int>(code)]));
}

// Positioned at the character under the cursor, or at the end of the text.
bool fail_at_cursor(Reader& r, Syntax code) {
    return fail_at(r, std::string(kSyntaxMessages[static_cast<int>(code)]),
                   std::min(r.text.size(), r.index + 1));
}

void skip_white_space(Reader& r) {
    while (!at_end(r)) {
        const char c = r.text[r.index];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++r.index;
    }
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool starts_number(int c) {
    return c == '-' || is_digit(c);
}

// ---------------------------------------------------------------------------------------------
// Literals: true, false, null

// After the literal's first letter: the rest of it, letter by letter.
bool read_literal_rest(Reader& r, std::string_view rest) {
    for (const char expected : rest) {
        const int c = next(r);
        if (c < 0) return fail_after_read(r, Syntax::eof_value);
        if (c != expected) return fail_after_read(r, Syntax::expected_ident);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Numbers

struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating } kind = Kind::floating;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0;
};

// Walks one number from the cursor ("-" or a digit): -? (0 | [1-9][0-9]*) (. [0-9]+)?
// ([eE] [+-]? [0-9]+)?. A skipped number reports the end of the text as an invalid number.
bool scan_number(Reader& r, bool skipping, bool& integral) {
    const Syntax eof = skipping ? Syntax::invalid_number : Syntax::eof_value;
    if (peek(r) == '-') ++r.index;
    int c = next(r);
    if (c < 0) return fail_after_read(r, eof);
    if (c == '0') {
        if (is_digit(peek(r))) return fail_at_cursor(r, Syntax::invalid_number);
    } else if (is_digit(c)) {
        while (is_digit(peek(r))) ++r.index;
    } else {
        return fail_after_read(r, Syntax::invalid_number);
    }
    integral = true;
    if (peek(r) == '.') {
        ++r.index;
        integral = false;
        if (!is_digit(peek(r))) return fail_at_cursor(r, at_end(r) ? eof : Syntax::invalid_number);
        while (is_digit(peek(r))) ++r.index;
    }
    if (peek(r) == 'e' || peek(r) == 'E') {
        ++r.index;
        integral = false;
        if (peek(r) == '+' || peek(r) == '-') ++r.index;
        c = next(r);
        if (c < 0) return fail_after_read(r, eof);
        if (!is_digit(c)) return fail_after_read(r, Syntax::invalid_number);
        while (is_digit(peek(r))) ++r.index;
    }
    return true;
}

// The power of ten just above a literal's leading significant digit (1 for 1.5, -2 for 0.001),
// for telling an overflow from an underflow; far below zero for zero. Saturates far beyond
// the double range.
long long decimal_magnitude(std::string_view literal) {
    constexpr long long kFar = 1'000'000'000'000LL;
    std::size_t i = literal[0] == '-' ? 1 : 0;
    long long magnitude = 0;
    bool significant = false;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
        significant = significant || literal[i] != '0';
        if (significant) ++magnitude;
    }
    if (i < literal.size() && literal[i] == '.') {
        for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
            significant = significant || literal[i] != '0';
            if (!significant) --magnitude;
        }
    }
    if (!significant) return -kFar;  // zero, whatever the exponent
    long long exponent = 0;
    bool negative_exponent = false;
    if (i < literal.size()) {  // the exponent mark
        ++i;
        if (literal[i] == '+' || literal[i] == '-') negative_exponent = literal[i++] == '-';
        for (; i < literal.size(); ++i)
            exponent = std::min(kFar, exponent * 10 + (literal[i] - '0'));
    }
    return magnitude + (negative_exponent ? -exponent : exponent);
}

// A number literal as the nearest double (ties to even); nothing beyond the double range.
std::optional<double> literal_to_double(std::string_view literal) {
    double value = 0;
    const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (result.ec == std::errc{}) return value;
    // Out of range: too large, or so small that it rounds to zero.
    if (decimal_magnitude(literal) > 0) return std::nullopt;
    return literal[0] == '-' ? -0.0 : 0.0;
}

// Reads a number that is not skipped: 64-bit integers stay integers; everything else,
// -0 included, becomes a double.
bool read_number(Reader& r, Number& out) {
    const std::size_t start = r.index;
    bool integral = false;
    if (!scan_number(r, false, integral)) return false;
    const std::string_view literal = r.text.substr(start, r.index - start);
    const bool negative = literal[0] == '-';
    if (integral) {
        const std::string_view digits = literal.substr(negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        const auto result =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
        if (result.ec == std::errc{} && !negative) {
            out.kind = Number::Kind::unsigned_integer;
            out.unsigned_value = magnitude;
            return true;
        }
        if (result.ec == std::errc{} && magnitude != 0 && magnitude <= kNegativeLimit) {
            out.kind = Number::Kind::negative_integer;
            out.negative_value = magnitude == kNegativeLimit
                                     ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
            return true;
        }
    }
    const auto value = literal_to_double(literal);
    if (!value) return fail_after_read(r, Syntax::number_out_of_range);
    out.kind = Number::Kind::floating;
    out.floating_value = *value;
    return true;
}

// Nearest 32-bit float, ties to even; beyond its range the infinity of the sign.
float double_to_f32(double value) {
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
    if (value >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
    if (value <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

float number_to_f32(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            return static_cast<float>(n.unsigned_value);
        case Number::Kind::negative_integer:
            return static_cast<float>(n.negative_value);
        case Number::Kind::floating:
            break;
    }
    return double_to_f32(n.floating_value);
}

// Shortest decimal that reads back as `value`, always with a decimal point: plain between
// 1e-7 and 1e21, otherwise with an exponent ("1.0e300", "2.5e-8").
std::string floating_text(double value) {
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0 || (magnitude >= 1e-7 && magnitude < 1e21);
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    const std::string text(buffer.data(), result.ptr);
    if (plain) return text.find('.') == std::string::npos ? text + ".0" : text;
    const std::size_t mark = text.find('e');
    std::string mantissa = text.substr(0, mark);
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    std::string_view exponent = std::string_view(text).substr(mark + 1);
    const bool negative = exponent.front() == '-';
    exponent.remove_prefix(1);  // to_chars always writes the sign
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    return mantissa + "e" + (negative ? "-" : "") + std::string(exponent);
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            return "integer `" + std::to_string(n.unsigned_value) + "`";
        case Number::Kind::negative_integer:
            return "integer `" + std::to_string(n.negative_value) + "`";
        case Number::Kind::floating:
            break;
    }
    return "floating point `" + floating_text(n.floating_value) + "`";
}

// ---------------------------------------------------------------------------------------------
// Strings

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits after "\u".
bool read_hex4(Reader& r, unsigned& unit) {
    if (r.text.size() - r.index < 4) {
        r.index = r.text.size();
        return fail_after_read(r, Syntax::eof_string);
    }
    unit = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
        const int digit = hex_digit(r.text[r.index++]);
        valid = valid && digit >= 0;
        unit = unit * 16 + static_cast<unsigned>(std::max(digit, 0));
    }
    return valid || fail_after_read(r, Syntax::invalid_escape);
}

void append_utf8(std::string& out, unsigned code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

bool is_leading_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_trailing_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// After "\u" in a string that is read: one character, a surrogate pair joined.
bool read_unicode_escape(Reader& r, std::string& out) {
    unsigned first = 0;
    if (!read_hex4(r, first)) return false;
    if (is_trailing_surrogate(first)) return fail_after_read(r, Syntax::lone_leading_surrogate);
    if (!is_leading_surrogate(first)) {
        append_utf8(out, first);
        return true;
    }
    for (const char expected : {'\\', 'u'}) {
        const int c = next(r);
        if (c < 0) return fail_after_read(r, Syntax::eof_string);
        if (c != expected) return fail_after_read(r, Syntax::unexpected_end_of_hex_escape);
    }
    unsigned second = 0;
    if (!read_hex4(r, second)) return false;
    if (!is_trailing_surrogate(second)) return fail_after_read(r, Syntax::lone_leading_surrogate);
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
}

// The one-letter escapes and what they stand for; 0 for a letter that is none.
char simple_escape(int c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// Moves the cursor to the next double quote, backslash or control byte.
void skip_plain_bytes(Reader& r) {
    while (!at_end(r)) {
        const unsigned char c = static_cast<unsigned char>(r.text[r.index]);
        if (c == '"' || c == '\\' || c < 0x20) return;
        ++r.index;
    }
}

// After the opening quote of a string that is read: its decoded text, appended to `out`.
bool read_string(Reader& r, std::string& out) {
    for (;;) {
        const std::size_t start = r.index;
        skip_plain_bytes(r);
        out.append(r.text.substr(start, r.index - start));
        const int c = next(r);
        if (c < 0) return fail_after_read(r, Syntax::eof_string);
        if (c == '"') return true;
        if (c != '\\') return fail_after_read(r, Syntax::control_character);
        const int letter = next(r);
        if (letter < 0) return fail_after_read(r, Syntax::eof_string);
        if (letter == 'u') {
            if (!read_unicode_escape(r, out)) return false;
        } else if (const char meaning = simple_escape(letter)) {
            out += meaning;
        } else {
            return fail_after_read(r, Syntax::invalid_escape);
        }
    }
}

// After the opening quote of a skipped string: syntax only, surrogates not paired.
bool skip_string(Reader& r) {
    for (;;) {
        skip_plain_bytes(r);
        if (at_end(r)) return fail_after_read(r, Syntax::eof_string);
        if (r.text[r.index] == '"') {
            ++r.index;
            return true;
        }
        if (r.text[r.index] != '\\') return fail_after_read(r, Syntax::control_character);
        ++r.index;
        const int letter = next(r);
        if (letter < 0) return fail_after_read(r, Syntax::eof_string);
        unsigned ignored = 0;
        if (letter == 'u') {
            if (!read_hex4(r, ignored)) return false;
        } else if (simple_escape(letter) == 0) {
            return fail_after_read(r, Syntax::invalid_escape);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Values of the wrong kind, and skipped values

// The value at the cursor is of the wrong kind: takes it in (an array or object is not
// entered) and fails with "invalid type: <found>, expected <expected>".
bool fail_invalid_type(Reader& r, std::string_view expected) {
    std::string found;
    const int c = peek(r);
    if (c == 'n' || c == 't' || c == 'f') {
        ++r.index;
        const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
        if (!read_literal_rest(r, rest)) return false;
        found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == '"') {
        ++r.index;
        std::string text;
        if (!read_string(r, text)) return false;
        found = "string " + debug_quoted(text);
    } else if (starts_number(c)) {
        Number number;
        if (!read_number(r, number)) return false;
        found = describe_number(number);
    } else if (c == '[') {
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else {
        return fail_at_cursor(r, Syntax::expected_value);
    }
    return fail_after_read(r, "invalid type: " + found + ", expected " + std::string(expected));
}

bool read_colon(Reader& r) {
    skip_white_space(r);
    if (at_end(r)) return fail_at_cursor(r, Syntax::eof_object);
    if (peek(r) != ':') return fail_at_cursor(r, Syntax::expected_colon);
    ++r.index;
    return true;
}

// A literal, number or string at the cursor, checked for syntax only.
bool skip_scalar(Reader& r) {
    const int c = peek(r);
    if (c == 'n' || c == 't' || c == 'f') {
        ++r.index;
        return read_literal_rest(r, c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    }
    if (c == '"') {
        ++r.index;
        return skip_string(r);
    }
    if (starts_number(c)) {
        bool integral = false;
        return scan_number(r, true, integral);
    }
    return fail_at_cursor(r, Syntax::expected_value);
}

// A member name and its ":" inside a skipped object.
bool skip_member_name(Reader& r) {
    skip_white_space(r);
    if (at_end(r)) return fail_at_cursor(r, Syntax::eof_object);
    if (peek(r) != '"') return fail_at_cursor(r, Syntax::key_must_be_string);
    ++r.index;
    return skip_string(r) && read_colon(r);
}

// Any JSON value, checked for syntax only, walked without recursion: `open` holds the
// brackets still open, so the depth is bounded by memory alone.
bool skip_value(Reader& r) {
    std::vector<char> open;
    for (;;) {
        // A value begins here.
        skip_white_space(r);
        if (at_end(r)) return fail_at_cursor(r, Syntax::eof_value);
        bool after_value = true;
        if (peek(r) == '[' || peek(r) == '{') {
            open.push_back(r.text[r.index++]);
            after_value = false;
        } else if (!skip_scalar(r)) {
            return false;
        }
        // Close the brackets that end here; stop where the next element or member begins.
        for (;;) {
            if (open.empty()) return true;
            const bool in_array = open.back() == '[';
            skip_white_space(r);
            if (at_end(r)) {
                return fail_at_cursor(r, in_array ? Syntax::eof_list : Syntax::eof_object);
            }
            if (peek(r) == (in_array ? ']' : '}')) {
                ++r.index;
                open.pop_back();
                after_value = true;
                continue;
            }
            if (after_value) {
                if (peek(r) != ',') {
                    return fail_at_cursor(r, in_array ? Syntax::expected_comma_or_bracket
                                                      : Syntax::expected_comma_or_brace);
                }
                ++r.index;
            }
            break;
        }
        if (open.back() == '{' && !skip_member_name(r)) return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Arrays and objects that are read

// Steps into the array or object at the cursor, spending one level of the nesting budget.
bool enter(Reader& r) {
    if (--r.depth_budget == 0) return fail_at_cursor(r, Syntax::recursion_limit);
    ++r.index;
    return true;
}
void leave(Reader& r) {
    ++r.depth_budget;
}

// Skips white space; a value must begin here, so the end of the text fails.
bool value_follows(Reader& r) {
    skip_white_space(r);
    return !at_end(r) || fail_at_cursor(r, Syntax::eof_value);
}

enum class Next { item, end, failed };

// For a failure already recorded in the reader.
Next stopped(bool) {
    return Next::failed;
}

// Before the next element of an array: the cursor ends on the element or on the closing "]".
Next next_element(Reader& r, bool& first) {
    skip_white_space(r);
    if (at_end(r)) return stopped(fail_at_cursor(r, Syntax::eof_list));
    if (peek(r) == ']') return Next::end;
    if (!first) {
        if (peek(r) != ',') return stopped(fail_at_cursor(r, Syntax::expected_comma_or_bracket));
        ++r.index;
        skip_white_space(r);
    }
    first = false;
    if (at_end(r)) return stopped(fail_at_cursor(r, Syntax::eof_value));
    if (peek(r) == ']') return stopped(fail_at_cursor(r, Syntax::trailing_comma));
    return Next::item;
}

// After the last element of a fixed-length array: only its "]" may follow.
bool close_fixed_array(Reader& r) {
    skip_white_space(r);
    if (at_end(r)) return fail_at_cursor(r, Syntax::eof_list);
    if (peek(r) == ']') {
        ++r.index;
        return true;
    }
    if (peek(r) == ',') {
        ++r.index;
        skip_white_space(r);
        return fail_at_cursor(
            r, peek(r) == ']' ? Syntax::trailing_comma : Syntax::trailing_characters);
    }
    return fail_at_cursor(r, Syntax::trailing_characters);
}

// Too few elements: the closing "]" is under the cursor.
bool fail_length(Reader& r, std::size_t count, std::string_view expected) {
    ++r.index;
    return fail_after_read(
        r, "invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

// Before the next member of an object: reads its name, or stops on the closing "}".
Next next_member(Reader& r, bool& first, std::string& name) {
    skip_white_space(r);
    if (at_end(r)) return stopped(fail_at_cursor(r, Syntax::eof_object));
    if (peek(r) == '}') return Next::end;
    if (!first) {
        if (peek(r) != ',') return stopped(fail_at_cursor(r, Syntax::expected_comma_or_brace));
        ++r.index;
        skip_white_space(r);
    }
    first = false;
    if (at_end(r)) return stopped(fail_at_cursor(r, Syntax::eof_value));
    if (peek(r) == '"') {
        ++r.index;
        name.clear();
        return read_string(r, name) ? Next::item : Next::failed;
    }
    const Syntax code = peek(r) == '}' ? Syntax::trailing_comma : Syntax::key_must_be_string;
    return stopped(fail_at_cursor(r, code));
}

// ---------------------------------------------------------------------------------------------
// The fields

bool read_text(Reader& r, std::string& out) {
    if (!value_follows(r)) return false;
    if (peek(r) != '"') return fail_invalid_type(r, "a string");
    ++r.index;
    out.clear();
    return read_string(r, out);
}

bool read_bool(Reader& r, bool& out) {
    if (!value_follows(r)) return false;
    const int c = peek(r);
    if (c != 't' && c != 'f') return fail_invalid_type(r, "a boolean");
    ++r.index;
    out = c == 't';
    return read_literal_rest(r, out ? "rue" : "alse");
}

bool read_f32(Reader& r, float& out) {
    if (!value_follows(r)) return false;
    if (!starts_number(peek(r))) return fail_invalid_type(r, "f32");
    Number number;
    if (!read_number(r, number)) return false;
    out = number_to_f32(number);
    return true;
}

bool read_u8(Reader& r, std::uint8_t& out) {
    if (!value_follows(r)) return false;
    if (!starts_number(peek(r))) return fail_invalid_type(r, "u8");
    Number number;
    if (!read_number(r, number)) return false;
    if (number.kind == Number::Kind::floating) {
        return fail_after_read(r, "invalid type: " + describe_number(number) + ", expected u8");
    }
    if (number.kind == Number::Kind::negative_integer || number.unsigned_value > 255) {
        return fail_after_read(r, "invalid value: " + describe_number(number) + ", expected u8");
    }
    out = static_cast<std::uint8_t>(number.unsigned_value);
    return true;
}

bool read_color(Reader& r, ShadowColor& out) {
    constexpr std::string_view kExpected = "an array of length 4";
    if (!value_follows(r)) return false;
    if (peek(r) != '[') return fail_invalid_type(r, kExpected);
    if (!enter(r)) return false;
    bool first = true;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Next next = next_element(r, first);
        if (next == Next::failed) return false;
        if (next == Next::end) return fail_length(r, i, kExpected);
        if (!read_u8(r, out[i])) return false;
    }
    leave(r);
    return close_fixed_array(r);
}

// ---------------------------------------------------------------------------------------------
// The records: an object with named members, or an array in field order

struct RecordShape {
    std::string_view name;        // as messages name the record
    std::string_view array_form;  // as messages name its array form
    std::span<const std::string_view> fields;
};

// `read_field(r, i)` reads the value of field i at the cursor.
template <class ReadField>
bool read_record(Reader& r, const RecordShape& shape, ReadField read_field) {
    if (!value_follows(r)) return false;
    if (peek(r) == '[') {
        if (!enter(r)) return false;
        bool first = true;
        for (std::size_t field = 0; field < shape.fields.size(); ++field) {
            const Next next = next_element(r, first);
            if (next == Next::failed) return false;
            if (next == Next::end) return fail_length(r, field, shape.array_form);
            if (!read_field(r, field)) return false;
        }
        leave(r);
        return close_fixed_array(r);
    }
    if (peek(r) != '{') return fail_invalid_type(r, shape.name);
    if (!enter(r)) return false;
    std::vector<bool> seen(shape.fields.size());
    bool first = true;
    std::string name;
    for (;;) {
        const Next next = next_member(r, first, name);
        if (next == Next::failed) return false;
        if (next == Next::end) break;
        const auto found = std::find(shape.fields.begin(), shape.fields.end(), name);
        if (found == shape.fields.end()) {
            if (!read_colon(r) || !skip_value(r)) return false;
            continue;
        }
        const auto field = static_cast<std::size_t>(found - shape.fields.begin());
        if (seen[field]) {
            skip_white_space(r);
            return fail_after_read(r, "duplicate field `" + name + "`");
        }
        seen[field] = true;
        if (!read_colon(r) || !read_field(r, field)) return false;
    }
    leave(r);
    ++r.index;  // the closing "}"
    for (std::size_t field = 0; field < shape.fields.size(); ++field) {
        if (!seen[field]) {
            return fail_after_read(r, "missing field `" + std::string(shape.fields[field]) + "`");
        }
    }
    return true;
}

constexpr std::array<std::string_view, 8> kEffectsFields = {
    "mode",
    "rounded_corners",
    "corner_radius",
    "drop_shadow",
    "shadow_blur_radius",
    "shadow_offset_x",
    "shadow_offset_y",
    "shadow_color",
};
constexpr std::array<std::string_view, 1> kConfigFields = {"screenshot"};

bool read_effects(Reader& r, EffectsConfig& out) {
    const RecordShape shape{"struct EffectsConfig", "struct EffectsConfig with 8 elements",
                            kEffectsFields};
    return read_record(r, shape, [&out](Reader& reader, std::size_t field) {
        switch (field) {
            case 0:
                return read_text(reader, out.mode);
            case 1:
                return read_bool(reader, out.rounded_corners);
            case 2:
                return read_f32(reader, out.corner_radius);
            case 3:
                return read_bool(reader, out.drop_shadow);
            case 4:
                return read_f32(reader, out.shadow_blur_radius);
            case 5:
                return read_f32(reader, out.shadow_offset_x);
            case 6:
                return read_f32(reader, out.shadow_offset_y);
            default:
                return read_color(reader, out.shadow_color);
        }
    });
}

bool read_config(Reader& r, Config& out) {
    const RecordShape shape{"struct Config", "struct Config with 1 element", kConfigFields};
    return read_record(r, shape, [&out](Reader& reader, std::size_t) {
        return read_effects(reader, out.screenshot);
    });
}

}  // namespace

Result<Config> parse_config_json(std::string_view text) {
    Reader reader;
    reader.text = text;
    Config config;
    bool ok = read_config(reader, config);
    if (ok) {
        skip_white_space(reader);
        ok = at_end(reader) || fail_at_cursor(reader, Syntax::trailing_characters);
    }
    if (!ok) return error_message(std::move(reader.failure));
    return config;
}

}  // namespace morvex
