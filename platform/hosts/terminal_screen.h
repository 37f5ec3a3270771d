#pragma once
// The terminal host's pure half: the PC's screen as terminal cells (text in
// UTF-8 from code page 437 in the adapter's 16 colours; mode 0x13 as
// half-block pairs), the escape sequences that bring a terminal from one
// grid of cells to the next, and the terminal's input bytes as PC keys and
// pointer reports. Nothing here touches a file descriptor.

#include "platform/pc/keys.h"
#include "platform/pc/pc_state.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One character cell: a Unicode character in 24-bit colours (0xRRGGBB).
struct term_cell {
    char32_t ch = U' ';
    std::uint32_t fg = 0;
    std::uint32_t bg = 0;
    bool operator==(const term_cell&) const = default;
};

struct cell_grid {
    int columns = 0;
    int rows = 0;
    std::vector<term_cell> cells; // row-major
    void resize(int c, int r)
    {
        columns = c;
        rows = r;
        cells.assign(static_cast<std::size_t>(c) * static_cast<std::size_t>(r), term_cell{});
    }
    term_cell& at(int column, int row) { return cells[static_cast<std::size_t>(row * columns + column)]; }
    const term_cell& at(int column, int row) const { return cells[static_cast<std::size_t>(row * columns + column)]; }
    bool operator==(const cell_grid&) const = default;
};

inline constexpr char32_t upper_half_block = U'\u2580';

// Characters with the blink bit set are shown for this long, then hidden for
// as long: the adapter's own rate, the same as the window's.
inline constexpr std::int64_t text_blink_half_period_us = 266667;

// The text screen at now_us: 80 x rows cells, blinking characters hidden in
// the off phase, the mouse driver's pointer as the inverted cell.
void text_cells(const pc_state& state, std::int64_t now_us, cell_grid& out);

// Where the 320 x 200 picture goes in a terminal of columns x rows cells:
// 4:3 in half-block pixels (a cell is about twice as tall as wide), centred.
struct picture_fit {
    int column = 0, row = 0, columns = 0, rows = 0;
};
picture_fit fit_graphics(int terminal_columns, int terminal_rows);

// Mode 0x13 through the DAC into fit.columns x fit.rows cells: the upper
// pixel as the foreground of an upper half block, the lower as its
// background; a cell whose two pixels match is a blank of that colour.
void graphics_cells(const pc_state& state, const picture_fit& fit, cell_grid& out);

// Appends the bytes that turn `shown` into `next` on a terminal, with the
// grid's top left at (origin_column, origin_row) from 0: only the cells that
// differ, with cursor moves and colour changes only where needed. A shown
// grid of another size counts as all different.
void encode_changes(const cell_grid& shown, const cell_grid& next, int origin_column, int origin_row, std::string& out);

// One piece of terminal input, as the PC takes it.
struct term_input {
    enum class kind { key, character, pointer };
    kind what = kind::key;
    key_stroke key;          // key: scan code and BIOS word
    unsigned modifiers = 0;  // key: the modifiers it came with
    std::uint8_t cp437 = 0;  // character: typed with no key of its own
    int column = 0, row = 0; // pointer: the cell, from 0
    enum class button { none, press, release } left = button::none;
    bool operator==(const term_input& o) const
    {
        return what == o.what && key.scan == o.key.scan && key.bios_word == o.key.bios_word &&
               modifiers == o.modifiers && cp437 == o.cp437 && column == o.column && row == o.row && left == o.left;
    }
};

// How long a lone Esc waits for the rest of a sequence (or for the key that
// makes it Alt+key) before it is the Esc key.
inline constexpr std::int64_t escape_timeout_us = 50000;

// The terminal's bytes to input: keys from their escape sequences (xterm's
// CSI and SS3 forms, modifiers in the ";N" parameter), Esc then a key as
// Alt+key, SGR (1006) mouse reports, UTF-8 text as code page 437.
class term_input_parser {
public:
    void feed(std::string_view bytes, std::int64_t now_us);
    // The input complete at now_us; what may still be the start of a
    // sequence waits until its timeout.
    void take(std::int64_t now_us, std::vector<term_input>& out);
    // When the bytes kept back become input by themselves, or -1.
    std::int64_t deadline() const;

private:
    std::string pending_;
    std::int64_t fed_us_ = 0;
};

} // namespace platform
