/*
 * Plots a lattice of 640 points through 16 depths, then redraws a grid of random text stars until
 * a key is pressed. twinkle_main owns the twinkle_state and passes it by reference, so the depth
 * table, generator and frame count carry over between calls. The random choices all draw on one
 * generator through random_value, so adding, dropping or reordering a draw changes the pictures
 * after it. Seeding must come before fill_depths, and fill_depths before draw_lattice.
 */
#include "twinkle/twinkle.h"

#include <cmath>

namespace twinkle {
namespace {

// Cursor rows and columns count from 1 here and from 0 at the BIOS.
void place_cursor(platform::machine& pc, float row, float column)
{
    pc.set_cursor(round_even(row) - 1, round_even(column) - 1);
}

std::size_t depth_index(float column, float row)
{
    return static_cast<std::size_t>(round_even(column * 20.0f + row));
}

} // namespace

std::int32_t round_even(float value)
{
    return static_cast<std::int32_t>(std::nearbyint(value));
}

lattice_point lattice_position(float column, float row, float depth)
{
    // Column 16 and row 10 give a zero dividend, so that point stays at (160, 100) at every depth
    // while the others spread outwards as depth falls: column 0 goes from x = 135 at depth 16 to
    // -240 at depth 1. Depth must not be 0.
    const float x = (column * 25.0f - 400.0f) / depth + 160.0f;
    const std::int32_t v = round_even((row * 25.0f - 250.0f) / depth + 100.0f);
    return {round_even(x), v % 200};
}

// 24 random bits, so that the value is exact in a float and below 1.
float random_value(twinkle_state& s)
{
    // The generator yields 1 to 2147483646, so the shift leaves 0 to 16777215.
    return static_cast<float>((s.generator() - 1) >> 7) / 16777216.0f;
}

bool is_star(float r)
{
    return std::floor(r * 5.0f) == 1.0f;
}
std::int32_t star_colour(float r)
{
    return static_cast<std::int32_t>(std::floor(r * 15.0f)) + 1;
}
std::uint8_t background_level(float r)
{
    return static_cast<std::uint8_t>(std::floor(r * 63.0f));
}
std::int32_t bottom_line_index(float r)
{
    return static_cast<std::int32_t>(std::floor(r * 8.0f));
}

void fill_depths(twinkle_state& s)
{
    for (float& d : s.depth)
        d = std::floor(random_value(s) * 16.0f) + 1.0f;
}

void print_greetings(platform::machine& pc)
{
    for (const greeting& g : greetings) {
        place_cursor(pc, static_cast<float>(g.row), static_cast<float>(g.column));
        pc.write_line(g.text);
    }
}

void draw_pass(twinkle_state& s, platform::machine& pc)
{
    for (float a = 0.0f; a <= 31.0f; a += 1.0f) {
        for (float b = 0.0f; b <= 19.0f; b += 1.0f) {
            float& d = s.depth[depth_index(a, b)];
            const lattice_point p = lattice_position(a, b, d);
            pc.plot(p.x, p.y, static_cast<std::uint8_t>(round_even(32.0f - d)));
            // A star at depth 1 is plotted in colour 31, then wraps to 16, so the next pass never
            // divides by 0. The exact comparison works because depths are whole numbers.
            d -= 1.0f;
            if (d == 0.0f)
                d = 16.0f;
        }
    }
}

void draw_lattice(twinkle_state& s, platform::machine& pc)
{
    for (float pass = 1.0f; pass <= 16.0f; pass += 1.0f) {
        draw_pass(s, pc);
        pc.delay_ms(lattice_pass_ms);
    }
}

void draw_frame(twinkle_state& s, platform::machine& pc)
{
    for (float r = 1.0f; r <= 24.0f; r += 1.0f) {
        for (float c = 1.0f; c <= 40.0f; c += 1.0f) {
            place_cursor(pc, r, c);
            if (is_star(random_value(s))) {
                pc.set_text_color(static_cast<std::uint8_t>(star_colour(random_value(s))));
                pc.write("*");
            } else {
                // The blank wipes out a star left in this cell by the previous frame.
                pc.set_text_color(0);
                pc.write(" ");
            }
        }
    }
    // Separate statements fix the order of the three draws, which C++ leaves open for function
    // arguments.
    const std::uint8_t red = background_level(random_value(s));
    const std::uint8_t green = background_level(random_value(s));
    const std::uint8_t blue = background_level(random_value(s));
    // The colours are drawn every frame all the same, so a calm run twinkles
    // exactly as a normal one does.
    if (!s.calm || s.frame % calm_frames_per_flash == 0)
        pc.set_dac_entry(0, red, green, blue);
    ++s.frame;
    place_cursor(pc, 25.0f, 1.0f);
    pc.set_text_color(15);
    pc.write(s.bottom_line[static_cast<std::size_t>(bottom_line_index(random_value(s)))]);
}

int twinkle_main(platform::machine& pc, std::span<const std::string> args)
{
    twinkle_state s;
    for (const std::string& a : args) {
        if (a == "--calm") {
            s.calm = true;
        } else {
            pc.write_line("twinkle: unknown argument \"" + a + "\" (try --help)");
            return 2;
        }
    }
    pc.write_line(title);
    pc.write_line(initialising_line);
    pc.delay_ms(startup_pause_ms);

    pc.set_video_mode(platform::mode_graphics);
    // The seed is hundredths of a second since midnight plus one, so noon gives 4320001.
    s.generator.seed(static_cast<std::uint32_t>(pc.time_now().seconds_since_midnight() * 100.0) + 1);
    fill_depths(s);
    s.bottom_line = bottom_lines;
    print_greetings(pc);
    draw_lattice(s, pc);

    // Each picture, the finished lattice first, stays up for one frame
    // before the key test; keys typed earlier wait in the buffer for it.
    for (;;) {
        pc.delay_ms(frame_ms);
        if (pc.poll_key())
            break;
        draw_frame(s, pc);
    }

    pc.clear_screen();
    pc.set_video_mode(platform::mode_text);
    return 0;
}

} // namespace twinkle
