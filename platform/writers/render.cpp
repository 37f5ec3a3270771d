/*
 * Turns screen state into palette indices, then into pixels, and works out which parts need
 * drawing again. Text goes through the font cell by cell, while graphics frames are taken straight
 * from frame memory; both get their colours from the DAC. Drawing and picture keys take blink,
 * cursor and pointer from the same view_of, so a key and a picture made from one state and time
 * agree. A caller can compare two keys, redraw the changed text rows, and hand the resulting bands
 * to scale_picture, which writes only the output rows that draw on them. write_dump skips drawing
 * and saves the raw memory.
 */
#include "platform/writers/render.h"

#include "platform/pc/font.h"
#include "platform/pc/text_blink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// Where the attribute controller sends the 16 text colours in the DAC.
constexpr std::array<std::uint8_t, 16> text_colour_dac = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};

// What of the text screen is visible at a moment besides the cells.
struct text_view {
    int rows;
    bool blink_on;
    bool cursor_visible;
    bool pointer_visible;
    int pointer_column;
    int pointer_row;
};

text_view view_of(const pc_state& s, std::int64_t now_us)
{
    text_view v{};
    // Any count but 50 is taken as 25, so a cell is either 8 or 16 lines high.
    v.rows = s.text_rows == 50 ? 50 : 25;
    // The phase comes from the time alone, with no stored state: even half periods show, odd ones
    // hide. The same time therefore gives the same picture.
    v.blink_on = (now_us / blink_half_period_us) % 2 == 0;
    // The cursor needs its hide bit clear, a place within the visible cells and an even half
    // period of its own, which is separate from the text blink.
    v.cursor_visible = (s.cursor_shape & 0x2000) == 0 && s.cursor_row < v.rows && s.cursor_column < 80 &&
                       (now_us / cursor_half_period_us) % 2 == 0;
    v.pointer_visible = s.mouse_counter == 0;
    // Mouse positions count 8 units to a cell both ways, whatever the cell's drawn height: x = 639
    // is column 79 and y = 199 is row 24.
    v.pointer_column = s.mouse_x / 8;
    v.pointer_row = s.mouse_y / 8;
    return v;
}

// Text rows first_row..end_row - 1 only; the rest of out is kept.
void render_text(const pc_state& s, std::int64_t now_us, indexed_screen& out, int first_row = 0, int end_row = 50)
{
    out.width = 640;
    out.height = 400;
    // At an unchanged size resize leaves the contents alone, so a call for a few rows keeps the
    // others as drawn before.
    out.indices.resize(640 * 400);
    std::array<std::uint32_t, 256> dac_rgb{};
    palette_from_dac(s.dac, dac_rgb);
    out.palette.fill(0);
    // Only 16 entries are needed, since text pixels hold a foreground of 0 to 15 or a background
    // of 0 to 7. Colour 8, for example, takes its RGB from DAC entry 56.
    for (std::size_t i = 0; i < 16; ++i)
        out.palette[i] = dac_rgb[text_colour_dac[i]];

    const text_view v = view_of(s, now_us);
    const int rows = v.rows;
    const int cell_height = 400 / rows;
    const bool big = cell_height == 16;
    const bool blink_on = v.blink_on;
    const int pointer_column = v.pointer_column;
    const int pointer_row = v.pointer_row;
    const bool cursor_visible = v.cursor_visible;

    for (int row = std::max(first_row, 0); row < std::min(rows, end_row); ++row) {
        for (int column = 0; column < 80; ++column) {
            // A cell is two bytes, character then attribute: row 1, column 2 starts at (80 + 2) *
            // 2 = 164.
            const std::size_t cell = static_cast<std::size_t>(row * 80 + column) * 2;
            const std::uint8_t ch = s.text_memory[cell];
            std::uint8_t attribute = s.text_memory[cell + 1];
            if (v.pointer_visible && row == pointer_row && column == pointer_column)
                attribute ^= 0x77; // the driver's pointer inverts the cell
            const auto fg = static_cast<std::uint8_t>(attribute & 15);
            // Bit 7 means blink here, not a bright background, so it is masked off. Attribute 0x9E
            // gives foreground 14 on background 1, blinking.
            const auto bg = static_cast<std::uint8_t>((attribute >> 4) & 7);
            const bool hide_glyph = (attribute & 0x80) && !blink_on;
            for (int y = 0; y < cell_height; ++y) {
                std::uint8_t bits = big ? font_8x16[static_cast<std::size_t>(ch) * 16 + static_cast<std::size_t>(y)]
                                        : font_8x8[static_cast<std::size_t>(ch) * 8 + static_cast<std::size_t>(y)];
                if (hide_glyph)
                    bits = 0;
                // This comes after the blink test so that the cursor still shows over a hidden
                // glyph. It fills the bottom two lines of the cell, 14 and 15 of 16 or 6 and 7 of
                // 8; the line numbers in cursor_shape are not used.
                if (cursor_visible && row == s.cursor_row && column == s.cursor_column && y >= cell_height - 2)
                    bits = 0xFF;
                std::uint8_t* line = &out.indices[static_cast<std::size_t>((row * cell_height + y) * 640 + column * 8)];
                // The font's highest bit is the leftmost pixel.
                for (int x = 0; x < 8; ++x)
                    line[x] = (bits & (0x80 >> x)) ? fg : bg;
            }
        }
    }
}

} // namespace

// Each entry is three consecutive DAC bytes: red, green, blue. Widening repeats the top bits at
// the bottom, so 63 becomes 252 + 3 = 255 and 0 stays 0.
void palette_from_dac(std::span<const std::uint8_t, 768> dac, std::span<std::uint32_t, 256> out)
{
    for (std::size_t i = 0; i < 256; ++i)
        out[i] = static_cast<std::uint32_t>(dac_to_8bit(dac[i * 3]) << 16 | dac_to_8bit(dac[i * 3 + 1]) << 8 |
                                            dac_to_8bit(dac[i * 3 + 2]));
}

void render_indexed_plain(std::span<const std::uint8_t> frame, std::span<const std::uint32_t, 256> palette,
                          std::span<std::uint32_t> out)
{
    // The shorter span sets the count, so neither is overrun.
    const std::size_t n = std::min(frame.size(), out.size());
    for (std::size_t i = 0; i < n; ++i)
        out[i] = palette[frame[i]];
}

void render_indexed(std::span<const std::uint8_t> frame, std::span<const std::uint32_t, 256> palette,
                    std::span<std::uint32_t> out)
{
    // Eight indices from one load, so that each pixel costs one table read
    // and one store; the plain loop also reads every index byte on its own.
    const std::size_t n = std::min(frame.size(), out.size());
    const std::uint8_t* in = frame.data();
    std::uint32_t* o = out.data();
    std::size_t i = 0;
    // With n = 20 this handles pixels 0 to 15 in two rounds, and the loop after it does the last
    // four.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t eight;
        // memcpy makes the load valid at any alignment. Taking the lowest byte as the first pixel
        // matches memory order on a little-endian host.
        std::memcpy(&eight, in + i, sizeof eight);
        for (int k = 0; k < 8; ++k)
            o[i + static_cast<std::size_t>(k)] = palette[(eight >> (8 * k)) & 0xFF];
    }
    for (; i < n; ++i)
        o[i] = palette[in[i]];
}

namespace {
// changed_text_rows reads the header by fixed positions: 1 rows, 2 to 4 cursor, 5 blink, 6 to 8
// pointer. A change to the header in make_picture_key must be made there and here too.
constexpr std::size_t key_header = 9; // mode, then the text view's 8 bytes
} // namespace

void make_picture_key(const pc_state& s, std::int64_t now_us, picture_key& out)
{
    std::vector<std::uint8_t>& k = out.bytes;
    // clear keeps the capacity, so a key object used again seldom allocates.
    k.clear();
    k.push_back(static_cast<std::uint8_t>(s.video_mode));
    // Time, cursor and pointer are left out of a graphics key because the graphics picture does
    // not draw them.
    if (s.video_mode == mode_graphics) {
        k.insert(k.end(), s.frame_memory.begin(), s.frame_memory.begin() + frame_bytes);
        k.insert(k.end(), s.dac.begin(), s.dac.end());
        return;
    }
    const text_view v = view_of(s, now_us);
    const std::size_t cells = static_cast<std::size_t>(v.rows) * text_columns;
    // One blinking cell anywhere on the visible screen is enough to make the phase count.
    bool any_blink = false;
    for (std::size_t i = 0; i < cells; ++i)
        any_blink |= (s.text_memory[i * 2 + 1] & 0x80) != 0;
    // Only what can be seen counts: a hidden cursor's place, or the blink
    // phase of a screen with nothing blinking, changes nothing.
    const std::uint8_t header[] = {
        static_cast<std::uint8_t>(v.rows),
        static_cast<std::uint8_t>(v.cursor_visible),
        static_cast<std::uint8_t>(v.cursor_visible ? s.cursor_row : 0),
        static_cast<std::uint8_t>(v.cursor_visible ? s.cursor_column : 0),
        static_cast<std::uint8_t>(any_blink && v.blink_on),
        static_cast<std::uint8_t>(v.pointer_visible),
        static_cast<std::uint8_t>(v.pointer_visible ? v.pointer_column : 0),
        static_cast<std::uint8_t>(v.pointer_visible ? v.pointer_row : 0),
    };
    k.insert(k.end(), std::begin(header), std::end(header));
    // Only the visible cells go in, 4000 bytes for 25 rows, so writes to text memory beyond them
    // do not count as a change.
    k.insert(k.end(), s.text_memory.begin(), s.text_memory.begin() + static_cast<std::ptrdiff_t>(cells * 2));
    k.insert(k.end(), s.dac.begin(), s.dac.end());
}

bool changed_text_rows(const picture_key& before, const picture_key& after, text_rows& rows)
{
    rows.reset();
    const auto& a = before.bytes;
    const auto& b = after.bytes;
    // The size tests come first because the later ones index into the header; an empty key from
    // before the first picture therefore returns false. Rows can be compared only when mode and
    // row count agree.
    if (a.size() != b.size() || a.size() < key_header || a[0] == mode_graphics || a[0] != b[0] || a[1] != b[1])
        return false;
    const int count = a[1];
    // For 25 rows this is 9 + 4000 = 4009, where the DAC bytes begin.
    const std::size_t cells_end = key_header + static_cast<std::size_t>(count) * 160;
    if (a.size() < cells_end || std::memcmp(a.data() + cells_end, b.data() + cells_end, a.size() - cells_end) != 0)
        return false; // the palette changed: everything did
    // This byte also differs when the first blinking cell appears, or the last one goes, during
    // the visible phase; that too is answered with false.
    if (a[5] != b[5])
        return false; // the blink phase: every blinking cell
    // The range check matters for the pointer, whose row view_of does not limit to the screen.
    const auto touch = [&](int row) {
        if (row >= 0 && row < count)
            rows.set(static_cast<std::size_t>(row));
    };
    for (int row = 0; row < count; ++row)
        if (std::memcmp(a.data() + key_header + row * 160, b.data() + key_header + row * 160, 160) != 0)
            touch(row);
    // The old row must be redrawn to erase the cursor and the new one to show it. If it only
    // vanished, just the old row is marked.
    if (a[2] != b[2] || a[3] != b[3] || a[4] != b[4]) {
        if (a[2]) // the cursor, before and after
            touch(a[3]);
        if (b[2])
            touch(b[3]);
    }
    if (a[6] != b[6] || a[7] != b[7] || a[8] != b[8]) {
        if (a[6]) // the pointer
            touch(a[8]);
        if (b[6])
            touch(b[8]);
    }
    // Equal keys also end here, with no row set.
    return true;
}

void render_text_rows(const pc_state& state, std::int64_t now_us, indexed_screen& out, int first_row, int end_row)
{
    render_text(state, now_us, out, first_row, end_row);
}

void render_changed_rows(const pc_state& state, std::int64_t now_us, indexed_screen& out, const text_rows& rows,
                         std::vector<std::pair<int, int>>& bands)
{
    // Must agree with the cell height render_text derives from the same state, or the bands would
    // miss the rows drawn.
    const int cell = state.text_rows == 50 ? 8 : 16;
    for (int row = 0; row < 50; ++row) {
        if (!rows.test(static_cast<std::size_t>(row)))
            continue;
        // With rows 3 and 4 set on a 25-row screen, end stops at 5 and the band is 48 to 80. Going
        // on from end skips row 5, which is already known to be clear.
        int end = row;
        while (end < 50 && rows.test(static_cast<std::size_t>(end)))
            ++end;
        render_text_rows(state, now_us, out, row, end);
        // Bands are appended and earlier ones kept, so the caller empties the vector when it wants
        // only this call's.
        bands.emplace_back(row * cell, end * cell);
        row = end;
    }
}

void render_indexed_screen(const pc_state& state, std::int64_t now_us, indexed_screen& out)
{
    if (state.video_mode != mode_graphics) {
        render_text(state, now_us, out);
        return;
    }
    out.width = screen_width;
    out.height = screen_height;
    out.indices.assign(state.frame_memory.begin(), state.frame_memory.begin() + frame_bytes);
    palette_from_dac(state.dac, out.palette);
}

void render_screen(const pc_state& state, std::int64_t now_us, image& out)
{
    if (state.video_mode == mode_graphics) {
        // The hot path on screen: straight from frame memory.
        out.width = screen_width;
        out.height = screen_height;
        out.pixels.resize(frame_bytes);
        std::array<std::uint32_t, 256> palette{};
        palette_from_dac(state.dac, palette);
        render_indexed(std::span(state.frame_memory).first(frame_bytes), palette, out.pixels);
        return;
    }
    // Text is drawn as indices first, then coloured by the same conversion as graphics.
    indexed_screen text;
    render_text(state, now_us, text);
    out.width = text.width;
    out.height = text.height;
    out.pixels.resize(text.indices.size());
    render_indexed(text.indices, text.palette, out.pixels);
}

namespace {

// Mixes two pixels byte by byte, w/256 of b; any 32-bit channel order.
inline std::uint32_t mix(std::uint32_t a, std::uint32_t b, std::uint32_t w)
{
    const std::uint32_t v = 256 - w;
    // Two channels are mixed in one multiplication: the mask leaves 8 free bits above each, and
    // 255 * 256 still fits in 16. Bytes 100 and 200 with w = 64 give (19200 + 12800) >> 8 = 125.
    const std::uint32_t even = (((a & 0x00FF00FFu) * v + (b & 0x00FF00FFu) * w) >> 8) & 0x00FF00FFu;
    // The other two channels are moved down before multiplying, and the product leaves them 8 bits
    // up, back in their own place, so no final shift is needed.
    const std::uint32_t odd = (((a >> 8) & 0x00FF00FFu) * v + ((b >> 8) & 0x00FF00FFu) * w) & 0xFF00FF00u;
    return even | odd;
}

// The same mix over whole rows, byte by byte: a loop the compiler turns
// into vector code.
void mix_rows(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, std::uint8_t* __restrict out,
              std::size_t bytes, std::uint32_t w)
{
    // The weights add up to 256, so a sum is at most 65280 and fits in 16 bits. The result matches
    // mix.
    const auto wb = static_cast<std::uint16_t>(w);
    const auto wa = static_cast<std::uint16_t>(256 - w);
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>((a[i] * wa + b[i] * wb) >> 8);
}

// Where output sample i falls between two source pixels when `source` pixels,
// first made `factor` times larger, are stretched linearly over `size`.
void map_axis(int source, int factor, int size, std::vector<scale_step>& out)
{
    out.resize(static_cast<std::size_t>(size));
    const std::int64_t big = static_cast<std::int64_t>(source) * factor;
    // Two pixels over three samples with factor 1: sample 0 falls before the first centre and is
    // clamped to pixel 0, sample 1 is half of each (weight 128), and sample 2 is pixel 1 alone.
    for (int i = 0; i < size; ++i) {
        // Sample centres: u = (i + 0.5) * big / size - 0.5 on the enlarged grid.
        const std::int64_t numerator = (2 * i + 1) * big - size;
        const std::int64_t denominator = 2 * static_cast<std::int64_t>(size);
        // Negative numerators are handled apart because integer division rounds towards zero and
        // would give 0 where -1 is meant.
        std::int64_t u0 = numerator >= 0 ? numerator / denominator : -1;
        std::int64_t weight = numerator >= 0 ? (numerator - u0 * denominator) * 256 / denominator : 0;
        if (u0 < 0) {
            u0 = 0;
            weight = 0;
        }
        // Past the last enlarged pixel there is no neighbour, so the edge is paired with itself.
        const std::int64_t u1 = std::min(u0 + 1, big - 1);
        scale_step& step = out[static_cast<std::size_t>(i)];
        step.first = static_cast<std::uint16_t>(std::min(u0, big - 1) / factor);
        step.second = static_cast<std::uint16_t>(u1 / factor);
        // When both neighbours lie in one source pixel there is nothing to mix. With factor 3,
        // positions 3 and 4 are both pixel 1, while 5 and 6 mix pixels 1 and 2. Weight 0 lets
        // scale_picture copy instead.
        step.weight = step.first == step.second ? 0 : static_cast<std::uint16_t>(weight);
    }
}

} // namespace

// The tighter direction decides: 640 x 400 in 1920 x 1080 allows 3 across but 2 down, giving 2.
// The result is 1 when the target is smaller than the source, and a zero source size does not
// divide by zero.
int whole_factor(int source_width, int source_height, int width, int height)
{
    return std::max(1, std::min(width / std::max(1, source_width), height / std::max(1, source_height)));
}

std::pair<int, int> scale_picture(const indexed_screen& picture, std::span<const std::uint32_t, 256> palette,
                                  std::uint32_t* out, std::size_t pitch, int width, int height, scale_scratch& scratch,
                                  int first_row, int end_row)
{
    if (picture.width <= 0 || picture.height <= 0 || width <= 0 || height <= 0)
        return {0, 0};
    const int factor = whole_factor(picture.width, picture.height, width, height);
    // The maps depend on these four sizes alone, the factor included, so they are rebuilt only
    // when one changes.
    if (scratch.source_width != picture.width || scratch.source_height != picture.height || scratch.width != width ||
        scratch.height != height) {
        map_axis(picture.width, factor, width, scratch.columns);
        map_axis(picture.height, factor, height, scratch.rows);
        scratch.source_width = picture.width;
        scratch.source_height = picture.height;
        scratch.width = width;
        scratch.height = height;
        for (auto& line : scratch.lines)
            line.resize(static_cast<std::size_t>(width));
    }
    // The widened lines are forgotten on each call, since the picture or palette may differ even
    // at the same size.
    scratch.line_rows = {-1, -1};
    // Two source rows, widened, are all an output row can need.
    const auto widened = [&](int row) -> const std::uint32_t* {
        for (int i = 0; i < 2; ++i)
            if (scratch.line_rows[static_cast<std::size_t>(i)] == row)
                return scratch.lines[static_cast<std::size_t>(i)].data();
        // Rows come in order, so the lower one is done with.
        const std::size_t use = scratch.line_rows[0] < scratch.line_rows[1] ? 0 : 1;
        // When a blend asks for its second row, the other slot holds an older row or that second
        // row itself, so the line already fetched for the first is not overwritten.
        scratch.line_rows[use] = row;
        std::uint32_t* line = scratch.lines[use].data();
        const std::uint8_t* in = picture.indices.data() + static_cast<std::size_t>(row) * picture.width;
        const scale_step* c = scratch.columns.data();
        for (int x = 0; x < width; ++x) {
            const std::uint32_t a = palette[in[c[x].first]];
            line[x] = c[x].weight == 0 ? a : mix(a, palette[in[c[x].second]], c[x].weight);
        }
        return line;
    };
    int band_first = height;
    int band_end = 0;
    for (int y = 0; y < height; ++y) {
        const scale_step& r = scratch.rows[static_cast<std::size_t>(y)];
        // An output row is drawn if either of its source rows is in the range: one blending rows 4
        // and 5 is redrawn for first_row = 5.
        if (r.second < first_row || r.first >= end_row)
            continue;
        band_first = std::min(band_first, y);
        band_end = y + 1;
        // The offset counts from the top of the whole output, so out points at row 0 even when
        // only a band is drawn.
        std::uint32_t* target = out + static_cast<std::size_t>(y) * pitch;
        const std::uint32_t* a = widened(r.first);
        if (r.weight == 0) {
            std::memcpy(target, a, static_cast<std::size_t>(width) * 4);
            continue;
        }
        mix_rows(reinterpret_cast<const std::uint8_t*>(a), reinterpret_cast<const std::uint8_t*>(widened(r.second)),
                 reinterpret_cast<std::uint8_t*>(target), static_cast<std::size_t>(width) * 4, r.weight);
    }
    // If nothing was drawn, both ends equal height, which is an empty band.
    return {band_first, std::max(band_first, band_end)};
}

image render_screen(const pc_state& state, std::int64_t now_us)
{
    image out;
    render_screen(state, now_us, out);
    return out;
}

bool write_dump(const std::string& path, const pc_state& state, std::string& error, std::span<const file_id> keep)
{
    std::string_view bytes;
    // Declared outside the branch because bytes only refers to it and must stay valid until the
    // write.
    std::string picture;
    if (state.video_mode == mode_graphics) {
        picture.assign(reinterpret_cast<const char*>(state.frame_memory.data()), frame_bytes);
        picture.append(reinterpret_cast<const char*>(state.dac.data()), state.dac.size());
        bytes = picture;
    } else {
        bytes = {reinterpret_cast<const char*>(state.text_memory.data()),
                 static_cast<std::size_t>(state.text_rows) * text_columns * 2};
    }
    std::unique_ptr<output_file> out = output_file::open(path, keep, error);
    if (!out)
        return false;
    out->skip_sync();
    // Assigning the result also clears any text the caller left in error. On failure the file
    // object goes out of scope uncommitted and its temporary is removed.
    error = out->write(bytes);
    if (error.empty())
        error = out->commit(keep);
    return error.empty();
}

} // namespace platform
