// The VGA adapter as the programs drive it: the DAC, the video modes and
// frame memory, and the screen as a picture.

#include "platform/pc/machine.h"
#include "platform/writers/render.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using platform::machine;
using test_support::run;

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

TEST(screenshot, dac_values_become_eight_bit_and_text_is_640_by_400)
{
    platform::pc_state state;
    state.video_mode = platform::mode_graphics;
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
