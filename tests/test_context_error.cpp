/*
 * Checks how a chain of error messages is rendered, how UTF-8 bytes are judged, repaired and
 * decoded, and how a failure travels out of nested calls. Expected texts are written out in full,
 * so a change in indentation, numbering or joining shows up as a mismatch. The error chain and
 * propagation tests meet in one_line, which flattens a chain into one string to compare.
 */
#include <gtest/gtest.h>

#include "front_end/base/context_error.hpp"
#include "front_end/base/utf8.hpp"

namespace morvex {
namespace {

ContextError chain(std::vector<std::string> messages) {
    return ContextError{std::move(messages)};
}

TEST(ContextErrorForms, ReportAndOneLine) {
    struct Case {
        std::vector<std::string> messages;
        // A lone message stands as it is, a single cause gets a plain four-space indent, and two
        // or more causes are numbered from 0.
        std::string report;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"Missing --image <path>"}, "Missing --image <path>", "Missing --image <path>"},
        {{"Failed to load config", "Could not determine HOME directory"},
         "Failed to load config\n\nCaused by:\n    Could not determine HOME directory",
         "Failed to load config: Could not determine HOME directory"},
        {{"Failed to load config", "Failed to read config at /h/.config/morvex/config.json",
          "No such file or directory (os error 2)"},
         "Failed to load config\n\nCaused by:\n"
         "    0: Failed to read config at /h/.config/morvex/config.json\n"
         "    1: No such file or directory (os error 2)",
         "Failed to load config: Failed to read config at /h/.config/morvex/config.json: No such "
         "file or directory (os error 2)"},
        // Line breaks: none in the outermost, seven spaces after numbered, four after single.
        {{"Unknown argument: a\nb"}, "Unknown argument: a\nb", "Unknown argument: a\nb"},
        {{"top", "one\ntwo\n"}, "top\n\nCaused by:\n    one\n    two\n    ", "top: one\ntwo\n"},
        {{"top\nx", "a\nb", "c"},
         "top\nx\n\nCaused by:\n    0: a\n       b\n    1: c",
         "top\nx: a\nb: c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(report_form(chain(c.messages)), c.report);
        EXPECT_EQ(one_line(chain(c.messages)), c.line);
    }
}

// The indices run from 0 to 10, so only the last has two digits: right-aligned in five columns, 9
// has four spaces before it and 10 has three.
TEST(ContextErrorForms, ElevenCausesAlignNumbersInFieldOfFive) {
    std::vector<std::string> messages = {"top"};
    for (int i = 0; i < 11; ++i) {
        messages.emplace_back(1, 'm');
        messages.back().append(std::to_string(i));
    }
    const std::string report = report_form(chain(messages));
    EXPECT_NE(report.find("\n    0: m0\n"), std::string::npos);
    EXPECT_NE(report.find("\n    9: m9\n"), std::string::npos);
    EXPECT_TRUE(report.ends_with("\n   10: m10"));
}

TEST(ContextErrorForms, ContextStacksOutermostFirst) {
    // Each with_context call puts its message outside the chain it is given, so the call written
    // outermost is printed first.
    ContextError e = with_context(with_context(error_message("inner"), "middle"), "outer");
    EXPECT_EQ(one_line(e), "outer: middle: inner");
}

TEST(OsErrorText, CLibraryTextThenNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(21), "Is a directory (os error 21)");
    EXPECT_EQ(os_error_text(32), "Broken pipe (os error 32)");
}

TEST(Utf8, ValidityAndLossyRepair) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xE9"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(lossy_utf8("a\xE9z"), "a\xEF\xBF\xBDz");
    // A truncated sequence is one replacement; a bad continuation ends it.
    EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
    // The literal is split because a hex escape takes in every hex digit that follows, and the A
    // would become part of it.
    EXPECT_EQ(lossy_utf8("\xF0\x9F"
                         "A"),
              "\xEF\xBF\xBD"
              "A");
    EXPECT_EQ(lossy_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The first sequence's code point and length, at each edge of the well-formed ranges; what
// follows it does not count.
TEST(Utf8, FirstSequenceDecodesOnlyWellFormedOnes) {
    struct Case {
        // Passed on as a bare pointer, so the text ends at its first NUL and no row can hold
        // U+0000.
        const char* bytes;
        char32_t code_point;  // 0 with length 0: none
        std::size_t length;
    };
    // Neighbouring rows sit on both sides of a limit: E0 A0 80 gives 0x20 << 6 = 0x800, while E0
    // 9F BF would give 0x7FF, which two bytes can already hold.
    const Case cases[] = {
        {"A\xFF", U'A', 1},
        {"\x7F", 0x7F, 1},
        {"\xC2\x80", 0x80, 2},
        {"\xDF\xBF!", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xED\x9F\xBF", 0xD7FF, 3},
        {"\xEE\x80\x80", 0xE000, 3},
        {"\xE3\x80\x80\x80", 0x3000, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"", 0, 0},
        {"\x80", 0, 0},              // a continuation byte
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xE3\x80", 0, 0},  // cut short
        {"\xE3\x80"
         "A",
         0, 0},  // a bad continuation
    };
    for (const Case& c : cases) {
        const std::optional<Utf8Sequence> first = first_sequence(c.bytes);
        ASSERT_EQ(first.has_value(), c.length != 0) << debug_quoted(c.bytes);
        // Rows that expect no sequence end here, as there are no fields to compare.
        if (!first) continue;
        EXPECT_EQ(first->code_point, c.code_point) << debug_quoted(c.bytes);
        EXPECT_EQ(first->length, c.length) << debug_quoted(c.bytes);
    }
}

// A named Result or a call's: the failure comes back with its messages, a success passes on
// with its value untouched.
Result<int> halve(int n) {
    if (n % 2 != 0) return with_context(error_message("odd"), "Cannot halve " + std::to_string(n));
    return n / 2;
}

Result<std::string> quarter_of(int n) {
    Result<int> half = halve(n);
    // Has to come before half.value(), which is there to read only once the failure has been
    // returned.
    MORVEX_TRY(half);
    // Only the failure matters here, as the value is dropped and worked out again below. For 6,
    // half holds 3 and halve(3) fails.
    MORVEX_TRY(halve(half.value()));
    return std::to_string(half.value() / 2);
}

TEST(Try, ReturnsTheFailureAndKeepsASuccess) {
    EXPECT_EQ(quarter_of(8).value(), "2");
    const Result<std::string> first = quarter_of(3);
    ASSERT_FALSE(first);
    EXPECT_EQ(one_line(first.error()), "Cannot halve 3: odd");
    const Result<std::string> second = quarter_of(6);
    ASSERT_FALSE(second);
    // The same text as for 3, though it fails one step later: 6 halves to 3 first, and the message
    // names the odd number.
    EXPECT_EQ(one_line(second.error()), "Cannot halve 3: odd");
}

}  // namespace
}  // namespace morvex
