/*
 * Turns the state of the PC into pixels, and writes pictures and raw screen dumps to files. Both
 * video modes come down to one palette index per pixel and a table of 0xRRGGBB colours, which
 * render_indexed joins. Graphics mode takes its indices straight from frame memory, while text
 * mode first draws its cells, cursor and mouse pointer. The time passed in decides the blink
 * phase, so the same state and time give the same picture.
 */
#include "platform/render.h"

#include "platform/font.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// Where the attribute controller sends the 16 text colours in the DAC.
constexpr std::array<std::uint8_t, 16> text_colour_dac = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};

constexpr std::int64_t blink_half_period_us = 266667; // 16 refreshes at 60 Hz
constexpr std::int64_t cursor_half_period_us = 133333;

// Draws the text screen as 640x400 indices. Each pixel of each cell is written, so what a reused
// buffer held before does not matter.
void render_text(const pc_state& s, std::int64_t now_us, indexed_screen& out)
{
    out.width = 640;
    out.height = 400;
    out.indices.resize(640 * 400);
    std::array<std::uint32_t, 256> dac_rgb{};
    palette_from_dac(s.dac, dac_rgb);
    // Text pixels use indices 0 to 15, and the rest of the palette is black. The colours pass
    // through the DAC, so a program that changes the DAC changes its text: colour 6 shows entry
    // 20.
    out.palette.fill(0);
    for (std::size_t i = 0; i < 16; ++i)
        out.palette[i] = dac_rgb[text_colour_dac[i]];

    // Any row count but 50 is drawn as 25, so the cell height is 8 or 16 lines and matches one of
    // the two fonts.
    const int rows = s.text_rows == 50 ? 50 : 25;
    const int cell_height = 400 / rows;
    const bool big = cell_height == 16;
    const bool blink_on = (now_us / blink_half_period_us) % 2 == 0;
    // The driver counts 8 units per cell both ways: x 639 is column 79 and y 199 is row 24.
    const int pointer_column = s.mouse_x / 8;
    const int pointer_row = s.mouse_y / 8;
    // Bit 0x2000 of the shape turns the cursor off. A cursor outside the screen is not drawn.
    const bool cursor_visible = (s.cursor_shape & 0x2000) == 0 && s.cursor_row < rows && s.cursor_column < 80 &&
                                (now_us / cursor_half_period_us) % 2 == 0;

    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < 80; ++column) {
            const std::size_t cell = static_cast<std::size_t>(row * 80 + column) * 2;
            const std::uint8_t ch = s.text_memory[cell];
            std::uint8_t attribute = s.text_memory[cell + 1];
            // Flips the three colour bits of both halves and leaves brightness and blink alone:
            // 0x07, grey on black, becomes 0x70, black on grey.
            if (s.mouse_counter == 0 && row == pointer_row && column == pointer_column)
                attribute ^= 0x77; // the driver's pointer inverts the cell
            const auto fg = static_cast<std::uint8_t>(attribute & 15);
            // Bit 7 means blink here, so a background has three bits and is one of the first eight
            // colours.
            const auto bg = static_cast<std::uint8_t>((attribute >> 4) & 7);
            const bool hide_glyph = (attribute & 0x80) && !blink_on;
            for (int y = 0; y < cell_height; ++y) {
                std::uint8_t bits = big ? font_8x16[static_cast<std::size_t>(ch) * 16 + static_cast<std::size_t>(y)]
                                        : font_8x8[static_cast<std::size_t>(ch) * 8 + static_cast<std::size_t>(y)];
                if (hide_glyph)
                    bits = 0;
                // Comes after the blink test, so the cursor stays visible over a glyph that is
                // blinked out. It fills the lowest two lines of the cell in the foreground colour,
                // whatever lines the shape asks for.
                if (cursor_visible && row == s.cursor_row && column == s.cursor_column && y >= cell_height - 2)
                    bits = 0xFF;
                std::uint8_t* line = &out.indices[static_cast<std::size_t>((row * cell_height + y) * 640 + column * 8)];
                // The highest bit is the leftmost pixel: bits 0xA0 light pixels 0 and 2.
                for (int x = 0; x < 8; ++x)
                    line[x] = (bits & (0x80 >> x)) ? fg : bg;
            }
        }
    }
}

} // namespace

void palette_from_dac(std::span<const std::uint8_t, 768> dac, std::span<std::uint32_t, 256> out)
{
    for (std::size_t i = 0; i < 256; ++i)
        out[i] = static_cast<std::uint32_t>(dac_to_8bit(dac[i * 3]) << 16 | dac_to_8bit(dac[i * 3 + 1]) << 8 |
                                            dac_to_8bit(dac[i * 3 + 2]));
}

// Stops at the shorter of the two spans. The palette has an entry for each value of a byte, so no
// index needs a check.
void render_indexed(std::span<const std::uint8_t> frame, std::span<const std::uint32_t, 256> palette,
                    std::span<std::uint32_t> out)
{
    const std::size_t n = std::min(frame.size(), out.size());
    const std::uint8_t* in = frame.data();
    std::uint32_t* o = out.data();
    for (std::size_t i = 0; i < n; ++i)
        o[i] = palette[in[i]];
}

// Keeps indices and palette apart for callers that want them so. In graphics mode the time is not
// used, and the 1536 bytes of the segment past the visible 64000 are left out.
void render_indexed_screen(const pc_state& state, std::int64_t now_us, indexed_screen& out)
{
    if (state.video_mode != 0x13) {
        render_text(state, now_us, out);
        return;
    }
    out.width = screen_width;
    out.height = screen_height;
    out.indices.assign(state.frame_memory.begin(), state.frame_memory.begin() + frame_bytes);
    palette_from_dac(state.dac, out.palette);
}

// Reuses the pixel buffer in out, so repeated graphics frames of one size need no new allocation.
// Text goes through an index buffer made for the call.
void render_screen(const pc_state& state, std::int64_t now_us, image& out)
{
    if (state.video_mode == 0x13) {
        // The hot path on screen: straight from frame memory.
        out.width = screen_width;
        out.height = screen_height;
        out.pixels.resize(frame_bytes);
        std::array<std::uint32_t, 256> palette{};
        palette_from_dac(state.dac, palette);
        render_indexed(std::span(state.frame_memory).first(frame_bytes), palette, out.pixels);
        return;
    }
    indexed_screen text;
    render_text(state, now_us, text);
    out.width = text.width;
    out.height = text.height;
    out.pixels.resize(text.indices.size());
    render_indexed(text.indices, text.palette, out.pixels);
}

image render_screen(const pc_state& state, std::int64_t now_us)
{
    image out;
    render_screen(state, now_us, out);
    return out;
}

namespace {
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;
} // namespace

bool write_png(const std::string& path, const image& picture, std::string& error)
{
    file_ptr file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "cannot write " + path + ": out of memory";
        return false;
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(picture.width) * 3);
    // An error in any libpng call below lands here, with the row buffer and the file still owned
    // by this function and released on return.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "cannot write " + path + ": PNG encoding failed";
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // Pixels are packed as 0xRRGGBB and PNG wants the bytes red first: 0x102030 becomes
            // 0x10, 0x20, 0x30.
            const std::uint32_t p = picture.pixels[static_cast<std::size_t>(y * picture.width + x)];
            row[static_cast<std::size_t>(x) * 3] = static_cast<std::uint8_t>(p >> 16);
            row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(p >> 8);
            row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<std::uint8_t>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fflush(file.get()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes the raw screen without a header. Graphics gives 64000 bytes of pixels and then the 768
// DAC bytes; text gives character and attribute pairs, 4000 bytes for 25 rows or 8000 for 50.
bool write_dump(const std::string& path, const pc_state& state, std::string& error)
{
    file_ptr file(std::fopen(path.c_str(), "wb"));
    bool ok = file != nullptr;
    if (ok && state.video_mode == 0x13) {
        ok = std::fwrite(state.frame_memory.data(), 1, frame_bytes, file.get()) == frame_bytes &&
             std::fwrite(state.dac.data(), 1, state.dac.size(), file.get()) == state.dac.size();
    } else if (ok) {
        const std::size_t bytes = static_cast<std::size_t>(state.text_rows) * text_columns * 2;
        ok = std::fwrite(state.text_memory.data(), 1, bytes, file.get()) == bytes;
    }
    // Flushed before success is reported, since the writes may still sit in the stdio buffer.
    // After a failed step the later ones are skipped, which leaves errno for the message.
    if (ok)
        ok = std::fflush(file.get()) == 0;
    if (!ok)
        error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

} // namespace platform
