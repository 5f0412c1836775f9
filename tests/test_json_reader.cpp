/*
 * Feeds JSON texts to parse_config_json and checks both sides of its contract: the EffectsConfig
 * values it stores, and the exact wording, line and column of the message when it refuses a text.
 * Most tests build a text from shared fragments of known length and pass it through accepted,
 * outcome or a table given to expect_messages. Because the fragments have fixed byte counts, a
 * row's expected column can be worked out by adding the length of its tail. The later tests cut,
 * mutate or borrow whole texts to check the same contract more broadly. The shared strings are
 * constants and the tests keep no state between them, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "front_end/settings/json_reader.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

// The reader's one message, or "<accepted>".
std::string outcome(const std::string& text) {
    const auto result = parse_config_json(text);
    if (result) return "<accepted>";
    // A refusal must carry exactly one message, so the reader has to stop at the first problem and
    // not collect several. The expectation is not fatal and prints the text, which identifies the
    // row in a long table.
    EXPECT_EQ(result.error().messages.size(), 1u) << text;
    return result.error().messages.front();
}

// Records a failure with the reader's message if the text is refused, then hands back default
// settings. The caller's own checks therefore still run and still report, and the test does not
// stop at the first bad text.
EffectsConfig accepted(const std::string& text) {
    const auto result = parse_config_json(text);
    EXPECT_TRUE(result.ok()) << text << "\n" << (result ? "" : result.error().messages[0]);
    return result ? result.value().screenshot : EffectsConfig{};
}

// One row of a message table. The text is often cut off on purpose, right after the byte that
// should trigger the message, which shows that the reader reports it without looking further
// ahead.
struct Case {
    std::string text;
    std::string message;  // with its position
};

// The comparison is on the whole string, so a change of one column or one back-quote in the reader
// breaks a row. A row may also expect "<accepted>", since outcome returns that for a good text.
void expect_messages(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.message) << "text: " << c.text;
}

// These prefixes are left open so that a row only adds the tail it is about. The expected column
// is the prefix length plus the offset in the tail: kAtRadius has 27 bytes, so in kAtRadius + "01"
// the offending second digit is at column 29. Changing any byte here shifts the expected columns
// of a great many rows.
const std::string kRoot = R"({"screenshot":)";                               // 14 bytes
// The array form carries no names, so position decides the field: mode, rounded_corners,
// corner_radius, drop_shadow, shadow_blur_radius, shadow_offset_x, shadow_offset_y, shadow_color.
// The values equal those in the example file, which lets one check serve both forms.
const std::string kEffects = R"(["auto",true,12,true,20,0,8,[0,0,0,128]])";  // 40 bytes
const std::string kComplete = kRoot + kEffects + "}";
const std::string kAtRadius = kRoot + R"(["auto",true,)";                // the radius at column 28
const std::string kAtColor = kRoot + R"(["auto",true,12,true,20,0,8,)";  // the colour at 43

const std::string& kExampleFile = testing::kExampleSettings;

// Works on its own copy, so the shared example stays intact. If the part is not found, the
// expectation reports it and erase then throws std::out_of_range for npos, so the test cannot go
// on with an unchanged text.
std::string without(std::string text, const std::string& part) {
    const auto at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    return text.erase(at, part.size());
}

std::string replaced(std::string text, const std::string& part, const std::string& by) {
    const auto at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    return text.replace(at, part.size(), by);
}

// The floats are compared exactly, which is sound because 12, 20, 0 and 8 have exact float
// representations.
void expect_example_settings(const EffectsConfig& s) {
    EXPECT_EQ(s.mode, "auto");
    EXPECT_TRUE(s.rounded_corners);
    EXPECT_EQ(s.corner_radius, 12.0f);
    EXPECT_TRUE(s.drop_shadow);
    EXPECT_EQ(s.shadow_blur_radius, 20.0f);
    EXPECT_EQ(s.shadow_offset_x, 0.0f);
    EXPECT_EQ(s.shadow_offset_y, 8.0f);
    // The outer parentheses are required: the preprocessor does not treat braces as grouping, so
    // without them the commas would split the colour into extra macro arguments.
    EXPECT_EQ(s.shadow_color, (ShadowColor{0, 0, 0, 128}));
}

// ---------------------------------------------------------------------------------------------

TEST(JsonReaderForms, ObjectAndBothArrayFormsGiveTheSameSettings) {
    expect_example_settings(accepted(kExampleFile));
    expect_example_settings(
        accepted(R"({"screenshot": ["auto", true, 12, true, 20, 0, 8, [0, 0, 0, 128]]})"));
    // Here the root is an array too. It has a single element, the screenshot, which is again in
    // array form.
    expect_example_settings(accepted(R"([["auto", true, 12, true, 20, 0, 8, [0, 0, 0, 128]]])"));
    // Members in any order; white space of all four kinds around every token.
    expect_example_settings(accepted(
        " \t\r\n{ \"screenshot\" :\r\n{\"shadow_color\":[ 0 ,0,0 , 128 ],\"shadow_offset_y\":8,"
        "\"shadow_offset_x\":0,\"shadow_blur_radius\":20,\"drop_shadow\":true,"
        "\"corner_radius\":12,\"rounded_corners\":true,\"mode\":\"auto\"}\t}\n\n "));
}

TEST(JsonReaderForms, OtherMembersAreSkippedWhateverTheyHold) {
    // One hundred thousand nested arrays, 200000 bytes in all. A reader that used a stack frame
    // for each open bracket would risk running out of stack here, so skipping has to track depth
    // in another way.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Skipped values are held to JSON grammar but not to the limits of a stored field. 1e999 would
    // be out of range as a radius, and the lone surrogates would be refused in mode, yet both pass
    // here. A name repeated inside a skipped object is no error either.
    const std::vector<std::string> skipped = {
        "1e999",
        "-0.0e-999",
        "\"\\uDFAA lone \\uD800 surrogates\"",
        "null",
        "[true, false, {}]",
        R"({"a": {"b": [1, {"c": "\"\\\/\b\f\n\r\t\u00e9"}]}, "a": 2})",
        deep,
        R"({"mode": 1, "screenshot": 2})",  // names of fields mean nothing inside a skipped value
    };
    for (const std::string& value : skipped) {
        // The unknown member stands both before and after the screenshot, under the same name.
        // Skipping must stop exactly at the end of the value, or the real member that follows
        // would be misread.
        expect_example_settings(accepted(R"({"x": )" + value + R"(, "screenshot": )" + kEffects +
                                         R"(, "x": )" + value + "}"));
        // The same values again one level down, among the named settings, where an unknown member
        // must be skipped just as at the root.
        expect_example_settings(
            accepted(replaced(kExampleFile, R"("mode")", R"("other": )" + value + R"(, "mode")")));
    }
    // Names are compared after decoding, byte for byte and case-sensitively.
    EXPECT_EQ(
        accepted(R"({"scr\u0065enshot": ["\u0061uto", true, 12, true, 20, 0, 8, [0, 0, 0, 128]]})")
            .mode,
        "auto");
    expect_example_settings(accepted(replaced(kExampleFile, R"("mode")", R"("\u006dode")")));
    // "Mode" is taken for an unknown member and skipped. The absence of mode is noticed only when
    // the object closes, so the message points at that brace and not at the misspelt name.
    EXPECT_EQ(outcome(replaced(kExampleFile, R"("mode")", R"("Mode")")),
              "missing field `mode` at line 11 column 3");
}

TEST(JsonReaderForms, ModeIsStoredDecoded) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("")", ""},
        {R"("\u0061uto")", "auto"},
        {R"(" auto ")", " auto "},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
        {R"("\ud83d\uDE00")", "\xF0\x9F\x98\x80"},
        {"\"\xC3\xA9 raw\"", "\xC3\xA9 raw"},
        {R"("\u0000")", std::string(1, '\0')},
    };
    for (const auto& [written, stored] : cases) {
        EXPECT_EQ(accepted(kRoot + "[" + written + R"(,true,12,true,20,0,8,[0,0,0,128]]})").mode,
                  stored)
            << written;
    }
}

TEST(JsonReaderNumbers, FloatFieldsRoundToNearestEven) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Floats of this size are 2 apart, so 16777217 lies midway between 16777216 and 16777218 and
    // goes to the one with the even significand; 16777219 goes up to 16777220 for the same reason.
    // The long row near 3.4e38 is midway between the largest float and 2^128, so it becomes
    // infinity, while the slightly smaller 3.40282356779733e38 stays finite. Overflowing a float
    // is no error, and neither is underflow: 1e39 gives infinity and 1e-50 gives zero.
    const std::vector<std::pair<std::string, float>> cases = {
        {"12", 12.0f},
        {"12.0", 12.0f},
        {"1.2e1", 12.0f},
        {"120E-1", 12.0f},
        {"16777217", 16777216.0f},  // u64 tie goes to even
        {"16777219", 16777220.0f},
        {"-16777217", -16777216.0f},
        {"18446744073709551615", 0x1p64f},
        {"-9223372036854775808", -0x1p63f},
        {"18446744073709551616", 0x1p64f},  // beyond u64: through double
        {"0.1", 0.1f},
        {"1e39", inf},
        {"-1e39", -inf},
        {"3.4028234663852886e38", std::numeric_limits<float>::max()},
        {"3.40282356779733e38", std::numeric_limits<float>::max()},
        {"340282356779733661637539395458142568448", inf},  // the tie goes to even
        {"3.4028236e38", inf},
        {"1e-45", std::numeric_limits<float>::denorm_min()},
        {"1e-50", 0.0f},
        {"1e-400", 0.0f},
        {"1e-99999999999999999999", 0.0f},
        {"0e99999999999", 0.0f},
        {"0.000000000000000000000000000000000000000000000001e48", 1.0f},
    };
    for (const auto& [written, value] : cases) {
        const float got =
            accepted(kAtRadius + written + ",true,20,0,8,[0,0,0,128]]}").corner_radius;
        // Comparing the bit patterns tells 0.0 from -0.0, which an ordinary float comparison would
        // treat as equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(value))
            << written << " gave " << got;
    }
    // The sign of a zero must survive, even for "-0", which is written like an integer, and for
    // -1e-50, which becomes zero only by rounding. The equality test alone would pass for +0.0,
    // hence signbit.
    for (const std::string negative_zero : {"-0", "-0.0", "-1e-50", "-0e5"}) {
        const float got =
            accepted(kAtRadius + negative_zero + ",true,20,0,8,[0,0,0,128]]}").corner_radius;
        EXPECT_TRUE(got == 0.0f && std::signbit(got)) << negative_zero;
    }
    // The other three float fields follow the same rule.
    const EffectsConfig s = accepted(kAtRadius + "1,true,16777217,-1e39,1e-50,[0,0,0,128]]}");
    EXPECT_EQ(s.shadow_blur_radius, 16777216.0f);
    EXPECT_EQ(s.shadow_offset_x, -inf);
    EXPECT_EQ(s.shadow_offset_y, 0.0f);
}

TEST(JsonReaderNumbers, ShadowColorReadsAllFourElements) {
    // The four numbers differ, so swapped elements would show, and they include 0 and 255, the two
    // ends of the range for an element.
    EXPECT_EQ(accepted(kAtColor + "[255, 0, 17, 254]]}").shadow_color,
              (ShadowColor{255, 0, 17, 254}));
    EXPECT_EQ(accepted(kAtColor + "[1,2,3,0]]}").shadow_color, (ShadowColor{1, 2, 3, 0}));
}

// ---------------------------------------------------------------------------------------------
// Syntax messages: every row, with the position that it names.

TEST(JsonReaderSyntax, EndOfTextMessages) {
    expect_messages({
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
        {kRoot, "EOF while parsing a value at line 1 column 14"},
        {kRoot + R"(["auto",)", "EOF while parsing a value at line 1 column 22"},
        {kRoot + R"({"mode":"a",)", "EOF while parsing a value at line 1 column 26"},
        {kRoot + R"(["auto",t)", "EOF while parsing a value at line 1 column 23"},
        {kAtRadius + "-", "EOF while parsing a value at line 1 column 28"},
        {kAtRadius + "1.", "EOF while parsing a value at line 1 column 29"},
        {kAtRadius + "1e", "EOF while parsing a value at line 1 column 29"},
        {kAtRadius + "1e-", "EOF while parsing a value at line 1 column 30"},
        {R"({"x":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},

        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"screenshot")", "EOF while parsing an object at line 1 column 13"},
        {kRoot + R"({"mode":"a")", "EOF while parsing an object at line 1 column 25"},
        {R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
        {R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},

        {"[", "EOF while parsing a list at line 1 column 1"},
        {kRoot + R"(["auto")", "EOF while parsing a list at line 1 column 21"},
        {kRoot + R"(["auto",true,12,true,20,0,8,[0,0,0,128])",
         "EOF while parsing a list at line 1 column 53"},
        {kAtColor + "[0,0", "EOF while parsing a list at line 1 column 46"},
        {"[" + kEffects, "EOF while parsing a list at line 1 column 41"},
        {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},

        {R"({"scr)", "EOF while parsing a string at line 1 column 5"},
        {kRoot + R"({"mode":"a\)", "EOF while parsing a string at line 1 column 25"},
        {kRoot + R"({"mode":"\u12)", "EOF while parsing a string at line 1 column 27"},
        {kRoot + R"({"mode":"\u12"})", "invalid escape at line 1 column 29"},
        {kRoot + R"({"mode":"\uD800)", "EOF while parsing a string at line 1 column 29"},
        {kRoot + R"({"mode":"\uD800\)", "EOF while parsing a string at line 1 column 30"},
        {R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
        {R"({"x":"\u12)", "EOF while parsing a string at line 1 column 10"},
    });
}

TEST(JsonReaderSyntax, PunctuationMessages) {
    // The column is normally that of the offending byte, after any white space: in {"screenshot" 1
    // the digit is byte 15. A comma before a closing bracket reads differently by path. The
    // settings report "trailing comma" at the bracket, while a skipped array says "expected value"
    // and a skipped object "key must be a string". Surplus elements in a fixed-length array count
    // as "trailing characters", the same wording as for text after the root value.
    expect_messages({
        {R"({"screenshot" 1)", "expected `:` at line 1 column 15"},
        {kRoot + R"({"mode"})", "expected `:` at line 1 column 22"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},

        {replaced(kExampleFile, R"("auto",)", R"("auto")"),
         "expected `,` or `}` at line 4 column 5"},
        {kRoot + R"({"mode":"a" 1}})", "expected `,` or `}` at line 1 column 27"},
        {R"({"x":1 "screenshot")", "expected `,` or `}` at line 1 column 8"},
        {R"({"x":{"a":1]})", "expected `,` or `}` at line 1 column 12"},

        {kRoot + R"(["auto" true)", "expected `,` or `]` at line 1 column 23"},
        {kAtColor + "[0 0", "expected `,` or `]` at line 1 column 46"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":[1})", "expected `,` or `]` at line 1 column 8"},

        {kRoot + R"(["auto",tru )", "expected ident at line 1 column 26"},
        {kRoot + R"(["auto",trUe)", "expected ident at line 1 column 25"},
        {kRoot + R"({"mode":nul}})", "expected ident at line 1 column 26"},
        {R"({"x":fals})", "expected ident at line 1 column 10"},

        {"\xEF\xBB\xBF" + kComplete, "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"]", "expected value at line 1 column 1"},
        {kRoot + R"(["auto",+1)", "expected value at line 1 column 23"},
        {kRoot + "[,", "expected value at line 1 column 16"},
        {kAtRadius + ".5", "expected value at line 1 column 28"},
        {R"({"x":.5})", "expected value at line 1 column 6"},
        {R"({"x":[1,]})", "expected value at line 1 column 9"},
        {R"({"x":]})", "expected value at line 1 column 6"},
        {R"({"x":[}})", "expected value at line 1 column 7"},
        {R"({"x":/*c*/1})", "expected value at line 1 column 6"},

        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{'screenshot':1}", "key must be a string at line 1 column 2"},
        {kRoot + R"({"mode":"a",1}})", "key must be a string at line 1 column 27"},
        {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
        {R"({"x":{]})", "key must be a string at line 1 column 7"},

        {kRoot + R"({"mode":"a",}})", "trailing comma at line 1 column 27"},
        {kRoot + R"(["auto",])", "trailing comma at line 1 column 23"},
        {kRoot + kEffects + ",}", "trailing comma at line 1 column 56"},
        {kRoot + R"(["auto",true,12,true,20,0,8,[0,0,0,128],])",
         "trailing comma at line 1 column 55"},
        {kAtColor + "[0,0,0,0,]", "trailing comma at line 1 column 52"},
        {kAtColor + "[0,0,0,0 , \n ]", "trailing comma at line 2 column 2"},
        {"[" + kEffects + ",]", "trailing comma at line 1 column 43"},

        {kComplete + " x", "trailing characters at line 1 column 57"},
        {kComplete + " {}", "trailing characters at line 1 column 57"},
        {kComplete + "\n\n// note", "trailing characters at line 3 column 1"},
        {"[" + kEffects + " 1]", "trailing characters at line 1 column 43"},
        {"[" + kEffects + ",1]", "trailing characters at line 1 column 43"},
        {"[" + kEffects + ",", "trailing characters at line 1 column 42"},
        {kRoot + R"(["auto",true,12,true,20,0,8,[0,0,0,128],9]})",
         "trailing characters at line 1 column 55"},
        {kRoot + R"(["auto",true,12,true,20,0,8,[0,0,0,128]x)",
         "trailing characters at line 1 column 54"},
        {kAtColor + "[0,0,0,0,0]", "trailing characters at line 1 column 52"},
        {kAtColor + "[0,0,0,0 x", "trailing characters at line 1 column 52"},
        {kAtColor + "[0,0,0,0,", "trailing characters at line 1 column 51"},
    });
    // White space after the root value is not trailing text, including carriage returns and blank
    // lines.
    EXPECT_EQ(outcome(kExampleFile + " \t\r\n\n"), "<accepted>");
}

TEST(JsonReaderSyntax, NumberMessages) {
    // A 401-digit integer exceeds the range of a double. After the 27 bytes of kAtRadius its last
    // digit is at column 428, which is where the message points.
    const std::string many_digits = "1" + std::string(400, '0');
    // "invalid number" points at the byte that breaks the grammar, and "number out of range" at
    // the last byte of the number. Out of range means beyond double, not beyond float: 1e39 is
    // accepted as infinity but 1e309 is refused. Both checks come before the type check, so 1e400
    // in the place of mode is reported for its size and not for being a number.
    expect_messages({
        {kAtRadius + "01", "invalid number at line 1 column 29"},
        {kAtRadius + "-a", "invalid number at line 1 column 29"},
        {kAtRadius + "1.a", "invalid number at line 1 column 30"},
        {kAtRadius + "1ex", "invalid number at line 1 column 30"},
        {kAtRadius + "1e+x", "invalid number at line 1 column 31"},
        {kRoot + "[-x", "invalid number at line 1 column 17"},  // a number of the wrong kind too
        {R"({"x":-01})", "invalid number at line 1 column 8"},
        {R"({"x":2.})", "invalid number at line 1 column 8"},
        {R"({"x":-)", "invalid number at line 1 column 6"},  // skipped: at the end of text as well
        {R"({"x":1.)", "invalid number at line 1 column 7"},
        {R"({"x":1e)", "invalid number at line 1 column 7"},
        {R"({"x":1E-)", "invalid number at line 1 column 8"},

        {kAtRadius + "1e309", "number out of range at line 1 column 32"},
        {kAtRadius + "-1e309,", "number out of range at line 1 column 33"},
        {kAtRadius + "1e99999999999999999999", "number out of range at line 1 column 49"},
        {kAtRadius + many_digits + ",", "number out of range at line 1 column 428"},
        {kRoot + "[1e400]", "number out of range at line 1 column 20"},
        {kAtColor + "[0,0,0,1e309]", "number out of range at line 1 column 54"},
    });
}

TEST(JsonReaderSyntax, StringMessages) {
    expect_messages({
        {kRoot + R"({"mode":"\x")", "invalid escape at line 1 column 25"},
        {kRoot + R"({"mode":"\U0041")", "invalid escape at line 1 column 25"},
        {kRoot + R"({"mode":"\u12G4")", "invalid escape at line 1 column 29"},
        {kRoot + R"({"mode":"\uD800\u12G4")", "invalid escape at line 1 column 35"},
        {R"({"\q":1})", "invalid escape at line 1 column 4"},
        {R"({"x":"\a"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\uZZZZ"})", "invalid escape at line 1 column 12"},

        {kRoot + "{\"mode\":\"a\tb\"}}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
        {kRoot + "{\"mode\":\"a\r\nb\"}}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
        {kRoot + "{\"mode\":\"a\nb\"}}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {kRoot + std::string("{\"mode\":\"a\0b\"}}", 15),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
        {"{\"scr\neenshot\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Inside a skipped value the position is the byte before.
        {"{\"x\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"x\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"x\":[\"\n\"]}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},

        {kRoot + R"({"mode":"\uDC00")", "lone leading surrogate in hex escape at line 1 column 29"},
        {kRoot + R"({"mode":"\uD800\u0041")",
         "lone leading surrogate in hex escape at line 1 column 35"},
        {kRoot + R"({"mode":"\uDBFF\uDBFF")",
         "lone leading surrogate in hex escape at line 1 column 35"},
        {R"({"\uDFFF":1})", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"({"x":1,"\uD800":1})", "unexpected end of hex escape at line 1 column 15"},

        {kRoot + R"({"mode":"\uD800x")", "unexpected end of hex escape at line 1 column 30"},
        {kRoot + R"({"mode":"\uD800")", "unexpected end of hex escape at line 1 column 30"},
        {kRoot + R"({"mode":"\uD800\n")", "unexpected end of hex escape at line 1 column 31"},
    });
}

// ---------------------------------------------------------------------------------------------
// Messages of the records

TEST(JsonReaderRecords, MissingAndDuplicateFields) {
    const std::string no_color =
        replaced(without(kExampleFile, "    \"shadow_color\": [0, 0, 0, 128]\n"), "8,\n", "8\n");
    // Of several missing fields the first in field order is named, at the closing brace: without
    // both mode and shadow_color, the message is about mode. A duplicate is reported from its name
    // alone, before its colon or value is examined, so "mode": 1 is not a type error there. White
    // space after the name is consumed first: two blanks move the column from 32 to 34.
    expect_messages({
        {"{}", "missing field `screenshot` at line 1 column 2"},
        {"{ \"x\" : [1, {\"screenshot\": 2}]\n}", "missing field `screenshot` at line 2 column 1"},
        {kRoot + "{}}", "missing field `mode` at line 1 column 16"},
        {no_color, "missing field `shadow_color` at line 10 column 3"},
        {without(no_color, "    \"mode\": \"auto\",\n"), "missing field `mode` at line 9 column 3"},
        {without(kExampleFile, "    \"drop_shadow\": true,\n"),
         "missing field `drop_shadow` at line 10 column 3"},

        {kRoot + R"({"mode":"a","mode":"b"}})", "duplicate field `mode` at line 1 column 32"},
        {kRoot + R"({"mode":"a","mode"  :"b"}})", "duplicate field `mode` at line 1 column 34"},
        {kRoot + "{\"mode\":\"a\",\"mode\" \n :", "duplicate field `mode` at line 2 column 1"},
        {kRoot + R"({"mode":"a","m\u006fde")", "duplicate field `mode` at line 1 column 37"},
        {replaced(no_color, "\"rounded_corners\"", "\"mode\": 1, \"rounded_corners\""),
         "duplicate field `mode` at line 4 column 10"},
        {kRoot + kEffects + R"(,"screenshot")", "duplicate field `screenshot` at line 1 column 67"},
        {kComplete.substr(0, kComplete.size() - 1) + ",\"screenshot\":" + kEffects + "}",
         "duplicate field `screenshot` at line 1 column 67"},
        // The first screenshot is read to its end before the second is seen.
        {kRoot + R"({"mode":1},"screenshot":1})",
         "invalid type: integer `1`, expected a string at line 1 column 23"},
        {kRoot + R"({"mode":"a"},"screenshot":1})",
         "missing field `rounded_corners` at line 1 column 26"},
    });
    // A repeated name that is no field is skipped each time.
    EXPECT_EQ(outcome(R"({"x":1,"x":[2],"screenshot":)" + kEffects + R"(,"x":3})"), "<accepted>");
}

TEST(JsonReaderRecords, InvalidLengths) {
    // An array that is too short is reported at its closing bracket, with the count read so far:
    // [0,0,0] after 42 bytes gives length 3 at column 49. Too many elements never give this
    // message; they are the "trailing characters" rows of the punctuation test.
    expect_messages({
        {"[]", "invalid length 0, expected struct Config with 1 element at line 1 column 2"},
        {"[ \n ]", "invalid length 0, expected struct Config with 1 element at line 2 column 2"},
        {kRoot + "[]}",
         "invalid length 0, expected struct EffectsConfig with 8 elements at line 1 column 16"},
        {kRoot + R"(["auto",true,12,true,20,0,8]})",
         "invalid length 7, expected struct EffectsConfig with 8 elements at line 1 column 42"},
        {kAtColor + "[0,0,0]]}",
         "invalid length 3, expected an array of length 4 at line 1 column 49"},
        {kAtColor + "[]]}", "invalid length 0, expected an array of length 4 at line 1 column 44"},
    });
}

TEST(JsonReaderRecords, InvalidTypesNameTheValueFound) {
    // A scalar is read to its end and reported at its last byte, while a sequence or map is
    // reported just before its opening bracket, so {"mode":[1]} gives column 22, the colon. For a
    // colour element, a number written as an integer outside 0 to 255 is an invalid value, but one
    // with a point or exponent is an invalid type, even 1.0. Integers below -9223372036854775808
    // or above 18446744073709551615 also count as floating point, and so does -0, which has to
    // keep its sign.
    expect_messages({
        {"null", "invalid type: null, expected struct Config at line 1 column 4"},
        {" \"x\"", "invalid type: string \"x\", expected struct Config at line 1 column 4"},
        {"1.5", "invalid type: floating point `1.5`, expected struct Config at line 1 column 3"},
        {"-12 x", "invalid type: integer `-12`, expected struct Config at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct Config at line 1 column 4"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},  // taken in whole
        {"1.", "EOF while parsing a value at line 1 column 2"},

        {kRoot + "1}",
         "invalid type: integer `1`, expected struct EffectsConfig at line 1 column 15"},
        {kRoot + "\"auto\"}",
         "invalid type: string \"auto\", expected struct EffectsConfig at line 1 column 20"},

        {kRoot + "[12", "invalid type: integer `12`, expected a string at line 1 column 17"},
        {kRoot + "{\"mode\":[1]}}",
         "invalid type: sequence, expected a string at line 1 column 22"},
        {kRoot + "{\"mode\": {}}}", "invalid type: map, expected a string at line 1 column 23"},
        {kRoot + "{\"mode\":false}}",
         "invalid type: boolean `false`, expected a string at line 1 column 27"},
        {kRoot + "[1e300",
         "invalid type: floating point `1.0e300`, expected a string at line 1 column 20"},

        {kRoot + "[\"auto\",1",
         "invalid type: integer `1`, expected a boolean at line 1 column 23"},
        {kRoot + "[\"auto\",null", "invalid type: null, expected a boolean at line 1 column 26"},
        {kRoot + "[\"auto\",\"true\"",
         "invalid type: string \"true\", expected a boolean at line 1 column 28"},
        {kRoot + "[\"auto\",true,12,0",
         "invalid type: integer `0`, expected a boolean at line 1 column 31"},

        {kAtRadius + "\"12\"", "invalid type: string \"12\", expected f32 at line 1 column 31"},
        {kAtRadius + "null", "invalid type: null, expected f32 at line 1 column 31"},
        {kAtRadius + "true", "invalid type: boolean `true`, expected f32 at line 1 column 31"},
        {kAtRadius + "[1]", "invalid type: sequence, expected f32 at line 1 column 27"},
        {kAtRadius + "12,true,20,0,{}", "invalid type: map, expected f32 at line 1 column 40"},

        {kAtColor + "\"0,0,0,0\"",
         "invalid type: string \"0,0,0,0\", expected an array of length 4 at line 1 column 51"},
        {kAtColor + "{}", "invalid type: map, expected an array of length 4 at line 1 column 42"},
        {kAtColor + "5",
         "invalid type: integer `5`, expected an array of length 4 at line 1 column 43"},

        {kAtColor + "[0,0,0,1.0]",
         "invalid type: floating point `1.0`, expected u8 at line 1 column 52"},
        {kAtColor + "[0,0,-0,0]",
         "invalid type: floating point `-0.0`, expected u8 at line 1 column 49"},
        {kAtColor + "[0,0,0,1e0]",
         "invalid type: floating point `1.0`, expected u8 at line 1 column 52"},
        {kAtColor + "[0,0,0,2e2]",
         "invalid type: floating point `200.0`, expected u8 at line 1 column 52"},
        {kAtColor + "[0,0,0,2.5]",
         "invalid type: floating point `2.5`, expected u8 at line 1 column 52"},
        {kAtColor + "[0,0,0,18446744073709551616]",
         "invalid type: floating point `18446744073709551616.0`, expected u8 at line 1 column 69"},
        {kAtColor + "[0,0,0,1e-300]",
         "invalid type: floating point `1.0e-300`, expected u8 at line 1 column 55"},
        {kAtColor + "[0,0,0,1.5e21]",
         "invalid type: floating point `1.5e21`, expected u8 at line 1 column 55"},
        {kAtColor + "[0,0,0,123456.75]",
         "invalid type: floating point `123456.75`, expected u8 at line 1 column 58"},
        {kAtColor + "[0,0,0,\"1\"]", "invalid type: string \"1\", expected u8 at line 1 column 52"},
        {kAtColor + "[0,0,0,[1]]", "invalid type: sequence, expected u8 at line 1 column 49"},
        {kAtColor + "[null", "invalid type: null, expected u8 at line 1 column 47"},

        {kAtColor + "[0,0,0,256]", "invalid value: integer `256`, expected u8 at line 1 column 52"},
        {kAtColor + "[0,0,-1,0]", "invalid value: integer `-1`, expected u8 at line 1 column 49"},
        {kAtColor + "[0,0,0,18446744073709551615]",
         "invalid value: integer `18446744073709551615`, expected u8 at line 1 column 69"},
        {kAtColor + "[0,0,0,-9223372036854775808]",
         "invalid value: integer `-9223372036854775808`, expected u8 at line 1 column 69"},
        {kAtColor + "[0,0,0,-9223372036854775809]",
         "invalid type: floating point `-9223372036854775808.0`, expected u8 at line 1 column 69"},
    });
}

TEST(JsonReaderRecords, StringFoundIsQuotedWithEscapes) {
    EXPECT_EQ(outcome(kAtRadius + R"("a\"b\\c\u0001\n\t\r\u0000\u007f\u0085 \u00e9/")"),
              "invalid type: string \"a\\\"b\\\\c\\u{1}\\n\\t\\r\\0\\u{7f}\\u{85} \xC3\xA9/\", "
              "expected f32 at line 1 column 74");
}

// ---------------------------------------------------------------------------------------------

TEST(JsonReaderPositions, CountBytesAndOnlyLineFeedsEndLines) {
    // A two-byte character moves later columns by 2; a carriage return is a column of its line.
    expect_messages({
        {"{\r\n\"screenshot\":\r\n{\"mode\":\"\xC3\xA9\" \"rounded_corners\"",
         "expected `,` or `}` at line 3 column 14"},
        {"{\"x\":\"\xC3\xA9\xE2\x82\xAC\",\r\n\"screenshot\":\r\n[\"auto\",true,12,true,20,0,8,[0,"
         "0,0,128]]\r\n,}",
         "trailing comma at line 4 column 2"},
        {"{\"x\":\"\xF0\x9F\x98\x80\"\t1}", "expected `,` or `}` at line 1 column 13"},
        {"\r\n\r\n  nul", "EOF while parsing a value at line 3 column 5"},
        {kExampleFile + "x", "trailing characters at line 13 column 1"},
        {replaced(kExampleFile, "12", "\"\xC3\xA9\""),
         "invalid type: string \"\xC3\xA9\", expected f32 at line 5 column 25"},
    });
}

TEST(JsonReaderRobustness, EveryDeletionAndCutOfTheExampleEndsInOneOutcome) {
    // regex_match has to cover the whole message, so nothing may follow the column number.
    const std::regex positioned(".+ at line [0-9]+ column [0-9]+");
    std::vector<std::string> texts;
    for (const std::string& base : {kExampleFile, "[" + kEffects + "]", kComplete}) {
        // Each base of n bytes yields 2n texts: one with byte i removed and one cut off before
        // byte i. The cut at 0 is the empty text, and the uncut base is left out.
        for (std::size_t i = 0; i < base.size(); ++i) {
            texts.push_back(std::string(base).erase(i, 1));
            texts.push_back(base.substr(0, i));
        }
    }
    std::size_t accepted_count = 0;
    for (const std::string& text : texts) {
        const auto result = parse_config_json(text);
        if (result) {
            ++accepted_count;
            continue;
        }
        // This one is fatal because the next check reads messages[0], which needs a message to be
        // there.
        ASSERT_EQ(result.error().messages.size(), 1u) << text;
        EXPECT_TRUE(std::regex_match(result.error().messages[0], positioned))
            << result.error().messages[0];
    }
    // Deleting white space (or a digit of 12, 20, 128) keeps the file readable.
    EXPECT_GT(accepted_count, 0u);
    // Together with the check above, this catches a reader that refuses everything or accepts
    // everything, which the loop alone would not notice. The empty text is one that must be
    // refused.
    EXPECT_LT(accepted_count, texts.size());
}

// Cases from a public JSON conformance suite, each placed where it is skipped.
TEST(JsonReaderConformance, SuiteCasesInASkippedMember) {
    // The prefix {"x": takes 6 bytes, so byte n of a one-line case is at column n + 6; the byte
    // order mark at the very start of its file is reported at column 7. The outcomes are those of
    // the skipping path, which is why a huge exponent and a lone surrogate are accepted and why a
    // trailing comma gives "expected value" or "key must be a string".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF.json", "<accepted>"},
        {"y_structure_whitespace_array.json", "<accepted>"},
        {"y_object_duplicated_key.json", "<accepted>"},
        {"y_string_escaped_control_character.json", "<accepted>"},
        {"y_number_real_capital_e_neg_exp.json", "<accepted>"},
        {"y_string_allowed_escapes.json", "<accepted>"},
        {"i_string_lone_second_surrogate.json", "<accepted>"},
        {"i_number_huge_exp.json", "<accepted>"},
        {"i_structure_500_nested_arrays.json", "<accepted>"},
        {"n_array_extra_comma.json", "expected value at line 1 column 11"},
        {"n_object_trailing_comma.json", "key must be a string at line 1 column 15"},
        {"n_number_-01.json", "invalid number at line 1 column 10"},
        {"n_number_0.e1.json", "invalid number at line 1 column 10"},
        {"n_number_1.0e.json", "invalid number at line 1 column 12"},
        {"n_number_+1.json", "expected value at line 1 column 8"},
        {"n_string_escape_x.json", "invalid escape at line 1 column 10"},
        {"n_string_incomplete_escaped_character.json", "invalid escape at line 1 column 14"},
        {"n_string_1_surrogate_then_escape_u1.json", "invalid escape at line 1 column 20"},
        {"n_string_unescaped_tab.json",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"n_string_single_quote.json", "expected value at line 1 column 8"},
        {"n_object_missing_colon.json", "expected `:` at line 1 column 12"},
        {"n_object_unquoted_key.json", "key must be a string at line 1 column 8"},
        {"n_structure_object_with_comment.json", "expected value at line 1 column 12"},
        {"n_array_1_true_without_comma.json", "expected `,` or `]` at line 1 column 10"},
        {"n_incomplete_true.json", "expected ident at line 1 column 11"},
        {"n_structure_UTF8_BOM_no_data.json", "expected value at line 1 column 7"},
    };
    for (const auto& [name, expected] : cases) {
        const std::string value = testing::read_file(testing::fixture("json/" + name));
        ASSERT_FALSE(value.empty()) << name;
        // The screenshot follows the case, so an accepted row also proves that skipping ended at
        // the right byte and reading went on from there.
        EXPECT_EQ(outcome("{\"x\": " + value + ", \"screenshot\": " + kEffects + "}"), expected)
            << name;
    }
}

}  // namespace
}  // namespace morvex
