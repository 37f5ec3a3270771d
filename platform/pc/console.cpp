// The console: BIOS text output at the cursor, scrolling in text modes and
// drawn as 8x8 glyphs in mode 0x13, and a copy of it all as UTF-8.

#include "platform/pc/machine.h"

#include "platform/pc/cp437.h"
#include "platform/pc/font.h"
#include "platform/pc/machine_devices.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

using detail::clear_cells;

// Moves all rows but the first up by one and blanks the bottom row in the current attribute. The
// cursor stays put, so put_char carries on writing on the bottom row.
void machine::scroll_text()
{
    const std::size_t row_bytes = text_columns * 2;
    const std::size_t rows = state_.text_rows;
    // Source and destination overlap, which memcpy does not allow.
    std::memmove(state_.text_memory.data(), state_.text_memory.data() + row_bytes, (rows - 1) * row_bytes);
    clear_cells(state_, (rows - 1) * text_columns, text_columns, state_.text_attribute);
}

// Does no bounds check: put_char first makes sure the column is below 40 and the row below 25.
void machine::draw_graphics_glyph(std::uint8_t c)
{
    const std::size_t x0 = static_cast<std::size_t>(state_.cursor_column) * 8;
    const std::size_t y0 = static_cast<std::size_t>(state_.cursor_row) * 8;
    for (std::size_t y = 0; y < 8; ++y) {
        // Each glyph is eight bytes, top row first, with the leftmost pixel in the high bit; 'A'
        // (65) starts at byte 520. Clear bits write colour 0, so a glyph fully replaces what its
        // cell held.
        const std::uint8_t bits = platform::font_8x8[static_cast<std::size_t>(c) * 8 + y];
        for (std::size_t x = 0; x < 8; ++x)
            state_.frame_memory[(y0 + y) * screen_width + x0 + x] = (bits & (0x80 >> x)) ? state_.text_attribute : 0;
    }
}

void machine::put_char(std::uint8_t c)
{
    pc_state& s = state_;
    if (s.video_mode == mode_graphics) {
        // 40 x 25 cells; a line end never scrolls and a full row stops.
        if (c == '\r') {
            s.cursor_column = 0;
        } else if (c == '\n') {
            if (s.cursor_row < 24)
                ++s.cursor_row;
        } else if (s.cursor_column < 40 && s.cursor_row < 25) {
            draw_graphics_glyph(c);
            ++s.cursor_column;
        }
        return;
    }
    switch (c) {
    case '\r': s.cursor_column = 0; return;
    case '\n':
        if (s.cursor_row + 1 >= s.text_rows)
            scroll_text();
        else
            ++s.cursor_row;
        return;
    // Only moves the cursor and erases nothing, which is why read_line sends "\b \b" to rub out a
    // character.
    case '\b':
        if (s.cursor_column > 0)
            --s.cursor_column;
        return;
    case 7: return;
    default: break;
    }
    if (s.cursor_row >= s.text_rows || s.cursor_column >= text_columns) {
        // A cursor parked off the screen: BIOS output there is lost.
        return;
    }
    const std::size_t cell = (static_cast<std::size_t>(s.cursor_row) * text_columns + s.cursor_column) * 2;
    s.text_memory[cell] = c;
    s.text_memory[cell + 1] = s.text_attribute;
    // The wrap comes as soon as the last column is filled, so writing the bottom right cell
    // scrolls at once. The nested call goes one level deep, since '\n' returns from the switch.
    if (++s.cursor_column == text_columns) {
        s.cursor_column = 0;
        put_char('\n');
    }
}

void machine::write(std::string_view text)
{
    for (const char c : text)
        put_char(static_cast<std::uint8_t>(c));
    const std::string utf8 = cp437_to_utf8(text);
    // A program that prints every frame must not grow the log without end.
    if (console_log_.size() > console_log_limit)
        console_log_.erase(0, console_log_.size() - console_log_limit / 2);
    // Appending after the trim keeps the newest text whole; the log may pass the limit until the
    // next write.
    console_log_ += utf8;
    if (state_.video_mode != mode_graphics) {
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        std::fflush(stdout);
    }
}

void machine::write_line(std::string_view text)
{
    write(text);
    // Sent through put_char, not write, so the log and stdout get a single '\n' and no '\r'.
    put_char('\r');
    put_char('\n');
    console_log_ += '\n';
    if (state_.video_mode != mode_graphics) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

// Goes to stderr only, with the bytes unconverted; the emulated screen and the log do not see it.
void machine::write_error(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void machine::set_text_color(std::uint8_t color)
{
    // In graphics the colour is a whole palette index. In text modes the background bits stay:
    // attribute 0x1F with colour 0x0E gives 0x1E, and bit 7 comes from the colour.
    if (state_.video_mode == mode_graphics)
        state_.text_attribute = color;
    else
        state_.text_attribute = static_cast<std::uint8_t>((state_.text_attribute & 0x70) | (color & 0x8F));
}

void machine::clear_to_eol()
{
    if (state_.video_mode == mode_graphics || state_.cursor_column >= text_columns)
        return;
    clear_cells(state_, static_cast<std::size_t>(state_.cursor_row) * text_columns + state_.cursor_column,
                static_cast<std::size_t>(text_columns - state_.cursor_column), state_.text_attribute);
}

void machine::clear_screen()
{
    if (state_.video_mode == mode_graphics)
        state_.frame_memory.fill(0);
    else
        clear_cells(state_, 0, static_cast<std::size_t>(state_.text_rows) * text_columns, state_.text_attribute);
    state_.cursor_row = 0;
    state_.cursor_column = 0;
}

} // namespace platform
