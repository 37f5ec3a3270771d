// The virtual PC as a whole, driven the way the programs drive it: starting
// and ending programs, memory, scripts and recordings.

#include "platform/dos/program_start.h"
#include "platform/hosts/run.h"
#include "platform/hosts/run_setup.h"
#include "platform/hosts/script.h"
#include "platform/launchers/native_launcher.h"
#include "platform/pc/machine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::machine;
using test_support::fresh_dir;
using test_support::run;
using test_support::write_file;

// A missing program under an existing folder gives 2, a missing folder on the way gives 3. The
// test asks resolve_dos_path first and then run_program inside a machine, so both routes must
// agree on the two codes.
TEST(program_start, missing_file_is_error_2_and_missing_directory_error_3)
{
    const fs::path dir = fresh_dir("start");
    fs::create_directories(dir / "Entries");
    write_file(dir / "Entries" / "smear", "");
    std::string host;
    EXPECT_EQ(platform::resolve_dos_path((dir / "Entries" / "nothere").string(), host), 2);
    EXPECT_EQ(platform::resolve_dos_path((dir / "nodir" / "smear").string(), host), 3);
    // Here smear exists but is a plain file, so it cannot serve as a folder. That counts as a
    // missing directory (3), not as a missing file (2).
    EXPECT_EQ(platform::resolve_dos_path((dir / "Entries" / "smear" / "x").string(), host), 3);
    // DOS-style names still find the program.
    ASSERT_EQ(platform::resolve_dos_path(dir.string() + "\\ENTRIES\\SMEAR.EXE", host), 0);
    // The resolved name carries the host's own spelling: ENTRIES became Entries, and SMEAR.EXE
    // became smear with the ending dropped, since the file on disk has none.
    EXPECT_EQ(host, (dir / "Entries" / "smear").string());
    // A name that is only dots and an ending names no program: not the folder.
    for (const char* name : {"\\...EXE", "\\ENTRIES\\..COM", "\\ENTRIES\\...exe", "\\.EXE"})
        EXPECT_EQ(platform::resolve_dos_path(dir.string() + name, host), 2) << name;

    // Both start at -1, which is neither expected code, so a body that never ran cannot pass for a
    // result.
    int missing_file = -1;
    int missing_dir = -1;
    platform::native_launcher native;
    platform::headless_setup setup;
    setup.programs = &native;
    platform::run_headless(
        [&](machine& pc, std::span<const std::string>) {
            missing_file = pc.run_program((dir / "Entries" / "nothere").string(), " ");
            missing_dir = pc.run_program((dir / "nodir" / "x").string(), " ");
            return 0;
        },
        "", setup);
    EXPECT_EQ(missing_file, 2);
    EXPECT_EQ(missing_dir, 3);
    // ENOMEM becomes 8, the DOS code for insufficient memory.
    EXPECT_EQ(platform::dos_error_for_errno(ENOMEM, true), 8);
}

namespace {
// There is no return statement, so this relies on pc.exit not coming back.
int exits_909(machine& pc, std::span<const std::string>)
{
    pc.exit(909);
}
} // namespace

// 909 is 3 * 256 + 141, so only 141 is left once the status is cut to eight bits.
TEST(program_end, the_caller_sees_the_low_eight_bits)
{
    std::vector<std::string> args{"test", "--headless"};
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must stay alive and unchanged until
    // run_main has returned.
    for (auto& a : args)
        argv.push_back(a.data());
    EXPECT_EQ(platform::run_main(static_cast<int>(argv.size()), argv.data(), {"test", "exits"}, exits_909), 141);
}

// The body returns 1 if one of the three trial requests went wrong and 2 if the last request came
// back, so the expected 203 can be confused with neither.
TEST(memory, blocks_beyond_the_limit_or_overflowing_are_refused)
{
    auto r = run([](machine& pc) {
        pc.memory_limit = 1000;
        // 200 items of 4 bytes take 800 of the 1000. Nothing holds on to the block, yet it must
        // stay charged: the next 400 bytes would fit if it were not.
        const bool small = pc.try_allocate<std::uint32_t>(200).has_value();
        const bool too_big = pc.try_allocate<std::uint32_t>(100).has_value(); // 800 + 400 > 1000
        // Multiplied by 4 this count wraps round to 4 below zero, and added to the 800 already
        // taken it would come to 796, which looks as if it fits. Only a check made before the
        // multiplication refuses it.
        const bool overflow = pc.try_allocate<std::uint32_t>(SIZE_MAX / 2).has_value();
        if (!small || too_big || overflow)
            return 1;
        // Unlike try_allocate, allocate has no empty result to hand back: a refusal ends the
        // program with status 203 and a console message that names the number.
        pc.allocate<std::uint8_t>(5000);
        return 2;
    });
    EXPECT_EQ(r.exit_code, 203);
    EXPECT_NE(r.console.find("203"), std::string::npos);
}

TEST(script, bad_lines_are_named)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wait x", "line 1"},
        {"\nkey nosuchkey", "line 2"},
        {"mouse 1", "line 1"},
        {"jump", "unknown event"},
        // A century of waits would carry the clock past its 64 bits.
        {[] {
             std::string many;
             for (int i = 0; i < 3200; ++i)
                 many += "wait 1000000000\n";
             return many;
         }(),
         "longer than"},
    };
    for (const auto& [text, expected] : cases) {
        platform::script s;
        std::string error;
        EXPECT_FALSE(platform::parse_script(text, s, error)) << text;
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
    platform::script s;
    std::string error;
    ASSERT_TRUE(platform::parse_script("# comment\nkey #\nwait 100 # pause\ntype a#b\n", s, error)) << error;
    // "key #" gives a press and a release, so # is a key there and not a comment. The wait adds no
    // event and its trailing comment is dropped. "type a#b" gives three characters of two events
    // each, # included.
    EXPECT_EQ(s.events.size(), 2u + 6u);
    // "type" types the rest of the line, blanks at its end included.
    ASSERT_TRUE(platform::parse_script("type a b \r\n", s, error)) << error;
    // "a b " is four characters, the last blank kept and the carriage return dropped. The same s
    // is used again, so eight events also shows that parsing replaces the earlier ones instead of
    // adding to them.
    EXPECT_EQ(s.events.size(), 2u * 4u);
}

namespace {
// A shell in miniature: starts stagger on its own machine, then reads a key.
int starts_stagger(machine& pc, std::span<const std::string>)
{
    // Every failure has its own status, away from the key code expected at the end: 200 plus the
    // DOS error (202 for a missing file), 199 for the wrong screen, 198 for the clock.
    const int error = pc.run_program(std::string(STARFIELD_BIN_DIR) + "/stagger", " ");
    if (error != 0)
        return 200 + error;
    // Text memory holds a character and an attribute byte for each cell, so ten bytes are the
    // first five cells, "Wobbl" in attribute 7. The literal is split because a b straight after
    // \x07 would be read as another hex digit.
    const std::string credit(reinterpret_cast<const char*>(pc.text_memory().data()), 10);
    if (credit != "W\x07o\x07"
                  "b\x07"
                  "b\x07l\x07")
        return 199;
    if (pc.state().clock_us < 1000000) // the program's second of title is on our clock too
        return 198;
    return pc.read_key();
}
} // namespace

// The key a has to be used up by stagger, for the shell's own read_key must get b. An a left over
// for the shell, or a keyboard of stagger's own, would change the status.
TEST(program_start, a_started_program_shares_the_screen_keyboard_and_clock)
{
    const fs::path dir = fresh_dir("shared");
    write_file(dir / "s.txt", "key a\nwait 3000\nkey b\n");
    std::vector<std::string> args{"shell", "--headless", "--script", (dir / "s.txt").string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    EXPECT_EQ(platform::run_main(static_cast<int>(argv.size()), argv.data(), {"shell", "starts"}, starts_stagger), 'b');
}

namespace {
// Two seconds of a changing picture, then a still one.
int counts_frames(machine& pc, std::span<const std::string>)
{
    pc.set_video_mode(platform::mode_graphics);
    std::vector<std::uint8_t> frame(platform::frame_bytes);
    for (int i = 0; i < 140; ++i) {
        // Pixels set earlier stay set, so each pass lights one more and no two frames are alike.
        frame[static_cast<std::size_t>(i)] = 15;
        pc.copy_frame(frame);
    }
    // The picture stands still for this second. Were an image written at every refresh and not at
    // every change, the count would go well over the test's upper bound.
    pc.delay_ms(1000);
    return 0;
}
} // namespace

TEST(recording, every_changed_picture_goes_into_the_gif_with_its_time)
{
    const fs::path dir = fresh_dir("record");
    const std::string gif = (dir / "run.gif").string();
    std::vector<std::string> args{"test", "--headless", "--record", gif};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    ASSERT_EQ(platform::run_main(static_cast<int>(argv.size()), argv.data(), {"test", "records"}, counts_frames), 0);
    const std::string bytes = test_support::read_file(gif);
    // This must stop the test on an empty file, since back() below needs at least one byte.
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
    EXPECT_EQ(bytes.back(), ';'); // the trailer: the file was finished
    // One image (with its graphics control block) per changed picture: the
    // empty text screen, the empty graphics screen, and 140 frames.
    std::size_t images = 0;
    for (std::size_t at = bytes.find("\x21\xF9\x04"); at != std::string::npos; at = bytes.find("\x21\xF9\x04", at + 1))
        ++images;
    // The expected sum is 142. The bounds leave a little room around it, but not enough for the
    // still second to be recorded frame by frame.
    EXPECT_GE(images, 140u);
    EXPECT_LE(images, 143u);
}

// One table of the platform's options for every host: what each takes out
// of the arguments, what it leaves to the program, and what a host without
// a window refuses instead of passing on.
TEST(platform_options, each_host_takes_the_same_options_and_leaves_the_program_its_own)
{
    // The program's option that takes a value. The word after it is passed over with it, so in the
    // first case "--script" stays as the value of -stars and is not taken for the platform option
    // that lacks its file.
    static constexpr std::array<std::string_view, 1> own = {"-stars"};
    const platform::program_info info{"smear", "stars", "[-stars N]", {}, own};
    struct option_case {
        std::vector<std::string> args;
        bool window;
        std::string error;
        std::vector<std::string> rest;
    };
    const std::vector<option_case> cases = {
        {{"--headless", "-stars", "--script", "--clock", "01:02:03"}, true, "", {"-stars", "--script"}},
        {{"--scale", "3", "-gray"}, true, "", {"-gray"}},
        {{"--scale", "11"}, true, "--scale needs a whole number from 1 to 10", {}},
        {{"--clock", "25:00:00"}, true, "--clock needs a time as HH:MM:SS", {}},
        {{"--script"}, true, "--script needs a value", {}},
        {{"--scale", "2"}, false, "--scale is for a window, and this host has none", {}},
        {{"--record", "x.gif"}, false, "--record is for a window", {}},
        {{"--capture", "x.mkv"}, false, "--capture is for a window", {}},
        {{"--capture-rate", "50"}, true, "--capture-rate is 70 (every refresh) or 60", {}},
        {{"--headless", "--unthrottled", "x"}, false, "", {"x"}},
    };
    // A build without a window, as the page is: the native table's other rows.
    std::vector<platform::host_row> windowless;
    for (const platform::host_row& h : platform::hosts())
        if (!h.needs_window)
            windowless.push_back(h);
    for (const option_case& c : cases) {
        std::vector<std::string> args = c.args;
        platform::platform_options o;
        const std::string error =
            platform::take_platform_options(info, args, o, c.window ? platform::hosts() : windowless);
        // Only the start of the message is compared, so a case may give just its opening words.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        if (c.error.empty()) {
            EXPECT_EQ(args, c.rest) << c.args[0];
        }
    }
    std::vector<std::string> args = {"--headless", "--clock", "01:02:03", "--scale", "4"};
    platform::platform_options o;
    ASSERT_EQ(platform::take_platform_options(info, args, o, platform::hosts()), "");
    ASSERT_NE(o.host, nullptr);
    EXPECT_EQ(o.host->name, "headless");
    EXPECT_EQ(o.scale, 4);
    // 01:02:03 is 3723 seconds, or 3,723,000,000 microseconds. That is too much for a 32-bit int,
    // hence the LL.
    EXPECT_EQ(platform::start_time_of_day_us(o), (3600 + 2 * 60 + 3) * 1000000LL);
    // A negative clock stands for no --clock given, and the headless host then starts at its own
    // fixed time of day.
    o.clock_us = -1;
    EXPECT_EQ(platform::start_time_of_day_us(o), platform::headless_time_of_day_us);

    const std::string help = platform::help_text(info, platform::hosts());
    // rfind from position 0 can match only at the very start, so this tests how the text begins.
    EXPECT_EQ(help.rfind("smear - stars\n\nusage: smear [platform options] [-stars N]\n", 0), 0u) << help;
    for (const char* option : {"--headless", "--script FILE", "--screenshot FILE.png", "--record FILE.gif", "--scale N",
                               "--fullscreen", "--unthrottled", "--clock HH:MM:SS", "--help", "Ctrl+Alt+P"})
        EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option;
}
