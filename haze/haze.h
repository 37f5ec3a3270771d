#pragma once
// The blurred, circling starfield: 1024 stars drawn additively into a frame
// that is blurred in place every frame; a key fades the palette out, then two
// credit lines fade in and out in text mode. Built free-running and, with
// RETRACE_PACED set to 1, paced by the display's retrace.

#include "haze/build.h"
#include "haze/routines.h"
#include "platform/pc/machine.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace haze {
inline namespace HAZE_BUILD {

inline constexpr bool retrace_paced = RETRACE_PACED != 0;
inline constexpr int star_count = 1024;
inline constexpr std::size_t frame_size = 64000;
inline constexpr std::int16_t hold_ticks = 54;

struct star {
    std::int16_t dir_x = 0; // only the low 8 bits are projected
    std::int16_t dir_y = 0;
    std::int16_t depth = 0; // 0: gone for good
    std::int16_t brightness = 0;
};

// The program's one generator, never seeded: every run repeats its sequence.
struct random_source {
    std::uint32_t seed = 0;
};

struct haze_state {
    row_table row_offset{};
    std::array<std::int16_t, 1024> sine_table{};
    std::array<star, star_count> stars{};
    std::vector<std::uint8_t> frame_buffer; // 64000 bytes once start-up has run
    std::uint16_t frame_count = 0;          // the wobble phase
    std::int16_t fade_level = 0;
    bool finished = false;
    random_source random;
};

// 0 .. n - 1.
std::uint16_t random(haze_state& s, std::uint16_t n);

// trunc(256 sin(2 pi i / 1024)).
void fill_sine_table(std::array<std::int16_t, 1024>& sine_table);

// A star's next screen column or row before the bounds test: the low byte of
// dir as a signed value times 256, plus the wobble, divided by depth.
std::int32_t project(std::int16_t dir, std::int16_t wobble, std::int16_t depth, std::int32_t centre);

// What a star drawn at depth adds to its pixel (modulo 256).
std::int32_t contribution(std::int16_t depth, std::int16_t brightness);

void seed_star(haze_state& s, star& st);
void move_stars(haze_state& s, std::uint16_t phase);

// Palette entry i at fade level L (256 would be the start palette).
void write_faded_palette(platform::machine& pc, std::int16_t level);

// The program in its phases: start-up up to the first frame, one frame of
// the loop, and everything after the loop.
void start_up(haze_state& s, platform::machine& pc);
void run_frame(haze_state& s, platform::machine& pc);
void hold_credits(platform::machine& pc);
void closing_sequence(haze_state& s, platform::machine& pc);

// Our own credit lines: a handle and a title, and a mail address on a
// reserved domain.
inline constexpr char credit_title[] = "Quillfog / Lantern Drift";
inline constexpr char credit_mail[] = "qf@example.org";
static_assert(sizeof(credit_title) - 1 == 24);
static_assert(sizeof(credit_mail) - 1 == 14);

int haze_main(platform::machine& pc, std::span<const std::string> args);

} // namespace HAZE_BUILD
} // namespace haze
