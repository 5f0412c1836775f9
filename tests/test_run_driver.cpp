// The whole tool from the outside: its reports, exit statuses and the hand-off to swappy,
// run with a temporary HOME and a stand-in swappy on PATH.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <random>

#include "front_end/swappy_handoff.hpp"
#include "test_support.hpp"

namespace morvex {
namespace {

using namespace morvex::testing;

// The scenes here start without a stand-in; each test installs the one it needs.
struct Scene : ToolScene {
    // dir belongs to the base, which is built before this member, so the path is ready to use
    // here. Nothing is written to it yet: each test stores its own image.
    std::string image = (dir.path / "shot.png").string();
    Scene() : ToolScene("") {}
};

// The seed is fixed, so both kinds repeat from run to run. The plain pattern has varying alpha,
// and the noisy one barely compresses, which keeps its PNG large.
Rgba8Image pattern(std::uint32_t w, std::uint32_t h, bool noisy = false) {
    Rgba8Image image = blank_image(w, h);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < image.pixels.size; ++i) {
        image.pixels.data()[i] =
            noisy ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i * 37 + i / 4);
    }
    return image;
}

// A fault in the arguments ends with status 1. The later tests show that failures while processing
// an image are reported too, but leave the status at 0.
TEST(RunDriver, NoArgumentsIsAStageOneError) {
    Scene scene;
    const RunResult r = scene.run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Missing --image <path>\n");
    EXPECT_EQ(r.out, "");
}

TEST(RunDriver, EffectsOffHandsOverTheExactPixels) {
    Scene scene;
    install_swappy(scene.bin, "save");
    const Rgba8Image input = pattern(13, 9);  // semi-transparent pixels included
    write_file(scene.image, encode_png_bytes(input));
    const RunResult r =
        scene.run({"--image", scene.image, "--rounded_corners", "false", "--drop_shadow", "false"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    const Rgba8Image got = decode_png_bytes(scene.received());
    EXPECT_EQ(got.width, 13u);
    EXPECT_EQ(got.height, 9u);
    // With both effects off the pixels must not pass through premultiplied form, whose rounding
    // would change the translucent ones. The decoded pixels are compared, not the PNG bytes, so
    // the encoding is free to differ.
    EXPECT_EQ(pixel_bytes(got), pixel_bytes(input));
}

TEST(RunDriver, StageTwoFailuresAreOneLineWithStatusZero) {
    Scene scene;
    install_swappy(scene.bin, "save");
    struct Case {
        std::string path;
        std::string chain;
    };
    // This file exists but has neither an extension nor image content, so opening it succeeds and
    // working out the format fails. The two .xyz paths do not exist, and there the missing file is
    // what gets reported.
    write_file(scene.dir.path / "shot", "x");
    // The quotes and the line break must appear in the message just as they stand in the path,
    // without escapes.
    const std::string odd = (scene.dir.path / "it's \"odd\"\nname.xyz").string();
    const Case cases[] = {
        {(scene.dir.path / "missing.xyz").string(), "No such file or directory (os error 2)"},
        {(scene.dir.path / "shot").string(), "The image format could not be determined"},
        {odd, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const RunResult r = scene.run({"--image", c.path});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "Error processing '" + c.path + "': Failed to open image '" + c.path +
                             "': " + c.chain + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(scene.bin / "received.png"));
}

TEST(RunDriver, MissingSwappyIsASpawnFailure) {
    Scene scene;  // no stand-in installed
    write_file(scene.image, encode_png_bytes(pattern(2, 2)));
    const RunResult r = scene.run({"--image", scene.image});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "Error processing '" + scene.image +
                         "': Failed to spawn swappy. Is it installed and in PATH?: No such file "
                         "or directory (os error 2)\n");
}

TEST(RunDriver, UnsetPathStillEndsInTheSpawnMessage) {
    Scene scene;
    write_file(scene.image, encode_png_bytes(pattern(2, 2)));
    RunOptions options;
    options.args = {"--image", scene.image};
    // The environment holds HOME alone, so the search for swappy has no PATH at all, where the
    // test above has one without swappy in it. Both must end in the same message.
    options.env = {"HOME=" + scene.home.string()};
    const RunResult r = run_morvex(options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "Error processing '" + scene.image +
                         "': Failed to spawn swappy. Is it installed and in PATH?: No such file "
                         "or directory (os error 2)\n");
}

TEST(RunDriver, SwappyEndingBadlyIsAWarningNotAnError) {
    struct Case {
        std::string behaviour;
        int code;
        int signal;
        std::string status;
    };
    // Signal 34 has no name to print, so its line gives the number alone. The code is used with
    // "save" and the signal with "kill"; the other value stays 0.
    const Case cases[] = {
        {"save", 1, 0, "exit status: 1"},
        {"save", 255, 0, "exit status: 255"},
        {"kill", 0, SIGKILL, "signal: 9 (SIGKILL)"},
        {"kill", 0, SIGTERM, "signal: 15 (SIGTERM)"},
        {"kill", 0, 34, "signal: 34"},
    };
    for (const Case& c : cases) {
        Scene scene;
        install_swappy(scene.bin, c.behaviour, c.code, c.signal);
        write_file(scene.image, encode_png_bytes(pattern(4, 4)));
        const RunResult r = scene.run({"--image", scene.image});
        EXPECT_EQ(r.exit_code, 0) << c.status;
        EXPECT_EQ(r.err, "swappy exited with non-zero status for '" + scene.image +
                             "': " + c.status + "\n");
    }
}

TEST(RunDriver, SwappyLeavingWithoutReadingIsABrokenPipe) {
    Scene scene;
    install_swappy(scene.bin, "exit-now");
    write_file(scene.image,
               encode_png_bytes(pattern(700, 700, true)));  // far beyond a pipe's buffer
    const RunResult r = scene.run({"--image", scene.image});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "Error processing '" + scene.image +
                         "': Failed to write image data to swappy: Broken pipe (os error 32)\n");
}

// Whatever signal state the tool was started with, swappy gets SIGPIPE's default handling and
// an empty signal mask (else a broken pipe would not end it, nor would Ctrl-C or kill), and the
// tool still waits for it (an ignored SIGCHLD would have the kernel reap it unseen).
TEST(RunDriver, SignalStateAtStartDoesNotReachTheChild) {
    Scene scene;
    const auto status = scene.dir.path / "status";
    // Not a shell script: the shell clears its signal mask when it starts.
    write_file(scene.bin / "swappy",
               "#!/usr/bin/perl\n1 while read STDIN, $_, 65536;\nopen IN, '/proc/self/status';\n"
               "open OUT, '>', '" +
                   status.string() + "';\nprint OUT grep /^Sig/, <IN>;\n");
    std::filesystem::permissions(scene.bin / "swappy", std::filesystem::perms::owner_all);
    write_file(scene.image, encode_png_bytes(pattern(4, 4)));
    // The mask of the stand-in's line `name`, as a number.
    const auto mask_of = [&](const std::string& name) {
        const std::string text = read_file(status);
        const std::size_t at = text.find(name + ":\t");
        EXPECT_NE(at, std::string::npos) << name << "\n" << text;
        // A missing line gives a mask with all bits set, so the checks for zero fail as well.
        // Otherwise the value starts after the name, the colon and the tab, and is read as
        // hexadecimal up to the end of the line.
        return at == std::string::npos ? ~0ul
                                       : std::stoul(text.substr(at + name.size() + 2), nullptr, 16);
    };
    // Signal n is bit n - 1 in these masks: SIGPIPE, 13, is 0x1000 and SIGCHLD, 17, is 0x10000.
    const auto bit = [](int signal) { return 1ul << (signal - 1); };
    struct Start {
        std::vector<int> blocked;
        std::vector<int> ignored;
    };
    const Start starts[] = {
        {{}, {}},
        {{SIGPIPE, SIGINT, SIGTERM}, {}},
        {{SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGCHLD}, {}},
        {{}, {SIGPIPE}},
        {{}, {SIGCHLD}},
        {{SIGPIPE, SIGCHLD}, {SIGPIPE, SIGCHLD}},
    };
    for (const Start& start : starts) {
        std::filesystem::remove(status);
        RunOptions options;
        options.args = {"--image", scene.image};
        options.env = scene.env();
        options.blocked_signals = start.blocked;
        options.ignored_signals = start.ignored;
        const RunResult r = run_morvex(options);
        const std::string what = "blocked " + ::testing::PrintToString(start.blocked) +
                                 ", ignored " + ::testing::PrintToString(start.ignored);
        EXPECT_EQ(r.exit_code, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(mask_of("SigBlk"), 0ul) << what;
        // Only these two are checked, because other ignored signals may be inherited from whatever
        // started the tests.
        EXPECT_EQ(mask_of("SigIgn") & (bit(SIGPIPE) | bit(SIGCHLD)), 0ul) << what;
    }
}

// A new descriptor takes the lowest free number, so with 0 or 1 closed at the start the tool's own
// files and pipes can land on the standard numbers. The hand-off must still deliver the whole
// image in each combination.
TEST(RunDriver, ClosedStandardDescriptorsAtStart) {
    Scene scene;
    install_swappy(scene.bin, "save");
    const Rgba8Image input = pattern(5, 3);
    write_file(scene.image, encode_png_bytes(input));
    for (std::vector<int> closed : {std::vector<int>{0}, {1}, {0, 1}, {0, 1, 2}}) {
        std::filesystem::remove(scene.bin / "received.png");
        RunOptions options;
        options.args = {"--image", scene.image};
        options.env = scene.env();
        options.close_fds = closed;
        const RunResult r = run_morvex(options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(pixel_bytes(decode_png_bytes(scene.received())), pixel_bytes(input));
    }
    // With standard error closed, a stage-1 error is lost but the status stays.
    RunOptions options;
    // No arguments are given, so this is the missing --image error again, this time with nowhere
    // to print it.
    options.env = scene.env();
    options.close_fds = {2};
    const RunResult r = run_morvex(options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
}

// The raw status of wait on Linux: an exit code sits in the second byte, so 42 << 8 reads as exit
// status 42, a signal sits in the low seven bits, and 0x80 marks a core dump. Signals 34 and 64
// have no name, and for 64 the core dump note follows the bare number.
TEST(WaitStatus, Descriptions) {
    EXPECT_EQ(describe_wait_status(1 << 8), "exit status: 1");
    EXPECT_EQ(describe_wait_status(42 << 8), "exit status: 42");
    EXPECT_EQ(describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(describe_wait_status(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_EQ(describe_wait_status(34), "signal: 34");
    EXPECT_EQ(describe_wait_status(1), "signal: 1 (SIGHUP)");
    EXPECT_EQ(describe_wait_status(16), "signal: 16 (SIGSTKFLT)");
    EXPECT_EQ(describe_wait_status(31), "signal: 31 (SIGSYS)");
    EXPECT_EQ(describe_wait_status(64 | 0x80), "signal: 64 (core dumped)");
}

}  // namespace
}  // namespace morvex
