/*
 * Runs the show from first palette write to last credit, with one haze_state carrying everything
 * between frames. The frame buffer is both picture and history: each frame shows it, blurs it in
 * place and adds the stars on top, so older light spreads into trails. start_up must come first,
 * since drawing needs its tables and buffer. Every random draw advances one shared seed, so
 * reordering draws changes the whole picture.
 */
#include "haze/haze.h"

#include "haze/blur.h"

#include <cmath>
#include <numbers>

namespace haze {
inline namespace HAZE_BUILD {

std::uint16_t random(haze_state& s, std::uint16_t n)
{
    // A 32-bit congruential step; the high bits scaled to the range.
    s.random.seed = s.random.seed * 1664525u + 1013904223u;
    // A 32-bit seed times a 16-bit n needs up to 48 bits, hence the 64-bit product; n = 0 yields
    // 0.
    return static_cast<std::uint16_t>((static_cast<std::uint64_t>(s.random.seed) * n) >> 32);
}

void fill_sine_table(std::array<std::int16_t, 1024>& sine_table)
{
    for (std::size_t i = 0; i < sine_table.size(); ++i)
        sine_table[i] =
            static_cast<std::int16_t>(std::trunc(std::sin(static_cast<double>(i) * std::numbers::pi / 512.0) * 256.0));
}

std::int32_t project(std::int16_t dir, std::int16_t wobble, std::int16_t depth, std::int32_t centre)
{
    // Drops dir's high byte: 0x1205 becomes 0x0500, 1280. With wobble 0 and centre 160, depth 255
    // gives column 165 and depth 10 gives 288, so falling depth drives a star outward. depth must
    // not be 0.
    const auto shifted = static_cast<std::int16_t>(static_cast<std::uint16_t>(dir) << 8);
    const auto n = static_cast<std::int16_t>(shifted + wobble);
    return n / depth + centre; // C++ division truncates toward zero
}

std::int32_t contribution(std::int16_t depth, std::int16_t brightness)
{
    // At brightness 256, depth 255 adds 1 and depth 1 adds 255; depth -45 gives 301, which adds 45
    // once the pixel wraps.
    return (256 - std::int32_t{depth}) * brightness / 256;
}

void seed_star(haze_state& s, star& st)
{
    st.dir_x = static_cast<std::int16_t>(random(s, 65535) - 32768);
    st.dir_y = static_cast<std::int16_t>(random(s, 65535) - 32768);
    // A draw of 0 out of 100 gives depth -45 instead of 255. The star is then mirrored through the
    // centre and drifts inward as its depth keeps falling.
    st.depth = static_cast<std::int16_t>(255 - 300 * (random(s, 100) == 0 ? 1 : 0));
    st.brightness = static_cast<std::int16_t>(random(s, 128) + 129);
}

void move_stars(haze_state& s, std::uint16_t phase)
{
    for (int i = 0; i < star_count; ++i) {
        star& st = s.stars[static_cast<std::size_t>(i)];
        // Also keeps project from dividing by 0. A star drawn at depth 1 ends here, never
        // reseeded.
        if (st.depth == 0)
            continue;
        bool drawn = false;
        const std::int32_t x = project(st.dir_x, s.sine_table[(phase + i) % 1024u], st.depth, 160);
        if (x >= 0 && x <= 319) {
            // 256 entries are a quarter turn, so the two wobbles trace a circle. The phase wraps
            // smoothly, 65536 being a multiple of 1024.
            const std::int32_t y = project(st.dir_y, s.sine_table[(phase + i + 256) % 1024u], st.depth, 100);
            if (y >= 0 && y <= 199) {
                std::uint8_t& pixel =
                    s.frame_buffer[s.row_offset[static_cast<std::size_t>(y)] + static_cast<std::size_t>(x)];
                pixel = static_cast<std::uint8_t>(pixel + contribution(st.depth, st.brightness));
                drawn = true;
            }
        }
        if (drawn)
            st.depth = static_cast<std::int16_t>(st.depth - 1);
        else
            seed_star(s, st);
    }
}

void write_faded_palette(platform::machine& pc, std::int16_t level)
{
    const std::int32_t l = level;
    // The small negative products of entries 0 and 1 truncate to 0, so narrowing to a byte cannot
    // make them bright.
    for (std::int32_t i = 0; i <= 255; ++i)
        set_dac_entry(pc, static_cast<std::int16_t>(i), static_cast<std::int16_t>(i * l / 1024),
                      static_cast<std::int16_t>((i - 1) * l / 1024), static_cast<std::int16_t>((i - 2) * l / 1024));
}

void start_up(haze_state& s, platform::machine& pc)
{
    fill_row_offset(s.row_offset);
    set_graphics_mode(pc);
    for (std::int16_t i = 0; i <= 255; ++i)
        set_dac_entry(pc, i, static_cast<std::int16_t>(i / 4), static_cast<std::int16_t>((i - 1) / 4),
                      static_cast<std::int16_t>((i - 2) / 4));
    fill_sine_table(s.sine_table);
    for (star& st : s.stars) {
        st.dir_x = static_cast<std::int16_t>(random(s, 65535) - 32768);
        st.dir_y = static_cast<std::int16_t>(random(s, 65535) - 32768);
        st.depth = static_cast<std::int16_t>(random(s, 255) + 1);
        st.brightness = static_cast<std::int16_t>(random(s, 128) + 129);
    }
    s.frame_buffer = pc.allocate<std::uint8_t>(frame_size);
    for (std::size_t i = 0; i < frame_size; i += 2) {
        s.frame_buffer[i] = static_cast<std::uint8_t>(random(s, 255));
        s.frame_buffer[i + 1] = static_cast<std::uint8_t>(random(s, 255));
    }
    for (std::uint16_t i = 0; i <= 127; ++i) {
        wait_retrace(pc);
        // The factor 257 puts i in both bytes of the word: 18 becomes 0x1212.
        fill_words(pc, 32000, static_cast<std::uint16_t>(i * 257));
    }
    s.fade_level = 255;
    s.finished = false;
    s.frame_count = 0;
}

void run_frame(haze_state& s, platform::machine& pc)
{
    if constexpr (retrace_paced)
        wait_retrace(pc);
    copy_dwords(pc, s.frame_buffer, 16000);
    // Blurring after the copy but before drawing lets fresh stars be shown sharp once before they
    // soften.
    blur(std::span<std::uint8_t, frame_size>(s.frame_buffer.data(), frame_size));
    move_stars(s, s.frame_count);
    s.frame_count = static_cast<std::uint16_t>(s.frame_count + 1);
    // Tested, never read: once pressed the key stays pending until the end.
    if (pc.key_pressed()) {
        write_faded_palette(pc, s.fade_level);
        s.fade_level = static_cast<std::int16_t>(s.fade_level - 1);
        // Level 1 is the last written, and already black: 255 * 1 / 1024 is 0.
        if (s.fade_level == 0)
            s.finished = true;
    }
}

void hold_credits(platform::machine& pc)
{
    // Signed, so a count that restarts at midnight leaves only a key to end it.
    const std::uint32_t t0 = read_ticks(pc);
    while (static_cast<std::int32_t>(read_ticks(pc) - t0) < hold_ticks && !pc.key_pressed()) {
    }
}

void closing_sequence(haze_state&, platform::machine& pc)
{
    set_text_mode(pc);
    // A key still pending from the fade would end hold_credits at once.
    while (pc.key_pressed())
        pc.read_key();
    pc.set_text_color(7);
    // Black before the text is written, so the credits stay hidden until the ramp lifts entry 7 to
    // 95 / 2 = 47.
    set_dac_entry(pc, 7, 0, 0, 0);
    pc.write_line(credit_title);
    pc.write_line(credit_mail);
    pc.set_text_color(0);
    pc.write_line();
    pc.clear_to_eol();
    for (std::int16_t i = 0; i <= 95; ++i) {
        wait_retrace(pc);
        set_dac_entry(pc, 7, static_cast<std::int16_t>(i / 2), static_cast<std::int16_t>(i / 2),
                      static_cast<std::int16_t>(i / 2));
    }
    hold_credits(pc);
    for (std::int16_t i = 95; i >= 0; --i) {
        wait_retrace(pc);
        set_dac_entry(pc, 7, static_cast<std::int16_t>(i / 2), static_cast<std::int16_t>(i / 2),
                      static_cast<std::int16_t>(i / 2));
    }
    pc.set_text_color(7);
    set_text_mode(pc);
    while (pc.key_pressed())
        pc.read_key();
}

int haze_main(platform::machine& pc, std::span<const std::string>)
{
    haze_state s;
    start_up(s, pc);
    while (!s.finished)
        run_frame(s, pc);
    closing_sequence(s, pc);
    return 0;
}

} // namespace HAZE_BUILD
} // namespace haze
