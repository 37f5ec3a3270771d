// The virtual PC's services, driven the way the programs drive them.

#include "platform/headless_backend.h"
#include "platform/machine.h"
#include "platform/program_start.h"
#include "platform/render.h"
#include "platform/run.h"
#include "platform/script.h"
#include "platform/text_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::machine;
using test_support::fresh_dir;
using test_support::write_file;

namespace {

platform::headless_result run(const std::function<int(machine&)>& program, std::string_view script = "",
                              std::string clock = "12:00:00")
{
    platform::headless_setup setup;
    setup.clock = std::move(clock);
    return platform::run_headless([&](machine& pc, std::span<const std::string>) { return program(pc); }, script,
                                  setup);
}

} // namespace

TEST(video, dac_keeps_the_low_six_bits_and_moves_on_after_blue)
{
    auto r = run([](machine& pc) {
        pc.set_video_mode(platform::mode_graphics);
        pc.set_dac_entry(5, 64 + 3, 255, 63);
        pc.port_out(0x3C9, 1); // the adapter has moved on to entry 6
        pc.port_out(0x3C9, 2);
        pc.port_out(0x3C9, 3);
        return 0;
    });
    const auto& dac = r.state->dac;
    EXPECT_EQ(dac[15], 3);
    EXPECT_EQ(dac[16], 63);
    EXPECT_EQ(dac[17], 63);
    EXPECT_EQ(dac[18], 1);
    EXPECT_EQ(dac[19], 2);
    EXPECT_EQ(dac[20], 3);
}

TEST(video, graphics_mode_clears_frame_memory_and_sets_the_default_palette)
{
    auto r = run([](machine& pc) {
        pc.frame_memory()[100] = 9;
        pc.write_frame_byte(65535, 7); // beyond the picture, still in the window
        pc.set_video_mode(platform::mode_graphics);
        return pc.frame_memory()[100];
    });
    EXPECT_EQ(r.exit_code, 0);
    const auto& dac = r.state->dac;
    EXPECT_EQ(dac[15 * 3], 63); // white
    EXPECT_EQ(dac[16 * 3], 0);  // the grey ramp runs from black...
    EXPECT_EQ(dac[31 * 3], 63); // ...to white
    EXPECT_EQ(dac[7 * 3], 42);
}

TEST(video, text_mode_259_gives_fifty_rows_and_console_text_scrolls)
{
    auto r = run([](machine& pc) {
        pc.set_video_mode(platform::mode_text_8x8);
        for (int i = 0; i < 51; ++i)
            pc.write_line("line " + std::to_string(i));
        return pc.text_rows();
    });
    EXPECT_EQ(r.exit_code, 50);
    const auto& text = r.state->text_memory;
    // 51 lines and a final line end on 50 rows: "line 2" is now on the top row.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&text[0]), 1), "l");
    EXPECT_EQ(text[5 * 2], '2');
    EXPECT_EQ(text[48 * 160 + 5 * 2], '5');
    EXPECT_EQ(text[49 * 160], ' ');
}

TEST(video, graphics_text_draws_glyph_cells_and_never_scrolls)
{
    auto r = run([](machine& pc) {
        pc.set_video_mode(platform::mode_graphics);
        std::ranges::fill(pc.frame_memory(), 99);
        pc.set_cursor(24, 0);
        pc.set_text_color(12);
        pc.write(std::string(41, '\xDB')); // full blocks over the whole bottom row and one more
        pc.write_line();
        return 0;
    });
    const auto& fm = r.state->frame_memory;
    EXPECT_EQ(fm[192 * 320], 12);       // bottom row painted
    EXPECT_EQ(fm[199 * 320 + 319], 12); // up to column 40
    EXPECT_EQ(fm[191 * 320], 99);       // nothing moved up
    EXPECT_EQ(fm[0], 99);
}

TEST(video, plot_skips_points_off_the_picture)
{
    auto r = run([](machine& pc) {
        pc.set_video_mode(platform::mode_graphics);
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {320, 0}, {0, -1}, {0, 200}, {319, 199}})
            pc.plot(x, y, 5);
        return 0;
    });
    int set = 0;
    for (const auto b : r.state->frame_memory)
        set += b == 5;
    EXPECT_EQ(set, 1);
    EXPECT_EQ(r.state->frame_memory[199 * 320 + 319], 5);
}

TEST(keyboard, port_60_shows_the_last_scan_code_and_leaves_the_buffer_alone)
{
    std::vector<int> seen;
    auto r = run(
        [&](machine& pc) {
            pc.delay_ms(10);
            seen.push_back(pc.read_port_60()); // Esc held
            pc.delay_ms(50);
            seen.push_back(pc.read_port_60()); // Esc released, its hold over
            seen.push_back(pc.key_pressed());
            seen.push_back(pc.read_key());
            return 0;
        },
        "key esc\n");
    EXPECT_EQ(seen, (std::vector<int>{1, 0x81, 1, 27}));
}

TEST(keyboard, keys_without_a_character_give_zero_then_their_scan_code)
{
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {"a", {'a'}},
        {"shift+a", {'A'}},
        {"esc", {27}},
        {"enter", {13}},
        {"up", {0, 72}},
        {"down", {0, 80}},
        {"left", {0, 75}},
        {"right", {0, 77}},
        {"home", {0, 71}},
        {"end", {0, 79}},
        {"pgup", {0, 73}},
        {"pgdn", {0, 81}},
        {"ins", {0, 82}},
        {"del", {0, 83}},
        {"f1", {0, 59}},
        {"f10", {0, 68}},
        {"f12", {0, 134}},
        {"ctrl+left", {0, 115}},
        {"ctrl+right", {0, 116}},
        {"alt+r", {0, 19}},
        {"alt+q", {0, 16}},
        {"ctrl+a", {1}},
        {"!", {'!'}},
    };
    for (const auto& key_case : cases) {
        const std::string& name = key_case.first;
        const std::vector<int>& codes = key_case.second;
        std::vector<int> seen;
        run(
            [&](machine& pc) {
                for (std::size_t i = 0; i < codes.size(); ++i)
                    seen.push_back(pc.read_key());
                seen.push_back(pc.key_pressed());
                return 0;
            },
            "key " + name + "\n");
        std::vector<int> expected = codes;
        expected.push_back(0);
        EXPECT_EQ(seen, expected) << name;
    }
}

TEST(keyboard, a_read_without_waiting_takes_an_extended_key_whole)
{
    std::vector<int> seen;
    run(
        [&](machine& pc) {
            pc.delay_ms(100);
            const auto word = pc.poll_key();
            seen.push_back(word ? *word : -1);
            seen.push_back(pc.key_pressed());
            return 0;
        },
        "key f1\n");
    EXPECT_EQ(seen, (std::vector<int>{0x3B00, 0}));
}

TEST(keyboard, the_buffer_holds_fifteen_keys)
{
    int count = 0;
    run(
        [&](machine& pc) {
            pc.delay_ms(2000);
            while (pc.poll_key())
                ++count;
            return 0;
        },
        "type abcdefghijklmnopqrst\n");
    EXPECT_EQ(count, 15);
}

TEST(keyboard, line_input_edits_with_backspace_and_esc)
{
    std::string line;
    auto r = run(
        [&](machine& pc) {
            line = pc.read_line();
            return 0;
        },
        "type wrong\nkey esc\ntype nicc\nkey backspace\ntype k\nkey enter\n");
    EXPECT_EQ(line, "nick");
    EXPECT_EQ(r.state->text_memory[0], 'n');
    EXPECT_EQ(r.state->text_memory[8], ' '); // the erased characters are gone
    EXPECT_EQ(r.state->cursor_row, 1);
}

TEST(keyboard, line_input_stops_at_126_characters)
{
    std::string line;
    run(
        [&](machine& pc) {
            line = pc.read_line();
            return 0;
        },
        "type " + std::string(130, 'x') + "\nkey enter\n");
    EXPECT_EQ(line.size(), 126u);
}

TEST(clock, ticks_follow_the_time_of_day_and_restart_at_midnight)
{
    std::vector<std::uint32_t> ticks;
    run(
        [&](machine& pc) {
            ticks.push_back(pc.ticks());
            pc.delay_ms(2000);
            ticks.push_back(pc.ticks());
            return 0;
        },
        "", "23:59:59");
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0], 1573024u); // 86399 s x 1193182 / 65536
    EXPECT_LT(ticks[1], 20u);
}

TEST(clock, time_of_day_moves_when_read)
{
    platform::time_of_day first;
    platform::time_of_day later;
    run(
        [&](machine& pc) {
            first = pc.time_now();
            for (int i = 0; i < 20; ++i)
                later = pc.time_now();
            return 0;
        },
        "", "08:30:15");
    EXPECT_EQ(first.hour, 8);
    EXPECT_EQ(first.minute, 30);
    EXPECT_EQ(first.second, 15);
    EXPECT_GT(later.seconds_since_midnight(), first.seconds_since_midnight());
}

TEST(clock, a_headless_run_that_never_ends_stops_with_124)
{
    auto r = run([](machine& pc) {
        for (;;)
            pc.read_key();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 124);
}

TEST(mouse, the_counter_never_rises_above_zero_and_positions_stay_in_range)
{
    auto r = run(
        [](machine& pc) {
            pc.mouse_show();
            pc.mouse_show();
            const int shown = pc.state().mouse_counter;
            pc.mouse_hide();
            pc.mouse_hide();
            pc.mouse_show();
            const int hidden = pc.state().mouse_counter;
            pc.mouse_set_range_x(0, 639);
            pc.mouse_set_range_y(0, 399);
            pc.delay_ms(10);
            const auto m = pc.mouse_read();
            return shown * 1000 + hidden * 100 + (m.x == 639 && m.y == 399 && m.buttons == 1 ? 1 : 0);
        },
        "mouse 700 450\npress\n");
    EXPECT_EQ(r.exit_code, 0 * 1000 + -1 * 100 + 1);
}

TEST(text_file, lines_end_at_cr_and_are_cut_at_255_and_ctrl_z_ends_the_file)
{
    const fs::path dir = fresh_dir("text");
    write_file(dir / "list.dat", "one\r\ntwo\rthree\n" + std::string(300, 'x') + "\r\n\r\nlast\x1Ahidden\r\n");
    platform::pc_state state;
    platform::text_file f(state);
    f.open_read((dir / "list.dat").string());
    std::vector<std::string> lines;
    while (!f.eof())
        lines.push_back(f.read_line());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two");
    EXPECT_EQ(lines[2], "three");
    EXPECT_EQ(lines[3], std::string(255, 'x'));
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "last");
    EXPECT_FALSE(f.failed());
}

TEST(text_file, after_the_first_failure_everything_does_nothing)
{
    const fs::path dir = fresh_dir("sticky");
    platform::pc_state state;
    platform::text_file f(state);
    f.open_read((dir / "missing.dat").string());
    EXPECT_TRUE(f.eof());
    EXPECT_TRUE(f.failed());
    EXPECT_NE(f.error().find("missing.dat"), std::string::npos);

    // A folder opens but cannot be read: a failure too, not a crash.
    platform::pc_state other;
    platform::text_file folder(other);
    folder.open_read(dir.string());
    EXPECT_TRUE(folder.failed());
    EXPECT_TRUE(folder.eof());
    platform::text_file out(state);
    out.create((dir / "out.txt").string());
    out.write("text");
    out.close();
    EXPECT_FALSE(fs::exists(dir / "out.txt"));

    platform::clear_file_failure(state);
    out.create((dir / "out.txt").string());
    out.write("ab");
    out.write_byte(0x1B);
    out.write_int(-42);
    out.write_line_end();
    out.close();
    std::ifstream in(dir / "out.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ab\x1B-42\r\n");
}

TEST(program_start, missing_file_is_error_2_and_missing_directory_error_3)
{
    const fs::path dir = fresh_dir("start");
    fs::create_directories(dir / "Entries");
    write_file(dir / "Entries" / "smear", "");
    std::string host;
    EXPECT_EQ(platform::resolve_dos_path((dir / "Entries" / "nothere").string(), host), 2);
    EXPECT_EQ(platform::resolve_dos_path((dir / "nodir" / "smear").string(), host), 3);
    EXPECT_EQ(platform::resolve_dos_path((dir / "Entries" / "smear" / "x").string(), host), 3);
    // DOS-style names still find the program.
    ASSERT_EQ(platform::resolve_dos_path(dir.string() + "\\ENTRIES\\SMEAR.EXE", host), 0);
    EXPECT_EQ(host, (dir / "Entries" / "smear").string());
    // A name that is only dots and an ending names no program: not the folder.
    for (const char* name : {"\\...EXE", "\\ENTRIES\\..COM", "\\ENTRIES\\...exe", "\\.EXE"})
        EXPECT_EQ(platform::resolve_dos_path(dir.string() + name, host), 2) << name;

    int missing_file = -1;
    int missing_dir = -1;
    run([&](machine& pc) {
        missing_file = pc.run_program((dir / "Entries" / "nothere").string(), " ");
        missing_dir = pc.run_program((dir / "nodir" / "x").string(), " ");
        return 0;
    });
    EXPECT_EQ(missing_file, 2);
    EXPECT_EQ(missing_dir, 3);
    EXPECT_EQ(platform::dos_error_for_errno(ENOMEM, true), 8);
}

namespace {
int exits_909(machine& pc, std::span<const std::string>)
{
    pc.exit(909);
}
} // namespace

TEST(program_end, the_caller_sees_the_low_eight_bits)
{
    std::vector<std::string> args{"test", "--headless"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    EXPECT_EQ(platform::run_main(static_cast<int>(argv.size()), argv.data(), {"test", "exits"}, exits_909), 141);
}

TEST(memory, blocks_beyond_the_limit_or_overflowing_are_refused)
{
    auto r = run([](machine& pc) {
        pc.memory_limit = 1000;
        const bool small = pc.try_allocate<std::uint32_t>(200).has_value();
        const bool too_big = pc.try_allocate<std::uint32_t>(100).has_value(); // 800 + 400 > 1000
        const bool overflow = pc.try_allocate<std::uint32_t>(SIZE_MAX / 2).has_value();
        if (!small || too_big || overflow)
            return 1;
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
    EXPECT_EQ(s.events.size(), 2u + 6u);
    // "type" types the rest of the line, blanks at its end included.
    ASSERT_TRUE(platform::parse_script("type a b \r\n", s, error)) << error;
    EXPECT_EQ(s.events.size(), 2u * 4u);
}

TEST(screenshot, dac_values_become_eight_bit_and_text_is_640_by_400)
{
    platform::pc_state state;
    state.video_mode = 0x13;
    state.dac[3 * 7] = 63;
    state.dac[3 * 7 + 1] = 32;
    state.frame_memory[0] = 7;
    const auto picture = platform::render_screen(state, 0);
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.pixels[0], 0xFF8200u);
    state.video_mode = 3;
    EXPECT_EQ(platform::render_screen(state, 0).width, 640);
    EXPECT_EQ(platform::render_screen(state, 0).height, 400);
}

namespace {
// A shell in miniature: starts stagger on its own machine, then reads a key.
int starts_stagger(machine& pc, std::span<const std::string>)
{
    const int error = pc.run_program(std::string(STARFIELD_BIN_DIR) + "/stagger", " ");
    if (error != 0)
        return 200 + error;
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
        frame[static_cast<std::size_t>(i)] = 15;
        pc.copy_frame(frame);
    }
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
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
    EXPECT_EQ(bytes.back(), ';'); // the trailer: the file was finished
    // One image (with its graphics control block) per changed picture: the
    // empty text screen, the empty graphics screen, and 140 frames.
    std::size_t images = 0;
    for (std::size_t at = bytes.find("\x21\xF9\x04"); at != std::string::npos; at = bytes.find("\x21\xF9\x04", at + 1))
        ++images;
    EXPECT_GE(images, 140u);
    EXPECT_LE(images, 143u);
}
