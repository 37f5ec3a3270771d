#pragma once
// Code page 437 glyphs, one byte per pixel row from the top, bit 7 leftmost.
// 8x16 for the 80x25 text screen; 8x8 for 80x50 and graphics-mode text.

#include <array>
#include <cstdint>

namespace platform {

extern const std::array<std::uint8_t, 256 * 16> font_8x16;
extern const std::array<std::uint8_t, 256 * 8> font_8x8;

} // namespace platform
