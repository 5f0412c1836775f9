/*
 * Tests how the settings file is found, read, parsed and combined with command-line options, first
 * by calling the functions in this process and then by running the built tool. The in-process
 * tests share the process-wide HOME variable and working directory, so small guard objects change
 * them and put them back when a scope ends. Most cases write a settings file under a temporary
 * home, load it, and compare the whole chain of error messages, outermost first. The merge tests
 * need no file on disk: they build both sides in memory and compare field by field. The end-to-end
 * tests pass HOME in the child's environment instead and check its exit code and exact error
 * report.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "front_end/settings/json_reader.hpp"
#include "front_end/settings/settings_file.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::TempDir;

// Sets HOME (or unsets it for nullopt) for one test and puts the old value back.
struct HomeVariable {
    // Empty when HOME was not set at all, which differs from HOME being set to an empty string;
    // the destructor relies on this to unset it again.
    std::optional<std::string> saved;
    explicit HomeVariable(const std::optional<std::string>& value) {
        // The old value is copied into a string before set() runs, because setenv may invalidate
        // the pointer that getenv returned.
        if (const char* old = std::getenv("HOME")) saved = old;
        set(value);
    }
    ~HomeVariable() { set(saved); }
    // The last argument 1 tells setenv to overwrite; with 0 an existing HOME would stay and the
    // test would run with the wrong value.
    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("HOME", value->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
};

// Moves the process into a directory for one scope. The member initializer of `saved` runs before
// the constructor body, so it holds the directory from before the change. Declare the guard after
// the TempDir it enters: destruction runs in reverse, so the process has left the directory by the
// time the TempDir goes.
struct WorkingDirectory {
    fs::path saved = fs::current_path();
    explicit WorkingDirectory(const fs::path& dir) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(saved); }
};

const std::string& kExampleFile = testing::kExampleSettings;

// Gives the error chain of load_config(), or an empty list on success. A load that unexpectedly
// succeeds therefore fails a comparison with the expected messages instead of reading an error
// that is not there.
std::vector<std::string> load_messages() {
    auto loaded = load_config();
    return loaded ? std::vector<std::string>{} : loaded.error().messages;
}

// ---------------------------------------------------------------------------------------------

TEST(ConfigPath, JoinsThreeComponentsLookingOnlyAtTheLastByte) {
    // One slash is added unless the value is empty or already ends in one. "/home/user//" ends in
    // a slash, so both are kept and none is added; " /h\xC3\xA9/ " ends in a blank, so it gets
    // one. An empty value yields a relative path, while an unset or non-UTF-8 value yields no
    // path.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"/home/user", "/home/user/.config/morvex/config.json"},
        {"/home/user/", "/home/user/.config/morvex/config.json"},
        {"/home/user//", "/home/user//.config/morvex/config.json"},
        {"/", "/.config/morvex/config.json"},
        {"", ".config/morvex/config.json"},
        {"relative dir", "relative dir/.config/morvex/config.json"},
        {" /h\xC3\xA9/ ", " /h\xC3\xA9/ /.config/morvex/config.json"},
        {"/home/\xFF", std::nullopt},  // not valid UTF-8
        {"/home/\xC3", std::nullopt},  // cut in the middle of a character
        {std::nullopt, std::nullopt},  // unset
    };
    for (const auto& [home, path] : cases) {
        // Lives for one iteration, so HOME is back to its old value before the next case sets its
        // own.
        HomeVariable env(home);
        EXPECT_EQ(config_path(), path) << home.value_or("<unset>");
    }
}

TEST(LoadConfig, ReadsTheFileUnderHome) {
    TempDir home;
    testing::write_config(home.path, kExampleFile);
    HomeVariable env(home.path.string());
    auto loaded = load_config();
    ASSERT_TRUE(loaded.ok());
    const EffectsConfig& s = loaded.value().screenshot;
    EXPECT_EQ(s.mode, "auto");
    EXPECT_EQ(s.corner_radius, 12.0f);
    // The outer parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(s.shadow_color, (ShadowColor{0, 0, 0, 128}));
}

// Failures fall into a read chain and a parse chain, both naming the full path, with the cause as
// the third message.
TEST(LoadConfig, ThreeChainsOfFailure) {
    TempDir home;
    const std::string path = home.path.string() + "/.config/morvex/config.json";
    const std::string read_at = "Failed to read config at " + path;
    const std::string parse_at = "Failed to parse JSON config at " + path;
    struct Case {
        std::string what;
        std::optional<std::string> contents;  // nothing: no file
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"no file",
         std::nullopt,
         {"Failed to load config", read_at, "No such file or directory (os error 2)"}},
        {"Latin-1",
         "{\"screenshot\": [\"caf\xE9\"]}",
         {"Failed to load config", read_at, "stream did not contain valid UTF-8"}},
        {"empty",
         "",
         {"Failed to load config", parse_at, "EOF while parsing a value at line 1 column 0"}},
        {"line feed",
         "\n",
         {"Failed to load config", parse_at, "EOF while parsing a value at line 2 column 0"}},
        {"BOM",
         "\xEF\xBB\xBF" + kExampleFile,
         {"Failed to load config", parse_at, "expected value at line 1 column 1"}},
        {"no screenshot",
         "{}",
         {"Failed to load config", parse_at, "missing field `screenshot` at line 1 column 2"}},
    };
    HomeVariable env(home.path.string());
    for (const Case& c : cases) {
        // Each case starts without a settings file; otherwise the one written by the previous case
        // would still be there. Removing a path that does not exist is not an error here.
        fs::remove_all(home.path / ".config");
        if (c.contents) testing::write_config(home.path, *c.contents);
        EXPECT_EQ(load_messages(), c.messages) << c.what;
    }
}

TEST(LoadConfig, OperatingSystemErrorsOfThePath) {
    TempDir home;
    {
        // Creates a directory with the name of the settings file itself, so the path exists but
        // its contents cannot be read.
        fs::create_directories(home.path / ".config/morvex/config.json");
        HomeVariable env(home.path.string());
        const std::vector<std::string> expected = {
            "Failed to load config",
            "Failed to read config at " + home.path.string() + "/.config/morvex/config.json",
            "Is a directory (os error 21)"};
        EXPECT_EQ(load_messages(), expected);
    }
    {
        // A regular file stands where HOME should be a directory, so looking up anything beneath
        // it fails. The slash appended to HOME below is not doubled in the expected path.
        const fs::path file = home.path / "plain-file";
        testing::write_file(file, "x");
        HomeVariable env(file.string() + "/");
        const std::vector<std::string> expected = {
            "Failed to load config",
            "Failed to read config at " + file.string() + "/.config/morvex/config.json",
            "Not a directory (os error 20)"};
        EXPECT_EQ(load_messages(), expected);
    }
}

// The example settings followed by blanks up to `size` bytes.
std::string padded_settings(std::size_t size) {
    // Blanks after the closing brace are JSON whitespace, so the padded text still parses. A
    // `size` smaller than the example would cut it off instead.
    std::string text = kExampleFile;
    text.resize(size, ' ');
    return text;
}

// Writes `text` into the FIFO at `path` from another thread while the test reads it.
struct FifoWriter {
    // The thread starts in the constructor and works on its own copies of the path and text, so it
    // does not depend on the caller's arguments staying alive.
    std::thread thread;
    FifoWriter(const fs::path& path, std::string text)
        : thread([path, text = std::move(text)] {
              // The signal mask belongs to the calling thread, so the block is set here, before
              // the first write, and leaves the test's own thread unchanged.
              sigset_t pipe_signal;  // a reader that stops early gives EPIPE, not the signal
              sigemptyset(&pipe_signal);
              sigaddset(&pipe_signal, SIGPIPE);
              ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
              // Opening a FIFO for writing waits until someone opens it for reading. The test must
              // therefore go on to read the path, or the join in the destructor would wait
              // forever.
              const int fd = ::open(path.c_str(), O_WRONLY);
              // A pipe accepts large texts in pieces, so `done` advances by what each write took.
              // If the open failed, the loop is skipped.
              for (std::size_t done = 0; fd >= 0 && done < text.size();) {
                  const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                  // Also ends the loop when the reader closed its end early, as may happen once it
                  // has counted past the bound.
                  if (n <= 0) break;
                  done += static_cast<std::size_t>(n);
              }
              // The reader sees end of file only after the writing end is closed.
              if (fd >= 0) ::close(fd);
          }) {}
    // A std::thread destroyed while still joinable ends the program, so the join is required. It
    // also guarantees that the writer is finished before the next FIFO is made.
    ~FifoWriter() { thread.join(); }
};

// No settings file comes near 64 MiB: anything longer, endless devices and huge sparse files
// included, is a read failure found without taking its size in memory; up to the bound the file
// is read, through its size (a regular file) or by counting (a pipe).
TEST(LoadConfig, FilesBeyondTheSizeBoundAreReadFailures) {
    TempDir home;
    const fs::path file = home.path / ".config/morvex/config.json";
    const std::vector<std::string> too_large = {"Failed to load config",
                                                "Failed to read config at " + file.string(),
                                                "file is larger than 64 MiB"};
    HomeVariable env(home.path.string());
    // Starts from valid settings and extends the file with zero bytes, without writing them. Zero
    // bytes are not JSON whitespace, so if the file were read and parsed, the message would be a
    // parse failure and not the expected one.
    const auto sparse = [&](std::uint64_t size) {
        testing::write_config(home.path, kExampleFile);
        fs::resize_file(file, size);
    };
    struct Case {
        std::string what;
        // The functions capture the test's locals by reference and run after the directory has
        // been prepared, not when the table is built.
        std::function<void()> make;
        bool loads;
    };
    // The devices have no useful file size, so they can be refused only by counting. The shift is
    // done in 64 bits because 64 << 30 is 68,719,476,736, too large for a 32-bit int. The last
    // case shows that the bound itself is still allowed.
    const std::vector<Case> cases = {
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, false},
        {"link to /dev/urandom", [&] { fs::create_symlink("/dev/urandom", file); }, false},
        {"sparse, one byte over", [&] { sparse(kSettingsFileLimit + 1); }, false},
        {"sparse, 64 GiB", [&] { sparse(std::uint64_t{64} << 30); }, false},
        {"exactly at the bound",
         [&] { testing::write_config(home.path, padded_settings(kSettingsFileLimit)); }, true},
    };
    for (const Case& c : cases) {
        // Clears the previous case, since a symbolic link cannot be created over an existing name.
        // remove_all deletes a link itself and does not follow it to the device. The parent
        // directory must then be made again.
        fs::remove_all(home.path / ".config");
        fs::create_directories(file.parent_path());
        c.make();
        if (c.loads) {
            EXPECT_TRUE(load_config().ok()) << c.what;
        } else {
            EXPECT_EQ(load_messages(), too_large) << c.what;
        }
    }
    // Through a pipe the count decides, at the very byte.
    for (const std::size_t size : {kSettingsFileLimit, kSettingsFileLimit + 1}) {
        fs::remove_all(home.path / ".config");
        fs::create_directories(file.parent_path());
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        // Has to start before load_config(), because opening a FIFO for reading waits for a
        // writer. It is declared inside the loop, so it is joined before the next round removes
        // the FIFO.
        FifoWriter writer(file, padded_settings(size));
        if (size == kSettingsFileLimit) {
            EXPECT_TRUE(load_config().ok()) << "pipe of " << size;
        } else {
            EXPECT_EQ(load_messages(), too_large) << "pipe of " << size;
        }
    }
}

// Without a usable HOME there is no path to name, so the chain has two messages instead of three.
// A value that is not valid UTF-8 is treated like an unset one.
TEST(LoadConfig, NoUsableHome) {
    const std::vector<std::string> expected = {"Failed to load config",
                                               "Could not determine HOME directory"};
    for (const std::optional<std::string>& home :
         std::vector<std::optional<std::string>>{std::nullopt, "/tmp/\xE9"}) {
        HomeVariable env(home);
        EXPECT_EQ(load_messages(), expected);
    }
}

TEST(LoadConfig, EmptyHomeReadsFromTheWorkingDirectory) {
    TempDir dir;
    WorkingDirectory cwd(dir.path);
    // An empty string sets HOME to nothing; passing nullopt would unset it and lead to the "Could
    // not determine HOME directory" error instead.
    HomeVariable env(std::string{});
    EXPECT_EQ(load_messages(),
              (std::vector<std::string>{"Failed to load config",
                                        "Failed to read config at .config/morvex/config.json",
                                        "No such file or directory (os error 2)"}));
    // Puts the file below the current directory, so the same relative path that failed above now
    // loads.
    testing::write_config(dir.path, kExampleFile);
    EXPECT_TRUE(load_config().ok());
}

// ---------------------------------------------------------------------------------------------

EffectsConfig file_settings(std::string mode) {
    // Every value set here apart from the mode differs from its counterpart in all_options(), so a
    // comparison shows which side a merged field came from.
    EffectsConfig s;
    s.mode = std::move(mode);
    s.rounded_corners = true;
    s.corner_radius = 12;
    s.drop_shadow = true;
    s.shadow_blur_radius = 20;
    s.shadow_offset_x = 0;
    s.shadow_offset_y = 8;
    s.shadow_color = {0, 0, 0, 128};
    return s;
}

// Gives every option that merging can take over. The two `false` values matter: an option given as
// false must still replace a `true` from the file, unlike an option that was not given.
CliOptions all_options() {
    CliOptions cli;
    cli.image = "shot.png";
    cli.rounded_corners = false;
    cli.corner_radius = 30;
    cli.drop_shadow = false;
    cli.shadow_blur_radius = 5;
    cli.shadow_offset_x = -3;
    cli.shadow_offset_y = 4;
    cli.shadow_color = ShadowColor{1, 2, 3, 4};
    return cli;
}

// Compares field by field. A field added to EffectsConfig must be added here too, or the merge
// tests would not notice a wrong value in it.
bool same(const EffectsConfig& a, const EffectsConfig& b) {
    return a.mode == b.mode && a.rounded_corners == b.rounded_corners &&
           a.corner_radius == b.corner_radius && a.drop_shadow == b.drop_shadow &&
           a.shadow_blur_radius == b.shadow_blur_radius && a.shadow_offset_x == b.shadow_offset_x &&
           a.shadow_offset_y == b.shadow_offset_y && a.shadow_color == b.shadow_color;
}

TEST(MergeSettings, AutoTakesEachGivenOptionByItself) {
    const Config file{file_settings("auto")};
    EXPECT_TRUE(same(merge_settings(CliOptions{}, file), file.screenshot));

    // The mode has no option in this test, so it is expected to stay "auto" while the other seven
    // fields change.
    EffectsConfig everything = file_settings("auto");
    everything.rounded_corners = false;
    everything.corner_radius = 30;
    everything.drop_shadow = false;
    everything.shadow_blur_radius = 5;
    everything.shadow_offset_x = -3;
    everything.shadow_offset_y = 4;
    everything.shadow_color = {1, 2, 3, 4};
    EXPECT_TRUE(same(merge_settings(all_options(), file), everything));

    // One option at a time: only its field changes.
    const CliOptions all = all_options();
    // Catches a merge that ties options together. For field 1, only the corner radius is given: it
    // must become 30, while the rounded corners stay true and the other fields keep the file's
    // values. The default branch is field 6.
    for (int field = 0; field < 7; ++field) {
        CliOptions one;
        EffectsConfig expected = file.screenshot;
        switch (field) {
            case 0:
                one.rounded_corners = all.rounded_corners;
                expected.rounded_corners = false;
                break;
            case 1:
                one.corner_radius = all.corner_radius;
                expected.corner_radius = 30;
                break;
            case 2:
                one.drop_shadow = all.drop_shadow;
                expected.drop_shadow = false;
                break;
            case 3:
                one.shadow_blur_radius = all.shadow_blur_radius;
                expected.shadow_blur_radius = 5;
                break;
            case 4:
                one.shadow_offset_x = all.shadow_offset_x;
                expected.shadow_offset_x = -3;
                break;
            case 5:
                one.shadow_offset_y = all.shadow_offset_y;
                expected.shadow_offset_y = 4;
                break;
            default:
                one.shadow_color = all.shadow_color;
                expected.shadow_color = {1, 2, 3, 4};
                break;
        }
        EXPECT_TRUE(same(merge_settings(one, file), expected)) << "field " << field;
    }
}

// The same two options are merged twice: with mode "auto" the radius goes from 12 to 30 and the
// shadow from true to false, and with "manual" both keep the file's values.
TEST(MergeSettings, ExampleOfTheCornerRadiusAndDropShadowOptions) {
    CliOptions cli;
    cli.image = "shot.png";
    cli.corner_radius = 30;
    cli.drop_shadow = false;
    EffectsConfig expected = file_settings("auto");
    expected.corner_radius = 30;
    expected.drop_shadow = false;
    EXPECT_TRUE(same(merge_settings(cli, Config{file_settings("auto")}), expected));
    EXPECT_TRUE(
        same(merge_settings(cli, Config{file_settings("manual")}), file_settings("manual")));
}

TEST(MergeSettings, AnyOtherModeKeepsTheFile) {
    // Near misses of "auto" in case, blanks and length. The explicit length 5 keeps the trailing
    // zero byte in the string; without it the text would end at four bytes and be exactly "auto".
    const std::vector<std::string> modes = {
        "Auto", "AUTO", " auto", "auto ", "", "autom", "aut", std::string("auto\0", 5), "manual"};
    for (const std::string& mode : modes) {
        const Config file{file_settings(mode)};
        EXPECT_TRUE(same(merge_settings(all_options(), file), file.screenshot)) << mode;
    }
    // "auto" spelled with an escape in the file is the same four bytes.
    const auto parsed = parse_config_json(
        R"({"screenshot": ["\u0061ut\u006F", true, 12, true, 20, 0, 8, [0, 0, 0, 128]]})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(merge_settings(all_options(), parsed.value()).corner_radius, 30.0f);
}

// ---------------------------------------------------------------------------------------------
// Through the built tool

std::string read_report(const std::string& path, const std::string& cause) {
    // Two causes are numbered from 0. With a single cause the report has no number, as the test
    // for an unusable HOME expects.
    return "Error: Failed to load config\n\nCaused by:\n    0: Failed to read config at " + path +
           "\n    1: " + cause + "\n";
}
std::string parse_report(const std::string& path, const std::string& cause) {
    return "Error: Failed to load config\n\nCaused by:\n    0: Failed to parse JSON config at " +
           path + "\n    1: " + cause + "\n";
}

// The image does not exist on purpose: which error the tool prints shows whether it got past the
// settings.
const std::vector<std::string> kImageOnly = {"--image", "/nonexistent/shot.png"};

// Entries of `env` have the form "NAME=value". The default `cwd` is an empty path, for tests whose
// HOME is absolute.
RunOptions tool_run(std::vector<std::string> args, std::vector<std::string> env,
                    fs::path cwd = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.cwd = std::move(cwd);
    return options;
}

TEST(SettingsEndToEnd, NoUsableHomeGivesTheOneCauseReport) {
    const std::string report =
        "Error: Failed to load config\n\nCaused by:\n    Could not determine HOME directory\n";
    // The empty list stands for HOME being unset; the second holds a value that is not valid
    // UTF-8. Both must give the same report.
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, std::vector<std::string>{"HOME=/tmp/\xE9t\xE9"}}) {
        const auto run = testing::run_morvex(tool_run(kImageOnly, env));
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, report);
        EXPECT_EQ(run.out, "");
    }
}

// The steps build on one another: the same path is in turn absent, a directory, a badly encoded
// file and a link to an endless device. Each step has to remove what the previous one left.
TEST(SettingsEndToEnd, FilesThatCannotBeRead) {
    TempDir home;
    const std::string path = home.path.string() + "/.config/morvex/config.json";
    const RunOptions options = tool_run(kImageOnly, {"HOME=" + home.path.string()});

    auto run = testing::run_morvex(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, read_report(path, "No such file or directory (os error 2)"));

    // Still looked for when every effect option is given.
    RunOptions all_given = options;
    all_given.args = {"--image",
                      "/nonexistent/shot.png",
                      "--rounded_corners",
                      "true",
                      "--corner_radius",
                      "5",
                      "--drop_shadow",
                      "false",
                      "--shadow_blur_radius",
                      "1",
                      "--shadow_offset_x",
                      "0",
                      "--shadow_offset_y",
                      "0",
                      "--shadow_color",
                      "0,0,0,0"};
    run = testing::run_morvex(all_given);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, read_report(path, "No such file or directory (os error 2)"));

    // HOME with a trailing slash: no doubled "/".
    run = testing::run_morvex(tool_run(kImageOnly, {"HOME=" + home.path.string() + "/"}));
    EXPECT_EQ(run.err, read_report(path, "No such file or directory (os error 2)"));

    // Makes config.json itself a directory, not just its parents.
    fs::create_directories(path);
    run = testing::run_morvex(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, read_report(path, "Is a directory (os error 21)"));

    // The empty directory has to go before a file can be written under the same name.
    fs::remove(path);
    testing::write_config(home.path, "{\"screenshot\": {\"mode\": \"d\xE9j\xE0\"}}");
    run = testing::run_morvex(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, read_report(path, "stream did not contain valid UTF-8"));

    // An endless file ends at the size bound, quickly and with the same kind of report.
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
    run = testing::run_morvex(options);
    // Signal 0 means that the tool ended by itself and was not killed while reading the endless
    // file.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, read_report(path, "file is larger than 64 MiB"));
}

TEST(SettingsEndToEnd, EmptyHomeIsRelativeToTheWorkingDirectory) {
    TempDir dir;
    const auto run = testing::run_morvex(tool_run(kImageOnly, {"HOME="}, dir.path));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              read_report(".config/morvex/config.json", "No such file or directory (os error 2)"));
}

TEST(SettingsEndToEnd, TextsThatDoNotMapOntoTheRecords) {
    TempDir home;
    const std::string path = home.path.string() + "/.config/morvex/config.json";
    std::string no_color = kExampleFile;
    // The 35 bytes match a line of 4 blanks, 14 bytes of quoted name, 2 for the colon and blank,
    // 14 for `[0, 0, 0, 128]` and the line feed. A change in the layout of the example means
    // adjusting this count.
    no_color.erase(no_color.find("    \"shadow_color\""), 35);
    // Drops the comma after what is now the last field. Left in place, it would give a syntax
    // error instead of the missing-field error under test.
    no_color.replace(no_color.find("8,\n"), 3, "8\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(kExampleFile).erase(kExampleFile.find("\"auto\",") + 6, 1),
         "expected `,` or `}` at line 4 column 5"},
        {no_color, "missing field `shadow_color` at line 10 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "invalid length 0, expected struct Config with 1 element at line 1 column 2"},
        {"null", "invalid type: null, expected struct Config at line 1 column 4"},
        {R"({"screenshot": ["auto", true, 12, true, 20, 0, 8, [0, 0, 0, 256]]})",
         "invalid value: integer `256`, expected u8 at line 1 column 63"},
        {"{\"screenshot\": {\n\t\"mode\": \"x\",\n\t\"mode\": \"y\"}}",
         "duplicate field `mode` at line 3 column 7"},
    };
    for (const auto& [text, cause] : cases) {
        testing::write_config(home.path, text);
        const auto run = testing::run_morvex(tool_run(kImageOnly, {"HOME=" + home.path.string()}));
        EXPECT_EQ(run.exit_code, 1) << text;
        EXPECT_EQ(run.err, parse_report(path, cause)) << text;
    }
}

TEST(SettingsEndToEnd, CompleteFileLetsTheRunGoOnToTheImage) {
    TempDir home;
    // The same settings in three shapes: the example text, an array for the inner record in field
    // order, and arrays for both levels.
    for (const std::string& text :
         {kExampleFile,
          std::string(R"({"screenshot": ["auto", true, 12, true, 20, 0, 8, [0, 0, 0, 128]]})"),
          std::string(R"([["auto", true, 12, true, 20, 0, 8, [0, 0, 0, 128]]])")}) {
        testing::write_config(home.path, text);
        const auto run = testing::run_morvex(tool_run(kImageOnly, {"HOME=" + home.path.string()}));
        // Settings are stage 1; the missing image is a stage-2 failure with exit status 0.
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Only the beginning is compared, so the test does not depend on the wording of the image
        // error.
        EXPECT_TRUE(run.err.starts_with("Error processing '/nonexistent/shot.png': ")) << run.err;
    }
}

TEST(SettingsEndToEnd, CommandLineErrorComesBeforeTheFile) {
    TempDir home;  // holds no settings file
    // The arguments lack --image and the home has no settings file, so two errors are possible and
    // the test shows which one is reported.
    const auto run =
        testing::run_morvex(tool_run({"--corner_radius", "5"}, {"HOME=" + home.path.string()}));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    // The prefix alone would not decide it, since a settings failure also starts with "Error: ";
    // the absence of "config" rules that out.
    EXPECT_EQ(run.err.find("config"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace morvex
