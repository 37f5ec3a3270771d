/*
 * Turns the PC's screen into terminal cells and escape sequences, and the terminal's bytes into
 * keys, characters and pointer moves. On the way out, text_cells or graphics_cells fills a
 * cell_grid from the pc_state, and encode_changes appends the bytes that bring the grid already
 * shown to the new one; the caller keeps both grids and swaps them once the bytes are queued. On
 * the way in, term_input_parser::feed collects raw bytes and take cuts them into inputs, leaving
 * an unfinished sequence for a later call. What links the two parser calls is the pending bytes
 * and the time of the last feed.
 */
#include "platform/hosts/terminal_screen.h"

#include "platform/pc/cp437.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace platform {
namespace {

// Where the attribute controller sends the 16 text colours in the DAC (the
// window's renderer reads the same entries).
constexpr std::array<std::uint8_t, 16> text_colour_dac = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};

// Gives 0xRRGGBB from a DAC entry of three 6-bit levels (0 to 63). Repeating the top bits at the
// bottom stretches each level to the full 8 bits: 63 becomes 252 | 3 = 255, and 32 becomes 128 | 2
// = 130.
std::uint32_t dac_colour(const pc_state& s, std::size_t index)
{
    const auto level = [&](std::size_t k) {
        const std::uint8_t v = s.dac[index * 3 + k];
        return static_cast<std::uint32_t>((v << 2) | (v >> 4));
    };
    return level(0) << 16 | level(1) << 8 | level(2);
}

void append_number(int n, std::string& out)
{
    // Twelve characters hold any 32-bit int with its sign, so to_chars cannot run out of room here
    // and its error code is not looked at.
    std::array<char, 12> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
    out.append(digits.data(), end);
}

void append_rgb(std::uint32_t c, std::string& out)
{
    append_number(static_cast<int>(c >> 16 & 0xFF), out);
    out += ';';
    append_number(static_cast<int>(c >> 8 & 0xFF), out);
    out += ';';
    append_number(static_cast<int>(c & 0xFF), out);
}

} // namespace

void text_cells(const pc_state& s, std::int64_t now_us, cell_grid& out)
{
    // Anything but 50 is drawn as 25 rows; present and pointer_at in the backend make the same
    // choice, so picture and pointer agree.
    const int rows = s.text_rows == 50 ? 50 : 25;
    out.resize(text_columns, rows);
    std::array<std::uint32_t, 16> colours{};
    for (std::size_t i = 0; i < 16; ++i)
        colours[i] = dac_colour(s, text_colour_dac[i]);
    // The blink phase comes from the clock alone: even half periods show blinking characters, odd
    // ones hide them, with no state kept between pictures.
    const bool blink_on = (now_us / text_blink_half_period_us) % 2 == 0;
    const bool pointer = s.mouse_counter == 0;
    // The mouse position is in pixels of 8 x 8 cells, also in the 50-row mode: x = 639 is column
    // 79.
    const int pointer_column = s.mouse_x / 8;
    const int pointer_row = s.mouse_y / 8;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < text_columns; ++column) {
            // Each cell is two bytes, the character and then its attribute, so column 3 of row 1
            // is at (80 + 3) * 2 = 166 on an 80-column screen.
            const std::size_t at = static_cast<std::size_t>(row * text_columns + column) * 2;
            const std::uint8_t ch = s.text_memory[at];
            std::uint8_t attribute = s.text_memory[at + 1];
            if (pointer && row == pointer_row && column == pointer_column)
                attribute ^= 0x77; // the driver's pointer inverts the cell
            term_cell& c = out.at(column, row);
            c.fg = colours[attribute & 15];
            // Bit 7 of the attribute is blink, which leaves three bits for the background: 0xCE is
            // colour 14 on colour 4, blinking.
            c.bg = colours[(attribute >> 4) & 7];
            const bool hidden = (attribute & 0x80) && !blink_on;
            c.ch = hidden || ch == 0 ? U' ' : cp437_to_unicode[ch];
        }
    }
}

// Finds the largest 4:3 picture for the terminal, centred. 80 x 25 cells are 50 half-block rows,
// so the width is 50 * 4 / 3 = 66, the height (49 + 1) / 2 = 25, and the left margin (80 - 66) / 2
// = 7. In 80 x 50 the width is the limit: 80 columns, 30 rows, 10 rows of margin above.
picture_fit fit_graphics(int terminal_columns, int terminal_rows)
{
    picture_fit f;
    // Half-block pixels are about square; the picture is 4:3.
    f.columns = std::min(terminal_columns, terminal_rows * 2 * 4 / 3);
    f.rows = std::min(terminal_rows, (f.columns * 3 / 4 + 1) / 2);
    // At least one cell each way: graphics_cells and the backend's pointer_at divide by these.
    f.columns = std::max(f.columns, 1);
    f.rows = std::max(f.rows, 1);
    f.column = (terminal_columns - f.columns) / 2;
    f.row = (terminal_rows - f.rows) / 2;
    return f;
}

void graphics_cells(const pc_state& s, const picture_fit& fit, cell_grid& out)
{
    out.resize(fit.columns, fit.rows);
    std::array<std::uint32_t, 256> palette{};
    std::array<std::uint32_t, 256> light{};
    for (std::size_t i = 0; i < 256; ++i) {
        palette[i] = dac_colour(s, i);
        // A rough brightness, weighted 3:6:1 for red, green and blue. It is only compared with
        // others of its kind, so it is not scaled back.
        light[i] = (palette[i] >> 16 & 0xFF) * 3 + (palette[i] >> 8 & 0xFF) * 6 + (palette[i] & 0xFF);
    }
    // Each terminal pixel shows the brightest source pixel it covers: a
    // picture made smaller keeps its one-pixel stars.
    const auto block = [](int i, int n, int source) {
        // Source range [first, end) covered by pixel i of n. With 320 source pixels on 66 columns,
        // pixel 1 covers 4 to 8. The max keeps the range at least one pixel wide when the picture
        // is enlarged, where neighbours repeat a source pixel.
        return std::pair{i * source / n, std::max((i + 1) * source / n, i * source / n + 1)};
    };
    const int pixel_rows = fit.rows * 2;
    std::vector<std::uint8_t> row_best(static_cast<std::size_t>(fit.columns));
    // Fills row_best with the palette index chosen for each column of one half-block row. On equal
    // brightness the first pixel found stays.
    const auto pixel_row = [&](int py) {
        const auto [y0, y1] = block(py, pixel_rows, screen_height);
        for (int column = 0; column < fit.columns; ++column) {
            const auto [x0, x1] = block(column, fit.columns, screen_width);
            std::uint8_t best = s.frame_memory[static_cast<std::size_t>(y0 * screen_width + x0)];
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const std::uint8_t v = s.frame_memory[static_cast<std::size_t>(y * screen_width + x)];
                    if (light[v] > light[best])
                        best = v;
                }
            row_best[static_cast<std::size_t>(column)] = best;
        }
    };
    std::vector<std::uint8_t> upper(static_cast<std::size_t>(fit.columns));
    for (int row = 0; row < fit.rows; ++row) {
        pixel_row(row * 2);
        // Copied because the next pixel_row call overwrites row_best with the lower half.
        upper = row_best;
        pixel_row(row * 2 + 1);
        for (int column = 0; column < fit.columns; ++column) {
            const std::uint32_t top = palette[upper[static_cast<std::size_t>(column)]];
            const std::uint32_t bottom = palette[row_best[static_cast<std::size_t>(column)]];
            term_cell& c = out.at(column, row);
            // The half block draws the top pixel in the foreground and the bottom one in the
            // background. Equal halves become a blank with both colours equal, so the same picture
            // gives the same cell and encode_changes can skip it.
            c = top == bottom ? term_cell{U' ', bottom, bottom} : term_cell{upper_half_block, top, bottom};
        }
    }
}

// Appends nothing when the grids are equal; present relies on that to see whether any cell
// changed.
void encode_changes(const cell_grid& shown, const cell_grid& next, int origin_column, int origin_row, std::string& out)
{
    // With different sizes every cell is sent, and shown is not indexed, as its cells do not match
    // next's.
    const bool all = shown.columns != next.columns || shown.rows != next.rows;
    // Colours are unknown at the start: the first cell sets both.
    bool colours_known = false;
    std::uint32_t fg = 0;
    std::uint32_t bg = 0;
    // Where the terminal's cursor stands after the last cell sent; -1 forces a position before the
    // first. A run of changed neighbours then needs one position only.
    int cursor_column = -1;
    int cursor_row = -1;
    for (int row = 0; row < next.rows; ++row) {
        for (int column = 0; column < next.columns; ++column) {
            const term_cell& c = next.at(column, row);
            if (!all && shown.at(column, row) == c)
                continue;
            if (row != cursor_row || column != cursor_column) {
                out += "\x1b[";
                // Terminal positions count from 1, row first: cell (0, 0) at origin column 7, row
                // 0 is sent as "1;8H".
                append_number(origin_row + row + 1, out);
                out += ';';
                append_number(origin_column + column + 1, out);
                out += 'H';
            }
            // Every cell gets its own colours, blanks too, so that what the
            // terminal holds never depends on the order cells were sent in.
            const bool set_fg = !colours_known || c.fg != fg;
            const bool set_bg = !colours_known || c.bg != bg;
            colours_known = true;
            // Changed colours share one sequence, such as "38;2;255;0;0;48;2;0;0;0m", and a colour
            // that stays is left out.
            if (set_fg || set_bg) {
                out += "\x1b[";
                if (set_fg) {
                    out += "38;2;";
                    append_rgb(c.fg, out);
                    fg = c.fg;
                }
                if (set_bg) {
                    if (set_fg)
                        out += ';';
                    out += "48;2;";
                    append_rgb(c.bg, out);
                    bg = c.bg;
                }
                out += 'm';
            }
            append_utf8(out, c.ch);
            cursor_row = row;
            // After a row's last cell this equals next.columns, which matches no column, so the
            // next row starts with a position of its own and nothing depends on wrapping.
            cursor_column = column + 1;
        }
    }
}

// Input.

namespace {

struct csi_key {
    std::string_view name;
    char final;
    int number; // the first parameter for "~" keys, 0 otherwise
};

// xterm's keys: arrows and Home/End as CSI letter (or SS3 letter), the rest
// as CSI number "~", modifiers as a second parameter 1 + (shift 1, alt 2, ctrl 4).
constexpr std::array<csi_key, 30> csi_keys = {{
    {"up", 'A', 0},  {"down", 'B', 0}, {"right", 'C', 0}, {"left", 'D', 0}, {"home", 'H', 0}, {"end", 'F', 0},
    {"f1", 'P', 0},  {"f2", 'Q', 0},   {"f3", 'R', 0},    {"f4", 'S', 0},   {"home", '~', 1}, {"ins", '~', 2},
    {"del", '~', 3}, {"end", '~', 4},  {"pgup", '~', 5},  {"pgdn", '~', 6}, {"home", '~', 7}, {"end", '~', 8},
    {"f1", '~', 11}, {"f2", '~', 12},  {"f3", '~', 13},   {"f4", '~', 14},  {"f5", '~', 15},  {"f6", '~', 17},
    {"f7", '~', 18}, {"f8", '~', 19},  {"f9", '~', 20},   {"f10", '~', 21}, {"f11", '~', 23}, {"f12", '~', 24},
}};

// Parameter 5 is 4 + 1, so Ctrl; 6 is Shift and Ctrl. A missing parameter arrives as 0 and, like
// 1, means none.
unsigned modifiers_of_parameter(int p)
{
    if (p < 2)
        return mod_none;
    const int bits = p - 1;
    return (bits & 1 ? mod_shift : 0u) | (bits & 2 ? mod_alt : 0u) | (bits & 4 ? mod_ctrl : 0u);
}

// Parameters of a CSI body such as "1;5" or "<0;12;3"; at most four.
std::array<int, 4> parameters(std::string_view body, int& count)
{
    std::array<int, 4> p{};
    count = 0;
    // -1 means no digit since the last separator: ";5" gives 0 and 5, while "5;" gives just 5.
    // Other characters, such as the "<" of a mouse report, are passed over.
    int value = -1;
    for (const char c : body) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            // The cap keeps a long run of digits from overflowing the int.
            value = std::min(value, 100000);
        } else if (c == ';') {
            if (count < 4)
                p[static_cast<std::size_t>(count++)] = std::max(value, 0);
            value = -1;
        }
    }
    if (value >= 0 && count < 4)
        p[static_cast<std::size_t>(count++)] = value;
    return p;
}

// A name and modifiers that key_by_name has no stroke for queue nothing.
void push_key(std::string_view name, unsigned modifiers, std::vector<term_input>& out)
{
    if (const auto stroke = key_by_name(name, modifiers)) {
        term_input in;
        in.key = *stroke;
        in.modifiers = modifiers;
        out.push_back(in);
    }
}

// A single byte as the key that types it (Alt held or not).
void push_byte(unsigned char c, unsigned modifiers, std::vector<term_input>& out)
{
    if (c == 0x1B)
        return push_key("esc", modifiers, out);
    if (c == '\r' || c == '\n')
        return push_key("enter", modifiers, out);
    if (c == '\t')
        return push_key("tab", modifiers, out);
    if (c == 0x7F || c == 0x08)
        return push_key("backspace", modifiers, out);
    // Terminals send NUL for Ctrl+@, which is on the 2 key.
    if (c == 0)
        return push_key("2", modifiers | mod_ctrl, out);
    if (c < 0x20) {
        // Ctrl+letter, and Ctrl+\ ] 6 - as the terminal sends them.
        static constexpr std::array<std::string_view, 4> beyond = {"\\", "]", "6", "-"};
        // Byte 3 becomes 'a' + 2, so Ctrl+C.
        if (c <= 26)
            return push_key(std::string(1, static_cast<char>('a' + c - 1)), modifiers | mod_ctrl, out);
        if (c >= 28)
            return push_key(beyond[c - 28], modifiers | mod_ctrl, out);
        return;
    }
    if (modifiers & mod_alt) {
        // Alt+letter is the key of the letter, whatever its case.
        const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // Looked up twice: the character gives the key's scan code, and the scan code with Alt
        // gives the stroke to deliver.
        if (const auto plain = key_for_character(lower))
            if (const auto stroke = key_by_scan(plain->scan, modifiers)) {
                term_input in;
                in.key = *stroke;
                in.modifiers = modifiers;
                out.push_back(in);
            }
        return;
    }
    if (const auto stroke = key_for_character(static_cast<char>(c))) {
        term_input in;
        in.key = *stroke;
        out.push_back(in);
    }
}

// Bounds the search for a final byte, so stray bytes after Esc [ cannot hold back the input behind
// them.
constexpr std::size_t longest_sequence = 32;
constexpr std::size_t most_pending = 4096;

} // namespace

void term_input_parser::feed(std::string_view bytes, std::int64_t now_us)
{
    // A flood that is never read is bounded: its oldest bytes go.
    pending_.append(bytes);
    if (pending_.size() > most_pending)
        pending_.erase(0, pending_.size() - most_pending);
    // Each feed restarts the escape timeout, so a sequence arriving in pieces over a slow link has
    // time to finish.
    fed_us_ = now_us;
}

// The backend wakes by this time, so that a lone Esc is delivered even when no further byte comes.
std::int64_t term_input_parser::deadline() const
{
    return pending_.empty() ? -1 : fed_us_ + escape_timeout_us;
}

// Takes complete inputs from the front and stops at the first unfinished one. Once the timeout has
// passed, nothing is waited for: a lone Esc byte is the Esc key, and a cut sequence is read as
// single keys.
void term_input_parser::take(std::int64_t now_us, std::vector<term_input>& out)
{
    const bool timed_out = !pending_.empty() && now_us - fed_us_ >= escape_timeout_us;
    std::size_t at = 0;
    // A view into pending_, which therefore must not change until the erase at the end.
    const std::string_view p = pending_;
    while (at < p.size()) {
        const auto c = static_cast<unsigned char>(p[at]);
        const std::size_t left = p.size() - at;
        if (c == 0x1B) {
            if (left == 1) {
                if (!timed_out)
                    break;
                push_byte(c, mod_none, out);
                at += 1;
                continue;
            }
            const char second = p[at + 1];
            if (second == '[' || second == 'O') {
                // The sequence's final byte: 0x40..0x7E after parameters.
                std::size_t end = at + 2;
                // After Esc O the very next byte is the final one, so only Esc [ is searched.
                if (second == '[')
                    while (end < p.size() && end - at < longest_sequence &&
                           !(p[end] >= 0x40 && p[end] <= 0x7E && !(end == at + 2 && p[end] == '<')))
                        ++end;
                if (end >= p.size() || end - at >= longest_sequence) {
                    if (!timed_out && end - at < longest_sequence)
                        break;
                    // Never finished: Esc, then the rest as typed.
                    push_byte(0x1B, mod_none, out);
                    at += 1;
                    continue;
                }
                const char final = p[end];
                const std::string_view body = p.substr(at + 2, end - at - 2);
                // Moved past the whole sequence before it is interpreted, so each continue below
                // drops an unknown one entirely instead of typing its bytes.
                at = end + 1;
                int count = 0;
                const std::array<int, 4> n = parameters(body, count);
                // An SGR mouse report: "<0;12;3M" is the left button pressed at column 11, row 2
                // counted from 0; a final "m" is its release.
                if (second == '[' && !body.empty() && body[0] == '<') {
                    if (count < 3 || (final != 'M' && final != 'm'))
                        continue;
                    term_input in;
                    in.what = term_input::kind::pointer;
                    in.column = std::max(n[1] - 1, 0);
                    in.row = std::max(n[2] - 1, 0);
                    const int b = n[0];
                    const bool wheel = (b & 64) != 0;
                    const bool motion = (b & 32) != 0;
                    // Bits 0 and 1 are the button, 0 being the left. Moves and the other buttons
                    // pass on the position with no button change.
                    if (!wheel && !motion && (b & 3) == 0)
                        in.left = final == 'M' ? term_input::button::press : term_input::button::release;
                    if (wheel)
                        continue;
                    out.push_back(in);
                    continue;
                }
                if (second == '[' && final == 'Z') {
                    push_key("tab", mod_shift, out);
                    continue;
                }
                // Letter keys have number 0 in the table, so the 1 in "1;5A" is ignored and the 5
                // makes it Ctrl+Up; "15;2~" is Shift+F5.
                const int number = final == '~' ? (count > 0 ? n[0] : 0) : 0;
                const unsigned modifiers =
                    modifiers_of_parameter(final == '~' ? (count > 1 ? n[1] : 0) : (count > 1 ? n[1] : 0));
                for (const csi_key& k : csi_keys)
                    if (k.final == final && k.number == number) {
                        push_key(k.name, modifiers, out);
                        break;
                    }
                continue;
            }
            // Esc then a key: that key with Alt, as terminals send Alt.
            const auto next = static_cast<unsigned char>(second);
            // A second Esc may start a sequence of its own, and a byte from 0x80 up starts a UTF-8
            // character, so then only the first Esc is taken here.
            if (next < 0x80 && next != 0x1B) {
                push_byte(next, mod_alt, out);
                at += 2;
            } else {
                push_byte(c, mod_none, out);
                at += 1;
            }
            continue;
        }
        if (c < 0x80) {
            push_byte(c, mod_none, out);
            at += 1;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = decode_utf8(p, at, code);
        if (length == 0) {
            // Cut short: the rest may be on its way; anything else is no text.
            const std::size_t want = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            if (want > left && !timed_out)
                break;
            at += 1;
            continue;
        }
        at += length;
        const int byte = unicode_to_cp437(code);
        if (byte < 0)
            continue;
        // Codes below 0x80 go the way of typed keys and get a scan code; the upper half has the
        // CP437 code alone, which the backend delivers with scan code 0.
        if (byte < 0x80) {
            push_byte(static_cast<unsigned char>(byte), mod_none, out);
        } else {
            term_input in;
            in.what = term_input::kind::character;
            in.cp437 = static_cast<std::uint8_t>(byte);
            out.push_back(in);
        }
    }
    // What stays begins with the unfinished sequence, where the next call starts again.
    pending_.erase(0, at);
}

} // namespace platform
