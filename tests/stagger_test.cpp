// The drunk starfield: its 16-bit pixel wrap, its sway and the whole run.

#include "platform/hosts/run.h"
#include "stagger/stagger.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A pixel's offset is y * 320 + x cut to 16 bits, so it wraps at 65536 while the picture ends at
// 64000. For x 300, y 204 the sum is 65580, which becomes 44: row 0, column 44.
TEST(stagger, rows_past_the_picture_wrap_round_the_64k_window)
{
    struct wrap_case {
        std::int16_t x, y;
        int row, column; // -1: outside the picture
    };
    const std::vector<wrap_case> cases = {
        {5, 199, 199, 5},   {10, 200, -1, -1},   {255, 204, -1, -1},  {256, 204, 0, 0},
        {300, 204, 0, 44},  {10, 205, 0, 74},    {100, 300, 95, 164}, {300, 300, 96, 44},
        {10, 403, 198, 74}, {300, 403, 199, 44}, {0, -3, -1, -1},
    };
    for (const auto& c : cases) {
        const std::uint16_t offset = stagger::pixel_offset(c.x, c.y);
        // Offsets 64000 to 65535 lie behind the picture and have no row or column to check; x 255,
        // y 204 gives 65535, the last one before the wrap.
        if (c.row < 0) {
            EXPECT_GE(offset, 64000) << c.x << "," << c.y;
        } else {
            EXPECT_EQ(offset / 320, c.row) << c.x << "," << c.y;
            EXPECT_EQ(offset % 320, c.column) << c.x << "," << c.y;
        }
    }
}

TEST(stagger, sway_is_the_floor_of_three_sines)
{
    EXPECT_EQ(stagger::sway(0.0f), 0);
    // Just past 20 pi the sine is a hair below zero: floor gives -1, not 0.
    const float past_pi = 62.832f;
    // Guards the example: 62.832 / 20 is just over pi. With a sine that was not negative here, the
    // next check would prove nothing about rounding down.
    ASSERT_LT(std::sin(past_pi / 20.0f), 0.0f);
    EXPECT_EQ(stagger::sway(past_pi), -1);
    // At 10 pi the single-precision sine is exactly 1, so the sway is 3.
    ASSERT_EQ(std::sin(10.0f * 3.14159265f / 20.0f), 1.0f);
    EXPECT_EQ(stagger::sway(10.0f * 3.14159265f), 3);
    for (float x = 0; x < 320; x += 0.25f) {
        EXPECT_GE(stagger::sway(x), -3);
        EXPECT_LE(stagger::sway(x), 3);
    }
}

// One star goes from 318.5 to 319.5 and restarts at 0, the other reaches exactly 319 and stays.
// The sway is -1 at 319.5 but 0 at 0, so the check also pins that it is taken before the reset.
TEST(stagger, a_star_wraps_only_when_it_passes_319)
{
    stagger::stagger_state s;
    s.x[1] = 318.5f;
    s.v[1] = 1.0f;
    s.x[2] = 318.0f;
    s.v[2] = 1.0f;
    stagger::move_star(s, 1);
    stagger::move_star(s, 2);
    EXPECT_EQ(s.x[1], 0.0f);
    EXPECT_EQ(s.w[1], stagger::sway(319.5f)); // the sway of the column before the wrap
    EXPECT_EQ(s.x[2], 319.0f);
}

TEST(stagger, erasing_removes_exactly_the_last_drawn_pixel)
{
    platform::headless_result r = platform::run_headless(
        [](platform::machine& pc, std::span<const std::string>) {
            pc.set_video_mode(platform::mode_graphics);
            stagger::stagger_state s;
            // Stars are numbered from 1, so slot 0 is left alone. With one shared colour, any
            // other non-zero byte in the picture shows up as an error.
            for (int i = 1; i <= stagger::star_count; ++i) {
                s.v[static_cast<std::size_t>(i)] = 1.5f;
                s.c[static_cast<std::size_t>(i)] = 30;
                s.x[static_cast<std::size_t>(i)] = static_cast<float>(i * 3);
            }
            for (int frame = 0; frame < 300; ++frame)
                stagger::draw_frame(s, pc);
            return 0;
        },
        "");
    int lit = 0;
    for (std::size_t i = 0; i < platform::frame_bytes; ++i) {
        const auto b = r.state->frame_memory[i];
        EXPECT_TRUE(b == 0 || b == 30);
        lit += b != 0;
    }
    EXPECT_LE(lit, 100); // no trails
    EXPECT_GT(lit, 80);  // star 50 and some wrapped rows show nothing
}

using test_support::read_file;
using test_support::run_binary;

TEST(stagger, end_to_end_grey_stars_then_the_credit)
{
    const fs::path dir = test_support::fresh_dir("stagger_e2e");
    {
        std::ofstream script(dir / "s.txt");
        // The first dump falls inside the title of about a second, the second in the starfield;
        // the key then ends the program.
        script << "wait 500\ndump " << (dir / "title.dump").string() << "\nwait 1500\ndump "
               << (dir / "stars.dump").string() << "\nkey right\n";
    }
    const test_support::process_result r =
        run_binary(test_support::program("stagger") + " --headless --script " + (dir / "s.txt").string() +
                   " --screenshot " + (dir / "end.png").string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "drunk starfield!\nWobbl\u00a1r [pc][vga][96] - NX 1!\n");

    const std::string title = read_file(dir / "title.dump");
    ASSERT_EQ(title.size(), 25u * 160);
    // Column 32 centres the 16 characters of "drunk starfield!" in 80 columns. Each cell is a
    // character followed by its attribute, here 7.
    EXPECT_EQ(title.substr(11 * 160 + 32 * 2, 4), std::string("d\x07r\x07"));

    const std::string stars = read_file(dir / "stars.dump");
    // The 320 x 200 picture comes first, then 256 palette entries of three bytes. The first 64
    // entries must be greys, with red, green and blue all equal to the index.
    ASSERT_EQ(stars.size(), 64000u + 768u);
    for (int i = 0; i < 64; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(static_cast<unsigned char>(stars[static_cast<std::size_t>(64000 + i * 3 + c)]), i);
    int lit = 0;
    for (std::size_t i = 0; i < 64000; ++i) {
        const auto b = static_cast<unsigned char>(stars[i]);
        EXPECT_TRUE(b == 0 || (b >= 20 && b <= 59)) << i;
        lit += b != 0;
    }
    EXPECT_GT(lit, 60);
    EXPECT_LE(lit, 100);
    EXPECT_TRUE(fs::exists(dir / "end.png"));
    fs::remove_all(dir);
}

TEST(stagger, a_key_during_the_title_ends_it_after_one_frame)
{
    const platform::headless_result r = platform::run_headless(stagger::stagger_main, "key a\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.state->video_mode, 3);
    // About one second of title, then a single refresh for the frame.
    EXPECT_LE(r.state->clock_us, 1050000);
}

TEST(stagger, the_calibration_ends_across_midnight)
{
    platform::headless_setup setup;
    // The title of about a second starts one second before midnight, where a time of day falls
    // back to zero; a wait that compared plain times might not end.
    setup.clock = "23:59:59";
    const platform::headless_result r = platform::run_headless(stagger::stagger_main, "wait 3000\nkey a\n", setup);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.console.find("NX 1!"), std::string::npos);
}
