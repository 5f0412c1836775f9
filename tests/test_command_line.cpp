// The command line: the option scan, its messages and order of checks, and the value
// readers behind the options (booleans, 32-bit floats, the shadow colour).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "front_end/cli/command_line.hpp"
#include "front_end/cli/value_readers.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using Messages = std::vector<std::string>;

// Puts a program name in front, because parse_args passes over its first entry. The tables below
// can then list real arguments only: {"--image", "a"} goes in as {"morvex", "--image", "a"}, which
// also makes "--image" argument 1 in messages that number arguments. The vector is taken by value,
// so the insertion changes this copy and leaves the table entry as it was.
std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), "morvex");
    return args;
}

// The raw bit pattern lets a test tell -0 (0x80000000) from +0 (0x00000000), which == treats as
// equal, and tell neighbouring floats apart where printed decimals may look the same.
std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
// The sign of this constant matters: expect_same_float compares the signs of NaNs, so the text
// "NaN" has to parse to a NaN signed like this one.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Floats compare bit for bit, except that any NaN matches a NaN of the same sign.
void expect_same_float(const std::optional<float>& got, const std::optional<float>& want,
                       const char* field) {
    // Past this check both sides are set or both are empty, so testing want alone is enough before
    // got is dereferenced. A failed ASSERT leaves only this helper; the caller goes on to compare
    // the remaining fields.
    ASSERT_EQ(got.has_value(), want.has_value()) << field;
    if (!want) return;
    // A NaN has many bit patterns, so its payload is not compared. A plain equality would fail
    // here even for identical NaNs, since a NaN is unequal to itself.
    if (std::isnan(*want)) {
        EXPECT_TRUE(std::isnan(*got)) << field;
        EXPECT_EQ(std::signbit(*got), std::signbit(*want)) << field;
    } else {
        EXPECT_EQ(bits(*got), bits(*want)) << field << ": " << *got << " vs " << *want;
    }
}

// Compares field by field with EXPECT, so one run shows every field that differs. A field added to
// CliOptions needs its own line here, or a wrong value in it goes unnoticed.
void expect_same_options(const CliOptions& got, const CliOptions& want) {
    EXPECT_EQ(got.image, want.image);
    EXPECT_EQ(got.rounded_corners, want.rounded_corners);
    expect_same_float(got.corner_radius, want.corner_radius, "corner_radius");
    EXPECT_EQ(got.drop_shadow, want.drop_shadow);
    expect_same_float(got.shadow_blur_radius, want.shadow_blur_radius, "shadow_blur_radius");
    expect_same_float(got.shadow_offset_x, want.shadow_offset_x, "shadow_offset_x");
    expect_same_float(got.shadow_offset_y, want.shadow_offset_y, "shadow_offset_y");
    EXPECT_EQ(got.shadow_color, want.shadow_color);
}

// Everything except the image stays as a default-constructed CliOptions has it. Expectations built
// on this therefore also check that options absent from the command line keep their defaults.
CliOptions image_only(std::string image) {
    CliOptions options;
    options.image = std::move(image);
    return options;
}

// --- parse_args: accepted command lines -------------------------------------------------

TEST(ParseArgs, AcceptedCommandLines) {
    // The arguments are written without the program name; the loop adds it. The expectation is the
    // complete option set, not just the fields the arguments mention.
    struct Case {
        std::vector<std::string> args;
        CliOptions want;
    };
    // One value for each of the eight options. The -4 also shows that a value may begin with a
    // dash, and 12.5 has an exact binary form, so the bitwise comparison is fair.
    CliOptions all = image_only("shot.png");
    all.rounded_corners = true;
    all.corner_radius = 12.5f;
    all.drop_shadow = false;
    all.shadow_blur_radius = 20;
    all.shadow_offset_x = -4;
    all.shadow_offset_y = 8;
    all.shadow_color = ShadowColor{0, 0, 0, 128};

    // Each value here differs from the one the first occurrence gives, so a scan that kept the
    // first would fail on every field. The blur radius goes from 5 to 0 and rounded_corners from
    // yes to false: a later zero or false must replace an earlier setting, not count as unset.
    CliOptions last_wins = image_only("b.png");
    last_wins.rounded_corners = false;
    last_wins.corner_radius = 2;
    last_wins.drop_shadow = true;
    last_wins.shadow_blur_radius = 0;
    last_wins.shadow_offset_x = 1;
    last_wins.shadow_offset_y = -1;
    last_wins.shadow_color = ShadowColor{9, 8, 7, 6};

    CliOptions bool_words = image_only("x");
    bool_words.drop_shadow = true;
    bool_words.rounded_corners = false;

    // The corner radius must be written -0.0f: the integer expression -0 is plain 0 and would give
    // +0, which differs from the parsed "-0" in the sign bit that expect_same_float looks at.
    CliOptions specials = image_only("a");
    specials.shadow_offset_x = -kInf;
    specials.shadow_offset_y = kNaN;
    specials.corner_radius = -0.0f;
    specials.shadow_blur_radius = -3;

    // The command line has a blank after each comma, as in "255, 0, 0, 200"; the parts are trimmed
    // before they are read as numbers.
    CliOptions colour_blanks = image_only("a");
    colour_blanks.shadow_color = ShadowColor{255, 0, 0, 200};
    // From "+7,007,0,0": a leading plus is accepted, and leading zeros do not switch to octal or
    // count against the size of the number.
    CliOptions colour_plus = image_only("a");
    colour_plus.shadow_color = ShadowColor{7, 7, 0, 0};

    // The table copies the option sets prepared above, so they have to be complete by this point;
    // a change made to them further down would not reach the cases.
    const std::vector<Case> cases = {
        {{"--image", "shot.png", "--rounded_corners", "true", "--corner_radius", "12.5",
          "--drop_shadow", "no", "--shadow_blur_radius", "20", "--shadow_offset_x", "-4",
          "--shadow_offset_y", "8", "--shadow_color", "0,0,0,128"},
         all},
        // Every option may repeat; the last occurrence wins.
        {{"--image",
          "a.png",
          "--rounded_corners",
          "yes",
          "--corner_radius",
          "1",
          "--drop_shadow",
          "0",
          "--shadow_blur_radius",
          "5",
          "--shadow_offset_x",
          "3",
          "--shadow_offset_y",
          "3",
          "--shadow_color",
          "1,1,1,1",
          "--image",
          "b.png",
          "--rounded_corners",
          "false",
          "--corner_radius",
          "2",
          "--drop_shadow",
          "1",
          "--shadow_blur_radius",
          "0",
          "--shadow_offset_x",
          "1",
          "--shadow_offset_y",
          "-1",
          "--shadow_color",
          "9,8,7,6"},
         last_wins},
        // A value is never examined as an option, whatever it holds.
        {{"--image", "--drop_shadow"}, image_only("--drop_shadow")},
        {{"--image", "--image"}, image_only("--image")},
        {{"--image", ""}, image_only("")},
        {{"--image", "  spaced name\n.png"}, image_only("  spaced name\n.png")},
        {{"--drop_shadow", "YES", "--rounded_corners", "0", "--image", "x"}, bool_words},
        // No range check: negative, signed zero, infinities and NaN pass unchanged.
        {{"--image", "a", "--shadow_offset_x", "-Infinity", "--shadow_offset_y", "NaN",
          "--corner_radius", "-0", "--shadow_blur_radius", "-3"},
         specials},
        {{"--shadow_color", "255, 0, 0, 200", "--image", "a"}, colour_blanks},
        {{"--image", "a", "--shadow_color", "+7,007,0,0"}, colour_plus},
        {{"--image", "caf\xC3\xA9.png"}, image_only("caf\xC3\xA9.png")},
    };
    for (const Case& c : cases) {
        // Attaches the command line to every failure inside this pass, including those raised
        // within expect_same_options, which knows only field names.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto got = parse_args(with_program(c.args));
        // value() is read only after success is established. A failure ends the whole test, so
        // later cases do not run; the error text is put together only when the assertion fails.
        ASSERT_TRUE(got.ok()) << one_line(got.error());
        expect_same_options(got.value(), c.want);
    }
}

TEST(ParseArgs, ProgramNameIsSkippedWhateverItHolds) {
    // If the scan began at the first entry, "--image" would take the second "--image" as its value
    // and "a.png" would be an unknown argument. Starting at the second entry gives the image
    // "a.png".
    auto got = parse_args({"--image", "--image", "a.png"});
    ASSERT_TRUE(got.ok()) << one_line(got.error());
    EXPECT_EQ(got.value().image, "a.png");
}

// --- parse_args: failures, their shape and the order in which they are found -----------

TEST(ParseArgs, FailuresAndTheirMessages) {
    struct Case {
        std::vector<std::string> args;
        Messages want;  // outermost first; one entry is a plain message
    };
    // The cases fix the order of checks. Arguments are handled from left to right, each value is
    // read as soon as it is met, and the missing image is looked for only after the scan has ended
    // without error. Option names must match exactly: another case, a trailing blank, a shortened
    // name or the form --image=a.png all count as unknown. A value that cannot be read as a number
    // yields two messages, the option's context and then the cause; a missing value yields one.
    const std::vector<Case> cases = {
        {{}, {"Missing --image <path>"}},
        {{"--rounded_corners", "true"}, {"Missing --image <path>"}},
        // A bad value before any --image is reported, not the missing image.
        {{"--corner_radius", "x"}, {"--corner_radius must be a number", "invalid float literal"}},
        {{"--image"}, {"Expected a path after --image"}},
        {{"--image", "a.png", "--rounded_corners"},
         {"Expected true/false after --rounded_corners"}},
        {{"--image", "a.png", "--corner_radius"}, {"Expected a number after --corner_radius"}},
        {{"--image", "a.png", "--drop_shadow"}, {"Expected true/false after --drop_shadow"}},
        {{"--image", "a.png", "--shadow_blur_radius"},
         {"Expected a number after --shadow_blur_radius"}},
        {{"--image", "a.png", "--shadow_offset_x"}, {"Expected a number after --shadow_offset_x"}},
        {{"--image", "a.png", "--shadow_offset_y"}, {"Expected a number after --shadow_offset_y"}},
        {{"--image", "a.png", "--shadow_color"}, {"Expected r,g,b,a after --shadow_color"}},
        {{"--image", "a.png", "b.png"}, {"Unknown argument: b.png"}},
        {{"--image=a.png"}, {"Unknown argument: --image=a.png"}},
        {{"--help"}, {"Unknown argument: --help"}},
        {{"-i", "a.png"}, {"Unknown argument: -i"}},
        {{"--Image", "a.png"}, {"Unknown argument: --Image"}},
        {{"--image", "a.png", "--"}, {"Unknown argument: --"}},
        {{"--image", "a.png", "--image "}, {"Unknown argument: --image "}},
        {{"--shadow", "1"}, {"Unknown argument: --shadow"}},
        {{""}, {"Unknown argument: "}},
        {{"--image", "a", "--drop_shadow", "on"}, {"Expected a boolean (true/false), got 'on'"}},
        {{"--image", "a", "--rounded_corners", "MAYBE"},
         {"Expected a boolean (true/false), got 'maybe'"}},
        {{"--image", "a", "--drop_shadow", " true"},
         {"Expected a boolean (true/false), got ' true'"}},
        {{"--image", "a", "--corner_radius", "abc"},
         {"--corner_radius must be a number", "invalid float literal"}},
        {{"--image", "a", "--corner_radius", ""},
         {"--corner_radius must be a number", "cannot parse float from empty string"}},
        {{"--image", "a", "--corner_radius", "+"},
         {"--corner_radius must be a number", "invalid float literal"}},
        {{"--image", "a", "--corner_radius", "-"},
         {"--corner_radius must be a number", "invalid float literal"}},
        {{"--image", "a", "--shadow_blur_radius", "1e"},
         {"--shadow_blur_radius must be a number", "invalid float literal"}},
        {{"--image", "a", "--shadow_offset_x", ""},
         {"--shadow_offset_x must be a number", "cannot parse float from empty string"}},
        {{"--image", "a", "--shadow_offset_y", "1,5"},
         {"--shadow_offset_y must be a number", "invalid float literal"}},
        {{"--image", "a", "--shadow_color", "255,0,0"},
         {"--shadow_color expects four comma-separated u8 values, e.g. 255,0,0,200"}},
        {{"--image", "a", "--shadow_color", "256,0,0,0"},
         {"shadow_color red channel", "number too large to fit in target type"}},
        // The first failure ends the scan: nothing after it is read.
        {{"--shadow_color", "1,2,3", "--corner_radius", "x"},
         {"--shadow_color expects four comma-separated u8 values, e.g. 255,0,0,200"}},
        {{"--corner_radius", "x", "--bogus"},
         {"--corner_radius must be a number", "invalid float literal"}},
        {{"--bogus", "--image"}, {"Unknown argument: --bogus"}},
        {{"--image", "a", "--drop_shadow", "maybe", "--corner_radius"},
         {"Expected a boolean (true/false), got 'maybe'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto got = parse_args(with_program(c.args));
        ASSERT_FALSE(got.ok());
        // Comparing the whole list catches a missing or additional context layer as well as a
        // wrong text.
        EXPECT_EQ(got.error().messages, c.want);
    }
    // No arguments at all, not even the program name.
    auto empty = parse_args({});
    // Unlike the {} case in the table, which still carries the program name, this list has no
    // first entry to skip. It must end in the same missing-image error rather than a read past the
    // end.
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().messages, Messages{"Missing --image <path>"});
}

TEST(ParseArgs, ReportFormsShowPlainMessagesAndContexts) {
    auto unknown = parse_args(with_program({""}));
    ASSERT_FALSE(unknown.ok());
    // The unknown argument is the empty string, so nothing follows the colon. An error with a
    // single message is shown without a "Caused by" section.
    EXPECT_EQ(report_form(unknown.error()), "Unknown argument: ");

    auto number = parse_args(with_program({"--image", "a", "--corner_radius", "abc"}));
    ASSERT_FALSE(number.ok());
    // With two messages the outer one comes first, then a blank line, the heading and the cause
    // indented by four blanks. one_line below joins the same two messages with a colon and a
    // blank.
    EXPECT_EQ(report_form(number.error()),
              "--corner_radius must be a number\n\nCaused by:\n    invalid float literal");
    EXPECT_EQ(one_line(number.error()), "--corner_radius must be a number: invalid float literal");

    // In "26a" the number does not get past 255 before the letter is met, so the cause is the
    // invalid digit and not the size.
    auto colour = parse_args(with_program({"--image", "a", "--shadow_color", "0,0,0,26a"}));
    ASSERT_FALSE(colour.ok());
    EXPECT_EQ(report_form(colour.error()),
              "shadow_color alpha channel\n\nCaused by:\n    invalid digit found in string");
}

TEST(ParseArgs, ArgumentsThatAreNotUtf8AreRefusedBeforeTheScan) {
    struct Case {
        std::vector<std::string> argv;  // program name included
        std::string want;
    };
    // The number of replacement characters follows from where each sequence breaks. E2 82 is the
    // beginning of a valid sequence cut short, so it becomes one. C0 can never begin a sequence,
    // so C0 AF becomes two. ED may not be followed by A0, because that would encode a surrogate,
    // so ED A0 80 becomes three. The literals are split after \xFF because a following "b" would
    // be read as part of the hex escape.
    const std::vector<Case> cases = {
        {{"morvex", "--image",
          "a\xFF"
          "b.png"},
         "Argument 2 is not valid UTF-8: a\xEF\xBF\xBD"
         "b.png"},
        // The program name counts as argument 0.
        {{"mor\xC3vex", "--image", "a.png"}, "Argument 0 is not valid UTF-8: mor\xEF\xBF\xBDvex"},
        // Found before an earlier unknown argument or a missing value is looked at.
        {{"morvex", "--bogus", "--image", "\xE2\x82"},
         "Argument 3 is not valid UTF-8: \xEF\xBF\xBD"},
        {{"morvex", "--corner_radius", "x", "\xC0\xAF"},
         "Argument 3 is not valid UTF-8: \xEF\xBF\xBD\xEF\xBF\xBD"},
        // The first invalid argument is the one reported.
        {{"morvex", "\xED\xA0\x80", "\xFF"},
         "Argument 1 is not valid UTF-8: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // Passed on without with_program, since these lists hold their own program name and one
        // case puts the invalid byte in it.
        auto got = parse_args(c.argv);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().messages, Messages{c.want});
    }
}

// --- parse_bool ------------------------------------------------------------------------

TEST(ParseBool, TheSixWordsInAnyCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true},   {"TRUE", true}, {"tRuE", true},   {"yes", true},
        {"YeS", true},    {"1", true},    {"false", false}, {"FALSE", false},
        {"fAlSe", false}, {"no", false},  {"NO", false},    {"0", false},
    };
    for (const auto& [text, want] : cases) {
        auto got = parse_bool(text);
        ASSERT_TRUE(got.ok()) << text;
        EXPECT_EQ(got.value(), want) << text;
    }
}

TEST(ParseBool, RejectedTextsShowTheLowerCasedText) {
    // Blanks are not trimmed here, unlike in the parts of a colour, so " true" is refused.
    // Lower-casing follows Unicode and may change the length: the three-byte Kelvin sign becomes
    // the one-byte "k", while the two bytes of U+0130 become three. A buffer sized from the input
    // would not do. The sigma cases show that the result can also depend on the neighbouring
    // characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"on", "on"},
        {"MAYBE", "maybe"},
        {" true", " true"},
        {"true ", "true "},
        {"", ""},
        {"01", "01"},
        {"y", "y"},
        {"TRUE\xC4\xB0", "truei\xCC\x87"},  // U+0130 -> i + U+0307
        {"\xC3\x80"
         "B",
         "\xC3\xA0"
         "b"},  // ASCII lowered alongside the rest
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},      // sigma not at a word end
        {"\xCE\x91\xCE\xA3 X", "\xCE\xB1\xCF\x82 x"},  // final before a blank
        {"\xEF\xBC\xB4", "\xEF\xBD\x94"},              // fullwidth T
        {"\xE2\x84\xAA", "k"},                         // Kelvin sign
        {"\xE2\x91\xA0", "\xE2\x91\xA0"},              // no lower-case mapping: unchanged
    };
    for (const auto& [text, lowered] : cases) {
        auto got = parse_bool(text);
        ASSERT_FALSE(got.ok()) << text;
        // The message carries the lower-cased text, not the text as typed, so "MAYBE" is reported
        // as 'maybe'.
        EXPECT_EQ(got.error().messages,
                  Messages{"Expected a boolean (true/false), got '" + lowered + "'"});
    }
}

// parse_args refuses such an argument before it reads any value, so this case calls parse_bool
// directly. The T is still lower-cased, and the stray byte appears as U+FFFD.
TEST(ParseBool, InvalidUtf8GivesAMessageNotACrash) {
    auto got = parse_bool("T\xFF");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().messages,
              Messages{"Expected a boolean (true/false), got 't\xEF\xBF\xBD'"});
}

// --- the 32-bit float parse ------------------------------------------------------------

TEST(ParseF32, ValidTextsAreCorrectlyRounded) {
    // 400 zeros go far beyond the float range of about 10^38 on either side. In "0." + zeros +
    // "1e400" the digits alone mean 10^-401, yet the value is 0.1; digits and exponent must be
    // combined before anything is judged too small or too large.
    const std::string zeros(400, '0');
    // The expected values are bit patterns, since one unit in the last place matters. 16777217
    // lies midway between 16777216 (0x4B800000) and 16777218 (0x4B800001), and the even pattern
    // wins. With a tiny fraction added it must round up; going through a double would lose that
    // fraction and give 0x4B800000 again. The text with 2000 zeros before its last digit makes the
    // same demand on digits very far to the right.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"0", 0x00000000},
        {"+0", 0x00000000},
        {"-0", 0x80000000},
        {"-0.0e5", 0x80000000},
        {".5", 0x3F000000},
        {"5.", 0x40A00000},
        {"1E-3", bits(0.001f)},
        {"1e+2", bits(100.0f)},
        {"1E-0", bits(1.0f)},
        {"00012", bits(12.0f)},
        {"-2.5", bits(-2.5f)},
        {"0.1", 0x3DCCCCCD},
        {"16777217", 0x4B800000},                                 // 2^24 + 1: halfway, ties to even
        {"16777219", 0x4B800002},                                 // halfway, ties to even upwards
        {"16777217.000000000000000000000000000001", 0x4B800001},  // just above halfway
        {"0.1000000000000000055511151231257827", 0x3DCCCCCD},
        {"1.000000059604644775390625", 0x3F800000},  // exactly halfway above 1
        {"1.000000059604644775390625" + std::string(2000, '0') + "1", 0x3F800001},
        {"3.4028235e38", 0x7F7FFFFF},
        {"340282356779733661637539395458142568447.99", 0x7F7FFFFF},  // just below halfway
        {"340282356779733661637539395458142568448", 0x7F800000},     // halfway: to infinity
        {"3.4028236e38", 0x7F800000},
        {"1e39", 0x7F800000},
        {"-1e39", 0xFF800000},
        {"1" + zeros, 0x7F800000},
        {"1e99999999999999999999", 0x7F800000},
        {"1.17549435e-38", 0x00800000},  // smallest normal
        {"1e-40", 0x000116C2},           // subnormal
        {"1e-45", 0x00000001},           // smallest subnormal
        {"-1e-45", 0x80000001},
        {"7.1e-46", 0x00000001},  // above half the smallest subnormal
        {"7e-46", 0x00000000},    // below half
        {"7.00649232162408535461864791644958065640130970938257885878534141944895541342930300"
         "743319094181060791015625e-46",
         0x00000000},  // exactly half: ties to even, zero
        {"7.00649232162408535461864791644958065640130970938257885878534141944895541342930300"
         "743319094181060791015626e-46",
         0x00000001},
        {"1e-50", 0x00000000},
        {"-1e-50", 0x80000000},
        {"1e-99999999999999999999", 0x00000000},
        {"0." + zeros + "1", 0x00000000},
        {"0." + zeros + "1e400", 0x3DCCCCCD},
        {"0e999999999999999999", 0x00000000},
        {"inf", 0x7F800000},
        {"INF", 0x7F800000},
        {"+Infinity", 0x7F800000},
        {"InFiNiTy", 0x7F800000},
        {"-inf", 0xFF800000},
        {"-INFINITY", 0xFF800000},
    };
    for (const auto& [text, want] : cases) {
        auto got = parse_f32(text);
        // Some of the texts are hundreds or thousands of characters long, so failure messages show
        // just the first 60.
        ASSERT_TRUE(got.ok()) << text.substr(0, 60) << ": " << one_line(got.error());
        EXPECT_EQ(bits(got.value()), want) << text.substr(0, 60) << " gave " << got.value();
    }
}

TEST(ParseF32, NanKeepsItsSign) {
    for (const std::string text : {"nan", "NaN", "+NAN", "-nan", "-NaN"}) {
        auto got = parse_f32(text);
        ASSERT_TRUE(got.ok()) << text;
        EXPECT_TRUE(std::isnan(got.value())) << text;
        // The sign is read with signbit because every ordering comparison with a NaN is false, so
        // a test such as value < 0 could not see it.
        EXPECT_EQ(std::signbit(got.value()), text.front() == '-') << text;
    }
}

TEST(ParseF32, InvalidTexts) {
    // Several of these would pass a reader built on strtof, which skips leading white space and
    // takes hexadecimal numbers and nan(1). Digits outside ASCII are refused as well. The last
    // entry gives its length explicitly: without it the string would end at the NUL and be the
    // valid text "1".
    const std::vector<std::string> invalid = {"+",
                                              "-",
                                              "1e",
                                              "1e+",
                                              "1e-",
                                              " 1",
                                              "1 ",
                                              "1_0",
                                              "0x10",
                                              "0X1p3",
                                              "1,5",
                                              "++1",
                                              "+-1",
                                              "--1",
                                              ".",
                                              "-.",
                                              "e5",
                                              ".e1",
                                              "1.2.3",
                                              "1e5.5",
                                              "1e2e3",
                                              "1..2",
                                              "infinit",
                                              "infinityy",
                                              "nan(1)",
                                              "in f",
                                              "-inf ",
                                              "+ 1",
                                              "1\n",
                                              "\t1",
                                              "abc",
                                              "1f",
                                              "1d",
                                              "\xD9\xA1",
                                              "\xEF\xBC\x91",
                                              "1\xC2\xA0",
                                              std::string("1\0", 2)};
    for (const std::string& text : invalid) {
        auto got = parse_f32(text);
        ASSERT_FALSE(got.ok()) << text;
        EXPECT_EQ(got.error().messages, Messages{"invalid float literal"}) << text;
    }
    // Only the empty text has a message of its own; a lone sign or a lone point counts as an
    // invalid literal.
    auto empty = parse_f32("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().messages, Messages{"cannot parse float from empty string"});
}

// --- parse_shadow_color and the white-space trim ----------------------------------------

std::string utf8(char32_t c) {
    // Encodes one code point by its size class. The caller must pass a valid one: surrogates and
    // values above 0x10FFFF are not checked for.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For example U+00A0: 0xA0 >> 6 is 2, giving C2, and the low six bits are 0x20, giving A0.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // For example U+1F600 gives F0 9F 98 80: the shifted parts are 0, 0x1F, 0x18 and 0, each
        // added to its marker bits.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(TrimWhiteSpace, ExactlyTheTwentyFiveWhiteSpaceCharacters) {
    std::vector<char32_t> white = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                   0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0x09; c <= 0x0D; ++c) white.push_back(c);
    for (char32_t c = 0x2000; c <= 0x200A; ++c) white.push_back(c);
    // Nine characters listed singly, five from the range 0x09 to 0x0D and eleven from 0x2000 to
    // 0x200A. The count guards the list itself against a slip in a range.
    ASSERT_EQ(white.size(), 25u);
    for (char32_t c : white) {
        const std::string s = utf8(c);
        // Two copies at each end show that trimming repeats until something else is met; the copy
        // between x and y must stay. The cast prints the code point as a number.
        EXPECT_EQ(trim_white_space(s + s + "x" + s + "y" + s + s), "x" + s + "y") << int(c);
    }
    // Look-alikes that are not White_Space stay.
    for (char32_t c : {0x1C, 0x1F, 0x200B, 0x180E, 0x2060, 0xFEFF, 0x3164, 0x1F600}) {
        const std::string s = utf8(c);
        EXPECT_EQ(trim_white_space(s + "x" + s), s + "x" + s) << int(c);
    }
    // All of the text is white space here, so trimming from one end must leave nothing for the
    // other end to step into.
    EXPECT_EQ(trim_white_space(" \xE3\x80\x80 "), "");
    // Broken sequences at either end are kept, not trimmed or overrun.
    EXPECT_EQ(trim_white_space("\x80 x \xE3\x80"), "\x80 x \xE3\x80");
    // The stray 80 at the end does not belong to the E3 80 80 before it, so trimming from the back
    // stops at once and the complete space in front of it stays too.
    EXPECT_EQ(trim_white_space("x\xE3\x80\x80\x80"), "x\xE3\x80\x80\x80");
    // From the front the blank and then E3 80 80 are whole characters and go; the stray byte that
    // remains is not white space and is kept.
    EXPECT_EQ(trim_white_space(" \xE3\x80\x80\x80"), "\x80");
}

TEST(ParseShadowColor, AcceptedValues) {
    // Each of the four parts is trimmed separately, with the same wide set of white space as
    // above. Size is judged by value and not by length: "000000000255" has twelve digits and is
    // still 255.
    const std::vector<std::pair<std::string, ShadowColor>> cases = {
        {"255,0,0,200", {255, 0, 0, 200}},
        {"255, 0, 0, 200", {255, 0, 0, 200}},
        {"+7,007,0,0", {7, 7, 0, 0}},
        {"0,0,0,0", {0, 0, 0, 0}},
        {"255,255,255,255", {255, 255, 255, 255}},
        {"000000000255,1,2,3", {255, 1, 2, 3}},
        {"\xE3\x80\x80 1\xC2\xA0,\t2\n,3\xE2\x80\xA8,\xE2\x81\x9F"
         "4\xE3\x80\x80",
         {1, 2, 3, 4}},
        {"\xC2\x85+9\xC2\x85,\r10\x0B,\x0C 11,12\xE1\x9A\x80", {9, 10, 11, 12}},
    };
    for (const auto& [text, want] : cases) {
        auto got = parse_shadow_color(text);
        ASSERT_TRUE(got.ok()) << text << ": " << one_line(got.error());
        EXPECT_EQ(got.value(), want) << text;
    }
}

TEST(ParseShadowColor, Failures) {
    const std::string four =
        "--shadow_color expects four comma-separated u8 values, e.g. 255,0,0,200";
    const std::string empty = "cannot parse integer from empty string";
    const std::string digit = "invalid digit found in string";
    const std::string large = "number too large to fit in target type";
    // The text is split at the commas first, so the closing comma in "255,0,0,200," makes a fifth,
    // empty part and the count fails. Then the parts are read from red to alpha, each trimmed
    // before it is parsed, which is why " " counts as empty. A minus is an invalid digit even in
    // "-0", and a blank inside "1 2" is not removed.
    const std::vector<std::pair<std::string, Messages>> cases = {
        {"255,0,0", {four}},
        {"255,0,0,200,", {four}},
        {"", {four}},
        {"1,2,3,4,5", {four}},
        {"256,x,0", {four}},  // the count comes before any part is read
        {",,,", {"shadow_color red channel", empty}},
        {"256,0,0,0", {"shadow_color red channel", large}},
        {"0,-1,0,0", {"shadow_color green channel", digit}},
        {"0,0,,0", {"shadow_color blue channel", empty}},
        {"0,0,0,999", {"shadow_color alpha channel", large}},
        {"0,0,0,26a", {"shadow_color alpha channel", digit}},
        {"0,0,0,2600", {"shadow_color alpha channel", large}},
        {"0,0,0,+", {"shadow_color alpha channel", digit}},
        {"-,0,0,0", {"shadow_color red channel", digit}},
        {"++1,0,0,0", {"shadow_color red channel", digit}},
        {"-0,0,0,0", {"shadow_color red channel", digit}},
        {" ,0,0,0", {"shadow_color red channel", empty}},
        {"\xC2\xA0\xE3\x80\x80,0,0,0", {"shadow_color red channel", empty}},
        {"1 2,0,0,0", {"shadow_color red channel", digit}},
        {"\xE2\x80\x8B"
         "1,0,0,0",
         {"shadow_color red channel", digit}},  // zero-width space
        {"0x1,0,0,0", {"shadow_color red channel", digit}},
        {"0,1.0,0,0", {"shadow_color green channel", digit}},
        {"0,0,\xEF\xBC\x91,0", {"shadow_color blue channel", digit}},  // fullwidth digit
        {"0,0,0,1000000000000000000000", {"shadow_color alpha channel", large}},
        // Later parts are not read once one fails.
        {"256,x,,0", {"shadow_color red channel", large}},
    };
    for (const auto& [text, want] : cases) {
        auto got = parse_shadow_color(text);
        ASSERT_FALSE(got.ok()) << text;
        // A wrong count gives one message; a bad part gives two, the channel first and the cause
        // second.
        EXPECT_EQ(got.error().messages, want) << text;
    }
}

// --- the tool from the outside -----------------------------------------------------------

testing::RunResult run_without_home(std::vector<std::string> args) {
    testing::RunOptions options;
    options.args = std::move(args);
    // The environment holds PATH and nothing else, so HOME is unset for the tool. A run that
    // needed HOME before looking at its arguments would not produce the messages expected below.
    options.env = {"PATH=/usr/bin:/bin"};
    return testing::run_morvex(options);
}

TEST(CommandLineFromOutside, ErrorsAreReportedBeforeHomeIsRead) {
    const auto number = run_without_home({"--image", "a.png", "--corner_radius", "x"});
    EXPECT_EQ(number.exit_code, 1);
    // The tool prints "Error: ", the report form of the error and a line break, all on standard
    // error. Standard output stays empty, so a caller reading it gets no part of the message.
    EXPECT_EQ(number.err,
              "Error: --corner_radius must be a number\n\nCaused by:\n    invalid float literal\n");
    EXPECT_EQ(number.out, "");

    const auto unknown = run_without_home({"--image", "a.png", "b.png"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "Error: Unknown argument: b.png\n");
    EXPECT_EQ(unknown.out, "");
}

TEST(CommandLineFromOutside, ArgumentThatIsNotUtf8) {
    const auto r = run_without_home({"--image", "shot\xFF.png"});
    EXPECT_EQ(r.exit_code, 1);
    // The program name is argument 0 and --image is argument 1, so the path is number 2. The
    // invalid byte is replaced before printing, which keeps the message itself valid UTF-8.
    EXPECT_EQ(r.err, "Error: Argument 2 is not valid UTF-8: shot\xEF\xBF\xBD.png\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace morvex
