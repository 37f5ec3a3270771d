#include "stagger/stagger.h"

#include <cmath>

namespace stagger {
namespace {

// A value in [0, 1) with 23 random bits: exact in a float, and even the
// largest keeps 2r + 1 below 3 after rounding.
float random_value(stagger_state& s)
{
    return static_cast<float>((s.generator() - 1) >> 8) / 8388608.0f;
}

float seconds_since_midnight(platform::machine& pc)
{
    return static_cast<float>(pc.time_now().seconds_since_midnight());
}

void put_pixel(platform::machine& pc, std::int16_t x, std::int16_t y, std::int16_t colour)
{
    pc.write_frame_byte(pixel_offset(x, y), static_cast<std::uint8_t>(colour));
}

std::int16_t row_of(const stagger_state& s, int i)
{
    return static_cast<std::int16_t>(4 * i + s.w[static_cast<std::size_t>(i)]);
}

std::int16_t column_of(const stagger_state& s, int i)
{
    return static_cast<std::int16_t>(std::floor(s.x[static_cast<std::size_t>(i)]));
}

// The title stays up while a loop counts its passes for one second. The
// elapsed time is taken modulo a day, so a start just before midnight ends.
void calibrate(stagger_state& s, platform::machine& pc)
{
    s.start_time = seconds_since_midnight(pc);
    s.loop_count = 0;
    for (;;) {
        ++s.loop_count;
        pc.delay_ms(1);
        float elapsed = seconds_since_midnight(pc) - s.start_time;
        if (elapsed < 0)
            elapsed += 86400.0f;
        if (elapsed >= 1.0f)
            break;
    }
}

} // namespace

std::int16_t sway(float x)
{
    return static_cast<std::int16_t>(std::floor(std::sin(x / 20.0f) * 3.0f));
}

void move_star(stagger_state& s, int i)
{
    const auto k = static_cast<std::size_t>(i);
    s.x[k] = s.x[k] + s.v[k];
    s.w[k] = sway(s.x[k]);
    if (s.x[k] > 319.0f)
        s.x[k] = 0.0f;
}

void draw_frame(stagger_state& s, platform::machine& pc)
{
    for (int i = 1; i <= star_count; ++i) {
        put_pixel(pc, column_of(s, i), row_of(s, i), 0);
        move_star(s, i);
        put_pixel(pc, column_of(s, i), row_of(s, i), s.c[static_cast<std::size_t>(i)]);
    }
}

int stagger_main(platform::machine& pc, std::span<const std::string>)
{
    stagger_state s;
    s.generator.seed(static_cast<std::uint32_t>(pc.time_now().seconds_since_midnight() * 100.0) + 1);

    pc.set_text_color(7);
    pc.clear_screen();
    pc.set_cursor(11, 32);
    pc.set_cursor_shape(platform::cursor_hidden);
    pc.write_line("drunk starfield!");
    calibrate(s, pc);

    pc.set_video_mode(platform::mode_graphics);
    for (std::uint8_t i = 1; i <= 63; ++i)
        pc.set_dac_entry(i, i, i, i);
    for (int i = 1; i <= star_count; ++i) {
        const auto k = static_cast<std::size_t>(i);
        s.v[k] = random_value(s) * 2.0f + 1.0f;
        s.c[k] = static_cast<std::int16_t>(std::floor(s.v[k] * 20.0f));
        s.x[k] = random_value(s) * 320.0f;
    }

    // The original paused with a loop of C passes; here each frame waits for
    // the display's refresh instead, which is of the same order.
    do {
        draw_frame(s, pc);
        pc.show_frame();
    } while (!pc.poll_key());

    pc.set_video_mode(platform::mode_text);
    pc.clear_screen();
    pc.write_line(credit);
    return 0;
}

} // namespace stagger
