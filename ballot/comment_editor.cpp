// The comment editor: the VOTE page's comment area as the working copy of
// the current entry's comment, its saving to and loading from the store,
// and the editing keys (PgUp and PgDn among them, which change the entry).

#include "ballot/shell.h"

#include <algorithm>

namespace ballot {
namespace {

constexpr std::uint8_t scan_down = 80;
constexpr std::uint8_t scan_up = 72;
constexpr std::uint8_t scan_right = 77;
constexpr std::uint8_t scan_left = 75;
constexpr std::uint8_t scan_del = 83;
constexpr std::uint8_t scan_end = 79;
constexpr std::uint8_t scan_home = 71;
constexpr std::uint8_t scan_pgdn = 81;
constexpr std::uint8_t scan_pgup = 73;
constexpr std::uint8_t scan_alt_r = 19;
constexpr std::uint8_t scan_ctrl_left = 115;
constexpr std::uint8_t scan_ctrl_right = 116;

std::size_t cell_offset(int column, int row)
{
    return static_cast<std::size_t>((row * 80 + column) * 2);
}

// One past the last character of a comment row as the screen holds it, kept
// on the grid: a full row gives column 79, not 80.
int screen_row_end(platform::machine& pc, int row)
{
    const auto memory = pc.text_memory();
    int n = 0;
    for (int c = last_column; c >= 0; --c)
        if (is_character(memory[cell_offset(c, row + comment_top)])) {
            n = c + 1;
            break;
        }
    return std::min(n, last_column);
}

} // namespace

void save_comment(platform::machine& pc, ballot_state& s, int entry)
{
    const auto memory = pc.text_memory();
    for (int r = 0; r < comment_rows; ++r)
        for (int c = 0; c < comment_columns; ++c)
            s.comment_store[store_index(r, c, entry)] = memory[cell_offset(c, r + comment_top)];
}

void load_comment(platform::machine& pc, ballot_state& s, int entry)
{
    const auto memory = pc.text_memory();
    for (int r = 0; r < comment_rows; ++r)
        for (int c = 0; c < comment_columns; ++c) {
            const std::size_t at = cell_offset(c, r + comment_top);
            memory[at] = s.comment_store[store_index(r, c, entry)];
            memory[at + 1] = 0x7F;
        }
}

void plain_key(platform::machine& pc, ballot_state& s, std::uint8_t k)
{
    if (s.mode != 1)
        return;
    std::int16_t& col = s.cursor_columns[s.current_entry];
    std::int16_t& row = s.cursor_rows[s.current_entry];
    if (k != key_backspace && k != key_tab && k != key_enter && k != key_esc) {
        pc.mouse_hide();
        const char c = static_cast<char>(k);
        put_text(pc, col, row + comment_top, 15, 7, std::string_view(&c, 1));
        pc.mouse_show();
        if (row < last_row && col == last_column) {
            col = 0;
            ++row;
        } else if (col < last_column) {
            ++col; // the last cell of the grid keeps the cursor on it
        }
    } else if (k == key_backspace) {
        bool blank = true;
        if (col > 0) {
            --col;
        } else if (row > 0) {
            --row;
            col = static_cast<std::int16_t>(screen_row_end(pc, row));
            // Above a full row the cursor stops on its last character, which
            // must survive: the blank belongs one past the grid.
            blank = !is_character(pc.text_memory()[cell_offset(col, row + comment_top)]);
        }
        if (blank) {
            pc.mouse_hide();
            put_text(pc, col, row + comment_top, 15, 7, " ");
            pc.mouse_show();
        }
    } else if (k == key_enter) {
        if (row < last_row) {
            col = 0;
            ++row;
        }
    }
}

void extended_key(platform::machine& pc, ballot_state& s, std::uint8_t x)
{
    if (s.mode != 1)
        return;
    std::int16_t& col = s.cursor_columns[s.current_entry];
    std::int16_t& row = s.cursor_rows[s.current_entry];
    switch (x) {
    case scan_down:
        if (row < last_row)
            ++row;
        break;
    case scan_up:
        if (row > 0)
            --row;
        break;
    case scan_right:
        if (col < last_column)
            ++col;
        break;
    case scan_left:
        if (col > 0)
            --col;
        break;
    case scan_del: {
        const auto line = pc.text_memory().subspan(cell_offset(0, row + comment_top), 160);
        std::copy(line.begin() + (col + 1) * 2, line.end(), line.begin() + col * 2);
        line[cell_offset(last_column, 0)] = ' ';
        break;
    }
    case scan_end: col = static_cast<std::int16_t>(screen_row_end(pc, row)); break;
    case scan_home: col = 0; break;
    case scan_pgdn:
        if (s.current_entry < s.entry_count - 1) {
            save_comment(pc, s, s.current_entry);
            ++s.current_entry;
            draw_entry_list(pc, s);
            draw_score(pc, s);
            load_comment(pc, s, s.current_entry);
        }
        break;
    case scan_pgup:
        if (s.current_entry > 0) {
            save_comment(pc, s, s.current_entry);
            --s.current_entry;
            draw_entry_list(pc, s);
            draw_score(pc, s);
            load_comment(pc, s, s.current_entry);
        }
        break;
    // The extended keys of the other parts: Alt+R and the rating keys.
    case scan_alt_r: run_entry(pc, s); break;
    case scan_ctrl_left: lower_score(pc, s); break;
    case scan_ctrl_right: raise_score(pc, s); break;
    default: break;
    }
}

} // namespace ballot
