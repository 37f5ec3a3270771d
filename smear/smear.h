#pragma once
// The smeared starfield: stars fly out of the centre into a frame that is
// averaged with two diagonal neighbours every frame, so that each star drags
// a glowing trail through a 64-colour gradient (or a grey ramp).

#include "platform/pc/machine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace smear {

inline constexpr std::int32_t default_star_count = 1500;
inline constexpr std::int32_t least_star_count = 10;
inline constexpr std::uint8_t star_colour = 63;
inline constexpr int exit_normal = 2;
inline constexpr int exit_no_memory = 909;

// One block holds both frames: two guard rows, frame one, two guard rows,
// frame two, 36 spare rows. The smear reads one row past each frame edge and
// dots of stars that just left the screen land there; nothing clears them.
inline constexpr std::size_t row_bytes = 320;
inline constexpr std::size_t frame_size = 64000;
inline constexpr std::size_t buffer_size = 140800;
inline constexpr std::size_t first_frame = 640;
inline constexpr std::size_t second_frame = first_frame + 64640; // 65280

// The gradient, as four segments (first index, last index) with each
// component's value at the segment's first and last index.
inline constexpr std::array<std::array<std::int32_t, 2>, 4> range = {{{0, 16}, {17, 32}, {32, 48}, {48, 63}}};
inline constexpr std::array<std::array<std::int32_t, 2>, 4> redVal = {{{0, 63}, {63, 0}, {0, 0}, {0, 63}}};
inline constexpr std::array<std::array<std::int32_t, 2>, 4> greenVal = {{{0, 0}, {0, 63}, {63, 0}, {0, 0}}};
inline constexpr std::array<std::array<std::int32_t, 2>, 4> blueVal = {{{0, 0}, {0, 0}, {0, 63}, {63, 0}}};

struct smear_state {
    std::int32_t starNum = default_star_count;
    bool gray = false;
    // One element per star: direction (sX, sY) and distance factor sDist.
    std::vector<std::int32_t> sX;
    std::vector<std::int32_t> sY;
    std::vector<std::int32_t> sDist;
    std::vector<std::uint8_t> buffer;
    // Into buffer: s1 is drawn into and read by the smear, s2 is written by
    // the smear and shown. They swap every frame.
    std::uint8_t* s1 = nullptr;
    std::uint8_t* s2 = nullptr;
    int parity = 1; // toggled before each frame, so the first frame is parity 0
    // Make_Stars' last star number and screen position.
    std::int32_t i = 0;
    std::int32_t adX = 0;
    std::int32_t adY = 0;
    // Never seeded from the clock: every run repeats the same field.
    std::mt19937 generator;

    smear_state() = default;
    smear_state(const smear_state&) = delete; // s1 and s2 point into buffer
    smear_state& operator=(const smear_state&) = delete;
};

// A count as C's atol reads it on a 32-bit machine: leading white space, one
// sign, digits up to the first other character, saturated to 32 bits.
std::int32_t read_count(std::string_view text);

// "-stars N" (last one wins, a trailing "-stars" keeps the count) and
// "-gray"; anything else is ignored. Clamps the count to at least 10.
void scan_command_line(smear_state& s, std::span<const std::string> args);

// Allocates the buffer and the three star tables, zero-filled, in the order
// buffer, sDist, sX, sY; false when any of them cannot be had.
bool allocate_tables(smear_state& s, platform::machine& pc);

void Set_Mode(platform::machine& pc, int mode);
void Set_Alias_Gradiated_Palette(platform::machine& pc);
// Moves every star one step and draws it with 63 into the frame at buf.
void Make_Stars(smear_state& s, std::uint8_t* buf);
// Smears s1 into s2: parity 0 takes the neighbours 319 bytes away, any other
// parity those 321 away. Exact only while every pixel is at most 63.
void Alias_Screen(smear_state& s, int parity);
// The same pass one pixel after the other, and in the baseline's 16-byte
// lanes: what the chosen width is measured against.
void Alias_Screen_Plain(smear_state& s, int parity);
void Alias_Screen_Narrow(smear_state& s, int parity);
void Display_Buffer(platform::machine& pc, const std::uint8_t* buf);
void Eliminate_Keyboard_Buffer(platform::machine& pc);
[[noreturn]] void Leave_This(platform::machine& pc, std::string_view message);

// One pass of the frame loop short of showing it: toggle the parity, pick
// the frames, draw the stars, smear, black out rows 0 and 199 of s2.
void next_frame(smear_state& s);
void Loop(smear_state& s, platform::machine& pc);

inline constexpr std::array<std::string_view, 5> closing_lines = {
    "mail the author at smear-author@example.invalid",
    "dedicated to Mirelle, my little sister, who picked the colours",
    "-stars n to be cool",
    "-gray to bore yourself",
    "the build tools sulk at a 100 kB size limit, so it had to be this small",
};

int smear_main(platform::machine& pc, std::span<const std::string> args);

} // namespace smear
