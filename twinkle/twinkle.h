#pragma once
// The twinkling starfield: a title, greetings, a perspective lattice of 640
// stars plotted at 16 depths, then star characters in random colours over a
// background that takes a new random colour every frame.

#include "platform/pc/machine.h"

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace twinkle {

inline constexpr int lattice_columns = 32;
inline constexpr int lattice_rows = 20;
inline constexpr int depth_count = lattice_columns * lattice_rows; // 640
inline constexpr int bottom_line_count = 8;

// A busy loop would last no time at all on a modern host, so start-up waits
// a fixed second; the lattice is drawn a pass at a time and the twinkle
// frames run at the pace of a period PC rather than as fast as the host can.
inline constexpr int startup_pause_ms = 1000;
inline constexpr int lattice_pass_ms = 31;
inline constexpr int frame_ms = 1000 / 15;
// With --calm the background takes a new colour only every fifth frame: three
// flashes a second, the usual limit for photosensitive safety.
inline constexpr int calm_frames_per_flash = 5;

struct twinkle_state {
    // Entry column * 20 + row: the star's depth, a whole number 1..16.
    std::array<float, depth_count> depth{};
    std::array<std::string_view, bottom_line_count> bottom_line{};
    std::minstd_rand generator;
    bool calm = false;
    std::uint32_t frame = 0; // twinkle frames drawn
};

struct greeting {
    int row;    // from 1
    int column; // from 1
    std::string_view text;
};

inline constexpr std::string_view title = "sTaRfIeLdZ -- By dRiFtWiRe / kT";
inline constexpr std::string_view initialising_line = "kEtTlE iNiTiaLiZiN dAtA...";

inline constexpr std::array<greeting, 11> greetings = {{
    {2, 1, "gReEtInGs fLy To: zInCoWl, mOsS"},
    {3, 1, "pLuMbOb, hAzElNuT, tWiGgLeZz,"},
    {4, 1, "qUiLlFiSh, bRaNe, oRbItAlEe"},
    {5, 10, "tHe MiGhTy vOlTaR"},
    {6, 5, "cRuMpEtSaUcE nO. 7"},
    {7, 1, "fErNiCkLeS + lAmPsHaDoWz"},
    {8, 2, "mArMoTaLiAs + gLiMmErSaUcEpAn"},
    {9, 15, " + aLL aT TiNcaN!"},
    {10, 1, "sUpEr GrEeTz To fIzZbInN"},
    {11, 1, " pEbBlEsToNe + WoBbLeT"},
    {18, 13, " kEtTlE sIgNs oFf '96"},
}};

inline constexpr std::array<std::string_view, bottom_line_count> bottom_lines = {
    "      sTaRs ReNdErEd @ KeTtLe StUdIo    ", " bOoP bLiP mOsS mOsS zInCoWl bOoP bLiP! ",
    "     tHe KeTtLe aBsOrBs AlL sTaRz!!     ", "    apparently this is possible         ",
    "          vOlTaR aTe AlL tHe MiSsInG pIx", "   7800 pOlYs By pLuMbOb                ",
    "           am you the yo                ", " kEtTlE 2: fUlL sTeAm AhEaD!!!          ",
};

static_assert(title.size() == 31);
static_assert(initialising_line.size() == 26);
static_assert([] {
    for (const auto line : bottom_lines)
        if (line.size() != 40)
            return false;
    return true;
}());

// One star's pixel at a depth: the column rounded, the row taken by 200 with
// the dividend's sign, so rows past the bottom reappear at the top and rows
// above the top stay negative.
struct lattice_point {
    std::int32_t x;
    std::int32_t y;
};
lattice_point lattice_position(float column, float row, float depth);

// Nearest whole number, halves to even.
std::int32_t round_even(float value);

// The random value and what each use makes of it.
float random_value(twinkle_state& s);
bool is_star(float r);                   // one chance in five
std::int32_t star_colour(float r);       // 1..15
std::uint8_t background_level(float r);  // 0..62
std::int32_t bottom_line_index(float r); // 0..7

void fill_depths(twinkle_state& s);
void print_greetings(platform::machine& pc);

// Every star plotted once at its depth, which then moves one step nearer.
void draw_pass(twinkle_state& s, platform::machine& pc);
// Sixteen passes: each star at all 16 depths, the table back at its start.
void draw_lattice(twinkle_state& s, platform::machine& pc);
// One twinkle frame: the 40 x 24 grid, the background colour, the bottom line.
void draw_frame(twinkle_state& s, platform::machine& pc);

int twinkle_main(platform::machine& pc, std::span<const std::string> args);

} // namespace twinkle
