#pragma once
// Turns the virtual PC's screen into pixels: mode 0x13 through the DAC at
// 320 x 200, text modes through the code page 437 font at 640 x 400.

#include "platform/pc_state.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels; // 0x00RRGGBB, row-major
};

// The DAC's 6-bit value as the 8-bit level a monitor shows.
constexpr std::uint8_t dac_to_8bit(std::uint8_t v)
{
    return static_cast<std::uint8_t>((v << 2) | (v >> 4));
}

// One 320 x 200 frame through a palette of 256 entries; the hot path of
// every effect program on screen.
void render_indexed(std::span<const std::uint8_t> frame, std::span<const std::uint32_t, 256> palette,
                    std::span<std::uint32_t> out);
void palette_from_dac(std::span<const std::uint8_t, 768> dac, std::span<std::uint32_t, 256> out);

// The screen as palette indices: mode 0x13 through the DAC, text modes in
// the 16 text colours.
struct indexed_screen {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> indices;
    std::array<std::uint32_t, 256> palette{};
};
void render_indexed_screen(const pc_state& state, std::int64_t now_us, indexed_screen& out);

// The screen as the monitor shows it at time now_us (blinking text, the
// text cursor and the mouse pointer included).
image render_screen(const pc_state& state, std::int64_t now_us);
void render_screen(const pc_state& state, std::int64_t now_us, image& out);

bool write_png(const std::string& path, const image& picture, std::string& error);
// Text modes: rows x 160 bytes; mode 0x13: 64000 picture bytes and 768 DAC bytes.
bool write_dump(const std::string& path, const pc_state& state, std::string& error);

} // namespace platform
