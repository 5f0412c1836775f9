/*
 * Checks, decodes, repairs and quotes UTF-8. One scanner judges the bytes at a position and
 * answers with a signed length: positive for a valid sequence, negative for an invalid prefix.
 * Decoding, validation and repair act on that sign, and as the length is not zero, their loops
 * move forward. Quoting looks at bytes directly and does not validate them.
 */
#include "front_end/base/utf8.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace morvex {
namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or the length of the
// maximal invalid prefix (at least 1) negated.
int sequence_length(std::string_view bytes, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t b0 = at(i);
    if (b0 < 0x80) return 1;
    int need;
    // Bounds for the second byte only; the lead byte may narrow them.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // A lower second byte would be an overlong form of a code point below U+0800.
        if (b0 == 0xE0) lo = 0xA0;
        // Stops short of the surrogates, which begin at U+D800.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        // A higher second byte would pass U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 and above cannot start a sequence.
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // The k bytes before this one fit, so they form the invalid prefix and the byte at k is
        // scanned afresh: E2 82 41 gives -2, and 41 is then read as a letter.
        if (i + k >= bytes.size()) return -k;
        const std::uint8_t b = at(i + k);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return -k;
    }
    return need + 1;
}

}  // namespace

std::optional<Utf8Sequence> first_sequence(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const int n = sequence_length(bytes, 0);
    if (n < 0) return std::nullopt;
    const auto at = [&](int k) { return static_cast<std::uint8_t>(bytes[k]); };
    static constexpr std::uint8_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
    // The mask keeps the lead byte's payload, and each later byte adds six bits: E2 82 AC goes 2,
    // 0x82, 0x20AC.
    char32_t code = at(0) & kLeadBits[n - 1];
    for (int k = 1; k < n; ++k) code = (code << 6) | (at(k) & 0x3F);
    return Utf8Sequence{code, static_cast<std::size_t>(n)};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_length(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            // Three bytes may replace a single one, so the output can outgrow the reservation.
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

namespace {

std::string unicode_escape(unsigned code_point) {
    std::array<char, 8> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), code_point, 16);
    return "\\u{" + std::string(digits.data(), result.ptr) + "}";
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Zero at the end of the text lies outside the C1 range tested below.
        const unsigned char after = i + 1 < text.size() ? text[i + 1] : 0;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += unicode_escape(c);
                } else if (c == 0xC2 && after >= 0x80 && after <= 0x9F) {  // U+0080 to U+009F
                    // After C2 the second byte equals the code point: C2 85 is U+0085.
                    out += unicode_escape(after);
                    ++i;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace morvex
