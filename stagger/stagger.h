#pragma once
// The drunk starfield: 100 stars drift right on bands of their own, swaying
// along a sine curve, drawn straight into frame memory.

#include "platform/pc/machine.h"

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>

namespace stagger {

inline constexpr int star_count = 100;

// Stars are numbered from 1, as their rows (4 x index + sway) depend on it.
struct stagger_state {
    std::array<float, star_count + 1> v{};        // speed, [1, 3)
    std::array<float, star_count + 1> x{};        // column, [0, 320)
    std::array<std::int16_t, star_count + 1> c{}; // grey level, floor(v * 20)
    std::array<std::int16_t, star_count + 1> w{}; // sway, -3..3
    float start_time = 0;                         // T, seconds since midnight
    std::int32_t loop_count = 0;                  // C, calibration passes in one second
    std::minstd_rand generator;
};

// The frame-memory offset of (x, y), in 16-bit arithmetic: rows past the
// picture wrap round the 64 KiB window.
constexpr std::uint16_t pixel_offset(std::int16_t x, std::int16_t y)
{
    return static_cast<std::uint16_t>(y * 320 + x);
}

// floor(sin(x / 20) * 3) in single precision.
std::int16_t sway(float x);

// Moves star i one step: the new column, and its sway from the column
// before any wrap to 0.
void move_star(stagger_state& s, int i);

// One frame: every star erased, moved and drawn again.
void draw_frame(stagger_state& s, platform::machine& pc);

inline constexpr char credit[] = "Wobbl\xADr [pc][vga][96] - NX 1!";
static_assert(sizeof(credit) - 1 == 29);

int stagger_main(platform::machine& pc, std::span<const std::string> args);

} // namespace stagger
