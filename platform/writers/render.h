#pragma once
// Turns the virtual PC's screen into pixels: mode 0x13 through the DAC at
// 320 x 200, text modes through the code page 437 font at 640 x 400.

#include "platform/pc/pc_state.h"
#include "platform/writers/output_file.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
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
// The same conversion as written plainly: what the fast one is measured
// against.
void render_indexed_plain(std::span<const std::uint8_t> frame, std::span<const std::uint32_t, 256> palette,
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

// Everything that decides the picture at a moment (cells, cursor and blink
// phase, pointer, palette; or frame and palette), so that a display can see
// the picture is unchanged without rendering it.
struct picture_key {
    std::vector<std::uint8_t> bytes;
    bool operator==(const picture_key&) const = default;
};
void make_picture_key(const pc_state& state, std::int64_t now_us, picture_key& out);
// For two keys of the same text screen: the text rows whose pictures differ.
// False when the change is not one of rows (another mode, another palette,
// the blink phase).
using text_rows = std::bitset<50>;
bool changed_text_rows(const picture_key& before, const picture_key& after, text_rows& rows);
// Renders only text rows first_row..end_row - 1 into a picture of the same screen.
void render_text_rows(const pc_state& state, std::int64_t now_us, indexed_screen& out, int first_row, int end_row);
// Renders each run of the changed rows on its own (the pointer leaving row
// 40 for row 4 redraws two rows, not thirty-seven) and adds the bands of
// picture rows they cover to bands: first, end.
void render_changed_rows(const pc_state& state, std::int64_t now_us, indexed_screen& out, const text_rows& rows,
                         std::vector<std::pair<int, int>>& bands);

// The picture as a monitor shows it at width x height: scaled up by the
// largest whole factor that fits, so pixels stay crisp, and only the rest
// stretched linearly. The palette gives the 32-bit pixels, in any channel
// order; pitch counts pixels.
struct scale_step {
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    std::uint16_t weight = 0; // of second, in 256ths
};
struct scale_scratch {
    int source_width = 0, source_height = 0, width = 0, height = 0;
    std::vector<scale_step> columns, rows;
    std::array<std::vector<std::uint32_t>, 2> lines;
    std::array<int, 2> line_rows{};
};
int whole_factor(int source_width, int source_height, int width, int height);
// Only the output rows drawn from source rows first_row..end_row - 1 are
// written; the result is that band of output rows.
std::pair<int, int> scale_picture(const indexed_screen& picture, std::span<const std::uint32_t, 256> palette,
                                  std::uint32_t* out, std::size_t pitch, int width, int height, scale_scratch& scratch,
                                  int first_row = 0, int end_row = std::numeric_limits<int>::max());

// The screen as the monitor shows it at time now_us (blinking text, the
// text cursor and the mouse pointer included).
image render_screen(const pc_state& state, std::int64_t now_us);
void render_screen(const pc_state& state, std::int64_t now_us, image& out);

// Text modes: rows x 160 bytes; mode 0x13: 64000 picture bytes and 768 DAC bytes.
bool write_dump(const std::string& path, const pc_state& state, std::string& error, std::span<const file_id> keep = {});

} // namespace platform
